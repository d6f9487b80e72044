#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// One release as its signed manifest announces it. A plain value; equality compares every field.
// Reading is strict about types: a required key missing or any value of the wrong JSON type makes
// the payload unreadable; an integer field takes only a JSON integer within 64 bits (7.9 is not
// read as 7); `null` in an optional field is the field absent. Unknown keys are ignored.
struct ReleaseManifest {
    static constexpr std::string_view schemaID = "kivo.release-manifest/1";

    struct Artifact {
        std::string kind;
        std::string url;
        std::int64_t size = 0;
        std::string sha256;
        std::optional<std::string> bundleID;     // "bundle_id"
        std::optional<std::string> pkgID;        // "pkg_id"
        std::optional<std::string> teamID;       // "team_id"
        std::optional<std::string> innerPath;    // "inner_path"
        std::optional<std::string> innerSHA256;  // "inner_sha256"
        std::optional<std::vector<std::string>> signerThumbprints;  // "signer_thumbprints"

        bool operator==(const Artifact&) const = default;
    };

    std::string schema;
    std::string productID;  // "product_id"
    std::string platform;
    std::string channel;
    std::string version;
    std::optional<std::int64_t> build;
    std::int64_t sequence = 0;
    std::string issuedAt;                                  // "issued_at"
    std::optional<std::string> expiresAt;                  // "expires_at"
    std::optional<std::string> minimumSupportedVersion;    // "minimum_supported_version"
    bool mandatory = false;
    std::optional<std::map<std::string, std::string>> notes;  // by interface-language code
    Artifact artifact;

    bool operator==(const ReleaseManifest&) const = default;

    // The manifest of payload bytes, or none when they are not one (a key repeated in any of
    // its objects included).
    static std::optional<ReleaseManifest> fromJSON(std::string_view json);
    // The JSON object with the same keys; absent optional fields are left out.
    std::string toJSON() const;
};

}  // namespace kivo
