#include "Tallyport/mainwindow/ContentView.h"

#include "Tallyport/core/PathText.h"
#include "Tallyport/engine/job/StoredJobOptions.h"
#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/mainwindow/IncidentColumn.h"
#include "Tallyport/mainwindow/RouteModels.h"
#include "Tallyport/records/StructuredLog.h"
#include "Tallyport/engine/settings/StoredOptions.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace tallyport::mainwindow {

namespace options = storedOptions;

std::shared_ptr<ContentView> ContentView::create() {
    return create(Services{platform::Settings::shared(), JobSettings::shared(), LanguageStore::shared(),
                           platform::MainExecutor::shared(),
                           [](std::stop_token stop) { return VolumeInfo::detectAll({}, std::move(stop)); }});
}

std::shared_ptr<ContentView> ContentView::create(Services services) {
    std::shared_ptr<ContentView> view(new ContentView(std::move(services)));
    view->subscribe();
    std::weak_ptr<ContentView> weak = view;
    view->hooks_.refreshPreparation = [weak](bool scanSources) {
        if (auto self = weak.lock()) self->refreshPreparation(scanSources);
    };
    view->hooks_.handleRunningChange = [weak](bool wasRunning, bool isRunning) {
        if (auto self = weak.lock()) self->handleRunningChange(wasRunning, isRunning);
    };
    view->hooks_.startNextInQueue = [weak] {
        if (auto self = weak.lock()) self->continueQueueWithInsertedCards();
    };
    return view;
}

ContentView::ContentView(Services services)
    : services_(std::move(services)),
      exclusionsSeen_(services_.job.exclusionsText()),
      route_(*this),
      preparation_(*this),
      incidents_(*this),
      start_(*this),
      queue_(*this),
      status_(*this),
      volumeWatch_(*this),
      profiles_(*this) {}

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

void ContentView::markGivenUpSourcesSilent() {
    // A card the job gave up reads offline in the route that follows, as it did at the job's end,
    // until it answers a look again.
    const std::vector<std::string>& givenUp = runner_->state().sourcesGivenUp;
    update([&](WindowState& state) {
        for (const std::string& path : state.sourcePaths) {
            std::string bare = path;
            while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
            if (std::find(givenUp.begin(), givenUp.end(), bare) != givenUp.end()) state.silentSources.insert(path);
        }
    });
}

void ContentView::markUnreadSourcesFailed() {
    // A card the job could not read (pulled, or failing every call) reads offline in the route
    // that follows, not with the size it had before the job, until a look of the route finds it.
    std::set<std::string> failed;
    for (const DestinationResult& result : runner_->state().lastResults) {
        for (const auto& [relPath, failure] : result.sourceReadFailures) {
            for (const std::string& path : state_.sourcePaths) {
                std::string bare = path;
                while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
                if (failure.sourcePath == bare || failure.sourcePath.starts_with(bare == "/" ? bare : bare + "/"))
                    failed.insert(path);
            }
        }
    }
    if (failed.empty()) return;
    update([&](WindowState& state) { state.failedSources.insert(failed.begin(), failed.end()); });
    if (appeared_ && hooks_.refreshPreparation) hooks_.refreshPreparation(false);
}

void ContentView::runnerChanged() {
    const bool isRunning = runner_->state().isRunning;
    if (isRunning != wasRunning_) {
        const bool was = wasRunning_;
        wasRunning_ = isRunning;
        // A job that starts has claimed its folder in every destination, and one that ends has
        // left it there: the header's preview is searched for again rather than kept from before.
        refreshFolderSearch(true);
        if (was && !runner_->state().sourcesGivenUp.empty()) markGivenUpSourcesSilent();
        if (was) markUnreadSourcesFailed();
        if (appeared_ && hooks_.handleRunningChange) hooks_.handleRunningChange(was, isRunning);
    }
    const bool isPreparing = runner_->state().isPreparing;
    if (isPreparing != wasPreparing_) {
        wasPreparing_ = isPreparing;
        // The runner has decided the start it prepared.
        if (!isPreparing && start_.afterStart_) std::exchange(start_.afterStart_, {})();
    }
    changed();
}

