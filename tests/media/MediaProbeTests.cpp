// What the probe learns of each kind of device from a fake sysfs and mount table whose mount
// points are real folders, its cache of verdicts, and one look at the real system.
#include "Tallyport/media/MediaProbe.h"

#include "tests/support/FakeVolumeTree.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>

namespace tallyport {
// Readable failure messages for the facts table.
void PrintTo(const MediaFacts& f, std::ostream* out) {
    // Takes the optional fields, whose absence has to look different from false or zero in a
    // failure message. The branches are chosen at compile time because std::to_string does not
    // accept a string, and a bool sent through it would print as a number.
    auto text = [](const auto& value) -> std::string {
        if (!value) return "absent";
        if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, bool>) return *value ? "true" : "false";
        else if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, std::string>) return "\"" + *value + "\"";
        else return std::to_string(*value);
    };
    *out << "{root " << f.isVolumeRoot << ", protocol " << text(f.deviceProtocol) << ", internal " << text(f.isInternal)
         << ", removable " << text(f.isRemovableMedia) << ", ejectable " << text(f.isEjectable) << ", network "
         << f.isNetwork << ", medium " << rawValue(f.medium) << ", total " << text(f.totalBytes) << ", model "
         << text(f.deviceModel) << ", card " << f.cameraCardStructure << ", name \"" << f.volumeName << "\"}";
}
}  // namespace tallyport

using namespace tallyport;
namespace fs = std::filesystem;
using testsupport::FakeSystem;
using testsupport::mountLine;
using testsupport::TempDir;

