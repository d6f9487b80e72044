#pragma once

#include "KIVOCommercialCore/ReleaseManifestVerifier.h"
#include "KIVOCommercialPlatform/DebPackageVerifier.h"
#include "KIVOCommercialPlatform/KeychainStore.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

// The release configuration, fixed by the build. Immutable; safe from any thread.
namespace tallyport::CommercialConfig {

inline constexpr std::string_view productID = "kivo-tallyport";
inline constexpr std::string_view platform = "linux";
inline constexpr std::string_view channel = "stable";
inline constexpr std::string_view packageKind = "deb";
inline constexpr std::string_view keychainService = "dev.velmar.tallyport.commercial";
inline constexpr std::string_view webManifestPath = "/tallyport/release/linux-stable.json";
inline constexpr std::string_view releaseAssetName = "Tallyport-linux-stable.manifest.json";
inline constexpr std::int64_t maxArtifactBytes = 500'000'000;
inline constexpr double clockSkew = 300.0;
// The Debian package the application is installed by, and the program it installs: what an
// update must hold, what the relaunch starts and what the uninstall removes.
inline constexpr std::string_view packageName = "tallyport";
inline constexpr std::string_view installedProgram = "/usr/bin/tallyport";

// The one release key, by identifier; empty when the build set none.
std::map<std::string, std::string> releaseKeys();
// The web endpoint, then the latest release's asset on the code-hosting service; an endpoint
// whose host the build did not set is left out.
std::vector<std::string> manifestURLs();
// Either host of the endpoints, in lower case; the artefact must come from one of them.
std::vector<std::string> endpointHosts();
kivo::UpdateTrustPolicy updatePolicy(const std::map<std::string, std::string>& keys);
// The maker's team identifier ("" when the build set none).
std::string teamID();
// Package `packageName` holding `installedProgram` as dpkg-deb lists it ("./usr/bin/tallyport").
kivo::DebPackagePins packagePins();
// The application's keychain values, shared with the uninstaller.
const kivo::KeychainStore& keychain();
// The installed version: the product's own.
std::string currentVersion();

}  // namespace tallyport::CommercialConfig
