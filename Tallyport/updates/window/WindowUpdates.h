#pragma once
// No Qt here: the application hands the main windows the update service's calls through this.

#include "KIVOCommercialCore/ReleaseManifest.h"
#include "Tallyport/updates/SelfUpdater.h"
#include "Tallyport/updates/UpdateChecker.h"

#include <atomic>
#include <functional>
#include <memory>

namespace platform {
class MainExecutor;
class Settings;
}  // namespace platform

namespace tallyport {
class StructuredLog;
class UpdateService;
}  // namespace tallyport

namespace tallyport::updatewindow {

class QtUpdatePrompts;

// The application's update service with its windows: checks and the update road run on workers,
// their alerts and progress window are Qt windows, and the transfer guard the road asks (from its
// worker) is answered on the main thread by the probe the last window that came on screen
// installed. main() starts one; the menu, and the main windows through the hooks the application
// gives them, reach it through the static calls, which do nothing while none runs (the window
// tests, the job driver). Main thread only, but for isTransferRunning.
class WindowUpdates {
public:
    struct Setup {
        platform::MainExecutor* executor = nullptr;
        platform::Settings* settings = nullptr;
        StructuredLog* log = nullptr;
        std::function<UpdateCheckResult()> check;
        // The road's setup around the given prompts, guard and quit.
        std::function<SelfUpdater::Setup(UpdatePrompts&, std::function<bool()> isTransferActive, std::function<void()> quit)>
            updater;
        // Asks the application to end (posted to the main thread).
        std::function<void()> quit;
        // The service's mark of a launch check made; none: the process's own (one per launch).
        std::atomic<bool>* launchCheckDone = nullptr;
    };

    // The build's release endpoints and the real road: pkexec, apt-get, the relaunch, quitting
    // the Qt application.
    static Setup standardSetup(platform::MainExecutor& executor);

    // Starts the service and makes it the one the static calls reach, until it goes.
    static std::unique_ptr<WindowUpdates> start(Setup setup);
    // Joins the service's workers: goes after the event loop has ended and the executor dropped
    // what was still queued (main), or once no road waits on the main thread (tests).
    ~WindowUpdates();
    WindowUpdates(const WindowUpdates&) = delete;
    WindowUpdates& operator=(const WindowUpdates&) = delete;

    // The transfer probe the road asks from now on, replacing the one installed before. Kept for
    // the process, whether or not a service runs.
    static void installTransferProbe(std::function<bool()> probe);
    // The installed probe's answer, asked on the main thread from any thread; true once the
    // event loop has ended (the answer that removes and installs nothing). For the uninstall.
    static bool isTransferRunning();
    // The first main window's appearance: the silent check, once per process.
    static void checkSilentlyAtLaunch();
    // "Check for Updates...": the menu item and the settings window's button; ends in an alert.
    static void checkForUpdatesNow();

    QtUpdatePrompts& prompts() const { return *prompts_; }

private:
    explicit WindowUpdates(Setup setup);
    bool isTransferActive() const;

    Setup setup_;
    std::unique_ptr<QtUpdatePrompts> prompts_;
    std::unique_ptr<SelfUpdater> updater_;
    std::shared_ptr<UpdateService> service_;
};

}  // namespace tallyport::updatewindow
