#include "Tallyport/mainwindow/content/VolumeWatch.h"

#include "Tallyport/mainwindow/ContentView.h"
#include "Tallyport/mainwindow/content/WatchedCall.h"
#include "Tallyport/media/MediaProbe.h"
#include "platform/BackgroundThreads.h"
#include "platform/MainExecutor.h"
#include "platform/UUID.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <sys/stat.h>

namespace tallyport::mainwindow {

namespace {

// Whether `inner` is `outer` or lies below it, component by component ("/a/bc" is not in "/a/b").
bool within(const std::string& inner, const std::string& outer) {
    std::string base = outer;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (inner.compare(0, base.size(), base) != 0) return false;
    if (inner.size() == base.size()) return true;
    return base == "/" || inner[base.size()] == '/';
}

// A destination drive that was unplugged and comes back (a loose cable) is no card: queued as a
// source it would replace the window's sources with the destination itself.
bool touchesDestination(const std::string& path, const std::vector<std::string>& destinations) {
    return std::any_of(destinations.begin(), destinations.end(), [&](const std::string& destination) {
        return within(path, destination) || within(destination, path);
    });
}

// Whether a volume holds at least one file anywhere: the walk stops at the first. A volume that
// cannot be read holds nothing the queue could copy. Each step is a call of the volume's disk.
bool holdsAnyFile(const std::string& root) {
    namespace fs = std::filesystem;
    std::error_code error;
    std::optional<fs::recursive_directory_iterator> it;
    {
        const platform::DiskCall call;
        it.emplace(root, fs::directory_options::skip_permission_denied, error);
    }
    while (!error && *it != fs::recursive_directory_iterator()) {
        {
            const platform::DiskCall call;
            if ((*it)->is_regular_file(error)) return true;
        }
        const platform::DiskCall call;
        it->increment(error);
    }
    return false;
}

// The device that holds `path` now; 0 when it cannot be asked.
std::uint64_t deviceOf(const std::string& path) {
    const platform::DiskCall call;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.st_dev);
}

}  // namespace

VolumeWatch::VolumeWatch(ContentView& view) : ContentPart(view) {}

void VolumeWatch::fillVolumeHooks() {
    std::weak_ptr<VolumeWatch> weak = weak_from_this();
    hooks_.refreshVolumesAndDetectNew = [weak] {
        if (auto self = weak.lock()) self->refreshVolumesAndDetectNew();
    };
    hooks_.classifyNewPaths = [weak] {
        if (auto self = weak.lock()) self->classifyNewPaths();
    };
}

void VolumeWatch::refreshVolumesAndDetectNew() {
    if (!services_.detectVolumes) {
        applyVolumeSnapshot({}, {});
        return;
    }
    // One listing at a time: a tick that finds one still out leaves it to bring its answer.
    if (volumeListingOut_) return;
    volumeListingOut_ = true;
    std::weak_ptr<VolumeWatch> weak = weak_from_this();
    platform::MainExecutor* main = &services_.main;
    // Whether a new volume holds a file decides whether it is queued: asked here too, for the
    // volumes not known when the listing started, each as a bounded call of its disk.
    const std::optional<std::set<std::string>> known =
        view_.autoStartOnCardInsert() ? state_.knownVolumePaths : std::nullopt;
    // The listing asks every mount, and a mount may not answer: never on the main thread.
    background_.start([weak, main, detect = services_.detectVolumes, known, disks = &view_.volumeDisks(),
                       stop = background_.stopToken()] {
        std::vector<VolumeInfo> snapshot = detect(stop);
        if (stop.stop_requested()) return;
        std::set<std::string> holdingFiles;
        for (VolumeInfo& volume : snapshot) {
            if (!known || known->count(volume.path) || !volume.available) continue;
            const std::optional<bool> holds = watchedCall<bool>(
                *disks, volume.path, [path = volume.path] { return holdsAnyFile(path); }, stop);
            if (stop.stop_requested()) return;
            // One that does not answer is looked into again by a later listing.
            if (!holds) volume.available = false;
            if (holds.value_or(false)) holdingFiles.insert(volume.path);
        }
        main->post([weak, snapshot = std::move(snapshot), holdingFiles = std::move(holdingFiles)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            self->volumeListingOut_ = false;
            self->applyVolumeSnapshot(std::move(snapshot), holdingFiles);
        });
    });
}

