// Runs under ThreadSanitizer
#include "platform/MainExecutor.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using platform::HeadlessMainLoop;
using platform::MainExecutor;

namespace {

// The tasks run on the thread that is inside runUntil, here the one that made the loop. The worker
// only queues them, so `seen` and `offMain` need no lock.
TEST(HeadlessMainLoop, RunsPostsFromOtherThreadsInOrderOnTheMainThread) {
    HeadlessMainLoop loop;
    EXPECT_TRUE(loop.isMainThread());
    std::vector<int> seen;  // touched only on the main thread
    bool offMain = false;
    std::thread worker([&] {
        EXPECT_FALSE(loop.isMainThread());
        // Each task takes its own copy of `i`, since it may run after the worker's loop has moved
        // on.
        for (int i = 0; i < 100; ++i)
            loop.post([&, i] {
                if (!loop.isMainThread()) offMain = true;
                seen.push_back(i);
            });
    });
    // EXPECT and not ASSERT: after a timeout the test must still reach join(), because destroying
    // a joinable std::thread terminates the program.
    EXPECT_TRUE(loop.runUntil([&] { return seen.size() == 100; }, std::chrono::seconds(30)));
    worker.join();
    EXPECT_FALSE(offMain);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
}

TEST(HeadlessMainLoop, RunUntilGivesUpAfterItsTimeout) {
    HeadlessMainLoop loop;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(loop.runUntil([] { return false; }, std::chrono::milliseconds(50)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST(HeadlessMainLoop, RunUntilSeesStateChangedWithoutAPost) {
    HeadlessMainLoop loop;
    std::atomic<bool> flag{false};
    // Nothing is posted when the flag changes, so no task wakes the loop: runUntil has to look at
    // its condition again by itself. The flag is atomic because two threads use it.
    std::thread setter([&] { flag = true; });
    EXPECT_TRUE(loop.runUntil([&] { return flag.load(); }, std::chrono::seconds(30)));
    setter.join();
}

TEST(HeadlessMainLoop, DrainRunsTasksQueuedByTasks) {
    HeadlessMainLoop loop;
    std::vector<std::string> order;
    // The queue holds a and b when drain() starts. Running a puts c behind b, and the same drain()
    // goes on to run it, which gives a, b, c.
    loop.post([&] {
        order.push_back("a");
        loop.post([&] { order.push_back("c"); });
    });
    loop.post([&] { order.push_back("b"); });
    loop.drain();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
    loop.drain();  // empty: returns at once
}

TEST(HeadlessMainLoop, ATaskThatThrowsLeavesTheLoopUsable) {
    HeadlessMainLoop loop;
    loop.post([] { throw std::runtime_error("boom"); });
    // The exception leaves through drain() to its caller, and the task posted afterwards must
    // still run.
    EXPECT_THROW(loop.drain(), std::runtime_error);
    bool ran = false;
    loop.post([&] { ran = true; });
    loop.drain();
    EXPECT_TRUE(ran);
}

TEST(MainExecutor, SharedIsAHeadlessLoopUntilOneIsInstalled) {
    MainExecutor& first = MainExecutor::shared();
    EXPECT_EQ(&first, &MainExecutor::shared());
    // This holds only while no other kind of executor has been installed earlier in the same
    // process.
    auto* headless = dynamic_cast<HeadlessMainLoop*>(&first);
    ASSERT_NE(headless, nullptr);
    EXPECT_TRUE(first.isMainThread());

    auto replacement = std::make_shared<HeadlessMainLoop>();
    // The replacement is installed for the whole process and stays in place after this test.
    MainExecutor::install(replacement);
    EXPECT_EQ(&MainExecutor::shared(), replacement.get());
    // The executor handed out before stays usable.
    bool ran = false;
    first.post([&] { ran = true; });
    headless->drain();
    EXPECT_TRUE(ran);
}

}  // namespace
