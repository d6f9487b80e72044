// Runs under ThreadSanitizer
// The disks of the volumes a window looks at: a look waits for its disk's answer by the disk's
// rule (silent for the bound), never by a fixed time; one held look per disk however often it is
// asked about; a volume mounted at two paths is one disk.
#include "Tallyport/disk/VolumeDisks.h"

#include "tests/support/FakeVolumeTree.h"
#include "tests/support/Gate.h"
#include "tests/support/HoldingPassthrough.h"
#include "tests/support/TestMounts.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tallyport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::Gate;

class VolumeDiskLooks : public ::testing::Test {
protected:
    VolumeDiskLooks() {
        fake_.setMountInfo("21 1 254:1 / / rw - ext4 /dev/vda1 rw\n" +
                           testsupport::mountLine(30, "8:17", dir_ / "media/CARD", "exfat", "/dev/sdb1") +
                           testsupport::mountLine(31, "0:61", dir_ / "media/SHARE", "nfs4", "server:/footage") +
                           // The share seen a second time, as a bind mount shows it.
                           testsupport::mountLine(32, "0:61", dir_ / "edit/SHARE", "nfs4", "server:/footage") +
                           testsupport::mountLine(33, "8:33", dir_ / "media/SHARE/inner", "ext4", "/dev/sdc1"));
    }
    ~VolumeDiskLooks() override {
        gate_.open();
        // The looks capture this fixture: none may outlive it.
        EXPECT_TRUE(disks_.waitUntilNoLookOut(60s));
    }
    std::shared_ptr<Disk> disk(const std::string& path) { return disks_.diskOf((dir_ / path).string()); }

    testsupport::TempDir dir_;
    testsupport::FakeSystem fake_{dir_ / "system"};
    VolumeDisks disks_{diskNotAnsweringAfter, fake_.roots()};
    Gate gate_;
};

TEST_F(VolumeDiskLooks, AVolumeIsKnownByTheDeviceOfItsMountNotByItsPath) {
    struct Row {
        const char* a;
        const char* b;
        bool same;
    };
    for (const Row& row : {
             Row{"media/SHARE", "edit/SHARE", true},  // one volume, two mount points
             Row{"media/SHARE/DAY1/A001", "edit/SHARE/x/../DAY2", true},
             Row{"media/SHARE/", "media/SHARE/./clips", true},
             Row{"media/SHARE", "media/SHARE/inner", false},  // a mount inside another
             Row{"media/SHARE/inner/A", "media/CARD/A", false},
             Row{"media/SHAREX", "media/CARD", false},  // below "/", not the share
             Row{"media/SHAREX", "elsewhere", true},
         }) {
        EXPECT_EQ(disk(row.a) == disk(row.b), row.same) << row.a << " / " << row.b;
    }
    EXPECT_EQ(disk("media/SHARE"), disks_.disk(makedev(0, 61)));
}

TEST_F(VolumeDiskLooks, AHeldLookIsNotAnsweringItsDiskStartsNoOtherAndTheOthersAnswer) {
    std::atomic<int> quick{0};
    std::atomic<int> again{0};
    WakeList::Registration told = disks_.whenAnsweredAgain([&] { ++again; });
    const auto ask = [&] {
        return disks_.lookAll({{disk("media/SHARE"), [this] { gate_.pass(); }},
                               {disk("media/CARD"), [&] { ++quick; }},
                               {disk("edit/SHARE"), [&] { ++quick; }}});
    };
    // The held look reads as not answering by the disk's rule; the same volume by its other path
    // is not asked while it is out; the card answers.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(ask(), (std::vector<bool>{false, true, false})) << "round " << round;
        EXPECT_EQ(gate_.entered(), 1) << "round " << round;
        EXPECT_EQ(disks_.looksOut(), 1u) << "round " << round;
    }
    EXPECT_EQ(quick.load(), 3);
    EXPECT_EQ(again.load(), 0);

    gate_.open();
    ASSERT_TRUE(disks_.waitUntilNoLookOut(60s));
    EXPECT_EQ(again.load(), 1);
    EXPECT_EQ(ask(), (std::vector<bool>{true, true, true}));
    EXPECT_EQ(quick.load(), 5);
    EXPECT_EQ(again.load(), 1);
}

// A call that waits past the moment a job would tell its disk as not answering is slow, not
// silent: its asker is told the look is still out (being checked), and gets its answer when it
// comes, the bound being far off. The call is let go only once that was told.
TEST_F(VolumeDiskLooks, ALookWaitedOnPastTheToldMomentIsBeingCheckedAndStillAnswered) {
    VolumeDisks disks(1h, fake_.roots());
    std::vector<std::size_t> waiting;
    std::atomic<int> calls{0};  // counted by both disks' threads
    const auto answered = disks.lookAll(
        {{disks.diskOf((dir_ / "media/CARD").string()),
          [&] {
              for (int i = 0; i < 3; ++i) {
                  const platform::DiskCall call;
                  if (i == 1) gate_.pass();
                  ++calls;
              }
          }},
         {disks.diskOf((dir_ / "media/SHARE").string()), [&] { ++calls; }}},
        {}, VolumeDisks::Patience::untilNotAnswering, {}, [&](std::size_t look) {
            waiting.push_back(look);
            gate_.open();
        });
    EXPECT_EQ(answered, (std::vector<bool>{true, true}));
    EXPECT_EQ(waiting, std::vector<std::size_t>{0});
    EXPECT_EQ(calls.load(), 4);
}

