/*
 * Makes the unseen characters of a name visible before people read it. shownName walks the text
 * one code point at a time and marks those that isHiddenInName picks by their Unicode properties
 * from ICU. The isolating and the multi-line forms both build on it.
 */
#include "Tallyport/core/FormatControls.h"

#include "Tallyport/core/UTF8.h"

#include <unicode/uchar.h>

#include <cstdio>

namespace tallyport {

bool isOtherSpace(char32_t c) {
    return c != U' ' && u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool isHiddenInName(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    switch (u_charType(cp)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR: return true;
        case U_SPACE_SEPARATOR: return c != U' ';
        default: break;
    }
    // Catches ignorable code points of other categories, such as U+034F, a combining mark, and
    // U+3164, a letter.
    return u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

std::string shownName(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t c = 0;
        const std::size_t length = decodeUTF8(text, at, c);
        if (length == 0) {
            // An undecodable byte is copied alone and decoding resumes at the next one, so the
            // loop always advances.
            out.push_back(text[at++]);
            continue;
        }
        if (isHiddenInName(c)) {
            char mark[16];
            std::snprintf(mark, sizeof mark, "U+%04X", static_cast<unsigned>(c));
            out += "\u27E8";
            out += mark;
            out += "\u27E9";
        } else {
            out.append(text, at, length);
        }
        at += length;
    }
    return out;
}

// The isolates go on after shownName, which would turn them into visible marks as format
// characters.
std::string isolatedName(std::string_view text) { return "\u2068" + shownName(text) + "\u2069"; }

std::string shownLines(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        // Split before shownName sees the text, or each line feed would become a U+000A mark.
        const std::size_t end = text.find('\n', start);
        out += shownName(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return out;
        out += '\n';
        start = end + 1;
    }
}

}  // namespace tallyport
