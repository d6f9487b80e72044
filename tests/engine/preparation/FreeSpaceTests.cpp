/*
 * Checks how a destination is judged too small: the bytes its files need plus a margin are set
 * against the bytes free. Most tests hand spaceShortfall a reader made by fixedFree, so the
 * figures come from a map and no disk has to be filled. The tmpfs test leaves the reader out,
 * which makes the check ask the mounted volume itself. Where an expectation depends on rounding to
 * whole allocation units, unitOf reads the unit from the filesystem under test instead of assuming
 * one.
 */
#include "Tallyport/engine/preparation/FreeSpace.h"

#include "tests/support/TestMounts.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <filesystem>
#include <map>
#include <regex>

namespace fs = std::filesystem;
using namespace tallyport;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Paths are matched as exact strings, so "/a/" and "/a" are different keys. A path absent from the
// map gives nullopt, which plays a volume whose free space cannot be read.
FreeBytesReader fixedFree(std::map<std::string, std::int64_t> figures) {
    return [figures = std::move(figures)](const std::string& path) -> std::optional<std::int64_t> {
        auto it = figures.find(path);
        if (it == figures.end()) return std::nullopt;
        return it->second;
    };
}

// The allocation unit of the filesystem holding `path`.
std::int64_t unitOf(const fs::path& path) {
    // Zeroed because EXPECT_EQ records a failure and carries on: a failed statvfs then gives 0
    // rather than garbage.
    struct statvfs info {};
    EXPECT_EQ(::statvfs(path.c_str(), &info), 0);
    return static_cast<std::int64_t>(info.f_frsize ? info.f_frsize : info.f_bsize);
}

std::vector<FileEntry> filesOfSizes(std::initializer_list<std::int64_t> sizes) {
    std::vector<FileEntry> files;
    int n = 0;
    for (auto size : sizes) {
        const std::string rel = "CLIP" + std::to_string(n++) + ".MOV";
        files.push_back(FileEntry{"/card/" + rel, rel, size, 0});
    }
    return files;
}

