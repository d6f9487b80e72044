#include "Tallyport/engine/job/JobWorker.h"

#include "Tallyport/core/ByteCountText.h"
#include "Tallyport/core/Error.h"
#include "Tallyport/core/PathText.h"
#include "Tallyport/disk/BoundedChunkQueue.h"
#include "Tallyport/disk/Disk.h"
#include "Tallyport/disk/DiskSupervisor.h"
#include "Tallyport/engine/copy/FanOutCopier.h"
#include "Tallyport/engine/copy/ChunkedHashing.h"
#include "Tallyport/engine/destination/Checkpoint.h"
#include "Tallyport/engine/destination/JobFolder.h"
#include "Tallyport/engine/destination/MediaLineProbes.h"
#include "Tallyport/engine/job/FilesInFlight.h"
#include "Tallyport/engine/job/OffloadRunner.h"
#include "Tallyport/engine/settings/IOSettings.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/records/MHLWriter.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/Fd.h"
#include "platform/ProcessMemory.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <filesystem>
#include <mutex>
#include <set>
#include <stop_token>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tallyport {

namespace fs = std::filesystem;

namespace {

const char* pauseLine = "Pauza — transferul e oprit temporar de utilizator.";

// Chunks each destination's queue of a copier holds.
constexpr std::size_t copierRingDepth = 3;

}  // namespace

JobWorker::JobWorker(Values values) : v_(std::move(values)) {}

JobWorker::~JobWorker() = default;

std::string JobWorker::destinationPath(const DestinationContext& context, const FileEntry& entry) const {
    return context.targetRoot + "/" + entry.relPath;
}

void JobWorker::postAdvance(const FileEntry& entry, const std::string& dest, bool confirmed, bool isRetry) {
    post([size = entry.size, file = entry.relPath, dest, confirmed, isRetry](OffloadRunner& r) {
        r.advance(size, file, dest, confirmed, isRetry);
    });
}

void JobWorker::post(std::function<void(OffloadRunner&)> change) {
    if (groupChanges_) {
        groupChanges_->push_back(std::move(change));
    } else {
        v_.post(std::move(change));
    }
}

void JobWorker::activity(const DestinationContext& context, const std::string& line, ActivityKind kind) {
    // A destination's lines reach the runner's log, as its own callback brings them there.
    if (groupChanges_) {
        post([line, kind](OffloadRunner& r) { r.logActivity(line, kind); });
    } else {
        context.onActivity(line, kind);
    }
}

void JobWorker::metadataConfirmed(const FileEntry& entry, const DestinationContext& context) {
    if (v_.metadata) v_.metadata->confirmed(entry, context.destRoot);
}

void JobWorker::metadataEntryDone(const FileEntry& entry) {
    if (v_.metadata) v_.metadata->entryDone(entry);
}

std::optional<JobWorker::Unavailable> JobWorker::readyForCopy(DestinationContext& context, bool* asItWas) {
    if (asItWas) *asItWas = false;
    // Nothing more is asked of a disk that stopped answering: any call may wait for ever.
    if (!context.answering()) return Unavailable{context.watch()->reason(), false, true};
    const Unavailable diskGone{"Destinația nu mai e disponibilă (disc deconectat?): " + context.destRoot, true};
    // The root's look is a call of its disk like any other: one that does not return gives the
    // destination up instead of holding the job.
    struct RootLook {
        bool isFolder = false;
        std::optional<dev_t> device;
        bool folderInPlace = false;
    };
    // The held job folder is looked at in the same call, as `holdsFolderInPlace` looks at it: one
    // hand-over to the disk's thread per file, not two.
    struct Held {
        std::string path;
        dev_t device = 0;
        ino_t inode = 0;
    };
    std::optional<Held> held;
    if (const auto& lock = context.folderLock(); lock && lock->fd() >= 0)
        held = Held{lock->path(), lock->device(), lock->inode()};
    auto look = std::make_shared<RootLook>();
    const bool looked = Disk::runWatched(
        context.watch(), [look, root = context.destRoot, deviceOf = v_.deviceOf, held] {
            struct stat st {};
            look->isFolder = ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            // A disk unmounted under a running job leaves its empty mount point behind: the
            // folder is still there but belongs to the disk below it. Writing there would fill
            // the wrong disk. The root's own stat tells its device, unless the job was given
            // another way to tell it.
            if (look->isFolder) look->device = deviceOf ? deviceOf(root) : std::optional<dev_t>(st.st_dev);
            if (!look->device || !held) return;
            struct stat folder {};
            look->folderInPlace = ::lstat(held->path.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) &&
                                  folder.st_dev == held->device && folder.st_ino == held->inode;
        });
    if (!looked) return Unavailable{context.watch()->reason(), false, true};
    // The copies made on a disk that went are not at their names.
    const auto diskWent = [&context, &diskGone] {
        if (context.isPrepared()) {
            if (const int gone = context.failCopiesOnADiskGone(); gone > 0) {
                context.onActivity("Discul destinației nu mai e la calea ei: " + context.destRoot + " — " +
                                       std::to_string(gone) +
                                       " fișier(e) copiate înainte nu mai sunt la calea lor și se trec ca eșuate.",
                                   ActivityKind::failure);
                StructuredLog::shared().log(LogLevel::warning, "destination", "destination.diskWent",
                                            "Discul destinației nu mai e la calea ei", context.jobID(),
                                            context.logDest(),
                                            LogFields{{"path", context.destRoot}, {"lost", std::to_string(gone)}});
            }
        }
        return diskGone;
    };
    if (!look->isFolder) return diskWent();
    const auto device = look->device;
    if (!device || !context.acceptRootDevice(*device)) return diskWent();

    if (!look->folderInPlace) {
        if (!context.answering()) return Unavailable{context.watch()->reason(), false, true};
        // A group moved into place but not recorded yet may lie in the folder that went: it is
        // recorded first, so that starting over in the folder made again counts it as gone.
        if (inFlight_ && inFlight_->committing()) recordCommitted();
        const bool wasHeld = context.folderLock().has_value();
        auto acquired = std::make_shared<std::optional<JobFolderLock::Result>>();
        // Left behind, the work keeps the hold it took and lets it go when its call returns.
        // Made again only on the destination's own disk: another disk's folder bound over its
        // name is refused, and the destination fails with that reason.
        if (!Disk::runWatched(context.watch(), [acquired, target = context.targetRoot, device = *device] {
                acquired->emplace(JobFolderLock::acquire(target, device));
            }))
            return Unavailable{context.watch()->reason(), false, true};
        auto& got = **acquired;
        if (got.failure) {
            context.dropFolderHold();
            return Unavailable{JobFolderLock::refusalText(*got.failure, context.targetRoot), false};
        }
        context.holdFolder(std::move(*got.lock));
        if (wasHeld && context.isPrepared()) {
            const int gone = context.startOverInRemadeFolder();
            context.onActivity("Folderul jobului lipsea (mutat sau șters) și a fost refăcut: " + context.targetRoot +
                               " — " + std::to_string(gone) +
                               " fișier(e) copiate înainte nu mai sunt în el și se trec ca eșuate" +
                               (v_.retryFailedFiles ? " (se copiază din nou la reîncercare)." : "."));
            StructuredLog::shared().log(LogLevel::warning, "destination", "destination.jobFolderRemade",
                                        "Folderul jobului a fost refăcut", context.jobID(),
                                        context.logDest(),
                                        LogFields{{"path", context.targetRoot}, {"lost", std::to_string(gone)}});
        }
    }
    if (!context.isPrepared()) {
        prepareDestination(context);
        if (!context.answering()) return Unavailable{context.watch()->reason(), false, true};
        if (!context.isPrepared()) return diskGone;
        return std::nullopt;
    }
    if (asItWas) *asItWas = look->folderInPlace;
    return std::nullopt;
}

void JobWorker::prepareDestination(DestinationContext& context) {
    if (context.folderLock()) {
        // Work of the disk that holds the context, and so the hold whose folder it sweeps; each of
        // the sweep's calls counts as an answer of the disk.
        auto removed = std::make_shared<int>(0);
        const bool swept =
            Disk::runWatched(context.watch(), [removed, keep = ownerOf(context), names = jobRelPaths_] {
                if (!keep) return;
                const Disk::OnThisThread watched(keep->watch().get());
                if (keep->folderLock()) *removed = removeLeftovers(*keep->folderLock(), names);
            });
        if (!swept) return;
        if (*removed > 0) {
            context.onActivity("Curățenie: " + std::to_string(*removed) +
                               " fișier(e) temporar(e) rămase de la o rulare întreruptă, șterse din " +
                               context.targetRoot);
            StructuredLog::shared().log(LogLevel::info, "destination", "destination.leftoversRemoved",
                                        "Resturi ale unei rulări întrerupte șterse", context.jobID(),
                                        context.logDest(),
                                        LogFields{{"count", std::to_string(*removed)}});
        }
    }
    context.prepare(v_.resume);
}

