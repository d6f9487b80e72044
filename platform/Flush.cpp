#include "platform/Flush.h"

#include "platform/Fd.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

const FlushPrimitives& FlushPrimitives::system() {
    // Never destroyed: a thread left behind in a call of a disk given up may use it while the
    // process ends.
    static const FlushPrimitives& primitives = *new FlushPrimitives{
        [](int fd) { return ::fsync(fd) == 0 ? 0 : errno; },
        [](int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; },
    };
    return primitives;
}

const std::set<int>& FlushPrimitives::unsupportedCodes() {
    // Never destroyed: a thread left behind in a call of a disk given up may use it while the
    // process ends.
    static const std::set<int>& codes = *new std::set<int>{ENOTSUP, EINVAL, ENOTTY};
    return codes;
}

namespace {

FlushResult failed(FlushStep step, int error) { return FlushResult{std::nullopt, step, error}; }

FlushResult reached(FlushLevel level) { return FlushResult{level, FlushStep::full, 0}; }

}  // namespace

FlushResult flushFile(int fd, const FlushPrimitives& primitives) {
    const DiskCall call;
    const int fullCode = primitives.fullFsync(fd);
    if (fullCode == 0) return reached(FlushLevel::full);
    if (!FlushPrimitives::unsupportedCodes().contains(fullCode)) return failed(FlushStep::full, fullCode);
    const int fallbackCode = primitives.fsync(fd);
    if (fallbackCode == 0) return reached(FlushLevel::fsyncFallback);
    return failed(FlushStep::fallback, fallbackCode);
}

FlushResult flushFolder(const std::filesystem::path& folder, const FlushPrimitives& primitives) {
    UniqueFd fd(openRetrying(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return failed(FlushStep::open, errno);
    return flushOpenFolder(fd.get(), primitives);
}

FlushResult flushOpenFolder(int fd, const FlushPrimitives& primitives) {
    auto unsupported = [](int code) { return code == EBADF || FlushPrimitives::unsupportedCodes().contains(code); };
    const DiskCall call;
    const int fullCode = primitives.fullFsync(fd);
    if (fullCode == 0) return reached(FlushLevel::full);
    if (!unsupported(fullCode)) return failed(FlushStep::full, fullCode);
    const int fallbackCode = primitives.fsync(fd);
    if (fallbackCode == 0) return reached(FlushLevel::fsyncFallback);
    if (unsupported(fallbackCode)) return reached(FlushLevel::unsupported);
    return failed(FlushStep::fallback, fallbackCode);
}

}  // namespace platform
