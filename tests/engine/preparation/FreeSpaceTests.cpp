#include "Tallyport/engine/preparation/FreeSpace.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>

namespace fs = std::filesystem;
using namespace tallyport;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

FreeBytesReader fixedFree(std::map<std::string, std::int64_t> figures) {
    return [figures = std::move(figures)](const std::string& path) -> std::optional<std::int64_t> {
        auto it = figures.find(path);
        if (it == figures.end()) return std::nullopt;
        return it->second;
    };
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
    auto shortfall = spaceShortfall({"/unknown", "/roomy", "/a/", "/b"}, files, "Job", false,
                                    fixedFree({{"/roomy", 1'000'000'000}, {"/a/", 10}, {"/b", 5}}));
    ASSERT_TRUE(shortfall);
    EXPECT_EQ(shortfall->destination, "/a/");
    EXPECT_EQ(shortfall->needed, 3000);
    EXPECT_EQ(shortfall->free, 10);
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
        auto shortfall = spaceShortfall({dest}, files, folder, resuming, fixedFree({{dest, 0}}));
        return shortfall ? shortfall->needed : -1;
    };
    EXPECT_EQ(neededWith("Job", true), 500);
    EXPECT_EQ(neededWith("Job", false), 600);
    EXPECT_EQ(neededWith("Other", true), 600);
}

TEST(FreeSpace, ALinkInTheJobFolderIsNotACopyAlreadyThere) {
    // The file pass copies over a link again, so its room must be counted, whatever the link
    // points to.
    TempDir dir;
    const std::string dest = (dir / "dest").string();
    const std::vector<FileEntry> files{{"/card/A.MOV", "A.MOV", 100, 0}, {"/card/B.MOV", "B.MOV", 200, 0}};
    writeFile(dir / "elsewhere/A.MOV", std::string(100, 'a'));
    writeFile(dir / "dest/Job/B.MOV", std::string(200, 'b'));
    fs::create_symlink(dir / "elsewhere/A.MOV", dir / "dest/Job/A.MOV");
    const auto shortfall = spaceShortfall({dest}, files, "Job", true, fixedFree({{dest, 0}}));
    ASSERT_TRUE(shortfall);
    EXPECT_EQ(shortfall->needed, 100);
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
    EXPECT_FALSE(VolumeCapacity::of((dir / "missing").string()));
    EXPECT_FALSE(freeBytes((dir / "missing").string()));
    EXPECT_EQ(jobFolderPath("/media/d/", "Job"), "/media/d/Job");
    EXPECT_EQ(jobFolderPath("/media/d", "Job"), "/media/d/Job");
}

}  // namespace
