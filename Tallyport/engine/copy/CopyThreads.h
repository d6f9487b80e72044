#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tallyport {

// Threads that run the copies' writers for a whole pass, so that each file does not start and
// end threads of its own. A job handed over starts at once, on an idle thread or on a new one
// when every thread is busy: a writer waits for the reader of its file, and that reader may be
// waiting for the file's other writers, so a job left queued behind another could wait for ever.
// The pool thus grows to the most jobs ever running at once and keeps those threads until it goes.
// That is why it is no serial queue (platform::SerialQueue): jobs here run side by side, never
// in turn, and a writer stuck on a dead disk is let go instead of joined.
// What the threads share lives behind `shared_->mutex`, and as long as the last thread, so that a
// thread left behind (below) never outlives what it touches.
class CopyThreads {
public:
    CopyThreads();
    // Joins every thread; every job handed over must have ended by then, but for those left
    // behind: their threads are let go, to end on their own.
    ~CopyThreads();
    CopyThreads(const CopyThreads&) = delete;
    CopyThreads& operator=(const CopyThreads&) = delete;

    // Starts `job` on a thread of the pool. Where every thread is busy and no new one can be
    // started it throws (std::system_error, or std::bad_alloc), and the job never runs. `job`
    // must not throw. Once `leftBehind` is set (a writer stuck in a call of a disk that no longer
    // answers), the pool no longer waits for the job; the job must then hold what it uses itself.
    void run(std::function<void()> job, std::shared_ptr<const std::atomic<bool>> leftBehind = nullptr);

    std::size_t threadCount() const;

    // Runs every job side by side, the first on the caller's thread and the others on `pool`
    // (on threads of their own without one, or where the pool cannot start one), and returns when
    // all have ended. The jobs must not throw.
    static void runSideBySide(const std::vector<std::function<void()>>& jobs, CopyThreads* pool);

private:
    struct Shared;
    static void serve(const std::shared_ptr<Shared>& shared, std::size_t index);

    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> threads_;  // behind shared_->mutex
};

}  // namespace tallyport
