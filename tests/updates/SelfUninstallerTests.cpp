// The uninstall in a home of its own: what it removes and keeps, the record before the removal,
// the package removal through a stand-in elevator (and real dpkg in a private root as root), and
// the waiter that removes the settings file after the application has ended.

#include "Tallyport/updates/SelfUninstaller.h"
#include "KIVOCommercialPlatform/KeychainStore.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/records/StructuredLog.h"
#include "Tallyport/updates/CommercialConfig.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "platform/Settings.h"
#include "tests/KIVOCommercialPlatform/DebFixture.h"
#include "tests/support/AsNobody.h"
#include "tests/support/ScopedEnv.h"
#include "tests/updates/UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>

using tallyport::L;
using tallyport::SelfUninstaller;
using tallyport::UninstallEnd;
using tallyport::UpdateAlert;
using tallyport::UserDataPath;
namespace fs = std::filesystem;

namespace {

const std::string service(tallyport::CommercialConfig::keychainService);

// A home of the test's own: HOME and the XDG folders point into it for the life of the object.
struct TestHome {
    testsupport::TempDir dir;
    fs::path home = dir / "home";
    testsupport::ScopedEnv homeVar{"HOME", home.string()};
    testsupport::ScopedEnv config{"XDG_CONFIG_HOME", (home / ".config").string()};
    testsupport::ScopedEnv data{"XDG_DATA_HOME", (home / ".local/share").string()};
    testsupport::ScopedEnv state{"XDG_STATE_HOME", (home / ".local/state").string()};
    testsupport::ScopedEnv cache{"XDG_CACHE_HOME", (home / ".cache").string()};
    // The keyring's file store, outside every removed folder, so its clearing is seen on its own.
    fs::path keyringFile = dir / "keyring/secrets.json";

    TestHome() { fs::create_directories(home); }

    // Everything the application keeps, and beside it what is not its own.
    void fillEverything() const {
        const auto logs = platform::paths::logsDir();
        testsupport::writeFile(platform::paths::settingsFile(), R"({"tp_client": "Studio"})");
        testsupport::writeFile(platform::paths::configDir() / "settings.json.bad-20260101-101010", "{ damaged");
        testsupport::writeFile(platform::paths::cacheDir() / "updates/Tallyport-1.2.0.deb", "package");
        testsupport::writeFile(logs / "Tallyport/tallyport.jsonl", "{}\n");
        testsupport::writeFile(logs / "Tallyport/Exports/Tallyport-diagnostics.zip", "zip");
        testsupport::writeFile(logs / "Tallyport.log", "text log\n");
        testsupport::writeFile(logs / "Tallyport.log.1", "older text log\n");
        testsupport::writeFile(platform::paths::dataDir() / "history.json", "[]");
        testsupport::writeFile(platform::paths::dataDir() / "transfer_profiles.json", "[]");
    }

    // What the uninstall must never touch: a job folder, other programs' caches and state.
    std::vector<fs::path> notOurs() const {
        return {home / "Media/Nunta_A001/A001C001.MOV", home / ".cache/other-app/cached",
                home / ".local/state/other-app/state", home / ".config/other-app/settings"};
    }
    void fillNotOurs() const {
        for (const auto& path : notOurs()) testsupport::writeFile(path, "not ours");
    }

    std::unique_ptr<platform::SecretStore> keyring() const { return platform::openSecretFile(keyringFile); }
    void fillKeyring() const {
        auto store = keyring();
        ASSERT_TRUE(store->write(service, "manifest-seq-stable", "41"));
        ASSERT_TRUE(store->write("some.other.service", "account", "kept"));
    }

    // The paths of the list that are still there.
    static std::vector<fs::path> leftOfOurs() {
        std::vector<fs::path> left;
        for (const UserDataPath& entry : SelfUninstaller::dataPaths()) {
            std::error_code error;
            if (fs::symlink_status(entry.path, error).type() != fs::file_type::not_found) left.push_back(entry.path);
        }
        return left;
    }

