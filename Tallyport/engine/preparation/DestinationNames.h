#pragma once

#include "Tallyport/core/FileEntry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class Volumes;
}

namespace tallyport {

// What a destination's filesystem cannot hold, told by its mount type. The filesystems of
// Windows (FAT, exFAT, NTFS) refuse some characters in a name, and drop or refuse a final dot or
// space, so such a copy would fail or land under another name; FAT holds no file of 4 GiB or more.
struct NameLimits {
    std::string filesystem;  // the mount type as the mount table gives it ("vfat", "fuseblk" …)
    // Refuses : ? * < > | " \ and the control characters U+0001…U+001F in a name, and a name
    // ending in a dot or a space.
    bool windowsNames = false;
    std::optional<std::int64_t> largestFile;  // in bytes; none where no limit matters
    // The longest name in bytes (statvfs's f_namemax); none when unknown.
    std::optional<std::size_t> longestName;

    // The limits of a mount type. FUSE mounts count by their driver: "fuseblk" (a FUSE driver of a
    // disk, in practice NTFS or exFAT) and "fuse.<driver>". Windows' filesystems store names in
    // Unicode, so they also refuse a name that is not UTF-8.
    static NameLimits forFilesystem(std::string_view type, std::optional<std::size_t> longestName = std::nullopt);
    bool limitsAnything() const { return windowsNames || largestFile.has_value() || longestName.has_value(); }
};

// Why a destination cannot hold a name.
enum class NameFault {
    forbiddenCharacter,  // one of : ? * < > | " \ (and their control-character kin)
    endsInDotOrSpace,
    fileTooLarge,
    notUtf8,      // bytes that are not UTF-8, onto a filesystem of Unicode names
    nameTooLong,  // longer than the filesystem's longest name
};
// "forbiddenCharacter", "endsInDotOrSpace", "fileTooLarge", "notUtf8", "nameTooLong"
std::string_view rawValue(NameFault fault);

// Whether one name (a single path component) can be held under `limits`.
std::optional<NameFault> nameFault(std::string_view name, const NameLimits& limits);

// A file, or a folder (its relative path ending in "/"), that a destination cannot hold.
struct UnholdableName {
    std::string path;  // relative to the job folder; the job folder itself is "<its name>/"
    NameFault fault;
    bool operator==(const UnholdableName&) const = default;
};

// Everything of a job that a destination with `limits` cannot hold: the job folder's name, then
// in file order each folder (once, at the first file below it) and each file whose own name
// faults, and each file too large. A folder at fault hides the names below it.
std::vector<UnholdableName> unholdableNames(const std::vector<FileEntry>& files, const std::string& folderName,
                                            const NameLimits& limits);

// One destination of a job and what it cannot hold.
struct DestinationNameRefusal {
    std::string destination;  // as the job was given it
    std::string filesystem;   // its mount type
    std::vector<UnholdableName> names;
    bool operator==(const DestinationNameRefusal&) const = default;
};

// The destinations, in their order, that cannot hold some name of the job, each with every such
// name; the mount type of each read from the volume layer's mount table, its longest name from
// statvfs. A destination whose mount cannot be found is judged by its longest name alone, one
// that statvfs cannot answer for by its mount type alone: the copy then fails on its own.
std::vector<DestinationNameRefusal> unholdableNamesByDestination(const std::vector<std::string>& destinations,
                                                                 const std::vector<FileEntry>& files,
                                                                 const std::string& folderName,
                                                                 const platform::Volumes& volumes);

// The first `shown` paths of a refusal joined by ", ", and how many more there are.
std::pair<std::string, std::size_t> listedNames(const DestinationNameRefusal& refusal, std::size_t shown);

}  // namespace tallyport
