/*
 * Escapes text for XML or HTML in one pass, writing each decoded character as an entity, as U+FFFD
 * or as its own bytes.
 */
#include "platform/Markup.h"

#include "platform/UTF8.h"

#include <cstddef>

namespace platform {

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// The characters an XML 1.0 document may hold at all.
bool isXmlChar(char32_t cp) {
    if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
    return cp != 0xFFFE && cp != 0xFFFF;
}

// Empty means that the dialect needs no entity here, and the caller copies the character's bytes.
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
        const std::size_t length = decodeUTF8(text, at, cp);
        if (length == 0) {
            out += replacementCharacter;
            // Moving on by a single byte lets the next one be tried as a start: FF FE 61 gives two
            // U+FFFD, then "a".
            ++at;
            continue;
        }
        // A carriage return passes this test and gets its entity below; U+0001 is replaced in XML
        // but copied in HTML.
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