namespace {

// Has the same shape as an SD slot's path, so the place in the tree does not tell the two apart.
// The "type" file does: "MMC" here, "SD" for the card.
constexpr const char* kEmmcPath = "platform/fe330000.mmc/mmc_host/mmc1/mmc1:0001";
constexpr const char* kHddPath = "pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0";
constexpr const char* kNvmePath = "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";
// This is the beginning of kThunderboltNvmePath. The removable mark is set here, several levels
// above the drive, so the probe has to look at the drive's ancestors to find it.
constexpr const char* kThunderboltPort = "pci0000:00/0000:00:07.0/0000:05:00.0";
constexpr const char* kThunderboltNvmePath = "pci0000:00/0000:00:07.0/0000:05:00.0/0000:06:01.0/0000:07:00.0/nvme/nvme1";
// The stick and the two enclosures below hang off the same USB controller with paths of the same
// form. Their removable flags and the rotation rates from udev have to tell them apart.
constexpr const char* kStickPath = "pci0000:00/0000:00:14.0/usb2/2-2/2-2:1.0/host7/target7:0:0/7:0:0:0";
constexpr const char* kSsdEnclosurePath = "pci0000:00/0000:00:14.0/usb2/2-3/2-3:1.0/host8/target8:0:0/8:0:0:0";
constexpr const char* kHddEnclosurePath = "pci0000:00/0000:00:14.0/usb2/2-4/2-4:1.0/host9/target9:0:0/9:0:0:0";

// A machine with one device of each kind, each mounted in <dir>/m.
class Devices : public ::testing::Test {
protected:
    // dir_ is used to initialise fake_ and m_, which works because it is declared before them. The
    // body adds the disks first, then the mount table that refers to their partitions by number,
    // and last the sources through which the probe sees all this in place of the real system.
    Devices() : fake_(dir_ / "system"), m_(dir_ / "m") {
        using testsupport::kMmcPath;
        using testsupport::kSataPath;
        using testsupport::kUsbPath;
        using testsupport::kVirtioPath;
        fake_.addDisk(kVirtioPath, "vda", false, {{"vda1", "254:1"}});
        fake_.setDeviceFiles(kVirtioPath, "vda", {{"vendor", "0x1af4"}, {"device", "0x0002"}});
        // The disk says it rotates, yet its medium is expected to be unknown: a virtual disk's
        // flag is no evidence.
        fake_.setRotational(kVirtioPath, "vda", true);

        // The vendor is padded with spaces as SCSI devices report it. Vendor and model are
        // expected joined as "Kivo CFexpress Reader", so the padding has to be trimmed.
        disk(kUsbPath, "sdb", true, "8:17", {{"vendor", "Kivo    "}, {"model", "CFexpress Reader"}}, true);
        disk(kMmcPath, "mmcblk0", false, "179:1", {{"type", "SD"}, {"name", "SD64G"}}, false);
        disk(kEmmcPath, "mmcblk1", false, "179:33", {{"type", "MMC"}, {"name", "DG4016"}}, false);
        disk(kSataPath, "sdc", false, "8:33", {{"vendor", "ATA     "}, {"model", "Samsung SSD 870 "}}, false);
        // The link name holds the label with its space escaped as \x20. It must be decoded to
        // "Backup SSD", which then replaces the mount folder's name as the volume name.
        fake_.linkByLabel("Backup\\x20SSD", "sdc1");
        disk(kHddPath, "sdd", false, "8:49", {{"vendor", "ATA"}, {"model", "WDC WD40EFRX"}}, true);
        disk(kNvmePath, "nvme0n1", false, "259:1", {{"model", "KIVO NV2 1TB      "}}, false);
        disk(kThunderboltNvmePath, "nvme1n1", false, "259:3", {{"model", "KIVO X9 Pro"}}, false);
        // This mark is what separates the two NVMe drives: with it the drive is external and on
        // Thunderbolt, while the unmarked one is internal and on PCI-Express.
        fake_.markPciRemovable(kThunderboltPort);
        disk(kStickPath, "sde", true, "8:65", {{"vendor", "Kivo"}, {"model", "Flash Disk"}}, true);
        disk(kSsdEnclosurePath, "sdf", false, "8:81", {{"vendor", "JMicron"}, {"model", "Generic"}}, true);
        // udev's properties are asked for by the number of the whole disk, 8:80, while the mount
        // names its partition, 8:81. The probe has to step from the partition to its disk to find
        // the rotation rate.
        fake_.setDiskNumber(kSsdEnclosurePath, "sdf", "8:80");
        disk(kHddEnclosurePath, "sdg", false, "8:97", {{"vendor", "JMicron"}, {"model", "Generic"}}, true);
        fake_.setDiskNumber(kHddEnclosurePath, "sdg", "8:96");
        fake_.addWholeDisk("virtual", "loop0", false, "7:0");

        // The device number ties each mount to a disk above; 8:17, for instance, is sdb1. The
        // share and the tmpfs carry numbers that no disk here has, so their device facts are
        // expected to be absent, not false.
        fake_.setMountInfo("21 1 254:1 / / rw - ext4 /dev/vda1 rw\n" +
                           mountLine(30, "8:17", m_ / "X1", "exfat", "/dev/sdb1") +
                           mountLine(31, "179:1", m_ / "SD", "exfat", "/dev/mmcblk0p1") +
                           mountLine(32, "179:33", m_ / "emmc", "ext4", "/dev/mmcblk1p1") +
                           mountLine(33, "8:33", m_ / "sata-ssd", "ext4", "/dev/sdc1") +
                           mountLine(34, "8:49", m_ / "sata-hdd", "ext4", "/dev/sdd1") +
                           mountLine(35, "259:1", m_ / "nvme", "ext4", "/dev/nvme0n1p1") +
                           mountLine(36, "259:3", m_ / "tb", "exfat", "/dev/nvme1n1p1") +
                           mountLine(37, "8:65", m_ / "stick", "vfat", "/dev/sde1") +
                           mountLine(38, "8:81", m_ / "enclosure", "exfat", "/dev/sdf1") +
                           mountLine(39, "8:97", m_ / "spinning", "exfat", "/dev/sdg1") +
                           mountLine(40, "7:0", m_ / "image", "ext4", "/dev/loop0") +
                           mountLine(41, "0:52", m_ / "share", "nfs4", "server:/export") +
                           mountLine(42, "0:40", m_ / "scratch", "tmpfs", "tmpfs"));

        sources_.roots = fake_.roots();
        // Stands in for the file system's size query and counts its calls, which is how the cache
        // tests see whether facts were gathered again. It reads capacity_ at each call, so a test
        // can change the size after the fixture is built.
        sources_.capacity = [this](const std::string&) -> std::optional<platform::Capacity> {
            ++gathered_;
            return platform::Capacity{capacity_, 1};
        };
        // What udev's database would hold after ata_id asked the drives behind the enclosures.
        sources_.udevProperties = [](dev_t disk) {
            std::map<std::string, std::string> properties{{"DEVTYPE", "disk"}};
            // A rate of 0 means solid state and 5400 a spinning disk. Other disks get no rate,
            // which leaves the USB stick's medium unknown although its rotational flag is set.
            if (disk == makedev(8, 80)) properties["ID_ATA_ROTATION_RATE_RPM"] = "0";
            if (disk == makedev(8, 96)) properties["ID_ATA_ROTATION_RATE_RPM"] = "5400";
            return properties;
        };
    }