bool JobWorker::waitWhilePaused() {
    if (!v_.pause->isPaused()) return true;
    v_.post([](OffloadRunner& r) { r.logActivity(pauseLine); });
    return v_.pause->waitWhilePaused(*v_.cancel);
}

void JobWorker::run() {
    const std::string depthKey = v_.model == VerificationModel::sizeOnly ? "sizeOnly"
                                 : v_.readBack                           ? "readBack"
                                                                         : "streamChecksum";
    const std::string depthLabel = L::t("depth." + depthKey, v_.reportLanguage);
    for (auto& c : v_.contexts) {
        c->beginJob(v_.jobID, static_cast<int>(v_.destinations.size()),
                    DestinationContext::verificationText(v_.model, v_.reportLanguage) + " — " + depthLabel);
    }
    std::set<std::string> topNames;
    for (const auto& e : v_.entries) {
        jobRelPaths_.insert(e.relPath);
        topNames.insert(e.relPath.substr(0, e.relPath.find('/')));
    }
    for (auto& c : v_.contexts) c->setListedTopNames(topNames);
    // The report rows' copies are probed while the pass waits on the disks; half the processors
    // are left to the pass.
    const std::size_t probeThreads = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
    auto probes = std::make_shared<MediaLineProbes>(probeThreads);
    for (auto& c : v_.contexts) c->probeMediaLinesWith(probes);
    probes.reset();  // the contexts hold it, and it ends with them
    // The reports' rows are laid out for their PDFs while the job waits on the disks: the listing's
    // first files by their names and sizes from now, each row as it is recorded.
    // The layouts the destinations' reports make are kept for one another until the last of them
    // is drawn, and go then.
    std::optional<KeptReportLayouts> keptLayouts;
    keptLayouts.emplace();
    const auto rowsAhead = std::make_shared<ReportRowsAhead>(reportLangOf(v_.reportLanguage));
    for (std::size_t i = 0; i < std::min(v_.entries.size(), DestinationContext::pdfSampleLimit); ++i) {
        ReportRow listed;
        listed.file = v_.entries[i].relPath;
        listed.sizeBytes = v_.entries[i].size;
        rowsAhead->add(listed, i);
    }
    for (auto& c : v_.contexts) c->layOutReportRowsWith(rowsAhead);
    {
        // Preparing waits on the disks too: a destination silent then is given up like later on.
        // Their devices are not known yet, so only the calls' answers count.
        const auto preparing = watchDestinations(std::vector<std::optional<dev_t>>(v_.contexts.size()));
        for (auto& c : v_.contexts) prepareDestination(*c);
    }
    // Folders that could not be listed hold files that were never copied: each destination
    // records them as failures, so the job cannot end as a success or eject the card.
    for (const auto& folder : v_.unlistedFolders) {
        for (auto& c : v_.contexts) c->recordUnreadableFolder(folder.relPath, folder.fullPath);
    }
    v_.post([](OffloadRunner& r) { r.setPhase(TransferPhase::copying); });
    watchCards();
    lookAtSourceDatesOnTheirCards();
    std::vector<std::optional<dev_t>> devices;
    for (const auto& c : v_.contexts) devices.push_back(c->destRootDevice());
    auto watchdog = watchDestinations(devices);

    runPass(v_.entries, false);

    if (!cancelled_ && v_.retryFailedFiles) {
        std::set<std::string> failed;
        // A destination given up takes no retry: its disk may not answer again.
        for (const auto& c : v_.contexts)
            if (c->answering()) failed.insert(c->failedRelPaths().begin(), c->failedRelPaths().end());
        // Unlisted folders are not files: there is nothing to copy again for them.
        for (const auto& folder : v_.unlistedFolders) failed.erase(folder.relPath + "/");
        std::vector<FileEntry> retry;
        for (const auto& e : v_.entries) {
            // A card given up is not asked again: its files stay failed.
            if (failed.count(e.relPath) && !cardGivenUp(e)) retry.push_back(e);
        }
        if (!retry.empty()) {
            std::set<std::string> distinct;
            for (const auto& e : retry) distinct.insert(e.relPath);
            const std::string line = "Reîncercare automată: " + std::to_string(distinct.size()) +
                                     " fișier(e) care au eșuat la prima trecere…";
            v_.post([line](OffloadRunner& r) { r.logActivity(line); });
            runPass(retry, true);
        }
    }
    // The passes' folders are not kept open while the documents are written.
    for (auto& c : v_.contexts) c->letGoOfFolders();

    if (cancelled_) {
        for (auto& c : v_.contexts) c->markCancelled();
        if (v_.metadata) v_.metadata->cancel();
    }
    v_.post([](OffloadRunner& r) { r.setPhase(TransferPhase::reporting); });
    // A cancel taken while the metadata is extracted (every file handled) stops it, and the job
    // ends cancelled: its clips are not all extracted, nor its Resolve CSVs written.
    bool cancelledDuringMetadata = false;
    if (v_.metadata) {
        const MetadataSummary summary = v_.metadata->finish();
        cancelledDuringMetadata = !cancelled_ && summary.cancelled;
        // A destination given up lacks it as much as one whose report could not be written.
        for (auto& c : v_.contexts)
            if (!summary.reportFiles.contains(c->destRoot)) c->setMetadataReportMissing();
        v_.post([summary](OffloadRunner& r) {
            r.setMetadataSummary(summary);
            r.logActivity(OffloadRunner::metadataLine(summary, AppLanguage::ro));
        });
    }

    // The reports' media lines of every destination are probed together, before the first
    // destination is closed.
    std::vector<DestinationContext*> contexts;
    for (auto& c : v_.contexts) contexts.push_back(c.get());
    // What is not laid out by now, each PDF lays out itself.
    rowsAhead->stop();
    DestinationContext::probeReportRows(contexts);
    // Two destinations on one disk are one copy, whatever the start's warning was answered:
    // each one's documents name the others on its disk, as found while the job wrote there.
    for (DestinationContext* c : contexts) {
        std::vector<std::string> others;
        for (const DestinationContext* other : contexts) {
            if (other != c && c->destRootDevice() && other->destRootDevice() == c->destRootDevice())
                others.push_back(other->destRoot);
        }
        c->setSameDiskDestinations(std::move(others));
    }
    // Each destination's documents are written as work of its disk, all at once: one that stops
    // answering while they are written is given up like a writer (after one bound, however many
    // do), and the job reports what it knows of it.
    // The uploads first, one destination after another as they were queued, so that no two
    // destinations' uploads run against the remote at once.
    for (auto& c : v_.contexts)
        if (c->cloudUploadQueue && c->answering()) (void)Disk::runWatched(c->watch(), [c] { c->drainUploads(); }, false);
    const std::size_t count = v_.contexts.size();
    std::vector<std::optional<DestinationResult>> known(count);
    std::vector<Disk::Ticket> tickets(count);
    std::vector<std::shared_ptr<std::optional<DestinationResult>>> written(count);
    std::vector<std::shared_ptr<std::exception_ptr>> failed(count);
    std::vector<bool> ranHere(count, false);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& c = v_.contexts[i];
        if (!c->answering()) {
            known[i] = c->finalize();
            continue;
        }
        written[i] = std::make_shared<std::optional<DestinationResult>>();
        failed[i] = std::make_shared<std::exception_ptr>();
        std::function<void()> work = [context = c, into = written[i], error = failed[i]] {
            try {
                *into = context->finalize();
            } catch (...) {
                *error = std::current_exception();
            }
        };
        try {
            tickets[i] = c->watch()->start(work);
        } catch (const std::system_error&) {
            // No thread to be had: this thread waits on the disk itself.
            if (!c->watch()->givenUp()) {
                work();
                ranHere[i] = true;
            }
        }
    }
    const std::vector<bool> ran = Disk::Ticket::waitAll(tickets);
    // A report left behind on a disk given up draws with layouts of its own.
    keptLayouts.reset();
    std::vector<DestinationResult> results;
    for (std::size_t i = 0; i < count; ++i) {
        if (known[i]) {
            results.push_back(std::move(*known[i]));
            continue;
        }
        const bool ended = ran[i] || ranHere[i];
        if (ended && *failed[i]) std::rethrow_exception(*failed[i]);
        // A finalize left behind holds its context until the call it was stuck in returns: only
        // the result known without the disk is read, on the worker's side of that race, before the
        // context counts as given up below.
        results.push_back(ended && *written[i] ? **written[i] : v_.contexts[i]->notAnsweringResult());
    }
    watchdog.end();
    // A cancel that came once every file was handled leaves each destination what it earned; but
    // where a destination's disk was given up after it, while its documents were written (the short
    // bound after a cancel), it is the crew's stop that cut the job short: the job ends cancelled,
    // not partly failed or verified with documents missing.
    if (!cancelled_ && v_.cancel->isCancelled() &&
        std::any_of(v_.contexts.begin(), v_.contexts.end(), [](const auto& c) { return !c->answering(); })) {
        for (auto& result : results) result.cancelled = true;
    }
    // Everything of the job is closed before its end is announced: once `finish` has run, a program
    // may exit, and nothing of the job must still be tearing down on this thread then. A
    // destination that stopped answering is let go by its disk once its calls left behind have
    // returned (`whenAnswered`): closing its files and its hold may wait on its disk for ever, and
    // the job's end does not wait for that.
    // Until then its drive holds the job's writes: the window says so, and offers no start there,
    // which would wait on them again. Told before the notice of their return can be.
    for (auto& c : v_.contexts) {
        if (c->answering()) continue;
        const std::shared_ptr<Disk> watch = c->watch();
        const std::string dest = c->destRoot;
        v_.post([dest](OffloadRunner& r) { r.markWritesHeld(dest, true); });
        try {
            watch->whenAnswered([context = std::move(c)]() mutable {
                context->undoWhatWasLeft();
                context.reset();
            });
            watch->whenAnswered(
                [post = v_.post, dest] { post([dest](OffloadRunner& r) { r.markWritesHeld(dest, false); }); });
        } catch (...) {
            // No thread to be had: the context goes here, as the job ends, and the drive is told
            // as holding writes from then on: nothing would tell of their return.
        }
    }
    v_.contexts.clear();
    v_.metadata.reset();

    // A card given up is never ejected. Where it failed a file the job's outcome refuses the eject
    // already, and says so; only a silence that ended just as its last call returned leaves no
    // failure behind, and then nothing else would keep the eject from a card that stopped answering.
    bool eject = v_.ejectSource;
    const bool cardGivenUp = std::any_of(cards_.begin(), cards_.end(), [](const Card& c) { return c.watch->givenUp(); });
    const bool anyFailure = std::any_of(results.begin(), results.end(),
                                        [](const DestinationResult& r) { return r.failCount > 0 || r.cancelled; });
    if (cardGivenUp && !anyFailure) eject = false;

    v_.post([results, folderName = v_.folderName, sources = v_.sources, destinations = v_.destinations, eject,
             cancelledDuringMetadata](OffloadRunner& r) {
        r.finish(results, folderName, sources, destinations, eject, cancelledDuringMetadata);
    });
}

