#pragma once

#include "Tallyport/core/FileEntry.h"
#include "Tallyport/core/Outcomes.h"
#include "Tallyport/core/ProductionMeta.h"
#include "Tallyport/core/Tokens.h"
#include "Tallyport/core/VerificationModel.h"
#include "Tallyport/engine/cloud/CloudUpload.h"
#include "Tallyport/engine/copy/FanOutIO.h"
#include "Tallyport/engine/destination/DestinationResult.h"
#include "Tallyport/engine/job/JobRequest.h"
#include "Tallyport/engine/job/JobSources.h"
#include "Tallyport/engine/job/RunnerState.h"
#include "Tallyport/engine/preparation/FreeSpace.h"
#include "Tallyport/engine/preparation/Preflight.h"
#include "Tallyport/engine/preparation/SourceListing.h"
#include "Tallyport/engine/settings/IOSettings.h"
#include "Tallyport/media/MetadataSummary.h"
#include "Tallyport/media/SystemNotifier.h"
#include "platform/BackgroundThreads.h"
#include "platform/Clock.h"
#include "platform/Desktop.h"
#include "platform/Eject.h"
#include "platform/MainExecutor.h"
#include "platform/ObserverList.h"
#include "platform/Volumes.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tallyport {

class DestinationContext;
class MetadataCoordinator;
// What a start finds out about its job before it decides (OffloadRunnerStart.cpp).
struct StartPlan;

// The job driver of one window. Lives on the main thread, served by its MainExecutor, which must
// outlive it (the application's executor is never destroyed; a test makes its loop before its
// runners). The runner owns the thread of its job's worker; a job's work on other threads (the
// worker, the cloud uploads) reaches the runner only through tasks posted to the main thread that
// hold the runner weakly, and only through the runner's post gate, which is open while the runner
// lives and closed by its destructor: no post leaves for the executor once the runner is gone.
// Releasing a runner during a job cancels the job and waits for its worker: the job ends as a
// cancelled one does (each destination keeps the copies it proved and gets its documents and its
// checkpoint), but that end is announced to no one (no history entry, no notice). A worker that
// has announced its end is joined at the next start or by the destructor.
// The tokens are shared with the worker and guard themselves; the gate guards itself; everything
// else is main-thread state.
class OffloadRunner : public std::enable_shared_from_this<OffloadRunner> {
public:
    static constexpr std::size_t activityLogLimit = 200;

    static std::shared_ptr<OffloadRunner> create(platform::MainExecutor& mainExecutor = platform::MainExecutor::shared());
    ~OffloadRunner();

    // Whether a job of any runner of the process still alive is running (every window's, not
    // only the one that came on screen last). Main thread.
    static bool anyRunning();

    const RunnerState& state() const { return state_; }
    // Observers are called on the main thread after every change of the state.
    using ObserverId = platform::ObserverList<>::Id;
    ObserverId addObserver(std::function<void()> observer);
    void removeObserver(ObserverId id);

    // Starts a job, or publishes why it cannot start. Main thread. Everything the start reads of
    // the disks (the preflight, the listing of the sources and their identity, the free space,
    // the holds of the job folders and their checkpoints) is read while the calling thread waits:
    // for a caller with nothing else to serve meanwhile. Each look is work of its disk's watch
    // (`StartDisks`), waited for only while that disk answers: a card or destination silent for
    // the bound while the job runs refuses the start (`diskNotAnswering`), naming it.
    void start(const JobRequest& request);
    // The same start, its reading done on a thread of its own while the main thread goes on:
    // `isPreparing` holds meanwhile, and the start is decided on the main thread once its plan
    // is back, so that nothing is written before. `stillWanted`, asked then, says whether the
    // caller still wants this job (a window whose route changed meanwhile does not): when it
    // does not, the plan is rejected with the refusal `routeChanged` and nothing is written.
    // Once abandoned, the plan no longer waits on a disk whose call is waiting then (the look is
    // left to end alone) and lets its holds go at once on the disks that answer.
    // A start while one is prepared or a job runs does nothing. Main thread.
    void startInBackground(const JobRequest& request, std::function<bool()> stillWanted = {});
    void togglePause();
    // Cancels the running job, or abandons the start being prepared (its holds are let go).
    void cancel();
    // Waits, for `limit` at most, until the starts abandoned or refused have let their holds go:
    // true when they have (one that a disk keeps longer is left to end alone). Main thread.
    bool awaitStartsLetGo(std::chrono::milliseconds limit);

