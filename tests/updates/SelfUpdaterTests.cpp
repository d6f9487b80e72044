// The whole road without a window: a package built here, served by a loopback HTTPS server,
// downloaded, proved, installed as root into a private apt root through a stand-in elevator, and
// the relaunch and quit recorded.

#include "Tallyport/updates/SelfUpdater.h"
#include "Tallyport/localisation/L.h"
#include "tests/KIVOCommercialPlatform/DebFixture.h"
#include "tests/support/HttpsTestServer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/updates/UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <locale.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using tallyport::L;
using tallyport::SelfUpdater;
using tallyport::UpdateAlert;
using tallyport::UpdateRoadEnd;
namespace fs = std::filesystem;

namespace {

// Each test gets its own package, private apt root and recorders, while one HTTPS server and its
// folder last for the whole suite. SetUp builds and publishes the package and describes it in
// manifest; setup() then wires an updater to the recorders. A test steers the road through
// guardAnswers, elevator, installCommand and manifest. The callbacks read the first three when
// they are called, so they can still be changed after the updater is built. Those callbacks
// capture the fixture, so an updater must not outlive its test.
class UpdateRoad : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        // The folder comes first because the server is built on its path; teardown deletes them in
        // the opposite order.
        served = new testsupport::TempDir;
        server = new testsupport::HttpsTestServer(served->path());
    }
    static void TearDownTestSuite() {
        delete server;
        delete served;
    }

    void SetUp() override {
        testsupport::DebRecipe recipe;
        recipe.marker = "the new one";
        const auto built = testsupport::buildDeb(work.path(), recipe, "built.deb");
        // The served folder is shared by the suite, and copy_file throws if its target exists, so
        // the static counter gives each test a name of its own: t0.deb, t1.deb and so on.
        packageName = "t" + std::to_string(counter++) + ".deb";
        fs::copy_file(built, served->path() / packageName);
        manifest = testsupport::manifestFor(built);
        // The manifest describes the built file, but the download has to come from the copy the
        // server offers.
        manifest.artifact.url = server->url("/files/" + packageName);
    }

    SelfUpdater::Setup setup() {
        SelfUpdater::Setup s;
        s.prompts = &prompts;
        s.log = &log.log;
        // Answers are taken from the front, one per question, and an exhausted list means no
        // transfer. With {false, true} the first question passes, the second blocks and a third
        // would pass again. Every question is counted, scripted or not.
        s.isTransferActive = [this] {
            const bool answer = guardAnswers.empty() ? false : guardAnswers.front();
            if (!guardAnswers.empty()) guardAnswers.erase(guardAnswers.begin());
            ++guardAsked;
            return answer;
        };
        s.pins = {"", "tallyport", "./usr/bin/tallyport"};
        s.downloadFolder = work / "cache/updates";
        s.userAgentVersion = "1.0.0";
        s.caFile = server->caFile();
        // Called when the road reaches the install, so installs == 0 proves that the administrator
        // step was never prepared. An empty elevator or installCommand keeps the private apt
        // root's own.
        s.makeInstall = [this](const std::string& path, const std::string& sha256) {
            kivo::PrivilegedPackageInstall install;
            install.packagePath = path;
            install.sha256 = sha256;
            install.elevator = elevator.empty() ? apt.elevator.string() : elevator;
            install.installCommand = apt.installCommand();
            if (!installCommand.empty()) install.installCommand = installCommand;
            ++installs;
            return install;
        };
        // Relaunch and quit write to the same list, so a test can check their order as well as
        // their presence.
        s.relaunch = [this] { calls.push_back("relaunch"); };
        s.quit = [this] { calls.push_back("quit"); };
        return s;
    }

    void requireRoot() {
        if (::geteuid() != 0) GTEST_SKIP() << "the install runs as root; this test needs root to stand in for pkexec";
    }

    // The files left in the download folder.
    std::vector<std::string> leftInDownloads() const {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code overload, a missing folder gives an empty list instead of an
        // exception. An empty result therefore means "no files", not "no folder"; a test that
        // needs the folder to be absent has to check that itself.
        for (const auto& entry : fs::directory_iterator(work / "cache/updates", ec)) names.push_back(entry.path().filename().string());
        return names;
    }

    // Without an alert, at(0) throws and ends the test instead of reading past the end. The
    // reference points into prompts.alerts and is dead once that list is cleared.
    const UpdateAlert& onlyAlert() const {
        EXPECT_EQ(prompts.alerts.size(), 1u);
        return prompts.alerts.at(0);
    }

    static testsupport::TempDir* served;
    static testsupport::HttpsTestServer* server;
    static inline int counter = 0;

    // Keeps a proxy configured on the machine from catching the loopback requests. Both spellings
    // are set because clients differ in which one they read.
    testsupport::ScopedEnv noProxy{"no_proxy", "127.0.0.1"};
    testsupport::ScopedEnv noProxyUpper{"NO_PROXY", "127.0.0.1"};
    testsupport::TempDir work;
    // Initialised from work, so it must stay declared after it. Members are destroyed in reverse
    // order, so the apt root also goes before the folder it lives in.
    testsupport::PrivateAptRoot apt{work.path()};
    testsupport::RecordingPrompts prompts;
    testsupport::TestLog log;
    std::string packageName;
    kivo::ReleaseManifest manifest;
    std::vector<bool> guardAnswers;
    int guardAsked = 0;
    int installs = 0;
    std::string elevator;
    std::vector<std::string> installCommand;
    std::vector<std::string> calls;
};

