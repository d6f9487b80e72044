#include "platform/AtomicFile.h"

#include "platform/Fd.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

int fsyncFolder(const std::filesystem::path& folder) {
    UniqueFd dir(openRetrying(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return errno;
    if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EBADF) return errno;
    return 0;
}

}  // namespace

std::filesystem::path atomicTemporaryPath(const std::filesystem::path& path) {
    return path.parent_path() / ("." + path.filename().string() + ".tmp");
}

int writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    const auto temp = atomicTemporaryPath(path);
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
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (const int rc = fd.close(); rc != 0) return fail(rc);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
    return fsyncFolder(path.parent_path());
}

std::filesystem::path moveAside(const std::filesystem::path& path) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    const std::string base = path.string() + ".bad-" + stamp;
    std::filesystem::path target = base;
    for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(target)); ++n) {
        target = base + "-" + std::to_string(n);
    }
    if (::rename(path.c_str(), target.c_str()) != 0) return {};
    return target;
}

}  // namespace platform
