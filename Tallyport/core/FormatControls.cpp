#include "Tallyport/core/FormatControls.h"

#include "Tallyport/core/UTF8.h"

#include <cstdio>

namespace tallyport {

bool isInvisibleFormatControl(char32_t c) {
    return c == 0x00AD || c == 0x061C || c == 0x180E || c == 0x200B || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) ||
           c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

std::string withVisibleFormatControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t c = 0;
        const std::size_t length = decodeUTF8(text, at, c);
        if (length == 0) {
            out.push_back(text[at++]);
            continue;
        }
        if (isInvisibleFormatControl(c)) {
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

}  // namespace tallyport
