#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Paths and outside texts are bytes; these helpers make them valid UTF-8 where a format demands
// it (XML, JSON, HTML, PDF). Every invalid byte becomes one U+FFFD, so the same bytes always give
// the same text.

// The length (1 to 4) of the well-formed UTF-8 sequence at `at`, with its code point in
// `codePoint`; 0 when the bytes there are not one (overlong forms, surrogates, values above
// U+10FFFF and cut-off sequences included).
std::size_t decodeUTF8(std::string_view text, std::size_t at, char32_t& codePoint);

// Appends the UTF-8 form of a code point.
void appendUTF8(std::string& out, char32_t codePoint);

// The text with every byte that does not begin a well-formed sequence replaced by U+FFFD.
std::string replacingInvalidUTF8(std::string_view bytes);

}  // namespace platform
