#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform {

struct FolderEntry {
    std::string name;
    unsigned char type;  // the dirent d_type (DT_UNKNOWN where the filesystem does not say)
};

// The entries of a folder, "." and ".." left out, in the order the filesystem gives them.
struct [[nodiscard]] FolderListing {
    std::vector<FolderEntry> entries;  // the entries read, also those before an error
    int error = 0;                     // 0, or the errno of the open or read that stopped the listing

    bool complete() const { return error == 0; }
};

// Lists the folder open at `folderFd` through a duplicate of it, so the caller's descriptor stays
// open and the folder listed is the one held, whatever has its name now. The duplicate shares the
// descriptor's position: the listing starts from the beginning and leaves it at the end.
FolderListing listFolder(int folderFd);

// Lists the folder at `path`, following a link there.
FolderListing listFolder(const std::filesystem::path& path);

}  // namespace platform
