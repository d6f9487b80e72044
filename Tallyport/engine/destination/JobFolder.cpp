#include "Tallyport/engine/destination/JobFolder.h"

#include "platform/Fd.h"
#include "platform/FolderListing.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace tallyport {

namespace {

// Deeper than any card's folders; a deeper tree is left as it is rather than running out of
// descriptors.
constexpr int sweepDepthLimit = 128;

bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The names our own temporaries have: a copy's hidden temporary anywhere in the folder; at the
// top, the MHL's part and temporary files, and the temporaries of the reports and checkpoint.
bool isLeftoverName(std::string_view name, bool atTop) {
    if (name.size() > 8 && name.front() == '.' && endsWith(name, ".tppart")) return true;
    if (!atTop) return false;
    if (endsWith(name, ".mhl.part") || endsWith(name, ".mhl.tmp")) return true;
    if (name == "offload_checkpoint.json.tmp") return true;
    if (name.starts_with(".offload_report_"))
        return endsWith(name, ".tmp") || name.find(".tmp-") != std::string_view::npos;
    return false;
}

// Each of the sweep's calls (a folder's listing, a look, an open, a removal) is one call of the
// thread's disk, for whoever watches it: a long sweep of a disk that answers each call is no
// silence.
int sweep(int folderFd, const std::string& relFolder, const std::set<std::string>& keep, int depth) {
    int removed = 0;
    // What cannot be listed is left as it is: only leftovers seen are removed.
    platform::FolderListing listing;
    {
        const platform::DiskCall call;
        listing = platform::listFolder(folderFd);
    }
    for (const auto& entry : listing.entries) {
        // A sweep whose disk was given up while one of its calls waited removes nothing more.
        if (platform::diskCallsStopped()) break;
        const std::string& name = entry.name;
        struct stat st {};
        int looked = 0;
        {
            const platform::DiskCall call;
            looked = ::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        }
        if (looked != 0) continue;
        const std::string relPath = relFolder.empty() ? name : relFolder + "/" + name;
        if (S_ISDIR(st.st_mode)) {
            if (depth >= sweepDepthLimit) continue;
            platform::UniqueFd sub;
            {
                const platform::DiskCall call;
                sub.reset(::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            }
            if (sub) removed += sweep(sub.get(), relPath, keep, depth + 1);
        } else if (S_ISREG(st.st_mode) && isLeftoverName(name, relFolder.empty()) && !keep.contains(relPath)) {
            if (platform::diskCallsStopped()) break;
            const platform::DiskCall call;
            if (::unlinkat(folderFd, name.c_str(), 0) == 0) ++removed;
        }
    }
    return removed;
}

std::string quoted(const std::string& path) { return "„" + path + "”"; }

}  // namespace

JobFolderLock::Result JobFolderLock::acquire(const std::string& jobFolder, std::optional<dev_t> destinationDevice) {
    Result result;
    const auto slash = jobFolder.rfind('/');
    const std::string parentPath = slash == std::string::npos ? std::string(".")
                                   : slash == 0               ? std::string("/")
                                                              : jobFolder.substr(0, slash);
    const std::string name = slash == std::string::npos ? jobFolder : jobFolder.substr(slash + 1);
    // The destination is opened once, and the job folder made and opened in it through that
    // descriptor: what is held is the destination's own entry, on the destination's own disk.
    platform::UniqueFd parent(platform::openRetrying(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat destination {};
    if (!parent || ::fstat(parent.get(), &destination) != 0) {
        result.failure = Failure{Refusal::cannotOpen, errno, std::nullopt};
        return result;
    }
    if (destinationDevice && destination.st_dev != *destinationDevice) {
        result.failure = Failure{Refusal::otherDisk, EXDEV, std::nullopt};
        return result;
    }
    bool created = false;
    if (::mkdirat(parent.get(), name.c_str(), 0777) == 0) {
        created = true;
        // Made only after its disk was given up: the job went on without it, so it goes again.
        if (platform::diskCallsStopped()) {
            ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
            result.failure = Failure{Refusal::cannotOpen, ECANCELED, std::nullopt};
            return result;
        }
    } else if (errno != EEXIST) {
        result.failure = Failure{Refusal::cannotOpen, errno, std::nullopt};
        return result;
    }

    int opened = -1;
    do {
        opened = ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (opened < 0 && errno == EINTR);
    platform::UniqueFd fd(opened);
    if (!fd) {
        const int code = errno;
        struct stat own {};
        if (::fstatat(parent.get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode)) {
            result.failure = Failure{Refusal::link, code, std::nullopt};
        } else if (code == ENOTDIR) {
            result.failure = Failure{Refusal::notFolder, code, std::nullopt};
        } else {
            result.failure = Failure{Refusal::cannotOpen, code, std::nullopt};
        }
        return result;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        result.failure = Failure{Refusal::cannotOpen, errno, std::nullopt};
        return result;
    }
    // Another disk mounted over the job folder's name: nothing of the job is written there.
    if (st.st_dev != destination.st_dev) {
        result.failure = Failure{Refusal::otherDisk, EXDEV, std::nullopt};
        return result;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        if (code == EWOULDBLOCK) {
            result.failure = Failure{Refusal::inUse, code, std::make_pair(st.st_dev, st.st_ino)};
            return result;
        }
        // No flock on this filesystem: the job goes on without the guard rather than not at all.
        if (code != ENOLCK && code != EOPNOTSUPP && code != EINVAL && code != EBADF) {
            result.failure = Failure{Refusal::cannotOpen, code, std::nullopt};
            return result;
        }
    }
    JobFolderLock lock;
    lock.fd_ = std::move(fd);
    lock.path_ = jobFolder;
    lock.device_ = st.st_dev;
    lock.inode_ = st.st_ino;
    lock.created_ = created;
    if (!created) {
        // Taken after the lock: no other job writes here from now on.
        const platform::FolderListing listing = platform::listFolder(lock.fd_.get());
        lock.heldEmpty_ = listing.complete() && listing.entries.empty();
    }
    result.lock = std::move(lock);
    return result;
}

bool JobFolderLock::stillInPlace() const { return fd_ && identity().inPlace(); }

bool JobFolderIdentity::inPlace() const {
    struct stat st {};
    const platform::DiskCall call;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == device && st.st_ino == inode;
}

void JobFolderLock::releaseAndRemoveIfMadeEmpty() {
    // Removed while still locked, so no other job can have started writing into it; rmdir(2)
    // leaves a folder that is not empty.
    if (created_ && stillInPlace()) ::rmdir(path_.c_str());
    fd_.reset();
}

std::string JobFolderLock::refusalText(const Failure& failure, const std::string& jobFolder) {
    switch (failure.refusal) {
        case Refusal::inUse:
            return "Folderul jobului " + quoted(jobFolder) + " e folosit chiar acum de alt transfer.";
        case Refusal::link:
            return "Folderul jobului " + quoted(jobFolder) + " este un link simbolic; nu se scrie printr-un link.";
        case Refusal::notFolder:
            return "Folderul jobului " + quoted(jobFolder) + " nu este un folder.";
        case Refusal::otherDisk:
            return "Folderul jobului " + quoted(jobFolder) +
                   " este pe alt disc decât destinația (alt disc e montat acolo); nu se scrie nimic acolo.";
        case Refusal::cannotOpen:
            return "Folderul jobului " + quoted(jobFolder) + " nu poate fi creat sau deschis: " +
                   platform::errnoText(failure.error) + ".";
    }
    return {};
}

int removeLeftovers(const JobFolderLock& folder, const std::set<std::string>& keep) {
    // Through the held descriptor: the folder swept is the one held, whatever has its name now.
    return folder.fd() >= 0 ? sweep(folder.fd(), "", keep, 0) : 0;
}

}  // namespace tallyport
