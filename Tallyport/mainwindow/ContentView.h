#pragma once

#include "Tallyport/engine/job/IncidentBuilder.h"
#include "Tallyport/engine/job/OffloadRunner.h"
#include "Tallyport/engine/preparation/NamingTemplate.h"
#include "Tallyport/engine/settings/TransferProfiles.h"
#include "Tallyport/mainwindow/content/CardQueue.h"
#include "Tallyport/mainwindow/content/Incidents.h"
#include "Tallyport/mainwindow/content/PreparationChecks.h"
#include "Tallyport/mainwindow/content/ProfileActions.h"
#include "Tallyport/mainwindow/content/RouteRules.h"
#include "Tallyport/mainwindow/content/StartFlow.h"
#include "Tallyport/mainwindow/content/StatusLine.h"
#include "Tallyport/mainwindow/content/VolumeWatch.h"
#include "Tallyport/mainwindow/content/WindowState.h"
#include "platform/BackgroundThreads.h"
#include "platform/MainExecutor.h"
#include "platform/ObserverList.h"
#include "platform/Settings.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tallyport {

class JobSettings;
class LanguageStore;
class StructuredLog;

namespace mainwindow {

struct RouteEndpoint;
struct RouteNodeModel;
struct RouteInputs;
struct IncidentColumnModel;

// The state and rules of one main window, with no Qt: its window state, its own runner (made on
// first use and kept for the window's life), the stored job options bound to the settings store,
// and the lifecycle: coming on screen, the refresh tick, and the hooks that follow a change of the
// route, the exclusions or the runner. The work those hooks start belongs to the window's other
// parts, which fill `Hooks`; a hook not filled does nothing.
//
// The rules of each concern live in a part of their own (content/): the route (RouteRules), the
// checks before a job (PreparationChecks), the incidents (Incidents), the start (StartFlow), the
// card queue and the end of a job (CardQueue), the footer's status (StatusLine), the volumes
// (VolumeWatch) and the transfer profiles (ProfileActions). The window owns them, and the calls
// below hand over to them; their comments say what each does.
//
// Main thread only. Settings changes made on any thread (another window, the settings window)
// reach it as a task posted to its main executor that holds it weakly.
class ContentView : public std::enable_shared_from_this<ContentView> {
public:
    using Services = ContentServices;
    using Hooks = ContentHooks;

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
    // What the window asks of the application when it comes on screen; nothing unless given.
    void setApplicationHooks(ApplicationHooks application) { application_ = std::move(application); }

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

    // The route (RouteRules).
    void addSource(const std::string& path) { route_.addSource(path); }
    void addDestination(const std::string& path) { route_.addDestination(path); }
    void removeEndpoint(const std::string& path) { route_.removeEndpoint(path); }
    bool handleSourceDrop(std::string_view uriList) { return route_.handleSourceDrop(uriList); }
    bool handleDestinationDrop(std::string_view uriList) { return route_.handleDestinationDrop(uriList); }
    void acceptDestinationIfDirectory(const std::string& path) { route_.acceptDestinationIfDirectory(path); }
    void detectCard(const std::string& path) { route_.detectCard(path); }
    void setCardDetector(CardDetector detector) { route_.setCardDetector(std::move(detector)); }
    // The structured log the route's choices are written to; the process's own by default.
    void setStructuredLog(StructuredLog* log) { log_ = log; }

    // The checks before a job (PreparationChecks).
    void refreshPreparation(bool scanSources) { preparation_.refreshPreparation(scanSources); }
    using PathExaminer = PreparationChecks::PathExaminer;
    void setPathExaminer(PathExaminer examiner, VolumeDisks* disks) {
        preparation_.setPathExaminer(std::move(examiner), disks);
    }
    void setSourceScanner(SourceScanner scanner) { preparation_.setSourceScanner(std::move(scanner)); }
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
    // destinations, made now on the calling thread (tests).
    std::optional<std::string> existingJobFolder() const;
    // That search's result as of the last answer to a change of its inputs or a tick, searched
    // off the window's thread: what is drawn reads this, so that no repaint lists a destination.
    const std::optional<std::string>& foundJobFolder() const { return foundJobFolder_; }
    // The disks the window's looks are made on.
    VolumeDisks& volumeDisks() const { return preparation_.disks(); }

    // The incidents (Incidents).
    const std::vector<Incident>& prepareIncidents() const { return incidents_.prepareIncidents(); }
    bool prepareBlocksStart() const { return incidents_.prepareBlocksStart(); }
    IncidentColumnModel incidentColumn();

    // The start (StartFlow).
    ProductionMeta currentMeta() const { return start_.currentMeta(); }
    std::string previewFolderName() const { return start_.previewFolderName(); }
    void attemptStart() { start_.attemptStart(); }
    void startTransfer(bool resume, const std::optional<std::string>& folderNameOverride, bool ignoreSpaceWarning) {
        start_.startTransfer(resume, folderNameOverride, ignoreSpaceWarning);
    }
    bool isPreparingStart() { return start_.isPreparingStart(); }
    void cancelStart() { start_.cancelStart(); }
    using DuplicateAnswer = StartFlow::DuplicateAnswer;
    void answerDuplicateDialog(DuplicateAnswer answer) { start_.answerDuplicateDialog(answer); }
    void answerOverwriteQuestion(bool overwrite) { start_.answerOverwriteQuestion(overwrite); }
    void answerSpaceAlert(bool continueAnyway) { start_.answerSpaceAlert(continueAnyway); }
    void dismissPermissionAlert() { start_.dismissPermissionAlert(); }
    using StartButton = StartFlow::StartButton;
    StartButton startButton() { return start_.startButton(); }

