#include "Tallyport/updates/SelfUninstaller.h"

#include "KIVOCommercialPlatform/KeychainStore.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/records/StructuredLog.h"
#include "Tallyport/updates/CommercialConfig.h"
#include "platform/Paths.h"
#include "platform/Settings.h"

#include <unistd.h>

#include <sstream>
#include <string_view>
#include <system_error>

namespace tallyport {

namespace fs = std::filesystem;

namespace {

// Removes what is at `entry.path`; false when something was there and is still there in part.
bool removeEntry(const UserDataPath& entry) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(entry.path, error);
    if (status.type() == fs::file_type::not_found) return true;
    // Unreadable (a folder above refuses us): whatever is there stays, so it counts as kept.
    if (error) return false;
    if (entry.onlyWhenEmpty) {
        if (status.type() != fs::file_type::directory || !fs::is_empty(entry.path, error) || error) return true;
        return fs::remove(entry.path, error) && !error;
    }
    // remove_all takes a link away itself and never walks into where it points.
    fs::remove_all(entry.path, error);
    return !error;
}

}  // namespace

SelfUninstaller::Setup SelfUninstaller::standardSetup(UpdatePrompts& prompts, std::function<bool()> isTransferActive,
                                                     std::function<void()> quit) {
    Setup setup;
    setup.prompts = &prompts;
    setup.isTransferActive = std::move(isTransferActive);
    setup.log = &StructuredLog::shared();
    setup.settings = &platform::Settings::shared();
    setup.keychain = &CommercialConfig::keychain();
    setup.home = platform::paths::home();
    setup.installedByPackage = [] {
        std::error_code error;
        const fs::path self = fs::read_symlink("/proc/self/exe", error);
        return !error && isInstalledBy(programPath(self.string()), std::string(CommercialConfig::packageName));
    };
    setup.removeCommand = packageRemovalCommand();
    setup.removeSettingsAfterExit = [](const fs::path& file) { (void)removeSettingsFileAfterExit(file); };
    setup.quit = std::move(quit);
    return setup;
}

UninstallEnd SelfUninstaller::run(UpdatePrompts& prompts, std::function<bool()> isTransferActive,
                                  std::function<void()> quit) {
    return SelfUninstaller(standardSetup(prompts, std::move(isTransferActive), std::move(quit))).run();
}

SelfUninstaller::SelfUninstaller(Setup setup) : setup_(std::move(setup)) {}

bool SelfUninstaller::confirm(AppLanguage language) {
    // Deleting everything is never what Return does: Cancel is the default.
    const UpdateAlert alert{UpdateAlert::Style::warning, L::t("uninstall.title", language),
                            L::t("uninstall.detail", language),
                            {L::t("uninstall.deleteAll", language), L::t("uninstall.cancel", language)}, 1};
    return setup_.prompts->runAlert(alert) == 0;
}

bool SelfUninstaller::refusedForTransfer(AppLanguage language) {
    // The job would write its history and logs again after they were removed, and the package's
    // removal would take the program from under it.
    if (!setup_.isTransferActive || !setup_.isTransferActive()) return false;
    setup_.prompts->runAlert({UpdateAlert::Style::informational, L::t("update.blockedByTransfer.title", language),
                              L::t("uninstall.blockedByTransfer", language), {"OK"}});
    return true;
}

UninstallEnd SelfUninstaller::run() {
    const AppLanguage language = L::current();
    if (refusedForTransfer(language)) return UninstallEnd::blockedByTransfer;
    if (!confirm(language)) return UninstallEnd::cancelled;
    // A job may have started while the question was open (a card's automatic start).
    if (refusedForTransfer(language)) return UninstallEnd::blockedByTransfer;
    setup_.log->log(LogLevel::info, "app", "app.uninstall", "Dezinstalare");
    // On disk before its folder goes; nothing is logged from here on, since a record still
    // queued would make the log folder again once it has been removed.
    setup_.log->flush();

    const Leftovers left = removeUserData(*setup_.settings, *setup_.keychain);
    if (!left.empty()) {
        setup_.prompts->runAlert({UpdateAlert::Style::warning, L::t("uninstall.partial", language),
                                  leftoversText(left, setup_.home, setup_.keychain->service(), language), {"OK"}});
    }

    // A dismissed prompt or a failed removal leaves the package: the user is told what went, that
    // the package stays and how to remove it; the application quits once that is read.
    const UninstallEnd end = removePackage();
    if (end == UninstallEnd::packageKept) {
        setup_.prompts->runAlert({UpdateAlert::Style::warning, L::t("uninstall.packageKept.title", language),
                                  formatText(L::t("uninstall.packageKept.body", language), {manualRemovalCommand()}),
                                  {"OK"}});
    }
    if (setup_.removeSettingsAfterExit) setup_.removeSettingsAfterExit(setup_.settings->file());
    if (setup_.quit) setup_.quit();
    return end;
}

