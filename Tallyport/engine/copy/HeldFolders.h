#pragma once

#include "Tallyport/core/Error.h"
#include "platform/Fd.h"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

namespace tallyport {

class Disk;

// The write-back errors of one filesystem as one open file of it is told them, so that a flush of
// the whole filesystem counts for a copy only when its report covers that copy's own writes. The
// kernel keeps an error cursor per open file: a `syncfs` through a descriptor reports each
// write-back error on the filesystem since the last report through that descriptor (or since it
// was opened), once. Copies written at the same time on one filesystem share one such file: each
// notes how many errors it had reported before the copy's first write (`reportedSoFar`), and a
// later flush through it covers the copy only while that count is unchanged. Once an error was
// reported after a copy's first write, by whichever group's flush, it may have been that copy's:
// the copy is flushed on its own descriptor, which reports its own file's errors whatever took
// the filesystem's. The flushes through it are one at a time, so that a report and its count
// change together.
class WriteBackErrors {
public:
    // A new open file of the folder open at `folderFd` (never a duplicate of that descriptor,
    // whose cursor another flush may have moved); null and the errno when it cannot be opened.
    // A call of the disk: the caller brackets it.
    static std::shared_ptr<WriteBackErrors> open(int folderFd, int& error);

    // How many errors a flush through it has reported so far.
    std::uint64_t reportedSoFar() const { return reported_.load(std::memory_order_acquire); }

    struct Flushed {
        int error = 0;                     // the flush's errno, 0 when it reported none
        std::uint64_t reportedBefore = 0;  // errors reported through it before this flush
        // Whether it made durable, and reported every error of, what was written after
        // `reportedSoFar` gave `noted`.
        bool covers(std::uint64_t noted) const { return error == 0 && noted == reportedBefore; }
    };
    // Flushes the whole filesystem through its descriptor (`syncFilesystem`, a syncfs); a call of
    // the disk, bracketed by the caller. Waits for a flush through it that another thread runs.
    Flushed flush(const std::function<int(int fd)>& syncFilesystem);

private:
    explicit WriteBackErrors(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    const platform::UniqueFd fd_;
    std::mutex flushing_;  // one flush at a time, with its count
    std::atomic<std::uint64_t> reported_{0};
};

// A folder of a destination held open: the copies' temporaries are created, renamed into place
// and flushed through its descriptor, so that what is done there happens in this very folder
// whatever its path names meanwhile. Reached from the level above (`parent`, by `name`) without
// following a link; a folder with no parent was opened as `path` names it. Never changes once
// made, but for `gone` and what `flushesTogether` found.
struct HeldFolder {
    platform::UniqueFd fd;
    std::string path;  // as it was reached, for the texts
    dev_t device = 0;
    ino_t inode = 0;
    std::shared_ptr<const HeldFolder> parent;
    std::string name;  // in `parent`
    // With no parent: opened following a link its path may end in (a folder a caller named), not
    // the held job folder, which is never reached through one.
    bool followed = false;
    // Found no longer reachable from the job folder: a later look makes or opens it again.
    mutable std::atomic<bool> gone{false};
    // Whether the copies written in it are made durable together (1) or one by one (0); -1 until
    // the first copy written in it asks.
    mutable std::atomic<int> flushesTogether{-1};
    // Through which the copies written in it learn of their filesystem's write-back errors: one
    // for all the folders of a job folder (one disk), opened before any copy in them is written;
    // null where none could be opened, and then every copy in it is flushed on its own.
    std::shared_ptr<WriteBackErrors> writeBackErrors;

    // `fd` opened as `path` names it, its identity read from the descriptor; the errno of the fstat.
    static std::shared_ptr<HeldFolder> opened(platform::UniqueFd fd, std::string path, int& error);

    // Its path relative to the job folder, from the names of its levels ("" for the top one).
    std::string relPath() const;

