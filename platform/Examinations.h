#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace platform {

// Work that may never come back: a stat or statvfs of a mount whose server is gone, or whose FUSE
// daemon stopped, waits in the kernel without end and cannot be cancelled. Each piece of work runs
// on a thread of its own that is left behind when it does not answer in time (joined as the
// process ends, once it has returned: `leaveThread`); while
// the work of one key is still out, asking again for that key starts nothing and counts as not
// answered at once, so a stuck mount holds one thread however often it is asked about. Once the
// stuck work returns, the next ask starts afresh.
//
// Any thread may call it. The keys out are behind the shared state's one lock; a piece of work
// hands its answer over through what it captured (a shared_ptr), which the caller reads only for
// work reported as answered.
class Examinations {
public:
    struct Work {
        std::string key;
        std::function<void()> run;
    };

    Examinations();
    Examinations(const Examinations&) = delete;
    Examinations& operator=(const Examinations&) = delete;

    // The process's own, for every mount the process examines.
    static Examinations& shared();

    // Starts each piece whose key is not out, all at once, and waits until every started piece
    // has returned, `limit` has passed or `stop` is asked for (the waiter's owner is going). For
    // each piece, in order: whether it returned in time.
    std::vector<bool> runAll(std::vector<Work> work, std::chrono::milliseconds limit, std::stop_token stop = {});

    // How many pieces are still out (left behind or running), for tests and diagnostics.
    std::size_t outstanding() const;
    // Waits until no piece is out, or `limit` passed; whether none is.
    bool waitUntilNoneOutstanding(std::chrono::milliseconds limit) const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace platform
