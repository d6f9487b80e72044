#pragma once

#include "Tallyport/core/Error.h"
#include "Tallyport/core/FileEntry.h"
#include "Tallyport/core/ProductionMeta.h"
#include "Tallyport/core/Activity.h"
#include "Tallyport/core/ReportRow.h"
#include "Tallyport/core/VerificationModel.h"
#include "Tallyport/disk/Disk.h"
#include "Tallyport/engine/copy/Durability.h"
#include "Tallyport/engine/copy/FanOutCopier.h"
#include "Tallyport/engine/copy/HeldFolders.h"
#include "Tallyport/engine/destination/Checkpoint.h"
#include "Tallyport/engine/destination/DestinationResult.h"
#include "Tallyport/engine/destination/JobFolder.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/records/CSVReport.h"
#include "Tallyport/records/DeliveryReport.h"
#include "Tallyport/records/MHLWriter.h"
#include "platform/Clock.h"
#include "platform/Fd.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallyport {

class CloudUploadQueue;
class MediaLineProbes;

// One destination's whole bookkeeping for one job: its job folder, counters, per-file states for
// the resume checkpoint, the CSV, the MHL writer, the rows kept for the delivery report and its
// cloud upload queue. The state changes only through the operations below, which keep the
// counters, the per-file states, the rows, the CSV, the MHL and the checkpoint in step.
//
// Confined to the job worker's thread: only that thread prepares, records into and finalises a
// context (the job start hands it the folder hold before the worker begins). Other threads (the
// metadata coordinator's queue) read only the constant fields (`destRoot`, `folderName`,
// `targetRoot`), so the class holds no lock. Every call on the destination's disk is made as work
// of that disk (`onDisk`) on a thread of its own that the worker waits for only while the disk
// answers: a call left behind holds the context (and so its folder hold) until it returns, and
// the worker no longer touches the documents it was writing.
class DestinationContext : public std::enable_shared_from_this<DestinationContext> {
public:
    // The records sent to the destination's disk and not written yet, and the activity lines its
    // pieces said, which only the worker tells. Shared with those pieces; every field behind `mutex`.
    struct DiskRecords {
        std::mutex mutex;
        std::condition_variable idle;
        std::vector<std::function<void()>> writes;
        bool writing = false;       // a piece of the disk writes them, or works on the documents
        bool writerComing = false;  // a piece to write them was started and has not begun
        std::vector<std::pair<std::string, ActivityKind>> lines;
    };

    using Date = std::chrono::system_clock::time_point;
    using ActivityCallback = ActivitySink;
    using PermissionErrorCallback = std::function<void(const std::string& path)>;

    // What to do with a file on this destination.
    struct Classification {
        enum class Kind { verifyExisting, copy };
        Kind kind = Kind::copy;
        // verifyExisting only: the source hash a trusted checkpoint entry recorded, which the
        // fresh source hash must also equal.
        std::optional<std::string> expectedSourceHash;
        // verifyExisting only: that entry's whole proof, which stays the copy's proof when the
        // source no longer gives the bytes it proved.
        std::optional<FileProof> proof;

        static Classification copy() { return {}; }
        static Classification verifyExisting(std::optional<std::string> expectedSourceHash,
                                             std::optional<FileProof> proof = std::nullopt) {
            return {Kind::verifyExisting, std::move(expectedSourceHash), std::move(proof)};
        }
        bool operator==(const Classification&) const = default;
    };

    // The destination's counters so far.
    struct Counts {
        int ok = 0;
        int skipped = 0;
        int failed = 0;
        int recovered = 0;  // failed on the first pass, copied on the retry pass
        std::int64_t bytesConfirmed = 0;
        bool operator==(const Counts&) const = default;
    };

    static constexpr const char* stateOK = "ok";
    static constexpr const char* stateSkipped = "sarit";
    static constexpr const char* stateFailed = "fail";
    static constexpr std::size_t pdfSampleLimit = 500;

    DestinationContext(std::string destRoot, std::string folderName, VerificationModel verificationModel,
                       bool generateMHL, ProductionMeta meta, std::optional<std::string> sourceRoot,
                       SourceIdentity sourceIdentity, std::shared_ptr<CloudUploadQueue> cloudUploadQueue,
                       Date startedAt, ActivityCallback onActivity, PermissionErrorCallback onPermissionError);
    ~DestinationContext();
    DestinationContext(const DestinationContext&) = delete;
    DestinationContext& operator=(const DestinationContext&) = delete;

