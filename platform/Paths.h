#pragma once

#include <filesystem>
#include <string>

// Where every file of the application lives on Linux (XDG base folders). Each call reads the
// environment again, so tests that point HOME and XDG_* elsewhere are honoured.
namespace platform::paths {

// $HOME, else the home folder of the password database.
std::filesystem::path home();
// The home folder as the password database gives it ("" when it has no entry).
std::filesystem::path passwdHome();
// The user's login name from the password database ("" when it has no entry); $USER may be unset.
std::string userName();
// The comment (GECOS) field of the user's password-database entry ("" when it has no entry).
std::string passwdComment();

// $XDG_CONFIG_HOME/Tallyport (default ~/.config/Tallyport).
std::filesystem::path configDir();
// $XDG_CONFIG_HOME/Tallyport/settings.json.
std::filesystem::path settingsFile();
// $XDG_DATA_HOME/Tallyport (default ~/.local/share/Tallyport): history, transfer profiles.
std::filesystem::path dataDir();
// $XDG_STATE_HOME/Tallyport/Logs (default ~/.local/state/Tallyport/Logs). The structured log
// lives in its folder "Tallyport", the text log is "Tallyport.log" in it.
std::filesystem::path logsDir();
// The folder "Tallyport/Exports" in logsDir(), beside the structured log: where diagnostic
// bundles are written.
std::filesystem::path diagnosticExportsDir();
// $XDG_CACHE_HOME/Tallyport (default ~/.cache/Tallyport).
std::filesystem::path cacheDir();

}  // namespace platform::paths
