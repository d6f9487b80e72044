#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

namespace platform {

// Threads of a window's (or the process's) background work. Each thread is joined when the owner
// goes, so none outlives what it posts its answer to; finished ones are joined on the next start,
// so a long-lived owner keeps only those still working. Started and owned on one thread.
class BackgroundThreads {
public:
    BackgroundThreads() = default;
    ~BackgroundThreads();
    BackgroundThreads(const BackgroundThreads&) = delete;
    BackgroundThreads& operator=(const BackgroundThreads&) = delete;
    void start(std::function<void()> work);
    // Waits for every thread started so far.
    void joinAll();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::list<Worker> workers_;
};

}  // namespace platform