DiskSupervisor::Watch JobWorker::watchDestinations(const std::vector<std::optional<dev_t>>& devices) {
    struct Watched {
        std::shared_ptr<Disk> watch;
        std::string destRoot;
        std::string jobID;
        std::optional<dev_t> device;
        std::optional<unsigned long long> sectors;
        std::optional<int> shownLeft;  // the seconds until given up the window was last told
    };
    // Only what does not change while the job runs is read from the contexts; their devices were
    // read on the worker's thread.
    std::vector<Watched> watched;
    for (std::size_t i = 0; i < v_.contexts.size(); ++i) {
        const auto& c = v_.contexts[i];
        watched.push_back({c->watch(), c->destRoot, c->jobID(), devices[i], {}, {}});
    }
    // A disk unanswered this long is told as not answering, with the time left until it is given up.
    static constexpr auto notAnsweringAfter = std::chrono::seconds(3);
    const auto secondsLeft = [](const Disk& watch, std::chrono::milliseconds bound,
                                 Disk::Clock::time_point now) -> std::optional<int> {
        const auto silence = watch.silence(now);
        if (watch.givenUp() || silence < notAnsweringAfter) return std::nullopt;
        const auto left = std::chrono::ceil<std::chrono::seconds>(bound - silence).count();
        return static_cast<int>(std::max<decltype(left)>(left, 0));
    };
    std::vector<std::shared_ptr<Disk>> disks;
    for (const Card& card : cards_) disks.push_back(card.watch);
    for (const auto& w : watched) disks.push_back(w.watch);
    const auto boundNow = [this] {
        return v_.cancel->isCancelled() ? v_.silenceAfterCancel : v_.silenceBeforeGivingUp;
    };
    return DiskSupervisor::shared().watch(disks, notAnsweringAfter, boundNow,
                                          [this, watched = std::move(watched), secondsLeft,
                                           cardsShown = std::vector<std::optional<int>>(cards_.size())]() mutable {
        const bool cancelled = v_.cancel->isCancelled();
        const auto bound = cancelled ? v_.silenceAfterCancel : v_.silenceBeforeGivingUp;
        giveUpSilentCards(cancelled, bound);
        const auto now = Disk::Clock::now();
        for (std::size_t i = 0; i < cards_.size(); ++i) {
            const std::optional<int> left = secondsLeft(*cards_[i].watch, bound, now);
            if (left == cardsShown[i]) continue;
            cardsShown[i] = left;
            v_.post([left](OffloadRunner& r) { r.markSilence(std::nullopt, left); });
        }
        for (auto& w : watched) {
            if (const std::optional<int> left = secondsLeft(*w.watch, bound, now); left != w.shownLeft) {
                w.shownLeft = left;
                v_.post([left, dest = w.destRoot](OffloadRunner& r) { r.markSilence(dest, left); });
            }
            if (w.watch->givenUp()) continue;
            // A disk busy writing back what it was given is slow, not silent.
            if (w.device) {
                const auto sectors = sectorsWritten(*w.device);
                if (sectors && w.sectors && *sectors != *w.sectors) w.watch->noteAnswer(now);
                w.sectors = sectors;
            }
            if (!w.watch->silentFor(bound, now)) continue;
            const std::string reason =
                cancelled ? "Destinația nu a răspuns după anulare: " + w.destRoot
                          : "Destinația nu a răspuns timp de " + silenceText(bound) + ": " + w.destRoot;
            w.watch->giveUp(reason);
            StructuredLog::shared().log(LogLevel::error, "destination", "destination.notAnswering", reason, w.jobID,
                                        destinationLogID(w.destRoot),
                                        LogFields{{"path", w.destRoot},
                                                  {"afterCancel", cancelled ? "true" : "false"}});
            v_.post([line = reason + (cancelled ? " — se încheie fără ea." : " — transferul continuă fără ea."),
                     dest = w.destRoot](OffloadRunner& r) {
                r.logActivity(line);
                r.markDestinationGivenUp(dest);
            });
        }
    });
}

// One file hashed again to revalidate an existing copy: its hash, or why it could not be read.
// A cancel is no failure of the file: OffloadCancelled goes on to the caller.
struct Rehash {
    std::optional<std::string> hash;
    std::string error;
    // A copy's: what stood at its name when it was opened, once the open was tried.
    std::optional<DestinationContext::LookAtName> atName = {};
    // The source's: its stamp as opened.
    std::optional<FanOutCopier::SourceStamp> sourceOpened = {};
};

// A re-hash started on a disk's own thread, waited for with the others of its file.
struct StartedRehash {
    struct Hashed {
        Rehash result;
        bool cancelled = false;
    };
    std::shared_ptr<Hashed> hashed = std::make_shared<Hashed>();
    std::shared_ptr<Disk> disk;
    std::optional<Disk::Ticket> ticket;  // none: it ran on the worker's thread

    // Hands `work` to `disk`; runs it here where there is no disk or no thread for it.
    void start(std::shared_ptr<Disk> on, std::function<void()> work) {
        disk = std::move(on);
        if (disk) {
            try {
                ticket = disk->start(work, false);
                return;
            } catch (const std::system_error&) {
            }
        }
        work();
    }
};

// The re-hashes of the small files just ahead of the pass on a resume, started before their turn,
// as many at a time as the pass has files in flight, so that a resume that finds its copies in
// place reads several files at once, as the copies were written. Only files smaller than a chunk,
// and only copies the checkpoint counts as done: a card's clips are still read one at a time.
// Each is waited for with the disks' rule before it is used or dropped, and all of them before
// the pass goes on without them.
struct RehashesAhead {
    struct File {
        std::size_t index = 0;
        StartedRehash source;
        std::map<const DestinationContext*, StartedRehash> copies;
    };
    std::deque<File> files;
    std::size_t current = 0;  // the entry the pass is at
    std::size_t next = 0;     // the first entry not looked at yet

    RehashesAhead() = default;
    RehashesAhead(const RehashesAhead&) = delete;
    RehashesAhead& operator=(const RehashesAhead&) = delete;
    ~RehashesAhead() { dropBefore(std::numeric_limits<std::size_t>::max()); }

    static void settle(StartedRehash& started) {
        if (started.ticket) (void)started.ticket->wait();
    }
    // Drops, each once settled, what was started for the entries before `index`.
    void dropBefore(std::size_t index) {
        while (!files.empty() && files.front().index < index) {
            settle(files.front().source);
            for (auto& [c, copy] : files.front().copies) settle(copy);
            files.pop_front();
        }
    }
    // What was started for the current entry, if anything.
    File* forCurrent() {
        dropBefore(current);
        return !files.empty() && files.front().index == current ? &files.front() : nullptr;
    }
};

