#include "Tallyport/updates/window/WindowUpdates.h"

#include "Tallyport/records/StructuredLog.h"
#include "Tallyport/updates/CommercialConfig.h"
#include "Tallyport/updates/UpdateService.h"
#include "Tallyport/updates/window/MainThreadCall.h"
#include "Tallyport/updates/window/QtUpdatePrompts.h"
#include "platform/MainExecutor.h"
#include "platform/Settings.h"

#include <QCoreApplication>

namespace tallyport::updatewindow {

namespace {

// Main thread only, like the windows that install it and the road's questions carried there.
std::function<bool()>& installedProbe() {
    static auto* const probe = new std::function<bool()>([] { return false; });
    return *probe;
}

WindowUpdates* running = nullptr;  // main thread only

}  // namespace

WindowUpdates::Setup WindowUpdates::standardSetup(platform::MainExecutor& executor) {
    Setup setup;
    setup.executor = &executor;
    setup.settings = &platform::Settings::shared();
    setup.log = &StructuredLog::shared();
    setup.check = [] { return UpdateChecker::check(UpdateChecker::standardSetup()); };
    setup.updater = [](UpdatePrompts& prompts, std::function<bool()> isTransferActive, std::function<void()> quit) {
        return SelfUpdater::standardSetup(prompts, StructuredLog::shared(), std::move(isTransferActive), std::move(quit));
    };
    setup.quit = [&executor] { executor.post([] { QCoreApplication::quit(); }); };
    return setup;
}

std::unique_ptr<WindowUpdates> WindowUpdates::start(Setup setup) {
    std::unique_ptr<WindowUpdates> updates(new WindowUpdates(std::move(setup)));
    running = updates.get();
    return updates;
}

WindowUpdates::WindowUpdates(Setup setup)
    : setup_(std::move(setup)), prompts_(std::make_unique<QtUpdatePrompts>(*setup_.executor)) {
    updater_ = std::make_unique<SelfUpdater>(
        setup_.updater(*prompts_, [this] { return isTransferActive(); }, setup_.quit));
    SelfUpdater* updater = updater_.get();

    UpdateService::Setup service;
    service.executor = setup_.executor;
    service.presentation.prompts = prompts_.get();
    service.presentation.settings = setup_.settings;
    service.presentation.log = setup_.log;
    service.presentation.installedVersion = [] { return CommercialConfig::currentVersion(); };
    service.check = setup_.check;
    service.launchCheckDone = setup_.launchCheckDone;
    // One updater for every offer, so that a second accepted offer finds the first under way.
    service.update = [updater](const kivo::ReleaseManifest& manifest, std::stop_token stop) {
        return updater->downloadAndInstall(manifest, std::move(stop));
    };
    service_ = UpdateService::create(std::move(service));
}

WindowUpdates::~WindowUpdates() {
    if (running == this) running = nullptr;
    // The workers end before the updater and the prompts they use.
    service_.reset();
}

bool WindowUpdates::isTransferActive() const {
    // Asked on the road's worker; the runners live on the main thread. With no loop left to ask,
    // the answer that installs nothing.
    return callOnMain<bool>(*setup_.executor, [] { return installedProbe()(); }, true);
}

void WindowUpdates::installTransferProbe(std::function<bool()> probe) { installedProbe() = std::move(probe); }

bool WindowUpdates::isTransferRunning() {
    return callOnMain<bool>(platform::MainExecutor::shared(), [] { return installedProbe()(); }, true);
}

void WindowUpdates::checkSilentlyAtLaunch() {
    if (running) running->service_->checkSilentlyAtLaunch();
}

void WindowUpdates::checkForUpdatesNow() {
    if (running) running->service_->checkAndShowAlert();
}

}  // namespace tallyport::updatewindow
