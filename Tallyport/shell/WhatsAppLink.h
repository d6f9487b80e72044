#pragma once

#include <optional>
#include <string>

namespace tallyport::shell {

// The support chat's click-to-chat link. The address form and the number are build settings.
namespace WhatsAppLink {

// The address form with "%1" replaced by `number`; with a text, the single query item "text"
// holding it percent-encoded (every byte but letters, digits and "-._~", so a "+" is never read
// as a space). None when `number` is empty.
std::optional<std::string> url(const std::string& addressForm, const std::string& number,
                               const std::optional<std::string>& text);
// The link of this build; none when it was built without a number.
std::optional<std::string> url(const std::optional<std::string>& text = std::nullopt);

}  // namespace WhatsAppLink

}  // namespace tallyport::shell
