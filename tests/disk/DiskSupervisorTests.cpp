// Runs under ThreadSanitizer
#include "Tallyport/disk/DiskSupervisor.h"

#include "Tallyport/core/Tokens.h"
#include "platform/Fd.h"
#include "platform/Process.h"
#include "tests/support/HoldingPassthrough.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tallyport {
namespace {

using namespace std::chrono_literals;

// What a watch's looks saw, for the test's thread to wait on.
struct LookLog {
    std::mutex mutex;
    std::condition_variable changed;
    int looks = 0;
    bool sawSilence = false;
    std::thread::id lastThread;
    bool holdNext = false;  // the next look waits until `release`
    bool holding = false;

    void looked(bool silent) {
        std::unique_lock lock(mutex);
        ++looks;
        sawSilence = sawSilence || silent;
        lastThread = std::this_thread::get_id();
        if (holdNext) {
            holdNext = false;
            holding = true;
            changed.notify_all();
            changed.wait(lock, [this] { return !holding; });
        }
        changed.notify_all();
    }
    template <typename Predicate>
    void waitUntil(Predicate ready) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return ready(*this); });
    }
    void release() {
        std::lock_guard lock(mutex);
        holding = false;
        changed.notify_all();
    }
};

// A call of `disk` that waits, on a thread of its own, until `answer` is set.
struct WaitingCall {
    std::mutex mutex;
    std::condition_variable changed;
    bool answered = false;
    std::jthread thread;

    explicit WaitingCall(const std::shared_ptr<Disk>& disk)
        : thread([this, disk] {
              const auto call = Disk::call(disk);
              std::unique_lock lock(mutex);
              changed.wait(lock, [this] { return answered; });
          }) {}
    ~WaitingCall() { answer(); }
    void answer() {
        std::lock_guard lock(mutex);
        answered = true;
        changed.notify_all();
    }
};

TEST(DiskSupervisor, AWatchIsWokenByASilenceAndByATokenWithoutPolling) {
    const auto disk = std::make_shared<Disk>();
    auto log = std::make_shared<LookLog>();
    auto watch = DiskSupervisor::shared().watch({disk}, 30ms, [] { return std::chrono::milliseconds(1h); },
                                                [disk, log] { log->looked(disk->silence(Disk::Clock::now()) >= 30ms); });
    log->waitUntil([](const LookLog& l) { return l.looks >= 1; });  // the first look, at once

    // No event, no look: the watch sleeps until a call waits long enough to matter.
    {
        WaitingCall call(disk);
        log->waitUntil([](const LookLog& l) { return l.sawSilence; });
    }

    // A token's change wakes it too (a cancel shortens the bound it waits for).
    int before = 0;
    {
        std::lock_guard lock(log->mutex);
        before = log->looks;
    }
    tokenChanges().wakeAll();
    log->waitUntil([before](const LookLog& l) { return l.looks > before; });
}

// Short calls one after another on an idle disk (a resume's many small files) run no look each:
// a call's beginning only brings the next look forward to that call's first moment.
TEST(DiskSupervisor, ShortCallsOneAfterAnotherRunNoLookOfTheirOwn) {
    const auto disk = std::make_shared<Disk>();
    auto log = std::make_shared<LookLog>();
    auto watch = DiskSupervisor::shared().watch(
        {disk}, std::chrono::milliseconds(1h), [] { return std::chrono::milliseconds(1h); },
        [log] { log->looked(false); });
    log->waitUntil([](const LookLog& l) { return l.looks >= 1; });  // the first look, at once
    for (int i = 0; i < 200; ++i) {
        const auto call = Disk::call(disk);
        std::this_thread::yield();
    }
    // A token's change looks once more: every call's beginning has been told by then.
    tokenChanges().wakeAll();
    log->waitUntil([](const LookLog& l) { return l.looks >= 2; });
    watch.end();
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->looks, 3) << "the first look, the token's and the last one as the watch ends";
}

TEST(DiskSupervisor, EndingAWatchWaitsForItsRunningLookThenLooksOnceMoreOnTheEndingThread) {
    const auto disk = std::make_shared<Disk>();
    auto log = std::make_shared<LookLog>();
    {
        std::lock_guard lock(log->mutex);
        log->holdNext = true;
    }
    auto watch = DiskSupervisor::shared().watch({disk}, 30ms, [] { return std::chrono::milliseconds(1h); },
                                                [log] { log->looked(false); });
    log->waitUntil([](const LookLog& l) { return l.holding; });

    std::atomic<bool> ended = false;
    std::jthread ender([&] {
        watch.end();
        ended = true;
    });
    // The end waits for the held look; once released, the last look runs on the ending thread.
    std::this_thread::yield();
    EXPECT_FALSE(ended.load());
    log->release();
    const auto enderId = ender.get_id();
    ender.join();
    EXPECT_TRUE(ended.load());
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->looks, 2);
    EXPECT_EQ(log->lastThread, enderId);
}

// One call of `disk` that waits, on a thread working for the disk, for a child started there until
// the test ends it.
struct CallWaitingForAChild {
    platform::Process child;
    std::mutex mutex;
    std::condition_variable started;
    bool running = false;
    std::jthread thread;

