#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tallyport {

// Threads that run the copies' writers for a whole pass, so that each file does not start and
// end threads of its own. A job handed over starts at once, on an idle thread or on a new one
// when every thread is busy: a writer waits for the reader of its file, and that reader may be
// waiting for the file's other writers, so a job left queued behind another could wait for ever.
// The pool thus grows to the most jobs ever running at once and keeps those threads until it goes.
class CopyThreads {
public:
    CopyThreads() = default;
    // Joins every thread; every job handed over must have ended by then.
    ~CopyThreads();
    CopyThreads(const CopyThreads&) = delete;
    CopyThreads& operator=(const CopyThreads&) = delete;

    // Starts `job` on a thread of the pool. Where every thread is busy and no new one can be
    // started it throws (std::system_error, or std::bad_alloc), and the job never runs. `job`
    // must not throw.
    void run(std::function<void()> job);

    std::size_t threadCount() const;

    // Runs every job side by side, the first on the caller's thread and the others on `pool`
    // (on threads of their own without one, or where the pool cannot start one), and returns when
    // all have ended. The jobs must not throw.
    static void runSideBySide(const std::vector<std::function<void()>>& jobs, CopyThreads* pool);

private:
    void serve();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::size_t free_ = 0;  // threads not running a job (waiting, or started and not yet waiting)
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tallyport