    // The card queue and the end of a job (CardQueue).
    std::string queueButtonTitle() const { return queue_.queueButtonTitle(); }
    std::optional<TransferOutcome> endedQueueOutcome() const { return queue_.endedQueueOutcome(); }
    void addCurrentToQueue() { queue_.addCurrentToQueue(); }
    void removeFromQueue(const std::string& id) { queue_.removeFromQueue(id); }
    void startNextInQueue() { queue_.startNextInQueue(); }
    void continueQueueWithInsertedCards() { queue_.continueQueueWithInsertedCards(); }
    void queueCardNotStarted() { queue_.queueCardNotStarted(); }
    void endStoppedRun() { queue_.endStoppedRun(); }
    std::optional<std::string> queueBlockedReason() { return queue_.queueBlockedReason(); }
    bool queueStartEnabled() { return queue_.queueStartEnabled(); }
    void handleRunningChange(bool wasRunning, bool isRunning) { queue_.handleRunningChange(wasRunning, isRunning); }
    void openLastDestinationFolder() { queue_.openLastDestinationFolder(); }
    void setOpenFolder(std::function<void(const std::string& folder)> open) { queue_.setOpenFolder(std::move(open)); }

    // The footer's status line (StatusLine).
    using StatusColor = StatusLine::StatusColor;
    std::string footerStatusText() { return status_.footerStatusText(); }
    StatusColor footerStatusColor() { return status_.footerStatusColor(); }
    bool showsLastJobStatus() { return status_.showsLastJobStatus(); }
    std::optional<std::string> footerStartBlockedText() { return status_.startBlockedText(); }
    static std::string appVersion() { return StatusLine::appVersion(); }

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
    void setMediaFolders(std::vector<std::string> folders) { preparation_.setMediaFolders(std::move(folders)); }

    // Transfer profiles (ProfileActions).
    void applyProfile(const TransferProfile& profile) { profiles_.applyProfile(profile); }
    void saveCurrentAsProfile() { profiles_.saveCurrentAsProfile(); }
    TransferProfileStore& profileStore() const { return profiles_.profileStore(); }
    void setProfileStore(TransferProfileStore* store) { profiles_.setProfileStore(store); }

    // Volumes (VolumeWatch).
    void refreshVolumesAndDetectNew() { volumeWatch_.refreshVolumesAndDetectNew(); }
    void applyVolumeSnapshot(std::vector<VolumeInfo> snapshot, const std::set<std::string>& holdingFiles) {
        volumeWatch_.applyVolumeSnapshot(std::move(snapshot), holdingFiles);
    }
    void acceptNewCard() { volumeWatch_.acceptNewCard(); }
    void dismissNewCard() { volumeWatch_.dismissNewCard(); }
    void classifyNewPaths() { volumeWatch_.classifyNewPaths(); }
    using PathClassifier = VolumeWatch::PathClassifier;
    void setPathClassifier(PathClassifier classifier) { volumeWatch_.setPathClassifier(std::move(classifier)); }
    void fillVolumeHooks() { volumeWatch_.fillVolumeHooks(); }

private:
    friend class ContentPart;
    friend class CardQueue;
    friend class PreparationChecks;
    friend class StatusLine;

    explicit ContentView(Services services);
    RouteInputs routeInputs();
    void subscribe();
    void changed();
    void runnerChanged();
    void markGivenUpSourcesSilent();
    void markUnreadSourcesFailed();
    // Searches again when an input of the search changed since the last one, or always: one
    // search out at a time, off the window's thread, each destination for at most the disk
    // answer time; an ask while one is out searches again once it is back.
    void refreshFolderSearch(bool always);
    void startFolderSearch();
    const platform::Volumes& volumes() const;
    // Forgets the drives of the destinations that left the route at once, and records off the
    // window's thread the drive of each that joined and has none recorded yet (again on every
    // tick while its drive does not answer).
    void recordDestinationVolumes();

    Services services_;
    Hooks hooks_;
    ApplicationHooks application_;
    WindowState state_;
    std::shared_ptr<OffloadRunner> runner_;
    OffloadRunner::ObserverId runnerObserver_ = 0;
    bool wasRunning_ = false;
    bool wasPreparing_ = false;
    bool appeared_ = false;
    std::string exclusionsSeen_;
    std::string identitySeen_;
    std::optional<std::string> folderSearchInputs_;
    std::optional<std::string> foundJobFolder_;
    bool folderSearchOut_ = false;
    bool folderSearchAgain_ = false;
    std::set<std::string> volumeRecordsOut_;
    platform::ObserverList<> observers_;
    platform::Settings::ChangeObserverId settingsObserver_ = 0;
    platform::ObserverList<>::Id jobObserver_ = 0;
    std::uint64_t languageObserver_ = 0;
    StructuredLog* log_ = nullptr;
    const platform::Volumes* volumes_ = nullptr;
    // The parts, before the threads: what their work captured is still there while it is joined.
    RouteRules route_;
    PreparationChecks preparation_;
    Incidents incidents_;
    StartFlow start_;
    CardQueue queue_;
    StatusLine status_;
    VolumeWatch volumeWatch_;
    ProfileActions profiles_;
    // Last: its threads are joined before the rest of the window goes.
    platform::BackgroundThreads background_;
    // A disk told as not answering whose look returned: the window looks again at once. Ended
    // before anything else of the window goes.
    WakeList::Registration answeredAgain_;
};

}  // namespace mainwindow
}  // namespace tallyport
