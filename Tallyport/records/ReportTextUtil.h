#pragma once

#include <string>
#include <string_view>

namespace tallyport {

// The text with every invalid UTF-8 sequence replaced by U+FFFD (file names are bytes; the
// HTML and PDF reports need valid text).
std::string validUtf8(std::string_view text);

// The text in capitals, by Unicode's rules without a locale's tailoring ("ș" becomes "Ș").
std::string upperCased(std::string_view text);

}  // namespace tallyport