    // --- the job folder's hold --------------------------------------------------------------
    // Takes `lock` as this job's hold on the job folder, in place of any earlier one. A resumed
    // job's start gives the checkpoint it read in the folder while holding it; `prepare` then
    // judges that rather than reading the file again. A later hold (the folder made again)
    // comes without one, so what was read in a folder never outlives its hold.
    void holdFolder(JobFolderLock lock, std::optional<CheckpointStore::Read> checkpointAsRead = std::nullopt);
    // Lets go of the job folder (it could not be held again).
    void dropFolderHold();
    const std::optional<JobFolderLock>& folderLock() const { return folderLock_; }
    // The held job folder's descriptor, which the documents are written in; none without a hold.
    std::shared_ptr<const platform::UniqueFd> heldFolder() const { return heldFolderFd_; }
    // A hold whose folder is still at `targetRoot` (not removed, moved or replaced).
    bool holdsFolderInPlace() const;

    // --- preparation and CSV --------------------------------------------------------------
    // What the job worker fills in before it prepares the destination.
    void beginJob(std::string jobID, int copyCount, std::string verificationDescription);
    // The names the listed files take at the top of the job folder (a file's name, or the first
    // folder of its path): the job's documents take none of them, nor a name equal to one under
    // `unicode::nameKey`, which a disk that ignores case takes as that name.
    void setListedTopNames(const std::set<std::string>& names);
    // The language of the destination's HTML and PDF reports, which the job fixes at its start (a
    // context made otherwise speaks the interface's language of the moment it was made).
    void setReportLanguage(AppLanguage language);
    AppLanguage reportLanguage() const { return reportLanguage_; }
    // Job folder, CSV, MHL writer and, when resuming, the checkpoint. Never fails. A destination
    // that is not there is left unprepared (`destRootDevice` stays empty); it may be prepared
    // later, when it appears, and then its CSV starts with the rows recorded meanwhile.
    void prepare(bool resume);
    // The job folder is held and the CSV, MHL writer and checkpoint were set up.
    bool isPrepared() const { return prepared_; }
    // Whether `destRoot`, found now on `device`, is still on the disk this job writes to. A
    // destination that was not there when the job began takes `device` as its disk from now on;
    // a later device that differs tells that the disk was unmounted and its mount point left
    // behind.
    bool acceptRootDevice(dev_t device);

