#include "Tallyport/engine/copy/FanOutCopier.h"

#include "Tallyport/core/IncrementalHasher.h"
#include "Tallyport/core/XXHash64.h"
#include "Tallyport/disk/BoundedChunkQueue.h"
#include "Tallyport/disk/Disk.h"
#include "Tallyport/engine/copy/ChunkedHashing.h"
#include "platform/Fd.h"
#include "platform/SerialQueue.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <exception>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <variant>

namespace tallyport {

// ---- FanOutError ----------------------------------------------------------------------------

namespace {

// People read it (reports, the CSV, the window): the system's own sentence, which names the path,
// or the engine's where there is none; the case is in the code, never in the text.
std::string fanOutErrorText(FanOutError::Case which, const std::string& path, const Error* underlying) {
    if (underlying) return underlying->description();
    return (which == FanOutError::Case::cannotOpenSource ? "Nu pot citi " : "Nu pot scrie ") + path;
}

}  // namespace

FanOutError::FanOutError(Case which, const std::string& path, std::shared_ptr<const Error> underlying)
    // `underlying` is copied, not moved: the text is built from it in the same argument list.
    : Error(domainName, static_cast<int>(which), fanOutErrorText(which, path, underlying.get()), underlying),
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
    const std::string folder = slash == std::string::npos ? std::string() : finalPath.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
    constexpr std::size_t decoration = 1 + 7;  // "." and ".tppart"
    if (name.size() + decoration <= NAME_MAX) return folder + "." + name + ".tppart";
    // The name is legal but its decorated form is not: the hash keeps one temporary per final name.
    XXHash64 hash;
    hash.update(name.data(), name.size());
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash.digest()));
    return folder + "." + hex + ".tppart";
}

// ---- WrittenCopyFile ------------------------------------------------------------------------

namespace {

// How many written copies may be held open at once, beside everything else the process opens: a
// quarter of what it may open. A desktop session starts programs with room for 1,024 descriptors
// and lets them ask for more (up to the hard limit): two groups of a few hundred copies to several
// destinations need more, so the process asks for up to 65,536 first. Nothing here waits on
// descriptors with select(2), which is what the low default protects.
std::atomic<std::int64_t>& writtenCopiesLeft() {
    static std::atomic<std::int64_t> left = [] {
        struct rlimit limit {};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::int64_t{256};
        constexpr rlim_t wanted = 65536;
        if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
            struct rlimit raised = limit;
            raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
            if (raised.rlim_cur > limit.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
        }
        if (limit.rlim_cur == RLIM_INFINITY) return std::int64_t{16384};
        return static_cast<std::int64_t>(limit.rlim_cur / 4);
    }();
    return left;
}

}  // namespace

std::shared_ptr<WrittenCopyFile> WrittenCopyFile::take(platform::UniqueFd& fd) {
    if (!fd || writtenCopiesLeft().fetch_sub(1, std::memory_order_acq_rel) <= 0) {
        writtenCopiesLeft().fetch_add(1, std::memory_order_acq_rel);
        return nullptr;
    }
    return std::shared_ptr<WrittenCopyFile>(new WrittenCopyFile(std::move(fd)));
}

WrittenCopyFile::~WrittenCopyFile() { writtenCopiesLeft().fetch_add(1, std::memory_order_acq_rel); }

// ---- FanOutCopier ---------------------------------------------------------------------------

namespace {

// Runs one job at a time on a serial queue of its own, so that its owner can do something else
// meanwhile: the reader reads the next chunk while it hashes the current one, and a writer
// hashes a chunk while it writes it. The queue is made by the first job, so a file of one chunk
// never starts a thread; where no thread can be started the job runs on the caller's thread.
// What the queue adds is the hand-back: `wait` returns when the job has run and throws what it
// threw. Used by its one owner only.
class SideWorker {
public:
    SideWorker() = default;
    SideWorker(const SideWorker&) = delete;
    SideWorker& operator=(const SideWorker&) = delete;

    // Hands `job` to the queue; the previous job must have been waited for.
    void start(std::function<void()> job) {
        if (!queue_ && !inline_) {
            try {
                queue_.emplace("side worker");
            } catch (const std::system_error&) {
                inline_ = true;
            }
        }
        if (inline_) {
            try {
                job();
            } catch (...) {
                inlineError_ = std::current_exception();
            }
            return;
        }
        auto ran = std::make_shared<std::promise<void>>();
        ran_ = ran->get_future();
        queue_->async([job = std::move(job), ran] {
            try {
                job();
                ran->set_value();
            } catch (...) {
                ran->set_exception(std::current_exception());
            }
        });
    }

    // Waits until the job has run; throws what it threw.
    void wait() {
        if (ran_.valid()) ran_.get();
        if (auto error = std::exchange(inlineError_, nullptr)) std::rethrow_exception(error);
    }

private:
    bool inline_ = false;
    std::exception_ptr inlineError_;
    std::future<void> ran_;
    // A job handed over is always run, even as the worker goes (the queue runs what is due before
    // it ends), so its owner never waits for ever.
    std::optional<platform::SerialQueue> queue_;
};

// The card a run reads from, and its watch (none: not watched).
struct SourceCard {
    std::string path;
    std::shared_ptr<Disk> watch;
    std::shared_ptr<const CancelToken> cancel;

    bool givenUp() const { return watch && watch->givenUp(); }

    // What a call on a card given up ends in: the file is not read, as when a read fails; after a
    // cancel it is only a file the cancel cut short.
    [[noreturn]] void silent() const {
        if (cancel && cancel->isCancelled()) throw OffloadCancelled();
        const std::string reason = watch ? watch->reason() : std::string();
        throw TransferIssueError("Nu pot citi " + path + ": " +
                                 (reason.empty() ? std::string("cardul nu a răspuns") : reason));
    }
};

// Makes one call of the card on this thread, bracketed by its watch. The thread that reads the
// card is the card's own: it waits in the call itself, and once the card is given up it starts no
// call, and one that returns only then goes no further (`silent`). Whoever waits for this thread
// does so with the card's bound, and leaves it behind when the card is given up.
template <typename Work>
auto onTheCard(const SourceCard& card, Work&& work) {
    if (card.givenUp()) card.silent();
    auto answer = [&] {
        const auto call = Disk::call(card.watch);
        return std::forward<Work>(work)();
    }();
    if (card.givenUp()) card.silent();
    return answer;
}

// The source's descriptor, shared by the reader and its read-ahead.
using SourceFd = std::shared_ptr<platform::UniqueFd>;

// Lets go of the source's descriptor; where this is its last holder, the close (which a FUSE or
// network card may hold like any other call) is a call of the card too. Throws the card's silence
// when the card was given up meanwhile.
void closeOnTheCard(SourceFd fd, const SourceCard& card) {
    if (!fd) return;
    {
        const auto call = Disk::call(card.watch);
        fd.reset();
    }
    if (card.givenUp()) card.silent();
}

// Holds the source's descriptor for one run and lets go of it on the card's terms on every way out.
struct SourceHold {
    SourceFd fd;
    const SourceCard& card;
    SourceHold(SourceFd held, const SourceCard& of) : fd(std::move(held)), card(of) {}
    ~SourceHold() {
        try {
            closeOnTheCard(std::move(fd), card);
        } catch (...) {
            // The run already ends with an error of its own.
        }
    }
    SourceHold(const SourceHold&) = delete;
    SourceHold& operator=(const SourceHold&) = delete;
};

// The source, read one buffer ahead on a side thread once it proves longer than one buffer (a
// chunk, or less for a file shorter than a chunk), so that the next read overlaps the hashing of
// the current buffer. Used by the reader only. Every
// read is a call of the card: its buffer belongs to the call until it returns.
class SourceChunks {
public:
    SourceChunks(SourceFd fd, const SourceCard& card, std::size_t chunkSize,
                 const std::shared_ptr<const FanOutIO>& io, const std::shared_ptr<ChunkPool>& pool)
        : fd_(std::move(fd)), card_(card), chunkSize_(chunkSize), io_(io), pool_(pool) {}
    // A buffer taken and not handed on as a chunk goes back to the pool, so a limited pool never
    // loses it to a read that failed or ended.
    ~SourceChunks() {
        try {
            side_.wait();
        } catch (...) {
            // The run already ends with an error of its own, or with the file read.
        }
        giveBack();
    }
    SourceChunks(const SourceChunks&) = delete;
    SourceChunks& operator=(const SourceChunks&) = delete;

    // The next chunk in file order, or nullptr at the end; throws the read's error.
    Chunk next() {
        if (!prefetching_) {
            readOne();
        } else {
            side_.wait();
        }
        if (got_ == 0) {
            giveBack();
            return nullptr;
        }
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
        // The buffer is taken on the thread that reads: a read waiting for one to come back (the
        // memory limit reached) holds neither the hashing of the chunk before it nor its writers.
        if (!storage_.bytes) storage_ = pool_->take(chunkSize_, card_.cancel.get());
        got_ = onTheCard(card_, [&] { return io_->read(fd_->get(), {storage_.bytes.get(), chunkSize_}, card_.path); });
    }

