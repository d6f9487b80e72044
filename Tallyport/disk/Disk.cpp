#include "Tallyport/disk/Disk.h"

#include "Tallyport/core/Tokens.h"
#include "Tallyport/disk/BoundedChunkQueue.h"

#include <sys/syscall.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tallyport {

namespace {

// How long a thread whose piece was left behind stays after the piece returned.
constexpr auto lingerAfterLeftBehind = std::chrono::seconds(2);

}  // namespace

namespace {

std::atomic<void (*)(Disk::ThreadPoint)> threadPointHook{nullptr};

void reachPoint(Disk::ThreadPoint point) {
    if (auto* hook = threadPointHook.load(std::memory_order_acquire)) hook(point);
}

}  // namespace

void Disk::setThreadPointHook(void (*hook)(ThreadPoint point)) {
    threadPointHook.store(hook, std::memory_order_release);
}

// Where a disk's thread stands, for `ThreadsToJoin`.
enum class ThreadState { running, ended };

// The threads whose disk object went on the thread itself, which cannot join itself: each is
// handed here and joined, once it has ended, by the next thread that makes a disk object or waits
// for work left behind, and (each told to end any linger) as the process exits. Made on first use and never destroyed, as such
// a thread may end while the process ends.
struct ThreadsToJoin {
    struct Entry {
        std::thread thread;
        std::shared_ptr<const std::atomic<ThreadState>> state;
        std::function<void()> endLinger;  // ends the moment a thread left behind lingers
    };
    std::mutex mutex;
    std::vector<Entry> threads;

    static ThreadsToJoin& shared() {
        static auto* const all = [] {
            auto* made = new ThreadsToJoin;
            std::atexit([] { shared().joinAtExit(); });
            return made;
        }();
        return *all;
    }
    void add(std::thread thread, std::shared_ptr<const std::atomic<ThreadState>> state,
             std::function<void()> endLinger) {
        std::lock_guard lock(mutex);
        threads.push_back({std::move(thread), std::move(state), std::move(endLinger)});
    }
    // Joins those that have ended.
    void joinEnded() { join([](ThreadState state) { return state == ThreadState::ended; }); }
    // As the process exits: joins every one, so that none ends under the exit. Each has only its
    // last few steps to take; one lingering after a call left behind is told to end now. The
    // thread the exit runs on, if it is one of them, stays here: the process ends on it.
    void joinAtExit() {
        auto all = take([](ThreadState) { return true; });
        for (const auto& entry : all)
            if (entry.endLinger) entry.endLinger();
        for (auto& entry : all) entry.thread.join();
    }

private:
    void join(bool (*now)(ThreadState)) {
        for (auto& entry : take(now)) entry.thread.join();
    }
    // Takes those for which `now` holds, never the calling thread.
    std::vector<Entry> take(bool (*now)(ThreadState)) {
        std::lock_guard lock(mutex);
        const auto rest = std::partition(threads.begin(), threads.end(), [now](const Entry& entry) {
            return now(entry.state->load()) && entry.thread.get_id() != std::this_thread::get_id();
        });
        std::vector<Entry> chosen(std::make_move_iterator(threads.begin()), std::make_move_iterator(rest));
        threads.erase(threads.begin(), rest);
        return chosen;
    }
};


// A piece of work handed to a disk; every field behind `mutex`.
struct Disk::Piece {
    std::mutex mutex;
    std::condition_variable changed;
    bool ran = false;           // it ran, and what it held is gone
    bool workReturned = false;  // its work returned; what it held may still be being let go
    bool leftBehind = false;    // its disk was given up while it ran (or while it let go)
};

