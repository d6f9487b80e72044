#pragma once

#include <string>
#include <string_view>

namespace tallyport {

// The last component of a path, trailing "/" ignored ("/a/b/" gives "b", "name" gives "name");
// "" for "/" and for "".
std::string lastPathComponent(std::string_view path);

}  // namespace tallyport