    void giveBack() {
        if (storage_.bytes) (void)pool_->wrap(std::move(storage_), 0);
        storage_ = {};
    }

    const SourceFd fd_;
    const SourceCard& card_;
    const std::size_t chunkSize_;
    const std::shared_ptr<const FanOutIO> io_;
    const std::shared_ptr<ChunkPool> pool_;
    // Written by the side thread while a read is out, read by the reader after `wait`.
    ChunkPool::Buffer storage_;
    std::size_t got_ = 0;
    bool prefetching_ = false;
    SideWorker side_;  // last: stopped (and any read in flight finished) before the rest goes
};

// Which file a name stands for on its volume.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// What one writer leaves for the reader. Owned by that writer until it is joined; read by the
// reader only afterwards, so it needs no lock.
struct WriterReport {
    std::optional<FanOutDestOutcome> outcome;
    std::optional<FlushLevel> fileFlush;
    // Written whole but not flushed: its filesystem flushes the commit group's copies together.
    bool flushLeftToGroup = false;
    // With `flushLeftToGroup`: the temporary's descriptor, still open, and what its folder's
    // write-back errors were before the first write (see `FanOutPending::written`).
    std::shared_ptr<WrittenCopyFile> written;
    std::uint64_t writeBackErrorsNoted = 0;
    // The temporary this writer created; absent when it created none.
    std::optional<FileIdentity> temporary;
    // The folder it was created in.
    std::shared_ptr<const HeldFolder> folder;
};

Error asError(const std::exception& e) {
    if (const auto* error = dynamic_cast<const Error*>(&e)) return *error;
    return TransferIssueError(e.what());
}

// Why the temporary named `name` in the open folder `folder` no longer stands for the file the
// writer created (someone renamed another file over it or removed it), or nothing while it still does; `temporary` names it in the error. The name is looked at
// without following a link, as the writer created it.
std::optional<Error> temporaryNoLongerOurs(const FanOutIO& io, int folder, const std::string& name,
                                           const std::string& temporary, const FileIdentity& ours) {
    struct stat st {};
    if (const int code = io.statAt(folder, name, st); code != 0) {
        if (code == ENOENT) return TransferIssueError("Fișierul temporar a dispărut: " + temporary);
        return posixError(code, "Nu pot verifica fișierul temporar " + temporary);
    }
    if (FileIdentity{st.st_dev, st.st_ino} != ours)
        return TransferIssueError("Fișierul temporar a fost înlocuit de altcineva: " + temporary);
    return std::nullopt;
}

std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The write-back errors of the copies made in one folder without a held folder: shared by the
// copies in flight there, so that a group of them is flushed with one flush too.
std::shared_ptr<WriteBackErrors> writeBackErrorsOf(const HeldFolder& folder) {
    static std::mutex lock;
    static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<WriteBackErrors>> inUse;
    std::lock_guard guard(lock);
    std::erase_if(inUse, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<WriteBackErrors>& found = inUse[{folder.device, folder.inode}];
    if (auto shared = found.lock()) return shared;
    int unused = 0;
    auto made = WriteBackErrors::open(folder.fd.get(), unused);
    found = made;
    return made;
}

// The folder of `destinationPath` opened as the path names it, for a copy handed no folder of its
// own; null and the errno when it cannot be. Calls of the disk: the caller brackets them.
std::shared_ptr<const HeldFolder> openFolderOf(const FanOutIO& io, const std::string& destinationPath, int& error) {
    const std::string path = folderOf(destinationPath);
    platform::FdResult opened = io.openFolder(path);
    error = opened.error;
    if (!opened.fd) return nullptr;
    auto folder = HeldFolder::opened(std::move(opened.fd), path, error);
    if (!folder) return nullptr;
    folder->followed = true;
    folder->writeBackErrors = writeBackErrorsOf(*folder);
    return folder;
}

// Removes the temporary only while its name still stands for the file this run created, so a
// file someone else put there (a later job's copy in the same folder) is never deleted. On a disk
// that is watched the look and the removal run as one call that can be left behind (a look that
// returns only once its disk was given up still removes what it found its own); on a disk given
// up before, nothing is touched (a later run clears what is left).
void removeOurTemporary(const std::shared_ptr<const FanOutIO>& io, const std::shared_ptr<Disk>& watch,
                        const std::shared_ptr<const HeldFolder>& folder, const std::string& temporary,
                        const std::optional<FileIdentity>& ours, const std::shared_ptr<const void>& hold) {
    if (!ours || !folder) return;
    (void)Disk::runWatched(watch, [io, folder, temporary, ours = *ours, hold] {
        const std::string name = lastComponent(temporary);
        if (!temporaryNoLongerOurs(*io, folder->fd.get(), name, temporary, ours))
            (void)io->remove(folder->fd.get(), name);
    });
}

// What a copy came to once its writer judged it: settled (not accepted), or accepted and pending
// its move to the final name.
struct SettledCopy {
    FanOutDestOutcome outcome;
    std::optional<DestinationDurability> durability;
    bool pending = false;
};

}  // namespace

// What the reader made of its source as a whole, for each writer to judge its copy by.
struct ReadConclusion {
    std::string sourceHash;
    std::int64_t bytesRead = 0;
    std::string changeReason;  // why the copies cannot count (the source changed); empty when they can
};

namespace {

// One writer's share of a run, held by the writer itself as well: a writer left behind in a call
// of a disk that no longer answers still has everything it touches when the run has long ended.
struct WriterSlot {
    std::shared_ptr<BoundedChunkQueue> queue;
    std::string path;
    std::shared_ptr<const FanOutIO> io;
    std::shared_ptr<const CancelToken> cancel;
    VerificationModel model = VerificationModel::xxhash64;
    bool readBack = false;
    // The copy may be left unflushed for its commit group where its folder's filesystem flushes
    // the group's copies together (never where it is re-read: the re-read must find the medium's
    // bytes, not the cache's).
    bool mayLeaveFlushToGroup = false;
    std::size_t chunkSize = 0;
    // The run's chunk buffers, which lend the re-read its buffer.
    std::shared_ptr<ChunkPool> buffers;
    std::shared_ptr<Disk> watch;
    std::shared_ptr<const void> hold;  // what the disk's late calls may still touch
    // The folder to write in; none: the writer opens the folder of `path`.
    std::shared_ptr<const HeldFolder> folder;
    WriterReport report;  // the writer's until it has ended
    // What the writer found after writing; the writer's until it has ended.
    bool removed = false;           // it removed its copy, which failed by itself
    std::optional<Error> stranger;  // the temporary was no longer its own when it came to re-read it
    std::optional<ReadBackResult> reread;
    std::exception_ptr rereadError;
    std::atomic<bool> gaveUp{false};  // the writer gave up before its queue was drained
    std::atomic<bool> abandoned{false};  // it stopped at the job's cancel: the copy is not wanted
    // It stopped because the card it copies from was given up, and removed its temporary itself:
    // the reader, stuck on the card, may never come back to it.
    std::atomic<bool> sourceGone{false};
    // Told when the writer has written its last chunk, before its flush.
    std::function<void()> written;
};

// Which writers of a run have ended, or written all they were given; shared with the writers for
// the same reason as their slots.
struct WritersEnded {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> ended;
    std::vector<bool> written;
};

// Thrown inside a writer that is to stop: the job was cancelled, or its disk or its card was given up.
struct WriterStops {};

// How much a writer writes before it hands it to the disk (see `runWriter`).
constexpr auto writeBackEvery = static_cast<std::int64_t>(FanOutCopier::mostBytesAtOnce);

// One destination's writer: writes its queue's chunks to the hidden temporary, hashes them and
// flushes the file. Never throws; on any way out the queue no longer holds the reader back. Every
// call on the disk is bracketed by the destination's watch. A writer stops at the job's cancel
// (the copy is removed, so it is neither written out nor flushed). Once the run has left it
// behind (its disk given up) it makes no further write, and what it made (a create that returns
// only then, a temporary cut short) is undone while the name is still its own, so nothing it does
// reaches a later job's copy in the same folder.
void runWriter(WriterSlot& slot) {
    BoundedChunkQueue& queue = *slot.queue;
    const std::string& destinationPath = slot.path;
    const FanOutIO& io = *slot.io;
    WriterReport& report = slot.report;
    bool drained = false;
    const auto mayGoOn = [&slot] {
        // No call of a disk given up begins; the copy fails with the disk's silence.
        if ((slot.watch && slot.watch->givenUp()) || slot.queue->producerFailed()) throw WriterStops{};
        if (slot.cancel && slot.cancel->isCancelled()) {
            slot.abandoned.store(true, std::memory_order_release);
            throw WriterStops{};
        }
    };
    try {
        const std::string temporary = PartialFile::path(destinationPath);
        const std::string temporaryName = lastComponent(temporary);
        mayGoOn();
        if (!slot.folder) {
            int error = 0;
            {
                const auto call = Disk::call(slot.watch);
                report.folder = openFolderOf(io, destinationPath, error);
            }
            if (!report.folder)
                throw FanOutError::cannotOpenDestination(
                    destinationPath, std::make_shared<const Error>(posixError(error, "Nu pot scrie " + temporary)));
            mayGoOn();
        } else {
            report.folder = slot.folder;
        }
        const int folder = report.folder->fd.get();
        // A leftover temporary is removed; a file or link planted at the name after the removal is
        // refused, never written through.
        platform::FdResult fresh;
        {
            const auto call = Disk::call(slot.watch);
            fresh = io.create(folder, temporaryName);
        }
        if (!fresh.fd && fresh.error == EEXIST) {
            mayGoOn();
            int removed = 0;
            {
                const auto call = Disk::call(slot.watch);
                removed = io.remove(folder, temporaryName);
            }
            if (removed != 0 && removed != ENOENT) {
                fresh.error = removed;
            } else {
                mayGoOn();
                const auto call = Disk::call(slot.watch);
                fresh = io.create(folder, temporaryName);
            }
        }
        platform::UniqueFd fd = std::move(fresh.fd);
        // The temporary's close may wait on the disk (a FUSE filesystem's flush) on every way out,
        // a writer stopped by a cancel or an error included: it is a call of the disk's too.
        struct CloseWatched {
            platform::UniqueFd& fd;
            const std::shared_ptr<Disk>& watch;
            ~CloseWatched() {
                if (!fd) return;
                const auto call = Disk::call(watch);
                fd.close();
            }
        } closeWatched{fd, slot.watch};
        if (!fd) {
            const int code = fresh.error;
            throw FanOutError::cannotOpenDestination(
                destinationPath, std::make_shared<const Error>(posixError(code, "Nu pot scrie " + temporary)));
        }
        struct stat created {};
        int looked = 0;
        {
            const auto call = Disk::call(slot.watch);
            looked = ::fstat(fd.get(), &created);
        }
        if (looked != 0) {
            const int code = errno;
            throw FanOutError::cannotOpenDestination(
                destinationPath, std::make_shared<const Error>(posixError(code, "Nu pot scrie " + temporary)));
        }
        report.temporary = FileIdentity{created.st_dev, created.st_ino};
        // Before the first write: a flush of the filesystem covers this copy only if no error was
        // reported through its folder's file since.
        const auto& writeBackErrors = report.folder->writeBackErrors;
        const std::uint64_t writeBackErrorsNoted = writeBackErrors ? writeBackErrors->reportedSoFar() : 0;
        if (slot.watch && slot.watch->givenUp()) {
            // Created only after the disk was given up: nobody will move or remove it.
            if (!temporaryNoLongerOurs(io, folder, temporaryName, temporary, *report.temporary))
                (void)io.remove(folder, temporaryName);
            throw WriterStops{};
        }
        IncrementalHasher hasher(slot.model);
        std::int64_t bytesWritten = 0;
        // What was written is handed to the disk every few megabytes rather than all at the final
        // flush, so that the flush, a call no one can tell from silence while it lasts, stays short
        // on every filesystem. Best effort: where the filesystem cannot, the flush does it all.
        std::int64_t writtenBack = 0;
        const auto writeBack = [&] {
            if (bytesWritten - writtenBack < writeBackEvery) return;
            mayGoOn();
            const auto call = Disk::call(slot.watch);
            (void)::sync_file_range(fd.get(), writtenBack, bytesWritten - writtenBack, SYNC_FILE_RANGE_WRITE);
            writtenBack = bytesWritten;
        };
        const auto write = [&](std::span<const std::uint8_t> bytes) {
            mayGoOn();
            const auto call = Disk::call(slot.watch);
            io.write(fd.get(), bytes, destinationPath);
        };
        {
            // A chunk larger than the write-back step is written a step at a time, each handed to
            // the disk as soon as it is written: the disk gets the same stream of writes whatever
            // the chunk size, and a large chunk never piles up unwritten. Each step is hashed on
            // the side while it is written, so that both read bytes still in the processor's cache.
            // The first step is hashed after its write, so that a file of one step never starts the
            // side thread.
            SideWorker side;
            while (Chunk chunk = queue.pop()) {
                const std::span<const std::uint8_t> bytes = chunk->bytes();
                std::size_t at = 0;
                do {
                    const std::span<const std::uint8_t> step =
                        bytes.subspan(at, std::min(bytes.size() - at, static_cast<std::size_t>(writeBackEvery)));
                    if (bytesWritten == 0) {
                        write(step);
                        hasher.update(step.data(), step.size());
                    } else {
                        side.start([&hasher, step] { hasher.update(step.data(), step.size()); });
                        try {
                            write(step);
                        } catch (...) {
                            side.wait();
                            throw;
                        }
                        side.wait();
                    }
                    at += step.size();
                    bytesWritten += static_cast<std::int64_t>(step.size());
                    writeBack();
                } while (at < bytes.size());
            }
        }
        mayGoOn();
        drained = true;
        if (slot.written) slot.written();
        if (slot.mayLeaveFlushToGroup && writeBackErrors) {
            int together = report.folder->flushesTogether.load(std::memory_order_acquire);
            if (together < 0) {
                mayGoOn();
                const auto call = Disk::call(slot.watch);
                together = io.flushesTogether(folder) ? 1 : 0;
                report.folder->flushesTogether.store(together, std::memory_order_release);
            }
            // Only while its descriptor can stay open until the group is flushed.
            if (together == 1) report.written = WrittenCopyFile::take(fd);
            report.flushLeftToGroup = report.written != nullptr;
            report.writeBackErrorsNoted = writeBackErrorsNoted;
        }
        if (!report.flushLeftToGroup) {
            FlushLevel level;
            {
                const auto call = Disk::call(slot.watch);
                level = physicalFlush(fd.get(), io.flush);
            }
            report.fileFlush = level;
        }
        report.outcome = FanOutDestOutcome::success(hasher.finalizeHex(), bytesWritten);
        // The temporary's close may wait on the disk too (a FUSE filesystem's flush); one left
        // open for its group is closed there.
        if (fd) {
            const auto call = Disk::call(slot.watch);
            fd.close();
        }
    } catch (const WriterStops&) {
        report.outcome = FanOutDestOutcome::failure(TransferIssueError("Copiere oprită"));
        if (queue.producerFailed() && report.temporary && !(slot.watch && slot.watch->givenUp())) {
            // Its source is gone: a copy cut short is nobody's, and it is removed here, on the
            // destination's own thread, while its name is still this writer's.
            const std::string temporary = PartialFile::path(destinationPath);
            const std::string name = lastComponent(temporary);
            const int folder = report.folder->fd.get();
            const auto call = Disk::call(slot.watch);
            if (!temporaryNoLongerOurs(io, folder, name, temporary, *report.temporary)) (void)io.remove(folder, name);
            slot.sourceGone.store(true, std::memory_order_release);
        }
    } catch (const std::exception& e) {
        report.outcome = FanOutDestOutcome::failure(asError(e));
    } catch (...) {
        report.outcome = FanOutDestOutcome::failure(TransferIssueError("Fără rezultat de la motorul de copiere"));
    }
    if (!drained) {
        // Counted first: a reader woken by the mark already sees this writer among the failed.
        slot.gaveUp.store(true, std::memory_order_release);
        queue.markConsumerFailed();
    }
}

std::string notAnsweringText(const std::shared_ptr<Disk>& watch) {
    const std::string reason = watch ? watch->reason() : std::string();
    return reason.empty() ? "Destinația nu a răspuns." : reason;
}

// The writer's last part, on its destination's thread: a copy that failed by itself is removed
// while its name is still the writer's own; one written whole is re-read where asked (every read a
// call of the disk, so a long re-read of a disk that answers each read is never silence), for the
// reader to judge. Once its disk is given up (whoever waits for it no longer does) its only call
// removes its temporary, which nobody else will.
void afterWriting(WriterSlot& slot) {
    const WriterReport& report = slot.report;
    const FanOutIO& io = *slot.io;
    const std::string temporary = PartialFile::path(slot.path);
    const auto givenUp = [&slot] { return slot.watch && slot.watch->givenUp(); };
    if (!report.temporary || !report.folder) return;
    const int folder = report.folder->fd.get();
    const std::string name = lastComponent(temporary);
    // Left behind, and the call that held the writer has returned: nobody moves or removes this
    // copy now, so the writer undoes it itself, while the name is still the file it made.
    const auto undoLeftBehind = [&] {
        if (slot.sourceGone.load(std::memory_order_acquire)) return;  // removed already
        const auto call = Disk::call(slot.watch);
        if (!temporaryNoLongerOurs(io, folder, name, temporary, *report.temporary)) (void)io.remove(folder, name);
    };
    if (givenUp()) return undoLeftBehind();
    if (!report.outcome || !report.outcome->isSuccess()) {
        if (slot.sourceGone.load(std::memory_order_acquire)) return;  // removed already
        const auto call = Disk::call(slot.watch);
        if (!temporaryNoLongerOurs(io, folder, name, temporary, *report.temporary)) (void)io.remove(folder, name);
        slot.removed = true;
        return;
    }
    if (!slot.readBack || slot.model == VerificationModel::sizeOnly) return;
    // The re-read must hash the file this run wrote, not one put in its place.
    {
        const auto call = Disk::call(slot.watch);
        slot.stranger = temporaryNoLongerOurs(io, folder, name, temporary, *report.temporary);
    }
    if (slot.stranger) return;
    if (givenUp()) return undoLeftBehind();
    const Disk::OnThisThread watched(slot.watch.get());
    try {
        // The re-read's buffer counts against the memory limit as the copy's chunks did; a copy
        // shorter than a chunk takes one of its size where none is kept.
        const std::size_t wanted =
            wholeReadBufferSize(std::max<std::int64_t>(report.outcome->bytesWritten(), 0), slot.chunkSize);
        const ChunkPool::Lease buffer = slot.buffers->lend(wanted, slot.cancel.get());
        slot.reread = io.readBack(folder, name, temporary, slot.model, buffer.bytes(), *slot.cancel);
    } catch (...) {
        slot.rereadError = std::current_exception();
    }
    if (givenUp()) undoLeftBehind();
}

// Judges one written copy against the source as read (count, hash, the re-read its writer made).
SettledCopy judgeCopy(const WriterSlot& slot, const ReadConclusion& read) {
    const WriterReport& report = slot.report;
    DestinationDurability durability;
    bool durabilitySet = false;
    if (report.fileFlush) {
        durability.fileFlush = report.fileFlush;
        durabilitySet = true;
    }
    const auto settled = [&](FanOutDestOutcome outcome) {
        return SettledCopy{std::move(outcome), durabilitySet ? std::optional(durability) : std::nullopt, false};
    };
    if (!report.outcome)
        return settled(FanOutDestOutcome::failure(TransferIssueError("Fără rezultat de la motorul de copiere")));
    if (!report.outcome->isSuccess()) return settled(*report.outcome);

    const std::string& hash = report.outcome->hash();
    const std::int64_t bytesWritten = report.outcome->bytesWritten();
    if (!read.changeReason.empty()) return settled(FanOutDestOutcome::mismatch(hash, bytesWritten, read.changeReason));
    if (bytesWritten != read.bytesRead) {
        return settled(FanOutDestOutcome::mismatch(
            hash, bytesWritten,
            "Scriși " + std::to_string(bytesWritten) + " din " + std::to_string(read.bytesRead) + " octeți."));
    }
    if (slot.model != VerificationModel::sizeOnly) {
        if (hash != read.sourceHash)
            return settled(FanOutDestOutcome::mismatch(hash, bytesWritten, "Checksum diferit."));
        if (slot.readBack) {
            if (slot.stranger) return settled(FanOutDestOutcome::failure(*slot.stranger));
            try {
                if (slot.rereadError) std::rethrow_exception(slot.rereadError);
                if (!slot.reread)
                    return settled(FanOutDestOutcome::failure(TransferIssueError(notAnsweringText(slot.watch))));
                durability.readBackCacheBypass = slot.reread->cacheBypassed;
                durabilitySet = true;
                if (slot.reread->hash != read.sourceHash)
                    return settled(FanOutDestOutcome::mismatch(hash, bytesWritten, "Checksum diferit la recitire."));
            } catch (const OffloadCancelled&) {
                throw;
            } catch (const std::exception& e) {
                return settled(FanOutDestOutcome::mismatch(hash, bytesWritten, "Recitirea a eșuat: " + describe(e)));
            }
        }
    }
    return SettledCopy{FanOutDestOutcome::success(hash, read.bytesRead), durability, true};
}

// The writers of one run, each a piece of its destination's work (a destination without a watch
// gets a disk object of the run's own). Whatever way the reader leaves, every queue is finished and
// concluded and every writer has ended (or was left behind with its disk) before the reports are
// read or the queues go.
class WriterCrew {
public:
    WriterCrew(const std::vector<std::string>& destinationPaths, std::size_t ringDepth, VerificationModel model,
               const std::shared_ptr<const FanOutIO>& io, const std::shared_ptr<const CancelToken>& cancel,
               bool readBack, std::size_t chunkSize, const std::shared_ptr<ChunkPool>& buffers,
               const std::vector<std::shared_ptr<Disk>>& watches, const std::vector<std::shared_ptr<const void>>& holds,
               const std::shared_ptr<Disk>& sourceWatch, const std::vector<std::shared_ptr<const HeldFolder>>& folders,
               bool mayLeaveFlushToGroup)
        : ended_(std::make_shared<WritersEnded>()),
          tickets_(destinationPaths.size()),
          hasWriter_(destinationPaths.size(), false) {
        ended_->ended.assign(destinationPaths.size(), false);
        ended_->written.assign(destinationPaths.size(), false);
        for (std::size_t i = 0; i < destinationPaths.size(); ++i) {
            auto slot = std::make_shared<WriterSlot>();
            slot->queue = std::make_shared<BoundedChunkQueue>(ringDepth);
            slot->path = destinationPaths[i];
            slot->io = io;
            slot->cancel = cancel;
            slot->model = model;
            slot->readBack = readBack;
            slot->mayLeaveFlushToGroup = mayLeaveFlushToGroup && !(readBack && model != VerificationModel::sizeOnly) &&
                                         io->flushesTogether && io->syncFilesystem;
            slot->chunkSize = chunkSize;
            slot->buffers = buffers;
            slot->watch = i < watches.size() && watches[i] ? watches[i] : std::make_shared<Disk>();
            if (i < holds.size()) slot->hold = holds[i];
            if (i < folders.size()) slot->folder = folders[i];
            slot->written = [ended = std::weak_ptr<WritersEnded>(ended_), i] {
                if (const auto shared = ended.lock()) {
                    std::lock_guard lock(shared->mutex);
                    shared->written[i] = true;
                    shared->changed.notify_all();
                }
            };
            slots_.push_back(std::move(slot));
        }
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            const auto& slot = slots_[i];
            // A destination given up already gets no writer: its disk would only keep one more.
            if (slot->watch->givenUp()) {
                noWriter(i);
                continue;
            }
            slot->watch->watchQueue(slot->queue);
            if (sourceWatch) sourceWatch->watchFedQueue(slot->queue);
            try {
                tickets_[i] = slot->watch->start([slot, ended = ended_, i] {
                    runWriter(*slot);
                    afterWriting(*slot);
                    std::lock_guard lock(ended->mutex);
                    ended->ended[i] = true;
                    ended->changed.notify_all();
                });
                hasWriter_[i] = true;
            } catch (...) {
                noWriter(i);
            }
        }
    }
    ~WriterCrew() { finishAndWait(); }
    WriterCrew(const WriterCrew&) = delete;
    WriterCrew& operator=(const WriterCrew&) = delete;

