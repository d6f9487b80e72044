/*
 * Finds the resources folder, trying an environment override and then two places near the running
 * executable.
 */
#include "Tallyport/shell/Resources.h"

#include <cstdlib>
#include <system_error>

namespace tallyport::shell {

std::filesystem::path resourcesDir() {
    namespace fs = std::filesystem;
    if (const char* forced = std::getenv("TALLYPORT_RESOURCES"); forced && *forced) return forced;
    std::error_code error;
    // The kernel's link gives the executable's real path, even when it was started through a
    // symlink.
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) return {};
    // <prefix>/bin/tallyport or <build>/bin/tallyport: both look one level up.
    const fs::path top = exe.parent_path().parent_path();
    // For /usr/bin/tallyport the first candidate is /usr/share/tallyport.
    for (const fs::path& candidate : {top / "share" / "tallyport", top / "resources"}) {
        if (fs::is_directory(candidate, error)) return candidate;
    }
    return {};
}

}  // namespace tallyport::shell
