#pragma once

#include "Tallyport/core/Wakes.h"
#include "platform/Fd.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tallyport {

class BoundedChunkQueue;

// What a look at a child's process tree found: the bytes its processes read and wrote, and for
// each of their threads how often it has stopped running so far and whether it waits now in a
// call that only time, a signal or another process ends (a poll, a sleep, a futex, a wait for a
// child), which comes back without any disk having answered.
struct ChildTreeLook {
    struct Thread {
        unsigned long long switches = 0;
        bool waitsOnTime = false;
    };
    unsigned long long bytes = 0;
    std::map<int, Thread> threads;  // by thread id
};
// The tree of `pid` (it and every process below it, from /proc), or nothing once it is gone.
std::optional<ChildTreeLook> lookAtChildTree(int pid);
// Whether some call of the tree completed between the two looks: bytes read or written, a thread
// that started or ended, or one that ran again since (a thread blocked in one call, a FUSE request
// that is never answered, does not), other than one that waits on time at both looks.
bool callCompletedBetween(const ChildTreeLook& before, const ChildTreeLook& after);

// One disk (a destination's, or the card's): whether it still answers, and the threads that make
// its calls. Every call a job makes on it is bracketed by `call()`, so a disk whose calls stop
// returning (a FUSE or network filesystem whose server stopped, a disk that hangs) is told from one
// that is only slow, and can be given up: from then on nothing of the job waits for it, and a
// thread stuck in one of its calls is left behind. A disk is silent only while a call waits and
// none has returned for the bound: a slow disk whose calls keep returning is never silent.
//
// Its threads: work is handed to the disk whole (`start`: a file's writer, a commit group's
// committer, a look, the documents), and each piece starts at once on a thread of the disk's own,
// an idle one or a new one; a piece is never queued behind another, since a writer waits for its
// reader, which may wait for the file's other writers. The threads are kept for the life of the
// object, so the disk grows to the most pieces ever run on it side by side and then starts none.
// A thread running a piece holds the object (and with it all the piece holds); an idle one holds
// only the disk's crew, so idle threads never keep the object alive, and end with it. When the disk
// is given up, every piece still running is left behind: it counts as work left behind until its
// call returns, and its thread is given no more work. Thread-safe: every field behind `mutex_`.
class Disk : public platform::DiskCallObserver, public std::enable_shared_from_this<Disk> {
public:
    using Clock = std::chrono::steady_clock;

    // One call that waits on the disk, from its start to its end.
    class Call {
    public:
        explicit Call(Disk* watch);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        Disk* watch_;
    };

    struct Piece;
    // A piece of work handed to a disk, to wait for with the disk's rule. A ticket of nothing (made
    // by default, or for a disk given up before the piece started) has not run.
    class Ticket {
    public:
        Ticket() = default;
        // Waits until the piece has run (true) or its disk was given up while it ran (false: its
        // thread is left behind). Once it returns true, the piece's work has returned and, unless
        // its disk was given up while it let go of them, all it held is gone (a disk given up then
        // counts that thread as left behind until it has).
        bool wait() const;
        // Whether `wait` would return at once.
        bool settled() const;
        // Waits for every ticket, across disks; tells which ran.
        static std::vector<bool> waitAll(const std::vector<Ticket>& tickets);

    private:
        friend class Disk;
        std::shared_ptr<Piece> piece_;
    };

    Disk();
    Disk(const Disk&) = delete;
    Disk& operator=(const Disk&) = delete;
    // Ends the idle threads and joins them; where the last holder lets go on one of the disk's own
    // threads, that thread is joined once it has ended, by the next thread that makes a disk object
    // or waits for work left behind, or as the process exits.
    ~Disk();

    // While it lives, every disk call its thread makes through the platform's file calls (opens,
    // reads, writes, flushes, closes, atomic writes) is a call of this watch's disk: the documents
    // and the reports, written by code that knows nothing of watches, are watched call by call.
    class OnThisThread {
    public:
        explicit OnThisThread(Disk* watch) : previous_(platform::observeDiskCalls(watch)) {}
        ~OnThisThread() { platform::observeDiskCalls(previous_); }
        OnThisThread(const OnThisThread&) = delete;
        OnThisThread& operator=(const OnThisThread&) = delete;

    private:
        platform::DiskCallObserver* previous_;
    };

    // Brackets one call; a watch that is absent brackets nothing.
    static Call call(const std::shared_ptr<Disk>& watch) { return Call(watch.get()); }

    // Hands `work` whole to a thread of this disk's own and returns at once. `asOneCall`: the
    // whole work is one call of the disk; otherwise the work brackets its own calls. The work must
    // not throw, and must own whatever it touches, so that once left behind it reaches nothing of
    // the job; it should look at `givenUp()` before each call it makes after the first. What it
    // holds goes on its own thread before its ticket says it ran. A disk given up already runs
    // nothing (the ticket has not run). Throws std::system_error where no thread can be started;
    // the object must be owned by a shared pointer.
    Ticket start(std::function<void()> work, bool asOneCall = false);

    // `start` and the ticket's `wait`: true once the work has run, false when the disk was given
    // up (first, or while the work ran). Without a watch, or where no thread can be started, the
    // work runs on the caller's thread.
    static bool runWatched(const std::shared_ptr<Disk>& watch, std::function<void()> work,
                           bool asOneCall = true);