testsupport::TempDir* UpdateRoad::served = nullptr;
testsupport::HttpsTestServer* UpdateRoad::server = nullptr;

TEST_F(UpdateRoad, DownloadsProvesInstallsAndRestarts) {
    requireRoot();
    SelfUpdater updater(setup());
    EXPECT_EQ(updater.downloadAndInstall(manifest), UpdateRoadEnd::restarting);

    // The installed package reports its full Debian version with the revision, -7, while the
    // manifest, the progress window and the log speak of 1.2.0.
    EXPECT_EQ(apt.installedVersion(), "1.2.0-7");
    // The marker set in SetUp comes back out of the installed script, which ties the installed
    // file to this very package.
    EXPECT_EQ(testsupport::readFile(apt.root / "usr/bin/tallyport"), "#!/bin/sh\necho the new one\n");
    // The whole list is compared, so a missing, repeated or reordered step fails, and so would an
    // alert.
    EXPECT_EQ(prompts.calls, (std::vector<std::string>{"progress:1.2.0", "status:" + L::t("update.downloading"),
                                                       "status:" + L::t("update.verifying"), "status:" + L::t("update.installing"),
                                                       "status:" + L::t("update.restarting"), "close"}));
    // The relaunch has to be under way before the quit, since afterwards there is no process left
    // to start it.
    EXPECT_EQ(calls, (std::vector<std::string>{"relaunch", "quit"}));
    EXPECT_EQ(log.records(), (std::vector<std::string>{"info update update.verified Pachet verificat version=1.2.0",
                                                       "info update update.installed Actualizare instalată version=1.2.0"}));
    EXPECT_TRUE(leftInDownloads().empty());
    // The guard is asked before anything starts, again before the administrator step and once more
    // before quitting. The three tests that follow answer yes at each of these points in turn.
    EXPECT_EQ(guardAsked, 3);
}