    // One file handled at one destination. The retry pass's units were counted by the first pass:
    // they add to the destination's confirmed bytes and to the bytes moved, not to the progress.
    void advance(std::int64_t size, const std::string& file, const std::optional<std::string>& dest, bool confirmed,
                 bool isRetry = false);
    // A destination's disk went away (`available` false), or came back.
    void markDestination(const std::string& dest, bool available);
    // A destination's disk was given up for not answering: unavailable, yet still mounted.
    void markDestinationGivenUp(const std::string& dest);
    // A disk unanswered a few seconds (the card when `dest` is none), with the seconds left until
    // it is given up; none once it answers.
    void markSilence(const std::optional<std::string>& dest, std::optional<int> givenUpInSeconds);
    // A destination given up still holds a job's writes (`held`), or its calls left behind have
    // all returned.
    void markWritesHeld(const std::string& dest, bool held);
    // A queued card that never started (`card` its name, `source` its path) goes into the history
    // as not offloaded, with the destinations it was queued for. Main thread.
    static void recordCardNotStarted(const std::string& card, const std::string& source,
                                     const std::vector<std::string>& destinations);
    // The card of `source` was given up: it reads offline from now on.
    void markSourceGivenUp(const std::string& source);
    // A file of `bytes` (times its destinations) whose card could not be read; taken back (a
    // negative count) when the retry reads it whole after all.
    void countNotRead(std::int64_t bytes) { state_.bytesNotRead += bytes; }
    // The window's answers to its space and disk-access alerts: each value goes back to none and
    // the observers are told. Main thread.
    void clearSpaceShortfall();
    void clearPermissionErrorPath();
    // Whether every destination's job folder `folderName` keeps a checkpoint that records exactly
    // these sources (as a start would list them), so that a resume into it passes the start's
    // check of another source's folder. Main thread; lists the sources.
    bool checkpointsRecordSources(const std::vector<std::string>& sources, const std::vector<std::string>& exclusions,
                                  const std::vector<std::string>& destinations, const std::string& folderName) const;
    // The same answer with the volume layer given: any thread.
    static bool checkpointsRecordSources(const std::vector<std::string>& sources,
                                         const std::vector<std::string>& exclusions,
                                         const std::vector<std::string>& destinations, const std::string& folderName,
                                         const platform::Volumes& volumes);
    // The volume layer the start checks against (the system's unless replaced).
    const platform::Volumes& volumes() const { return volumes_ ? *volumes_ : platform::Volumes::system(); }
    void logActivity(const std::string& line, ActivityKind kind = ActivityKind::info);
    void updateMemoryDisplay();
    double writeBytesPerSecond() const;
    double readBytesPerSecond() const;
    std::optional<double> etaSeconds() const;
    // The metadata counts in one line, in `language`: Romanian for the activity log, whose lines
    // all are; the window's language where the window shows it.
    static std::string metadataLine(const MetadataSummary& summary, AppLanguage language);

    // The end of a job, posted by its worker. `cancelledAfterCopies`: the crew's cancel came once
    // every file was handled, while the metadata was extracted: each destination keeps what its
    // copies earned, and the job ends cancelled.
    void finish(const std::vector<DestinationResult>& results, const std::string& folderName,
                const std::vector<std::string>& sources, const std::vector<std::string>& destinations, bool ejectSource,
                bool cancelledAfterCopies = false);
    // Ejects the sources' volumes on a thread of its own; the activity lines and the status
    // line's reasons follow on the main thread once every volume has been tried.
    void ejectSourceVolumes(const std::vector<std::string>& sources);
    // How many of those ejects have not reported back yet.
    int ejectsOutstanding() const { return ejectsOut_; }