    // removeUserData with the store of the settings file and the keyring file store, as the
    // failure alert's text.
    std::string removeAll() const {
        platform::Settings settings(platform::paths::settingsFile());
        auto store = keyring();
        const kivo::KeychainStore keychain(service, *store);
        return SelfUninstaller::leftoversText(SelfUninstaller::removeUserData(settings, keychain), home, service);
    }
};

void chownTree(const fs::path& root, uid_t uid, gid_t gid) {
    ASSERT_EQ(::lchown(root.c_str(), uid, gid), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root)) ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0);
}

TEST(SelfUninstaller, TheListIsTheApplicationsXdgFoldersInRemovalOrder) {
    TestHome t;
    const fs::path logs = t.home / ".local/state/Tallyport/Logs";
    EXPECT_EQ(SelfUninstaller::dataPaths(), (std::vector<UserDataPath>{
                                                {t.home / ".config/Tallyport"},
                                                {t.home / ".cache/Tallyport"},
                                                {logs / "Tallyport"},
                                                {logs / "Tallyport.log"},
                                                {logs / "Tallyport.log.1"},
                                                {logs, true},
                                                {t.home / ".local/state/Tallyport", true},
                                                {t.home / ".local/share/Tallyport"},
                                            }));
}

// A relative home would make every path relative to the working folder, which holds nothing of
// ours: nothing there is removed. Run in a child, which may change its working folder and HOME.
TEST(SelfUninstaller, APathThatIsNotAbsoluteIsLeftAlone) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "rel/.cache/Tallyport/file", "x");
    testsupport::writeFile(dir / "rel/.local/share/Tallyport/history.json", "[]");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::chdir(dir.path().c_str()) != 0) ::_exit(2);
        ::setenv("HOME", "rel", 1);
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) ::unsetenv(name);
        platform::Settings settings(dir / "settings.json");
        auto store = platform::openSecretFile(dir / "secrets.json");
        const kivo::KeychainStore keychain(service, *store);
        ::_exit(SelfUninstaller::removeUserData(settings, keychain).empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::exists(dir / "rel/.cache/Tallyport/file"));
    EXPECT_TRUE(fs::exists(dir / "rel/.local/share/Tallyport/history.json"));
}

struct RemovalCase {
    const char* name;
    std::function<void(const TestHome&)> arrange;
    bool asNobody = false;
    std::string failedText;            // the failure alert's text
    std::vector<std::string> listLeft;  // paths of the list still there, under the home
    std::vector<std::string> kept;      // other things still there, under the home
};

TEST(SelfUninstaller, RemovesWhatIsThereKeepsWhatIsNotOursAndAlwaysClearsTheKeyring) {
    const std::vector<RemovalCase> cases = {
        {"every path present", [](const TestHome& t) { t.fillEverything(); }, false, "", {}, {}},
        {"nothing present", [](const TestHome&) {}, false, "", {}, {}},
        {"the cache folder is a link to a folder with a file",
         [](const TestHome& t) {
             t.fillEverything();
             fs::remove_all(t.home / ".cache/Tallyport");
             testsupport::writeFile(t.home / "Elsewhere/keep.txt", "kept");
             fs::create_directory_symlink(t.home / "Elsewhere", t.home / ".cache/Tallyport");
         },
         false, "", {}, {"Elsewhere/keep.txt"}},
        {"the state folder holds something else, so it stays",
         [](const TestHome& t) {
             t.fillEverything();
             testsupport::writeFile(t.home / ".local/state/Tallyport/other", "not from the list");
         },
         false, "", {".local/state/Tallyport"}, {".local/state/Tallyport/other"}},
        {"a folder in the cache that the user cannot remove",
         [](const TestHome& t) {
             t.fillEverything();
             chownTree(t.dir.path(), 65534, 65534);
             // Root's, inside the user's cache folder: the user may not empty it.
             testsupport::writeFile(t.home / ".cache/Tallyport/stuck/file", "root's");
             ::chmod((t.home / ".cache/Tallyport/stuck").c_str(), 0755);
         },
         true, "~/.cache/Tallyport", {".cache/Tallyport"}, {".cache/Tallyport/stuck/file"}},
    };
    for (const RemovalCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestHome t;
        t.fillNotOurs();
        t.fillKeyring();
        c.arrange(t);

        std::string failedText;
        if (c.asNobody) {
            const auto run = testsupport::runAsNobody([&t] { return t.removeAll(); });
            if (run.privilegesRefused) GTEST_SKIP() << run.reason;
            ASSERT_TRUE(run.ran) << run.reason;
            failedText = run.output;
        } else {
            failedText = t.removeAll();
        }

        EXPECT_EQ(failedText, c.failedText);
        std::vector<fs::path> listLeft;
        for (const auto& path : c.listLeft) listLeft.push_back(t.home / path);
        EXPECT_EQ(TestHome::leftOfOurs(), listLeft);
        for (const auto& path : t.notOurs()) EXPECT_TRUE(fs::exists(path)) << path;
        for (const auto& path : c.kept) EXPECT_TRUE(fs::exists(t.home / path)) << path;
        auto store = t.keyring();
        EXPECT_EQ(store->read(service, "manifest-seq-stable"), std::nullopt);
        EXPECT_EQ(store->read("some.other.service", "account"), std::optional<std::string>("kept"));
    }
}

