/*
 * Decides whether a downloaded release manifest is accepted and, if so, whether it is newer than
 * the installed version. The signed envelope is checked first, and only the payload it yields is
 * parsed. The fields are then compared with the caller's policy: identity, versions, sequence,
 * times and finally the artifact. The first failing check ends the evaluation with a
 * ManifestError, whose code() gives a stable text. The caller supplies the current time and the
 * highest sequence seen.
 */
#include "KIVOCommercialCore/ReleaseManifestVerifier.h"

#include "KIVOCommercialCore/KIVOTime.h"
#include "KIVOCommercialCore/SemanticVersion.h"

#include <curl/curl.h>

#include <memory>

namespace kivo {

// Only the envelope and artifact codes carry a detail; for the other kinds the offending text
// stays in the error's fields. The return after the switch serves a value outside the enumeration.
std::string ManifestError::code() const {
    switch (kind) {
    case Kind::envelope: return "envelope:" + envelopeError.code();
    case Kind::wrongSchema: return "wrong_schema";
    case Kind::wrongProduct: return "wrong_product";
    case Kind::wrongPlatform: return "wrong_platform";
    case Kind::wrongChannel: return "wrong_channel";
    case Kind::invalidVersion: return "invalid_version";
    case Kind::replayedSequence: return "replayed_sequence";
    case Kind::invalidArtifact: return "invalid_artifact:" + text;
    case Kind::malformedPayload: return "malformed_payload";
    case Kind::expired: return "expired";
    case Kind::issuedInFuture: return "issued_in_future";
    }
    return "malformed_payload";
}

namespace ReleaseManifestVerifier {

namespace {

constexpr double issueLeadLimit = 86400.0;  // a fixed day, whatever the policy's clock skew

// Covers refusals that need at most a text. Envelope and sequence errors fill other fields and are
// built where they occur.
Failure<ManifestError> refuse(ManifestError::Kind kind, std::string text = {}) {
    ManifestError error;
    error.kind = kind;
    error.text = std::move(text);
    return failure(std::move(error));
}

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// Holds a string that libcurl allocates through the pointer's address, which must go back through
// curl_free and not free or delete. Releasing it while still null is harmless.
struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

// Converts just A to Z, independent of the locale, and leaves other bytes as they are.
std::string asciiLowerCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The host is the one libcurl's URL parser finds, the parser the download itself uses, so the
// host checked is the host contacted whatever userinfo or fragment tricks the text holds. The
// scheme is read from the text as written: the parser would lower-case "HTTPS".
bool isAllowedAddress(const std::string& url, const std::set<std::string>& allowedHosts) {
    constexpr std::string_view scheme = "https://";
    if (url.compare(0, scheme.size(), scheme) != 0) return false;
    // An empty authority ("https:///host/…") is no host, though libcurl would take the path's
    // first part for one.
    if (url.size() == scheme.size() || url[scheme.size()] == '/') return false;
    // libcurl reads a C string, so a NUL would hide the rest of the address from this check; a
    // backslash, white space or a control character is read differently by different parsers.
    for (const char c : url) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // refused as control characters.
        if (c == '\\' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    }
    const std::unique_ptr<CURLU, UrlFree> handle(curl_url());
    // From here on a failed allocation or parse counts as a refusal, so an address that cannot be
    // examined is not accepted.
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    CurlText schemeText;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &schemeText.text, 0) != CURLUE_OK || std::string_view(schemeText.text) != "https") {
        return false;
    }
    CurlText host;
    if (curl_url_get(handle.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK || !host.text || host.text[0] == '\0') return false;
    // The list is in lower case, so the host is lowered before the lookup. The match is on the
    // whole name: a subdomain of a listed host needs its own entry.
    return allowedHosts.count(asciiLowerCase(host.text)) > 0;
}

}  // namespace

bool isSHA256Hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        // Upper-case digits are refused, which leaves one spelling for each digest.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool isSafeRelativePath(std::string_view text) {
    if (text.empty() || text.front() == '/') return false;
    // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
    // end before it.
    if (text.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = text.find('/', start);
        // Without a further slash the part runs to the end of the text. "a/../b" is refused at its
        // second part, and "a/" at the empty part after the slash.
        const std::string_view part = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::optional<std::string> artifactProblem(const ReleaseManifest::Artifact& artifact, const UpdateTrustPolicy& policy) {
    if (policy.allowedKinds.count(artifact.kind) == 0) return "kind";
    if (!isAllowedAddress(artifact.url, policy.allowedHosts)) return "url";
    // With the policy's default limit of 0 no size passes, so a limit must be set before anything
    // is accepted.
    if (artifact.size <= 0 || artifact.size > policy.maxArtifactBytes) return "size";
    if (!isSHA256Hex(artifact.sha256)) return "sha256";
    // The inner file is required for this kind alone; for other kinds its fields are not looked
    // at.
    if (artifact.kind == "zip-installer") {
        if (!artifact.innerPath || !isSafeRelativePath(*artifact.innerPath)) return "inner";
        if (!artifact.innerSHA256 || !isSHA256Hex(*artifact.innerSHA256)) return "inner";
    }
    return std::nullopt;
}

// The time is in seconds since 1970, the same scale that KIVOTime::parse returns. Without a
// highest seen sequence, the replay check is skipped.
Result<ManifestDecision, ManifestError> evaluate(std::string_view data, const UpdateTrustPolicy& policy,
                                                 std::string_view installedVersion,
                                                 std::optional<std::int64_t> highestSeenSequence, double now) {
    using Kind = ManifestError::Kind;
    // Comes before any parsing, so payload fields are not interpreted until the envelope has
    // passed under the policy's key ring and the release-manifest context.
    const auto payload = EnvelopeVerifier::verify(data, SignedContext::releaseManifest, policy.keyRing);
    if (!payload) {
        ManifestError error;
        error.kind = Kind::envelope;
        error.envelopeError = payload.error();
        return failure(std::move(error));
    }
    auto manifest = ReleaseManifest::fromJSON(payload.value());
    if (!manifest) return refuse(Kind::malformedPayload);

    if (manifest->schema != ReleaseManifest::schemaID) return refuse(Kind::wrongSchema, manifest->schema);
    if (manifest->productID != policy.productID) return refuse(Kind::wrongProduct, manifest->productID);
    if (manifest->platform != policy.platform) return refuse(Kind::wrongPlatform, manifest->platform);
    if (manifest->channel != policy.channel) return refuse(Kind::wrongChannel, manifest->channel);
    const auto version = SemanticVersion::parse(manifest->version);
    if (!version) return refuse(Kind::invalidVersion, manifest->version);
    // Its form only: published manifests carry it, nothing here compares it.
    if (manifest->minimumSupportedVersion && !SemanticVersion::parse(*manifest->minimumSupportedVersion)) {
        return refuse(Kind::invalidVersion, *manifest->minimumSupportedVersion);
    }
    if (manifest->sequence < 0) return refuse(Kind::malformedPayload);
    // An equal sequence passes: fetching the same manifest again must not be a replay.
    if (highestSeenSequence && manifest->sequence < *highestSeenSequence) {
        ManifestError error;
        error.kind = Kind::replayedSequence;
        error.seen = *highestSeenSequence;
        error.got = manifest->sequence;
        return failure(std::move(error));
    }
    const auto issuedAt = KIVOTime::parse(manifest->issuedAt);
    if (!issuedAt) return refuse(Kind::malformedPayload);
    // An issue time exactly 86400 seconds ahead still passes; 86401 is refused.
    if (*issuedAt - now > issueLeadLimit) return refuse(Kind::issuedInFuture);
    // A manifest without an expiry does not expire. With a clock skew of 300, one that ended 300
    // seconds ago is accepted and one that ended 301 seconds ago is not.
    if (manifest->expiresAt) {
        const auto expiresAt = KIVOTime::parse(*manifest->expiresAt);
        if (!expiresAt) return refuse(Kind::malformedPayload);
        if (now - *expiresAt > policy.clockSkew) return refuse(Kind::expired);
    }
    if (auto field = artifactProblem(manifest->artifact, policy)) return refuse(Kind::invalidArtifact, std::move(*field));
    // Parsed last, so an unreadable installed version is reported only for a manifest that passed
    // the other checks. It shares the invalidVersion kind with the manifest's own versions; the
    // text tells which one it was.
    const auto installed = SemanticVersion::parse(installedVersion);
    if (!installed) return refuse(Kind::invalidVersion, std::string(installedVersion));
    // An equal or older release counts as upToDate, so a downgrade is not offered as an update,
    // yet the manifest is still handed back.
    const auto kind = *installed < *version ? ManifestDecision::Kind::update : ManifestDecision::Kind::upToDate;
    return ManifestDecision{kind, std::move(*manifest)};
}

}  // namespace ReleaseManifestVerifier

}  // namespace kivo
