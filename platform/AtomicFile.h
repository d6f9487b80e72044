#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Replaces `path` with `bytes` so that a reader sees either the old or the new file: a temporary
// beside it (opened O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC after removing a leftover, so a planted
// link is never written through), written whole, flushed (syncFile), renamed over the final name,
// then the folder flushed. Returns 0, or the errno of the step that failed (the temporary is
// removed and the old file is untouched). `mode` applies to a newly written file. Each call has a
// temporary of its own (this process's id and a counter added to atomicTemporaryPath), so two
// writers of one file never rename each other's half-written temporary into place.
int writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// The hidden temporary name beside `path` (".<name>.tmp") that atomic replacements start from.
std::filesystem::path atomicTemporaryPath(const std::filesystem::path& path);

// Flushes a file's data to stable storage: fsync, or fdatasync where fsync fails as unsupported
// (ENOTSUP, EINVAL, ENOTTY). Returns 0 or the errno; a file is never taken as flushed otherwise.
int syncFile(int fd);

// Flushes a folder (so a rename in it is durable). Returns 0, or the errno of the open or of the
// fsync; callers that keep a renamed file anyway may ignore it.
int syncFolder(const std::filesystem::path& folder);

// Moves a file that could not be read aside, to "<name>.bad-<yyyyMMdd-HHmmss>" beside it (with
// "-2", "-3" … added if that exists; an existing file is never replaced), so the next save does
// not destroy it. Returns the new path, or "" when the file could not be moved.
std::filesystem::path moveAside(const std::filesystem::path& path);

}  // namespace platform
