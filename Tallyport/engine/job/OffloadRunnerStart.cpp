#include "Tallyport/engine/job/OffloadRunner.h"

#include "Tallyport/core/FormatControls.h"
#include "Tallyport/core/PathText.h"
#include "Tallyport/core/UTF8.h"
#include "Tallyport/engine/cloud/CloudUpload.h"
#include "Tallyport/engine/copy/FanOutCopier.h"
#include "Tallyport/disk/Disk.h"
#include "Tallyport/engine/destination/Checkpoint.h"
#include "Tallyport/engine/destination/DestinationContext.h"
#include "Tallyport/engine/destination/JobFolder.h"
#include "Tallyport/engine/job/JobWorker.h"
#include "Tallyport/engine/job/StartDisks.h"
#include "Tallyport/engine/job/StoredJobOptions.h"
#include "Tallyport/engine/preparation/DestinationNames.h"
#include "Tallyport/engine/preparation/DestinationVolumes.h"
#include "Tallyport/engine/preparation/ExistingJobFolders.h"
#include "Tallyport/engine/preparation/FreeSpace.h"
#include "Tallyport/engine/preparation/NamingTemplate.h"
#include "Tallyport/engine/preparation/SourceListing.h"
#include "Tallyport/engine/settings/IOSettings.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/media/MetadataCoordinator.h"
#include "Tallyport/media/MetadataHelper.h"
#include "Tallyport/records/MHLWriter.h"
#include "Tallyport/media/VolumeInfo.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/FolderListing.h"
#include "platform/Settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

