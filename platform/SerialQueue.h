#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

// A serial queue: tasks run one at a time, in the order they were queued (delayed tasks in
// the order of their due time), on one thread owned by the queue. The destructor runs the
// tasks already due, drops delayed tasks not yet due, and joins the thread.
// State behind `mutex_`.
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
    void run();

    std::string label_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    // Key: due time, then a sequence number that keeps FIFO order among equal times.
    std::multimap<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>, Task> tasks_;
    std::uint64_t sequence_ = 0;
    std::size_t immediate_ = 0;
    bool stopping_ = false;
    std::thread::id threadId_;
    std::thread thread_;
};

}  // namespace platform