// A keyring that will not let go of the service's values (a locked collection, a store it may not
// rewrite): the files still go, and the alert names the keyring's service after any paths.
TEST(SelfUninstaller, AKeyringThatKeepsItsValuesIsNamedInTheAlert) {
    struct KeepingStore : platform::SecretStore {
        std::optional<std::string> read(const std::string&, const std::string&) override { return "41"; }
        bool write(const std::string&, const std::string&, std::string_view) override { return false; }
        bool remove(const std::string&, const std::string&) override { return false; }
        bool removeAll(const std::string&) override { return false; }
    } keeping;
    TestHome t;
    t.fillEverything();
    platform::Settings settings(platform::paths::settingsFile());
    const kivo::KeychainStore keychain(service, keeping);
    const SelfUninstaller::Leftovers left = SelfUninstaller::removeUserData(settings, keychain);
    EXPECT_TRUE(left.paths.empty());
    EXPECT_TRUE(left.keyringKept);
    EXPECT_FALSE(left.empty());
    EXPECT_TRUE(TestHome::leftOfOurs().empty());
    const std::string named = tallyport::formatText(L::t("uninstall.keyringLeft"), {service});
    EXPECT_NE(named.find(service), std::string::npos);
    EXPECT_EQ(SelfUninstaller::leftoversText(left, t.home, service), named);
    EXPECT_EQ(SelfUninstaller::leftoversText({{t.home / ".cache/Tallyport"}, true}, t.home, service),
              "~/.cache/Tallyport\n" + named);
    EXPECT_EQ(SelfUninstaller::leftoversText({{t.home / ".cache/Tallyport"}, false}, t.home, service),
              "~/.cache/Tallyport");
}

