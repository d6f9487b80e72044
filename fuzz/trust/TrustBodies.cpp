/*
 * Feeds arbitrary bytes to the envelope, manifest, version, time, base64 and path code, and aborts
 * when a result contradicts a property. The envelope and manifest bodies share one key pair, made
 * on first use, and put its public half in the key rings; input can therefore reach the code
 * behind the signature check. A fixed policy, installed version, sequence and clock leave the
 * manifest decision to the input. Input that a parser refuses usually ends the body with 0, though
 * some refusals must also be of a given kind.
 */
#include "fuzz/trust/TrustBodies.h"

#include "KIVOCommercialCore/Base64.h"
#include "KIVOCommercialCore/Ed25519.h"
#include "KIVOCommercialCore/KIVOTime.h"
#include "KIVOCommercialCore/ReleaseManifestVerifier.h"
#include "KIVOCommercialCore/SemanticVersion.h"
#include "KIVOCommercialCore/SignedEnvelope.h"

#include <openssl/evp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace kivo::fuzz {

namespace {

[[noreturn]] void broken(const char* property, std::string_view input) {
    std::fprintf(stderr, "property broken: %s (input of %zu bytes)\n", property, input.size());
    std::abort();
}

#define FUZZ_REQUIRE(condition, input)              \
    do {                                            \
        if (!(condition)) broken(#condition, input); \
    } while (0)

std::string_view textOf(const std::uint8_t* data, std::size_t size) {
    // With size 0 the pointer is not used, so a null data pointer still gives a valid empty view.
    return size == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), size);
}

// A key pair made once per run: nothing secret is checked in, and every run signs alike.
struct RunKey {
    std::string privateKey;
    std::string publicKey;
};

const RunKey& runKey() {
    // Made by the first call and kept until the process ends, so fuzzPolicy can ask for it inside
    // its own initialiser without any set-up order to keep.
    static const RunKey key = [] {
        RunKey made;
        // The unique_ptr frees the OpenSSL key when the lambda ends; the raw bytes copied into the
        // strings are what remains.
        const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pair(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                                        &EVP_PKEY_free);
        if (!pair) std::abort();
        made.privateKey.resize(ed25519::keyBytes);
        made.publicKey.resize(ed25519::keyBytes);
        // The lengths go in as the room available and come back as the bytes written, so the
        // strings must be sized before these calls.
        std::size_t privateLength = made.privateKey.size();
        std::size_t publicLength = made.publicKey.size();
        if (EVP_PKEY_get_raw_private_key(pair.get(), reinterpret_cast<unsigned char*>(made.privateKey.data()), &privateLength) != 1 ||
            EVP_PKEY_get_raw_public_key(pair.get(), reinterpret_cast<unsigned char*>(made.publicKey.data()), &publicLength) != 1) {
            std::abort();
        }
        return made;
    }();
    return key;
}

const UpdateTrustPolicy& fuzzPolicy() {
    static const UpdateTrustPolicy policy = [] {
        UpdateTrustPolicy made;
        made.productID = "kivo-tallyport";
        made.platform = "linux";
        made.channel = "stable";
        // The ring takes the public key as base64 text. The name must match the one manifest()
        // signs under, or its envelopes would not find their key.
        made.keyRing = KeyRing({{"release-1", encodeBase64(runKey().publicKey)}});
        made.allowedKinds = {"pkg", "zip-installer"};
        made.allowedHosts = {"downloads.example.com", "code.example.org"};
        made.maxArtifactBytes = 500000000;
        made.clockSkew = 300;
        return made;
    }();
    return policy;
}

constexpr std::int64_t highestSeen = 7;
constexpr std::string_view installed = "1.2.3";
const double fuzzNow = *KIVOTime::parse("2026-03-02T08:00:00Z");

}  // namespace