void VolumeWatch::applyVolumeSnapshot(std::vector<VolumeInfo> snapshot, const std::set<std::string>& holdingFiles) {
    std::vector<VolumeInfo> fresh;
    // Nothing counts as new before the window knows what was already mounted.
    if (state_.knownVolumePaths) {
        for (const VolumeInfo& volume : snapshot) {
            if (state_.knownVolumePaths->count(volume.path)) continue;
            if (touchesDestination(volume.path, state_.destinationPaths)) continue;
            // A mount that does not answer cannot be looked into: it is offered once it answers.
            if (!volume.available) continue;
            fresh.push_back(volume);
        }
    }
    const bool autoStart = !fresh.empty() && view_.autoStartOnCardInsert() && !state_.destinationPaths.empty();
    // Nothing to copy: an empty volume (a drive just formatted, a shuttle drive) is never queued.
    std::vector<VolumeInfo> queued;
    std::vector<VolumeInfo> empty;
    if (autoStart) {
        for (const VolumeInfo& volume : fresh) (holdingFiles.count(volume.path) ? queued : empty).push_back(volume);
    }

    std::set<std::string> present;
    std::set<std::string> known;
    for (const VolumeInfo& volume : snapshot) {
        present.insert(volume.path);
        const bool wasKnown = !state_.knownVolumePaths || state_.knownVolumePaths->count(volume.path);
        if (volume.available || wasKnown) known.insert(volume.path);
    }
    std::vector<std::string> vanished;
    for (const VolumeInfo& volume : state_.volumes) {
        if (!present.count(volume.path)) vanished.push_back(volume.path);
    }
    for (const std::string& path : vanished) MediaProbe::forget(path);

    update([&](WindowState& state) {
        if (autoStart) {
            for (const VolumeInfo& volume : queued) state.cardQueue.push_back({platform::newUUIDText(), volume.path, volume.name});
        } else {
            // Every new volume is offered, one alert after the other, in the order found.
            for (const VolumeInfo& volume : fresh) {
                if (!state.newlyDetectedVolume) {
                    state.newlyDetectedVolume = volume;
                } else {
                    state.pendingNewVolumes.push_back(volume);
                }
            }
        }
        // A volume that went away before its turn is no longer offered.
        std::erase_if(state.pendingNewVolumes,
                      [&](const VolumeInfo& volume) { return !present.count(volume.path); });
        for (const std::string& path : vanished) state.mediaByPath.erase(path);
        state.volumes = snapshot;
        state.knownVolumePaths = std::move(known);
    });
    if (!autoStart) return;
    for (const VolumeInfo& volume : queued) {
        runner().logActivity("Card detectat automat: " + volume.name + " — adăugat în coadă.");
    }
    for (const VolumeInfo& volume : empty) {
        runner().logActivity("Volum nou fără fișiere: " + volume.name + " — nu a fost adăugat în coadă.");
    }
    if (queued.empty()) return;
    // While a job runs the cards wait; the end of the job goes on with the queue.
    if (!runner().state().isRunning && hooks_.startNextInQueue) hooks_.startNextInQueue();
}

void VolumeWatch::acceptNewCard() {
    if (!state_.newlyDetectedVolume) return;
    const std::string path = state_.newlyDetectedVolume->path;
    view_.addSource(path);
    dismissNewCard();
}

void VolumeWatch::dismissNewCard() {
    if (!state_.newlyDetectedVolume) return;
    update([](WindowState& state) {
        state.newlyDetectedVolume.reset();
        if (state.pendingNewVolumes.empty()) return;
        state.newlyDetectedVolume = state.pendingNewVolumes.front();
        state.pendingNewVolumes.erase(state.pendingNewVolumes.begin());
    });
}

