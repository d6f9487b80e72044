#pragma once

#include "Tallyport/engine/job/IncidentBuilder.h"
#include "Tallyport/engine/job/OffloadRunner.h"
#include "Tallyport/engine/preparation/DestinationVolumes.h"
#include "Tallyport/engine/preparation/ExistingJobFolders.h"
#include "Tallyport/engine/preparation/NamingTemplate.h"
#include "Tallyport/engine/preparation/FreeSpace.h"
#include "Tallyport/engine/preparation/Preflight.h"
#include "Tallyport/engine/settings/TransferProfiles.h"
#include "Tallyport/media/CameraCardDetector.h"
#include "Tallyport/media/MediaClassifier.h"
#include "Tallyport/media/VolumeInfo.h"
#include "platform/BackgroundThreads.h"
#include "platform/Examinations.h"
#include "platform/MainExecutor.h"
#include "platform/ObserverList.h"
#include "platform/Settings.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tallyport {

class JobSettings;
class LanguageStore;
class StructuredLog;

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
    bool operator==(const QueueCardOutcome&) const = default;
};

// The outcome a queue run is summed up by: a card that failed is never outweighed by others that
// were verified. Failure when every card failed, partial failure when some did, else cancelled
// when one was, else verified with warnings when one had them, else verified. A card without an
// outcome counts as failed. None for an empty list.
std::optional<TransferOutcome> queueOutcome(const std::vector<QueueCardOutcome>& cards);

// The overwrite answer of the duplicate-folder dialog, asked a second time: the folder, and how
// many files it would delete over every destination.
struct OverwriteQuestion {
    std::string folder;
    std::int64_t fileCount = 0;
    bool operator==(const OverwriteQuestion&) const = default;
};

enum class RouteStage { prepare, transfer, result };

struct RouteEndpoint;
struct RouteNodeModel;
struct RouteInputs;
struct IncidentColumnModel;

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
};
using SourceScanner =
    std::function<SourceScan(const std::vector<std::string>& sources, const std::vector<std::string>& exclusions)>;
// Walks the sources: a folder's listed files (exclusions applied), a single file's own size (0
// when unreadable), nothing for a missing path; collisions only between two sources or more.
SourceScan scanSourceSizes(const std::vector<std::string>& sources, const std::vector<std::string>& exclusions);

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
    std::map<std::string, CameraCardInfo> cardInfoBySource;
    bool logExpanded = false;
    bool showResult = false;
    std::optional<std::int64_t> sourceBytes;
    std::map<std::string, VolumeCapacity> capacities;
    std::vector<PreflightIssue> preflightIssues;
    // The drive each destination was on when it joined the route, and the destinations that no
    // longer reach theirs (as of the last preparation check).
    std::map<std::string, VolumeIdentity> destinationVolumes;
    std::vector<std::string> disconnectedDestinations;
    // Why the engine refused the last start (a space shortfall has its own alert), and the folder
    // it was about; cleared by the next start and by a change of the route or the names.
    std::optional<StartRefusal> refusedStart;
    std::string refusedFolder;
    std::vector<DestinationNameRefusal> refusedNames;  // with a start refused for names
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
    // The cards of the current or last queue run.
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
    std::map<std::string, std::int64_t> bytesBySource;
    std::vector<PreflightIssue> collisionIssues;
    bool showQueue = false;
    std::optional<std::string> draggingDiskPath;
    Point dragPoint;
    Rect sourcesFrame;
    Rect destFrame;
};

// The state and rules of one main window, with no Qt: its window state, its own runner (made on
// first use and kept for the window's life), the stored job options bound to the settings store,
// and the lifecycle: coming on screen, the refresh tick, and the hooks that follow a change of the
// route, the exclusions or the runner. The work those hooks start belongs to the window's other
// parts, which fill `Hooks`; a hook not filled does nothing.
//
// Main thread only. Settings changes made on any thread (another window, the settings window)
// reach it as a task posted to its main executor that holds it weakly.
class ContentView : public std::enable_shared_from_this<ContentView> {
public:
    struct Services {
        platform::Settings& settings;
        JobSettings& job;
        LanguageStore& language;
        platform::MainExecutor& main;
        // Called off the main thread; it may take as long as the slowest mount is given.
        std::function<std::vector<VolumeInfo>()> detectVolumes;
    };

