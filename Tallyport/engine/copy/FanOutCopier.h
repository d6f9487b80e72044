#pragma once

#include "Tallyport/core/Error.h"
#include "Tallyport/core/Tokens.h"
#include "Tallyport/core/VerificationModel.h"
#include "Tallyport/engine/copy/Durability.h"
#include "Tallyport/engine/copy/FanOutIO.h"
#include "Tallyport/engine/copy/HeldFolders.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tallyport {

class ChunkPool;
class Disk;
class FanOutCopier;

// The copier's own errors. Their description is what people read: the underlying error's
// description (the engine's sentence, which names the path, and the system's reason), or without
// one "Nu pot citi <path>" / "Nu pot scrie <path>"; never the type's or the case's name. The
// value is recognised by its domain `domainName` and its code (the case); the system's refusal
// stays attached as the underlying error.
class FanOutError : public Error {
public:
    enum class Case { cannotOpenSource = 0, cannotOpenDestination = 1 };
    static constexpr const char* domainName = "Tallyport.FanOutError";

    static FanOutError cannotOpenSource(const std::string& sourcePath,
                                        std::shared_ptr<const Error> underlying = nullptr);
    static FanOutError cannotOpenDestination(const std::string& destinationPath,
                                             std::shared_ptr<const Error> underlying = nullptr);

    Case errorCase() const { return case_; }
    const std::string& path() const { return path_; }

    // Whether an error value (also a copy of a FanOutError held as an `Error`) is this case.
    static bool is(const Error& error, Case which);

private:
    FanOutError(Case which, const std::string& path, std::shared_ptr<const Error> underlying);
    Case case_;
    std::string path_;
};

// What happened to one destination path in one run; exactly one per destination path.
class [[nodiscard]] FanOutDestOutcome {
public:
    enum class Kind { success, mismatch, failure };

    // The copy is at its final name; `hash` is the hash text of the bytes written ("" for size
    // only), `bytesWritten` their count.
    static FanOutDestOutcome success(std::string hash, std::int64_t bytesWritten);
    // The copy was written but not accepted; `hash` and `bytesWritten` as the writer computed them.
    static FanOutDestOutcome mismatch(std::string hash, std::int64_t bytesWritten, std::string reason);
    // The copy was not written, flushed, moved to its final name or confirmed.
    static FanOutDestOutcome failure(Error error);

    Kind kind() const { return kind_; }
    bool isSuccess() const { return kind_ == Kind::success; }
    bool isMismatch() const { return kind_ == Kind::mismatch; }
    bool isFailure() const { return kind_ == Kind::failure; }

    // success and mismatch only ("" and 0 for a failure).
    const std::string& hash() const { return hash_; }
    std::int64_t bytesWritten() const { return bytesWritten_; }
    // mismatch only ("" otherwise).
    const std::string& reason() const { return reason_; }
    // failure only; calling it on another kind is a programming error.
    const Error& error() const { return *error_; }

private:
    FanOutDestOutcome(Kind kind, std::string hash, std::int64_t bytesWritten, std::string reason,
                      std::optional<Error> error);
    Kind kind_;
    std::string hash_;
    std::int64_t bytesWritten_ = 0;
    std::string reason_;
    std::optional<Error> error_;
};

// A file on a disk: its device and inode.
struct CopyIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const CopyIdentity&) const = default;
};

