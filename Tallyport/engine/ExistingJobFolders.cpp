/*
 * Finds out whether a job folder name is free on every destination, and empties the folders a job
 * is to overwrite. Each operation tests the name with isSafeFolderName before it touches the disk.
 * freeFolderName only looks at what the folders hold and creates nothing, while
 * claimFreeFolderName lets mkdir decide and leaves the new folders behind as its claim. Deletion
 * works from open descriptors instead of rebuilt paths, so a folder swapped for a link midway
 * cannot lead it elsewhere.
 */
#include "Tallyport/engine/ExistingJobFolders.h"

#include "Tallyport/engine/FreeSpace.h"
#include "platform/Fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

namespace tallyport {

namespace {

// The entry names of an open folder (the descriptor is consumed); no value when it cannot be
// read.
std::optional<std::vector<std::string>> entryNames(int fd) {
    // On success the DIR owns the descriptor and closedir closes it; on failure it still belongs
    // to this function and is closed by hand.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return std::nullopt;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
    std::vector<std::string> names;
    for (;;) {
        // readdir gives null both at the end and on an error, and only errno tells them apart, so
        // it is zeroed before each call. After an error the names read so far are dropped.
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (!entry) break;
        std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    if (errno != 0) return std::nullopt;
    return names;
}

// Only the start of the name counts: "offload_report_1.txt" matches, "my_offload_report_1.txt"
// does not.
bool isBookkeeping(std::string_view name) {
    return name.rfind("offload_checkpoint", 0) == 0 || name.rfind("offload_report_", 0) == 0;
}

bool holdsRealContent(const std::string& destination, const std::string& folderName) {
    const std::string jobFolder = jobFolderPath(destination, folderName);
    const int fd = platform::openRetrying(jobFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    auto names = entryNames(fd);
    if (!names) return false;
    for (const auto& name : *names)
        if (!isBookkeeping(name)) return true;
    return false;
}

// Removes `name` inside the folder `parentFd`, a folder with its whole content, without ever
// following a link: every step is relative to a descriptor opened with O_NOFOLLOW.
void removeEntry(int parentFd, const std::string& name) {
    // The entry itself is examined, so a link to a folder is not S_ISDIR and goes to the plain
    // unlink below.
    struct stat st {};
    if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            platform::UniqueFd folder(fd);
            // entryNames closes the descriptor it gets, while `folder` must stay open as the base
            // for removing the children; hence the duplicate. If a child cannot be removed, the
            // AT_REMOVEDIR call fails on the non-empty folder and it stays.
            const int listing = ::dup(folder.get());
            if (listing >= 0)
                if (auto names = entryNames(listing))
                    for (const auto& child : *names) removeEntry(folder.get(), child);
        }
        ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
    } else {
        ::unlinkat(parentFd, name.c_str(), 0);
    }
}

}  // namespace

bool isSafeFolderName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The limit is in bytes, not characters: in UTF-8 "ș" counts as two.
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

std::string freeFolderName(const std::string& base, const std::vector<std::string>& destinations) {
    if (!isSafeFolderName(base)) return base;
    if (existingNonEmptyDestinations(destinations, base).empty()) return base;
    // If one destination holds "Card" and another "Card (2)", the result is "Card (3)". A
    // candidate grown too long gets an empty list from existingNonEmptyDestinations, which ends
    // the loop.
    for (unsigned long n = 2;; ++n) {
        std::string candidate = base + " (" + std::to_string(n) + ")";
        if (existingNonEmptyDestinations(destinations, candidate).empty()) return candidate;
    }
}

// mkdir tests and creates in one step, so two claims at the same time cannot both win a folder.
// Unlike in freeFolderName, an empty folder that exists already makes the name taken.
std::string claimFreeFolderName(const std::string& base, const std::vector<std::string>& destinations) {
    if (!isSafeFolderName(base)) return base;
    for (unsigned long n = 1;; ++n) {
        const std::string candidate = n == 1 ? base : base + " (" + std::to_string(n) + ")";
        // A candidate grown past the longest name the start accepts is returned: the start refuses it.
        if (!isSafeFolderName(candidate)) return candidate;
        std::vector<std::string> made;
        bool taken = false;
        for (const auto& destination : destinations) {
            const std::string folder = jobFolderPath(destination, candidate);
            if (::mkdir(folder.c_str(), 0777) == 0) {
                made.push_back(folder);
            } else if (errno == EEXIST) {
                taken = true;
                break;
            }
            // Any other refusal (a destination that is missing or read-only) is the start's to report.
        }
        if (!taken) return candidate;
        // With "Card" made on the first destination but present on the second, the first is undone
        // before "Card (2)" is tried. rmdir removes only empty folders, so content added meanwhile
        // survives.
        for (const auto& folder : made) ::rmdir(folder.c_str());
    }
}

void clearExistingFolders(const std::vector<std::string>& destinations, const std::string& folderName) {
    if (!isSafeFolderName(folderName)) return;
    for (const auto& destination : destinations) {
        const int destinationFd = platform::openRetrying(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (destinationFd < 0) continue;
        platform::UniqueFd parent(destinationFd);
        // The destination may itself be reached through a link; only the job folder may not be
        // one.
        const int fd = ::openat(parent.get(), folderName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        platform::UniqueFd jobFolder(fd);
        const int listing = ::dup(jobFolder.get());
        if (listing < 0) continue;
        auto names = entryNames(listing);
        if (!names) continue;
        for (const auto& name : *names) removeEntry(jobFolder.get(), name);
    }
}

}  // namespace tallyport
