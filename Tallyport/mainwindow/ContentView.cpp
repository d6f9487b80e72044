#include "Tallyport/mainwindow/ContentView.h"

#include "Tallyport/core/PathText.h"
#include "Tallyport/engine/job/StoredJobOptions.h"
#include "Tallyport/engine/preparation/SourceListing.h"
#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/mainwindow/RouteModels.h"
#include "Tallyport/records/StructuredLog.h"
#include "Tallyport/engine/settings/StoredOptions.h"
#include "Tallyport/updates/window/WindowUpdates.h"

#include <algorithm>
#include <sys/stat.h>
#include <utility>

namespace tallyport::mainwindow {

namespace options = storedOptions;

std::shared_ptr<ContentView> ContentView::create() {
    return create(Services{platform::Settings::shared(), JobSettings::shared(), LanguageStore::shared(),
                           platform::MainExecutor::shared(), [] { return VolumeInfo::detectAll(); }});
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
        if (auto self = weak.lock()) self->startNextInQueue();
    };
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
        // A job that starts has claimed its folder in every destination, and one that ends has
        // left it there: the header's preview is searched for again rather than kept from before.
        refreshFolderSearch(true);
        if (appeared_ && hooks_.handleRunningChange) hooks_.handleRunningChange(was, isRunning);
    }
    const bool isPreparing = runner_->state().isPreparing;
    if (isPreparing != wasPreparing_) {
        wasPreparing_ = isPreparing;
        // The runner has decided the start it prepared.
        if (!isPreparing && afterStart_) std::exchange(afterStart_, {})();
    }
    changed();
}

