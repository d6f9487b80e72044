#pragma once

#include "Tallyport/core/Tokens.h"
#include "Tallyport/core/VerificationModel.h"
#include "Tallyport/engine/copy/Durability.h"
#include "platform/Fd.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace tallyport {

// Every call the fan-out copier makes on a disk, replaceable as a whole so that tests can make a
// disk fill up, a write corrupt its bytes, a flush fail or any one call hold as on a disk that
// stopped answering. The copier brackets each of them with its disk's watch.
struct FanOutIO {
    // Appends one chunk (or a step of at most 8 MiB of a larger one) to the file open for writing at
    // `fd`, or throws the error (an `Error`). `destinationPath` is the copy's final path, for seams
    // that fail one destination only.
    std::function<void(int fd, std::span<const std::uint8_t> chunk, const std::string& destinationPath)> write;
    // Reads up to `buffer.size()` bytes of the source open at `fd`, filling the buffer unless the
    // file ends first; gives the count (0 at the end) or throws the error (an `Error`).
    // `sourcePath` names the source in the error.
    std::function<std::size_t(int fd, std::span<std::uint8_t> buffer, const std::string& sourcePath)> read;
    // The flush calls of the copies and their folders.
    FlushPrimitives flush;
    // Creates `name` in the open folder `folder` as a new file for writing, never through a link
    // and never over a name that exists (O_CREAT|O_EXCL|O_NOFOLLOW): the descriptor, or the errno.
    std::function<platform::FdResult(int folder, const std::string& name)> create;
    // Removes the name `name` from the open folder `folder`; 0 or the errno.
    std::function<int(int folder, const std::string& name)> remove;
    // Opens the folder `path`, for a copy handed no folder of its own (its temporary, the move
    // into place and the folder's flush then go through it): the descriptor, or the errno.
    std::function<platform::FdResult(const std::string& path)> openFolder;
    // What `name` in the open folder `folder` is, not following a link; 0 or the errno.
    std::function<int(int folder, const std::string& name, struct stat& st)> statAt;
    // Renames `from` to `to`, both in the open folder `folder`, never over a name that exists
    // (EEXIST then, also where the disk takes `to` as the name of another entry, as a disk that
    // ignores case does); 0 or the errno.
    std::function<int(int folder, const std::string& from, const std::string& to)> renameAt;
    // Renames `from` to `to` in the open folder `folder`, replacing what `to` names; 0 or the errno.
    // Only for a name found to hold the copy's own earlier copy.
    std::function<int(int folder, const std::string& from, const std::string& to)> replaceAt;
    // Hashes the written copy `name` in the open folder `folder` again with the cache bypassed (as
    // `readBackHash`), reading into `buffer` (lent by the job's chunk buffers); `path` names it in
    // the error.
    std::function<ReadBackResult(int folder, const std::string& name, const std::string& path, VerificationModel model,
                                 std::span<std::uint8_t> buffer, const CancelToken& cancel)>
        readBack;
    // Whether the copies written in the open folder `folder` are made durable together, by one
    // `syncFilesystem` per commit group, rather than each flushed by its writer (`flushesTogether`
    // of Durability.h). Asked once per folder held.
    std::function<bool(int folder)> flushesTogether;
    // Flushes the whole filesystem of the open `fd` (syncfs); 0 or the errno. Any error makes every
    // copy of the group flushed on its own.
    std::function<int(int fd)> syncFilesystem;

    // Full write and read loops on the descriptor (EINTR and short transfers retried) and the
    // system's calls. A failed write throws posixError(errno, "Nu pot scrie " + the final path), a
    // failed read posixError(errno, "Nu pot citi " + the source path).
    static const FanOutIO& system();
};

}  // namespace tallyport
