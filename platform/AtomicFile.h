#pragma once

#include "platform/Fd.h"
#include "platform/Flush.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The calls an atomic write makes, replaceable so that a test can make a disk fill up, a flush
// fail or a rename be refused. An empty `write` is writeFull, an empty `rename` is rename(2).
struct AtomicWriteIO {
    FlushPrimitives flush = FlushPrimitives::system();
    std::function<IoResult(int fd, const void* data, std::size_t size)> write;
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;  // 0 or errno
    // The rename of a write into an open folder (`AtomicFile`'s folder form); empty: renameat(2).
    std::function<int(int folder, const std::string& from, const std::string& to)> renameAt;  // 0 or errno

    static const AtomicWriteIO& system();
};

struct AtomicWriteOptions {
    // The mode of a newly written file.
    unsigned mode = 0644;
    // The temporary's path; empty: a name of this write's own beside the file
    // (atomicTemporaryPath, this process's id and a counter), so that two writers of one file
    // never rename each other's half-written temporary into place.
    std::filesystem::path temporary;
    AtomicWriteIO io = AtomicWriteIO::system();
};

// The step of an atomic write that failed.
enum class AtomicWriteStep { none, create, write, flush, close, rename };

// Whether the new file is in place and, if not, why. Once renamed the file stays even where its
// folder could not be flushed: that error is kept apart, for callers that report it.
struct [[nodiscard]] AtomicWriteResult {
    AtomicWriteStep failedStep = AtomicWriteStep::none;
    int error = 0;                         // errno of the failed step
    std::optional<FlushResult> fileFlush;  // the file's flush, once it ran
    std::optional<FlushResult> folderFlush;  // the folder's flush after the rename, once it ran

    bool ok() const { return failedStep == AtomicWriteStep::none; }
};

// One replacement of a file, so that a reader sees either the old or the new file whole: a
// temporary beside it (a leftover removed first, then opened O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC,
// so a planted link is never written through), written, flushed through the flush ladder,
// closed, renamed over the final name, then the folder flushed. Until `commit` succeeds the
// temporary is removed when the object goes, and the old file is untouched.
// Owned by one thread; holds no lock.
class AtomicFile {
public:
    AtomicFile(std::filesystem::path path, AtomicWriteOptions options = {});
    // The same for `name` (and the temporary, a name too) in the open folder `folder`, which the
    // caller keeps open while the object lives: every step goes by that descriptor, so the file
    // lands in the folder opened whatever its path leads to by then, and the folder flushed is
    // that one.
    AtomicFile(int folder, std::string name, AtomicWriteOptions options = {});
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Whether the temporary could be made; `commit` reports why not.
    bool opened() const { return failedStep_ != AtomicWriteStep::create; }
    // The step that failed so far (create or write), before `commit` is asked.
    AtomicWriteStep failedStep() const { return failedStep_; }
    const std::filesystem::path& temporary() const { return temporary_; }

    // Appends bytes to the temporary. False once any write failed (that and every later write
    // then write nothing); `commit` reports the first failure.
    bool write(const void* data, std::size_t size);
    bool write(std::string_view bytes) { return write(bytes.data(), bytes.size()); }

    // Flushes, closes and renames the temporary over the final name, then flushes the folder.
    // The first failure of any step (creating and writing included) is the result.
    AtomicWriteResult commit();

private:
    AtomicWriteResult failure(AtomicWriteStep step, int error);

    // AT_FDCWD for a write by path.
    int folder_;
    std::filesystem::path path_;
    std::filesystem::path temporary_;
    AtomicWriteOptions options_;
    UniqueFd fd_;
    AtomicWriteStep failedStep_ = AtomicWriteStep::none;
    int error_ = 0;
    bool committed_ = false;
};

// Replaces `path` with `bytes` through an AtomicFile with a temporary of its own. Returns 0 when
// the new file is in place, else the errno of the step that failed (the old file is untouched).
[[nodiscard]] int writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);
// The same with every option, and the whole result.
AtomicWriteResult writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                      const AtomicWriteOptions& options);

// `writeFileAtomically` for `name` in the open folder `folder` (see AtomicFile's folder form).
[[nodiscard]] int writeFileAtomicallyAt(int folder, const std::string& name, std::string_view bytes,
                                        unsigned mode = 0644);
AtomicWriteResult writeFileAtomicallyAt(int folder, const std::string& name, std::string_view bytes,
                                        const AtomicWriteOptions& options);

// The hidden temporary name beside `path` (".<name>.tmp") that atomic replacements start from.
std::filesystem::path atomicTemporaryPath(const std::filesystem::path& path);

// Moves a file that could not be read aside, to "<name>.bad-<yyyyMMdd-HHmmss>" beside it (with
// "-2", "-3" … added if that exists; an existing file is never replaced), so the next save does
// not destroy it. Returns the new path, or "" when the file could not be moved.
[[nodiscard]] std::filesystem::path moveAside(const std::filesystem::path& path);

}  // namespace platform
