#include "platform/ProcessMemory.h"

#include <unistd.h>

#include <fstream>

namespace platform {

std::optional<std::uint64_t> readResidentMemory(const std::filesystem::path& statm) {
    std::ifstream in(statm);
    std::uint64_t size = 0, resident = 0;
    if (!(in >> size >> resident)) return std::nullopt;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return std::nullopt;
    return resident * static_cast<std::uint64_t>(page);
}

}  // namespace platform
