#include "Tallyport/engine/preparation/DestinationVolumes.h"

#include "platform/Fd.h"
#include "platform/PathRules.h"

#include <algorithm>

namespace tallyport {

namespace {

// The mount point that holds `resolvedPath`: the deepest one it lies in, the later of two at one
// point (stacked over the earlier). Empty when none does.
std::string holdingMountPoint(const std::string& resolvedPath, const std::vector<platform::MountEntry>& table) {
    const platform::MountEntry* best = nullptr;
    std::size_t bestDepth = 0;
    for (const auto& entry : table) {
        if (!platform::paths::isSameOrInside(resolvedPath, entry.mountPoint)) continue;
        const std::size_t depth = platform::paths::components(entry.mountPoint).size();
        if (!best || depth >= bestDepth) {
            best = &entry;
            bestDepth = depth;
        }
    }
    return best ? best->mountPoint : std::string();
}

std::optional<VolumeIdentity> identityIn(const std::string& path, const std::vector<platform::MountEntry>& table,
                                         const platform::Volumes& volumes) {
    if (table.empty()) return std::nullopt;
    // Each look at `path` is a call of the thread's disk, for whoever watches it: on a slow disk
    // they are three answers, not one long silence.
    const auto watched = [](const auto& look) {
        const platform::DiskCall call;
        return look();
    };
    const std::optional<dev_t> device = watched([&] { return platform::deviceNumber(path); });
    if (!device) return std::nullopt;
    std::string mountPoint = holdingMountPoint(watched([&] { return platform::paths::resolved(path); }), table);
    if (mountPoint.empty()) return std::nullopt;
    return VolumeIdentity{*device, std::move(mountPoint), watched([&] { return volumes.filesystemUUID(path); })};
}

// Inside a folder where drives are mounted, below it, without a drive mounted there holding it.
bool leftBehindInMediaFolder(const std::string& resolvedPath, const std::string& mountPoint,
                             const std::vector<std::string>& mediaFolders) {
    for (const std::string& folder : mediaFolders) {
        const std::string media = platform::paths::resolved(folder);
        if (resolvedPath == media || !platform::paths::isSameOrInside(resolvedPath, media)) continue;
        // A media folder inside another ("/media/<user>" in "/media") is no drive's folder.
        const bool isMediaFolder = std::any_of(mediaFolders.begin(), mediaFolders.end(), [&](const std::string& other) {
            return platform::paths::resolved(other) == resolvedPath;
        });
        if (isMediaFolder) continue;
        if (mountPoint == media || !platform::paths::isSameOrInside(mountPoint, media)) return true;
    }
    return false;
}

}  // namespace

bool VolumeIdentity::sameDrive(const VolumeIdentity& other) const {
    if (mountPoint != other.mountPoint) return false;
    // A drive plugged in again gets a new device number; its filesystem keeps its UUID.
    if (uuid != "?" && other.uuid != "?") return uuid == other.uuid;
    return device == other.device;
}

std::optional<VolumeIdentity> volumeIdentityOf(const std::string& path, const platform::Volumes& volumes) {
    return identityIn(path, volumes.mounts(), volumes);
}

std::vector<std::string> disconnectedDestinations(const std::vector<std::string>& destinations,
                                                  const std::map<std::string, VolumeIdentity>& recorded,
                                                  const platform::Volumes& volumes,
                                                  const std::vector<std::string>& mediaFolders) {
    std::vector<std::string> gone;
    if (destinations.empty()) return gone;
    const std::vector<platform::MountEntry> table = volumes.mounts();
    for (const std::string& destination : destinations) {
        const std::optional<VolumeIdentity> now = identityIn(destination, table, volumes);
        const auto was = recorded.find(destination);
        bool disconnected = false;
        if (was != recorded.end()) {
            disconnected = !now || !now->sameDrive(was->second);
        }
        if (!disconnected && now) {
            const std::string resolved = [&destination] {
                const platform::DiskCall call;
                return platform::paths::resolved(destination);
            }();
            disconnected = leftBehindInMediaFolder(resolved, now->mountPoint, mediaFolders);
        }
        if (disconnected) gone.push_back(destination);
    }
    return gone;
}

}  // namespace tallyport
