/*
 * Works out which mounted volume holds a path, or lists those on block devices, and gathers what
 * the kernel tells of the disk beneath. The mount table gives a MountEntry; describe() turns its
 * device number into a sysfs folder, goes from partition to disk and on through mapped layers to
 * physical disks, then reads bus, model and flags there. UUID and label come from the links under
 * /dev/disk, with a libblkid probe filling what they lack. Facts that cannot be read keep their
 * defaults. The Volumes methods share only the roots; the free functions at the end ask the live
 * system.
 */
#include "platform/Volumes.h"

#include "platform/PathRules.h"

#include <blkid.h>
#include <libudev.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <cctype>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace platform {

namespace {

// Stacked device-mapper layers (LUKS over LVM over a partition …) are followed this deep.
constexpr int maxSlaveDepth = 4;

// A missing, unreadable or empty file gives "", so callers treat an absent sysfs attribute as an
// empty value and need no error path. getline drops the newline, which lets them compare with "1"
// or "removable" directly.
std::string readFirstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (in) std::getline(in, line);
    return line;
}

struct SysBlock {
    std::string name;  // kernel name of the block device ("sdb1")
    fs::path dir;      // its resolved sysfs folder
};

// The disk folder of a block device's sysfs folder: its parent when it is a partition.
fs::path diskDirOf(const fs::path& deviceDir) {
    // sysfs nests a partition's folder in its disk's: .../block/sdb/sdb1 holds an entry named
    // partition and gives .../block/sdb. The parent is only right on a resolved path, which is why
    // callers pass canonical folders.
    std::error_code ec;
    if (fs::exists(deviceDir / "partition", ec)) return deviceDir.parent_path();
    return deviceDir;
}

// The physical disks under a disk folder: itself, or for a mapped device the disks under its
// slaves.
void collectPhysicalDisks(const fs::path& diskDir, int depth, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::path slaves = diskDir / "slaves";
    bool any = false;
    // A device without usable slaves, or one reached at depth 4, is added itself, so out gains at
    // least one entry and describe() may take front(). Two slaves on one disk add it twice, which
    // does not matter to callers that look for a match or take the first.
    if (depth < maxSlaveDepth && fs::is_directory(slaves, ec)) {
        for (const auto& entry : fs::directory_iterator(slaves, ec)) {
            fs::path target = fs::canonical(entry.path(), ec);
            if (ec) continue;
            any = true;
            collectPhysicalDisks(diskDirOf(target), depth + 1, out);
        }
    }
    if (!any) out.push_back(diskDir);
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// A PCI device's sysfs name: domain:bus:device.function ("0000:05:00.0").
bool isPciAddress(const std::string& name) {
    // The length test comes first, as the fixed positions are read without further checks: 4 + 2 +
    // 2 + 1 digits and three separators make 12 characters.
    if (name.size() != 12 || name[4] != ':' || name[7] != ':' || name[10] != '.') return false;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u})
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// The kernel marks the PCI devices below an external-facing port (Thunderbolt, USB4) with
// removable = "removable"; a disk below one is attached from outside the machine.
bool behindExternalPciPort(const fs::path& diskDir) {
    // Climbs from the disk towards the root. has_relative_path() turns false at "/", whose parent
    // is "/" again, so the walk ends there.
    for (fs::path dir = diskDir.parent_path(); dir.has_relative_path(); dir = dir.parent_path()) {
        if (isPciAddress(dir.filename().string()) && readFirstLine(dir / "removable") == "removable") return true;
    }
    return false;
}

