#pragma once

#include "Tallyport/disk/Disk.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tallyport {

// The one thread of the process that watches the disks someone waits on (a job's cards and
// destinations, a start's disks) for a silence that matters. Each owner hands it its disks and a
// `look` (which tells the window, and gives up a disk silent for the bound); the thread runs every
// look at once, then again whenever one of the disks may have come to a moment (a call waiting
// unanswered for `toldAfter`, then each second more, and for `bound()` — read again each time, as a
// cancel shortens it), when a disk whose silence was told answers, and when a pause or cancel token
// changes (or a start is abandoned). A call that begins on a disk while nothing else would wake the
// thread sooner runs no look: it only brings the next one forward to that call's first moment, so
// that short calls one after another cost no look each. Asleep otherwise: no owner polls. Before
// each look it looks at what the children working on its disks have read and written
// (`Disk::lookForProgress`), so that one long call waiting for a child that keeps working is not
// silence.
//
// A look runs on the supervisor's thread, never two of one watch at once, and once more on the
// owner's thread as its watch ends (what was told of a silence that ended by then is told to have
// ended). A look must not wait on a disk: it only reads the disks' answers and gives them up.
class DiskSupervisor {
public:
    struct Entry;

    // An owner's watch, for as long as the handle lives. Ending it waits for a look of it that is
    // running, then runs the last look on the ending thread.
    class Watch {
    public:
        Watch() = default;
        ~Watch() { end(); }
        Watch(Watch&& other) noexcept = default;
        Watch& operator=(Watch&& other) noexcept {
            if (this != &other) {
                end();
                entry_ = std::move(other.entry_);
            }
            return *this;
        }
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

        void end();

    private:
        friend class DiskSupervisor;
        explicit Watch(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
        std::shared_ptr<Entry> entry_;
    };

    // The process's own.
    static DiskSupervisor& shared();

    DiskSupervisor();
    ~DiskSupervisor();
    DiskSupervisor(const DiskSupervisor&) = delete;
    DiskSupervisor& operator=(const DiskSupervisor&) = delete;

    // Watches `disks` until the handle ends. `look` is copied into the watch and may keep state
    // of its own between runs (they never overlap).
    [[nodiscard]] Watch watch(std::vector<std::shared_ptr<Disk>> disks, std::chrono::milliseconds toldAfter,
                              std::function<std::chrono::milliseconds()> bound, std::function<void()> look);

private:
    void serve(std::stop_token stop);
    void ring();
    void callBegan(Entry& entry);
    void end(const std::shared_ptr<Entry>& entry);

    mutable std::mutex mutex_;
    std::condition_variable_any rang_;
    std::condition_variable lookEnded_;
    bool woken_ = false;
    bool rescheduled_ = false;  // a call began: a watch's next look may come sooner
    std::vector<std::shared_ptr<Entry>> entries_;
    std::thread::id thread_;
    std::jthread serving_;  // last: stopped and joined before the rest goes
};

}  // namespace tallyport
