/*
 * Keeps the state that a job shows to its window and applies to it the changes sent by the job's
 * background threads. Such a thread hands a closure to the function from backgroundPost; the post
 * gate passes it to the main thread's executor, where it runs against the runner if one still
 * exists. A change then calls changed(), which tells the observers at once or, inside
 * applyTogether, when the batch ends. finish takes the results and settles the verdict, logs and
 * publishes it, announces it, starts the ejects and writes the history, in that order. Ejects
 * report back through the same gate, perhaps after a later job has begun, so they carry their
 * job's ID.
 */
#include "Tallyport/engine/job/OffloadRunner.h"

#include "Tallyport/core/ByteCountText.h"
#include "Tallyport/core/PathText.h"
#include "Tallyport/disk/VolumeDisks.h"
#include "Tallyport/engine/destination/Checkpoint.h"
#include "Tallyport/engine/job/JobSources.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/records/HistoryStore.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/Eject.h"
#include "platform/ProcessMemory.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <sys/stat.h>

namespace tallyport {

namespace {

// How long a runner on its way out waits for a thread still preparing a start.
constexpr std::chrono::milliseconds preparationWaitOnGoing{1000};

// The separator goes only between parts: "A" and "B" with ", " give "A, B", one part stands alone
// and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

// The formatted text and its terminator must fit in 64 bytes, since strftime leaves the buffer's
// contents undefined otherwise. "%d.%m.%Y %H:%M" needs 16 characters and the terminator.
std::string localTimeText(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[64];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

// Every runner made by create, held weakly so that the list keeps none alive; expired entries are
// dropped as the list is read. Its own lock, as tests make runners on loops of several threads.
struct LiveRunners {
    std::mutex mutex;
    std::vector<std::weak_ptr<OffloadRunner>> runners;
};

// Made at the first call and never destroyed, so the lock and the list remain usable while other
// static objects are being torn down at the process's end.
LiveRunners& liveRunners() {
    static LiveRunners* const instance = new LiveRunners;
    return *instance;
}

}  // namespace

// Shared by the runner and every function backgroundPost gave out, so it outlives the runner.
// Testing the executor and posting to it must happen under one hold of the mutex; otherwise the
// runner could go between the two.
struct OffloadRunner::PostGate {
    std::mutex mutex;
    platform::MainExecutor* executor = nullptr;  // null once the runner is gone
};

// A runner has to be owned by a shared_ptr, as it is here, because backgroundPost relies on
// weak_from_this: for an object without such an owner the weak pointer is empty and each posted
// change would be dropped.
std::shared_ptr<OffloadRunner> OffloadRunner::create(platform::MainExecutor& mainExecutor) {
    auto runner = std::shared_ptr<OffloadRunner>(new OffloadRunner(mainExecutor));
    LiveRunners& live = liveRunners();
    std::lock_guard lock(live.mutex);
    std::erase_if(live.runners, [](const auto& weak) { return weak.expired(); });
    live.runners.push_back(runner);
    return runner;
}

// Takes strong references under the list's lock and asks for the states after letting it go. A
// reference taken here may turn out to be the last one, and the runner's destructor, which joins
// its worker, then runs as the vector goes, outside the lock.
bool OffloadRunner::anyRunning() {
    std::vector<std::shared_ptr<OffloadRunner>> runners;
    {
        LiveRunners& live = liveRunners();
        std::lock_guard lock(live.mutex);
        std::erase_if(live.runners, [](const auto& weak) { return weak.expired(); });
        for (const auto& weak : live.runners) {
            if (auto runner = weak.lock()) runners.push_back(std::move(runner));
        }
    }
    return std::any_of(runners.begin(), runners.end(), [](const auto& runner) { return runner->state().isRunning; });
}

OffloadRunner::OffloadRunner(platform::MainExecutor& mainExecutor)
    : main_(mainExecutor), gate_(std::make_shared<PostGate>()) {
    gate_->executor = &main_;
    // Fills in the status text as well, so that the window has a line to show before the first
    // job.
    setStatus(RunnerStatus{});
}

OffloadRunner::~OffloadRunner() {
    // A job still running is stopped as its cancel stops it, without the user's cancel in the log.
    cancelToken_->cancel();
    if (state_.isRunning) cancelJobServices();
    // A start still being prepared will never be decided: its thread lets its holds go.
    rejectPreparation();
    {
        // The gate is closed before the worker is joined, and its lock is released first. A worker
        // in the middle of a post needs this lock to go on, so joining while holding it would
        // deadlock.
        std::lock_guard lock(gate_->mutex);
        gate_->executor = nullptr;
    }
    // The worker closes every destination of a cancelled job and then returns; it holds nothing
    // of the runner but the closed gate. Nor does a thread that prepares a start, which may be
    // held by a disk that stopped answering: it is waited for a moment, then left to end alone,
    // so that a window's close never waits on a disk.
    if (worker_.joinable()) worker_.join();
    preparations_.joinOrLeave(preparationWaitOnGoing);
}

// The returned function may be kept and called after the runner is gone. The runner is checked for
// twice: by the gate when a change is posted, and by the weak pointer when the change runs, as the
// runner may go while it is queued. In both cases the change is dropped without a word to the
// caller.
OffloadRunner::BackgroundPost OffloadRunner::backgroundPost() {
    return [gate = gate_, weak = weak_from_this()](std::function<void(OffloadRunner&)> change) {
        std::lock_guard lock(gate->mutex);
        if (!gate->executor) return;
        gate->executor->post([weak, change = std::move(change)] {
            if (auto runner = weak.lock()) change(*runner);
        });
    };
}

OffloadRunner::ObserverId OffloadRunner::addObserver(std::function<void()> observer) {
    return observers_.add(std::move(observer));
}

void OffloadRunner::removeObserver(ObserverId id) { observers_.remove(id); }

// Within a batch this only leaves a mark; EndBatch turns any number of marks into one
// notification.
void OffloadRunner::changed() {
    if (inBatch_) {
        changedInBatch_ = true;
        return;
    }
    observers_.notify();
}

// Runs a group of changes with one notification at the end: 32 calls of advance redraw the window
// once, not 32 times. logActivity may still notify earlier when a batch brings very many lines.
void OffloadRunner::applyTogether(const std::vector<std::function<void(OffloadRunner&)>>& changes) {
    // A batch inside a batch simply joins the outer one. Setting up its own would wipe the outer
    // batch's mark and end the batching before the outer changes are through.
    if (inBatch_) {
        for (const auto& change : changes) change(*this);
        return;
    }
    inBatch_ = true;
    changedInBatch_ = false;
    batchLines_ = 0;
    // A destructor does the closing so that it also happens when a change throws; with inBatch_
    // left set, observers would hear nothing more. inBatch_ is cleared before the notification, so
    // a change an observer makes in answer is told directly.
    struct EndBatch {
        OffloadRunner& runner;
        ~EndBatch() {
            runner.inBatch_ = false;
            if (runner.changedInBatch_) {
                runner.updateMemoryDisplay();
                runner.observers_.notify();
            }
        }
    } end{*this};
    for (const auto& change : changes) change(*this);
}

void OffloadRunner::post(std::function<void(OffloadRunner&)> change) { backgroundPost()(std::move(change)); }

namespace {

// The counts of a finished job, in files: those confirmed on every copy, those not, and those
// of the confirmed that some copy needed the retry pass for.
std::string endSummary(long long ok, long long failed, long long recovered, AppLanguage language) {
    std::string summary = L::t("footer.finished", language) + " — " + std::to_string(ok) + " OK";
    // Counts of zero are left out: 19 ok, 0 failed and 2 recovered read as "19 OK" followed by the
    // recovered part alone.
    if (failed >= 1) summary += ", " + std::to_string(failed) + " " + L::t("footer.problems", language);
    if (recovered >= 1) summary += ", " + std::to_string(recovered) + " " + L::t("footer.recovered", language);
    return summary;
}

// Messages and refusals both carry a translation key and are rendered alike. A progress of 8 out
// of 19 at 42 percent reads "42% (8/19 ...)". A cancelled end returns before the counts are added,
// so its line gives none.
std::string statusLineWithoutEject(const RunnerStatus& status, AppLanguage language) {
    switch (status.kind) {
    case RunnerStatus::Kind::ready: return L::t("status.ready", language);
    case RunnerStatus::Kind::message:
    case RunnerStatus::Kind::refused: return L::t(status.key, language);
    case RunnerStatus::Kind::progress:
        return std::to_string(status.percent) + "% (" + std::to_string(status.done) + "/" +
               std::to_string(status.total) + " " + L::t("footer.filesWord", language) + ")";
    case RunnerStatus::Kind::finished: {
        if (status.outcome == TransferOutcome::cancelled) return L::t("footer.cancelled", language);
        return L::t(labelKey(status.outcome), language) + " — " +
               endSummary(status.ok, status.failed, status.recovered, language) + ".";
    }
    }
    return L::t("status.ready", language);
}

}  // namespace

std::string statusLineText(const RunnerStatus& status) { return statusLineText(status, L::current()); }

std::string statusLineText(const RunnerStatus& status, AppLanguage language) {
    std::string line = statusLineWithoutEject(status, language);
    // Each card that stayed in adds its own sentence, so one line can carry several reasons after
    // the outcome.
    for (const RunnerStatus::NotEjected& card : status.notEjected) {
        // A reason with a key is translated here, at rendering, and so follows the language asked
        // for; one without a key is shown in the words it came with.
        const std::string reason =
            card.key.empty() ? card.text : formatText(L::t(card.key, language), card.arguments);
        line += " " + formatText(L::t("eject.notEjectedStatus", language), {reason});
    }
    return line;
}

// Turns the per-destination sets into counts of files. With 19 files and two destinations, one
// confirming 19 and the other 18, ok is 18 and failed is 1. A file recovered on the second
// destination counts as recovered only if it is among those 18.
JobFileCounts countJobFiles(const std::vector<DestinationResult>& results, long long files, bool cancelled) {
    JobFileCounts counts;
    // Without results the counts stay at zero; the return also protects the call of front() below,
    // which needs at least one element.
    if (results.empty()) return counts;
    // Begins with the first destination's confirmed files and strikes out those that another
    // destination lacks, which leaves the files confirmed everywhere.
    std::set<std::string> everywhere = results.front().confirmedFiles;
    for (std::size_t i = 1; i < results.size(); ++i) {
        std::erase_if(everywhere, [&](const std::string& rel) { return !results[i].confirmedFiles.contains(rel); });
    }
    counts.ok = static_cast<long long>(everywhere.size());
    std::set<std::string> recovered;
    for (const DestinationResult& r : results) {
        for (const std::string& rel : r.recoveredFiles) {
            // The set counts a file recovered on two destinations once. A file recovered on one
            // but still missing on another is left out here, as it is counted among the problems.
            if (everywhere.contains(rel)) recovered.insert(rel);
        }
    }
    counts.recovered = static_cast<long long>(recovered.size());
    if (cancelled) {
        // Files the job never reached are neither confirmed nor problems.
        std::set<std::string> failed;
        // A union, so that a file that failed on both of two destinations is one problem, not two.
        for (const DestinationResult& r : results) failed.insert(r.failedFiles.begin(), r.failedFiles.end());
        counts.failed = static_cast<long long>(failed.size());
    } else {
        // Every listed file was taken to every copy: a file not confirmed on each of them is a
        // problem, also on a destination given up before it was reached.
        counts.failed = std::max(0LL, files - counts.ok);
    }
    return counts;
}

// The status and its text are set together here; assigning state_.status directly would leave the
// old text on show. The text is made in the language current at this call.
void OffloadRunner::setStatus(RunnerStatus status) {
    state_.status = std::move(status);
    state_.statusText = statusLineText(state_.status);
}

// Elapsed time includes the pauses and active time does not. At 100 s after the start, with 20 s
// of earlier pauses and a pause open since 90 s, elapsed is 100 and active is 100 - 20 - 10 = 70.
// Nothing is changed before a start time is set.
void OffloadRunner::updateElapsed() {
    if (!startTime_) return;
    const auto now = monotonic_();
    auto paused = pausedTotal_;
    if (pausedSince_) paused += now - *pausedSince_;
    state_.elapsedSeconds = std::chrono::duration<double>(now - *startTime_).count();
    state_.activeSeconds = std::max(0.0, std::chrono::duration<double>(now - *startTime_ - paused).count());
}

// Counts one unit: one file on one destination. A first-pass failure advances the job's totals
// just as a success does, so the progress can reach 100 percent with failures in it. Without a
// destination only the job's totals move.
void OffloadRunner::advance(std::int64_t size, const std::string& file, const std::optional<std::string>& dest,
                            bool confirmed, bool isRetry) {
    if (dest) {
        for (auto& d : state_.destinationStates) {
            if (d.destRoot != *dest) continue;
            // Only confirmed copies add to the destination's bytes. A failure in the retry pass is
            // not counted again, since the first pass has already counted that copy as failed.
            if (confirmed) {
                d.bytesWritten += size;
                d.filesConfirmed += 1;
            } else if (!isRetry) {
                d.filesFailed += 1;
            }
            break;
        }
    }
    // Retried bytes are kept apart because the first pass already put the failed copy's size into
    // bytesDone; adding it a second time would take the percentage past 100.
    if (isRetry) {
        state_.retryBytesDone += size;
    } else {
        state_.filesDone += 1;
        state_.bytesDone += size;
    }
    if (!file.empty()) state_.currentFile = file;
    // By bytes, as every copy's own percent is, so that the job's and the copies' agree; by units
    // when the files hold no bytes at all.
    state_.progressPercent =
        state_.totalBytes > 0
            ? static_cast<int>(static_cast<double>(state_.bytesDone) * 100.0 / static_cast<double>(state_.totalBytes))
        : state_.totalUnits < 1
            ? 0
            : static_cast<int>(static_cast<double>(state_.filesDone) * 100.0 / state_.totalUnits);
    // The percentage was cut to a whole number, not rounded: 199 of 200 bytes is 99.5 and shows as
    // 99, so 100 appears only when all the bytes are accounted for.
    setStatus(RunnerStatus::progressOf(state_.progressPercent, state_.filesDone, state_.totalUnits));
    if (startTime_) {
        updateElapsed();
        // No active time may have passed yet, as when the first unit arrives at the very start;
        // the division is then skipped and the previous speed text stays.
        if (state_.activeSeconds > 0) {
            const auto perSecond = static_cast<std::int64_t>(
                static_cast<double>(state_.bytesDone + state_.retryBytesDone) / state_.activeSeconds);
            state_.speedText = byteCountText(perSecond) + "/s";
        }
    }
    // Read once at the end of a batch.
    if (!inBatch_) updateMemoryDisplay();
    changed();
}

// Coming back clears the mark of a disk that does not answer, and going away ends its countdown. A
// root that matches no destination changes nothing and notifies nobody.
void OffloadRunner::markDestination(const std::string& dest, bool available) {
    for (auto& d : state_.destinationStates) {
        if (d.destRoot == dest) {
            d.available = available;
            if (available) d.notAnswering = false;
            if (!available) d.givenUpInSeconds.reset();
            changed();
            return;
        }
    }
}

// Sets notAnswering besides clearing the availability, so that a disk that fell silent can be told
// from one that was removed. markDestination takes the mark back if the destination becomes
// available again.
void OffloadRunner::markDestinationGivenUp(const std::string& dest) {
    for (auto& d : state_.destinationStates) {
        if (d.destRoot == dest) {
            d.available = false;
            d.notAnswering = true;
            d.givenUpInSeconds.reset();
            changed();
            return;
        }
    }
}

void OffloadRunner::markWritesHeld(const std::string& dest, bool held) {
    auto& list = state_.destinationsHeld;
    const auto at = std::find(list.begin(), list.end(), dest);
    // True when the list already says what is asked, so repeated calls neither add a duplicate nor
    // notify. Past this line a release is sure to have found its entry, which the erase below
    // needs.
    if (held == (at != list.end())) return;
    if (held) {
        list.push_back(dest);
    } else {
        list.erase(at);
    }
    changed();
}

void OffloadRunner::markSourceGivenUp(const std::string& source) {
    // Each source is listed once; a repeated report leaves both the list and the observers alone.
    if (std::find(state_.sourcesGivenUp.begin(), state_.sourcesGivenUp.end(), source) != state_.sourcesGivenUp.end())
        return;
    state_.sourcesGivenUp.push_back(source);
    changed();
}

// No destination means the countdown belongs to the source. No number of seconds ends a countdown,
// because the disk answered or the wait is over.
void OffloadRunner::markSilence(const std::optional<std::string>& dest, std::optional<int> givenUpInSeconds) {
    // These changes are posted and may arrive after the job's end; without this check a late one
    // would bring back the source countdown that finish has cleared.
    if (!state_.isRunning) return;
    if (!dest) {
        state_.sourceGivenUpInSeconds = givenUpInSeconds;
        changed();
        return;
    }
    for (auto& d : state_.destinationStates) {
        if (d.destRoot == *dest) {
            d.givenUpInSeconds = givenUpInSeconds;
            changed();
            return;
        }
    }
}

void OffloadRunner::clearSpaceShortfall() {
    // Returning when there is nothing to clear also keeps an observer that calls this from setting
    // off another notification, and so itself, without end.
    if (!state_.spaceShortfall) return;
    state_.spaceShortfall.reset();
    changed();
}

void OffloadRunner::clearPermissionErrorPath() {
    if (!state_.permissionErrorPath) return;
    state_.permissionErrorPath.reset();
    changed();
}

bool OffloadRunner::checkpointsRecordSources(const std::vector<std::string>& sources,
                                             const std::vector<std::string>& exclusions,
                                             const std::vector<std::string>& destinations,
                                             const std::string& folderName) const {
    return checkpointsRecordSources(sources, exclusions, destinations, folderName, volumes());
}

// True only if every destination's checkpoint recorded the same source identity as the listing
// made now. The sources are listed once, before the loop, however many destinations there are;
// with no destinations the answer is true.
bool OffloadRunner::checkpointsRecordSources(const std::vector<std::string>& sources,
                                             const std::vector<std::string>& exclusions,
                                             const std::vector<std::string>& destinations,
                                             const std::string& folderName, const platform::Volumes& volumes) {
    // The same listing and fingerprint as a start makes, so that the answer is the start's.
    const SourceIdentity identity = listJobSources(sources, exclusions, volumes).identity;
    for (const auto& destination : destinations) {
        // The read is kept in a named variable for as long as the pointer obtained from it is in
        // use.
        const CheckpointStore::Read read = CheckpointStore::read(jobFolderPath(destination, folderName));
        const SourceIdentity* recorded = read.recordedSourceIdentity();
        // A destination without a recorded identity counts as a mismatch, and the first mismatch
        // settles the answer without reading the remaining checkpoints.
        if (!recorded || !recorded->sameAs(identity)) return false;
    }
    return true;
}

void OffloadRunner::logActivity(const std::string& line, ActivityKind kind) {
    // The speed is written into the line as it stands now, so older lines keep the speed of their
    // own moment.
    state_.activityLines.push_back(state_.speedText.empty() ? line : line + " — " + state_.speedText);
    state_.activityKinds.push_back(kind);
    // Lines and kinds are parallel lists in which the same index means the same entry. Both must
    // lose the same number from the front, or later lines would show with another line's kind.
    if (state_.activityLines.size() > activityLogLimit) {
        const auto over = static_cast<std::ptrdiff_t>(state_.activityLines.size() - activityLogLimit);
        state_.activityLines.erase(state_.activityLines.begin(), state_.activityLines.begin() + over);
        state_.activityKinds.erase(state_.activityKinds.begin(), state_.activityKinds.begin() + over);
    }
    // Told before a line of this batch would leave the log unseen.
    if (inBatch_ && ++batchLines_ >= activityLogLimit) {
        // The observers are told right here, so the batch's count of lines and its mark of an
        // untold change both start afresh; the batch's end then notifies only if something more
        // happened.
        batchLines_ = 0;
        changedInBatch_ = false;
        observers_.notify();
        return;
    }
    changed();
}

void OffloadRunner::updateMemoryDisplay() {
    const std::int64_t limit = ramLimitMB_;
    // The limit is in units of 1,048,576 bytes, so 512 becomes 536,870,912 bytes before it is
    // written as text. Zero stands for no limit. If the process's memory cannot be read below, the
    // last text is kept.
    state_.bufferAllocatedText = limit == 0 ? "Fara limita" : byteCountText(limit * 1'048'576);
    if (auto resident = platform::readResidentMemory())
        state_.memoryUsedText = byteCountText(static_cast<std::int64_t>(*resident));
}

// The average over the whole job so far, first pass and retries together, with the bytes of each
// destination counted separately. It is zero until some active time has passed.
double OffloadRunner::writeBytesPerSecond() const {
    // Over the time the job was not paused: a pause is no slower disk.
    return state_.activeSeconds > 0
               ? static_cast<double>(state_.bytesDone + state_.retryBytesDone) / state_.activeSeconds
               : 0;
}

// A file is read once for all its copies, so the reading rate is the writing rate shared among the
// destinations: 600 MB/s written to three of them means 200 MB/s read.
double OffloadRunner::readBytesPerSecond() const {
    return state_.destinationCount >= 1 ? writeBytesPerSecond() / state_.destinationCount : 0;
}

std::optional<double> OffloadRunner::etaSeconds() const {
    // No estimate is given within the first active second, when the average says little, nor once
    // the first pass has accounted for all its bytes. The conditions also keep the rate above zero
    // for the division. With 60 GB of 100 done in 120 s, the rate is 0.5 GB/s and 80 s remain.
    if (state_.bytesDone > 0 && state_.bytesDone < state_.totalBytes && state_.activeSeconds > 1) {
        return static_cast<double>(state_.totalBytes - state_.bytesDone) / writeBytesPerSecond();
    }
    return std::nullopt;
}

// The first five counts are written even when zero; the others appear only when there is something
// to tell. The arguments must stay in the order the translated texts expect them.
std::string OffloadRunner::metadataLine(const MetadataSummary& s, AppLanguage language) {
    std::string line = formatText(L::t("metadata.summaryLine", language),
                                  {std::to_string(s.found), std::to_string(s.partial), std::to_string(s.noMetadata),
                                   std::to_string(s.failed), std::to_string(s.notVerified)});
    if (s.notTried >= 1) line += " · " + formatText(L::t("metadata.summaryNotTried", language), {std::to_string(s.notTried)});
    // Not failures of a clip's reading, yet documents the crew asked for and does not get whole.
    if (s.sidecarErrors >= 1)
        line += " · " + formatText(L::t("metadata.summarySidecarErrors", language), {std::to_string(s.sidecarErrors)});
    if (!s.excludedFromCSV.empty())
        line += " · " + formatText(L::t("metadata.summaryExcluded", language), {std::to_string(s.excludedFromCSV.size())});
    return line;
}

void OffloadRunner::togglePause() {
    if (!state_.isRunning) return;
    if (!state_.isPaused) {
        StructuredLog::shared().log(LogLevel::info, "job", "job.paused", "Pauză", state_.jobID);
    } else {
        StructuredLog::shared().log(LogLevel::info, "job", "job.resumed", "Reluat", state_.jobID);
    }
    const bool paused = !state_.isPaused;
    // The token is what the job's threads look at, while state_.isPaused is for the window; the
    // two have to change together.
    pauseToken_->setPaused(paused);
    state_.isPaused = paused;
    if (startTime_) {
        const auto now = monotonic_();
        // The open pause is added to the total and then closed before updateElapsed runs. Left
        // open, it would be subtracted twice: a pause of 30 s would take 60 s off the active time.
        if (paused) {
            pausedSince_ = now;
        } else if (pausedSince_) {
            pausedTotal_ += now - *pausedSince_;
            pausedSince_.reset();
        }
        updateElapsed();
    }
    setStatus(RunnerStatus::message(paused ? "footer.paused" : "footer.copying"));
    changed();
}

void OffloadRunner::cancel() {
    // While a start is still being prepared there is no job to stop, so the preparation is dropped
    // and no cancel is logged.
    if (state_.isPreparing) {
        abandonPreparation();
        return;
    }
    if (!state_.isRunning) return;
    StructuredLog::shared().log(LogLevel::info, "job", "job.cancel.requested", "Anulare cerută de utilizator",
                                state_.jobID);
    // isRunning stays true after this. The worker still finalises its destinations, and only
    // finish, given their results, ends the job; until then the status line says that it is
    // cancelling.
    cancelToken_->cancel();
    cancelJobServices();
    setStatus(RunnerStatus::message("status.cancelling"));
    changed();
}

// These totals count copies, summed over the destinations, while JobFileCounts counts files: 19
// files confirmed on two destinations are 38 ok here and 19 there. The history and the eject
// decision use these.
struct OffloadRunner::JobTotals {
    long long ok = 0;
    long long skipped = 0;
    long long failed = 0;
    long long recovered = 0;
};

namespace {

// The job's line in the history.
HistoryEntry historyEntry(const std::vector<DestinationResult>& results, const std::string& folderName,
                          const std::vector<std::string>& sources, const std::vector<std::string>& destinations,
                          TransferOutcome outcome, VerificationDepth depth, long long ok, long long skipped,
                          long long failed) {
    HistoryEntry entry;
    entry.dateText = localTimeText("%d.%m.%Y %H:%M");
    entry.folderName = folderName;
    std::vector<std::string> names;
    for (const auto& s : sources) names.push_back(lastPathComponent(s));
    entry.sourcesSummary = joined(names, ", ");
    names.clear();
    for (const auto& d : destinations) names.push_back(lastPathComponent(d));
    entry.destSummary = joined(names, ", ");
    entry.okCount = ok;
    entry.skipCount = skipped;
    entry.failCount = failed;
    entry.sourcePaths = sources;
    entry.destinationPaths = destinations;
    for (const auto& d : destinations) entry.destinationTargetPaths.push_back((std::filesystem::path(d) / folderName).string());
    entry.outcome = std::string(rawValue(outcome));
    entry.verification = std::string(rawValue(depth));
    for (const auto& r : results) {
        // Each report path is optional, and only those a destination really has are listed.
        for (const auto* p : {&r.csvPath, &r.pdfPath, &r.htmlPath, &r.mhlPath}) {
            if (*p) entry.reportPaths.push_back(**p);
        }
    }
    return entry;
}

}  // namespace

void OffloadRunner::finish(const std::vector<DestinationResult>& results, const std::string& folderName,
                           const std::vector<std::string>& sources, const std::vector<std::string>& destinations,
                           bool ejectSource, bool cancelledAfterCopies) {
    // Cleared first, so that the observers told further down already see a job that has ended and
    // silence reports still queued are ignored.
    state_.isRunning = false;
    state_.sourceGivenUpInSeconds.reset();
    // The final times are taken while a pause may still be open, so that its length is left out of
    // the active time; only then is the pause forgotten.
    updateElapsed();
    pausedSince_.reset();
    state_.lastResults = results;
    std::vector<DestinationOutcome> outcomes;
    for (const auto& r : results) outcomes.push_back(r.outcome());
    // A cancel that came after the copies overrides the verdict, even where every destination's
    // own outcome is good.
    const TransferOutcome outcome = cancelledAfterCopies ? TransferOutcome::cancelled : evaluate(outcomes);
    state_.lastOutcome = outcome;

    const JobTotals totals = logResults(results, outcomes, outcome);
    const std::string summary = publishEnd(results, outcomes, outcome);
    if (soundAndNotice_) announceEnd(outcome, folderName, summary);
    // Emptied before any eject starts, as the ejects' outcomes add names to it later and the list
    // should hold this job's cards only.
    state_.ejectedCards.clear();
    // Has to follow publishEnd, which replaces the whole status: a reason for a card not ejected
    // is appended to that status and would be lost if it were written earlier.
    if (ejectSource) ejectIfEarned(outcome, totals, sources);
    HistoryStore::shared().add(historyEntry(results, folderName, sources, destinations, outcome,
                                            state_.lastVerificationDepth, totals.ok, totals.skipped, totals.failed));
}

// Writes a history line for a card whose job never ran: a failure marked as not started, with no
// counts, reports or target folders. The runner's own state is not touched.
void OffloadRunner::recordCardNotStarted(const std::string& card, const std::string& source,
                                         const std::vector<std::string>& destinations) {
    HistoryEntry entry;
    entry.dateText = localTimeText("%d.%m.%Y %H:%M");
    entry.folderName = card;
    entry.sourcesSummary = lastPathComponent(source);
    std::vector<std::string> names;
    for (const auto& d : destinations) names.push_back(lastPathComponent(d));
    entry.destSummary = joined(names, ", ");
    entry.sourcePaths = {source};
    entry.destinationPaths = destinations;
    entry.outcome = std::string(rawValue(TransferOutcome::failure));
    entry.notStarted = true;
    HistoryStore::shared().add(entry);
}

// Logs one record per destination and one for the job, adding up the copy counts on the way.
// outcomes[i] must belong to results[i], as finish builds them.
OffloadRunner::JobTotals OffloadRunner::logResults(const std::vector<DestinationResult>& results,
                                                   const std::vector<DestinationOutcome>& outcomes,
                                                   TransferOutcome outcome) {
    auto& log = StructuredLog::shared();
    JobTotals totals;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto& r = results[i];
        totals.ok += r.okCount;
        totals.skipped += r.skipCount;
        totals.failed += r.failCount;
        totals.recovered += r.recoveredCount;
        log.log(r.cancelled || r.failCount > 0 ? LogLevel::warning : LogLevel::info, "job", "destination.result",
                std::string(rawValue(outcomes[i])), state_.jobID, destinationLogID(r.destRoot),
                LogFields{{"ok", std::to_string(r.okCount)},
                          {"skipped", std::to_string(r.skipCount)},
                          {"failed", std::to_string(r.failCount)},
                          {"recovered", std::to_string(r.recoveredCount)},
                          {"mhl", r.mhlPath ? "yes" : "no"},
                          {"pdf", r.pdfPath ? "yes" : "no"}});
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", state_.elapsedSeconds);
    // The job's record is a plain one only for outcomes that would allow the source to be ejected;
    // others are logged as warnings.
    log.log(allowsSourceEject(outcome) ? LogLevel::info : LogLevel::warning, "job", "job.finished",
            std::string(rawValue(outcome)), state_.jobID, std::nullopt,
            LogFields{{"seconds", seconds}, {"bytes", std::to_string(state_.bytesDone)}});
    return totals;
}

// Publishes the finished phase, each destination's outcome and the status line; returns the
// summary of the counts that the status line and the notice share.
std::string OffloadRunner::publishEnd(const std::vector<DestinationResult>& results,
                                      const std::vector<DestinationOutcome>& outcomes, TransferOutcome outcome) {
    state_.phase = TransferPhase::finished;
    for (std::size_t i = 0; i < results.size(); ++i) {
        for (auto& d : state_.destinationStates) {
            // Matched by root and not by position, so the results need not be in the order of the
            // destinations on show.
            if (d.destRoot == results[i].destRoot) {
                d.outcome = outcomes[i];
                break;
            }
        }
    }

    // Told in files, not copies: 19 files on two destinations are 19 OK.
    const long long files = results.empty() ? 0 : state_.totalUnits / static_cast<long long>(results.size());
    // totalUnits holds each file once per destination, so 38 units over two results give back 19
    // files. That requires one result for every destination of the job.
    const JobFileCounts counted = countJobFiles(results, files, outcome == TransferOutcome::cancelled);
    setStatus(RunnerStatus::end(outcome, counted.ok, counted.failed, counted.recovered));
    changed();
    return endSummary(counted.ok, counted.failed, counted.recovered, L::current());
}

OffloadRunner::EndNotice OffloadRunner::endNotice(TransferOutcome outcome, const std::string& folderName,
                                                  const std::string& summary) {
    // The title already says that the job was cancelled, so the verdict is not repeated in the
    // body.
    if (outcome == TransferOutcome::cancelled) return {L::t("notify.cancelledTitle"), folderName + " — " + summary};
    // Read away from the window, the counts alone would tell a destination given up after it
    // confirmed every copy ("4 OK", no problem) as a job done: the verdict leads, as on the status
    // line.
    return {L::t("notify.doneTitle"), folderName + " — " + L::t(labelKey(outcome)) + " — " + summary};
}

void OffloadRunner::announceEnd(TransferOutcome outcome, const std::string& folderName, const std::string& summary) {
    completionSound_.play();
    const EndNotice notice = endNotice(outcome, folderName, summary);
    notifier_.notify(notice.title, notice.body);
}

void OffloadRunner::ejectIfEarned(TransferOutcome outcome, const JobTotals& totals,
                                  const std::vector<std::string>& sources) {
    // Both conditions must hold: the verdict has to allow an eject and no copy on any destination
    // may be counted as failed. Otherwise the card stays in and the user is told why.
    if (allowsSourceEject(outcome) && totals.failed == 0) {
        ejectSourceVolumes(sources);
    } else {
        // The activity lines about ejects are in Romanian whatever the interface's language, hence
        // the fixed language here; the status line gets the key and is translated on its own.
        logActivity("Cardul NU a fost ejectat: " + L::t(labelKey(outcome), AppLanguage::ro) + ".");
        noteNotEjected(labelKey(outcome), {}, "", "notEarned");
    }
}

// The user asked for the card to be ejected: when it was not, the status line says why, beside
// the outcome, and so does the log.
void OffloadRunner::noteNotEjected(const std::string& key, const std::vector<std::string>& arguments,
                                   const std::string& text, const std::string& logReason, const std::string& volume) {
    // A reason is either a key with its arguments or a finished text. The log needs words, so a
    // key is rendered now, while the status keeps the key itself.
    const std::string detail = key.empty() ? text : formatText(L::t(key), arguments);
    LogFields fields{{"reason", logReason}, {"detail", detail}};
    if (!volume.empty()) fields.emplace("volume", volume);
    StructuredLog::shared().log(LogLevel::warning, "job", "job.eject.failed", "Cardul nu a fost scos", state_.jobID,
                                std::nullopt, std::move(fields));
    // The reason is added to a copy that goes back through setStatus, which rebuilds the text.
    // Outcome, counts and earlier reasons are kept, so several cards can add up.
    RunnerStatus status = state_.status;
    status.notEjected.push_back({key, arguments, text});
    setStatus(std::move(status));
    changed();
}

void OffloadRunner::ejectSourceVolumes(const std::vector<std::string>& sources) {
    // What one source came to: a line for the activity log and, when it stayed in, why.
    struct Ejected {
        std::string line;
        std::string key;
        std::vector<std::string> arguments;
        std::string text;
        std::string logReason;
        ActivityKind kind = ActivityKind::info;
        std::string ejectedCard = {};  // the card's name, when it was ejected
        std::string volume = {};       // the card's name, for the record of an eject that failed
    };
    // Copied by value into each piece of work below, which may run after this runner is gone.
    platform::Volumes volumes = volumes_ ? *volumes_ : platform::Volumes::system();
    // Each card's eject is work of that card's disk, the one the window looks at it through:
    // udisksctl may take up to its time-out, and the volume layer reads sysfs and the card, never
    // on the main thread. The work holds only its own copies and reaches the runner through its
    // post gate, so it may outlive the runner; nothing waits for it but the process's end.
    std::vector<std::pair<std::shared_ptr<Disk>, std::vector<std::string>>> byDisk;
    for (const std::string& source : sources) {
        // Sources on the same disk go into one piece of work. That lets a single list of cards
        // already tried cover them all, and a card with two source folders is not ejected twice.
        const std::shared_ptr<Disk> disk = VolumeDisks::shared().diskOf(source);
        auto same = std::find_if(byDisk.begin(), byDisk.end(), [&](const auto& entry) { return entry.first == disk; });
        // The iterator from the insert is used at once and looked up anew for the next source,
        // since growing the vector may invalidate it.
        if (same == byDisk.end()) same = byDisk.insert(byDisk.end(), {disk, {}});
        same->second.push_back(source);
    }
    for (auto& [disk, cardSources] : byDisk) {
        // Everything is captured by value, the job's ID included, because the runner may have
        // moved on to another job or be gone before a slow eject returns.
        VolumeDisks::shared().handOver(disk, [sources = std::move(cardSources), volumes,
                                              ejector = platform::VolumeEjector(ejectProgram_, ejectTimeout_),
                                              post = backgroundPost(), jobID = state_.jobID] {
            std::vector<Ejected> outcomes;
            // Holds mount points, or the source folder where there is no volume to name:
            // /media/card/A and /media/card/B both come to /media/card, so the second is skipped
            // and one outcome is reported.
            std::set<std::string> tried;
            for (const auto& source : sources) {
                const auto volume = volumes.volumeOf(source);
                if (!volume || !volume->ejectable) {
                    // The system disk is named by the folder that was copied, not by "/".
                    const std::string where =
                        volume && volume->mount.mountPoint != "/" ? volume->mount.mountPoint : source;
                    if (!tried.insert(where).second) continue;
                    const std::string name = lastPathComponent(where);
                    // The values follow the order of Ejected's fields. ejectedCard is left empty
                    // because the change posted below takes any name there to mean that the card
                    // was ejected.
                    outcomes.push_back({"Cardul " + name + " nu a fost ejectat: nu este un volum care se poate scoate.",
                                        "eject.notEjectable",
                                        {name},
                                        "",
                                        "notEjectable",
                                        ActivityKind::info,
                                        "",
                                        name});
                    continue;
                }
                if (!tried.insert(volume->mount.mountPoint).second) continue;
                const std::string name = lastPathComponent(volume->mount.mountPoint);
                const platform::EjectResult result = ejector.eject(*volume);
                if (result.ejected()) {
                    // The empty logReason marks a success; the posted change uses it to skip the
                    // failure record and the status line's reason.
                    outcomes.push_back({"Card ejectat automat: " + name, "", {}, "", "", ActivityKind::success, name});
                } else if (result.noAnswer) {
                    // A keyed reason, so that the status line says it in the interface's language: the
                    // client and how long it was given, in whole seconds.
                    const std::string seconds = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                                   ejector.timeout() + std::chrono::milliseconds(999))
                                                                   .count());
                    // The seconds above are rounded up by adding 999 ms before the cut, so a
                    // time-out of 1500 ms is told as 2 s and one of 30000 ms as 30 s.
                    const std::string client = lastPathComponent(ejector.program());
                    outcomes.push_back(
                        {"Cardul " + name + " nu a putut fi ejectat: " + client + " nu a răspuns în " + seconds + " s",
                         "eject.noAnswer",
                         {name, client, seconds},
                         "",
                         "ejectNoAnswer",
                         ActivityKind::info,
                         "",
                         name});
                } else {
                    // The error arrives as finished text with nothing to translate, so the key
                    // stays empty and the status line shows the text as it is, after the card's
                    // name.
                    outcomes.push_back({"Cardul " + name + " nu a putut fi ejectat: " + result.error,
                                        "",
                                        {},
                                        name + ": " + result.error,
                                        "ejectFailed",
                                        ActivityKind::info,
                                        "",
                                        name});
                }
            }
            // All outcomes of one disk travel in a single change, which runs on the main thread,
            // where the runner's state may be touched.
            post([outcomes = std::move(outcomes), jobID](OffloadRunner& runner) {
                // A later job owns the status line by now: the log still says what became of the card.
                const bool sameJob = runner.state_.jobID == jobID;
                for (const Ejected& outcome : outcomes) {
                    runner.logActivity(outcome.line, outcome.kind);
                    if (sameJob && !outcome.ejectedCard.empty())
                        runner.state_.ejectedCards.push_back(outcome.ejectedCard);
                    if (outcome.logReason.empty()) continue;
                    if (sameJob) {
                        runner.noteNotEjected(outcome.key, outcome.arguments, outcome.text, outcome.logReason,
                                              outcome.volume);
                    } else {
                        // Logged under the captured ID of the job that asked for the eject;
                        // noteNotEjected would use the later job's ID and write into its status
                        // line.
                        StructuredLog::shared().log(
                            LogLevel::warning, "job", "job.eject.failed", "Cardul nu a fost scos", jobID, std::nullopt,
                            LogFields{
                                {"reason", outcome.logReason}, {"detail", outcome.line}, {"volume", outcome.volume}});
                    }
                }
                // Goes down once per piece of work, as it went up, whatever became of the cards.
                // changed() follows because this count alone may be news to the observers.
                runner.ejectsOut_ -= 1;
                runner.changed();
            });
        });
        // Raised after the hand-over, yet in time: the change that lowers it waits for the main
        // thread, which is still busy here.
        ++ejectsOut_;
    }
}

}  // namespace tallyport