    void push(const Chunk& chunk) {
        for (auto& slot : slots_) slot->queue->push(chunk);
    }

    // Whether there were writers and every one of them has given up (or its destination was given
    // up), so nothing more read is written anywhere.
    bool everyWriterFailed() const {
        if (slots_.empty()) return false;
        for (const auto& slot : slots_) {
            if (!slot->gaveUp.load(std::memory_order_acquire) && !slot->watch->givenUp()) return false;
        }
        return true;
    }

    // Tells the writers nothing more comes.
    void finish() {
        for (auto& slot : slots_) slot->queue->finish();
    }

    // Waits until each writer has written all it was given (its flush may still be under way), has
    // ended, or its disk was given up.
    void waitUntilWritten() {
        finish();
        // A destination given up wakes this wait as a writer's end does.
        std::vector<WakeList::Registration> wakes;
        wakes.reserve(slots_.size());
        for (const auto& slot : slots_) {
            wakes.push_back(slot->watch->wakeWhenGivenUp([ended = ended_] {
                { const std::lock_guard told(ended->mutex); }
                ended->changed.notify_all();
            }));
        }
        std::unique_lock lock(ended_->mutex);
        ended_->changed.wait(lock, [this] {
            for (std::size_t i = 0; i < slots_.size(); ++i) {
                if (!ended_->written[i] && !ended_->ended[i] && !slots_[i]->watch->givenUp()) return false;
            }
            return true;
        });
        lock.unlock();
    }

