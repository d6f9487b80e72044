#include "Tallyport/engine/destination/MediaLineProbes.h"

#include "Tallyport/media/MediaInspector.h"

#include <algorithm>
#include <atomic>

namespace tallyport {

MediaLineProbes::MediaLineProbes(std::size_t threads) {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
        threads_.emplace_back([this](std::stop_token stop) { serve(stop); });
    }
}

MediaLineProbes::~MediaLineProbes() {
    for (auto& thread : threads_) thread.request_stop();
    threads_.clear();
}

void MediaLineProbes::submit(const ReportRow& row) {
    std::lock_guard lock(mutex_);
    auto [it, added] = probes_.try_emplace(row.destPath);
    if (!added) return;
    it->second.ticket = nextTicket_++;
    queue_.push_back(row.destPath);
    wake_.notify_one();
}

void MediaLineProbes::forgetUnder(const std::string& folder) {
    const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
    std::lock_guard lock(mutex_);
    // A probe still running under the folder finds its ticket gone and keeps nothing.
    std::erase_if(probes_, [&](const auto& item) { return item.first.starts_with(prefix); });
}

void MediaLineProbes::serve(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!wake_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
        const std::string path = std::move(queue_.front());
        queue_.pop_front();
        const auto found = probes_.find(path);
        if (found == probes_.end() || found->second.state != State::waiting) continue;
        found->second.state = State::running;
        const std::uint64_t ticket = found->second.ticket;
        lock.unlock();
        ReportRow row;
        row.destPath = path;
        std::optional<std::string> line = reportMediaLine(row);
        lock.lock();
        const auto still = probes_.find(path);
        if (still != probes_.end() && still->second.ticket == ticket) {
            still->second.line = std::move(line);
            still->second.state = State::done;
        }
        ended_.notify_all();
    }
}

std::map<std::string, std::optional<std::string>> MediaLineProbes::lines(const std::vector<const ReportRow*>& rows) {
    std::map<std::string, std::optional<std::string>> lines;
    std::vector<const ReportRow*> left;
    std::vector<std::string> running;
    {
        std::lock_guard lock(mutex_);
        for (const ReportRow* row : rows) {
            if (!lines.emplace(row->destPath, std::nullopt).second) continue;
            const auto found = probes_.find(row->destPath);
            if (found == probes_.end() || found->second.state == State::waiting) {
                // Taken from the threads (they skip it) and probed below with the others left.
                if (found != probes_.end()) probes_.erase(found);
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
        std::unique_lock lock(mutex_);
        // Kept like the others, so that asking again gives the same lines.
        for (auto& [path, line] : probedNow) {
            Probe& probe = probes_[path];
            probe.state = State::done;
            probe.ticket = nextTicket_++;
            probe.line = line;
            lines[path] = std::move(line);
        }
        for (const std::string& path : running) {
            ended_.wait(lock, [&] {
                const auto found = probes_.find(path);
                return found == probes_.end() || found->second.state == State::done;
            });
            const auto found = probes_.find(path);
            if (found != probes_.end()) {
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
