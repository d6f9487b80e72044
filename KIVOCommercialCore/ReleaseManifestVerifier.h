#pragma once

#include "KIVOCommercialCore/ReleaseManifest.h"
#include "KIVOCommercialCore/Result.h"
#include "KIVOCommercialCore/SignedEnvelope.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kivo {

// What the caller trusts when it judges a manifest.
struct UpdateTrustPolicy {
    std::string productID;
    std::string platform;
    std::string channel;
    KeyRing keyRing;
    std::set<std::string> allowedKinds;
    std::set<std::string> allowedHosts;  // in lower case
    std::int64_t maxArtifactBytes = 0;
    double clockSkew = 0;  // seconds after "expires_at" that a manifest is still accepted
};

// An accepted manifest: newer than the installed version, or not.
struct ManifestDecision {
    enum class Kind { update, upToDate };
    Kind kind = Kind::upToDate;
    ReleaseManifest manifest;

    bool operator==(const ManifestDecision&) const = default;
};

// Why a manifest was refused, with the code the update check shows and logs.
struct ManifestError {
    enum class Kind {
        envelope,
        wrongSchema,
        wrongProduct,
        wrongPlatform,
        wrongChannel,
        invalidVersion,
        replayedSequence,
        invalidArtifact,
        malformedPayload,
        expired,
        issuedInFuture,
    };

    Kind kind = Kind::malformedPayload;
    EnvelopeError envelopeError;  // envelope
    std::string text;             // the schema, product, platform, channel, version text or artefact field
    std::int64_t seen = 0;        // replayedSequence: the highest accepted before
    std::int64_t got = 0;         // replayedSequence: the manifest's

    // "envelope:<envelope code>", "wrong_schema", …, "invalid_artifact:<field>", "malformed_payload".
    std::string code() const;
    bool operator==(const ManifestError&) const = default;
};

// The one trust decision of the update road. Pure: it reads no clock, file or setting, and
// stores nothing; remembering the accepted sequence is the caller's job.
namespace ReleaseManifestVerifier {

// Judges downloaded envelope bytes, the checks in a fixed order, the first failure deciding.
Result<ManifestDecision, ManifestError> evaluate(std::string_view data, const UpdateTrustPolicy& policy,
                                                 std::string_view installedVersion,
                                                 std::optional<std::int64_t> highestSeenSequence, double now);

// The first artefact field the policy refuses ("kind", "url", "size", "sha256", "inner"), or none.
std::optional<std::string> artifactProblem(const ReleaseManifest::Artifact& artifact, const UpdateTrustPolicy& policy);

// Exactly 64 characters 0-9 and a-f.
bool isSHA256Hex(std::string_view text);
// Not empty, no leading "/", no backslash, ":" or NUL, and no part between slashes that is
// empty, "." or "..".
bool isSafeRelativePath(std::string_view text);

}  // namespace ReleaseManifestVerifier

}  // namespace kivo
