#include "Tallyport/engine/preparation/SourceListing.h"

#include "Tallyport/core/UTF8.h"
#include "platform/Fd.h"
#include "platform/FolderListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>

namespace tallyport {

namespace {

bool isHidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

std::string joinPath(const std::string& root, const std::string& rel) {
    if (root.empty()) return rel;
    if (root.back() == '/') return root + rel;
    return root + "/" + rel;
}

Error unreadableFolderError(int code, const std::string& fullPath) {
    return posixError(code, "Nu pot citi dosarul " + fullPath);
}

// Device and inode of a folder: enough to tell the root of a filesystem from a folder inside one.
struct FolderIdentity {
    dev_t device;
    ino_t inode;
};

// Of `name` inside the open folder `fd`, or of that folder itself for ""; none when it cannot be
// read.
std::optional<FolderIdentity> folderIdentity(int fd, const char* name) {
    struct stat attributes {};
    const platform::DiskCall call;
    if (::fstatat(fd, name, &attributes, AT_EMPTY_PATH) != 0) return std::nullopt;
    return FolderIdentity{attributes.st_dev, attributes.st_ino};
}

// A folder is the root of its filesystem when its parent lies on another device (a mount point),
// or when it is its own parent ("/"). Unknown identities say no, so the folder counts as media.
bool isFilesystemRoot(const std::optional<FolderIdentity>& folder, const std::optional<FolderIdentity>& parent) {
    if (!folder || !parent) return false;
    return folder->device != parent->device || folder->inode == parent->inode;
}

// An ext filesystem is made with a "lost+found" at its root, where its checker puts recovered
// fragments; it is owned by root and closed to everyone else. It belongs to the filesystem, not to
// the media, so a user who cannot read it loses nothing, and reporting it would fail every offload
// of such a drive by a normal user. Deeper down the name means nothing: that folder is media.
bool isFilesystemsOwnFolder(std::string_view name, bool atFilesystemRoot) {
    return atFilesystemRoot && name == "lost+found";
}

// One call of the disk, for the thread's observer; its errno is the caller's to read.
template <typename Call>
int observedCall(Call call) {
    const platform::DiskCall watched;
    return call();
}

// Each call of the card below is bracketed for the thread's observer: the start lists a card as
// work of its watch, so that a card that stops answering is given up like in the copy, while a
// long listing that keeps answering is never taken for silence.
class Lister {
public:
    Lister(const std::string& root, const std::vector<std::string>& exclusions)
        : root_(root), exclusions_(exclusions) {}