// The disk's threads. Shared by the object and every thread; every field behind `mutex`. Worker
// objects stay as long as the crew, so a thread may touch its own after the object went.
struct Disk::Crew {
    struct Worker {
        std::condition_variable wake;
        // The piece handed over, and while it runs: its work, the object it runs for, its ticket.
        std::function<void()> work;
        std::shared_ptr<Disk> watch;
        bool asOneCall = false;
        std::shared_ptr<Piece> piece;
        bool leftBehind = false;  // its piece's disk was given up while the piece ran
        // Touched only by `start` (which makes it) and the object's destructor (which joins it).
        std::thread thread;
        bool joinedElsewhere = false;  // the object went on this thread: `ThreadsToJoin` joins it
        bool exiting = false;          // the process exits: a linger ends at once
        // Where the thread stands, for `ThreadsToJoin`.
        std::shared_ptr<std::atomic<ThreadState>> state =
            std::make_shared<std::atomic<ThreadState>>(ThreadState::running);
    };
    std::mutex mutex;
    std::vector<std::unique_ptr<Worker>> workers;  // every thread started
    std::vector<Worker*> idle;
    bool closing = false;  // the object went, or its disk was given up: no thread takes more work
    bool joining = false;  // the object went: its threads are joined
    std::size_t started = 0;
    std::size_t leftBehind = 0;  // pieces left behind still running
    std::vector<std::function<void()>> whenAnswered;  // to run once the last of them returns

    // Starts a thread for `worker`, already holding its work, and takes it; where no thread can be
    // started, throws and leaves it with the caller. `mutex` held.
    Worker* add(const std::shared_ptr<Crew>& crew, std::unique_ptr<Worker>& worker) {
        workers.reserve(workers.size() + 1);
        Worker* const added = worker.get();
        added->thread = std::thread([owner = crew, added, state = added->state]() mutable {
            serve(owner, added);
            owner.reset();  // the last holder may be this thread: the crew goes before it counts as ended
            state->store(ThreadState::ended);
        });
        workers.push_back(std::move(worker));
        ++started;
        return added;
    }

    // One piece left behind has returned (`lock` holds `mutex`). Once the last has, the disk has
    // answered its last call, and what was kept for then runs here, outside the lock, on this thread.
    static void answeredOneLeftBehind(std::unique_lock<std::mutex>& lock, Crew& crew) {
        if (--crew.leftBehind != 0) return;
        auto then = std::exchange(crew.whenAnswered, {});
        if (then.empty()) return;
        lock.unlock();
        for (auto& step : then) {
            step();
            step = nullptr;
        }
        lock.lock();
    }

    static void serve(const std::shared_ptr<Crew>& crew, Worker* self) {
        std::unique_lock lock(crew->mutex);
        for (;;) {
            self->wake.wait(lock, [&] { return self->work || crew->closing; });
            if (!self->work) return;
            std::function<void()> work = std::move(self->work);
            self->work = nullptr;
            std::shared_ptr<Disk> watch = std::move(self->watch);
            const std::shared_ptr<Piece> piece = self->piece;
            const bool asOneCall = self->asOneCall;
            lock.unlock();
            {
                const auto call = Disk::call(asOneCall ? watch : nullptr);
                work();
            }
            work = nullptr;
            {
                std::lock_guard returned(piece->mutex);
                piece->workReturned = true;
            }
            lock.lock();
            // Counted as left behind by a give-up that found it running (under this lock).
            bool leftBehind = std::exchange(self->leftBehind, false);
            if (leftBehind) answeredOneLeftBehind(lock, *crew);
            lock.unlock();
            reachPoint(ThreadPoint::lettingGo);
            // What the work held goes here, on this thread, before its ticket says it ran. The
            // object may go with it: it then ends the crew, and this thread with it.
            watch.reset();
            lock.lock();
            // The piece stays the worker's until here, so that a give-up while its holds are let
            // go (which may wait on the disk) still finds it; one that did is counted back now, in
            // the same critical section that takes the piece out, so that none is ever lost.
            if (std::exchange(self->leftBehind, false)) {
                leftBehind = true;
                answeredOneLeftBehind(lock, *crew);
            }
            self->piece.reset();
            // A thread left behind is never given work again. One that goes on is idle before its
            // ticket says the piece ran, so that whoever waited for it finds it idle.
            const bool goesOn = !leftBehind && !crew->closing;
            if (goesOn) crew->idle.push_back(self);
            lock.unlock();
            {
                std::lock_guard ran(piece->mutex);
                piece->ran = true;
            }
            piece->changed.notify_all();
            if (leftBehind) Disk::leftBehindEnded();
            lock.lock();
            if (!goesOn) {
                // One left behind lingers a moment before it ends (unless the object went and joins
                // it), so that a process ending just as its call returned does not end under a
                // thread half gone (its thread-local state let go while the process's last checks
                // run).
                if (leftBehind) {
                    self->wake.wait_for(lock, lingerAfterLeftBehind, [&] {
                        return (crew->joining && !self->joinedElsewhere) || self->exiting;
                    });
                }
                return;
            }
        }
    }
};

