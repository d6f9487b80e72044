#include "platform/Markup.h"

#include <cstddef>

namespace platform {

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// The length (1 to 4) of the well-formed UTF-8 sequence at `at` and its code point; 0 for bytes
// that are not one (overlong forms, surrogates, values above U+10FFFF, cut-off sequences).
std::size_t decodeSequence(std::string_view text, std::size_t at, char32_t& codePoint) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    std::size_t length;
    char32_t value;
    char32_t smallest;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
        smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
        smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
        smallest = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) return 0;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    codePoint = value;
    return length;
}

// The characters an XML 1.0 document may hold at all.
bool isXmlChar(char32_t cp) {
    if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
    return cp != 0xFFFE && cp != 0xFFFF;
}

std::string_view entityFor(char32_t cp, MarkupDialect dialect) {
    switch (cp) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '"': return "&quot;";
        case '\'': return dialect == MarkupDialect::xml ? "&apos;" : "";
        case '\r': return dialect == MarkupDialect::xml ? "&#13;" : "";
        default: return "";
    }
}

}  // namespace

std::string escapeMarkup(std::string_view text, MarkupDialect dialect) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t cp = 0;
        const std::size_t length = decodeSequence(text, at, cp);
        if (length == 0) {
            out += replacementCharacter;
            ++at;
            continue;
        }
        if (dialect == MarkupDialect::xml && !isXmlChar(cp)) {
            out += replacementCharacter;
        } else if (const std::string_view entity = entityFor(cp, dialect); !entity.empty()) {
            out += entity;
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

}  // namespace platform
