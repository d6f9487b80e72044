#include "Tallyport/engine/copy/CopyThreads.h"

#include <chrono>
#include <system_error>

namespace tallyport {

struct CopyThreads::Shared {
    struct Job {
        std::function<void()> run;
        std::shared_ptr<const std::atomic<bool>> leftBehind;
    };
    // What one thread is running.
    struct Running {
        bool busy = false;
        std::shared_ptr<const std::atomic<bool>> leftBehind;
    };
    std::mutex mutex;
    std::condition_variable wake;   // a job waits, or the pool stops
    std::condition_variable ended;  // a job ended
    std::deque<Job> jobs;
    std::size_t free = 0;  // threads not running a job (waiting, or started and not yet waiting)
    bool stopping = false;
    std::vector<Running> running;  // by thread
};

CopyThreads::CopyThreads() : shared_(std::make_shared<Shared>()) {}

CopyThreads::~CopyThreads() {
    std::vector<bool> letGo;
    {
        std::unique_lock lock(shared_->mutex);
        shared_->stopping = true;
        shared_->wake.notify_all();
        const auto onlyLeftBehind = [this] {
            for (const auto& r : shared_->running)
                if (r.busy && !(r.leftBehind && r.leftBehind->load())) return false;
            return true;
        };
        // A job is left behind by a flag set elsewhere, without a wake-up: looked at again now and then.
        while (!onlyLeftBehind()) shared_->ended.wait_for(lock, std::chrono::milliseconds(100));
        for (const auto& r : shared_->running) letGo.push_back(r.busy);
    }
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        if (letGo[i]) {
            threads_[i].detach();
        } else {
            threads_[i].join();
        }
    }
}

void CopyThreads::run(std::function<void()> job, std::shared_ptr<const std::atomic<bool>> leftBehind) {
    std::lock_guard lock(shared_->mutex);
    shared_->jobs.push_back({std::move(job), std::move(leftBehind)});
    // Each queued job has a free thread of its own, so none waits for another job to end.
    if (shared_->jobs.size() > shared_->free) {
        try {
            shared_->running.emplace_back();
            threads_.emplace_back([shared = shared_, index = threads_.size()] { serve(shared, index); });
        } catch (...) {
            if (shared_->running.size() > threads_.size()) shared_->running.pop_back();
            shared_->jobs.pop_back();
            throw;
        }
        ++shared_->free;
    }
    shared_->wake.notify_one();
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
    std::lock_guard lock(shared_->mutex);
    return threads_.size();
}

void CopyThreads::serve(const std::shared_ptr<Shared>& shared, std::size_t index) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->wake.wait(lock, [&] { return !shared->jobs.empty() || shared->stopping; });
        if (shared->jobs.empty()) return;
        auto job = std::move(shared->jobs.front());
        shared->jobs.pop_front();
        --shared->free;
        shared->running[index] = {true, job.leftBehind};
        lock.unlock();
        job.run();
        job = {};  // what the job holds goes before the thread counts as free again
        lock.lock();
        shared->running[index] = {};
        ++shared->free;
        shared->ended.notify_all();
    }
}

}  // namespace tallyport