void ContentView::update(const std::function<void(WindowState&)>& change) {
    const std::vector<std::string> sources = state_.sourcePaths;
    const std::vector<std::string> destinations = state_.destinationPaths;
    const std::string project = state_.projectName;
    const std::string card = state_.cardName;
    const bool queueWasRunning = state_.queueRunning;
    const bool resultWasShown = state_.showResult;
    change(state_);
    // The queue's popup answered its purpose once the queue starts, and never covers a verdict.
    if ((state_.queueRunning && !queueWasRunning) || (state_.showResult && !resultWasShown)) state_.showQueue = false;
    const bool routeChanged = state_.sourcePaths != sources || state_.destinationPaths != destinations;
    if (state_.destinationPaths != destinations) recordDestinationVolumes();
    if (routeChanged || state_.projectName != project || state_.cardName != card) {
        // What the engine refused was this route under these names.
        state_.refusedStart.reset();
        state_.refusedFolder.clear();
        state_.refusedNames.clear();
        state_.refusedSilentPaths.clear();
        state_.unremovedPaths.clear();
    }
    if (routeChanged) {
        auto leftRoute = [this](const std::string& path) {
            return std::find(state_.sourcePaths.begin(), state_.sourcePaths.end(), path) == state_.sourcePaths.end();
        };
        std::erase_if(state_.silentSources, leftRoute);
        std::erase_if(state_.unansweringSources, leftRoute);
        std::erase_if(state_.failedSources, leftRoute);
        // What the last check found of paths no longer in the route, or of a route that had no
        // source or no destination, is no finding of this one; the paths that joined are being
        // checked until the check of this route comes back.
        auto inRoute = [this](const std::string& path) {
            for (const auto* list : {&state_.sourcePaths, &state_.destinationPaths}) {
                if (std::find(list->begin(), list->end(), path) != list->end()) return true;
            }
            return false;
        };
        std::erase_if(state_.preflightIssues, [&](const PreflightIssue& issue) {
            using Code = PreflightIssue::Code;
            if (issue.code == Code::noSources) return !state_.sourcePaths.empty();
            if (issue.code == Code::noDestinations) return !state_.destinationPaths.empty();
            return !issue.path.empty() && !inRoute(issue.path);
        });
        std::erase_if(state_.checkingPaths, [&](const std::string& path) { return !inRoute(path); });
        for (const auto* list : {&state_.sourcePaths, &state_.destinationPaths}) {
            for (const std::string& path : *list) {
                const bool joined = std::find(sources.begin(), sources.end(), path) == sources.end() &&
                                    std::find(destinations.begin(), destinations.end(), path) == destinations.end();
                if (joined) state_.checkingPaths.insert(path);
            }
        }
    }
    if (routeChanged && !state_.profileMissingPaths.empty()) {
        auto inRoute = [this](const std::string& path) {
            for (const auto* list : {&state_.sourcePaths, &state_.destinationPaths}) {
                if (std::find(list->begin(), list->end(), path) != list->end()) return true;
            }
            return false;
        };
        std::erase_if(state_.profileMissingPaths, inRoute);
    }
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

const platform::Volumes& ContentView::volumes() const { return volumes_ ? *volumes_ : platform::Volumes::system(); }

void ContentView::recordDestinationVolumes() {
    const auto& list = state_.destinationPaths;
    auto left = [&](const std::string& path) { return std::find(list.begin(), list.end(), path) == list.end(); };
    std::erase_if(state_.destinationVolumes, [&](const auto& entry) { return left(entry.first); });
    std::erase_if(state_.searchSilentDestinations, left);
    std::erase_if(state_.recordSilentDestinations, left);
    std::erase_if(state_.unansweringDestinations, left);
    std::vector<std::string> pending;
    for (const std::string& destination : list) {
        if (state_.destinationVolumes.count(destination) || volumeRecordsOut_.count(destination)) continue;
        pending.push_back(destination);
        volumeRecordsOut_.insert(destination);
    }
    if (pending.empty()) return;
    std::weak_ptr<ContentView> weak = weak_from_this();
    platform::MainExecutor* main = &services_.main;
    // Which drive holds a path is a stat of it: a mount that stopped answering would hold the window.
    background_.start([weak, main, pending, volumes = volumes(), disks = &volumeDisks(),
                       stop = background_.stopToken()] {
        std::vector<std::shared_ptr<std::optional<VolumeIdentity>>> found;
        std::vector<VolumeDisks::Look> looks;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            auto slot = std::make_shared<std::optional<VolumeIdentity>>();
            found.push_back(slot);
            looks.push_back({disks->diskOf(pending[i]),
                             [slot, path = pending[i], volumes] { *slot = volumeIdentityOf(path, volumes); }});
        }
        const std::vector<bool> answered = disks->lookAll(std::move(looks), stop);
        if (stop.stop_requested()) return;
        std::vector<std::optional<VolumeIdentity>> identities;
        for (const auto& slot : found) identities.push_back(*slot);
        main->post([weak, pending, answered, identities = std::move(identities)] {
            auto self = weak.lock();
            if (!self) return;
            for (const std::string& path : pending) self->volumeRecordsOut_.erase(path);
            self->update([&](WindowState& state) {
                for (std::size_t i = 0; i < pending.size(); ++i) {
                    const std::string& path = pending[i];
                    const auto& route = state.destinationPaths;
                    if (std::find(route.begin(), route.end(), path) == route.end()) continue;
                    if (!answered[i]) {
                        state.recordSilentDestinations.insert(path);
                        continue;
                    }
                    state.recordSilentDestinations.erase(path);
                    // The drive it was on when it joined: one recorded meanwhile is not replaced.
                    if (identities[i] && !state.destinationVolumes.count(path)) state.destinationVolumes[path] = *identities[i];
                }
            });
        });
    });
}

