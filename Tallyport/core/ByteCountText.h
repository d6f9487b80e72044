#pragma once

#include <cstdint>
#include <string>

namespace tallyport {

// A byte count as the platform's file-size text, in decimal units (1 KB = 1000 bytes), as the
// engine's activity lines and the windows show it. Independent of the process locale.
// The form is the desktop file style: "Zero KB", "1 byte", "999 bytes", then KB in whole
// numbers, MB to one decimal and GB, TB, PB, EB to two, rounded half up, trailing zeros dropped
// ("1 KB", "1.5 MB", "12.35 GB"); a value that rounds to 1000 of a unit takes the next unit
// ("1 MB", never "1000 KB"). A negative count is the same text after "-".
std::string byteCountText(std::int64_t bytes);

// The decimal digits of an unsigned 128-bit integer, independent of the locale.
std::string decimalText(unsigned __int128 value);

}  // namespace tallyport
