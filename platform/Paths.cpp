/*
 * Finds the user's home, names and application folders from the environment and the password
 * database. The folder functions take their base from xdgBase(), which falls back to a folder
 * under home(), which in turn falls back to passwdHome(). Paths are only composed here; no folder
 * is created or checked.
 */
#include "platform/Paths.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace platform::paths {

namespace {

// getpwuid_r into a buffer that grows until the entry fits.
template <class F>
auto withPasswdEntry(F&& use) -> decltype(use(static_cast<const passwd*>(nullptr))) {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no limit to suggest, hence the fixed starting size.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // From 4096 bytes, eight doublings reach the 1 MiB cap; an ERANGE there ends the loop and
        // is passed on as no entry.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // The entry's strings point into buffer, which dies on return, so the callback must give
        // back an owning copy, as the path and string return types below do.
        return use(rc == 0 ? found : nullptr);
    }
}

// An XDG variable counts only when it holds an absolute path (as the base-directory rules say).
std::filesystem::path xdgBase(const char* variable, const char* fallbackUnderHome) {
    const char* value = std::getenv(variable);
    if (value && value[0] == '/') return value;
    return home() / fallbackUnderHome;
}

}  // namespace

std::filesystem::path passwdHome() {
    return withPasswdEntry([](const passwd* entry) -> std::filesystem::path {
        return entry && entry->pw_dir ? entry->pw_dir : "";
    });
}

std::string userName() {
    return withPasswdEntry([](const passwd* entry) -> std::string {
        return entry && entry->pw_name ? entry->pw_name : "";
    });
}

std::string passwdComment() {
    return withPasswdEntry([](const passwd* entry) -> std::string {
        return entry && entry->pw_gecos ? entry->pw_gecos : "";
    });
}

std::filesystem::path home() {
    const char* value = std::getenv("HOME");
    // Unlike in xdgBase(), a relative value is accepted.
    if (value && *value) return value;
    return passwdHome();
}

std::filesystem::path configDir() { return xdgBase("XDG_CONFIG_HOME", ".config") / "Tallyport"; }

std::filesystem::path settingsFile() { return configDir() / "settings.json"; }

std::filesystem::path dataDir() { return xdgBase("XDG_DATA_HOME", ".local/share") / "Tallyport"; }

std::filesystem::path logsDir() {
    return xdgBase("XDG_STATE_HOME", ".local/state") / "Tallyport" / "Logs";
}

// logsDir() already holds one "Tallyport", so the default ends in
// "Tallyport/Logs/Tallyport/Exports".
std::filesystem::path diagnosticExportsDir() { return logsDir() / "Tallyport" / "Exports"; }

std::filesystem::path cacheDir() { return xdgBase("XDG_CACHE_HOME", ".cache") / "Tallyport"; }

}  // namespace platform::paths