    // --- per-file recording ---------------------------------------------------------------
    // How the modification date of a file's source is read for its MHL entry: by the job, as a
    // call of the card's own watch (nothing when the card does not answer); without one, here.
    using SourceDateLook = std::function<std::optional<std::chrono::sys_seconds>(const FileEntry& entry)>;
    void setSourceDateLook(SourceDateLook look) { sourceDateLook_ = std::move(look); }
    // What a look at a copy's name in its held folder found: the regular file there (its size and
    // which file it is), or nothing.
    struct LookAtName {
        struct Found {
            std::int64_t size = 0;
            CopyIdentity identity;
        };
        std::optional<Found> found;
    };
    // `lookedAhead`: the look at the copy's name a re-hash started ahead of the file's turn made as
    // it opened the copy, which then stands for the look `classify` would make (with its folder
    // held; nothing else writes at a name before its file's turn).
    Classification classify(const FileEntry& entry, bool allowSkipExisting, const LookAtName* lookedAhead = nullptr);
    void recordVerifiedExisting(const FileEntry& entry, const std::string& srcHash, const std::string& dstHash);
    void recordCopyOutcome(const FileEntry& entry, const std::string& sourceHash, const FanOutDestOutcome& outcome,
                           bool isRetry);
    void recordSourceReadFailure(const FileEntry& entry, const std::exception& error, bool isRetry);
    // A copy of `rel` this job moved to its final name (whatever came of it after).
    void noteMovedIntoPlace(const std::string& rel, CopyIdentity copy);
    // The file at `rel`'s final name that a new copy of it may replace: the copy this job moved
    // there, or else the earlier run's copy `classify` found there, unless that file is also what
    // another name of the job reached (a disk that ignores case gives two names one file). None:
    // the name must be free.
    std::optional<CopyIdentity> ownEarlierCopy(const std::string& rel) const;
    // On resume, the source hashes to other bytes than the checkpoint proved, its size and date
    // unchanged: what a card that no longer reads back what it gave looks like. The copy in the
    // job folder is left as it is, the file fails here (one failure row, `reason` as its error)
    // and is not retried, and the checkpoint keeps `proof`, so a later resume judges the copy
    // against the same proof again.
    void recordSourceChangedSinceProof(const FileEntry& entry, const std::string& sourceHash,
                                       const std::string& copyHash, const FileProof& proof,
                                       const std::string& reason);
    // A folder of a source that could not be listed: one failure row ("EROARE", the folder's
    // relative path and "/", size 0, "Nu pot citi " and `folderPath`) and one more failure. It is
    // never retried and never enters the checkpoint's files.
    void recordUnreadableFolder(const std::string& relPath, const std::string& folderPath);
    // Counts one recorded file and saves the checkpoint when due (always when `force`). A save
    // that is not forced is handed over, written by a piece of the destination's disk; a forced
    // one, and any still handed over before it, are on disk when this returns. In a group, a save that is not
    // forced waits for the group's end.
    void maybeCheckpoint(bool force);
    // A commit group's files are recorded between these two, once their copies count (moved into
    // place, their folders flushed). The group's CSV rows are then handed to the disk as one
    // write, its MHL entries as one more and its checkpoint save, when one is due, after them,
    // where a file recorded outside a group hands over its own. While the group is open the
    // context's activity lines go to `activity` when one is given (the job's collector of the
    // group's lines, so that they keep their place among the job's own). Groups do not nest.
    void beginGroup(ActivitySink activity = nullptr);
    void endGroup();
    // Waits until the checkpoint saves handed over are on disk, and tells of a failed one.
    void waitForCheckpointSaves();
    // Reports each kind of weakened durability once per destination.
    void noteDurability(const DestinationDurability& durability);
    // The job folder went (removed or moved away) during the job and was made again: the copies
    // recorded so far are not in it. They become failures of the first pass, so the retry pass
    // copies them again, and the CSV, MHL and checkpoint start afresh in the new folder. Returns
    // how many recorded copies that concerned.
    int startOverInRemadeFolder();
    // The destination's path is gone or now leads to another disk (its disk was unmounted, its
    // mount point removed or left bare, or another disk mounted there): the copies recorded so
    // far are not at their names.
    // They become failures of the first pass, as for a job folder that went; nothing is written
    // to the other disk. Returns how many recorded copies that concerned (none the second time).
    int failCopiesOnADiskGone();
    // Folders of the job folder found moved away or replaced since the last time this was asked
    // (by a committer's look before its moves, or by `lookAgainAtFolders`): the copies recorded in
    // them are not at their names any more. Each becomes a failure of the first pass, so that the
    // retry pass copies it again; its CSV row says so, its MHL entry is left out of the list and
    // the checkpoint is saved without it. Returns how many recorded copies that concerned; outside
    // a group.
    int failCopiesInFoldersGone(bool isRetry);
    // Looks, as work of the disk, whether each folder held for the copies is still where it was
    // reached (no call of the disk for a destination given up).
    void lookAgainAtFolders();
    // The job was cancelled: the destination ends as cancelled and its last checkpoint is not
    // marked completed.
    void markCancelled() { cancelled_ = true; }
    // Whether `path`, links resolved as far as it exists, lies in the job folder; false when the
    // disk was given up before it answered.
    bool isInsideTarget(const std::string& path) const;
    // The folder of the job folder that a copy at `relFolder` ("" for the job folder itself) is
    // written in: held open from an earlier file, or made and opened now as work of the disk, one
    // level at a time from the held job folder without following a link (`HeldFolders`). What is
    // held goes with the hold, and a pass begins with none (`letGoOfFolders`).
    struct CopyFolder {
        std::shared_ptr<const HeldFolder> folder;
        std::optional<Error> error;
        bool link = false;          // a level is a link: the copy would leave the job folder
        bool notAnswering = false;  // the disk was given up before it answered
    };
    CopyFolder copyFolder(const std::string& relFolder);
    // Where the existing copy at `relPath` is reached from, as `copyFolder` reaches its folder
    // (not made): the folder when held already, else what opens it from the held job folder. No
    // `folders`: the job folder is not held. Touches no disk; the caller holds the context while
    // it uses `jobFolder`.
    struct CopyInPlace {
        std::shared_ptr<HeldFolders> folders;
        std::shared_ptr<const HeldFolder> held;
        // The held job folder's descriptor, owned with the work that uses it.
        std::shared_ptr<const platform::UniqueFd> jobFolder;
        std::string relFolder;
        std::string name;
    };
    CopyInPlace copyInPlace(const std::string& relPath);
    // Removes the hidden temporary a failed copy of `relPath` left, when it is a regular file in
    // the copy's folder as `copyFolder` reaches it (a missing folder is not made); as work of the disk.
    void removeTemporary(const std::string& relPath);
    // A look at the folders held for the copies found the job folder gone (no call of the disk).
    bool jobFolderFoundGone() const { return heldFolders_ && heldFolders_->jobFolderFoundGone(); }
    // Closes what is held; kept while the disk does not answer (the context goes on a thread of
    // its own then).
    void letGoOfFolders() {
        if (answering()) heldFolders_.reset();
    }
    // How the destination's disk answers; the copies' writers bracket their calls with it.
    const std::shared_ptr<Disk>& watch() const { return watch_; }
    // False once the destination was given up (its disk stopped answering): from then on the
    // context records in memory only (no CSV row, MHL entry, checkpoint save, probe or document),
    // as any call on that disk may wait for ever.
    bool answering() const;

