/*
 * Builds a chat link by putting the number into the address form and appending the encoded
 * message; the shorter overload passes this build's settings to the longer one.
 */
#include "Tallyport/shell/WhatsAppLink.h"

#include <cctype>

namespace tallyport::shell::WhatsAppLink {

namespace {

std::string percentEncoded(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a negative char is not valid for isalnum and would index outside the hex
    // table. The two UTF-8 bytes of "é" become %C3%A9.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> url(const std::string& addressForm, const std::string& number,
                               const std::optional<std::string>& text) {
    if (number.empty()) return std::nullopt;
    std::string address = addressForm;
    // Replaces the first "%1"; a form without one stays as it is.
    if (const auto at = address.find("%1"); at != std::string::npos) address.replace(at, 2, number);
    if (text) address += "?text=" + percentEncoded(*text);
    return address;
}

std::optional<std::string> url(const std::optional<std::string>& text) {
    return url(TP_SUPPORT_CHAT_ADDRESS, TP_SUPPORT_CHAT_NUMBER, text);
}

}  // namespace tallyport::shell::WhatsAppLink
