// The volume listing on a fake mount table whose mount points are real folders.
#include "Tallyport/media/VolumeInfo.h"

#include "tests/support/FakeVolumeTree.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

using namespace tallyport;
namespace fs = std::filesystem;
using testsupport::mountLine;
using testsupport::TempDir;

namespace {

// Checks which mounts the volume listing reports, in what order and with what free space. The
// fixture points the listing's sources at a fake system and at media folders inside a temporary
// folder, and replaces the free-space query with a function whose answer follows from the path.
// Tests that need mounts set the table first and then call detectAll. The last test leaves the
// fixture aside and lists the volumes of the machine it runs on.
class VolumeListing : public ::testing::Test {
protected:
    VolumeListing() : fake_(dir_ / "system") {
        sources_.roots = fake_.roots();
        // The last folder is the parent of the first, and the second ends in a slash: neither may
        // make a volume appear twice or go missing.
        sources_.mediaFolders = {(dir_ / "media" / "op").string(), (dir_ / "run" / "media" / "op").string() + "/",
                                 (dir_ / "media").string()};
        sources_.capacity = [](const std::string& path) -> std::optional<platform::Capacity> {
            if (path.ends_with("/Slow")) return std::nullopt;
            // The free space is the length of the path asked about, so a figure shows which path
            // was queried: "/" gives 1.
            return platform::Capacity{1'000'000, static_cast<std::int64_t>(path.size())};
        };
    }

    std::vector<std::string> names(const std::vector<VolumeInfo>& volumes) {
        std::vector<std::string> out;
        for (const auto& v : volumes) out.push_back(v.name);
        return out;
    }

    TempDir dir_;
    testsupport::FakeSystem fake_;
    VolumeListingSources sources_;
};

TEST_F(VolumeListing, ListsTheTopmostMountsInTheMediaFoldersAndTheStartUpVolume) {
    const fs::path media = dir_ / "media";
    fs::create_directories(media / "op" / "Old");  // left behind by an unmount: no volume
    testsupport::writeFile(media / "op" / "notes.txt", "a file bound over a file");
    // Row 31 lies inside another mount, row 35 sits on a plain file and row 37 is outside the
    // media folders, so none of these is expected. Rows 30 and 38 share one path and count as one
    // volume.
    fake_.setMountInfo("21 1 254:1 / / rw - ext4 /dev/vda1 rw\n" +
                       mountLine(30, "8:17", media / "op" / "CARD", "exfat", "/dev/sdb1") +
                       mountLine(31, "8:18", media / "op" / "CARD" / "PRIVATE", "exfat", "/dev/sdb2") +
                       mountLine(32, "8:33", dir_ / "run" / "media" / "op" / "Backup", "ext4", "/dev/sdc1") +
                       mountLine(33, "8:49", media / "USB", "vfat", "/dev/sdd1") +
                       mountLine(34, "8:65", media / "op" / ".hidden", "vfat", "/dev/sde1") +
                       mountLine(35, "8:33", media / "op" / "notes.txt", "ext4", "/dev/sdc1", false) +
                       mountLine(36, "8:81", media / "op" / "Pulled", "vfat", "/dev/sdf1", false) +
                       mountLine(37, "0:50", dir_ / "elsewhere" / "Disk", "ext4", "/dev/sdg1") +
                       mountLine(38, "8:97", media / "op" / "CARD", "exfat", "/dev/sdh1") +
                       mountLine(39, "8:113", media / "op" / "Slow", "nfs", "server:/slow"));

    const auto volumes = VolumeInfo::detectAll(sources_);
    // Scalar order: "." before "/" before upper case before lower case.
    EXPECT_EQ(names(volumes), (std::vector<std::string>{".hidden", "/", "Backup", "CARD", "Slow", "USB"}));
    for (const auto& v : volumes) {
        EXPECT_EQ(v.id, v.path);
        if (v.name == "/") {
            EXPECT_EQ(v.path, "/");
        } else {
            EXPECT_EQ(fs::path(v.path).filename(), v.name);
        }
        // Slow stays in the list without a figure: a query that gives no answer costs a volume its
        // free space, not its place.
        if (v.name == "Slow") EXPECT_FALSE(v.freeBytes);
        else EXPECT_EQ(v.freeBytes, static_cast<std::int64_t>(v.path.size())) << v.path;
    }
    EXPECT_EQ(volumes[3].path, (media / "op" / "CARD").string());
}

// Sorting goes by the composed form, yet names come back as they were mounted. In the third case
// the composed scalar is U+00E9 (233), above f (102); sorted by its plain e (101) the name would
// land before f.
TEST_F(VolumeListing, OrdersNamesByScalarsAfterComposition) {
    const fs::path media = dir_ / "media";
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> expected;
    } cases[] = {
        {{"b", "A"}, {"A", "b"}},
        {{"a", "B"}, {"B", "a"}},
        // A decomposed "é" sorts as the composed one: after "f", not between "e" and "f".
        {{"e\xCC\x81", "f", "e"}, {"e", "f", "e\xCC\x81"}},
        {{"\xC3\xA9z", "\xC3\xA9", "ez"}, {"ez", "\xC3\xA9", "\xC3\xA9z"}},
    };
    // Runs on across the cases, so the ten mounts get the ids 30 to 39 with none repeated.
    int n = 0;
    for (const auto& c : cases) {
        std::string table;
        for (const auto& name : c.names) table += mountLine(30 + n++, "8:1", media / name, "vfat", "/dev/sdb1");
        fake_.setMountInfo(table);
        EXPECT_EQ(names(VolumeInfo::detectAll(sources_)), c.expected);
        for (const auto& name : c.names) fs::remove(media / name);
    }
}

TEST_F(VolumeListing, VolumesAreTheSameByPathAlone) {
    const VolumeInfo a{"/media/op/CARD", "CARD", "/media/op/CARD", 10};
    const VolumeInfo b{"/media/op/CARD", "CARD", "/media/op/CARD", std::nullopt};
    const VolumeInfo c{"/media/op/CARD2", "CARD2", "/media/op/CARD2", 10};
    EXPECT_EQ(a, b);
    // Equal values must hash alike, or the set below could keep both a and b.
    EXPECT_EQ(std::hash<VolumeInfo>()(a), std::hash<VolumeInfo>()(b));
    EXPECT_NE(a, c);
    const std::unordered_set<VolumeInfo> set{a, b, c};
    EXPECT_EQ(set.size(), 2u);
}

// No mount table is set here, and the result lacks even the start-up volume.
TEST_F(VolumeListing, AnUnreadableMountTableListsNothing) {
    EXPECT_TRUE(VolumeInfo::detectAll(sources_).empty());
}

TEST(VolumeListingOnThisSystem, ListsTheStartUpVolumeWithItsFreeSpace) {
    const auto volumes = VolumeInfo::detectAll();
    const auto root = std::find_if(volumes.begin(), volumes.end(), [](const VolumeInfo& v) { return v.path == "/"; });
    ASSERT_NE(root, volumes.end());
    EXPECT_EQ(root->name, "/");
    ASSERT_TRUE(root->freeBytes);
    // Zero is allowed, as a full disk is still a valid answer.
    EXPECT_GE(*root->freeBytes, 0);
}

}  // namespace
