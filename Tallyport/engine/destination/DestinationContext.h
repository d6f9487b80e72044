#pragma once

#include "Tallyport/core/Error.h"
#include "Tallyport/core/FileEntry.h"
#include "Tallyport/core/ProductionMeta.h"
#include "Tallyport/core/ReportRow.h"
#include "Tallyport/core/VerificationModel.h"
#include "Tallyport/engine/copy/Durability.h"
#include "Tallyport/engine/copy/FanOutCopier.h"
#include "Tallyport/engine/destination/Checkpoint.h"
#include "Tallyport/engine/destination/DestinationResult.h"
#include "Tallyport/engine/destination/JobFolder.h"
#include "Tallyport/records/DeliveryReport.h"
#include "Tallyport/records/MHLWriter.h"
#include "platform/Clock.h"
#include "platform/Fd.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tallyport {

class CloudUploadQueue;

// One destination's whole bookkeeping for one job: its job folder, counters, per-file states for
// the resume checkpoint, the CSV, the MHL writer, the rows kept for the delivery report and its
// cloud upload queue.
//
// Confined to the job worker's thread: only that thread prepares, records into and finalises a
// context. Other threads (the metadata coordinator's queue) read only the constant fields
// (`destRoot`, `folderName`, `targetRoot`), so the class holds no lock.
class DestinationContext {
public:
    using Date = std::chrono::system_clock::time_point;
    using ActivityCallback = std::function<void(const std::string& line)>;
    using PermissionErrorCallback = std::function<void(const std::string& path)>;

    // What to do with a file on this destination.
    struct Classification {
        enum class Kind { verifyExisting, copy };
        Kind kind = Kind::copy;
        // verifyExisting only: the source hash a trusted checkpoint entry recorded, which the
        // fresh source hash must also equal.
        std::optional<std::string> expectedSourceHash;

        static Classification copy() { return {}; }
        static Classification verifyExisting(std::optional<std::string> expectedSourceHash) {
            return {Kind::verifyExisting, std::move(expectedSourceHash)};
        }
        bool operator==(const Classification&) const = default;
    };

    static constexpr const char* stateOK = "ok";
    static constexpr const char* stateSkipped = "sarit";
    static constexpr const char* stateFailed = "fail";

    DestinationContext(std::string destRoot, std::string folderName, VerificationModel verificationModel,
                       bool generateMHL, ProductionMeta meta, std::optional<std::string> sourceRoot,
                       SourceIdentity sourceIdentity, std::shared_ptr<CloudUploadQueue> cloudUploadQueue,
                       Date startedAt, ActivityCallback onActivity, PermissionErrorCallback onPermissionError);
    ~DestinationContext();
    DestinationContext(const DestinationContext&) = delete;
    DestinationContext& operator=(const DestinationContext&) = delete;

    // --- preparation and CSV --------------------------------------------------------------
    // Job folder, CSV, MHL writer and, when resuming, the checkpoint. Never fails. A destination
    // that is not there is left unprepared (`destRootDevice` stays empty); it may be prepared
    // later, when it appears, and then its CSV starts with the rows recorded meanwhile.
    void prepare(bool resume);

    // --- per-file recording ---------------------------------------------------------------
    Classification classify(const FileEntry& entry, bool allowSkipExisting);
    void recordVerifiedExisting(const FileEntry& entry, const std::string& srcHash, const std::string& dstHash);
    void recordCopyOutcome(const FileEntry& entry, const std::string& sourceHash, const FanOutDestOutcome& outcome,
                           bool isRetry);
    void recordSourceReadFailure(const FileEntry& entry, const std::exception& error, bool isRetry);
    // A folder of a source that could not be listed: one failure row ("EROARE", the folder's
    // relative path and "/", size 0, "Nu pot citi " and `folderPath`) and one more failure. It is
    // never retried and never enters the checkpoint's files.
    void recordUnreadableFolder(const std::string& relPath, const std::string& folderPath);
    // Counts one recorded file and saves the checkpoint when due (always when `force`).
    void maybeCheckpoint(bool force);
    // Reports each kind of weakened durability once per destination.
    void noteDurability(const DestinationDurability& durability);
    // The job folder went (removed or moved away) during the job and was made again: the copies
    // recorded so far are not in it. They become failures of the first pass, so the retry pass
    // copies them again, and the CSV, MHL and checkpoint start afresh in the new folder. Returns
    // how many recorded copies that concerned.
    int startOverInRemadeFolder();
    // Whether `path`, links resolved as far as it exists, lies in the job folder.
    bool isInsideTarget(const std::string& path) const;