Disk::Call::Call(Disk* watch) : watch_(watch) {
    if (watch_) watch_->begin();
}

Disk::Call::~Call() {
    if (watch_) watch_->end();
}

Disk::Disk() : crew_(std::make_shared<Crew>()), lastAnswer_(Clock::now()) {
    ThreadsToJoin::shared().joinEnded();
}

void Disk::begin() {
    bool tell = false;
    {
        std::lock_guard lock(mutex_);
        // Silence is counted from the first call that waits, not from the last answer before it.
        if (waiting_++ == 0) {
            lastAnswer_ = Clock::now();
            tell = callStartWanted_.load(std::memory_order_relaxed) && callStartWanted_.exchange(false);
        }
    }
    if (tell) callStartWakes_.wakeAll();
}

void Disk::end() {
    {
        std::lock_guard lock(mutex_);
        --waiting_;
        lastAnswer_ = Clock::now();
    }
    // The silence the supervisor told of has ended: it tells that too.
    if (answerWanted_.load(std::memory_order_relaxed) && answerWanted_.exchange(false)) supervisorWakes_.wakeAll();
}

bool Disk::silentFor(Clock::duration bound, Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    return waiting_ > 0 && now - lastAnswer_ > bound;
}

Disk::Clock::duration Disk::silence(Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    if (waiting_ == 0 || now <= lastAnswer_) return Clock::duration::zero();
    return now - lastAnswer_;
}

void Disk::noteAnswer(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (now > lastAnswer_) lastAnswer_ = now;
}

namespace {

// Whether the system call a thread waits in (its number from /proc/.../syscall) is one that time, a
// signal or another process ends: waking from it says nothing of a disk.
bool waitsOnTime(long call) {
    switch (call) {
#ifdef SYS_poll
        case SYS_poll:
#endif
#ifdef SYS_select
        case SYS_select:
#endif
#ifdef SYS_epoll_wait
        case SYS_epoll_wait:
#endif
#ifdef SYS_epoll_pwait2
        case SYS_epoll_pwait2:
#endif
#ifdef SYS_pause
        case SYS_pause:
#endif
#ifdef SYS_wait4
        case SYS_wait4:
#endif
        case SYS_ppoll:
        case SYS_pselect6:
        case SYS_epoll_pwait:
        case SYS_nanosleep:
        case SYS_clock_nanosleep:
        case SYS_futex:
        case SYS_waitid:
        case SYS_rt_sigsuspend:
        case SYS_rt_sigtimedwait: return true;
        default: return false;
    }
}

// One thread's look: how often it stopped running (its voluntary and involuntary switches), and the
// call it waits in. A call that cannot be read (another user's thread) counts as not on time.
std::optional<ChildTreeLook::Thread> lookAtThread(const std::string& task) {
    std::ifstream status(task + "/status");
    ChildTreeLook::Thread thread;
    bool counted = false;
    for (std::string line; std::getline(status, line);) {
        for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
            if (line.rfind(key, 0) != 0) continue;
            thread.switches += std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
            counted = true;
        }
    }
    if (!counted) return std::nullopt;
    std::ifstream syscall(task + "/syscall");
    std::string call;
    if (syscall >> call && !call.empty() && std::isdigit(static_cast<unsigned char>(call.front())))
        thread.waitsOnTime = waitsOnTime(std::strtol(call.c_str(), nullptr, 10));
    return thread;
}

}  // namespace

