#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform {

// The resident memory of this process in bytes, from /proc/self/statm (its second field times
// the page size); no value when it cannot be read.
std::optional<std::uint64_t> readResidentMemory(const std::filesystem::path& statm = "/proc/self/statm");

}  // namespace platform
