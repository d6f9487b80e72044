/*
 * Checks how a path is traced to its mount, then to the partition, the disk and what the disk says
 * of itself. The fixture builds a small imitation of the system's mount table, device links and
 * disk descriptions in a temporary folder, and a Volumes object made from its roots reads that
 * instead of the real system. Tests that need another layout change the imitation before they
 * create their Volumes. The last tests check the name decoders and a few calls against the machine
 * they run on.
 */
#include "platform/Volumes.h"

#include "platform/Process.h"
#include "tests/support/FakeVolumeTree.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using platform::Transport;
using platform::Volume;
using platform::VolumeRoots;
using platform::Volumes;
using testsupport::TempDir;
using testsupport::writeFile;
using testsupport::FakeSystem;
using testsupport::kMountInfo;
using testsupport::kMmcPath;
using testsupport::kSataPath;
using testsupport::kUsbPath;
using testsupport::kVirtioPath;

namespace {

class VolumesTest : public ::testing::Test {
protected:
    // dir_ is declared before fake_, so the folder exists when the tree is built in it and
    // outlives the tree. The numbers given to the partitions, such as 8:17 for sdb1, are what ties
    // them to the lines of the mount table. sdc1 and mmcblk0p1 deliberately get no UUID link.
    VolumesTest() : fake_(dir_.path()) {
        fake_.setMountInfo(kMountInfo);
        fake_.addDisk(kVirtioPath, "vda", false, {{"vda1", "254:1"}});
        fake_.addDisk(kUsbPath, "sdb", true, {{"sdb1", "8:17"}, {"sdb2", "8:18"}});
        fake_.addDisk(kSataPath, "sdc", false, {{"sdc1", "8:33"}});
        fake_.addDisk(kMmcPath, "mmcblk0", false, {{"mmcblk0p1", "179:1"}});
        fake_.linkByUuid("1234-ABCD", "sdb1");
        fake_.linkByLabel("EOS\\x20R5", "sdb1");
        fake_.linkByUuid("0f6e2b8c-1111-4a4a-9e9e-123456789abc", "vda1");
    }

    TempDir dir_;
    FakeSystem fake_;
};

TEST_F(VolumesTest, ParsesTheMountTableWithItsEscapes) {
    Volumes volumes(fake_.roots());
    auto table = volumes.mounts();
    ASSERT_EQ(table.size(), 7u);
    EXPECT_EQ(table[2].mountPoint, "/media/op/CARD");
    EXPECT_EQ(table[2].major, 8u);
    EXPECT_EQ(table[2].minor, 17u);
    EXPECT_EQ(table[2].fsType, "exfat");
    EXPECT_EQ(table[2].source, "/dev/sdb1");
    // The kernel writes a space in a mount point as \040; the entry must come out with the real
    // space.
    EXPECT_EQ(table[3].mountPoint, "/media/op/Big Disk");
}

TEST_F(VolumesTest, FindsTheMountOfNestedPathsByWholeComponents) {
    Volumes volumes(fake_.roots());
    // The deepest mount that covers the path wins, compared by whole components:
    // /media/op/CARDX/file shares letters with /media/op/CARD but belongs to "/". The path with
    // ".." is resolved first, to /media/op/CARD/PRIVATE/M4ROOT, and so lands on the mount at
    // PRIVATE, not on the card.
    struct Case {
        std::string path;
        std::string mountPoint;
    } cases[] = {
        {"/media/op/CARD", "/media/op/CARD"},
        {"/media/op/CARD/", "/media/op/CARD"},
        {"/media/op/CARD/DCIM/100CANON/A001.MOV", "/media/op/CARD"},
        {"/media/op/CARD/DCIM/../PRIVATE/M4ROOT", "/media/op/CARD/PRIVATE"},
        {"/media/op/CARDX/file", "/"},
        {"/media/op/Big Disk/Jobs", "/media/op/Big Disk"},
        {"/tmp", "/tmp"},
        {"/", "/"},
    };
    for (const auto& c : cases) {
        auto volume = volumes.volumeOf(c.path);
        ASSERT_TRUE(volume) << c.path;
        EXPECT_EQ(volume->mount.mountPoint, c.mountPoint) << c.path;
    }
}

TEST_F(VolumesTest, DescribesDevicesUuidsLabelsAndDisks) {
    Volumes volumes(fake_.roots());
    // Device paths are expected below the imitation's own dev folder, not the real /dev.
    const std::string dev = fake_.roots().dev.string();

    auto card = volumes.volumeOf("/media/op/CARD/DCIM");
    ASSERT_TRUE(card);
    EXPECT_EQ(card->blockDevice, dev + "/sdb1");
    EXPECT_EQ(card->disk, "sdb");
    EXPECT_EQ(card->uuid, "1234-ABCD");
    EXPECT_EQ(card->label, "EOS R5");
    EXPECT_TRUE(card->removable);
    EXPECT_EQ(card->transport, Transport::usb);
    EXPECT_FALSE(card->holdsSystemRoot);
    EXPECT_TRUE(card->ejectable);
    EXPECT_EQ(volumes.filesystemUUID("/media/op/CARD/DCIM/100CANON"), "1234-ABCD");

    // No by-uuid link and no readable device node: the UUID is unknown.
    auto sata = volumes.volumeOf("/media/op/Big Disk");
    ASSERT_TRUE(sata);
    EXPECT_EQ(sata->blockDevice, dev + "/sdc1");
    EXPECT_EQ(sata->uuid, "?");
    EXPECT_EQ(sata->label, "");
    EXPECT_FALSE(sata->removable);
    EXPECT_EQ(sata->transport, Transport::ata);
    EXPECT_FALSE(sata->ejectable);

    auto sd = volumes.volumeOf("/media/op/SD/DCIM");
    ASSERT_TRUE(sd);
    EXPECT_EQ(sd->disk, "mmcblk0");
    EXPECT_EQ(sd->transport, Transport::mmc);
    // The card slot's disk does not call itself removable, yet the volume can be ejected: the mmc
    // transport is enough for that.
    EXPECT_FALSE(sd->removable);
    EXPECT_TRUE(sd->ejectable);

    // /home/op has no mount of its own, so it resolves to the root volume, which can never be
    // offered for ejecting.
    auto root = volumes.volumeOf("/home/op");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->uuid, "0f6e2b8c-1111-4a4a-9e9e-123456789abc");
    EXPECT_EQ(root->transport, Transport::virtio);
    EXPECT_TRUE(root->holdsSystemRoot);
    EXPECT_FALSE(root->ejectable);

