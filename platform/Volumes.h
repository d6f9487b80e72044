#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Where the volume layer reads the system's state. Tests point these at a fake tree laid out
// like the real one: <proc>/self/mountinfo, <sys>/dev/block/MAJ:MIN (a relative link into
// <sys>/devices/…/block/<disk>[/<partition>]), <sys>/block/<disk>/removable, the disk's
// dev, queue/rotational and device link (to the folder holding vendor, model, type, name), a
// PCI device's removable mark,
// <dev>/disk/by-uuid/<uuid> and <dev>/disk/by-label/<label> (relative links to ../../<name>),
// and <dev>/<name> (the device node, or an image file that libblkid can probe).
struct VolumeRoots {
    std::filesystem::path proc = "/proc";
    std::filesystem::path sys = "/sys";
    std::filesystem::path dev = "/dev";
};

// One line of the mount table, its escapes (\040 …) decoded.
struct MountEntry {
    unsigned major = 0;
    unsigned minor = 0;
    std::string root;        // the folder of the filesystem that is mounted here ("/" usually)
    std::string mountPoint;  // absolute
    std::string fsType;
    std::string source;      // as the kernel gives it: "/dev/sdb1", "tmpfs", "server:/share" …
};

// How the disk that holds a volume is attached, read from its sysfs device path.
// A disk behind a PCI port the kernel marks as external-facing (Thunderbolt, USB4) counts as
// Thunderbolt; `loop` is a disk image attached by the loop driver.
enum class Transport { unknown, usb, mmc, firewire, thunderbolt, ata, nvme, scsi, virtio, loop };
std::string_view rawValue(Transport transport);  // "unknown", "usb", "mmc", "firewire" …

// What the layer knows of one mounted volume.
struct Volume {
    MountEntry mount;
    std::string blockDevice;  // "<dev>/sdb1"; empty when the mount is not on a block device
    std::string disk;         // the whole disk's kernel name ("sdb" for "sdb1"); empty as above
    std::string uuid;         // filesystem UUID; "?" when there is none or it cannot be read
    std::string label;        // filesystem label; empty when none
    bool removable = false;   // the disk's sysfs "removable" flag
    Transport transport = Transport::unknown;
    bool holdsSystemRoot = false;  // the disk also holds the volume mounted at "/"
    // The user may be offered to eject it: removable or attached by USB, MMC, FireWire or
    // Thunderbolt, on a block device, and never the disk that holds "/".
    bool ejectable = false;

    // What the whole disk says of itself; empty or absent where the mount has no block device.
    // The model text: vendor and model (ata, usb, scsi, firewire), the model (nvme) or the card's
    // name (mmc), each trimmed, joined by one space; "" when the disk reports none.
    std::string model;
    std::string mmcType;              // a card on the MMC bus: "SD", "MMC" (eMMC), "SDIO"
    std::optional<bool> rotational;   // queue/rotational; the kernel's default where no driver cleared it
    std::optional<dev_t> diskNumber;  // the whole disk's device number
};

// The size of the filesystem holding a path, from statvfs.
struct Capacity {
    std::int64_t totalBytes = 0;  // f_blocks × f_frsize
    std::int64_t freeBytes = 0;   // f_bavail × f_frsize: what an unprivileged writer can still use
};
// No value when the filesystem cannot be asked.
std::optional<Capacity> capacityOf(const std::string& path);

// The properties udev keeps for a block device ("ID_BUS", "ID_ATA_ROTATION_RATE_RPM" …). Only
// what the kernel itself reports where udev's database is absent; empty when libudev knows no
// such device.
std::map<std::string, std::string> udevProperties(dev_t blockDevice);

// Reads volumes from the mount table, sysfs, /dev/disk and libblkid. Every call reads the system
// again (no cache), so the answers follow cards being inserted and removed. The object holds
// only its roots and is safe to use from any thread.
class Volumes {
public:
    explicit Volumes(VolumeRoots roots = {});

    // The layer over the real system.
    static const Volumes& system();

    const VolumeRoots& roots() const { return roots_; }

    // The mount table in its order (later entries stack over earlier ones at the same point).
    // Empty when it cannot be read.
    std::vector<MountEntry> mounts() const;

    // The volume that holds `path`: the mount whose mount point is the longest whole-component
    // prefix of the path (links in the existing part of the path resolved, "." and ".."
    // removed). The path need not exist. No value when the mount table cannot be read.
    std::optional<Volume> volumeOf(const std::string& path) const;

    // Every mounted volume on a block device, in mount-table order (one per mount point: the
    // topmost mount).
    std::vector<Volume> blockVolumes() const;

    // The filesystem UUID of the volume holding `path`; "?" when there is none or it cannot be
    // read. It survives taking a card out and putting it back, unlike the device number.
    std::string filesystemUUID(const std::string& path) const;

    // Completes a mount entry into a Volume (block device, UUID, label, disk facts).
    Volume describe(const MountEntry& mount) const;

private:
    VolumeRoots roots_;
};

// The device number (st_dev) of the filesystem holding `path`, following links; no value when
// the path cannot be examined. Two paths on one mounted filesystem share it; it changes when a
// card is unmounted and mounted again.
std::optional<dev_t> deviceNumber(const std::string& path);

// Decodes the octal escapes of the mount table ("\040" for a space, "\134" for a backslash …).
std::string decodeMountField(const std::string& field);
// Decodes udev's "\xHH" escapes in /dev/disk/by-label and by-uuid names.
std::string decodeUdevName(const std::string& name);

}  // namespace platform