    // --- end of the job (the whole-job driver defines these) --------------------------------
    // Drains the uploads, saves the last checkpoint, closes the MHL and the CSV and writes the
    // HTML and PDF reports; each step's calls on the disk are bracketed by the watch. A context
    // given up writes nothing and gives `notAnsweringResult`.
    // Waits until the uploads of this destination's copies have ended (or the job's cancel ended
    // them); once per job. `finalize` begins with it where it was not done before.
    void drainUploads();
    DestinationResult finalize();
    // What is known of a destination given up: its counts, every document missing; or, given up
    // only once its copies were settled, its counts and the documents written before, the others
    // missing. Touches no disk, so the job can report it while a `finalize` left behind is stuck.
    DestinationResult notAnsweringResult() const;
    // For a context given up, once every call it left behind has returned, as it is let go: what
    // only its `finalize` would have closed (the MHL's part file) is removed while its name is
    // still the file it made.
    void undoWhatWasLeft();
    // The job's other destinations found on this one's disk; its documents say so.
    void setSameDiskDestinations(std::vector<std::string> others) { sameDiskDestinations_ = std::move(others); }
    // The job extracted metadata and this destination's metadata report could not be written:
    // `finalize` names it among the missing documents.
    void setMetadataReportMissing() { metadataReportMissing_ = true; }
    DeliveryReport deliveryReport(Date finishedAt, const std::optional<std::string>& mhlPath) const;
    // Probes the media line of every report row's copy of every context, side by side, so that
    // their documents are built without a probe of their own. Each copy is probed once: the ones
    // the contexts' probes have already are taken from them.
    static void probeReportRows(const std::vector<DestinationContext*>& contexts);
    // Where the copies of the report's rows are probed while the job runs, as each row is
    // recorded; the contexts of one job share one. Without it they are probed at the end.
    void probeMediaLinesWith(std::shared_ptr<MediaLineProbes> probes) { mediaLineProbes_ = std::move(probes); }
    // Where the report's rows are laid out for its PDF while the job runs, as each is recorded;
    // the contexts of one job share one.
    void layOutReportRowsWith(std::shared_ptr<ReportRowsAhead> ahead) { reportRowsAhead_ = std::move(ahead); }

    // --- what the job has recorded so far ---------------------------------------------------
    const std::string& jobID() const { return jobID_; }
    Counts counts() const { return counts_; }
    // Files that failed on the first pass and have not been copied since.
    const std::set<std::string>& failedRelPaths() const { return failedRelPaths_; }
    // Per relative path: its state ("ok", "sarit", "fail"), its file stamp and its proof, as the
    // checkpoint keeps them (decoded on each call).
    std::map<std::string, std::string> filesStatus() const;
    std::map<std::string, std::string> fileStamps() const;
    std::map<std::string, FileProof> fileProofs() const;
    // Files a trusted checkpoint lists as done that `classify` has not met yet.
    const std::set<std::string>& alreadyDone() const { return alreadyDone_; }
    // Why a resumed checkpoint was not trusted.
    const std::optional<std::string>& checkpointRejection() const { return checkpointRejection_; }
    // The rows kept for the delivery report: every failure and the first `pdfSampleLimit` others.
    const std::vector<ReportRow>& pdfSampleRows() const { return pdfSampleRows_; }
    const std::optional<std::string>& csvPath() const { return csv_.path(); }
    // The MHL being written; none without one.
    const MHLWriter* mhl() const { return mhl_.get(); }
    // The device of `destRoot` when it was prepared; none when it was not there.
    std::optional<dev_t> destRootDevice() const { return destRootDevice_; }