std::optional<ChildTreeLook> lookAtChildTree(int pid) {
    ChildTreeLook look;
    std::vector<int> pending{pid};
    bool any = false;
    // A tree of more than this many processes is not an extractor's.
    for (std::size_t seen = 0; !pending.empty() && seen < 64; ++seen) {
        const int next = pending.back();
        pending.pop_back();
        const std::string base = "/proc/" + std::to_string(next);
        std::ifstream io(base + "/io");
        std::string key;
        unsigned long long value = 0;
        bool read = false;
        while (io >> key >> value) {
            if (key == "rchar:" || key == "wchar:") {
                look.bytes += value;
                read = true;
            }
        }
        if (!read) continue;
        any = true;
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(base + "/task", error)) {
            const std::string name = task.path().filename().string();
            if (const auto thread = lookAtThread(task.path().string())) look.threads[std::atoi(name.c_str())] = *thread;
            std::ifstream children(task.path() / "children");
            int child = 0;
            while (children >> child) pending.push_back(child);
        }
    }
    if (!any) return std::nullopt;
    return look;
}

bool callCompletedBetween(const ChildTreeLook& before, const ChildTreeLook& after) {
    // Only the processes still running are counted: one that ended takes its bytes with it, so a
    // change either way is a sign of work, as is a thread that came or went.
    if (before.bytes != after.bytes || before.threads.size() != after.threads.size()) return true;
    for (const auto& [id, now] : after.threads) {
        const auto then = before.threads.find(id);
        if (then == before.threads.end()) return true;
        if (then->second.switches == now.switches) continue;
        if (then->second.waitsOnTime && now.waitsOnTime) continue;
        return true;
    }
    return false;
}

void Disk::childWorks(int pid) {
    auto look = lookAtChildTree(pid);
    std::lock_guard lock(mutex_);
    children_.push_back({pid, std::move(look)});
}

void Disk::childEnded(int pid) {
    std::lock_guard lock(mutex_);
    std::erase_if(children_, [pid](const WorkingChild& child) { return child.pid == pid; });
}

void Disk::lookForProgress(Clock::time_point now) {
    std::vector<WorkingChild> children;
    {
        std::lock_guard lock(mutex_);
        if (waiting_ == 0 || givenUp_) return;
        children = children_;
    }
    bool moved = false;
    for (auto& child : children) {
        auto look = lookAtChildTree(child.pid);
        moved = moved || (look && child.look && callCompletedBetween(*child.look, *look));
        child.look = std::move(look);
    }
    {
        std::lock_guard lock(mutex_);
        for (auto& child : children_) {
            const auto found = std::find_if(children.begin(), children.end(),
                                            [&](const WorkingChild& c) { return c.pid == child.pid; });
            if (found != children.end()) child.look = std::move(found->look);
        }
    }
    if (moved) noteAnswer(now);
}

void Disk::giveUp(std::string reason) {
    std::vector<std::weak_ptr<BoundedChunkQueue>> queues;
    std::vector<std::weak_ptr<BoundedChunkQueue>> fed;
    std::vector<std::shared_ptr<Piece>> running;
    {
        std::lock_guard lock(mutex_);
        if (givenUp_) return;
        givenUp_ = true;
        reason_ = std::move(reason);
        queues.swap(queues_);
        fed.swap(fedQueues_);
        // Idle threads end; those in a piece end once it returns.
        std::lock_guard crewLock(crew_->mutex);
        crew_->closing = true;
        // Every piece still running is left behind: counted until it returns, and nobody waits
        // for it any more.
        for (const auto& worker : crew_->workers) {
            if (worker->piece) {
                running.push_back(worker->piece);
                worker->leftBehind = true;
                ++crew_->leftBehind;
                leaveBehind();
            }
            worker->wake.notify_all();
        }
    }
    for (const auto& piece : running) {
        {
            std::lock_guard lock(piece->mutex);
            piece->leftBehind = true;
        }
        piece->changed.notify_all();
    }
    for (const auto& weak : queues)
        if (auto queue = weak.lock()) queue->markConsumerFailed();
    for (const auto& weak : fed)
        if (auto queue = weak.lock()) queue->markProducerFailed();
    givenUpWakes_.fireForGood();
}

