#pragma once

#include <string>
#include <string_view>
#include <vector>

// How paths given as byte strings are cleaned and compared, for the volume layer and for the
// checks made before a job alike.
namespace platform::paths {

// "~" or "~user" at the start expanded to that home folder (an unknown user's "~user" stays as
// written), then as resolved().
std::string canonical(const std::string& path);

// Made absolute, "." and ".." removed, links of the existing part resolved, no trailing "/"
// (except for "/" itself). A leading "~" is an ordinary name here.
std::string resolved(const std::string& path);

// The whole components of a path: "/" first when it is absolute, then each name; the empty
// names of repeated and trailing "/" are skipped.
std::vector<std::string> components(const std::string& path);

// Whether two components name the same thing.
using SameComponent = bool (*)(std::string_view, std::string_view);
bool sameBytes(std::string_view a, std::string_view b);

// Whether a is b or lies below b, by whole components compared with `same`. Byte equality is
// the kernel's own view; a caller that must treat differently composed Unicode names as one
// passes its equivalence.
bool isSameOrInside(const std::string& a, const std::string& b, SameComponent same = sameBytes);

}  // namespace platform::paths
