/*
 * Checks a Debian package file against a release manifest and fixed pins, going from cheap steps
 * to costly ones: text comparisons, the file size, a streamed SHA-256, then two runs of dpkg-deb.
 * The order matters, since dpkg-deb gets to parse the file only after size and hash have matched
 * the manifest. Small text helpers then split its output into a name, a version with its revision,
 * and file entries. A refusal travels as a PackageTrustError, whose factories fill the fields that
 * its two text forms read for that kind.
 */
#include "KIVOCommercialPlatform/DebPackageVerifier.h"

#include "platform/Fd.h"
#include "platform/Process.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

namespace kivo {

PackageTrustError PackageTrustError::sizeMismatch(std::int64_t expected, std::int64_t actual) {
    PackageTrustError e = of(Kind::sizeMismatch);
    e.expectedSize = expected;
    e.actualSize = actual;
    return e;
}

PackageTrustError PackageTrustError::wrongBundleID(std::optional<std::string> found) {
    PackageTrustError e = of(Kind::wrongBundleID);
    e.found = std::move(found);
    return e;
}

PackageTrustError PackageTrustError::wrongVersion(std::string expected, std::optional<std::string> found) {
    PackageTrustError e = of(Kind::wrongVersion);
    e.text = std::move(expected);
    e.found = std::move(found);
    return e;
}

PackageTrustError PackageTrustError::wrongBuild(std::int64_t expected, std::optional<std::string> found) {
    PackageTrustError e = of(Kind::wrongBuild);
    e.expectedBuild = expected;
    e.found = std::move(found);
    return e;
}

PackageTrustError PackageTrustError::manifestTeamMismatch(std::string team) {
    PackageTrustError e = of(Kind::manifestTeamMismatch);
    e.text = std::move(team);
    return e;
}

PackageTrustError PackageTrustError::toolFailed(std::string message) {
    PackageTrustError e = of(Kind::toolFailed);
    e.text = std::move(message);
    return e;
}

// Leaves the other fields at their defaults, which is enough for checksumMismatch and
// payloadMissingApp, since they carry no details. The other factories start from it and add
// theirs.
PackageTrustError PackageTrustError::of(Kind kind) {
    PackageTrustError e;
    e.kind = kind;
    return e;
}

std::string PackageTrustError::description() const {
    // Each case reads just the fields its factory fills. An absent value shows as "lipsă": build
    // 42 expected and none found gives "build din pachet lipsă ≠ 42".
    switch (kind) {
    case Kind::sizeMismatch:
        return "mărime diferită (așteptat " + std::to_string(expectedSize) + ", primit " + std::to_string(actualSize) + ")";
    case Kind::wrongBundleID:
        return "identitate de aplicație greșită (" + found.value_or("lipsă") + ")";
    case Kind::wrongVersion:
        return "versiune din pachet " + found.value_or("lipsă") + " ≠ " + text;
    case Kind::wrongBuild:
        return "build din pachet " + found.value_or("lipsă") + " ≠ " + std::to_string(expectedBuild);
    case Kind::manifestTeamMismatch:
        return "manifestul declară alt Team ID (" + text + ")";
    case Kind::toolFailed:
        return "verificarea nu a putut rula: " + text;
    case Kind::checksumMismatch:
        return "SHA-256 diferit de manifestul semnat";
    case Kind::payloadMissingApp:
        return "pachetul nu conține aplicația așteptată";
    }
    return {};
}

namespace {

// The quotes keep an absent value, nil, apart from a found text that happens to read "nil".
std::string quoted(const std::optional<std::string>& text) {
    return text ? "\"" + *text + "\"" : "nil";
}

}  // namespace

std::string PackageTrustError::debugText() const {
    switch (kind) {
    case Kind::sizeMismatch:
        return "sizeMismatch(expected: " + std::to_string(expectedSize) + ", actual: " + std::to_string(actualSize) + ")";
    case Kind::wrongBundleID:
        return "wrongBundleID(" + quoted(found) + ")";
    case Kind::wrongVersion:
        return "wrongVersion(expected: \"" + text + "\", actual: " + quoted(found) + ")";
    case Kind::wrongBuild:
        return "wrongBuild(expected: " + std::to_string(expectedBuild) + ", actual: " + quoted(found) + ")";
    case Kind::manifestTeamMismatch:
        return "manifestTeamMismatch(\"" + text + "\")";
    case Kind::toolFailed:
        return "toolFailed(\"" + text + "\")";
    case Kind::checksumMismatch:
        return "checksumMismatch";
    case Kind::payloadMissingApp:
        return "payloadMissingApp";
    }
    return {};
}

namespace DebPackageVerifier {

namespace {

constexpr std::size_t hashPiece = 4 * 1024 * 1024;
// A full path, so that no search through PATH decides which program runs.
const char* const dpkgDeb = "/usr/bin/dpkg-deb";

// Gives -1 when stat fails or the path is not a regular file; a symbolic link is followed to its
// target. No file has a negative size, so verify reports the -1 as the actual size of a
// sizeMismatch.
std::int64_t fileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

// dpkg-deb's answer, or the refusal that stands for a run that failed.
Result<std::string, PackageTrustError> runDpkgDeb(std::vector<std::string> arguments) {
    platform::ProcessOptions options;
    options.program = dpkgDeb;
    options.arguments = std::move(arguments);
    const auto run = platform::Process::run(options);
    // A program that did not start has left no output, so the message comes from the launch error
    // number instead.
    if (!run.launched) return failure(PackageTrustError::toolFailed(std::string(dpkgDeb) + ": " + std::strerror(run.launchError)));
    if (!run.succeeded()) {
        std::string message = platform::trimmedOutput(run.standardError);
        // A silent failure still needs a text: exit status 2 with nothing on standard error
        // becomes "dpkg-deb exit 2".
        if (message.empty()) message = "dpkg-deb exit " + std::to_string(run.exitStatus);
        return failure(PackageTrustError::toolFailed(message));
    }
    return run.standardOutput;
}

}  // namespace

std::optional<std::string> sha256Hex(const std::string& path, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = "open " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // Takes over the descriptor, so the returns below need no close of their own.
    const platform::UniqueFd file(fd);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
        if (error) *error = "sha256: no digest context";
        return std::nullopt;
    }
    std::vector<char> buffer(hashPiece);
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n < 0) {
            // A signal interrupted the read before it delivered data, so nothing is lost by trying
            // again.
            if (errno == EINTR) continue;
            if (error) *error = "read " + path + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        // Hashes the n bytes that arrived, not the whole buffer: a read may be short, and the rest
        // still holds older data.
        if (EVP_DigestUpdate(digest.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) {
            if (error) *error = "sha256 " + path + ": digest failed";
            return std::nullopt;
        }
    }
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest.get(), value, &length) != 1) {
        if (error) *error = "sha256 " + path + ": digest failed";
        return std::nullopt;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    // The high four bits come first, so the byte 0xAF becomes "af", and the 32 bytes of a SHA-256
    // become 64 characters.
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(digits[value[i] >> 4]);
        hex.push_back(digits[value[i] & 0xF]);
    }
    return hex;
}

