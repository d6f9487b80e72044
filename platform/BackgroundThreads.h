#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <thread>

namespace platform {

// Threads of a window's (or the process's) background work. Each thread is joined when the owner
// goes, so none outlives what it posts its answer to; finished ones are joined on the next start,
// so a long-lived owner keeps only those still working. Started and owned on one thread.
//
// A thread that waits on something that may never come back (a disk call handed to
// Examinations) waits with `stopToken()`: the owner's going asks it to stop first, so that the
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
    // Stopped when the owner goes, before its threads are joined.
    std::stop_token stopToken() const { return stop_.get_token(); }

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::list<Worker> workers_;
    std::stop_source stop_;
};

}  // namespace platform
