#pragma once

#include "Tallyport/core/Tokens.h"
#include "Tallyport/core/VerificationModel.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tallyport {

// The flush system calls, replaceable as a whole. Each gives 0 or the errno.
// On Linux the full sync is fsync(2) and the fallback fdatasync(2).
struct FlushPrimitives {
    std::function<int(int fd)> fullFsync;
    std::function<int(int fd)> fsync;

    static const FlushPrimitives& system();
    // ENOTSUP, EINVAL, ENOTTY: the volume does not offer the call. Folders add EBADF.
    static const std::set<int>& unsupportedCodes();
};

enum class FlushLevel { full, fsyncFallback, unsupported };
std::string_view rawValue(FlushLevel level);

// Per destination and file; each field absent until its step ran to completion.
struct DestinationDurability {
    std::optional<FlushLevel> fileFlush;
    std::optional<FlushLevel> directoryFlush;
    std::optional<bool> readBackCacheBypass;
};

struct ReadBackResult {
    std::string hash;
    bool cacheBypassed = false;
};

// Forces an open file to stable storage; never returns `unsupported` (throws instead).
FlushLevel physicalFlush(int fd, const FlushPrimitives& using_ = FlushPrimitives::system());
// Forces a folder's entries to stable storage.
FlushLevel flushDirectory(const std::string& path, const FlushPrimitives& using_ = FlushPrimitives::system());

// Drops the file's cached pages so the next read comes from the medium; 0 when the pages were
// dropped, else an errno (EOPNOTSUPP where the pages stay resident, as on tmpfs).
int dropCachedPages(int fd);

// Hashes a written copy again with the cache bypassed. A file that does not open throws
// TransferIssueError("Nu pot reciti " + path).
ReadBackResult readBackHash(const std::string& path, VerificationModel model, std::size_t chunkSize,
                            const CancelToken& cancel,
                            const std::function<int(int fd)>& setNoCache = dropCachedPages);

}  // namespace tallyport