    struct Hooks {
        std::function<void()> refreshVolumesAndDetectNew;
        std::function<void(bool scanSources)> refreshPreparation;
        std::function<void()> classifyNewPaths;
        std::function<void(bool wasRunning, bool isRunning)> handleRunningChange;
        // Defaulted: a list of the hooks before it still initialises every member.
        std::function<void()> startNextInQueue = {};
    };

    // A window over the process's shared stores and executor.
    static std::shared_ptr<ContentView> create();
    static std::shared_ptr<ContentView> create(Services services);
    ~ContentView();
    ContentView(const ContentView&) = delete;
    ContentView& operator=(const ContentView&) = delete;

    const WindowState& state() const { return state_; }
    // Applies `change`, runs the change hooks its result calls for, and tells the observers.
    void update(const std::function<void(WindowState&)>& change);

    OffloadRunner& runner();
    std::shared_ptr<OffloadRunner> sharedRunner();
    void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }

    // Called after every change of the window state, the stored options, the shared job options,
    // the language or the runner.
    using ObserverId = platform::ObserverList<>::Id;
    ObserverId addObserver(std::function<void()> observer);
    void removeObserver(ObserverId id);

    // The window came on screen: the updater's transfer probe, the launch update check (once per
    // process), the classification of the route, and the first snapshot of the volumes asked for.
    void handleAppear();
    // Every 4 s: the volumes always; the preparation checks only while no job runs.
    void handleRefreshTick();
    bool hasAppeared() const { return appeared_; }

    // The stage the window shows: the transfer while a job runs, then its result while asked to
    // show it and the runner has an outcome, else the preparation.
    RouteStage stage();

    // The route. Adding logs the choice every time and never makes a duplicate; a source is
    // checked for a camera card on every add, off the main thread.
    void addSource(const std::string& path);
    void addDestination(const std::string& path);
    // Takes the path out of the sources (with its card info) if it is one, else out of the
    // destinations.
    void removeEndpoint(const std::string& path);
    // A drop of a text/uri-list on the sources or destinations zone. True when it held at least
    // one local file; every one of them is then added (a destination only when it is a folder).
    bool handleSourceDrop(std::string_view uriList);
    bool handleDestinationDrop(std::string_view uriList);
    // Adds the path as a destination, on the main thread, only when it names an existing folder.
    // Any thread.
    void acceptDestinationIfDirectory(const std::string& path);
    // The camera-card check of a source, on a thread of its own; the result lands in
    // cardInfoBySource and the activity log.
    void detectCard(const std::string& path);
    // Replaces the camera-card check (tests).
    void setCardDetector(CardDetector detector) { cardDetector_ = std::move(detector); }
    // The structured log the route's choices are written to; the process's own by default.
    void setStructuredLog(StructuredLog* log) { log_ = log; }

    // The preparation checks, capacities and disconnected destinations, made on a thread of
    // their own (one run at a time; a request while one is out runs once it is back) and applied
    // only if the route is still the one checked. A route path that does not answer in time is
    // left out of the checks, and a destination that does not is disconnected. With
    // `scanSources`, the sources' sizes and name collisions measured on a thread of its own and
    // applied only if no newer scan has started and the sources are still the ones it measured.
    void refreshPreparation(bool scanSources);
    // Replaces how a route path is asked whether it answers, and its volume's size (tests), the
    // examinations that run it, and how long each may take.
    using PathExaminer = std::function<std::optional<VolumeCapacity>(const std::string& path)>;
    void setPathExaminer(PathExaminer examiner, platform::Examinations* examinations,
                         std::chrono::milliseconds answerWithin) {
        pathExaminer_ = std::move(examiner);
        routeExaminations_ = examinations;
        routeAnswerWithin_ = answerWithin;
    }
    // Replaces the size scan (tests).
    void setSourceScanner(SourceScanner scanner) { sourceScanner_ = std::move(scanner); }
    // Waits until the card checks and scans started so far have posted their results (tests).
    void finishBackgroundWork() { background_.joinAll(); }

    // The models the route draws, from the current state.
    std::vector<RouteEndpoint> sourceEndpoints();
    std::vector<RouteEndpoint> destinationEndpoints();
    RouteNodeModel routeNode();
    std::vector<std::string> preparePassed();
    std::vector<std::string> resultFigures();
    std::string stageSubtitle();

    // The naming context of the next job: the project and card fields, the stored camera and
    // operator names, and `date`.
    NamingTemplate::Context namingContext(std::chrono::system_clock::time_point date) const;
    // The search for an earlier folder of the same job (same project and card) in the
    // destinations, made now.
    std::optional<std::string> existingJobFolder() const;
    // That search's result as of the last change of its inputs or the last tick: what is drawn
    // reads this, so that no repaint lists a destination.
    const std::optional<std::string>& foundJobFolder() const { return foundJobFolder_; }

    // The incidents before a job, sorted for display, as of the last change of the window or the
    // last tick: built from the window's preparation state and foundJobFolder(), so that neither
    // the column nor the start button lists a destination when it is drawn.
    const std::vector<Incident>& prepareIncidents() const;
    // Whether any of those incidents blocks a start.
    bool prepareBlocksStart() const;
    // What the incident column shows in the current stage.
    IncidentColumnModel incidentColumn();

    // --- The job: its start, the header's commands, the footer's status, the card queue and
    // the end of a job (ContentViewStart.cpp). ---

    // The production details every job is given: the project and card fields and the stored ones.
    ProductionMeta currentMeta() const;
    // The folder the next start will use as far as the header can tell: while a job runs, the
    // folder it writes; else the earlier job folder found, else the template expanded now.
    std::string previewFolderName() const;
    // The start button: searches afresh for the job folder; when it holds files, asks through the
    // duplicate-folder dialog (showDuplicateDialog, duplicateFolderName), else starts the job.
    // Whatever reads a disk on the way (the search, the runner's checks) runs off the window's
    // thread while the window shows the start as preparing; what it finds is acted on only while
    // the sources, destinations and names are still those it was made for, else the start is
    // refused (routeChanged) with nothing written.
    void attemptStart();
    // Every start of this window goes through here: the stored options read now, the sources,
    // destinations and production details of the window, and the three arguments. The runner
    // prepares it in the background; its outcome lands when the runner has decided.
    void startTransfer(bool resume, const std::optional<std::string>& folderNameOverride, bool ignoreSpaceWarning);
    // Whether a start is being prepared, by the window or by its runner: Start cannot be pressed
    // and Cancel abandons it.
    bool isPreparingStart();
    // Abandons the start being prepared: nothing is started, and whatever it held is let go. A
    // queue run stops with it.
    void cancelStart();
    // The dialog offers to resume only into a folder whose checkpoints record this job's
    // sources; a resume answer that was not offered does nothing. The overwrite answer only asks
    // again (overwriteQuestion), after counting the files off the window's thread; confirming
    // that empties the folder off the window's thread and starts, or, when anything could not be
    // removed, refuses the start (overwriteIncomplete, unremovedPaths).
    enum class DuplicateAnswer { resume, newFolder, overwrite, cancel };
    void answerDuplicateDialog(DuplicateAnswer answer);
    void answerOverwriteQuestion(bool overwrite);
    // The space alert closed: "Continue anyway" starts again without the space check.
    void answerSpaceAlert(bool continueAnyway);
    void dismissPermissionAlert();

    // The start button's title, whether it can be pressed, and its help text.
    struct StartButton {
        std::string title;
        bool enabled = false;
        std::string help;
    };
    StartButton startButton();
    // "Queue", or "Queue (n)" with the number of cards waiting.
    std::string queueButtonTitle() const;

    // The outcome of the queue run just ended, when it ran two cards or more.
    std::optional<TransferOutcome> endedQueueOutcome() const;
    // The footer's status line and its colour.
    enum class StatusColor { textPrimary, textSecondary, verified, warning, failure };
    std::string footerStatusText();
    StatusColor footerStatusColor();
    // Whether the status line shows what the runner said last (a refusal, or the end of the job
    // whose result is on screen) rather than the idle text about the route.
    bool showsLastJobStatus();
    // The application's version, "?" when the build stamped none.
    static std::string appVersion();

    // The card queue: the first source becomes a queued card; a queued card leaves the queue.
    void addCurrentToQueue();
    void removeFromQueue(const std::string& id);
    // Starts the first queued card, or ends the queue run when none is left.
    void startNextInQueue();
    // The end of a job (isRunning true then false): the queue goes on or stops, the result shows,
    // the log opens after a cancel, the job folder is revealed when asked.
    void handleRunningChange(bool wasRunning, bool isRunning);
    // Opens the folder of the last job's first report in the file manager.
    void openLastDestinationFolder();

    // Whether a transfer is running, for the updater. Any window's job counts: the answer does not
    // depend on which window came on screen last, and holds no runner.
    static std::function<bool()> transferActiveProbe();

    // The identity of the classification task: volumes, sources and destinations, joined by "|".
    std::string classificationIdentity() const;

    // Stored options, read from the settings store (the default when absent), written at once.
    bool generateMHL() const;
    void setGenerateMHL(bool on);
    bool retryFailedFiles() const;
    void setRetryFailedFiles(bool on);
    std::string clientName() const;
    void setClientName(const std::string& text);
    std::string operatorName() const;
    void setOperatorName(const std::string& text);
    std::string cameraName() const;
    void setCameraName(const std::string& text);
    std::string logoPath() const;
    void setLogoPath(const std::string& text);
    std::string folderTemplate() const;
    void setFolderTemplate(const std::string& text);
    bool ejectSourceWhenDone() const;
    void setEjectSourceWhenDone(bool on);
    bool autoStartOnCardInsert() const;
    void setAutoStartOnCardInsert(bool on);
    bool autoOpenDestFolder() const;
    void setAutoOpenDestFolder(bool on);
    std::int64_t chunkSizeMB() const;
    void setChunkSizeMB(std::int64_t value);
    std::int64_t ramLimitMB() const;
    void setRamLimitMB(std::int64_t value);

    JobSettings& job() const { return services_.job; }
    // The volume layer the destinations are checked against; the system's unless replaced (tests).
    void setVolumes(const platform::Volumes* volumes) { volumes_ = volumes; }
    // Where removable drives are mounted; the user's media folders unless replaced (tests).
    void setMediaFolders(std::vector<std::string> folders) { mediaFolders_ = std::move(folders); }

    // Transfer profiles. Applying one replaces both lists with its paths that exist now (links
    // followed), in its order, and writes its copy settings to the job options and the stored
    // options; nothing is logged and no card is checked. Saving stores the current setup under
    // newProfileName trimmed of spaces and tabs (a blank name saves nothing and keeps the text),
    // then empties the name.
    void applyProfile(const TransferProfile& profile);
    void saveCurrentAsProfile();
    // The store profiles are listed from and saved to: the process's own unless replaced (tests).
    TransferProfileStore& profileStore() const;
    void setProfileStore(TransferProfileStore* store) { profileStore_ = store; }

    // Volumes: polling, new cards and the classification of the paths the window shows.
    //
    // Asks for a fresh snapshot of the volumes on a thread of its own (none while one is still
    // out) and applies it on the main thread when it comes back.
    void refreshVolumesAndDetectNew();
    // A snapshot applied: the first one only tells what was already mounted. Later, a volume not
    // known before is offered in the new-card alert or, with automatic start and a destination,
    // queued as a card; a destination that comes back (or a volume inside or around one) only
    // becomes known. A vanished volume's classification is forgotten, so that the next medium
    // mounted there is classified afresh.
    void applyVolumeSnapshot(std::vector<VolumeInfo> snapshot);
    // The new-card alert's answers: add the offered volume as a source, or offer nothing.
    void acceptNewCard();
    void dismissNewCard();
    // Classifies every shown path (volumes, sources, destinations) not yet in mediaByPath, one
    // after the other on a thread of its own, through the process-wide cache; each verdict is
    // posted to the main thread. A run under way when a newer one starts goes on to its end.
    void classifyNewPaths();
    // Replaces the classification of one path (tests); it runs off the main thread.
    using PathClassifier = std::function<MediaClass(const std::string& path)>;
    void setPathClassifier(PathClassifier classifier) { pathClassifier_ = std::move(classifier); }
    // Points the volume and classification hooks at this window's own members.
    void fillVolumeHooks();

