#pragma once

#include "Tallyport/core/ReportRow.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tallyport {

class DestinationWatch;

// The media lines of the report rows' copies. A probe costs a few milliseconds of work on a file
// that is no media (every container format is tried on its first bytes), and a report shows
// hundreds of rows per destination, so the copies of rows recorded while the job runs are probed
// then, on a few threads of their own, while the job waits on its disks; what is left is probed
// on the same threads when the documents are built. A copy is probed once, after it is in place
// under its name; the lines do not depend on the order of the probes.
// Each probe reads its copy's disk: its open, reads, seeks and close are calls of that disk's
// watch, so a disk that stops answering in a probe is given up like in any other call (and one
// that answers each read is never silent, however long the probe), and nothing waits for a probe of a disk
// given up (its thread is left behind, a fresh one takes the probes still to do). A probe of a disk
// given up already is not started: its row gets no line of its own. Only copies whose names are a
// clip's or a sound file's are probed (`MediaInspector::looksLikeMedia`); the others have no line.
class MediaLineProbes {
public:
    // `threads` probe at once (at least one).
    explicit MediaLineProbes(std::size_t threads);
    // Stops the threads: probes not started are dropped. A probe still running is waited for
    // until it ends or its disk is given up; a thread stuck in a probe of a disk given up is left
    // behind (counted as such), holding what it touches, and ends on its own once the probe returns.
    ~MediaLineProbes();
    MediaLineProbes(const MediaLineProbes&) = delete;
    MediaLineProbes& operator=(const MediaLineProbes&) = delete;

    // Probes the copy of `row` (its `destPath`) soon, its calls those of `watch` (none: not watched),
    // unless it is probed or waiting already.
    void submit(const ReportRow& row, std::shared_ptr<DestinationWatch> watch = nullptr);
    // The copies under `folder` are no longer the ones submitted (the folder was made again): what
    // was found or is waiting for them is dropped, and they are probed again when asked.
    void forgetUnder(const std::string& folder);

    // The line of every row's copy, by copy path: the ones probed already, the ones waiting or
    // running once they end, and the rest probed now, each making its calls as calls of the watch
    // `watchOf` gives for its copy. A probe whose disk is given up is not waited for: its row gets no line.
    std::map<std::string, std::optional<std::string>> lines(
        const std::vector<const ReportRow*>& rows,
        const std::function<std::shared_ptr<DestinationWatch>(const std::string& copyPath)>& watchOf = {});

private:
    enum class State { waiting, running, done };
    struct Probe {
        State state = State::waiting;
        std::uint64_t ticket = 0;  // which submission a running probe's line belongs to
        std::shared_ptr<DestinationWatch> watch;
        std::optional<std::string> line;
    };
    // One thread's state, behind `Shared::mutex`.
    struct Thread {
        bool finished = false;                     // it has returned
        bool leftBehind = false;                   // its probe's disk was given up; it ends after it
        std::shared_ptr<DestinationWatch> busyOn;  // the disk of the probe it runs, while it runs one
        bool probing = false;
    };

    // What the threads share, as long as the last of them.
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;   // a probe waits, or the threads stop
        std::condition_variable ended;  // a probe ended
        std::map<std::string, Probe> probes;
        std::deque<std::string> queue;  // paths in the order submitted; stale ones are skipped
        std::uint64_t nextTicket = 1;
        bool stopping = false;
        std::vector<Thread> threads;
    };
    static void serve(const std::shared_ptr<Shared>& state, std::size_t index);
    // Starts a thread of `index` (its state already added).
    void start(std::size_t index);
    // Lets go of every thread stuck in a probe of a disk given up, each replaced by a fresh one
    // while probes are still to do. Called by the owner, `lock` held on `state_->mutex`.
    void leaveStuckBehind(std::unique_lock<std::mutex>& lock);
    void enqueue(const std::string& path, std::shared_ptr<DestinationWatch> watch);  // `state_->mutex` held

    const std::shared_ptr<Shared> state_;
    std::vector<std::thread> threads_;  // by index; the owner's only
};
}  // namespace tallyport
