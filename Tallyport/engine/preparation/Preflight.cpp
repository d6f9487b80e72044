#include "Tallyport/engine/preparation/Preflight.h"

#include "Tallyport/core/UTF8.h"
#include "Tallyport/engine/preparation/ComponentTree.h"
#include "platform/Fd.h"
#include "platform/PathRules.h"
#include "platform/Volumes.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tallyport {

namespace {

struct CodeName {
    PreflightIssue::Code code;
    std::string_view name;
};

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
    {PreflightIssue::Code::duplicateSource, "duplicateSource"},
    {PreflightIssue::Code::nestedSources, "nestedSources"},
    {PreflightIssue::Code::sourceNotFileOrFolder, "sourceNotFileOrFolder"},
    {PreflightIssue::Code::sameVolumeAsDestination, "sameVolumeAsDestination"},
};

using Code = PreflightIssue::Code;
using Severity = PreflightIssue::Severity;

// Each look at a disk is one call of the thread's disk, for whoever watches it: a preflight of
// many looks at a slow disk is many answers, never one long silence.
template <typename Look>
auto watched(Look look) {
    const platform::DiskCall call;
    return look();
}

int statWatched(const std::string& path, struct stat& st) {
    return watched([&] { return ::stat(path.c_str(), &st); });
}

int lstatWatched(const std::string& path, struct stat& st) {
    return watched([&] { return ::lstat(path.c_str(), &st); });
}

std::string canonicalWatched(const std::string& path) {
    return watched([&] { return platform::paths::canonical(path); });
}

bool isDirectory(const std::string& path, bool& exists) {
    struct stat st {};
    exists = statWatched(path, st) == 0;
    return exists && S_ISDIR(st.st_mode);
}

struct OnDisk {
    dev_t device;
    ino_t inode;
    bool operator==(const OnDisk&) const = default;
};

// Some filesystems (a few FUSE ones) report inode 0 for everything; such a place has no identity
// to compare.
std::optional<OnDisk> onDisk(const std::string& path) {
    struct stat st {};
    if (statWatched(path, st) != 0 || st.st_ino == 0) return std::nullopt;
    return OnDisk{st.st_dev, st.st_ino};
}

// How two places relate, by path text first and then on disk.
enum class Relation { apart, same, firstInsideSecond, secondInsideFirst };

Relation relate(const std::string& canonicalA, const std::string& canonicalB) {
    const bool aInB = Preflight::isSameOrInside(canonicalA, canonicalB);
    const bool bInA = Preflight::isSameOrInside(canonicalB, canonicalA);
    if (unicode::canonicallyEqual(canonicalA, canonicalB) || (aInB && bInA)) return Relation::same;
    if (aInB) return Relation::firstInsideSecond;
    if (bInA) return Relation::secondInsideFirst;
    const auto a = onDisk(canonicalA);
    const auto b = onDisk(canonicalB);
    if (a && b && *a == *b) return Relation::same;
    if (Preflight::isSameOrInsideOnDisk(canonicalA, canonicalB)) return Relation::firstInsideSecond;
    if (Preflight::isSameOrInsideOnDisk(canonicalB, canonicalA)) return Relation::secondInsideFirst;
    return Relation::apart;
}

// A name key met by `nameCollisions`.
struct CollisionKey {
    std::optional<std::string> firstPath;  // the first file of this key
    bool folder = false;                   // a folder of some file
};
using CollisionKeys = ComponentTree<CollisionKey>;