private:
    explicit ContentView(Services services);
    RouteInputs routeInputs();
    void subscribe();
    void changed();
    void runnerChanged();
    // Searches again when an input of the search changed since the last one, or always.
    void refreshFolderSearch(bool always);
    const platform::Volumes& volumes() const;
    // Records the drive of each destination that joined the route, forgets those that left.
    void recordDestinationVolumes();
    // The preparation checks: what they are asked about, what they need, what they found.
    struct PreparationInputs;
    struct PreparationSeams {
        platform::Volumes volumes;
        std::vector<std::string> mediaFolders;
        platform::Examinations* examinations = nullptr;
        std::chrono::milliseconds answerWithin;
        PathExaminer examinePath;
        std::string checkKey;
    };
    struct PreparationCheck {
        std::vector<PreflightIssue> issues;
        std::map<std::string, VolumeCapacity> capacities;
        std::vector<std::string> disconnected;
    };
    static PreparationCheck checkPreparation(const PreparationInputs& inputs, const PreparationSeams& seams);
    void startPreparationCheck();
    // What a start is made for: it is stale once any of these changed.
    struct StartRoute {
        std::vector<std::string> sources;
        std::vector<std::string> destinations;
        std::string projectName;
        std::string cardName;
        bool operator==(const StartRoute&) const = default;
    };
    StartRoute startRoute() const;
    // One step of a start: `work` runs on a thread of its own, reading nothing of the window,
    // and returns what to do with its finding on the main thread; that is done unless the start
    // was cancelled or replaced meanwhile, or its route changed (then the start is refused).
    using StartStep = std::function<std::function<void(ContentView&)>()>;
    void runStartStep(StartStep work);
    // startTransfer, with what to do once the runner has decided (started, refused or abandoned).
    void startTransferThen(bool resume, const std::optional<std::string>& folderNameOverride, bool ignoreSpaceWarning,
                           std::function<void()> afterDecision);
    // An overwrite that left paths behind: said in the activity log and the incident column.
    void refuseIncompleteOverwrite(const std::string& folder, std::vector<UnremovedPath> unremoved);

    Services services_;
    Hooks hooks_;
    WindowState state_;
    std::shared_ptr<OffloadRunner> runner_;
    OffloadRunner::ObserverId runnerObserver_ = 0;
    bool wasRunning_ = false;
    bool wasPreparing_ = false;
    // The start steps of the window: a result whose number is not the last one given is dropped.
    std::uint64_t startGeneration_ = 0;
    // What the window does once its runner has decided the start it is preparing.
    std::function<void()> afterStart_;
    bool appeared_ = false;
    std::string exclusionsSeen_;
    std::string identitySeen_;
    std::optional<std::string> folderSearchInputs_;
    std::optional<std::string> foundJobFolder_;
    // Built on first read after a change; a change empties it.
    mutable std::optional<std::vector<Incident>> prepareIncidents_;
    platform::ObserverList<> observers_;
    platform::Settings::ChangeObserverId settingsObserver_ = 0;
    platform::ObserverList<>::Id jobObserver_ = 0;
    std::uint64_t languageObserver_ = 0;
    CardDetector cardDetector_;
    SourceScanner sourceScanner_;
    StructuredLog* log_ = nullptr;
    std::uint64_t scanGeneration_ = 0;
    TransferProfileStore* profileStore_ = nullptr;
    PathClassifier pathClassifier_;
    const platform::Volumes* volumes_ = nullptr;
    std::optional<std::vector<std::string>> mediaFolders_;
    bool volumeListingOut_ = false;
    bool preparationOut_ = false;
    bool preparationAgain_ = false;
    PathExaminer pathExaminer_;
    platform::Examinations* routeExaminations_ = nullptr;
    std::chrono::milliseconds routeAnswerWithin_ = std::chrono::milliseconds(1500);
    // Last: its threads are joined before the rest of the window goes.
    platform::BackgroundThreads background_;
};

}  // namespace mainwindow
}  // namespace tallyport