namespace tallyport {

namespace {

// A destination as the metadata coordinator sees it. Its work is work of the destination's disk,
// holding the context, and with it the job folder's hold: left behind, nothing it does lands in a
// folder a later job took. Each platform file call in it is a call of the disk too.
JobDestination metadataDestination(const std::shared_ptr<DestinationContext>& context) {
    JobDestination destination{context->destRoot, context->folderName, context->targetRoot};
    destination.onDisk = [weak = std::weak_ptr<DestinationContext>(context)](std::function<void()> work) {
        auto held = weak.lock();
        if (!held || !held->answering()) return false;
        const std::shared_ptr<Disk> watch = held->watch();
        return Disk::runWatched(watch, [held = std::move(held), watch, work = std::move(work)] {
            const Disk::OnThisThread watched(watch.get());
            work();
        });
    };
    destination.heldFolder = [weak = std::weak_ptr<DestinationContext>(context)] {
        const auto held = weak.lock();
        return held ? held->heldFolder() : nullptr;
    };
    return destination;
}

std::string newJobID() {
    std::random_device device;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    std::string id;
    for (int i = 0; i < 8; ++i) id += "0123456789abcdef"[digit(device)];
    return id;
}

std::string joinedCodes(const std::vector<PreflightIssue>& issues) {
    std::string out;
    for (const auto& issue : issues) {
        if (!out.empty()) out += ",";
        out += rawValue(issue.code);
    }
    return out;
}

// Warnings for names the job's documents cannot hold exactly: the MHL (XML) cannot carry control
// characters or bytes that are not UTF-8, the CSV (declared UTF-8) not the latter. Such a name is
// written with U+FFFD, so a verifier would miss its file; the warning says so at the start, and
// the MHL's entry carries the name's bytes. At most `shown` names are named, then a count.
std::vector<std::string> inexactNameWarnings(const std::vector<FileEntry>& files, bool writesMHL,
                                             std::size_t& count) {
    constexpr std::size_t shown = 20;
    std::vector<std::string> lines;
    std::size_t more = 0;
    for (const auto& file : files) {
        const bool csv = !unicode::isValidUtf8(file.relPath);
        const bool mhl = writesMHL && !MHLWriter::holdsExactly(file.relPath);
        if (!csv && !mhl) continue;
        ++count;
        if (lines.size() == shown) {
            ++more;
            continue;
        }
        // Shown by the name rule, its bytes that are not UTF-8 as "\xNN": the line is about them.
        lines.push_back("Atenție: numele „" + escapedControlCharacters(shownName(file.relPath)) +
                        "” nu poate fi scris exact în " + (mhl && csv ? "MHL și în CSV" : mhl ? "MHL" : "CSV") +
                        " — apare acolo cu U+FFFD" +
                        (mhl ? "; intrarea lui din MHL poartă octeții numelui în hex." : "."));
    }
    if (more > 0) {
        lines.push_back("Atenție: încă " + std::to_string(more) +
                        " nume nu pot fi scrise exact în MHL sau CSV — apar acolo cu U+FFFD.");
    }
    return lines;
}

// Lets `lock` go as work of `disk`, never waiting on a disk given up: there the folder stays held,
// so that no later job takes it, until the disk's calls left behind have returned.
void letGoOfHold(const StartDisks::StartDisk& disk, JobFolderLock lock) {
    StartDisks::runOnce(disk, [held = std::make_shared<JobFolderLock>(std::move(lock))] {
        held->releaseAndRemoveIfMadeEmpty();
    });
}

// Why the job folders cannot be held, as the start reports it.
struct FolderRefusal {
    StartRefusal why;
    std::string logReason;
    std::vector<std::string> lines;
    std::vector<std::string> silentPaths = {};  // the destinations that did not answer
};

// Whether the job folder at `path` holds the documents a job writes as it ends (a delivery report
// or an MHL) and a file at the path of one of `files`: the copies of a job that ended, which the
// card they came from may no longer hold, and which a resume into the folder would replace where
// they differ from these sources. (A job killed before its first checkpoint leaves no such
// documents: its folder is resumed into.) Each look is one call of the thread's disk, so that a
// folder of many copies that keeps answering is looked through however long it takes.
bool holdsFinishedCopies(const std::string& path, const std::vector<FileEntry>& files) {
    const platform::FolderListing top = [&path] {
        const platform::DiskCall call;
        return platform::listFolder(path);
    }();
    const bool ended = std::any_of(top.entries.begin(), top.entries.end(), [](const platform::FolderEntry& entry) {
        const std::string& name = entry.name;
        return (name.starts_with("offload_report_") && (name.ends_with(".html") || name.ends_with(".pdf"))) ||
               name.ends_with(".mhl");
    });
    return ended && std::any_of(files.begin(), files.end(), [&path](const FileEntry& file) {
               if (platform::diskCallsStopped()) return false;
               struct stat st {};
               const platform::DiskCall call;
               return ::lstat((path + "/" + file.relPath).c_str(), &st) == 0 && S_ISREG(st.st_mode);
           });
}

// Takes every destination's job folder for the job (made where missing), one hold per
// destination in order; a destination that is not there now gets none (the worker takes it if
// the destination comes back). Refuses a folder another job holds, a link, two destinations that
// reach one folder on disk, and, when resuming, a folder whose checkpoint records other sources:
// that is another card's job, whose copies this job would replace. What was taken stays in
// `held` for the caller to release; when resuming, `checkpoints` keeps each held folder's
// checkpoint as it was read here, for the destination to judge without reading it again. With
// `unprovenFiles` (a folder found by a search), a resume also refuses a folder whose checkpoint
// names no sources while it holds the copies of a job that ended (holdsFinishedCopies).
std::optional<FolderRefusal> holdJobFolders(const StartDisks& disks, const std::vector<std::string>& destinations,
                                            const std::string& folderName, bool resume, const SourceIdentity& identity,
                                            const std::shared_ptr<const std::vector<FileEntry>>& unprovenFiles,
                                            std::vector<std::optional<JobFolderLock>>& held,
                                            std::vector<std::optional<CheckpointStore::Read>>& checkpoints) {
    held.clear();
    held.resize(destinations.size());
    checkpoints.clear();
    checkpoints.resize(destinations.size());
    std::vector<bool> holdsUnprovenCopies(destinations.size(), false);
    std::optional<FolderRefusal> refusal;
    auto refuse = [&refusal](StartRefusal why, const std::string& logReason, const std::string& line) {
        if (!refusal) refusal = FolderRefusal{why, logReason, {}};
        refusal->lines.push_back("Preflight: " + line);
    };
    for (std::size_t i = 0; i < destinations.size(); ++i) {
        const std::string jobFolder = jobFolderPath(destinations[i], folderName);
        // Filled by the work of the destination's disk; a hold it takes once its caller has gone
        // on without it is let go by the work itself.
        struct Taken {
            std::mutex mutex;
            bool abandoned = false;
            bool there = false;
            std::optional<JobFolderLock::Result> got;
            std::optional<CheckpointStore::Read> checkpoint;
            bool unprovenCopies = false;
        };
        auto taken = std::make_shared<Taken>();
        // Call by call: a resume reads the checkpoint and may look at every copy of the folder,
        // which a slow disk that keeps answering takes long over without ever being silent. The
        // hold and the checkpoint's read are each a few calls, bracketed as one.
        const bool answered = StartDisks::runCallByCall(disks.destination(i), [taken, root = destinations[i], jobFolder,
                                                                               resume, unprovenFiles] {
            struct stat rootAttributes {};
            const int looked = [&] {
                const platform::DiskCall call;
                return ::stat(root.c_str(), &rootAttributes);
            }();
            if (looked != 0 || !S_ISDIR(rootAttributes.st_mode) || platform::diskCallsStopped()) return;
            auto got = [&jobFolder] {
                const platform::DiskCall call;
                return JobFolderLock::acquire(jobFolder);
            }();
            std::optional<CheckpointStore::Read> checkpoint;
            if (resume && got.lock && !platform::diskCallsStopped()) {
                const platform::DiskCall call;
                checkpoint = CheckpointStore::read(got.lock->path());
            }
            const bool unprovenCopies = checkpoint && unprovenFiles && !checkpoint->recordedSourceIdentity() &&
                                        !got.lock->heldEmpty() && holdsFinishedCopies(got.lock->path(), *unprovenFiles);
            std::optional<JobFolderLock> late;
            {
                std::lock_guard guard(taken->mutex);
                if (taken->abandoned) {
                    late = std::move(got.lock);
                } else {
                    taken->there = true;
                    taken->got = std::move(got);
                    taken->checkpoint = std::move(checkpoint);
                    taken->unprovenCopies = unprovenCopies;
                }
            }
            if (late) {
                const platform::DiskCall call;
                late->releaseAndRemoveIfMadeEmpty();
            }
        });
        if (!answered) {
            std::optional<JobFolderLock> late;
            {
                std::lock_guard guard(taken->mutex);
                taken->abandoned = true;
                if (taken->got) late = std::move(taken->got->lock);
            }
            if (late) letGoOfHold(disks.destination(i), std::move(*late));
            if (!refusal) refusal = FolderRefusal{StartRefusal::diskNotAnswering, "notAnswering", {}};
            refusal->lines.push_back(StartDisks::refusalLine(disks.destination(i)));
            refusal->silentPaths.push_back(destinations[i]);
            continue;
        }
        if (!taken->there) continue;
        auto got = std::move(*taken->got);
        checkpoints[i] = std::move(taken->checkpoint);
        holdsUnprovenCopies[i] = taken->unprovenCopies;
        std::optional<std::pair<dev_t, ino_t>> identityOnDisk;
        if (got.lock) identityOnDisk = std::make_pair(got.lock->device(), got.lock->inode());
        if (got.failure) identityOnDisk = got.failure->identity;
        // A folder this very job holds already is one place reached by two paths.
        bool twice = false;
        for (std::size_t j = 0; j < i && identityOnDisk; ++j) {
            if (held[j] && held[j]->device() == identityOnDisk->first && held[j]->inode() == identityOnDisk->second) {
                refuse(StartRefusal::sameJobFolderTwice, "sameFolderTwice",
                       "folderul „" + jobFolder + "” este același folder cu „" + held[j]->path() +
                           "” (același loc pe disc) — ar fi numărat ca două copii.");
                twice = true;
                break;
            }
        }
        if (got.lock) held[i] = std::move(got.lock);
        if (twice || !got.failure) continue;
        const bool inUse = got.failure->refusal == JobFolderLock::Refusal::inUse;
        refuse(inUse ? StartRefusal::jobFolderInUse : StartRefusal::jobFolderUnusable, inUse ? "inUse" : "unusable",
               JobFolderLock::refusalText(*got.failure, jobFolder));
    }
    if (refusal || !resume) return refusal;

    for (std::size_t i = 0; i < held.size(); ++i) {
        const auto& folder = held[i];
        if (!folder || !checkpoints[i]) continue;
        const SourceIdentity* recorded = checkpoints[i]->recordedSourceIdentity();
        if (recorded && !recorded->sameAs(identity)) {
            refuse(StartRefusal::anotherSourcesFolder, "anotherSource",
                   "folderul „" + folder->path() +
                       "” ține transferul altor surse (alt card sau alt conținut, după checkpoint) — "
                       "nu se continuă peste el; alege alt nume de folder.");
        } else if (!recorded && holdsUnprovenCopies[i]) {
            refuse(StartRefusal::anotherSourcesFolder, "unprovenCopies",
                   "folderul „" + folder->path() +
                       "” ține copiile unui transfer încheiat, cu numele acestor surse, dar niciun checkpoint nu "
                       "spune ale cui sunt — "
                       "nu se continuă peste ele; alege alt nume de folder.");
        }
    }
    return refusal;
}

// The request as its job reads it: what it leaves open of its tuning taken from the settings now.
JobRequest resolvedAtStart(const JobRequest& request) {
    JobRequest resolved = request;
    resolveStoredTuning(resolved, platform::Settings::shared());
    return resolved;
}

}  // namespace

// What a start finds out about its job before it decides. Made by makeStartPlan, which reads
// nothing of the runner, on whichever thread prepares the start; then read and emptied by the
// main thread's decision. A plan that refuses holds no job folder.
struct StartPlan {
    std::string jobID;
    // The preflight's issues, with the overlaps and collisions found later: published whatever
    // the decision.
    std::vector<PreflightIssue> issues;
    // Why the start is refused, the status line's key and the activity lines; no value when the
    // job may start.
    std::optional<StartRefusal> refusal;
    std::string statusKey;
    std::vector<std::string> refusalLines;
    std::optional<SpaceShortfall> shortfall;  // the space refusal's
    bool passedSpace = false;                 // the free space sufficed, or was not asked about
    std::string folderName;
    std::vector<FileEntry> files;
    std::vector<UnlistedFolder> unlisted;
    SourceIdentity identity;
    std::vector<std::optional<JobFolderLock>> folderLocks;  // one per destination, in order
    // One per destination, in order: a resumed job's checkpoint as read in the held job folder.
    std::vector<std::optional<CheckpointStore::Read>> checkpoints;
    // Names the job's documents cannot hold exactly: the warnings and how many names.
    std::vector<std::string> inexactNameLines;
    std::size_t inexactNames = 0;
    // What each destination could not hold, when that refused the start.
    std::vector<DestinationNameRefusal> nameRefusals;
    // The paths of the disk that did not answer, when that refused the start.
    std::vector<std::string> silentPaths;
    VerificationDepth depth = VerificationDepth::streamChecksum;
    std::int64_t listedBytes = 0;
    // The disks the plan calls, watched until the plan goes (none for a plan made by hand).
    std::shared_ptr<StartDisks> disks;

