#include "Tallyport/engine/job/StartDisks.h"

#include "Tallyport/records/StructuredLog.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

namespace tallyport {

void StartDisks::runOnce(const StartDisk& disk, std::function<void()> work) {
    // Run by whichever comes first; the second finds it taken. A run left behind with its disk
    // takes it before its call, so the disk's later turn finds it taken too.
    struct Once {
        std::atomic<bool> taken = false;
        std::function<void()> work;
        void run() {
            if (taken.exchange(true)) return;
            work();
            work = nullptr;
        }
    };
    auto once = std::make_shared<Once>();
    once->work = std::move(work);
    if (Disk::runWatched(disk.watch, [once] { once->run(); })) return;
    try {
        disk.watch->whenAnswered([once] { once->run(); });
    } catch (const std::system_error&) {
        // No thread to be had: what the work holds goes with the last holder of `once`.
    }
}

StartDisks::StartDisks(const std::vector<std::string>& sources, const std::vector<std::string>& destinations,
                       std::chrono::milliseconds whileRunning, std::chrono::milliseconds afterCancel,
                       std::function<std::optional<Disk::Clock::time_point>()> abandonedAt)
    : whileRunning_(whileRunning), afterCancel_(afterCancel), abandonedAt_(std::move(abandonedAt)) {
    StartDisk card;
    for (const auto& source : sources)
        card.subject += (card.subject.empty() ? "" : ", ") + std::string("„") + source + "”";
    card.several = sources.size() > 1;
    card.subject = (card.several ? "sursele " : "cardul ") + card.subject;
    card.paths = sources;
    disks_.push_back(std::move(card));
    std::vector<std::string> every = sources;
    every.insert(every.end(), destinations.begin(), destinations.end());
    disks_.push_back(StartDisk{std::make_shared<Disk>(), "sursele sau destinațiile", true, every});
    for (const auto& destination : destinations)
        disks_.push_back(
            StartDisk{std::make_shared<Disk>(), "destinația „" + destination + "”", false, {destination}});
    watch_ = watch();
}

std::string StartDisks::refusalLine(const StartDisk& disk) {
    return "Preflight: " + disk.watch->reason() + " — transferul nu pornește.";
}

DiskSupervisor::Watch StartDisks::watch() {
    std::vector<std::shared_ptr<Disk>> watches;
    for (const StartDisk& disk : disks_) watches.push_back(disk.watch);
    // Nothing is told of a silence here: a start only gives up.
    const auto boundNow = [this] { return abandonedAt_() ? afterCancel_ : whileRunning_; };
    return DiskSupervisor::shared().watch(
        watches, std::max(whileRunning_, afterCancel_), boundNow, [this, abandonedBefore = false]() mutable {
            const auto abandonedAt = abandonedAt_();
            const bool cancelled = abandonedAt.has_value();
            const auto bound = cancelled ? afterCancel_ : whileRunning_;
            const auto now = Disk::Clock::now();
            if (cancelled && !abandonedBefore) {
                // A start abandoned needs nothing more of a disk it waits on: a call waiting since
                // before the abandon is left to end alone (and to take back what it made once it
                // returns), so that the start lets go of what it holds on the disks that answer at
                // once. A call that began after it, such as a release the abandon itself starts, is
                // given the bound after a cancel.
                abandonedBefore = true;
                for (const StartDisk& disk : disks_) {
                    const auto silence = disk.watch->silence(now);
                    if (silence > Disk::Clock::duration::zero() && now - silence < *abandonedAt)
                        disk.watch->giveUp(disk.subject + ": pornirea a fost anulată");
                }
            }
            for (const StartDisk& disk : disks_) {
                if (disk.watch->givenUp() || !disk.watch->silentFor(bound, now)) continue;
                const std::string reason = disk.subject + (disk.several ? " nu au răspuns" : " nu a răspuns") +
                                           (cancelled ? " după anulare" : " timp de " + silenceText(bound));
                disk.watch->giveUp(reason);
                StructuredLog::shared().log(LogLevel::error, "preflight", "preflight.notAnswering", reason,
                                            std::nullopt, std::nullopt,
                                            LogFields{{"afterCancel", cancelled ? "true" : "false"}});
            }
        });
}

}  // namespace tallyport