TEST_F(UpdateRoad, ARunningTransferBlocksItBeforeAnythingHappens) {
    guardAnswers = {true};
    SelfUpdater updater(setup());
    EXPECT_EQ(updater.downloadAndInstall(manifest), UpdateRoadEnd::blockedByTransfer);
    // The alert is the only call: no progress window was opened, so there is none to close.
    EXPECT_EQ(prompts.calls, std::vector<std::string>{"alert:" + L::t("update.blockedByTransfer.title")});
    EXPECT_EQ(onlyAlert(), (UpdateAlert{UpdateAlert::Style::informational, L::t("update.blockedByTransfer.title"),
                                        L::t("update.blockedByTransfer.body"), {"OK"}}));
    // Checked directly, because leftInDownloads() would also be empty for a folder that had been
    // created.
    EXPECT_FALSE(fs::exists(work / "cache/updates"));
    EXPECT_TRUE(log.records().empty());
    EXPECT_TRUE(calls.empty());
}

TEST_F(UpdateRoad, ATransferStartedDuringTheDownloadBlocksTheAdministratorStep) {
    // The first answer lets the download start; the second, asked before the install is prepared,
    // stops it.
    guardAnswers = {false, true};
    SelfUpdater updater(setup());
    EXPECT_EQ(updater.downloadAndInstall(manifest), UpdateRoadEnd::blockedByTransfer);
    EXPECT_EQ(installs, 0);
    EXPECT_EQ(onlyAlert().title, L::t("update.blockedByTransfer.title"));
    // The last call is the alert, so the one before it shows that the progress window closes first
    // and does not stay behind the message.
    EXPECT_EQ(prompts.calls.at(prompts.calls.size() - 2), "close");
    EXPECT_TRUE(leftInDownloads().empty());
    EXPECT_TRUE(calls.empty());
}

TEST_F(UpdateRoad, ATransferStartedDuringThePromptKeepsTheApplicationOpen) {
    requireRoot();
    // Only the third question says yes, and by then the package is installed. The install stands
    // and is logged; just the relaunch and the quit are left out, with no alert.
    guardAnswers = {false, false, true};
    SelfUpdater updater(setup());
    EXPECT_EQ(updater.downloadAndInstall(manifest), UpdateRoadEnd::installedNoQuit);
    EXPECT_EQ(apt.installedVersion(), "1.2.0-7");
    EXPECT_EQ(log.records().back(), "info update update.installed Actualizare instalată version=1.2.0");
    EXPECT_EQ(prompts.calls.back(), "close");
    EXPECT_TRUE(prompts.alerts.empty());
    EXPECT_TRUE(calls.empty());
}

TEST_F(UpdateRoad, ADismissedPasswordPromptStopsSilently) {
    // 126 is the status pkexec gives when the user dismisses its dialog. The script ends there
    // without running the install command, so this test needs no root.
    testsupport::writeFile(work / "dismissing", "#!/bin/sh\nexit 126\n");
    fs::permissions(work / "dismissing", fs::perms::owner_all);
    elevator = (work / "dismissing").string();
    SelfUpdater updater(setup());
    EXPECT_EQ(updater.downloadAndInstall(manifest), UpdateRoadEnd::cancelled);
    EXPECT_TRUE(prompts.alerts.empty());
    EXPECT_EQ(prompts.calls.back(), "close");
    // Cancelling adds no record of its own: the log ends with the successful verification.
    EXPECT_EQ(log.records(), std::vector<std::string>{"info update update.verified Pachet verificat version=1.2.0"});
    EXPECT_TRUE(leftInDownloads().empty());
    EXPECT_TRUE(calls.empty());
}

