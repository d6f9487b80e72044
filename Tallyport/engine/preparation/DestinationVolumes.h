#pragma once

#include "platform/Volumes.h"

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tallyport {

// Which mounted filesystem a route entry was on when it was added: its device number and the
// mount point that holds it. A drive that goes away leaves its mount-point folder behind on the
// disk below; the path still exists, but it no longer reaches the drive.
struct VolumeIdentity {
    dev_t device = 0;
    std::string mountPoint;
    // The filesystem's UUID, "?" where it has none: a device number is handed out again, so
    // another drive plugged in where the first was may get the same one.
    std::string uuid = "?";

    // The same drive: the same mount point, and the same filesystem there: the UUIDs equal where
    // both are known (whatever the device numbers), else the device numbers.
    bool sameDrive(const VolumeIdentity& other) const;
    bool operator==(const VolumeIdentity&) const = default;
};

// The identity of the filesystem holding `path` now; none when the path cannot be examined or
// the mount table cannot be read.
std::optional<VolumeIdentity> volumeIdentityOf(const std::string& path, const platform::Volumes& volumes);

// The destinations that no longer reach the drive they were added on, in their order: a
// destination whose recorded identity differs from what holds its path now (unmounted, mounted
// elsewhere, another filesystem mounted over it), one that cannot be examined, and one that lies
// in a folder where removable drives are mounted (`mediaFolders`) without being on a drive
// mounted there (the empty folder of a drive that is gone, whether or not it was ever recorded).
// A destination without a recorded identity is judged by the last rule only.
//
// Reads the mount table and stats the paths; holds nothing and touches no shared state, so any
// thread may call it.
std::vector<std::string> disconnectedDestinations(const std::vector<std::string>& destinations,
                                                  const std::map<std::string, VolumeIdentity>& recorded,
                                                  const platform::Volumes& volumes,
                                                  const std::vector<std::string>& mediaFolders);

}  // namespace tallyport
