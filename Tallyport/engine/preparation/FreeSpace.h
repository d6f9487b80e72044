#pragma once

#include "Tallyport/core/FileEntry.h"

#include <sys/types.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tallyport {

// The first destination that lacks room for a job.
struct SpaceShortfall {
    std::string id;           // a new random UUID text for every shortfall
    std::string destination;  // exactly as passed to the check
    std::int64_t needed = 0;  // bytes still to be written there, without the margin
    std::int64_t free = 0;    // free bytes found on its volume
    std::int64_t margin = 0;  // kept free on top of `needed`
};

// The capacity of a path's volume.
struct VolumeCapacity {
    std::int64_t total = 0;
    std::int64_t free = 0;
    std::int64_t unit = 1;  // the allocation unit: a file takes whole ones

    // statvfs of the path; no value when it cannot be read.
    static std::optional<VolumeCapacity> of(const std::string& path);
};

// The bytes an unprivileged writer may still use on the path's volume (statvfs f_bavail); 0 is a
// real answer; no value when the volume cannot be examined.
std::optional<std::int64_t> freeBytes(const std::string& path);

using FreeBytesReader = std::function<std::optional<std::int64_t>(const std::string& path)>;

// The safety margin asked on top of `needed`: 100 MiB, or 1% of `needed` rounded down from
// 10,485,760,000 bytes up (both rules give 104,857,600 there).
std::int64_t spaceMargin(std::int64_t needed);

// What a job asks of a destination's free space, the one figure the start's check, its refusal and
// the window's preparation all use: the files' sizes, each rounded up to the destination's
// allocation unit, and the margin kept free on top of them.
struct SpaceNeed {
    std::int64_t bytes = 0;
    std::int64_t margin = 0;
    std::int64_t total() const { return bytes > INT64_MAX - margin ? INT64_MAX : bytes + margin; }
};
std::int64_t roundedToUnit(std::int64_t size, std::int64_t unit);
SpaceNeed spaceNeed(const std::vector<std::int64_t>& sizes, std::int64_t unit);
// The need of bytes already rounded.
SpaceNeed spaceNeedOfRounded(std::int64_t roundedBytes);

// The first destination, in order, whose free bytes are below what it still needs plus the
// margin. A destination whose free space is unknown is not checked. When `resuming`, a file
// whose copy already sits in the job folder with the listed size is not counted; otherwise every
// listed file counts, since the job will write it again. Each file counts with its size rounded
// up to the destination's allocation unit (statvfs), and destinations on one filesystem add their
// needs up against its one free space: the shortfall then names the destination at which the sum
// falls short, with the sum as `needed`. Each look at a disk is a call of the thread's disk
// (platform::DiskCall), so that a watch sees a long look at a job folder's copies answer call by
// call; once that disk is given up no further look is made and the answer is nothing.
std::optional<SpaceShortfall> spaceShortfall(const std::vector<std::string>& destinations,
                                             const std::vector<FileEntry>& files, const std::string& folderName,
                                             bool resuming, const FreeBytesReader& freeBytesAt = freeBytes);

// The same check in two steps, so that each destination is looked at by a thread of its own disk
// and only the sums are made elsewhere: what one destination has and still needs, and then the
// first shortfall among the destinations in order.
struct DestinationSpace {
    std::string destination;
    std::optional<std::int64_t> free;  // none: unknown, and the destination is not judged
    std::optional<dev_t> device;       // its filesystem, where the destination could be looked at
    std::int64_t needed = 0;           // the files still to be written, each rounded to the unit
};
DestinationSpace destinationSpace(const std::string& destination, const std::vector<FileEntry>& files,
                                  const std::string& folderName, bool resuming,
                                  const FreeBytesReader& freeBytesAt = freeBytes);
std::optional<SpaceShortfall> shortfallAmong(const std::vector<DestinationSpace>& destinations);

// The job folder of a destination: the destination joined with the folder name as one
// component.
std::string jobFolderPath(const std::string& destination, const std::string& folderName);

}  // namespace tallyport
