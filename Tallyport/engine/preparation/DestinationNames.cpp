/*
 * Judges a job's folder name, folders and files against what each destination's filesystem can
 * hold. A destination's mount type and its longest name from statvfs become one NameLimits; the
 * file list is then walked under it, each path component checked by nameFault and each file's size
 * against the limit. Findings become one refusal per destination, which listedNames shortens to a
 * line of text. The disk is asked only for the volume and statvfs; the judging itself works on
 * strings and sizes alone.
 */
#include "Tallyport/engine/preparation/DestinationNames.h"

#include "Tallyport/core/UTF8.h"
#include "Tallyport/engine/preparation/ComponentTree.h"
#include "platform/Fd.h"
#include "platform/Volumes.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tallyport {

namespace {

// FAT's size field is 32 bits wide.
constexpr std::int64_t fatLargestFile = 4LL * 1024 * 1024 * 1024 - 1;

// Compares whole names and minds case, so a driver prefix must be cut off before the call.
bool isOneOf(std::string_view type, std::initializer_list<std::string_view> names) {
    for (const auto name : names)
        if (type == name) return true;
    return false;
}

}  // namespace

NameLimits NameLimits::forFilesystem(std::string_view type, std::optional<std::size_t> longestName) {
    NameLimits limits;
    limits.filesystem = std::string(type);
    limits.longestName = longestName;
    // A FUSE mount's type is "fuse.<driver>" or "fuseblk.<driver>" where its driver names itself.
    std::string_view driver = type;
    // "fuseblk.ntfs-3g" becomes "ntfs-3g" and "fuse.exfat" becomes "exfat". A bare "fuseblk" has
    // no dot, matches neither prefix and stays whole, which is why it is listed below as a driver
    // of its own.
    for (const std::string_view prefix : {"fuseblk.", "fuse."}) {
        if (type.substr(0, prefix.size()) == prefix) {
            driver = type.substr(prefix.size());
            break;
        }
    }
    // Only the FAT group gets a size limit. A type in neither group, such as "ext4" or an empty
    // one, is left with the longest name as its only possible limit.
    if (isOneOf(driver, {"vfat", "msdos", "fat", "fusefat"})) {
        limits.windowsNames = true;
        limits.largestFile = fatLargestFile;
    } else if (isOneOf(driver, {"exfat", "exfat-fuse", "ntfs", "ntfs3", "ntfs-3g", "lowntfs-3g", "fuseblk"})) {
        limits.windowsNames = true;
    }
    return limits;
}

std::string_view rawValue(NameFault fault) {
    switch (fault) {
        case NameFault::forbiddenCharacter: return "forbiddenCharacter";
        case NameFault::endsInDotOrSpace: return "endsInDotOrSpace";
        case NameFault::fileTooLarge: return "fileTooLarge";
        case NameFault::notUtf8: return "notUtf8";
        case NameFault::nameTooLong: return "nameTooLong";
    }
    // Reached only by a value outside the enumeration.
    return {};
}

// Tells the first fault found, so the order of the tests decides: "a:b." is a forbidden character,
// not a final dot. Length is tested before the Windows rules because it applies to every
// filesystem.
std::optional<NameFault> nameFault(std::string_view name, const NameLimits& limits) {
    if (name.empty()) return std::nullopt;
    // A copy's own temporary name is shortened where it would be too long; the name itself cannot be.
    if (limits.longestName && name.size() > *limits.longestName) return NameFault::nameTooLong;
    if (!limits.windowsNames) return std::nullopt;
    for (const char c : name) {
        // Where plain char is signed, bytes from 0x80 up are negative and would pass for control
        // characters without this cast, refusing every accented name.
        const auto byte = static_cast<unsigned char>(c);
        // Bytes of multi-byte UTF-8 are all 0x80 or above, so a byte test finds only ASCII.
        if (byte < 0x20 || std::string_view(":?*<>|\"\\").find(c) != std::string_view::npos)
            return NameFault::forbiddenCharacter;
    }
    if (!unicode::isValidUtf8(name)) return NameFault::notUtf8;
    if (name.back() == '.' || name.back() == ' ') return NameFault::endsInDotOrSpace;
    return std::nullopt;
}

