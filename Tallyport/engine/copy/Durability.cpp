#include "Tallyport/engine/copy/Durability.h"

#include "Tallyport/core/Error.h"
#include "Tallyport/engine/copy/ChunkedHashing.h"
#include "Tallyport/localisation/L.h"
#include "platform/Fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace tallyport {

std::string_view rawValue(FlushLevel level) {
    switch (level) {
        case FlushLevel::full: return "full";
        case FlushLevel::fsyncFallback: return "fsyncFallback";
        case FlushLevel::unsupported: return "unsupported";
    }
    return {};
}

Error fileFlushError(const platform::FlushResult& failed) {
    // A file is never accepted unflushed: whatever stops the fallback is an error. The text goes
    // into the CSV and the log, which are Romanian whatever the interface speaks.
    return posixError(failed.error, L::t(failed.failedStep == platform::FlushStep::fallback
                                             ? "durability.fallbackFlushFailed"
                                             : "durability.fileFlushFailed",
                                         AppLanguage::ro));
}

FlushLevel physicalFlush(int fd, const FlushPrimitives& using_) {
    const platform::FlushResult flushed = platform::flushFile(fd, using_);
    if (!flushed.ok()) throw fileFlushError(flushed);
    return *flushed.level;
}

namespace {

FlushLevel levelOrThrow(const platform::FlushResult& flushed) {
    if (flushed.ok()) return *flushed.level;
    switch (flushed.failedStep) {
        case platform::FlushStep::open: throw posixError(flushed.error, "Nu pot deschide folderul pentru flush");
        case platform::FlushStep::full:
            throw posixError(flushed.error, L::t("durability.folderFlushFailed", AppLanguage::ro));
        case platform::FlushStep::fallback: break;
    }
    throw posixError(flushed.error, L::t("durability.folderFallbackFlushFailed", AppLanguage::ro));
}

}  // namespace

FlushLevel flushDirectory(const std::string& path, const FlushPrimitives& using_) {
    return levelOrThrow(platform::flushFolder(path, using_));
}

FlushLevel flushOpenDirectory(int fd, const FlushPrimitives& using_) {
    return levelOrThrow(platform::flushOpenFolder(fd, using_));
}

bool flushesTogether(int fd) {
    struct statfs info {};
    int rc = 0;
    do {
        rc = ::fstatfs(fd, &info);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return false;
    // The kernel's own magic numbers (linux/magic.h; exFAT's is missing from older headers). The
    // type is the filesystem's, never its name in the mount table: a FUSE driver for exFAT is FUSE.
    constexpr unsigned long ext = 0xEF53;  // ext2, ext3, ext4
    constexpr unsigned long xfs = 0x58465342;
    constexpr unsigned long btrfs = 0x9123683E;
    constexpr unsigned long exfat = 0x2011BAB0;
    constexpr unsigned long fat = 0x4D44;  // vfat and msdos
    constexpr unsigned long f2fs = 0xF2F52010;
    switch (static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFUL) {
        case ext:
        case xfs:
        case btrfs:
        case exfat:
        case fat:
        case f2fs: return true;
        default: return false;
    }
}

int syncFilesystem(int fd) { return ::syncfs(fd) == 0 ? 0 : errno; }

int dropCachedPages(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return errno;
    if (!S_ISREG(info.st_mode)) return EOPNOTSUPP;
    if (const int code = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); code != 0) return code;
    if (info.st_size == 0) return 0;

    // posix_fadvise succeeds even where it can do nothing (tmpfs keeps its pages, dirty pages
    // stay until written back), so ask the kernel which pages are still resident. The window
    // bounds the residency vector for very large files.
    const auto pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t window = std::size_t{256} << 20;
    const auto size = static_cast<std::size_t>(info.st_size);
    std::vector<unsigned char> resident;
    for (std::size_t offset = 0; offset < size; offset += window) {
        const std::size_t length = std::min(window, size - offset);
        void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
        if (map == MAP_FAILED) return errno;
        resident.assign((length + pageSize - 1) / pageSize, 0);
        const int rc = ::mincore(map, length, resident.data());
        const int code = rc == 0 ? 0 : errno;
        ::munmap(map, length);
        if (code != 0) return code;
        if (std::any_of(resident.begin(), resident.end(), [](unsigned char v) { return (v & 1) != 0; }))
            return EOPNOTSUPP;
    }
    return 0;
}

namespace {

// `buffer`: where the copy is read; none: a buffer of the call's own, of `chunkSize` bytes or the
// file's size.
ReadBackResult readBackOpened(platform::UniqueFd fd, const std::string& path, VerificationModel model,
                              std::size_t chunkSize, std::span<std::uint8_t> buffer, const CancelToken& cancel,
                              const std::function<int(int fd)>& setNoCache) {
    if (!fd) throw TransferIssueError("Nu pot reciti " + path);
    ReadBackResult result;
    {
        // Dropping the cached pages may write dirty ones back first: a call of the disk.
        const platform::DiskCall call;
        result.cacheBypassed = setNoCache(fd.get()) == 0;
    }
    const std::string readErrorText = "Nu pot reciti " + path;
    result.hash = buffer.empty() ? hashDescriptor(fd.get(), model, cancel, chunkSize, readErrorText)
                                 : hashDescriptor(fd.get(), model, cancel, buffer, readErrorText);
    return result;
}

}  // namespace

ReadBackResult readBackHash(const std::string& path, VerificationModel model, std::size_t chunkSize,
                            const CancelToken& cancel, const std::function<int(int fd)>& setNoCache) {
    return readBackOpened(platform::UniqueFd(platform::openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC)), path, model,
                          chunkSize, {}, cancel, setNoCache);
}

ReadBackResult readBackHash(int folder, const std::string& name, const std::string& path, VerificationModel model,
                            std::span<std::uint8_t> buffer, const CancelToken& cancel,
                            const std::function<int(int fd)>& setNoCache) {
    // A zero-byte read would look like the end of the file and give the empty input's hash.
    if (buffer.empty()) throw std::invalid_argument("chunk size must be at least one byte");
    int fd = -1;
    {
        const platform::DiskCall call;
        do {
            fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
    }
    return readBackOpened(platform::UniqueFd(fd), path, model, buffer.size(), buffer, cancel, setNoCache);
}

}  // namespace tallyport
