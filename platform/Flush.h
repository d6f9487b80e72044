#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>

namespace platform {

// The flush system calls, replaceable as a whole so that a test can make a flush fail or a volume
// refuse one. Each gives 0 or the errno. On Linux the full sync is fsync(2) (it already issues the
// drive's cache flush where the device honours it) and the fallback fdatasync(2).
struct FlushPrimitives {
    std::function<int(int fd)> fullFsync;
    std::function<int(int fd)> fsync;

    static const FlushPrimitives& system();
    // ENOTSUP, EINVAL, ENOTTY: the volume does not offer the call. Folders add EBADF.
    static const std::set<int>& unsupportedCodes();
};

enum class FlushLevel { full, fsyncFallback, unsupported };

// The call of a flush that failed.
enum class FlushStep { open, full, fallback };

// A level reached, or the step that failed with its errno.
struct [[nodiscard]] FlushResult {
    std::optional<FlushLevel> level;
    FlushStep failedStep = FlushStep::full;
    int error = 0;

    bool ok() const { return level.has_value(); }
};

// The one flush ladder of the program. A file: the full sync; where the volume refuses it as
// unsupported, the fallback; whatever stops the fallback is an error, so a file is never taken as
// flushed without one of the two (the level is `full` or `fsyncFallback`).
FlushResult flushFile(int fd, const FlushPrimitives& primitives = FlushPrimitives::system());

// A folder's entries (so that a rename or a new name in it survives a power loss), through the
// same ladder on the folder opened O_RDONLY|O_DIRECTORY ("" is the current folder). Where both
// calls are unsupported (EBADF counts for folders) the level is `unsupported`, which is reported,
// never hidden, and is no error: some filesystems cannot flush a folder at all.
FlushResult flushFolder(const std::filesystem::path& folder,
                        const FlushPrimitives& primitives = FlushPrimitives::system());
// The same for a folder already open (O_RDONLY|O_DIRECTORY): the folder flushed is the one opened,
// whatever its path names by then.
FlushResult flushOpenFolder(int fd, const FlushPrimitives& primitives = FlushPrimitives::system());

}  // namespace platform