// "1.2.3-45" gives "1.2.3" and "45", and "1-2-3" gives "1-2" and "3". A trailing dash gives an
// empty revision, not an absent one. An epoch stays in the upstream part: "1:1.2.3-4" gives
// "1:1.2.3".
DebianVersion splitDebianVersion(const std::string& version) {
    const auto dash = version.rfind('-');
    if (dash == std::string::npos) return {version, std::nullopt};
    return {version.substr(0, dash), version.substr(dash + 1)};
}

// The first character of a line is the entry's type, so a directory ("d") or a symbolic link ("l")
// at the wanted path does not count.
bool listsRegularFile(const std::string& listing, const std::string& path) {
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        // "-rwxr-xr-x root/root   12345 2024-05-01 10:00 ./usr/bin/tallyport": five fields, one
        // space, then the name as it is (a name may hold spaces; a link adds " -> target").
        if (line.empty() || line[0] != '-') continue;
        std::size_t at = 0;
        bool complete = true;
        // Each round skips the padding before a field and stops at the space behind it. After five
        // rounds `at` is on the space that follows the time, and the name starts at at + 1.
        for (int field = 0; field < 5; ++field) {
            at = line.find_first_not_of(' ', at);
            if (at == std::string::npos) {
                complete = false;
                break;
            }
            at = line.find(' ', at);
            if (at == std::string::npos) {
                complete = false;
                break;
            }
        }
        // The whole rest of the line must equal the path, so "./usr/bin/tallyport2" does not pass
        // for "./usr/bin/tallyport".
        if (complete && line.compare(at + 1, std::string::npos, path) == 0) return true;
    }
    return false;
}

