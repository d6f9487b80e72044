#include "Tallyport/engine/job/FilesInFlight.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace tallyport {

FilesInFlight::FilesInFlight(std::size_t maxFiles, std::size_t chunkSize)
    : maxWaiting_(2 * maxFiles),
      maxHeld_(maxFiles > 1 ? maxFiles * heldPerFile : 1),
      maxBytes_(static_cast<std::int64_t>(std::max<std::size_t>(chunkSize, 1))) {
    // Files of a chunk or more are prepared by the first two threads only (`serve`): the allocator
    // keeps a thread's freed buffers in that thread's heap, so chunk-sized buffers stay with those
    // threads instead of one set per thread of the pass.
    threads_.resize(maxFiles);
    for (std::size_t i = 0; i < maxFiles; ++i) startThread(i);
}

void FilesInFlight::startThread(std::size_t index) {
    threads_[index] = std::jthread([this, index](std::stop_token stop) { serve(stop, index); });
}

bool FilesInFlight::admits(std::int64_t size) {
    const std::size_t held = files_.size() + committing_.size();
    if (held == 0) return true;
    std::lock_guard lock(mutex_);
    return held < maxHeld_ && unprepared_ < maxWaiting_ && sync_->unpreparedBytes + weight(size) <= maxBytes_;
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
    return preparedCount_ + sync_->writtenCount;
}

void FilesInFlight::waitForProgress(std::uint64_t seen, std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    // Each committer tells as it returns; one left behind with its disk ends without a word, and
    // is looked at again within `patience`.
    done_.wait_for(lock, patience,
                   [&] { return preparedCount_ + sync_->writtenCount != seen || (commit_ && commit_->ended()); });
}

void FilesInFlight::launch(std::unique_ptr<File> file) {
    std::lock_guard lock(mutex_);
    ++unprepared_;
    sync_->unpreparedBytes += weight(file->entry.size);
    waiting_.push_back(file.get());
    files_.push_back(std::move(file));
    wake_.notify_all();
}

bool FilesInFlight::headSettled() {
    File& file = *files_.front();
    if (file.done) return true;
    if (!file.card || !file.card->givenUp() || !file.preparing) return false;
    {
        std::lock_guard lock(file.preparing->mutex);
        if (file.preparing->finished) return false;  // back already: its result comes at once
        file.preparing->leftBehind = true;
    }
    // Its thread is in a call of a card given up: the file fails as a read that failed, and the
    // thread, which holds its copier and with it all its calls touch, is let go for a fresh one.
    file.error = file.copier->sourceSilence();
    file.done = true;
    --unprepared_;
    if (!file.preparing->written) sync_->unpreparedBytes -= weight(file.entry.size);
    ++preparedCount_;
    threads_[file.thread].detach();
    try {
        startThread(file.thread);
    } catch (const std::system_error&) {
        // No thread to be had: the others prepare what is left (a large file waits for the first).
        threads_[file.thread] = std::jthread();
    }
    return true;
}

std::unique_ptr<FilesInFlight::File> FilesInFlight::takeHead(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    if (files_.empty()) return nullptr;
    // A card is given up without a wake-up here: looked at again now and then.
    const auto deadline = patience == std::chrono::milliseconds::max() ? std::chrono::steady_clock::time_point::max()
                                                                       : std::chrono::steady_clock::now() + patience;
    while (!headSettled()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return nullptr;
        done_.wait_for(lock,
                       std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(100)));
    }
    std::unique_ptr<File> file = std::move(files_.front());
    files_.pop_front();
    return file;
}

std::int64_t FilesInFlight::weight(std::int64_t size) const { return std::clamp<std::int64_t>(size, 1, maxBytes_); }

void FilesInFlight::serve(std::stop_token stop, std::size_t index) {
    // Files of a chunk or more are prepared by the first two threads only: while one flushes a
    // clip it has written, the other reads and writes the next.
    const bool takesLargeFiles = index < 2;
    std::unique_lock lock(mutex_);
    const auto mine = [this, takesLargeFiles] {
        return std::find_if(waiting_.begin(), waiting_.end(), [&](const File* f) {
            return takesLargeFiles || weight(f->entry.size) < maxBytes_;
        });
    };
    for (;;) {
        wake_.wait(lock, stop, [&] { return mine() != waiting_.end(); });
        const auto found = mine();
        if (found == waiting_.end()) return;  // stopped
        File* file = *found;
        waiting_.erase(found);
        auto preparing = std::make_shared<Preparing>();
        file->preparing = preparing;
        file->thread = index;
        const std::shared_ptr<FanOutCopier> copier = file->copier;
        const std::int64_t fileWeight = weight(file->entry.size);
        lock.unlock();
        // A file whose copies are written leaves the budget while they are flushed and checked, so
        // that the next file (a clip after a clip) is read and written meanwhile.
        const auto written = [sync = sync_, preparing, fileWeight] {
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
                // The pass went on without this thread: what it made is let go, and it ends
                // without touching the pass, which may be gone.
                if (prepared) FanOutCopier::discard(*prepared, copier->io());
                return;
            }
            preparing->finished = true;
        }
        lock.lock();
        file->prepared = std::move(prepared);
        file->error = error;
        file->done = true;
        if (!preparing->written) sync_->unpreparedBytes -= fileWeight;
        file->preparing.reset();
        --unprepared_;
        ++preparedCount_;
        done_.notify_all();
    }
}

}  // namespace tallyport