std::vector<UnholdableName> unholdableNames(const std::vector<FileEntry>& files, const std::string& folderName,
                                            const NameLimits& limits) {
    std::vector<UnholdableName> names;
    if (!limits.limitsAnything()) return names;
    // A fault in the job folder's name does not end the judging: the folders and files below it
    // are still listed, unlike those below a faulty folder inside the job.
    if (const auto fault = nameFault(folderName, limits)) names.push_back({folderName + "/", *fault});
    // The folders judged: whether each is at fault, nothing while it is not judged.
    ComponentTree<std::optional<bool>> folders;
    for (const FileEntry& file : files) {
        const std::string& path = file.relPath;
        bool folderAtFault = false;
        std::size_t folder = ComponentTree<std::optional<bool>>::root;
        // Visits the folders of the path from the top down, leaving the last component for after
        // the loop: "A/B/c.mov" gives "A", then "B".
        for (std::size_t start = 0, slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
            const std::string_view name = std::string_view(path).substr(start, slash - start);
            folder = folders.child(folder, name);
            // With "a:/1.mov" and "a:/2.mov", the first file records "a:/" and the second finds it
            // already judged at fault, so it is skipped without a second entry.
            if (const std::optional<bool> judged = folders.at(folder)) {
                folderAtFault = *judged;
                if (folderAtFault) break;
                continue;
            }
            const auto fault = nameFault(name, limits);
            folders.at(folder) = fault.has_value();
            if (fault) {
                names.push_back({path.substr(0, slash + 1), *fault});
                folderAtFault = true;
                break;
            }
        }
        if (folderAtFault) continue;
        const auto lastSlash = path.rfind('/');
        const std::string_view own = lastSlash == std::string::npos ? std::string_view(path)
                                                                    : std::string_view(path).substr(lastSlash + 1);
        // A file is listed once at most: one with a faulty name is not also reported for its size.
        // On FAT, 4294967295 bytes still fit and one byte more does not.
        if (const auto fault = nameFault(own, limits)) {
            names.push_back({path, *fault});
        } else if (limits.largestFile && file.size > *limits.largestFile) {
            names.push_back({path, NameFault::fileTooLarge});
        }
    }
    return names;
}

std::vector<DestinationNameRefusal> unholdableNamesByDestination(const std::vector<std::string>& destinations,
                                                                 const std::vector<FileEntry>& files,
                                                                 const std::string& folderName,
                                                                 const platform::Volumes& volumes) {
    std::vector<DestinationNameRefusal> refusals;
    for (const std::string& destination : destinations) {
        // Each look is one call of the thread's disk, for whoever watches it.
        const auto volume = [&] {
            // The lambda ends the bracket as soon as the look returns, so the judging below is not
            // counted as a call of the disk.
            const platform::DiskCall call;
            return volumes.volumeOf(destination);
        }();
        struct statvfs fs {};
        std::optional<std::size_t> longestName;
        const int looked = [&] {
            const platform::DiskCall call;
            return ::statvfs(destination.c_str(), &fs);
        }();
        // A reported limit of 0 is taken as unknown; used as a limit, it would make every name too
        // long.
        if (looked == 0 && fs.f_namemax > 0) longestName = fs.f_namemax;
        // With neither answer there is nothing to judge by, so the destination is not refused
        // here.
        if (!volume && !longestName) continue;
        const NameLimits limits = NameLimits::forFilesystem(volume ? volume->mount.fsType : "", longestName);
        auto names = unholdableNames(files, folderName, limits);
        if (!names.empty()) refusals.push_back({destination, limits.filesystem, std::move(names)});
    }
    return refusals;
}

std::pair<std::string, std::size_t> listedNames(const DestinationNameRefusal& refusal, std::size_t shown) {
    std::string text;
    const std::size_t count = std::min(shown, refusal.names.size());
    for (std::size_t i = 0; i < count; ++i) text += (i == 0 ? "" : ", ") + refusal.names[i].path;
    // The count is clamped to the names there are, so this unsigned difference cannot wrap: five
    // names with `shown` 3 leave 2, with `shown` 8 leave 0.
    return {text, refusal.names.size() - count};
}

}  // namespace tallyport
