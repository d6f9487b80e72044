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

// The media lines of the report rows' copies. A probe costs a few milliseconds of work on a file
// that is no media (every container format is tried on its first bytes), and a report shows
// hundreds of rows per destination, so the copies of rows recorded while the job runs are probed
// then, on a few threads of their own, while the job waits on its disks; what is left is probed
// side by side when the documents are built. A copy is probed once, after it is in place under
// its name; the lines do not depend on the order of the probes.
class MediaLineProbes {
public:
    // `threads` probe while the job runs (at least one).
    explicit MediaLineProbes(std::size_t threads);
    // Stops the threads: probes not started are dropped. A probe still running is not waited
    // for (it may be reading a disk that no longer answers): its thread ends on its own once the
    // probe returns, holding what it touches.
    ~MediaLineProbes();
    MediaLineProbes(const MediaLineProbes&) = delete;
    MediaLineProbes& operator=(const MediaLineProbes&) = delete;

    // Probes the copy of `row` (its `destPath`) soon, unless it is probed or waiting already.
    void submit(const ReportRow& row);
    // The copies under `folder` are no longer the ones submitted (the folder was made again): what
    // was found or is waiting for them is dropped, and they are probed again when asked.
    void forgetUnder(const std::string& folder);

    // The line of every row's copy, by copy path: the ones probed already, the ones running once
    // they end, and the rest probed now, side by side. A running probe for which `giveUp` (when
    // given) holds is not waited for: its row gets no line of its own.
    std::map<std::string, std::optional<std::string>> lines(
        const std::vector<const ReportRow*>& rows,
        const std::function<bool(const std::string& copyPath)>& giveUp = {});

    // The line of every row's copy, each copy probed once, side by side on threads of the call.
    static std::map<std::string, std::optional<std::string>> probeNow(const std::vector<const ReportRow*>& rows);

private:
    enum class State { waiting, running, done };
    struct Probe {
        State state = State::waiting;
        std::uint64_t ticket = 0;  // which submission a running probe's line belongs to
        std::optional<std::string> line;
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
        std::size_t probing = 0;        // threads inside a probe, out of the lock
        std::vector<bool> finished;     // per thread: it has returned
    };
    static void serve(const std::shared_ptr<Shared>& state, std::size_t index);

    const std::shared_ptr<Shared> state_;
    std::vector<std::thread> threads_;
};

}  // namespace tallyport
