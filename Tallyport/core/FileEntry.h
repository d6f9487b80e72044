#pragma once

#include <cstdint>
#include <string>

namespace tallyport {

// One listed source file. Paths are byte strings: a name that is not valid UTF-8 is kept as it is.
struct FileEntry {
    std::string fullPath;  // the source root joined with relPath; links not resolved
    std::string relPath;   // relative to the source root, "/"-separated; its path in the job folder
    std::int64_t size = 0;
    std::int64_t mtimeMicros = 0;  // microseconds since 1970 UTC; 0 when unknown
};

}  // namespace tallyport