void JobWorker::runPass(const std::vector<FileEntry>& entries, bool isRetry) {
    ++passes_;
    retryPass_ = isRetry;
    // Each pass holds its own folders, and looks at each destination before its first file.
    lookedReady_.clear();
    for (auto& c : v_.contexts) c->letGoOfFolders();
    // The retry pass goes one file at a time, as its few files are the troubled ones.
    inFlight_ = std::make_unique<FilesInFlight>(
        isRetry ? 1 : std::max<std::size_t>(v_.filesInFlight, 1), v_.chunkSize,
        FilesInFlight::largeFilesAtOnce(v_.chunkSize, copierRingDepth, v_.ramLimitMB));
    for (const auto& card : cards_) inFlight_->wakeOnGiveUpOf(card.watch);
    for (const auto& c : v_.contexts) inFlight_->wakeOnGiveUpOf(c->watch());
    // The pass's chunk buffers, taken again by read after read and file after file, within the
    // memory limit.
    buffers_ = std::make_shared<ChunkPool>(v_.chunkSize, FilesInFlight::bufferBytes(v_.ramLimitMB));
    for (const auto& card : cards_) buffers_->forgiveOnGiveUpOf(card.watch);
    for (const auto& c : v_.contexts) buffers_->forgiveOnGiveUpOf(c->watch());
    const auto stop = [this] {
        cancelled_ = true;
        settle();  // the cancel is set: whatever is in flight is discarded
        inFlight_.reset();
    };
    // A resume's first pass reads the small files ahead of it where their copies are counted done.
    std::optional<RehashesAhead> ahead;
    if (v_.resume && !isRetry) ahead.emplace();
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const FileEntry& entry = entries[index];
        // Room first, so that a pause or a change seen before the next file is seen before its
        // preparation, as with one file at a time.
        if (!makeRoom(entry.size)) return stop();
        if (!readyForNextFile()) return stop();
        // What a file's preparation may record comes after the files before it: those in flight
        // are settled first whenever it may record anything.
        if ((isRetry || mayRecordBeforeCopy(entry)) && !settle()) return stop();
        if (ahead) ahead->current = index;
        FileTargets targets = targetsOf(entry, isRetry, ahead ? &*ahead : nullptr);
        if (cardGivenUp(entry)) {
            if (!failFileOfSilentCard(entry, targets, isRetry)) return stop();
            continue;
        }
        if (!targets.verify.empty() && !settle()) return stop();
        if (ahead) rehashAhead(entries, *ahead);
        if (!revalidateExisting(entry, targets, ahead ? &*ahead : nullptr)) return stop();
        const auto available = availableForCopy(entry, targets.copy, isRetry);
        if (cancelled_) return stop();
        FoldersMade foldersMade;
        const auto inside =
            withTheirFolders(entry, insideTheirTargets(entry, available, isRetry, &foldersMade), isRetry, foldersMade);
        if (cancelled_) return stop();
        if (inside.empty()) {
            metadataEntryDone(entry);
            continue;
        }
        // The card was given up while this file's existing copies were checked.
        if (cardGivenUp(entry)) {
            if (!recordFileNotRead(entry, inside, isRetry)) return stop();
            continue;
        }
        launchCopy(entry, inside, isRetry, foldersMade);
    }
    // A cancel that comes while the last files are in flight ends the pass as cancelled too: the
    // copies already proven are still moved into place and recorded, and the job ends cancelled.
    if (v_.cancel->isCancelled()) return stop();
    if (!settle()) return stop();
    // A cancel met while the last group was moved into place (a slow or silent disk holds that
    // move) still ends the job as cancelled.
    if (v_.cancel->isCancelled()) return stop();
    // A folder moved after the last copy into it is found here: no committer looks at it again.
    failCopiesInFoldersGone(true);
    // As is the job folder, moved or with another disk mounted over its path after the last look
    // before a group: what was recorded in it fails (and the retry pass copies it again).
    for (const auto& c : v_.contexts) {
        if (!c->answering() || !c->isPrepared() || c->holdsFolderInPlace()) continue;
        if (const auto unavailable = readyForCopy(*c)) logUnavailable(*c, *unavailable);
    }
    inFlight_.reset();
    buffers_.reset();
}

// Whether getting this file ready for its copy may record or say something: a checkpoint entry to
// judge, or a destination not ready (to prepare, or whose job folder went).
bool JobWorker::mayRecordBeforeCopy(const FileEntry& entry) const {
    for (const auto& c : v_.contexts) {
        if (!c->answering()) continue;  // its failures are recorded after a settle, as any destination's
        if (c->alreadyDone().contains(entry.relPath) || !c->isPrepared()) return true;
        const bool looked = lookedReady_.contains(c.get()) && !c->jobFolderFoundGone();
        if (!looked && !c->holdsFolderInPlace()) return true;
    }
    return false;
}

// Not cancelled, not paused (waits while it is), and under the memory limit (when over, waits a
// while for the files in flight to give their buffers back).
bool JobWorker::readyForNextFile() {
    if (v_.cancel->isCancelled()) return false;
    if (!waitWhilePaused()) return false;
    const MemoryProbe probe{
        [] { return platform::readResidentMemory(); }, [buffers = buffers_.get()] { return buffers->holdsAny(); },
        [buffers = buffers_.get()](std::chrono::steady_clock::time_point deadline, const CancelToken& cancel) {
            return buffers->awaitReturn(deadline, cancel);
        }};
    IOSettings::waitIfOverRAMLimit(
        v_.ramLimitMB, *v_.cancel,
        [this](const std::string& warning) { v_.post([warning](OffloadRunner& r) { r.logActivity(warning); }); },
        probe);
    return true;
}

// The first pass copies where no copy of the file's size is there yet and verifies the others; the
// retry pass copies again to every destination where the file failed, over its temporary.
JobWorker::FileTargets JobWorker::targetsOf(const FileEntry& entry, bool isRetry, RehashesAhead* ahead) {
    FileTargets targets;
    RehashesAhead::File* started = ahead ? ahead->forCurrent() : nullptr;
    for (auto& c : v_.contexts) {
        if (isRetry) {
            if (!c->failedRelPaths().count(entry.relPath) || !c->answering()) continue;
            c->removeTemporary(entry.relPath);
            targets.copy.push_back(c.get());
        } else if (!c->answering()) {
            targets.copy.push_back(c.get());  // recorded as failed by `availableForCopy`, untouched
        } else {
            // A copy's re-hash started ahead has looked at its name, once it has run (a disk given
            // up meanwhile leaves the look to classify, which finds it given up).
            const DestinationContext::LookAtName* lookedAhead = nullptr;
            if (started) {
                if (const auto it = started->copies.find(c.get()); it != started->copies.end()) {
                    StartedRehash& copy = it->second;
                    if ((!copy.ticket || copy.ticket->wait()) && copy.hashed->result.atName)
                        lookedAhead = &*copy.hashed->result.atName;
                }
            }
            const auto cls = c->classify(entry, v_.resume, lookedAhead);
            if (cls.kind == DestinationContext::Classification::Kind::copy) {
                targets.copy.push_back(c.get());
            } else {
                targets.verify.emplace_back(c.get(), cls);
            }
        }
    }
    return targets;
}