    // Tells the writers nothing more comes and waits for each, with its disk's rule.
    void finishAndWait() {
        if (waited_) return;
        waited_ = true;
        finish();
        answered_ = Disk::Ticket::waitAll(tickets_);
    }

    // Whether a writer stopped at the job's cancel; valid once `finishAndWait` has returned.
    bool anyAbandoned() const {
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (answered_[i] && slots_[i]->abandoned.load(std::memory_order_acquire)) return true;
        return false;
    }
    const std::shared_ptr<Disk>& watch(std::size_t index) const { return slots_[index]->watch; }
    const std::shared_ptr<const void>& hold(std::size_t index) const { return slots_[index]->hold; }

    // Valid once `finishAndWait` has returned: whether there was a writer, whether it ended, and
    // then what it found.
    bool hadWriter(std::size_t index) const { return hasWriter_[index]; }
    bool answered(std::size_t index) const { return answered_[index]; }
    const WriterReport& report(std::size_t index) const { return slots_[index]->report; }
    const WriterSlot& slot(std::size_t index) const { return *slots_[index]; }
    // Why a writer that did not end was given up.
    std::string notAnsweringReason(std::size_t index) const { return notAnsweringText(slots_[index]->watch); }
    // Whether the writer's disk was given up: whatever the writer did or reported, none of it counts.
    bool givenUp(std::size_t index) const { return slots_[index]->watch->givenUp(); }

private:
    // No thread, no writer: the destination ends with no outcome recorded, and its queue must not
    // hold the reader.
    void noWriter(std::size_t i) {
        slots_[i]->gaveUp.store(true, std::memory_order_release);
        slots_[i]->queue->markConsumerFailed();
        std::lock_guard lock(ended_->mutex);
        ended_->ended[i] = true;
    }

