#include "Tallyport/engine/preparation/ExistingJobFolders.h"

#include "Tallyport/engine/preparation/FreeSpace.h"
#include "platform/Fd.h"
#include "platform/FolderListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

namespace tallyport {

namespace {

bool isBookkeeping(std::string_view name) {
    return name.rfind("offload_checkpoint", 0) == 0 || name.rfind("offload_report_", 0) == 0;
}

// One call of the thread's disk, for whoever watches it; its errno is the caller's to read.
template <typename Look>
auto watched(Look look) {
    const platform::DiskCall call;
    return look();
}

bool holdsRealContent(const std::string& destination, const std::string& folderName) {
    const platform::FolderListing listing =
        watched([&] { return platform::listFolder(jobFolderPath(destination, folderName)); });
    // A folder that cannot be listed does not count, even for the entries read before the error.
    if (!listing.complete()) return false;
    for (const auto& entry : listing.entries)
        if (!isBookkeeping(entry.name)) return true;
    return false;
}

// Removes `name` inside the folder `parentFd` (at `path`), a folder with its whole content,
// without ever following a link: every step is relative to a descriptor opened with O_NOFOLLOW.
// What stays is added to `unremoved`; a folder whose content stayed is not named again.
void removeEntry(int parentFd, const std::string& name, const std::string& path,
                 std::vector<UnremovedPath>& unremoved) {
    struct stat st {};
    if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) unremoved.push_back({path, platform::errnoText(errno)});
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT)
            unremoved.push_back({path, platform::errnoText(errno)});
        return;
    }
    const std::size_t before = unremoved.size();
    const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        unremoved.push_back({path, platform::errnoText(errno)});
        return;
    }
    {
        platform::UniqueFd folder(fd);
        const platform::FolderListing listing = platform::listFolder(folder.get());
        if (!listing.complete()) {
            unremoved.push_back({path, platform::errnoText(listing.error)});
            return;
        }
        for (const auto& child : listing.entries) removeEntry(folder.get(), child.name, path + "/" + child.name, unremoved);
    }
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && unremoved.size() == before)
        unremoved.push_back({path, platform::errnoText(errno)});
}

}  // namespace

bool isSafeFolderName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.size() > maxFolderNameBytes) return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::vector<std::string> existingNonEmptyDestinations(const std::vector<std::string>& destinations,
                                                      const std::string& folderName) {
    std::vector<std::string> result;
    if (!isSafeFolderName(folderName)) return result;
    for (const auto& destination : destinations)
        if (holdsRealContent(destination, folderName)) result.push_back(destination);
    return result;
}

std::optional<std::string> findEarlierJobFolder(const std::string& folderTemplate,
                                                const NamingTemplate::Context& context,
                                                const std::vector<std::string>& destinations) {
    const std::string text = NamingTemplate::expand(folderTemplate, context, false);
    if (text.empty() || text == NamingTemplate::fallbackName) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& destination : destinations) {
        // Each call is one of the thread's disk, for whoever watches it: a destination of many
        // folders that keeps answering is looked through however long it takes.
        if (platform::diskCallsStopped()) break;
        const platform::FolderListing listing = watched([&] { return platform::listFolder(destination); });
        for (const auto& entry : listing.entries) {
            if (entry.name.find(text) == std::string::npos) continue;
            if (platform::diskCallsStopped()) break;
            struct stat st {};
            const std::string path = jobFolderPath(destination, entry.name);
            if (watched([&] { return ::lstat(path.c_str(), &st); }) == 0 && S_ISDIR(st.st_mode))
                names.push_back(entry.name);
        }
    }
    if (names.empty()) return std::nullopt;
    return *std::max_element(names.begin(), names.end());
}

std::string freeFolderName(const std::string& base, const std::vector<std::string>& destinations) {
    if (!isSafeFolderName(base)) return base;
    if (existingNonEmptyDestinations(destinations, base).empty()) return base;
    for (unsigned long n = 2;; ++n) {
        std::string candidate = base + " (" + std::to_string(n) + ")";
        if (existingNonEmptyDestinations(destinations, candidate).empty()) return candidate;
    }
}

