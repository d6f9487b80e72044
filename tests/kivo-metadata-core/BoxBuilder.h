#pragma once

// QuickTime and MP4 bytes built by the tests: a box in each of its size forms, the sample tables
// the readers walk, and a whole file with its samples in "mdat" ahead of the movie.

#include "tests/support/TestSupport.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kivo::testing {

inline std::string u16be(std::uint16_t v) { return {char(v >> 8), char(v)}; }
inline std::string u32be(std::uint32_t v) { return u16be(std::uint16_t(v >> 16)) + u16be(std::uint16_t(v)); }
inline std::string u64be(std::uint64_t v) { return u32be(std::uint32_t(v >> 32)) + u32be(std::uint32_t(v)); }

// A box with a 32-bit size.
inline std::string box(const std::string& type, const std::string& payload) {
    return u32be(std::uint32_t(8 + payload.size())) + type + payload;
}
// The size-1 form: a 64-bit size after the type.
inline std::string box64(const std::string& type, const std::string& payload) {
    return u32be(1) + type + u64be(16 + payload.size()) + payload;
}
// The size-0 form: the box reaches to the end of what holds it.
inline std::string box0(const std::string& type, const std::string& payload) { return u32be(0) + type + payload; }

// A full box's version and flags, then its entries.
inline std::string stco(std::uint32_t count, std::uint32_t offset) { return box("stco", u32be(0) + u32be(count) + u32be(offset)); }
inline std::string co64(std::uint32_t count, std::uint64_t offset) { return box("co64", u32be(0) + u32be(count) + u64be(offset)); }
// The common sample size, or 0 and the first entry.
inline std::string stsz(std::uint32_t common, std::uint32_t first = 0) {
    return box("stsz", u32be(0) + u32be(common) + u32be(common == 0 ? 1 : 0) + (common == 0 ? u32be(first) : ""));
}
// A sample description of one entry of `format`, with `rest` after its 8-byte entry header.
inline std::string stsd(const std::string& format, const std::string& rest = std::string(8, '\0')) {
    return box("stsd", u32be(0) + u32be(1) + u32be(std::uint32_t(8 + rest.size())) + format + rest);
}
// A timecode description: flags (bit 0 drop frame), time scale, frame duration, number of frames.
inline std::string tmcdStsd(std::uint32_t flags, std::uint8_t frames, std::uint32_t scale = 30000,
                            std::uint32_t duration = 1001) {
    return stsd("tmcd", std::string(12, '\0') + u32be(flags) + u32be(scale) + u32be(duration) + char(frames) + '\0');
}
inline std::string hdlr(const std::string& handler) { return box("hdlr", u32be(0) + u32be(0) + handler + std::string(12, '\0')); }

// trak > mdia > (hdlr, minf > stbl > `table`).
inline std::string track(const std::string& handler, const std::string& table) {
    return box("trak", box("mdia", hdlr(handler) + box("minf", box("stbl", table))));
}

// A file: "ftyp", then "mdat" holding `media`, then what `tail` makes of the offset at which
// `media` starts (usually the "moov" box).
inline std::string mediaFile(const std::string& media, const std::function<std::string(std::uint64_t)>& tail) {
    const std::string ftyp = box("ftyp", "qt  " + u32be(0) + "qt  ");
    const std::uint64_t start = ftyp.size() + 8;
    return ftyp + box("mdat", media) + tail(start);
}

// A KLV packet of the Canon sample, with a one-byte BER length.
inline std::string cndmLabel(std::uint8_t kind, std::uint8_t code) {
    return std::string("\x06\x0E\x2B\x34", 4) + std::string(4, '\x01') + "\x0E\x15" + '\0' + char(kind) + char(code) +
           std::string(3, '\0');
}
inline std::string cndmItem(std::uint16_t tag, const std::string& value) {
    return u16be(tag) + u16be(std::uint16_t(value.size())) + value;
}
inline std::string cndmPacket(const std::string& items) {
    return std::string("\x06\x0E\x2B\x34", 4) + std::string(12, '\x02') + char(items.size()) + items;
}

// With KIVO_CORPUS_OUT set, each case built by a test is also written to
// $KIVO_CORPUS_OUT/<target>/<name>: how the fuzz corpus of the readers was seeded.
inline void seedCorpus(const std::string& target, const std::string& name, const std::string& bytes) {
    const char* out = std::getenv("KIVO_CORPUS_OUT");
    if (!out) return;
    const std::filesystem::path folder = std::filesystem::path(out) / target;
    std::filesystem::create_directories(folder);
    std::string file = name;
    for (char& c : file)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    testsupport::writeFile(folder / file, bytes);
}

}  // namespace kivo::testing
