// The application's update service with real main windows, offscreen: the first window on screen
// starts one silent check whose offer the user answers, and the road, asking from its worker
// whether a transfer runs, is answered for a job running in a window other than the last one
// that came on screen.
#include "tests/gui/updates/UpdateWindowTestSupport.h"

#include "Tallyport/app/TallyportApp.h"
#include "Tallyport/engine/copy/FanOutIO.h"
#include "Tallyport/engine/job/OffloadRunner.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/mainwindow/MainWindow.h"
#include "Tallyport/updates/UpdatePresenter.h"
#include "Tallyport/updates/window/QtUpdatePrompts.h"
#include "Tallyport/updates/window/WindowUpdates.h"
#include "Tallyport/ui/QtMainExecutor.h"
#include "Tallyport/updates/window/UpdateProgressWindow.h"
#include "platform/MainExecutor.h"
#include "platform/Settings.h"
#include "tests/support/HttpsTestServer.h"
#include "tests/support/ScopedEnv.h"

#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using namespace tallyport;
using guitest::ScriptedUser;
using guitest::SeenAlert;
using mainwindow::ContentView;
using mainwindow::MainWindow;
using updatewindow::WindowUpdates;

// A main window of the test, on screen, deleted with the object.
class LaunchWindow {
public:
    LaunchWindow() : window_(new MainWindow(ContentView::create())) {
        window_->content().setApplicationHooks(app::TallyportApp::windowHooks());
        window_->show();
        guitest::settle();
    }
    ~LaunchWindow() { delete window_; }
    ContentView& content() const { return window_->content(); }

private:
    MainWindow* window_;
};

class UpdateLaunchTest : public ::testing::Test {
protected:
    void SetUp() override { LanguageStore::shared().setLang(AppLanguage::ro); }

    // The service over a check that finds `offered` (set before each check starts), and a road that stops before the
    // administrator step (its elevator does not exist) and never quits.
    WindowUpdates::Setup setup() {
        WindowUpdates::Setup s;
        s.executor = &platform::MainExecutor::shared();
        s.settings = &settings;
        s.log = &log.log;
        s.check = [this] {
            ++checks;
            return UpdateCheckResult::newVersion(offered);
        };
        s.updater = [this](UpdatePrompts& prompts, std::function<bool()> guard, std::function<void()> quit) {
            SelfUpdater::Setup u;
            u.prompts = &prompts;
            u.log = &log.log;
            u.isTransferActive = std::move(guard);
            u.downloadFolder = dir / "updates";
            u.makeInstall = [](const std::string& path, const std::string& sha256) {
                kivo::PrivilegedPackageInstall install;
                install.packagePath = path;
                install.sha256 = sha256;
                install.elevator = "/nonexistent/elevator";
                return install;
            };
            u.relaunch = [] {};
            u.quit = std::move(quit);
            return u;
        };
        s.quit = [this] { ++quits; };
        // The test's own mark: the process's would be set by an earlier test, or an earlier run.
        s.launchCheckDone = &launchCheckDone;
        return s;
    }

    testsupport::TempDir dir;
    platform::Settings settings{dir / "settings.json"};
    guitest::FolderLog log;
    std::atomic<int> checks{0};
    std::atomic<int> quits{0};
    std::atomic<bool> launchCheckDone{false};
    // An address nothing is fetched from: the road ends at its download.
    kivo::ReleaseManifest offered = [] {
        kivo::ReleaseManifest m = guitest::release("9.9.0");
        m.artifact.url = "not an address";
        return m;
    }();
};

TEST_F(UpdateLaunchTest, TheFirstWindowOnScreenStartsTheOnlySilentCheckAndItsOfferIsAnswered) {
    const auto updates = WindowUpdates::start(setup());
    ScriptedUser user({1});  // later
    {
        LaunchWindow first;
        ASSERT_TRUE(guitest::waitUntil([&] { return user.seen.size() == 1; }));
    }
    EXPECT_EQ(user.seen[0].title, L::t("update.available.title"));
    EXPECT_EQ(user.seen[0].buttons, (std::vector<std::string>{L::t("update.download"), L::t("update.later")}));
    EXPECT_EQ(settings.stringValue(UpdatePresenter::dismissedVersionKey).value, "9.9.0");

    // Another window, and the first opened again: no further launch check. A manual check still
    // offers the postponed release.
    LaunchWindow second;
    LaunchWindow again;
    user.answer(1);
    WindowUpdates::checkForUpdatesNow();
    ASSERT_TRUE(guitest::waitUntil([&] { return user.seen.size() == 2; }));
    EXPECT_EQ(user.seen[1].title, L::t("update.available.title"));
    EXPECT_EQ(checks.load(), 2);
}

