// The application: one process per user, any number of main windows, all on the Qt event loop.
// Closing the last window ends the process.
#include "Tallyport/app/ApplicationEnd.h"
#include "Tallyport/app/InstanceGuard.h"
#include "Tallyport/app/TallyportApp.h"
#include "Tallyport/core/IncrementalHasher.h"
#include "Tallyport/engine/job/ProcessEnd.h"
#include "Tallyport/localisation/ThemeManager.h"
#include "Tallyport/mainwindow/FooterBar.h"
#include "Tallyport/records/DiagnosticLog.h"
#include "Tallyport/records/StructuredLog.h"
#include "Tallyport/settingswindow/SettingsWindow.h"
#include "Tallyport/shell/GuidePDF.h"
#include "Tallyport/ui/Appearance.h"
#include "Tallyport/ui/DesktopOpen.h"
#include "Tallyport/ui/QtMainExecutor.h"
#include "Tallyport/updates/window/WindowUpdates.h"
#include "platform/Process.h"

#include <QApplication>
#include <QStyleFactory>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

bool hasGraphicalSession() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tallyport;
    // Before any file is open: no child of ours ever holds one.
    platform::startChildSpawner();
    // Before any thread exists: only the StopSignals below receive them.
    app::blockStopSignals();
    // Qt aborts when it finds no display; say what is missing instead.
    if (!hasGraphicalSession()) {
        std::fputs("tallyport: a graphical session is needed (DISPLAY or WAYLAND_DISPLAY is not set).\n", stderr);
        return 1;
    }
    keepDigestsThroughExit();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tallyport"));
    // One look on every desktop.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    // One process holds every window; a later start hands over to it and leaves without a trace.
    app::InstanceGuard guard;
    std::unique_ptr<app::TallyportApp> application;
    switch (guard.acquire([&application] {
        if (application) application->activate();
    })) {
        case app::InstanceGuard::Role::handedOver: return 0;
        case app::InstanceGuard::Role::unguarded:
            StructuredLog::shared().log(LogLevel::warning, "app", "app.unguarded",
                                        "Running without the single-instance guard: " + guard.failure());
            break;
        case app::InstanceGuard::Role::holder: break;
    }

    // Every end goes the one way below.
    app::endUnexpectedEndsHere(guard);
    app::StopSignals stopSignals([&application](int) {
        if (application)
            application->endNow();
        else
            QApplication::quit();
    });

    // Before any runner exists, so that every engine object posts to the event loop.
    auto executor = std::make_shared<ui::QtMainExecutor>();
    platform::MainExecutor::install(executor);

    ui::Appearance& appearance = ui::Appearance::shared();
    ThemeManager::setApplyHook([&appearance](AppTheme theme) { appearance.apply(theme); });
    appearance.followSessionPortal();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] {
        StructuredLog::shared().flush();
        LogFile::shared().flush();
    });

    // Before the first window, whose appearance starts the launch check.
    auto updates = updatewindow::WindowUpdates::start(updatewindow::WindowUpdates::standardSetup(*executor));

    application = std::make_unique<app::TallyportApp>();
    application->setCheckForUpdates([] { updatewindow::WindowUpdates::checkForUpdatesNow(); });
    // One settings window, raised when asked again; the footer's link reaches it through
    // application->openSettings(), like the menu.
    application->setOpenSettings([] { settingswindow::SettingsWindow::showShared(); });
    // The footer's settings link opens the same window as the menu; its guide button the guide.
    mainwindow::FooterBar::setOpenSettings([] { settingswindow::SettingsWindow::showShared(); });
    mainwindow::FooterBar::setOpenGuide([] { shell::GuidePDF::open(); });
    application->newWindow();
    const int status = QApplication::exec();
    // The instance is let go first, so that a start made while this one ends opens a window. A
    // look the windows handed to a thread of its own, or work of a job left behind on a disk given
    // up, may still be out: it gets a moment, and the process ends without destroying the statics
    // under one still stuck.
    return app::endApplication(guard, status, [&] {
        application.reset();
        executor->shutdown();
        // A request to the desktop still under way ends within the end's grace; its answer is dropped.
        ui::endDesktopRequests(endGraceLeft());
        // After the shutdown: a road still asking the main thread is answered "gone" and ends.
        updates.reset();
        ThemeManager::setApplyHook({});
    });
}