    SourceListing run() {
        // The root itself may be reached through a link; everything below is not.
        const int fd = platform::openRetrying(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            const int code = errno;
            if (code != ENOENT && code != ENOTDIR)
                result_.unreadableFolders.push_back({"", unreadableFolderError(code, root_)});
            return std::move(result_);
        }
        // The open folder's own "..", so a root reached through a link is judged where it lies.
        walk(platform::UniqueFd(fd), "", root_, folderIdentity(fd, ".."));
        return std::move(result_);
    }

private:
    // Lists the folder open at `folder`, every step relative to its descriptor, so that a tree
    // deeper than the longest path the system takes in one call is listed whole. `parent` is the
    // folder this one was entered from, which is also its "..": links to folders are never
    // followed. Returns this folder's parent, opened again through "..": only one descriptor per
    // walk is open at a time, whatever the depth.
    platform::UniqueFd walk(platform::UniqueFd folder, const std::string& relDir, const std::string& fullDir,
                            const std::optional<FolderIdentity>& parent) {
        const std::optional<FolderIdentity> identity = folderIdentity(folder.get(), "");
        const bool atFilesystemRoot = isFilesystemRoot(identity, parent);
        platform::FolderListing listing = [&folder] {
            const platform::DiskCall call;
            return platform::listFolder(folder.get());
        }();
        // The names read before an error are kept: their files are listed all the same.
        if (!listing.complete())
            result_.unreadableFolders.push_back({relDir, unreadableFolderError(listing.error, fullDir)});
        auto& entries = listing.entries;
        std::sort(entries.begin(), entries.end(),
                  [](const platform::FolderEntry& a, const platform::FolderEntry& b) { return a.name < b.name; });

        for (const auto& entry : entries) {
            const std::string rel = relDir.empty() ? entry.name : relDir + "/" + entry.name;
            const std::string full = joinPath(fullDir, entry.name);
            const bool skipped = isHidden(entry.name) || isExcluded(entry.name, exclusions_);
            if (!folder) {
                // This folder could not be opened again after a subfolder: what is left of it is
                // not listed, and says so.
                result_.unreadableFolders.push_back({relDir, unreadableFolderError(ENOENT, fullDir)});
                break;
            }
            const char* name = entry.name.c_str();

            struct stat own {};
            if (observedCall([&] { return ::fstatat(folder.get(), name, &own, AT_SYMLINK_NOFOLLOW); }) != 0) {
                const int code = errno;
                if (code == ENOENT) continue;  // gone since the folder was read
                if (entry.type == DT_DIR) {
                    if (!isFilesystemsOwnFolder(entry.name, atFilesystemRoot))
                        result_.unreadableFolders.push_back({rel, unreadableFolderError(code, full)});
                } else if (!skipped) {
                    // Seen but not examinable: listed without attributes, so its copy fails
                    // visibly instead of the file vanishing from the job.
                    result_.files.push_back(FileEntry{full, rel, 0, 0});
                }
                continue;
            }
            if (S_ISDIR(own.st_mode)) {
                // Hidden and excluded folders are entered all the same; only their own name is
                // left out, and folders are never listed. Their files are copied, so an unreadable
                // one is reported like any other: its files would otherwise vanish from the job.
                const int child = observedCall(
                    [&] { return ::openat(folder.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
                if (child < 0) {
                    const int code = errno;
                    if (!isFilesystemsOwnFolder(entry.name, atFilesystemRoot))
                        result_.unreadableFolders.push_back({rel, unreadableFolderError(code, full)});
                    continue;
                }
                // This folder is let go while the subfolder is walked, and taken back through its
                // "..", as long as that is still this folder (not moved away meanwhile).
                folder.reset();
                folder = walk(platform::UniqueFd(child), rel, full, identity);
                const auto back = folder ? folderIdentity(folder.get(), "") : std::nullopt;
                if (!back || !identity || back->device != identity->device || back->inode != identity->inode)
                    folder.reset();
                continue;
            }
            if (skipped) continue;

            struct stat target {};
            const struct stat* attributes = &own;
            if (S_ISLNK(own.st_mode)) {
                if (observedCall([&] { return ::fstatat(folder.get(), name, &target, 0); }) != 0) {
                    const int code = errno;
                    if (code == ENOENT || code == ELOOP || code == ENOTDIR) continue;  // a broken link
                    result_.files.push_back(FileEntry{full, rel, 0, 0});
                    continue;
                }
                attributes = &target;
            }
            if (!S_ISREG(attributes->st_mode)) continue;  // folders via links, pipes, devices, sockets
            result_.files.push_back(FileEntry{full, rel, static_cast<std::int64_t>(attributes->st_size),
                                              mtimeMicros(attributes)});
        }
        if (!folder) return {};
        const int above = observedCall([&] { return ::openat(folder.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
        return platform::UniqueFd(above);
    }

    const std::string& root_;
    const std::vector<std::string>& exclusions_;
    SourceListing result_;
};

bool isPermissionCode(int code) { return code == EACCES || code == EPERM; }

bool mentionsPermissionDenied(std::string_view text) {
    return unicode::lowercased(text).find("permission denied") != std::string::npos;
}

}  // namespace

bool isExcluded(std::string_view filename, const std::vector<std::string>& exclusions) {
    if (isHidden(filename)) return true;
    const std::string name = unicode::caseAndCompositionKey(filename);
    for (const auto& raw : exclusions) {
        const std::string exclusion = unicode::caseAndCompositionKey(unicode::trimmedSpaces(raw));
        if (exclusion.empty()) continue;
        if (exclusion.front() == '.') {
            if (unicode::hasCanonicalSuffix(name, exclusion)) return true;
        } else if (unicode::canonicallyEqual(name, exclusion)) {
            return true;
        }
    }
    return false;
}

std::vector<FileEntry> listAllFiles(const std::string& root, const std::vector<std::string>& exclusions) {
    return listSourceFiles(root, exclusions).files;
}

SourceListing listSourceFiles(const std::string& root, const std::vector<std::string>& exclusions) {
    return Lister(root, exclusions).run();
}

std::int64_t mtimeMicros(const struct stat* attributes) {
    if (!attributes) return 0;
    return mtimeMicros(attributes->st_mtim);
}

std::int64_t mtimeMicros(const struct timespec& modified) {
    constexpr std::int64_t perSecond = 1'000'000;
    constexpr std::int64_t maxSeconds = std::numeric_limits<std::int64_t>::max() / perSecond - 1;
    const std::int64_t seconds = modified.tv_sec;
    if (seconds > maxSeconds) return std::numeric_limits<std::int64_t>::max();
    if (seconds < -maxSeconds) return std::numeric_limits<std::int64_t>::min();
    const std::int64_t nanos = modified.tv_nsec;  // 0 … 999,999,999, also before 1970
    std::int64_t micros = seconds * perSecond + nanos / 1000;
    const std::int64_t remainder = nanos % 1000;
    // The true value is micros + remainder/1000, a non-negative fraction above `micros`.
    if (remainder > 500 || (remainder == 500 && micros >= 0)) ++micros;
    return micros;
}

bool isPermissionError(const Error& error) {
    if (error.domain() == Error::posixDomain && isPermissionCode(error.code())) return true;
    if (const auto& under = error.underlying())
        if (under->domain() == Error::posixDomain && isPermissionCode(under->code())) return true;
    return mentionsPermissionDenied(error.description());
}

bool isPermissionError(const std::error_code& error) {
    if ((error.category() == std::generic_category() || error.category() == std::system_category()) &&
        isPermissionCode(error.value()))
        return true;
    return mentionsPermissionDenied(error.message());
}

bool isPermissionError(const std::exception& error) {
    if (const auto* own = dynamic_cast<const Error*>(&error)) return isPermissionError(*own);
    if (const auto* system = dynamic_cast<const std::system_error*>(&error))
        if (isPermissionError(system->code())) return true;
    return mentionsPermissionDenied(error.what());
}

}  // namespace tallyport