// The bus a disk hangs on, read from the components of its sysfs device path.
Transport busOf(const fs::path& diskDir) {
    if (diskDir.filename().string().rfind("loop", 0) == 0) return Transport::loop;
    // These flags wait until the whole path is read, because the names can occur together. A SATA
    // disk below ata1/host0 sets both sawAta and sawScsiHost and comes out as ata; a USB stick has
    // a host folder too, but its usb component returns first.
    bool sawScsiHost = false, sawAta = false, sawNvme = false, sawVirtio = false;
    for (const auto& part : diskDir) {
        const std::string c = part.string();
        auto starts = [&c](const char* prefix) { return c.rfind(prefix, 0) == 0; };
        if (starts("usb")) return Transport::usb;
        if (starts("thunderbolt")) return Transport::thunderbolt;
        if (starts("mmc")) return Transport::mmc;
        if (starts("firewire") || (starts("fw") && c.size() > 2 && std::isdigit(static_cast<unsigned char>(c[2]))))
            return Transport::firewire;
        if (starts("nvme")) sawNvme = true;
        if (starts("ata")) sawAta = true;
        if (starts("virtio")) sawVirtio = true;
        if (starts("host") && c.size() > 4 && std::isdigit(static_cast<unsigned char>(c[4]))) sawScsiHost = true;
    }
    if (sawNvme) return Transport::nvme;
    if (sawAta) return Transport::ata;
    if (sawVirtio) return Transport::virtio;
    if (sawScsiHost) return Transport::scsi;
    return Transport::unknown;
}

// A disk on an internal bus below an external-facing PCI port is attached from outside.
Transport transportOf(const fs::path& diskDir, Transport bus) {
    const bool internalBus = bus == Transport::nvme || bus == Transport::ata || bus == Transport::scsi ||
                             bus == Transport::virtio || bus == Transport::unknown;
    if (internalBus && behindExternalPciPort(diskDir)) return Transport::thunderbolt;
    return bus;
}

// The model text of a disk by its bus. A virtio disk's vendor is a PCI id ("0x1af4"), not a
// name, so it is not read.
std::string modelOf(const fs::path& diskDir, Transport bus) {
    const fs::path device = diskDir / "device";
    std::vector<const char*> files;
    switch (bus) {
        case Transport::ata:
        case Transport::usb:
        case Transport::scsi:
        case Transport::firewire: files = {"vendor", "model"}; break;
        case Transport::nvme: files = {"model"}; break;
        case Transport::mmc: files = {"name"}; break;
        case Transport::thunderbolt:
        case Transport::virtio:
        case Transport::loop:
        case Transport::unknown: break;
    }
    std::string text;
    for (const char* file : files) {
        const std::string part = trimmed(readFirstLine(device / file));
        if (part.empty()) continue;
        if (!text.empty()) text += ' ';
        text += part;
    }
    return text;
}

std::optional<dev_t> diskNumberOf(const fs::path& diskDir) {
    unsigned major = 0, minor = 0;
    const std::string text = readFirstLine(diskDir / "dev");
    if (std::sscanf(text.c_str(), "%u:%u", &major, &minor) != 2) return std::nullopt;
    return makedev(major, minor);
}

bool isRemovableDisk(const VolumeRoots& roots, const fs::path& diskDir) {
    std::string flag = readFirstLine(diskDir / "removable");
    // Only a missing or empty flag leads to the second look; a "0" read from the resolved folder
    // stands.
    if (flag.empty()) flag = readFirstLine(roots.sys / "block" / diskDir.filename() / "removable");
    return flag == "1";
}

// The name under /dev/disk/<folder> whose link points at the device node `name`.
std::optional<std::string> linkNameFor(const VolumeRoots& roots, const char* folder, const std::string& name) {
    std::error_code ec;
    const fs::path dir = roots.dev / "disk" / folder;
    // Both sides are compared as normalized text, without touching the node: "../../sdb1" in
    // /dev/disk/by-uuid becomes /dev/sdb1. The names must agree exactly, so a link to sdb does not
    // match sdb1.
    const fs::path wanted = (roots.dev / name).lexically_normal();
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::error_code lec;
        fs::path target = fs::read_symlink(entry.path(), lec);
        if (lec) continue;
        fs::path absolute = target.is_absolute() ? target : dir / target;
        // Real links are relative ("../../sdb1"); an absolute "/dev/sdb1" is mapped into the root.
        if (target.is_absolute() && target.string().rfind("/dev/", 0) == 0)
            absolute = roots.dev / target.string().substr(5);
        if (absolute.lexically_normal() == wanted) return decodeUdevName(entry.path().filename().string());
    }
    return std::nullopt;
}

