/*
 * Starts a copy job: it puts the request through a chain of checks, then resets the live state and
 * hands the work to a JobWorker on its own thread. Each check can end the start through
 * refuseStart, and isRunning is set only after the last of them. Holding the job folders comes
 * last among the checks because it can create folders, which a refusal then has to undo. The holds
 * move into one DestinationContext per destination, and these go to the worker together with the
 * file list and the cancel and pause tokens. Callbacks from background threads reach the runner
 * only through tasks posted to the main executor.
 */
#include "Tallyport/engine/OffloadRunner.h"

#include "Tallyport/core/PathText.h"
#include "Tallyport/engine/Checkpoint.h"
#include "Tallyport/engine/CloudUpload.h"
#include "Tallyport/engine/DestinationContext.h"
#include "Tallyport/engine/ExistingJobFolders.h"
#include "Tallyport/engine/FreeSpace.h"
#include "Tallyport/engine/JobFolder.h"
#include "Tallyport/engine/JobWorker.h"
#include "Tallyport/engine/NamingTemplate.h"
#include "Tallyport/engine/SourceListing.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/Settings.h"

#include <random>
#include <sys/stat.h>
#include <thread>

namespace tallyport {

namespace {

// Eight random hex digits, 32 bits in all; nothing checks the result against earlier IDs.
std::string newJobID() {
    std::random_device device;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    std::string id;
    for (int i = 0; i < 8; ++i) id += "0123456789abcdef"[digit(device)];
    return id;
}

// Comma-separated with no trailing comma; an empty list gives an empty string.
std::string joinedCodes(const std::vector<PreflightIssue>& issues) {
    std::string out;
    for (const auto& issue : issues) {
        if (!out.empty()) out += ",";
        out += rawValue(issue.code);
    }
    return out;
}

// Why the job folders cannot be held, as the start reports it.
struct FolderRefusal {
    // The reason and log word of the first refusal; later ones add only their lines.
    StartRefusal why;
    std::string logReason;
    std::vector<std::string> lines;
};

// Takes every destination's job folder for the job (made where missing), one hold per
// destination in order; a destination that is not there now gets none (the worker takes it if
// the destination comes back). Refuses a folder another job holds, a link, two destinations that
// reach one folder on disk, and, when resuming, a folder whose checkpoint records other sources:
// that is another card's job, whose copies this job would replace. What was taken stays in
// `held` for the caller to release.
std::optional<FolderRefusal> holdJobFolders(const std::vector<std::string>& destinations, const std::string& folderName,
                                            bool resume, const SourceIdentity& identity,
                                            std::vector<std::optional<JobFolderLock>>& held) {
    // Slot i belongs to destinations[i], and a destination that is absent leaves its slot empty.
    // The caller relies on this when it moves the holds into the contexts by index.
    held.clear();
    held.resize(destinations.size());
    std::optional<FolderRefusal> refusal;
    // Collects instead of returning at once, so one attempt reports every folder that is in the
    // way.
    auto refuse = [&refusal](StartRefusal why, const std::string& logReason, const std::string& line) {
        if (!refusal) refusal = FolderRefusal{why, logReason, {}};
        refusal->lines.push_back("Preflight: " + line);
    };
    for (std::size_t i = 0; i < destinations.size(); ++i) {
        struct stat root {};
        if (::stat(destinations[i].c_str(), &root) != 0 || !S_ISDIR(root.st_mode)) continue;
        const std::string jobFolder = jobFolderPath(destinations[i], folderName);
        auto got = JobFolderLock::acquire(jobFolder);
        // The folder's identity is taken from the hold or, when that was refused, from the
        // failure. That way a refusal caused by this job's own earlier hold can still be
        // recognised as the same folder.
        std::optional<std::pair<dev_t, ino_t>> identityOnDisk;
        if (got.lock) identityOnDisk = std::make_pair(got.lock->device(), got.lock->inode());
        if (got.failure) identityOnDisk = got.failure->identity;
        // A folder this very job holds already is one place reached by two paths.
        bool twice = false;
        // Inode numbers are unique only within one filesystem, so the device is compared too. If
        // /b is a link to /a, slot 0 holds the folder and slot 1 finds the same pair, which gives
        // sameJobFolderTwice and not jobFolderInUse.
        for (std::size_t j = 0; j < i && identityOnDisk; ++j) {
            if (held[j] && held[j]->device() == identityOnDisk->first && held[j]->inode() == identityOnDisk->second) {
                refuse(StartRefusal::sameJobFolderTwice, "sameFolderTwice",
                       "folderul „" + jobFolder + "” este același folder cu „" + held[j]->path() +
                           "” (același loc pe disc) — ar fi numărat ca două copii.");
                twice = true;
                break;
            }
        }
        // Stored even when the folder was found twice, so that the caller releases it with the
        // others.
        if (got.lock) held[i] = std::move(got.lock);
        // A folder reached twice has been reported already; going on would add a second line for
        // it.
        if (twice || !got.failure) continue;
        const bool inUse = got.failure->refusal == JobFolderLock::Refusal::inUse;
        refuse(inUse ? StartRefusal::jobFolderInUse : StartRefusal::jobFolderUnusable, inUse ? "inUse" : "unusable",
               JobFolderLock::refusalText(*got.failure, jobFolder));
    }
    // Checkpoints are compared only when resuming, and only once every folder present could be
    // held.
    if (refusal || !resume) return refusal;

    for (const auto& folder : held) {
        if (!folder) continue;
        const auto recorded = CheckpointStore::recordedSourceIdentity(folder->path());
        // A folder with no recorded identity passes, so a resume into a folder without one is not
        // refused here.
        if (recorded && !recorded->sameAs(identity)) {
            refuse(StartRefusal::anotherSourcesFolder, "anotherSource",
                   "folderul „" + folder->path() +
                       "” ține transferul altor surse (alt card sau alt conținut, după checkpoint) — "
                       "nu se continuă peste el; alege alt nume de folder.");
        }
    }
    return refusal;
}

// The setting is in units of 1,048,576 bytes. Unset, zero or negative gives 8, that is 8,388,608
// bytes; 5000 is cut to 1024, that is 1,073,741,824 bytes.
std::size_t chunkSizeBytes() {
    const auto value = platform::Settings::shared().integerValue("tallyport_chunk_size_mb");
    std::int64_t mb = value.isPresent() ? value.value : 8;
    if (mb < 1) mb = 8;
    if (mb > 1024) mb = 1024;
    return static_cast<std::size_t>(mb) * 1'048'576;
}

}  // namespace

void OffloadRunner::setPhase(TransferPhase phase) {
    state_.phase = phase;
    changed();
}

void OffloadRunner::setMetadataSummary(std::optional<MetadataSummary> summary) {
    state_.metadataSummary = std::move(summary);
    changed();
}

// Covers the queues of the latest start that got past its checks; without an accepted cloud remote
// the list is empty and this does nothing.
void OffloadRunner::cancelJobServices() {
    for (const auto& queue : cloudQueues_) queue->cancel();
}

// Leaves isRunning alone, and it is still false at every call from start, so the user can try
// again at once. The reason and status are set before changed(), so both are in place when it
// runs.
void OffloadRunner::refuseStart(StartRefusal why, const std::string& statusKey, const std::vector<std::string>& lines) {
    state_.startRefusal = why;
    setStatus(L::t(statusKey));
    changed();
    for (const auto& line : lines) logActivity(line);
}

void OffloadRunner::start(const JobRequest& request) {
    // Returns before anything is written, so a second start leaves the running job's state and
    // tokens as they are.
    if (state_.isRunning) return;
    auto& log = StructuredLog::shared();
    state_.startRefusal.reset();

    auto issues = Preflight::check(request.sources, request.destinations);
    // Stored even when nothing blocks, so that warnings stay visible while the job runs; name
    // collisions found later are appended.
    state_.preflightIssues = issues;
    // Made before the checks are judged, so the log entries of a refused attempt share an ID too.
    // state_.jobID takes it only once the job starts.
    const std::string jobID = newJobID();
    int blocking = 0;
    // The comparison adds 0 or 1. The log counts the rest as warnings: three issues with one
    // blocking give 1 and 2.
    for (const auto& issue : issues) blocking += issue.severity == PreflightIssue::Severity::blocking;
    log.log(LogLevel::info, "preflight", "preflight.checked", "Preflight la pornire", jobID, std::nullopt,
            LogFields{{"blocking", std::to_string(blocking)},
                      {"warnings", std::to_string(issues.size() - blocking)},
                      {"codes", joinedCodes(issues)}});
    if (Preflight::hasBlocking(issues)) {
        log.log(LogLevel::warning, "preflight", "preflight.blocked", "Pornire blocată de preflight", jobID);
        std::vector<std::string> lines;
        for (const auto& issue : issues) {
            if (issue.severity != PreflightIssue::Severity::blocking) continue;
            lines.push_back("Preflight: " + L::t("preflight." + std::string(rawValue(issue.code))) + " " + issue.path);
        }
        refuseStart(StartRefusal::preflight, "preflight.blockedStatus", lines);
        return;
    }

    const auto now = std::chrono::system_clock::now();
    // An override is used as given and only the template is expanded; both then have to pass the
    // same name check.
    const std::string folderName =
        request.folderNameOverride
            ? *request.folderNameOverride
            : NamingTemplate::expand(request.folderTemplate,
                                     NamingTemplate::Context{request.meta.project, request.meta.card,
                                                             request.meta.camera, request.meta.operatorName, now},
                                     true);
    // The name becomes a folder inside every destination: it must be exactly one path component
    // (or the job could write beside or above the destination) that the filesystem can hold.
    if (!isSafeFolderName(folderName)) {
        log.log(LogLevel::warning, "preflight", "preflight.unsafeFolderName", "Nume de folder refuzat", jobID);
        // isSafeFolderName answers only yes or no, so the length is tested again to pick the
        // message.
        const bool tooLong = folderName.size() > maxFolderNameBytes;
        refuseStart(StartRefusal::unsafeFolderName, "preflight.blockedStatus",
                    {tooLong ? "Preflight: numele de folder „" + folderName + "” e prea lung (cel mult " +
                                   std::to_string(maxFolderNameBytes) + " de octeți)."
                             : "Preflight: numele de folder „" + folderName +
                                   "” nu poate fi folosit (trebuie să fie un singur nume, fără „/”)."});
        return;
    }

    std::vector<FileEntry> files;
    std::vector<UnlistedFolder> unlisted;
    for (const auto& source : request.sources) {
        struct stat st {};
        // A source that stat cannot reach adds nothing; if no source adds anything, the start ends
        // below as noFiles. An entry that is neither a folder nor a regular file is passed over in
        // the same way.
        if (::stat(source.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            SourceListing listing = listSourceFiles(source, request.exclusions);
            files.insert(files.end(), std::make_move_iterator(listing.files.begin()),
                         std::make_move_iterator(listing.files.end()));
            for (const auto& folder : listing.unreadableFolders) {
                // An empty relative path means the source folder itself could not be read, so the
                // source path is used without a trailing slash. "DCIM" under "/card" becomes
                // "/card/DCIM".
                unlisted.push_back({folder.relPath, folder.relPath.empty() ? source : source + "/" + folder.relPath});
            }
        } else if (S_ISREG(st.st_mode)) {
            // A source that is a single file has just its name as relative path, so files of the
            // same name from two folders would land on one target. The exclusions are applied here
            // because listSourceFiles is not involved.
            const std::string name = lastPathComponent(source);
            if (isExcluded(name, request.exclusions)) continue;
            files.push_back(FileEntry{source, name, static_cast<std::int64_t>(st.st_size), mtimeMicros(&st)});
        }
    }
    // Unreadable folders alone are enough to go on: the worker receives them, whereas a refusal
    // here would say only that there are no files.
    if (files.empty() && unlisted.empty()) {
        refuseStart(StartRefusal::noFiles, "footer.noFiles");
        return;
    }

    // Needs the complete list, since a clash can arise between files of different sources.
    const auto collisions = Preflight::nameCollisions(files);
    if (!collisions.empty()) {
        state_.preflightIssues.insert(state_.preflightIssues.end(), collisions.begin(), collisions.end());
        log.log(LogLevel::warning, "preflight", "preflight.nameCollision", "Coliziune de nume între surse", jobID,
                std::nullopt, LogFields{{"count", std::to_string(collisions.size())}});
        refuseStart(StartRefusal::preflight, "preflight.blockedStatus");
        return;
    }

    const auto& volumes = volumes_ ? *volumes_ : platform::Volumes::system();
    // Computed before the folders are held, because a resume compares it with their checkpoints;
    // every context gets the same value.
    const SourceIdentity identity = SourceIdentity::compute(
        request.sources, files, [&volumes](const std::string& path) { return volumes.filesystemUUID(path); });

    // Ignoring the warning skips the calculation altogether. The shortfall stays in the state
    // after a refusal and is cleared below once a later attempt gets past this point.
    if (!request.ignoreSpaceWarning) {
        if (auto shortfall = spaceShortfall(request.destinations, files, folderName, request.resume)) {
            state_.spaceShortfall = shortfall;
            log.log(LogLevel::warning, "preflight", "job.blocked.space", "Spațiu insuficient la destinație", jobID,
                    destinationLogID(shortfall->destination),
                    LogFields{{"needed", std::to_string(shortfall->needed)},
                              {"free", std::to_string(shortfall->free)},
                              {"path", shortfall->destination}});
            refuseStart(StartRefusal::space, "space.statusBlocked");
            return;
        }
    }
    state_.spaceShortfall.reset();

    std::vector<std::optional<JobFolderLock>> folderLocks;
    if (auto refusal = holdJobFolders(request.destinations, folderName, request.resume, identity, folderLocks)) {
        log.log(LogLevel::warning, "preflight", "job.blocked.jobFolder", "Folderul jobului nu poate fi folosit", jobID,
                std::nullopt, LogFields{{"reason", refusal->logReason}});
        // Every hold is given back, also on destinations that had no problem, so that the next
        // attempt does not find them in use.
        for (auto& held : folderLocks)
            if (held) held->releaseAndRemoveIfMadeEmpty();
        refuseStart(refusal->why, "preflight.blockedStatus", refusal->lines);
        return;
    }

    // Fresh tokens for each job: a cancel or pause meant for the previous one cannot reach this
    // one. The worker shares ownership of them.
    cancelToken_ = std::make_shared<CancelToken>();
    pauseToken_ = std::make_shared<PauseToken>();
    // sizeOnly wins over a requested read-back, because the copier compares no checksums under
    // that model and so never rereads the copy.
    const VerificationDepth depth = request.verificationModel == VerificationModel::sizeOnly ? VerificationDepth::sizeOnly
                                    : request.readBackVerification ? VerificationDepth::readBack
                                                                   : VerificationDepth::streamChecksum;
    state_.isPaused = false;
    // No refusal follows from here on; the flag turns away further calls to start.
    state_.isRunning = true;
    state_.phase = TransferPhase::preparing;
    state_.lastOutcome.reset();
    state_.lastFolderName = folderName;
    state_.lastVerificationDepth = depth;
    state_.destinationStates.clear();
    for (const auto& d : request.destinations) {
        DestinationLiveState live;
        live.destRoot = d;
        state_.destinationStates.push_back(std::move(live));
    }
    // A steady clock does not jump when the system time is changed. The contexts get a calendar
    // time instead, taken separately below.
    startTime_ = std::chrono::steady_clock::now();

    std::int64_t listedBytes = 0;
    for (const auto& f : files) listedBytes += f.size;
    state_.bytesDone = 0;
    state_.filesDone = 0;
    // Totals count copies, not source files: 10 files of 500 bytes together, sent to 3
    // destinations, make 30 units and 1500 bytes.
    state_.totalUnits = static_cast<int>(files.size() * request.destinations.size());
    state_.destinationCount = std::max<int>(1, static_cast<int>(request.destinations.size()));
    state_.totalBytes = listedBytes * state_.destinationCount;
    state_.elapsedSeconds = 0;
    state_.currentFile.clear();
    state_.progressPercent = 0;
    state_.statusText = L::t("footer.copying");
    state_.speedText.clear();
    state_.lastResults.clear();
    changed();
    logActivity("──────── Transfer nou: " + folderName + " ────────");
    state_.jobID = jobID;

    std::string destIDs;
    for (const auto& d : request.destinations) destIDs += (destIDs.empty() ? "" : ",") + destinationLogID(d);
    log.log(LogLevel::info, "job", "job.started", "Transfer pornit", jobID, std::nullopt,
            LogFields{{"sources", std::to_string(request.sources.size())},
                      {"destinations", std::to_string(request.destinations.size())},
                      {"files", std::to_string(files.size())},
                      {"bytes", std::to_string(listedBytes)},
                      {"model", std::string(rawValue(request.verificationModel))},
                      {"depth", std::string(rawValue(depth))},
                      {"resume", request.resume ? "true" : "false"},
                      {"destIDs", destIDs}});
    state_.permissionErrorPath.reset();
    updateMemoryDisplay();

    const auto startedAt = std::chrono::system_clock::now();
    // Read once, so changing the setting during a job affects only the next one.
    const std::size_t chunkSize = chunkSizeBytes();
    // Callbacks run on background threads and must not touch a runner that is gone.
    std::weak_ptr<OffloadRunner> weak = weak_from_this();
    // A plain pointer, so background threads need not go through the runner to post. The executor
    // must therefore outlive every callback of the job.
    platform::MainExecutor* main = &main_;
    // The weak pointer is locked inside the posted task, not on the calling thread, so the
    // runner's state is changed only on the main executor. If the runner is gone by then, the
    // change is dropped.
    auto postToRunner = [weak, main](std::function<void(OffloadRunner&)> change) {
        main->post([weak, change = std::move(change)] {
            if (auto runner = weak.lock()) change(*runner);
        });
    };
    // The line is copied into the task, because the caller's string may be gone before the task
    // runs.
    auto activity = [postToRunner](const std::string& line) {
        postToRunner([line](OffloadRunner& r) { r.logActivity(line); });
    };

    cloudQueues_.clear();
    // A refused remote does not stop the job: it is logged and the copies are made without upload.
    // Any verdict other than accepted leaves every destination without a queue.
    const CloudRemoteCheck remote = checkCloudRemote(request.cloudRemote, cloudTuning_);
    if (remote.verdict == CloudRemoteCheck::Verdict::refused) {
        logActivity(remote.activityLine);
        log.log(LogLevel::warning, "cloud", "cloud.remoteRefused", "Remote cloud refuzat", jobID);
    }
    std::vector<std::shared_ptr<DestinationContext>> contexts;
    for (std::size_t index = 0; index < request.destinations.size(); ++index) {
        const std::string& destination = request.destinations[index];
        // Stays null without an accepted remote. Otherwise each destination has its own queue,
        // working on its own job folder, and cloudQueues_ keeps it too so that cancelJobServices
        // can reach it.
        std::shared_ptr<CloudUploadQueue> queue;
        const std::string targetRoot = destination + "/" + folderName;
        if (remote.verdict == CloudRemoteCheck::Verdict::accepted) {
            queue = CloudUploadQueue::create(remote.remote, request.cloudRemoteFolder, targetRoot, activity,
                                             cloudTuning_);
            cloudQueues_.push_back(queue);
        }
        contexts.push_back(std::make_shared<DestinationContext>(
            destination, folderName, request.verificationModel, request.generateMHL, request.meta,
            request.sources.empty() ? std::nullopt : std::optional<std::string>(request.sources.front()), identity,
            queue, startedAt, activity, [postToRunner](const std::string& path) {
                postToRunner([path](OffloadRunner& r) {
                    // The first path wins: later permission errors do not replace it, and it is
                    // cleared at the next start.
                    if (!r.state_.permissionErrorPath) {
                        r.state_.permissionErrorPath = path;
                        r.changed();
                    }
                });
            }));
        // The hold now lives in the context, so the folder stays held after this function returns.
        // An absent destination hands over an empty slot.
        contexts.back()->folderLock = std::move(folderLocks[index]);
    }

    // Cleared even when no metadata is requested, so that the previous job's summary does not
    // appear with this one.
    state_.metadataSummary.reset();
    state_.metadataProgress.clear();
    if (request.extractMetadata) {
        // Extraction runs through the metadata coordinator, which this build does not have yet:
        // the job goes on as it does when the extractor is missing.
        MetadataSummary summary;
        summary.helperError = L::t("metadata.helperMissing");
        state_.metadataSummary = summary;
        logActivity(L::t("metadata.helperMissing"));
        log.log(LogLevel::warning, "metadata", "metadata.helperMissing", "Helperul de metadate lipsește", jobID);
    }
    changed();

    // The contexts, files and unlisted folders are moved out below, so nothing after that may read
    // them here; the byte and file totals were taken earlier.
    JobWorker::Values values;
    values.model = request.verificationModel;
    values.readBack = request.readBackVerification;
    values.contexts = std::move(contexts);
    values.jobID = jobID;
    values.resume = request.resume;
    // Weak, so a running job does not keep the runner alive.
    values.runner = weak;
    values.cancel = cancelToken_;
    values.pause = pauseToken_;
    values.chunkSize = chunkSize;
    values.entries = std::move(files);
    values.unlistedFolders = std::move(unlisted);
    values.retryFailedFiles = request.retryFailedFiles;
    values.folderName = folderName;
    values.sources = request.sources;
    values.destinations = request.destinations;
    values.ejectSource = request.ejectSourceWhenDone;
    values.io = io_;
    // Uses the lookup given to the runner if there is one, else the platform's own.
    values.deviceOf = deviceLookup_ ? deviceLookup_ : DeviceLookup(platform::deviceNumber);
    values.post = postToRunner;
    // Nobody joins this thread. The lambda owns the worker, which therefore lives until run()
    // returns even if the runner goes first; after the start, the job is steered only through the
    // shared tokens and queues.
    std::thread([worker = std::make_shared<JobWorker>(std::move(values))] { worker->run(); }).detach();
}

}  // namespace tallyport