    void refuse(StartRefusal why, std::string key, std::vector<std::string> lines = {}) {
        refusal = why;
        statusKey = std::move(key);
        refusalLines = std::move(lines);
    }
    // Lets every held job folder go (one made for the job and still empty goes too).
    void releaseHolds() {
        for (std::size_t i = 0; i < folderLocks.size(); ++i) {
            auto& held = folderLocks[i];
            if (!held) continue;
            if (disks) {
                letGoOfHold(disks->destination(i), std::move(*held));
            } else {
                held->releaseAndRemoveIfMadeEmpty();
            }
        }
        folderLocks.clear();
        checkpoints.clear();
    }
};

namespace {

// What a plan is made with: copies of the runner's seams, so that any thread may use them, and
// whether the start has been abandoned meanwhile.
struct PlanSeams {
    platform::Volumes volumes;
    OffloadRunner::SourceLister lister;
    std::chrono::milliseconds silenceWhileRunning;
    std::chrono::milliseconds silenceAfterCancel;
    std::function<std::optional<Disk::Clock::time_point>()> abandonedAt = [] {
        return std::optional<Disk::Clock::time_point>();
    };
    bool abandoned() const { return abandonedAt().has_value(); }
};

// A start refused because `disk` stopped answering while the plan waited on it.
void refuseSilent(StartPlan& plan, const StartDisks::StartDisk& disk) {
    StructuredLog::shared().log(LogLevel::warning, "preflight", "job.blocked.notAnswering",
                                "Un disc nu a răspuns la pornire", plan.jobID, std::nullopt,
                                LogFields{{"reason", disk.watch->reason()}});
    plan.refuse(StartRefusal::diskNotAnswering, "preflight.blockedStatus", {StartDisks::refusalLine(disk)});
    plan.silentPaths = disk.paths;
}

bool passesPreflight(const JobRequest& request, StartPlan& plan) {
    auto& log = StructuredLog::shared();
    auto issues = std::make_shared<std::vector<PreflightIssue>>();
    if (!StartDisks::runCallByCall(plan.disks->spanning(),
                                   [issues, sources = request.sources, destinations = request.destinations] {
                                       *issues = Preflight::check(sources, destinations);
                                   })) {
        refuseSilent(plan, plan.disks->spanning());
        return false;
    }
    plan.issues = std::move(*issues);
    int blocking = 0;
    for (const auto& issue : plan.issues) blocking += issue.severity == PreflightIssue::Severity::blocking;
    log.log(LogLevel::info, "preflight", "preflight.checked", "Preflight la pornire", plan.jobID, std::nullopt,
            LogFields{{"blocking", std::to_string(blocking)},
                      {"warnings", std::to_string(plan.issues.size() - blocking)},
                      {"codes", joinedCodes(plan.issues)}});
    if (!Preflight::hasBlocking(plan.issues)) return true;

    log.log(LogLevel::warning, "preflight", "preflight.blocked", "Pornire blocată de preflight", plan.jobID);
    std::vector<std::string> lines;
    for (const auto& issue : plan.issues) {
        if (issue.severity != PreflightIssue::Severity::blocking) continue;
        lines.push_back("Preflight: " + L::t("preflight." + std::string(rawValue(issue.code)), AppLanguage::ro) + " " +
                        issue.path);
    }
    plan.refuse(StartRefusal::preflight, "preflight.blockedStatus", std::move(lines));
    return false;
}

// A destination whose drive went away may still exist as the empty folder it was mounted on:
// the job would write to the disk below and call it a copy. Checked again here, whatever the
// window last saw, since a drive can be pulled between the two; and once more once the job
// folders are held, since a long listing leaves time to pull one.
bool reachesTheDestinations(const JobRequest& request, const PlanSeams& seams, StartPlan& plan) {
    std::vector<std::string> gone;
    for (std::size_t i = 0; i < request.destinations.size(); ++i) {
        const std::string& destination = request.destinations[i];
        auto away = std::make_shared<bool>(false);
        const bool answered = StartDisks::runCallByCall(
            plan.disks->destination(i),
            [away, destination, recorded = request.destinationVolumes, volumes = seams.volumes] {
                const bool moved = !disconnectedDestinations({destination}, recorded, volumes,
                                                             VolumeListingSources::defaultMediaFolders())
                                        .empty();
                struct stat root {};
                const platform::DiskCall call;
                *away = moved || ::stat(destination.c_str(), &root) != 0 || !S_ISDIR(root.st_mode);
            });
        if (!answered) {
            refuseSilent(plan, plan.disks->destination(i));
            return false;
        }
        if (*away) gone.push_back(destination);
    }
    if (gone.empty()) return true;
    StructuredLog::shared().log(LogLevel::warning, "preflight", "job.blocked.disconnected",
                                "Destinație deconectată", plan.jobID, destinationLogID(gone.front()),
                                LogFields{{"count", std::to_string(gone.size())}});
    std::vector<std::string> lines;
    for (const auto& destination : gone) {
        lines.push_back("Preflight: destinația „" + destination +
                        "” nu mai este discul adăugat (deconectat sau montat în altă parte).");
    }
    plan.refuse(StartRefusal::destinationDisconnected, "preflight.blockedStatus", std::move(lines));
    return false;
}

bool namesTheJobFolder(const JobRequest& request, StartPlan& plan) {
    const auto now = std::chrono::system_clock::now();
    plan.folderName =
        request.folderNameOverride
            ? *request.folderNameOverride
            : NamingTemplate::expand(
                  request.folderTemplate,
                  NamingTemplate::Context{request.meta.project, request.meta.card, request.meta.camera,
                                          request.meta.operatorName, now, L::t("meta.project"), L::t("meta.card")},
                  true);
    // The name becomes a folder inside every destination: it must be exactly one path component
    // (or the job could write beside or above the destination) that the filesystem can hold.
    if (isSafeFolderName(plan.folderName)) return true;

    const std::string& folderName = plan.folderName;
    StructuredLog::shared().log(LogLevel::warning, "preflight", "preflight.unsafeFolderName", "Nume de folder refuzat",
                                plan.jobID);
    const bool tooLong = folderName.size() > maxFolderNameBytes;
    plan.refuse(StartRefusal::unsafeFolderName, "preflight.blockedStatus",
                {tooLong ? "Preflight: numele de folder „" + folderName + "” e prea lung (cel mult " +
                               std::to_string(maxFolderNameBytes) + " de octeți)."
                         : "Preflight: numele de folder „" + folderName +
                               "” nu poate fi folosit (trebuie să fie un singur nume, fără „/”)."});
    return false;
}

// Two destinations whose job folders would be one place on disk (a bind mount of one's job folder
// given as the other) would each count the other's copies as their own: refused before anything
// is made.
bool keepsJobFoldersApart(const JobRequest& request, StartPlan& plan) {
    auto found = std::make_shared<std::vector<PreflightIssue>>();
    if (!StartDisks::runCallByCall(plan.disks->spanning(),
                                   [found, destinations = request.destinations, folderName = plan.folderName] {
                                       *found = Preflight::overlappingJobFolders(destinations, folderName);
                                   })) {
        refuseSilent(plan, plan.disks->spanning());
        return false;
    }
    const std::vector<PreflightIssue> overlaps = std::move(*found);
    if (overlaps.empty()) return true;
    plan.issues.insert(plan.issues.end(), overlaps.begin(), overlaps.end());
    StructuredLog::shared().log(LogLevel::warning, "preflight", "preflight.blocked", "Pornire blocată de preflight",
                                plan.jobID, std::nullopt, LogFields{{"codes", joinedCodes(overlaps)}});
    std::vector<std::string> lines;
    for (const auto& issue : overlaps) {
        lines.push_back("Preflight: " + L::t("preflight." + std::string(rawValue(issue.code)), AppLanguage::ro) + " " +
                        issue.path +
                        " (folderul jobului „" + plan.folderName + "” e același loc pe disc)");
    }
    plan.refuse(StartRefusal::preflight, "preflight.blockedStatus", std::move(lines));
    return false;
}

// Lists every source (a folder's files, or a file given as a source), refuses a job with nothing
// to copy or with two files of one name, and computes the sources' identity.
bool listsTheSources(const JobRequest& request, const PlanSeams& seams, StartPlan& plan) {
    // Watched call by call: a long listing of a card that keeps answering is waited for. Two
    // names alike are told apart on the card too (whether they are one file).
    struct Listed {
        ListedSources sources;
        std::vector<PreflightIssue> collisions;
    };
    auto result = std::make_shared<Listed>();
    const auto& card = plan.disks->sources();
    if (!StartDisks::runCallByCall(card, [result, sources = request.sources, exclusions = request.exclusions,
                                          volumes = seams.volumes, lister = seams.lister] {
            result->sources = listJobSources(sources, exclusions, volumes, lister);
            if (!platform::diskCallsStopped()) result->collisions = Preflight::nameCollisions(result->sources.files);
        })) {
        refuseSilent(plan, card);
        return false;
    }
    ListedSources listed = std::move(result->sources);
    plan.files = std::move(listed.files);
    plan.unlisted = std::move(listed.unlisted);
    if (plan.files.empty() && plan.unlisted.empty()) {
        plan.refuse(StartRefusal::noFiles, "footer.noFiles");
        return false;
    }

    const auto collisions = std::move(result->collisions);
    if (!collisions.empty()) {
        plan.issues.insert(plan.issues.end(), collisions.begin(), collisions.end());
        StructuredLog::shared().log(LogLevel::warning, "preflight", "preflight.nameCollision",
                                    "Coliziune de nume între surse", plan.jobID, std::nullopt,
                                    LogFields{{"count", std::to_string(collisions.size())}});
        plan.refuse(StartRefusal::preflight, "preflight.blockedStatus");
        return false;
    }

    // The checkpoint's name is fixed, so that a resume finds it: a card file of that name at the
    // job folder's top (an earlier job folder given as the source), in any letter case or
    // composition a disk may take as that name, would be replaced by it, or replace it. Such a
    // source is refused; the folder above it copies the job folder whole.
    const std::string checkpointKey = unicode::nameKey(CheckpointStore::fileName);
    const std::string checkpointTemporaryKey = unicode::nameKey(std::string(CheckpointStore::fileName) + ".tmp");
    for (const auto& file : plan.files) {
        const std::string& rel = file.relPath;
        if (rel.find('/') != std::string::npos) continue;
        const std::string key = unicode::nameKey(rel);
        if (key != checkpointKey && key != checkpointTemporaryKey) continue;
        const std::string source = file.fullPath.substr(0, file.fullPath.size() - rel.size());
        const std::string folder = source.size() > 1 && source.back() == '/' ? source.substr(0, source.size() - 1) : source;
        const std::string above = folder.substr(0, std::max<std::size_t>(folder.rfind('/'), 1));
        StructuredLog::shared().log(LogLevel::warning, "preflight", "preflight.checkpointName",
                                    "Sursa ține un fișier cu numele checkpoint-ului", plan.jobID);
        plan.refuse(StartRefusal::preflight, "preflight.blockedStatus",
                    {"Preflight: sursa „" + folder + "” ține chiar în rădăcina ei fișierul „" + rel +
                     "”, numele checkpoint-ului jobului: copia lui și checkpoint-ul s-ar înlocui unul pe altul. "
                     "Pare folderul unui transfer anterior — alege ca sursă folderul de deasupra („" + above +
                     "”), ca să fie copiat întreg."});
        return false;
    }

    plan.identity = std::move(listed.identity);
    return true;
}

// A name the destination's filesystem cannot hold, or a file larger than it holds, would fail only
// once its copy is written, again on the retry, and leave the card half copied: such a job is
// refused before anything is written, naming what cannot go there.
bool fitsEveryDestination(const JobRequest& request, const PlanSeams& seams, StartPlan& plan) {
    std::vector<DestinationNameRefusal> refusals;
    // The listing is shared, not copied, with work that may be left behind.
    const auto files = std::make_shared<const std::vector<FileEntry>>(plan.files);
    for (std::size_t i = 0; i < request.destinations.size(); ++i) {
        auto found = std::make_shared<std::vector<DestinationNameRefusal>>();
        if (!StartDisks::runCallByCall(
                plan.disks->destination(i), [found, files, destination = request.destinations[i],
                                             folderName = plan.folderName, volumes = seams.volumes] {
                    *found = unholdableNamesByDestination({destination}, *files, folderName, volumes);
                })) {
            refuseSilent(plan, plan.disks->destination(i));
            return false;
        }
        for (auto& refusal : *found) refusals.push_back(std::move(refusal));
    }
    if (refusals.empty()) return true;
    std::vector<std::string> lines;
    for (const auto& refusal : refusals) {
        StructuredLog::shared().log(LogLevel::warning, "preflight", "job.blocked.names",
                                    "Nume pe care destinația nu le poate ține", plan.jobID,
                                    destinationLogID(refusal.destination),
                                    LogFields{{"filesystem", refusal.filesystem},
                                              {"count", std::to_string(refusal.names.size())}});
        const auto [listed, more] = listedNames(refusal, 10);
        lines.push_back("Destinația „" + refusal.destination + "” (" + refusal.filesystem +
                        ") nu poate ține: " + listed + (more > 0 ? " și încă " + std::to_string(more) : "") + ".");
    }
    plan.nameRefusals = std::move(refusals);
    plan.refuse(StartRefusal::unholdableNames, "preflight.blockedStatus", std::move(lines));
    return false;
}

bool findsTheSpace(const JobRequest& request, StartPlan& plan) {
    if (!request.ignoreSpaceWarning) {
        // Each destination is looked at by its own disk, call by call: a resume looks at every
        // copy already in the job folder, and a disk that answers each look is waited for however
        // long it takes. Destinations on one filesystem are then added up there.
        const auto files = std::make_shared<const std::vector<FileEntry>>(plan.files);
        std::vector<DestinationSpace> spaces;
        for (std::size_t i = 0; i < request.destinations.size(); ++i) {
            auto space = std::make_shared<DestinationSpace>();
            if (!StartDisks::runCallByCall(plan.disks->destination(i),
                                           [space, files, destination = request.destinations[i],
                                            folderName = plan.folderName, resume = request.resume] {
                                               *space = destinationSpace(destination, *files, folderName, resume);
                                           })) {
                refuseSilent(plan, plan.disks->destination(i));
                return false;
            }
            spaces.push_back(std::move(*space));
        }
        if (auto shortfall = shortfallAmong(spaces)) {
            StructuredLog::shared().log(LogLevel::warning, "preflight", "job.blocked.space",
                                        "Spațiu insuficient la destinație", plan.jobID,
                                        destinationLogID(shortfall->destination),
                                        LogFields{{"needed", std::to_string(shortfall->needed)},
                                                  {"free", std::to_string(shortfall->free)},
                                                  {"path", shortfall->destination}});
            plan.shortfall = std::move(shortfall);
            plan.refuse(StartRefusal::space, "space.statusBlocked");
            return false;
        }
    }
    plan.passedSpace = true;
    return true;
}

bool holdsTheJobFolders(const JobRequest& request, StartPlan& plan) {
    std::shared_ptr<const std::vector<FileEntry>> unprovenFiles;
    if (request.resume && request.folderFoundBySearch)
        unprovenFiles = std::make_shared<const std::vector<FileEntry>>(plan.files);
    auto refusal = holdJobFolders(*plan.disks, request.destinations, plan.folderName, request.resume, plan.identity,
                                  unprovenFiles, plan.folderLocks, plan.checkpoints);
    if (!refusal) return true;
    StructuredLog::shared().log(LogLevel::warning, "preflight", "job.blocked.jobFolder",
                                "Folderul jobului nu poate fi folosit", plan.jobID, std::nullopt,
                                LogFields{{"reason", refusal->logReason}});
    plan.releaseHolds();
    plan.refuse(refusal->why, "preflight.blockedStatus", std::move(refusal->lines));
    plan.silentPaths = std::move(refusal->silentPaths);
    return false;
}

// The steps of a start, in order, up to the first that refuses. Nothing of the job is written:
// the job folders are only held (made empty where missing, and removed again when the plan is
// let go while they are still empty).
StartPlan makeStartPlan(const JobRequest& request, const PlanSeams& seams, std::string jobID) {
    StartPlan plan;
    plan.jobID = std::move(jobID);
    plan.disks = std::make_shared<StartDisks>(request.sources, request.destinations, seams.silenceWhileRunning,
                                              seams.silenceAfterCancel, seams.abandonedAt);
    if (!passesPreflight(request, plan) || !reachesTheDestinations(request, seams, plan) ||
        !namesTheJobFolder(request, plan) || !keepsJobFoldersApart(request, plan)) {
        return plan;
    }
    if (seams.abandoned() || !listsTheSources(request, seams, plan) || !fitsEveryDestination(request, seams, plan) ||
        !findsTheSpace(request, plan)) {
        return plan;
    }
    // An abandoned start holds nothing; a destination pulled while the sources were listed is
    // refused rather than left to the job.
    if (seams.abandoned() || !holdsTheJobFolders(request, plan)) return plan;
    if (!reachesTheDestinations(request, seams, plan)) {
        plan.releaseHolds();
        return plan;
    }
    const bool writesMHL = request.generateMHL && (request.verificationModel == VerificationModel::xxhash64 ||
                                                   request.verificationModel == VerificationModel::md5 ||
                                                   request.verificationModel == VerificationModel::sha1);
    plan.inexactNameLines = inexactNameWarnings(plan.files, writesMHL, plan.inexactNames);
    return plan;
}

}  // namespace

// A start prepared in the background, shared by the runner and the thread that prepares it. The
// thread makes the plan, hands it to the main thread and waits for its verdict: a plan taken has
// its holds moved into the job; one rejected (abandoned, no longer wanted, refused, or its runner
// gone) has them let go by the thread, never on the main thread. Guarded by `mutex`; the job
// identifier is set before the thread starts and never changed.
struct OffloadRunner::Preparation {
    enum class Verdict { pending, taken, rejected };

