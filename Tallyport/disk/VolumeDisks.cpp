#include "Tallyport/disk/VolumeDisks.h"

#include "Tallyport/disk/DiskSupervisor.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

namespace tallyport {

struct VolumeDisks::Shared {
    explicit Shared(std::chrono::milliseconds bound, platform::VolumeRoots volumeRoots)
        : silenceBound(bound), roots(std::move(volumeRoots)) {}

    std::atomic<std::chrono::milliseconds> silenceBound;
    const platform::VolumeRoots roots;

    mutable std::mutex mutex;
    mutable std::condition_variable_any changed;
    // One more at each look's return, and at each moment the supervisor finds in the disks asked.
    std::uint64_t events = 0;
    std::map<dev_t, std::shared_ptr<Disk>> byDevice;
    std::shared_ptr<Disk> unplaced;  // the paths of a mount table that could not be read
    // The disks with a look out; whether an asker was told the disk does not answer.
    std::map<const Disk*, bool> lookOut;
    std::size_t out = 0;
    WakeList answeredAgain;

    void tellEvent() {
        {
            std::lock_guard lock(mutex);
            ++events;
        }
        changed.notify_all();
    }
};

namespace {

// `path` lies at or below `mountPoint`, word for word.
bool within(const std::string& path, const std::string& mountPoint) {
    if (mountPoint == "/") return true;
    if (path.compare(0, mountPoint.size(), mountPoint) != 0) return false;
    return path.size() == mountPoint.size() || path[mountPoint.size()] == '/';
}

}  // namespace

VolumeDisks::VolumeDisks(std::chrono::milliseconds silenceBound, platform::VolumeRoots roots)
    : shared_(std::make_shared<Shared>(silenceBound, std::move(roots))) {}

VolumeDisks::~VolumeDisks() = default;

void VolumeDisks::setSilenceBound(std::chrono::milliseconds bound) { shared_->silenceBound.store(bound); }

VolumeDisks& VolumeDisks::shared() {
    static auto* const disks = new VolumeDisks();
    return *disks;
}

std::shared_ptr<Disk> VolumeDisks::disk(dev_t device) {
    std::lock_guard lock(shared_->mutex);
    auto& disk = shared_->byDevice[device];
    if (!disk) disk = std::make_shared<Disk>();
    return disk;
}

namespace {

// Drops the disks of mounts no longer in `table` that nobody holds: no look or other work runs on
// one (a piece running holds its disk), and no asker keeps it. A FUSE or network filesystem takes
// a new device number at each mount, so without this a long session would keep a disk, and the
// threads it ever ran, for every mount it ever saw. A disk still held is asked about again later.
// Under the registry's lock: a disk is handed out only under it.
void forgetGone(std::map<dev_t, std::shared_ptr<Disk>>& byDevice, const std::vector<platform::MountEntry>& table) {
    std::set<dev_t> mounted;
    for (const auto& entry : table) mounted.insert(makedev(entry.major, entry.minor));
    std::erase_if(byDevice, [&mounted](const auto& item) {
        return !mounted.contains(item.first) && item.second.use_count() == 1;
    });
}

}  // namespace

void VolumeDisks::forgetMountsGone() {
    const std::vector<platform::MountEntry> table = platform::Volumes(shared_->roots).mounts();
    // A table that cannot be read tells nothing of what went.
    if (table.empty()) return;
    std::lock_guard lock(shared_->mutex);
    forgetGone(shared_->byDevice, table);
}

std::size_t VolumeDisks::disksKept() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->byDevice.size();
}

std::shared_ptr<Disk> VolumeDisks::diskOf(const std::string& path) {
    std::string target = std::filesystem::path(path).lexically_normal().string();
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    const std::vector<platform::MountEntry> table = platform::Volumes(shared_->roots).mounts();
    if (!table.empty()) {
        std::lock_guard lock(shared_->mutex);
        forgetGone(shared_->byDevice, table);
    }
    const platform::MountEntry* best = nullptr;
    for (const auto& entry : table) {
        if (!within(target, entry.mountPoint)) continue;
        // ">=": a later mount at the same point is stacked over the earlier one.
        if (!best || entry.mountPoint.size() >= best->mountPoint.size()) best = &entry;
    }
    if (best) return disk(makedev(best->major, best->minor));
    std::lock_guard lock(shared_->mutex);
    if (!shared_->unplaced) shared_->unplaced = std::make_shared<Disk>();
    return shared_->unplaced;
}