void ContentView::update(const std::function<void(WindowState&)>& change) {
    const std::vector<std::string> sources = state_.sourcePaths;
    const std::vector<std::string> destinations = state_.destinationPaths;
    const std::string project = state_.projectName;
    const std::string card = state_.cardName;
    change(state_);
    const bool routeChanged = state_.sourcePaths != sources || state_.destinationPaths != destinations;
    if (state_.destinationPaths != destinations) recordDestinationVolumes();
    if (routeChanged || state_.projectName != project || state_.cardName != card) {
        // What the engine refused was this route under these names.
        state_.refusedStart.reset();
        state_.refusedFolder.clear();
        state_.refusedNames.clear();
        state_.unremovedPaths.clear();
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
    std::erase_if(state_.destinationVolumes, [this](const auto& entry) {
        const auto& list = state_.destinationPaths;
        return std::find(list.begin(), list.end(), entry.first) == list.end();
    });
    for (const std::string& destination : state_.destinationPaths) {
        if (state_.destinationVolumes.count(destination)) continue;
        if (auto identity = volumeIdentityOf(destination, volumes())) state_.destinationVolumes[destination] = *identity;
    }
}

void ContentView::handleAppear() {
    // The updater asks whether a transfer runs before it installs; any window's job counts, so the
    // probe installed by whichever window came last answers for all of them.
    updatewindow::WindowUpdates::installTransferProbe(transferActiveProbe());
    // The first appearance in the process starts the silent check; later ones do nothing.
    updatewindow::WindowUpdates::checkSilentlyAtLaunch();
    appeared_ = true;
    identitySeen_ = classificationIdentity();
    if (hooks_.classifyNewPaths) hooks_.classifyNewPaths();
    // The first snapshot comes back later; it only tells what was already mounted.
    refreshVolumesAndDetectNew();
    changed();
}

void ContentView::handleRefreshTick() {
    if (hooks_.refreshVolumesAndDetectNew) hooks_.refreshVolumesAndDetectNew();
    // A folder made or removed in a destination by someone else shows within a tick.
    const std::optional<std::string> found = foundJobFolder_;
    refreshFolderSearch(true);
    if (foundJobFolder_ != found) changed();
    if (!runner().state().isRunning && hooks_.refreshPreparation) hooks_.refreshPreparation(false);
}

RouteStage ContentView::stage() {
    const RunnerState& runnerState = runner().state();
    if (runnerState.isRunning) return RouteStage::transfer;
    if (state_.showResult && runnerState.lastOutcome) return RouteStage::result;
    return RouteStage::prepare;
}

void ContentView::addSource(const std::string& path) {
    StructuredLog& log = log_ ? *log_ : StructuredLog::shared();
    log.log(LogLevel::info, "ui", "source.selected", "Sursă adăugată", std::nullopt, std::nullopt,
            LogFields{{"path", path}});
    update([&](WindowState& state) {
        if (std::find(state.sourcePaths.begin(), state.sourcePaths.end(), path) == state.sourcePaths.end()) {
            state.sourcePaths.push_back(path);
        }
    });
    detectCard(path);
}

void ContentView::addDestination(const std::string& path) {
    StructuredLog& log = log_ ? *log_ : StructuredLog::shared();
    log.log(LogLevel::info, "ui", "destination.selected", "Destinație adăugată", std::nullopt,
            destinationLogID(path), LogFields{{"path", path}});
    update([&](WindowState& state) {
        if (std::find(state.destinationPaths.begin(), state.destinationPaths.end(), path) ==
            state.destinationPaths.end()) {
            state.destinationPaths.push_back(path);
        }
    });
}

void ContentView::removeEndpoint(const std::string& path) {
    update([&](WindowState& state) {
        auto& sources = state.sourcePaths;
        if (std::find(sources.begin(), sources.end(), path) != sources.end()) {
            sources.erase(std::remove(sources.begin(), sources.end(), path), sources.end());
            state.cardInfoBySource.erase(path);
            return;
        }
        auto& destinations = state.destinationPaths;
        destinations.erase(std::remove(destinations.begin(), destinations.end(), path), destinations.end());
    });
}

bool ContentView::handleSourceDrop(std::string_view uriList) {
    const std::vector<std::string> paths = localPathsFromUriList(uriList);
    for (const std::string& path : paths) addSource(path);
    return !paths.empty();
}

bool ContentView::handleDestinationDrop(std::string_view uriList) {
    const std::vector<std::string> paths = localPathsFromUriList(uriList);
    for (const std::string& path : paths) acceptDestinationIfDirectory(path);
    return !paths.empty();
}

void ContentView::acceptDestinationIfDirectory(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    std::weak_ptr<ContentView> weak = weak_from_this();
    services_.main.post([weak, path] {
        if (auto self = weak.lock()) self->addDestination(path);
    });
}

void ContentView::detectCard(const std::string& path) {
    CardDetector detector = cardDetector_;
    if (!detector) {
        detector = [](const std::string& root) {
            CardCheck check;
            check.card = CameraCardDetector::detect(root);
            if (!check.card) check.ancestorCard = CameraCardDetector::parentLooksLikeCard(root);
            return check;
        };
    }
    std::weak_ptr<ContentView> weak = weak_from_this();
    platform::MainExecutor* main = &services_.main;
    // The check walks the card: never on the main thread.
    background_.start([weak, main, detector = std::move(detector), path] {
        CardCheck check = detector(path);
        main->post([weak, path, check = std::move(check)] {
            auto self = weak.lock();
            if (!self) return;
            if (check.card) {
                self->update([&](WindowState& state) { state.cardInfoBySource[path] = *check.card; });
                for (const std::string& warning : check.card->warnings) {
                    self->runner().logActivity("⚠ " + displayName(path) + ": " + warning, ActivityKind::warning);
                }
            } else if (check.ancestorCard) {
                self->runner().logActivity(
                    "⚠ " + formatText(L::t("card.warn.subfolder"), {displayName(path), displayName(*check.ancestorCard)}),
                    ActivityKind::warning);
            }
        });
    });
}

SourceScan scanSourceSizes(const std::vector<std::string>& sources, const std::vector<std::string>& exclusions) {
    SourceScan result;
    std::vector<FileEntry> files;
    for (const std::string& path : sources) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) continue;
        std::int64_t size = 0;
        if (S_ISDIR(info.st_mode)) {
            std::vector<FileEntry> listed = listAllFiles(path, exclusions);
            for (const FileEntry& entry : listed) size += entry.size;
            files.insert(files.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
        } else {
            size = S_ISREG(info.st_mode) ? static_cast<std::int64_t>(info.st_size) : 0;
            files.push_back(FileEntry{path, lastPathComponent(path), size, 0});
        }
        result.bytesBySource[path] = size;
    }
    // One source cannot collide with itself here; the job's own check at start still applies.
    if (sources.size() != 1) result.collisions = Preflight::nameCollisions(files);
    return result;
}

