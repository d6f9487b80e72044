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
    // Each read of the folder, and its close, is a call of the disk of its own.
    struct Close {
        void operator()(DIR* open) const {
            const DiskCall call;
            ::closedir(open);
        }
    };
    std::unique_ptr<DIR, Close> guard(dir);
    // A duplicated descriptor shares its position with the caller's, which may have been read.
    ::rewinddir(dir);
    for (;;) {
        const dirent* entry = nullptr;
        {
            const DiskCall call;
            errno = 0;
            entry = ::readdir(dir);
        }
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
