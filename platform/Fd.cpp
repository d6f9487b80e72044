#include "platform/Fd.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace platform {

namespace {
thread_local DiskCallObserver* diskCallObserver = nullptr;
}  // namespace

DiskCallObserver* observeDiskCalls(DiskCallObserver* observer) {
    DiskCallObserver* previous = diskCallObserver;
    diskCallObserver = observer;
    return previous;
}

bool diskCallsStopped() { return diskCallObserver && diskCallObserver->stopped(); }

DiskChild::DiskChild(int pid) : observer_(diskCallObserver), pid_(pid) {
    if (observer_ && pid_ > 0) observer_->childWorks(pid_);
}

DiskChild::~DiskChild() {
    if (observer_ && pid_ > 0) observer_->childEnded(pid_);
}

DiskCall::DiskCall() : observer_(diskCallObserver) {
    if (observer_) observer_->callBegins();
}

DiskCall::~DiskCall() {
    if (!observer_) return;
    const int code = errno;  // what the call left is the caller's to read
    observer_->callEnds();
    errno = code;
}

UniqueFd::~UniqueFd() {
    if (fd_ < 0) return;
    const DiskCall call;  // a close may wait on the disk (a FUSE filesystem's flush)
    ::close(fd_);
}

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

int UniqueFd::close() {
    if (fd_ < 0) return 0;
    const int fd = release();
    const DiskCall call;
    // close(2) is not retried on EINTR: on Linux the descriptor is already gone.
    return ::close(fd) == 0 ? 0 : errno;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

namespace {

// A path longer than the system takes in one call (a card's tree deeper than PATH_MAX bytes) is
// opened in parts: each part shorter than the limit and ending at a "/", opened relative to the
// folder the parts before it reached, then the last part as asked. Links on the way are followed
// as the one call would follow them.
int openInParts(std::string_view path, int flags, mode_t mode) {
    UniqueFd folder;
    if (!path.empty() && path.front() == '/') {
        folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folder) return -1;
        path.remove_prefix(1);
    }
    while (path.size() >= PATH_MAX) {
        const std::size_t slash = path.substr(0, PATH_MAX - 1).rfind('/');
        if (slash == std::string_view::npos || slash == 0) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const std::string part(path.substr(0, slash));
        const int next = ::openat(folder ? folder.get() : AT_FDCWD, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) return -1;
        folder.reset(next);
        path.remove_prefix(slash + 1);
    }
    const std::string last(path);
    for (;;) {
        const int fd = ::openat(folder ? folder.get() : AT_FDCWD, last.c_str(), flags, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

// unlink(2), for a path of any length: a path too long for one call is removed from its folder,
// opened in parts.
int unlinkInParts(const char* path) {
    if (::unlink(path) == 0) return 0;
    if (errno != ENAMETOOLONG || std::strlen(path) < PATH_MAX) return -1;
    std::string_view whole(path);
    const std::size_t slash = whole.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return -1;
    UniqueFd folder(openInParts(whole.substr(0, slash), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    if (!folder) return -1;
    return ::unlinkat(folder.get(), std::string(whole.substr(slash + 1)).c_str(), 0);
}

}  // namespace

int openRetrying(const char* path, int flags, mode_t mode) {
    const DiskCall call;
    for (;;) {
        const int fd = ::open(path, flags, mode);
        if (fd >= 0) return fd;
        if (errno == ENAMETOOLONG && std::strlen(path) >= PATH_MAX) {
            const int parts = openInParts(path, flags, mode);
            if (parts >= 0) return parts;
            // The error of the open in parts is the one that says what stood in the way.
            return -1;
        }
        if (errno != EINTR) return fd;
    }
}

FdResult createFresh(const std::filesystem::path& path, mode_t mode) {
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    FdResult result;
    // A create that returns only once its disk was given up is undone at once, while the name is
    // still the file it made: nobody waits for it any more, and it must not stay for a later job.
    const auto keepIfWanted = [&path](FdResult& made) {
        if (!made.fd || !diskCallsStopped()) return;
        struct stat mine {}, there {};
        const bool same = ::fstat(made.fd.get(), &mine) == 0 && ::lstat(path.c_str(), &there) == 0 &&
                          mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
        made.fd.reset();
        if (same) {
            const DiskCall call;
            ::unlink(path.c_str());
        }
        made.error = ECANCELED;
    };
    // Usually nothing is there, and an unlink of a missing name still holds its folder locked
    // against every other create and rename in it: the leftover is removed only when one is found.
    result.fd.reset(openRetrying(path.c_str(), flags, mode));
    if (result.fd || errno != EEXIST) {
        if (!result.fd) result.error = errno;
        keepIfWanted(result);
        return result;
    }
    if (diskCallsStopped()) {
        result.error = ECANCELED;
        return result;
    }
    int unlinked = 0;
    {
        const DiskCall call;
        unlinked = unlinkInParts(path.c_str()) == 0 ? 0 : errno;
    }
    if (unlinked != 0 && unlinked != ENOENT) {
        result.error = unlinked;
        return result;
    }
    if (diskCallsStopped()) {
        result.error = ECANCELED;
        return result;
    }
    result.fd.reset(openRetrying(path.c_str(), flags, mode));
    if (!result.fd) result.error = errno;
    keepIfWanted(result);
    return result;
}

FdResult createFreshAt(int folder, const std::string& name, mode_t mode) {
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    const auto open = [&] {
        const DiskCall call;
        for (;;) {
            const int fd = ::openat(folder, name.c_str(), flags, mode);
            if (fd >= 0 || errno != EINTR) return fd;
        }
    };
    // As createFresh: a create that returns once its disk was given up is undone while the name is
    // still the file it made.
    const auto keepIfWanted = [&](FdResult& made) {
        if (!made.fd || !diskCallsStopped()) return;
        struct stat mine {}, there {};
        const bool same = ::fstat(made.fd.get(), &mine) == 0 &&
                          ::fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                          mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
        made.fd.reset();
        if (same) {
            const DiskCall call;
            ::unlinkat(folder, name.c_str(), 0);
        }
        made.error = ECANCELED;
    };
    FdResult result;
    result.fd.reset(open());
    if (result.fd || errno != EEXIST) {
        if (!result.fd) result.error = errno;
        keepIfWanted(result);
        return result;
    }
    if (diskCallsStopped()) {
        result.error = ECANCELED;
        return result;
    }
    int unlinked = 0;
    {
        const DiskCall call;
        unlinked = ::unlinkat(folder, name.c_str(), 0) == 0 ? 0 : errno;
    }
    if (unlinked != 0 && unlinked != ENOENT) {
        result.error = unlinked;
        return result;
    }
    if (diskCallsStopped()) {
        result.error = ECANCELED;
        return result;
    }
    result.fd.reset(open());
    if (!result.fd) result.error = errno;
    keepIfWanted(result);
    return result;
}

namespace {

// Repeats `transfer(done)` (which moves bytes from offset `done` on and returns what the system
// call returned) until `size` bytes are through. EINTR is retried; a transfer of 0 ends a read at
// end of file and fails a write with EIO.
enum class ZeroMeans { endOfFile, failure };

template <class Transfer>
IoResult transferFull(std::size_t size, ZeroMeans zero, Transfer transfer) {
    IoResult result;
    while (result.bytes < size) {
        ssize_t n = 0;
        {
            const DiskCall call;
            n = transfer(result.bytes);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            result.error = errno;
            break;
        }
        if (n == 0) {
            if (zero == ZeroMeans::failure) result.error = EIO;
            break;
        }
        result.bytes += static_cast<std::size_t>(n);
    }
    return result;
}

}  // namespace

IoResult readFull(int fd, void* buffer, std::size_t size) {
    auto* bytes = static_cast<char*>(buffer);
    return transferFull(size, ZeroMeans::endOfFile,
                        [&](std::size_t done) { return ::read(fd, bytes + done, size - done); });
}

IoResult writeFull(int fd, const void* buffer, std::size_t size) {
    const auto* bytes = static_cast<const char*>(buffer);
    return transferFull(size, ZeroMeans::failure,
                        [&](std::size_t done) { return ::write(fd, bytes + done, size - done); });
}

IoResult preadFull(int fd, void* buffer, std::size_t size, off_t offset) {
    auto* bytes = static_cast<char*>(buffer);
    return transferFull(size, ZeroMeans::endOfFile, [&](std::size_t done) {
        return ::pread(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
    });
}

IoResult pwriteFull(int fd, const void* buffer, std::size_t size, off_t offset) {
    const auto* bytes = static_cast<const char*>(buffer);
    return transferFull(size, ZeroMeans::failure, [&](std::size_t done) {
        return ::pwrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
    });
}

std::string errnoText(int code) {
    // strerrordesc_np gives the English message whatever LC_MESSAGES says, so the same errno
    // always reads the same in logs and reports.
    const char* text = ::strerrordesc_np(code);
    if (!text || !*text) return "Unknown error " + std::to_string(code);
    return text;
}

}  // namespace platform