namespace {

// Opens `name` in the folder `at` without following a link, again when a signal cut the open short;
// the errno is kept with the result, before anything else can change it.
platform::FdResult openInFolder(int at, const std::string& name, int flags) {
    const platform::DiskCall call;
    platform::FdResult result;
    int fd = -1;
    do {
        fd = ::openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) result.error = errno;
    result.fd.reset(fd);
    return result;
}

// The existing copy at `relPath` below the job folder `targetRoot`, opened for reading one level
// at a time without following a link: a link in the copy's place, or in place of one of its
// folders, leads to bytes the destination does not hold (the card's own file, after a link to
// it), and hashing them would certify a copy that is not there. Only a regular file is a copy
// (`notACopy` otherwise); the open does not wait on a pipe put in its place.
struct OpenedCopy {
    platform::UniqueFd fd;
    bool notACopy = false;
    // The held folder it was opened in, to look whether it is still at its path once read.
    std::shared_ptr<const HeldFolder> folder;
    // The regular file opened: its size and which file it is.
    DestinationContext::LookAtName::Found found = {};
};

// The copy `name` in the open folder `folder` (held as `held`, where it is): a regular file, not
// a link; anything else there is not a copy.
OpenedCopy openCopyIn(int folder, const std::string& name, std::shared_ptr<const HeldFolder> held) {
    platform::FdResult opened = openInFolder(folder, name, O_RDONLY | O_NONBLOCK);
    OpenedCopy copy{std::move(opened.fd), false, std::move(held)};
    if (!copy.fd) {
        copy.notACopy = opened.error == ELOOP;
        return copy;
    }
    struct stat st {};
    bool regular = false;
    {
        const platform::DiskCall call;
        regular = ::fstat(copy.fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    }
    if (!regular) return {platform::UniqueFd(), true, nullptr};
    copy.found = {st.st_size,
                  CopyIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}};
    return copy;
}

OpenedCopy openCopyInJobFolder(const std::string& targetRoot, const std::string& relPath) {
    platform::UniqueFd folder(platform::openRetrying(targetRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::size_t begin = 0;
    while (folder) {
        const std::size_t slash = relPath.find('/', begin);
        const std::string name = relPath.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin);
        if (slash == std::string::npos) return openCopyIn(folder.get(), name, nullptr);
        begin = slash + 1;
        if (name.empty()) continue;
        platform::FdResult next = openInFolder(folder.get(), name, O_RDONLY | O_DIRECTORY);
        if (!next.fd && (next.error == ELOOP || next.error == ENOTDIR)) return {platform::UniqueFd(), true, nullptr};
        folder = std::move(next.fd);
    }
    return {};
}

// The existing copy reached as the copies are: from its folder held, or from the nearest level
// held below the held job folder, nothing made and no link followed. Without a hold, by its path
// from the job folder, one level at a time.
OpenedCopy openCopyInPlace(const DestinationContext::CopyInPlace& at, const std::string& targetRoot,
                           const std::string& relPath, const Disk* watch) {
    if (!at.folders) return openCopyInJobFolder(targetRoot, relPath);
    std::shared_ptr<const HeldFolder> folder = at.held;
    if (!folder && at.jobFolder) {
        const HeldFolders::Opened opened = at.folders->open(at.jobFolder->get(), at.relFolder, watch, false);
        if (opened.link) return {platform::UniqueFd(), true, nullptr};
        folder = opened.folder;
    }
    if (!folder) return {};
    const int fd = folder->fd.get();
    return openCopyIn(fd, at.name, std::move(folder));
}

Rehash rehash(const DestinationContext::CopyInPlace& at, const std::string& targetRoot, const std::string& relPath,
              VerificationModel model, const CancelToken& cancel, std::size_t chunkSize, const Disk* watch,
              ChunkPool* buffers) {
    const std::string path = targetRoot + "/" + relPath;
    // What the open found at the name, whatever comes of the read; only a look from the held
    // folders stands for the one the copy's turn would make.
    std::optional<DestinationContext::LookAtName> looked;
    try {
        if (cancel.isCancelled()) throw OffloadCancelled();
        const OpenedCopy copy = openCopyInPlace(at, targetRoot, relPath, watch);
        if (at.folders) looked = DestinationContext::LookAtName{copy.fd ? std::optional(copy.found) : std::nullopt};
        if (copy.notACopy)
            return {std::nullopt, "Nu e un fișier obișnuit în folderul jobului (link sau altceva): " + path, looked};
        if (!copy.fd) return {std::nullopt, "Nu pot citi " + path, looked};
        std::string hash = hashDescriptor(copy.fd.get(), model, cancel, chunkSize, "Nu pot citi " + path, buffers);
        // A copy counts only at its own path: the folder held must still be where it was reached
        // once the bytes were read (one moved away is then found gone, as a committer finds it).
        if (copy.folder) {
            const platform::DiskCall call;
            if (!copy.folder->stillReachable())
                return {std::nullopt, "Folderul copiei a fost mutat sau șters între timp: " + copy.folder->path,
                        looked};
        }
        return {std::move(hash), {}, looked};
    } catch (const OffloadCancelled&) {
        throw;
    } catch (const std::exception& error) {
        return {std::nullopt, describe(error), looked};
    }
}

// The source hashed again as the copier reads it: through the job's I/O, as work of its card made
// call by call on the card's own thread, so a long re-hash that answers is waited for and a card
// given up is not (no hash, and why).
void startRehashOnTheCard(StartedRehash& started, const std::shared_ptr<Disk>& card, const std::string& path,
                          VerificationModel model, const std::shared_ptr<CancelToken>& cancel, std::size_t chunkSize,
                          const FanOutIO& io, const std::shared_ptr<ChunkPool>& buffers) {
    started.start(card, [hashed = started.hashed, card, path, model, cancel, chunkSize, io, buffers] {
        try {
            FanOutCopier::SourceStamp opened;
            std::string hash = FanOutCopier::hashSource(path, model, cancel, chunkSize, io, card, buffers, &opened);
            hashed->result = {std::move(hash), {}, std::nullopt, opened};
        } catch (const OffloadCancelled&) {
            hashed->cancelled = true;
        } catch (const std::exception& error) {
            hashed->result = {std::nullopt, describe(error)};
        }
    });
}

// The hash of an existing copy, or why there is none, read as work of its disk, each read a call
// of it: a copy that stops answering is not trusted, and the destination is given up as for any
// call. The work holds the context, and with it the hold its folders are reached from.
void startRehashCopy(StartedRehash& started, const std::shared_ptr<DestinationContext>& context,
                     const std::string& relPath, VerificationModel model, const std::shared_ptr<CancelToken>& cancel,
                     std::size_t chunkSize, const std::shared_ptr<ChunkPool>& buffers) {
    const std::shared_ptr<Disk>& watch = context->watch();
    started.start(watch, [hashed = started.hashed, watch, context, at = context->copyInPlace(relPath),
                          targetRoot = context->targetRoot, relPath, model, cancel, chunkSize, buffers] {
        const Disk::OnThisThread watched(watch.get());
        try {
            hashed->result = rehash(at, targetRoot, relPath, model, *cancel, chunkSize, watch.get(), buffers.get());
        } catch (const OffloadCancelled&) {
            hashed->cancelled = true;
        }
    });
}

}  // namespace

void JobWorker::rehashAhead(const std::vector<FileEntry>& entries, RehashesAhead& ahead) {
    ahead.dropBefore(ahead.current);
    ahead.next = std::max(ahead.next, ahead.current);
    const std::size_t most = std::max<std::size_t>(v_.filesInFlight, 1);
    for (; ahead.next < entries.size() && ahead.files.size() < most; ++ahead.next) {
        const FileEntry& entry = entries[ahead.next];
        if (entry.size < 0 || static_cast<std::uint64_t>(entry.size) >= v_.chunkSize) {
            // A clip waits for its turn, and so do the files after it.
            if (ahead.next > ahead.current) break;
            continue;
        }
        if (cardGivenUp(entry)) continue;
        RehashesAhead::File file;
        file.index = ahead.next;
        for (const auto& c : v_.contexts) {
            if (!c->answering() || !c->isPrepared() || !c->alreadyDone().contains(entry.relPath)) continue;
            startRehashCopy(file.copies[c.get()], c, entry.relPath, v_.model, v_.cancel, v_.chunkSize, buffers_);
        }
        if (file.copies.empty()) continue;
        startRehashOnTheCard(file.source, cardOf(entry), entry.fullPath, v_.model, v_.cancel, v_.chunkSize, v_.io,
                             buffers_);
        ahead.files.push_back(std::move(file));
    }
}

std::shared_ptr<DestinationContext> JobWorker::ownerOf(const DestinationContext& context) const {
    for (const auto& c : v_.contexts)
        if (c.get() == &context) return c;
    return nullptr;
}

// Hashes the source and each existing copy again: a copy equal to the source (and to what the
// checkpoint expects) is recorded as verified; any other joins the copy list, its reason in the
// activity and structured logs, with the cause where a file could not be hashed.
bool JobWorker::revalidateExisting(const FileEntry& entry, FileTargets& targets, RehashesAhead* ahead) {
    auto& log = StructuredLog::shared();
    if (targets.verify.empty()) return true;
    // The source and every copy are read at once, each on its own disk: the source once. What was
    // started ahead for this file serves it.
    for (auto& [c, cls] : targets.verify) c->onActivity("Verificare fisier existent: " + entry.relPath + "…");
    RehashesAhead::File* started = ahead ? ahead->forCurrent() : nullptr;
    StartedRehash source;
    if (started) {
        source = std::move(started->source);
    } else {
        startRehashOnTheCard(source, cardOf(entry), entry.fullPath, v_.model, v_.cancel, v_.chunkSize, v_.io, buffers_);
    }
    std::vector<StartedRehash> copies(targets.verify.size());
    for (std::size_t i = 0; i < targets.verify.size(); ++i) {
        if (started) {
            if (const auto it = started->copies.find(targets.verify[i].first); it != started->copies.end()) {
                copies[i] = std::move(it->second);
                started->copies.erase(it);
                continue;
            }
        }
        startRehashCopy(copies[i], ownerOf(*targets.verify[i].first), entry.relPath, v_.model, v_.cancel, v_.chunkSize,
                        buffers_);
    }
    bool cancelled = false;
    // A disk given up while its re-hash ran leaves it behind: no hash, and why.
    const auto outcome = [&cancelled](StartedRehash& pending, bool& answered, const std::string& silence) {
        answered = !pending.ticket || pending.ticket->wait();
        if (answered && pending.hashed->cancelled) cancelled = true;
        return answered ? std::move(pending.hashed->result) : Rehash{std::nullopt, silence};
    };
    const std::shared_ptr<Disk>& card = cardOf(entry);
    bool answered = true;
    Rehash sourceRehash =
        outcome(source, answered,
                "Nu pot citi " + entry.fullPath + ": " +
                    (card && !card->reason().empty() ? card->reason() : std::string("cardul nu a răspuns")));
    // A card given up once the job was cancelled is the cancel's doing.
    if (!answered && v_.cancel->isCancelled()) cancelled = true;
    std::vector<Rehash> copyRehashes;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        const auto& watch = targets.verify[i].first->watch();
        copyRehashes.push_back(outcome(copies[i], answered, watch ? watch->reason() : std::string()));
    }
    if (cancelled) return false;
    // The date the copies' documents give the file: the source's as its re-hash opened it, as a
    // copy's reader takes it.
    if (const auto& opened = sourceRehash.sourceOpened)
        noteSourceDate(entry, opened->modificationSeconds, opened->modificationNanos);
    const std::optional<std::string> sourceHash = std::move(sourceRehash.hash);
    const std::string sourceError = std::move(sourceRehash.error);
    {
        for (std::size_t i = 0; i < targets.verify.size(); ++i) {
            auto& [c, cls] = targets.verify[i];
            const std::optional<std::string>& expected = cls.expectedSourceHash;
            const std::string destPath = destinationPath(*c, entry);
            const Rehash& copy = copyRehashes[i];
            std::string reason;
            std::string cause;
            if (!sourceHash || !RevalidationPolicy::isWellFormed(*sourceHash, v_.model)) {
                reason = "sursa nu a putut fi recitită";
                cause = sourceError;
            } else if (expected && *expected != *sourceHash) {
                // Same size and date, other bytes: the card no longer reads back what it gave. The
                // copy proven from it is the only good one, and nothing is copied over it.
                const bool copyProven = copy.hash && cls.proof && *copy.hash == cls.proof->destination;
                const std::string why =
                    copyProven   ? "sursa s-a schimbat de când a fost verificată (aceeași mărime și dată, alți octeți); "
                                   "copia verificată se păstrează"
                    : copy.hash ? "sursa s-a schimbat de când a fost verificată (aceeași mărime și dată, alți octeți), "
                                  "iar copia nu mai e cea verificată; nu se copiază peste ea"
                                : "sursa s-a schimbat de când a fost verificată (aceeași mărime și dată, alți octeți), "
                                  "iar copia verificată lipsește; octeții de acum nu se copiază în locul ei";
                c->recordSourceChangedSinceProof(entry, *sourceHash, copy.hash.value_or(""),
                                                 cls.proof.value_or(FileProof{*expected, "", "checksum"}), why);
                log.log(LogLevel::error, "resume", "resume.sourceChanged", why, c->jobID(),
                        c->logDest(), LogFields{{"path", destPath}});
                c->onActivity("Neconfirmat: " + entry.relPath + " — " + why + ".", ActivityKind::failure);
                postAdvance(entry, c->destRoot, false, false);
                continue;
            } else if (!copy.hash || *copy.hash != *sourceHash) {
                reason = "destinația diferă de sursă";
                cause = copy.error;
            } else {
                c->recordVerifiedExisting(entry, *sourceHash, *copy.hash);
                metadataConfirmed(entry, *c);
                postAdvance(entry, c->destRoot, true, false);
                continue;
            }
            LogFields fields{{"path", destPath}};
            if (!cause.empty()) fields["error"] = cause;
            log.log(LogLevel::info, "resume", "resume.recopy", reason, c->jobID(), c->logDest(),
                    std::move(fields));
            c->onActivity("Se recopiază " + entry.relPath + ": " + reason + ".");
            targets.copy.push_back(c);
        }
    }
    return !v_.cancel->isCancelled();
}

