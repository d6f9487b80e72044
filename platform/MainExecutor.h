#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

// The main thread's task queue. Observable state (the runner, the stores) lives on the main
// thread; background work posts a task here that holds its owner weakly.
class MainExecutor {
public:
    using Task = std::function<void()>;

    virtual ~MainExecutor() = default;
    // Queues a task to run on the main thread, FIFO. Callable from any thread; never waits.
    virtual void post(Task task) = 0;
    virtual bool isMainThread() const = 0;

    // The process-wide executor. Until one is installed, a HeadlessMainLoop owned by the
    // first thread that asks is installed. Every executor installed here (and one replaced by a
    // later install) lives until the process ends.
    //
    // The lifetime rule of every process-wide object reached through a `shared()` (this one, the
    // settings, the stores, the logs, the theme and language): made on first use and never
    // destroyed (`static T* const instance = new T(...)`). Nothing is torn down at exit, so no
    // process-wide object can reach another that is already gone, and work still running on
    // another thread when the process ends never finds its object destroyed.
    static MainExecutor& shared();
    static void install(std::shared_ptr<MainExecutor> executor);
};

// A main loop without a window: tasks run when the main thread calls runUntil or drain.
// Used by tests and the job driver. The queue is behind `mutex_`.
class HeadlessMainLoop : public MainExecutor {
public:
    // The constructing thread is the main thread.
    HeadlessMainLoop();

    void post(Task task) override;
    bool isMainThread() const override;

    // Runs queued tasks on the calling (main) thread until `done` answers true, checking it
    // after each task and whenever woken. Returns false if `timeout` passed first.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::hours(24));
    // As `runUntil`, for a `done` that only tasks of this loop change (the driver's, whose state
    // is the runner's and whose signals are posted): it is looked at after each task, and the
    // loop sleeps until the next task or `timeout`, never waking to look again.
    bool runUntilTold(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::hours(24));
    // Runs every task queued so far (and those they queue) until the queue is empty.
    void drain();

private:
    bool runOne(std::unique_lock<std::mutex>& lock);
    bool run(const std::function<bool()>& done, std::chrono::milliseconds timeout, bool recheck);

    std::thread::id mainThread_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
};

}  // namespace platform