std::vector<bool> VolumeDisks::lookAll(std::vector<Look> looks, std::stop_token stop, Patience patience,
                                       std::chrono::milliseconds silenceBound,
                                       const std::function<void(std::size_t look)>& waiting) {
    const std::size_t count = looks.size();
    // Which looks have returned: written by their pieces, behind the shared lock.
    const auto returned = std::make_shared<std::vector<char>>(count, 0);
    std::vector<char> started(count, 0);
    std::vector<char> settled(count, 0);
    std::vector<char> told(count, 0);
    std::vector<bool> answered(count, false);
    const std::shared_ptr<Shared> shared = shared_;
    const bool gated = patience == Patience::untilNotAnswering;
    const std::chrono::milliseconds bound =
        silenceBound > std::chrono::milliseconds::zero() ? silenceBound : shared->silenceBound.load();

    // The disks' moments (a call waiting `diskNotAnsweringAfter`, then each second, and the
    // bound) and their answers after a silence wake this asker through the supervisor, as they
    // wake a job: no clock of its own. Ended after the lock below is let go, since ending it waits
    // for a look of it that may be waiting for that lock.
    DiskSupervisor::Watch watch;
    if (gated) {
        std::vector<std::shared_ptr<Disk>> disks;
        for (const Look& look : looks) {
            if (look.disk && std::find(disks.begin(), disks.end(), look.disk) == disks.end()) disks.push_back(look.disk);
        }
        if (!disks.empty()) {
            watch = DiskSupervisor::shared().watch(
                std::move(disks), std::chrono::duration_cast<std::chrono::milliseconds>(diskNotAnsweringAfter),
                [bound] { return bound; },
                [weak = std::weak_ptr<Shared>(shared)] {
                    if (auto alive = weak.lock()) alive->tellEvent();
                });
        }
    }

    std::unique_lock lock(shared->mutex);
    for (;;) {
        if (!stop.stop_requested()) {
            for (std::size_t i = 0; i < count; ++i) {
                if (started[i] || settled[i]) continue;
                Disk* const disk = looks[i].disk.get();
                if (!disk || disk->givenUp()) {
                    settled[i] = 1;
                    continue;
                }
                // A look that tells the disk's state waits for the one out there; work whose answer
                // is waited for however long it takes (a walk) runs beside it.
                if (gated && shared->lookOut.count(disk)) continue;
                auto piece = [shared, returned, i, disk, gated, work = std::move(looks[i].work)]() mutable {
                    {
                        const Disk::OnThisThread calls(disk);
                        // The look is one call of its disk from start to end, so that one held in
                        // code that brackets nothing is silence; each call it brackets inside is
                        // an answer.
                        const platform::DiskCall whole;
                        work();
                    }
                    // What the look holds goes before its asker may hear of it.
                    work = nullptr;
                    bool toldNotAnswering = false;
                    {
                        std::lock_guard returnedLock(shared->mutex);
                        if (auto found = shared->lookOut.find(disk); gated && found != shared->lookOut.end()) {
                            toldNotAnswering = found->second;
                            shared->lookOut.erase(found);
                        }
                    }
                    // Told before the look counts as back, so that whoever waits for no look out
                    // finds the windows told.
                    if (toldNotAnswering) shared->answeredAgain.wakeAll();
                    {
                        std::lock_guard returnedLock(shared->mutex);
                        (*returned)[i] = 1;
                        --shared->out;
                        ++shared->events;
                    }
                    shared->changed.notify_all();
                };
                try {
                    if (gated) shared->lookOut.emplace(disk, false);
                    ++shared->out;
                    // A piece never waits for this lock before it has run its work.
                    if (!disk->start(std::move(piece)).settled()) {
                        started[i] = 1;
                        continue;
                    }
                    // Given up just now: the piece will not run.
                } catch (const std::system_error&) {
                    // No thread to be had: the look is not answered, and nothing of it is out.
                }
                if (gated) shared->lookOut.erase(disk);
                --shared->out;
                settled[i] = 1;
            }
        }
        const auto now = Disk::Clock::now();
        bool open = false;
        std::vector<std::size_t> nowWaiting;
        for (std::size_t i = 0; i < count; ++i) {
            if (settled[i]) continue;
            if (started[i] && (*returned)[i]) {
                settled[i] = 1;
                answered[i] = true;
                continue;
            }
            if (stop.stop_requested()) {
                settled[i] = 1;
                continue;
            }
            open = true;
            if (!gated) continue;
            const Disk* const disk = looks[i].disk.get();
            const auto silence = looks[i].disk->silence(now);
            if (silence >= bound) {
                // The look out there, this one's or another's, is heard of when it returns.
                if (auto found = shared->lookOut.find(disk); found != shared->lookOut.end()) found->second = true;
                settled[i] = 1;
                continue;
            }
            if (!told[i] && silence >= diskNotAnsweringAfter) {
                told[i] = 1;
                if (waiting) nowWaiting.push_back(i);
            }
        }
        if (!nowWaiting.empty()) {
            // Told without the lock: the asker's own code, which may take locks of its own.
            lock.unlock();
            for (const std::size_t i : nowWaiting) waiting(i);
            lock.lock();
            continue;
        }
        if (!open) break;
        const std::uint64_t seen = shared->events;
        shared->changed.wait(lock, stop, [&] { return shared->events != seen; });
    }
    lock.unlock();
    return answered;
}

void VolumeDisks::handOver(const std::shared_ptr<Disk>& disk, std::function<void()> work) {
    const std::shared_ptr<Shared> shared = shared_;
    {
        std::lock_guard lock(shared->mutex);
        ++shared->out;
    }
    const auto ended = [shared] {
        {
            std::lock_guard lock(shared->mutex);
            --shared->out;
            ++shared->events;
        }
        shared->changed.notify_all();
    };
    // The window's disks are never given up: one that were would run nothing more.
    if (disk->givenUp()) {
        ended();
        return;
    }
    try {
        (void)disk->start([work = std::move(work), ended]() mutable {
            work();
            work = nullptr;
            ended();
        });
    } catch (const std::system_error&) {
        ended();
        throw;
    }
}

WakeList::Registration VolumeDisks::whenAnsweredAgain(std::function<void()> wake) {
    return shared_->answeredAgain.add(std::move(wake));
}

std::size_t VolumeDisks::looksOut() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->out;
}

bool VolumeDisks::waitUntilNoLookOut(std::chrono::milliseconds limit) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, limit, [&] { return shared_->out == 0; });
}

}  // namespace tallyport