UninstallEnd SelfUninstaller::removePackage() {
    if (!setup_.installedByPackage || !setup_.installedByPackage()) return UninstallEnd::notPackaged;
    platform::ProcessOptions options;
    options.program = setup_.elevator;
    options.arguments = setup_.removeCommand;
    return platform::Process::run(options).succeeded() ? UninstallEnd::packageRemoved : UninstallEnd::packageKept;
}

std::vector<UserDataPath> SelfUninstaller::dataPaths() {
    namespace paths = platform::paths;
    const fs::path logs = paths::logsDir();
    return {
        {paths::configDir()},
        {paths::cacheDir()},
        {logs / "Tallyport"},
        {logs / "Tallyport.log"},
        {logs / "Tallyport.log.1"},
        {logs, true},
        {logs.parent_path(), true},
        {paths::dataDir()},
    };
}

SelfUninstaller::Leftovers SelfUninstaller::removeUserData(platform::Settings& settings,
                                                           const kivo::KeychainStore& keychain) {
    // Every window and the alerts still to come keep the language in use while the application
    // quits, though its setting goes with the others.
    L::keepUntilQuit();
    // Cleared through the store first, so the values it holds in memory go too.
    settings.removeAll();
    Leftovers left;
    for (const UserDataPath& entry : dataPaths()) {
        // A relative path would be taken from the working folder, which is not ours.
        if (!entry.path.is_absolute()) continue;
        if (!removeEntry(entry)) left.paths.push_back(entry.path);
    }
    left.keyringKept = !keychain.removeAll();
    return left;
}

std::string SelfUninstaller::leftoversText(const Leftovers& left, const fs::path& home,
                                           const std::string& keyringService, AppLanguage language) {
    std::string text = failedPathsText(left.paths, home);
    if (left.keyringKept) {
        if (!text.empty()) text += "\n";
        text += formatText(L::t("uninstall.keyringLeft", language), {keyringService});
    }
    return text;
}

std::string SelfUninstaller::failedPathsText(const std::vector<fs::path>& failed, const fs::path& home) {
    const std::string homeText = home.string();
    std::string text;
    for (const fs::path& path : failed) {
        std::string line = path.string();
        if (!homeText.empty()) {
            for (std::size_t at = line.find(homeText); at != std::string::npos; at = line.find(homeText, at + 1))
                line.replace(at, homeText.size(), "~");
        }
        if (!text.empty()) text += "\n";
        text += line;
    }
    return text;
}

std::string SelfUninstaller::manualRemovalCommand() {
    return "sudo apt purge " + std::string(CommercialConfig::packageName);
}

std::vector<std::string> SelfUninstaller::packageRemovalCommand() {
    return {"/usr/bin/dpkg", "--purge", std::string(CommercialConfig::packageName)};
}

bool SelfUninstaller::searchNamesPackage(const std::string& dpkgQueryOutput, const std::string& package) {
    // Lines read "pkg: /path" or "pkg:amd64, other: /path"; diversions add lines of their own.
    std::istringstream lines(dpkgQueryOutput);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with("diversion ")) continue;
        const auto colon = line.find(": ");
        if (colon == std::string::npos) continue;
        std::istringstream owners(line.substr(0, colon));
        std::string owner;
        while (std::getline(owners, owner, ',')) {
            if (owner.starts_with(' ')) owner.erase(0, 1);
            if (owner.substr(0, owner.find(':')) == package) return true;
        }
    }
    return false;
}

fs::path SelfUninstaller::programPath(const std::string& exeLink) {
    constexpr std::string_view replaced = " (deleted)";
    if (exeLink.ends_with(replaced)) return exeLink.substr(0, exeLink.size() - replaced.size());
    return exeLink;
}

bool SelfUninstaller::isInstalledBy(const fs::path& path, const std::string& package) {
    const std::string text = path.string();
    // dpkg-query takes its argument as a pattern; a path that holds pattern characters is not one
    // a package of ours installs.
    if (!path.is_absolute() || text.find_first_of("*?[\\") != std::string::npos) return false;
    platform::ProcessOptions options;
    options.program = "/usr/bin/dpkg-query";
    options.arguments = {"--search", text};
    const auto result = platform::Process::run(options);
    return result.succeeded() && searchNamesPackage(result.standardOutput, package);
}

std::vector<std::string> SelfUninstaller::settingsCleanupArguments(pid_t pid, const fs::path& settingsFile) {
    return {"-c", "while /bin/kill -0 \"$1\" 2>/dev/null; do /bin/sleep 0.2; done; /bin/rm -f -- \"$2\"", "sh",
            std::to_string(pid), settingsFile.string()};
}

platform::DetachedLaunch SelfUninstaller::removeSettingsFileAfterExit(const fs::path& settingsFile) {
    platform::ProcessOptions options;
    options.program = "/bin/sh";
    options.arguments = settingsCleanupArguments(::getpid(), settingsFile);
    return platform::spawnDetached(options);
}

}  // namespace tallyport
