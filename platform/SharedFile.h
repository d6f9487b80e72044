#pragma once

#include "platform/AtomicFile.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace platform {

// The file steps of a shared file, replaceable so that a test can make one of them fail.
struct SharedFileIO {
    AtomicWriteIO write = AtomicWriteIO::system();
    std::function<std::filesystem::path(const std::filesystem::path&)> moveAside = platform::moveAside;

    static const SharedFileIO& system();
};

// The step of a shared-file update that failed.
enum class SharedFileStep { none, moveAside, write };

struct [[nodiscard]] SharedFileUpdate {
    SharedFileStep failedStep = SharedFileStep::none;
    int error = 0;                      // errno of the failed write
    std::filesystem::path movedAsideTo;  // where a damaged file went, when one was moved
    AtomicWriteResult write;             // the atomic write, when it ran

    bool ok() const { return failedStep == SharedFileStep::none; }
};

// The change of one update: called with the file's content as it is on disk now (null when there
// is none), it returns the new content, or nothing when the content cannot be decoded.
using SharedFileChange = std::function<std::optional<std::string>(const std::string* current)>;

// Rewrites a file that several programs change (the job driver and the application both write the
// settings and the job history): under an exclusive advisory lock on "<name>.lock" beside it, the
// file is read again, `change` applies only the caller's own change to what is there, and the
// result is written atomically, so that neither program drops what the other wrote meanwhile.
// A file that cannot be read or decoded is moved aside first, and `change` is called again with
// none; when it cannot be moved aside nothing is written, so it is never replaced. The folder must
// exist. Any thread; two updates of one file, in one process or two, run one after the other.
SharedFileUpdate updateSharedFile(const std::filesystem::path& file, const SharedFileChange& change,
                                  unsigned mode = 0644, const SharedFileIO& io = SharedFileIO::system());

// Holds the advisory lock of a shared file for as long as it lives (also what a reader takes
// to move a damaged file aside without racing a writer).
class SharedFileLock {
public:
    explicit SharedFileLock(const std::filesystem::path& file, unsigned mode = 0644);
    ~SharedFileLock() = default;
    SharedFileLock(const SharedFileLock&) = delete;
    SharedFileLock& operator=(const SharedFileLock&) = delete;

    // Whether the lock is held. Where it cannot be had (a read-only folder, a filesystem without
    // flock) the update goes on without it: the file is still read again just before it is
    // written, and a write that cannot happen reports its own failure.
    bool held() const { return held_; }

    static std::filesystem::path lockPath(const std::filesystem::path& file);

private:
    UniqueFd fd_;
    bool held_ = false;
};

}  // namespace platform