// A copy's temporary as its writer wrote it, open until its group is flushed. Each one open counts
// against a share of the descriptors the process may open: where none is left, the writer
// flushes its copy itself and closes it (`take` gives nothing).
class WrittenCopyFile {
public:
    static std::shared_ptr<WrittenCopyFile> take(platform::UniqueFd& fd);
    ~WrittenCopyFile();
    WrittenCopyFile(const WrittenCopyFile&) = delete;
    WrittenCopyFile& operator=(const WrittenCopyFile&) = delete;
    int fd() const { return fd_.get(); }
    // Closes it (a call of its disk: the caller brackets it).
    void close() { fd_.close(); }

private:
    explicit WrittenCopyFile(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    platform::UniqueFd fd_;
};

// What `FanOutCopier::run` returns.
struct [[nodiscard]] FanOutResult {
    std::string sourceHash;       // hash text of the source as read ("" for size only)
    std::int64_t bytesRead = 0;   // bytes read from the source
    // Keyed by destination path; one entry for every destination path.
    std::map<std::string, FanOutDestOutcome> outcomes;
    // Keyed by destination path; an entry only where one of its fields was set during the run.
    std::map<std::string, DestinationDurability> durability;
    // Keyed by destination path: the copy moved to its final name, also where it failed after
    // that (its folder not flushed).
    std::map<std::string, CopyIdentity> movedIntoPlace;
    // The source's modification time as the reader opened it (seconds and nanoseconds since the
    // epoch); absent where the source was never opened.
    std::optional<std::pair<std::int64_t, std::int64_t>> sourceModified;
};

// One copy written, flushed and accepted (count, hash, optional re-read), still under its hidden
// temporary: it becomes the destination's copy only once `FanOutCopier::commit` has moved it to
// its final name and flushed its folder.
struct FanOutPending {
    std::string destination;  // the final path
    std::string hash;
    std::int64_t bytesWritten = 0;
    // The temporary the writer created: only that file is ever renamed into place or removed.
    std::uint64_t temporaryDevice = 0;
    std::uint64_t temporaryInode = 0;
    // What the write and the re-read found of the volume's durability, if anything.
    std::optional<DestinationDurability> durability;
    // The watch of the destination's disk (none: not watched); its move into place and any
    // removal of its temporary are calls of that disk, not waited for once it is given up.
    std::shared_ptr<Disk> watch;
    // What a call of that disk left behind keeps until it returns (the job folder's hold).
    std::shared_ptr<const void> hold;
    // The file's own earlier copy, which the move into place may replace at the final name (set by
    // the caller from what it recorded). Any other file or folder there is never replaced: the
    // copy fails. A link or a pipe there, never a copy, is replaced.
    std::optional<CopyIdentity> replaces;
    // The folder the temporary was created in: it is moved into place and flushed there, and only
    // while that folder is still where it was reached.
    std::shared_ptr<const HeldFolder> folder;
    // Written but not yet flushed: its folder's filesystem flushes the group's copies together
    // (`FanOutIO::flushesTogether`), and the commit makes it durable before it is moved.
    bool flushPending = false;
    // With `flushPending`: the writer's own descriptor of the temporary, kept open until the
    // commit, where a write-back error of the copy's own pages is still reported whatever flush
    // took the filesystem's report; and how many errors the folder's `WriteBackErrors` had
    // reported before the copy's first write.
    std::shared_ptr<WrittenCopyFile> written;
    std::uint64_t writeBackErrorsNoted = 0;
};

// What `FanOutCopier::prepare` leaves: the result with every copy that was not accepted already
// settled (a failure or a mismatch, its temporary removed), and the accepted copies waiting.
struct FanOutPrepared {
    FanOutResult result;
    std::vector<FanOutPending> pending;
};

// The hidden temporary of a copy, in the same folder as the final name. Two forms:
// - "." + the final file name + ".tppart", when that fits in one file name (NAME_MAX, 255 bytes);
// - otherwise "." + the 16 lower-case hex digits of XXH64 (seed 0) of the final file name +
//   ".tppart", so that a copy under a long but legal name still has a temporary of its own.
// Both start with "." and end with ".tppart"; code that looks for leftovers goes by that pattern.
struct PartialFile {
    static std::string path(const std::string& finalPath);
};

// A group's move into place under way (`FanOutCopier::beginCommit`): each destination's committer
// runs as a piece of that destination's work. Owned by the caller's thread.
class FanOutCommit {
public:
    FanOutCommit(FanOutCommit&&) noexcept;
    FanOutCommit& operator=(FanOutCommit&&) noexcept;
    // Finishes it, if that was not done.
    ~FanOutCommit();

    // Whether every committer has returned, or was left behind with its disk; never waits.
    bool ended() const;
    // Waits for every committer with its disk's rule, then sets every copy's outcome in its file's
    // result and clears the files' pending copies. Once only; the files must still be there.
    void finish();

    struct Group;

private:
    friend class FanOutCopier;
    explicit FanOutCommit(std::unique_ptr<Group> group);
    std::unique_ptr<Group> group_;
};

// Copies one source file to any number of destination paths, reading the source only once.
// The caller's thread becomes the reader: it reads and hashes the source and hands every chunk
// to one bounded queue per destination; one writer per destination, a piece of that destination's
// work on its own thread, writes its chunks to the hidden temporary, hashes them and flushes the
// file, and re-reads it with the cache dropped where asked. Once every writer has returned the
// reader checks that the source did not change and judges each copy (count, hash, the re-read);
// the copies accepted are then renamed to their final names and their folders flushed.
// Every field is set by the constructor and never changes; a copier serves one call of `run`.
class FanOutCopier {
public:
    // What the copier compares before and after reading a source. The change time cannot be set
    // back by any tool, and the device and inode tell a file renamed into place from the one read,
    // so a source rewritten with its size and modification time put back is still caught.
    struct SourceStamp {
        // Seconds and nanoseconds apart: one count of nanoseconds overflows before 1678 and after
        // 2262, dates a card's file system can hold.
        std::int64_t size = 0;
        std::int64_t modificationSeconds = 0;  // since the epoch
        std::int64_t modificationNanos = 0;    // within the second
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t changeSeconds = 0;
        std::int64_t changeNanos = 0;
        bool operator==(const SourceStamp&) const = default;
    };

