#pragma once

#include "KIVOCommercialCore/ReleaseManifest.h"
#include "KIVOCommercialCore/Result.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kivo {

// What a downloaded package must match besides the manifest.
struct DebPackagePins {
    std::string teamID;   // the maker's, when the manifest names one
    std::string package;  // the Debian package name, also the manifest's "bundle_id" when it has one
    std::string program;  // a regular file the package must hold, as dpkg-deb lists it ("./usr/bin/…")
};

// Why a package was refused. The description is a fixed Romanian text, shown whatever the
// interface language.
struct PackageTrustError {
    enum class Kind {
        sizeMismatch,
        wrongBundleID,
        wrongVersion,
        wrongBuild,
        manifestTeamMismatch,
        toolFailed,
        checksumMismatch,
        payloadMissingApp,
    };

    Kind kind = Kind::toolFailed;
    std::int64_t expectedSize = 0;            // sizeMismatch
    std::int64_t actualSize = 0;              // sizeMismatch
    std::optional<std::string> found;         // wrongBundleID, wrongVersion, wrongBuild: what the package says
    std::string text;                         // wrongVersion: the manifest's; manifestTeamMismatch; toolFailed
    std::int64_t expectedBuild = 0;           // wrongBuild

    static PackageTrustError sizeMismatch(std::int64_t expected, std::int64_t actual);
    static PackageTrustError wrongBundleID(std::optional<std::string> found);
    static PackageTrustError wrongVersion(std::string expected, std::optional<std::string> found);
    static PackageTrustError wrongBuild(std::int64_t expected, std::optional<std::string> found);
    static PackageTrustError manifestTeamMismatch(std::string team);
    static PackageTrustError toolFailed(std::string message);
    static PackageTrustError of(Kind kind);

    std::string description() const;
    // The case name with what it carries, as logs show it: `sizeMismatch(expected: 5, actual: -1)`.
    std::string debugText() const;
    bool operator==(const PackageTrustError&) const = default;
};

struct PackageAccepted {
    bool operator==(const PackageAccepted&) const = default;
};

// Proves that a downloaded .deb is the one a verified manifest announced. Runs on the caller's
// thread and blocks while it hashes and runs dpkg-deb; keeps no state. Needs no privilege.
namespace DebPackageVerifier {

// In this order, the first failure deciding: the manifest's team and bundle identifier against
// the pins, the file's size, its SHA-256, the package's name and version as dpkg-deb reads them,
// and the program in its contents. Never throws: a program that cannot run is `toolFailed`.
Result<PackageAccepted, PackageTrustError> verify(const std::string& package, const ReleaseManifest& manifest,
                                                   const DebPackagePins& pins);

// The file's SHA-256 in lower-case hexadecimal, read in 4 MiB pieces; none when it cannot be read
// (`error` then says why).
std::optional<std::string> sha256Hex(const std::string& path, std::string* error = nullptr);

// A Debian version split at its last "-" into the upstream version and the revision (none
// without a "-").
struct DebianVersion {
    std::string upstream;
    std::optional<std::string> revision;
};
DebianVersion splitDebianVersion(const std::string& version);

// True when a `dpkg-deb --contents` listing holds `path` as a regular file.
bool listsRegularFile(const std::string& listing, const std::string& path);

}  // namespace DebPackageVerifier

}  // namespace kivo
