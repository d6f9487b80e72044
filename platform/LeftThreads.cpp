#include "platform/LeftThreads.h"

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

namespace {

struct Left {
    struct Entry {
        std::thread thread;
        std::shared_ptr<const std::atomic<bool>> ended;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Entry> threads;
};

void joinAtExit();

Left& left() {
    // Never destroyed: a thread left here may end while the process ends. A program that returns
    // from main joins those that end by then; one still stuck ends with the process, unjoined.
    static auto* const all = [] {
        auto* made = new Left;
        std::atexit(joinAtExit);
        return made;
    }();
    return *all;
}

void joinAtExit() {
    // A thread that returns just now is still joined; one stuck longer is left in the list, which
    // is never destroyed, and the process ends under it as `_exit` would.
    (void)joinLeftThreads(std::chrono::milliseconds(500));
}

}  // namespace

void leaveThread(std::thread thread, std::shared_ptr<const std::atomic<bool>> ended) {
    Left& all = left();
    std::vector<Left::Entry> done;
    {
        std::lock_guard lock(all.mutex);
        // Those that ended meanwhile are joined now, so a long-lived process keeps only the rest.
        const auto rest = std::partition(all.threads.begin(), all.threads.end(),
                                         [](const Left::Entry& entry) { return !entry.ended->load(); });
        done.assign(std::make_move_iterator(rest), std::make_move_iterator(all.threads.end()));
        all.threads.erase(rest, all.threads.end());
        all.threads.push_back({std::move(thread), std::move(ended)});
    }
    for (auto& entry : done) entry.thread.join();
}

void threadEnds(const std::shared_ptr<std::atomic<bool>>& ended) {
    Left& all = left();
    {
        std::lock_guard lock(all.mutex);
        ended->store(true);
    }
    all.changed.notify_all();
}

bool joinLeftThreads(std::chrono::milliseconds limit) {
    Left& all = left();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<Left::Entry> done;
    bool none = false;
    {
        std::unique_lock lock(all.mutex);
        none = all.changed.wait_until(lock, deadline, [&all] {
            return std::all_of(all.threads.begin(), all.threads.end(),
                               [](const Left::Entry& entry) { return entry.ended->load(); });
        });
        const auto rest = std::partition(all.threads.begin(), all.threads.end(),
                                         [](const Left::Entry& entry) { return !entry.ended->load(); });
        done.assign(std::make_move_iterator(rest), std::make_move_iterator(all.threads.end()));
        all.threads.erase(rest, all.threads.end());
    }
    for (auto& entry : done) entry.thread.join();
    return none;
}

}  // namespace platform
