#include "Tallyport/engine/copy/HeldFolders.h"

#include "Tallyport/disk/Disk.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tallyport {

namespace {

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Each call is one call of the disk for the thread's watch, so that a chain of folders made at a
// slow disk that answers each of them is never taken for silence.
int openAtRetrying(int at, const char* name, int flags) {
    const platform::DiskCall call;
    int fd = -1;
    do {
        fd = ::openat(at, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Whether any level of `folder`, itself included, was found gone.
bool anyLevelGone(const HeldFolder& folder) {
    for (const HeldFolder* level = &folder; level; level = level->parent.get())
        if (level->gone.load(std::memory_order_acquire)) return true;
    return false;
}

}  // namespace

std::shared_ptr<WriteBackErrors> WriteBackErrors::open(int folderFd, int& error) {
    platform::UniqueFd fd(openAtRetrying(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        error = errno;
        return nullptr;
    }
    error = 0;
    return std::shared_ptr<WriteBackErrors>(new WriteBackErrors(std::move(fd)));
}

WriteBackErrors::Flushed WriteBackErrors::flush(const std::function<int(int fd)>& syncFilesystem) {
    std::lock_guard guard(flushing_);
    Flushed flushed;
    flushed.reportedBefore = reported_.load(std::memory_order_relaxed);
    flushed.error = syncFilesystem(fd_.get());
    // Counted only once the flush returned: a copy that noted the count before then may have had
    // its error taken by this flush, and one that notes it after wrote only after it.
    if (flushed.error != 0) reported_.fetch_add(1, std::memory_order_release);
    return flushed;
}

std::shared_ptr<HeldFolder> HeldFolder::opened(platform::UniqueFd fd, std::string path, int& error) {
    struct stat st {};
    int looked = 0;
    {
        const platform::DiskCall call;
        looked = ::fstat(fd.get(), &st);
    }
    if (looked != 0) {
        error = errno;
        return nullptr;
    }
    auto folder = std::make_shared<HeldFolder>();
    folder->fd = std::move(fd);
    folder->path = std::move(path);
    folder->device = st.st_dev;
    folder->inode = st.st_ino;
    error = 0;
    return folder;
}

std::string HeldFolder::relPath() const {
    std::string rel;
    for (const HeldFolder* level = this; level && level->parent; level = level->parent.get())
        rel = rel.empty() ? level->name : level->name + "/" + rel;
    return rel;
}

bool HeldFolder::stillReachable(std::unordered_set<const HeldFolder*>* reachedInThisLook) const {
    for (const HeldFolder* level = this; level; level = level->parent.get()) {
        // Found in place by this look already, and so were all the levels above it.
        if (reachedInThisLook && reachedInThisLook->contains(level)) break;
        struct stat st {};
        const int looked =
            !level->parent ? (level->followed ? ::stat(level->path.c_str(), &st) : ::lstat(level->path.c_str(), &st))
                           : ::fstatat(level->parent->fd.get(), level->name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        if (looked != 0 || !S_ISDIR(st.st_mode) || st.st_dev != level->device || st.st_ino != level->inode) {
            level->gone.store(true, std::memory_order_release);
            return false;
        }
    }
    if (reachedInThisLook) {
        for (const HeldFolder* level = this; level && reachedInThisLook->insert(level).second;
             level = level->parent.get()) {
        }
    }
    return true;
}

HeldFolders::HeldFolders(std::string jobFolder, dev_t device, ino_t inode, std::size_t limit)
    : jobFolder_(std::move(jobFolder)), device_(device), inode_(inode), limit_(std::max<std::size_t>(limit, 1)) {}

std::size_t HeldFolders::defaultLimit() {
    // A sixteenth of what the process may open, so that the copies, the documents and the card's
    // files keep their room; no fewer than a few (a tree a few levels deep is walked at once), and
    // no more than a card's busiest stretch of folders needs.
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256;
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 16), 8, 256);
}

bool HeldFolders::jobFolderFoundGone() const {
    std::lock_guard guard(lock_);
    return top_ && top_->gone.load(std::memory_order_acquire);
}

std::size_t HeldFolders::heldCount() const {
    std::lock_guard guard(lock_);
    return folders_.size() + (top_ ? 1 : 0);
}

void HeldFolders::noteGone(const HeldFolder& folder) {
    const HeldFolder* outermost = nullptr;
    for (const HeldFolder* level = &folder; level && level->parent; level = level->parent.get())
        if (level->gone.load(std::memory_order_acquire)) outermost = level;
    if (outermost) foundGone_.insert(outermost->relPath());
}

std::set<std::string> HeldFolders::takeFoundGone() {
    std::lock_guard guard(lock_);
    // A folder gone is told once: kept, it would be told again at every later take, and then fail
    // the copies a folder made afresh at its path holds by now.
    for (auto it = folders_.begin(); it != folders_.end();) {
        if (!anyLevelGone(*it->second.folder)) {
            ++it;
            continue;
        }
        noteGone(*it->second.folder);
        recent_.erase(it->second.recent);
        it = folders_.erase(it);
    }
    // A folder inside one that went went with it.
    std::set<std::string> gone;
    for (const auto& rel : foundGone_) {
        const bool inside = std::any_of(gone.begin(), gone.end(), [&rel](const std::string& outer) {
            return rel.size() > outer.size() && rel.compare(0, outer.size(), outer) == 0 && rel[outer.size()] == '/';
        });
        if (!inside) gone.insert(rel);
    }
    foundGone_.clear();
    return gone;
}

void HeldFolders::lookAgain() {
    std::vector<std::shared_ptr<const HeldFolder>> held;
    {
        std::lock_guard guard(lock_);
        for (const auto& [rel, entry] : folders_) held.push_back(entry.folder);
    }
    // A level shared by many folders (a deep chain) is looked at once.
    std::unordered_set<const HeldFolder*> reached;
    for (const auto& folder : held) {
        if (anyLevelGone(*folder)) continue;
        const platform::DiskCall call;
        (void)folder->stillReachable(&reached);
    }
}

std::shared_ptr<const HeldFolder> HeldFolders::found(const std::string& relFolder) {
    const auto it = folders_.find(relFolder);
    if (it == folders_.end()) return nullptr;
    if (anyLevelGone(*it->second.folder)) {
        noteGone(*it->second.folder);
        recent_.erase(it->second.recent);
        folders_.erase(it);
        return nullptr;
    }
    recent_.splice(recent_.begin(), recent_, it->second.recent);
    return it->second.folder;
}

void HeldFolders::keep(const std::string& relFolder, std::shared_ptr<const HeldFolder> folder) {
    if (const auto it = folders_.find(relFolder); it != folders_.end()) {
        noteGone(*it->second.folder);
        recent_.erase(it->second.recent);
        folders_.erase(it);
    }
    recent_.push_front(relFolder);
    folders_.emplace(relFolder, Entry{std::move(folder), recent_.begin()});
    // A folder kept keeps the levels above it open (its `parent`) whatever becomes of their
    // entries, so a level let go here while a folder below it is held costs nothing to reach.
    while (folders_.size() > limit_) {
        noteGone(*folders_.at(recent_.back()).folder);
        folders_.erase(recent_.back());
        recent_.pop_back();
    }
}

std::shared_ptr<const HeldFolder> HeldFolders::cached(const std::string& relFolder) {
    std::lock_guard guard(lock_);
    if (!top_ || top_->gone.load(std::memory_order_acquire)) return nullptr;
    if (relFolder.empty()) return top_;
    // A folder held keeps the levels above it open, and `found` looks at each of them.
    return found(relFolder);
}

HeldFolders::Opened HeldFolders::open(int jobFolderFd, const std::string& relFolder, const Disk* watch,
                                      bool makeMissing) {
    const auto givenUp = [watch] { return watch && watch->givenUp(); };
    const auto silent = [watch] { return Opened{nullptr, TransferIssueError(watch->reason()), false}; };
    std::lock_guard guard(lock_);
    if (!top_ || top_->gone.load(std::memory_order_acquire)) {
        top_.reset();
        if (givenUp()) return silent();
        // A descriptor of its own, not a copy of the hold's: the hold's lock goes with the hold.
        platform::UniqueFd fd(openAtRetrying(jobFolderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        int error = fd ? 0 : errno;
        std::shared_ptr<HeldFolder> top;
        if (fd) top = HeldFolder::opened(std::move(fd), jobFolder_, error);
        if (!top) return {nullptr, posixError(error, "Nu pot deschide folderul jobului " + jobFolder_), false};
        if (!isFor(top->device, top->inode))
            return {nullptr, posixError(ESTALE, "Nu pot deschide folderul jobului " + jobFolder_), false};
        // Before the first copy is written in any of the folders; where it cannot be opened, the
        // copies are flushed one by one.
        if (!writeBackErrors_) {
            int unused = 0;
            writeBackErrors_ = WriteBackErrors::open(top->fd.get(), unused);
        }
        top->writeBackErrors = writeBackErrors_;
        top_ = std::move(top);
    }
    // From the nearest level held: a copy's folder is most often the one before it, or just
    // below it, so that a deep tree is never walked again from the job folder.
    std::shared_ptr<const HeldFolder> folder = top_;
    std::size_t begin = 0;
    for (std::size_t end = relFolder.size(); end > 0 && end != std::string::npos; end = relFolder.rfind('/', end - 1)) {
        if (auto held = found(relFolder.substr(0, end))) {
            folder = std::move(held);
            begin = end + 1;
            break;
        }
    }
    while (begin < relFolder.size()) {
        std::size_t end = relFolder.find('/', begin);
        if (end == std::string::npos) end = relFolder.size();
        const std::string name = relFolder.substr(begin, end - begin);
        const std::string prefix = relFolder.substr(0, end);
        begin = end + 1;
        if (name.empty()) continue;
        const std::string path = jobFolder_ + "/" + prefix;
        if (givenUp()) return silent();
        // Opened first: a folder is made only where its open says it is missing.
        platform::UniqueFd fd(openAtRetrying(folder->fd.get(), name.c_str(), folderFlags));
        if (!fd && errno == ENOENT && makeMissing) {
            if (givenUp()) return silent();
            bool madeNow = false;
            {
                const platform::DiskCall call;
                madeNow = ::mkdirat(folder->fd.get(), name.c_str(), 0777) == 0;
            }
            // EEXIST: made meanwhile by someone else, opened as it is.
            if (!madeNow && errno != EEXIST) return {nullptr, posixError(errno, "Nu pot crea folderul " + path), false};
            if (givenUp()) {
                // The job no longer counts on it, and a later job must not find it.
                if (madeNow) ::unlinkat(folder->fd.get(), name.c_str(), AT_REMOVEDIR);
                return silent();
            }
            fd.reset(openAtRetrying(folder->fd.get(), name.c_str(), folderFlags));
        }
        if (!fd) {
            const int code = errno;
            struct stat st {};
            const auto isLink = [&] {
                const platform::DiskCall call;
                return ::fstatat(folder->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            };
            if ((code == ELOOP || code == ENOTDIR) && isLink())
                return {nullptr, posixError(code, "Nu pot crea folderul " + path), true};
            return {nullptr, posixError(code, "Nu pot crea folderul " + path), false};
        }
        int error = 0;
        auto next = HeldFolder::opened(std::move(fd), path, error);
        if (!next) return {nullptr, posixError(error, "Nu pot crea folderul " + path), false};
        // Another disk mounted on a folder of the job (or over it since): not the destination's.
        if (next->device != device_)
            return {
                nullptr,
                TransferIssueError("Alt disc e montat în folderul jobului, la " + path + "; nu se scrie nimic acolo."),
                false};
        next->writeBackErrors = writeBackErrors_;
        next->parent = folder;
        next->name = name;
        keep(prefix, next);
        folder = std::move(next);
    }
    return {folder, std::nullopt, false};
}

}  // namespace tallyport
