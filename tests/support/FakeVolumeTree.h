#pragma once

#include "platform/Volumes.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

// A small proc/sys/dev tree: disks on their buses with the facts a disk reports of itself
// (removable, rotational, its device's vendor, model, card type and name), PCI ports marked
// external, whole disks such as loop images, and the mount table that mounts them.
class FakeSystem {
public:
    explicit FakeSystem(const fs::path& base) : roots_{base / "proc", base / "sys", base / "dev"} {
        fs::create_directories(roots_.sys / "dev" / "block");
        fs::create_directories(roots_.dev / "disk" / "by-uuid");
        fs::create_directories(roots_.dev / "disk" / "by-label");
    }

    const platform::VolumeRoots& roots() const { return roots_; }

    void setMountInfo(const std::string& text) { testsupport::writeFile(roots_.proc / "self" / "mountinfo", text); }

    // A disk with one or more partitions under `devicePath` (a sysfs path below "devices").
    void addDisk(const std::string& devicePath, const std::string& disk, bool removable,
                 const std::vector<std::pair<std::string, std::string>>& partitions /* name, major:minor */) {
        const fs::path diskDir = roots_.sys / "devices" / devicePath / "block" / disk;
        testsupport::writeFile(diskDir / "removable", removable ? "1\n" : "0\n");
        for (const auto& [name, devno] : partitions) {
            testsupport::writeFile(diskDir / name / "partition", "1\n");
            fs::create_directory_symlink(fs::path("../..") / "devices" / devicePath / "block" / disk / name,
                                         roots_.sys / "dev" / "block" / devno);
        }
    }

    // A disk mounted whole, without a partition table (a loop image, a card formatted bare).
    void addWholeDisk(const std::string& devicePath, const std::string& disk, bool removable, const std::string& devno) {
        const fs::path dir = diskDir(devicePath, disk);
        testsupport::writeFile(dir / "removable", removable ? "1\n" : "0\n");
        setDiskNumber(devicePath, disk, devno);
        fs::create_directory_symlink(fs::path("../..") / "devices" / devicePath / "block" / disk,
                                     roots_.sys / "dev" / "block" / devno);
    }

    // The whole disk's own device number ("8:16").
    void setDiskNumber(const std::string& devicePath, const std::string& disk, const std::string& devno) {
        testsupport::writeFile(diskDir(devicePath, disk) / "dev", devno + "\n");
    }

    void setRotational(const std::string& devicePath, const std::string& disk, bool rotational) {
        testsupport::writeFile(diskDir(devicePath, disk) / "queue" / "rotational", rotational ? "1\n" : "0\n");
    }

    // Files of the device the disk belongs to ("vendor", "model", "type", "name" …), reached
    // through the disk's "device" link as in sysfs.
    void setDeviceFiles(const std::string& devicePath, const std::string& disk,
                        const std::vector<std::pair<std::string, std::string>>& files) {
        for (const auto& [file, text] : files) testsupport::writeFile(roots_.sys / "devices" / devicePath / file, text + "\n");
        const fs::path link = diskDir(devicePath, disk) / "device";
        if (!fs::is_symlink(link)) fs::create_directory_symlink("../..", link);
    }

    // The kernel's mark on a PCI device below an external-facing (Thunderbolt, USB4) port.
    void markPciRemovable(const std::string& pciDevicePath) {
        testsupport::writeFile(roots_.sys / "devices" / pciDevicePath / "removable", "removable\n");
    }

    fs::path diskDir(const std::string& devicePath, const std::string& disk) const {
        return roots_.sys / "devices" / devicePath / "block" / disk;
    }

    void linkByUuid(const std::string& uuid, const std::string& node) {
        fs::create_symlink(fs::path("../..") / node, roots_.dev / "disk" / "by-uuid" / uuid);
    }
    void linkByLabel(const std::string& escapedLabel, const std::string& node) {
        fs::create_symlink(fs::path("../..") / node, roots_.dev / "disk" / "by-label" / escapedLabel);
    }

private:
    platform::VolumeRoots roots_;
};

// One mount-table line for a mount point (made as a real folder when `makeFolder`).
inline std::string mountLine(int id, const std::string& devno, const fs::path& point, const std::string& type,
                             const std::string& source, bool makeFolder = true) {
    if (makeFolder) fs::create_directories(point);
    return std::to_string(id) + " 21 " + devno + " / " + point.string() + " rw - " + type + " " + source + " rw\n";
}

inline constexpr const char* kUsbPath = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0";
inline constexpr const char* kSataPath = "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0";
inline constexpr const char* kVirtioPath = "pci0000:00/0000:00:04.0/virtio1";
inline constexpr const char* kMmcPath = "platform/fe320000.mmc/mmc_host/mmc0/mmc0:aaaa";

inline constexpr const char* kMountInfo =
    "21 1 254:1 / / rw,relatime - ext4 /dev/vda1 rw\n"
    "22 21 0:21 / /proc rw - proc proc rw\n"
    "30 21 8:17 / /media/op/CARD rw,nosuid shared:5 - exfat /dev/sdb1 rw\n"
    "31 21 8:33 / /media/op/Big\\040Disk rw - ext4 /dev/sdc1 rw\n"
    "32 21 179:1 / /media/op/SD rw - vfat /dev/mmcblk0p1 rw\n"
    "33 21 0:40 / /tmp rw - tmpfs tmpfs rw\n"
    "34 30 8:18 / /media/op/CARD/PRIVATE rw - exfat /dev/sdb2 rw\n";

}  // namespace testsupport