TEST_F(UpdateRoad, EveryFailureEndsInOneAlertAndNoPackage) {
    struct Case {
        const char* name;
        // Applied to the fixture just before the updater is built; it breaks exactly one thing, in
        // the manifest or in the install command.
        std::function<void(UpdateRoad&)> change;
        std::string shown;   // the "%@" of the failure alert
        std::string reason;  // the log's
        // Whether the package passed its checks before the failure. If so, the log holds two
        // records, verified and then failed; otherwise only the failure.
        bool verified;
    };
    const std::string download = L::t("update.err.download");
    const std::string verify = L::t("update.err.verify");
    const std::string install = L::t("update.err.install");
    // The hash case turns a leading 'a' into 'b' and anything else into 'a', so the digit differs
    // whatever the package hashed to. The version case leaves the package alone and raises the
    // manifest to 1.3.0, which the packaged 1.2.0-7 does not match.
    const std::vector<Case> cases = {
        {"not a URL", [](UpdateRoad& t) { t.manifest.artifact.url = "https://exa mple.invalid/x"; }, download + " (url)",
         "downloadFailed(\"url\")", false},
        {"not found", [](UpdateRoad& t) { t.manifest.artifact.url = server->url("/status/404"); }, download + " (HTTP 404)",
         "downloadFailed(\"HTTP 404\")", false},
        {"one byte changed in the manifest's hash",
         [](UpdateRoad& t) { t.manifest.artifact.sha256[0] = t.manifest.artifact.sha256[0] == 'a' ? 'b' : 'a'; },
         verify + " (SHA-256 diferit de manifestul semnat)", "verification(checksumMismatch)", false},
        {"another version", [](UpdateRoad& t) { t.manifest.version = "1.3.0"; }, verify + " (versiune din pachet 1.2.0-7 ≠ 1.3.0)",
         "verification(wrongVersion(expected: \"1.3.0\", actual: \"1.2.0-7\"))", false},
        {"an installer that cannot run",
         [](UpdateRoad& t) {
             // No permissions call follows, unlike for the other scripts in these tests, so the
             // command cannot be executed and the failure comes after verification.
             testsupport::writeFile(t.work / "not-executable", "#!/bin/sh\n");
             t.installCommand = {(t.work / "not-executable").string()};
         },
         "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateRoad& t = *this;
        // All cases run in one fixture, so what the previous one recorded or changed is reset
        // here, and the manifest is put back at the end of the round.
        prompts.alerts.clear();
        prompts.calls.clear();
        const auto saved = manifest;
        installCommand.clear();
        // A log per case keeps the record counts below from adding up across cases.
        testsupport::TestLog caseLog;
        c.change(t);
        auto s = setup();
        s.log = &caseLog.log;
        SelfUpdater updater(s);
        // This case needs root to reach the installer. Skipping it also passes over restoring the
        // manifest, which it does not change.
        if (std::string(c.name) == "an installer that cannot run" && ::geteuid() != 0) continue;
        EXPECT_EQ(updater.downloadAndInstall(manifest), UpdateRoadEnd::failed);

        const auto& alert = onlyAlert();
        EXPECT_EQ(alert.style, UpdateAlert::Style::warning);
        // A download that failed is titled as one; the step's words are a sentence of their own.
        const bool downloadFailed = c.shown.starts_with(download);
        EXPECT_EQ(alert.title, L::t(downloadFailed ? "update.err.download" : "update.installFailed.title"));
        EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
        const auto records = caseLog.records();
        if (c.shown.empty()) {
            // The installer's own message is not fixed, so only the frame is checked: rfind at
            // position 0 matches nothing but the start of the text, and a blank line must follow
            // the closing parenthesis.
            EXPECT_EQ(alert.text.rfind(install + " (installerFailed(\""), 0u) << alert.text;
            EXPECT_NE(alert.text.find(").\n\n"), std::string::npos) << alert.text;
        } else {
            EXPECT_EQ(alert.text, tallyport::formatText(L::t("update.installFailed.body"), {c.shown + "."}));
            ASSERT_FALSE(records.empty());
            EXPECT_EQ(records.back(), "error update update.failed Actualizarea a eșuat reason=" + c.reason);
        }
        EXPECT_EQ(records.size(), c.verified ? 2u : 1u);
        EXPECT_EQ(records.front().find("update.verified") != std::string::npos, c.verified);
        EXPECT_EQ(prompts.calls.at(prompts.calls.size() - 2), "close");
        EXPECT_TRUE(leftInDownloads().empty());
        EXPECT_TRUE(calls.empty());
        manifest = saved;
    }
}

// The alert speaks the interface language where it has the words: the catalogue's for the
// transport failures a user can act on, the C library's for a system error; the log stays English.
TEST(UpdateErrorText, TheAlertSpeaksTheInterfaceLanguageAndTheLogEnglish) {
    using tallyport::UpdateError;
    using platform::TransportFailure;
    // The error keeps both the transport's English text and its kind. The kind selects catalogue
    // words for a timeout, while "other" has none and shows the English text in brackets.
    const UpdateError timedOut = UpdateError::downloadFailed("Timeout was reached", TransportFailure::timedOut);
    const UpdateError other = UpdateError::downloadFailed("Could not resolve hostname", TransportFailure::other);
    const UpdateError denied = UpdateError::fileSystem("create /var/cache/x", EACCES);
    // Spanish system messages need that locale on the machine. newlocale returns null where it is
    // missing, and the check of the system error is then left out.
    const bool spanishMessages = [] {
        const locale_t spanish = ::newlocale(LC_MESSAGES_MASK, "es_ES.UTF-8", static_cast<locale_t>(nullptr));
        if (spanish != static_cast<locale_t>(nullptr)) ::freelocale(spanish);
        return spanish != static_cast<locale_t>(nullptr);
    }();
    L::setCurrent(tallyport::AppLanguage::es);
    EXPECT_EQ(timedOut.description(), "La descarga falló (se agotó el tiempo de espera de la conexión)");
    EXPECT_EQ(other.description(), "La descarga falló (Could not resolve hostname)");
    if (spanishMessages) {
        EXPECT_EQ(denied.description(), "create /var/cache/x: Permiso denegado (errno 13)");
    }
    // The same error objects now answer in Romanian: the language is chosen when description() is
    // called, not when the error is made.
    L::setCurrent(tallyport::AppLanguage::ro);
    EXPECT_EQ(timedOut.description(), "Descărcarea a eșuat (conexiunea a expirat)");
    EXPECT_EQ(timedOut.debugText(), "downloadFailed(\"Timeout was reached\")");
    EXPECT_EQ(denied.debugText(), "create /var/cache/x: Permission denied (errno 13)");
}

TEST_F(UpdateRoad, TheDownloadStopsPastTheAnnouncedSizeAndReplacesAnEarlierOne) {
    SelfUpdater updater(setup());
    auto shorter = manifest;
    // The server still sends the full package, one byte more than announced, so the download must
    // be refused and its partial file removed.
    shorter.artifact.size -= 1;
    const auto refused = updater.download(shorter);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, tallyport::UpdateError::Kind::downloadFailed);
    EXPECT_TRUE(leftInDownloads().empty());

    // A package of the same version left by an earlier attempt, and a planted link at the
    // temporary name: neither is written through.
    testsupport::writeFile(work / "cache/updates/Tallyport-1.2.0.deb", "stale");
    testsupport::writeFile(work / "victim", "untouched");
    // If the download opened this name and followed the link, the package would land in "victim";
    // its unchanged text below shows that it does not.
    fs::create_symlink(work / "victim", work / "cache/updates/Tallyport-1.2.0.deb.part");
    const auto downloaded = updater.download(manifest);
    ASSERT_TRUE(downloaded.ok()) << downloaded.error().debugText();
    EXPECT_EQ(downloaded.value(), work / "cache/updates/Tallyport-1.2.0.deb");
    EXPECT_EQ(testsupport::readFile(downloaded.value()), testsupport::readFile(served->path() / packageName));
    EXPECT_EQ(testsupport::readFile(work / "victim"), "untouched");
    // Only the final name remains, so the planted link is gone too. download() leaves the package
    // in place; it is downloadAndInstall() that ends with an empty folder.
    EXPECT_EQ(leftInDownloads(), std::vector<std::string>{"Tallyport-1.2.0.deb"});
}