    // --- seams ------------------------------------------------------------------------------
    // The clock of the checkpoint cadence, the documents' names and the report's times; the
    // system clock by default. The job's duration is measured on its monotonic time from here.
    void setClock(const platform::Clock& clock) {
        clock_ = &clock;
        startedMonotonic_ = clock.monotonicNow();
    }
    // The calls of the checkpoint's saves; its flush calls also flush the CSV at the end.
    void setCheckpointIO(CheckpointStore::SaveIO io) { checkpointIO_ = std::move(io); }
    // Runs on the thread that writes a document or a record file of the job folder (the CSV, the
    // MHL and its part, a checkpoint save, the HTML, the PDF, the PDF's note), with the file's
    // name, after the look that the folder's path still leads to the folder held and before the
    // file is made or replaced.
    void setBeforeEachDocumentWrite(std::function<void(const std::string& name)> hook) {
        beforeDocumentWrite_ = std::move(hook);
    }
    const platform::Clock& clock() const { return *clock_; }

    // A failure that the same write cannot escape on the retry pass: a file too large for the
    // filesystem (EFBIG), a name or path it cannot hold (ENAMETOOLONG, EILSEQ, or EINVAL when the
    // copy is created). Such a file fails once and is not retried.
    static bool cannotSucceedOnRetry(const Error& error);
    // The model's name in the interface's language ("verif." and the model's case name).
    static std::string verificationText(VerificationModel model);
    static std::string verificationText(VerificationModel model, AppLanguage language);
    // "yyyy-MM-dd_HH-mm-ss" in local time, as the job folder's file names carry it.
    static std::string fileTimeStamp(Date date);
    // `base`, or the first of `base`-2, -3 … -999 under which no file with any of `extensions`
    // exists, nor has a key in `listedKeys` (the `unicode::nameKey`s of the names the listed files
    // take at the job folder's top, in any letter case or composition): an
    // earlier run's documents in the job folder (a resume in the same second, or after the clock
    // was set back) are never replaced, and a card file of that name, copied or still to come, never
    // gives its name to a document. None when all are taken.
    // `folder`: the open folder that `base`'s folder is, looked in by its descriptor (none: by path).
    static std::optional<std::string> freeDocumentBase(const std::string& base,
                                                       std::initializer_list<std::string_view> extensions,
                                                       const std::set<std::string>& listedKeys = {}, int folder = -1);

