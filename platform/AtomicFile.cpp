/*
 * Replaces files by filling a temporary and renaming it into place, and moves unreadable files
 * aside. An AtomicFile creates its temporary in the constructor, takes bytes through write and
 * does the rest in commit. The first failure is kept in failedStep_ and error_, which write and
 * commit check before touching the descriptor. The value of folder_ decides whether names are
 * resolved by path or against an open folder. The one-shot functions wrap one such object, whose
 * destructor clears up after a failure.
 */
#include "platform/AtomicFile.h"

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
    // Only these two codes lead to the two-step fallback; any other, EEXIST included, goes
    // straight back to the caller.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    std::error_code ec;
    // The link itself is looked at, not its target: a dangling link at `to` counts as existing,
    // where following it would report nothing there and let the rename replace it.
    if (std::filesystem::exists(std::filesystem::symlink_status(to, ec))) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// For "a/b.txt" in process 42 with the counter at 0 this gives "a/.b.txt.tmp-42-0". The id
// separates processes, the counter separates writes within one.
std::filesystem::path ownTemporary(const std::filesystem::path& path) {
    return atomicTemporaryPath(path).string() + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(temporaryCounter.fetch_add(1));
}

}  // namespace

const AtomicWriteIO& AtomicWriteIO::system() {
    // Never destroyed: a thread left behind in a call of a disk given up may use it while the
    // process ends.
    static const AtomicWriteIO& io = *new AtomicWriteIO{FlushPrimitives::system(), {}, {}, {}};
    return io;
}

std::filesystem::path atomicTemporaryPath(const std::filesystem::path& path) {
    // A bare name has an empty parent path, so the result is a bare name too, as the folder form
    // of AtomicFile needs.
    return path.parent_path() / ("." + path.filename().string() + ".tmp");
}

AtomicFile::AtomicFile(int folder, std::string name, AtomicWriteOptions options)
    : folder_(folder), path_(std::move(name)), options_(std::move(options)) {
    // Set in the body, not in the initializer list: temporary_ is declared before options_, so
    // options_ would not be constructed yet.
    temporary_ = options_.temporary.empty() ? ownTemporary(path_) : options_.temporary;
    FdResult created = createFreshAt(folder_, temporary_.string(), static_cast<mode_t>(options_.mode));
    if (!created.fd) {
        failedStep_ = AtomicWriteStep::create;
        error_ = created.error;
        return;
    }
    fd_ = std::move(created.fd);
}

// AT_FDCWD marks a write by path and is also a valid folder argument for the destructor's
// unlinkat, which then resolves the temporary as an ordinary path.
AtomicFile::AtomicFile(std::filesystem::path path, AtomicWriteOptions options)
    : folder_(AT_FDCWD), path_(std::move(path)), options_(std::move(options)) {
    temporary_ = options_.temporary.empty() ? ownTemporary(path_) : options_.temporary;
    FdResult created = createFresh(temporary_, static_cast<mode_t>(options_.mode));
    if (!created.fd) {
        failedStep_ = AtomicWriteStep::create;
        error_ = created.error;
        return;
    }
    fd_ = std::move(created.fd);
}

AtomicFile::~AtomicFile() {
    // After a commit the temporary's name has been renamed away, and after a failed create
    // whatever bears that name is not this object's, so neither case may unlink it. A failed
    // write, flush, close or rename does.
    if (committed_ || failedStep_ == AtomicWriteStep::create) return;
    fd_.reset();
    ::unlinkat(folder_, temporary_.c_str(), 0);
}

bool AtomicFile::write(const void* data, std::size_t size) {
    if (failedStep_ != AtomicWriteStep::none) return false;
    const IoResult written = options_.io.write ? options_.io.write(fd_.get(), data, size) : writeFull(fd_.get(), data, size);
    // A short count without an error is a failure as well: 1000 of 4096 bytes with error 0 is
    // recorded as EIO.
    if (written.error == 0 && written.bytes == size) return true;
    failedStep_ = AtomicWriteStep::write;
    error_ = written.error != 0 ? written.error : EIO;
    return false;
}

AtomicWriteResult AtomicFile::failure(AtomicWriteStep step, int error) {
    // Keeping the step and error here makes a repeated commit report the same failure instead of
    // running on with a closed descriptor. The result's fileFlush is left for the caller to fill
    // in.
    failedStep_ = step;
    error_ = error;
    AtomicWriteResult result;
    result.failedStep = step;
    result.error = error;
    return result;
}

