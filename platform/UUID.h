#pragma once

#include <string>

namespace platform {

// A fresh random (version 4) UUID in upper-case hexadecimal, 36 characters with its hyphens.
std::string newUUIDText();

}  // namespace platform