int envelope(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = textOf(data, size);
    const KeyRing ring({{"release-1", encodeBase64(runKey().publicKey)}});
    // Verifying and plain reading are run on the same text, so that the two results can be held
    // against each other.
    const auto verified = EnvelopeVerifier::verify(input, SignedContext::releaseManifest, ring);
    const auto read = SignedEnvelope::fromJSON(input);
    if (verified) {
        // What verifies must also read, and the verifier must hand back exactly the decoded
        // payload.
        FUZZ_REQUIRE(read, input);
        FUZZ_REQUIRE(decodeBase64(read->payload) == verified.value(), input);
    }
    if (!read) {
        // Text that does not read as an envelope must be refused as malformed, not for its key or
        // signature.
        FUZZ_REQUIRE(!verified && verified.error().kind == EnvelopeError::Kind::malformed, input);
        return 0;
    }
    // Whatever this envelope carried, signed now under its own context and key name, verifies
    // to exactly the bytes that were signed, from the value and from its JSON alike.
    const auto payload = decodeBase64(read->payload);
    // An envelope can read well and still carry a payload that is not base64; there is then
    // nothing to sign again.
    if (!payload) return 0;
    const auto resigned = SignedEnvelope::sign(*payload, read->context, read->keyID, runKey().privateKey);
    FUZZ_REQUIRE(resigned, input);
    // The key name comes from the input, so the ring is built around it. With the fixed ring, any
    // name but "release-1" would have no key.
    const KeyRing ownRing(std::map<std::string, std::string>{{read->keyID, encodeBase64(runKey().publicKey)}});
    const auto again = EnvelopeVerifier::verify(*resigned, read->context, ownRing);
    FUZZ_REQUIRE(again && again.value() == *payload, input);
    // The temporary JSON string lives until the end of this statement, so the view into it holds
    // for the whole call.
    const auto againFromJSON = EnvelopeVerifier::verify(std::string_view(resigned->toJSON()), read->context, ownRing);
    FUZZ_REQUIRE(againFromJSON && againFromJSON.value() == *payload, input);
    return 0;
}

int manifest(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = textOf(data, size);
    // The input is signed exactly as it stands, so the checks on the manifest's content are
    // reached even by bytes that are no manifest.
    const auto signedEnvelope = SignedEnvelope::sign(input, SignedContext::releaseManifest, "release-1", runKey().privateKey);
    FUZZ_REQUIRE(signedEnvelope, input);
    const UpdateTrustPolicy& policy = fuzzPolicy();
    const auto result = ReleaseManifestVerifier::evaluate(signedEnvelope->toJSON(), policy, installed, highestSeen, fuzzNow);
    const auto read = ReleaseManifest::fromJSON(input);
    if (!result) {
        // A properly signed envelope is never refused as an envelope, and a payload that reads is
        // never "malformed" for its form alone.
        FUZZ_REQUIRE(result.error().kind != ManifestError::Kind::envelope, input);
        // Checked in one direction only: an unreadable payload must give malformedPayload, while a
        // readable one may be refused with any kind except envelope.
        if (!read) FUZZ_REQUIRE(result.error().kind == ManifestError::Kind::malformedPayload, input);
        return 0;
    }
    const ReleaseManifest& accepted = result.value().manifest;
    // The manifest in the decision must equal one parsed separately from the same bytes.
    FUZZ_REQUIRE(read && *read == accepted, input);
    FUZZ_REQUIRE(accepted.schema == ReleaseManifest::schemaID, input);
    FUZZ_REQUIRE(accepted.productID == policy.productID && accepted.platform == policy.platform &&
                     accepted.channel == policy.channel,
                 input);
    const auto version = SemanticVersion::parse(accepted.version);
    // The version must be written in the very form it prints in. This check also makes the later
    // use of *version valid.
    FUZZ_REQUIRE(version && version->description() == accepted.version, input);
    FUZZ_REQUIRE(!accepted.minimumSupportedVersion || SemanticVersion::parse(*accepted.minimumSupportedVersion), input);
    // Equality is allowed: with 7 as the highest seen, sequence 7 is accepted and 6 is not.
    FUZZ_REQUIRE(accepted.sequence >= highestSeen, input);
    const auto issued = KIVOTime::parse(accepted.issuedAt);
    // An issue time may lie at most one day ahead of the fixed clock: exactly 86400 seconds
    // passes, 86401 does not.
    FUZZ_REQUIRE(issued && *issued - fuzzNow <= 86400.0, input);
    if (accepted.expiresAt) {
        const auto expires = KIVOTime::parse(*accepted.expiresAt);
        // An expired manifest is tolerated for the clock skew. With the clock at 08:00:00 and a
        // skew of 300, an expiry at 07:55:00 the same day passes and one at 07:54:59 does not.
        FUZZ_REQUIRE(expires && fuzzNow - *expires <= policy.clockSkew, input);
    }
    const auto& artifact = accepted.artifact;
    FUZZ_REQUIRE(policy.allowedKinds.count(artifact.kind) == 1, input);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    FUZZ_REQUIRE(artifact.url.rfind("https://", 0) == 0, input);
    FUZZ_REQUIRE(artifact.size > 0 && artifact.size <= policy.maxArtifactBytes, input);
    FUZZ_REQUIRE(ReleaseManifestVerifier::isSHA256Hex(artifact.sha256), input);
    // The inner path and hash are required for this kind alone; a "pkg" artifact may lack them.
    if (artifact.kind == "zip-installer") {
        FUZZ_REQUIRE(artifact.innerPath && ReleaseManifestVerifier::isSafeRelativePath(*artifact.innerPath), input);
        FUZZ_REQUIRE(artifact.innerSHA256 && ReleaseManifestVerifier::isSHA256Hex(*artifact.innerSHA256), input);
    }
    const bool newer = *SemanticVersion::parse(installed) < *version;
    // The equality works both ways: a newer version must be an update, and a version that is equal
    // or older must not be one.
    FUZZ_REQUIRE((result.value().kind == ManifestDecision::Kind::update) == newer, input);
    FUZZ_REQUIRE(ReleaseManifest::fromJSON(accepted.toJSON()) == accepted, input);
    return 0;
}

