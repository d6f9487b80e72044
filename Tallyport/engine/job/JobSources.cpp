/*
 * Gathers the files of a job's sources, in the order given, into one list, with the folders that
 * could not be read kept apart, and derives the sources' identity from it.
 */
#include "Tallyport/engine/job/JobSources.h"

#include "Tallyport/core/PathText.h"
#include "platform/Fd.h"

#include <sys/stat.h>

#include <iterator>

namespace tallyport {

ListedSources listJobSources(const std::vector<std::string>& sources, const std::vector<std::string>& exclusions,
                             const platform::Volumes& volumes, const SourceFolderLister& lister) {
    ListedSources listed;
    for (const auto& source : sources) {
        struct stat st {};
        int looked = 0;
        {
            const platform::DiskCall call;
            // stat follows links, so a source that is a link counts as the folder or file it leads
            // to.
            looked = ::stat(source.c_str(), &st);
        }
        if (looked != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            SourceListing listing = lister ? lister(source, exclusions) : listSourceFiles(source, exclusions);
            listed.files.insert(listed.files.end(), std::make_move_iterator(listing.files.begin()),
                                std::make_move_iterator(listing.files.end()));
            for (const auto& folder : listing.unreadableFolders) {
                // An empty relPath is the source folder itself: for source /card, A/B gives
                // /card/A/B and an empty one /card, without a trailing slash.
                listed.unlisted.push_back(
                    {folder.relPath, folder.relPath.empty() ? source : source + "/" + folder.relPath});
            }
        } else if (S_ISREG(st.st_mode)) {
            const std::string name = lastPathComponent(source);
            if (isExcluded(name, exclusions)) continue;
            // With the bare name as its relative path, the copy lands at the top of the job
            // folder.
            listed.files.push_back(FileEntry{source, name, static_cast<std::int64_t>(st.st_size), mtimeMicros(&st)});
        }
    }
    // Must follow the loop, as it covers the files of all sources.
    listed.identity = SourceIdentity::compute(
        sources, listed.files, [&volumes](const std::string& path) { return volumes.filesystemUUID(path); });
    return listed;
}

}  // namespace tallyport
