// Whether a destination still reaches the drive it was added on, over real mounts made in the
// tests' private mount namespace: a drive unmounted with its folder left behind, mounted
// elsewhere, replaced by another at the same point, and the empty folders of media folders.
#include "Tallyport/engine/preparation/DestinationVolumes.h"

#include "tests/support/TestMounts.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallyport {
namespace {

namespace fs = std::filesystem;
using testsupport::TmpfsMount;

TEST(DestinationVolumesTest, ADestinationIsConnectedOnlyWhileItIsTheDriveItWasAddedOn) {
    struct Row {
        const char* what;
        bool recorded;     // its drive was recorded when it was added
        const char* then;  // what happens to the drive afterwards
        bool disconnected;
    };
    const std::vector<Row> rows = {
        {"still mounted", true, "stay", false},
        {"unmounted, its empty folder left behind", true, "unmount", true},
        {"unmounted and mounted elsewhere", true, "move", true},
        {"another filesystem mounted over it", true, "cover", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        testsupport::TempDir dir;
        auto drive = std::make_unique<TmpfsMount>(dir / "mnt/RAID", 1 << 20);
        SKIP_UNLESS_MOUNTED(*drive);
        const std::string path = (dir / "mnt/RAID").string();
        std::map<std::string, VolumeIdentity> recorded;
        const auto identity = volumeIdentityOf(path, platform::Volumes::system());
        ASSERT_TRUE(identity.has_value());
        EXPECT_EQ(identity->mountPoint, path);
        recorded[path] = *identity;

        std::unique_ptr<TmpfsMount> other;
        const std::string then = row.then;
        if (then == "unmount" || then == "move") drive->detach();
        if (then == "move") other = std::make_unique<TmpfsMount>(dir / "mnt/RAID1", 1 << 20);
        if (then == "cover") other = std::make_unique<TmpfsMount>(dir / "mnt/RAID", 1 << 20);
        ASSERT_TRUE(fs::is_directory(path));
        const auto gone = disconnectedDestinations({path, dir.path().string()}, recorded, platform::Volumes::system(), {});
        EXPECT_EQ(gone, row.disconnected ? std::vector<std::string>{path} : std::vector<std::string>{});
    }
}

// An ext4 image on a loop device, mounted at `where` on demand; each mount takes a loop device
// not in use, so a drive plugged in again gets another device number, as a USB drive does.
class Ext4Image {
public:
    Ext4Image(const fs::path& image, const fs::path& where) : image_(image), where_(where) {
        { std::ofstream make(image); }
        fs::resize_file(image, 16 * 1'048'576);
        fs::create_directories(where);
        made_ = testsupport::runTool({"mkfs.ext4", "-q", "-F", image.string()}, why_).has_value();
    }
    ~Ext4Image() {
        unmount();
        for (const std::string& device : devices_) testsupport::runTool({"losetup", "--detach", device}, why_);
    }
    Ext4Image(const Ext4Image&) = delete;
    Ext4Image& operator=(const Ext4Image&) = delete;

    // Attached to a fresh loop device (the earlier ones kept until the end) and mounted.
    bool mount() {
        if (!made_) return false;
        const auto attached = testsupport::runTool({"losetup", "--find", "--show", image_.string()}, why_);
        if (!attached) return false;
        devices_.push_back(attached->substr(0, attached->find('\n')));
        mounted_ = testsupport::runTool({"mount", "-t", "ext4", devices_.back(), where_.string()}, why_).has_value();
        return mounted_;
    }
    void unmount() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
        mounted_ = false;
    }
    const std::string& why() const { return why_; }

private:
    fs::path image_;
    fs::path where_;
    std::vector<std::string> devices_;
    bool made_ = false;
    bool mounted_ = false;
    std::string why_;
};

// A drive unmounted and mounted again at the same place on another loop device is the same drive
// (its UUID), whatever its device number; another drive mounted there is not.
TEST(DestinationVolumesTest, TheSameFilesystemMountedAgainOnAnotherDeviceIsTheSameDrive) {
    testsupport::TempDir dir;
    const fs::path place = dir / "media/SHUTTLE";
    Ext4Image drive(dir / "shuttle.img", place);
    if (!drive.mount()) GTEST_SKIP() << "an ext4 loop mount cannot be made here: " << drive.why();
    const std::string path = place.string();
    const auto recorded = volumeIdentityOf(path, platform::Volumes::system());
    ASSERT_TRUE(recorded.has_value());
    if (recorded->uuid == "?") GTEST_SKIP() << "the filesystem's UUID cannot be read here";
    const std::map<std::string, VolumeIdentity> records{{path, *recorded}};

    // Pulled and plugged in again: the first loop device stays taken, so it gets another.
    drive.unmount();
    ASSERT_TRUE(drive.mount()) << drive.why();
    const auto again = volumeIdentityOf(path, platform::Volumes::system());
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->device, recorded->device);
    EXPECT_EQ(again->uuid, recorded->uuid);
    EXPECT_TRUE(again->sameDrive(*recorded));
    EXPECT_EQ(disconnectedDestinations({path}, records, platform::Volumes::system(), {dir.path().string() + "/media"}),
              std::vector<std::string>{});

