#include "platform/Examinations.h"

#include "platform/LeftThreads.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace platform {

struct Examinations::Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable_any returned;
    std::multiset<std::string> out;
};

Examinations::Examinations() : shared_(std::make_shared<Shared>()) {}

Examinations& Examinations::shared() {
    // Never destroyed: a thread left behind in the kernel may still come back during exit.
    static Examinations* examinations = new Examinations();
    return *examinations;
}

std::vector<bool> Examinations::runAll(std::vector<Work> work, std::chrono::milliseconds limit,
                                       std::stop_token stop) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // One flag per piece started; the flags are the shared state's, behind its lock.
    auto done = std::make_shared<std::vector<bool>>(work.size(), false);
    std::vector<bool> started(work.size(), false);
    {
        std::unique_lock lock(shared_->mutex);
        for (std::size_t i = 0; i < work.size(); ++i) {
            if (shared_->out.count(work[i].key)) continue;
            const auto key = shared_->out.insert(work[i].key);
            try {
                // Left at once: nothing joins it but the process's end, once it has returned.
                auto ended = std::make_shared<std::atomic<bool>>(false);
                std::thread thread([shared = shared_, done, i, key, run = std::move(work[i].run), ended]() mutable {
                    run();
                    run = nullptr;
                    {
                        std::lock_guard guard(shared->mutex);
                        shared->out.erase(key);
                        (*done)[i] = true;
                        shared->returned.notify_all();
                    }
                    shared.reset();
                    threadEnds(ended);
                });
                leaveThread(std::move(thread), std::move(ended));
                started[i] = true;
            } catch (const std::system_error&) {
                // No thread to be had: the piece is not answered, and nothing of it is out.
                shared_->out.erase(key);
            }
        }
        shared_->returned.wait_until(lock, stop, deadline, [&] {
            for (std::size_t i = 0; i < work.size(); ++i) {
                if (started[i] && !(*done)[i]) return false;
            }
            return true;
        });
        std::vector<bool> answered(work.size(), false);
        for (std::size_t i = 0; i < work.size(); ++i) answered[i] = started[i] && (*done)[i];
        return answered;
    }
}

std::size_t Examinations::outstanding() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->out.size();
}

bool Examinations::waitUntilNoneOutstanding(std::chrono::milliseconds limit) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->returned.wait_for(lock, limit, [&] { return shared_->out.empty(); });
}

}  // namespace platform
