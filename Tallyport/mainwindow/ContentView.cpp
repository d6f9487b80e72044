#include "Tallyport/mainwindow/ContentView.h"

#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/ui/StoredOptions.h"
#include "Tallyport/updates/window/WindowUpdates.h"

namespace tallyport::mainwindow {

namespace options = ui::storedOptions;

std::shared_ptr<ContentView> ContentView::create() {
    return create(Services{platform::Settings::shared(), JobSettings::shared(), LanguageStore::shared(),
                           platform::MainExecutor::shared(), [] { return VolumeInfo::detectAll(); }});
}

std::shared_ptr<ContentView> ContentView::create(Services services) {
    std::shared_ptr<ContentView> view(new ContentView(std::move(services)));
    view->subscribe();
    return view;
}

ContentView::ContentView(Services services)
    : services_(std::move(services)), exclusionsSeen_(services_.job.exclusionsText()) {}

ContentView::~ContentView() {
    services_.settings.removeChangeObserver(settingsObserver_);
    services_.job.removeObserver(jobObserver_);
    services_.language.removeObserver(languageObserver_);
    if (runner_) runner_->removeObserver(runnerObserver_);
}

void ContentView::subscribe() {
    std::weak_ptr<ContentView> weak = weak_from_this();
    platform::MainExecutor* main = &services_.main;
    // Any thread may write the store; the window's state is the main thread's.
    settingsObserver_ = services_.settings.addChangeObserver([weak, main](const std::string& key) {
        if (!options::isBound(key)) return;
        main->post([weak] {
            if (auto self = weak.lock()) self->changed();
        });
    });
    jobObserver_ = services_.job.addObserver([this] {
        const bool exclusionsChanged = services_.job.exclusionsText() != exclusionsSeen_;
        exclusionsSeen_ = services_.job.exclusionsText();
        if (exclusionsChanged && appeared_ && hooks_.refreshPreparation) hooks_.refreshPreparation(true);
        changed();
    });
    languageObserver_ = services_.language.addObserver([this](AppLanguage) { changed(); });
}

OffloadRunner& ContentView::runner() { return *sharedRunner(); }

std::shared_ptr<OffloadRunner> ContentView::sharedRunner() {
    if (!runner_) {
        runner_ = OffloadRunner::create(services_.main);
        wasRunning_ = runner_->state().isRunning;
        runnerObserver_ = runner_->addObserver([this] { runnerChanged(); });
    }
    return runner_;
}

void ContentView::runnerChanged() {
    const bool isRunning = runner_->state().isRunning;
    if (isRunning != wasRunning_) {
        const bool was = wasRunning_;
        wasRunning_ = isRunning;
        if (appeared_ && hooks_.handleRunningChange) hooks_.handleRunningChange(was, isRunning);
    }
    changed();
}

void ContentView::update(const std::function<void(WindowState&)>& change) {
    const std::vector<std::string> sources = state_.sourcePaths;
    const std::vector<std::string> destinations = state_.destinationPaths;
    change(state_);
    // The change hooks answer changes made after the window came on screen, never its first state.
    if (appeared_) {
        if (state_.sourcePaths != sources && hooks_.refreshPreparation) hooks_.refreshPreparation(true);
        if (state_.destinationPaths != destinations && hooks_.refreshPreparation) hooks_.refreshPreparation(true);
        const std::string identity = classificationIdentity();
        if (identity != identitySeen_) {
            identitySeen_ = identity;
            if (hooks_.classifyNewPaths) hooks_.classifyNewPaths();
        }
    }
    changed();
}

void ContentView::handleAppear() {
    // The updater asks whether a transfer runs before it installs; any window's job counts, so the
    // probe installed by whichever window came last answers for all of them.
    updatewindow::WindowUpdates::installTransferProbe(transferActiveProbe());
    // The first appearance in the process starts the silent check; later ones do nothing.
    updatewindow::WindowUpdates::checkSilentlyAtLaunch();
    std::vector<VolumeInfo> volumes = services_.detectVolumes ? services_.detectVolumes() : std::vector<VolumeInfo>{};
    std::set<std::string> known;
    for (const VolumeInfo& volume : volumes) known.insert(volume.path);
    state_.volumes = std::move(volumes);
    state_.knownVolumePaths = std::move(known);
    appeared_ = true;
    identitySeen_ = classificationIdentity();
    if (hooks_.classifyNewPaths) hooks_.classifyNewPaths();
    changed();
}

void ContentView::handleRefreshTick() {
    if (hooks_.refreshVolumesAndDetectNew) hooks_.refreshVolumesAndDetectNew();
    if (!runner().state().isRunning && hooks_.refreshPreparation) hooks_.refreshPreparation(false);
}

RouteStage ContentView::stage() {
    const RunnerState& runnerState = runner().state();
    if (runnerState.isRunning) return RouteStage::transfer;
    if (state_.showResult && runnerState.lastOutcome) return RouteStage::result;
    return RouteStage::prepare;
}

std::function<bool()> ContentView::transferActiveProbe() {
    return [] { return OffloadRunner::anyRunning(); };
}

std::string ContentView::classificationIdentity() const {
    std::string identity;
    bool first = true;
    auto add = [&](const std::string& path) {
        if (!first) identity += '|';
        identity += path;
        first = false;
    };
    for (const VolumeInfo& volume : state_.volumes) add(volume.path);
    for (const std::string& path : state_.sourcePaths) add(path);
    for (const std::string& path : state_.destinationPaths) add(path);
    return identity;
}

ContentView::ObserverId ContentView::addObserver(std::function<void()> observer) {
    return observers_.add(std::move(observer));
}

void ContentView::removeObserver(ObserverId id) { observers_.remove(id); }

void ContentView::changed() { observers_.notify(); }

// The store tells every window of the change (this one included) through its observer.
bool ContentView::generateMHL() const { return options::boolValue(services_.settings, options::generateMHL); }
void ContentView::setGenerateMHL(bool on) { services_.settings.setBool(options::generateMHL, on); }
bool ContentView::retryFailedFiles() const { return options::boolValue(services_.settings, options::retryFailedFiles); }
void ContentView::setRetryFailedFiles(bool on) { services_.settings.setBool(options::retryFailedFiles, on); }
std::string ContentView::clientName() const { return options::stringValue(services_.settings, options::clientName); }
void ContentView::setClientName(const std::string& text) { services_.settings.setString(options::clientName, text); }
std::string ContentView::operatorName() const {
    return options::stringValue(services_.settings, options::operatorName);
}
void ContentView::setOperatorName(const std::string& text) {
    services_.settings.setString(options::operatorName, text);
}
std::string ContentView::cameraName() const { return options::stringValue(services_.settings, options::cameraName); }
void ContentView::setCameraName(const std::string& text) { services_.settings.setString(options::cameraName, text); }
std::string ContentView::logoPath() const { return options::stringValue(services_.settings, options::logoPath); }
void ContentView::setLogoPath(const std::string& text) { services_.settings.setString(options::logoPath, text); }
std::string ContentView::folderTemplate() const {
    return options::stringValue(services_.settings, options::folderTemplate);
}
void ContentView::setFolderTemplate(const std::string& text) {
    services_.settings.setString(options::folderTemplate, text);
}
bool ContentView::ejectSourceWhenDone() const {
    return options::boolValue(services_.settings, options::ejectSourceWhenDone);
}
void ContentView::setEjectSourceWhenDone(bool on) { services_.settings.setBool(options::ejectSourceWhenDone, on); }
bool ContentView::autoStartOnCardInsert() const {
    return options::boolValue(services_.settings, options::autoStartOnCardInsert);
}
void ContentView::setAutoStartOnCardInsert(bool on) {
    services_.settings.setBool(options::autoStartOnCardInsert, on);
}
bool ContentView::autoOpenDestFolder() const {
    return options::boolValue(services_.settings, options::autoOpenDestFolder);
}
void ContentView::setAutoOpenDestFolder(bool on) { services_.settings.setBool(options::autoOpenDestFolder, on); }
std::int64_t ContentView::chunkSizeMB() const { return options::integerValue(services_.settings, options::chunkSizeMB); }
void ContentView::setChunkSizeMB(std::int64_t value) { services_.settings.setInteger(options::chunkSizeMB, value); }
std::int64_t ContentView::ramLimitMB() const { return options::integerValue(services_.settings, options::ramLimitMB); }
void ContentView::setRamLimitMB(std::int64_t value) { services_.settings.setInteger(options::ramLimitMB, value); }

}  // namespace tallyport::mainwindow
