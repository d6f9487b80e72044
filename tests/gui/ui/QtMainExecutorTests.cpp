// The Qt main executor: posts from any thread run once each, on the GUI thread, in the order each
// thread posted them; after shutdown nothing runs.
#include "tests/gui/support/GuiTestSupport.h"

#include "Tallyport/ui/QtMainExecutor.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using tallyport::ui::QtMainExecutor;

// Posted tasks wait for the event loop, which turns only inside waitUntil and settle, so each test
// posts first and looks afterwards. The tests themselves run on the GUI thread. Posting threads
// are joined before the loop turns, so `post` must return without waiting for its task, or the
// join would never end.
TEST(QtMainExecutor, PostsFromFourThreadsRunOnceEachOnTheGuiThreadInEachThreadsOrder) {
    QtMainExecutor executor;
    constexpr int threads = 4;
    constexpr int postsPerThread = 2000;
    // Written by the tasks only, on the GUI thread.
    std::vector<std::vector<int>> ran(threads);
    int offThread = 0;
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < postsPerThread; ++i) {
                executor.post([&, t, i] {
                    if (QThread::currentThread() != QCoreApplication::instance()->thread()) ++offThread;
                    ran[t].push_back(i);
                });
            }
        });
    }
    for (auto& poster : posters) poster.join();
    // At least 8000, not exactly: a task run twice still ends the wait, and the sizes below then
    // tell it.
    ASSERT_TRUE(guitest::waitUntil([&] {
        std::size_t total = 0;
        for (const auto& r : ran) total += r.size();
        return total >= threads * postsPerThread;
    }));
    guitest::settle();
    EXPECT_EQ(offThread, 0);
    for (int t = 0; t < threads; ++t) {
        // Checked first, so the loop below cannot read past the end.
        ASSERT_EQ(ran[t].size(), std::size_t(postsPerThread)) << "thread " << t;
        for (int i = 0; i < postsPerThread; ++i) ASSERT_EQ(ran[t][i], i) << "thread " << t;
    }
}

TEST(QtMainExecutor, KnowsTheGuiThread) {
    QtMainExecutor executor;
    EXPECT_TRUE(executor.isMainThread());
    // Starts as true, so false can only be the thread's answer.
    bool elsewhere = true;
    std::thread([&] { elsewhere = executor.isMainThread(); }).join();
    EXPECT_FALSE(elsewhere);
}

TEST(QtMainExecutor, AfterShutdownNothingRunsNotEvenWhatWasQueuedBefore) {
    QtMainExecutor executor;
    std::atomic<int> ran{0};
    // Still queued at shutdown, as the loop has not turned.
    executor.post([&] { ++ran; });
    executor.shutdown();
    executor.post([&] { ++ran; });
    std::thread([&] { executor.post([&] { ++ran; }); }).join();
    guitest::settle();
    EXPECT_EQ(ran.load(), 0);
}

}  // namespace
