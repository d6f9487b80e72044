#include "Tallyport/engine/copy/CopyThreads.h"

#include <system_error>

namespace tallyport {

CopyThreads::~CopyThreads() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void CopyThreads::run(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // Each queued job has a free thread of its own, so none waits for another job to end.
    if (jobs_.size() > free_) {
        try {
            threads_.emplace_back([this] { serve(); });
        } catch (...) {
            jobs_.pop_back();
            throw;
        }
        ++free_;
    }
    wake_.notify_one();
}

void CopyThreads::runSideBySide(const std::vector<std::function<void()>>& jobs, CopyThreads* pool) {
    if (jobs.empty()) return;
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
    std::vector<std::jthread> own;
    for (std::size_t i = 1; i < jobs.size(); ++i) {
        if (pool) {
            try {
                {
                    std::lock_guard lock(mutex);
                    ++running;
                }
                pool->run([&, i] {
                    jobs[i]();
                    std::lock_guard lock(mutex);
                    --running;
                    ended.notify_all();
                });
                continue;
            } catch (...) {
                std::lock_guard lock(mutex);
                --running;
            }
        }
        try {
            own.emplace_back(jobs[i]);
        } catch (...) {
            jobs[i]();  // no thread at all: it runs here, before the others end
        }
    }
    jobs[0]();
    own.clear();  // joins
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return running == 0; });
}

std::size_t CopyThreads::threadCount() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void CopyThreads::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
        if (jobs_.empty()) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        --free_;
        lock.unlock();
        job();
        job = nullptr;  // what the job holds goes before the thread counts as free again
        lock.lock();
        ++free_;
    }
}

}  // namespace tallyport
