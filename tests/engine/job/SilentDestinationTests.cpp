// Runs under ThreadSanitizer
// A destination whose disk stops answering (a FUSE or network server gone quiet in the middle of a
// write) is given up after a bounded silence: the job ends, the other destinations complete with
// their documents, and nothing waits for the call that never returns.
#include "Tallyport/engine/job/OffloadRunner.h"
#include "platform/Process.h"
#include "platform/Settings.h"
#include "tests/engine/job/JobTestSupport.h"
#include "tests/support/HoldingPassthrough.h"
#include "tests/support/TestMounts.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace jobtest;

// Holds every copy write under one folder inside the write call until released, as a disk whose
// server stopped answering would; other writes go through.
class WriteHold {
public:
    explicit WriteHold(fs::path folder) : state_(std::make_shared<State>()) { state_->folder = folder.string() + "/"; }
    ~WriteHold() { releaseAndWait(); }

    FanOutIO io() const {
        FanOutIO io = FanOutIO::system();
        auto base = io.write;
        io.write = [state = state_, base](int fd, std::span<const std::uint8_t> chunk, const std::string& path) {
            if (path.rfind(state->folder, 0) == 0) {
                std::unique_lock lock(state->mutex);
                ++state->entered;
                state->changed.notify_all();
                state->changed.wait(lock, [&] { return state->released; });
                ++state->returned;
                state->changed.notify_all();
            }
            base(fd, chunk, path);
        };
        return io;
    }

    bool entered() const {
        std::lock_guard lock(state_->mutex);
        return state_->entered > 0;
    }

    // Lets the held writes go and waits until every one has returned, so that no writer left
    // behind outlives the test's folders.
    void releaseAndWait() {
        std::unique_lock lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
        state_->changed.wait_for(lock, 60s, [&] { return state_->returned == state_->entered; });
    }

private:
    struct State {
        std::string folder;
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        int entered = 0;
        int returned = 0;
    };
    std::shared_ptr<State> state_;
};

