#pragma once

#include "Tallyport/core/FileEntry.h"
#include "Tallyport/core/JobDestination.h"
#include "Tallyport/media/MetadataHelper.h"
#include "Tallyport/media/MetadataResult.h"
#include "Tallyport/media/MetadataSummary.h"
#include "platform/SerialQueue.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tallyport {

// Runs metadata extraction beside one job. The job's worker tells it which copies are verified
// on which destination and when each listed file has been handled; once every member of a clip
// has been handled, the clip is queued for extraction on the destinations where all its members
// are verified, and the coordinator's own queue runs the extractor for one clip at a time while
// the copy goes on. `finish` waits for the queue, summarises the verdicts and writes each
// destination's metadata report (and, when asked, its Resolve CSV). Extraction never changes a
// copy's outcome.
//
// Everything that reaches a destination's disk is work of that disk (`JobDestination::onDisk`):
// the look at its job folder, each extractor run on its copy (one run per destination, so that a
// disk that stops answering holds its own run only), its report and its CSV. A disk given up is
// handed nothing more; a run or a report left waiting on it has its child ended and is not waited
// for, so neither the queue nor `finish` waits on a silent disk longer than the disk's own rule.
//
// Concurrency: `confirmed`, `entryDone` and `finish` come from the worker's thread, `cancel` from
// any thread; extraction runs on `queue_` only, and so do `onLine` and `onProgress`, which must
// return at once. The bookkeeping below `lock_` is guarded by it; it is never held while the
// extractor runs, while work is queued or while the receivers are called. `cancel` takes `lock_`
// and then the slot's lock, never both at once. Everything else is constant after `create`.
class MetadataCoordinator : public std::enable_shared_from_this<MetadataCoordinator> {
public:
    using Receiver = std::function<void(const std::string&)>;

    // The error of a clip whose extraction the job's cancel ended; its verdict stays `failed`.
    static constexpr const char* stoppedByCancelError = "Extragere oprită: transferul a fost anulat";

    // `relPaths`: every listed file in listing order; `destinations` in job order (distinct roots).
    static std::shared_ptr<MetadataCoordinator> create(const std::vector<std::string>& relPaths,
                                                       std::vector<JobDestination> destinations,
                                                       MetadataHelper helper, bool wantCSV, std::string jobID,
                                                       Receiver onLine, Receiver onProgress);
    ~MetadataCoordinator();
    MetadataCoordinator(const MetadataCoordinator&) = delete;
    MetadataCoordinator& operator=(const MetadataCoordinator&) = delete;

    // The entry's copy on `destRoot` is verified (renamed into place, its folder flushed).
    void confirmed(const FileEntry& entry, const std::string& destRoot);
    // The entry has been handled on every destination, whatever the outcome. May queue the
    // extraction of the clips it completes; never waits for one.
    void entryDone(const FileEntry& entry);
    // Waits for the queued extractions, then summarises and writes the reports, which list every
    // clip (after a cancel, those never tried as "notAttempted"). Called once.
    MetadataSummary finish();
    // No further extraction starts; the running extractor is ended.
    void cancel();

private:
    MetadataCoordinator(const std::vector<std::string>& relPaths, std::vector<JobDestination> destinations,
                        MetadataHelper helper, bool wantCSV, std::string jobID, Receiver onLine,
                        Receiver onProgress);

    void evaluate(const std::string& clip);
    void extract(const std::string& clip, const std::vector<std::string>& targets,
                 const std::vector<std::string>& allVerified);
    // A copy's sidecar not written because a foreign file holds its name: told.
    void refusedForeign(const std::string& copy);
    // A copy's sidecar the extractor could not write, with its own error: told and logged.
    void sidecarNotWritten(const std::pair<std::string, std::string>& copy, const std::string& error);
    // One run's result from the extractor's objects; `copies` pairs each copy sent with its root.
    MetadataClipResult readObjects(MetadataClipResult result, const std::vector<nlohmann::json>& objects,
                                   const std::vector<std::pair<std::string, std::string>>& copies);

    const MetadataHelper helper_;
    const std::map<std::string, JobDestination> destinations_;  // by root
    const std::vector<std::string> order_;                      // the roots in job order
    const std::map<std::string, std::vector<std::string>> units_;
    const std::map<std::string, std::vector<std::string>> memberToClips_;
    const std::set<std::string> relPathSet_;  // every listed path's `unicode::nameKey`
    const bool wantCSV_;
    const std::string jobID_;
    const Receiver onLine_;
    const Receiver onProgress_;

    std::mutex lock_;
    std::set<std::string> done_;
    std::map<std::string, std::set<std::string>> confirmedOn_;
    std::map<std::string, std::set<std::string>> queuedTargets_;
    std::map<std::string, MetadataClipResult> results_;
    std::set<std::string> stoppedByCancel_;  // clips whose only run the cancel ended
    int processed_ = 0;
    bool cancelled_ = false;
    bool exiftoolMissing_ = false;
    std::optional<std::string> firstSidecarError_;

    // The slot of the extractor run going on, if any (behind `lock_`): a cancel closes it, so that
    // its child is ended and no later one starts there; likewise the "resolve-csv" run of `finish`
    // (after a cancel none starts, and each report names its CSV as not written). Each run has a
    // slot of its own, shared with the disk's work that runs it, which may be left behind.
    std::shared_ptr<MetadataHelper::Slot> runningExtract_;
    std::shared_ptr<MetadataHelper::Slot> runningCSV_;
    // Last, so that it goes first: its thread may still be finishing a task that uses the rest.
    platform::SerialQueue queue_{"tp.metadata"};
};

}  // namespace tallyport