TEST_F(VolumeDiskLooks, AnAskerThatStopsReturnsAtOnceAndStartsNothingMore) {
    std::stop_source stop;
    std::vector<bool> answered;
    std::jthread asker([&] {
        answered = disks_.lookAll(
            {{disk("media/SHARE"), [this] { gate_.pass(); }}, {disk("edit/SHARE"), [this] { gate_.pass(); }}},
            stop.get_token());
    });
    ASSERT_TRUE(gate_.waitUntilEntered(1));
    stop.request_stop();
    asker.join();
    EXPECT_EQ(answered, (std::vector<bool>{false, false}));
    gate_.open();
    ASSERT_TRUE(disks_.waitUntilNoLookOut(60s));
    EXPECT_EQ(gate_.entered(), 1);
}

// A share mounted again and again takes a new device number each time: the disks of the mounts
// gone are forgotten (and with them the threads they ran) as soon as nobody holds them, however
// many mounts a session sees; one whose look is still out is kept until it returns; a volume that
// stays mounted keeps its disk.
TEST_F(VolumeDiskLooks, TheDisksOfMountsGoneAreForgottenOnceNothingWaitsOnThem) {
    const std::string stays = "21 1 254:1 / / rw - ext4 /dev/vda1 rw\n" +
                              testsupport::mountLine(30, "8:17", dir_ / "media/CARD", "exfat", "/dev/sdb1");
    const std::shared_ptr<Disk> card = disk("media/CARD");
    // A disk's thread lets go of it just after its look has returned: the table is read again
    // until what is kept comes down to `count`.
    const auto keptComesTo = [this](std::size_t count) {
        for (int i = 0; i < 3000; ++i) {
            disks_.forgetMountsGone();
            if (disks_.disksKept() == count) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    std::vector<std::weak_ptr<Disk>> gone;
    for (int mount = 0; mount < 50; ++mount) {
        fake_.setMountInfo(stays + testsupport::mountLine(40 + mount, "0:" + std::to_string(100 + mount),
                                                          dir_ / "media/SHARE", "fuse.sshfs", "server:/footage"));
        const std::shared_ptr<Disk> share = disk("media/SHARE/DAY1");
        EXPECT_EQ(disks_.lookAll({{share, [] {}}}), std::vector<bool>{true});
        gone.push_back(share);
    }
    // The card's alone.
    fake_.setMountInfo(stays);
    EXPECT_TRUE(keptComesTo(1)) << disks_.disksKept();
    for (const auto& share : gone) EXPECT_TRUE(share.expired());
    EXPECT_EQ(disk("media/CARD"), card);

    // A look held on a mount that went keeps its disk until it returns.
    fake_.setMountInfo(stays + testsupport::mountLine(99, "0:200", dir_ / "media/SHARE", "nfs4", "server:/footage"));
    std::weak_ptr<Disk> held = disk("media/SHARE");
    EXPECT_EQ(
        disks_.lookAll({{held.lock(), [this] { gate_.pass(); }}}, {}, VolumeDisks::Patience::untilNotAnswering, 50ms),
        std::vector<bool>{false});
    ASSERT_TRUE(gate_.waitUntilEntered(1));
    fake_.setMountInfo(stays);
    disks_.forgetMountsGone();
    EXPECT_FALSE(held.expired());
    EXPECT_EQ(disks_.disksKept(), 2u);
    gate_.open();
    ASSERT_TRUE(disks_.waitUntilNoLookOut(60s));
    EXPECT_TRUE(keptComesTo(1)) << disks_.disksKept();
    EXPECT_TRUE(held.expired());
}

#ifdef TP_HOLDING_PASSTHROUGH
// A real disk that stops answering, mounted at a second path: looks through either path are
// looks of one disk, and the held one is the only call waiting on it.
TEST(VolumeDiskMounts, AHeldDiskSeenAtTwoPathsHoldsOneLook) {
    testsupport::TempDir dir;
    const fs::path flag = dir / "hold";
    testsupport::HoldingPassthrough held(dir / "backing", dir / "media/NAS", flag, {"--hold", "getattr,statfs"});
    if (!held.mounted()) GTEST_SKIP() << "no FUSE disk: " << held.error();
    testsupport::BindMount second(dir / "media/NAS", dir / "edit/NAS");
    if (!second.mounted()) GTEST_SKIP() << "no bind mount: " << second.error();
    VolumeDisks disks{diskNotAnsweringAfter};
    const std::string first = (dir / "media/NAS").string();
    const std::string other = (dir / "edit/NAS").string();
    ASSERT_EQ(disks.diskOf(first), disks.diskOf(other));

    const auto look = [&](const std::string& path) {
        return disks.lookAll({{disks.diskOf(path), [path] {
                                   const platform::DiskCall call;
                                   struct stat info {};
                                   (void)::stat(path.c_str(), &info);
                               }}});
    };
    testsupport::writeFile(flag, "");
    EXPECT_EQ(look(first), std::vector<bool>{false});
    ASSERT_TRUE(held.waitUntilHeld("getattr"));
    EXPECT_EQ(look(other), std::vector<bool>{false});
    EXPECT_EQ(look(first), std::vector<bool>{false});
    EXPECT_EQ(disks.looksOut(), 1u);

    fs::remove(flag);
    ASSERT_TRUE(disks.waitUntilNoLookOut(60s));
    EXPECT_EQ(look(other), std::vector<bool>{true});
}
#endif  // TP_HOLDING_PASSTHROUGH

}  // namespace
