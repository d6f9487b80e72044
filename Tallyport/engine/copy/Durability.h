#pragma once

#include "Tallyport/core/Error.h"
#include "Tallyport/core/Tokens.h"
#include "Tallyport/core/VerificationModel.h"
#include "platform/Flush.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tallyport {

// The flush ladder is the platform's, one for every file the program writes; the engine reports
// its levels and turns its failures into errors.
using FlushPrimitives = platform::FlushPrimitives;
using FlushLevel = platform::FlushLevel;
std::string_view rawValue(FlushLevel level);

// Per destination and file; each field absent until its step ran to completion.
struct DestinationDurability {
    std::optional<FlushLevel> fileFlush;
    std::optional<FlushLevel> directoryFlush;
    std::optional<bool> readBackCacheBypass;
};

struct [[nodiscard]] ReadBackResult {
    std::string hash;
    bool cacheBypassed = false;
};

// Forces an open file to stable storage; never returns `unsupported` (throws instead).
FlushLevel physicalFlush(int fd, const FlushPrimitives& using_ = FlushPrimitives::system());
// Forces a folder's entries to stable storage.
FlushLevel flushDirectory(const std::string& path, const FlushPrimitives& using_ = FlushPrimitives::system());
// The same for a folder already open: the folder flushed is the one opened, whatever its path
// names by then.
FlushLevel flushOpenDirectory(int fd, const FlushPrimitives& using_ = FlushPrimitives::system());

// The error of a file flush that failed: the fsync's text or, when the fallback failed, the
// fdatasync's ("durability.fileFlushFailed", "durability.fallbackFlushFailed"), with the errno.
Error fileFlushError(const platform::FlushResult& failed);

// Whether the filesystem of the open `fd` is one the kernel runs on a local device (ext2/3/4, xfs,
// btrfs, exFAT, FAT, f2fs, by its fstatfs type): one `syncFilesystem` there makes every file
// written on it durable, the drive's cache included, and reports a write-back error of any of
// them. FUSE, network and any other filesystem are flushed file by file.
bool flushesTogether(int fd);
// Flushes the whole filesystem of the open `fd` (syncfs); 0 or the errno.
int syncFilesystem(int fd);

// Drops the file's cached pages so the next read comes from the medium; 0 when the pages were
// dropped, else an errno (EOPNOTSUPP where the pages stay resident, as on tmpfs).
int dropCachedPages(int fd);

// Hashes a written copy again with the cache bypassed. A file that does not open throws
// TransferIssueError("Nu pot reciti " + path).
ReadBackResult readBackHash(const std::string& path, VerificationModel model, std::size_t chunkSize,
                            const CancelToken& cancel,
                            const std::function<int(int fd)>& setNoCache = dropCachedPages);
// The same for the copy `name` in the open folder `folder`, opened without following a link,
// read into `buffer` (whole reads of its size); `path` names it in the error.
ReadBackResult readBackHash(int folder, const std::string& name, const std::string& path, VerificationModel model,
                            std::span<std::uint8_t> buffer, const CancelToken& cancel,
                            const std::function<int(int fd)>& setNoCache = dropCachedPages);

}  // namespace tallyport
