/*
 * Turns the build's release settings and the header's constants into the values that update
 * checks, package verification and the uninstaller take. Settings left empty drop out separately:
 * a missing key or identifier gives an empty key map, and a missing host gives neither a URL nor
 * an allowed host.
 */
#include "Tallyport/updates/CommercialConfig.h"

#include "Tallyport/core/Version.h"
#include "Tallyport/updates/ReleaseSettings.h"

#include <algorithm>
#include <cctype>

namespace tallyport::CommercialConfig {

namespace {

std::string lower(std::string text) {
    // std::tolower is undefined for negative values, so each byte passes through as unsigned char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::map<std::string, std::string> releaseKeys() {
    const std::string id = release_settings::keyID;
    const std::string key = release_settings::publicKey;
    // An identifier without a key, or a key without one, counts as no key at all.
    if (id.empty() || key.empty()) return {};
    return {{id, key}};
}

std::vector<std::string> manifestURLs() {
    std::vector<std::string> urls;
    const std::string web = release_settings::webHost;
    const std::string code = release_settings::codeHost;
    const std::string repository = release_settings::repository;
    if (!web.empty()) urls.push_back("https://" + web + std::string(webManifestPath));
    // The path is built from the repository, so the host alone gives no URL.
    if (!code.empty() && !repository.empty())
        urls.push_back("https://" + code + "/" + repository + "/releases/latest/download/" + std::string(releaseAssetName));
    return urls;
}

std::vector<std::string> endpointHosts() {
    std::vector<std::string> hosts;
    for (const std::string& host : {std::string(release_settings::webHost), std::string(release_settings::codeHost)})
        if (!host.empty()) hosts.push_back(lower(host));
    // Lowered here so that capitals in the build's setting do not change the entry.
    return hosts;
}

kivo::UpdateTrustPolicy updatePolicy(const std::map<std::string, std::string>& keys) {
    kivo::UpdateTrustPolicy policy;
    policy.productID = productID;
    policy.platform = platform;
    policy.channel = channel;
    policy.keyRing = kivo::KeyRing(keys);
    policy.allowedKinds = {std::string(packageKind)};
    const auto hosts = endpointHosts();
    policy.allowedHosts = {hosts.begin(), hosts.end()};
    policy.maxArtifactBytes = maxArtifactBytes;
    policy.clockSkew = clockSkew;
    return policy;
}

std::string teamID() { return release_settings::teamID; }

kivo::DebPackagePins packagePins() {
    return {teamID(), std::string(packageName), "." + std::string(installedProgram)};
}

const kivo::KeychainStore& keychain() {
    // Built on the first call and kept for the life of the process, so the returned reference can
    // be held.
    static const kivo::KeychainStore store{std::string(keychainService)};
    return store;
}

std::string currentVersion() { return productVersion(); }

}  // namespace tallyport::CommercialConfig
