#include "platform/ProcessMemory.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <system_error>

namespace platform {

namespace {

// The second field of a statm text read from the start of `fd`, times the page size.
std::optional<std::uint64_t> residentFrom(int fd) {
    std::array<char, 256> text{};
    ssize_t got = -1;
    do {
        got = ::pread(fd, text.data(), text.size() - 1, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return std::nullopt;
    const char* at = text.data();
    const char* const end = text.data() + got;
    std::uint64_t field[2] = {};
    for (auto& value : field) {
        while (at < end && *at == ' ') ++at;
        const auto [next, error] = std::from_chars(at, end, value);
        if (error != std::errc()) return std::nullopt;
        at = next;
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return std::nullopt;
    return field[1] * static_cast<std::uint64_t>(page);
}

}  // namespace

std::optional<std::uint64_t> readResidentMemory(const std::filesystem::path& statm) {
    // The job looks before every file: this process's own count is read through a descriptor kept
    // open, so that a look costs one read, not a walk of /proc, an open and a close.
    if (statm == "/proc/self/statm") {
        static const int own = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
        if (own >= 0) return residentFrom(own);
    }
    const int fd = ::open(statm.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto resident = residentFrom(fd);
    ::close(fd);
    return resident;
}

}  // namespace platform
