#pragma once

#include "Tallyport/core/FileEntry.h"
#include "platform/PathRules.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallyport {

// A preparation finding. Equal when code, severity and path are equal.
struct PreflightIssue {
    // Text forms are the case names; the catalogue title of each is "preflight." + that text.
    enum class Code {
        noSources,
        noDestinations,
        sourceMissing,
        destinationMissing,
        destinationNotWritable,
        destinationNotDirectory,
        destinationInsideSource,
        sourceInsideDestination,
        sameAsSource,
        duplicateDestination,
        nestedDestinations,
        sameVolumeAsSource,
        symlinkSource,
        sourceNameCollision,
        duplicateSource,
        nestedSources,
        sourceNotFileOrFolder,
        sameVolumeAsDestination,
    };
    enum class Severity { warning = 0, blocking = 1 };

    Code code;
    Severity severity;
    // The source or destination as the caller gave it, the file's relative path for
    // sourceNameCollision, "" for noSources and noDestinations.
    std::string path;

    // The code's text form, "|", then the path.
    std::string id() const;
    bool operator==(const PreflightIssue&) const = default;
};

std::string_view rawValue(PreflightIssue::Code code);
// The case whose name equals `raw` exactly.
std::optional<PreflightIssue::Code> preflightCodeFromRaw(std::string_view raw);
// Every code in declared order.
const std::vector<PreflightIssue::Code>& allPreflightCodes();

// The checks made before a job may start. They look at the file system only: they write
// nothing, log nothing and never fail.
namespace Preflight {

// The volume identifier of a path as given; no value when it cannot be read.
using VolumeIdentifier = std::function<std::optional<std::string>(const std::string& path)>;

// Sources and destinations in their given order; issues in the order the checks raise them.
std::vector<PreflightIssue> check(const std::vector<std::string>& sources, const std::vector<std::string>& destinations);
// The same, with the volume identifier replaced (tests).
std::vector<PreflightIssue> check(const std::vector<std::string>& sources, const std::vector<std::string>& destinations,
                                  const VolumeIdentifier& volumeIdentifier);

bool hasBlocking(const std::vector<PreflightIssue>& issues);

// Destinations whose job folders named `folderName` would be one folder, or one inside the other,
// on disk (a destination that is a bind mount of another's job folder): told by device and inode
// of every folder from each job folder up to "/" against the other's job folder, so no path text
// hides it. Nothing is made; a job folder not there yet is judged by the folders above it. One
// `duplicateDestination` or `nestedDestinations` per later destination, blocking.
std::vector<PreflightIssue> overlappingJobFolders(const std::vector<std::string>& destinations,
                                                  const std::string& folderName);

// Files of all sources together that would land on one name in the job folder: their relative
// paths equal under `unicode::nameKey` (Unicode composition and case folding, so σ and ς are one
// name as on exFAT; undecodable names compared byte by byte, ASCII letters without regard to
// case) that are not one file (the same path or the same
// inode: a hard link given twice is one file), or a file's path equal
// in that way to a folder another file lies in ("X" beside "x/a"). One issue per colliding file
// after the first, with that file's relative path.
std::vector<PreflightIssue> nameCollisions(const std::vector<FileEntry>& files);

// The platform's canonical form of a path ("~" expanded, absolute, links resolved), under the
// name its callers in the engine know it by.
using platform::paths::canonical;

// The device number of the filesystem holding the path (links followed, no "~" expansion) as
// text; no value when the path cannot be examined. Equal texts mean the same volume.
std::optional<std::string> volumeID(const std::string& path);

// Whether a is b or lies below b, by whole components compared by canonical equivalence (a
// composed and a decomposed spelling of a name are one name).
bool isSameOrInside(const std::string& a, const std::string& b);

// Whether the folder `a` is the folder `b` or lies below it, told by device and inode rather than
// by path text: a bind mount or another path to the same folder counts as the same place. Both
// must exist; otherwise false.
bool isSameOrInsideOnDisk(const std::string& a, const std::string& b);

}  // namespace Preflight

}  // namespace tallyport
