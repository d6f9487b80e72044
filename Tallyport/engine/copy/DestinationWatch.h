#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tallyport {

class BoundedChunkQueue;

// Whether one destination's disk still answers. The calls that wait on it (a copy's create, its
// writes and its flush) are bracketed by `call()`, so a disk whose calls stop returning (a FUSE or
// network filesystem whose server stopped, a disk that hangs) is told from one that is only
// slow, and can be given up: from then on nothing of the job waits for it, and a thread stuck in
// one of its calls is left behind. Thread-safe: every field behind `mutex_`.
class DestinationWatch {
public:
    using Clock = std::chrono::steady_clock;

    // One call that waits on the disk, from its start to its end.
    class Call {
    public:
        explicit Call(DestinationWatch* watch);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        DestinationWatch* watch_;
    };

    DestinationWatch();

    // Brackets one call; a watch that is absent brackets nothing.
    static Call call(const std::shared_ptr<DestinationWatch>& watch) { return Call(watch.get()); }

    // Whether some call has been waiting while none has ended for longer than `bound`.
    bool silentFor(Clock::duration bound, Clock::time_point now) const;
    // The disk showed progress some other way (its device's count of sectors written moved).
    void noteAnswer(Clock::time_point now);

    // Gives the destination up for `reason`. Queues watched are released at once (and any watched
    // later, as soon as they are), so that no reader waits on a writer that will not return.
    void giveUp(std::string reason);
    bool givenUp() const;
    // Why it was given up; empty while it is not.
    std::string reason() const;
    // The writer queue of a copy to this destination, released when it is given up.
    void watchQueue(const std::shared_ptr<BoundedChunkQueue>& queue);

private:
    void begin();
    void end();

    mutable std::mutex mutex_;
    int waiting_ = 0;
    Clock::time_point lastAnswer_;
    bool givenUp_ = false;
    std::string reason_;
    std::vector<std::weak_ptr<BoundedChunkQueue>> queues_;
};

// The count of sectors written to the block device `device` so far (from sysfs), or nothing where
// the device has no such count (a FUSE or network filesystem). A count that grows shows a disk at
// work even while a single call of it has waited long.
std::optional<unsigned long long> sectorsWritten(dev_t device);

}  // namespace tallyport
