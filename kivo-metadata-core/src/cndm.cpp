/*
 * Extracts a curve code and a gamut code from a clip's first "cndm" sample. The read functions
 * narrow a path to a descriptor, a movie and a sample, and parse_sample then walks that sample's
 * packets, each a 16-byte key, a length and a run of tagged items. A broken packet or item ends
 * its walk, and the codes found before it are kept.
 */
#include "kivo-metadata-core/src/cndm.h"

#include <cstring>

namespace kivo::cndm {

namespace {

constexpr std::uint8_t key_start[4] = {0x06, 0x0E, 0x2B, 0x34};

bool keyed(const std::uint8_t* p) { return std::memcmp(p, key_start, 4) == 0; }

// A 16-byte label naming a colour code: `kind` 01 for a transfer curve, 02 for a gamut.
bool is_label(const std::uint8_t* p, std::uint8_t kind) {
    return keyed(p) && p[8] == 0x0E && p[9] == 0x15 && p[10] == 0x00 && p[11] == kind;
}

}  // namespace

CanonColour parse_sample(boxes::Bytes sample) {
    CanonColour colour;
    // Every position and length below is 64-bit and compared with what is left: a BER length
    // of 0xFFFFFFFF must not wrap an end back into the sample.
    const std::uint64_t n = sample.size();
    const std::uint8_t* p = sample.data();
    if (n < 4) return colour;
    // Bytes before the first key are skipped; a sample without any key gives a result with no
    // codes.
    std::uint64_t i = 0;
    while (i + 4 <= n && !keyed(p + i)) ++i;
    if (i + 4 > n) return colour;
    while (i + 17 <= n) {
        if (!keyed(p + i) || i + 16 >= n) break;
        const std::uint8_t b = p[i + 16];
        std::uint64_t length = 0;
        std::uint64_t start = i + 17;
        if (b < 0x80) {
            length = b;
        } else {
            // From 0x80 up, the byte tells how many length bytes follow: 0x82 0x01 0x00 means two
            // bytes and a length of 256. A count of 0 or above 4 ends the walk.
            const unsigned count = b - 0x80u;
            if (count < 1 || count > 4 || i + 17 + count > n) break;
            for (unsigned k = 0; k < count; ++k) length = (length << 8) | p[i + 17 + k];
            start = i + 17 + count;
        }
        // A packet that claims more than is left is cut at the sample's end, so its complete items
        // still count.
        const std::uint64_t end = length > n - start ? n : start + length;
        for (std::uint64_t f = start; f + 4 <= end;) {
            const std::uint16_t tag = boxes::be16(p + f);
            const std::uint64_t item = boxes::be16(p + f + 2);
            if (f + 4 + item > end) break;
            if (item == 16) {
                // A later matching item replaces an earlier one.
                if (tag == 0xe211 && is_label(p + f + 4, 0x01)) colour.curve = p[f + 4 + 12];
                if (tag == 0xe212 && is_label(p + f + 4, 0x02)) colour.gamut = p[f + 4 + 12];
            }
            f += 4 + item;
        }
        i = end;
    }
    return colour;
}

std::optional<CanonColour> read(int fd) {
    const auto size = boxes::regular_size(fd);
    if (!size) return std::nullopt;
    const auto movie = boxes::read_movie(fd, *size);
    if (!movie) return std::nullopt;
    const auto sample = boxes::first_sample(*movie, "cndm", fd, *size);
    if (!sample) return std::nullopt;
    return parse_sample(*sample);
}

std::optional<CanonColour> read(const std::string& path) {
    const auto file = boxes::open_regular(path.c_str());
    if (!file) return std::nullopt;
    // The file object owns the descriptor and keeps it open until the read has returned.
    return read(file->fd.get());
}

std::optional<std::string> curve_name(std::uint8_t code) {
    switch (code) {
    case 2: return "Canon Log 2";
    case 7: return "Canon Log 3";
    default: return std::nullopt;
    }
}

std::optional<std::string> gamut_name(std::uint8_t code) {
    if (code == 2) return "Cinema Gamut";
    return std::nullopt;
}

}  // namespace kivo::cndm
