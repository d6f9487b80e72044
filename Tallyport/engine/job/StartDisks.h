#pragma once

#include "Tallyport/disk/Disk.h"
#include "Tallyport/disk/DiskSupervisor.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tallyport {

// The disks a job's start calls before the job runs, each with its watch: the sources (a card,
// or the folders given together), each destination, and the looks that reach the sources and the
// destinations at once (the preflight, the job folders' overlaps). Every other look is split per
// disk and made by that disk. The disk supervisor gives up a disk whose waiting calls stay silent for the job's bound, or
// for the bound after a cancel once the start is abandoned: the start then ends, refused naming
// it or cancelled, and the call stuck there is left behind. Whoever starts work of these disks
// keeps them alive while it may still wait on one.
class StartDisks {
public:
    struct StartDisk {
        std::shared_ptr<Disk> watch = std::make_shared<Disk>();
        std::string subject;  // who did not answer, as the refusal names it ("cardul „…”")
        bool several = false;
        std::vector<std::string> paths;  // the sources and destinations it stands for
    };

    StartDisks(const std::vector<std::string>& sources, const std::vector<std::string>& destinations,
               std::chrono::milliseconds whileRunning, std::chrono::milliseconds afterCancel,
               std::function<std::optional<Disk::Clock::time_point>()> abandonedAt);
    StartDisks(const StartDisks&) = delete;
    StartDisks& operator=(const StartDisks&) = delete;

    const StartDisk& sources() const { return disks_[0]; }
    const StartDisk& spanning() const { return disks_[1]; }
    const StartDisk& destination(std::size_t index) const { return disks_[2 + index]; }

    // Runs `work` once, as one call of `disk`: now, waiting while the disk answers, or, where the
    // disk was given up before the work ran, once its calls left behind have returned
    // (`Disk::whenAnswered`). For what a start that does not go ahead takes back: a
    // claimed folder, a job folder's hold. The work owns whatever it touches.
    static void runOnce(const StartDisk& disk, std::function<void()> work);

    // Runs `work` as work of `disk` whose every call is a call of the disk: those made through the
    // platform's file calls are seen as such, and the work brackets the others itself
    // (`platform::DiskCall`). A look of many calls that keeps answering is never silence, however
    // long it takes; one call unanswered for the bound is. False when the disk was given up.
    static bool runCallByCall(const StartDisk& disk, std::function<void()> work) {
        return Disk::runWatched(
            disk.watch,
            [watch = disk.watch, work = std::move(work)] {
                const Disk::OnThisThread watched(watch.get());
                work();
            },
            false);
    }

    // The activity line of a start refused because `disk` stopped answering.
    static std::string refusalLine(const StartDisk& disk);

private:
    DiskSupervisor::Watch watch();

    std::vector<StartDisk> disks_;
    std::chrono::milliseconds whileRunning_;
    std::chrono::milliseconds afterCancel_;
    std::function<std::optional<Disk::Clock::time_point>()> abandonedAt_;  // when the start was abandoned
    DiskSupervisor::Watch watch_;  // last: ended before the rest goes
};

}  // namespace tallyport
