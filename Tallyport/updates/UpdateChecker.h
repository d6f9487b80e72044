#pragma once

#include "KIVOCommercialCore/ReleaseManifest.h"
#include "KIVOCommercialCore/ReleaseManifestVerifier.h"
#include "KIVOCommercialPlatform/KeychainStore.h"
#include "Tallyport/localisation/L.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tallyport {

class StructuredLog;

// The outcome of one update check.
struct [[nodiscard]] UpdateCheckResult {
    enum class Kind { newVersion, error, upToDate };
    Kind kind = Kind::error;
    std::optional<kivo::ReleaseManifest> manifest;  // newVersion
    std::string reason;                             // error: a machine-readable code

    static UpdateCheckResult newVersion(kivo::ReleaseManifest manifest);
    static UpdateCheckResult error(std::string reason);
    static UpdateCheckResult upToDate();
    bool operator==(const UpdateCheckResult&) const = default;
};

// What one check works with; the standard one reads the build's configuration, the network and
// the keychain, tests give their own.
struct UpdateCheckSetup {
    std::vector<std::string> manifestURLs;
    kivo::UpdateTrustPolicy policy;
    std::string installedVersion;
    kivo::ManifestSequenceStore* sequenceStore = nullptr;
    // The body of a manifest endpoint, or none when it could not be fetched.
    std::function<std::optional<std::string>(const std::string& url)> fetch;
    std::function<double()> now;  // seconds since 1970
};

namespace UpdateChecker {

// The endpoints in order until one gives an accepted manifest; the stored sequence is raised
// to an accepted manifest's. Blocks on the network: never on the main thread. Never throws.
UpdateCheckResult check(const UpdateCheckSetup& setup);

// The build's endpoints, policy and version, the keychain's sequence, fetchManifest and the clock.
UpdateCheckSetup standardSetup();

// GET with the User-Agent "Tallyport/<version>", 15 seconds in all; the body only for status
// 200 and fewer than 262,144 bytes. `caFile` only for tests.
std::optional<std::string> fetchManifest(const std::string& url, const std::string& installedVersion,
                                         const std::string& caFile = {});

// The manifest's notes in `language`, else in English, else in Romanian, else none.
std::optional<std::string> notes(const kivo::ReleaseManifest& manifest, AppLanguage language);

// Raises the stored sequence to `sequence` when it is higher (or none was stored). Under one
// process-wide lock with a fresh read, so two checks that accept at once never lower it. A store
// that does not keep it is logged as a warning in `log` (the process's log when none).
void raiseSequence(kivo::ManifestSequenceStore& store, std::int64_t sequence, StructuredLog* log = nullptr);

inline constexpr std::int64_t manifestByteLimit = 262'144;

}  // namespace UpdateChecker

}  // namespace tallyport
