#pragma once

#include <cstdint>
#include <string>

namespace tallyport {

// A byte count as the platform's file-size text, in decimal units (1 KB = 1000 bytes), as the
// engine's activity lines and the windows show it. Independent of the process locale.
std::string byteCountText(std::int64_t bytes);

}  // namespace tallyport