// Run as a user who cannot remove a folder in the cache: the alert lists it with the home as "~",
// the rest is removed all the same and the application still quits.
TEST(SelfUninstaller, APathThatCannotBeRemovedIsListedAndTheUninstallGoesOn) {
    TestHome t;
    t.fillEverything();
    t.fillKeyring();
    chownTree(t.dir.path(), 65534, 65534);
    testsupport::writeFile(t.home / ".cache/Tallyport/stuck/file", "root's");
    ::chmod((t.home / ".cache/Tallyport/stuck").c_str(), 0755);

    const auto run = testsupport::runAsNobody([&t] {
        // Made in the child: a log's writer thread does not cross a fork.
        testsupport::RecordingPrompts prompts;
        tallyport::StructuredLog log(tallyport::StructuredLog::Config{platform::paths::logsDir() / "Tallyport",
                                                                      "tallyport.jsonl", 5 << 20, 5, 14},
                                     "5e55104a", {}, std::make_shared<testsupport::SilentSink>());
        platform::Settings settings(platform::paths::settingsFile());
        auto store = t.keyring();
        const kivo::KeychainStore keychain(service, *store);
        std::string out;
        SelfUninstaller::Setup s;
        s.prompts = &prompts;
        s.log = &log;
        s.settings = &settings;
        s.keychain = &keychain;
        s.home = t.home;
        s.installedByPackage = [] { return false; };
        s.quit = [&out] { out += "quit\n"; };
        const UninstallEnd end = SelfUninstaller(s).run();
        for (const UpdateAlert& alert : prompts.alerts) out += alert.title + "|" + alert.text + "|" + alert.buttons.back() + "\n";
        return out + (end == UninstallEnd::notPackaged ? "notPackaged" : "?");
    });
    if (run.privilegesRefused) GTEST_SKIP() << run.reason;
    ASSERT_TRUE(run.ran) << run.reason;

    EXPECT_EQ(run.output, "quit\n" + L::t("uninstall.title") + "|" + L::t("uninstall.detail") + "|" + L::t("uninstall.cancel") +
                              "\n" + L::t("uninstall.partial") + "|~/.cache/Tallyport|OK\nnotPackaged");
    EXPECT_EQ(TestHome::leftOfOurs(), (std::vector<fs::path>{platform::paths::cacheDir()}));
    EXPECT_TRUE(fs::exists(t.home / ".cache/Tallyport/stuck/file"));
    EXPECT_EQ(t.keyring()->read(service, "manifest-seq-stable"), std::nullopt);
}

// A stand-in elevator that records the command it was asked to run and answers with `status`.
fs::path recordingElevator(const fs::path& folder, int status) {
    const fs::path script = folder / "elevator";
    testsupport::writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (folder / "asked").string() + "\"\nexit " +
                                       std::to_string(status) + "\n");
    ::chmod(script.c_str(), 0755);
    return script;
}

class Uninstall : public ::testing::Test {
public:
    void SetUp() override { t.fillKeyring(); }

    SelfUninstaller::Setup setup() {
        SelfUninstaller::Setup s;
        s.prompts = &prompts;
        s.log = &log;
        s.settings = &settings;
        s.keychain = &keychain;
        s.home = t.home;
        s.installedByPackage = [this] { return owned; };
        s.elevator = recordingElevator(tools.path(), elevatorStatus).string();
        s.removeCommand = SelfUninstaller::packageRemovalCommand();
        s.removeSettingsAfterExit = [this](const fs::path& file) { calls.push_back("waiter:" + file.string()); };
        s.quit = [this] { calls.push_back("quit"); };
        return s;
    }

    // The elevator's argument vector, one a line; none when it was not started.
    std::optional<std::string> elevatorAsked() const {
        if (!fs::exists(tools / "asked")) return std::nullopt;
        return testsupport::readFile(tools / "asked");
    }

    TestHome t;
    // Filled before the stores below open their files.
    bool filled = (t.fillEverything(), t.fillNotOurs(), true);
    testsupport::TempDir tools;
    testsupport::RecordingPrompts prompts;
    tallyport::StructuredLog log{tallyport::StructuredLog::Config{platform::paths::logsDir() / "Tallyport", "tallyport.jsonl",
                                                                  5 << 20, 5, 14},
                                 "5e55104a", {}, std::make_shared<testsupport::SilentSink>()};
    platform::Settings settings{platform::paths::settingsFile()};
    std::unique_ptr<platform::SecretStore> secrets = t.keyring();
    kivo::KeychainStore keychain{service, *secrets};
    bool owned = true;
    int elevatorStatus = 0;
    std::vector<std::string> calls;
};