void VolumeWatch::classifyNewPaths() {
    std::set<std::string> paths;
    // A volume that does not answer would hold the classifying thread, and the window's close
    // that joins it, for as long as it does not answer.
    for (const VolumeInfo& volume : state_.volumes) {
        if (volume.available) paths.insert(volume.path);
    }
    paths.insert(state_.sourcePaths.begin(), state_.sourcePaths.end());
    paths.insert(state_.destinationPaths.begin(), state_.destinationPaths.end());
    std::vector<std::string> pending;
    for (const std::string& path : paths) {
        if (!state_.mediaByPath.count(path)) pending.push_back(path);
    }
    if (pending.empty()) return;

    PathClassifier classifier = pathClassifier_;
    if (!classifier) classifier = [](const std::string& path) { return MediaProbe::classify(path); };
    std::weak_ptr<VolumeWatch> weak = weak_from_this();
    platform::MainExecutor* main = &services_.main;
    // Classifying asks the disk and may block for long: never on the main thread. The cache's
    // lock is taken for the look-up and the store only, so two runs may classify one path twice
    // and store the same verdict.
    // A path whose disk does not answer its classification is left without a verdict (and out of
    // the cache) until it is asked again; the window's close never waits on it.
    background_.start([weak, main, classifier = std::move(classifier), pending = std::move(pending),
                       disks = &view_.volumeDisks(), stop = background_.stopToken()] {
        for (std::size_t i = 0; i < pending.size() && !stop.stop_requested(); ++i) {
            const std::string& path = pending[i];
            // Asked before the verdict: a medium changed in between is seen as changed next tick.
            const std::optional<std::uint64_t> device = watchedCall<std::uint64_t>(
                *disks, path, [path] { return deviceOf(path); }, stop);
            if (!device) continue;
            MediaClass verdict;
            if (std::optional<MediaClass> cached = MediaProbe::cached(path)) {
                verdict = *cached;
            } else {
                // A label, not the disk's state: waited for until it comes, or the window goes.
                std::optional<MediaClass> found = watchedCall<MediaClass>(
                    *disks, path, [classifier, path] { return classifier(path); }, stop,
                    VolumeDisks::Patience::untilAnswered);
                if (!found) continue;
                verdict = *found;
                MediaProbe::store(path, verdict);
            }
            main->post([weak, path, verdict, device = *device] {
                auto self = weak.lock();
                if (!self) return;
                // A volume that vanished while it was classified: its verdict would stand for the
                // next medium mounted at the same path.
                const WindowState& state = self->state_;
                const bool shown =
                    std::any_of(state.volumes.begin(), state.volumes.end(),
                                [&](const VolumeInfo& volume) { return volume.path == path; }) ||
                    std::find(state.sourcePaths.begin(), state.sourcePaths.end(), path) != state.sourcePaths.end() ||
                    std::find(state.destinationPaths.begin(), state.destinationPaths.end(), path) !=
                        state.destinationPaths.end();
                if (!shown) {
                    MediaProbe::forget(path);
                    return;
                }
                if (auto found = state.mediaByPath.find(path); found != state.mediaByPath.end() && found->second == verdict) {
                    self->state_.classifiedDevices[path] = device;
                    return;
                }
                self->update([&](WindowState& s) {
                    s.mediaByPath[path] = verdict;
                    s.classifiedDevices[path] = device;
                });
            });
        }
    });
}

void VolumeWatch::checkClassifiedDevices() {
    if (deviceCheckOut_) return;
    std::vector<std::pair<std::string, std::uint64_t>> classified;
    for (const auto* list : {&state_.sourcePaths, &state_.destinationPaths}) {
        for (const std::string& path : *list) {
            if (auto found = state_.classifiedDevices.find(path); found != state_.classifiedDevices.end()) {
                classified.emplace_back(path, found->second);
            }
        }
    }
    if (classified.empty()) return;
    deviceCheckOut_ = true;
    std::weak_ptr<VolumeWatch> weak = weak_from_this();
    platform::MainExecutor* main = &services_.main;
    background_.start([weak, main, classified, disks = &view_.volumeDisks(), stop = background_.stopToken()] {
        std::vector<std::shared_ptr<std::uint64_t>> devices;
        std::vector<VolumeDisks::Look> looks;
        for (std::size_t i = 0; i < classified.size(); ++i) {
            auto device = std::make_shared<std::uint64_t>(0);
            devices.push_back(device);
            looks.push_back({disks->diskOf(classified[i].first),
                             [device, path = classified[i].first] { *device = deviceOf(path); }});
        }
        const std::vector<bool> answered = disks->lookAll(std::move(looks), stop);
        if (stop.stop_requested()) return;
        // A path that does not answer keeps its classification: the route check shows it offline.
        std::vector<std::pair<std::string, std::uint64_t>> changed;
        for (std::size_t i = 0; i < classified.size(); ++i) {
            if (answered[i] && *devices[i] != 0 && *devices[i] != classified[i].second) {
                changed.push_back(classified[i]);
            }
        }
        main->post([weak, changed = std::move(changed)] {
            auto self = weak.lock();
            if (!self) return;
            self->deviceCheckOut_ = false;
            std::vector<std::string> forgotten;
            for (const auto& [path, device] : changed) {
                // Classified again meanwhile: that verdict is the new device's.
                auto recorded = self->state_.classifiedDevices.find(path);
                if (recorded == self->state_.classifiedDevices.end() || recorded->second != device) continue;
                forgotten.push_back(path);
            }
            if (forgotten.empty()) return;
            for (const std::string& path : forgotten) MediaProbe::forget(path);
            self->update([&](WindowState& state) {
                for (const std::string& path : forgotten) {
                    state.mediaByPath.erase(path);
                    state.classifiedDevices.erase(path);
                }
            });
            self->classifyNewPaths();
        });
    });
}

}  // namespace tallyport::mainwindow