namespace {

// Whether `path` answers, and its volume's size: a stat and a statvfs, each of which may wait
// without end on a mount whose server is gone.
std::optional<VolumeCapacity> examineRoutePath(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return VolumeCapacity::of(path);
}

}  // namespace

struct ContentView::PreparationInputs {
    std::vector<std::string> sources;
    std::vector<std::string> destinations;
    std::map<std::string, VolumeIdentity> recorded;
    bool operator==(const PreparationInputs&) const = default;
};

ContentView::PreparationCheck ContentView::checkPreparation(const PreparationInputs& inputs,
                                                            const PreparationSeams& seams) {
    // Every path of the route is asked first, each on a thread of its own: a path that does not
    // answer in time is left out of the rest, which would wait on it too.
    std::vector<std::string> paths = inputs.destinations;
    for (const std::string& source : inputs.sources) {
        if (std::find(paths.begin(), paths.end(), source) == paths.end()) paths.push_back(source);
    }
    std::vector<std::shared_ptr<std::optional<VolumeCapacity>>> sizes;
    std::vector<platform::Examinations::Work> work;
    for (const std::string& path : paths) {
        auto size = std::make_shared<std::optional<VolumeCapacity>>();
        sizes.push_back(size);
        work.push_back({"route path " + path, [size, path, examine = seams.examinePath] { *size = examine(path); }});
    }
    const std::vector<bool> answered = seams.examinations->runAll(std::move(work), seams.answerWithin);

    PreparationCheck check;
    std::set<std::string> silent;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!answered[i]) {
            silent.insert(paths[i]);
        } else if (*sizes[i]) {
            check.capacities[paths[i]] = **sizes[i];
        }
    }
    auto answering = [&](const std::vector<std::string>& list) {
        std::vector<std::string> kept;
        for (const std::string& path : list) {
            if (!silent.count(path)) kept.push_back(path);
        }
        return kept;
    };
    auto found = std::make_shared<PreparationCheck>();
    const std::vector<bool> checked = seams.examinations->runAll(
        {{seams.checkKey, [found, sources = answering(inputs.sources), destinations = answering(inputs.destinations),
                           recorded = inputs.recorded, volumes = seams.volumes, mediaFolders = seams.mediaFolders] {
              found->issues = Preflight::check(sources, destinations);
              found->disconnected = disconnectedDestinations(destinations, recorded, volumes, mediaFolders);
          }}},
        seams.answerWithin);
    if (checked.front()) {
        check.issues = std::move(found->issues);
        check.disconnected = std::move(found->disconnected);
    } else {
        // The route's disks answered a moment ago and no longer do: none of them can be trusted.
        silent.insert(inputs.destinations.begin(), inputs.destinations.end());
    }
    // A destination that does not answer is no more reachable than one whose drive went away.
    for (const std::string& destination : inputs.destinations) {
        if (silent.count(destination) &&
            std::find(check.disconnected.begin(), check.disconnected.end(), destination) == check.disconnected.end()) {
            check.disconnected.push_back(destination);
        }
    }
    // A destination whose drive went away shows the disk below its mount point: its space is
    // not the drive's.
    for (const std::string& path : check.disconnected) check.capacities.erase(path);
    return check;
}

void ContentView::startPreparationCheck() {
    preparationOut_ = true;
    preparationAgain_ = false;
    PreparationInputs inputs{state_.sourcePaths, state_.destinationPaths, state_.destinationVolumes};
    PreparationSeams seams{volumes(),
                           mediaFolders_ ? *mediaFolders_ : VolumeListingSources::defaultMediaFolders(),
                           routeExaminations_ ? routeExaminations_ : &platform::Examinations::shared(),
                           routeAnswerWithin_,
                           pathExaminer_ ? pathExaminer_ : PathExaminer(examineRoutePath),
                           "route check " + std::to_string(reinterpret_cast<std::uintptr_t>(this))};
    std::weak_ptr<ContentView> weak = weak_from_this();
    platform::MainExecutor* main = &services_.main;
    background_.start([weak, main, inputs = std::move(inputs), seams = std::move(seams)] {
        PreparationCheck check = checkPreparation(inputs, seams);
        main->post([weak, inputs, check = std::move(check)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            self->preparationOut_ = false;
            const PreparationInputs now{self->state_.sourcePaths, self->state_.destinationPaths,
                                        self->state_.destinationVolumes};
            // Made for another route: asked again for this one, and nothing of it shown.
            if (now != inputs) {
                self->startPreparationCheck();
                return;
            }
            self->update([&](WindowState& state) {
                state.preflightIssues = std::move(check.issues);
                state.capacities = std::move(check.capacities);
                state.disconnectedDestinations = std::move(check.disconnected);
            });
            if (self->preparationAgain_ && !self->preparationOut_) self->startPreparationCheck();
        });
    });
}

