#include "Tallyport/engine/job/FilesInFlight.h"

#include "Tallyport/core/Tokens.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

namespace tallyport {

FilesInFlight::FilesInFlight(std::size_t maxFiles, std::size_t chunkSize, std::size_t largeAtOnce)
    : largeAtOnce_(std::max<std::size_t>(largeAtOnce, 1)),
      maxUnprepared_(2 * std::max<std::size_t>(maxFiles, 1)),
      maxHeld_(maxFiles > 1 ? maxFiles * heldPerFile : 1),
      maxBytes_(static_cast<std::int64_t>(std::max<std::size_t>(chunkSize, 1))),
      sync_(std::make_shared<FilesInFlightSync>()),
      mutex_(sync_->mutex),
      done_(sync_->done) {
    // A pause or a cancel ends the waits that are asked to stop at one.
    wakes_.push_back(tokenChanges().add([sync = sync_] {
        { const std::lock_guard told(sync->mutex); }
        sync->done.notify_all();
    }));
}

void FilesInFlight::wakeOnGiveUpOf(const std::shared_ptr<Disk>& disk) {
    if (!disk) return;
    wakes_.push_back(disk->wakeWhenGivenUp([sync = sync_] {
        { const std::lock_guard told(sync->mutex); }
        sync->done.notify_all();
    }));
}

FilesInFlight::~FilesInFlight() {
    // Every file was taken back, so each piece has prepared its file or was left behind with its
    // card: nothing of the pass runs on once the pass is gone, but what the card holds.
    (void)Disk::Ticket::waitAll(pieces_);
}

std::size_t FilesInFlight::bufferBytes(std::int64_t ramLimitMB) {
    if (ramLimitMB < 1) return 0;
    const double bytes = static_cast<double>(ramLimitMB) * 1'048'576.0 / 2;
    // A limit beyond what the process can address bounds nothing.
    if (bytes >= static_cast<double>(std::numeric_limits<std::size_t>::max() / 2)) return 0;
    return static_cast<std::size_t>(bytes);
}

std::size_t FilesInFlight::largeFilesAtOnce(std::size_t chunkSize, std::size_t ringDepth, std::int64_t ramLimitMB) {
    const std::size_t budget = bufferBytes(ramLimitMB);
    if (budget == 0) return mostClipsAtOnce;
    const double perClip =
        (static_cast<double>(ringDepth) + 3) * static_cast<double>(std::max<std::size_t>(chunkSize, 1));
    const auto fits = static_cast<std::size_t>(static_cast<double>(budget) / perClip);
    return std::clamp<std::size_t>(fits, 1, mostClipsAtOnce);
}

bool FilesInFlight::admits(std::int64_t size) {
    const std::size_t held = files_.size() + committing_.size();
    if (held == 0) return true;
    std::lock_guard lock(mutex_);
    const std::int64_t fileWeight = weight(size);
    // The group being moved into place does not hold the next one back: its flush takes about as
    // long as the next group's copies, which are written meanwhile. One file in flight still means
    // one at a time.
    const std::size_t waiting = maxHeld_ > 1 ? files_.size() : held;
    if (waiting >= maxHeld_ || sync_->unprepared >= maxUnprepared_) return false;
    if (fileWeight < maxBytes_) return sync_->unpreparedBytes + fileWeight <= maxBytes_;
    // A clip: `largeAtOnce_` being written, and one more being flushed.
    return sync_->largeUnprepared < largeAtOnce_ + 1 &&
           sync_->unpreparedBytes + fileWeight <= maxBytes_ * static_cast<std::int64_t>(largeAtOnce_);
}

void FilesInFlight::beginCommit(std::vector<std::unique_ptr<File>> group, const std::vector<FanOutPrepared*>& ready,
                                const FanOutIO& io, const std::vector<std::string>& destinationRoots) {
    committing_ = std::move(group);
    commit_.emplace(FanOutCopier::beginCommit(ready, io, destinationRoots, [sync = sync_] {
        std::lock_guard lock(sync->mutex);
        sync->done.notify_all();
    }));
}

bool FilesInFlight::commitEnded() { return !commit_ || commit_->ended(); }

std::vector<std::unique_ptr<FilesInFlight::File>> FilesInFlight::endCommit() {
    if (commit_) {
        commit_->finish();
        commit_.reset();
    }
    auto group = std::move(committing_);
    committing_.clear();
    return group;
}

bool FilesInFlight::headIsPrepared() {
    std::lock_guard lock(mutex_);
    return !files_.empty() && headSettled();
}

std::uint64_t FilesInFlight::preparedSoFar() {
    std::lock_guard lock(mutex_);
    return sync_->preparedCount + sync_->writtenCount;
}

void FilesInFlight::waitForProgress(std::uint64_t seen, const std::function<bool()>& stopWaiting) {
    std::unique_lock lock(mutex_);
    // Each committer tells as it returns; one left behind with its disk says nothing, but its
    // disk's give-up wakes this wait (`wakeOnGiveUpOf`).
    done_.wait(lock, [&] {
        // The head counts only while no group is moved into place: the worker then waits for the
        // group's end, and a head already settled would not end this wait but spin it.
        return sync_->preparedCount + sync_->writtenCount != seen || (commit_ && commit_->ended()) ||
               (!commit_ && !files_.empty() && headSettled()) || (stopWaiting && stopWaiting());
    });
}

void FilesInFlight::launch(std::unique_ptr<File> file) {
    File* const launched = file.get();
    const std::int64_t fileWeight = weight(launched->entry.size);
    auto preparing = std::make_shared<Preparing>();
    {
        std::lock_guard lock(mutex_);
        ++sync_->unprepared;
        if (fileWeight >= maxBytes_) ++sync_->largeUnprepared;
        sync_->unpreparedBytes += fileWeight;
        launched->preparing = preparing;
        files_.push_back(std::move(file));
    }
    // Those that ended go now and then, not at every file.
    if (pieces_.size() >= 2 * maxUnprepared_)
        std::erase_if(pieces_, [](const Disk::Ticket& piece) { return piece.settled(); });
    // The piece holds what it touches once left behind (the copier, the file's share), never the
    // file, which it touches only while the pass waits for it.
    std::function<void()> work = [sync = sync_, launched, copier = launched->copier, preparing, fileWeight,
                                  large = fileWeight >= maxBytes_] {
        prepare(sync, launched, copier, preparing, fileWeight, large);
    };
    const std::shared_ptr<Disk>& card = launched->card ? launched->card : unwatched_;
    try {
        // A card given up already takes no piece: the file fails as a read that failed
        // (`headSettled`).
        launched->ticket = card->start(work);
        pieces_.push_back(launched->ticket);
    } catch (const std::system_error&) {
        // No thread to be had: the file is prepared here, its calls of the card watched as any.
        work();
    }
}

bool FilesInFlight::headSettled() {
    File& file = *files_.front();
    if (file.done) return true;
    // A piece that returned has set its file done first: one settled without that was left behind
    // by its card, given up while the piece was in a call of it (or before it started).
    if (!file.ticket.settled()) return false;
    {
        std::lock_guard lock(file.preparing->mutex);
        if (file.preparing->finished) return false;  // back already: its result comes at once
        file.preparing->leftBehind = true;
    }
    // The piece holds its copier and with it all its calls touch: the file fails as a read that
    // failed, and the pass goes on without it.
    file.error = file.copier->sourceSilence();
    file.done = true;
    const std::int64_t fileWeight = weight(file.entry.size);
    --sync_->unprepared;
    if (fileWeight >= maxBytes_) --sync_->largeUnprepared;
    if (!file.preparing->written) sync_->unpreparedBytes -= fileWeight;
    ++sync_->preparedCount;
    return true;
}

std::unique_ptr<FilesInFlight::File> FilesInFlight::takeHead(bool waits, const std::function<bool()>& stopWaiting) {
    std::unique_lock lock(mutex_);
    if (files_.empty()) return nullptr;
    // A piece tells as it prepares its file; a card given up wakes this wait (`wakeOnGiveUpOf`).
    if (!waits) {
        if (!headSettled()) return nullptr;
    } else {
        done_.wait(lock, [&] { return headSettled() || (stopWaiting && stopWaiting()); });
        if (!headSettled()) return nullptr;
    }
    std::unique_ptr<File> file = std::move(files_.front());
    files_.pop_front();
    return file;
}

std::int64_t FilesInFlight::weight(std::int64_t size) const { return std::clamp<std::int64_t>(size, 1, maxBytes_); }

void FilesInFlight::prepare(const std::shared_ptr<FilesInFlightSync>& sync, File* file,
                            const std::shared_ptr<FanOutCopier>& copier, const std::shared_ptr<Preparing>& preparing,
                            std::int64_t fileWeight, bool large) {
    // A file whose copies are written leaves the budget while they are flushed and checked, so
    // that the next file (a clip after a clip) is read and written meanwhile.
    const auto written = [&sync, &preparing, fileWeight] {
        std::lock_guard counted(sync->mutex);
        if (preparing->written) return;
        {
            std::lock_guard asked(preparing->mutex);
            if (preparing->leftBehind) return;  // the pass already counted it out
        }
        preparing->written = true;
        sync->unpreparedBytes -= fileWeight;
        ++sync->writtenCount;
        sync->done.notify_all();
    };
    std::optional<FanOutPrepared> prepared;
    std::exception_ptr error;
    try {
        prepared = copier->prepare([](std::int64_t) {}, written);
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard back(preparing->mutex);
        if (preparing->leftBehind) {
            // The pass went on without this piece: what it made is let go, and it ends without
            // touching the pass, which may be gone.
            if (prepared) FanOutCopier::discard(*prepared, copier->io());
            return;
        }
        preparing->finished = true;
    }
    std::lock_guard lock(sync->mutex);
    file->prepared = std::move(prepared);
    file->error = error;
    file->done = true;
    if (!preparing->written) sync->unpreparedBytes -= fileWeight;
    file->preparing.reset();
    --sync->unprepared;
    if (large) --sync->largeUnprepared;
    ++sync->preparedCount;
    sync->done.notify_all();
}

}  // namespace tallyport