    // /tmp is a mount without a block device, so it is still found as a volume but has no device,
    // no UUID and nothing to eject.
    auto tmp = volumes.volumeOf("/tmp/x");
    ASSERT_TRUE(tmp);
    EXPECT_EQ(tmp->blockDevice, "");
    EXPECT_EQ(tmp->uuid, "?");
    EXPECT_FALSE(tmp->ejectable);
}

TEST_F(VolumesTest, NeverOffersToEjectTheDiskHoldingTheSystemRoot) {
    // The system runs from the USB disk's second partition: its first one is not ejectable.
    fake_.setMountInfo(
        "21 1 8:18 / / rw - ext4 /dev/sdb2 rw\n"
        "30 21 8:17 / /media/op/CARD rw - exfat /dev/sdb1 rw\n");
    Volumes volumes(fake_.roots());
    auto card = volumes.volumeOf("/media/op/CARD");
    ASSERT_TRUE(card);
    // Still removable, so the refusal below comes only from the system root. That is judged by the
    // whole disk: sdb1 is not the root itself, but sdb2 on the same disk is.
    EXPECT_TRUE(card->removable);
    EXPECT_TRUE(card->holdsSystemRoot);
    EXPECT_FALSE(card->ejectable);
}

TEST_F(VolumesTest, ListsBlockVolumesOncePerMountPoint) {
    // Mounts sdc1 over the folder where sdb1 is already mounted, so two lines of the table share
    // one mount point.
    fake_.setMountInfo(std::string(kMountInfo) + "35 21 8:33 / /media/op/CARD rw - ext4 /dev/sdc1 rw\n");
    Volumes volumes(fake_.roots());
    std::vector<std::string> points;
    for (const auto& v : volumes.blockVolumes()) points.push_back(v.mount.mountPoint + "=" + v.disk);
    // The covered mount is dropped and the later one takes its place at the end of the list. sdc
    // appears twice because entries are single per mount point, not per disk, and /tmp is left out
    // because no block device backs it.
    EXPECT_EQ(points, (std::vector<std::string>{"/=vda", "/media/op/Big Disk=sdc", "/media/op/SD=mmcblk0",
                                                "/media/op/CARD/PRIVATE=sdb", "/media/op/CARD=sdc"}));
    // The stacked mount hides the card below it.
    EXPECT_EQ(volumes.volumeOf("/media/op/CARD/DCIM")->disk, "sdc");
}