    std::vector<std::shared_ptr<WriterSlot>> slots_;
    std::shared_ptr<WritersEnded> ended_;
    std::vector<Disk::Ticket> tickets_;  // by slot; empty where there is no writer
    std::vector<bool> hasWriter_;
    std::vector<bool> answered_;
    bool waited_ = false;
};

FanOutCopier::SourceStamp stampOf(const struct stat& st) {
    return FanOutCopier::SourceStamp{
        static_cast<std::int64_t>(st.st_size),
        static_cast<std::int64_t>(st.st_mtim.tv_sec),
        static_cast<std::int64_t>(st.st_mtim.tv_nsec),
        static_cast<std::uint64_t>(st.st_dev),
        static_cast<std::uint64_t>(st.st_ino),
        static_cast<std::int64_t>(st.st_ctim.tv_sec),
        static_cast<std::int64_t>(st.st_ctim.tv_nsec),
    };
}

std::optional<FanOutCopier::SourceStamp> stampOfDescriptor(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return stampOf(st);
}

// `before` is the stamp of the file opened; `afterOpen` that of the same descriptor once the read
// is done, `afterPath` that of whatever the source path names then. A stamp that can no longer be
// taken counts as a change: the file read cannot be shown to be the one still there.
std::string changeReason(const std::optional<std::int64_t>& expectedSize, std::int64_t bytesRead,
                         const FanOutCopier::SourceStamp& before,
                         const std::optional<FanOutCopier::SourceStamp>& afterOpen,
                         const std::optional<FanOutCopier::SourceStamp>& afterPath) {
    if (expectedSize && *expectedSize != bytesRead)
        return "Sursa are " + std::to_string(bytesRead) + " octeți citiți, dar " + std::to_string(*expectedSize) +
               " la scanare — s-a modificat în timpul copierii.";
    if (afterOpen != before || afterPath != before) return "Sursa s-a modificat în timpul copierii.";
    return {};
}

}  // namespace

FanOutCopier::FanOutCopier(std::string sourcePath, std::vector<std::string> destinationPaths, std::size_t chunkSize,
                           std::size_t ringDepth, VerificationModel model, std::shared_ptr<const CancelToken> cancel,
                           std::shared_ptr<const PauseToken> pause, std::optional<std::int64_t> expectedSize,
                           bool readBack, FanOutIO io, std::vector<std::shared_ptr<Disk>> watches,
                           std::shared_ptr<Disk> sourceWatch, std::vector<std::shared_ptr<const void>> holds,
                           std::vector<std::shared_ptr<const HeldFolder>> folders, std::shared_ptr<ChunkPool> buffers)
    : sourcePath_(std::move(sourcePath)),
      destinationPaths_(std::move(destinationPaths)),
      chunkSize_(chunkSize),
      ringDepth_(ringDepth),
      model_(model),
      cancel_(std::move(cancel)),
      pause_(std::move(pause)),
      expectedSize_(expectedSize),
      readBack_(readBack),
      io_(std::make_shared<const FanOutIO>(std::move(io))),
      watches_(std::move(watches)),
      sourceWatch_(std::move(sourceWatch)),
      holds_(std::move(holds)),
      folders_(std::move(folders)),
      buffers_(std::move(buffers)) {}

