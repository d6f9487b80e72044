/*
 * Builds signed JSON envelopes and opens them again. Signing lays out the covered bytes from the
 * format, the context and the raw payload, then stores payload and signature as base64. Verifying
 * decodes first and rebuilds those bytes through the same function, so a change to that layout
 * breaks every signature made before it. The JSON overload parses strictly, then hands over to the
 * overload that does the checks.
 */
#include "KIVOCommercialCore/SignedEnvelope.h"

#include "KIVOCommercialCore/Base64.h"
#include "KIVOCommercialCore/Ed25519.h"
#include "KIVOCommercialCore/StrictJSON.h"

#include <nlohmann/json.hpp>

namespace kivo {

std::optional<SignedEnvelope> SignedEnvelope::fromJSON(std::string_view json) {
    const auto document = parseWithUniqueKeys(json);
    if (!document || !document->is_object()) return std::nullopt;
    SignedEnvelope envelope;
    const std::pair<const char*, std::string*> fields[] = {{"format", &envelope.format},
                                                           {"context", &envelope.context},
                                                           {"key_id", &envelope.keyID},
                                                           {"payload", &envelope.payload},
                                                           {"signature", &envelope.signature}};
    // A missing key, or a value of another type such as a number or null, refuses the whole
    // document, so no envelope leaves here with a field unfilled.
    for (const auto& [key, field] : fields) {
        const auto it = document->find(key);
        if (it == document->end() || !it->is_string()) return std::nullopt;
        *field = it->get<std::string>();
    }
    return envelope;
}

std::string SignedEnvelope::toJSON() const {
    // The replace handler puts U+FFFD in place of bytes that are not UTF-8, where the default
    // handler would throw. The -1 keeps the object on one line.
    return nlohmann::json{{"format", format}, {"context", context}, {"key_id", keyID}, {"payload", payload}, {"signature", signature}}
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string SignedEnvelope::message(std::string_view context, std::string_view payload) {
    std::string bytes;
    // The 2 counts both line feeds: the 13-byte format, the context "release-manifest" (16 bytes)
    // and a 10-byte payload make 13 + 16 + 10 + 2 = 41 bytes.
    bytes.reserve(formatID.size() + context.size() + payload.size() + 2);
    bytes.append(formatID).append(1, '\n').append(context).append(1, '\n').append(payload);
    return bytes;
}

std::optional<SignedEnvelope> SignedEnvelope::sign(std::string_view payload, std::string_view context, std::string keyID,
                                                   std::string_view privateKey) {
    // The signature covers the raw payload, not its base64 text, which is why verify has to decode
    // before it can check.
    const auto signature = ed25519::sign(privateKey, message(context, payload));
    if (!signature) return std::nullopt;
    return SignedEnvelope{std::string(formatID), std::string(context), std::move(keyID), encodeBase64(payload),
                          encodeBase64(*signature)};
}

KeyRing::KeyRing(const std::map<std::string, std::string>& base64Keys) {
    for (const auto& [identifier, text] : base64Keys) {
        auto key = decodeBase64(text);
        // An entry dropped here later surfaces in verify as unknownKey, because its identifier is
        // not in the map.
        if (key && key->size() == ed25519::keyBytes) keys.emplace(identifier, std::move(*key));
    }
}

std::string EnvelopeError::code() const {
    switch (kind) {
    case Kind::unsupportedFormat: return "unsupported_format";
    case Kind::wrongContext: return "wrong_context";
    case Kind::unknownKey: return "unknown_key";
    case Kind::malformed: return "malformed";
    case Kind::badSignature: return "bad_signature";
    }
    return "malformed";
}

namespace EnvelopeVerifier {

Result<std::string, EnvelopeError> verify(const SignedEnvelope& envelope, std::string_view context, const KeyRing& keyRing) {
    using Kind = EnvelopeError::Kind;
    if (envelope.format != SignedEnvelope::formatID) return failure(EnvelopeError{Kind::unsupportedFormat, envelope.format});
    if (envelope.context != context) return failure(EnvelopeError{Kind::wrongContext, envelope.context});
    // The key identifier lies outside the signed bytes. It selects the key to check with, so
    // naming another key of the ring ends in badSignature.
    const auto key = keyRing.keys.find(envelope.keyID);
    if (key == keyRing.keys.end()) return failure(EnvelopeError{Kind::unknownKey, envelope.keyID});
    auto payload = decodeBase64(envelope.payload);
    if (!payload) return failure(EnvelopeError{Kind::malformed, {}});
    const auto signature = decodeBase64(envelope.signature);
    if (!signature || signature->size() != ed25519::signatureBytes) return failure(EnvelopeError{Kind::malformed, {}});
    // The bytes checked here are the decoded ones that are returned below, so the caller receives
    // exactly what the signature covered.
    switch (ed25519::verify(key->second, SignedEnvelope::message(context, *payload), *signature)) {
    case ed25519::Check::valid: return std::move(*payload);
    case ed25519::Check::unusableKey: return failure(EnvelopeError{Kind::malformed, {}});
    case ed25519::Check::invalid: break;
    }
    return failure(EnvelopeError{Kind::badSignature, {}});
}

Result<std::string, EnvelopeError> verify(std::string_view json, std::string_view context, const KeyRing& keyRing) {
    const auto envelope = SignedEnvelope::fromJSON(json);
    if (!envelope) return failure(EnvelopeError{EnvelopeError::Kind::malformed, {}});
    return verify(*envelope, context, keyRing);
}

}  // namespace EnvelopeVerifier

}  // namespace kivo
