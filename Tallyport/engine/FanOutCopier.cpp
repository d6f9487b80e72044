#include "Tallyport/engine/FanOutCopier.h"

#include "Tallyport/core/IncrementalHasher.h"
#include "Tallyport/engine/BoundedChunkQueue.h"
#include "platform/Fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace tallyport {

// ---- FanOutError ----------------------------------------------------------------------------

namespace {

const char* caseName(FanOutError::Case which) {
    switch (which) {
        case FanOutError::Case::cannotOpenSource: return "cannotOpenSource";
        case FanOutError::Case::cannotOpenDestination: return "cannotOpenDestination";
    }
    return "unknown";
}

}  // namespace

FanOutError::FanOutError(Case which, const std::string& path, std::shared_ptr<const Error> underlying)
    : Error(domainName, static_cast<int>(which),
            std::string("FanOutError.") + caseName(which) + "(\"" + path + "\")", std::move(underlying)),
      case_(which), path_(path) {}

FanOutError FanOutError::cannotOpenSource(const std::string& sourcePath, std::shared_ptr<const Error> underlying) {
    return FanOutError(Case::cannotOpenSource, sourcePath, std::move(underlying));
}

FanOutError FanOutError::cannotOpenDestination(const std::string& destinationPath,
                                               std::shared_ptr<const Error> underlying) {
    return FanOutError(Case::cannotOpenDestination, destinationPath, std::move(underlying));
}

bool FanOutError::is(const Error& error, Case which) {
    return error.domain() == domainName && error.code() == static_cast<int>(which);
}

// ---- FanOutDestOutcome ----------------------------------------------------------------------

FanOutDestOutcome::FanOutDestOutcome(Kind kind, std::string hash, std::int64_t bytesWritten, std::string reason,
                                     std::optional<Error> error)
    : kind_(kind), hash_(std::move(hash)), bytesWritten_(bytesWritten), reason_(std::move(reason)),
      error_(std::move(error)) {}

FanOutDestOutcome FanOutDestOutcome::success(std::string hash, std::int64_t bytesWritten) {
    return FanOutDestOutcome(Kind::success, std::move(hash), bytesWritten, {}, std::nullopt);
}

FanOutDestOutcome FanOutDestOutcome::mismatch(std::string hash, std::int64_t bytesWritten, std::string reason) {
    return FanOutDestOutcome(Kind::mismatch, std::move(hash), bytesWritten, std::move(reason), std::nullopt);
}

FanOutDestOutcome FanOutDestOutcome::failure(Error error) {
    return FanOutDestOutcome(Kind::failure, {}, 0, {}, std::move(error));
}

// ---- PartialFile ----------------------------------------------------------------------------

std::string PartialFile::path(const std::string& finalPath) {
    const auto slash = finalPath.rfind('/');
    if (slash == std::string::npos) return "." + finalPath + ".tppart";
    return finalPath.substr(0, slash + 1) + "." + finalPath.substr(slash + 1) + ".tppart";
}

// ---- FanOutCopier ---------------------------------------------------------------------------

namespace {

// Chunk buffers come back here when every queue and writer has let go of them, so a run
// allocates only as many buffers as are ever alive at once (a few, bounded by the queues'
// depth) instead of one per read. Shared by the reader and every writer: `mutex_` guards `free_`.
class ChunkPool : public std::enable_shared_from_this<ChunkPool> {
public:
    explicit ChunkPool(std::size_t bufferSize) : bufferSize_(bufferSize) {}

    std::unique_ptr<std::uint8_t[]> take() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                auto buffer = std::move(free_.back());
                free_.pop_back();
                return buffer;
            }
        }
        return std::make_unique_for_overwrite<std::uint8_t[]>(bufferSize_);
    }

    Chunk wrap(std::unique_ptr<std::uint8_t[]> storage, std::size_t size) {
        std::weak_ptr<ChunkPool> pool = weak_from_this();
        return std::make_shared<const ChunkBytes>(std::move(storage), size,
                                                  [pool](std::unique_ptr<std::uint8_t[]> returned) {
                                                      if (auto alive = pool.lock()) alive->give(std::move(returned));
                                                  });
    }

