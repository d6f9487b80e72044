/*
 * Turns a path into a media verdict and remembers it for the life of the process. A classification
 * first looks in a mutex-guarded cache; on a miss it gathers facts from the mounted volume and its
 * disk, adds whether a camera card layout is there, applies the rules and stores the result. The
 * helpers translate platform values into the protocol names, internal flag and medium that the
 * rules read, leaving a value absent where the bus does not settle it. A stored verdict stands
 * until it is forgotten or replaced, so a changed device needs its path forgotten first.
 */
#include "Tallyport/media/MediaProbe.h"

#include "Tallyport/media/CameraCardDetector.h"
#include "platform/PathRules.h"

#include <sys/stat.h>

#include <array>
#include <charconv>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace tallyport {

namespace {

struct VerdictCache {
    std::mutex lock;
    // Keyed by the path text as given: "/media/a" and "/media/a/" are two entries.
    std::unordered_map<std::string, MediaClass> verdicts;  // guarded by lock
};

VerdictCache& verdictCache() {
    static VerdictCache cache;
    return cache;
}

bool isNetworkFilesystem(std::string_view type) {
    static constexpr std::array<std::string_view, 9> types{"nfs", "nfs4", "cifs", "smb3", "ceph",
                                                           "glusterfs", "afs", "fuse.sshfs", "fuse.rclone"};
    for (std::string_view t : types)
        if (t == type) return true;
    return false;
}

// The last component of a path text, as a name: "/a/b/" gives "b", "/" gives "/".
std::string lastComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Without this, the slash found at 0 would leave an empty name for the root.
    if (path == "/") return path;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> protocolOf(const platform::Volume& volume) {
    using T = platform::Transport;
    switch (volume.transport) {
        case T::usb: return "USB";
        // An eMMC chip sits on the same bus and reports "MMC": it is no card in a reader.
        case T::mmc: return volume.mmcType == "SD" ? std::optional<std::string>("Secure Digital") : std::nullopt;
        case T::thunderbolt: return "Thunderbolt";
        case T::firewire: return "FireWire";
        case T::nvme: return "PCI-Express";
        case T::ata: return "SATA";
        case T::loop: return "Virtual Interface";
        case T::virtio:
        case T::scsi:
        case T::unknown: break;
    }
    return std::nullopt;
}

std::optional<bool> isInternalDisk(const platform::Volume& volume) {
    using T = platform::Transport;
    switch (volume.transport) {
        case T::ata:
        case T::nvme:
        case T::scsi:
        case T::virtio: return !volume.removable;
        // An SD card counts as external even when its removable flag is clear; an eMMC chip with
        // that flag clear counts as internal.
        case T::mmc: return volume.mmcType == "SD" ? false : !volume.removable;
        case T::usb:
        case T::firewire:
        case T::thunderbolt:
        case T::loop: return false;
        case T::unknown: break;
    }
    return std::nullopt;
}

MediumType mediumOf(const platform::Volume& volume, const DeviceFactSources& sources) {
    MediumType medium = MediumType::unknown;
    // Drivers of flash and virtual disks, and disks that report their rotation, clear the flag;
    // elsewhere 1 is only the kernel's default, which an ATA disk has reported as its own.
    if (volume.rotational == false) medium = MediumType::solidState;
    else if (volume.rotational == true && volume.transport == platform::Transport::ata) medium = MediumType::rotational;

    // udev's ata_id asks the drive behind a USB enclosure, which the kernel itself does not.
    if (volume.diskNumber && sources.udevProperties) {
        const auto properties = sources.udevProperties(*volume.diskNumber);
        const auto rpm = properties.find("ID_ATA_ROTATION_RATE_RPM");
        if (rpm != properties.end()) {
            // The whole text must be a number of at least 0: "7200" gives rotational and "0" solid
            // state, while "7200rpm" or an empty text keeps what the kernel's flag gave.
            long value = -1;
            const std::string& text = rpm->second;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (error == std::errc() && end == text.data() + text.size() && value >= 0)
                medium = value == 0 ? MediumType::solidState : MediumType::rotational;
        }
    }
    return medium;
}

}  // namespace

// When the path cannot be read or has no volume, the facts keep their defaults and the path's own
// name. isVolumeRoot is then still true, so classify goes on to look for a card layout.
MediaFacts MediaProbe::gatherFacts(const std::string& path, const DeviceFactSources& sources) {
    MediaFacts facts;
    facts.volumeName = lastComponent(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return facts;
    const std::optional<platform::Volume> volume = platform::Volumes(sources.roots).volumeOf(path);
    if (!volume) return facts;

    facts.isVolumeRoot = platform::paths::resolved(path) == volume->mount.mountPoint;
    facts.isNetwork = isNetworkFilesystem(volume->mount.fsType);
    if (sources.capacity)
        if (auto capacity = sources.capacity(path)) facts.totalBytes = capacity->totalBytes;
    // The fallback is the mount point's name, not the path's: "/mnt/card/clips" on an unlabelled
    // volume mounted at "/mnt/card" gives "card".
    facts.volumeName = volume->label.empty() ? lastComponent(volume->mount.mountPoint) : volume->label;

    // With no block device behind the mount these facts stay unknown, which the rules treat as
    // false.
    if (!volume->blockDevice.empty()) {
        facts.deviceProtocol = protocolOf(*volume);
        facts.isInternal = isInternalDisk(*volume);
        facts.isRemovableMedia = volume->removable;
        facts.isEjectable = volume->ejectable;
        facts.deviceModel = volume->model;
        facts.medium = mediumOf(*volume, sources);
    }
    return facts;
}

MediaClass MediaProbe::classify(const std::string& path, std::optional<bool> cameraCard,
                                const DeviceFactSources& sources) {
    // A stored verdict wins even if this call brings a different cameraCard answer.
    if (auto verdict = cached(path)) return *verdict;
    MediaFacts facts = gatherFacts(path, sources);
    // The caller's answer holds for a plain folder too; without one, a folder below the volume's
    // root is not examined and counts as no card.
    if (cameraCard) {
        facts.cameraCardStructure = *cameraCard;
    } else if (facts.isVolumeRoot) {
        // Only whether a layout is there matters here, which the card's top folders tell.
        facts.cameraCardStructure = CameraCardDetector::cardType(path).has_value();
    }
    const MediaClass verdict = MediaClassifier::classify(facts);
    // The lock is not held while facts are gathered, so two threads may classify one path at once;
    // the later store replaces the earlier.
    store(path, verdict);
    return verdict;
}

std::optional<MediaClass> MediaProbe::cached(const std::string& path) {
    VerdictCache& cache = verdictCache();
    std::lock_guard guard(cache.lock);
    const auto it = cache.verdicts.find(path);
    if (it == cache.verdicts.end()) return std::nullopt;
    // The verdict is copied out before the guard releases the lock, so a later store or forget
    // cannot touch the caller's copy.
    return it->second;
}

void MediaProbe::store(const std::string& path, const MediaClass& verdict) {
    VerdictCache& cache = verdictCache();
    std::lock_guard guard(cache.lock);
    cache.verdicts.insert_or_assign(path, verdict);
}

void MediaProbe::forget(const std::string& path) {
    VerdictCache& cache = verdictCache();
    std::lock_guard guard(cache.lock);
    // Needs the same path text the verdict was stored under; an unknown path changes nothing.
    cache.verdicts.erase(path);
}

}  // namespace tallyport
