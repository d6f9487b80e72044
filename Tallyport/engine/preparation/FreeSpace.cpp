#include "Tallyport/engine/preparation/FreeSpace.h"

#include "platform/Fd.h"
#include "platform/UUID.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

namespace tallyport {

namespace {

// Each look at a disk is one call of the thread's disk, for whoever watches it: a look at every
// copy of a job folder is many calls, each answered, never one long silence.
int statvfsWatched(const std::string& path, struct statvfs& info) {
    const platform::DiskCall call;
    return ::statvfs(path.c_str(), &info);
}

int statWatched(const std::string& path, struct stat& st, bool followLink) {
    const platform::DiskCall call;
    return followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
}

constexpr std::int64_t baseMargin = 104'857'600;        // 100 MiB
constexpr std::int64_t proportionalFrom = 10'485'760'000;  // 10,000 MiB

std::int64_t clampToInt64(unsigned long long value) {
    constexpr auto max = static_cast<unsigned long long>(INT64_MAX);
    return static_cast<std::int64_t>(value > max ? max : value);
}

}  // namespace

std::optional<VolumeCapacity> VolumeCapacity::of(const std::string& path) {
    struct statvfs info {};
    if (statvfsWatched(path, info) != 0) return std::nullopt;
    VolumeCapacity capacity;
    capacity.total = clampToInt64(static_cast<unsigned long long>(info.f_blocks) * info.f_frsize);
    capacity.free = clampToInt64(static_cast<unsigned long long>(info.f_bavail) * info.f_frsize);
    const unsigned long unit = info.f_frsize ? info.f_frsize : info.f_bsize;
    capacity.unit = unit ? static_cast<std::int64_t>(unit) : 1;
    return capacity;
}

std::optional<std::int64_t> freeBytes(const std::string& path) {
    struct statvfs info {};
    if (statvfsWatched(path, info) != 0) return std::nullopt;
    return clampToInt64(static_cast<unsigned long long>(info.f_bavail) * info.f_frsize);
}

std::int64_t spaceMargin(std::int64_t needed) {
    return needed >= proportionalFrom ? needed / 100 : baseMargin;
}

std::string jobFolderPath(const std::string& destination, const std::string& folderName) {
    if (destination.empty()) return folderName;
    if (destination.back() == '/') return destination + folderName;
    return destination + "/" + folderName;
}

namespace {

// The unit in which the destination's filesystem gives out space (a cluster on FAT and exFAT): a
// file takes whole units, so a small file on a disk of large clusters takes far more than its size.
std::int64_t allocationUnit(const std::string& path) {
    struct statvfs info {};
    if (statvfsWatched(path, info) != 0) return 1;
    const unsigned long unit = info.f_frsize ? info.f_frsize : info.f_bsize;
    return unit ? static_cast<std::int64_t>(unit) : 1;
}

std::int64_t plus(std::int64_t a, std::int64_t b) { return a > INT64_MAX - b ? INT64_MAX : a + b; }

}  // namespace

std::int64_t roundedToUnit(std::int64_t size, std::int64_t unit) {
    if (size <= 0 || unit <= 1) return size;
    const std::int64_t units = size / unit + (size % unit ? 1 : 0);
    return units > INT64_MAX / unit ? INT64_MAX : units * unit;
}

SpaceNeed spaceNeedOfRounded(std::int64_t roundedBytes) { return SpaceNeed{roundedBytes, spaceMargin(roundedBytes)}; }

SpaceNeed spaceNeed(const std::vector<std::int64_t>& sizes, std::int64_t unit) {
    std::int64_t bytes = 0;
    for (const std::int64_t size : sizes) bytes = plus(bytes, roundedToUnit(size, unit));
    return spaceNeedOfRounded(bytes);
}

DestinationSpace destinationSpace(const std::string& destination, const std::vector<FileEntry>& files,
                                  const std::string& folderName, bool resuming, const FreeBytesReader& freeBytesAt) {
    DestinationSpace space;
    space.destination = destination;
    const auto free = freeBytesAt(destination);
    if (!free) return space;

    const std::string jobFolder = jobFolderPath(destination, folderName);
    struct stat st {};
    const bool jobFolderExists = resuming && statWatched(jobFolder, st, true) == 0;
    const std::int64_t unit = allocationUnit(destination);

    std::int64_t needed = 0;
    for (const auto& file : files) {
        // A disk given up is asked nothing more; whoever gave it up no longer reads the answer.
        if (platform::diskCallsStopped()) return space;
        if (jobFolderExists) {
            // As the file pass decides: a link never stands in for a copy (it will be copied
            // again), so only a regular file of the listed size is taken as already there.
            struct stat copy {};
            const std::string copyPath = jobFolder + "/" + file.relPath;
            if (statWatched(copyPath, copy, false) == 0 && S_ISREG(copy.st_mode) && copy.st_size == file.size) continue;
        }
        needed = plus(needed, roundedToUnit(file.size, unit));
    }
    struct stat root {};
    if (statWatched(destination, root, true) == 0) space.device = root.st_dev;
    space.needed = needed;
    space.free = free;
    return space;
}

std::optional<SpaceShortfall> shortfallAmong(const std::vector<DestinationSpace>& destinations) {
    // Destinations on one filesystem draw on one free space: their needs are added up there.
    std::vector<std::pair<dev_t, std::int64_t>> neededOnDevice;
    for (const DestinationSpace& space : destinations) {
        if (!space.free) continue;
        std::int64_t needed = space.needed;
        if (space.device) {
            auto same = std::find_if(neededOnDevice.begin(), neededOnDevice.end(),
                                     [&](const auto& d) { return d.first == *space.device; });
            if (same == neededOnDevice.end()) {
                neededOnDevice.emplace_back(*space.device, needed);
            } else {
                same->second = plus(same->second, needed);
                needed = same->second;
            }
        }
        const SpaceNeed need = spaceNeedOfRounded(needed);
        if (*space.free < need.total())
            return SpaceShortfall{platform::newUUIDText(), space.destination, need.bytes, *space.free, need.margin};
    }
    return std::nullopt;
}

std::optional<SpaceShortfall> spaceShortfall(const std::vector<std::string>& destinations,
                                             const std::vector<FileEntry>& files, const std::string& folderName,
                                             bool resuming, const FreeBytesReader& freeBytesAt) {
    std::vector<DestinationSpace> spaces;
    for (const auto& destination : destinations) {
        spaces.push_back(destinationSpace(destination, files, folderName, resuming, freeBytesAt));
        if (platform::diskCallsStopped()) return std::nullopt;
    }
    return shortfallAmong(spaces);
}

}  // namespace tallyport
