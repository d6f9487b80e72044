/*
 * Replaces invalid UTF-8 before ICU sees the text, then capitalises the whole string at once, so
 * the result can be longer than the input ("ß" becomes "SS").
 */
#include "Tallyport/records/ReportTextUtil.h"

#include "Tallyport/core/UTF8.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tallyport {

std::string upperCased(std::string_view text) {
    const std::string valid = replacingInvalidUTF8(text);
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
    unicode.toUpper(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

}  // namespace tallyport
