#include "platform/AtomicFile.h"

#include "platform/Fd.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

std::atomic<unsigned> temporaryCounter{0};

// rename(2) that fails with EEXIST instead of replacing `to`; where the filesystem has no such
// rename, the check and the rename are separate steps.
int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(to, ec))) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::filesystem::path atomicTemporaryPath(const std::filesystem::path& path) {
    return path.parent_path() / ("." + path.filename().string() + ".tmp");
}

int syncFile(int fd) {
    if (::fsync(fd) == 0) return 0;
    if (errno != ENOTSUP && errno != EINVAL && errno != ENOTTY) return errno;
    return ::fdatasync(fd) == 0 ? 0 : errno;
}

int syncFolder(const std::filesystem::path& folder) {
    UniqueFd dir(openRetrying(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return errno;
    return ::fsync(dir.get()) == 0 ? 0 : errno;
}

int writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    const std::filesystem::path temp = atomicTemporaryPath(path).string() + "-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(temporaryCounter.fetch_add(1));
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return errno;
    UniqueFd fd(openRetrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return errno;
    auto fail = [&](int code) {
        fd.reset();
        ::unlink(temp.c_str());
        return code;
    };
    const IoResult w = writeFull(fd.get(), bytes.data(), bytes.size());
    if (w.error != 0) return fail(w.error);
    if (const int rc = syncFile(fd.get()); rc != 0) return fail(rc);
    if (const int rc = fd.close(); rc != 0) return fail(rc);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
    // The new file is in place; a folder that cannot be flushed (EINVAL, ENOTSUP, EBADF on some
    // filesystems) does not undo that.
    const int folderError = syncFolder(path.parent_path());
    return folderError == EINVAL || folderError == ENOTSUP || folderError == EBADF ? 0 : folderError;
}

std::filesystem::path moveAside(const std::filesystem::path& path) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    const std::string base = path.string() + ".bad-" + stamp;
    for (int n = 1; n < 1000; ++n) {
        const std::filesystem::path target = n == 1 ? base : base + "-" + std::to_string(n);
        const int rc = renameNoReplace(path, target);
        if (rc == 0) return target;
        if (rc != EEXIST) return {};
    }
    return {};
}

}  // namespace platform
