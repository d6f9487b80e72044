#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Replaces `path` with `bytes` so that a reader sees either the old or the new file: a temporary
// beside it (opened O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC after removing a leftover, so a planted
// link is never written through), written whole, fsync'd, renamed over the final name, then the
// folder fsync'd. Returns 0, or the errno of the step that failed (the temporary is removed and
// the old file is untouched). `mode` applies to a newly written file.
int writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// The path of the temporary that writeFileAtomically uses for `path` (hidden, beside it).
std::filesystem::path atomicTemporaryPath(const std::filesystem::path& path);

// Moves a file that could not be read aside, to "<name>.bad-<yyyyMMdd-HHmmss>" beside it (with
// "-2", "-3" … added if that exists), so the next save does not destroy it. Returns the new
// path, or "" when the file could not be moved.
std::filesystem::path moveAside(const std::filesystem::path& path);

}  // namespace platform