FolderClaim claimFreeFolderName(const std::string& base, const std::vector<std::string>& destinations,
                                const std::function<bool()>& stop, const DestinationWork& onDestination) {
    const auto run = [&onDestination](std::size_t index, std::function<void()> work) {
        if (!onDestination) {
            work();
            return true;
        }
        return onDestination(index, std::move(work));
    };
    struct Made {
        std::string folder;
        std::size_t destination;
        dev_t device;
        ino_t inode;
    };
    // Each folder made is taken back as work of its own disk; one given up meanwhile keeps it.
    const auto takeBack = [&run](const std::vector<Made>& made) {
        for (const auto& folder : made)
            (void)run(folder.destination, [path = folder.folder] { ::rmdir(path.c_str()); });
    };
    FolderClaim claim;
    claim.name = base;
    if (!isSafeFolderName(base)) return claim;
    for (unsigned long n = 1; n <= maxClaimedNames; ++n) {
        if (stop && stop()) {
            claim.failure = FolderClaim::Failure::stopped;
            return claim;
        }
        const std::string candidate = n == 1 ? base : base + " (" + std::to_string(n) + ")";
        claim.name = candidate;
        // A candidate grown past the longest name the start accepts is returned: the start refuses it.
        if (!isSafeFolderName(candidate)) return claim;
        std::vector<Made> made;
        bool taken = false;
        for (std::size_t i = 0; i < destinations.size() && !taken; ++i) {
            // What one destination's disk answered. A make that returns only once the claim went on
            // without it is undone by the work itself, while the folder is still the one it made.
            struct Look {
                std::mutex mutex;
                bool abandoned = false;
                bool ran = false;
                int error = 0;  // of the mkdir
                bool known = false;
                struct stat st {};
            };
            auto look = std::make_shared<Look>();
            const std::string folder = jobFolderPath(destinations[i], candidate);
            const bool answered = run(i, [look, folder] {
                const bool madeHere = ::mkdir(folder.c_str(), 0777) == 0;
                const int error = madeHere ? 0 : errno;
                struct stat st {};
                const bool known = ::lstat(folder.c_str(), &st) == 0;
                std::lock_guard guard(look->mutex);
                if (look->abandoned) {
                    if (madeHere && known) ::rmdir(folder.c_str());
                    return;
                }
                look->ran = true;
                look->error = error;
                look->known = known;
                look->st = st;
            });
            {
                std::lock_guard guard(look->mutex);
                look->abandoned = true;
            }
            if (!answered) {
                // Made just as the disk was given up: taken back with the others, if it still answers.
                if (look->ran && look->error == 0) made.push_back({folder, i, 0, 0});
                takeBack(made);
                claim.failure = FolderClaim::Failure::silent;
                claim.silentDestination = i;
                return claim;
            }
            if (look->error == 0) {
                made.push_back({folder, i, look->known ? look->st.st_dev : 0, look->known ? look->st.st_ino : 0});
                continue;
            }
            // Any other refusal (a destination that is missing or read-only) is the start's to report.
            if (look->error != EEXIST) continue;
            taken = true;
            // The folder just made through an earlier destination, seen again through this one:
            // the two are one place, and every further name would be found taken the same way.
            if (!look->known) continue;
            for (const auto& earlier : made) {
                if (earlier.inode != 0 && earlier.device == look->st.st_dev && earlier.inode == look->st.st_ino) {
                    claim.failure = FolderClaim::Failure::sameFolder;
                    claim.destination = destinations[i];
                    claim.sameAs = destinations[earlier.destination];
                }
            }
        }
        if (!taken) return claim;
        takeBack(made);
        if (claim.failure != FolderClaim::Failure::none) return claim;
    }
    claim.failure = FolderClaim::Failure::exhausted;
    return claim;
}

std::vector<UnremovedPath> clearExistingFolders(const std::vector<std::string>& destinations,
                                                const std::string& folderName) {
    std::vector<UnremovedPath> unremoved;
    if (!isSafeFolderName(folderName)) return unremoved;
    for (const auto& destination : destinations) {
        const std::string jobFolderText = jobFolderPath(destination, folderName);
        const int destinationFd = platform::openRetrying(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (destinationFd < 0) {
            if (errno != ENOENT) unremoved.push_back({jobFolderText, platform::errnoText(errno)});
            continue;
        }
        platform::UniqueFd parent(destinationFd);
        const int fd = ::openat(parent.get(), folderName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno != ENOENT) unremoved.push_back({jobFolderText, platform::errnoText(errno)});
            continue;
        }
        platform::UniqueFd jobFolder(fd);
        const platform::FolderListing listing = platform::listFolder(jobFolder.get());
        if (!listing.complete()) {
            unremoved.push_back({jobFolderText, platform::errnoText(listing.error)});
            continue;
        }
        for (const auto& entry : listing.entries)
            removeEntry(jobFolder.get(), entry.name, jobFolderText + "/" + entry.name, unremoved);
    }
    return unremoved;
}

}  // namespace tallyport
