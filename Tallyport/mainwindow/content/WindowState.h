#pragma once
// The plain values a main window's state is made of, and the services and hooks its parts share.

#include "Tallyport/engine/job/OffloadRunner.h"
#include "Tallyport/engine/preparation/DestinationVolumes.h"
#include "Tallyport/engine/preparation/ExistingJobFolders.h"
#include "Tallyport/engine/preparation/FreeSpace.h"
#include "Tallyport/engine/preparation/Preflight.h"
#include "Tallyport/media/CameraCardDetector.h"
#include "Tallyport/media/MediaClassifier.h"
#include "Tallyport/media/VolumeInfo.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace platform {
class MainExecutor;
class Settings;
}  // namespace platform

namespace tallyport {

class JobSettings;
class LanguageStore;

namespace mainwindow {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool contains(Point p) const { return p.x >= x && p.y >= y && p.x <= x + width && p.y <= y + height; }
    bool operator==(const Rect&) const = default;
};

// One queued card: the card's path (the job's only source) and the card name of its job.
struct QueueItem {
    std::string id;
    std::string source;
    std::string card;
    bool operator==(const QueueItem&) const = default;
};

// What one card of a queue run came to, in the order the cards ran.
struct QueueCardOutcome {
    std::string card;
    std::string source;
    std::optional<TransferOutcome> outcome;  // none when the job reported none
    std::string folderName;
    std::string id;  // the queued card's: a card that ran after it did not start is counted once
    bool operator==(const QueueCardOutcome&) const = default;
};

// The overwrite answer of the duplicate-folder dialog, asked a second time: the folder, and how
// many files it would delete over every destination.
struct OverwriteQuestion {
    std::string folder;
    std::int64_t fileCount = 0;
    bool operator==(const OverwriteQuestion&) const = default;
};

enum class RouteStage { prepare, transfer, result };

// What the camera-card check found for a source: the card at its root, else the card that one of
// its ancestors is.
struct CardCheck {
    std::optional<CameraCardInfo> card;
    std::optional<std::string> ancestorCard;
};
using CardDetector = std::function<CardCheck(const std::string& path)>;

// What a size scan of the sources measured: each existing source's bytes and the name collisions
// between the sources' files.
struct SourceScan {
    std::map<std::string, std::int64_t> bytesBySource;
    std::vector<PreflightIssue> collisions;
    std::vector<std::int64_t> fileSizes;  // of every listed file, for the need rounded per destination
};
using SourceScanner =
    std::function<SourceScan(const std::vector<std::string>& sources, const std::vector<std::string>& exclusions)>;

// Everything a main window shows that is not stored in the settings, with its initial values.
// Plain data: ContentView::update changes it and then runs the hooks the change calls for.
struct WindowState {
    std::vector<std::string> sourcePaths;
    std::vector<std::string> destinationPaths;
    std::vector<VolumeInfo> volumes;
    std::optional<std::set<std::string>> knownVolumePaths;
    std::optional<VolumeInfo> newlyDetectedVolume;
    // New volumes waiting to be offered after the one shown, in the order found.
    std::vector<VolumeInfo> pendingNewVolumes;
    bool lastStartResume = true;
    std::optional<std::string> lastStartFolderOverride;
    std::vector<QueueItem> cardQueue;
    bool queueRunning = false;
    // A queue run stopped with cards left (a cancel, a card that did not start): the next start
    // of the queue goes on with it, so that its end counts every card it ran or could not start.
    bool queueRunStopped = false;
    // The card of the queue run whose start or job is under way: its end, and only its end, is
    // written into the run's outcomes, whichever of the runner's notices comes first.
    std::optional<QueueItem> queueCard;
    std::map<std::string, CameraCardInfo> cardInfoBySource;
    bool logExpanded = false;
    bool showResult = false;
    std::optional<std::int64_t> sourceBytes;
    std::vector<std::int64_t> sourceFileSizes;  // with sourceBytes: the listed files' own sizes
    std::map<std::string, VolumeCapacity> capacities;
    std::vector<PreflightIssue> preflightIssues;
    // The drive each destination was on when it joined the route, and the destinations that no
    // longer reach theirs (as of the last preparation check).
    std::map<std::string, VolumeIdentity> destinationVolumes;
    std::vector<std::string> disconnectedDestinations;
    // The destinations whose search for an earlier job folder, or whose drive's look when
    // they joined, did not answer: offline until they answer.
    std::set<std::string> searchSilentDestinations;
    std::set<std::string> recordSilentDestinations;
    // The destinations that did not answer the last look of the route: offline until one answers.
    std::set<std::string> unansweringDestinations;
    // The route's paths being checked: joined since the route's last check came back, or whose
    // look has waited with no answer from their disk. Neither online with old figures nor offline:
    // a slow disk still answers; the check that comes back tells which it is.
    std::set<std::string> checkingPaths;
    // A destination still mounted as added whose disk does not answer: offline, yet not gone.
    bool destinationSilent(const std::string& path) const {
        return searchSilentDestinations.count(path) > 0 || recordSilentDestinations.count(path) > 0 ||
               unansweringDestinations.count(path) > 0;
    }
    // The sources a profile named that did not answer when it was applied: offline until their
    // size is measured.
    std::set<std::string> silentSources;
    // The sources that did not answer the last look of the route: offline until one answers.
    std::set<std::string> unansweringSources;
    bool sourceSilent(const std::string& path) const {
        return silentSources.count(path) > 0 || unansweringSources.count(path) > 0;
    }
    // The sources whose card the last job could not read (pulled, or failing every call): offline
    // until a look of the route finds them again, never shown with the size measured before.
    std::set<std::string> failedSources;
    // A source shown offline: silent, failed in the last job, or missing as of the last check.
    bool sourceOffline(const std::string& path) const {
        if (sourceSilent(path) || failedSources.count(path) > 0) return true;
        return std::any_of(preflightIssues.begin(), preflightIssues.end(), [&](const PreflightIssue& issue) {
            return issue.code == PreflightIssue::Code::sourceMissing && issue.path == path;
        });
    }
    // Why the engine refused the last start (a space shortfall has its own alert), and the folder
    // it was about; cleared by the next start and by a change of the route or the names.
    std::optional<StartRefusal> refusedStart;
    std::string refusedFolder;
    std::vector<DestinationNameRefusal> refusedNames;  // with a start refused for names
    std::vector<std::string> refusedSilentPaths;       // with a start refused by a silent disk
    // What an overwrite could not remove, when that refused the start; cleared with it.
    std::vector<UnremovedPath> unremovedPaths;
    // A step of a start is under way off the window's thread (the search for the job folder, an
    // overwrite's count or its emptying); the runner's own preparation follows it.
    bool preparingStart = false;
    bool showDuplicateDialog = false;
    std::string duplicateFolderName;
    // Whether the dialog may offer to resume: the folder's checkpoints record this job's sources.
    bool duplicateOffersResume = false;
    std::optional<OverwriteQuestion> overwriteQuestion;
    // The cards of the current or last queue run, kept until a new run starts.
    std::vector<QueueCardOutcome> queueOutcomes;
    // The paths of the last profile applied that were not there, and that profile's name.
    std::vector<std::string> profileMissingPaths;
    std::string profileMissingFrom;
    bool showSaveProfilePrompt = false;
    std::string newProfileName;
    bool showHistory = false;
    std::string projectName;
    std::string cardName;
    std::map<std::string, MediaClass> mediaByPath;
    // The device that held each classified path when it was classified: a path whose device
    // changes since (unmounted, mounted again, another medium) is classified afresh.
    std::map<std::string, std::uint64_t> classifiedDevices;
    std::map<std::string, std::int64_t> bytesBySource;
    std::vector<PreflightIssue> collisionIssues;
    bool showQueue = false;
    std::optional<std::string> draggingDiskPath;
    Point dragPoint;
    Rect sourcesFrame;
    Rect destFrame;