    // --- constant fields ----------------------------------------------------------------------
    const std::string destRoot;
    // The destination as the log names it (`destinationLogID` of its root), made once.
    const std::string& logDest() const { return logDest_; }
    const std::string folderName;
    const VerificationModel verificationModel;
    const bool generateMHL;
    const ProductionMeta meta;
    const std::optional<std::string> sourceRoot;
    const SourceIdentity sourceIdentity;
    const std::shared_ptr<CloudUploadQueue> cloudUploadQueue;
    const ActivityCallback onActivity;
    const PermissionErrorCallback onPermissionError;
    const std::string targetRoot;
    const Date startedAt;

private:
    std::atomic<bool> uploadsDrained_{false};  // `drainUploads` has run
    // Runs `work` as work of the destination's disk (`Disk::runWatched`), keeping the
    // context alive while it runs; false when the disk was given up first (or already). `asOneCall`:
    // the whole work is one call of the disk; otherwise each file call it makes through the platform
    // is one, so that a long piece of work that keeps answering is never taken for a silent one. A
    // context owned by no shared pointer has no thread to leave behind: its work runs here.
    bool onDisk(std::function<void()> work, bool asOneCall = true) const;
    // Hands over a write nothing waits for (a CSV row, an MHL entry, a temporary's removal, a
    // checkpoint save for the saver): written, in the order handed over, just before the next work
    // of the disk, so that a file's records do not each wait for the disk's thread. Dropped once
    // the disk is given up. `write` may touch the context's documents: it runs while the worker
    // waits for that next work (or left behind with it).
    void handOver(std::function<void()> write) const;
    // Moves what was handed over to the records the disk writes.
    void queueHandedOver() const;
    // Sends what was handed over to the disk now, written by a piece of its own that nothing
    // waits for (or by the piece already writing).
    void sendRecords() const;
    // On a thread of the disk: writes the records sent, then runs `work` (none: only the records),
    // as the one piece that touches the documents at a time; stops at a give-up.
    void onTheDisk(const std::function<void()>& work) const;
    // Tells the activity lines the disk's pieces said (on the worker's thread).
    void tellDiskLines() const;
    // Whether the job folder's path still leads to the folder held now (none held: never), for
    // the work of the disk to look at before each document or record it writes by that path.
    std::function<bool()> heldFolderCheck() const;
    // The held job folder's descriptor, which every document and record file is written in (a
    // copy of the hold's own, so that a write left behind outlives a hold taken again); none
    // without a hold.
    std::shared_ptr<const platform::UniqueFd> heldFolderFd_;
    std::function<void(const std::string& name)> beforeDocumentWrite_;
    // The folder check, followed by the seam before a document's write when the folder is in place.
    std::function<bool()> heldFolderCheckBefore(std::string name) const;
    // Every copy recorded so far (and every one an earlier run's checkpoint proved) becomes a
    // failure of the first pass; how many. `keepNames`: the copies this job moved into place may
    // still be replaced by a copy made again (their disk may come back with them).
    int failRecordedCopies(bool keepNames);
    // The result's destination, folder and counts, as both ends of `finalize` report them.
    DestinationResult countedResult() const;
    void openCSV();
    void openMHL();
    // Keeps a row for the CSV's next write.
    void writeCSV(const std::string& text);
    // Appends whole rows to the open CSV in one write; a call of the disk, made as its work.
    void appendCSV(std::span<const std::string> rows);
    // Hands the rows and MHL entries kept for writing over to the disk: the rows as one write,
    // the entries as another. Dropped once the disk is given up.
    void handOverRecords();
    // A row or an entry was kept: outside a group it is handed over at once, so that whatever is
    // handed over after it is written after it.
    void kept();
    // Saves the checkpoint when due (always when `force`); `maybeCheckpoint` has counted the files.
    void saveCheckpointIfDue(bool force);
    // Flushes the CSV to disk (as the MHL is) and closes it; a failure makes it incomplete.
    void closeCSV();
    // The first CSV trouble of this destination: an activity line and a warning record.
    void reportCSVProblem(bool created, const Error& error, const std::string& path);
    void logRow(const ReportRow& row);
    // The checkpoint of a resumed job: the one read with the hold, else the file read now.
    void loadCheckpoint();
    void applyCheckpoint(CheckpointStore::Loaded loaded);
    // Before the retry pass's first change: the saves handed over by the first pass are written.
    void firstPassSavesWritten();
    // The first failed checkpoint save of this destination: an activity line and a warning record.
    void reportCheckpointFailure(const Error& error);
    void recordInMHL(const FileEntry& entry, const std::string& hash);
    // The first pass counts a failure once; the retry pass only says that it failed again.
    void noteFailure(const std::string& relPath, bool isRetry);
    void activity(const std::string& line, ActivityKind kind = ActivityKind::info) const;
    std::string destinationPath(const std::string& relPath) const;
    // The folders held for the present hold of the job folder (made afresh for a hold taken
    // again); none without a hold.
    std::shared_ptr<HeldFolders> foldersOfHold();
    // Counts a file verified in place and saves the checkpoint when five seconds have passed since
    // the last save (inside a commit group, at its end).
    void countVerifiedInPlace();
    // The removal of the hidden temporary a copy of `relPath` may have left, as `removeTemporary`
    // makes it: to run as work of the disk, now or handed over. Owns what it touches (the held
    // folders and its own descriptor of the held job folder); none without a hold.
    std::function<void()> temporaryRemoval(const std::string& relPath);

