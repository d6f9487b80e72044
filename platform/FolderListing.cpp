#include "platform/FolderListing.h"

#include "platform/Fd.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string_view>

namespace platform {

namespace {

// Reads the folder open at `fd`, which it takes over.
FolderListing readFolder(UniqueFd fd) {
    FolderListing listing;
    if (!fd) {
        listing.error = errno;
        return listing;
    }
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) {
        listing.error = errno;
        return listing;
    }
    fd.release();  // the DIR owns it now
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
    // A duplicated descriptor shares its position with the caller's, which may have been read.
    ::rewinddir(dir);
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            listing.error = errno;
            return listing;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        listing.entries.push_back({std::string(name), entry->d_type});
    }
}

}  // namespace

FolderListing listFolder(int folderFd) {
    // dup(2), not openat(".", …): a folder that may be read but not searched is still listed.
    return readFolder(UniqueFd(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0)));
}

FolderListing listFolder(const std::filesystem::path& path) {
    return readFolder(UniqueFd(openRetrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

}  // namespace platform
