// Runs under ThreadSanitizer
// The volume listing over a mount that never answers (its free-space query held in the seam, as
// a dead network share holds statfs): the listing still comes back, the other volumes with their
// figures and the stuck one unavailable, and asking again and again leaves one thread waiting on
// the stuck mount, not one per listing.
#include "Tallyport/media/VolumeInfo.h"

#include "platform/Examinations.h"
#include "tests/support/FakeVolumeTree.h"
#include "tests/support/Gate.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using namespace tallyport;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Gate;
using testsupport::mountLine;
using testsupport::TempDir;

namespace {

class StuckVolume : public ::testing::Test {
protected:
    StuckVolume() : fake_(dir_ / "system") {
        sources_.roots = fake_.roots();
        sources_.mediaFolders = {media().string()};
        sources_.examinations = &examinations_;
        // Long enough for a healthy folder on a loaded machine; only the first listing waits it.
        sources_.answerWithin = 1s;
        sources_.capacity = [this](const std::string& path) -> std::optional<platform::Capacity> {
            if (path.ends_with("/SHARE")) gate_.pass();
            return platform::Capacity{1'000'000, 4'000};
        };
    }
    ~StuckVolume() override {
        gate_.open();
        // The examinations capture this fixture: none may outlive it.
        EXPECT_TRUE(examinations_.waitUntilNoneOutstanding(60s));
    }

    fs::path media() const { return dir_ / "media"; }
    std::map<std::string, VolumeInfo> listed() {
        std::map<std::string, VolumeInfo> byName;
        for (const VolumeInfo& volume : VolumeInfo::detectAll(sources_)) byName[volume.name] = volume;
        return byName;
    }

    TempDir dir_;
    testsupport::FakeSystem fake_;
    platform::Examinations examinations_;
    VolumeListingSources sources_;
    Gate gate_;
};

TEST_F(StuckVolume, TheOthersAreListedAndTheStuckOneIsUnavailableWithOneThreadWhateverTheTicks) {
    fake_.setMountInfo("21 1 254:1 / / rw - ext4 /dev/vda1 rw\n" +
                       mountLine(30, "8:17", media() / "CARD", "exfat", "/dev/sdb1") +
                       mountLine(31, "0:61", media() / "SHARE", "nfs4", "server:/footage"));
    for (int tick = 0; tick < 5; ++tick) {
        auto volumes = listed();
        ASSERT_EQ(volumes.size(), 3u) << "tick " << tick;
        EXPECT_TRUE(volumes["CARD"].available);
        EXPECT_EQ(volumes["CARD"].freeBytes, 4'000);
        EXPECT_TRUE(volumes["/"].available);
        EXPECT_FALSE(volumes["SHARE"].available) << "tick " << tick;
        EXPECT_FALSE(volumes["SHARE"].freeBytes);
        EXPECT_EQ(volumes["SHARE"].path, (media() / "SHARE").string());
        // One examination stuck on the share, however often it is listed.
        EXPECT_EQ(examinations_.outstanding(), 1u) << "tick " << tick;
        EXPECT_EQ(gate_.entered(), 1) << "tick " << tick;
    }

    // The server answers again: the stuck examination returns, and the next listing asks afresh.
    gate_.open();
    ASSERT_TRUE(examinations_.waitUntilNoneOutstanding(60s));
    auto volumes = listed();
    EXPECT_TRUE(volumes["SHARE"].available);
    EXPECT_EQ(volumes["SHARE"].freeBytes, 4'000);
    EXPECT_EQ(gate_.entered(), 2);
}

TEST_F(StuckVolume, AnotherMediumMountedWhereOneIsStuckIsExaminedOnItsOwn) {
    fake_.setMountInfo("21 1 254:1 / / rw - ext4 /dev/vda1 rw\n" +
                       mountLine(31, "0:61", media() / "SHARE", "nfs4", "server:/footage"));
    EXPECT_FALSE(listed()["SHARE"].available);
    // Lazily unmounted and mounted again (another device): the old examination is still stuck,
    // the new mount gets one of its own, and the old one is not started again.
    fake_.setMountInfo("21 1 254:1 / / rw - ext4 /dev/vda1 rw\n" +
                       mountLine(32, "0:62", media() / "SHARE", "nfs4", "server:/footage"));
    EXPECT_FALSE(listed()["SHARE"].available);
    EXPECT_FALSE(listed()["SHARE"].available);
    EXPECT_EQ(examinations_.outstanding(), 2u);
    EXPECT_EQ(gate_.entered(), 2);
}

TEST(Examinations, WorkReportsWhetherItAnsweredAndAKeyOutStartsNothing) {
    platform::Examinations examinations;
    Gate gate;
    std::atomic<int> quick{0};
    auto first = examinations.runAll({{"held", [&] { gate.pass(); }}, {"quick", [&] { ++quick; }}}, 200ms);
    EXPECT_EQ(first, (std::vector<bool>{false, true}));
    auto second = examinations.runAll({{"held", [&] { gate.pass(); }}, {"quick", [&] { ++quick; }}}, 10s);
    EXPECT_EQ(second, (std::vector<bool>{false, true}));
    EXPECT_EQ(quick.load(), 2);
    EXPECT_EQ(gate.entered(), 1);
    gate.open();
    ASSERT_TRUE(examinations.waitUntilNoneOutstanding(60s));
    EXPECT_EQ(examinations.runAll({{"held", [&] { gate.pass(); }}}, 60s), std::vector<bool>{true});
}

}  // namespace
