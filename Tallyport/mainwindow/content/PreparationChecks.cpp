#include "Tallyport/mainwindow/content/PreparationChecks.h"

#include "Tallyport/engine/preparation/SourceListing.h"
#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/core/PathText.h"
#include "Tallyport/mainwindow/ContentView.h"
#include "Tallyport/mainwindow/content/WatchedCall.h"
#include "platform/BackgroundThreads.h"
#include "platform/MainExecutor.h"

#include <algorithm>
#include <sys/stat.h>

namespace tallyport::mainwindow {

SourceScan scanSourceSizes(const std::vector<std::string>& sources, const std::vector<std::string>& exclusions) {
    SourceScan result;
    std::vector<FileEntry> files;
    for (const std::string& path : sources) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) continue;
        std::int64_t size = 0;
        if (S_ISDIR(info.st_mode)) {
            std::vector<FileEntry> listed = listAllFiles(path, exclusions);
            for (const FileEntry& entry : listed) {
                size += entry.size;
                result.fileSizes.push_back(entry.size);
            }
            files.insert(files.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
        } else {
            size = S_ISREG(info.st_mode) ? static_cast<std::int64_t>(info.st_size) : 0;
            files.push_back(FileEntry{path, lastPathComponent(path), size, 0});
            result.fileSizes.push_back(size);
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
    {
        const platform::DiskCall call;
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    }
    const platform::DiskCall call;
    return VolumeCapacity::of(path);
}

}  // namespace

PreparationChecks::PreparationChecks(ContentView& view) : ContentPart(view) {}

struct PreparationChecks::PreparationInputs {
    std::vector<std::string> sources;
    std::vector<std::string> destinations;
    std::map<std::string, VolumeIdentity> recorded;
    bool operator==(const PreparationInputs&) const = default;
};

PreparationChecks::PreparationCheck PreparationChecks::checkPreparation(const PreparationInputs& inputs,
                                                            const PreparationSeams& seams) {
    // Every path of the route is asked first, each as a look of its disk: a path whose disk does
    // not answer is left out of the rest, which would wait on it too.
    std::vector<std::string> paths = inputs.destinations;
    for (const std::string& source : inputs.sources) {
        if (std::find(paths.begin(), paths.end(), source) == paths.end()) paths.push_back(source);
    }
    std::vector<std::shared_ptr<std::optional<VolumeCapacity>>> sizes;
    std::vector<VolumeDisks::Look> looks;
    for (const std::string& path : paths) {
        auto size = std::make_shared<std::optional<VolumeCapacity>>();
        sizes.push_back(size);
        looks.push_back(
            {seams.disks->diskOf(path), [size, path, examine = seams.examinePath] { *size = examine(path); }});
    }
    const std::vector<bool> answered =
        seams.disks->lookAll(std::move(looks), seams.stop, VolumeDisks::Patience::untilNotAnswering, {},
                             [&](std::size_t look) {
                                 if (seams.waiting) seams.waiting({paths[look]});
                             });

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
    std::vector<VolumeDisks::Look> checks;
    checks.push_back(
        {seams.routeDisk, [found, sources = answering(inputs.sources), destinations = answering(inputs.destinations),
                           recorded = inputs.recorded, volumes = seams.volumes, mediaFolders = seams.mediaFolders] {
             found->issues = Preflight::check(sources, destinations);
             found->disconnected = disconnectedDestinations(destinations, recorded, volumes, mediaFolders);
         }});
    // The checks across the paths wait on any of them: all are being checked while they do.
    const std::vector<bool> checked =
        seams.disks->lookAll(std::move(checks), seams.stop, VolumeDisks::Patience::untilNotAnswering, {},
                             [&](std::size_t) {
                                 if (seams.waiting) seams.waiting(paths);
                             });
    for (const std::string& source : inputs.sources) {
        if (silent.count(source)) check.silentSources.insert(source);
    }
    if (checked.front()) {
        // Sources that did not answer are told as such, not as no source at all.
        if (!inputs.sources.empty()) {
            std::erase_if(found->issues,
                          [](const PreflightIssue& issue) { return issue.code == PreflightIssue::Code::noSources; });
        }
        check.issues = std::move(found->issues);
        check.disconnected = std::move(found->disconnected);
    } else {
        // The route's disks answered a moment ago and no longer do: none of them can be trusted.
        silent.insert(inputs.destinations.begin(), inputs.destinations.end());
    }
    // A destination that does not answer is no more reachable than one whose drive went away, yet
    // it is still mounted: it is told as not answering, not as gone.
    for (const std::string& destination : inputs.destinations) {
        if (silent.count(destination) &&
            std::find(check.disconnected.begin(), check.disconnected.end(), destination) == check.disconnected.end()) {
            check.silentDestinations.insert(destination);
        }
    }
    // A destination whose drive went away shows the disk below its mount point: its space is
    // not the drive's.
    for (const std::string& path : check.disconnected) check.capacities.erase(path);
    for (const std::string& path : check.silentDestinations) check.capacities.erase(path);
    return check;
}

void PreparationChecks::startPreparationCheck() {
    preparationOut_ = true;
    preparationAgain_ = false;
    PreparationInputs inputs{state_.sourcePaths, state_.destinationPaths, state_.destinationVolumes};
    std::weak_ptr<PreparationChecks> weak = weak_from_this();
    platform::MainExecutor* main = &services_.main;
    auto waiting = [weak, main, inputs](std::vector<std::string> paths) {
        main->post([weak, inputs, paths = std::move(paths)] {
            auto self = weak.lock();
            if (!self || self->state_.sourcePaths != inputs.sources || self->state_.destinationPaths != inputs.destinations)
                return;
            self->update([&](WindowState& state) { state.checkingPaths.insert(paths.begin(), paths.end()); });
        });
    };
    PreparationSeams seams{view_.volumes(),
                           mediaFolders_ ? *mediaFolders_ : VolumeListingSources::defaultMediaFolders(),
                           &disks(),
                           routeDisk_,
                           pathExaminer_ ? pathExaminer_ : PathExaminer(examineRoutePath),
                           background_.stopToken(),
                           std::move(waiting)};
    background_.start([weak, main, inputs = std::move(inputs), seams = std::move(seams)] {
        PreparationCheck check = checkPreparation(inputs, seams);
        if (seams.stop.stop_requested()) return;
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
                state.checkingPaths.clear();
                state.preflightIssues = std::move(check.issues);
                state.capacities = std::move(check.capacities);
                state.disconnectedDestinations = std::move(check.disconnected);
                state.unansweringDestinations = std::move(check.silentDestinations);
                // A card that does not answer its look is offline until it answers one.
                state.unansweringSources = std::move(check.silentSources);
            });
            // A card the last job could not read is back once its look finds it: it is measured
            // afresh, as what it holds now may not be what it held.
            std::set<std::string> back;
            for (const std::string& path : self->state_.failedSources) {
                if (self->state_.capacities.count(path) && !self->state_.sourceSilent(path)) back.insert(path);
            }
            if (!back.empty()) {
                self->update([&](WindowState& state) {
                    std::erase_if(state.failedSources, [&](const std::string& path) { return back.count(path) > 0; });
                    state.bytesBySource.clear();
                    state.sourceBytes.reset();
                });
                self->refreshPreparation(true);
            }
            if (self->preparationAgain_ && !self->preparationOut_) self->startPreparationCheck();
        });
    });
}

