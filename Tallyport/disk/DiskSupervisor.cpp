#include "Tallyport/disk/DiskSupervisor.h"

#include "Tallyport/core/Tokens.h"

#include <algorithm>
#include <utility>

namespace tallyport {

struct DiskSupervisor::Entry {
    DiskSupervisor* supervisor = nullptr;
    std::vector<std::shared_ptr<Disk>> disks;
    std::chrono::milliseconds toldAfter{};
    std::function<std::chrono::milliseconds()> bound;
    std::function<void()> look;
    std::vector<WakeList::Registration> wakes;
    // Behind the supervisor's lock.
    bool running = false;
    bool ended = false;
    Disk::Clock::time_point next = Disk::Clock::time_point::min();  // its next look; min: at once
    // How soon after a call begins its first moment may come (as of the last look), and the
    // earliest such moment of a call that began since the look was scheduled (max: none).
    Disk::Clock::duration firstMoment{};
    Disk::Clock::time_point callMoment = Disk::Clock::time_point::max();
};

void DiskSupervisor::Watch::end() {
    if (!entry_) return;
    const auto entry = std::move(entry_);
    entry->supervisor->end(entry);
}

DiskSupervisor& DiskSupervisor::shared() {
    static DiskSupervisor supervisor;
    return supervisor;
}

DiskSupervisor::DiskSupervisor() : serving_([this](std::stop_token stop) { serve(stop); }) {
    std::lock_guard lock(mutex_);
    thread_ = serving_.get_id();
}

DiskSupervisor::~DiskSupervisor() {
    serving_.request_stop();
    if (serving_.joinable()) serving_.join();
}

DiskSupervisor::Watch DiskSupervisor::watch(std::vector<std::shared_ptr<Disk>> disks,
                                            std::chrono::milliseconds toldAfter,
                                            std::function<std::chrono::milliseconds()> bound,
                                            std::function<void()> look) {
    auto entry = std::make_shared<Entry>();
    entry->supervisor = this;
    entry->disks = std::move(disks);
    entry->toldAfter = toldAfter;
    entry->bound = std::move(bound);
    entry->look = std::move(look);
    for (const auto& disk : entry->disks) {
        entry->wakes.push_back(disk->supervisorWakes_.add([this] { ring(); }));
        // Ended with the watch, before the entry goes.
        entry->wakes.push_back(disk->callStartWakes_.add([this, at = entry.get()] { callBegan(*at); }));
    }
    entry->wakes.push_back(tokenChanges().add([this] { ring(); }));
    {
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
        woken_ = true;
    }
    rang_.notify_all();
    return Watch(std::move(entry));
}

void DiskSupervisor::ring() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    rang_.notify_all();
}

void DiskSupervisor::callBegan(Entry& entry) {
    {
        std::lock_guard lock(mutex_);
        entry.callMoment = std::min(entry.callMoment, Disk::Clock::now() + entry.firstMoment);
        rescheduled_ = true;
    }
    rang_.notify_all();
}

void DiskSupervisor::end(const std::shared_ptr<Entry>& entry) {
    {
        std::unique_lock lock(mutex_);
        entry->ended = true;
        // A look that ends its own watch does not wait for itself.
        if (std::this_thread::get_id() != thread_) lookEnded_.wait(lock, [&] { return !entry->running; });
        std::erase(entries_, entry);
    }
    entry->wakes.clear();
    // What was told of a silence that has ended by now is told to have ended.
    entry->look();
}

void DiskSupervisor::serve(std::stop_token stop) {
    using Clock = Disk::Clock;
    std::unique_lock lock(mutex_);
    // A call begun on a disk (told only while the supervisor has no sooner moment of it) looks at
    // nothing: it brings its watch's next look forward to the call's first moment.
    const auto takeCallMoments = [this] {
        rescheduled_ = false;
        for (const auto& entry : entries_)
            if (!entry->running)
                entry->next = std::min(entry->next, std::exchange(entry->callMoment, Clock::time_point::max()));
    };
    while (!stop.stop_requested()) {
        const bool woken = std::exchange(woken_, false);
        takeCallMoments();
        const auto now = Clock::now();
        // A copy for the looks alone, gone before this thread waits: it would keep the watches
        // ended meanwhile, and the disks they hold, until the next wake.
        auto entries = entries_;
        for (const auto& entry : entries) {
            if (entry->ended || (!woken && entry->next > now)) continue;
            entry->running = true;
            lock.unlock();
            for (const auto& disk : entry->disks) disk->lookForProgress(Clock::now());
            entry->look();
            const auto limit = entry->bound();
            auto lookedAt = Clock::now();
            auto next = Disk::nextMoment(entry->disks, limit, entry->toldAfter, lookedAt);
            // A call beginning now may come to its first moment before the next one: the disks then
            // wake this thread as a call begins, and are looked at again for one that began meanwhile.
            if (next == Clock::time_point::max() ||
                next - lookedAt > std::min<Clock::duration>(entry->toldAfter, limit)) {
                for (const auto& disk : entry->disks) disk->callStartWanted_.store(true);
                lookedAt = Clock::now();
                next = std::min(next, Disk::nextMoment(entry->disks, limit, entry->toldAfter, lookedAt));
            }
            lock.lock();
            entry->next = next;
            entry->firstMoment = std::min<Clock::duration>(entry->toldAfter, limit);
            entry->running = false;
            lookEnded_.notify_all();
        }
        entries.clear();
        if (woken_) continue;
        takeCallMoments();
        auto earliest = Clock::time_point::max();
        // A watch ended is never looked at again: its moment, past or not, is no reason to wake,
        // and waking for it would keep the lock its end waits for.
        for (const auto& entry : entries_)
            if (!entry->ended) earliest = std::min(earliest, entry->next);
        if (earliest <= Clock::now()) continue;
        if (earliest == Clock::time_point::max()) {
            rang_.wait(lock, stop, [&] { return woken_ || rescheduled_; });
        } else {
            rang_.wait_until(lock, stop, earliest, [&] { return woken_ || rescheduled_; });
        }
    }
}

}  // namespace tallyport