    // Another drive at the same place.
    drive.unmount();
    Ext4Image other(dir / "other.img", place);
    ASSERT_TRUE(other.mount()) << other.why();
    EXPECT_EQ(disconnectedDestinations({path}, records, platform::Volumes::system(), {}),
              std::vector<std::string>{path});
}

TEST(DestinationVolumesTest, SameDriveIsTheMountPointAndTheUUIDElseTheDevice) {
    struct Row {
        const char* what;
        VolumeIdentity now;
        bool same;
    };
    const VolumeIdentity was{2049, "/media/u/RAID", "1111-AAAA"};
    const VolumeIdentity wasNoUUID{2049, "/media/u/RAID", "?"};
    const std::vector<Row> rows = {
        {"the same in every way", {2049, "/media/u/RAID", "1111-AAAA"}, true},
        {"plugged in again: another device, the same UUID", {2065, "/media/u/RAID", "1111-AAAA"}, true},
        {"another drive given the same device number", {2049, "/media/u/RAID", "2222-BBBB"}, false},
        {"the same drive at another place", {2049, "/media/u/RAID1", "1111-AAAA"}, false},
        {"no UUID now: the device decides", {2049, "/media/u/RAID", "?"}, true},
        {"no UUID now, another device", {2065, "/media/u/RAID", "?"}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.now.sameDrive(was), row.same);
        EXPECT_EQ(was.sameDrive(row.now), row.same);
    }
    EXPECT_TRUE(wasNoUUID.sameDrive({2049, "/media/u/RAID", "1111-AAAA"}));
    EXPECT_FALSE(wasNoUUID.sameDrive({2065, "/media/u/RAID", "1111-AAAA"}));
}

TEST(DestinationVolumesTest, AnEmptyFolderWhereDrivesAreMountedIsNoDriveEvenUnrecorded) {
    testsupport::TempDir dir;
    const fs::path media = dir / "media/op";
    TmpfsMount card(media / "CARD", 1 << 20);
    SKIP_UNLESS_MOUNTED(card);
    fs::create_directories(media / "CARD/Footage");
    fs::create_directories(media / "GONE");  // what udisks left of a drive pulled out
    fs::create_directories(dir / "elsewhere");
    const std::vector<std::string> folders = {(dir / "media").string(), media.string()};
    struct Row {
        fs::path path;
        bool disconnected;
    };
    const std::vector<Row> rows = {
        {media / "CARD", false},     {media / "CARD/Footage", false}, {media / "GONE", true},
        {dir / "elsewhere", false},  {media, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path.string());
        const auto gone = disconnectedDestinations({row.path.string()}, {}, platform::Volumes::system(), folders);
        EXPECT_EQ(gone.size(), row.disconnected ? 1u : 0u);
    }
}

}  // namespace
}  // namespace tallyport
