#include "Tallyport/engine/job/FilesInFlight.h"

#include <algorithm>
#include <utility>

namespace tallyport {

FilesInFlight::FilesInFlight(std::size_t maxFiles, std::size_t chunkSize)
    : maxWaiting_(2 * maxFiles),
      maxHeld_(maxFiles > 1 ? maxFiles * heldPerFile : 1),
      maxBytes_(static_cast<std::int64_t>(std::max<std::size_t>(chunkSize, 1))) {
    // Files of a chunk or more are prepared by the first thread only: the allocator keeps a
    // thread's freed buffers in that thread's heap, so chunk-sized buffers stay with one
    // thread instead of one set per thread of the pass.
    for (std::size_t i = 0; i < maxFiles; ++i) {
        threads_.emplace_back([this, large = i == 0](std::stop_token stop) { serve(stop, large); });
    }
}

bool FilesInFlight::admits(std::int64_t size) {
    const std::size_t held = files_.size() + committing_.size();
    if (held == 0) return true;
    std::lock_guard lock(mutex_);
    return held < maxHeld_ && unprepared_ < maxWaiting_ && unpreparedBytes_ + weight(size) <= maxBytes_;
}

void FilesInFlight::beginCommit(std::vector<std::unique_ptr<File>> group, std::function<void()> job) {
    committing_ = std::move(group);
    {
        std::lock_guard lock(mutex_);
        commitEnded_ = false;
        commitError_ = nullptr;
    }
    const auto move = [this, job = std::move(job)] {
        std::exception_ptr error;
        try {
            job();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(mutex_);
        commitError_ = error;
        commitEnded_ = true;
        done_.notify_all();
    };
    try {
        writers_.run(move);
    } catch (...) {
        move();  // no thread to be had: the worker moves the group itself
    }
}

bool FilesInFlight::commitEnded() {
    std::lock_guard lock(mutex_);
    return commitEnded_;
}

std::vector<std::unique_ptr<FilesInFlight::File>> FilesInFlight::endCommit() {
    std::exception_ptr error;
    {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return commitEnded_; });
        error = std::exchange(commitError_, nullptr);
    }
    auto group = std::move(committing_);
    committing_.clear();
    if (error) std::rethrow_exception(error);
    return group;
}

bool FilesInFlight::headIsPrepared() {
    std::lock_guard lock(mutex_);
    return !files_.empty() && files_.front()->done;
}

std::uint64_t FilesInFlight::preparedSoFar() {
    std::lock_guard lock(mutex_);
    return preparedCount_;
}

void FilesInFlight::waitForProgress(std::uint64_t seen, std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    const bool committing = !committing_.empty();
    done_.wait_for(lock, patience, [&] { return preparedCount_ != seen || (committing && commitEnded_); });
}

void FilesInFlight::launch(std::unique_ptr<File> file) {
    std::lock_guard lock(mutex_);
    ++unprepared_;
    unpreparedBytes_ += weight(file->entry.size);
    waiting_.push_back(file.get());
    files_.push_back(std::move(file));
    wake_.notify_all();
}

std::unique_ptr<FilesInFlight::File> FilesInFlight::takeHead(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    if (files_.empty()) return nullptr;
    const auto ready = [this] { return files_.front()->done; };
    if (patience == std::chrono::milliseconds::max()) {
        done_.wait(lock, ready);
    } else if (!done_.wait_for(lock, patience, ready)) {
        return nullptr;
    }
    std::unique_ptr<File> file = std::move(files_.front());
    files_.pop_front();
    return file;
}

std::int64_t FilesInFlight::weight(std::int64_t size) const { return std::clamp<std::int64_t>(size, 1, maxBytes_); }

void FilesInFlight::serve(std::stop_token stop, bool takesLargeFiles) {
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
        lock.unlock();
        std::optional<FanOutPrepared> prepared;
        std::exception_ptr error;
        try {
            prepared = file->copier->prepare([](std::int64_t) {});
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        file->prepared = std::move(prepared);
        file->error = error;
        file->done = true;
        --unprepared_;
        unpreparedBytes_ -= weight(file->entry.size);
        ++preparedCount_;
        done_.notify_all();
    }
}

}  // namespace tallyport