TEST_F(Uninstall, TheRecordIsOnDiskBeforeTheRemovalAndNoLogFolderRemains) {
    // The settings are cleared first: what the log file holds then is what was written before.
    std::string logAtRemoval;
    settings.addChangeObserver([&](const std::string&) {
        if (logAtRemoval.empty()) logAtRemoval = testsupport::readFile(log.currentFile());
    });
    SelfUninstaller uninstaller(setup());
    EXPECT_EQ(uninstaller.run(), UninstallEnd::packageRemoved);

    ASSERT_EQ(prompts.alerts.size(), 1u) << "nothing failed: only the confirmation";
    EXPECT_EQ(prompts.alerts[0], (UpdateAlert{UpdateAlert::Style::warning, L::t("uninstall.title"), L::t("uninstall.detail"),
                                              {L::t("uninstall.deleteAll"), L::t("uninstall.cancel")}, 1}))
        << "Cancel, not deleting everything, is what Return does";
    ASSERT_FALSE(logAtRemoval.empty());
    const auto record = nlohmann::json::parse(logAtRemoval.substr(logAtRemoval.rfind('\n', logAtRemoval.size() - 2) + 1));
    EXPECT_EQ(record.at("event"), "app.uninstall");
    EXPECT_EQ(record.at("component"), "app");
    EXPECT_EQ(record.at("level"), "info");
    EXPECT_EQ(record.at("msg"), "Dezinstalare");

    EXPECT_FALSE(fs::exists(t.home / ".local/state/Tallyport")) << "no log folder is made again";
    EXPECT_TRUE(TestHome::leftOfOurs().empty());
    for (const auto& path : t.notOurs()) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(t.keyring()->read(service, "manifest-seq-stable"), std::nullopt);
    EXPECT_EQ(calls, (std::vector<std::string>{"waiter:" + platform::paths::settingsFile().string(), "quit"}));
}

TEST_F(Uninstall, AnAnswerButUninstallChangesAndLogsNothing) {
    for (const int answer : {1, -1}) {
        SCOPED_TRACE(answer);
        prompts.answers = {answer};
        SelfUninstaller uninstaller(setup());
        EXPECT_EQ(uninstaller.run(), UninstallEnd::cancelled);
        EXPECT_EQ(TestHome::leftOfOurs().size(), SelfUninstaller::dataPaths().size()) << "all still there";
        EXPECT_EQ(testsupport::readFile(platform::paths::settingsFile()), R"({"tp_client": "Studio"})");
        EXPECT_EQ(testsupport::readFile(log.currentFile()), "{}\n") << "the record is not written";
        EXPECT_EQ(t.keyring()->read(service, "manifest-seq-stable"), std::optional<std::string>("41"));
        EXPECT_EQ(elevatorAsked(), std::nullopt);
        EXPECT_TRUE(calls.empty());
    }
}

struct PackageCase {
    bool owned;
    int elevatorStatus;
    UninstallEnd end;
    bool elevatorStarted;
};

// The package goes only when it installed the running program; whatever the elevator answers
// (126: the prompt was dismissed), the application quits.
TEST_F(Uninstall, ThePackageIsPurgedAsAdministratorOnlyWhenItInstalledTheProgram) {
    const std::vector<PackageCase> cases = {
        {true, 0, UninstallEnd::packageRemoved, true},
        {false, 0, UninstallEnd::notPackaged, false},
        {true, 126, UninstallEnd::packageKept, true},
        {true, 127, UninstallEnd::packageKept, true},
        {true, 1, UninstallEnd::packageKept, true},
    };
    for (const PackageCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.owned) + " " + std::to_string(c.elevatorStatus));
        fs::remove(tools / "asked");
        calls.clear();
        owned = c.owned;
        elevatorStatus = c.elevatorStatus;
        SelfUninstaller uninstaller(setup());
        EXPECT_EQ(uninstaller.run(), c.end);
        if (c.elevatorStarted) {
            EXPECT_EQ(elevatorAsked(), std::optional<std::string>("/usr/bin/dpkg\n--purge\ntallyport\n"));
        } else {
            EXPECT_EQ(elevatorAsked(), std::nullopt);
        }
        EXPECT_EQ(calls.back(), "quit");
    }
}