struct ProbeResult {
    std::string uuid;
    std::string label;
};

// Reads the superblock with libblkid's low-level probe (no cache file, nothing written).
// Needs read access to the device: an ordinary user usually gets nothing, which is fine.
ProbeResult probeFilesystem(const std::string& device) {
    ProbeResult result;
    blkid_probe probe = blkid_new_probe_from_filename(device.c_str());
    if (!probe) return result;
    // From here on the guard frees the probe on each way out. The looked-up values point into the
    // probe, so they are copied into result before it goes.
    std::unique_ptr<std::remove_pointer_t<blkid_probe>, void (*)(blkid_probe)> guard(probe, blkid_free_probe);
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE);
    // Zero means one clear result. Nothing found, an error and conflicting signatures give other
    // codes and leave both fields empty, so no doubtful UUID is passed on.
    if (blkid_do_safeprobe(probe) != 0) return result;
    const char* value = nullptr;
    size_t length = 0;
    if (blkid_probe_lookup_value(probe, "UUID", &value, &length) == 0 && value) result.uuid = value;
    if (blkid_probe_lookup_value(probe, "LABEL", &value, &length) == 0 && value) result.label = value;
    return result;
}

std::optional<SysBlock> sysBlockOf(const VolumeRoots& roots, const MountEntry& mount) {
    std::error_code ec;
    fs::path link = roots.sys / "dev" / "block" / (std::to_string(mount.major) + ":" + std::to_string(mount.minor));
    fs::path dir = fs::canonical(link, ec);
    if (ec && mount.source.rfind("/dev/", 0) == 0) {
        // Filesystems with anonymous device numbers (btrfs) still name their device as source.
        std::error_code nec;
        // Resolving the node follows a link such as /dev/mapper/data to /dev/dm-0, since sysfs
        // lists the device as dm-0.
        fs::path node = fs::canonical(roots.dev / mount.source.substr(5), nec);
        if (nec) return std::nullopt;
        ec.clear();
        dir = fs::canonical(roots.sys / "class" / "block" / node.filename(), ec);
    }
    if (ec) return std::nullopt;
    return SysBlock{dir.filename().string(), dir};
}

}  // namespace

std::string_view rawValue(Transport transport) {
    switch (transport) {
        case Transport::usb: return "usb";
        case Transport::mmc: return "mmc";
        case Transport::firewire: return "firewire";
        case Transport::thunderbolt: return "thunderbolt";
        case Transport::ata: return "ata";
        case Transport::nvme: return "nvme";
        case Transport::scsi: return "scsi";
        case Transport::virtio: return "virtio";
        case Transport::loop: return "loop";
        case Transport::unknown: break;
    }
    return "unknown";
}

std::string decodeMountField(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // An escape needs three more characters, so a cut-off one is copied as it stands. The
        // first digit stops at 3 to keep the value in a byte: \040 is 0 * 64 + 4 * 8 + 0 = 32, a
        // space, and \377 is 255. Decoded text is not read again, so \134040 yields a backslash
        // followed by 040.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

std::string decodeUdevName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    auto hex = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Works like decodeMountField with two hex digits: \x20 is 2 * 16 + 0 = 32, a space. A
        // sequence with a bad digit, such as \xZZ, is copied unchanged.
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
            const int hi = hex(name[i + 2]), lo = hex(name[i + 3]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 3;
                continue;
            }
        }
        out.push_back(name[i]);
    }
    return out;
}

Volumes::Volumes(VolumeRoots roots) : roots_(std::move(roots)) {}

const Volumes& Volumes::system() {
    static const Volumes instance;
    return instance;
}

