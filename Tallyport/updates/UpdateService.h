#pragma once

#include "KIVOCommercialCore/ReleaseManifest.h"
#include "Tallyport/updates/SelfUpdater.h"
#include "Tallyport/updates/UpdateChecker.h"
#include "Tallyport/updates/UpdatePresenter.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace platform {
class MainExecutor;
}

namespace tallyport {

// Where the application starts update checks and updates: the check and the road run on worker
// threads of their own (they block on the network, hashing and the password prompt); a check's
// result comes back through the main executor, where the presenter shows it. Made and called on
// the main thread. The workers are owned here (behind `workersLock_`); when it goes, each is asked
// to stop (a road still downloading ends at once) and joined.
class UpdateService : public std::enable_shared_from_this<UpdateService> {
public:
    struct Setup {
        platform::MainExecutor* executor = nullptr;
        // The presenter's prompts, settings, log and version; its startUpdate is this service's.
        UpdatePresenter::Setup presentation;
        std::function<UpdateCheckResult()> check;
        // Given the stop of its worker, asked for when the service goes (the application ends).
        std::function<UpdateRoadEnd(const kivo::ReleaseManifest&, std::stop_token)> update;
        // Set once a launch check has run, shared by every service that points at it; none: the
        // process's own, so that the application checks at its first launch only.
        std::atomic<bool>* launchCheckDone = nullptr;
    };

    static std::shared_ptr<UpdateService> create(Setup setup);
    ~UpdateService();
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    // The menu item and the settings window's button: always ends in an alert.
    void checkAndShowAlert();
    // The first main window's appearance: the first call in the process (or of the services
    // sharing the setup's flag) checks silently; every later call, from any window or service,
    // does nothing.
    void checkSilentlyAtLaunch();
    // An accepted offer: the road starts on a worker and this returns at once.
    void startUpdate(const kivo::ReleaseManifest& manifest);

private:
    explicit UpdateService(Setup setup);
    void check(bool launch);
    void runWorker(std::function<void(std::stop_token)> work);

    Setup setup_;
    std::unique_ptr<UpdatePresenter> presenter_;
    std::mutex workersLock_;
    std::vector<std::jthread> workers_;
};

}  // namespace tallyport
