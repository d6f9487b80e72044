#pragma once
// Stands work on other threads at a known point until the test opens the gate, and counts what
// came to it: the test waits for a caller to arrive, looks at the state the caller is held in,
// then lets it go. Opened when it goes, so no caller waits for ever; whatever a caller reaches
// it through must therefore not outlive it (hold it by shared_ptr where a lambda keeps it).
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testsupport {

class Gate {
public:
    Gate() = default;
    ~Gate() { open(); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // Every caller waits here until the gate is open.
    void pass() { arrive(false); }
    // Only the first caller waits; those after it go on.
    void passFirst() { arrive(true); }

    int entered() const {
        std::lock_guard lock(mutex_);
        return entered_;
    }
    bool reached() const { return entered() > 0; }
    // Waits on the calling thread until `count` callers have come; false after the deadline.
    bool waitUntilEntered(int count = 1, std::chrono::seconds deadline = std::chrono::seconds(60)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return entered_ >= count; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    void arrive(bool onlyTheFirstWaits) {
        std::unique_lock lock(mutex_);
        const bool waits = !onlyTheFirstWaits || entered_ == 0;
        ++entered_;
        changed_.notify_all();
        if (waits) changed_.wait(lock, [this] { return open_; });
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

}  // namespace testsupport
