#pragma once

#include "Tallyport/core/Error.h"
#include "Tallyport/core/FileEntry.h"

#include <sys/stat.h>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tallyport {

// A folder below a source that could not be read: nothing under it is listed, so the job must
// record it rather than let its files vanish.
struct UnreadableFolder {
    std::string relPath;  // relative to the source root; "" for the root itself
    Error error;
};

struct SourceListing {
    std::vector<FileEntry> files;
    std::vector<UnreadableFolder> unreadableFolders;
};

// Whether a file of that name (last path component only) is left out of jobs: hidden names
// always; otherwise a trimmed, lower-cased exclusion that starts with "." matches as a suffix
// and any other only as the whole name. No wildcards.
bool isExcluded(std::string_view filename, const std::vector<std::string>& exclusions);

// Every regular file below `root` that survives the exclusion rule, pre-order (a folder's
// entries in byte order of their names). Hidden folders are entered, symbolic links to folders
// are not; a link to a file is listed under its own path with its target's size and time.
// Never fails: a root that does not exist or cannot be read gives an empty list.
std::vector<FileEntry> listAllFiles(const std::string& root, const std::vector<std::string>& exclusions);

// The same listing, also returning the folders that could not be read (the root included,
// when it exists but cannot be read); hidden and excluded folders too, as their files are listed.
// A "lost+found" that cannot be read directly in the root of a filesystem (a mount point, or "/")
// is the filesystem's own and is not reported. The job start uses this one.
SourceListing listSourceFiles(const std::string& root, const std::vector<std::string>& exclusions);

// Microseconds since 1970 UTC of a modification time, halves rounded away from zero; values
// beyond 64 bits saturate. 0 when `attributes` is null (they could not be read).
std::int64_t mtimeMicros(const struct stat* attributes);
std::int64_t mtimeMicros(const struct timespec& modified);

// Whether the error means that the operating system refused access: EACCES or EPERM, on the
// error itself or on its underlying error (one level), or "permission denied" in its text.
bool isPermissionError(const Error& error);
bool isPermissionError(const std::error_code& error);
bool isPermissionError(const std::exception& error);

}  // namespace tallyport
