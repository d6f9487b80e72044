#pragma once

#include <string>
#include <string_view>

namespace platform {

// The C library's text for an errno in the language `languageCode` ("ro", "en", "es") where the
// system has that language's messages and a locale of it, else the English text of errnoText:
// for what the user reads, while logs keep the English text.
std::string errnoTextIn(int code, std::string_view languageCode);

}  // namespace platform
