#pragma once

#include <string>
#include <string_view>

namespace platform {

// The markup a text is put into.
enum class MarkupDialect {
    // XML 1.0 content and attribute values (the MHL; the desktop notice, whose body is markup):
    // & < > " ' as entities, a carriage return as "&#13;" (a reader would turn a raw one into a
    // line feed), and characters XML cannot carry at all as U+FFFD.
    xml,
    // HTML content and double-quoted attributes (the delivery report): & < > and the double
    // quote; the apostrophe stays, and so does every other character.
    html,
};

// The one markup escaper. Texts are bytes (file names, fields the user typed), markup must be
// valid UTF-8: every byte that does not begin a well-formed UTF-8 sequence becomes one U+FFFD, so
// the same bytes always give the same text. It lives here, the lowest layer, because the desktop
// notice is written here too.
std::string escapeMarkup(std::string_view text, MarkupDialect dialect);

}  // namespace platform
