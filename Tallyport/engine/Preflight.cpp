/*
 * Examines source and destination paths and returns the problems found as a list of issues, each
 * blocking or a warning, without changing anything on disk. Sources are handled first, because
 * each destination is compared with the canonical form of the sources that exist, and then with
 * the destinations accepted before it. Comparison goes component by component on resolved paths,
 * while an issue carries the path as the caller gave it. A separate pass looks for files whose
 * relative paths differ only in letter case or Unicode composition. One table ties issue codes to
 * their text names in both directions.
 */
#include "Tallyport/engine/Preflight.h"

#include "Tallyport/engine/UnicodeText.h"
#include "platform/Paths.h"
#include "platform/Volumes.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <system_error>

namespace fs = std::filesystem;

namespace tallyport {

namespace {

struct CodeName {
    PreflightIssue::Code code;
    std::string_view name;
};

// Both lookups and allPreflightCodes() read this table. A code left out of it gets an empty raw
// name and cannot be parsed back.
constexpr CodeName codeNames[] = {
    {PreflightIssue::Code::noSources, "noSources"},
    {PreflightIssue::Code::noDestinations, "noDestinations"},
    {PreflightIssue::Code::sourceMissing, "sourceMissing"},
    {PreflightIssue::Code::destinationMissing, "destinationMissing"},
    {PreflightIssue::Code::destinationNotWritable, "destinationNotWritable"},
    {PreflightIssue::Code::destinationNotDirectory, "destinationNotDirectory"},
    {PreflightIssue::Code::destinationInsideSource, "destinationInsideSource"},
    {PreflightIssue::Code::sourceInsideDestination, "sourceInsideDestination"},
    {PreflightIssue::Code::sameAsSource, "sameAsSource"},
    {PreflightIssue::Code::duplicateDestination, "duplicateDestination"},
    {PreflightIssue::Code::nestedDestinations, "nestedDestinations"},
    {PreflightIssue::Code::sameVolumeAsSource, "sameVolumeAsSource"},
    {PreflightIssue::Code::symlinkSource, "symlinkSource"},
    {PreflightIssue::Code::sourceNameCollision, "sourceNameCollision"},
};

using Code = PreflightIssue::Code;
using Severity = PreflightIssue::Severity;

// The root counts as a component of its own, so an absolute path does not match a relative one.
// Repeated and trailing slashes add nothing: "/a//b/" gives "/", "a", "b".
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    if (!path.empty() && path.front() == '/') out.emplace_back("/");
    std::size_t i = 0;
    while (i < path.size()) {
        const std::size_t slash = path.find('/', i);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > i) out.push_back(path.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

// A bare "~" takes the home from platform::paths, and "~user" takes it from the password database.
// An unknown user or an empty home leaves the path as it was.
std::string expandTilde(const std::string& path) {
    if (path.empty() || path.front() != '~') return path;
    const std::size_t slash = path.find('/');
    // The name lies between "~" and the slash: in "~user/docs" the slash is at 5, so 4 characters
    // are taken and "/docs" is appended to the home later.
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (user.empty()) {
        home = platform::paths::home().string();
    } else {
        struct passwd entry {};
        struct passwd* found = nullptr;
        // getpwnam_r stores the strings that the entry points to in this buffer, so pw_dir has to
        // be copied before the block ends.
        std::vector<char> buffer(16384);
        if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return path;
        home = found->pw_dir;
    }
    if (home.empty()) return path;
    return slash == std::string::npos ? home : home + path.substr(slash);
}

// stat follows symbolic links, so a link to a folder counts as a folder. Whatever makes stat fail,
// a dangling link included, is reported as not existing.
bool isDirectory(const std::string& path, bool& exists) {
    struct stat st {};
    exists = ::stat(path.c_str(), &st) == 0;
    return exists && S_ISDIR(st.st_mode);
}

}  // namespace

// Not unique within a list: a destination inside two sources yields two issues with the same code
// and path, and so the same id.
std::string PreflightIssue::id() const { return std::string(rawValue(code)) + "|" + path; }

std::string_view rawValue(PreflightIssue::Code code) {
    for (const auto& entry : codeNames)
        if (entry.code == code) return entry.name;
    return {};
}

std::optional<PreflightIssue::Code> preflightCodeFromRaw(std::string_view raw) {
    for (const auto& entry : codeNames)
        if (entry.name == raw) return entry.code;
    return std::nullopt;
}

const std::vector<PreflightIssue::Code>& allPreflightCodes() {
    static const std::vector<PreflightIssue::Code> all = [] {
        std::vector<PreflightIssue::Code> v;
        for (const auto& entry : codeNames) v.push_back(entry.code);
        return v;
    }();
    return all;
}

namespace Preflight {

// Each step that fails leaves the result of the one before, so some text always comes back.
// weakly_canonical resolves links in the part of the path that exists and keeps the rest.
std::string canonical(const std::string& path) {
    std::error_code ec;
    fs::path p(expandTilde(path));
    fs::path absolute = fs::absolute(p, ec);
    if (!ec) p = absolute;
    p = p.lexically_normal();
    fs::path resolved = fs::weakly_canonical(p, ec);
    if (!ec) p = resolved;
    // Trailing slashes are cut so that equal folders get equal text; the size test keeps the root
    // as "/".
    std::string text = p.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Gives "major:minor", such as "8:1" for device major 8 and minor 1, and nullopt when no device
// number can be had.
std::optional<std::string> volumeID(const std::string& path) {
    auto device = platform::deviceNumber(path);
    if (!device) return std::nullopt;
    return std::to_string(major(*device)) + ":" + std::to_string(minor(*device));
}

// True when the components of b are a prefix of those of a. Whole names are compared, so "/a/bc"
// is not inside "/a/b". True in both directions means the same path. Callers pass canonical paths,
// as links and ".." are not resolved here.
bool isSameOrInside(const std::string& a, const std::string& b) {
    const auto ca = components(a);
    const auto cb = components(b);
    if (ca.size() < cb.size()) return false;
    for (std::size_t i = 0; i < cb.size(); ++i)
        if (!unicode::canonicallyEqual(ca[i], cb[i])) return false;
    return true;
}

bool hasBlocking(const std::vector<PreflightIssue>& issues) {
    for (const auto& issue : issues)
        if (issue.severity == Severity::blocking) return true;
    return false;
}

std::vector<PreflightIssue> check(const std::vector<std::string>& sources, const std::vector<std::string>& destinations) {
    return check(sources, destinations, volumeID);
}

// Taking the volume lookup as a parameter lets a caller replace the device numbers that the
// two-argument form uses.
std::vector<PreflightIssue> check(const std::vector<std::string>& sources, const std::vector<std::string>& destinations,
                                  const VolumeIdentifier& volumeIdentifier) {
    std::vector<PreflightIssue> issues;
    auto raise = [&issues](Code code, Severity severity, const std::string& path) {
        issues.push_back(PreflightIssue{code, severity, path});
    };

    if (sources.empty()) raise(Code::noSources, Severity::blocking, "");
    if (destinations.empty()) raise(Code::noDestinations, Severity::blocking, "");

    std::vector<std::string> canonicalSources;
    for (const auto& source : sources) {
        bool exists = false;
        // Only existence matters here, since a source may be a file as well as a folder.
        isDirectory(source, exists);
        if (!exists) {
            raise(Code::sourceMissing, Severity::blocking, source);
            continue;
        }
        // lstat looks at the link itself, where the stat above followed it. A dangling link has
        // already been reported as missing.
        struct stat own {};
        if (::lstat(source.c_str(), &own) == 0 && S_ISLNK(own.st_mode))
            raise(Code::symlinkSource, Severity::warning, source);
        canonicalSources.push_back(canonical(source));
    }

    std::vector<std::string> canonicalDestinations;
    for (const auto& destination : destinations) {
        bool exists = false;
        const bool folder = isDirectory(destination, exists);
        if (!exists) {
            raise(Code::destinationMissing, Severity::blocking, destination);
            continue;
        }
        if (!folder) {
            raise(Code::destinationNotDirectory, Severity::blocking, destination);
            continue;
        }
        // There is no continue here, so overlaps of an unwritable destination are still reported.
        if (::access(destination.c_str(), W_OK) != 0)
            raise(Code::destinationNotWritable, Severity::blocking, destination);

        const std::string c = canonical(destination);
        for (const auto& s : canonicalSources) {
            // Equality has to be tested first, because a path also counts as inside itself. With
            // source "/a", destination "/a/b" is inside the source; with source "/a/b",
            // destination "/a" contains it. Each source can add one issue.
            if (unicode::canonicallyEqual(c, s) || (isSameOrInside(c, s) && isSameOrInside(s, c)))
                raise(Code::sameAsSource, Severity::blocking, destination);
            else if (isSameOrInside(c, s))
                raise(Code::destinationInsideSource, Severity::blocking, destination);
            else if (isSameOrInside(s, c))
                raise(Code::sourceInsideDestination, Severity::blocking, destination);
        }

        // Comparing with earlier destinations only reports a pair once, on the later one: "/m/a"
        // followed by "/m/a/b" marks the second as nested.
        for (const auto& earlier : canonicalDestinations) {
            if (isSameOrInside(c, earlier) && isSameOrInside(earlier, c)) {
                raise(Code::duplicateDestination, Severity::blocking, destination);
                break;
            }
            if (isSameOrInside(c, earlier) || isSameOrInside(earlier, c)) {
                raise(Code::nestedDestinations, Severity::blocking, destination);
                break;
            }
        }
        canonicalDestinations.push_back(c);

        if (auto destinationVolume = volumeIdentifier(destination)) {
            for (const auto& source : sources) {
                auto sourceVolume = volumeIdentifier(source);
                if (!sourceVolume || *sourceVolume != *destinationVolume) continue;
                // The warning would add nothing to a destination that is already blocked. The
                // break below limits it to one per destination, however many sources share the
                // volume.
                bool blocked = false;
                for (const auto& issue : issues)
                    if (issue.severity == Severity::blocking && unicode::canonicallyEqual(issue.path, destination))
                        blocked = true;
                if (!blocked) raise(Code::sameVolumeAsSource, Severity::warning, destination);
                break;
            }
        }
    }
    return issues;
}

// Files are keyed by relative path with case and composition folded, so "A.txt" and "a.txt" from
// different folders collide, and the later one is reported.
std::vector<PreflightIssue> nameCollisions(const std::vector<FileEntry>& files) {
    std::vector<PreflightIssue> issues;
    std::map<std::string, std::string> firstPathByKey;
    for (const auto& file : files) {
        const std::string key = unicode::caseAndCompositionKey(file.relPath);
        auto [it, inserted] = firstPathByKey.emplace(key, file.fullPath);
        // emplace keeps the first file of a key, so later ones are compared with that one. The
        // same full path listed twice is not a collision.
        if (!inserted && !unicode::canonicallyEqual(it->second, file.fullPath))
            issues.push_back(PreflightIssue{Code::sourceNameCollision, Severity::blocking, file.relPath});
    }
    return issues;
}

}  // namespace Preflight

}  // namespace tallyport
