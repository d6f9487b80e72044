/*
 * Runs each piece of work on a thread of its own and keeps a Worker for it until it is joined or
 * left behind. The thread and its Worker share a Finish, so a thread that was left can still
 * signal after its Worker is gone. All access to workers_ is from the owning thread and takes no
 * lock.
 */
#include "platform/BackgroundThreads.h"

#include "platform/LeftThreads.h"

namespace platform {

BackgroundThreads::~BackgroundThreads() {
    stop_.request_stop();
    joinAll();
}

// Does not request a stop itself, so work that waits for the stop token alone would hold this up.
void BackgroundThreads::joinAll() {
    for (Worker& worker : workers_) worker.thread.join();
    workers_.clear();
}

bool BackgroundThreads::joinOrLeave(std::chrono::milliseconds limit) {
    // One deadline serves all threads: with a limit of 500 ms, a first thread that takes 300
    // leaves 200 for the others. Once it has passed, wait_until still checks the flag, so threads
    // already finished are joined, not left.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool allEnded = true;
    for (Worker& worker : workers_) {
        bool finished = false;
        {
            std::unique_lock lock(worker.finish->mutex);
            finished = worker.finish->done.wait_until(lock, deadline, [&] { return worker.finish->finished; });
        }
        if (finished) {
            worker.thread.join();
        } else {
            leaveThread(std::move(worker.thread), worker.ended);
            allEnded = false;
        }
    }
    workers_.clear();
    return allEnded;
}

void BackgroundThreads::start(std::function<void()> work) {
    // Finished threads are joined here, so a long-lived window keeps only those still working.
    for (auto it = workers_.begin(); it != workers_.end();) {
        bool finished = false;
        {
            std::lock_guard lock(it->finish->mutex);
            finished = it->finish->finished;
        }
        if (finished) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
    auto finish = std::make_shared<Finish>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([work = std::move(work), finish, ended]() mutable {
        // An exception escaping from here would end the process through std::terminate.
        work();
        // What the work held goes before it says it is done: a thread left behind owns it alone.
        work = nullptr;
        {
            // Taking the lock keeps the signal from falling between a waiter's check of the flag
            // and its sleep.
            std::lock_guard lock(finish->mutex);
            finish->finished = true;
            finish->done.notify_all();
        }
        threadEnds(ended);
    });
    workers_.push_back({std::move(thread), std::move(finish), std::move(ended)});
}

}  // namespace platform
