#include "platform/BackgroundThreads.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

int niceOf(pid_t thread) {
    errno = 0;
    const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    EXPECT_EQ(errno, 0);
    return value;
}

// Only the thread that yields gets the least share; the thread that started it keeps its own.
TEST(YieldProcessorsToOthers, LowersOnlyTheCallingThread) {
    const pid_t self = ::gettid();
    const int before = niceOf(self);
    ASSERT_LT(before, 19) << "the test runs at the least priority already";
    pid_t yielded = 0;
    bool lowered = false;
    int seenInside = 0;
    std::thread worker([&] {
        yielded = ::gettid();
        lowered = platform::yieldProcessorsToOthers();
        seenInside = niceOf(yielded);
    });
    worker.join();
    EXPECT_TRUE(lowered);
    EXPECT_EQ(seenInside, 19);
    EXPECT_EQ(niceOf(self), before);
}

}  // namespace
