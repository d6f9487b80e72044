// Whether a destination still reaches the drive it was added on, over real mounts made in the
// tests' private mount namespace: a drive unmounted with its folder left behind, mounted
// elsewhere, replaced by another at the same point, and the empty folders of media folders.
#include "Tallyport/engine/preparation/DestinationVolumes.h"

#include "tests/support/TestMounts.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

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
