#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

namespace platform {

struct WholeFileOptions {
    // A larger file is unreadable (EFBIG); one that grows while it is read is read no further.
    std::uint64_t maxBytes = std::numeric_limits<std::uint64_t>::max();
    // False: a link at the path is not followed (ELOOP: unreadable).
    bool followLinks = true;
};

// What reading a whole file gave.
struct [[nodiscard]] WholeFile {
    enum class Status { read, absent, unreadable };
    Status status = Status::absent;
    std::string bytes;  // the content when read
    int error = 0;      // unreadable: the errno (EFBIG too large, EINVAL not a regular file)

    bool wasRead() const { return status == Status::read; }
};

// Reads a whole regular file. Nothing at the path (ENOENT) is `absent`; anything else that stops
// the reading is `unreadable`, a folder, a FIFO or a device included: it is opened with O_NONBLOCK
// and O_NOCTTY and judged by fstat before a byte is read, so a FIFO planted there does not hang
// the reader, a terminal does not become the controlling one and a device is not read without end.
WholeFile readWholeFile(const std::filesystem::path& path, const WholeFileOptions& options = {});
// The same for `name` in the open folder `folder`, whatever the folder's path leads to by then.
WholeFile readWholeFileAt(int folder, const std::string& name, const WholeFileOptions& options = {});

}  // namespace platform
