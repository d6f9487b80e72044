#pragma once

#include "Tallyport/core/FileEntry.h"
#include "Tallyport/engine/copy/DestinationWatch.h"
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
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tallyport {

// What a thread preparing a file shares with the pass. The thread reads the card itself, so it
// may be stuck in a call of a card that stopped answering: once the card is given up the pass
// leaves it behind (`leftBehind`) and goes on without it, unless it has already come back
// (`finished`). A thread left behind touches nothing of the pass once its call returns: it lets
// go of what it made and ends. Both fields behind `mutex`.
struct Preparing {
    std::mutex mutex;
    bool finished = false;
    bool leftBehind = false;
    // Its weight no longer counts: its copies are written, only flushed and checked still. Behind
    // the pass's `Sync::mutex`.
    bool written = false;
};

// One file of a pass whose copies are being written while earlier files are settled.
struct FileInFlight {
    FileEntry entry;
    std::vector<DestinationContext*> inside;
    std::vector<std::string> paths;
    bool isRetry = false;
    // Shared with the thread that prepares it, which may be left behind in a call of the card.
    std::shared_ptr<FanOutCopier> copier;
    // The watch of the card it is read from (none: not watched).
    std::shared_ptr<DestinationWatch> card;
    // Set by the thread that prepared the file, read by the worker once it is taken back.
    std::optional<FanOutPrepared> prepared;
    std::exception_ptr error;
    bool done = false;
    // While a thread prepares it: what that thread shares with the pass, and which thread it is.
    std::shared_ptr<Preparing> preparing;
    std::size_t thread = 0;
};

// The files of a pass whose copies are being written while earlier files are settled. A few
// threads live for the pass; each prepares one file at a time (the source read once, every copy
// written, flushed and judged, not yet moved into place). They are the card's own threads: each
// makes its file's calls of the card itself, bracketed by the card's watch, and one stuck in a
// call of a card given up is left behind (with what its file holds) and replaced by a fresh
// thread, while its file fails as a read that failed. The worker's thread takes the files
// back in listing order, then moves each group of them into place on a thread of the pass while
// it goes on. A prepared file holds no buffer, only its temporaries on disk, so it leaves room for
// the next file at once: a slow file at the head holds back only the moves into place, not the
// copies behind it. `files_` and `committing_` belong to the worker's thread (the
// only one that launches and takes back); `mutex_` (`sync_`'s) guards the rest and the files' results.
class FilesInFlight {
public:
    using File = FileInFlight;

    // At most `maxFiles` being prepared at once, as many again waiting for a thread (so that the
    // threads find the next file while the worker settles), and together no more bytes than one
    // chunk: each holds a few buffers of up to a chunk (its queues and the read ahead), so small
    // files go several at a time while files of a chunk or more go one at a time, in the memory
    // one file took before. Prepared files waiting for their turn are bounded too (`heldPerFile`
    // times as many), so that a head that does not finish leaves a bounded number of temporaries
    // behind it.
    // One file in flight means one at a time: the next starts once the last is settled.
    FilesInFlight(std::size_t maxFiles, std::size_t chunkSize);
    FilesInFlight(const FilesInFlight&) = delete;
    FilesInFlight& operator=(const FilesInFlight&) = delete;

    bool empty() const { return files_.empty(); }

    // Whether a file of `size` bytes may start now; one may always start when none is in flight.
    // Files being moved into place still count as held.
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
    // place is, up to `patience`.
    void waitForProgress(std::uint64_t seen, std::chrono::milliseconds patience);

    void launch(std::unique_ptr<File> file);

    // The file at the head once it is prepared (or left behind, its card given up), waiting for it
    // up to `patience`; null when there is none, or when it is not prepared by then.
    std::unique_ptr<File> takeHead(std::chrono::milliseconds patience = std::chrono::milliseconds::max());

private:
    std::int64_t weight(std::int64_t size) const;

    void serve(std::stop_token stop, std::size_t index);
    // Starts the thread at `index` of `threads_`.
    void startThread(std::size_t index);
    // Whether the head is prepared, or is now left behind because its card was given up while its
    // thread is still in a call of it. Behind `mutex_`.
    bool headSettled();

    static constexpr std::size_t heldPerFile = 4;
    const std::size_t maxWaiting_;
    const std::size_t maxHeld_;
    const std::int64_t maxBytes_;
    // Shared with the threads, which tell it of a file written while they prepare it.
    struct Sync {
        std::mutex mutex;
        std::condition_variable done;      // a file was prepared, or written
        std::int64_t unpreparedBytes = 0;  // the weights of the files launched and not yet written
        std::uint64_t writtenCount = 0;    // files written so far
    };
    const std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
    std::mutex& mutex_ = sync_->mutex;
    std::condition_variable& done_ = sync_->done;
    std::condition_variable_any wake_;         // a file waits to be prepared, or the pass ends
    std::deque<std::unique_ptr<File>> files_;  // in listing order
    std::deque<File*> waiting_;                // not taken by a thread yet
    std::size_t unprepared_ = 0;               // launched and not prepared yet
    std::uint64_t preparedCount_ = 0;          // files prepared so far
    std::vector<std::unique_ptr<File>> committing_;  // the worker's; being moved into place
    std::optional<FanOutCommit> commit_;             // the worker's; goes before the files it sets
    // Last: stopped and joined first, while the files they work on still exist. Every file is
    // taken back before the pass ends, so a thread is never stopped in the middle of one. Behind
    // `mutex_` once started: a thread left behind is let go and replaced.
    std::vector<std::jthread> threads_;
};

}  // namespace tallyport