    // Hands `work` to the disk for when it answers: for a disk not given up, `start`. For one given
    // up, `work` runs once every piece left behind has returned, on the thread of the last of them
    // (which then still holds the object); where none is left behind, on a thread of the disk's own,
    // counted as work left behind. Thus a release of what a disk given up holds (a job folder's
    // hold, a context's files) never waits on the disk in anyone's stead, and comes after the
    // calls it must follow. The work must not throw. Throws std::system_error where no thread can
    // be started.
    void whenAnswered(std::function<void()> work);

    // Points on a disk's thread where a test may hold it, to place a give-up exactly.
    enum class ThreadPoint { lettingGo };  // a piece's work returned; what it held is let go next
    // Test seam: `hook` runs on every disk thread at each point (none by default).
    static void setThreadPointHook(void (*hook)(ThreadPoint point));

    // How many threads this disk has started so far.
    std::size_t threadsStarted() const;

    // Work a job stopped waiting for because its disk was given up, still running: the disks count
    // their pieces left behind until each returns. A process about to end gives it a moment
    // (`waitForWorkLeftBehind`, true when none is left), so that a call its disk answers just then
    // can still undo what it made rather than be cut short by the exit.
    static bool waitForWorkLeftBehind(std::chrono::milliseconds limit);


    // Whether some call has been waiting while none has ended for longer than `bound`.
    bool silentFor(Clock::duration bound, Clock::time_point now) const;
    // How long some call has been waiting while none has ended; zero while none waits.
    Clock::duration silence(Clock::time_point now) const;
    // The disk showed progress some other way (its device's count of sectors written moved).
    void noteAnswer(Clock::time_point now);
    // While a call waits: a child working on the disk (an extractor reading its copies) some call
    // of whose tree has completed since the last look shows the disk answering (`noteAnswer`).
    void lookForProgress(Clock::time_point now);

    // Gives the destination up for `reason`. Queues watched are released at once (and any watched
    // later, as soon as they are), so that no reader waits on a writer that will not return.
    void giveUp(std::string reason);
    bool givenUp() const;
    // Whoever waits for this disk's work without a ticket (a pass for its files, a copier for its
    // writers, the report's probes) is woken by its give-up: `wake` runs once the disk is given up
    // (at once where it was already), for as long as the registration lives (see `WakeList`).
    [[nodiscard]] WakeList::Registration wakeWhenGivenUp(std::function<void()> wake) {
        return givenUpWakes_.add(std::move(wake));
    }
    // Why it was given up; empty while it is not.
    std::string reason() const;
    // The writer queue of a copy to this destination, released when it is given up.
    void watchQueue(const std::shared_ptr<BoundedChunkQueue>& queue);
    // A writer queue fed by reads of this disk (the card), whose writer stops when it is given up.
    void watchFedQueue(const std::shared_ptr<BoundedChunkQueue>& queue);

private:
    friend class DiskSupervisor;

    // The next moment any of `disks` may come to, for a watch of `toldAfter` and `limit` (none:
    // no call waits); a disk whose call has waited `toldAfter` asks to be told of its next answer.
    static Clock::time_point nextMoment(const std::vector<std::shared_ptr<Disk>>& disks, std::chrono::milliseconds limit,
                                        std::chrono::milliseconds toldAfter, Clock::time_point now);

    // The count of pieces left behind, for the whole process: one more, one fewer.
    static void leaveBehind();
    static void leftBehindEnded();

    void begin();
    void end();
    void callBegins() override { begin(); }
    void callEnds() override { end(); }
    bool stopped() const override { return givenUp(); }
    void childWorks(int pid) override;
    void childEnded(int pid) override;

    Ticket hand(std::function<void()>& work, bool asOneCall);  // moves `work` only once handed

    struct Crew;
    // Shared with the disk's threads, which outlive the object only while they end.
    const std::shared_ptr<Crew> crew_;

    mutable std::mutex mutex_;
    int waiting_ = 0;
    Clock::time_point lastAnswer_;
    bool givenUp_ = false;
    std::string reason_;
    std::vector<std::weak_ptr<BoundedChunkQueue>> queues_;
    std::vector<std::weak_ptr<BoundedChunkQueue>> fedQueues_;
    struct WorkingChild {
        int pid = 0;
        std::optional<ChildTreeLook> look;  // its tree at the last look
    };
    std::vector<WorkingChild> children_;
    WakeList givenUpWakes_;
    // The supervisor, asleep with no moment of this disk to wake for, asks to be told of its next
    // call (`callStartWakes_`: it then only sets the time of that call's first moment, without a
    // look); once it told of this disk's silence, to be woken by its next answer.
    std::atomic<bool> callStartWanted_{false};
    std::atomic<bool> answerWanted_{false};
    WakeList supervisorWakes_;
    WakeList callStartWakes_;
};

// The count of sectors written to the block device `device` so far (from sysfs), or nothing where
// the device has no such count (a FUSE or network filesystem). A count that grows shows a disk at
// work even while a single call of it has waited long.
std::optional<unsigned long long> sectorsWritten(dev_t device);

// A bound of silence as an activity line says it: "2 minute", "30 de secunde", "1500 ms".
std::string silenceText(std::chrono::milliseconds bound);

}  // namespace tallyport
