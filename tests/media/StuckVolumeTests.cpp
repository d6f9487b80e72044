// Runs under ThreadSanitizer
// The volume listing over a mount that never answers (its free-space query held in the seam, as
// a dead network share holds statfs): the listing still comes back, the other volumes with their
// figures and the stuck one unavailable, and asking again and again leaves one thread waiting on
// the stuck mount, not one per listing, until its disk answers again.
#include "Tallyport/media/VolumeInfo.h"

#include "Tallyport/disk/VolumeDisks.h"
#include "tests/support/FakeVolumeTree.h"
#include "tests/support/Gate.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <stop_token>
#include <string>
#include <thread>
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
        sources_.disks = &disks_;
        sources_.capacity = [this](const std::string& path) -> std::optional<platform::Capacity> {
            if (path.ends_with("/SHARE")) gate_.pass();
            return platform::Capacity{1'000'000, 4'000};
        };
    }
    ~StuckVolume() override {
        gate_.open();
        // The looks capture this fixture: none may outlive it.
        EXPECT_TRUE(disks_.waitUntilNoLookOut(60s));
    }

    fs::path media() const { return dir_ / "media"; }
    std::map<std::string, VolumeInfo> listed() {
        std::map<std::string, VolumeInfo> byName;
        for (const VolumeInfo& volume : VolumeInfo::detectAll(sources_)) byName[volume.name] = volume;
        return byName;
    }

    TempDir dir_;
    testsupport::FakeSystem fake_;
    // A bound of a few seconds, not the job's minutes: only the first listing waits for it.
    VolumeDisks disks_{diskNotAnsweringAfter};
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
        // One look stuck on the share, however often it is listed.
        EXPECT_EQ(disks_.looksOut(), 1u) << "tick " << tick;
        EXPECT_EQ(gate_.entered(), 1) << "tick " << tick;
    }

    // The server answers again: the stuck look returns, and the next listing asks afresh.
    gate_.open();
    ASSERT_TRUE(disks_.waitUntilNoLookOut(60s));
    auto volumes = listed();
    EXPECT_TRUE(volumes["SHARE"].available);
    EXPECT_EQ(volumes["SHARE"].freeBytes, 4'000);
    EXPECT_EQ(gate_.entered(), 2);
}

// A window that closes stops its listing: the listing returns at once, however long its disks
// would be waited for (here an hour), and leaves the stuck look to end alone.
TEST_F(StuckVolume, AListingAskedToStopReturnsWithoutWaitingForTheStuckMount) {
    fake_.setMountInfo("21 1 254:1 / / rw - ext4 /dev/vda1 rw\n" +
                       mountLine(31, "0:61", media() / "SHARE", "nfs4", "server:/footage"));
    VolumeDisks patient(std::chrono::hours(1));
    VolumeListingSources sources = sources_;
    sources.disks = &patient;
    std::stop_source stop;
    std::vector<VolumeInfo> volumes;
    std::thread listing([&] { volumes = VolumeInfo::detectAll(sources, stop.get_token()); });
    ASSERT_TRUE(gate_.waitUntilEntered());
    stop.request_stop();
    listing.join();
    for (const VolumeInfo& volume : volumes) {
        if (volume.name == "SHARE") {
            EXPECT_FALSE(volume.available);
        }
    }
    // The stuck look is left out (the start-up volume's may not have returned yet either).
    EXPECT_GE(patient.looksOut(), 1u);
    gate_.open();
    EXPECT_TRUE(patient.waitUntilNoLookOut(60s));
}

TEST_F(StuckVolume, AnotherMediumMountedWhereOneIsStuckIsLookedAtOnItsOwn) {
    fake_.setMountInfo("21 1 254:1 / / rw - ext4 /dev/vda1 rw\n" +
                       mountLine(31, "0:61", media() / "SHARE", "nfs4", "server:/footage"));
    EXPECT_FALSE(listed()["SHARE"].available);
    // Lazily unmounted and mounted again (another device): the old look is still stuck, the new
    // mount's disk gets one of its own, and the old one is not started again.
    fake_.setMountInfo("21 1 254:1 / / rw - ext4 /dev/vda1 rw\n" +
                       mountLine(32, "0:62", media() / "SHARE", "nfs4", "server:/footage"));
    EXPECT_FALSE(listed()["SHARE"].available);
    EXPECT_FALSE(listed()["SHARE"].available);
    EXPECT_EQ(disks_.looksOut(), 2u);
    EXPECT_EQ(gate_.entered(), 2);
}

}  // namespace