TEST_F(UpdateLaunchTest, TheRoadIsBlockedByAJobInAWindowThatDidNotComeOnScreenLast) {
    LaunchWindow first;
    LaunchWindow second;  // came on screen last: its probe is the one installed
    const auto updates = WindowUpdates::start(setup());
    std::vector<bool> progressShownAtAlert;
    ScriptedUser user;
    user.onAlert = [&](const SeenAlert& seen) {
        progressShownAtAlert.push_back(updates->prompts().progressWindow() != nullptr);
        if (progressShownAtAlert.size() == 4) guitest::saveScreenshot(seen.dialog, "updates", "alert-download-failed");
    };

    testsupport::writeFile(dir / "card/A001/C0001.MP4", testsupport::patternBytes(200'000, 3));
    fs::create_directories(dir / "copy");
    guitest::ReadHold hold;
    OffloadRunner& runner = first.content().runner();
    runner.setPlaysSoundAndNotifies(false);
    runner.setFanOutIO(hold.io());
    JobRequest request;
    request.sources = {(dir / "card").string()};
    request.destinations = {(dir / "copy").string()};
    request.folderTemplate = "{proiect}";
    request.meta.project = "Nunta";
    runner.start(request);
    ASSERT_TRUE(runner.state().isRunning) << runner.state().statusText;
    ASSERT_TRUE(guitest::waitUntil([&] { return hold.reached(); }));

    // The offer is taken; the road asks from its worker and finds the first window's job.
    user.answer(0);
    user.answer(0);
    WindowUpdates::checkForUpdatesNow();
    ASSERT_TRUE(guitest::waitUntil([&] { return user.seen.size() == 2; }));
    EXPECT_EQ(user.seen[1].title, L::t("update.blockedByTransfer.title"));
    EXPECT_EQ(user.seen[1].text, L::t("update.blockedByTransfer.body"));
    EXPECT_EQ(user.seen[1].buttons, std::vector<std::string>{"OK"});
    EXPECT_EQ(progressShownAtAlert, (std::vector<bool>{false, false}));
    EXPECT_EQ(user.progressShown, 0);
    EXPECT_EQ(log.text(), "");

    hold.release();
    ASSERT_TRUE(guitest::waitUntil([&] { return !runner.state().isRunning; }));

    // With the job over the road goes on: the progress window comes up, and this package's
    // address is refused, so it ends in the failure alert over a closed window.
    user.answer(0);
    user.answer(0);
    WindowUpdates::checkForUpdatesNow();
    ASSERT_TRUE(guitest::waitUntil([&] { return user.seen.size() == 4; }));
    EXPECT_EQ(user.progressShown, 1);
    EXPECT_EQ(user.seen[3].title, L::t("update.err.download"));
    EXPECT_NE(user.seen[3].text.find(L::t("update.err.download") + " (url).\n\n"), std::string::npos) << user.seen[3].text;
    EXPECT_EQ(progressShownAtAlert[3], false);
    const std::string logged = log.text();
    EXPECT_NE(logged.find("update.failed"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("update.verified"), std::string::npos) << logged;
    EXPECT_EQ(quits.load(), 0);
}

// Quit, and the closing of the last main window, while the server holds the package: the progress
// window lets the application end, the download stops at once and leaves no partial file. The
// application's end is the real one: the event loop runs until Qt's own quit has closed every
// window, then the executor is shut down and the service goes, as main() does.
TEST_F(UpdateLaunchTest, QuitDuringAHeldDownloadEndsTheApplicationAndLeavesNoPartialFile) {
    testsupport::HttpsTestServer server;
    testsupport::ScopedEnv noProxy{"no_proxy", "127.0.0.1"};
    testsupport::ScopedEnv noProxyUpper{"NO_PROXY", "127.0.0.1"};
    for (const bool lastWindow : {false, true}) {
        SCOPED_TRACE(lastWindow ? "the last main window closed" : "Quit");
        const fs::path downloads = dir / (lastWindow ? "updates-window" : "updates-quit");
        offered = guitest::release("9.9.0");
        offered.artifact.url = server.url("/stall");  // announces the package, then sends nothing
        auto executor = std::make_shared<ui::QtMainExecutor>();
        WindowUpdates::Setup s = setup();
        s.executor = executor.get();
        const auto real = s.updater;
        s.updater = [&, real](UpdatePrompts& prompts, std::function<bool()> guard, std::function<void()> quit) {
            SelfUpdater::Setup u = real(prompts, std::move(guard), std::move(quit));
            u.downloadFolder = downloads;
            u.caFile = server.caFile();
            return u;
        };
        auto updates = WindowUpdates::start(s);
        QPointer<QWidget> main = new QWidget;  // the application's one main window
        main->setAttribute(Qt::WA_DeleteOnClose);
        main->show();
        ScriptedUser user({0});  // download and install
        WindowUpdates::checkForUpdatesNow();
        ASSERT_TRUE(guitest::waitUntil([&] {
            return updates->prompts().progressWindow() && fs::exists(downloads / "Tallyport-9.9.0.deb.part");
        })) << "alerts " << user.seen.size() << ", checks " << checks.load() << ", progress " << user.progressShown << "\n" << log.text();
        updatewindow::UpdateProgressWindow* progress = updates->prompts().progressWindow();
        auto* cancel = guitest::named<QPushButton>(progress, "cancel");
        ASSERT_NE(cancel, nullptr);
        EXPECT_TRUE(cancel->isVisible());
        EXPECT_EQ(cancel->text().toStdString(), L::t("update.cancel"));
        if (!lastWindow) guitest::saveScreenshot(progress, "updates", "progress-downloading-cancel");

        // Ended by the watchdog (status 7) only if the quit were refused.
        QTimer::singleShot(0, [main, lastWindow] {
            if (lastWindow && main) main->close();
            else QCoreApplication::quit();
        });
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(7); });
        watchdog.start(20'000);
        EXPECT_EQ(QApplication::exec(), 0);
        watchdog.stop();
        // Qt may have queued a second quit as the last window went; in this test process the loop
        // runs on, so it must not reach the next round.
        QCoreApplication::removePostedEvents(qApp, QEvent::Quit);
        executor->shutdown();
        updates.reset();  // joins the road, which the closed window stopped
        EXPECT_TRUE(fs::is_empty(downloads));
        EXPECT_EQ(user.seen.size(), 1u);  // the offer; no failure alert
        EXPECT_EQ(log.text().find("update.failed"), std::string::npos) << log.text();
        EXPECT_EQ(quits.load(), 0);
        delete main.data();  // closed by the quit, and so already gone
        guitest::settle();
    }
}

// Cancel in the progress window stops the download and closes the window; the application goes on.
TEST_F(UpdateLaunchTest, CancelStopsTheDownloadAndTheApplicationGoesOn) {
    testsupport::HttpsTestServer server;
    testsupport::ScopedEnv noProxy{"no_proxy", "127.0.0.1"};
    testsupport::ScopedEnv noProxyUpper{"NO_PROXY", "127.0.0.1"};
    offered = guitest::release("9.9.0");
    offered.artifact.url = server.url("/stall");
    WindowUpdates::Setup s = setup();
    const auto real = s.updater;
    s.updater = [&, real](UpdatePrompts& prompts, std::function<bool()> guard, std::function<void()> quit) {
        SelfUpdater::Setup u = real(prompts, std::move(guard), std::move(quit));
        u.caFile = server.caFile();
        return u;
    };
    const auto updates = WindowUpdates::start(s);
    QWidget window;  // the application's main window, which stays
    window.show();
    ScriptedUser user({0});
    WindowUpdates::checkForUpdatesNow();
    ASSERT_TRUE(guitest::waitUntil([&] {
        return updates->prompts().progressWindow() && fs::exists(dir / "updates/Tallyport-9.9.0.deb.part");
    })) << "alerts " << user.seen.size() << ", checks " << checks.load() << ", progress " << user.progressShown << "\n" << log.text();
    QPointer<updatewindow::UpdateProgressWindow> progress = updates->prompts().progressWindow();
    QTest::mouseClick(guitest::named<QPushButton>(progress.data(), "cancel"), Qt::LeftButton);
    ASSERT_TRUE(guitest::waitUntil([&] { return progress.isNull() && fs::is_empty(dir / "updates"); }));
    EXPECT_EQ(user.seen.size(), 1u);
    EXPECT_EQ(log.text().find("update.failed"), std::string::npos) << log.text();
    EXPECT_TRUE(window.isVisible());
}

}  // namespace
