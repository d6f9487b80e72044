/*
 * Serves the version and build texts from macros and asks the kernel to describe the host.
 */
#include "Tallyport/core/Version.h"

#include "Tallyport/core/VersionInfo.h"

#include <sys/utsname.h>

namespace tallyport {

const std::string& productVersion() {
    static const std::string version = TP_VERSION_TEXT;
    return version;
}

const std::string& buildNumber() {
    static const std::string number = TP_BUILD_NUMBER_TEXT;
    return number;
}

std::string platformText() {
    struct utsname names {};
    // When uname fails, release and machine are left out.
    if (uname(&names) != 0) return "Linux";
    return std::string(names.sysname) + " " + names.release + " " + names.machine;
}

}  // namespace tallyport