    CallWaitingForAChild(const std::shared_ptr<Disk>& disk, std::vector<std::string> argv)
        : child([&] {
              platform::ProcessOptions options;
              options.program = argv.front();
              options.arguments.assign(argv.begin() + 1, argv.end());
              return options;
          }()),
          thread([this, disk] {
              const Disk::OnThisThread working(disk.get());
              const platform::DiskCall call;
              if (!child.start()) return;
              {
                  const platform::DiskChild forTheDisk(child.pid());
                  {
                      std::lock_guard lock(mutex);
                      running = true;
                  }
                  started.notify_all();
                  (void)child.wait();
              }
          }) {
        std::unique_lock lock(mutex);
        started.wait(lock, [this] { return running; });
    }
    ~CallWaitingForAChild() {
        child.terminate();
        thread.join();
    }
};

TEST(DiskSupervisor, AChildThatKeepsWorkingKeepsItsDiskAnsweringThroughOneLongCall) {
    const auto busy = std::make_shared<Disk>();
    const auto idle = std::make_shared<Disk>();
    // One call each, for as long as the test: a child that keeps reading, and one that waits.
    CallWaitingForAChild reading(busy, {"/bin/dd", "if=/dev/zero", "of=/dev/null", "bs=4096", "count=100000000000"});
    CallWaitingForAChild waiting(idle, {"/bin/sleep", "600"});

    std::mutex mutex;
    std::condition_variable changed;
    bool idleGivenUp = false;
    const auto wake = idle->wakeWhenGivenUp([&] {
        std::lock_guard lock(mutex);
        idleGivenUp = true;
        changed.notify_all();
    });
    static constexpr auto bound = 1500ms;
    auto watch = DiskSupervisor::shared().watch({busy, idle}, 100ms, [] { return std::chrono::milliseconds(bound); },
                                                [busy, idle] {
                                                    for (const auto& disk : {busy, idle})
                                                        if (disk->silentFor(bound, Disk::Clock::now()))
                                                            disk->giveUp("silent");
                                                });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return idleGivenUp; });
    }
    // The idle disk's call waited the bound; the busy one's as long, but its child kept working.
    EXPECT_FALSE(busy->givenUp());
    watch.end();
}

#ifdef TP_HOLDING_PASSTHROUGH

// What shows a child at work is any call of its tree that completes, not only bytes moved: a child
// that only looks up names on a disk that answers each lookup slowly keeps that disk answering,
// while one held in a single call of its disk, and one whose only motion is a wait that time ends,
// do not.
TEST(DiskSupervisor, ACallOfAChildsTreeThatCompletesKeepsItsDiskAnswering) {
    if (!std::filesystem::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    testsupport::TempDir root;
    const auto slowFlag = root / "slow", heldFlag = root / "held";
    testsupport::writeFile(slowFlag, "");
    testsupport::writeFile(heldFlag, "");
    testsupport::HoldingPassthrough slow(root / "slow-backing", root / "slow-disk", slowFlag, {"--slow-ms", "200"});
    testsupport::HoldingPassthrough held(root / "held-backing", root / "held-disk", heldFlag,
                                         {"--hold", "getattr", "--match", "name"});
    if (!slow.mounted() || !held.mounted()) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here";

    const auto looking = std::make_shared<Disk>();
    const auto stuck = std::make_shared<Disk>();
    const auto sleeping = std::make_shared<Disk>();
    {
        // Lookups one after another, each answered after 200 ms; no byte read or written.
        CallWaitingForAChild lookups(
            looking, {"/bin/sh", "-c", "while :; do test -e \"$0/name\"; done", (root / "slow-disk").string()});
        // One lookup that is never answered.
        CallWaitingForAChild holding(stuck, {"/bin/sh", "-c", "test -e \"$0/name\"", (root / "held-disk").string()});
        // Let go before the child is ended: a call its disk's server took ends only with an answer.
        struct LetGo {
            std::filesystem::path flag;
            ~LetGo() { std::filesystem::remove(flag); }
        } const letGo{heldFlag};
        ASSERT_TRUE(held.waitUntilHeld("getattr", "name"));
        // A wait of 50 ms, again and again.
        CallWaitingForAChild waiting(sleeping, {"/usr/bin/perl", "-e", "select(undef, undef, undef, 0.05) while 1"});

        std::mutex mutex;
        std::condition_variable changed;
        int givenUp = 0;
        std::vector<WakeList::Registration> wakes;
        for (const auto& disk : {stuck, sleeping}) {
            wakes.push_back(disk->wakeWhenGivenUp([&] {
                std::lock_guard lock(mutex);
                ++givenUp;
                changed.notify_all();
            }));
        }
        static constexpr auto bound = 2000ms;
        auto watch = DiskSupervisor::shared().watch(
            {looking, stuck, sleeping}, 100ms, [] { return std::chrono::milliseconds(bound); },
            [looking, stuck, sleeping] {
                for (const auto& disk : {looking, stuck, sleeping})
                    if (disk->silentFor(bound, Disk::Clock::now())) disk->giveUp("silent");
            });
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return givenUp == 2; });
        }
        // Each waited the bound; the looking one as long, but its child's calls kept returning.
        EXPECT_FALSE(looking->givenUp());
        watch.end();
    }
}

#endif  // TP_HOLDING_PASSTHROUGH

}  // namespace
}  // namespace tallyport