bool Disk::givenUp() const {
    std::lock_guard lock(mutex_);
    return givenUp_;
}

std::string Disk::reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
}

void Disk::watchQueue(const std::shared_ptr<BoundedChunkQueue>& queue) {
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

void Disk::watchFedQueue(const std::shared_ptr<BoundedChunkQueue>& queue) {
    {
        std::lock_guard lock(mutex_);
        if (!givenUp_) {
            std::erase_if(fedQueues_, [](const auto& weak) { return weak.expired(); });
            fedQueues_.push_back(queue);
            return;
        }
    }
    queue->markProducerFailed();
}

namespace {

// The count of work left behind, for the whole process. Made on first use and never destroyed:
// work left behind may end while the process ends.
struct LeftBehind {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
};
LeftBehind& leftBehind() {
    static auto* const count = new LeftBehind;
    return *count;
}

}  // namespace

void Disk::leaveBehind() {
    std::lock_guard lock(leftBehind().mutex);
    ++leftBehind().running;
}

void Disk::leftBehindEnded() {
    std::lock_guard lock(leftBehind().mutex);
    --leftBehind().running;
    leftBehind().changed.notify_all();
}

bool Disk::waitForWorkLeftBehind(std::chrono::milliseconds limit) {
    bool none = false;
    {
        std::unique_lock lock(leftBehind().mutex);
        none = leftBehind().changed.wait_for(lock, limit, [] { return leftBehind().running == 0; });
    }
    ThreadsToJoin::shared().joinEnded();
    return none;
}

Disk::~Disk() {
    {
        std::lock_guard lock(crew_->mutex);
        crew_->closing = true;
        crew_->joining = true;
        for (const auto& worker : crew_->workers) {
            if (worker->thread.get_id() == std::this_thread::get_id()) worker->joinedElsewhere = true;
            worker->wake.notify_all();
        }
    }
    // No piece runs now (each holds the object), so every thread is idle or ending; none is made
    // any more. The one this runs on, if any, cannot join itself: it ends once it is back in its
    // loop, and is joined then by `ThreadsToJoin`.
    for (const auto& worker : crew_->workers) {
        if (!worker->thread.joinable()) continue;
        if (worker->thread.get_id() == std::this_thread::get_id()) {
            // As the process exits, a linger of this thread's ends at once, and it is joined.
            ThreadsToJoin::shared().add(std::move(worker->thread), worker->state,
                                        [crew = std::weak_ptr<Crew>(crew_), self = worker.get()] {
                                            const std::shared_ptr<Crew> alive = crew.lock();
                                            if (!alive) return;  // ended: nothing lingers
                                            std::lock_guard lock(alive->mutex);
                                            self->exiting = true;
                                            self->wake.notify_all();
                                        });
        } else {
            worker->thread.join();
        }
    }
}

bool Disk::Ticket::wait() const {
    if (!piece_) return false;
    std::unique_lock lock(piece_->mutex);
    piece_->changed.wait(lock, [this] { return piece_->ran || piece_->leftBehind; });
    return piece_->ran || piece_->workReturned;
}

bool Disk::Ticket::settled() const {
    if (!piece_) return true;
    std::lock_guard lock(piece_->mutex);
    return piece_->ran || piece_->leftBehind;
}

std::vector<bool> Disk::Ticket::waitAll(const std::vector<Ticket>& tickets) {
    // Whether a piece ran or was left behind never changes once it has: waiting for one after
    // another is waiting for all at once.
    std::vector<bool> ran;
    ran.reserve(tickets.size());
    for (const Ticket& ticket : tickets) ran.push_back(ticket.wait());
    return ran;
}

Disk::Ticket Disk::start(std::function<void()> work, bool asOneCall) {
    return hand(work, asOneCall);
}

Disk::Ticket Disk::hand(std::function<void()>& work, bool asOneCall) {
    Ticket ticket;
    auto piece = std::make_shared<Piece>();
    auto self = shared_from_this();
    Crew::Worker* worker = nullptr;
    {
        std::lock_guard lock(crew_->mutex);
        // Set under this lock as the disk is given up (or the object goes): no piece starts after.
        if (crew_->closing) return ticket;
        if (!crew_->idle.empty()) {
            worker = crew_->idle.back();
            crew_->idle.pop_back();
        } else {
            auto fresh = std::make_unique<Crew::Worker>();
            worker = crew_->add(crew_, fresh);
        }
        worker->work = std::move(work);
        worker->watch = std::move(self);
        worker->asOneCall = asOneCall;
        worker->piece = piece;
    }
    // The worker stays with the crew, which this object holds: woken outside the lock, so that it
    // does not wake only to wait for it.
    worker->wake.notify_one();
    ticket.piece_ = std::move(piece);
    return ticket;
}

void Disk::whenAnswered(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    // Handed over under this lock, so that the disk is not given up between the look and the
    // hand-over (a piece refused then would never run).
    if (!givenUp_) {
        (void)hand(work, false);
        return;
    }
    std::lock_guard crewLock(crew_->mutex);
    if (crew_->leftBehind > 0) {
        crew_->whenAnswered.push_back(std::move(work));
        return;
    }
    // Nothing left behind: the disk answered its last call. A thread of its own makes this one,
    // left behind from the start, so that nobody waits for it.
    auto fresh = std::make_unique<Crew::Worker>();
    fresh->work = std::move(work);
    fresh->watch = shared_from_this();
    fresh->piece = std::make_shared<Piece>();
    fresh->leftBehind = true;
    try {
        // It waits for these locks before it looks at its work: counted before it can end.
        crew_->add(crew_, fresh);
    } catch (const std::system_error&) {
        // What the work holds goes with the exception, once no lock of the disk is held.
        work = std::move(fresh->work);
        throw;
    }
    ++crew_->leftBehind;
    leaveBehind();
}

std::size_t Disk::threadsStarted() const {
    std::lock_guard lock(crew_->mutex);
    return crew_->started;
}

bool Disk::runWatched(const std::shared_ptr<Disk>& watch, std::function<void()> work,
                                  bool asOneCall) {
    if (!watch) {
        work();
        return true;
    }
    Ticket ticket;
    try {
        ticket = watch->hand(work, asOneCall);
    } catch (const std::system_error&) {
        // No thread to be had: the caller waits on the disk itself.
        if (watch->givenUp()) return false;
        const auto call = Disk::call(asOneCall ? watch : nullptr);
        work();
        return true;
    }
    return ticket.wait();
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

Disk::Clock::time_point Disk::nextMoment(const std::vector<std::shared_ptr<Disk>>& disks,
                                         std::chrono::milliseconds limit, std::chrono::milliseconds toldAfter,
                                         Clock::time_point now) {
    // Past the moment, so that a silence compared with `>` has passed it.
    constexpr auto past = std::chrono::milliseconds(1);
    auto next = Clock::time_point::max();
    for (const auto& disk : disks) {
        std::lock_guard lock(disk->mutex_);
        if (disk->waiting_ == 0 || disk->givenUp_) continue;
        const auto since = disk->lastAnswer_;
        for (const auto at : {since + limit, since + toldAfter})
            if (at >= now) next = std::min(next, at + past);
        if (now - since >= toldAfter) {
            next = std::min(next, now + std::chrono::seconds(1));
            disk->answerWanted_.store(true);
        }
    }
    return next;
}

std::string silenceText(std::chrono::milliseconds bound) {
    using namespace std::chrono;
    const auto plural = [](long long n, const char* one, const char* few) {
        return std::to_string(n) + (n == 1 ? std::string(" ") + one : (n % 100 >= 20 || n % 100 == 0 ? " de " : " ") + std::string(few));
    };
    if (bound >= minutes(1) && bound % minutes(1) == milliseconds(0))
        return plural(duration_cast<minutes>(bound).count(), "minut", "minute");
    if (bound >= seconds(1) && bound % seconds(1) == milliseconds(0))
        return plural(duration_cast<seconds>(bound).count(), "secundă", "secunde");
    return std::to_string(bound.count()) + " ms";
}

}  // namespace tallyport