    // Seams. The copier's IO (tests make a write fail); the volume layer and the eject client
    // (tests use a fake tree and a fake client); the device lookup that tells a destination whose
    // disk was unmounted from one still mounted; the clock of elapsed times.
    void setFanOutIO(FanOutIO io) { io_ = std::move(io); }
    // How many files the first pass keeps in flight (tests that hold a job at a file take one).
    void setFilesInFlight(std::size_t count) { filesInFlight_ = count; }
    void setVolumes(platform::Volumes volumes) { volumes_ = std::move(volumes); }
    void setEjectProgram(std::string program) { ejectProgram_ = std::move(program); }
    // How long one run of the eject client may take (a client that hangs is ended then).
    void setEjectTimeout(std::chrono::milliseconds timeout) { ejectTimeout_ = timeout; }
    std::chrono::milliseconds ejectTimeout() const { return ejectTimeout_; }
    // How a start lists one source folder; called on the thread that prepares the start (tests
    // hold it there to stand a start in its listing).
    using SourceLister = SourceFolderLister;
    void setSourceLister(SourceLister lister) { sourceLister_ = std::move(lister); }
    using DeviceLookup = std::function<std::optional<dev_t>(const std::string& path)>;
    void setDeviceLookup(DeviceLookup lookup) { deviceLookup_ = std::move(lookup); }
    void setPlaysSoundAndNotifies(bool on) { soundAndNotice_ = on; }
    // The desktop notice of a job's end: its title, and a body of the job folder's name, the
    // verdict (but of a cancel, which the title tells) and `summary`, the counts.
    struct EndNotice {
        std::string title;
        std::string body;
    };
    static EndNotice endNotice(TransferOutcome outcome, const std::string& folderName, const std::string& summary);
    // The monotonic clock of the job's elapsed and paused times (tests make time pass).
    using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
    void setMonotonicClock(MonotonicClock clock) { monotonic_ = std::move(clock); }
    // How long a destination's disk may stay silent before the job goes on without it: while the
    // job runs (2 minutes) and after a cancel (10 seconds), each counted from the disk's last
    // answer, not from the cancel. Tests shorten them.
    void setDestinationSilence(std::chrono::milliseconds whileRunning, std::chrono::milliseconds afterCancel) {
        silenceWhileRunning_ = whileRunning;
        silenceAfterCancel_ = afterCancel;
    }
    std::chrono::milliseconds silenceWhileRunning() const { return silenceWhileRunning_; }
    std::chrono::milliseconds silenceAfterCancel() const { return silenceAfterCancel_; }
    // How the job's cloud queues run rclone (tests: a fake program, no batch delay).
    void setCloudTuning(CloudUploadQueue::Tuning tuning) { cloudTuning_ = std::move(tuning); }

    // The job's tokens (replaced at each start).
    std::shared_ptr<CancelToken> cancelToken() const { return cancelToken_; }
    std::shared_ptr<PauseToken> pauseToken() const { return pauseToken_; }

    platform::MainExecutor& mainExecutor() const { return main_; }
    // Runs `change` on the main thread if this runner still exists then.
    void post(std::function<void(OffloadRunner&)> change);
    // Makes `changes` in order and tells the observers once at the end, as one change (a commit
    // group's lines and progress): once whenever as many lines as the log keeps have come, so
    // that an observer that reads each line as it comes misses none. Main thread.
    void applyTogether(const std::vector<std::function<void(OffloadRunner&)>>& changes);
    // Set by the job's worker through posted tasks.
    void setPhase(TransferPhase phase);
    void setMetadataSummary(std::optional<MetadataSummary> summary);
    void setMetadataProgress(std::string text);

private:
    // How work on other threads reaches the runner: see the class comment.
    struct PostGate;
    using BackgroundPost = std::function<void(std::function<void(OffloadRunner&)>)>;
    // A start being prepared in the background, shared with its thread: see Preparation in
    // OffloadRunnerStart.cpp.
    struct Preparation;
    // A finished job's file counts over every destination.
    struct JobTotals;

    explicit OffloadRunner(platform::MainExecutor& mainExecutor);
    void changed();
    void setStatus(RunnerStatus status);
    // Brings elapsedSeconds and activeSeconds up to now.
    void updateElapsed();
    // Publishes a refused start: the status text, the reason, and the activity lines.
    void refuseStart(StartRefusal why, const std::string& statusKey, const std::vector<std::string>& lines = {});
    // Stops what a cancelled job must not wait for: its cloud uploads and its metadata extraction.
    void cancelJobServices();
    // A post for work on other threads: through the gate, to this runner held weakly.
    BackgroundPost backgroundPost();