// Two listed paths are one file only when they are: the same bytes, or the same inode. Two names
// that merely read alike (a composed and a decomposed "é", "A" and "a") are two files that would
// land on one name in the job folder.
bool isOneFile(const std::string& a, const std::string& b) {
    if (a == b) return true;
    struct stat first {}, second {};
    if (statWatched(a, first) != 0 || statWatched(b, second) != 0) return false;
    return first.st_ino != 0 && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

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

std::optional<std::string> volumeID(const std::string& path) {
    auto device = watched([&] { return platform::deviceNumber(path); });
    if (!device) return std::nullopt;
    return std::to_string(major(*device)) + ":" + std::to_string(minor(*device));
}

bool isSameOrInside(const std::string& a, const std::string& b) {
    return platform::paths::isSameOrInside(a, b, unicode::canonicallyEqual);
}

bool isSameOrInsideOnDisk(const std::string& a, const std::string& b) {
    const auto target = onDisk(b);
    if (!target) return false;
    // Every folder on the way from `a` up to "/", links resolved first, so each step is a real
    // parent; a bind mount of `b` somewhere above `a` has `b`'s device and inode.
    std::string path = canonicalWatched(a);
    for (;;) {
        if (onDisk(path) == target) return true;
        if (path == "/" || path.empty()) return false;
        const auto slash = path.rfind('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
}

bool hasBlocking(const std::vector<PreflightIssue>& issues) {
    for (const auto& issue : issues)
        if (issue.severity == Severity::blocking) return true;
    return false;
}

std::vector<PreflightIssue> check(const std::vector<std::string>& sources, const std::vector<std::string>& destinations) {
    return check(sources, destinations, volumeID);
}

std::vector<PreflightIssue> overlappingJobFolders(const std::vector<std::string>& destinations,
                                                  const std::string& folderName) {
    std::vector<PreflightIssue> issues;
    std::vector<std::string> jobFolders;
    for (const auto& destination : destinations) jobFolders.push_back(destination + "/" + folderName);
    // A job folder that is a link is refused on its own when the job takes hold of it.
    const auto isLink = [](const std::string& path) {
        struct stat st {};
        return lstatWatched(path, st) == 0 && S_ISLNK(st.st_mode);
    };
    for (std::size_t i = 1; i < jobFolders.size(); ++i) {
        if (isLink(jobFolders[i])) continue;
        for (std::size_t j = 0; j < i; ++j) {
            if (isLink(jobFolders[j])) continue;
            const auto a = onDisk(jobFolders[i]);
            const auto b = onDisk(jobFolders[j]);
            if (a && b && *a == *b) {
                issues.push_back(PreflightIssue{Code::duplicateDestination, Severity::blocking, destinations[i]});
                break;
            }
            if (isSameOrInsideOnDisk(jobFolders[i], jobFolders[j]) || isSameOrInsideOnDisk(jobFolders[j], jobFolders[i])) {
                issues.push_back(PreflightIssue{Code::nestedDestinations, Severity::blocking, destinations[i]});
                break;
            }
        }
    }
    return issues;
}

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
        struct stat st {};
        if (statWatched(source, st) != 0) {
            raise(Code::sourceMissing, Severity::blocking, source);
            continue;
        }
        // A pipe, a device or a socket has no end to read to (or blocks the reader for ever).
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
            raise(Code::sourceNotFileOrFolder, Severity::blocking, source);
            continue;
        }
        struct stat own {};
        if (lstatWatched(source, own) == 0 && S_ISLNK(own.st_mode))
            raise(Code::symlinkSource, Severity::warning, source);
        const std::string c = canonicalWatched(source);
        // The same files listed twice would be copied and counted twice.
        for (const auto& earlier : canonicalSources) {
            const Relation relation = relate(c, earlier);
            if (relation == Relation::same) {
                raise(Code::duplicateSource, Severity::blocking, source);
                break;
            }
            if (relation != Relation::apart) {
                raise(Code::nestedSources, Severity::blocking, source);
                break;
            }
        }
        canonicalSources.push_back(c);
    }

    std::vector<std::string> canonicalDestinations;
    std::vector<std::string> destinationVolumes;  // of the destinations examined so far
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
        if (watched([&] { return ::access(destination.c_str(), W_OK); }) != 0)
            raise(Code::destinationNotWritable, Severity::blocking, destination);

        const std::string c = canonicalWatched(destination);
        for (const auto& s : canonicalSources) {
            switch (relate(c, s)) {
                case Relation::same: raise(Code::sameAsSource, Severity::blocking, destination); break;
                case Relation::firstInsideSecond:
                    raise(Code::destinationInsideSource, Severity::blocking, destination);
                    break;
                case Relation::secondInsideFirst:
                    raise(Code::sourceInsideDestination, Severity::blocking, destination);
                    break;
                case Relation::apart: break;
            }
        }

        for (const auto& earlier : canonicalDestinations) {
            const Relation relation = relate(c, earlier);
            if (relation == Relation::same) {
                raise(Code::duplicateDestination, Severity::blocking, destination);
                break;
            }
            if (relation != Relation::apart) {
                raise(Code::nestedDestinations, Severity::blocking, destination);
                break;
            }
        }
        canonicalDestinations.push_back(c);

        if (auto destinationVolume = watched([&] { return volumeIdentifier(destination); })) {
            const auto blocked = [&] {
                for (const auto& issue : issues)
                    if (issue.severity == Severity::blocking && unicode::canonicallyEqual(issue.path, destination))
                        return true;
                return false;
            };
            for (const auto& source : sources) {
                auto sourceVolume = watched([&] { return volumeIdentifier(source); });
                if (!sourceVolume || *sourceVolume != *destinationVolume) continue;
                if (!blocked()) raise(Code::sameVolumeAsSource, Severity::warning, destination);
                break;
            }
            // Two folders of one disk are one copy: a disk that fails takes both.
            if (std::find(destinationVolumes.begin(), destinationVolumes.end(), *destinationVolume) !=
                    destinationVolumes.end() &&
                !blocked()) {
                raise(Code::sameVolumeAsDestination, Severity::warning, destination);
            }
            destinationVolumes.push_back(*destinationVolume);
        }
    }
    return issues;
}

std::vector<PreflightIssue> nameCollisions(const std::vector<FileEntry>& files) {
    std::vector<PreflightIssue> issues;
    // Every key met, a file's or a folder's, as a node of a tree of its "/"-separated components,
    // so that a key's folders are reached one component at a time rather than each copied whole
    // (a deep tree's keys hold hundreds of them). The key is made component by component, so a
    // folder's key is a prefix of its files' keys.
    CollisionKeys keys;
    for (const auto& file : files) {
        const std::string key = unicode::nameKey(file.relPath);
        bool collides = false;
        std::size_t node = CollisionKeys::root;
        for (std::size_t begin = 0;;) {
            const std::size_t slash = key.find('/', begin);
            node = keys.child(node, std::string_view(key).substr(
                                        begin, slash == std::string::npos ? std::string::npos : slash - begin));
            if (slash == std::string::npos) break;
            // A folder of this file whose key is a file's: that file would be this folder.
            if (keys.at(node).firstPath) collides = true;
            keys.at(node).folder = true;
            begin = slash + 1;
        }
        CollisionKey& own = keys.at(node);
        if (!own.firstPath) {
            own.firstPath = file.fullPath;
        } else if (!isOneFile(*own.firstPath, file.fullPath)) {
            collides = true;
        }
        // A file of a folder's key would be that folder.
        if (own.folder) collides = true;
        if (collides) issues.push_back(PreflightIssue{Code::sourceNameCollision, Severity::blocking, file.relPath});
    }
    return issues;
}

}  // namespace Preflight

}  // namespace tallyport
