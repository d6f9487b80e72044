#pragma once

#include "Tallyport/core/Wakes.h"
#include "Tallyport/disk/Disk.h"
#include "platform/Volumes.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tallyport {

// How long a call of a disk may wait, with none answering, before it is told as waiting: a job
// tells the disk as not answering, with the time left until it is given up; the window tells the
// paths of a look still out there as being checked.
inline constexpr std::chrono::seconds diskNotAnsweringAfter{3};
// How long a disk may stay silent (a call waiting, none returning) before it is given up: the
// job's bound, after which the window too tells the disk of a look as not answering.
inline constexpr std::chrono::minutes diskSilenceBound{2};

// The disks of the volumes the window and the planner look at, one `Disk` per volume for the whole
// process: a volume is known by the device of its mount, so one mounted at two paths (a bind
// mount) is one disk. A look is a piece of work handed to its volume's disk, counted as one call
// of it from start to end, in which each call it brackets (`platform::DiskCall`: the platform's
// file calls and the planner's are) is an answer. A look is waited for by the job's rule, watched
// by the disk supervisor: a disk whose calls keep answering, however slowly, is never told as not
// answering; one whose look has waited the silence bound with none answering is, until its look
// returns. At most one look is out on a disk at a time: asking again while it is out starts
// nothing there, so a mount that stopped answering holds one thread however often it is asked
// about (longer work waited for until it answers runs beside it). Thread-safe.
class VolumeDisks {
public:
    explicit VolumeDisks(std::chrono::milliseconds silenceBound = diskSilenceBound, platform::VolumeRoots roots = {});
    ~VolumeDisks();
    VolumeDisks(const VolumeDisks&) = delete;
    VolumeDisks& operator=(const VolumeDisks&) = delete;

    // The process's own. Never destroyed: a look may still come back during exit.
    static VolumeDisks& shared();

    // The disk of the volume whose mount has device `device`, made on first ask.
    std::shared_ptr<Disk> disk(dev_t device);
    // The disk of the volume holding `path`: the mount whose mount point is the longest
    // component-wise prefix of the path, read from the mount table and the path's text alone (no
    // call of any disk, which may not answer; a link is not followed). Where the table cannot be
    // read, all such paths share one disk.
    std::shared_ptr<Disk> diskOf(const std::string& path);
    // Forgets the disks of volumes no longer mounted that nobody holds (no look out, no asker
    // keeping one); `diskOf` does so too, each time it reads the mount table. A volume mounted
    // again is a new disk.
    void forgetMountsGone();
    // How many volume disks are known now.
    std::size_t disksKept() const;

    struct Look {
        std::shared_ptr<Disk> disk;
        // Runs on a thread of the disk. Must own what it touches: it may return long after its
        // asker stopped waiting.
        std::function<void()> work;
    };
    enum class Patience {
        // A look, which tells the disk's state: one out per disk, and one whose disk stays silent
        // for the bound counts as unanswered.
        untilNotAnswering,
        // Work whose answer is waited for however long its disk is silent (a scan, a card's
        // walk, a classification): it runs beside the disk's look, and holds a thread of the disk
        // for as long as it waits there.
        untilAnswered,
    };
    // Hands each look to its disk as soon as no other look is out there, and waits until each has
    // returned, or (by `patience`) its disk has been silent for the bound, or `stop` is asked for.
    // For each, in order: whether it returned. A look not started by then is never started. Never
    // on the window's thread. `silenceBound`, where given, replaces the bound of these looks (a
    // step that must not wait as long). `waiting`, where given, is called on the asking thread,
    // once for each look still out (or not yet started) when its disk has waited
    // `diskNotAnsweringAfter` with no answer: its paths are being checked.
    std::vector<bool> lookAll(std::vector<Look> looks, std::stop_token stop = {},
                              Patience patience = Patience::untilNotAnswering,
                              std::chrono::milliseconds silenceBound = std::chrono::milliseconds::zero(),
                              const std::function<void(std::size_t look)>& waiting = {});

    // Replaces the bound of the looks that give none (tests, which hold a disk for good and need
    // not wait the job's bound to see it told).
    void setSilenceBound(std::chrono::milliseconds bound);

    // Hands `work` to `disk` as work nobody waits for (a card's eject): it starts at once on a
    // thread of the disk, beside any look, and counts as out until it returns, for the process's
    // end. It brackets its own calls, if any: a child it waits for is not a call of the disk.
    // Throws std::system_error where no thread can be had.
    void handOver(const std::shared_ptr<Disk>& disk, std::function<void()> work);

    // `wake` runs (on the look's thread) each time a look returns on a disk that was told as not
    // answering: the disk answers again. For as long as the registration lives.
    [[nodiscard]] WakeList::Registration whenAnsweredAgain(std::function<void()> wake);

    // How many looks are out (running, or left by their askers), for tests and the process's end.
    std::size_t looksOut() const;
    // Waits until no look is out, or `limit` passed; whether none is.
    bool waitUntilNoLookOut(std::chrono::milliseconds limit) const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace tallyport