// The destinations of the copy list that can take a copy now; each other one records the file as
// failed, and one whose disk is gone is marked unavailable.
std::vector<DestinationContext*> JobWorker::availableForCopy(const FileEntry& entry,
                                                             const std::vector<DestinationContext*>& copyList,
                                                             bool isRetry) {
    std::vector<DestinationContext*> available;
    for (auto* c : copyList) {
        // A job folder a committer found gone since the look is looked at (and made) again.
        if (lookedReady_.contains(c) && c->answering() && !c->jobFolderFoundGone()) {
            available.push_back(c);
            continue;
        }
        const auto unavailable = readyForCopy(*c);
        if (!unavailable) {
            lookedReady_.insert(c);
            available.push_back(c);
            continue;
        }
        lookedReady_.erase(c);
        if (!settle()) return {};
        logUnavailable(*c, *unavailable);
        c->recordCopyOutcome(entry, "", FanOutDestOutcome::failure(TransferIssueError(unavailable->reason)), isRetry);
        postAdvance(entry, c->destRoot, false, isRetry);
    }
    return available;
}

// The destinations whose copy path stays inside their job folder; a path that would leave it
// (through a link) is refused and recorded as failed.
std::vector<DestinationContext*> JobWorker::insideTheirTargets(const FileEntry& entry,
                                                               const std::vector<DestinationContext*>& available,
                                                               bool isRetry, FoldersMade* foldersMade) {
    const auto slash = entry.relPath.rfind('/');
    const std::string relFolder = slash == std::string::npos ? std::string() : entry.relPath.substr(0, slash);
    std::vector<DestinationContext*> inside;
    for (auto* c : available) {
        const std::string destPath = destinationPath(*c, entry);
        bool escapes = false;
        if (foldersMade) {
            // Only folders inside the job folder are made, reached from it without following a
            // link; the job folder itself is held (made again when it went missing), so nothing
            // lands above it.
            DestinationContext::CopyFolder folder = c->copyFolder(relFolder);
            escapes = folder.link;
            if (!folder.link && !folder.notAnswering) {
                foldersMade->insert_or_assign(c, std::move(folder));
                inside.push_back(c);
                continue;
            }
        } else if (c->isInsideTarget(destPath)) {
            inside.push_back(c);
            continue;
        }
        if (!settle()) return {};
        if (!escapes && !c->answering()) {
            // Given up while the path was looked at: it fails as every later file there does.
            c->recordCopyOutcome(entry, "", FanOutDestOutcome::failure(TransferIssueError(c->watch()->reason())),
                                 isRetry);
            postAdvance(entry, c->destRoot, false, isRetry);
            continue;
        }
        c->recordCopyOutcome(entry, "",
                             FanOutDestOutcome::failure(TransferIssueError(
                                 "Calea ar ieși din folderul destinației (link simbolic): " + destPath)),
                             isRetry);
        StructuredLog::shared().log(LogLevel::error, "copy", "destination.pathEscape",
                                    "Scriere refuzată în afara țintei", c->jobID(), c->logDest(),
                                    LogFields{{"path", destPath}});
        postAdvance(entry, c->destRoot, false, isRetry);
    }
    return inside;
}

std::vector<DestinationContext*> JobWorker::withTheirFolders(const FileEntry& entry,
                                                             const std::vector<DestinationContext*>& inside,
                                                             bool isRetry, const FoldersMade& foldersMade) {
    std::vector<DestinationContext*> ready;
    for (auto* c : inside) {
        const auto made = foldersMade.find(c);
        if (made != foldersMade.end() && made->second.folder) {
            ready.push_back(c);
            continue;
        }
        const Error error = made != foldersMade.end() && made->second.error
                                ? *made->second.error
                                : Error(TransferIssueError(c->watch()->reason()));
        if (!settle()) return {};
        StructuredLog::shared().log(LogLevel::error, "copy", "file.failed", "Scriere sau finalizare eșuată", c->jobID(),
                                    c->logDest(),
                                    LogFields{{"path", destinationPath(*c, entry)}, {"retry", isRetry ? "true" : "false"}},
                                    error);
        c->onActivity("Neconfirmat: " + entry.relPath + " — " + error.description(), ActivityKind::failure);
        c->recordCopyOutcome(entry, "", FanOutDestOutcome::failure(error), isRetry);
        postAdvance(entry, c->destRoot, false, isRetry);
    }
    return ready;
}

void JobWorker::launchCopy(const FileEntry& entry, const std::vector<DestinationContext*>& inside, bool isRetry,
                           const FoldersMade& folders) {
    auto file = std::make_unique<FilesInFlight::File>();
    for (auto* c : inside) file->paths.push_back(destinationPath(*c, entry));
    file->entry = entry;
    file->inside = inside;
    file->isRetry = isRetry;
    std::vector<std::shared_ptr<Disk>> watches;
    // A call of a destination left behind holds its context, and with it the job folder's hold,
    // until it returns: no later job takes the folder while a late call may still come.
    std::vector<std::shared_ptr<const void>> holds;
    // The folders held for the pass that the copies are created, moved into place and flushed in.
    std::vector<std::shared_ptr<const HeldFolder>> heldFolders;
    for (auto* c : inside) {
        watches.push_back(c->watch());
        holds.push_back(ownerOf(*c));
        const auto folder = folders.find(c);
        heldFolders.push_back(folder != folders.end() ? folder->second.folder : nullptr);
    }
    file->card = cardOf(entry);
    file->copier = std::make_shared<FanOutCopier>(
        entry.fullPath, file->paths, v_.chunkSize, copierRingDepth, v_.model, v_.cancel, v_.pause, entry.size,
        v_.readBack, v_.io, std::move(watches), file->card, std::move(holds), std::move(heldFolders), buffers_);
    inFlight_->launch(std::move(file));
}

