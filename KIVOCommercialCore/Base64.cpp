/*
 * Converts between raw bytes and base64 text in both directions. The encoder takes three bytes at
 * a time as one 24-bit group and cuts it into four 6-bit indexes into the alphabet. The decoder
 * reverses this through a lookup table built from the same alphabet at compile time, so the two
 * cannot drift apart. Decoding stops at the first defect and returns no partial output.
 */
#include "KIVOCommercialCore/Base64.h"

#include <array>
#include <cstdint>

namespace kivo {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The table has an entry for each possible byte value; -1 marks bytes outside the alphabet, which
// keeps them apart from 'A', whose value is 0.
constexpr std::array<int, 256> decodingTable() {
    std::array<int, 256> table{};
    for (auto& entry : table) entry = -1;
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    return table;
}

constexpr std::array<int, 256> sextets = decodingTable();

}  // namespace

std::string encodeBase64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Each byte goes through uint8_t first: where char is signed, a byte such as 0xFF would
        // otherwise sign-extend and overwrite the higher bytes of the group.
        const std::uint32_t group = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                                    (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
        out += alphabet[group & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t group = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t group = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // Reading the second-last character is in bounds because a non-empty text has at least four
    // characters here.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t dataChars = text.size() - padding;

    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i < dataChars; ++i) {
        const int sextet = sextets[static_cast<unsigned char>(text[i])];
        if (sextet < 0) return std::nullopt;  // "=" before the end lands here too
        // Old bits may shift out at the top, since fewer than eight are still pending. "TQ=="
        // gives 19 and 16, so 0x4D0: the upper eight bits are 0x4D ('M') and the four left over
        // are zero. "TR==" leaves a 1 there and is refused.
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(sextet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((accumulator >> bits) & 0xff);
        }
    }
    // What is left over are the pad bits of the last character: a text with any of them set
    // decodes to the same bytes as another text, so it is not the canonical one.
    if ((accumulator & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace kivo
