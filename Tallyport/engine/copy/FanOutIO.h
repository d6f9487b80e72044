#pragma once

#include "Tallyport/engine/copy/Durability.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace tallyport {

// The input/output operations of the fan-out copier, replaceable as a whole so that tests can
// make a disk fill up, a write corrupt its bytes or a flush fail.
struct FanOutIO {
    // Appends one chunk to the file open for writing at `fd`, or throws the error (an `Error`).
    // `destinationPath` is the copy's final path, for seams that fail one destination only.
    std::function<void(int fd, std::span<const std::uint8_t> chunk, const std::string& destinationPath)> write;
    // Reads up to `buffer.size()` bytes of the source open at `fd`, filling the buffer unless the
    // file ends first; gives the count (0 at the end) or throws the error (an `Error`).
    // `sourcePath` names the source in the error.
    std::function<std::size_t(int fd, std::span<std::uint8_t> buffer, const std::string& sourcePath)> read;
    // The flush calls of the copies and their folders.
    FlushPrimitives flush;

    // Full write and read loops on the descriptor (EINTR and short transfers retried) and the
    // system's flush calls. A failed write throws posixError(errno, "Nu pot scrie " + the final
    // path), a failed read posixError(errno, "Nu pot citi " + the source path).
    static const FanOutIO& system();
};

}  // namespace tallyport
