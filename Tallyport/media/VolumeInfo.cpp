#include "Tallyport/media/VolumeInfo.h"

#include "Tallyport/core/UTF8.h"
#include "Tallyport/disk/VolumeDisks.h"
#include "platform/Paths.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <map>
#include <memory>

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
    const platform::DiskCall call;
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

std::vector<VolumeInfo> VolumeInfo::detectAll(const VolumeListingSources& sources, std::stop_token stop) {
    const std::vector<platform::MountEntry> table = platform::Volumes(sources.roots).mounts();
    std::vector<std::string> folders;
    for (const auto& folder : sources.mediaFolders) folders.push_back(withoutTrailingSlashes(folder));

    // One volume per mount point, whichever mount is on top; a left-over empty folder in a
    // media folder is not in the table at all.
    // Later entries stack over earlier ones: the last one at a point is the one that answers.
    std::map<std::string, const platform::MountEntry*> points;
    for (const auto& entry : table) {
        const bool listed = entry.mountPoint == "/" ||
                            std::find(folders.begin(), folders.end(), parentOf(entry.mountPoint)) != folders.end();
        if (listed) points[entry.mountPoint] = &entry;
    }

    std::vector<VolumeInfo> volumes;
    for (const auto& [point, entry] : points) {
        VolumeInfo volume;
        volume.id = volume.path = point;
        volume.name = point == "/" ? "/" : point.substr(point.rfind('/') + 1);
        volumes.push_back(std::move(volume));
    }
    std::stable_sort(volumes.begin(), volumes.end(),
                     [](const VolumeInfo& a, const VolumeInfo& b) { return unicode::nfcLess(a.name, b.name); });

    // What one volume said; written by its look, read only once it has answered.
    struct Answer {
        bool isDirectory = false;
        std::optional<platform::Capacity> capacity;
    };
    std::vector<std::shared_ptr<Answer>> answers;
    VolumeDisks& disks = sources.disks ? *sources.disks : VolumeDisks::shared();
    // The disks of volumes gone since the last listing go, unless a look still waits on one.
    disks.forgetMountsGone();
    std::vector<VolumeDisks::Look> looks;
    for (const auto& volume : volumes) {
        auto answer = std::make_shared<Answer>();
        answers.push_back(answer);
        const platform::MountEntry& entry = *points.at(volume.path);
        // The device number tells a medium mounted anew at the point from one stuck there before.
        looks.push_back(
            {disks.disk(makedev(entry.major, entry.minor)), [answer, path = volume.path, capacity = sources.capacity] {
                 answer->isDirectory = isDirectoryFollowingLinks(path);
                 if (!answer->isDirectory) return;
                 const platform::DiskCall call;
                 answer->capacity = capacity(path);
             }});
    }
    const std::vector<bool> answered = disks.lookAll(std::move(looks), std::move(stop));

    std::vector<VolumeInfo> result;
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        VolumeInfo& volume = volumes[i];
        if (!answered[i]) {
            volume.available = false;
        } else {
            if (!answers[i]->isDirectory) continue;
            if (answers[i]->capacity) volume.freeBytes = answers[i]->capacity->freeBytes;
        }
        result.push_back(std::move(volume));
    }
    return result;
}

}  // namespace tallyport
