// Runs under ThreadSanitizer
#include "Tallyport/disk/Disk.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tallyport {
namespace {

using namespace std::chrono_literals;

// A gate the pieces wait at until it is opened.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    bool open = false;

    void arriveAndWait() {
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    void waitForArrivals(int count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return arrived >= count; });
    }
    void openIt() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// The system's id of the calling thread.
pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether the thread `id` of this process still exists.
bool threadExists(pid_t id) { return std::filesystem::exists("/proc/self/task/" + std::to_string(id)); }

// Waits (up to a minute) until none of `ids` exists any more.
bool allEnded(const std::vector<pid_t>& ids) {
    for (int i = 0; i < 6000; ++i) {
        if (std::none_of(ids.begin(), ids.end(), threadExists)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Writers wait for one another through their file's reader: a piece must never wait for another to
// end before it starts. Each piece here waits until all of them run at once, which only ends when
// every one got a thread. Once warm, the disk starts no thread for rounds that need no more.
TEST(DiskThreads, EveryPieceStartsAtOnceAndAWarmDiskStartsNoThread) {
    constexpr int pieces = 12;
    auto disk = std::make_shared<Disk>();
    std::atomic<int> ended{0};
    for (int round = 0; round < 3; ++round) {
        Gate gate;
        std::vector<Disk::Ticket> tickets;
        for (int i = 0; i < pieces; ++i)
            tickets.push_back(disk->start([&gate, &ended] {
                gate.arriveAndWait();
                ended.fetch_add(1);
            }));
        gate.waitForArrivals(pieces);
        gate.openIt();
        for (const bool ran : Disk::Ticket::waitAll(tickets)) EXPECT_TRUE(ran);
        EXPECT_EQ(ended.load(), (round + 1) * pieces);
        EXPECT_EQ(disk->threadsStarted(), static_cast<std::size_t>(pieces)) << "round " << round;
    }
    // One piece after another, as a job's looks and documents come: the same thread each time.
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(Disk::runWatched(disk, [] {}));
    EXPECT_EQ(disk->threadsStarted(), static_cast<std::size_t>(pieces));
}

// A piece stuck in a call of a disk given up: its waiter goes on at once, the piece keeps what it
// holds and counts as left behind until it returns, the disk runs nothing more, and another disk's
// pieces go on as before.
TEST(DiskThreads, APieceLeftBehindKeepsWhatItHoldsAndTheDiskRunsNothingMore) {
    auto disk = std::make_shared<Disk>();
    auto other = std::make_shared<Disk>();
    auto held = std::make_shared<int>(7);
    Gate gate;
    const Disk::Ticket stuck = disk->start([&gate, held] { gate.arriveAndWait(); }, true);
    gate.waitForArrivals(1);
    EXPECT_FALSE(stuck.settled());
    disk->giveUp("test");
    EXPECT_FALSE(stuck.wait());
    EXPECT_GT(held.use_count(), 1) << "the piece left behind let go of what it holds";
    EXPECT_FALSE(Disk::waitForWorkLeftBehind(0ms));

    bool ranAfter = false;
    EXPECT_FALSE(Disk::runWatched(disk, [&ranAfter] { ranAfter = true; }));
    EXPECT_FALSE(ranAfter) << "a disk given up started a piece";
    bool ranElsewhere = false;
    EXPECT_TRUE(Disk::runWatched(other, [&ranElsewhere] { ranElsewhere = true; }));
    EXPECT_TRUE(ranElsewhere);

    gate.openIt();
    EXPECT_TRUE(Disk::waitForWorkLeftBehind(60s));
    EXPECT_EQ(held.use_count(), 1) << "the piece returned but kept what it held";
}

// What is kept for when a disk answers (a hold to let go, a context to close): on a disk that
// answers it runs as any piece; on one given up it waits for the last piece left behind and runs on
// that piece's thread once its call returns, never on the caller's; with nothing left behind it
// runs on a thread of the disk's own, counted as work left behind until it ends.
TEST(DiskThreads, WorkForWhenTheDiskAnswersComesAfterEveryPieceLeftBehind) {
    {
        auto answering = std::make_shared<Disk>();
        std::promise<pid_t> ranOn;
        answering->whenAnswered([&ranOn] { ranOn.set_value(threadId()); });
        EXPECT_NE(ranOn.get_future().get(), threadId());
    }
    {
        auto disk = std::make_shared<Disk>();
        Gate first, second;
        std::atomic<pid_t> lastStuck{0};
        const auto a = disk->start([&] { first.arriveAndWait(); }, true);
        const auto b = disk->start(
            [&] {
                second.arriveAndWait();
                lastStuck = threadId();
            },
            true);
        first.waitForArrivals(1);
        second.waitForArrivals(1);
        disk->giveUp("test");
        EXPECT_FALSE(a.wait());
        EXPECT_FALSE(b.wait());
        std::promise<pid_t> ranOn;
        auto ran = ranOn.get_future();
        disk->whenAnswered([&ranOn] { ranOn.set_value(threadId()); });
        first.openIt();
        EXPECT_EQ(ran.wait_for(200ms), std::future_status::timeout) << "it ran while a piece was still left behind";
        second.openIt();
        const pid_t ranThere = ran.get();
        EXPECT_EQ(ranThere, lastStuck.load()) << "it ran elsewhere than on the last piece left behind";
        EXPECT_TRUE(Disk::waitForWorkLeftBehind(60s));
    }
    {
        auto disk = std::make_shared<Disk>();
        disk->giveUp("test");
        Gate gate;
        std::atomic<pid_t> ranOn{0};
        disk->whenAnswered([&] {
            ranOn = threadId();
            gate.arriveAndWait();
        });
        gate.waitForArrivals(1);
        EXPECT_NE(ranOn.load(), threadId());
        EXPECT_FALSE(Disk::waitForWorkLeftBehind(0ms)) << "it was not counted as work left behind";
        std::weak_ptr<Disk> gone = disk;
        disk.reset();
        EXPECT_FALSE(gone.expired()) << "it ran without holding its disk";
        gate.openIt();
        EXPECT_TRUE(Disk::waitForWorkLeftBehind(60s));
    }
}

// Idle threads hold nothing of the disk: they end with it, joined where the last holder lets go,
// and on their own where the last holder is one of the disk's own pieces.
TEST(DiskThreads, IdleThreadsEndWithTheDisk) {
    for (const bool lastHeldByAPiece : {false, true}) {
        SCOPED_TRACE(lastHeldByAPiece ? "last held by a piece" : "last held by the caller");
        auto disk = std::make_shared<Disk>();
        Gate gate;
        std::mutex mutex;
        std::vector<pid_t> ids;
        const auto noteThread = [&] {
            std::lock_guard lock(mutex);
            ids.push_back(threadId());
        };
        std::vector<Disk::Ticket> tickets;
        for (int i = 0; i < 4; ++i)
            tickets.push_back(disk->start([&] {
                noteThread();
                gate.arriveAndWait();
            }));
        gate.waitForArrivals(4);
        std::weak_ptr<Disk> gone = disk;
        Gate last;
        Disk::Ticket holding;
        if (lastHeldByAPiece)
            holding = disk->start([&, keep = disk] {
                noteThread();
                last.arriveAndWait();
            });
        if (lastHeldByAPiece) last.waitForArrivals(1);
        gate.openIt();
        for (const bool ran : Disk::Ticket::waitAll(tickets)) EXPECT_TRUE(ran);
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(ids.size(), lastHeldByAPiece ? 5u : 4u);
            EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), threadExists))
                << "an idle thread ended with its disk alive";
        }
        disk.reset();
        if (lastHeldByAPiece) {
            EXPECT_FALSE(gone.expired()) << "a running piece holds its disk";
            last.openIt();
            EXPECT_TRUE(holding.wait());
        }
        EXPECT_TRUE(gone.expired());
        std::lock_guard lock(mutex);
        EXPECT_TRUE(allEnded(ids));
    }
}

