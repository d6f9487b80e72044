#include "Tallyport/engine/copy/DestinationWatch.h"

#include "Tallyport/engine/copy/BoundedChunkQueue.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <optional>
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

DestinationWatch::Clock::duration DestinationWatch::silence(Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    if (waiting_ == 0 || now <= lastAnswer_) return Clock::duration::zero();
    return now - lastAnswer_;
}

void DestinationWatch::noteAnswer(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (now > lastAnswer_) lastAnswer_ = now;
}

void DestinationWatch::giveUp(std::string reason) {
    std::vector<std::weak_ptr<BoundedChunkQueue>> queues;
    std::vector<std::weak_ptr<BoundedChunkQueue>> fed;
    {
        std::lock_guard lock(mutex_);
        if (givenUp_) return;
        givenUp_ = true;
        reason_ = std::move(reason);
        queues.swap(queues_);
        fed.swap(fedQueues_);
    }
    for (const auto& weak : queues)
        if (auto queue = weak.lock()) queue->markConsumerFailed();
    for (const auto& weak : fed)
        if (auto queue = weak.lock()) queue->markProducerFailed();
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

void DestinationWatch::watchFedQueue(const std::shared_ptr<BoundedChunkQueue>& queue) {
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

// How long a thread of a disk whose work ended waits for the next piece before it ends.
constexpr auto idleWorkerLife = std::chrono::seconds(2);

}  // namespace

// One thread of a disk's work. Shared by the thread and, while it waits for work, the watch's
// idle list; every field behind `mutex`.
struct DestinationWatch::Worker {
    struct Task {
        std::function<void()> work;
        std::shared_ptr<DestinationWatch> watch;  // the call's, when the work is one call of the disk
        std::function<void()> ended;              // told once the work and all it held are gone
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Task> task;
    bool retired = false;  // ended: takes no more work
    // Touched only by whoever holds the worker outside its own thread: the caller whose work it
    // runs, or the watch while it waits idle. Joined once it ended; detached only when it is left
    // behind in a call of a disk given up.
    std::thread thread;

    // Ends a thread that waits for work (or already ended) and joins it.
    static void retire(const std::shared_ptr<Worker>& worker) {
        {
            std::lock_guard lock(worker->mutex);
            worker->retired = true;
        }
        worker->changed.notify_all();
        if (worker->thread.joinable()) worker->thread.join();
    }

    // Gives the waiting thread `next`; false (and `next` left as it was) when it has ended meanwhile.
    bool hand(Task& next) {
        {
            std::lock_guard lock(mutex);
            if (retired) return false;
            task = std::move(next);
        }
        changed.notify_all();
        return true;
    }

    static void loop(const std::shared_ptr<Worker>& self) {
        std::unique_lock lock(self->mutex);
        for (;;) {
            if (!self->changed.wait_for(lock, idleWorkerLife, [&] { return self->task.has_value() || self->retired; }) ||
                self->retired) {
                self->retired = true;
                return;
            }
            Task next = std::move(*self->task);
            self->task.reset();
            lock.unlock();
            {
                const auto call = DestinationWatch::call(next.watch);
                next.work();
            }
            // What the work held goes here, on this thread, before its caller hears it ended.
            next.work = nullptr;
            next.watch.reset();
            next.ended();
            next.ended = nullptr;
            lock.lock();
        }
    }
};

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

void DestinationWatch::leaveBehind() {
    std::lock_guard lock(leftBehind().mutex);
    ++leftBehind().running;
}

void DestinationWatch::leftBehindEnded() {
    std::lock_guard lock(leftBehind().mutex);
    --leftBehind().running;
    leftBehind().changed.notify_all();
}

bool DestinationWatch::waitForWorkLeftBehind(std::chrono::milliseconds limit) {
    std::unique_lock lock(leftBehind().mutex);
    return leftBehind().changed.wait_for(lock, limit, [] { return leftBehind().running == 0; });
}

DestinationWatch::~DestinationWatch() {
    for (const auto& worker : idle_) Worker::retire(worker);
}

std::shared_ptr<DestinationWatch::Worker> DestinationWatch::takeIdleWorker() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return nullptr;
    auto worker = std::move(idle_.back());
    idle_.pop_back();
    return worker;
}

void DestinationWatch::keepIdleWorker(std::shared_ptr<Worker> worker) {
    {
        std::lock_guard lock(mutex_);
        if (!givenUp_) {
            idle_.push_back(std::move(worker));
            return;
        }
    }
    Worker::retire(worker);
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
        bool leftBehind = false;
    };
    auto ran = std::make_shared<Ran>();
    Worker::Task task{std::move(work), asOneCall ? watch : nullptr, [ran] {
                          std::lock_guard lock(ran->mutex);
                          ran->done = true;
                          if (ran->leftBehind) leftBehindEnded();
                          ran->changed.notify_all();
                      }};
    std::shared_ptr<Worker> worker;
    for (;;) {
        worker = watch->takeIdleWorker();
        if (!worker || worker->hand(task)) break;
        Worker::retire(worker);  // it had ended waiting
    }
    if (!worker) {
        try {
            worker = std::make_shared<Worker>();
            worker->task = std::move(task);
            worker->thread = std::thread([worker] { Worker::loop(worker); });
        } catch (const std::system_error&) {
            // No thread to be had: the caller waits on the disk itself.
            if (!worker || !worker->task) return true;
            Worker::Task here = std::move(*worker->task);
            {
                const auto call = DestinationWatch::call(here.watch);
                here.work();
            }
            return true;
        }
    }
    bool done = false;
    {
        std::unique_lock lock(ran->mutex);
        // A disk is given up without a wake-up here: looked at again now and then.
        while (!ran->done && !watch->givenUp()) ran->changed.wait_for(lock, std::chrono::milliseconds(50));
        done = ran->done;
        if (!done) {
            ran->leftBehind = true;
            leaveBehind();
        }
    }
    // A thread stuck in a call of a disk given up is left behind, holding what its work holds; one
    // whose work ended waits for the disk's next.
    if (done) {
        watch->keepIdleWorker(std::move(worker));
    } else {
        worker->thread.detach();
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

void DestinationWatch::everyTick(std::stop_token stop, std::chrono::milliseconds shortestBound,
                                 const std::function<void()>& look) {
    const auto tick = std::clamp<std::chrono::milliseconds>(shortestBound / 10, std::chrono::milliseconds(10),
                                                            std::chrono::milliseconds(200));
    std::mutex mutex;
    std::condition_variable_any never;
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(mutex);
            never.wait_for(lock, stop, tick, [] { return false; });
        }
        if (stop.stop_requested()) return;
        look();
    }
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
