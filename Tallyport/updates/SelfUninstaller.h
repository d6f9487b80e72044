#pragma once

#include "Tallyport/localisation/L.h"
#include "Tallyport/updates/UpdatePrompts.h"
#include "platform/Process.h"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kivo {
class KeychainStore;
}

namespace platform {
class Settings;
}

namespace tallyport {

class StructuredLog;

// One place the application keeps the user's things. A folder that others may share (the state
// folder above the logs) is removed only when the removals before it left it empty.
struct UserDataPath {
    std::filesystem::path path;
    bool onlyWhenEmpty = false;

    bool operator==(const UserDataPath&) const = default;
};

// How a call of run ended.
enum class UninstallEnd {
    cancelled,          // the confirmation was declined: nothing changed, nothing logged
    blockedByTransfer,  // a transfer was running: the blocked alert, nothing changed
    packageRemoved,  // data removed, the package purged, the application asked to quit
    packageKept,     // data removed; the administrator prompt was dismissed or the removal failed:
                     // the alert says so and names the command that removes the package
    notPackaged,     // data removed; the program is not the package's (a build tree), so it stays
};

// Removes everything the application keeps for the user (settings, caches, logs, history,
// transfer profiles, keyring values), then the Debian package as administrator, and quits. The
// user's media, job folders and reports are never touched. Runs on the thread that calls run;
// it blocks there while the administrator prompt is open, and the prompts are called from that
// thread. Holds nothing but its setup.
class SelfUninstaller {
public:
    struct Setup {
        UpdatePrompts* prompts = nullptr;
        StructuredLog* log = nullptr;
        platform::Settings* settings = nullptr;
        const kivo::KeychainStore* keychain = nullptr;
        // Written as "~" where a failed path shows it.
        std::filesystem::path home;
        // Whether a transfer is running now: asked before the confirmation and again before
        // anything is removed. The window passes its runners' probe.
        std::function<bool()> isTransferActive = [] { return false; };
        // Whether the running program was installed by the package; only then is it removed.
        std::function<bool()> installedByPackage;
        // The elevator and the command it runs as root. Only code sets them (tests point them at a
        // stand-in and a private root), never a setting: they decide what runs as root.
        std::string elevator = "/usr/bin/pkexec";
        std::vector<std::string> removeCommand;
        // Starts the waiter that removes the settings file once this process has ended.
        std::function<void(const std::filesystem::path& settingsFile)> removeSettingsAfterExit;
        std::function<void()> quit;  // asks the application to end
    };

    // The user's settings, keyring, log and home, pkexec and "dpkg --purge" of the package, the
    // ownership asked of dpkg for this program, the waiter for this process; prompts and quit
    // come from the caller.
    static Setup standardSetup(UpdatePrompts& prompts, std::function<bool()> isTransferActive,
                               std::function<void()> quit);

    // The whole uninstall of the running application, as the settings window's button starts it.
    static UninstallEnd run(UpdatePrompts& prompts, std::function<bool()> isTransferActive, std::function<void()> quit);

    explicit SelfUninstaller(Setup setup);

    // Confirmation, the record, the removal of the user's data, the alert of what stayed, the
    // package, the alert of a package that stayed, the waiter and quit. Returns without any
    // change when the user does not confirm or a transfer runs. Its texts speak the interface
    // language of its start: clearing the settings clears the language too.
    UninstallEnd run();

    // Where the application keeps the user's things, in the order they are removed, from the XDG
    // folders of this process: the settings folder, the caches, the structured log folder, the
    // text log and its backup, the emptied log and state folders, and the data folder last.
    static std::vector<UserDataPath> dataPaths();

    // What removeUserData could not remove: the paths that were there, in the order tried, and
    // whether the keyring kept values of the service.
    struct Leftovers {
        std::vector<std::filesystem::path> paths;
        bool keyringKept = false;
        bool empty() const { return paths.empty() && !keyringKept; }
    };

    // Clears every setting (one write), removes every path of dataPaths() that is there, then
    // clears the keyring's values of the service whatever failed before. A symbolic link at a
    // path is removed itself, never followed; a path that is not absolute is left alone.
    static Leftovers removeUserData(platform::Settings& settings, const kivo::KeychainStore& keychain);
    // The failure alert's text: failedPathsText, then a line naming the keyring's service when it
    // kept values.
    static std::string leftoversText(const Leftovers& left, const std::filesystem::path& home,
                                     const std::string& keyringService, AppLanguage language = L::current());

    // The failure alert's text: the paths with every occurrence of `home` written as "~", one a line.
    static std::string failedPathsText(const std::vector<std::filesystem::path>& failed,
                                       const std::filesystem::path& home);

    // What a user types to remove the package when the application could not.
    static std::string manualRemovalCommand();

    // "/usr/bin/dpkg" "--purge" and the package's name: what the elevator runs as root.
    static std::vector<std::string> packageRemovalCommand();

    // Whether `dpkg-query --search` output names `package` as an owner of the path asked about.
    static bool searchNamesPackage(const std::string& dpkgQueryOutput, const std::string& package);
    // The program's path from the text of /proc/self/exe: a program replaced by an upgrade while it
    // runs reads "<path> (deleted)", and its path is still the package's.
    static std::filesystem::path programPath(const std::string& exeLink);
    // Asks dpkg (unprivileged) whether `package` installed the file at `path`.
    static bool isInstalledBy(const std::filesystem::path& path, const std::string& package);

    // "/bin/sh" "-c" <wait for pid, then remove the file> "sh" pid file: both travel as
    // parameters, never as part of the command text.
    static std::vector<std::string> settingsCleanupArguments(pid_t pid, const std::filesystem::path& settingsFile);
    // Starts that waiter for this process; it is never killed by us.
    static platform::DetachedLaunch removeSettingsFileAfterExit(const std::filesystem::path& settingsFile);

private:
    bool confirm(AppLanguage language);
    bool refusedForTransfer(AppLanguage language);
    UninstallEnd removePackage();

    Setup setup_;
};

}  // namespace tallyport
