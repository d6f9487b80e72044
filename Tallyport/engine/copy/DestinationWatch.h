#pragma once

#include "platform/Fd.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tallyport {

class BoundedChunkQueue;

// Whether one disk (a destination's, or the card's) still answers. Every call a job makes on it is
// bracketed by `call()`, so a disk whose calls stop returning (a FUSE or network filesystem whose
// server stopped, a disk that hangs) is told from one that is only slow, and can be given up:
// from then on nothing of the job waits for it, and a thread stuck in one of its calls is left
// behind. A disk is silent only while a call waits and none has returned for the bound: a slow
// disk whose calls keep returning is never silent. Thread-safe: every field behind `mutex_`.
class DestinationWatch : public platform::DiskCallObserver {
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
    DestinationWatch(const DestinationWatch&) = delete;
    DestinationWatch& operator=(const DestinationWatch&) = delete;
    ~DestinationWatch();

    // While it lives, every disk call its thread makes through the platform's file calls (opens,
    // reads, writes, flushes, closes, atomic writes) is a call of this watch's disk: the documents
    // and the reports, written by code that knows nothing of watches, are watched call by call.
    class OnThisThread {
    public:
        explicit OnThisThread(DestinationWatch* watch) : previous_(platform::observeDiskCalls(watch)) {}
        ~OnThisThread() { platform::observeDiskCalls(previous_); }
        OnThisThread(const OnThisThread&) = delete;
        OnThisThread& operator=(const OnThisThread&) = delete;

    private:
        platform::DiskCallObserver* previous_;
    };

    // Brackets one call; a watch that is absent brackets nothing.
    static Call call(const std::shared_ptr<DestinationWatch>& watch) { return Call(watch.get()); }

    // Runs `work` on a thread of the disk's own and waits until it has run (true) or the disk was
    // given up (false: the thread is left behind, to end on its own). A thread whose work ended
    // waits a moment for the disk's next piece of work, so that a job's many small calls (a CSV
    // row, an MHL entry) do not each start a thread; one left behind is never given work again.
    // The work, and all it holds, is gone by the time this returns true. `asOneCall`: the whole work is one
    // call of the disk; otherwise the work brackets its own calls. The work must not throw, and
    // must own whatever it touches, so that once left behind it reaches nothing of the job; it
    // should look at `givenUp()` before each call it makes after the first. Without a watch the
    // work runs on the caller's thread. A watch given up already runs nothing.
    static bool runWatched(const std::shared_ptr<DestinationWatch>& watch, std::function<void()> work,
                           bool asOneCall = true);

    // Work a job stopped waiting for because its disk was given up, still running: each place that
    // leaves work behind counts it (`leaveBehind`) and the work, once it ends, is counted off
    // (`leftBehindEnded`). A process about to end gives it a moment (`waitForWorkLeftBehind`,
    // true when none is left), so that a call its disk answers just then can still undo what it
    // made rather than be cut short by the exit.
    static void leaveBehind();
    static void leftBehindEnded();
    static bool waitForWorkLeftBehind(std::chrono::milliseconds limit);

    // A watchdog's loop: runs `look` a tenth of `shortestBound` apart (10 to 200 ms) until `stop`
    // is asked for.
    static void everyTick(std::stop_token stop, std::chrono::milliseconds shortestBound,
                          const std::function<void()>& look);

    // Whether some call has been waiting while none has ended for longer than `bound`.
    bool silentFor(Clock::duration bound, Clock::time_point now) const;
    // How long some call has been waiting while none has ended; zero while none waits.
    Clock::duration silence(Clock::time_point now) const;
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
    // A writer queue fed by reads of this disk (the card), whose writer stops when it is given up.
    void watchFedQueue(const std::shared_ptr<BoundedChunkQueue>& queue);

private:
    void begin();
    void end();
    void callBegins() override { begin(); }
    void callEnds() override { end(); }
    bool stopped() const override { return givenUp(); }

    struct Worker;
    // A worker that ran its work to the end and waits for more (none when there is none).
    std::shared_ptr<Worker> takeIdleWorker();
    void keepIdleWorker(std::shared_ptr<Worker> worker);

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Worker>> idle_;
    int waiting_ = 0;
    Clock::time_point lastAnswer_;
    bool givenUp_ = false;
    std::string reason_;
    std::vector<std::weak_ptr<BoundedChunkQueue>> queues_;
    std::vector<std::weak_ptr<BoundedChunkQueue>> fedQueues_;
};

// The count of sectors written to the block device `device` so far (from sysfs), or nothing where
// the device has no such count (a FUSE or network filesystem). A count that grows shows a disk at
// work even while a single call of it has waited long.
std::optional<unsigned long long> sectorsWritten(dev_t device);

// A bound of silence as an activity line says it: "2 minute", "30 de secunde", "1500 ms".
std::string silenceText(std::chrono::milliseconds bound);

}  // namespace tallyport