void ContentView::refreshPreparation(bool scan) {
    // The checks stat every path of the route: never on the main thread, one run at a time.
    if (preparationOut_) {
        preparationAgain_ = true;
    } else {
        startPreparationCheck();
    }
    const bool noSources = state_.sourcePaths.empty();
    if (noSources) ++scanGeneration_;  // a scan still under way has nothing left to measure
    // What left the route goes at once; what is in it waits for the check.
    auto inRoute = [this](const std::string& path) {
        for (const auto* list : {&state_.sourcePaths, &state_.destinationPaths}) {
            if (std::find(list->begin(), list->end(), path) != list->end()) return true;
        }
        return false;
    };
    const bool leftRoute = std::any_of(state_.capacities.begin(), state_.capacities.end(),
                                       [&](const auto& entry) { return !inRoute(entry.first); }) ||
                           std::any_of(state_.disconnectedDestinations.begin(), state_.disconnectedDestinations.end(),
                                       [&](const std::string& path) { return !inRoute(path); });
    if (leftRoute || (noSources && (state_.sourceBytes || !state_.bytesBySource.empty() || !state_.collisionIssues.empty()))) {
        update([&](WindowState& state) {
            std::erase_if(state.capacities, [&](const auto& entry) { return !inRoute(entry.first); });
            std::erase_if(state.disconnectedDestinations, [&](const std::string& path) { return !inRoute(path); });
            if (!noSources) return;
            state.sourceBytes.reset();
            state.bytesBySource.clear();
            state.collisionIssues.clear();
        });
    }
    if (noSources || !scan) return;

    const std::uint64_t generation = ++scanGeneration_;
    std::vector<std::string> sources = state_.sourcePaths;
    std::vector<std::string> exclusions = services_.job.exclusions();
    std::weak_ptr<ContentView> weak = weak_from_this();
    platform::MainExecutor* main = &services_.main;
    SourceScanner scanner = sourceScanner_ ? sourceScanner_ : SourceScanner(scanSourceSizes);
    background_.start([weak, main, generation, scanner = std::move(scanner), sources = std::move(sources),
                       exclusions = std::move(exclusions)] {
        SourceScan result = scanner(sources, exclusions);
        main->post([weak, generation, sources, result = std::move(result)]() mutable {
            auto self = weak.lock();
            // A newer scan, or a newer list of sources, makes this result stale.
            if (!self || generation != self->scanGeneration_ || self->state_.sourcePaths != sources) return;
            self->update([&](WindowState& state) {
                std::int64_t total = 0;
                for (const auto& [path, size] : result.bytesBySource) total += size;
                state.bytesBySource = std::move(result.bytesBySource);
                state.sourceBytes = total;
                state.collisionIssues = std::move(result.collisions);
            });
        });
    });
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
    prepareIncidents_.reset();
    observers_.notify();
}

NamingTemplate::Context ContentView::namingContext(std::chrono::system_clock::time_point date) const {
    return {state_.projectName, state_.cardName, cameraName(), operatorName(), date};
}

std::optional<std::string> ContentView::existingJobFolder() const {
    return findEarlierJobFolder(folderTemplate(), namingContext({}), state_.destinationPaths);
}

void ContentView::refreshFolderSearch(bool always) {
    std::string inputs = folderTemplate();
    for (const std::string& part : {state_.projectName, state_.cardName, cameraName(), operatorName()}) {
        inputs += '\0';
        inputs += part;
    }
    for (const std::string& destination : state_.destinationPaths) {
        inputs += '\0';
        inputs += destination;
    }
    if (!always && folderSearchInputs_ == inputs) return;
    folderSearchInputs_ = std::move(inputs);
    foundJobFolder_ = existingJobFolder();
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
