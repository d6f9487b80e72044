#pragma once

#include <string>
#include <string_view>

namespace tallyport {

// The text in capitals, by Unicode's rules without a locale's tailoring ("ș" becomes "Ș").
std::string upperCased(std::string_view text);

}  // namespace tallyport
