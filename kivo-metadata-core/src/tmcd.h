#pragma once

// The start timecode of a QuickTime or MP4 clip, read from the first sample of its timecode track.

#include <cstdint>
#include <optional>
#include <string>

namespace kivo::tmcd {

struct StartTimecode {
    std::string text;
    // The sample's signed 32-bit counter, widened: a counter with its top bit set is negative.
    std::int64_t counter = 0;
    std::uint8_t fps = 0;  // never 0
    bool drop_frame = false;
};

// Nothing when the file has no usable timecode track. Never fails loudly.
std::optional<StartTimecode> read_start_timecode(int fd);
std::optional<StartTimecode> read_start_timecode(const std::string& path);

// HH:MM:SS:FF, or HH:MM:SS;FF with drop frame; a negative counter counts as 0. fps must not be 0.
std::string counter_to_tc(std::int64_t counter, unsigned fps, bool drop_frame);

}  // namespace kivo::tmcd
