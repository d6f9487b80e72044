#include "platform/WholeFile.h"

#include "platform/Fd.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace platform {

namespace {

WholeFile unreadable(int error) {
    WholeFile file;
    file.status = WholeFile::Status::unreadable;
    file.error = error;
    return file;
}

}  // namespace

namespace {

// O_NONBLOCK returns at once from a FIFO without a writer; it changes nothing for a regular file.
int readFlags(const WholeFileOptions& options) {
    return O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (options.followLinks ? 0 : O_NOFOLLOW);
}

WholeFile readOpened(UniqueFd fd, const WholeFileOptions& options);

}  // namespace

WholeFile readWholeFile(const std::filesystem::path& path, const WholeFileOptions& options) {
    UniqueFd fd(openRetrying(path.c_str(), readFlags(options)));
    if (!fd) {
        if (errno == ENOENT) return WholeFile{};
        return unreadable(errno);
    }
    return readOpened(std::move(fd), options);
}

WholeFile readWholeFileAt(int folder, const std::string& name, const WholeFileOptions& options) {
    UniqueFd fd;
    int error = 0;
    {
        const DiskCall call;
        int opened = -1;
        do {
            opened = ::openat(folder, name.c_str(), readFlags(options));
        } while (opened < 0 && errno == EINTR);
        error = opened < 0 ? errno : 0;
        fd.reset(opened);
    }
    if (!fd) {
        if (error == ENOENT) return WholeFile{};
        return unreadable(error);
    }
    return readOpened(std::move(fd), options);
}

namespace {

WholeFile readOpened(UniqueFd fd, const WholeFileOptions& options) {
    struct stat status {};
    if (const DiskCall call; ::fstat(fd.get(), &status) != 0) return unreadable(errno);
    if (!S_ISREG(status.st_mode)) return unreadable(S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
    if (static_cast<std::uint64_t>(status.st_size) > options.maxBytes) return unreadable(EFBIG);

    WholeFile file;
    file.status = WholeFile::Status::read;
    file.bytes.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[65536];
    // A file that grows while it is read is still read no further than the bound; what was read
    // is then judged by the caller like any other text.
    while (file.bytes.size() < options.maxBytes) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, options.maxBytes - file.bytes.size()));
        const IoResult r = readFull(fd.get(), buffer, want);
        if (r.error != 0) return unreadable(r.error);
        file.bytes.append(buffer, r.bytes);
        if (r.bytes < want) break;
    }
    return file;
}

}  // namespace

}  // namespace platform
