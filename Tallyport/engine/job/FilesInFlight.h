#pragma once

#include "Tallyport/core/FileEntry.h"
#include "Tallyport/disk/Disk.h"
#include "Tallyport/engine/copy/FanOutCopier.h"
#include "Tallyport/engine/destination/DestinationContext.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tallyport {

// What the piece of its card's work preparing a file shares with the pass. The piece reads the
// card itself, so it may be stuck in a call of a card that stopped answering: once the card is given
// up the pass leaves it behind (`leftBehind`) and goes on without it, unless it has already come
// back (`finished`). A piece left behind touches nothing of the pass once its call returns: it
// lets go of what it made and ends. Both fields behind `mutex`.
struct Preparing {
    std::mutex mutex;
    bool finished = false;
    bool leftBehind = false;
    // Its weight no longer counts: its copies are written, only flushed and checked still. Behind
    // the pass's `FilesInFlightSync::mutex`.
    bool written = false;
};

// One file of a pass whose copies are being written while earlier files are settled.
struct FileInFlight {
    FileEntry entry;
    std::vector<DestinationContext*> inside;
    std::vector<std::string> paths;
    bool isRetry = false;
    // Shared with the piece that prepares it, which may be left behind in a call of the card.
    std::shared_ptr<FanOutCopier> copier;
    // The watch of the card it is read from (none: not watched).
    std::shared_ptr<Disk> card;
    // Set by the piece that prepared the file, read by the worker once it is taken back.
    std::optional<FanOutPrepared> prepared;
    std::exception_ptr error;
    bool done = false;
    // What the piece of its card's work that prepares it shares with the pass, and its ticket.
    std::shared_ptr<Preparing> preparing;
    Disk::Ticket ticket;
};

// Shared by a pass and the pieces preparing its files, which tell it of a file written or
// prepared.
struct FilesInFlightSync {
    std::mutex mutex;
    std::condition_variable done;      // a file was prepared, or written
    std::size_t unprepared = 0;        // launched and not prepared yet
    std::size_t largeUnprepared = 0;   // of those, the files of a chunk or more
    std::int64_t unpreparedBytes = 0;  // the weights of the files launched and not yet written
    std::uint64_t preparedCount = 0;   // files prepared so far
    std::uint64_t writtenCount = 0;    // files written so far
};

// The files of a pass whose copies are being written while earlier files are settled. Each file
// is prepared (the source read once, every copy written, flushed and judged, not yet moved into
// place) as a piece of its card's work, on one of the card's own threads (`Disk`):
// it makes its calls of the card itself, bracketed by the card's watch. A piece stuck in a call of
// a card given up is left behind by the card (with what its file holds), and its file fails as a
// read that failed. The worker's thread takes the files back in listing order, then hands each
// group of them to the destinations' committers while it goes on. A prepared file holds no buffer,
// only its temporaries on disk, so it leaves room for the next file at once: a slow file at the
// head holds back only the moves into place, not the copies behind it. `files_` and
// `committing_` belong to the worker's thread (the only one that launches and takes back);
// `mutex_` (`sync_`'s) guards the rest and the files' results.
class FilesInFlight {
public:
    using File = FileInFlight;

    // At most twice `maxFiles` being prepared at once (so that the card has the next files while
    // the worker settles). Each holds a few buffers of up to a chunk (its queues and the read
    // ahead), so small files go several at a time, together no more bytes than one chunk, while
    // files of a chunk or more (clips) are read and written `largeAtOnce` at a time, with one
    // more being flushed. Prepared files waiting for their turn are bounded too (`heldPerFile`
    // times as many), so that a head that does not finish leaves a bounded number of temporaries
    // behind it; the group being moved into place is not counted in that bound (it is taken from
    // those files, so at most twice as many are unrecorded), so that the next group is written
    // while its flush runs. One file in flight means one at a time: the next starts once the last
    // is settled.
    FilesInFlight(std::size_t maxFiles, std::size_t chunkSize, std::size_t largeAtOnce = 1);
    // Every file has been taken back: waits for the pieces still preparing one to return, except
    // those left behind with their card.
    ~FilesInFlight();
    FilesInFlight(const FilesInFlight&) = delete;
    FilesInFlight& operator=(const FilesInFlight&) = delete;

