#pragma once

#include "Tallyport/core/ReportRow.h"
#include "Tallyport/disk/Disk.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tallyport {


// The media lines of the report rows' copies. A probe costs a few milliseconds of work on a file
// that is no media (every container format is tried on its first bytes), and a report shows
// hundreds of rows per destination, so the copies of rows recorded while the job runs are probed
// then, while the job waits on its disks; what is left is probed when the documents are built. A
// copy is probed once, after it is in place under its name; the lines do not depend on the order
// of the probes.
// A probe is work of its copy's disk: each disk's probes are run by pieces of that disk's work
// (`Disk::start`), at most `threads` pieces running at once over all disks, and the
// probe's open, reads, seeks and close are calls of that disk. A disk that stops answering in a
// probe is given up like in any other call (and one that answers each read is never silent,
// however long the probe); nothing waits for a probe of a disk given up (the disk leaves its piece
// behind, and the other disks' probes go on). A probe of a disk given up already is not started:
// its row gets no line of its own. Copies submitted with no watch are probed on a disk object of
// the probes' own. Only copies whose names are a clip's or a sound file's are probed
// (`MediaInspector::looksLikeMedia`); the others have no line.
class MediaLineProbes {
public:
    // At most `threads` probes at once (at least one).
    explicit MediaLineProbes(std::size_t threads);
    // Probes not started are dropped. A probe still running is waited for until it ends or its
    // disk is given up; one on a disk given up is left behind by that disk, holding what it
    // touches, and ends on its own once the probe returns.
    ~MediaLineProbes();
    MediaLineProbes(const MediaLineProbes&) = delete;
    MediaLineProbes& operator=(const MediaLineProbes&) = delete;

    // Probes the copy of `row` (its `destPath`) soon, as work of the disk of `watch` (none: not
    // watched), unless it is probed or waiting already.
    void submit(const ReportRow& row, std::shared_ptr<Disk> watch = nullptr);
    // The copies under `folder` are no longer the ones submitted (the folder was made again): what
    // was found or is waiting for them is dropped, and they are probed again when asked.
    void forgetUnder(const std::string& folder);

    // The line of every row's copy, by copy path: the ones probed already, the ones waiting or
    // running once they end, and the rest probed now, each as work of the disk whose watch
    // `watchOf` gives for its copy. A probe whose disk is given up is not waited for: its row gets
    // no line.
    std::map<std::string, std::optional<std::string>> lines(
        const std::vector<const ReportRow*>& rows,
        const std::function<std::shared_ptr<Disk>(const std::string& copyPath)>& watchOf = {});

private:
    enum class State { waiting, running, done };
    struct Probe {
        State state = State::waiting;
        std::uint64_t ticket = 0;  // which submission a running probe's line belongs to
        std::shared_ptr<Disk> watch;
        std::optional<std::string> line;
    };
    // One disk's probes still to start, and how many of its pieces are running them.
    struct ProbedDisk {
        std::shared_ptr<Disk> watch;
        std::deque<std::string> queue;  // paths in the order submitted; stale ones are skipped
        std::size_t running = 0;
    };

    // What the pieces share, as long as the last of them; every field behind `mutex`.
    struct Shared {
        std::mutex mutex;
        std::condition_variable ended;  // a probe or a piece ended
        std::map<std::string, Probe> probes;
        std::map<const Disk*, ProbedDisk> disks;
        std::uint64_t nextTicket = 1;
        std::size_t limit = 1;
        bool stopping = false;
        std::vector<Disk::Ticket> pieces;  // the pieces started, waited for at the end
    };
    // One piece of a disk's work: probes that disk's copies until none waits.
    static void serve(const std::shared_ptr<Shared>& state, const Disk* disk);
    // Starts pieces for the disks with probes waiting, up to the limit. `state->mutex` held.
    static void startPieces(const std::shared_ptr<Shared>& state);
    void enqueue(const std::string& path, std::shared_ptr<Disk> watch);  // `state_->mutex` held

    const std::shared_ptr<Shared> state_;
    // The disk of copies submitted with no watch of their own.
    const std::shared_ptr<Disk> unwatched_;
};
}  // namespace tallyport
