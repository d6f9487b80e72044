#include "platform/SharedFile.h"

#include "platform/WholeFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

namespace platform {

const SharedFileIO& SharedFileIO::system() {
    // Never destroyed: a thread left behind in a call of a disk given up may use it while the
    // process ends.
    static const SharedFileIO& io = *new SharedFileIO{};
    return io;
}

std::filesystem::path SharedFileLock::lockPath(const std::filesystem::path& file) {
    return file.string() + ".lock";
}

SharedFileLock::SharedFileLock(const std::filesystem::path& file, unsigned mode) {
    // flock(2) needs no write access, so a lock file made by another user still serves.
    fd_.reset(openRetrying(lockPath(file).c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                           static_cast<mode_t>(mode)));
    if (!fd_) return;
    for (;;) {
        if (::flock(fd_.get(), LOCK_EX) == 0) {
            held_ = true;
            return;
        }
        if (errno != EINTR) return;
    }
}

SharedFileUpdate updateSharedFile(const std::filesystem::path& file, const SharedFileChange& change, unsigned mode,
                                  const SharedFileIO& io) {
    SharedFileUpdate update;
    const SharedFileLock lock(file, mode);

    const WholeFile current = readWholeFile(file);
    std::optional<std::string> next;
    if (current.status == WholeFile::Status::read) next = change(&current.bytes);
    if (!next && current.status != WholeFile::Status::absent) {
        errno = 0;
        update.movedAsideTo = io.moveAside(file);
        if (update.movedAsideTo.empty()) {
            // Every name of this second taken is the one failure without an errno of its own.
            update.failedStep = SharedFileStep::moveAside;
            update.error = errno != 0 ? errno : EEXIST;
            return update;
        }
    }
    if (!next) next = change(nullptr);
    if (!next) {
        // Only a change that refuses even an empty start gets here: nothing to write.
        update.failedStep = SharedFileStep::write;
        update.error = EINVAL;
        return update;
    }

    AtomicWriteOptions options;
    options.mode = mode;
    options.io = io.write;
    update.write = writeFileAtomically(file, *next, options);
    if (!update.write.ok()) {
        update.failedStep = SharedFileStep::write;
        update.error = update.write.error;
    }
    return update;
}

}  // namespace platform