// A give-up that comes as a piece lets go of what it held, after its work returned: the piece is
// counted as left behind (letting go may wait on the disk) and counted back once it has let go, so
// what waits for the disk's answer runs and the process's count of work left behind comes back to
// none; the ticket says the work ran, as it did. First the moment forced, then give-ups aimed near
// the end of pieces over many rounds.
Gate* heldAtLettingGo = nullptr;
void holdAtLettingGo(Disk::ThreadPoint point) {
    if (point == Disk::ThreadPoint::lettingGo && heldAtLettingGo) heldAtLettingGo->arriveAndWait();
}

TEST(DiskThreads, AGiveUpWhileAPieceLetsGoLosesNoReleaseAndItsTicketSaysItRan) {
    {
        Gate gate;
        heldAtLettingGo = &gate;
        Disk::setThreadPointHook(holdAtLettingGo);
        auto disk = std::make_shared<Disk>();
        const auto ticket = disk->start([] {}, true);
        gate.waitForArrivals(1);
        disk->giveUp("test");
        std::promise<void> released;
        disk->whenAnswered([&released] { released.set_value(); });
        EXPECT_TRUE(ticket.wait()) << "the ticket of a piece whose work returned says it was left behind";
        EXPECT_FALSE(Disk::waitForWorkLeftBehind(0ms)) << "letting go was not counted as left behind";
        gate.openIt();
        EXPECT_EQ(released.get_future().wait_for(60s), std::future_status::ready)
            << "what waited for the disk's answer never ran";
        EXPECT_TRUE(Disk::waitForWorkLeftBehind(60s));
        Disk::setThreadPointHook(nullptr);
        heldAtLettingGo = nullptr;
    }
    constexpr int rounds = 400;
    for (int round = 0; round < rounds; ++round) {
        auto disk = std::make_shared<Disk>();
        std::atomic<bool> returned{false};
        const auto ticket = disk->start([&returned] { returned = true; }, true);
        while (!returned.load()) std::this_thread::yield();
        disk->giveUp("test");
        std::promise<void> released;
        disk->whenAnswered([&released] { released.set_value(); });
        ASSERT_EQ(released.get_future().wait_for(60s), std::future_status::ready) << "round " << round;
        // Given up before or after its work returned, as it came: either answer is true then.
        (void)ticket.wait();
        ASSERT_TRUE(Disk::waitForWorkLeftBehind(60s)) << "round " << round;
    }
}

}  // namespace
}  // namespace tallyport
