#pragma once

#include <string>
#include <string_view>

namespace tallyport {

// The last component of a path, trailing "/" ignored ("/a/b/" gives "b", "name" gives "name");
// "" for "/" and for "".
std::string lastPathComponent(std::string_view path);

// A name as it can be shown on a terminal or in a line of text: control characters (C0, DEL and
// C1) and bytes that are not UTF-8 become "\xNN", one per byte, so that a name can neither act on
// the terminal (an escape sequence clearing the screen) nor break the line it is shown in.
// Everything else is kept as it is.
std::string escapedControlCharacters(std::string_view text);

}  // namespace tallyport
