#pragma once

#include <string>

namespace tallyport {

// The product's version ("0.1.0") and build number, stamped by the build.
const std::string& productVersion();
const std::string& buildNumber();
// The kernel's name, release and machine, for logs and bundles ("Linux 6.1.0 x86_64").
std::string platformText();

}  // namespace tallyport
