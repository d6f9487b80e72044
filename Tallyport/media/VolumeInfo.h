#pragma once

#include "platform/Volumes.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tallyport {

class VolumeDisks;

// Where the volume listing looks; tests point it at a fake mount table and folders.
struct VolumeListingSources {
    platform::VolumeRoots roots;
    // A volume is a mount whose mount point lies directly in one of these folders.
    std::vector<std::string> mediaFolders = defaultMediaFolders();
    std::function<std::optional<platform::Capacity>(const std::string&)> capacity = platform::capacityOf;
    // Each volume is looked at (its folder and its free space) as a look of its disk; one whose
    // disk does not answer is listed as unavailable, and while its look is still out it is not
    // asked again. The process's own disks unless replaced (tests).
    VolumeDisks* disks = nullptr;

    // Where udisks2 mounts for the user ("/media/<user>", "/run/media/<user>"), then "/media".
    static std::vector<std::string> defaultMediaFolders();
};

// One mounted volume as the device shelf lists it. Two values are the same volume when their
// paths are, whatever their free space.
struct VolumeInfo {
    std::string id;    // equal to path
    std::string name;  // the mount point's folder name; "/" for the start-up volume
    std::string path;  // the mount point
    std::optional<std::int64_t> freeBytes;  // absent when the filesystem cannot be asked
    // False when the filesystem does not answer (a dead network share, a FUSE daemon that
    // stopped): nothing is known of it, not even that it is a folder.
    bool available = true;

    bool operator==(const VolumeInfo& other) const { return id == other.id; }

    // A fresh snapshot: the topmost mounts directly in the media folders, and the start-up
    // volume "/", that are folders (links followed), ordered by name in Unicode scalar order
    // after composition (no locale, no case folding: "B" before "a"). Empty when the mount table
    // cannot be read. Reads the mount table and asks each volume whether it is a folder and for
    // its free space; a volume whose disk is told as not answering is kept, unavailable. Returns
    // once every volume answered or was told so, whatever the mounts do, but waits for them:
    // never on the main thread. Once `stop` is asked for it returns at once, the volumes not yet
    // answered listed unavailable.
    static std::vector<VolumeInfo> detectAll(const VolumeListingSources& sources = {}, std::stop_token stop = {});
};

}  // namespace tallyport

template <>
struct std::hash<tallyport::VolumeInfo> {
    std::size_t operator()(const tallyport::VolumeInfo& volume) const noexcept {
        return std::hash<std::string>()(volume.id);
    }
};