    // Publishes the plan's refusal, or starts its job; true when the job started. Main thread.
    bool decideStart(const JobRequest& request, StartPlan& plan);
    // A plan made in the background is back: decided when it is still the one awaited.
    void decidePreparedStart(StartPlan& plan, const std::shared_ptr<Preparation>& preparation);
    void abandonPreparation();
    // Rejects the start being prepared, if any (the runner is going).
    void rejectPreparation();
    void publishJobStart(const JobRequest& request, StartPlan& plan);
    std::vector<std::shared_ptr<DestinationContext>> makeDestinations(const JobRequest& request, StartPlan& plan,
                                                                      const BackgroundPost& post);
    // The job's metadata coordinator, or nothing when extraction is off or the extractor missing.
    std::shared_ptr<MetadataCoordinator> noteMetadataExtraction(
        const JobRequest& request, const StartPlan& plan,
        const std::vector<std::shared_ptr<DestinationContext>>& contexts, const BackgroundPost& post);
    void launchWorker(const JobRequest& request, StartPlan& plan,
                      std::vector<std::shared_ptr<DestinationContext>> contexts,
                      std::shared_ptr<MetadataCoordinator> metadata, BackgroundPost post);

    // The steps of a finish.
    JobTotals logResults(const std::vector<DestinationResult>& results, const std::vector<DestinationOutcome>& outcomes,
                         TransferOutcome outcome);
    std::string publishEnd(const std::vector<DestinationResult>& results,
                           const std::vector<DestinationOutcome>& outcomes, TransferOutcome outcome);
    void announceEnd(TransferOutcome outcome, const std::string& folderName, const std::string& summary);
    void ejectIfEarned(TransferOutcome outcome, const JobTotals& totals, const std::vector<std::string>& sources);
    // `volume`: the card's name, logged in a field of its own so that a diagnostic bundle can
    // tell it apart from the words around it.
    void noteNotEjected(const std::string& key, const std::vector<std::string>& arguments, const std::string& text,
                        const std::string& logReason, const std::string& volume = {});

    platform::MainExecutor& main_;
    std::shared_ptr<PostGate> gate_;
    RunnerState state_;
    platform::ObserverList<> observers_;
    // While `applyTogether` runs: the observers are told at its end (`changedInBatch_`), and the
    // activity lines added since they were last told are counted.
    bool inBatch_ = false;
    bool changedInBatch_ = false;
    std::size_t batchLines_ = 0;

    std::shared_ptr<CancelToken> cancelToken_ = std::make_shared<CancelToken>();
    std::shared_ptr<PauseToken> pauseToken_ = std::make_shared<PauseToken>();
    std::optional<std::chrono::steady_clock::time_point> startTime_;
    std::optional<std::chrono::steady_clock::time_point> pausedSince_;
    std::chrono::steady_clock::duration pausedTotal_{};
    std::int64_t ramLimitMB_ = IOSettings::defaultRamLimitMB;  // the running or last job's
    MonotonicClock monotonic_ = [] { return std::chrono::steady_clock::now(); };

    FanOutIO io_ = FanOutIO::system();
    std::size_t filesInFlight_ = 16;
    std::optional<platform::Volumes> volumes_;
    std::string ejectProgram_ = "udisksctl";
    std::chrono::milliseconds ejectTimeout_ = platform::VolumeEjector::defaultTimeout;
    int ejectsOut_ = 0;
    DeviceLookup deviceLookup_;
    bool soundAndNotice_ = true;
    std::chrono::milliseconds silenceWhileRunning_ = std::chrono::minutes(2);
    std::chrono::milliseconds silenceAfterCancel_ = std::chrono::seconds(10);
    CloudUploadQueue::Tuning cloudTuning_;
    std::vector<std::shared_ptr<CloudUploadQueue>> cloudQueues_;  // the running job's
    // The running job's metadata coordinator, for the cancel; its worker holds it too. Behind its
    // own lock although only the main thread uses it now, so that a cancel from elsewhere stays safe.
    std::mutex activeMetaMutex_;
    std::shared_ptr<MetadataCoordinator> activeMeta_;
    SystemNotifier notifier_;
    platform::CompletionSound completionSound_;
    SourceLister sourceLister_;
    // The start being prepared in the background, what it was asked for and how to know whether
    // it is still wanted; none when no start is prepared.
    std::shared_ptr<Preparation> preparing_;
    JobRequest preparingRequest_;
    std::function<bool()> preparingStillWanted_;
    // The threads that prepare starts, an abandoned one until it has let its holds go.
    platform::BackgroundThreads preparations_;
    // The job's worker, the last job's until the next start joins it; the destructor joins it too.
    std::jthread worker_;
};

}  // namespace tallyport
