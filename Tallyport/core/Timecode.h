#pragma once

#include <cstdint>

namespace tallyport {

// The frame number a drop-frame timecode shows for the `count`-th frame. Drop-frame timecode skips
// frame numbers 0 and 1 (0…3 at 60 fps) at the start of each minute except every tenth; a stored
// count has no gaps, so the skipped numbers are added back. Only 30 and 60 fps drop frames: any
// other rate gives `count` itself. 64-bit throughout: the sum passes 32 bits for large counts.
constexpr std::uint64_t dropFrameNumber(std::uint64_t count, std::uint64_t fps) {
    if (fps != 30 && fps != 60) return count;
    const std::uint64_t k = fps / 30;
    const std::uint64_t dropped = 2 * k;
    const std::uint64_t tenMinutes = 600 * fps - 18 * k;
    const std::uint64_t m = count / tenMinutes;
    const std::uint64_t r = count % tenMinutes;
    std::uint64_t n = count + 18 * k * m;
    if (r > dropped) n += dropped * ((r - dropped) / (60 * fps - dropped));
    return n;
}

}  // namespace tallyport