TEST_F(UpdateRoad, ASecondOfferWhileOneRunsRaisesItsWindow) {
    SelfUpdater updater(setup());
    std::optional<UpdateRoadEnd> second;
    // Offers the update again from inside the first call, while that one is still at its verifying
    // step. If the hook never ran, second would stay empty and fail the comparison below.
    prompts.onStatus = [&](const std::string& text) {
        if (text == L::t("update.verifying") && !second) second = updater.downloadAndInstall(manifest);
    };
    // Makes the first road fail at the install, so the test ends without root and without a
    // package being installed.
    elevator = "/nonexistent/elevator";
    EXPECT_EQ(updater.downloadAndInstall(manifest), UpdateRoadEnd::failed);
    EXPECT_EQ(second, UpdateRoadEnd::alreadyUnderWay);
    EXPECT_NE(std::find(prompts.calls.begin(), prompts.calls.end(), "raise"), prompts.calls.end());
    // The one alert is the first road's failure; the second offer only raised the window.
    EXPECT_EQ(prompts.alerts.size(), 1u);
    // Once it has ended, the next offer runs again.
    prompts.onStatus = nullptr;
    // A yes to the first question ends this run at once. Getting blockedByTransfer and not
    // alreadyUnderWay shows that the updater is free again.
    guardAnswers = {true};
    EXPECT_EQ(updater.downloadAndInstall(manifest), UpdateRoadEnd::blockedByTransfer);
}

