#include "Tallyport/engine/destination/MediaLineProbes.h"

#include "Tallyport/media/MediaInspector.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace tallyport {

MediaLineProbes::MediaLineProbes(std::size_t threads) : state_(std::make_shared<Shared>()) {
    const std::size_t count = std::max<std::size_t>(threads, 1);
    state_->finished.assign(count, false);
    // Each thread holds the state it serves, so one left behind in a probe outlives its owner.
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([state = state_, i] { serve(state, i); });
}

MediaLineProbes::~MediaLineProbes() {
    std::vector<bool> finished;
    {
        std::unique_lock lock(state_->mutex);
        state_->stopping = true;
        state_->queue.clear();
        state_->wake.notify_all();
        // Idle threads end at once, and a probe that is running ends in moments: both are joined,
        // so that nothing a probe reads goes before it does. One still inside a probe after that is
        // reading a disk that stopped answering: the job's end does not wait for it any longer, it
        // is left behind.
        const auto done = [&] {
            return static_cast<std::size_t>(std::count(state_->finished.begin(), state_->finished.end(), true));
        };
        if (!state_->ended.wait_for(lock, std::chrono::seconds(5), [&] { return done() == threads_.size(); })) {
            state_->ended.wait(lock, [&] { return done() + state_->probing == threads_.size(); });
        }
        finished = state_->finished;
    }
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        if (finished[i]) {
            threads_[i].join();
        } else {
            threads_[i].detach();
        }
    }
}

void MediaLineProbes::submit(const ReportRow& row) {
    std::lock_guard lock(state_->mutex);
    auto [it, added] = state_->probes.try_emplace(row.destPath);
    if (!added) return;
    it->second.ticket = state_->nextTicket++;
    state_->queue.push_back(row.destPath);
    state_->wake.notify_one();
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
        state->wake.wait(lock, [&] { return !state->queue.empty() || state->stopping; });
        if (state->stopping) {
            state->finished[index] = true;
            state->ended.notify_all();
            return;
        }
        const std::string path = std::move(state->queue.front());
        state->queue.pop_front();
        const auto found = state->probes.find(path);
        if (found == state->probes.end() || found->second.state != State::waiting) continue;
        found->second.state = State::running;
        const std::uint64_t ticket = found->second.ticket;
        ++state->probing;
        lock.unlock();
        ReportRow row;
        row.destPath = path;
        std::optional<std::string> line = reportMediaLine(row);
        lock.lock();
        --state->probing;
        const auto still = state->probes.find(path);
        if (still != state->probes.end() && still->second.ticket == ticket) {
            still->second.line = std::move(line);
            still->second.state = State::done;
        }
        state->ended.notify_all();
    }
}

std::map<std::string, std::optional<std::string>> MediaLineProbes::lines(
    const std::vector<const ReportRow*>& rows, const std::function<bool(const std::string& copyPath)>& giveUp) {
    std::map<std::string, std::optional<std::string>> lines;
    std::vector<const ReportRow*> left;
    std::vector<std::string> running;
    {
        std::lock_guard lock(state_->mutex);
        for (const ReportRow* row : rows) {
            if (!lines.emplace(row->destPath, std::nullopt).second) continue;
            const auto found = state_->probes.find(row->destPath);
            if (found == state_->probes.end() || found->second.state == State::waiting) {
                // Taken from the threads (they skip it) and probed below with the others left.
                if (found != state_->probes.end()) state_->probes.erase(found);
                left.push_back(row);
            } else if (found->second.state == State::running) {
                running.push_back(row->destPath);
            } else {
                lines[row->destPath] = found->second.line;
            }
        }
    }
    std::vector<ReportRow> forgotten;
    {
        auto probedNow = probeNow(left);
        std::unique_lock lock(state_->mutex);
        // Kept like the others, so that asking again gives the same lines.
        for (auto& [path, line] : probedNow) {
            Probe& probe = state_->probes[path];
            probe.state = State::done;
            probe.ticket = state_->nextTicket++;
            probe.line = line;
            lines[path] = std::move(line);
        }
        for (const std::string& path : running) {
            const auto ended = [&] {
                const auto found = state_->probes.find(path);
                return found == state_->probes.end() || found->second.state == State::done;
            };
            bool abandoned = false;
            if (giveUp) {
                // A disk given up is told without a wake-up here: looked at again now and then.
                while (!ended() && !(abandoned = giveUp(path)))
                    state_->ended.wait_for(lock, std::chrono::milliseconds(50));
            } else {
                state_->ended.wait(lock, ended);
            }
            if (abandoned) continue;
            const auto found = state_->probes.find(path);
            if (found != state_->probes.end()) {
                lines[path] = found->second.line;
            } else {
                forgotten.emplace_back().destPath = path;
            }
        }
    }
    // Forgotten while it ran: probed again here.
    for (const ReportRow& row : forgotten) lines[row.destPath] = reportMediaLine(row);
    return lines;
}

std::map<std::string, std::optional<std::string>> MediaLineProbes::probeNow(const std::vector<const ReportRow*>& rows) {
    std::vector<const ReportRow*> distinct;
    std::map<std::string, std::optional<std::string>> lines;
    for (const ReportRow* row : rows) {
        if (lines.emplace(row->destPath, std::nullopt).second) distinct.push_back(row);
    }
    std::vector<std::optional<std::string>> found(distinct.size());
    std::atomic<std::size_t> next{0};
    const auto probeRows = [&] {
        for (std::size_t i = next++; i < distinct.size(); i = next++) found[i] = reportMediaLine(*distinct[i]);
    };
    constexpr std::size_t maxProbeThreads = 8;
    const std::size_t threads = std::min({maxProbeThreads, distinct.size(),
                                          std::max<std::size_t>(1, std::thread::hardware_concurrency())});
    {
        std::vector<std::jthread> probers;
        for (std::size_t t = 1; t < threads; ++t) probers.emplace_back(probeRows);
        probeRows();
    }
    for (std::size_t i = 0; i < distinct.size(); ++i) lines[distinct[i]->destPath] = std::move(found[i]);
    return lines;
}

}  // namespace tallyport