    // The bytes the chunk buffers of a pass's copies may hold at once (its `ChunkPool`): half the
    // memory limit, the rest left to the program itself; 0 (no bound) where there is no limit.
    static std::size_t bufferBytes(std::int64_t ramLimitMB);
    // How many clips may be read and written at once: as many as the buffers allow each a clip's
    // share (its copier's queue of `ringDepth` chunks, the chunk being read, the one read ahead and
    // those being written), at most `mostClipsAtOnce` and at least one, so that while some clips'
    // reads or writes wait on a disk the others go on. The pool holds them to the limit whatever
    // this says: a clip that finds no buffer waits for one.
    static std::size_t largeFilesAtOnce(std::size_t chunkSize, std::size_t ringDepth, std::int64_t ramLimitMB);
    static constexpr std::size_t mostClipsAtOnce = 4;

    bool empty() const { return files_.empty(); }

    // Whether a file of `size` bytes may start now; one may always start when none is in flight.
    // Files being moved into place count as held only with one file in flight.
    bool admits(std::int64_t size);

    // The group of files being moved into place while the worker goes on: `ready`, their prepared
    // copies, are handed to each destination's committer (`FanOutCopier::beginCommit`); one group
    // at a time. The worker leaves the group's files alone until `endCommit`.
    void beginCommit(std::vector<std::unique_ptr<File>> group, const std::vector<FanOutPrepared*>& ready,
                     const FanOutIO& io, const std::vector<std::string>& destinationRoots);
    bool committing() const { return !committing_.empty(); }
    bool commitEnded();
    // Waits for the group being moved into place (each destination with its disk's rule), sets its
    // copies' outcomes and hands it back.
    std::vector<std::unique_ptr<File>> endCommit();

    // Whether the head is prepared (or left behind, its card given up).
    bool headIsPrepared();

    // How many files have been prepared or written so far, for `waitForProgress`.
    std::uint64_t preparedSoFar();
    // Waits until more files than `seen` are prepared or written, or the group being moved into
    // place is, or (none being moved) the head is settled, or `stopWaiting` holds (looked at again whenever a pause or
    // cancel token changes).
    void waitForProgress(std::uint64_t seen, const std::function<bool()>& stopWaiting = {});
    // The disks the pass's files are read from and moved onto: the waits above end as soon as
    // one of them is given up (a piece or a committer left behind says nothing as it is).
    void wakeOnGiveUpOf(const std::shared_ptr<Disk>& disk);

    void launch(std::unique_ptr<File> file);

    // The file at the head once it is prepared (or left behind, its card given up), waiting for it
    // until it is, or (`waits` false) not at all, or until `stopWaiting` holds; null when there is
    // none, or when it is not prepared by then.
    std::unique_ptr<File> takeHead(bool waits = true, const std::function<bool()>& stopWaiting = {});

private:
    std::int64_t weight(std::int64_t size) const;

    // Prepares `file` with `copier`, as a piece of its card's work; touches `file` only while the
    // pass has not left it behind.
    static void prepare(const std::shared_ptr<FilesInFlightSync>& sync, File* file,
                        const std::shared_ptr<FanOutCopier>& copier, const std::shared_ptr<Preparing>& preparing,
                        std::int64_t fileWeight, bool large);
    // Whether the head is prepared, or is now left behind because its card was given up while its
    // piece is still in a call of it. Behind `mutex_`.
    bool headSettled();

    // Large enough that a group of small files moved into place together reaches a few hundred
    // (256 with the default 16 in flight), so that one flush of a local filesystem serves many.
    static constexpr std::size_t heldPerFile = 16;
    const std::size_t largeAtOnce_;
    const std::size_t maxUnprepared_;
    const std::size_t maxHeld_;
    const std::int64_t maxBytes_;
    const std::shared_ptr<FilesInFlightSync> sync_;
    std::mutex& mutex_;
    std::condition_variable& done_;
    std::deque<std::unique_ptr<File>> files_;  // in listing order
    // The worker's: the pieces that may still be preparing a file, waited for as the pass ends.
    std::vector<Disk::Ticket> pieces_;
    std::vector<std::unique_ptr<File>> committing_;  // the worker's; being moved into place
    std::optional<FanOutCommit> commit_;             // the worker's; goes before the files it sets
    // The disk that prepares files read from a card given no watch: it is never given up.
    const std::shared_ptr<Disk> unwatched_ = std::make_shared<Disk>();
    // The worker's: what wakes the waits above (a token's change, a disk given up).
    std::vector<WakeList::Registration> wakes_;
};

}  // namespace tallyport