void JobWorker::logUnavailable(const DestinationContext& c, const Unavailable& unavailable) {
    if (unavailable.notAnswering) return;
    auto& log = StructuredLog::shared();
    if (unavailable.diskGone) {
        log.log(LogLevel::error, "destination", "destination.unavailable", "Destinația nu mai e disponibilă", c.jobID(),
                c.logDest(), LogFields{{"path", c.destRoot}});
        v_.post([dest = c.destRoot](OffloadRunner& r) { r.markDestination(dest, false); });
    } else {
        log.log(LogLevel::error, "destination", "destination.jobFolderRefused", unavailable.reason, c.jobID(),
                c.logDest(), LogFields{{"path", c.targetRoot}});
    }
}

namespace {

// A pending copy that must not be moved into place: its temporary goes, and it fails for `reason`.
// A disk that stopped answering keeps its temporary (a later run clears it).
void refuseCopy(FanOutPrepared& prepared, const std::string& destination, const std::string& reason,
                bool removeTemporary, const FanOutIO& io) {
    FanOutPrepared alone;
    for (auto it = prepared.pending.begin(); it != prepared.pending.end(); ++it) {
        if (it->destination != destination) continue;
        alone.pending.push_back(std::move(*it));
        prepared.pending.erase(it);
        break;
    }
    if (removeTemporary) FanOutCopier::discard(alone, io);
    prepared.result.outcomes.insert_or_assign(destination, FanOutDestOutcome::failure(TransferIssueError(reason)));
}

}  // namespace

bool JobWorker::makeRoom(std::int64_t size) {
    for (;;) {
        // Taken before the head is looked at, so that a file prepared meanwhile ends the wait below.
        const std::uint64_t prepared = inFlight_->preparedSoFar();
        // What is ready at the head is settled first, so copies count as soon as their turn comes
        // and not only when room runs out; a group's move into place runs while more files start.
        if (inFlight_->committing()) {
            if (inFlight_->commitEnded()) {
                recordCommitted();
                continue;
            }
        } else if (inFlight_->headIsPrepared()) {
            if (!beginCommit(takeReadyGroup())) return false;
            continue;
        }
        if (inFlight_->admits(size)) return true;
        inFlight_->waitForProgress(prepared, [this] { return pauseToTell(); });
        // As in `settle`: a pause met while the files in flight are waited for is told and waited out.
        if (v_.pause->isPaused()) (void)waitWhilePaused();
    }
}

bool JobWorker::settle() {
    if (!inFlight_) return !cancelled_;
    for (;;) {
        if (inFlight_->committing()) recordCommitted();
        if (inFlight_->empty()) return true;
        if (!beginCommit(takeReadyGroup())) return false;
    }
}

std::vector<std::unique_ptr<FileInFlight>> JobWorker::takeReadyGroup() {
    // A pause holds the readers of the files in flight: the head is waited for a while at a time,
    // and a pause met meanwhile is told and waited out as between files.
    std::unique_ptr<FilesInFlight::File> head;
    while (!(head = inFlight_->takeHead(true, [this] { return pauseToTell(); }))) {
        if (v_.pause->isPaused()) (void)waitWhilePaused();
    }
    std::vector<std::unique_ptr<FilesInFlight::File>> group;
    group.push_back(std::move(head));
    while (auto next = inFlight_->takeHead(false)) group.push_back(std::move(next));
    return group;
}

bool JobWorker::beginCommit(std::vector<std::unique_ptr<FileInFlight>> group) {
    // A pause holds the copies in flight before they are moved into place.
    bool cancelled = !waitWhilePaused();
    for (const auto& file : group) {
        if (!file->error) continue;
        try {
            std::rethrow_exception(file->error);
        } catch (const OffloadCancelled&) {
            cancelled = true;
        } catch (...) {
        }
    }
    if (cancelled) {
        // Nothing is moved into place after a cancel: every copy still pending is removed, also
        // those of the files still in flight (they stop at the cancel).
        for (auto& file : group)
            if (file->prepared) FanOutCopier::discard(*file->prepared, v_.io);
        while (auto rest = inFlight_->takeHead())
            if (rest->prepared) FanOutCopier::discard(*rest->prepared, v_.io);
        cancelled_ = true;
        return false;
    }

    // Each destination of the group is looked at as before a file, in the job's order. A job
    // folder that went while the group was written is made again, so that what was recorded in it
    // counts as failed (and the retry pass copies it again), and the group's copies into the
    // folder that went fail at their move. A destination whose disk went takes none. A look that
    // found the destination as it was also serves the files launched after the group; any other
    // destination is looked at again before its next file.
    lookedReady_.clear();
    for (const auto& context : v_.contexts) {
        DestinationContext* c = context.get();
        const auto inGroup = [c](const auto& file) {
            return std::find(file->inside.begin(), file->inside.end(), c) != file->inside.end();
        };
        if (std::none_of(group.begin(), group.end(), inGroup)) continue;
        bool asItWas = false;
        const auto unavailable = readyForCopy(*c, &asItWas);
        if (!unavailable) {
            if (asItWas) lookedReady_.insert(c);
            continue;
        }
        logUnavailable(*c, *unavailable);
        for (auto& file : group) {
            if (!file->prepared) continue;
            for (std::size_t i = 0; i < file->inside.size(); ++i) {
                if (file->inside[i] == c)
                    refuseCopy(*file->prepared, file->paths[i], unavailable->reason, !unavailable->notAnswering, v_.io);
            }
        }
    }
    // A copy may replace at its final name only the file's own earlier copy, as recorded here.
    for (auto& file : group) {
        if (!file->prepared) continue;
        for (auto& pending : file->prepared->pending) {
            for (std::size_t i = 0; i < file->inside.size(); ++i)
                if (file->paths[i] == pending.destination)
                    pending.replaces = file->inside[i]->ownEarlierCopy(file->entry.relPath);
        }
    }
    // The group's copies are moved into place and their folders flushed before any counts
    // (`recordCommitted`, once the move has ended).
    std::vector<FanOutPrepared*> ready;
    for (auto& file : group)
        if (file->prepared) ready.push_back(&*file->prepared);
    // Each destination's copies are moved and flushed by a committer of its own.
    std::vector<std::string> roots;
    for (const auto& c : v_.contexts) roots.push_back(c->targetRoot);
    inFlight_->beginCommit(std::move(group), ready, v_.io, roots);
    return true;
}

void JobWorker::recordCommitted() {
    recordGroup();
    failCopiesInFoldersGone(false);
}

void JobWorker::failCopiesInFoldersGone(bool lookAgain) {
    for (const auto& c : v_.contexts) {
        if (!c->answering()) continue;
        if (lookAgain) c->lookAgainAtFolders();
        const int gone = c->failCopiesInFoldersGone(retryPass_);
        if (gone == 0) continue;
        c->onActivity("Un folder din folderul jobului a fost mutat sau înlocuit: " + c->targetRoot + " — " +
                          std::to_string(gone) +
                          " fișier(e) copiate în el nu mai sunt la calea lor și se trec ca eșuate" +
                          (v_.retryFailedFiles && !retryPass_ ? " (se copiază din nou la reîncercare)." : "."),
                      ActivityKind::failure);
        StructuredLog::shared().log(LogLevel::warning, "destination", "destination.folderGone",
                                    "Un folder al jobului a fost mutat sau înlocuit", c->jobID(), c->logDest(),
                                    LogFields{{"path", c->targetRoot}, {"lost", std::to_string(gone)}});
    }
}