    // The most a job's copies read, hash, queue and write as one piece, whatever chunk the job was
    // set to. The page cache and the kernel's read-ahead already make every read and write of a few
    // megabytes as fast as a larger one, while a larger piece costs more memory touched for the
    // first time, no longer fits the processor's cache between its read, its hash and its writes,
    // and leaves a clip's writers idle while its first piece is read: a larger preset would be
    // slower, on a disk and in memory alike. A writer hands what it wrote to the disk at this step
    // too.
    static constexpr std::size_t mostBytesAtOnce = std::size_t{8} << 20;
    // The chunk a job's copies use for the chunk the job was set to.
    static std::size_t jobChunk(std::size_t chunkSize) { return std::min(chunkSize, mostBytesAtOnce); }

    // `destinationPaths`: final absolute paths, all distinct, each in an existing folder.
    // `chunkSize`: bytes asked for by each read of the source and of the read-back.
    // `ringDepth`: capacity, in chunks, of each destination's queue (the job passes 3).
    // `watches`: by destination path, in order (missing ones: a disk object of the run's own), the
    // disk whose threads run that destination's writer and whose watch brackets each call the
    // copier makes on it (create, writes, flush, close, re-read, removals, the move into place). A
    // destination given up is not waited for: its outcome is a failure with the watch's reason,
    // and a call of it still out is left behind. The writers stop at the cancel: a copy cut short
    // is removed, never flushed.
    // `folders`: by destination path, in order, the open folder each copy is written in (missing
    // ones: the folder of the path, opened by its writer); its temporary is created, re-read,
    // moved into place and flushed through that descriptor.
    // `holds`: by destination path, in order (missing ones: none), what a call of that disk left
    // behind keeps until it returns, whatever it is in (a writer, the re-read, the move into place,
    // a removal): the destination's context and with it the job folder's hold, so that no later job
    // takes the folder while a late call may still come.
    // `sourceWatch`: the watch of the card's disk (none: not watched). Each call on the source (its
    // open, its stamps, every read, its close) is then one call of the card, made by the reader
    // (or its read-ahead) itself: the thread that runs `prepare` is the card's. Once the card is
    // given up no call of it starts and one that returns only then goes no further: the file fails
    // as a read does (`sourceSilence`), and the writers stop at once, each removing its copy cut
    // short, so that whoever waits for the reader may leave it behind in its call.
    // `buffers`: the chunk buffers the reads take, shared with the job's other files and bounded
    // by its memory limit (none: the run's own, kept until its copies are written).
    // Touches no file.
    FanOutCopier(std::string sourcePath, std::vector<std::string> destinationPaths, std::size_t chunkSize,
                 std::size_t ringDepth, VerificationModel model, std::shared_ptr<const CancelToken> cancel,
                 std::shared_ptr<const PauseToken> pause, std::optional<std::int64_t> expectedSize, bool readBack,
                 FanOutIO io = FanOutIO::system(), std::vector<std::shared_ptr<Disk>> watches = {},
                 std::shared_ptr<Disk> sourceWatch = nullptr, std::vector<std::shared_ptr<const void>> holds = {},
                 std::vector<std::shared_ptr<const HeldFolder>> folders = {},
                 std::shared_ptr<ChunkPool> buffers = nullptr);

    // Copies, verifies and moves every copy into place. `onBytesRead` gets the length of each
    // chunk read, on this thread, after the chunk was hashed and before the writers get it.
    // Throws FanOutError (cannotOpenSource, also for a source that is not a regular file, which is
    // never read), OffloadCancelled, or the error of a failed source read; otherwise the result
    // holds one outcome for every destination path. Once every writer has given up the source is
    // read no further: every outcome is then that writer's failure, `bytesRead` counts what was
    // read and `sourceHash` is "" (the source was not read to its end). Call it once.
    FanOutResult run(const std::function<void(std::int64_t)>& onBytesRead = {});

