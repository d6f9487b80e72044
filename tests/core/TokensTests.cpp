// Runs under ThreadSanitizer
#include "Tallyport/core/Tokens.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace tallyport;

TEST(Tokens, FreshTokensReadFalseFromEveryThread) {
    CancelToken cancel;
    PauseToken pause;
    std::atomic<int> seenSet{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            if (cancel.isCancelled() || pause.isPaused()) ++seenSet;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(seenSet.load(), 0);
}

TEST(Tokens, CancelIsSeenByAPollingThreadAndNeverReturnsToFalse) {
    CancelToken token;
    std::thread poller([&] {
        while (!token.isCancelled()) std::this_thread::yield();
        // Once seen, it stays set however often it is read.
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(token.isCancelled());
    });
    token.cancel();
    token.cancel();
    poller.join();
    EXPECT_TRUE(token.isCancelled());
}

TEST(Tokens, PauseSetAndClearedIsSeenByAPollingThread) {
    PauseToken pause;
    std::atomic<int> phase{0};
    std::thread poller([&] {
        while (!pause.isPaused()) std::this_thread::yield();
        phase = 1;
        while (pause.isPaused()) std::this_thread::yield();
        phase = 2;
    });
    pause.setPaused(true);
    while (phase.load() != 1) std::this_thread::yield();
    pause.setPaused(false);
    poller.join();
    EXPECT_EQ(phase.load(), 2);
    EXPECT_FALSE(pause.isPaused());
}

// The pause wait is an event: a waiter is let go by the resume or by the job's cancel, whichever
// comes, and says which. A waiter on another job's tokens sleeps on.
TEST(Tokens, APausedWaiterIsLetGoByResumeOrByCancel) {
    for (const bool byCancel : {false, true}) {
        SCOPED_TRACE(byCancel ? "cancel" : "resume");
        CancelToken cancel;
        PauseToken pause;
        CancelToken otherCancel;
        PauseToken otherPause;
        pause.setPaused(true);
        otherPause.setPaused(true);
        std::atomic<bool> waiting{false};
        auto waiter = std::async(std::launch::async, [&] {
            waiting = true;
            return pause.waitWhilePaused(cancel);
        });
        auto other = std::async(std::launch::async, [&] { return otherPause.waitWhilePaused(otherCancel); });
        while (!waiting) std::this_thread::yield();
        if (byCancel) {
            cancel.cancel();
        } else {
            pause.setPaused(false);
        }
        // A bound, not a pace: a missed wake-up would leave it waiting for ever.
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(waiter.get(), !byCancel);
        EXPECT_EQ(other.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        otherPause.setPaused(false);
        EXPECT_TRUE(other.get());
    }
    // Not paused, it returns at once.
    CancelToken cancel;
    PauseToken pause;
    EXPECT_TRUE(pause.waitWhilePaused(cancel));
    cancel.cancel();
    EXPECT_FALSE(pause.waitWhilePaused(cancel));
}
