#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace platform {

// Threads of a window's (or the process's) background work. Each thread is joined when the owner
// goes, so none outlives what it posts its answer to; finished ones are joined on the next start,
// so a long-lived owner keeps only those still working. Started and owned on one thread.
//
// A thread that waits on something that may never come back (a look handed to a disk) waits
// with `stopToken()`: the owner's going asks it to stop first, so that the
// join takes no longer than the thread needs to notice.
class BackgroundThreads {
public:
    BackgroundThreads() = default;
    ~BackgroundThreads();
    BackgroundThreads(const BackgroundThreads&) = delete;
    BackgroundThreads& operator=(const BackgroundThreads&) = delete;
    void start(std::function<void()> work);
    // Waits for every thread started so far.
    void joinAll();
    // Waits for every thread started so far, `limit` at most in all, and leaves those still
    // working then to end on their own, joined as the process ends (`leaveThread`): for an owner
    // that must not wait on a disk that stopped answering. Only for threads whose work holds
    // everything it touches (its captures, the process's never-destroyed objects).
    // True when every thread ended in time.
    bool joinOrLeave(std::chrono::milliseconds limit);
    // Stopped when the owner goes, before its threads are joined.
    std::stop_token stopToken() const { return stop_.get_token(); }

private:
    // Set by the thread as its last act, behind its own lock.
    struct Finish {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
    };
    struct Worker {
        std::thread thread;
        std::shared_ptr<Finish> finish;
        std::shared_ptr<std::atomic<bool>> ended;  // its very last act, for `leaveThread`
    };
    std::list<Worker> workers_;
    std::stop_source stop_;
};

}  // namespace platform
