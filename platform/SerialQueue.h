#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

// A serial queue: tasks run one at a time, in the order they were queued (delayed tasks in
// the order of their due time), on one thread owned by the queue. The destructor runs the
// tasks already due, drops delayed tasks not yet due, and joins the thread.
// State behind the core's `mutex`. Destroying the queue from one of its own tasks is allowed:
// the thread then ends by itself after the tasks already due and is joined by the process-wide
// joiner of such threads, since a thread cannot join itself.
class SerialQueue {
public:
    using Task = std::function<void()>;

    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(Task task);
    // Runs the task on the queue and waits for it. Calling it from the queue's own thread runs
    // the task at once (no deadlock).
    void sync(const Task& task);
    void asyncAfter(std::chrono::steady_clock::duration delay, Task task);
    // Drops the delayed tasks that are not yet due; returns how many were dropped.
    std::size_t cancelDelayed();

    bool isCurrent() const;
    const std::string& label() const { return label_; }

private:
    struct Core;

    std::string label_;
    // Shared with the queue's thread, so that a queue destroyed by one of its own tasks can
    // let its thread finish on its own instead of joining itself.
    std::shared_ptr<Core> core_;
    std::thread thread_;
};

}  // namespace platform
