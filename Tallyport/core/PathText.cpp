/*
 * Cuts a path down to its last name and makes names printable, working on raw bytes so that names
 * which are not UTF-8 pass through too.
 */
#include "Tallyport/core/PathText.h"

#include "Tallyport/core/UTF8.h"

namespace tallyport {

// The loop stops at one character, so "/" survives it and is then emptied by the cut after its
// slash.
std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (const auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    return std::string(path);
}

std::string escapedControlCharacters(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    const auto escapeBytes = [](std::string& out, std::string_view bytes) {
        for (const char c : bytes) {
            const auto b = static_cast<unsigned char>(c);
            out += "\\x";
            out.push_back(digits[b >> 4]);
            out.push_back(digits[b & 0x0f]);
        }
    };
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t cp = 0;
        std::size_t length = decodeUTF8(text, at, cp);
        const bool undecodable = length == 0;
        // Stepping a single byte lets decoding resume at the next one, and keeps the loop moving.
        if (undecodable) length = 1;
        const std::string_view bytes = text.substr(at, length);
        // A C1 character takes two bytes in UTF-8, so U+0085 comes out as "\xc2\x85".
        if (undecodable || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            escapeBytes(out, bytes);
        } else {
            out.append(bytes);
        }
        at += length;
    }
    return out;
}

}  // namespace tallyport