    // `run` in two halves, so that several files can be in flight while their copies reach their
    // final names in the order of the listing. `prepare` does everything but the move: it throws
    // as `run` does, and leaves every accepted copy pending under its temporary. `onWritten` is
    // told, on this thread, once the whole source was read and every copy's bytes were written
    // (their chunks let go), while the copies may still be flushed and re-read.
    FanOutPrepared prepare(const std::function<void(std::int64_t)>& onBytesRead = {},
                           const std::function<void()>& onWritten = {});
    // Moves the pending copies of `files` to their final names (one whose temporary is no longer
    // the file written, whose folder is no longer where it was reached, or that cannot be renamed,
    // fails), then flushes each of their folders once, so that every copy moved is durable under
    // its name before any of them counts. Each result then holds one outcome for every destination
    // path. The copies under each of
    // `destinationRoots` are moved in the order of `files` by a committer of that destination (a
    // copy under none of them: by one of its folder), and the committers run side by side, each a
    // piece of the work of its copies' disk (the copies' watch; a committer without one runs on the
    // caller's thread). A committer whose disk is given up is not waited for: its copies fail with
    // the watch's reason, and it is left behind to end on its own.
    static void commit(const std::vector<FanOutPrepared*>& files, const FanOutIO& io,
                       const std::vector<std::string>& destinationRoots = {});
    // `commit` without the wait: the committers are handed to their disks, and the returned group
    // finishes the move. `onEnded` is told, on a committer's thread, once every committer has
    // returned (not by one left behind).
    static FanOutCommit beginCommit(const std::vector<FanOutPrepared*>& files, const FanOutIO& io,
                                    const std::vector<std::string>& destinationRoots = {},
                                    std::function<void()> onEnded = {});
    // Removes the temporaries of the pending copies (a cancel between the halves); a temporary
    // that is no longer the file written is left alone, and so is one on a disk given up.
    static void discard(FanOutPrepared& prepared, const FanOutIO& io = FanOutIO::system());

    // What a file whose card was given up fails with: a read that failed, naming the source and
    // the watch's reason, or OffloadCancelled once the job is cancelled.
    std::exception_ptr sourceSilence() const;

    // The stamp of what `path` names now (following links); nothing when it cannot be read.
    static std::optional<SourceStamp> sourceStamp(const std::string& path);

    // The hash text of a whole source (a regular file only), read as `run` reads one: through
    // `io.read`, on this thread, each call (the open, every read, the close) a call of
    // `sourceWatch`'s card; none starts once the card is given up. Throws the open's error
    // (cannotOpenSource), a read's, the card's silence, or OffloadCancelled (looked at before each
    // read).
    // `buffers`: the job's chunk buffers, which lend the read its buffer within the memory limit
    // (none: a buffer of the call's own). `opened`, where given, gets the stamp of the file as it
    // was opened (its date is the one the copy's documents give it, as for a copy's source).
    static std::string hashSource(const std::string& path, VerificationModel model,
                                  const std::shared_ptr<const CancelToken>& cancel, std::size_t chunkSize,
                                  const FanOutIO& io, const std::shared_ptr<Disk>& sourceWatch,
                                  const std::shared_ptr<ChunkPool>& buffers = nullptr, SourceStamp* opened = nullptr);

    const std::string& sourcePath() const { return sourcePath_; }
    const std::vector<std::string>& destinationPaths() const { return destinationPaths_; }
    std::size_t chunkSize() const { return chunkSize_; }
    std::size_t ringDepth() const { return ringDepth_; }
    VerificationModel model() const { return model_; }
    const std::shared_ptr<const CancelToken>& cancel() const { return cancel_; }
    const std::shared_ptr<const PauseToken>& pause() const { return pause_; }
    const std::optional<std::int64_t>& expectedSize() const { return expectedSize_; }
    bool readBack() const { return readBack_; }
    const FanOutIO& io() const { return *io_; }

private:
    // `moveEachInPlace`: each accepted copy is moved to its final name (and its folder flushed)
    // before the next destination is judged, as `run` does; otherwise they are left pending.
    FanOutPrepared prepareCopies(const std::function<void(std::int64_t)>& onBytesRead, bool moveEachInPlace,
                                 const std::function<void()>& onWritten);

    const std::string sourcePath_;
    const std::vector<std::string> destinationPaths_;
    const std::size_t chunkSize_;
    const std::size_t ringDepth_;
    const VerificationModel model_;
    const std::shared_ptr<const CancelToken> cancel_;
    const std::shared_ptr<const PauseToken> pause_;
    const std::optional<std::int64_t> expectedSize_;
    const bool readBack_;
    const std::shared_ptr<const FanOutIO> io_;  // shared with the writers and the calls left behind
    const std::vector<std::shared_ptr<Disk>> watches_;
    const std::shared_ptr<Disk> sourceWatch_;
    const std::vector<std::shared_ptr<const void>> holds_;
    const std::vector<std::shared_ptr<const HeldFolder>> folders_;
    const std::shared_ptr<ChunkPool> buffers_;
};

}  // namespace tallyport
