#pragma once

#include "platform/Fd.h"

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>

namespace tallyport {

// A held job folder as its path must still name it: the documents and the records are written
// there by path, each only after a look that the path still leads to the folder held, not to a
// folder put in its place (moved, replaced by a link, or another disk mounted over the path).
struct JobFolderIdentity {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;

    // Whether `path` names the folder itself now; one call of the disk, bracketed for the
    // thread's watch.
    bool inPlace() const;
};

// One job's hold on its job folder in one destination, for the whole job: the folder opened
// without following a link and locked with an exclusive flock(2), so that a second job (another
// window, another driver, a queued card) cannot write the same folder at the same time. The lock
// goes with the descriptor, so it ends when the hold is destroyed, also when the process dies.
// Owned by one thread at a time (the job start, then the job worker).
class JobFolderLock {
public:
    enum class Refusal {
        inUse,      // another job holds the folder
        link,       // the job folder is a symbolic link: never written through
        notFolder,  // something other than a folder has the name
        otherDisk,  // the name holds a folder of another disk (mounted there), or the destination went
        cannotOpen  // it could not be made or opened (see `error`)
    };
    struct Failure {
        Refusal refusal;
        int error = 0;  // the errno behind cannotOpen
        // The folder that was found, where it could be opened (inUse).
        std::optional<std::pair<dev_t, ino_t>> identity;
    };
    struct Result;

    // Makes the job folder when it is missing (its last component only: the destination must be
    // there), opens it and takes the lock without waiting. The folder is made and opened through a
    // descriptor of the destination, and one on another device than the destination (another disk
    // mounted over its name) is refused, as is a destination no longer on `destinationDevice`
    // where that is given: a job never writes across a device change. Filesystems without flock
    // (some network ones) give a hold without a lock rather than no job at all.
    static Result acquire(const std::string& jobFolder, std::optional<dev_t> destinationDevice = std::nullopt);

    JobFolderLock(JobFolderLock&&) noexcept = default;
    JobFolderLock& operator=(JobFolderLock&&) noexcept = default;

    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }
    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }
    JobFolderIdentity identity() const { return {path_, device_, inode_}; }
    // Whether this acquire made the folder.
    bool created() const { return created_; }
    // Whether the folder held nothing when this hold was taken (made by it, or found empty):
    // whatever is in it since was put there while it was held.
    bool heldEmpty() const { return created_ || heldEmpty_; }
    // Whether `path()` still names the held folder itself (not removed, renamed, replaced or
    // turned into a link).
    bool stillInPlace() const;
    // Lets go of the folder and removes it when this hold made it and it is still empty.
    void releaseAndRemoveIfMadeEmpty();

    // The text of a refusal for the activity log, in the job's language of activity lines.
    static std::string refusalText(const Failure& failure, const std::string& jobFolder);

private:
    JobFolderLock() = default;
    platform::UniqueFd fd_;
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool created_ = false;
    bool heldEmpty_ = false;
};

struct [[nodiscard]] JobFolderLock::Result {
    std::optional<JobFolderLock> lock;
    std::optional<Failure> failure;
};

// Removes what earlier runs of Tallyport left behind in a job folder when they were killed:
// hidden copy temporaries (".<name>.tppart", at any depth), the MHL's part and temporary files,
// the reports' and the checkpoint's temporaries. Only regular files whose names have those
// forms, never a path in `keep` (relative paths of the job's own files, which may look alike),
// never through a link. Call it only while holding the folder's lock. Returns how many it removed.
int removeLeftovers(const JobFolderLock& folder, const std::set<std::string>& keep);

}  // namespace tallyport
