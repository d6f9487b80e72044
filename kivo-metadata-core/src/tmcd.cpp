/*
 * Walks a movie's tracks until one has the handler type tmcd, a non-zero frame rate and a first
 * chunk offset, then reads the four bytes there as a frame counter and formats it. The path
 * overload opens the file and hands its descriptor to the other one, where the parsing happens.
 */
#include "kivo-metadata-core/src/tmcd.h"

#include "kivo-metadata-core/src/boxes.h"
#include "Tallyport/core/Timecode.h"

#include <cstdio>
#include <cstring>

namespace kivo::tmcd {

std::string counter_to_tc(std::int64_t counter, unsigned fps, bool drop_frame) {
    std::uint64_t count = counter < 0 ? 0 : static_cast<std::uint64_t>(counter);
    if (drop_frame) count = tallyport::dropFrameNumber(count, fps);
    const auto n = static_cast<std::int64_t>(count);
    const std::int64_t f = fps;
    char text[48];
    // Hours are not wrapped at 24. At 25 fps without drop frame, counter 90061 gives 90061 / 90000
    // = 1 hour, 60 % 60 = 0 minutes, 3602 % 60 = 2 seconds and 11 frames: 01:00:02:11.
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%02lld", static_cast<long long>(n / (3600 * f)),
                  static_cast<long long>((n / (60 * f)) % 60), static_cast<long long>((n / f) % 60),
                  drop_frame ? ';' : ':', static_cast<long long>(n % f));
    return text;
}

std::optional<StartTimecode> read_start_timecode(int fd) {
    const auto size = boxes::regular_size(fd);
    if (!size) return std::nullopt;
    const auto movie = boxes::read_movie(fd, *size);
    if (!movie) return std::nullopt;
    const boxes::Bytes bytes(*movie);
    boxes::Children tracks(bytes);
    while (const auto box = tracks.next()) {
        if (!box->is("trak")) continue;
        const boxes::Bytes trak = bytes.subspan(box->start, box->end - box->start);
        const auto mdia = boxes::find(trak, "mdia");
        if (!mdia) return std::nullopt;
        const auto hdlr = boxes::find(*mdia, "hdlr");
        // The handler type follows eight other bytes, so 12 must be there before the comparison. A
        // track of another kind is skipped, whereas one without mdia ends the search.
        if (!hdlr || hdlr->size() < 12 || std::memcmp(hdlr->data() + 8, "tmcd", 4) != 0) continue;
        const auto minf = boxes::find(*mdia, "minf");
        const auto stbl = minf ? boxes::find(*minf, "stbl") : std::nullopt;
        const auto stsd = stbl ? boxes::find(*stbl, "stsd") : std::nullopt;
        if (!stsd) return std::nullopt;
        // Index 40 needs at least 41 bytes, which also covers the flags read from bytes 28 to 31.
        // A zero rate is passed over because counter_to_tc divides by it.
        if (stsd->size() < 41 || (*stsd)[40] == 0) continue;
        const std::uint8_t fps = (*stsd)[40];
        const bool drop_frame = (boxes::be32(stsd->data() + 28) & 1u) != 0;
        const auto offset = boxes::first_chunk_offset(*stbl);
        if (!offset) continue;
        const auto sample = boxes::read_at(fd, *size, *offset, 4);
        if (!sample) return std::nullopt;
        StartTimecode tc;
        tc.counter = static_cast<std::int32_t>(boxes::be32(sample->data()));
        tc.fps = fps;
        tc.drop_frame = drop_frame;
        tc.text = counter_to_tc(tc.counter, fps, drop_frame);
        return tc;
    }
    return std::nullopt;
}

std::optional<StartTimecode> read_start_timecode(const std::string& path) {
    const auto file = boxes::open_regular(path.c_str());
    if (!file) return std::nullopt;
    return read_start_timecode(file->fd.get());
}

}  // namespace kivo::tmcd
