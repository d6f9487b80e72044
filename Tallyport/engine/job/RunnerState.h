#pragma once

#include "Tallyport/core/Activity.h"
#include "Tallyport/core/Outcomes.h"
#include "Tallyport/core/VerificationModel.h"
#include "Tallyport/engine/destination/DestinationResult.h"
#include "Tallyport/engine/preparation/DestinationNames.h"
#include "Tallyport/engine/preparation/FreeSpace.h"
#include "Tallyport/engine/preparation/Preflight.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/media/MetadataSummary.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tallyport {

// Live progress of one destination, for the window.
struct DestinationLiveState {
    std::string destRoot;
    std::int64_t bytesWritten = 0;
    int filesConfirmed = 0;
    int filesFailed = 0;
    bool available = true;
    std::optional<DestinationOutcome> outcome;
    // While a call of its disk has been unanswered a few seconds: the seconds left until it is
    // given up.
    std::optional<int> givenUpInSeconds = {};
    // Unavailable because its disk was given up for not answering: still mounted, not gone.
    bool notAnswering = false;

    const std::string& id() const { return destRoot; }
    bool operator==(const DestinationLiveState&) const = default;
};

// Why the last start did not start a job.
enum class StartRefusal {
    preflight,             // a blocking preflight issue or a name collision between sources
    unsafeFolderName,      // the job folder name is not one usable name
    noFiles,               // the sources hold nothing to copy
    space,                 // a destination lacks the space
    jobFolderInUse,        // another job is writing the same job folder
    jobFolderUnusable,     // the job folder is a link, not a folder, or cannot be made
    sameJobFolderTwice,    // two destinations reach one job folder on disk
    anotherSourcesFolder,  // resuming into a folder whose checkpoint belongs to other sources
    destinationDisconnected,  // a destination no longer reaches the drive it was added on
    unholdableNames,       // a destination's filesystem cannot hold a name or a file of the job
    routeChanged,          // the route changed while the start was being prepared
    overwriteIncomplete,   // the overwrite could not empty the job folder
    diskNotAnswering,      // a card or destination stopped answering while the start looked at it
};

// What the status line says, kept as its parts so that a window can write it in the language in
// effect when it shows it; statusText is the same line written when it was set.
struct RunnerStatus {
    enum class Kind {
        ready,     // no job has left a message
        message,   // the text of `key` (copying, paused, cancelling)
        progress,  // percent, files done and files in all
        finished,  // the end of a job: its outcome and counts
        refused,   // a start that did not start: the text of `key`
    };
    Kind kind = Kind::ready;
    std::string key;
    int percent = 0;
    int done = 0;
    int total = 0;
    TransferOutcome outcome = TransferOutcome::success;
    long long ok = 0;
    long long failed = 0;
    long long recovered = 0;
    // Why a card was not ejected, told after a job's end when the user asked for the eject: the
    // text of `key` filled with `arguments`, or `text` as it is (a system's message). One a card.
    struct NotEjected {
        std::string key;
        std::vector<std::string> arguments;
        std::string text;
        bool operator==(const NotEjected&) const = default;
    };
    std::vector<NotEjected> notEjected;

    static RunnerStatus message(std::string key) {
        RunnerStatus status;
        status.kind = Kind::message;
        status.key = std::move(key);
        return status;
    }
    static RunnerStatus refusal(std::string key) {
        RunnerStatus status = message(std::move(key));
        status.kind = Kind::refused;
        return status;
    }
    static RunnerStatus progressOf(int percent, int done, int total) {
        RunnerStatus status;
        status.kind = Kind::progress;
        status.percent = percent;
        status.done = done;
        status.total = total;
        return status;
    }
    static RunnerStatus end(TransferOutcome outcome, long long ok, long long failed, long long recovered) {
        RunnerStatus status;
        status.kind = Kind::finished;
        status.outcome = outcome;
        status.ok = ok;
        status.failed = failed;
        status.recovered = recovered;
        return status;
    }
    bool operator==(const RunnerStatus&) const = default;
};

// The status line in the language in effect now, or in `language`.
std::string statusLineText(const RunnerStatus& status);
std::string statusLineText(const RunnerStatus& status, AppLanguage language);

// A finished job's files, counted across its destinations: `ok` those confirmed on every copy,
// `failed` those not (when cancelled, only those recorded as failed), `recovered` those of `ok`
// that some copy proved only on the retry pass. `files` is the number of files the job listed.
struct JobFileCounts {
    long long ok = 0;
    long long failed = 0;
    long long recovered = 0;
};
JobFileCounts countJobFiles(const std::vector<DestinationResult>& results, long long files, bool cancelled);

// The runner's observable state. Read and written on the main thread only.
struct RunnerState {
    bool isRunning = false;
    // A start is being prepared off the main thread: nothing is written until it is decided.
    bool isPreparing = false;
    int progressPercent = 0;
    int filesDone = 0;
    int totalUnits = 0;
    std::string statusText;
    RunnerStatus status;
    std::string speedText;
    std::vector<DestinationResult> lastResults;
    std::string metadataProgress;
    std::optional<MetadataSummary> metadataSummary;
    std::optional<std::string> permissionErrorPath;
    std::optional<SpaceShortfall> spaceShortfall;
    std::vector<std::string> activityLines;
    // The kind of each of activityLines, at the same index.
    std::vector<ActivityKind> activityKinds;
    TransferPhase phase = TransferPhase::idle;
    std::vector<DestinationLiveState> destinationStates;
    std::optional<TransferOutcome> lastOutcome;
    // The cards the last job's eject took out (their volumes' names), once it reported back;
    // those it did not are in the status's `notEjected`.
    std::vector<std::string> ejectedCards;
    std::vector<PreflightIssue> preflightIssues;
    // What each destination could not hold, when the last start was refused for it.
    std::vector<DestinationNameRefusal> nameRefusals;
    std::string lastFolderName;
    VerificationDepth lastVerificationDepth = VerificationDepth::streamChecksum;
    bool isPaused = false;
    std::string bufferAllocatedText;
    std::string memoryUsedText;
    // Bytes of the first pass over the files, once per file and destination, confirmed or not: the
    // retry pass reads its files again and counts them in retryBytesDone instead.
    std::int64_t bytesDone = 0;
    std::int64_t retryBytesDone = 0;
    // Of bytesDone, the bytes of files whose card could not be read (never read, or a read that
    // failed), once per file and destination as there.
    std::int64_t bytesNotRead = 0;
    std::int64_t totalBytes = 0;
    int destinationCount = 1;
    double elapsedSeconds = 0;
    // The elapsed time without the time spent paused: what the rates and the estimate divide by.
    double activeSeconds = 0;
    std::string currentFile;
    // While a call of the card has been unanswered a few seconds: the seconds left until it is
    // given up.
    std::optional<int> sourceGivenUpInSeconds;
    // The sources whose card the running or last job gave up for not answering, as the job was
    // given them but without a trailing "/".
    std::vector<std::string> sourcesGivenUp;
    // The destinations a job gave up for not answering whose calls it left there have not all
    // returned: their drive still holds that job's writes, and a job started there would wait on
    // them again. Each stays until its calls return, across jobs.
    std::vector<std::string> destinationsHeld;
    std::string jobID;
    std::optional<StartRefusal> startRefusal;  // set by a start that refused, cleared by the next
    // With a start refused because a disk did not answer: the sources and destinations on it.
    std::vector<std::string> silentPaths;
};

}  // namespace tallyport
