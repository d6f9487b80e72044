#pragma once

#include "Tallyport/core/FileEntry.h"
#include "Tallyport/engine/destination/Checkpoint.h"
#include "Tallyport/engine/preparation/SourceListing.h"
#include "platform/Volumes.h"

#include <functional>
#include <string>
#include <vector>

namespace tallyport {

// A folder of a source that could not be listed; every destination records it as a failure.
struct UnlistedFolder {
    std::string relPath;
    std::string fullPath;
};

// A job's sources as its start lists them, and the identity a checkpoint records of them.
struct ListedSources {
    std::vector<FileEntry> files;
    std::vector<UnlistedFolder> unlisted;
    SourceIdentity identity;
};

// How one source folder is listed (listSourceFiles unless a test holds the listing).
using SourceFolderLister =
    std::function<SourceListing(const std::string& root, const std::vector<std::string>& exclusions)>;

// Every source in order: a folder's files, a file given as a source unless its name is excluded;
// a source that is missing or neither is passed over. The identity covers the files listed, with
// each source's filesystem from `volumes`. The one listing the start, and every question of
// whether a job folder holds these sources, make, so that they agree. Any thread; reads the disks.
ListedSources listJobSources(const std::vector<std::string>& sources, const std::vector<std::string>& exclusions,
                             const platform::Volumes& volumes, const SourceFolderLister& lister = {});

}  // namespace tallyport
