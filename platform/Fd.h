#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace platform {

// Owns one file descriptor; closes it on destruction (a close error is ignored there).
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept;
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release();
    // Closes now; returns 0 or the errno of close. Only a descriptor that was written to has a
    // close error worth a look (a delayed write error can surface here); pipes and files opened
    // for reading may ignore it.
    int close();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Told of each call on a disk that this thread makes through the functions here, the flush calls
// and the atomic writes, so that whoever watches a disk can tell one that is only slow (its calls
// keep returning) from one whose calls stopped returning. Set per thread, for as long as the
// thread works for one disk.
class DiskCallObserver {
public:
    virtual void callBegins() = 0;
    virtual void callEnds() = 0;
    // The disk was given up: whoever still works for it makes no further call there, and undoes
    // what a call that returned only now has made.
    virtual bool stopped() const = 0;
    // A child started on this thread works on the disk (reads and writes there) from `childWorks`
    // to `childEnded`: what it reads and writes meanwhile shows the disk answering, however long
    // the one call that waits for the child takes.
    virtual void childWorks(int pid) { (void)pid; }
    virtual void childEnded(int pid) { (void)pid; }

protected:
    ~DiskCallObserver() = default;
};
// Makes `observer` (none: nullptr) the observer of this thread's disk calls; gives the previous.
DiskCallObserver* observeDiskCalls(DiskCallObserver* observer);
// Whether this thread's observer says its disk was given up (never, without one).
bool diskCallsStopped();
// Brackets one call for this thread's observer, if it has one.
class DiskCall {
public:
    DiskCall();
    ~DiskCall();
    DiskCall(const DiskCall&) = delete;
    DiskCall& operator=(const DiskCall&) = delete;

private:
    DiskCallObserver* observer_;
};

// Tells this thread's observer, if it has one, that the child `pid` works on its disk for as long
// as this lives.
class DiskChild {
public:
    explicit DiskChild(int pid);
    ~DiskChild();
    DiskChild(const DiskChild&) = delete;
    DiskChild& operator=(const DiskChild&) = delete;

private:
    DiskCallObserver* observer_;
    int pid_;
};

// A transfer that stopped early is a failure the caller must see, so a result is never dropped.
struct [[nodiscard]] IoResult {
    std::size_t bytes = 0;  // bytes transferred before the end or the error
    int error = 0;          // 0, or the errno that stopped the transfer
};

// A descriptor, or the errno of the open that did not give one.
struct [[nodiscard]] FdResult {
    UniqueFd fd;
    int error = 0;
};

// open(2) retried on EINTR; -1 with errno set on failure.
[[nodiscard]] int openRetrying(const char* path, int flags, mode_t mode = 0);

// Creates `path` as a new, empty file for writing: a leftover there (a file, or a link planted
// at that name) is removed and the create tried once more; O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC
// make sure nothing is ever written through a link.
FdResult createFresh(const std::filesystem::path& path, mode_t mode = 0644);
// The same for `name` in the open folder `folder`: the file is made in that folder, whatever its
// path names by then.
FdResult createFreshAt(int folder, const std::string& name, mode_t mode = 0644);
// Reads until `size` bytes or end of file; EINTR is retried.
IoResult readFull(int fd, void* buffer, std::size_t size);
// Writes all `size` bytes; EINTR and short writes are retried. A write returning 0 ends with EIO.
IoResult writeFull(int fd, const void* buffer, std::size_t size);
// pread/pwrite forms of the same loops.
IoResult preadFull(int fd, void* buffer, std::size_t size, off_t offset);
IoResult pwriteFull(int fd, const void* buffer, std::size_t size, off_t offset);

// The system's English text for an errno, independent of the process locale.
std::string errnoText(int code);

}  // namespace platform