void PreparationChecks::refreshPreparation(bool scan) {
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
            std::erase_if(state.unansweringDestinations, [&](const std::string& path) { return !inRoute(path); });
            if (!noSources) return;
            state.sourceBytes.reset();
            state.sourceFileSizes.clear();
            state.bytesBySource.clear();
            state.collisionIssues.clear();
        });
    }
    if (noSources || !scan) return;

    const std::uint64_t generation = ++scanGeneration_;
    std::vector<std::string> sources = state_.sourcePaths;
    std::vector<std::string> exclusions = services_.job.exclusions();
    std::weak_ptr<PreparationChecks> weak = weak_from_this();
    platform::MainExecutor* main = &services_.main;
    SourceScanner scanner = sourceScanner_ ? sourceScanner_ : SourceScanner(scanSourceSizes);
    background_.start([weak, main, generation, scanner = std::move(scanner), sources = std::move(sources),
                       exclusions = std::move(exclusions), disks = &disks(), stop = background_.stopToken()] {
        // A card that stops answering holds a thread of its disk, not the window's close. The
        // listing brackets its own calls; its answer is waited for, however long the card takes.
        std::optional<SourceScan> scanned = watchedCall<SourceScan>(
            *disks, sources.front(), [scanner, sources, exclusions] { return scanner(sources, exclusions); }, stop,
            VolumeDisks::Patience::untilAnswered);
        if (!scanned) return;
        SourceScan result = std::move(*scanned);
        main->post([weak, generation, sources, result = std::move(result)]() mutable {
            auto self = weak.lock();
            // A newer scan, or a newer list of sources, makes this result stale.
            if (!self || generation != self->scanGeneration_ || self->state_.sourcePaths != sources) return;
            self->update([&](WindowState& state) {
                std::int64_t total = 0;
                for (const auto& [path, size] : result.bytesBySource) total += size;
                // A source measured has answered: a profile's source silent when applied is back.
                std::erase_if(state.silentSources,
                              [&](const std::string& path) { return result.bytesBySource.count(path) > 0; });
                state.bytesBySource = std::move(result.bytesBySource);
                state.sourceBytes = total;
                state.sourceFileSizes = std::move(result.fileSizes);
                state.collisionIssues = std::move(result.collisions);
            });
        });
    });
}

}  // namespace tallyport::mainwindow
