/*
 * Decides whether a newer release can be offered. `check` walks the manifest endpoints in order
 * and evaluates each fetched body against the policy, the installed version and the highest
 * sequence stored so far; the first accepted manifest settles the answer. Its sequence is stored
 * before the result is returned, so later checks are evaluated against the raised value.
 * `standardSetup` supplies the real fetch, clock and store, and failures come back as reason codes
 * in the result.
 */
#include "Tallyport/updates/UpdateChecker.h"

#include "Tallyport/records/StructuredLog.h"
#include "Tallyport/updates/CommercialConfig.h"
#include "platform/HttpsClient.h"

#include <chrono>
#include <mutex>

namespace tallyport {

UpdateCheckResult UpdateCheckResult::newVersion(kivo::ReleaseManifest manifest) {
    return {Kind::newVersion, std::move(manifest), {}};
}

UpdateCheckResult UpdateCheckResult::error(std::string reason) { return {Kind::error, std::nullopt, std::move(reason)}; }

UpdateCheckResult UpdateCheckResult::upToDate() { return {Kind::upToDate, std::nullopt, {}}; }

namespace UpdateChecker {

namespace {

// A function-local static is built on first use, and C++ makes that initialisation thread-safe.
std::mutex& sequenceLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

void raiseSequence(kivo::ManifestSequenceStore& store, std::int64_t sequence, StructuredLog* log) {
    // Held across both the read and the write. Otherwise a check accepting 8 could read 7, wait
    // while another stores 9, and then put 8 back.
    const std::lock_guard hold(sequenceLock());
    // Read again under the lock: another check may have raised it since this one's evaluation.
    const auto stored = store.highestSeenSequence();
    // With 7 stored, 9 is written while 7 and 5 leave the store alone. With nothing stored, 0 is
    // written but a negative sequence is not.
    if ((!stored && sequence >= 0) || (stored && *stored < sequence)) {
        // Not kept, an older manifest could be accepted again later: the crew's support needs to know.
        if (!store.setHighestSeenSequence(sequence)) {
            (log ? *log : StructuredLog::shared())
                .log(LogLevel::warning, "update", "update.sequenceNotStored",
                     "Secvența manifestului acceptat nu a putut fi păstrată", std::nullopt, std::nullopt,
                     LogFields{{"sequence", std::to_string(sequence)}});
        }
    }
}

UpdateCheckResult check(const UpdateCheckSetup& setup) {
    if (setup.policy.keyRing.keys.empty()) return UpdateCheckResult::error("no_pinned_release_key");
    if (setup.manifestURLs.empty()) return UpdateCheckResult::error("unreachable");
    const double now = setup.now();
    // Stays "unreachable" only while no body has arrived. If the first endpoint's manifest is
    // rejected and the second cannot be fetched, the first one's rejection code is returned.
    std::string remembered = "unreachable";
    for (std::size_t i = 0; i < setup.manifestURLs.size(); ++i) {
        const bool last = i + 1 == setup.manifestURLs.size();
        const auto body = setup.fetch(setup.manifestURLs[i]);
        if (!body) continue;
        const auto seen = setup.sequenceStore->highestSeenSequence();
        const auto decision = kivo::ReleaseManifestVerifier::evaluate(*body, setup.policy, setup.installedVersion, seen, now);
        if (!decision) {
            if (last) return UpdateCheckResult::error(decision.error().code());
            remembered = decision.error().code();
            continue;
        }
        // Done before the kind is looked at, so an accepted manifest that offers no update raises
        // the sequence too.
        raiseSequence(*setup.sequenceStore, decision.value().manifest.sequence);
        if (decision.value().kind == kivo::ManifestDecision::Kind::update)
            return UpdateCheckResult::newVersion(decision.value().manifest);
        return UpdateCheckResult::upToDate();
    }
    return UpdateCheckResult::error(remembered);
}

UpdateCheckSetup standardSetup() {
    // Static because the setup carries only a raw pointer to it, which must stay valid after this
    // function returns.
    static kivo::KeychainManifestSequence sequence(CommercialConfig::keychain(), std::string(CommercialConfig::channel));
    UpdateCheckSetup setup;
    setup.manifestURLs = CommercialConfig::manifestURLs();
    setup.policy = CommercialConfig::updatePolicy(CommercialConfig::releaseKeys());
    setup.installedVersion = CommercialConfig::currentVersion();
    setup.sequenceStore = &sequence;
    // Captures its own copy of the version, as the local `setup` is gone by the time the lambda
    // runs.
    setup.fetch = [version = setup.installedVersion](const std::string& url) { return fetchManifest(url, version); };
    setup.now = [] {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    };
    return setup;
}

std::optional<std::string> fetchManifest(const std::string& url, const std::string& installedVersion, const std::string& caFile) {
    platform::HttpsRequest request;
    request.url = url;
    request.headers = {"User-Agent: Tallyport/" + installedVersion, "Cache-Control: no-cache"};
    request.caFile = caFile;
    request.totalTimeout = std::chrono::seconds(15);
    request.connectTimeout = std::chrono::seconds(15);
    request.refuseFromBytes = manifestByteLimit;
    auto response = platform::HttpsClient::get(request);
    if (!response.ok() || response.status != 200) return std::nullopt;
    return std::move(response.body);
}

std::optional<std::string> notes(const kivo::ReleaseManifest& manifest, AppLanguage language) {
    if (!manifest.notes || manifest.notes->empty()) return std::nullopt;
    // A manifest with only "ro" and "de" gives an English interface the Romanian notes; one with
    // only "de" gives it none. An entry that exists but is empty is returned as it is.
    for (const std::string_view code : {rawValue(language), std::string_view("en"), std::string_view("ro")}) {
        const auto found = manifest.notes->find(std::string(code));
        if (found != manifest.notes->end()) return found->second;
    }
    return std::nullopt;
}

}  // namespace UpdateChecker

}  // namespace tallyport
