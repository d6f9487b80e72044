#pragma once

#include "Tallyport/core/FileEntry.h"
#include "Tallyport/engine/copy/CopyThreads.h"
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

// One file of a pass whose copies are being written while earlier files are settled.
struct FileInFlight {
    FileEntry entry;
    std::vector<DestinationContext*> inside;
    std::vector<std::string> paths;
    bool isRetry = false;
    std::unique_ptr<FanOutCopier> copier;
    // Set by the thread that prepared the file, read by the worker once it is taken back.
    std::optional<FanOutPrepared> prepared;
    std::exception_ptr error;
    bool done = false;
};

// The files of a pass whose copies are being written while earlier files are settled. A few
// threads live for the pass; each prepares one file at a time (the source read once, every copy
// written, flushed and judged, not yet moved into place), and the worker's thread takes the files
// back in listing order, then moves each group of them into place on a thread of the pass while
// it goes on. A prepared file holds no buffer, only its temporaries on disk, so it leaves room for
// the next file at once: a slow file at the head holds back only the moves into place, not the
// copies behind it. `files_` and `committing_` belong to the worker's thread (the
// only one that launches and takes back); `mutex_` guards the rest and the files' results.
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

    // Where the copies' writers run, for the whole pass.
    CopyThreads& writers() { return writers_; }

    // Whether a file of `size` bytes may start now; one may always start when none is in flight.
    // Files being moved into place still count as held.
    bool admits(std::int64_t size);

    // The group of files being moved into place, by `job` on a thread of the pass, while the worker
    // goes on; one group at a time. The worker leaves the group's files alone until `endCommit`.
    void beginCommit(std::vector<std::unique_ptr<File>> group, std::function<void()> job);
    bool committing() const { return !committing_.empty(); }
    bool commitEnded();
    // Waits for the group being moved into place and hands it back; throws what the move threw.
    std::vector<std::unique_ptr<File>> endCommit();

    bool headIsPrepared();

    // How many files have been prepared so far, for `waitForProgress`.
    std::uint64_t preparedSoFar();
    // Waits until more files than `seen` are prepared, or the group being moved into place is, up
    // to `patience`.
    void waitForProgress(std::uint64_t seen, std::chrono::milliseconds patience);

    void launch(std::unique_ptr<File> file);

    // The file at the head once it is prepared, waiting for it up to `patience`; null when there
    // is none, or when it is not prepared by then.
    std::unique_ptr<File> takeHead(std::chrono::milliseconds patience = std::chrono::milliseconds::max());

private:
    std::int64_t weight(std::int64_t size) const;

    void serve(std::stop_token stop, bool takesLargeFiles);

    static constexpr std::size_t heldPerFile = 4;
    const std::size_t maxWaiting_;
    const std::size_t maxHeld_;
    const std::int64_t maxBytes_;
    std::mutex mutex_;
    std::condition_variable_any wake_;  // a file waits to be prepared, or the pass ends
    std::condition_variable done_;      // a file was prepared
    std::deque<std::unique_ptr<File>> files_;  // in listing order
    std::deque<File*> waiting_;                // not taken by a thread yet
    std::size_t unprepared_ = 0;               // launched and not prepared yet
    std::int64_t unpreparedBytes_ = 0;         // their weights
    std::uint64_t preparedCount_ = 0;          // files prepared so far
    std::vector<std::unique_ptr<File>> committing_;  // the worker's; being moved into place
    bool commitEnded_ = true;
    std::exception_ptr commitError_;
    CopyThreads writers_;  // outlives the threads below, whose files' writers it runs
    // Last: stopped and joined first, while the files they work on still exist. Every file is
    // taken back before the pass ends, so a thread is never stopped in the middle of one.
    std::vector<std::jthread> threads_;
};

}  // namespace tallyport
