// Runs under ThreadSanitizer
#include "Tallyport/core/Tokens.h"

#include <gtest/gtest.h>

#include <atomic>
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
