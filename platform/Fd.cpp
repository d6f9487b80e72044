#include "platform/Fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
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
    // close(2) is not retried on EINTR: on Linux the descriptor is already gone.
    return ::close(fd) == 0 ? 0 : errno;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

int openRetrying(const char* path, int flags, mode_t mode) {
    for (;;) {
        const int fd = ::open(path, flags, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

IoResult readFull(int fd, void* buffer, std::size_t size) {
    IoResult result;
    auto* bytes = static_cast<char*>(buffer);
    while (result.bytes < size) {
        const ssize_t n = ::read(fd, bytes + result.bytes, size - result.bytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            result.error = errno;
            break;
        }
        if (n == 0) break;
        result.bytes += static_cast<std::size_t>(n);
    }
    return result;
}

IoResult writeFull(int fd, const void* buffer, std::size_t size) {
    IoResult result;
    const auto* bytes = static_cast<const char*>(buffer);
    while (result.bytes < size) {
        const ssize_t n = ::write(fd, bytes + result.bytes, size - result.bytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            result.error = errno;
            break;
        }
        if (n == 0) {
            result.error = EIO;
            break;
        }
        result.bytes += static_cast<std::size_t>(n);
    }
    return result;
}

IoResult preadFull(int fd, void* buffer, std::size_t size, off_t offset) {
    IoResult result;
    auto* bytes = static_cast<char*>(buffer);
    while (result.bytes < size) {
        const ssize_t n = ::pread(fd, bytes + result.bytes, size - result.bytes,
                                  offset + static_cast<off_t>(result.bytes));
        if (n < 0) {
            if (errno == EINTR) continue;
            result.error = errno;
            break;
        }
        if (n == 0) break;
        result.bytes += static_cast<std::size_t>(n);
    }
    return result;
}

IoResult pwriteFull(int fd, const void* buffer, std::size_t size, off_t offset) {
    IoResult result;
    const auto* bytes = static_cast<const char*>(buffer);
    while (result.bytes < size) {
        const ssize_t n = ::pwrite(fd, bytes + result.bytes, size - result.bytes,
                                   offset + static_cast<off_t>(result.bytes));
        if (n < 0) {
            if (errno == EINTR) continue;
            result.error = errno;
            break;
        }
        if (n == 0) {
            result.error = EIO;
            break;
        }
        result.bytes += static_cast<std::size_t>(n);
    }
    return result;
}

std::string errnoText(int code) {
    // strerrordesc_np gives the English message whatever LC_MESSAGES says, so the same errno
    // always reads the same in logs and reports.
    const char* text = ::strerrordesc_np(code);
    if (!text || !*text) return "Unknown error " + std::to_string(code);
    return text;
}

}  // namespace platform
