// The windows' test programs start here instead of the shared test main: before Qt starts, HOME
// and the XDG folders point into a private temporary root, the platform is offscreen, the runtime
// folder is private and no session bus is inherited; then the application gets the look every
// window test expects (Fusion, DejaVu Sans 10 at pixel ratio 1) and the Qt main executor.
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

#include "Tallyport/localisation/ThemeManager.h"
#include "Tallyport/ui/Appearance.h"
#include "Tallyport/ui/QtMainExecutor.h"
#include "Tallyport/disk/VolumeDisks.h"
#include "platform/MainExecutor.h"
#include "platform/Process.h"

#include <QApplication>
#include <QFont>
#include <QStyleFactory>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    // As each of the programs does, so that the tests' children start as theirs do.
    platform::startChildSpawner();
    // A test of the application's stop signals runs in a program of its own that blocks them
    // before any thread exists, as the application does.
    if (std::getenv("TP_TEST_STOP_SIGNALS")) {
        sigset_t stops;
        sigemptyset(&stops);
        for (const int signal : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&stops, signal);
        pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    }
    if (!testsupport::enterPrivateRoot("tallyport-gui-test")) return 70;
    const fs::path runtime = testsupport::testRoot() / "runtime";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("QT_SCALE_FACTOR");
    unsetenv("QT_STYLE_OVERRIDE");

    int status = 0;
    {
        QApplication app(argc, argv);
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
        auto executor = std::make_shared<tallyport::ui::QtMainExecutor>();
        platform::MainExecutor::install(executor);
        tallyport::ui::Appearance& appearance = tallyport::ui::Appearance::shared();
        tallyport::ThemeManager::setApplyHook([&appearance](tallyport::AppTheme theme) { appearance.apply(theme); });
        tallyport::ThemeManager::shared().applyNow();

        ::testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
        executor->shutdown();
        // The windows' looks run on threads of their disks that a closed window does not wait
        // for; the statics they read go once main returns.
        (void)tallyport::VolumeDisks::shared().waitUntilNoLookOut(std::chrono::seconds(10));
        tallyport::ThemeManager::setApplyHook({});
    }
    testsupport::removePrivateRoot();
    return status;
}