    // --- end of the job (the whole-job driver defines these) --------------------------------
    DestinationResult finalize();
    DeliveryReport deliveryReport(Date finishedAt, const std::optional<std::string>& mhlPath) const;

    // --- seams ------------------------------------------------------------------------------
    // The clock of the checkpoint cadence and of the CSV's name; the system clock by default.
    void setClock(const platform::Clock& clock) { clock_ = &clock; }
    // The calls of the checkpoint's saves; its flush calls also flush the CSV at the end.
    void setCheckpointIO(CheckpointStore::SaveIO io) { checkpointIO_ = std::move(io); }
    const platform::Clock& clock() const { return *clock_; }

    // The model's name in the interface's language ("verif." and the model's case name).
    static std::string verificationText(VerificationModel model);
    // "yyyy-MM-dd_HH-mm-ss" in local time, as the job folder's file names carry it.
    static std::string fileTimeStamp(Date date);
    // One CSV line (line feed included) of a row's six written fields.
    static std::string csvLine(const ReportRow& row);
    static std::string csvField(std::string_view text);
    static constexpr std::string_view csvHeader = "fisier,marime_bytes,verificare_sursa,verificare_destinatie,status,eroare\n";

    // --- constant fields ----------------------------------------------------------------------
    const std::string destRoot;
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

    // --- job worker's state ---------------------------------------------------------------
    std::string jobID;
    bool cancelled = false;
    int okCount = 0;
    int skipCount = 0;
    int failCount = 0;
    int recoveredCount = 0;
    std::int64_t bytesConfirmed = 0;
    std::set<std::string> failedRelPaths;
    std::set<std::string> alreadyDone;
    std::map<std::string, std::string> filesStatus;
    std::map<std::string, std::string> fileStamps;
    std::map<std::string, FileProof> fileProofs;
    bool checkpointErrorLogged = false;
    std::string verificationDescription;
    std::set<std::string> durabilityNotes;
    int filesSinceCheckpoint = 0;
    std::optional<Date> lastCheckpointTime;  // none: the distant past
    std::vector<ReportRow> pdfSampleRows;
    static constexpr std::size_t pdfSampleLimit = 500;
    platform::UniqueFd csvHandle;
    std::optional<std::string> csvPath;
    std::unique_ptr<MHLWriter> mhl;
    const Date startedAt;
    std::optional<std::string> checkpointRejection;
    int copyCount = 1;
    // The device number of `destRoot` when it was prepared; none when it was not there. A later
    // lookup that differs tells that the disk was unmounted and its mount point left behind.
    std::optional<dev_t> destRootDevice;
    // The job folder held for this job (taken at the job start, or when prepared); released when
    // the context goes, after its documents are written.
    std::optional<JobFolderLock> folderLock;
    // The job folder is held and the CSV, MHL writer and checkpoint were set up.
    bool prepared = false;
    // A write to the CSV failed, or its flush at the end: the CSV is incomplete.
    bool csvWriteFailed = false;
    // The CSV's trouble (not created, not opened, not written whole) was told: one activity line
    // and one warning record per destination.
    bool csvProblemReported = false;

private:
    void openCSV();
    void openMHL();
    void writeCSV(const std::string& text);
    // Flushes the CSV to disk (as the MHL is) and closes it; a failure makes it incomplete.
    void closeCSV();
    // The first CSV trouble of this destination: an activity line and a warning record.
    void reportCSVProblem(bool created, const Error& error, const std::string& path);
    void logRow(const ReportRow& row);
    void applyCheckpoint(const CheckpointStore::Loaded& loaded);
    void recordInMHL(const FileEntry& entry, const std::string& hash);
    // The first pass counts a failure once; the retry pass only says that it failed again.
    void noteFailure(const std::string& relPath, bool isRetry);
    void activity(const std::string& line) const;
    std::string destinationPath(const std::string& relPath) const;
    std::string logDest() const;

    const platform::Clock* clock_;
    CheckpointStore::SaveIO checkpointIO_ = CheckpointStore::SaveIO::system();
};

}  // namespace tallyport