    // Whether the folder is still where it was reached: each level, up to the one with no parent,
    // is still the same folder under the same name in the level above, and that top one is what
    // its path names now (the job folder moved away, or one of its folders removed or renamed,
    // fails it). A level found elsewhere is marked `gone`. Calls of the disk, made on this thread;
    // the caller brackets them as one. `reachedInThisLook`: the levels one look found in place
    // already, not looked at again (and those found now join them), so that the folders of a deep
    // chain cost one look a level, not one a level for each folder.
    bool stillReachable(std::unordered_set<const HeldFolder*>* reachedInThisLook = nullptr) const;
};

// The folders of one job folder that a pass copies into, each made once and held open: a file's
// folder is found by its path relative to the job folder, made and opened level by level through
// the descriptor of the level above (never through a link) from the nearest level held, each level
// made only where its open finds it missing, and kept for the next file. At most
// `limit` are kept open; beyond it the least recently used goes (a copy still using it keeps its
// own reference) and is opened again when needed. Its calls are made by whichever thread calls
// `open`; `lock_` guards what it keeps.
class HeldFolders {
public:
    // A folder, or why it could not be had.
    struct Opened {
        std::shared_ptr<const HeldFolder> folder;
        std::optional<Error> error;
        // A level is a symbolic link: never followed, the copy would leave the job folder.
        bool link = false;
    };

    // `jobFolder`: its path, and the identity of the held job folder it stands for.
    HeldFolders(std::string jobFolder, dev_t device, ino_t inode, std::size_t limit = defaultLimit());

    // As many as a process may keep open beside its other files: a share of RLIMIT_NOFILE.
    static std::size_t defaultLimit();

    // Whether it stands for the job folder held as (`device`, `inode`).
    bool isFor(dev_t device, ino_t inode) const { return device == device_ && inode == inode_; }

    // The folder at `relFolder` ("" for the job folder itself) when it is held already, and none
    // of its levels was found gone; touches no disk.
    std::shared_ptr<const HeldFolder> cached(const std::string& relFolder);

    // The folder at `relFolder`, made where it is missing: the job folder itself opened again
    // through `jobFolderFd` (the hold's descriptor), then each level. A level on another device
    // than the job folder (another disk mounted there) is never written into: it is refused
    // (EXDEV), and nothing is made in it. Once `watch` (may be null) is
    // given up no further call is made, and a folder made by a call that returned only then is
    // removed again. Each of its calls (every mkdir, open and look) is bracketed on its own for
    // the thread's watch (`platform::DiskCall`). Without `makeMissing` nothing is made: a level
    // that is not there leaves no folder (its open's error), and the levels that are there are
    // held as when made.
    Opened open(int jobFolderFd, const std::string& relFolder, const Disk* watch,
                bool makeMissing = true);

    // The job folder was found no longer where it was reached (`HeldFolder::stillReachable`, as a
    // committer looks before its moves); touches no disk.
    bool jobFolderFoundGone() const;

    // How many are kept open now.
    std::size_t heldCount() const;

    // The folders below the job folder found no longer where they were reached since the last
    // time this was asked (by a committer's look, or `lookAgain`), each by its path relative to
    // the job folder, the outermost level that went for all below it; touches no disk. What was
    // moved into them before is no longer at its name.
    std::set<std::string> takeFoundGone();
    // Looks whether each folder held below the job folder is still where it was reached, as a
    // committer does before its moves; calls of the disk, made on this thread.
    void lookAgain();

private:
    struct Entry {
        std::shared_ptr<const HeldFolder> folder;
        std::list<std::string>::iterator recent;
    };
    // The entry at `relFolder` when held and not gone; made the most recently used. Under `lock_`.
    std::shared_ptr<const HeldFolder> found(const std::string& relFolder);
    void keep(const std::string& relFolder, std::shared_ptr<const HeldFolder> folder);
    // Notes the outermost level of `folder` found gone, when one below the job folder is.
    void noteGone(const HeldFolder& folder);

    const std::string jobFolder_;
    const dev_t device_;
    const ino_t inode_;
    const std::size_t limit_;
    mutable std::mutex lock_;
    std::shared_ptr<const HeldFolder> top_;
    // Opened with the first top, and shared by every folder held since (`HeldFolder::writeBackErrors`).
    std::shared_ptr<WriteBackErrors> writeBackErrors_;
    std::map<std::string, Entry> folders_;
    std::list<std::string> recent_;  // most recent first
    std::set<std::string> foundGone_;
};

}  // namespace tallyport