    void disk(const std::string& devicePath, const std::string& name, bool removable, const std::string& partition,
              const std::vector<std::pair<std::string, std::string>>& deviceFiles, bool rotational) {
        // Linux puts a "p" before the partition number when the disk's name ends in a digit:
        // mmcblk0 gives mmcblk0p1, while sdb gives sdb1. The name must not be empty, since its
        // last character is read.
        const std::string first = name.back() >= '0' && name.back() <= '9' ? name + "p1" : name + "1";
        fake_.addDisk(devicePath, name, removable, {{first, partition}});
        fake_.setDeviceFiles(devicePath, name, deviceFiles);
        fake_.setRotational(devicePath, name, rotational);
    }

    std::string at(const std::string& relative) const { return (m_ / relative).string(); }

    TempDir dir_;
    FakeSystem fake_;
    fs::path m_;
    int gathered_ = 0;  // calls through the capacity seam: one per gathering of facts
    // Far below the card limit, so size stands in the way of a card verdict only where a test
    // raises it.
    std::int64_t capacity_ = 64'000'000'000;
    DeviceFactSources sources_;
};

TEST_F(Devices, EachDeviceGivesItsFacts) {
    fs::create_directories(m_ / "X1" / "DCIM");
    constexpr std::int64_t total = 64'000'000'000;
    using M = MediumType;
    // The facts are filled in by position, in the order PrintTo prints them, so a new field in the
    // middle of MediaFacts would shift the values after it. An empty optional means the system
    // gave no answer, which the rules treat differently from false.
    struct Case {
        const char* what;
        std::string path;
        MediaFacts facts;
    } cases[] = {
        {"USB CFexpress reader", at("X1"),
         {true, "USB", false, true, true, false, M::unknown, total, "Kivo CFexpress Reader", false, "X1"}},
        {"SD card in an MMC slot", at("SD"),
         {true, "Secure Digital", false, false, true, false, M::solidState, total, "SD64G", false, "SD"}},
        {"eMMC", at("emmc"), {true, std::nullopt, true, false, true, false, M::solidState, total, "DG4016", false, "emmc"}},
        {"SATA SSD with a label", at("sata-ssd"),
         {true, "SATA", true, false, false, false, M::solidState, total, "ATA Samsung SSD 870", false, "Backup SSD"}},
        {"SATA HDD", at("sata-hdd"),
         {true, "SATA", true, false, false, false, M::rotational, total, "ATA WDC WD40EFRX", false, "sata-hdd"}},
        {"NVMe", at("nvme"),
         {true, "PCI-Express", true, false, false, false, M::solidState, total, "KIVO NV2 1TB", false, "nvme"}},
        {"NVMe behind Thunderbolt", at("tb"),
         {true, "Thunderbolt", false, false, true, false, M::solidState, total, "KIVO X9 Pro", false, "tb"}},
        {"USB stick: rotational 1 is only the default", at("stick"),
         {true, "USB", false, true, true, false, M::unknown, total, "Kivo Flash Disk", false, "stick"}},
        {"USB enclosure, udev RPM 0", at("enclosure"),
         {true, "USB", false, false, true, false, M::solidState, total, "JMicron Generic", false, "enclosure"}},
        {"USB enclosure, udev RPM 5400", at("spinning"),
         {true, "USB", false, false, true, false, M::rotational, total, "JMicron Generic", false, "spinning"}},
        {"virtio start-up disk", "/", {true, std::nullopt, true, false, false, false, M::unknown, total, "", false, "/"}},
        {"loop image", at("image"),
         {true, "Virtual Interface", false, false, false, false, M::unknown, total, "", false, "image"}},
        {"NFS", at("share"),
         {true, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, M::unknown, total, std::nullopt, false, "share"}},
        {"tmpfs", at("scratch"),
         {true, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, M::unknown, total, std::nullopt, false,
          "scratch"}},
        {"a folder inside a volume", at("X1/DCIM"),
         {false, "USB", false, true, true, false, M::unknown, total, "Kivo CFexpress Reader", false, "X1"}},
        {"a missing path", at("gone/nothing"),
         {true, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, M::unknown, std::nullopt, std::nullopt,
          false, "nothing"}},
    };
    // The missing path expects no capacity although the source would return one for any path. It
    // also expects to be named after its last component, "nothing".
    for (const auto& c : cases) EXPECT_EQ(MediaProbe::gatherFacts(c.path, sources_), c.facts) << c.what;
}

TEST_F(Devices, ACachedVerdictIsNotGatheredAgain) {
    const std::string x1 = at("X1");
    // The first call gathers the facts and stores the verdict under the path's text. The cache is
    // reached through static calls and outlives this fixture, so the tests here forget their paths
    // when done.
    const MediaClass first = MediaProbe::classify(x1, std::nullopt, sources_);
    EXPECT_EQ(gathered_, 1);
    // Another camera-card answer does not matter once a verdict is cached.
    EXPECT_EQ(MediaProbe::classify(x1, true, sources_), first);
    // The count has not moved, which proves that the second verdict came from the cache; equal
    // verdicts alone would not.
    EXPECT_EQ(gathered_, 1);
    EXPECT_EQ(MediaProbe::cached(x1), first);

    MediaProbe::forget(x1);
    EXPECT_FALSE(MediaProbe::cached(x1));
    MediaProbe::classify(x1, std::nullopt, sources_);
    EXPECT_EQ(gathered_, 2);

    // The key is the text as given: the same folder with a trailing "/" is another entry.
    MediaProbe::classify(x1 + "/", std::nullopt, sources_);
    EXPECT_EQ(gathered_, 3);
    EXPECT_TRUE(MediaProbe::cached(x1));
    EXPECT_TRUE(MediaProbe::cached(x1 + "/"));
    MediaProbe::forget(x1 + "/");
    EXPECT_TRUE(MediaProbe::cached(x1));
    MediaProbe::forget(x1);
}

TEST_F(Devices, AGivenCardAnswerReplacesTheLookAtTheFolders) {
    // Both folders are made so that the layout would be recognised if the probe looked: the limit
    // test below makes the same two and gets a card verdict without giving an answer. Only then
    // does the false passed in below prove anything.
    fs::create_directories(m_ / "X1" / "DCIM");
    fs::create_directories(m_ / "X1" / "MISC");
    // The reader holds a card layout, but the caller says there is none.
    EXPECT_EQ(MediaProbe::classify(at("X1"), false, sources_),
              (MediaClass{DeviceKind::usbStick, MediaClass::Confidence::likely, "why.usbRemovable", "conn.usb"}));
    // The stick holds no layout, but the caller says there is one.
    EXPECT_EQ(MediaProbe::classify(at("stick"), true, sources_),
              (MediaClass{DeviceKind::memoryCard, MediaClass::Confidence::likely, "why.cameraCard", "conn.usb"}));
    // Inside a volume no layout is looked for.
    EXPECT_EQ(MediaProbe::classify(at("X1/DCIM"), std::nullopt, sources_),
              (MediaClass{DeviceKind::folder, MediaClass::Confidence::certain, "why.folder", "conn.usb"}));
    // The verdicts above rest on answers the test made up, so they must not stay in the cache for
    // a later call with the same path.
    for (const char* p : {"X1", "stick", "X1/DCIM"}) MediaProbe::forget(at(p));
}

TEST_F(Devices, ACFexpressCardInAUsbReaderUpToTheCardLimit) {
    fs::create_directories(m_ / "X1" / "DCIM");
    fs::create_directories(m_ / "X1" / "MISC");
    // Exactly the largest size that still counts as a card, written as a number so that a changed
    // limit in the classifier is noticed here.
    capacity_ = 4'000'000'000'000;
    EXPECT_EQ(MediaProbe::classify(at("X1"), std::nullopt, sources_),
              (MediaClass{DeviceKind::cfexpress, MediaClass::Confidence::likely, "why.cameraCardModelCF", "conn.usb"}));
    // The size is not part of the cache key. Without this the second call would return the
    // cfexpress verdict again and never see the new capacity.
    MediaProbe::forget(at("X1"));
    // One byte more rules out the card and, as the expected fallback shows, the USB stick verdict
    // too, although the reader is removable and on USB.
    capacity_ = 4'000'000'000'001;
    EXPECT_EQ(MediaProbe::classify(at("X1"), std::nullopt, sources_),
              (MediaClass{DeviceKind::externalDevice, MediaClass::Confidence::fallback, "why.unknown", "conn.usb"}));
    MediaProbe::forget(at("X1"));
}

// A folder of this system is a folder, whatever the disk it is on.
TEST(MediaProbeOnThisSystem, ClassifiesAFolder) {
    TempDir dir;
    // No sources are given, so this goes through the real system's tables. Only what holds on any
    // machine is checked: the connection is left out because it depends on the disk below.
    const MediaClass folder = MediaProbe::classify(dir.path().string());
    EXPECT_EQ(folder.kind, DeviceKind::folder);
    EXPECT_EQ(folder.confidence, MediaClass::Confidence::certain);
    EXPECT_EQ(folder.reasonKey, "why.folder");
    MediaProbe::forget(dir.path().string());
}

}  // namespace