    const std::string logDest_;
    const std::shared_ptr<Disk> watch_;
    // The writes handed over and not sent to the disk yet; the worker's alone.
    mutable std::vector<std::function<void()>> handedOver_;
    const std::shared_ptr<DiskRecords> records_ = std::make_shared<DiskRecords>();
    SourceDateLook sourceDateLook_;
    // How many may wait before they are written on their own.
    static constexpr std::size_t handedOverLimit = 256;
    // The CSV rows and MHL entries recorded and not handed over yet (a group's, until it ends),
    // the entries with the writer they were recorded for; the worker's alone.
    std::vector<std::string> keptRows_;
    struct KeptEntries {
        MHLWriter* writer = nullptr;
        std::string text;
        std::int64_t count = 0;
    };
    KeptEntries keptEntries_;
    bool inGroup_ = false;
    // A save fell due in the open group (or its files were counted towards one).
    bool checkpointCountedInGroup_ = false;
    ActivitySink groupActivity_;
    // The job folder held for this job (taken at the job start, or when prepared); released when
    // the context goes, after its documents are written. Declared before the checkpoint's saver,
    // the CSV and the MHL so that it is released after them: a save or a write still stuck on the
    // disk never lands in a folder a later job holds by then.
    std::optional<JobFolderLock> folderLock_;
    // What the job start read in the held folder's checkpoint; taken by the first resumed
    // `prepare`, dropped with the hold it came with.
    std::optional<CheckpointStore::Read> checkpointAtHold_;
    const platform::Clock* clock_;
    // When the job began, on the monotonic clock (the context is made at the job's start).
    platform::Clock::MonotonicPoint startedMonotonic_;
    CheckpointStore::SaveIO checkpointIO_ = CheckpointStore::SaveIO::system();

    std::string jobID_;
    int copyCount_ = 1;
    std::vector<std::string> sameDiskDestinations_;
    bool metadataReportMissing_ = false;
    // The documents `finalize` has written, once the copies are settled (the last checkpoint
    // saved): a finalize left behind in a later document leaves the copies confirmed and these
    // documents counted. Shared with that finalize, so behind a lock.
    struct WrittenDocuments {
        std::mutex mutex;
        bool copiesSettled = false;
        std::optional<std::string> csvPath, mhlPath, htmlPath;
    };
    std::shared_ptr<WrittenDocuments> written_ = std::make_shared<WrittenDocuments>();
    std::string verificationDescription_;
    AppLanguage reportLanguage_ = L::current();
    bool cancelled_ = false;
    Counts counts_;
    std::set<std::string> failedRelPaths_;
    std::map<std::string, SourceReadFailure> sourceReadFailures_;
    std::set<std::string> listedTopKeys_;
    std::set<std::string> alreadyDone_;
    // By relative path: the copies this job moved into place, and what `classify` found at the
    // final name in a folder the job did not find empty.
    std::map<std::string, CopyIdentity> movedIntoPlace_;
    std::map<std::string, CopyIdentity> foundAtName_;
    // The bytes of each copy confirmed (copied and proven, or verified in place), by relative
    // path, to take back when it no longer counts.
    std::map<std::string, std::int64_t> confirmedBytes_;
    // The files proven only on the retry pass.
    std::set<std::string> recoveredRelPaths_;
    // Per relative path, its state, stamp and proof, kept as the checkpoint writes them.
    CheckpointEntries checkpointEntries_;
    std::unique_ptr<CheckpointSaver> saver_;  // made at the first save
    std::optional<std::string> checkpointRejection_;
    bool checkpointErrorLogged_ = false;
    int filesSinceCheckpoint_ = 0;
    std::optional<Date> lastCheckpointTime_;  // none: the distant past
    std::set<std::string> durabilityNotes_;
    std::vector<ReportRow> pdfSampleRows_;
    // The media lines of the rows' copies once `probeReportRows` has run, by copy path.
    std::shared_ptr<const std::map<std::string, std::optional<std::string>>> probedMediaLines_;
    std::shared_ptr<MediaLineProbes> mediaLineProbes_;
    std::shared_ptr<ReportRowsAhead> reportRowsAhead_;
    CSVReport csv_;
    // The CSV's trouble (not created, not opened, not written whole) was told: one activity line
    // and one warning record per destination.
    bool csvProblemReported_ = false;
    std::unique_ptr<MHLWriter> mhl_;
    std::optional<dev_t> destRootDevice_;
    bool prepared_ = false;
    // The folders the copies go into, for the hold they were reached from; the worker's alone (a
    // work of the disk left behind keeps its own reference).
    std::shared_ptr<HeldFolders> heldFolders_;
};

}  // namespace tallyport