void ContentView::handleAppear() {
    // The updater asks whether a transfer runs before it installs; any window's job counts, so the
    // probe installed by whichever window came last answers for all of them.
    if (application_.installTransferProbe) application_.installTransferProbe(transferActiveProbe());
    // The first appearance in the process starts the silent check; later ones do nothing.
    if (application_.checkForUpdatesAtLaunch) application_.checkForUpdatesAtLaunch();
    appeared_ = true;
    identitySeen_ = classificationIdentity();
    // What read as not answering reads answered again as soon as its disk answers, not a tick later.
    answeredAgain_ =
        volumeDisks().whenAnsweredAgain([weak = std::weak_ptr<ContentView>(weak_from_this()), main = &services_.main] {
            main->post([weak] {
                if (auto self = weak.lock()) self->handleRefreshTick();
            });
        });
    if (hooks_.classifyNewPaths) hooks_.classifyNewPaths();
    // The first snapshot comes back later; it only tells what was already mounted.
    refreshVolumesAndDetectNew();
    changed();
}

void ContentView::handleRefreshTick() {
    if (hooks_.refreshVolumesAndDetectNew) hooks_.refreshVolumesAndDetectNew();
    // A folder made or removed in a destination by someone else shows within a tick.
    refreshFolderSearch(true);
    // A destination whose drive did not answer when it joined is asked again.
    recordDestinationVolumes();
    // A drive pulled and mounted again, or another medium at the same path, is classified afresh.
    volumeWatch_.checkClassifiedDevices();
    if (!runner().state().isRunning && hooks_.refreshPreparation) hooks_.refreshPreparation(false);
}

RouteStage ContentView::stage() {
    const RunnerState& runnerState = runner().state();
    if (runnerState.isRunning) return RouteStage::transfer;
    if (state_.showResult && runnerState.lastOutcome) return RouteStage::result;
    return RouteStage::prepare;
}

RouteInputs ContentView::routeInputs() {
    OffloadRunner& r = runner();
    return RouteInputs{state_,
                       r.state(),
                       stage(),
                       services_.job.verificationModel(),
                       services_.job.depth(),
                       r.readBytesPerSecond(),
                       r.writeBytesPerSecond(),
                       r.etaSeconds()};
}

std::vector<RouteEndpoint> ContentView::sourceEndpoints() { return buildSourceEndpoints(routeInputs()); }
std::vector<RouteEndpoint> ContentView::destinationEndpoints() { return buildDestinationEndpoints(routeInputs()); }
RouteNodeModel ContentView::routeNode() { return buildRouteNode(routeInputs()); }
std::vector<std::string> ContentView::preparePassed() { return buildPreparePassed(routeInputs()); }
std::vector<std::string> ContentView::resultFigures() { return buildResultFigures(routeInputs()); }
std::string ContentView::stageSubtitle() { return mainwindow::stageSubtitle(routeInputs()); }
IncidentColumnModel ContentView::incidentColumn() { return incidents_.incidentColumn(); }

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
    // A volume that comes to answer is classified then: its entry changes with it.
    for (const VolumeInfo& volume : state_.volumes) add(volume.available ? volume.path : volume.path + '\0');
    for (const std::string& path : state_.sourcePaths) add(path);
    for (const std::string& path : state_.destinationPaths) add(path);
    return identity;
}