int version(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = textOf(data, size);
    const auto parsed = SemanticVersion::parse(input);
    if (!parsed) return 0;
    FUZZ_REQUIRE(parsed->description() == input, input);
    FUZZ_REQUIRE(input.find_first_not_of("0123456789.") == std::string_view::npos, input);
    return 0;
}

int timestamp(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = textOf(data, size);
    if (const auto instant = KIVOTime::parse(input)) {
        // Each instant has one accepted spelling: a text that parses but prints differently breaks
        // the property.
        FUZZ_REQUIRE(KIVOTime::format(*instant) == input, input);
        FUZZ_REQUIRE(*instant == std::floor(*instant), input);
    }
    // Any instant whose text has the four-digit form parses back to its whole second.
    if (size >= sizeof(double)) {
        double instant = 0;
        // Copied rather than cast, because the input need not be aligned for a double. Any bit
        // pattern can result, NaN and infinities included.
        std::memcpy(&instant, data, sizeof instant);
        const std::string text = KIVOTime::format(instant);
        // Twenty characters is the length of a date of 10, a "T", a time of 8 and a "Z". Longer or
        // shorter texts are not parsed back.
        if (text.size() == 20) {
            const auto back = KIVOTime::parse(text);
            // Rounding is downwards, also below zero: an instant of -0.5 must come back as -1, not
            // 0.
            FUZZ_REQUIRE(back && *back == std::floor(instant), input);
        }
    }
    return 0;
}

int base64(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = textOf(data, size);
    // Decoding must refuse every spelling but the encoder's own; the next line asks the reverse,
    // that any bytes survive encoding and decoding.
    if (const auto decoded = decodeBase64(input)) FUZZ_REQUIRE(encodeBase64(*decoded) == input, input);
    FUZZ_REQUIRE(decodeBase64(encodeBase64(input)) == std::string(input), input);
    return 0;
}

int safePath(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = textOf(data, size);
    // The property runs one way: a refused path is not examined, even if it would have met the
    // checks below.
    if (!ReleaseManifestVerifier::isSafeRelativePath(input)) return 0;
    FUZZ_REQUIRE(!input.empty() && input.front() != '/' && input.back() != '/', input);
    FUZZ_REQUIRE(input.find('\\') == std::string_view::npos && input.find(':') == std::string_view::npos &&
                     input.find('\0') == std::string_view::npos,
                 input);
    // The added slashes let the first and last parts be searched like the middle ones: "../a"
    // becomes "/../a/" and is caught, while "a..b" becomes "/a..b/" and passes.
    const std::string wrapped = "/" + std::string(input) + "/";
    for (const char* part : {"//", "/./", "/../"}) FUZZ_REQUIRE(wrapped.find(part) == std::string::npos, input);
    return 0;
}

}  // namespace kivo::fuzz
