// Runs under ThreadSanitizer
#include "platform/SerialQueue.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using platform::SerialQueue;

namespace {

TEST(SerialQueue, TasksRunOneAtATimeInOrderOnTheQueueThread) {
    // Plain variables are enough for seen and the two flags: only queue tasks write them, and they
    // are read after the queue is gone.
    std::vector<int> seen;
    std::atomic<int> running{0};
    bool overlapped = false;
    bool offQueue = false;
    {
        SerialQueue queue("test.order");
        EXPECT_EQ(queue.label(), "test.order");
        EXPECT_FALSE(queue.isCurrent());
        std::vector<std::thread> producers;
        // Each producer's tasks keep their own order; one producer keeps global order checkable.
        for (int i = 0; i < 200; ++i)
            queue.async([&, i] {
                // fetch_add returns the count before the increment, so anything but 0 means
                // another task is between its own increment and decrement.
                if (running.fetch_add(1) != 0) overlapped = true;
                if (!queue.isCurrent()) offQueue = true;
                seen.push_back(i);
                running.fetch_sub(1);
            });
        for (int t = 0; t < 4; ++t)
            producers.emplace_back([&] {
                for (int i = 0; i < 50; ++i) queue.async([&] {
                    if (running.fetch_add(1) != 0) overlapped = true;
                    running.fetch_sub(1);
                });
            });
        for (auto& p : producers) p.join();
        // The producers are joined first, so all 400 tasks are queued by now and this empty task
        // runs behind them.
        queue.sync([] {});
    }
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(offQueue);
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
}

TEST(SerialQueue, SyncWaitsReturnsExceptionsAndNeverDeadlocksOnItself) {
    SerialQueue queue("test.sync");
    int value = 0;
    queue.sync([&] { value = 1; });
    EXPECT_EQ(value, 1);
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("x"); }), std::runtime_error);
    // The inner call is made on the queue's own thread; queuing it and waiting would block the
    // only thread able to run it.
    queue.sync([&] { queue.sync([&] { value = 2; }); });  // nested: runs at once
    EXPECT_EQ(value, 2);
}

TEST(SerialQueue, DelayedTasksRunByDueTimeAndCanBeCancelled) {
    SerialQueue queue("test.delay");
    std::vector<std::string> order;  // touched only on the queue
    std::promise<void> done;
    // Blocks the queue until all three are queued, so due times alone decide the order.
    std::promise<void> release;
    // A shared future can be copied, so the blocking task captures its own by value.
    auto released = release.get_future().share();
    queue.async([released] { released.wait(); });
    // Queued in the reverse of the expected order: running by insertion would give late, early,
    // now.
    queue.asyncAfter(400ms, [&] {
        order.push_back("late");
        done.set_value();
    });
    queue.asyncAfter(200ms, [&] { order.push_back("early"); });
    queue.async([&] { order.push_back("now"); });
    release.set_value();
    done.get_future().wait();
    // The promise is set inside the last task, so this waits until that task has returned.
    queue.sync([] {});
    EXPECT_EQ(order, (std::vector<std::string>{"now", "early", "late"}));

    std::atomic<bool> cancelledRan{false};
    queue.asyncAfter(1h, [&] { cancelledRan = true; });
    queue.asyncAfter(1h, [&] { cancelledRan = true; });
    bool immediateRan = false;
    queue.async([&] { immediateRan = true; });
    // Only the two one-hour tasks count. The immediate task is not cancelled, and the earlier
    // delayed ones have already run.
    EXPECT_EQ(queue.cancelDelayed(), 2u);
    queue.sync([] {});
    EXPECT_TRUE(immediateRan);
    EXPECT_FALSE(cancelledRan);
}

TEST(SerialQueue, DestructorRunsDueTasksAndDropsLaterOnes) {
    std::atomic<int> due{0};
    std::atomic<bool> lateRan{false};
    auto captured = std::make_shared<int>(5);
    std::weak_ptr<int> watch = captured;
    {
        SerialQueue queue("test.shutdown");
        // These tasks refer to a local counter, and the destructor has to run all 50 before it
        // returns for the count below to hold.
        for (int i = 0; i < 50; ++i) queue.async([&] { due.fetch_add(1); });
        queue.asyncAfter(1h, [&, captured] { lateRan = true; });
        // Leaves the copy inside the delayed task as the sole owner, so the weak pointer expires
        // only when that task is destroyed.
        captured.reset();
    }
    EXPECT_EQ(due.load(), 50);
    EXPECT_FALSE(lateRan);
    EXPECT_TRUE(watch.expired());  // the dropped task's captures were released
}

TEST(SerialQueue, MayBeDestroyedByItsOwnTask) {
    auto queue = std::make_shared<SerialQueue>("test.self");
    std::promise<void> finished;
    SerialQueue* raw = queue.get();
    // The capture empties queue, hence the raw pointer for the call. The task must stay alive
    // after the queue object is destroyed, because finished is still reached through its captures.
    raw->async([q = std::move(queue), &finished]() mutable {
        q.reset();  // the last owner goes away on the queue's own thread
        finished.set_value();
    });
    // The bounded wait turns a destructor that blocks on its own thread into a failed expectation
    // here.
    EXPECT_EQ(finished.get_future().wait_for(30s), std::future_status::ready);
}

}  // namespace
