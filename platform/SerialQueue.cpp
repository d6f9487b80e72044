#include "platform/SerialQueue.h"

#include <exception>
#include <future>
#include <utility>

namespace platform {

namespace {
using SteadyClock = std::chrono::steady_clock;

// Joins the threads of queues destroyed by one of their own tasks: a thread cannot join itself,
// so such a queue hands its thread to this queue, whose task joins it once the ended queue's last
// due tasks have run. Made on first use and never destroyed, as every process-wide object.
SerialQueue& endedQueueThreads() {
    static SerialQueue* const joiner = new SerialQueue("ended queue threads");
    return *joiner;
}

}  // namespace

struct SerialQueue::Core {
    struct Entry {
        Task task;
        bool delayed = false;
    };

    std::mutex mutex;
    std::condition_variable wake;
    // Key: due time, then a sequence number that keeps FIFO order among equal times.
    std::multimap<std::pair<SteadyClock::time_point, std::uint64_t>, Entry> tasks;
    std::uint64_t sequence = 0;
    bool stopping = false;
    std::thread::id threadId;

    void add(SteadyClock::time_point due, Task task, bool delayed) {
        // Notified under the lock: the task may destroy the queue (and this core, once the
        // queue's thread ends) as soon as it runs.
        std::lock_guard lock(mutex);
        tasks.emplace(std::make_pair(due, sequence++), Entry{std::move(task), delayed});
        wake.notify_all();
    }

    void run() {
        std::unique_lock lock(mutex);
        threadId = std::this_thread::get_id();
        for (;;) {
            if (tasks.empty()) {
                if (stopping) return;
                wake.wait(lock);
                continue;
            }
            const auto first = tasks.begin();
            // A copy: the entry may be cancelled while we wait for it.
            const SteadyClock::time_point due = first->first.first;
            if (due > SteadyClock::now()) {
                if (stopping) {
                    tasks.clear();  // delayed tasks not yet due are dropped at shutdown
                    return;
                }
                wake.wait_until(lock, due);
                continue;
            }
            Task task = std::move(first->second.task);
            tasks.erase(first);
            lock.unlock();
            if (task) task();
            // Release what the task captured before taking the lock again: a capture's
            // destructor may queue more work.
            task = nullptr;
            lock.lock();
        }
    }
};

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), core_(std::make_shared<Core>()) {
    thread_ = std::thread([core = core_] { core->run(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(core_->mutex);
        core_->stopping = true;
        core_->wake.notify_all();
    }
    // Destroyed by one of its own tasks: the thread holds the core and ends after the due tasks.
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Shared: a task is copied, and a thread cannot be.
        endedQueueThreads().async([ending = std::make_shared<std::thread>(std::move(thread_))] { ending->join(); });
    } else {
        thread_.join();
    }
}

void SerialQueue::async(Task task) { core_->add(SteadyClock::now(), std::move(task), false); }

void SerialQueue::asyncAfter(std::chrono::steady_clock::duration delay, Task task) {
    core_->add(SteadyClock::now() + delay, std::move(task), true);
}

void SerialQueue::sync(const Task& task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::promise<void> finished;
    auto future = finished.get_future();
    async([&] {
        try {
            task();
            finished.set_value();
        } catch (...) {
            finished.set_exception(std::current_exception());
        }
    });
    future.get();
}

std::size_t SerialQueue::cancelDelayed() {
    std::vector<Task> dropped;  // destroyed outside the lock
    {
        std::lock_guard lock(core_->mutex);
        const auto now = SteadyClock::now();
        for (auto it = core_->tasks.begin(); it != core_->tasks.end();) {
            if (it->second.delayed && it->first.first > now) {
                dropped.push_back(std::move(it->second.task));
                it = core_->tasks.erase(it);
            } else {
                ++it;
            }
        }
    }
    return dropped.size();
}

bool SerialQueue::isCurrent() const {
    std::lock_guard lock(core_->mutex);
    return core_->threadId == std::this_thread::get_id();
}

}  // namespace platform