Result<PackageAccepted, PackageTrustError> verify(const std::string& package, const ReleaseManifest& manifest,
                                                   const DebPackagePins& pins) {
    const auto& artifact = manifest.artifact;
    // Both identifiers are optional in the manifest, and an absent one skips its comparison here.
    // The package's own name is still held against the pin further down.
    if (artifact.teamID && *artifact.teamID != pins.teamID) return failure(PackageTrustError::manifestTeamMismatch(*artifact.teamID));
    if (artifact.bundleID && *artifact.bundleID != pins.package) return failure(PackageTrustError::wrongBundleID(*artifact.bundleID));

    const std::int64_t size = fileSize(package);
    if (size != artifact.size) return failure(PackageTrustError::sizeMismatch(artifact.size, size));

    std::string readError;
    const auto hash = sha256Hex(package, &readError);
    if (!hash) return failure(PackageTrustError::toolFailed(readError));
    // The comparison is by exact text and sha256Hex writes lower case, so the manifest's digest
    // has to be in lower case as well.
    if (*hash != artifact.sha256) return failure(PackageTrustError::of(PackageTrustError::Kind::checksumMismatch));

    const auto fields = runDpkgDeb({"--show", "--showformat=${Package}\t${Version}\n", package});
    if (!fields) return failure(fields.error());
    const std::string& line = fields.value();
    const auto tab = line.find('\t');
    const auto end = line.find('\n');
    // Without a tab, the name is the entire output and the version is none, which the checks below
    // refuse.
    const std::string name = line.substr(0, tab);
    // For "abc\t1.2-3\n" the tab is at 3 and the line feed at 9, so 9 - 3 - 1 = 5 characters are
    // taken: "1.2-3".
    const std::optional<std::string> version =
        tab == std::string::npos ? std::nullopt : std::optional(line.substr(tab + 1, end == std::string::npos ? end : end - tab - 1));
    if (name != pins.package) return failure(PackageTrustError::wrongBundleID(name.empty() ? std::nullopt : std::optional(name)));

    const DebianVersion split = splitDebianVersion(version.value_or(""));
    // The upstream part alone is compared here; the revision is left to the build check. An empty
    // version is reported as a missing one.
    if (!version || version->empty() || split.upstream != manifest.version) {
        const std::optional<std::string> found = version && !version->empty() ? version : std::nullopt;
        return failure(PackageTrustError::wrongVersion(manifest.version, found));
    }
    // A manifest without a build accepts any revision, or none. Otherwise the texts must be equal:
    // build 7 matches "7" but not "07", and an absent revision counts as different.
    if (manifest.build && split.revision != std::to_string(*manifest.build))
        return failure(PackageTrustError::wrongBuild(*manifest.build, split.revision));

    const auto listing = runDpkgDeb({"--contents", package});
    if (!listing) return failure(listing.error());
    if (!listsRegularFile(listing.value(), pins.program))
        return failure(PackageTrustError::of(PackageTrustError::Kind::payloadMissingApp));
    return PackageAccepted{};
}

}  // namespace DebPackageVerifier

}  // namespace kivo
