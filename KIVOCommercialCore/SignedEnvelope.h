#pragma once

#include "KIVOCommercialCore/Result.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// The names of what a signed payload is; the context is part of the signed bytes.
namespace SignedContext {
inline constexpr std::string_view releaseManifest = "release-manifest";
}

// A signed document as it travels: one JSON object of five texts. A plain value.
struct SignedEnvelope {
    static constexpr std::string_view formatID = "kivo.signed/1";

    std::string format;     // "format"
    std::string context;    // "context"
    std::string keyID;      // "key_id"
    std::string payload;    // "payload": the document's bytes in base64
    std::string signature;  // "signature": the 64-byte Ed25519 signature in base64

    bool operator==(const SignedEnvelope&) const = default;

    // The envelope of JSON bytes holding an object with the five keys as texts (other keys are
    // ignored), or none; none too when any object in the bytes repeats a key.
    static std::optional<SignedEnvelope> fromJSON(std::string_view json);
    // The JSON object with all five keys.
    std::string toJSON() const;

    // The bytes a signature covers: "kivo.signed/1", a line feed, the context, a line feed, then
    // the raw payload bytes. Binding the format and context in means an envelope cannot be moved
    // to another kind of document without breaking its signature.
    static std::string message(std::string_view context, std::string_view payload);

    // The producer's side: an envelope of `payload` under `context`, signed with a raw 32-byte
    // Ed25519 private key. None only when the signing fails (a key of the wrong length).
    static std::optional<SignedEnvelope> sign(std::string_view payload, std::string_view context, std::string keyID,
                                              std::string_view privateKey);
};

// The trusted public keys by identifier, each exactly 32 raw bytes. Immutable once built.
struct KeyRing {
    std::map<std::string, std::string> keys;

    KeyRing() = default;
    // From identifiers to base64 texts; an entry that is not canonical base64 of exactly 32 bytes
    // is left out without a word, so the ring may end up empty.
    explicit KeyRing(const std::map<std::string, std::string>& base64Keys);
};

// Why an envelope was refused, with the code callers embed in their own codes and logs.
struct EnvelopeError {
    enum class Kind { unsupportedFormat, wrongContext, unknownKey, malformed, badSignature };

    Kind kind = Kind::malformed;
    std::string text;  // the format, context or key identifier the first three cases carry

    // "unsupported_format", "wrong_context", "unknown_key", "malformed" or "bad_signature".
    std::string code() const;
    bool operator==(const EnvelopeError&) const = default;
};

// Checks envelopes against an expected context and a key ring; pure, on any thread.
namespace EnvelopeVerifier {

// The payload bytes when every check passes, in this order, the first failure deciding: the
// format, the context (so another context's envelope reads as such even under an unknown key),
// the key, the payload's base64, the signature's base64 and length (both before any signature
// work), the key's form, the signature over the signed bytes of the expected context.
Result<std::string, EnvelopeError> verify(const SignedEnvelope& envelope, std::string_view context, const KeyRing& keyRing);
// The same for the envelope still in its JSON bytes; JSON that does not hold the five texts is
// `malformed`.
Result<std::string, EnvelopeError> verify(std::string_view json, std::string_view context, const KeyRing& keyRing);

}  // namespace EnvelopeVerifier

}  // namespace kivo
