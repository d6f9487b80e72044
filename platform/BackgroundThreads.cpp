#include "platform/BackgroundThreads.h"

namespace platform {

BackgroundThreads::~BackgroundThreads() {
    stop_.request_stop();
    joinAll();
}

void BackgroundThreads::joinAll() {
    for (Worker& worker : workers_) worker.thread.join();
    workers_.clear();
}

void BackgroundThreads::start(std::function<void()> work) {
    // Finished threads are joined here, so a long-lived window keeps only those still working.
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->finished->load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([work = std::move(work), finished] {
        work();
        finished->store(true);
    });
    workers_.push_back({std::move(thread), std::move(finished)});
}

}  // namespace platform
