#pragma once

#include <cstddef>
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
    // Closes now; returns 0 or the errno of close.
    int close();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

struct IoResult {
    std::size_t bytes = 0;  // bytes transferred before the end or the error
    int error = 0;          // 0, or the errno that stopped the transfer
};

// open(2) retried on EINTR; -1 with errno set on failure.
int openRetrying(const char* path, int flags, mode_t mode = 0);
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