class SilentDestination : public WithMainLoop {
protected:
    void SetUp() override {
        platform::Settings::shared().setInteger("tallyport_chunk_size_mb", 1);
        platform::Settings::shared().setInteger("tallyport_ram_limit_mb", 0);
        card = root / "card";
        destA = root / "A";
        fs::create_directories(destA);
        writeFile(card / "A001.MOV", patternBytes(3'500'000, 1));
        writeFile(card / "A002.MOV", patternBytes(200'000, 2));
        writeFile(card / "CLIP/A003.MOV", patternBytes(50'000, 3));
    }

    JobRequest request(const fs::path& destB) const {
        JobRequest r;
        r.sources = {card.string()};
        r.destinations = {destA.string(), destB.string()};
        r.folderNameOverride = "Job";
        r.retryFailedFiles = true;
        return r;
    }

    static const DestinationResult& resultFor(const OffloadRunner& r, const fs::path& dest) {
        for (const auto& result : r.state().lastResults)
            if (result.destRoot == dest.string()) return result;
        static const DestinationResult none;
        ADD_FAILURE() << "no result for " << dest;
        return none;
    }

    void expectComplete(const OffloadRunner& r) const {
        const auto& a = resultFor(r, destA);
        EXPECT_TRUE(a.csvPath && fs::exists(*a.csvPath));
        EXPECT_TRUE(a.htmlPath && fs::exists(*a.htmlPath));
        EXPECT_TRUE(a.pdfPath && fs::exists(*a.pdfPath));
        EXPECT_FALSE(a.notAnswering);
    }

    TempDir root;
    fs::path card, destA;
};

// The silent disk is on a tmpfs: a block device's own count of sectors written would tell of the
// other destination's writes on the same disk.
TEST_F(SilentDestination, ADiskSilentTooLongIsLeftAndTheOthersComplete) {
    const fs::path destB = root / "B";
    testsupport::TmpfsMount disk(destB, 256 << 20);
    SKIP_UNLESS_MOUNTED(disk);
    WriteHold hold(destB);
    auto runner = OffloadRunner::create(loop);
    runner->setPlaysSoundAndNotifies(false);
    runner->setFanOutIO(hold.io());
    runner->setDestinationSilence(300ms, 300ms);
    runner->start(request(destB));
    ASSERT_TRUE(runner->state().isRunning);
    ASSERT_TRUE(runUntil([&] { return !runner->state().isRunning; }));

    const auto& s = runner->state();
    EXPECT_EQ(s.lastOutcome, TransferOutcome::partialFailure) << s.statusText;
    EXPECT_EQ(copiesIn(destA / "Job"), filesBelow(card));
    expectComplete(*runner);
    const auto& b = resultFor(*runner, destB);
    EXPECT_TRUE(b.notAnswering);
    EXPECT_EQ(b.outcome(), DestinationOutcome::failed);
    EXPECT_EQ(b.okCount, 0);
    EXPECT_GE(b.failCount, 1);
    EXPECT_TRUE(hasLineContaining(s.activityLines, "Destinația nu a răspuns timp de 300 ms: " + destB.string()));
    // Not retried, and nothing more was asked of it: no documents, no row after the header.
    EXPECT_FALSE(hasLineContaining(s.activityLines, "Reîncercare automată"));
    EXPECT_TRUE(namesIn(destB / "Job", "offload_report_", ".html").empty());
    for (const auto& live : s.destinationStates) {
        if (live.destRoot == destB.string()) {
            EXPECT_FALSE(live.available);
        }
    }
    hold.releaseAndWait();
}

TEST_F(SilentDestination, ACancelEndsTheJobWhileADiskHoldsAWrite) {
    const fs::path destB = root / "B";
    testsupport::TmpfsMount disk(destB, 256 << 20);
    SKIP_UNLESS_MOUNTED(disk);
    // The answering destination is in memory too: after the cancel its every call (its documents'
    // flushes above all) must answer within the bound, which a disk shared with other work may
    // not do.
    testsupport::TmpfsMount memoryA(destA, 256 << 20);
    SKIP_UNLESS_MOUNTED(memoryA);
    WriteHold hold(destB);
    auto runner = OffloadRunner::create(loop);
    runner->setPlaysSoundAndNotifies(false);
    runner->setFanOutIO(hold.io());
    // Silence alone would not give it up within the test: only the cancel does, once the held
    // write has waited 2 s after it.
    runner->setDestinationSilence(std::chrono::hours(1), 2s);
    runner->start(request(destB));
    ASSERT_TRUE(runUntil([&] { return hold.entered(); }));
    runner->cancel();
    ASSERT_TRUE(runUntil([&] { return !runner->state().isRunning; }));

    const auto& s = runner->state();
    EXPECT_EQ(s.lastOutcome, TransferOutcome::cancelled) << s.statusText;
    expectComplete(*runner);
    EXPECT_EQ(resultFor(*runner, destA).outcome(), DestinationOutcome::cancelled);
    EXPECT_TRUE(resultFor(*runner, destB).notAnswering);
    EXPECT_EQ(resultFor(*runner, destB).outcome(), DestinationOutcome::failed);
    EXPECT_TRUE(hasLineContaining(s.activityLines, "Destinația nu a răspuns după anulare: " + destB.string()));
    hold.releaseAndWait();
}

#if defined(TP_OFFLOAD_DRIVER) && defined(TP_HOLDING_PASSTHROUGH)

using testsupport::HoldingPassthrough;

TEST(SilentDestinationDriver, SigintEndsAJobWhoseDiskStoppedAnsweringAndTheOtherIsDocumented) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    platform::Settings::shared().setInteger("tallyport_chunk_size_mb", 1);
    platform::Settings::shared().setInteger("tallyport_ram_limit_mb", 0);
    TempDir root;
    const fs::path card = root / "card", destA = root / "A", backing = root / "backing", mnt = root / "fuse",
                   flag = root / "hold";
    fs::create_directories(destA);
    writeFile(card / "A001.MOV", patternBytes(6'000'000, 1));
    for (int i = 2; i <= 6; ++i) writeFile(card / ("A00" + std::to_string(i) + ".MOV"), patternBytes(100'000, i));
    writeFile(flag, "");
    HoldingPassthrough fuse(backing, mnt, flag);
    if (!fuse.mounted()) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << fuse.error();

    // The leak check at a sanitized driver's exit stops every thread, and the one left in the FUSE
    // write cannot be stopped: it would hold the exit. (The job's end never waits for it.) The
    // silence after a cancel is borne 2 seconds instead of 10: the end comes from the cancel either
    // way, and the test need not sit out the rest.
    const char* asan = std::getenv("ASAN_OPTIONS");
    DriverChild driver({"--source", card.string(), "--dest", destA.string(), "--dest", mnt.string(), "--no-resume",
                        "--folder-name", "Job"},
                       {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"},
                        {"TALLYPORT_TEST_SILENCE_MS", "120000,2000"}});
    // The copy to the FUSE disk waits in its write (a writer not yet in its write when the cancel
    // comes stops before it, and the disk is never held; a thread merely passing through another
    // call of the disk is not enough).
    ASSERT_TRUE(fuse.waitUntilHeld("write", ".tppart")) << driver.standardOutput();
    ASSERT_EQ(::kill(driver.pid(), SIGINT), 0);
    // The job ends and tells its result while the write is still held: the FUSE disk is given up.
    const bool ended = driver.waitForStandardOutput(driverResultLineStart(mnt.string() + "/Job"));
    // A thread inside a FUSE request the server holds cannot be ended, not even by the process's
    // exit: the process is reaped once the server answers.
    fs::remove(flag);
    ASSERT_TRUE(ended) << "the job did not end after the cancel: " << driver.standardOutput();
    ASSERT_TRUE(driver.exitsWithin(60s));
    const auto result = driver.finish();
    EXPECT_EQ(result.exitStatus, 4) << driver.standardOutput();
    EXPECT_TRUE(saysGivenUp(driver.standardOutput(), mnt.string() + "/Job")) << driver.standardOutput();
    EXPECT_NE(driver.standardOutput().find("Destinația nu a răspuns după anulare: " + mnt.string()),
              std::string::npos)
        << driver.standardOutput();
    // The healthy destination has every document of a cancelled job.
    EXPECT_EQ(namesIn(destA / "Job", "offload_report_", ".csv").size(), 1u);
    EXPECT_EQ(namesIn(destA / "Job", "offload_report_", ".html").size(), 1u);
    EXPECT_EQ(namesIn(destA / "Job", "offload_report_", ".pdf").size(), 1u);
    EXPECT_FALSE(fs::exists(destA / "Job/.A001.MOV.tppart"));
    EXPECT_TRUE(namesIn(backing / "Job", "offload_report_", ".html").empty());
}

// A resume whose copies on one disk stop answering while they are read again (each read ahead of
// its file's turn, which also stands for the look at the copy's name): that disk is given up after
// the bound, and the other destination's copies are verified in place and documented.
TEST(SilentDestinationDriver, AResumeWhoseCopiesStopAnsweringWhileReadAgainLeavesThatDisk) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    TempDir root;
    const fs::path card = root / "card", destA = root / "A", backing = root / "backing", mnt = root / "fuse",
                   flag = root / "hold";
    fs::create_directories(destA);
    for (int i = 1; i <= 6; ++i) writeFile(card / ("A00" + std::to_string(i) + ".MOV"), patternBytes(100'000, i));
    HoldingPassthrough fuse(backing, mnt, flag, {"--hold", "read", "--match", "/Job/A00"});
    if (!fuse.mounted()) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << fuse.error();
    const auto first = runDriver({"--source", card.string(), "--dest", destA.string(), "--dest", mnt.string(),
                                  "--no-resume", "--folder-name", "Job"});
    ASSERT_EQ(first.exitStatus, 0) << first.standardOutput << first.standardError;

    writeFile(flag, "");
    const char* asan = std::getenv("ASAN_OPTIONS");
    DriverChild driver({"--source", card.string(), "--dest", destA.string(), "--dest", mnt.string(), "--resume",
                        "--folder-name", "Job"},
                       {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"},
                        {"TALLYPORT_TEST_SILENCE_MS", "3000,2000"}});
    ASSERT_TRUE(fuse.waitUntilHeld("read", "/Job/A00")) << driver.standardOutput();
    const bool ended = driver.waitForStandardOutput(driverResultLineStart(mnt.string() + "/Job"));
    fs::remove(flag);
    ASSERT_TRUE(ended) << "the resume did not end without the silent disk: " << driver.standardOutput();
    ASSERT_TRUE(driver.exitsWithin(60s));
    const auto result = driver.finish();
    EXPECT_EQ(result.exitStatus, 2) << driver.standardOutput();
    EXPECT_TRUE(saysGivenUp(driver.standardOutput(), mnt.string() + "/Job")) << driver.standardOutput();
    EXPECT_NE(driver.standardOutput().find("Destinația nu a răspuns timp de 3 secunde"), std::string::npos)
        << driver.standardOutput();
    EXPECT_NE(driver.standardOutput().find(destA.string() + "/Job: Verificat (0 OK, 6 verificate pe loc"), std::string::npos)
        << driver.standardOutput();
    EXPECT_EQ(namesIn(destA / "Job", "offload_report_", ".pdf").size(), 2u);
}

#endif  // TP_OFFLOAD_DRIVER && TP_HOLDING_PASSTHROUGH

}  // namespace