std::vector<MountEntry> Volumes::mounts() const {
    std::vector<MountEntry> result;
    std::ifstream in(roots_.proc / "self" / "mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional…] - type source super-options
        std::istringstream fields(line);
        std::string id, parent, devno, root, point, options;
        if (!(fields >> id >> parent >> devno >> root >> point >> options)) continue;
        std::string word;
        bool separated = false;
        // The number of optional fields varies, so words are skipped up to the lone "-"; only
        // after it do type and source have fixed places. A line without it is dropped.
        while (fields >> word) {
            if (word == "-") {
                separated = true;
                break;
            }
        }
        if (!separated) continue;
        std::string type, source;
        if (!(fields >> type)) continue;
        fields >> source;
        MountEntry entry;
        if (std::sscanf(devno.c_str(), "%u:%u", &entry.major, &entry.minor) != 2) continue;
        // Decoding has to follow the splitting: a mount point /media/My\040Card is one word only
        // until its space is restored.
        entry.root = decodeMountField(root);
        entry.mountPoint = decodeMountField(point);
        entry.fsType = decodeMountField(type);
        entry.source = decodeMountField(source);
        result.push_back(std::move(entry));
    }
    return result;
}

std::optional<Volume> Volumes::volumeOf(const std::string& path) const {
    const std::vector<MountEntry> table = mounts();
    if (table.empty()) return std::nullopt;
    const std::string target = paths::resolved(path);
    // Points into table, which therefore has to stay alive and unchanged until describe() has
    // copied the entry.
    const MountEntry* best = nullptr;
    std::size_t bestDepth = 0;
    for (const auto& entry : table) {
        // Byte for byte, as the kernel matched the path to its mount.
        if (!paths::isSameOrInside(target, entry.mountPoint)) continue;
        const std::size_t depth = paths::components(entry.mountPoint).size();
        // ">=": a later mount at the same point is stacked over the earlier one.
        if (!best || depth >= bestDepth) {
            best = &entry;
            bestDepth = depth;
        }
    }
    if (!best) return std::nullopt;
    return describe(*best);
}

std::vector<Volume> Volumes::blockVolumes() const {
    const std::vector<MountEntry> table = mounts();
    std::vector<Volume> result;
    for (std::size_t i = 0; i < table.size(); ++i) {
        bool hidden = false;
        // Looks ahead for a later mount at the same point. This comes before the block device
        // test, so a tmpfs stacked over a card hides the card and the point yields no volume.
        for (std::size_t j = i + 1; j < table.size(); ++j)
            if (table[j].mountPoint == table[i].mountPoint) hidden = true;
        if (hidden) continue;
        Volume volume = describe(table[i]);
        if (!volume.blockDevice.empty()) result.push_back(std::move(volume));
    }
    return result;
}

std::string Volumes::filesystemUUID(const std::string& path) const {
    auto volume = volumeOf(path);
    // "?" stands both for no volume and for no readable UUID, so two equal "?" answers do not show
    // that two paths share a filesystem.
    return volume ? volume->uuid : std::string("?");
}