TEST_F(VolumesTest, AnUnreadableMountTableKnowsNoVolume) {
    // Taken away before the Volumes object is made. An unknown volume then gives an empty result,
    // and its UUID reads "?".
    fs::remove(fake_.roots().proc / "self" / "mountinfo");
    Volumes volumes(fake_.roots());
    EXPECT_FALSE(volumes.volumeOf("/media/op/CARD"));
    EXPECT_EQ(volumes.filesystemUUID("/media/op/CARD"), "?");
}

TEST_F(VolumesTest, ProbesTheSuperblockWhenUdevHasNoLink) {
    const std::string mke2fs = platform::findExecutable("mke2fs", "/usr/sbin:/sbin:/usr/bin:/bin");
    if (mke2fs.empty()) GTEST_SKIP() << "mke2fs (e2fsprogs) is not installed; no filesystem image to probe";
    const fs::path image = fake_.roots().dev / "sdc1";
    writeFile(image, std::string(512 * 1024, '\0'));
    platform::ProcessOptions options;
    options.program = mke2fs;
    // -F lets mke2fs format a plain file, which takes the place of the device node here. The UUID
    // and label are fixed so that the probe has known values to find.
    options.arguments = {"-q", "-F", "-t", "ext2", "-U", "6a1c3f00-0000-4000-8000-00000000beef", "-L", "Backup",
                         image.string()};
    auto result = platform::Process::run(options);
    ASSERT_TRUE(result.succeeded()) << result.standardError;

    auto sata = Volumes(fake_.roots()).volumeOf("/media/op/Big Disk/Jobs");
    ASSERT_TRUE(sata);
    // sdc1 has no udev link in the fixture, so these values can only come from the image itself.
    EXPECT_EQ(sata->uuid, "6a1c3f00-0000-4000-8000-00000000beef");
    EXPECT_EQ(sata->label, "Backup");

    // A device node holding no filesystem gives "?".
    writeFile(image, std::string(512 * 1024, '\0'));
    EXPECT_EQ(Volumes(fake_.roots()).filesystemUUID("/media/op/Big Disk"), "?");
}

