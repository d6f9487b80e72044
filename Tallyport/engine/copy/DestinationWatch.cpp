#include "Tallyport/engine/copy/DestinationWatch.h"

#include "Tallyport/engine/copy/BoundedChunkQueue.h"

#include <sys/sysmacros.h>

#include <fstream>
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