AtomicWriteResult AtomicFile::commit() {
    // A second commit after a success does nothing and returns an ok result with no flush details.
    if (committed_) return {};
    if (failedStep_ != AtomicWriteStep::none) return failure(failedStep_, error_);

    AtomicWriteResult result;
    // The data is flushed before the rename; otherwise a crash could leave the final name pointing
    // at contents that never reached the disk.
    const FlushResult flushed = flushFile(fd_.get(), options_.io.flush);
    result.fileFlush = flushed;
    if (!flushed.ok()) {
        AtomicWriteResult failed = failure(AtomicWriteStep::flush, flushed.error);
        failed.fileFlush = flushed;
        return failed;
    }
    // close(2) can report a write that the flush did not (on network filesystems); the file is
    // not put in place then.
    if (const int code = fd_.close(); code != 0) {
        AtomicWriteResult failed = failure(AtomicWriteStep::close, code);
        failed.fileFlush = flushed;
        return failed;
    }
    // A file written by a thread whose disk was given up meanwhile is not put in place: the job
    // it was for has ended there without it. Its temporary goes with it.
    if (diskCallsStopped()) {
        AtomicWriteResult failed = failure(AtomicWriteStep::rename, ECANCELED);
        failed.fileFlush = flushed;
        return failed;
    }
    int renamed = 0;
    {
        // The scope ends `call` right after the rename, before the folder is flushed.
        const DiskCall call;
        if (folder_ != AT_FDCWD) {
            renamed = options_.io.renameAt
                          ? options_.io.renameAt(folder_, temporary_.string(), path_.string())
                          : (::renameat(folder_, temporary_.c_str(), folder_, path_.c_str()) == 0 ? 0 : errno);
        } else {
            renamed = options_.io.rename ? options_.io.rename(temporary_, path_)
                                         : (::rename(temporary_.c_str(), path_.c_str()) == 0 ? 0 : errno);
        }
    }
    if (renamed != 0) {
        AtomicWriteResult failed = failure(AtomicWriteStep::rename, renamed);
        failed.fileFlush = flushed;
        return failed;
    }
    // Set before the folder flush, whose outcome goes into folderFlush alone and leaves the result
    // ok.
    committed_ = true;
    result.folderFlush = folder_ != AT_FDCWD ? flushOpenFolder(folder_, options_.io.flush)
                                             : flushFolder(path_.parent_path(), options_.io.flush);
    return result;
}

AtomicWriteResult writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                      const AtomicWriteOptions& options) {
    AtomicFile file(path, options);
    // A failed write is kept by the file and is what commit reports.
    file.write(bytes);
    return file.commit();
}

int writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    AtomicWriteOptions options;
    options.mode = mode;
    const AtomicWriteResult result = writeFileAtomically(path, bytes, options);
    // A folder that could not be flushed still gives 0 here, since ok() looks only at failedStep;
    // callers who care use the overload returning the whole result.
    return result.ok() ? 0 : result.error;
}

AtomicWriteResult writeFileAtomicallyAt(int folder, const std::string& name, std::string_view bytes,
                                        const AtomicWriteOptions& options) {
    AtomicFile file(folder, name, options);
    file.write(bytes);
    return file.commit();
}

int writeFileAtomicallyAt(int folder, const std::string& name, std::string_view bytes, unsigned mode) {
    AtomicWriteOptions options;
    options.mode = mode;
    const AtomicWriteResult result = writeFileAtomicallyAt(folder, name, bytes, options);
    return result.ok() ? 0 : result.error;
}

std::filesystem::path moveAside(const std::filesystem::path& path) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    const std::string base = path.string() + ".bad-" + stamp;
    for (int n = 1; n < 1000; ++n) {
        // The stamp counts whole seconds, so two moves within one second collide: the first gets
        // the plain name, the next "-2", up to "-999".
        const std::filesystem::path target = n == 1 ? base : base + "-" + std::to_string(n);
        const int rc = renameNoReplace(path, target);
        if (rc == 0) return target;
        // Only a taken name is worth another number; any other error ends the search at once.
        if (rc != EEXIST) return {};
    }
    return {};
}

}  // namespace platform
