#include "platform/MainExecutor.h"

#include <vector>

namespace platform {

namespace {

// The installed executor and the ones it replaced. Never destroyed: callers keep the reference
// shared() gave them, and work on other threads may post to it until the process ends.
struct Installed {
    std::mutex mutex;
    std::shared_ptr<MainExecutor> current;
    std::vector<std::shared_ptr<MainExecutor>> retired;
};

Installed& installed() {
    static Installed* const instance = new Installed;
    return *instance;
}

// How often runUntil looks at its predicate when no task wakes it, for predicates that
// watch state changed without a post.
constexpr std::chrono::milliseconds predicateRecheck{20};
}  // namespace

MainExecutor& MainExecutor::shared() {
    Installed& state = installed();
    std::lock_guard lock(state.mutex);
    if (!state.current) state.current = std::make_shared<HeadlessMainLoop>();
    return *state.current;
}

void MainExecutor::install(std::shared_ptr<MainExecutor> executor) {
    Installed& state = installed();
    std::lock_guard lock(state.mutex);
    if (state.current) state.retired.push_back(std::move(state.current));
    state.current = std::move(executor);
}

HeadlessMainLoop::HeadlessMainLoop() : mainThread_(std::this_thread::get_id()) {}

void HeadlessMainLoop::post(Task task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    wake_.notify_all();
}

bool HeadlessMainLoop::isMainThread() const { return std::this_thread::get_id() == mainThread_; }

bool HeadlessMainLoop::runOne(std::unique_lock<std::mutex>& lock) {
    if (tasks_.empty()) return false;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    // Relock even when the task throws, so the caller's lock stays consistent.
    struct Relock {
        std::unique_lock<std::mutex>& lock;
        ~Relock() { lock.lock(); }
    } relock{lock};
    if (task) task();
    return true;
}

bool HeadlessMainLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return run(done, timeout, true);
}

bool HeadlessMainLoop::runUntilTold(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return run(done, timeout, false);
}

bool HeadlessMainLoop::run(const std::function<bool()>& done, std::chrono::milliseconds timeout, bool recheck) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        lock.unlock();
        const bool finished = done();
        lock.lock();
        if (finished) return true;
        if (runOne(lock)) continue;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        wake_.wait_until(lock, recheck ? std::min(deadline, now + predicateRecheck) : deadline,
                         [this] { return !tasks_.empty(); });
    }
}

void HeadlessMainLoop::drain() {
    std::unique_lock lock(mutex_);
    while (runOne(lock)) {
    }
}

}  // namespace platform