// 126: the password prompt was dismissed; 127: no authentication agent, or it failed. The data is
// gone and the package stays: the user reads what went, that the package stays and the command
// that removes it, in the language the uninstall began in, which every window keeps until the
// application quits though its setting went with the others; only then does the application quit.
TEST_F(Uninstall, APackageThatStaysIsToldWithItsCommandBeforeTheApplicationQuits) {
    prompts.onAlert = [this](const UpdateAlert& alert) { calls.push_back("alert:" + alert.title); };
    for (const int status : {126, 127}) {
        SCOPED_TRACE(status);
        t.fillEverything();
        calls.clear();
        prompts.alerts.clear();
        L::setCurrent(tallyport::AppLanguage::en);
        elevatorStatus = status;
        auto s = setup();
        s.settings = &platform::Settings::shared();  // the store the interface language follows
        EXPECT_EQ(SelfUninstaller(s).run(), UninstallEnd::packageKept);

        EXPECT_FALSE(platform::Settings::shared().contains("tallyport_lang")) << "the setting went with the others";
        EXPECT_EQ(L::current(), tallyport::AppLanguage::en) << "the language in use stays until the application quits";
        EXPECT_EQ(L::t("status.ready"), "Ready to start");
        EXPECT_TRUE(TestHome::leftOfOurs().empty());
        EXPECT_EQ(elevatorAsked(), std::optional<std::string>("/usr/bin/dpkg\n--purge\ntallyport\n"));
        const auto en = tallyport::AppLanguage::en;
        EXPECT_EQ(calls, (std::vector<std::string>{"alert:" + L::t("uninstall.title", en),
                                                   "alert:" + L::t("uninstall.packageKept.title", en),
                                                   "waiter:" + platform::Settings::shared().file().string(), "quit"}));
        ASSERT_EQ(prompts.alerts.size(), 2u);
        const UpdateAlert& kept = prompts.alerts[1];
        EXPECT_EQ(kept.text, tallyport::formatText(L::t("uninstall.packageKept.body", en), {"sudo apt purge tallyport"}));
        EXPECT_NE(kept.text.find("\n\nsudo apt purge tallyport\n\n"), std::string::npos) << kept.text;
        EXPECT_NE(kept.text.find("were deleted"), std::string::npos) << "says what went: " << kept.text;
    }
    L::setCurrent(tallyport::AppLanguage::ro);
}