private:
    void give(std::unique_ptr<std::uint8_t[]> buffer) noexcept {
        try {
            std::lock_guard lock(mutex_);
            free_.push_back(std::move(buffer));
        } catch (...) {
            // The buffer is simply freed.
        }
    }

    const std::size_t bufferSize_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<std::uint8_t[]>> free_;
};

// Runs one job at a time on a thread of its own, so that its owner can do something else
// meanwhile: the reader reads the next chunk while it hashes the current one, and a writer
// hashes a chunk while it writes it. The thread is started by the first job; where it cannot
// be started the job runs on the caller's thread. Used by its one owner only; `mutex_` guards
// the job, the flags and the job's error.
class SideWorker {
public:
    SideWorker() = default;
    ~SideWorker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cond_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    SideWorker(const SideWorker&) = delete;
    SideWorker& operator=(const SideWorker&) = delete;

    // Hands `job` to the thread; the previous job must have been waited for.
    void start(std::function<void()> job) {
        if (!thread_.joinable() && !inline_) {
            try {
                thread_ = std::thread([this] { serve(); });
            } catch (const std::system_error&) {
                inline_ = true;
            }
        }
        if (inline_) {
            try {
                job();
            } catch (...) {
                error_ = std::current_exception();
            }
            return;
        }
        {
            std::lock_guard lock(mutex_);
            job_ = std::move(job);
            busy_ = true;
        }
        cond_.notify_all();
    }