    // The destination no longer reaches the drive it was added on (as of the last check).
    bool destinationGone(const std::string& path) const {
        return std::find(disconnectedDestinations.begin(), disconnectedDestinations.end(), path) !=
               disconnectedDestinations.end();
    }
    // The destinations shown offline, in the route's order: disconnected, or not answering.
    std::vector<std::string> offlineDestinations() const {
        std::vector<std::string> offline;
        for (const std::string& path : destinationPaths) {
            if (destinationGone(path) || destinationSilent(path)) offline.push_back(path);
        }
        return offline;
    }
};

// The process's stores and executor a window works over.
struct ContentServices {
    platform::Settings& settings;
    JobSettings& job;
    LanguageStore& language;
    platform::MainExecutor& main;
    // Called off the main thread; it may take as long as the slowest mount is given, and returns
    // at once when its stop is asked for (the window closes).
    std::function<std::vector<VolumeInfo>(std::stop_token)> detectVolumes;
};

// What a window asks of the application around it when it comes on screen. The application (app/)
// gives it; a window without it asks nothing (the window tests, the stall benchmarks).
struct ApplicationHooks {
    // The updater asks whether a transfer runs before it installs: each window that comes on
    // screen installs its probe, which answers for every window.
    std::function<void(std::function<bool()> transferActive)> installTransferProbe;
    // Called on every appearance; the application checks for updates silently on the first only.
    std::function<void()> checkForUpdatesAtLaunch;
};

// The work that follows a change of the window; a hook not filled does nothing.
struct ContentHooks {
    std::function<void()> refreshVolumesAndDetectNew;
    std::function<void(bool scanSources)> refreshPreparation;
    std::function<void()> classifyNewPaths;
    std::function<void(bool wasRunning, bool isRunning)> handleRunningChange;
    // Defaulted: a list of the hooks before it still initialises every member.
    std::function<void()> startNextInQueue = {};
};

// What the sources ask of a destination's free space: the need the job's start checks (each file
// rounded up to the destination's allocation unit, the margin on top). Without the files' sizes,
// their sum counts as one file.
inline SpaceNeed sourcesNeed(const WindowState& window, const VolumeCapacity& capacity) {
    if (!window.sourceFileSizes.empty()) return spaceNeed(window.sourceFileSizes, capacity.unit);
    return spaceNeedOfRounded(roundedToUnit(window.sourceBytes.value_or(0), capacity.unit));
}

}  // namespace mainwindow
}  // namespace tallyport