    std::string jobID;

    bool abandoned() { return abandonedAt().has_value(); }
    // When the plan was rejected, if it was: a call of its disks that began later began after the
    // rejection was known (the release of its holds, for one).
    std::optional<Disk::Clock::time_point> abandonedAt() {
        std::lock_guard lock(mutex);
        return rejectedAt;
    }
    // The first verdict stands.
    void decide(Verdict given) {
        {
            std::lock_guard lock(mutex);
            if (verdict != Verdict::pending) return;
            verdict = given;
            if (given == Verdict::rejected) rejectedAt = Disk::Clock::now();
            decided.notify_all();
        }
        // The start's watchdog gives up at once a disk whose call waits as the start is abandoned.
        if (given == Verdict::rejected) tokenChanges().wakeAll();
    }
    Verdict awaitVerdict() {
        std::unique_lock lock(mutex);
        decided.wait(lock, [this] { return verdict != Verdict::pending; });
        return verdict;
    }

private:
    std::mutex mutex;
    std::condition_variable decided;
    Verdict verdict = Verdict::pending;
    std::optional<Disk::Clock::time_point> rejectedAt;
};

void OffloadRunner::setPhase(TransferPhase phase) {
    state_.phase = phase;
    changed();
}

void OffloadRunner::setMetadataSummary(std::optional<MetadataSummary> summary) {
    state_.metadataSummary = std::move(summary);
    changed();
}

void OffloadRunner::setMetadataProgress(std::string text) {
    state_.metadataProgress = std::move(text);
    changed();
}

void OffloadRunner::cancelJobServices() {
    for (const auto& queue : cloudQueues_) queue->cancel();
    std::shared_ptr<MetadataCoordinator> metadata;
    {
        std::lock_guard lock(activeMetaMutex_);
        metadata = activeMeta_;
    }
    if (metadata) metadata->cancel();
}

void OffloadRunner::refuseStart(StartRefusal why, const std::string& statusKey, const std::vector<std::string>& lines) {
    state_.startRefusal = why;
    setStatus(RunnerStatus::refusal(statusKey));
    changed();
    for (const auto& line : lines) logActivity(line, ActivityKind::failure);
}

void OffloadRunner::start(const JobRequest& given) {
    if (state_.isRunning || state_.isPreparing) return;
    const JobRequest request = resolvedAtStart(given);
    state_.startRefusal.reset();
    state_.nameRefusals.clear();
    PlanSeams seams{volumes_ ? *volumes_ : platform::Volumes::system(), sourceLister_, silenceWhileRunning_,
                    silenceAfterCancel_};
    StartPlan plan = makeStartPlan(request, seams, newJobID());
    if (!decideStart(request, plan)) plan.releaseHolds();
}

void OffloadRunner::startInBackground(const JobRequest& given, std::function<bool()> stillWanted) {
    if (state_.isRunning || state_.isPreparing) return;
    const JobRequest request = resolvedAtStart(given);
    auto preparation = std::make_shared<Preparation>();
    preparation->jobID = newJobID();
    preparing_ = preparation;
    preparingRequest_ = request;
    preparingStillWanted_ = std::move(stillWanted);
    state_.startRefusal.reset();
    state_.nameRefusals.clear();
    state_.silentPaths.clear();
    state_.isPreparing = true;
    setStatus(RunnerStatus::message("start.preparing"));
    changed();

    PlanSeams seams{volumes_ ? *volumes_ : platform::Volumes::system(), sourceLister_, silenceWhileRunning_,
                    silenceAfterCancel_, [preparation] { return preparation->abandonedAt(); }};
    preparations_.start([request, seams = std::move(seams), preparation, post = backgroundPost()] {
        auto plan = std::make_shared<StartPlan>(makeStartPlan(request, seams, preparation->jobID));
        if (!preparation->abandoned()) {
            post([plan, preparation](OffloadRunner& runner) { runner.decidePreparedStart(*plan, preparation); });
            // A runner gone before it decided has rejected the plan on its way out.
            if (preparation->awaitVerdict() == Preparation::Verdict::taken) return;
        }
        plan->releaseHolds();
    });
}

void OffloadRunner::decidePreparedStart(StartPlan& plan, const std::shared_ptr<Preparation>& preparation) {
    if (preparation != preparing_) {
        preparation->decide(Preparation::Verdict::rejected);
        return;
    }
    preparing_.reset();
    const JobRequest request = std::move(preparingRequest_);
    const std::function<bool()> stillWanted = std::move(preparingStillWanted_);
    preparingRequest_ = {};
    preparingStillWanted_ = {};
    state_.isPreparing = false;
    if (stillWanted && !stillWanted()) {
        preparation->decide(Preparation::Verdict::rejected);
        StructuredLog::shared().log(LogLevel::warning, "preflight", "job.blocked.routeChanged",
                                    "Traseul s-a schimbat în timpul pregătirii", plan.jobID);
        refuseStart(StartRefusal::routeChanged, "start.routeChanged");
        return;
    }
    bool started = false;
    try {
        started = decideStart(request, plan);
    } catch (...) {
        // The worker waits for a verdict to let its holds go: it gets one however the start ended.
        preparation->decide(Preparation::Verdict::rejected);
        throw;
    }
    preparation->decide(started ? Preparation::Verdict::taken : Preparation::Verdict::rejected);
}

void OffloadRunner::abandonPreparation() {
    preparing_->decide(Preparation::Verdict::rejected);
    StructuredLog::shared().log(LogLevel::info, "job", "job.start.abandoned", "Pornire anulată de utilizator",
                                preparing_->jobID);
    preparing_.reset();
    preparingRequest_ = {};
    preparingStillWanted_ = {};
    state_.isPreparing = false;
    setStatus(RunnerStatus::message("start.abandoned"));
    changed();
}

bool OffloadRunner::awaitStartsLetGo(std::chrono::milliseconds limit) {
    if (preparing_) return false;
    return preparations_.joinOrLeave(limit);
}

void OffloadRunner::rejectPreparation() {
    if (preparing_) preparing_->decide(Preparation::Verdict::rejected);
}

bool OffloadRunner::decideStart(const JobRequest& request, StartPlan& plan) {
    state_.preflightIssues = plan.issues;
    state_.nameRefusals = plan.nameRefusals;
    state_.silentPaths = plan.silentPaths;
    if (plan.passedSpace) state_.spaceShortfall.reset();
    if (plan.refusal) {
        if (plan.shortfall) state_.spaceShortfall = plan.shortfall;
        refuseStart(*plan.refusal, plan.statusKey, plan.refusalLines);
        return false;
    }

    publishJobStart(request, plan);
    for (const auto& line : plan.inexactNameLines) logActivity(line);
    if (plan.inexactNames > 0) {
        StructuredLog::shared().log(LogLevel::warning, "preflight", "preflight.inexactNames",
                                    "Nume care nu pot fi scrise exact în documente", plan.jobID, std::nullopt,
                                    LogFields{{"count", std::to_string(plan.inexactNames)}});
    }
    const BackgroundPost post = backgroundPost();
    auto contexts = makeDestinations(request, plan, post);
    auto metadata = noteMetadataExtraction(request, plan, contexts, post);
    changed();
    launchWorker(request, plan, std::move(contexts), std::move(metadata), post);
    return true;
}

// The job's fresh tokens and state, its first activity line and its start in the log.
void OffloadRunner::publishJobStart(const JobRequest& request, StartPlan& plan) {
    cancelToken_ = std::make_shared<CancelToken>();
    pauseToken_ = std::make_shared<PauseToken>();
    plan.depth = request.verificationModel == VerificationModel::sizeOnly ? VerificationDepth::sizeOnly
                 : request.readBackVerification                           ? VerificationDepth::readBack
                                                                          : VerificationDepth::streamChecksum;
    state_.isPaused = false;
    state_.isRunning = true;
    state_.sourceGivenUpInSeconds.reset();
    state_.sourcesGivenUp.clear();
    state_.phase = TransferPhase::preparing;
    state_.lastOutcome.reset();
    state_.lastFolderName = plan.folderName;
    state_.lastVerificationDepth = plan.depth;
    state_.destinationStates.clear();
    for (const auto& d : request.destinations) {
        DestinationLiveState live;
        live.destRoot = d;
        state_.destinationStates.push_back(std::move(live));
    }
    ramLimitMB_ = request.ramLimitMB.value_or(IOSettings::defaultRamLimitMB);
    startTime_ = monotonic_();
    pausedSince_.reset();
    pausedTotal_ = {};

    plan.listedBytes = 0;
    for (const auto& f : plan.files) plan.listedBytes += f.size;
    state_.bytesDone = 0;
    state_.retryBytesDone = 0;
    state_.bytesNotRead = 0;
    state_.filesDone = 0;
    state_.totalUnits = static_cast<int>(plan.files.size() * request.destinations.size());
    state_.destinationCount = std::max<int>(1, static_cast<int>(request.destinations.size()));
    state_.totalBytes = plan.listedBytes * state_.destinationCount;
    state_.elapsedSeconds = 0;
    state_.activeSeconds = 0;
    state_.currentFile.clear();
    state_.progressPercent = 0;
    setStatus(RunnerStatus::message("footer.copying"));
    state_.speedText.clear();
    state_.lastResults.clear();
    changed();
    logActivity("──────── Transfer nou: " + plan.folderName + " ────────", ActivityKind::section);
    state_.jobID = plan.jobID;

    std::string destIDs;
    for (const auto& d : request.destinations) destIDs += (destIDs.empty() ? "" : ",") + destinationLogID(d);
    StructuredLog::shared().log(LogLevel::info, "job", "job.started", "Transfer pornit", plan.jobID, std::nullopt,
                                LogFields{{"sources", std::to_string(request.sources.size())},
                                          {"destinations", std::to_string(request.destinations.size())},
                                          {"files", std::to_string(plan.files.size())},
                                          {"bytes", std::to_string(plan.listedBytes)},
                                          {"model", std::string(rawValue(request.verificationModel))},
                                          {"depth", std::string(rawValue(plan.depth))},
                                          {"resume", request.resume ? "true" : "false"},
                                          {"destIDs", destIDs}});
    state_.permissionErrorPath.reset();
    updateMemoryDisplay();
}

// One context per destination, each with its job folder's hold and, when the job has a cloud
// remote, its upload queue.
std::vector<std::shared_ptr<DestinationContext>> OffloadRunner::makeDestinations(const JobRequest& request,
                                                                                 StartPlan& plan,
                                                                                 const BackgroundPost& post) {
    const auto startedAt = std::chrono::system_clock::now();
    auto activity = [post](const std::string& line, ActivityKind kind = ActivityKind::info) {
        post([line, kind](OffloadRunner& r) { r.logActivity(line, kind); });
    };
    auto permissionError = [post](const std::string& path) {
        post([path](OffloadRunner& r) {
            if (!r.state_.permissionErrorPath) {
                r.state_.permissionErrorPath = path;
                r.changed();
            }
        });
    };

    cloudQueues_.clear();
    // Checking the remote runs rclone, which this thread must never wait for: the job's first
    // upload checks it, once for every destination.
    const auto cloudRemote = CloudRemoteGate::forRemote(
        request.cloudRemote, cloudTuning_, [activity, jobID = plan.jobID](const CloudRemoteCheck& refusal) {
            activity(refusal.activityLine);
            StructuredLog::shared().log(LogLevel::warning, "cloud", "cloud.remoteRefused", "Remote cloud refuzat",
                                        jobID);
        });
    std::vector<std::shared_ptr<DestinationContext>> contexts;
    for (std::size_t index = 0; index < request.destinations.size(); ++index) {
        const std::string& destination = request.destinations[index];
        std::shared_ptr<CloudUploadQueue> queue;
        const std::string targetRoot = destination + "/" + plan.folderName;
        if (cloudRemote) {
            queue = CloudUploadQueue::create(cloudRemote, request.cloudRemoteFolder, targetRoot, activity,
                                             cloudTuning_);
            cloudQueues_.push_back(queue);
        }
        contexts.push_back(std::make_shared<DestinationContext>(
            destination, plan.folderName, request.verificationModel, request.generateMHL, request.meta,
            request.sources.empty() ? std::nullopt : std::optional<std::string>(request.sources.front()),
            plan.identity, queue, startedAt, activity, permissionError));
        contexts.back()->setReportLanguage(request.reportLanguage.value_or(AppLanguage::ro));
        if (auto& held = plan.folderLocks[index]) {
            contexts.back()->holdFolder(std::move(*held), std::move(plan.checkpoints[index]));
        }
    }
    return contexts;
}

std::shared_ptr<MetadataCoordinator> OffloadRunner::noteMetadataExtraction(
    const JobRequest& request, const StartPlan& plan, const std::vector<std::shared_ptr<DestinationContext>>& contexts,
    const BackgroundPost& post) {
    state_.metadataSummary.reset();
    state_.metadataProgress.clear();
    std::shared_ptr<MetadataCoordinator> metadata;
    if (request.extractMetadata) {
        if (auto helper = MetadataHelper::locate()) {
            std::vector<std::string> relPaths;
            relPaths.reserve(plan.files.size());
            for (const auto& file : plan.files) relPaths.push_back(file.relPath);
            std::vector<JobDestination> destinations;
            for (const auto& c : contexts) destinations.push_back(metadataDestination(c));
            metadata = MetadataCoordinator::create(
                relPaths, std::move(destinations), std::move(*helper), request.metadataCSV, plan.jobID,
                [post](const std::string& line) { post([line](OffloadRunner& r) { r.logActivity(line); }); },
                [post](const std::string& text) { post([text](OffloadRunner& r) { r.setMetadataProgress(text); }); });
        } else {
            MetadataSummary summary;
            summary.helperError = L::t("metadata.helperMissing");
            state_.metadataSummary = summary;
            logActivity(L::t("metadata.helperMissing"));
            StructuredLog::shared().log(LogLevel::warning, "metadata", "metadata.helperMissing",
                                        "Helperul de metadate lipsește", plan.jobID);
        }
    }
    std::lock_guard lock(activeMetaMutex_);
    activeMeta_ = metadata;
    return metadata;
}

void OffloadRunner::launchWorker(const JobRequest& request, StartPlan& plan,
                                 std::vector<std::shared_ptr<DestinationContext>> contexts,
                                 std::shared_ptr<MetadataCoordinator> metadata, BackgroundPost post) {
    JobWorker::Values values;
    values.model = request.verificationModel;
    values.readBack = request.readBackVerification;
    values.contexts = std::move(contexts);
    values.metadata = std::move(metadata);
    values.jobID = plan.jobID;
    values.resume = request.resume;
    values.cancel = cancelToken_;
    values.pause = pauseToken_;
    // A chunk above the copier's piece buys nothing but memory: the job's copies read and write in
    // pieces of at most that, and a larger preset's limit only bounds them.
    values.chunkSize = FanOutCopier::jobChunk(
        IOSettings::chunkSizeBytes(request.chunkSizeMB.value_or(IOSettings::defaultChunkSizeMB)));
    values.ramLimitMB = request.ramLimitMB.value_or(IOSettings::defaultRamLimitMB);
    values.reportLanguage = request.reportLanguage.value_or(AppLanguage::ro);
    values.entries = std::move(plan.files);
    values.unlistedFolders = std::move(plan.unlisted);
    values.retryFailedFiles = request.retryFailedFiles;
    values.folderName = plan.folderName;
    values.sources = request.sources;
    values.destinations = request.destinations;
    values.ejectSource = request.ejectSourceWhenDone;
    values.io = io_;
    values.filesInFlight = filesInFlight_;
    values.deviceOf = deviceLookup_;
    values.post = std::move(post);
    values.silenceBeforeGivingUp = silenceWhileRunning_;
    values.silenceAfterCancel = silenceAfterCancel_;
    // The last job's worker posted its end before `isRunning` went false: it is only returning.
    if (worker_.joinable()) worker_.join();
    worker_ = std::jthread([worker = std::make_unique<JobWorker>(std::move(values))] { worker->run(); });
}

}  // namespace tallyport