TEST(Relaunch, WaitsForTheOldProcessThenStartsTheProgram) {
    const testsupport::TempDir folder;
    const auto fifo = folder / "hold";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The space in the path would split the command if the program were pasted into the shell
    // text; it is passed as an argument instead.
    const auto program = folder / "with space" / "tallyport";
    // Writes its own pid beside itself, which shows both that it started and which process it runs
    // in.
    testsupport::writeFile(program, "#!/bin/sh\necho \"$$\" > \"$(dirname \"$0\")/started\"\n");
    fs::permissions(program, fs::perms::owner_all);

    // The old process: alive until the test writes to its FIFO.
    platform::ProcessOptions options;
    options.program = "/bin/sh";
    // The word after the script becomes $0, so the FIFO's path is $1. Opening it for reading
    // blocks until a writer appears, and that keeps this process alive.
    options.arguments = {"-c", "read line < \"$1\"", "sh", fifo.string()};
    platform::Process old(options);
    ASSERT_TRUE(old.start());

    platform::ProcessOptions waiter;
    waiter.program = "/bin/sh";
    waiter.arguments = SelfUpdater::relaunchArguments(old.pid(), program.string());
    // kill -0 sends no signal and only tests that the pid exists. Here $1 is the old pid and $2
    // the program.
    EXPECT_EQ(waiter.arguments, (std::vector<std::string>{
                                    "-c", "while /bin/kill -0 \"$1\" 2>/dev/null; do /bin/sleep 0.2; done; exec \"$2\"", "sh",
                                    std::to_string(old.pid()), program.string()}));
    const auto launch = platform::spawnDetached(waiter);
    ASSERT_TRUE(launch.launched);
    EXPECT_FALSE(fs::exists(program.parent_path() / "started"));

    {
        // Opening for writing waits in turn for the reader, so the old process is certain to be at
        // its read before the line is sent.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(::write(writer, "go\n", 3), 3);
        ::close(writer);
    }
    // A child that has exited but has not been waited for still holds its pid, so the waiter would
    // go on polling without this call.
    EXPECT_EQ(old.wait().exitStatus, 0);  // reaped: only now does kill -0 fail

    // Waiting for the effect, not measuring it: the waiter polls every 0.2 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(program.parent_path() / "started") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(program.parent_path() / "started"));
    // The program replaced the waiter (exec), so it runs under the waiter's pid.
    EXPECT_EQ(testsupport::readFile(program.parent_path() / "started"), std::to_string(launch.pid) + "\n");
}

}  // namespace