void JobWorker::recordGroup() {
    auto files = inFlight_->endCommit();
    // The group's copies count now, all at once: each destination writes the group's CSV rows,
    // MHL entries and checkpoint save together, and the runner takes the group's lines (still one
    // a file and destination, in their order) and progress in one post.
    struct Group {
        JobWorker& worker;
        explicit Group(JobWorker& w) : worker(w) {
            worker.groupChanges_.emplace();
            const ActivitySink lines = [&w](const std::string& line, ActivityKind kind) {
                w.post([line, kind](OffloadRunner& r) { r.logActivity(line, kind); });
            };
            for (const auto& c : worker.v_.contexts) c->beginGroup(lines);
        }
        ~Group() {
            for (const auto& c : worker.v_.contexts) c->endGroup();
            auto changes = std::move(*worker.groupChanges_);
            worker.groupChanges_.reset();
            if (!changes.empty())
                worker.v_.post([changes = std::move(changes)](OffloadRunner& r) { r.applyTogether(changes); });
        }
    } group(*this);
    for (auto& file : files) {
        for (auto* c : file->inside) {
            // One line per destination: each says which one.
            activity(*c,
                     "Copiere: " + file->entry.relPath + " (" + byteCountText(file->entry.size) + ") → " + c->destRoot);
        }
        if (file->prepared) {
            // A file the first pass could not read, read whole by the retry, was read after all.
            if (file->isRetry && file->prepared->result.bytesRead >= file->entry.size) {
                if (const auto told = toldNotRead_.find(file->entry.relPath); told != toldNotRead_.end()) {
                    post([bytes = told->second](OffloadRunner& r) { r.countNotRead(-bytes); });
                    toldNotRead_.erase(told);
                }
            }
            if (const auto& modified = file->prepared->result.sourceModified)
                noteSourceDate(file->entry, modified->first, modified->second);
            for (std::size_t i = 0; i < file->inside.size(); ++i) {
                recordCopy(file->entry, *file->inside[i], file->paths[i], file->prepared->result, file->isRetry);
            }
        } else {
            try {
                std::rethrow_exception(file->error);
            } catch (const std::exception& error) {
                recordSourceReadFailure(file->entry, file->inside, error, file->isRetry);
            }
        }
        metadataEntryDone(file->entry);
    }
}

void JobWorker::recordCopy(const FileEntry& entry, DestinationContext& c, const std::string& destPath,
                           const FanOutResult& result, bool isRetry) {
    auto& log = StructuredLog::shared();
    const char* retryText = isRetry ? "true" : "false";
    auto found = result.outcomes.find(destPath);
    const FanOutDestOutcome outcome =
        found != result.outcomes.end()
            ? found->second
            : FanOutDestOutcome::failure(TransferIssueError("Fără rezultat de la motorul de copiere"));
    if (const auto moved = result.movedIntoPlace.find(destPath); moved != result.movedIntoPlace.end())
        c.noteMovedIntoPlace(entry.relPath, moved->second);
    c.recordCopyOutcome(entry, result.sourceHash, outcome, isRetry);
    if (auto d = result.durability.find(destPath); d != result.durability.end()) {
        c.noteDurability(d->second);
    }
    if (outcome.isSuccess()) {
        log.log(LogLevel::debug, "copy", "file.confirmed", "Fișier confirmat", c.jobID(), c.logDest(),
                LogFields{{"path", destPath}, {"bytes", std::to_string(entry.size)}});
        // Only here is a copy verified: renamed into place and its folder flushed.
        metadataConfirmed(entry, c);
    } else if (outcome.isMismatch()) {
        log.log(LogLevel::warning, "copy", "file.mismatch", outcome.reason(), c.jobID(), c.logDest(),
                LogFields{{"path", destPath}, {"retry", retryText}});
        activity(c, "Neconfirmat: " + entry.relPath + " — " + outcome.reason(), ActivityKind::failure);
    } else {
        log.log(LogLevel::error, "copy", "file.failed", "Scriere sau finalizare eșuată", c.jobID(),
                c.logDest(), LogFields{{"path", destPath}, {"retry", retryText}}, outcome.error());
        activity(c, "Neconfirmat: " + entry.relPath + " — " + outcome.error().description(), ActivityKind::failure);
    }
    postAdvance(entry, c.destRoot, outcome.isSuccess(), isRetry);
}

// Nothing was written anywhere: one line for the file, not one per destination.
void JobWorker::recordSourceReadFailure(const FileEntry& entry, const std::vector<DestinationContext*>& inside,
                                        const std::exception& error, bool isRetry) {
    post([line = "Citirea sursei a eșuat: " + entry.relPath + " — " + describe(error)](OffloadRunner& r) {
        r.logActivity(line);
    });
    StructuredLog::shared().log(LogLevel::error, "copy", "source.readFailed", "Citirea sursei a eșuat", v_.jobID,
                                std::nullopt,
                                LogFields{{"path", entry.fullPath},
                                          {"retry", isRetry ? "true" : "false"},
                                          {"error", describe(error)}});
    // The retry pass counts apart from the first; only the first pass's bytes are told as not read.
    if (!isRetry && !inside.empty()) {
        const std::int64_t bytes = entry.size * static_cast<std::int64_t>(inside.size());
        toldNotRead_[entry.relPath] += bytes;
        post([bytes](OffloadRunner& r) { r.countNotRead(bytes); });
    }
    for (auto* c : inside) {
        c->recordSourceReadFailure(entry, error, isRetry);
        postAdvance(entry, c->destRoot, false, isRetry);
    }
}

void JobWorker::watchCards() {
    for (const std::string& source : v_.sources) {
        std::string root = source;
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        cards_.push_back({root, std::make_shared<Disk>()});
    }
    // A file under none of the sources (none should be) is read as work of a card of its own.
    cards_.push_back({"", std::make_shared<Disk>()});
}

const std::shared_ptr<Disk>& JobWorker::cardOf(const FileEntry& entry) const {
    const std::string& path = entry.fullPath;
    for (const Card& card : cards_) {
        if (card.root.empty()) continue;
        if (path == card.root ||
            (path.size() > card.root.size() && path.compare(0, card.root.size(), card.root) == 0 &&
             (path[card.root.size()] == '/' || card.root == "/")))
            return card.watch;
    }
    return cards_.back().watch;
}

void JobWorker::noteSourceDate(const FileEntry& entry, std::int64_t seconds, std::int64_t nanos) {
    timespec when{};
    when.tv_sec = static_cast<time_t>(seconds);
    when.tv_nsec = static_cast<long>(nanos);
    *sourceDate_ = {entry.fullPath, passes_, MHLWriter::fileDate(when)};
}

void JobWorker::lookAtSourceDatesOnTheirCards() {
    // One look a file and pass, shared by its destinations (they record it one after the other
    // on this thread): the date its reader took, or else a look made as work of its card (a card
    // that stops answering leaves the date out).
    const DestinationContext::SourceDateLook look = [this, last = sourceDate_](const FileEntry& entry) {
        if (last->path == entry.fullPath && last->pass == passes_) return last->date;
        auto found = std::make_shared<std::optional<std::chrono::sys_seconds>>();
        const auto read = [found, path = entry.fullPath] {
            if (struct stat st {}; ::stat(path.c_str(), &st) == 0) *found = MHLWriter::fileDate(st.st_mtim);
        };
        bool answered = true;
        if (cards_.empty()) {
            read();
        } else {
            answered = Disk::runWatched(cardOf(entry), read);
        }
        *last = {entry.fullPath, passes_, answered ? *found : std::nullopt};
        return last->date;
    };
    for (auto& c : v_.contexts) c->setSourceDateLook(look);
}

bool JobWorker::cardGivenUp(const FileEntry& entry) const { return !cards_.empty() && cardOf(entry)->givenUp(); }

void JobWorker::giveUpSilentCards(bool cancelled, std::chrono::milliseconds bound) const {
    const auto now = Disk::Clock::now();
    for (const Card& card : cards_) {
        if (card.watch->givenUp() || !card.watch->silentFor(bound, now)) continue;
        const std::string shown = card.root.empty() ? std::string("sursa") : card.root;
        const std::string reason = cancelled ? "Cardul nu a răspuns după anulare: " + shown
                                             : "Cardul nu a răspuns timp de " + silenceText(bound) + ": " + shown;
        card.watch->giveUp(reason);
        StructuredLog::shared().log(LogLevel::error, "source", "source.notAnswering", reason, v_.jobID, std::nullopt,
                                    LogFields{{"path", shown}, {"afterCancel", cancelled ? "true" : "false"}});
        v_.post(
            [line = reason + (cancelled ? " — se încheie fără el." : " — fișierele lui necitite se trec ca eșuate."),
             source = card.root](OffloadRunner& r) {
                r.logActivity(line);
                if (!source.empty()) r.markSourceGivenUp(source);
            });
    }
}

bool JobWorker::failFileOfSilentCard(const FileEntry& entry, FileTargets& targets, bool isRetry) {
    // An existing copy cannot be checked against a source that cannot be read: it is wanted again.
    for (auto& [c, cls] : targets.verify) targets.copy.push_back(c);
    targets.verify.clear();
    const auto available = availableForCopy(entry, targets.copy, isRetry);
    if (cancelled_) return false;
    const auto inside = insideTheirTargets(entry, available, isRetry);
    if (cancelled_) return false;
    return recordFileNotRead(entry, inside, isRetry);
}

bool JobWorker::recordFileNotRead(const FileEntry& entry, const std::vector<DestinationContext*>& inside,
                                  bool isRetry) {
    // After the files before it, as its read would have been.
    if (!settle()) return false;
    const std::string reason = cardOf(entry)->reason();
    recordSourceReadFailure(entry, inside,
                            TransferIssueError("Nu pot citi " + entry.fullPath + ": " +
                                               (reason.empty() ? std::string("cardul nu a răspuns") : reason)),
                            isRetry);
    metadataEntryDone(entry);
    return true;
}

}  // namespace tallyport