    // Waits until the job has run; throws what it threw.
    void wait() {
        std::exception_ptr error;
        {
            std::unique_lock lock(mutex_);
            cond_.wait(lock, [this] { return !busy_; });
            error = std::exchange(error_, nullptr);
        }
        if (error) std::rethrow_exception(error);
    }

private:
    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            // A job handed over is always run, even when stopping, so its owner never waits for ever.
            cond_.wait(lock, [this] { return busy_ || stopping_; });
            if (!busy_) return;
            auto job = std::move(job_);
            lock.unlock();
            std::exception_ptr error;
            try {
                job();
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            error_ = error;
            busy_ = false;
            cond_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    std::function<void()> job_;
    bool busy_ = false;
    bool stopping_ = false;
    bool inline_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

// The source, read one chunk ahead on a side thread once it proves longer than one chunk, so
// that the next read overlaps the hashing of the current chunk. Used by the reader only.
class SourceChunks {
public:
    SourceChunks(int fd, const std::string& path, std::size_t chunkSize, const FanOutIO& io,
                 const std::shared_ptr<ChunkPool>& pool)
        : fd_(fd), path_(path), chunkSize_(chunkSize), io_(io), pool_(pool) {}

    // The next chunk in file order, or nullptr at the end; throws the read's error.
    Chunk next() {
        if (!prefetching_) {
            readOne();
        } else {
            side_.wait();
        }
        if (got_ == 0) return nullptr;
        Chunk chunk = pool_->wrap(std::move(storage_), got_);
        // A short read means the end is near; a full one that there is probably more to come.
        if (got_ == chunkSize_) {
            prefetching_ = true;
            side_.start([this] { readOne(); });
        } else {
            prefetching_ = false;
        }
        return chunk;
    }

private:
    void readOne() {
        got_ = 0;
        storage_ = pool_->take();
        got_ = io_.read(fd_, {storage_.get(), chunkSize_}, path_);
    }

    const int fd_;
    const std::string& path_;
    const std::size_t chunkSize_;
    const FanOutIO& io_;
    const std::shared_ptr<ChunkPool> pool_;
    // Written by the side thread while a read is out, read by the reader after `wait`.
    std::unique_ptr<std::uint8_t[]> storage_;
    std::size_t got_ = 0;
    bool prefetching_ = false;
    SideWorker side_;  // last: stopped (and any read in flight finished) before the rest goes
};

// What one writer leaves for the reader. Owned by that writer until it is joined; read by the
// reader only afterwards, so it needs no lock.
struct WriterReport {
    std::optional<FanOutDestOutcome> outcome;
    std::optional<FlushLevel> fileFlush;
};

Error asError(const std::exception& e) {
    if (const auto* error = dynamic_cast<const Error*>(&e)) return *error;
    return TransferIssueError(e.what());
}

void removeQuietly(const std::string& path) { ::unlink(path.c_str()); }

// One destination's writer: writes its queue's chunks to the hidden temporary, hashes them and
// flushes the file. Never throws; on any way out the queue no longer holds the reader back.
void runWriter(BoundedChunkQueue& queue, const std::string& destinationPath, VerificationModel model,
               const FanOutIO& io, WriterReport& report) {
    bool drained = false;
    try {
        const std::string temporary = PartialFile::path(destinationPath);
        removeQuietly(temporary);
        // O_EXCL with O_NOFOLLOW: a file or link planted at the name after the removal is refused,
        // never written through.
        platform::UniqueFd fd(platform::openRetrying(temporary.c_str(),
                                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd) {
            const int code = errno;
            throw FanOutError::cannotOpenDestination(
                destinationPath, std::make_shared<const Error>(posixError(code, "Nu pot scrie " + temporary)));
        }
        IncrementalHasher hasher(model);
        std::int64_t bytesWritten = 0;
        {
            // The hash of a chunk is taken on the side while the chunk is written; both only read
            // the shared bytes. A single-chunk file never starts the side thread.
            SideWorker side;
            bool first = true;
            while (Chunk chunk = queue.pop()) {
                if (first) {
                    io.write(fd.get(), chunk->bytes(), destinationPath);
                    hasher.update(chunk->bytes().data(), chunk->size());
                    first = false;
                } else {
                    side.start([&hasher, &chunk] { hasher.update(chunk->bytes().data(), chunk->size()); });
                    try {
                        io.write(fd.get(), chunk->bytes(), destinationPath);
                    } catch (...) {
                        side.wait();
                        throw;
                    }
                    side.wait();
                }
                bytesWritten += static_cast<std::int64_t>(chunk->size());
            }
        }
        drained = true;
        const FlushLevel level = physicalFlush(fd.get(), io.flush);
        report.outcome = FanOutDestOutcome::success(hasher.finalizeHex(), bytesWritten);
        report.fileFlush = level;
    } catch (const std::exception& e) {
        report.outcome = FanOutDestOutcome::failure(asError(e));
    } catch (...) {
        report.outcome = FanOutDestOutcome::failure(TransferIssueError("Fără rezultat de la motorul de copiere"));
    }
    if (!drained) queue.markConsumerFailed();
}

// The writers of one run. Whatever way the reader leaves, every queue is finished and every
// writer joined before the reports are read or the queues go away.
class WriterCrew {
public:
    WriterCrew(const std::vector<std::string>& destinationPaths, std::size_t ringDepth, VerificationModel model,
               const FanOutIO& io)
        : reports_(destinationPaths.size()) {
        queues_.reserve(destinationPaths.size());
        for (std::size_t i = 0; i < destinationPaths.size(); ++i)
            queues_.push_back(std::make_unique<BoundedChunkQueue>(ringDepth));
        threads_.reserve(destinationPaths.size());
        for (std::size_t i = 0; i < destinationPaths.size(); ++i) {
            try {
                threads_.emplace_back([&queue = *queues_[i], &path = destinationPaths[i], model, &io,
                                       &report = reports_[i]] { runWriter(queue, path, model, io, report); });
            } catch (const std::system_error&) {
                // No thread, no writer: the destination ends with no outcome recorded, and its
                // queue must not hold the reader.
                queues_[i]->markConsumerFailed();
            }
        }
    }
    ~WriterCrew() { finishAndJoin(); }
    WriterCrew(const WriterCrew&) = delete;
    WriterCrew& operator=(const WriterCrew&) = delete;

    void push(const Chunk& chunk) {
        for (auto& queue : queues_) queue->push(chunk);
    }

    void finishAndJoin() {
        for (auto& queue : queues_) queue->finish();
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
    }

    // Valid once `finishAndJoin` has returned.
    const WriterReport& report(std::size_t index) const { return reports_[index]; }

private:
    std::vector<std::unique_ptr<BoundedChunkQueue>> queues_;
    std::vector<WriterReport> reports_;
    std::vector<std::thread> threads_;
};

std::string changeReason(const std::optional<std::int64_t>& expectedSize, std::int64_t bytesRead,
                         const std::optional<FanOutCopier::SourceStamp>& before,
                         const std::optional<FanOutCopier::SourceStamp>& after) {
    if (expectedSize && *expectedSize != bytesRead)
        return "Sursa are " + std::to_string(bytesRead) + " octeți citiți, dar " + std::to_string(*expectedSize) +
               " la scanare — s-a modificat în timpul copierii.";
    if (before && after && *before != *after) return "Sursa s-a modificat în timpul copierii.";
    return {};
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

FanOutCopier::FanOutCopier(std::string sourcePath, std::vector<std::string> destinationPaths, std::size_t chunkSize,
                           std::size_t ringDepth, VerificationModel model, std::shared_ptr<const CancelToken> cancel,
                           std::shared_ptr<const PauseToken> pause, std::optional<std::int64_t> expectedSize,
                           bool readBack, FanOutIO io)
    : sourcePath_(std::move(sourcePath)), destinationPaths_(std::move(destinationPaths)), chunkSize_(chunkSize),
      ringDepth_(ringDepth), model_(model), cancel_(std::move(cancel)), pause_(std::move(pause)),
      expectedSize_(expectedSize), readBack_(readBack), io_(std::move(io)) {}

std::optional<FanOutCopier::SourceStamp> FanOutCopier::sourceStamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return SourceStamp{static_cast<std::int64_t>(st.st_size),
                       static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

FanOutResult FanOutCopier::run(const std::function<void(std::int64_t)>& onBytesRead) {
    const auto before = sourceStamp(sourcePath_);

    platform::UniqueFd source(platform::openRetrying(sourcePath_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source) {
        const int code = errno;
        throw FanOutError::cannotOpenSource(
            sourcePath_, std::make_shared<const Error>(posixError(code, "Nu pot citi " + sourcePath_)));
    }

    const auto removeAllTemporaries = [this] {
        for (const auto& path : destinationPaths_) removeQuietly(PartialFile::path(path));
    };
    const auto cancelled = [this] { return cancel_->isCancelled(); };

    auto pool = std::make_shared<ChunkPool>(chunkSize_);
    IncrementalHasher hasher(model_);
    std::optional<SourceChunks> chunks;
    chunks.emplace(source.get(), sourcePath_, chunkSize_, io_, pool);
    // From here on nothing throws outside the loop's try: the writers create their temporaries.
    WriterCrew crew(destinationPaths_, ringDepth_, model_, io_);

    std::int64_t bytesRead = 0;
    std::exception_ptr loopError;
    try {
        if (cancelled()) throw OffloadCancelled();
        for (;;) {
            while (pause_->isPaused() && !cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (cancelled()) throw OffloadCancelled();

            Chunk chunk = chunks->next();
            if (!chunk) break;
            const std::size_t got = chunk->size();

            hasher.update(chunk->bytes().data(), got);
            bytesRead += static_cast<std::int64_t>(got);
            if (onBytesRead) onBytesRead(static_cast<std::int64_t>(got));

            crew.push(chunk);
            chunk.reset();
            if (cancelled()) throw OffloadCancelled();
        }
    } catch (...) {
        loopError = std::current_exception();
    }

    chunks.reset();  // a read still out ends here, before the writers are joined
    crew.finishAndJoin();
    if (loopError) {
        removeAllTemporaries();
        std::rethrow_exception(loopError);
    }

    FanOutResult result;
    result.sourceHash = hasher.finalizeHex();
    result.bytesRead = bytesRead;
    const auto after = sourceStamp(sourcePath_);
    const std::string reason = changeReason(expectedSize_, bytesRead, before, after);

    for (std::size_t i = 0; i < destinationPaths_.size(); ++i) {
        const std::string& destination = destinationPaths_[i];
        const std::string temporary = PartialFile::path(destination);
        const WriterReport& report = crew.report(i);

        DestinationDurability durability;
        bool durabilitySet = false;
        if (report.fileFlush) {
            durability.fileFlush = report.fileFlush;
            durabilitySet = true;
        }

        std::optional<FanOutDestOutcome> outcome;
        bool renamed = false;
        if (!report.outcome) {
            outcome = FanOutDestOutcome::failure(TransferIssueError("Fără rezultat de la motorul de copiere"));
        } else if (!report.outcome->isSuccess()) {
            outcome = *report.outcome;
        } else {
            const std::string& hash = report.outcome->hash();
            const std::int64_t bytesWritten = report.outcome->bytesWritten();
            if (!reason.empty()) {
                outcome = FanOutDestOutcome::mismatch(hash, bytesWritten, reason);
            } else if (bytesWritten != bytesRead) {
                outcome = FanOutDestOutcome::mismatch(
                    hash, bytesWritten,
                    "Scriși " + std::to_string(bytesWritten) + " din " + std::to_string(bytesRead) + " octeți.");
            } else if (model_ != VerificationModel::sizeOnly) {
                if (hash != result.sourceHash) {
                    outcome = FanOutDestOutcome::mismatch(hash, bytesWritten, "Checksum diferit.");
                } else if (readBack_) {
                    try {
                        const ReadBackResult reread = readBackHash(temporary, model_, chunkSize_, *cancel_);
                        durability.readBackCacheBypass = reread.cacheBypassed;
                        durabilitySet = true;
                        if (reread.hash != result.sourceHash)
                            outcome = FanOutDestOutcome::mismatch(hash, bytesWritten, "Checksum diferit la recitire.");
                    } catch (const OffloadCancelled&) {
                        removeAllTemporaries();
                        throw;
                    } catch (const std::exception& e) {
                        outcome = FanOutDestOutcome::mismatch(hash, bytesWritten,
                                                              "Recitirea a eșuat: " + describe(e));
                    }
                }
            }

            if (!outcome) {
                if (::rename(temporary.c_str(), destination.c_str()) != 0) {
                    const int code = errno;
                    outcome = FanOutDestOutcome::failure(posixError(code, "Finalizarea (redenumirea) a eșuat"));
                } else {
                    renamed = true;
                    try {
                        durability.directoryFlush = flushDirectory(folderOf(destination), io_.flush);
                        durabilitySet = true;
                        outcome = FanOutDestOutcome::success(hash, bytesRead);
                    } catch (const std::exception& e) {
                        outcome = FanOutDestOutcome::failure(TransferIssueError(
                            "Fișier scris, dar persistența pe disc neconfirmată: " + describe(e)));
                    }
                }
            }
        }

        // Whatever was not moved to its final name is cleared (the rename failure cleared its own).
        if (!renamed) removeQuietly(temporary);
        result.outcomes.insert_or_assign(destination, std::move(*outcome));
        if (durabilitySet) result.durability.insert_or_assign(destination, durability);
    }
    return result;
}

}  // namespace tallyport
