#include "Tallyport/engine/copy/FanOutIO.h"

#include "Tallyport/core/Error.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tallyport {

const FanOutIO& FanOutIO::system() {
    // Never destroyed: a thread left behind in a call of a disk given up may use it while the
    // process ends.
    static const FanOutIO& io = *new FanOutIO{
        [](int fd, std::span<const std::uint8_t> chunk, const std::string& destinationPath) {
            const platform::IoResult done = platform::writeFull(fd, chunk.data(), chunk.size());
            if (done.error != 0) throw posixError(done.error, "Nu pot scrie " + destinationPath);
        },
        [](int fd, std::span<std::uint8_t> buffer, const std::string& sourcePath) -> std::size_t {
            const platform::IoResult got = platform::readFull(fd, buffer.data(), buffer.size());
            if (got.error != 0) throw posixError(got.error, "Nu pot citi " + sourcePath);
            return got.bytes;
        },
        FlushPrimitives::system(),
        [](int folder, const std::string& name) {
            platform::FdResult created;
            int fd = -1;
            const platform::DiskCall call;
            do {
                fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            } while (fd < 0 && errno == EINTR);
            if (fd < 0) created.error = errno;
            created.fd.reset(fd);
            return created;
        },
        [](int folder, const std::string& name) { return ::unlinkat(folder, name.c_str(), 0) == 0 ? 0 : errno; },
        [](const std::string& path) {
            platform::FdResult opened;
            opened.fd.reset(platform::openRetrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!opened.fd) opened.error = errno;
            return opened;
        },
        [](int folder, const std::string& name, struct stat& st) {
            return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
        },
        [](int folder, const std::string& from, const std::string& to) {
            if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
            if (errno != EINVAL && errno != ENOSYS) return errno;
            // A filesystem without the flag (a FUSE driver that does not take it): the name is
            // looked at first. The job folder is held by this job alone, so nothing of the job
            // comes between the look and the rename.
            struct stat st {};
            if (::fstatat(folder, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
            if (errno != ENOENT) return errno;
            return ::renameat(folder, from.c_str(), folder, to.c_str()) == 0 ? 0 : errno;
        },
        [](int folder, const std::string& from, const std::string& to) {
            return ::renameat(folder, from.c_str(), folder, to.c_str()) == 0 ? 0 : errno;
        },
        [](int folder, const std::string& name, const std::string& path, VerificationModel model,
           std::span<std::uint8_t> buffer,
           const CancelToken& cancel) { return readBackHash(folder, name, path, model, buffer, cancel); },
        [](int folder) { return ::tallyport::flushesTogether(folder); },
        [](int fd) { return ::tallyport::syncFilesystem(fd); },
    };
    return io;
}

}  // namespace tallyport
