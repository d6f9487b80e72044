#pragma once

// Files read beside a clip (a camera's XML, gyro logs, a stabiliser's project). Any name on a card
// may be a FIFO, a device or a link to one: each is looked at before it is opened, opened without
// blocking, and read only when it is a regular file.

#include "platform/Fd.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kivo::side {

// An open regular file, or nothing.
std::optional<platform::UniqueFd> open_regular(const std::string& path);

// The whole file when it is a regular file of at most `limit` bytes; a larger file, even one that
// grew while it was read, counts as missing.
std::optional<std::string> read_small(const std::string& path, std::uint64_t limit);

}  // namespace kivo::side