// A transfer running when the uninstall is asked for, or started while its question is open (a
// card's automatic start): the blocked alert, and nothing is removed, logged or run; the job's
// end would otherwise write its history and logs again, into a home emptied of its settings.
TEST_F(Uninstall, ARunningTransferRefusesItAndNothingIsRemoved) {
    struct Case {
        const char* name;
        int runningFromQuestion;  // the probe answers yes from its n-th question on
        std::size_t alertsShown;
    };
    const Case cases[] = {{"running at the start", 1, 1}, {"started during the confirmation", 2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.alerts.clear();
        int asked = 0;
        auto s = setup();
        s.isTransferActive = [&asked, &c] { return ++asked >= c.runningFromQuestion; };
        EXPECT_EQ(SelfUninstaller(s).run(), UninstallEnd::blockedByTransfer);

        ASSERT_EQ(prompts.alerts.size(), c.alertsShown);
        EXPECT_EQ(prompts.alerts.back(), (UpdateAlert{UpdateAlert::Style::informational, L::t("update.blockedByTransfer.title"),
                                                      L::t("uninstall.blockedByTransfer"), {"OK"}}));
        EXPECT_EQ(TestHome::leftOfOurs().size(), SelfUninstaller::dataPaths().size()) << "all still there";
        EXPECT_EQ(testsupport::readFile(platform::paths::settingsFile()), R"({"tp_client": "Studio"})");
        EXPECT_EQ(testsupport::readFile(log.currentFile()), "{}\n") << "the record is not written";
        EXPECT_EQ(t.keyring()->read(service, "manifest-seq-stable"), std::optional<std::string>("41"));
        EXPECT_EQ(elevatorAsked(), std::nullopt);
        EXPECT_TRUE(calls.empty()) << "no waiter, no quit";
    }
}

// As root, the removal for real: dpkg purges a package this test built from a private root.
TEST_F(Uninstall, RealDpkgPurgesThePackageFromAPrivateRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "dpkg installs and purges as root; this test needs root to stand in for pkexec";
    testsupport::PrivateAptRoot apt(tools / "apt");
    const auto deb = testsupport::buildDeb(tools.path(), testsupport::DebRecipe{}, "tallyport.deb");
    const std::string rootOption = "--root=" + apt.root.string();
    platform::ProcessOptions install;
    install.program = "/usr/bin/dpkg";
    install.arguments = {rootOption, "--install", deb.string()};
    const auto installed = platform::Process::run(install);
    ASSERT_TRUE(installed.succeeded()) << installed.standardError;
    ASSERT_EQ(apt.installedVersion(), "1.2.0-7");

    auto s = setup();
    s.elevator = apt.elevator.string();
    s.removeCommand.insert(s.removeCommand.begin() + 1, rootOption);
    SelfUninstaller uninstaller(std::move(s));
    EXPECT_EQ(uninstaller.run(), UninstallEnd::packageRemoved);
    EXPECT_EQ(apt.installedVersion(), "");
    EXPECT_FALSE(fs::exists(apt.root / "usr/bin/tallyport"));
}

TEST(SelfUninstaller, PackageOwnershipIsReadFromDpkgsAnswer) {
    struct Case {
        const char* output;
        bool names;
    };
    const std::vector<Case> cases = {
        {"tallyport: /usr/bin/tallyport\n", true},
        {"tallyport:amd64: /usr/bin/tallyport\n", true},
        {"other, tallyport: /usr/bin/tallyport\n", true},
        {"tallyport-tools: /usr/bin/tallyport\n", false},
        {"diversion by tallyport from: /usr/bin/tallyport\ndiversion by tallyport to: /usr/bin/tallyport.real\n", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(SelfUninstaller::searchNamesPackage(c.output, "tallyport"), c.names) << c.output;
    EXPECT_EQ(SelfUninstaller::programPath("/usr/bin/tallyport"), "/usr/bin/tallyport");
    EXPECT_EQ(SelfUninstaller::programPath("/usr/bin/tallyport (deleted)"), "/usr/bin/tallyport") << "upgraded while running";

    // dpkg itself answers without privileges: its own program is its, a file of ours is nobody's.
    EXPECT_TRUE(SelfUninstaller::isInstalledBy("/usr/bin/dpkg-query", "dpkg"));
    EXPECT_FALSE(SelfUninstaller::isInstalledBy("/usr/bin/dpkg-query", "tallyport"));
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "tallyport", "built here");
    EXPECT_FALSE(SelfUninstaller::isInstalledBy(dir / "tallyport", "dpkg"));
}

// The waiter removes the settings file once the process it waits for has ended; the path reaches
// the shell as a parameter, so quotes, "$" and spaces in it are only characters.
TEST(SelfUninstaller, TheWaiterRemovesTheSettingsFileWrittenAfterTheRemovalOnceTheParentEnds) {
    testsupport::TempDir dir;
    const fs::path file = dir / "a \"quoted\" $HOME `x` folder" / "settings.json";
    fs::create_directories(file.parent_path());
    platform::ProcessOptions standIn;
    standIn.program = "/bin/sleep";
    standIn.arguments = {"600"};
    platform::Process parent(standIn);
    ASSERT_TRUE(parent.start());

    platform::ProcessOptions waiter;
    waiter.program = "/bin/sh";
    waiter.arguments = SelfUninstaller::settingsCleanupArguments(parent.pid(), file);
    const auto launch = platform::spawnDetached(waiter);
    ASSERT_TRUE(launch.launched);
    const int waiterFd = static_cast<int>(::syscall(SYS_pidfd_open, launch.pid, 0));
    ASSERT_GE(waiterFd, 0) << "the waiter ended before its parent did";
    testsupport::writeFile(file, R"({"tp_language": "en"})");  // written after the removal
    EXPECT_TRUE(fs::exists(file)) << "kept while the parent runs";

    parent.terminate();
    (void)parent.wait();  // reaped: only now does kill -0 fail
    pollfd ended{waiterFd, POLLIN, 0};
    // A bound for a broken waiter, not a measurement: it ends within its next poll.
    EXPECT_EQ(::poll(&ended, 1, 60'000), 1);
    ::close(waiterFd);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::is_directory(file.parent_path()));
}

}  // namespace
