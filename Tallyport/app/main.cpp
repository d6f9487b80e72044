// The application: one process, any number of main windows, all on the Qt event loop. Closing the
// last window ends the process.
#include "Tallyport/localisation/ThemeManager.h"
#include "Tallyport/mainwindow/MainWindow.h"
#include "Tallyport/ui/Appearance.h"
#include "Tallyport/ui/QtMainExecutor.h"
#include "Tallyport/updates/window/WindowUpdates.h"

#include <QApplication>
#include <QStyleFactory>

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
    // Qt aborts when it finds no display; say what is missing instead.
    if (!hasGraphicalSession()) {
        std::fputs("tallyport: a graphical session is needed (DISPLAY or WAYLAND_DISPLAY is not set).\n", stderr);
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tallyport"));
    // One look on every desktop.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    // Before any runner exists, so that every engine object posts to the event loop.
    auto executor = std::make_shared<ui::QtMainExecutor>();
    platform::MainExecutor::install(executor);

    ui::Appearance& appearance = ui::Appearance::shared();
    ThemeManager::setApplyHook([&appearance](AppTheme theme) { appearance.apply(theme); });
    ThemeManager::shared().applyNow();
    appearance.followSessionPortal();

    // Before the first window, whose appearance starts the launch check.
    auto updates = updatewindow::WindowUpdates::start(updatewindow::WindowUpdates::standardSetup(*executor));

    mainwindow::MainWindow::open();
    const int status = QApplication::exec();
    executor->shutdown();
    // After the shutdown: a road still asking the main thread is answered "gone" and ends.
    updates.reset();
    ThemeManager::setApplyHook({});
    return status;
}
