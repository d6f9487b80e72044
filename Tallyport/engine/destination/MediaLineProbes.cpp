#include "Tallyport/engine/destination/MediaLineProbes.h"

#include "Tallyport/disk/Disk.h"
#include "Tallyport/media/MediaInspector.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

namespace tallyport {

namespace {

bool isGivenUp(const std::shared_ptr<Disk>& watch) { return watch && watch->givenUp(); }

}  // namespace

MediaLineProbes::MediaLineProbes(std::size_t threads)
    : state_(std::make_shared<Shared>()), unwatched_(std::make_shared<Disk>()) {
    state_->limit = std::max<std::size_t>(threads, 1);
}

MediaLineProbes::~MediaLineProbes() {
    std::vector<Disk::Ticket> pieces;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        for (auto& [key, disk] : state_->disks) disk.queue.clear();
        pieces = std::move(state_->pieces);
    }
    // A probe that runs ends as soon as its disk answers, and its piece is waited for until it has
    // let go of all it held, so that nothing a probe reads goes before it does and no disk of
    // these probes goes on a thread of its own after them. One on a disk given up is that disk's
    // to leave behind; the job's end does not wait for it.
    (void)Disk::Ticket::waitAll(pieces);
}

void MediaLineProbes::enqueue(const std::string& path, std::shared_ptr<Disk> watch) {
    auto [it, added] = state_->probes.try_emplace(path);
    if (!added) return;
    if (!MediaInspector::looksLikeMedia(path)) {
        // A sidecar, a text or a still has no media line: nothing to read, no piece to start.
        it->second.state = State::done;
        return;
    }
    if (!watch) watch = unwatched_;
    it->second.ticket = state_->nextTicket++;
    it->second.watch = watch;
    ProbedDisk& disk = state_->disks[watch.get()];
    if (!disk.watch) disk.watch = std::move(watch);
    disk.queue.push_back(path);
    startPieces(state_);
}

void MediaLineProbes::startPieces(const std::shared_ptr<Shared>& state) {
    if (state->stopping) return;
    // A piece stuck on a disk given up no longer takes a place: the other disks go on.
    std::size_t active = 0;
    for (const auto& [key, disk] : state->disks)
        if (!isGivenUp(disk.watch)) active += disk.running;
    for (bool started = true; started && active < state->limit;) {
        started = false;
        for (auto& [key, disk] : state->disks) {
            if (active >= state->limit) break;
            if (disk.queue.size() <= disk.running || isGivenUp(disk.watch)) continue;
            try {
                // Those that ended go now and then, not at every start.
                if (state->pieces.size() >= 64)
                    std::erase_if(state->pieces, [](const Disk::Ticket& piece) { return piece.settled(); });
                state->pieces.push_back(disk.watch->start([state, key = key] { serve(state, key); }));
            } catch (const std::system_error&) {
                // No thread for it: a piece of this disk still running takes its probes, and
                // without one they get no line rather than a wait without end.
                if (disk.running == 0) {
                    for (const std::string& path : disk.queue)
                        if (const auto found = state->probes.find(path); found != state->probes.end())
                            found->second.state = State::done;
                    disk.queue.clear();
                    state->ended.notify_all();
                }
                continue;
            }
            ++disk.running;
            ++active;
            started = true;
        }
    }
}

void MediaLineProbes::submit(const ReportRow& row, std::shared_ptr<Disk> watch) {
    std::lock_guard lock(state_->mutex);
    enqueue(row.destPath, std::move(watch));
}

void MediaLineProbes::forgetUnder(const std::string& folder) {
    const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
    std::lock_guard lock(state_->mutex);
    // A probe still running under the folder finds its ticket gone and keeps nothing.
    std::erase_if(state_->probes, [&](const auto& item) { return item.first.starts_with(prefix); });
}

void MediaLineProbes::serve(const std::shared_ptr<Shared>& state, const Disk* key) {
    std::unique_lock lock(state->mutex);
    ProbedDisk& disk = state->disks.at(key);
    const std::shared_ptr<Disk> watch = disk.watch;
    for (;;) {
        if (state->stopping || disk.queue.empty() || isGivenUp(watch)) {
            --disk.running;
            state->ended.notify_all();
            // Its place may go to another disk's probes.
            startPieces(state);
            return;
        }
        const std::string path = std::move(disk.queue.front());
        disk.queue.pop_front();
        const auto found = state->probes.find(path);
        if (found == state->probes.end() || found->second.state != State::waiting) continue;
        const std::uint64_t ticket = found->second.ticket;
        found->second.state = State::running;
        std::optional<std::string> line;
        lock.unlock();
        {
            ReportRow row;
            row.destPath = path;
            // The probe's open, reads, seeks and close are calls of the copy's disk, each answered.
            const Disk::OnThisThread watched(watch.get());
            line = reportMediaLine(row);
        }
        lock.lock();
        const auto still = state->probes.find(path);
        if (still != state->probes.end() && still->second.ticket == ticket) {
            // A line found on a disk given up meanwhile is kept all the same: the copy answered.
            still->second.line = std::move(line);
            still->second.state = State::done;
        }
        state->ended.notify_all();
    }
}

std::map<std::string, std::optional<std::string>> MediaLineProbes::lines(
    const std::vector<const ReportRow*>& rows,
    const std::function<std::shared_ptr<Disk>(const std::string& copyPath)>& watchOf) {
    std::map<std::string, std::optional<std::string>> lines;
    // A disk given up wakes the wait below, as a probe's end does.
    std::vector<WakeList::Registration> wakes;
    if (watchOf) {
        std::set<const Disk*> seen;
        for (const ReportRow* row : rows) {
            const std::shared_ptr<Disk> watch = watchOf(row->destPath);
            if (!watch || !seen.insert(watch.get()).second) continue;
            wakes.push_back(watch->wakeWhenGivenUp([state = state_] {
                { const std::lock_guard told(state->mutex); }
                state->ended.notify_all();
            }));
        }
    }
    std::unique_lock lock(state_->mutex);
    std::vector<std::string> paths;
    for (const ReportRow* row : rows) {
        if (!lines.emplace(row->destPath, std::nullopt).second) continue;
        paths.push_back(row->destPath);
        // One not submitted yet (or forgotten meanwhile) is probed now, as work of its disk.
        enqueue(row->destPath, watchOf ? watchOf(row->destPath) : nullptr);
    }
    for (const std::string& path : paths) {
        for (;;) {
            const auto found = state_->probes.find(path);
            if (found == state_->probes.end()) {
                // Forgotten while it ran: probed again.
                enqueue(path, watchOf ? watchOf(path) : nullptr);
                continue;
            }
            if (found->second.state == State::done) {
                lines[path] = found->second.line;
                break;
            }
            if (isGivenUp(found->second.watch)) break;  // no line of its own
            state_->ended.wait(lock);
        }
    }
    return lines;
}

}  // namespace tallyport
