#include "Tallyport/engine/destination/MediaLineProbes.h"

#include "Tallyport/engine/copy/DestinationWatch.h"
#include "Tallyport/media/MediaInspector.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace tallyport {

namespace {

bool isGivenUp(const std::shared_ptr<DestinationWatch>& watch) { return watch && watch->givenUp(); }

}  // namespace

MediaLineProbes::MediaLineProbes(std::size_t threads) : state_(std::make_shared<Shared>()) {
    const std::size_t count = std::max<std::size_t>(threads, 1);
    state_->threads.resize(count);
    for (std::size_t i = 0; i < count; ++i) start(i);
}

void MediaLineProbes::start(std::size_t index) {
    // Each thread holds the state it serves, so one left behind in a probe outlives its owner.
    threads_.emplace_back([state = state_, index] { serve(state, index); });
}

MediaLineProbes::~MediaLineProbes() {
    std::vector<bool> join(threads_.size(), false);
    {
        std::unique_lock lock(state_->mutex);
        state_->stopping = true;
        state_->queue.clear();
        state_->wake.notify_all();
        // Idle threads end at once and a probe that runs ends as soon as its disk answers: both are
        // joined, so that nothing a probe reads goes before it does. One in a probe of a disk given
        // up is left behind; the job's end does not wait for it.
        const auto settled = [&] {
            for (const Thread& t : state_->threads)
                if (!t.finished && !t.leftBehind && !isGivenUp(t.busyOn)) return false;
            return true;
        };
        // A disk is given up without a wake-up here: looked at again now and then.
        while (!settled()) state_->ended.wait_for(lock, std::chrono::milliseconds(50));
        for (std::size_t i = 0; i < threads_.size(); ++i) {
            Thread& t = state_->threads[i];
            join[i] = t.finished;
            if (!t.finished && !t.leftBehind) {
                t.leftBehind = true;
                DestinationWatch::leaveBehind();
            }
        }
    }
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        if (join[i]) {
            threads_[i].join();
        } else {
            threads_[i].detach();
        }
    }
}

void MediaLineProbes::enqueue(const std::string& path, std::shared_ptr<DestinationWatch> watch) {
    auto [it, added] = state_->probes.try_emplace(path);
    if (!added) return;
    if (!MediaInspector::looksLikeMedia(path)) {
        // A sidecar, a text or a still has no media line: nothing to read, no thread to wake.
        it->second.state = State::done;
        return;
    }
    it->second.ticket = state_->nextTicket++;
    it->second.watch = std::move(watch);
    state_->queue.push_back(path);
    state_->wake.notify_one();
}

void MediaLineProbes::submit(const ReportRow& row, std::shared_ptr<DestinationWatch> watch) {
    std::lock_guard lock(state_->mutex);
    enqueue(row.destPath, std::move(watch));
}

void MediaLineProbes::forgetUnder(const std::string& folder) {
    const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
    std::lock_guard lock(state_->mutex);
    // A probe still running under the folder finds its ticket gone and keeps nothing.
    std::erase_if(state_->probes, [&](const auto& item) { return item.first.starts_with(prefix); });
}

void MediaLineProbes::serve(const std::shared_ptr<Shared>& state, std::size_t index) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->wake.wait(lock,
                         [&] { return !state->queue.empty() || state->stopping || state->threads[index].leftBehind; });
        if (state->stopping || state->threads[index].leftBehind) {
            state->threads[index].finished = true;
            if (state->threads[index].leftBehind) DestinationWatch::leftBehindEnded();
            state->ended.notify_all();
            return;
        }
        const std::string path = std::move(state->queue.front());
        state->queue.pop_front();
        const auto found = state->probes.find(path);
        if (found == state->probes.end() || found->second.state != State::waiting) continue;
        const std::uint64_t ticket = found->second.ticket;
        std::shared_ptr<DestinationWatch> watch = found->second.watch;
        std::optional<std::string> line;
        if (isGivenUp(watch)) {
            // Nothing more is asked of a disk given up.
            found->second.state = State::done;
            state->ended.notify_all();
            continue;
        }
        found->second.state = State::running;
        Thread& self = state->threads[index];
        self.busyOn = watch;
        self.probing = true;
        lock.unlock();
        {
            ReportRow row;
            row.destPath = path;
            // The probe's open, reads, seeks and close are calls of the copy's disk, each answered.
            const DestinationWatch::OnThisThread watched(watch.get());
            line = reportMediaLine(row);
        }
        lock.lock();
        state->threads[index].busyOn.reset();
        state->threads[index].probing = false;
        const auto still = state->probes.find(path);
        if (still != state->probes.end() && still->second.ticket == ticket) {
            // A line found on a disk given up meanwhile is kept all the same: the copy answered.
            still->second.line = std::move(line);
            still->second.state = State::done;
        }
        state->ended.notify_all();
    }
}

void MediaLineProbes::leaveStuckBehind(std::unique_lock<std::mutex>&) {
    const std::size_t count = state_->threads.size();
    for (std::size_t i = 0; i < count; ++i) {
        Thread& t = state_->threads[i];
        if (t.finished || t.leftBehind || !t.probing || !isGivenUp(t.busyOn)) continue;
        t.leftBehind = true;
        DestinationWatch::leaveBehind();
        // The probes still to do get a fresh thread in its place.
        state_->threads.emplace_back();
        try {
            start(state_->threads.size() - 1);
        } catch (const std::system_error&) {
            state_->threads.back().finished = true;  // no thread: the others take the queue
        }
    }
}

std::map<std::string, std::optional<std::string>> MediaLineProbes::lines(
    const std::vector<const ReportRow*>& rows,
    const std::function<std::shared_ptr<DestinationWatch>(const std::string& copyPath)>& watchOf) {
    std::map<std::string, std::optional<std::string>> lines;
    std::unique_lock lock(state_->mutex);
    std::vector<std::string> paths;
    for (const ReportRow* row : rows) {
        if (!lines.emplace(row->destPath, std::nullopt).second) continue;
        paths.push_back(row->destPath);
        // One not submitted yet (or forgotten meanwhile) is probed now, on the threads.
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
            leaveStuckBehind(lock);
            // A disk is given up without a wake-up here: looked at again now and then.
            state_->ended.wait_for(lock, std::chrono::milliseconds(50));
        }
    }
    return lines;
}

}  // namespace tallyport