TEST_F(VolumesTest, ReadsWhatEachDiskSaysOfItself) {
    // A dock behind a Thunderbolt port: its NVMe disk and its USB card reader.
    const std::string port = "pci0000:00/0000:00:07.0/0000:05:00.0";
    const std::string dockNvme = port + "/0000:06:01.0/0000:07:00.0/nvme/nvme1";
    const std::string dockUsb = port + "/0000:06:02.0/0000:08:00.0/usb3/3-1/3-1:1.0/host9/target9:0:0/9:0:0:0";
    // This mark on the port is what the NVMe disk's thunderbolt result rests on. The card reader
    // hangs below the same port but must still be reported as usb, the nearer connection.
    fake_.markPciRemovable(port);
    fake_.addDisk(dockNvme, "nvme1n1", false, {{"nvme1n1p1", "259:3"}});
    // The padding around the model is trimmed, and this disk's vendor file must not show up in the
    // result.
    fake_.setDeviceFiles(dockNvme, "nvme1n1", {{"model", "  KIVO X9 Pro  "}, {"vendor", "ignored"}});
    fake_.setDiskNumber(dockNvme, "nvme1n1", "259:2");
    fake_.setRotational(dockNvme, "nvme1n1", false);
    fake_.addDisk(dockUsb, "sdh", true, {{"sdh1", "8:113"}});
    // Here vendor and model are both used, each trimmed, and joined by one space.
    fake_.setDeviceFiles(dockUsb, "sdh", {{"vendor", "Kivo    "}, {"model", "SD Reader       "}});
    fake_.setRotational(dockUsb, "sdh", true);
    fake_.addWholeDisk("virtual", "loop3", false, "7:3");
    // A bare hexadecimal vendor number is no name for a person to read, so the model is expected
    // to stay empty.
    fake_.setDeviceFiles(kVirtioPath, "vda", {{"vendor", "0x1af4"}});
    fake_.setDeviceFiles(kMmcPath, "mmcblk0", {{"type", "SD"}, {"name", "SD64G"}});
    // With an empty model file the vendor is left to stand alone, without a trailing space.
    fake_.setDeviceFiles(kSataPath, "sdc", {{"vendor", "ATA     "}, {"model", ""}});
    fake_.setMountInfo(std::string(kMountInfo) + "40 21 259:3 / /media/op/TB rw - exfat /dev/nvme1n1p1 rw\n" +
                       "41 21 8:113 / /media/op/DOCK rw - exfat /dev/sdh1 rw\n" +
                       "42 21 7:3 / /media/op/IMAGE rw - ext4 /dev/loop3 rw\n");
    Volumes volumes(fake_.roots());

    // An empty optional means the disk did not say, which is different from false. diskNumber is
    // that of the whole disk: the volume at TB is mounted from partition 259:3, but its disk is
    // 259:2.
    struct Case {
        std::string path;
        Transport transport;
        bool ejectable;
        std::string model;
        std::string mmcType;
        std::optional<bool> rotational;
        std::optional<dev_t> diskNumber;
    } cases[] = {
        {"/media/op/TB", Transport::thunderbolt, true, "KIVO X9 Pro", "", false, makedev(259, 2)},
        {"/media/op/DOCK", Transport::usb, true, "Kivo SD Reader", "", true, std::nullopt},
        {"/media/op/IMAGE", Transport::loop, false, "", "", std::nullopt, makedev(7, 3)},
        {"/", Transport::virtio, false, "", "", std::nullopt, std::nullopt},
        {"/media/op/SD", Transport::mmc, true, "SD64G", "SD", std::nullopt, std::nullopt},
        {"/media/op/Big Disk", Transport::ata, false, "ATA", "", std::nullopt, std::nullopt},
        {"/tmp", Transport::unknown, false, "", "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto volume = volumes.volumeOf(c.path);
        ASSERT_TRUE(volume) << c.path;
        EXPECT_EQ(volume->transport, c.transport) << c.path << ": " << platform::rawValue(volume->transport);
        EXPECT_EQ(volume->ejectable, c.ejectable) << c.path;
        EXPECT_EQ(volume->model, c.model) << c.path;
        EXPECT_EQ(volume->mmcType, c.mmcType) << c.path;
        EXPECT_EQ(volume->rotational, c.rotational) << c.path;
        EXPECT_EQ(volume->diskNumber, c.diskNumber) << c.path;
    }
}

TEST(VolumesDecoding, DecodesMountTableAndUdevEscapes) {
    // Three octal digits make one character: \040 is a space, \011 a tab and \134 a backslash. The
    // next case has only two digits after the backslash, so it stays as it is.
    EXPECT_EQ(platform::decodeMountField("/media/a\\040b\\011c\\134d"), "/media/a b\tc\\d");
    EXPECT_EQ(platform::decodeMountField("/trailing\\04"), "/trailing\\04");
    // Udev writes two hexadecimal digits after \x, so \x20 is a space and \x2f a slash. ZZ is not
    // hexadecimal, and that text is passed through unchanged.
    EXPECT_EQ(platform::decodeUdevName("My\\x20Card\\x2f2"), "My Card/2");
    EXPECT_EQ(platform::decodeUdevName("odd\\xZZ"), "odd\\xZZ");
}

TEST(VolumesOnThisSystem, DeviceNumbersAgreeWithinOneFilesystem) {
    TempDir dir;
    writeFile(dir / "a", "x");
    auto folder = platform::deviceNumber(dir.path().string());
    auto file = platform::deviceNumber((dir / "a").string());
    ASSERT_TRUE(folder);
    ASSERT_TRUE(file);
    // A file and the folder that holds it lie on one filesystem, so both must give the same
    // number; a missing path gives none.
    EXPECT_EQ(*folder, *file);
    EXPECT_FALSE(platform::deviceNumber((dir / "missing").string()));
    // The real mount table always has a volume for an existing folder.
    EXPECT_TRUE(Volumes::system().volumeOf(dir.path().string()));
}

TEST(VolumesOnThisSystem, CapacityComesFromTheFilesystem) {
    TempDir dir;
    auto capacity = platform::capacityOf(dir.path().string());
    ASSERT_TRUE(capacity);
    EXPECT_GT(capacity->totalBytes, 0);
    EXPECT_GE(capacity->freeBytes, 0);
    // Sizes differ from machine to machine, so only their relation is checked: some total, and no
    // more free than that total.
    EXPECT_LE(capacity->freeBytes, capacity->totalBytes);
    EXPECT_FALSE(platform::capacityOf((dir / "missing").string()));
    // libudev answers for a device it does not know with nothing, and never fails.
    EXPECT_TRUE(platform::udevProperties(makedev(4095, 1048575)).empty());
}

}  // namespace
