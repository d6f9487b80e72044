#include "Tallyport/media/VolumeInfo.h"

#include "Tallyport/core/UTF8.h"
#include "platform/Paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace tallyport {

namespace {

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The folder a mount point lies directly in; "" for "/".
std::string parentOf(const std::string& mountPoint) {
    const auto slash = mountPoint.rfind('/');
    if (mountPoint == "/" || slash == std::string::npos) return {};
    return slash == 0 ? "/" : mountPoint.substr(0, slash);
}

bool isDirectoryFollowingLinks(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<std::string> VolumeListingSources::defaultMediaFolders() {
    std::vector<std::string> folders;
    const std::string user = platform::paths::userName();
    if (!user.empty()) {
        folders.push_back("/media/" + user);
        folders.push_back("/run/media/" + user);
    }
    folders.push_back("/media");
    return folders;
}

std::vector<VolumeInfo> VolumeInfo::detectAll(const VolumeListingSources& sources) {
    const std::vector<platform::MountEntry> table = platform::Volumes(sources.roots).mounts();
    std::vector<std::string> folders;
    for (const auto& folder : sources.mediaFolders) folders.push_back(withoutTrailingSlashes(folder));

    // One volume per mount point, whichever mount is on top; a left-over empty folder in a
    // media folder is not in the table at all.
    std::set<std::string> points;
    for (const auto& entry : table) {
        const bool listed = entry.mountPoint == "/" ||
                            std::find(folders.begin(), folders.end(), parentOf(entry.mountPoint)) != folders.end();
        if (listed) points.insert(entry.mountPoint);
    }

    std::vector<VolumeInfo> volumes;
    for (const auto& point : points) {
        VolumeInfo volume;
        volume.id = volume.path = point;
        volume.name = point == "/" ? "/" : point.substr(point.rfind('/') + 1);
        volumes.push_back(std::move(volume));
    }
    std::stable_sort(volumes.begin(), volumes.end(),
                     [](const VolumeInfo& a, const VolumeInfo& b) { return unicode::nfcLess(a.name, b.name); });

    std::vector<VolumeInfo> result;
    for (auto& volume : volumes) {
        if (!isDirectoryFollowingLinks(volume.path)) continue;
        if (auto capacity = sources.capacity(volume.path)) volume.freeBytes = capacity->freeBytes;
        result.push_back(std::move(volume));
    }
    return result;
}

}  // namespace tallyport