Volume Volumes::describe(const MountEntry& mount) const {
    Volume volume;
    volume.mount = mount;
    volume.uuid = "?";
    auto block = sysBlockOf(roots_, mount);
    // Mounts such as tmpfs or a network share leave here with only the mount and "?" set;
    // blockVolumes() knows them by the empty blockDevice.
    if (!block) return volume;

    volume.blockDevice = (roots_.dev / block->name).string();
    const fs::path diskDir = diskDirOf(block->dir);
    volume.disk = diskDir.filename().string();

    auto uuid = linkNameFor(roots_, "by-uuid", block->name);
    auto label = linkNameFor(roots_, "by-label", block->name);
    // A volume without a label has no by-label link, so it is probed even when its UUID is known;
    // the probe then fills just what the links did not give.
    if (!uuid || !label) {
        ProbeResult probed = probeFilesystem(volume.blockDevice);
        if (!uuid && !probed.uuid.empty()) uuid = probed.uuid;
        if (!label && !probed.label.empty()) label = probed.label;
    }
    if (uuid && !uuid->empty()) volume.uuid = *uuid;
    if (label) volume.label = *label;

    std::vector<fs::path> disks;
    // For a mapped device, volume.disk keeps the mapped name, such as dm-0, while transport, model
    // and number below describe the first physical disk. One removable disk among several is
    // enough to set removable.
    collectPhysicalDisks(diskDir, 0, disks);
    for (const auto& d : disks)
        if (isRemovableDisk(roots_, d)) volume.removable = true;
    const fs::path& physical = disks.front();
    const Transport bus = busOf(physical);
    volume.transport = transportOf(physical, bus);
    // Takes the real bus and not the transport: an nvme disk behind an external port has transport
    // thunderbolt, and that value would make its model text empty.
    volume.model = modelOf(physical, bus);
    if (bus == Transport::mmc) volume.mmcType = trimmed(readFirstLine(physical / "device" / "type"));
    const std::string rotational = readFirstLine(physical / "queue" / "rotational");
    if (rotational == "0" || rotational == "1") volume.rotational = rotational == "1";
    volume.diskNumber = diskNumberOf(physical);

    // The disks that hold "/" are never offered for ejecting.
    const std::vector<MountEntry> table = mounts();
    // Read from the back, since the last entry for "/" is the topmost. The break stops there even
    // when it has no block device, and holdsSystemRoot then stays false. Whole disks are compared,
    // so a data partition beside the root partition counts too.
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
        if (it->mountPoint != "/") continue;
        if (auto rootBlock = sysBlockOf(roots_, *it)) {
            std::vector<fs::path> held;
            collectPhysicalDisks(diskDirOf(rootBlock->dir), 0, held);
            for (const auto& d : held)
                for (const auto& mine : disks)
                    if (d == mine) volume.holdsSystemRoot = true;
        }
        break;
    }

    const bool attachedExternally = volume.transport == Transport::usb || volume.transport == Transport::mmc ||
                                    volume.transport == Transport::firewire ||
                                    volume.transport == Transport::thunderbolt;
    volume.ejectable = (volume.removable || attachedExternally) && !volume.holdsSystemRoot;
    return volume;
}

std::optional<Capacity> capacityOf(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    Capacity capacity;
    // Both factors are widened before multiplying, so 32-bit fields cannot overflow the product:
    // 2,000,000 blocks of 4096 bytes are 8,192,000,000, more than 32 bits hold.
    capacity.totalBytes = static_cast<std::int64_t>(st.f_blocks) * static_cast<std::int64_t>(st.f_frsize);
    capacity.freeBytes = static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
    return capacity;
}

std::map<std::string, std::string> udevProperties(dev_t blockDevice) {
    std::map<std::string, std::string> properties;
    std::unique_ptr<udev, udev* (*)(udev*)> context(udev_new(), udev_unref);
    if (!context) return properties;
    // Declared after context, so it is released first. The list entries belong to the device,
    // hence the copies into the map.
    std::unique_ptr<udev_device, udev_device* (*)(udev_device*)> device(
        udev_device_new_from_devnum(context.get(), 'b', blockDevice), udev_device_unref);
    if (!device) return properties;
    for (udev_list_entry* entry = udev_device_get_properties_list_entry(device.get()); entry;
         entry = udev_list_entry_get_next(entry)) {
        const char* name = udev_list_entry_get_name(entry);
        const char* value = udev_list_entry_get_value(entry);
        if (name) properties[name] = value ? value : "";
    }
    return properties;
}

std::optional<dev_t> deviceNumber(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // This is st_dev and not st_rdev: for a node such as /dev/sdb1 it is the number of the
    // filesystem that holds the node, not of the partition.
    return st.st_dev;
}

}  // namespace platform
