#include "Tallyport/engine/copy/DestinationWatch.h"

#include "Tallyport/engine/copy/BoundedChunkQueue.h"

#include <sys/sysmacros.h>

#include <condition_variable>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

namespace tallyport {

DestinationWatch::Call::Call(DestinationWatch* watch) : watch_(watch) {
    if (watch_) watch_->begin();
}

DestinationWatch::Call::~Call() {
    if (watch_) watch_->end();
}

DestinationWatch::DestinationWatch() : lastAnswer_(Clock::now()) {}

void DestinationWatch::begin() {
    std::lock_guard lock(mutex_);
    // Silence is counted from the first call that waits, not from the last answer before it.
    if (waiting_++ == 0) lastAnswer_ = Clock::now();
}

void DestinationWatch::end() {
    std::lock_guard lock(mutex_);
    --waiting_;
    lastAnswer_ = Clock::now();
}

bool DestinationWatch::silentFor(Clock::duration bound, Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    return waiting_ > 0 && now - lastAnswer_ > bound;
}

void DestinationWatch::noteAnswer(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (now > lastAnswer_) lastAnswer_ = now;
}

void DestinationWatch::giveUp(std::string reason) {
    std::vector<std::weak_ptr<BoundedChunkQueue>> queues;
    {
        std::lock_guard lock(mutex_);
        if (givenUp_) return;
        givenUp_ = true;
        reason_ = std::move(reason);
        queues.swap(queues_);
    }
    for (const auto& weak : queues)
        if (auto queue = weak.lock()) queue->markConsumerFailed();
}

bool DestinationWatch::givenUp() const {
    std::lock_guard lock(mutex_);
    return givenUp_;
}

std::string DestinationWatch::reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
}

void DestinationWatch::watchQueue(const std::shared_ptr<BoundedChunkQueue>& queue) {
    {
        std::lock_guard lock(mutex_);
        if (!givenUp_) {
            std::erase_if(queues_, [](const auto& weak) { return weak.expired(); });
            queues_.push_back(queue);
            return;
        }
    }
    queue->markConsumerFailed();
}

bool DestinationWatch::runWatched(const std::shared_ptr<DestinationWatch>& watch, std::function<void()> work,
                                  bool asOneCall) {
    if (!watch) {
        work();
        return true;
    }
    if (watch->givenUp()) return false;
    struct Ran {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    auto ran = std::make_shared<Ran>();
    auto job = [watch, ran, asOneCall, work = std::move(work)] {
        {
            const auto call = DestinationWatch::call(asOneCall ? watch : nullptr);
            work();
        }
        std::lock_guard lock(ran->mutex);
        ran->done = true;
        ran->changed.notify_all();
    };
    std::thread thread;
    try {
        thread = std::thread(job);
    } catch (const std::system_error&) {
        job();  // no thread to be had: the caller waits on the disk itself
        return true;
    }
    bool done = false;
    {
        std::unique_lock lock(ran->mutex);
        // A disk is given up without a wake-up here: looked at again now and then.
        while (!ran->done && !watch->givenUp()) ran->changed.wait_for(lock, std::chrono::milliseconds(50));
        done = ran->done;
    }
    if (done) {
        thread.join();
    } else {
        thread.detach();  // stuck in a call of a disk given up; it holds what it touches
    }
    return done;
}

std::optional<unsigned long long> sectorsWritten(dev_t device) {
    // Fields of the block layer's stat file; the seventh is the sectors written.
    std::ifstream stat("/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)) +
                       "/stat");
    unsigned long long field[7] = {};
    for (auto& value : field)
        if (!(stat >> value)) return std::nullopt;
    return field[6];
}

}  // namespace tallyport