ContentView::ObserverId ContentView::addObserver(std::function<void()> observer) {
    return observers_.add(std::move(observer));
}

void ContentView::removeObserver(ObserverId id) { observers_.remove(id); }

void ContentView::changed() {
    refreshFolderSearch(false);
    incidents_.prepareIncidents_.reset();
    observers_.notify();
}

NamingTemplate::Context ContentView::namingContext(std::chrono::system_clock::time_point date) const {
    return {state_.projectName,   state_.cardName,  cameraName(), operatorName(), date,
            L::t("meta.project"), L::t("meta.card")};
}

std::optional<std::string> ContentView::existingJobFolder() const {
    return findEarlierJobFolder(folderTemplate(), namingContext({}), state_.destinationPaths);
}

void ContentView::refreshFolderSearch(bool always) {
    std::string inputs = folderTemplate();
    // The words of an empty project or card are the interface language's: a change of language
    // names another folder.
    const NamingTemplate::Context context = namingContext({});
    for (const std::string& part : {context.project, context.card, context.camera, context.operatorName,
                                    context.emptyProject, context.emptyCard}) {
        inputs += '\0';
        inputs += part;
    }
    for (const std::string& destination : state_.destinationPaths) {
        inputs += '\0';
        inputs += destination;
    }
    if (!always && folderSearchInputs_ == inputs) return;
    folderSearchInputs_ = std::move(inputs);
    if (folderSearchOut_) {
        folderSearchAgain_ = true;
        return;
    }
    startFolderSearch();
}

void ContentView::startFolderSearch() {
    folderSearchOut_ = true;
    folderSearchAgain_ = false;
    std::weak_ptr<ContentView> weak = weak_from_this();
    platform::MainExecutor* main = &services_.main;
    // Each destination is listed as a look of its disk: one that does not answer is offline, and
    // the others' folders are still found.
    background_.start([weak, main, inputs = *folderSearchInputs_, destinations = state_.destinationPaths,
                       folderTemplate = folderTemplate(), context = namingContext({}), disks = &volumeDisks(),
                       stop = background_.stopToken()] {
        std::vector<std::shared_ptr<std::optional<std::string>>> found;
        std::vector<VolumeDisks::Look> looks;
        for (std::size_t i = 0; i < destinations.size(); ++i) {
            auto slot = std::make_shared<std::optional<std::string>>();
            found.push_back(slot);
            looks.push_back(
                {disks->diskOf(destinations[i]), [slot, folderTemplate, context, destination = destinations[i]] {
                     *slot = findEarlierJobFolder(folderTemplate, context, {destination});
                 }});
        }
        const std::vector<bool> answered = disks->lookAll(std::move(looks), stop);
        if (stop.stop_requested()) return;
        // Of the names found, the greatest, as the search over every destination at once gives.
        std::optional<std::string> best;
        std::set<std::string> silent;
        for (std::size_t i = 0; i < destinations.size(); ++i) {
            if (!answered[i]) {
                silent.insert(destinations[i]);
            } else if (*found[i] && (!best || *best < **found[i])) {
                best = **found[i];
            }
        }
        main->post([weak, inputs, best = std::move(best), silent = std::move(silent)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            self->folderSearchOut_ = false;
            // Made for inputs that changed meanwhile: searched again for the new ones, nothing shown.
            if (self->folderSearchInputs_ != inputs) {
                self->startFolderSearch();
                return;
            }
            const bool again = self->folderSearchAgain_;
            if (self->foundJobFolder_ != best || self->state_.searchSilentDestinations != silent) {
                self->foundJobFolder_ = std::move(best);
                self->update([&](WindowState& state) { state.searchSilentDestinations = std::move(silent); });
            }
            if (again && !self->folderSearchOut_) self->startFolderSearch();
        });
    });
}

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