std::optional<FanOutCopier::SourceStamp> FanOutCopier::sourceStamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return stampOf(st);
    if (errno != ENAMETOOLONG) return std::nullopt;
    // A source deeper than one call reaches (PATH_MAX) is looked at through its open.
    platform::UniqueFd fd(platform::openRetrying(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
    return stampOf(st);
}

namespace {

// Opens the source for reading: a regular file only, its stamp taken from the descriptor opened,
// so a rename between a look at the path and the open cannot slip past the check after the read.
platform::UniqueFd openRegularSourceHere(const std::string& path, FanOutCopier::SourceStamp& stamp) {
    const auto cannotRead = [&path](int code) {
        return FanOutError::cannotOpenSource(path,
                                             std::make_shared<const Error>(posixError(code, "Nu pot citi " + path)));
    };
    // Non-blocking, so that a FIFO without a writer cannot hold the open; no controlling
    // terminal, whatever the path names.
    platform::UniqueFd source(platform::openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!source) throw cannotRead(errno);
    struct stat opened {};
    if (::fstat(source.get(), &opened) != 0) throw cannotRead(errno);
    if (!S_ISREG(opened.st_mode)) {
        // A pipe, a device or a folder has no fixed contents to copy and verify; it is never read.
        throw FanOutError::cannotOpenSource(
            path,
            std::make_shared<const Error>(TransferIssueError("Nu pot citi " + path + ": nu este un fișier obișnuit")));
    }
    stamp = stampOf(opened);
    const int flags = ::fcntl(source.get(), F_GETFL);
    if (flags < 0 || ::fcntl(source.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) throw cannotRead(errno);
    return source;
}

// The open of the source as one call of the card, read from start to end.
SourceFd openRegularSource(const SourceCard& card, FanOutCopier::SourceStamp& stamp) {
    return onTheCard(card, [&] {
        auto fd = std::make_shared<platform::UniqueFd>(openRegularSourceHere(card.path, stamp));
        // A hint only: read-ahead for a file read once from start to end.
        (void)::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        return fd;
    });
}

// The stamps after the read, of the descriptor read and of what the path names now, as one call
// of the card.
std::pair<std::optional<FanOutCopier::SourceStamp>, std::optional<FanOutCopier::SourceStamp>> stampsAfter(
    const SourceFd& fd, const SourceCard& card) {
    return onTheCard(card, [&] {
        return std::pair{stampOfDescriptor(fd->get()), FanOutCopier::sourceStamp(card.path)};
    });
}

// What the reader saw of the source.
struct SourceRead {
    std::int64_t bytesRead = 0;
    // Hash text of the whole source; "" when the read stopped early (a hash of part of the source
    // would pass for the source's own in the documents).
    std::string sourceHash;
};

// Reads the source chunk by chunk, hashes it and hands every chunk to every writer, until the
// end, or until no writer is left to take more. Throws OffloadCancelled or the read's error.
SourceRead readIntoWriters(SourceChunks& chunks, WriterCrew& crew, VerificationModel model, const CancelToken& cancel,
                           const PauseToken& pause, const std::function<void(std::int64_t)>& onBytesRead) {
    IncrementalHasher hasher(model);
    SourceRead read;
    if (cancel.isCancelled()) throw OffloadCancelled();
    for (;;) {
        if (pause.isPaused()) (void)pause.waitWhilePaused(cancel);
        if (cancel.isCancelled()) throw OffloadCancelled();
        // Nothing more read would be written anywhere (a source without end, or every disk full).
        if (crew.everyWriterFailed()) return read;

        Chunk chunk = chunks.next();
        if (!chunk) break;
        const std::size_t got = chunk->size();
        hasher.update(chunk->bytes().data(), got);
        read.bytesRead += static_cast<std::int64_t>(got);
        if (onBytesRead) onBytesRead(static_cast<std::int64_t>(got));
        crew.push(chunk);
        chunk.reset();
        if (cancel.isCancelled()) throw OffloadCancelled();
    }
    read.sourceHash = hasher.finalizeHex();
    return read;
}

}  // namespace

std::string FanOutCopier::hashSource(const std::string& path, VerificationModel model,
                                     const std::shared_ptr<const CancelToken>& cancel, std::size_t chunkSize,
                                     const FanOutIO& io, const std::shared_ptr<Disk>& sourceWatch,
                                     const std::shared_ptr<ChunkPool>& buffers, SourceStamp* openedStamp) {
    const SourceCard card{path, sourceWatch, cancel};
    SourceStamp opened;
    SourceHold source(openRegularSource(card, opened), card);
    if (openedStamp) *openedStamp = opened;
    // A source shorter than a chunk is read into a buffer of its size, as the copier reads it.
    const std::size_t size = wholeReadBufferSize(opened.size, chunkSize);
    std::optional<ChunkPool::Lease> lent;
    std::unique_ptr<std::uint8_t[]> own;
    std::span<std::uint8_t> buffer;
    if (buffers) {
        lent.emplace(buffers->lend(size, cancel.get()));
        buffer = lent->bytes();
    } else {
        own = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        buffer = {own.get(), size};
    }
    IncrementalHasher hasher(model);
    for (;;) {
        if (cancel && cancel->isCancelled()) throw OffloadCancelled();
        const std::size_t got = onTheCard(card, [&] { return io.read(source.fd->get(), buffer, path); });
        if (got == 0) break;
        hasher.update(buffer.data(), got);
    }
    closeOnTheCard(std::move(source.fd), card);
    return hasher.finalizeHex();
}

std::exception_ptr FanOutCopier::sourceSilence() const {
    try {
        SourceCard{sourcePath_, sourceWatch_, cancel_}.silent();
    } catch (...) {
        return std::current_exception();
    }
}

FanOutResult FanOutCopier::run(const std::function<void(std::int64_t)>& onBytesRead) {
    FanOutPrepared prepared = prepareCopies(onBytesRead, true, {});
    return std::move(prepared.result);
}

FanOutPrepared FanOutCopier::prepare(const std::function<void(std::int64_t)>& onBytesRead,
                                     const std::function<void()>& onWritten) {
    return prepareCopies(onBytesRead, false, onWritten);
}

FanOutPrepared FanOutCopier::prepareCopies(const std::function<void(std::int64_t)>& onBytesRead, bool moveEachInPlace,
                                           const std::function<void()>& onWritten) {
    const SourceCard card{sourcePath_, sourceWatch_, cancel_};
    SourceStamp before;
    SourceHold source(openRegularSource(card, before), card);

    // A file shorter than a chunk is read into a buffer of its size and one byte more, so that its
    // first read ends short (no read ahead is started) and a small file costs no chunk-sized
    // allocation; a file that grew since it was opened is still read whole, in pieces of that size.
    const std::size_t bufferSize = wholeReadBufferSize(before.size, chunkSize_);
    // The job's buffers where it shares them among its files; else the run's own, without a limit.
    const std::shared_ptr<ChunkPool> pool = buffers_ ? buffers_ : std::make_shared<ChunkPool>(bufferSize);
    std::optional<SourceChunks> chunks;
    chunks.emplace(source.fd, card, bufferSize, io_, pool);
    // From here on nothing throws outside the read's try: the writers create their temporaries.
    // Copies moved into place one by one are flushed by their writers; a group's may be flushed
    // together by its committers.
    WriterCrew crew(destinationPaths_, ringDepth_, model_, io_, cancel_, readBack_, chunkSize_, pool, watches_, holds_,
                    sourceWatch_, folders_, !moveEachInPlace);

    SourceRead read;
    std::exception_ptr readError;
    try {
        read = readIntoWriters(*chunks, crew, model_, *cancel_, *pause_, onBytesRead);
    } catch (...) {
        readError = std::current_exception();
    }
    chunks.reset();  // a read still out ends here, before the writers are told
    crew.finish();
    if (!readError && onWritten) {
        // Every chunk is written and its buffer let go; what is left is the flushes and the checks.
        crew.waitUntilWritten();
        if (pool != buffers_) pool->close();
        onWritten();
    }
    // The source's last calls, while the writers flush: a card that stops answering here fails the
    // file as a read does.
    std::pair<std::optional<SourceStamp>, std::optional<SourceStamp>> after;
    if (!readError) {
        try {
            after = stampsAfter(source.fd, card);
            closeOnTheCard(std::move(source.fd), card);
        } catch (...) {
            readError = std::current_exception();
        }
    }
    crew.finishAndWait();
    // A writer that stopped at the cancel left a copy cut short: the file ends as cancelled even
    // where the reader had read it all before the cancel came.
    if (!readError && crew.anyAbandoned()) readError = std::make_exception_ptr(OffloadCancelled());
    // A copy written whole that does not count is removed as work of its disk (its writer already
    // removed one that failed by itself); a destination given up is not touched at all.
    const auto removeCopy = [this, &crew](std::size_t i) {
        if (!crew.answered(i) || crew.givenUp(i) || crew.slot(i).removed || crew.slot(i).sourceGone.load()) return;
        removeOurTemporary(io_, crew.watch(i), crew.report(i).folder, PartialFile::path(destinationPaths_[i]),
                           crew.report(i).temporary, crew.hold(i));
    };
    if (readError) {
        for (std::size_t i = 0; i < destinationPaths_.size(); ++i) removeCopy(i);
        std::rethrow_exception(readError);
    }

    FanOutPrepared prepared;
    FanOutResult& result = prepared.result;
    result.sourceHash = read.sourceHash;
    result.bytesRead = read.bytesRead;
    result.sourceModified = std::pair{before.modificationSeconds, before.modificationNanos};
    const ReadConclusion conclusion{read.sourceHash, read.bytesRead,
                                    changeReason(expectedSize_, read.bytesRead, before, after.first, after.second)};
    for (std::size_t i = 0; i < destinationPaths_.size(); ++i) {
        const std::string& destination = destinationPaths_[i];
        if (crew.givenUp(i) || (crew.hadWriter(i) && !crew.answered(i))) {
            result.outcomes.insert_or_assign(
                destination, FanOutDestOutcome::failure(TransferIssueError(crew.notAnsweringReason(i))));
            continue;
        }
        if (!crew.hadWriter(i)) {
            result.outcomes.insert_or_assign(
                destination, FanOutDestOutcome::failure(TransferIssueError("Fără rezultat de la motorul de copiere")));
            continue;
        }
        std::optional<SettledCopy> settled;
        try {
            settled = judgeCopy(crew.slot(i), conclusion);
        } catch (const OffloadCancelled&) {
            // A re-read stopped at the cancel: what is not in place yet goes.
            for (std::size_t j = i; j < destinationPaths_.size(); ++j) removeCopy(j);
            FanOutCopier::discard(prepared, *io_);
            throw;
        }
        if (settled->pending) {
            const WriterReport& report = crew.report(i);
            prepared.pending.push_back(FanOutPending{
                destination, settled->outcome.hash(), settled->outcome.bytesWritten(), report.temporary->device,
                report.temporary->inode, settled->durability, crew.watch(i), crew.hold(i), std::nullopt, report.folder,
                report.flushLeftToGroup, report.written, report.writeBackErrorsNoted});
            // One destination after another: a copy is in place before the next one is judged, so
            // a cancel that stopped a later re-read keeps it.
            if (moveEachInPlace) commit({&prepared}, *io_);
            continue;
        }
        removeCopy(i);
        result.outcomes.insert_or_assign(destination, std::move(settled->outcome));
        if (settled->durability) result.durability.insert_or_assign(destination, *settled->durability);
    }
    return prepared;
}

// A group's move into place: its committers, each a piece of its destination's work, and the files
// whose results they set.
struct FanOutCommit::Group {
    // Every accepted copy moved into place first, then every folder flushed once: a folder flush
    // makes all the names moved into it before it durable. The renames and the flush go through
    // the folder the temporary was created in, so the folder flushed is the folder the copies were
    // moved into even if its path names another folder by then. That folder is looked at once per
    // group, before its first move: one no longer where it was reached (the job folder moved away
    // and made again, one of its folders removed) takes none, as its copies would not be found.
    struct Folder {
        std::shared_ptr<const HeldFolder> held;
        bool reachable = false;
        // Its level, or why it could not be flushed; a folder not flushed never counts as flushed.
        std::variant<FlushLevel, std::string> flushed = std::string();
    };
    struct Copy {
        std::size_t file;   // its index in `files`
        FanOutPending copy;  // a copy of its own: a committer left behind never reaches the caller's
        Folder* folder = nullptr;                // where it was moved; none when it failed
        std::optional<FanOutDestOutcome> failed;  // why it was not moved
        std::optional<FlushLevel> fileFlush;      // the level its committer flushed it to, if it did
    };
    // One committer per destination: its copies in listing order, its folders, and its disk's
    // watch. The committers run side by side, each a piece of its own disk's work: one whose disk
    // is given up is left behind, and its copies fail with the watch's reason. It holds all it
    // touches, and makes no call once its disk is given up. A copy under none of the roots given
    // has the committer of its folder.
    struct Committer {
        std::shared_ptr<const FanOutIO> io;
        std::shared_ptr<Disk> watch;
        std::shared_ptr<const void> hold;  // what the disk's late calls may still touch
        std::vector<Copy> copies;
        // By the folder's device and inode: copies handed folders of their own that are one folder
        // on disk are flushed with one flush.
        std::map<std::pair<dev_t, ino_t>, Folder> folders;
        // The folders of copies handed none, opened by their path (null: it could not be, errno).
        std::map<std::string, std::pair<std::shared_ptr<const HeldFolder>, int>> openedByPath;
        // Set by the committer once every copy was moved (or failed) and every folder flushed while
        // its disk still answered. A committer that returned early because its disk was given up
        // leaves it unset, and then none of its copies counts, whatever it did before.
        bool completed = false;
        std::atomic<bool> done{false};  // it has returned
    };

    std::vector<FanOutPrepared*> files;
    std::vector<std::shared_ptr<Committer>> running;
    std::vector<Disk::Ticket> tickets;  // by committer; empty for one moved by the caller
    std::vector<bool> movedHere;
    bool finished = false;
};

namespace {

// Makes durable the copies whose writers left their flush to the group, before any of them is
// moved: one flush of each filesystem they are on (through its `WriteBackErrors`), the drive's
// cache included. A copy counts on that flush only where its report covers the copy's own writes;
// otherwise (the flush reported an error, or an error was reported through that file since the
// copy's first write, by whichever group's flush, this one's included) the copy is flushed on its
// own, through the descriptor its writer wrote it with, so that a failure lands on the copies it
// belongs to and none counts on a flush that failed. A copy whose own flush fails is removed and
// fails, named with the disk's error. Each writer's descriptor is closed here. `synced` gets the
// devices whose filesystem's flush succeeded. False once the disk is given up.
bool flushCopiesLeftToGroup(FanOutCommit::Group::Committer* committer, std::set<dev_t>& synced) {
    using Copy = FanOutCommit::Group::Copy;
    const FanOutIO& ops = *committer->io;
    const auto& watch = committer->watch;
    const auto givenUp = [&watch] { return watch && watch->givenUp(); };
    std::map<WriteBackErrors*, WriteBackErrors::Flushed> flushed;
    for (Copy& c : committer->copies) {
        const FanOutPending& copy = c.copy;
        if (!copy.flushPending || !copy.folder || !copy.folder->writeBackErrors) continue;
        WriteBackErrors* errors = copy.folder->writeBackErrors.get();
        if (flushed.contains(errors)) continue;
        if (givenUp()) return false;
        const auto call = Disk::call(watch);
        const WriteBackErrors::Flushed result = errors->flush(ops.syncFilesystem);
        flushed.emplace(errors, result);
        if (result.error == 0) synced.insert(copy.folder->device);
    }
    for (Copy& c : committer->copies) {
        FanOutPending& copy = c.copy;
        if (!copy.flushPending) continue;
        if (givenUp()) return false;
        const auto found = copy.folder && copy.folder->writeBackErrors
                               ? flushed.find(copy.folder->writeBackErrors.get())
                               : flushed.end();
        const auto closeWritten = [&] {
            if (!copy.written) return;
            const auto call = Disk::call(watch);
            copy.written->close();
        };
        if (found != flushed.end() && found->second.covers(copy.writeBackErrorsNoted)) {
            c.fileFlush = FlushLevel::full;
            closeWritten();
            continue;
        }
        const std::string temporary = PartialFile::path(copy.destination);
        const FileIdentity ours{static_cast<dev_t>(copy.temporaryDevice), static_cast<ino_t>(copy.temporaryInode)};
        try {
            if (!copy.folder || !copy.written) throw TransferIssueError("Fără rezultat de la motorul de copiere");
            const auto call = Disk::call(watch);
            c.fileFlush = physicalFlush(copy.written->fd(), ops.flush);
        } catch (const std::exception& e) {
            c.failed = FanOutDestOutcome::failure(asError(e));
            closeWritten();
            if (!copy.folder || givenUp()) continue;
            const int folder = copy.folder->fd.get();
            const std::string name = lastComponent(temporary);
            const auto call = Disk::call(watch);
            if (!temporaryNoLongerOurs(ops, folder, name, temporary, ours) && !givenUp())
                (void)ops.remove(folder, name);
            continue;
        }
        closeWritten();
    }
    return true;
}

// One committer's work, on its destination's thread.
void moveAndFlush(FanOutCommit::Group::Committer* committer) {
    using Folder = FanOutCommit::Group::Folder;
    using Copy = FanOutCommit::Group::Copy;
    const FanOutIO& ops = *committer->io;
    const auto& watch = committer->watch;
    const auto givenUp = [&watch] { return watch && watch->givenUp(); };
    std::set<dev_t> synced;
    if (!flushCopiesLeftToGroup(committer, synced)) return;
    // What each filesystem's write-back errors were before the first rename: the flush after the
    // renames counts for them only where no error was reported since.
    std::map<WriteBackErrors*, std::uint64_t> beforeRenames;
    for (const Copy& c : committer->copies)
        if (c.copy.folder && c.copy.folder->writeBackErrors)
            beforeRenames.try_emplace(c.copy.folder->writeBackErrors.get(),
                                      c.copy.folder->writeBackErrors->reportedSoFar());
    // The levels its look found in place: those shared by the group's folders are looked at once.
    std::unordered_set<const HeldFolder*> reached;
    for (Copy& c : committer->copies) {
        if (givenUp()) return;
        if (c.failed) continue;  // its own flush failed
        const FanOutPending& copy = c.copy;
        const std::string temporary = PartialFile::path(copy.destination);
        const FileIdentity ours{static_cast<dev_t>(copy.temporaryDevice), static_cast<ino_t>(copy.temporaryInode)};
        std::shared_ptr<const HeldFolder> held = copy.folder;
        if (!held) {
            auto [it, added] = committer->openedByPath.try_emplace(folderOf(copy.destination));
            if (added) {
                const auto call = Disk::call(watch);
                it->second.first = openFolderOf(ops, copy.destination, it->second.second);
            }
            held = it->second.first;
            if (!held) {
                c.failed =
                    FanOutDestOutcome::failure(posixError(it->second.second, "Nu pot deschide folderul pentru flush"));
                continue;
            }
        }
        if (givenUp()) return;
        auto [it, added] = committer->folders.try_emplace(std::pair{held->device, held->inode});
        Folder& folder = it->second;
        if (added) {
            folder.held = held;
            const auto call = Disk::call(watch);
            folder.reachable = held->stillReachable(&reached);
        }
        // The next copy into it makes or opens it again.
        if (!folder.reachable) held->gone.store(true, std::memory_order_release);
        // A copy goes through the descriptor it was created in; it names the folder looked at.
        const int folderFd = held->fd.get();
        const std::string temporaryName = lastComponent(temporary);
        const auto removeOurs = [&] {
            if (givenUp()) return;
            const auto call = Disk::call(watch);
            if (!temporaryNoLongerOurs(ops, folderFd, temporaryName, temporary, ours) && !givenUp())
                (void)ops.remove(folderFd, temporaryName);
        };
        if (givenUp()) return;
        if (!folder.reachable) {
            c.failed = FanOutDestOutcome::failure(
                TransferIssueError("Folderul copiei a fost mutat sau șters între timp: " + held->path));
            removeOurs();
            continue;
        }
        // As late as can be: what is renamed into place must be the file the writer wrote.
        std::optional<Error> stranger;
        {
            const auto call = Disk::call(watch);
            stranger = temporaryNoLongerOurs(ops, folderFd, temporaryName, temporary, ours);
        }
        if (stranger) {
            c.failed = FanOutDestOutcome::failure(std::move(*stranger));
            continue;
        }
        if (givenUp()) return;
        // Never over another file: a name that exists is replaced only when it holds this file's
        // own earlier copy, as its caller recorded it (a disk that ignores case may take the
        // name for another file's verified copy), or what is never a copy (a link, a pipe).
        const std::string finalName = lastComponent(copy.destination);
        int renamed = 0;
        std::optional<Error> occupied;
        {
            const auto call = Disk::call(watch);
            renamed = ops.renameAt(folderFd, temporaryName, finalName);
            if (renamed == EEXIST) {
                struct stat st {};
                const int looked = ops.statAt(folderFd, finalName, st);
                const bool ownEarlierCopy = S_ISREG(st.st_mode) && copy.replaces &&
                                            *copy.replaces == CopyIdentity{static_cast<std::uint64_t>(st.st_dev),
                                                                           static_cast<std::uint64_t>(st.st_ino)};
                if (looked == 0 && !S_ISDIR(st.st_mode) && (ownEarlierCopy || !S_ISREG(st.st_mode))) {
                    renamed = ops.replaceAt(folderFd, temporaryName, finalName);
                } else {
                    occupied = TransferIssueError(
                        "Numele final ține deja alt fișier, nu o copie anterioară a acestuia; nu se înlocuiește: " +
                        copy.destination);
                }
            }
        }
        if (occupied) {
            c.failed = FanOutDestOutcome::failure(std::move(*occupied));
            removeOurs();
        } else if (renamed != 0) {
            c.failed = FanOutDestOutcome::failure(posixError(renamed, "Finalizarea (redenumirea) a eșuat"));
            removeOurs();
        } else {
            c.folder = &folder;
        }
    }
    // Its folders (a card's tree has several) are flushed here, one after another, each flush
    // a call of the disk: a committer left behind makes none once its disk is given up. On a
    // filesystem the group's copies were made durable together on, renames into several folders
    // are made durable with one more flush of that filesystem instead; where it reports an error,
    // each folder is flushed on its own.
    std::map<WriteBackErrors*, std::size_t> foldersOn;
    for (const auto& [key, folder] : committer->folders)
        if (folder.reachable && synced.contains(folder.held->device) &&
            beforeRenames.contains(folder.held->writeBackErrors.get()))
            ++foldersOn[folder.held->writeBackErrors.get()];
    std::map<WriteBackErrors*, bool> resynced;  // whether the flush after the renames covers them
    for (auto& [key, folder] : committer->folders) {
        if (!folder.reachable) continue;
        if (givenUp()) return;
        WriteBackErrors* errors = folder.held->writeBackErrors.get();
        if (const auto on = foldersOn.find(errors); on != foldersOn.end() && on->second > 1) {
            auto [it, added] = resynced.try_emplace(errors, false);
            if (added) {
                const auto call = Disk::call(watch);
                it->second = errors->flush(ops.syncFilesystem).covers(beforeRenames.at(errors));
            }
            if (it->second) {
                folder.flushed = FlushLevel::full;
                continue;
            }
        }
        try {
            const auto call = Disk::call(watch);
            folder.flushed = flushOpenDirectory(folder.held->fd.get(), ops.flush);
        } catch (const std::exception& e) {
            folder.flushed = describe(e);
        }
    }
    committer->completed = !givenUp();
}

}  // namespace

FanOutCommit::FanOutCommit(std::unique_ptr<Group> group) : group_(std::move(group)) {}
FanOutCommit::FanOutCommit(FanOutCommit&&) noexcept = default;
FanOutCommit& FanOutCommit::operator=(FanOutCommit&& other) noexcept {
    if (this != &other) {
        finish();
        group_ = std::move(other.group_);
    }
    return *this;
}
FanOutCommit::~FanOutCommit() { finish(); }

bool FanOutCommit::ended() const {
    if (!group_) return true;
    for (std::size_t r = 0; r < group_->running.size(); ++r)
        if (!group_->running[r]->done.load(std::memory_order_acquire) && !group_->tickets[r].settled()) return false;
    return true;
}

void FanOutCommit::finish() {
    if (!group_ || group_->finished) return;
    group_->finished = true;
    const auto& running = group_->running;
    const auto& files = group_->files;
    std::vector<bool> ended;
    for (std::size_t r = 0; r < running.size(); ++r) ended.push_back(group_->movedHere[r] || group_->tickets[r].wait());

    // The outcomes, once every committer has ended or was left behind.
    for (std::size_t r = 0; r < running.size(); ++r) {
        Group::Committer& committer = *running[r];
        for (Group::Copy& c : committer.copies) {
            FanOutPending& copy = c.copy;
            FanOutResult& result = files[c.file]->result;
            if (ended[r] && c.folder)
                result.movedIntoPlace.insert_or_assign(copy.destination,
                                                       CopyIdentity{copy.temporaryDevice, copy.temporaryInode});
            // Only once the committer has ended are its copies' fields its caller's to read.
            if (ended[r] && c.fileFlush) {
                if (!copy.durability) copy.durability.emplace();
                copy.durability->fileFlush = *c.fileFlush;
            }
            if (ended[r] && c.failed) {
                result.outcomes.insert_or_assign(copy.destination, std::move(*c.failed));
            } else if (!ended[r] || !committer.completed || !c.folder) {
                result.outcomes.insert_or_assign(
                    copy.destination,
                    FanOutDestOutcome::failure(TransferIssueError(notAnsweringText(committer.watch))));
            } else if (const auto* level = std::get_if<FlushLevel>(&c.folder->flushed)) {
                if (!copy.durability) copy.durability.emplace();
                copy.durability->directoryFlush = *level;
                result.outcomes.insert_or_assign(copy.destination,
                                                 FanOutDestOutcome::success(copy.hash, copy.bytesWritten));
            } else {
                result.outcomes.insert_or_assign(
                    copy.destination,
                    FanOutDestOutcome::failure(TransferIssueError("Fișier scris, dar persistența pe disc neconfirmată: " +
                                                                  std::get<std::string>(c.folder->flushed))));
            }
            if (copy.durability) result.durability.insert_or_assign(copy.destination, *copy.durability);
        }
    }
    for (FanOutPrepared* file : files) file->pending.clear();
}

void FanOutCopier::commit(const std::vector<FanOutPrepared*>& files, const FanOutIO& io,
                          const std::vector<std::string>& destinationRoots) {
    beginCommit(files, io, destinationRoots).finish();
}

FanOutCommit FanOutCopier::beginCommit(const std::vector<FanOutPrepared*>& files, const FanOutIO& io,
                                       const std::vector<std::string>& destinationRoots,
                                       std::function<void()> onEnded) {
    using Group = FanOutCommit::Group;
    auto group = std::make_unique<Group>();
    group->files = files;
    const auto sharedIO = std::make_shared<const FanOutIO>(io);
    std::vector<std::shared_ptr<Group::Committer>> committers;
    for (std::size_t i = 0; i < destinationRoots.size(); ++i)
        committers.push_back(std::make_shared<Group::Committer>());
    std::map<std::string, std::size_t> byFolder;
    const auto committerOf = [&](const std::string& destination) -> Group::Committer& {
        for (std::size_t i = 0; i < destinationRoots.size(); ++i) {
            const std::string& root = destinationRoots[i];
            if (destination.size() > root.size() && destination.compare(0, root.size(), root) == 0 &&
                destination[root.size()] == '/') {
                return *committers[i];
            }
        }
        auto [it, added] = byFolder.try_emplace(folderOf(destination), committers.size());
        if (added) committers.push_back(std::make_shared<Group::Committer>());
        return *committers[it->second];
    };
    for (std::size_t f = 0; f < files.size(); ++f) {
        for (const FanOutPending& copy : files[f]->pending) {
            Group::Committer& committer = committerOf(copy.destination);
            committer.io = sharedIO;
            if (!committer.watch) committer.watch = copy.watch;
            if (!committer.hold) committer.hold = copy.hold;
            committer.copies.push_back({f, copy, nullptr, std::nullopt, std::nullopt});
        }
    }
    // The last committer to return tells `onEnded`.
    auto remaining = std::make_shared<std::atomic<std::size_t>>(0);
    for (const auto& committer : committers)
        if (!committer->copies.empty()) remaining->fetch_add(1);
    for (const auto& committer : committers) {
        if (committer->copies.empty()) continue;
        group->running.push_back(committer);
        if (committer->watch) {
            try {
                group->tickets.push_back(committer->watch->start([committer, onEnded, remaining] {
                    moveAndFlush(committer.get());
                    committer->done.store(true, std::memory_order_release);
                    if (remaining->fetch_sub(1) == 1 && onEnded) onEnded();
                }));
                group->movedHere.push_back(false);
                continue;
            } catch (const std::system_error&) {
                // No thread to be had: moved here.
            }
        }
        // A copy on no disk of a job's has nothing to wait for it with: moved here.
        moveAndFlush(committer.get());
        committer->done.store(true, std::memory_order_release);
        remaining->fetch_sub(1);
        group->tickets.emplace_back();
        group->movedHere.push_back(true);
    }
    return FanOutCommit(std::move(group));
}

void FanOutCopier::discard(FanOutPrepared& prepared, const FanOutIO& io) {
    const auto sharedIO = std::make_shared<const FanOutIO>(io);
    for (const FanOutPending& copy : prepared.pending) {
        removeOurTemporary(
            sharedIO, copy.watch, copy.folder, PartialFile::path(copy.destination),
            FileIdentity{static_cast<dev_t>(copy.temporaryDevice), static_cast<ino_t>(copy.temporaryInode)}, copy.hold);
    }
    prepared.pending.clear();
}

}  // namespace tallyport