TEST(FreeSpace, MarginMeetsAtTenThousandMebibytes) {
    // The margin is the larger of 100 MiB and one percent of the need, rounded down. The two meet
    // at 10,485,760,000 bytes; 99 bytes more still give 104,857,600, and the hundredth adds one.
    struct Case {
        std::int64_t needed, margin;
    } cases[] = {
        {0, 104'857'600},
        {10'485'759'999, 104'857'600},
        {10'485'760'000, 104'857'600},
        {10'485'760'099, 104'857'600},
        {10'485'760'100, 104'857'601},
        {20'000'000'000, 200'000'000},
    };
    for (const auto& c : cases) EXPECT_EQ(spaceMargin(c.needed), c.margin) << c.needed;
}

TEST(FreeSpace, FallsShortBelowNeededPlusMarginAndPassesAtEquality) {
    // Having exactly need plus margin free is enough. For 10,485,759,999 bytes that is
    // 10,485,759,999 + 104,857,600 = 10,590,617,599, and one byte less is short. With no files the
    // margin alone must still be free.
    struct Case {
        std::int64_t fileSize;  // one file, or none for -1
        std::int64_t free;
        bool short_;
    } cases[] = {
        {-1, 104'857'599, true},
        {-1, 104'857'600, false},
        {10'485'759'999, 10'590'617'598, true},
        {10'485'759'999, 10'590'617'599, false},
        {10'485'760'000, 10'590'617'599, true},
        {10'485'760'000, 10'590'617'600, false},
        {20'000'000'000, 20'199'999'999, true},
        {20'000'000'000, 20'200'000'000, false},
        {1, 0, true},
    };
    for (const auto& c : cases) {
        const auto files = c.fileSize < 0 ? std::vector<FileEntry>{} : filesOfSizes({c.fileSize});
        auto shortfall = spaceShortfall({"/dest"}, files, "Job", false, fixedFree({{"/dest", c.free}}));
        EXPECT_EQ(shortfall.has_value(), c.short_) << c.fileSize << " with " << c.free << " free";
        if (shortfall) {
            EXPECT_EQ(shortfall->destination, "/dest");
            EXPECT_EQ(shortfall->needed, c.fileSize < 0 ? 0 : c.fileSize);
            EXPECT_EQ(shortfall->free, c.free);
        }
    }
}

TEST(FreeSpace, ReportsOnlyTheFirstShortDestinationAndSkipsUnknownOnes) {
    const auto files = filesOfSizes({1000, 2000});
    // "/unknown" has no figure and is passed over, "/roomy" fits, and "/a/" is the first that
    // falls short. "/b" has even less room but is not the one reported, so list order decides, not
    // severity.
    auto shortfall = spaceShortfall({"/unknown", "/roomy", "/a/", "/b"}, files, "Job", false,
                                    fixedFree({{"/roomy", 1'000'000'000}, {"/a/", 10}, {"/b", 5}}));
    ASSERT_TRUE(shortfall);
    EXPECT_EQ(shortfall->destination, "/a/");
    EXPECT_EQ(shortfall->needed, 3000);
    EXPECT_EQ(shortfall->free, 10);
    // The shape of a random (version 4) UUID in upper case. The same question asked again below
    // must get a new id, so an id names one report and not one destination.
    EXPECT_TRUE(std::regex_match(shortfall->id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << shortfall->id;
    auto again = spaceShortfall({"/a/"}, files, "Job", false, fixedFree({{"/a/", 10}}));
    EXPECT_NE(again->id, shortfall->id);

    EXPECT_FALSE(spaceShortfall({}, files, "Job", false, fixedFree({})));
    EXPECT_FALSE(spaceShortfall({"/unknown"}, files, "Job", false, fixedFree({})));
}

TEST(FreeSpace, CountsCopiesAlreadyThereOnlyWhenResuming) {
    TempDir dir;
    const std::string dest = (dir / "dest").string();
    std::vector<FileEntry> files{
        {"/card/DCIM/A.MOV", "DCIM/A.MOV", 100, 0},  // a full copy is there
        {"/card/DCIM/B.MOV", "DCIM/B.MOV", 200, 0},  // its copy is one byte short
        {"/card/DCIM/C.MOV", "DCIM/C.MOV", 300, 0},  // no copy
    };
    writeFile(dir / "dest/Job/DCIM/A.MOV", std::string(100, 'a'));
    writeFile(dir / "dest/Job/DCIM/B.MOV", std::string(199, 'b'));
    auto neededWith = [&](const std::string& folder, bool resuming) {
        // Zero bytes free forces a shortfall whatever is counted, since the margin alone cannot be
        // met. That makes the need readable in each case; -1 would mean that no shortfall came
        // back.
        auto shortfall = spaceShortfall({dest}, files, folder, resuming, fixedFree({{dest, 0}}));
        return shortfall ? shortfall->needed : -1;
    };
    // Each file takes at least one allocation unit of the volume.
    const std::int64_t unit = std::max<std::int64_t>(unitOf(dest), 300);
    // With a unit of 4096, resuming needs 8192 bytes: A is complete and drops out, while B counts
    // in full although 199 of its 200 bytes are there. A fresh copy, or another job folder, needs
    // 12,288.
    EXPECT_EQ(neededWith("Job", true), 2 * unit);
    EXPECT_EQ(neededWith("Job", false), 3 * unit);
    EXPECT_EQ(neededWith("Other", true), 3 * unit);
}

TEST(FreeSpace, ALinkInTheJobFolderIsNotACopyAlreadyThere) {
    // The file pass copies over a link again, so its room must be counted, whatever the link
    // points to.
    TempDir dir;
    const std::string dest = (dir / "dest").string();
    const std::vector<FileEntry> files{{"/card/A.MOV", "A.MOV", 100, 0}, {"/card/B.MOV", "B.MOV", 200, 0}};
    writeFile(dir / "elsewhere/A.MOV", std::string(100, 'a'));
    writeFile(dir / "dest/Job/B.MOV", std::string(200, 'b'));
    // The link's target has exactly the 100 bytes expected of A.MOV, so a size check that followed
    // links would take it for a finished copy. B.MOV, a regular file of the right size, is the one
    // left out of the need.
    fs::create_symlink(dir / "elsewhere/A.MOV", dir / "dest/Job/A.MOV");
    const auto shortfall = spaceShortfall({dest}, files, "Job", true, fixedFree({{dest, 0}}));
    ASSERT_TRUE(shortfall);
    EXPECT_EQ(shortfall->needed, std::max<std::int64_t>(unitOf(dest), 100));
}

// Many small files take whole allocation units each (clusters of 4 KiB on a tmpfs, and far larger
// on an exFAT card), and two destinations on one disk draw on its one free space: both are
// counted against what the disk really has.
TEST(FreeSpace, CountsWholeAllocationUnitsAndAddsUpDestinationsOnOneDisk) {
    TempDir dir;
    constexpr std::int64_t mib = 1 << 20;
    // The 100 MiB margin leaves at most 3 MiB for files. One 2 MiB clip therefore fits and two do
    // not.
    testsupport::TmpfsMount disk(dir / "disk", 104'857'600 + 3 * mib);
    SKIP_UNLESS_MOUNTED(disk);
    const std::int64_t unit = unitOf(dir / "disk");
    ASSERT_GE(unit, 4096);

    // 1,300 files of 1,000 bytes: 1.3 MB of bytes, but 1,300 units of the disk.
    std::vector<FileEntry> small;
    for (int i = 0; i < 1300; ++i) small.push_back(FileEntry{"/card/" + std::to_string(i), std::to_string(i), 1000, 0});
    const std::string one = (dir / "disk").string();
    // Counted as plain bytes the files would fit in the 3 MiB, being 1,300,000. In units of 4096
    // they take 5,324,800 and do not.
    const auto shortfall = spaceShortfall({one}, small, "Job", false);
    ASSERT_TRUE(shortfall);
    EXPECT_EQ(shortfall->needed, 1300 * unit);
    EXPECT_EQ(shortfall->margin, 104'857'600);
    // The window asks the same need of the same disk: its sizes rounded by the unit it reads there.
    const auto capacity = VolumeCapacity::of(one);
    ASSERT_TRUE(capacity);
    EXPECT_EQ(capacity->unit, unit);
    const SpaceNeed need = spaceNeed(std::vector<std::int64_t>(1300, 1000), capacity->unit);
    EXPECT_EQ(need.bytes, shortfall->needed);
    EXPECT_EQ(need.margin, shortfall->margin);
    EXPECT_EQ(need.total(), 1300 * unit + 104'857'600);
    // Each size is rounded up by itself before the sum: an empty file takes no unit, 1 and 4096
    // take one, and 4097 takes two.
    EXPECT_EQ(spaceNeed({0, 1, 4096, 4097}, 4096).bytes, 0 + 4096 + 4096 + 8192);
    EXPECT_EQ(spaceNeedOfRounded(20'000'000'000).total(), 20'200'000'000);

    // Two folders of the one disk: each would fit alone, not both.
    fs::create_directories(dir / "disk/a");
    fs::create_directories(dir / "disk/b");
    const std::vector<FileEntry> clip{{"/card/A.MOV", "A.MOV", 2 * mib, 0}};
    const std::string a = (dir / "disk/a").string(), b = (dir / "disk/b").string();
    EXPECT_FALSE(spaceShortfall({a}, clip, "Job", false));
    EXPECT_FALSE(spaceShortfall({b}, clip, "Job", false));
    const auto both = spaceShortfall({a, b}, clip, "Job", false);
    ASSERT_TRUE(both);
    // The destination that tips the disk over is named, and its need is the sum for the disk so
    // far, not its own 2 MiB.
    EXPECT_EQ(both->destination, b);
    EXPECT_EQ(both->needed, 4 * mib);
    // Another disk beside them counts on its own.
    EXPECT_FALSE(spaceShortfall({a, dir.path().string()}, clip, "Job", false));
}

TEST(FreeSpace, ReadsTheRealVolume) {
    TempDir dir;
    auto capacity = VolumeCapacity::of(dir.path().string());
    ASSERT_TRUE(capacity);
    EXPECT_GT(capacity->total, 0);
    EXPECT_GE(capacity->free, 0);
    EXPECT_LE(capacity->free, capacity->total);
    auto free = freeBytes(dir.path().string());
    ASSERT_TRUE(free);
    EXPECT_GE(*free, 0);
    // A path that does not exist gives an empty result rather than zero, so it cannot be mistaken
    // for a full disk.
    EXPECT_FALSE(VolumeCapacity::of((dir / "missing").string()));
    EXPECT_FALSE(freeBytes((dir / "missing").string()));
    EXPECT_EQ(jobFolderPath("/media/d/", "Job"), "/media/d/Job");
    EXPECT_EQ(jobFolderPath("/media/d", "Job"), "/media/d/Job");
}

}  // namespace
