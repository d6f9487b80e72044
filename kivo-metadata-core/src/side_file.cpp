#include "kivo-metadata-core/src/side_file.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace kivo::side {

std::optional<platform::UniqueFd> open_regular(const std::string& path) {
    // Opening a device can act on it, so only a regular file is opened at all.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    platform::UniqueFd fd(platform::openRetrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    // The name may have been given to something else between the two looks.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return fd;
}

std::optional<std::string> read_small(const std::string& path, std::uint64_t limit) {
    const auto fd = open_regular(path);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit)
        return std::nullopt;
    // One byte more than fstat gave tells a file that grew meanwhile: it counts as missing.
    std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const platform::IoResult r = platform::readFull(fd->get(), text.data(), text.size());
    if (r.error != 0 || r.bytes > static_cast<std::uint64_t>(st.st_size)) return std::nullopt;
    text.resize(r.bytes);
    return text;
}

}  // namespace kivo::side
