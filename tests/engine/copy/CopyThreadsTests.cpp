// Runs under ThreadSanitizer
#include "Tallyport/engine/copy/CopyThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tallyport {
namespace {

// A gate the jobs wait at until it is opened.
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

// Writers wait for one another through their file's reader: a job must never wait for another to
// end before it starts. Each job here waits until all of them run at once, which only ends when
// every one got a thread of its own.
TEST(CopyThreads, EveryJobStartsAtOnceEvenWhileTheOthersWait) {
    constexpr int jobs = 12;
    std::atomic<int> ended{0};
    {
        CopyThreads pool;
        for (int round = 0; round < 3; ++round) {
            Gate roundGate;
            for (int i = 0; i < jobs; ++i) {
                pool.run([&roundGate, &ended] {
                    roundGate.arriveAndWait();
                    ended.fetch_add(1);
                });
            }
            roundGate.waitForArrivals(jobs);
            roundGate.openIt();
            while (ended.load() < (round + 1) * jobs) std::this_thread::yield();
            // Threads are kept for the next round; a round never needs more than it runs at once
            // plus those still finishing the last one.
            EXPECT_LE(pool.threadCount(), static_cast<std::size_t>(2 * jobs));
        }
        // The pool ends with every job ended and its threads joined.
    }
    EXPECT_EQ(ended.load(), 3 * jobs);
}

}  // namespace
}  // namespace tallyport
