#include "Tallyport/engine/destination/DestinationContext.h"

#include "Tallyport/core/PathText.h"
#include "Tallyport/core/UTF8.h"
#include "Tallyport/core/Version.h"
#include "Tallyport/engine/cloud/CloudUpload.h"
#include "Tallyport/engine/destination/MediaLineProbes.h"
#include "Tallyport/engine/preparation/Preflight.h"
#include "Tallyport/engine/preparation/SourceListing.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/Flush.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace tallyport {

namespace fs = std::filesystem;

namespace {

// Whether anything, a link's target included, exists at `path`.
bool existsFollowingLinks(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// Whether `path`, links resolved as far as it exists, lies in `targetRoot` (or, while that does
// not exist, in `destRoot`).
bool insideFolder(const std::string& path, const std::string& targetRoot, const std::string& destRoot) {
    std::string folder = fs::path(path).parent_path().string();
    while (!existsFollowingLinks(folder) && folder.size() > 1) {
        const std::string up = fs::path(folder).parent_path().string();
        if (up == folder) break;
        folder = up.empty() ? "/" : up;
    }
    const std::string reference = existsFollowingLinks(targetRoot) ? targetRoot : destRoot;
    return Preflight::isSameOrInside(Preflight::canonical(folder), Preflight::canonical(reference));
}

}  // namespace

DestinationContext::DestinationContext(std::string destRoot_, std::string folderName_,
                                       VerificationModel verificationModel_, bool generateMHL_, ProductionMeta meta_,
                                       std::optional<std::string> sourceRoot_, SourceIdentity sourceIdentity_,
                                       std::shared_ptr<CloudUploadQueue> cloudUploadQueue_, Date startedAt_,
                                       ActivityCallback onActivity_, PermissionErrorCallback onPermissionError_)
    : destRoot(std::move(destRoot_)),
      folderName(std::move(folderName_)),
      verificationModel(verificationModel_),
      generateMHL(generateMHL_),
      meta(std::move(meta_)),
      sourceRoot(std::move(sourceRoot_)),
      sourceIdentity(std::move(sourceIdentity_)),
      cloudUploadQueue(std::move(cloudUploadQueue_)),
      onActivity(std::move(onActivity_)),
      onPermissionError(std::move(onPermissionError_)),
      targetRoot((fs::path(destRoot) / folderName).string()),
      startedAt(startedAt_),
      logDest_(destinationLogID(destRoot)),
      watch_(std::make_shared<Disk>()),
      clock_(&platform::Clock::system()),
      startedMonotonic_(clock_->monotonicNow()),
      verificationDescription_(verificationText(verificationModel)) {}

DestinationContext::~DestinationContext() = default;

namespace {

// The records of the context whose piece runs on this thread: activity lines said there are kept
// in them, for the worker to tell, rather than said from a thread of the disk.
thread_local DestinationContext::DiskRecords* recordsOfThisPiece = nullptr;

class KeepLinesIn {
public:
    explicit KeepLinesIn(DestinationContext::DiskRecords* records)
        : previous_(std::exchange(recordsOfThisPiece, records)) {}
    ~KeepLinesIn() { recordsOfThisPiece = previous_; }
    KeepLinesIn(const KeepLinesIn&) = delete;
    KeepLinesIn& operator=(const KeepLinesIn&) = delete;

private:
    DestinationContext::DiskRecords* previous_;
};

}  // namespace

bool DestinationContext::onDisk(std::function<void()> work, bool asOneCall) const {
    auto keep = weak_from_this().lock();
    if (!keep) {
        if (!answering()) return false;
        const Disk::OnThisThread watched(watch_.get());
        const auto call = Disk::call(asOneCall ? watch_ : nullptr);
        work();
        return true;
    }
    // The work holds the context: left behind, it keeps the job folder held (and the documents it
    // writes open) until its call returns, so that nothing it does lands in a folder a later job took.
    // The records handed over before it are written first, in the order they were handed over, each
    // a call of its own: nothing the worker waits for overtakes a row or an entry recorded before it.
    // A disk given up on the way runs nothing more, the work included.
    queueHandedOver();
    auto ran = std::make_shared<bool>(false);
    const bool answered = Disk::runWatched(
        watch_,
        [keep = std::move(keep), work = std::move(work), asOneCall, ran]() mutable {
            keep->onTheDisk([&] {
                const auto call = Disk::call(asOneCall ? keep->watch_ : nullptr);
                work();
                *ran = true;
            });
        },
        false);
    tellDiskLines();
    return answered && *ran;
}

void DestinationContext::onTheDisk(const std::function<void()>& work) const {
    const Disk::OnThisThread watched(watch_.get());
    const KeepLinesIn lines(records_.get());
    DiskRecords& records = *records_;
    std::unique_lock lock(records.mutex);
    // One piece at a time writes the records and touches the documents.
    records.idle.wait(lock, [&records] { return !records.writing; });
    records.writing = true;
    bool stopped = false;
    while (!records.writes.empty() && !stopped) {
        auto batch = std::exchange(records.writes, {});
        lock.unlock();
        for (auto& write : batch) {
            if (watch_->givenUp()) {
                stopped = true;
                break;
            }
            const auto call = Disk::call(watch_);
            write();
            write = nullptr;
        }
        batch.clear();
        lock.lock();
    }
    if (work && !stopped && !watch_->givenUp()) {
        lock.unlock();
        work();
        lock.lock();
    }
    records.writing = false;
    lock.unlock();
    records.idle.notify_all();
}

void DestinationContext::queueHandedOver() const {
    if (handedOver_.empty()) return;
    std::lock_guard lock(records_->mutex);
    for (auto& write : handedOver_) records_->writes.push_back(std::move(write));
    handedOver_.clear();
}

void DestinationContext::sendRecords() const {
    if (handedOver_.empty()) return;
    auto keep = weak_from_this().lock();
    if (!keep) return;
    queueHandedOver();
    {
        // A piece already writing takes these too: it writes until none is left.
        std::lock_guard lock(records_->mutex);
        if (records_->writing || records_->writerComing) return;
        records_->writerComing = true;
    }
    try {
        (void)watch_->start([keep = std::move(keep)] {
            {
                std::lock_guard lock(keep->records_->mutex);
                keep->records_->writerComing = false;
            }
            keep->onTheDisk(nullptr);
        });
    } catch (const std::system_error&) {
        // No thread to be had: the next work of the disk writes them.
        std::lock_guard lock(records_->mutex);
        records_->writerComing = false;
    }
}

void DestinationContext::tellDiskLines() const {
    std::vector<std::pair<std::string, ActivityKind>> lines;
    {
        std::lock_guard lock(records_->mutex);
        lines.swap(records_->lines);
    }
    for (const auto& [line, kind] : lines) activity(line, kind);
}

void DestinationContext::handOver(std::function<void()> write) const {
    if (!answering()) return;
    // Without a shared owner there is no thread to hand it to: written now, as any work is then.
    if (weak_from_this().expired()) {
        (void)onDisk(std::move(write));
        return;
    }
    handedOver_.push_back(std::move(write));
    // Written with the next work the worker waits for, at the end of the group, or on their own
    // once enough of them are waiting, so that they never take memory without end.
    if (handedOver_.size() >= handedOverLimit) sendRecords();
}

void DestinationContext::handOverRecords() {
    auto rows = std::exchange(keptRows_, {});
    auto entries = std::exchange(keptEntries_, {});
    if (!answering()) return;
    if (!rows.empty()) handOver([this, rows = std::move(rows)] { appendCSV(rows); });
    if (entries.count > 0)
        handOver([entries = std::move(entries)] { entries.writer->addEntries(entries.text, entries.count); });
}

void DestinationContext::kept() {
    if (!inGroup_) handOverRecords();
}

void DestinationContext::beginGroup(ActivitySink activity) {
    tellDiskLines();
    inGroup_ = true;
    checkpointCountedInGroup_ = false;
    groupActivity_ = std::move(activity);
}

void DestinationContext::endGroup() {
    if (!inGroup_) return;
    inGroup_ = false;
    handOverRecords();
    // One save for the group's files, when their count or the time makes one due, after their
    // rows and entries.
    if (std::exchange(checkpointCountedInGroup_, false) && answering()) saveCheckpointIfDue(false);
    // A save the pace kept back is written with the next group's records once the pace lets it.
    if (saver_ && !handedOver_.empty()) handOver([saver = saver_.get()] { saver->writeIfDue(); });
    // The group's records go to the disk now, and nothing waits for them: a run killed later
    // keeps them, whatever the next work of the disk.
    if (answering()) sendRecords();
    tellDiskLines();
    groupActivity_ = nullptr;
}

std::string DestinationContext::verificationText(VerificationModel model) {
    return verificationText(model, L::current());
}

std::string DestinationContext::verificationText(VerificationModel model, AppLanguage language) {
    // The catalogue keys carry the models' case names, which differ from the stored text only
    // for size only.
    const std::string caseName = model == VerificationModel::sizeOnly ? "sizeOnly" : std::string(rawValue(model));
    return L::t("verif." + caseName, language);
}

std::string DestinationContext::destinationPath(const std::string& relPath) const {
    return targetRoot + "/" + relPath;
}


void DestinationContext::activity(const std::string& line, ActivityKind kind) const {
    if (recordsOfThisPiece == records_.get()) {
        // Said on a thread of the disk: the worker tells it, on its own thread.
        std::lock_guard lock(records_->mutex);
        records_->lines.emplace_back(line, kind);
        return;
    }
    if (groupActivity_) {
        groupActivity_(line, kind);
        return;
    }
    onActivity(line, kind);
}

// --- the job folder's hold ------------------------------------------------------------------

void DestinationContext::holdFolder(JobFolderLock lock, std::optional<CheckpointStore::Read> checkpointAsRead) {
    heldFolders_.reset();
    folderLock_ = std::move(lock);
    checkpointAtHold_ = std::move(checkpointAsRead);
    heldFolderFd_.reset();
    if (folderLock_->fd() >= 0) {
        // A duplicate (no call of the disk): it shares the hold's lock, so a document left behind
        // with it keeps the folder held until it returns, as the work holding the context does.
        platform::UniqueFd copy(::fcntl(folderLock_->fd(), F_DUPFD_CLOEXEC, 0));
        if (copy) heldFolderFd_ = std::make_shared<const platform::UniqueFd>(std::move(copy));
    }
    if (saver_) {
        saver_->setFolderCheck(heldFolderCheckBefore(CheckpointStore::fileName));
        saver_->setFolder(heldFolderFd_);
    }
}

void DestinationContext::dropFolderHold() {
    heldFolders_.reset();
    folderLock_.reset();
    checkpointAtHold_.reset();
    heldFolderFd_.reset();
    if (saver_) {
        saver_->setFolderCheck(heldFolderCheckBefore(CheckpointStore::fileName));
        saver_->setFolder(nullptr);
    }
}

std::function<bool()> DestinationContext::heldFolderCheck() const {
    if (!folderLock_ || folderLock_->fd() < 0) return [] { return false; };
    return [held = folderLock_->identity()] { return held.inPlace(); };
}

std::function<bool()> DestinationContext::heldFolderCheckBefore(std::string name) const {
    // Without a descriptor of the folder nothing is written: a document never goes by the path.
    if (!heldFolderFd_) return [] { return false; };
    return [check = heldFolderCheck(), hook = beforeDocumentWrite_, name = std::move(name)] {
        if (!check()) return false;
        if (hook) hook(name);
        return true;
    };
}

bool DestinationContext::holdsFolderInPlace() const {
    if (!folderLock_ || folderLock_->fd() < 0) return false;
    auto inPlace = std::make_shared<bool>(false);
    return onDisk([inPlace, path = folderLock_->path(), device = folderLock_->device(), inode = folderLock_->inode()] {
               struct stat st {};
               *inPlace = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == device &&
                          st.st_ino == inode;
           }) &&
           *inPlace;
}

// --- preparation and CSV ----------------------------------------------------------------------

void DestinationContext::beginJob(std::string jobID, int copyCount, std::string verificationDescription) {
    jobID_ = std::move(jobID);
    copyCount_ = copyCount;
    verificationDescription_ = std::move(verificationDescription);
}

void DestinationContext::setReportLanguage(AppLanguage language) {
    reportLanguage_ = language;
    verificationDescription_ = verificationText(verificationModel, language);
}

bool DestinationContext::acceptRootDevice(dev_t device) {
    if (!destRootDevice_) destRootDevice_ = device;
    return *destRootDevice_ == device;
}

void DestinationContext::prepare(bool resume) {
    // Each step is work of the disk; a disk given up on the way leaves the destination unprepared,
    // and nothing more is asked of it.
    struct RootLook {
        bool isFolder = false;
        dev_t device = 0;
    };
    auto look = std::make_shared<RootLook>();
    if (!onDisk([look, root = destRoot] {
            struct stat st {};
            look->isFolder = ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            look->device = st.st_dev;
        }))
        return;
    if (!look->isFolder) {
        activity("Destinația nu mai e disponibilă: " + destRoot);
        return;
    }
    destRootDevice_ = look->device;

    if (!holdsFolderInPlace()) {
        auto acquired = std::make_shared<std::optional<JobFolderLock::Result>>();
        // Left behind, the work keeps what it took and lets it go when its call returns.
        if (!onDisk([acquired, target = targetRoot, device = look->device] {
                acquired->emplace(JobFolderLock::acquire(target, device));
            }))
            return;
        auto& got = **acquired;
        if (got.failure) {
            // Nothing is written here; each file then fails on this destination with the reason.
            // The refusal is this destination's line; the log also keeps that its CSV was not made.
            dropFolderHold();
            const std::string refusal = JobFolderLock::refusalText(*got.failure, targetRoot);
            activity(refusal);
            if (!csvProblemReported_) {
                csvProblemReported_ = true;
                StructuredLog::shared().log(LogLevel::warning, "reporting", "csv.openFailed",
                                            "CSV nescris: folderul jobului nu poate fi folosit", jobID_, logDest(),
                                            LogFields{{"path", targetRoot}, {"reason", refusal}});
            }
            return;
        }
        holdFolder(std::move(*got.lock));
    }

    openCSV();
    if (!answering()) return;

    if (generateMHL) {
        if (verificationModel == VerificationModel::sha256 || verificationModel == VerificationModel::sha512 ||
            verificationModel == VerificationModel::sizeOnly) {
            activity("MHL: nu se poate genera cu " + verificationText(verificationModel, AppLanguage::ro) +
                     " — standardul MHL acceptă doar xxHash64, MD5 sau SHA-1.");
        } else {
            openMHL();
        }
    }

    if (resume) loadCheckpoint();
    prepared_ = answering();
}

void DestinationContext::loadCheckpoint() {
    // What the start read under this very hold is judged as it was read: the folder has been
    // held by this job ever since, and a hold taken later (the folder made again) came without
    // one, so this is never another folder's checkpoint.
    CheckpointStore::Read read;
    if (checkpointAtHold_) {
        read = std::move(*checkpointAtHold_);
    } else {
        auto readNow = std::make_shared<CheckpointStore::Read>();
        if (!onDisk([readNow, target = targetRoot] { *readNow = CheckpointStore::read(target); }, false)) return;
        read = std::move(*readNow);
    }
    checkpointAtHold_.reset();
    auto result = CheckpointStore::validate(std::move(read), folderName, std::string(rawValue(verificationModel)),
                                            sourceIdentity);
    if (auto* loaded = std::get_if<CheckpointStore::Loaded>(&result)) {
        applyCheckpoint(std::move(*loaded));
    } else if (const auto* rejected = std::get_if<CheckpointStore::Rejected>(&result)) {
        checkpointRejection_ = rejected->reason;
        activity("Checkpoint ignorat (" + rejected->reason + ") — fișierele existente se reverifică.", ActivityKind::notice);
        StructuredLog::shared().log(LogLevel::warning, "checkpoint", "checkpoint.rejected", rejected->reason, jobID_,
                                    logDest());
    }
}

void DestinationContext::openMHL() {
    const std::string version = productVersion().empty() ? "?" : productVersion();
    MHLWriter::Options options;
    options.logJob = jobID_;
    options.logDest = logDest();
    // The part, the temporary and the list go into the held folder by its descriptor.
    options.folder = heldFolderFd_;
    // Made by the work and taken here once it has answered; left behind, the work keeps it.
    auto made = std::make_shared<std::unique_ptr<MHLWriter>>();
    if (!onDisk([made, wanted = targetRoot + "/" + folderName + "_" + fileTimeStamp(startedAt), names = listedTopKeys_,
                 model = verificationModel, tool = "Tallyport " + version, started = startedAt, options,
                 inPlace = heldFolderCheckBefore("MHL")] {
            if (!options.folder || !inPlace()) return;
            // The writer's part and temporary files take the MHL's name with their own endings.
            const auto base = freeDocumentBase(wanted, {".mhl", ".mhl.part", ".mhl.tmp"}, names, options.folder->get());
            // No name: no MHL, and the destination ends with the MHL among its missing documents.
            if (base) *made = MHLWriter::create(*base + ".mhl", model, tool, started, options);
        }))
        return;
    mhl_ = std::move(*made);
}

int DestinationContext::failRecordedCopies(bool keepNames) {
    int gone = 0;
    for (auto& [rel, entry] : checkpointEntries_.decoded()) {
        if (alreadyDone_.contains(rel)) {
            // Proven by the checkpoint of an earlier run and not met yet in this one: not counted
            // here, and with the folder gone, simply a file to copy when its turn comes.
            checkpointEntries_.erase(rel);
            continue;
        }
        if (entry.state == stateOK || entry.state == stateSkipped) {
            --(entry.state == stateOK ? counts_.ok : counts_.skipped);
            ++counts_.failed;
            failedRelPaths_.insert(rel);
            entry.state = stateFailed;
            entry.proof.reset();
            checkpointEntries_.set(rel, entry);
            ++gone;
        }
    }
    alreadyDone_.clear();
    // The files at the old folder's names are gone with it; a disk that went may come back with
    // them, and then a copy made again may replace the job's own.
    if (!keepNames) {
        movedIntoPlace_.clear();
        foundAtName_.clear();
    }
    confirmedBytes_.clear();
    counts_.bytesConfirmed = 0;
    if (mediaLineProbes_) mediaLineProbes_->forgetUnder(targetRoot);
    // The rows of copies that are gone would tell of files the folder at its path does not hold.
    std::erase_if(pdfSampleRows_, [](const ReportRow& row) { return !row.status.failed(); });
    return gone;
}

int DestinationContext::failCopiesOnADiskGone() {
    if (counts_.ok == 0 && counts_.skipped == 0 && alreadyDone_.empty()) return 0;
    // Nothing is written there any more: the documents' look finds the path leads elsewhere.
    return failRecordedCopies(true);
}

int DestinationContext::startOverInRemadeFolder() {
    const int gone = failRecordedCopies(false);
    (void)onDisk([this] { csv_.abandon(); });
    openCSV();
    if (mhl_ && answering()) {
        std::shared_ptr<MHLWriter> old(std::move(mhl_));
        (void)onDisk([old]() mutable { old.reset(); });
        openMHL();
    }
    maybeCheckpoint(true);
    return gone;
}

void DestinationContext::lookAgainAtFolders() {
    if (!heldFolders_ || !answering()) return;
    (void)onDisk([folders = heldFolders_] { folders->lookAgain(); }, false);
}

int DestinationContext::failCopiesInFoldersGone(bool isRetry) {
    if (!heldFolders_ || !answering()) return 0;
    const std::set<std::string> gone = heldFolders_->takeFoundGone();
    if (gone.empty()) return 0;
    const auto under = [&gone](const std::string& rel) {
        return std::any_of(gone.begin(), gone.end(), [&rel](const std::string& folder) {
            return rel.size() > folder.size() && rel.compare(0, folder.size(), folder) == 0 &&
                   rel[folder.size()] == '/';
        });
    };
    std::vector<ReportRow> rows;
    for (auto& [rel, entry] : checkpointEntries_.decoded()) {
        if (!under(rel)) continue;
        if (alreadyDone_.contains(rel)) {
            // Proven by an earlier run's checkpoint and not met yet: with its folder gone, simply a
            // file to copy when its turn comes.
            alreadyDone_.erase(rel);
            checkpointEntries_.erase(rel);
            continue;
        }
        if (entry.state != stateOK && entry.state != stateSkipped) continue;
        --(entry.state == stateOK ? counts_.ok : counts_.skipped);
        std::int64_t size = 0;
        if (const auto bytes = confirmedBytes_.find(rel); bytes != confirmedBytes_.end()) {
            size = bytes->second;
            counts_.bytesConfirmed -= bytes->second;
            confirmedBytes_.erase(bytes);
        }
        ++counts_.failed;
        failedRelPaths_.insert(rel);
        entry.state = stateFailed;
        entry.proof.reset();
        checkpointEntries_.set(rel, entry);
        movedIntoPlace_.erase(rel);
        foundAtName_.erase(rel);
        // The copy's row says it no longer counts; the list leaves its entry out.
        std::string sourceHash;
        for (const ReportRow& row : pdfSampleRows_) {
            if (row.file != rel || row.status.failed()) continue;
            size = row.sizeBytes;
            sourceHash = row.srcHash;
        }
        std::erase_if(pdfSampleRows_, [&rel](const ReportRow& row) { return row.file == rel && !row.status.failed(); });
        const std::string reason = "Folderul copiei a fost mutat sau înlocuit după copiere; copia nu mai e la calea ei";
        rows.push_back(ReportRow{rel, size, sourceHash, "", RowStatus::error(isRetry), reason, destinationPath(rel)});
    }
    if (rows.empty()) return 0;
    std::set<std::string> withdrawn;
    for (const ReportRow& row : rows) withdrawn.insert(row.file);
    // The CSV's rows of those copies go (the file is written again without them, through the held
    // job folder it was made in), and the list leaves their entries out; each then has its row.
    // Whether an earlier write left the CSV incomplete is the writing piece's to see.
    if (csv_.isOpen() && folderLock_ && folderLock_->fd() >= 0) {
        auto jobFolder = std::make_shared<platform::UniqueFd>(::fcntl(folderLock_->fd(), F_DUPFD_CLOEXEC, 0));
        handOver([this, jobFolder, withdrawn, flush = checkpointIO_.flush] {
            if (csv_.incomplete()) return;
            const std::string path = csv_.path().value_or(targetRoot);
            if (const int error = *jobFolder ? csv_.dropRows(jobFolder->get(), withdrawn, flush) : EBADF; error != 0)
                reportCSVProblem(true, posixError(error, "CSV: rândurile copiilor mutate nu au putut fi scoase"), path);
        });
    }
    if (mhl_)
        handOver([writer = mhl_.get(), withdrawn] {
            for (const auto& rel : withdrawn) writer->withdraw(rel);
        });
    for (const ReportRow& row : rows) logRow(row);
    const int failed = static_cast<int>(rows.size());
    if (mediaLineProbes_)
        for (const auto& folder : gone) mediaLineProbes_->forgetUnder(targetRoot + "/" + folder);
    maybeCheckpoint(true);
    return failed;
}

void DestinationContext::openCSV() {
    const std::string wanted = targetRoot + "/offload_report_" + fileTimeStamp(clock_->now());
    // Rows recorded before the destination could be prepared (it appeared during the job) follow
    // the head, each written whole or not at all.
    std::vector<std::string> start{CSVReport::head()};
    for (const auto& row : pdfSampleRows_) start.push_back(CSVReport::line(row));
    (void)onDisk([this, wanted, start = std::move(start), folder = heldFolderFd_,
                  inPlace = heldFolderCheckBefore("CSV")] {
        if (!inPlace()) {
            reportCSVProblem(false, posixError(ESTALE, "CSV: calea folderului jobului nu mai duce la folderul ținut"),
                             wanted + ".csv");
            return;
        }
        const auto base = freeDocumentBase(wanted, {".csv"}, listedTopKeys_, folder->get());
        if (!base) {
            reportCSVProblem(false, posixError(EEXIST, "CSV: niciun nume liber"), wanted + ".csv");
            return;
        }
        const std::string path = *base + ".csv";
        if (const int error = csv_.createAt(folder->get(), lastPathComponent(path), path); error != 0) {
            reportCSVProblem(false, posixError(error, "CSV: nu pot crea fișierul"), path);
            return;
        }
        if (answering()) appendCSV(start);
    });
}

bool DestinationContext::answering() const { return !watch_->givenUp(); }

void DestinationContext::writeCSV(const std::string& text) {
    // Looked at in this order: once the disk is given up, the CSV may be in a call left behind.
    // Whether an earlier write left it incomplete is the writing piece's to see (`append`).
    if (!answering() || !csv_.isOpen()) return;
    keptRows_.push_back(text);
    kept();
}

void DestinationContext::appendCSV(std::span<const std::string> rows) {
    const std::string path = csv_.path().value_or(targetRoot);
    const int error = csv_.append(rows);
    if (error == 0) return;
    reportCSVProblem(true, posixError(error, "CSV: scrierea a eșuat"), path);
}

void DestinationContext::closeCSV() {
    if (!csv_.isOpen()) return;
    const std::string path = csv_.path().value_or(targetRoot);
    const CSVReport::Closed closed = csv_.close(checkpointIO_.flush);
    if (closed.failedFlush) reportCSVProblem(true, fileFlushError(*closed.failedFlush), path);
    if (closed.closeError != 0) reportCSVProblem(true, posixError(closed.closeError, "CSV: închiderea a eșuat"), path);
    // Its name was made at the start: the folder is flushed as after the MHL's rename, where the
    // volume allows it; a folder that cannot be flushed does not make the rows incomplete.
    if (!csv_.incomplete() && heldFolderFd_)
        static_cast<void>(platform::flushOpenFolder(heldFolderFd_->get(), checkpointIO_.flush));
}

void DestinationContext::reportCSVProblem(bool created, const Error& error, const std::string& path) {
    if (csvProblemReported_) return;
    csvProblemReported_ = true;
    // Said whatever the counts: a CSV that fails at the start comes before any copy.
    activity((created ? "CSV incomplet în " : "CSV nescris în ") + targetRoot + " (" + error.description() +
             ") — nu afectează verificarea copiilor.");
    StructuredLog::shared().log(LogLevel::warning, "reporting", created ? "csv.writeFailed" : "csv.openFailed",
                                created ? "CSV incomplet" : "CSV nescris", jobID_, logDest(), LogFields{{"path", path}},
                                LogError(error));
}

void DestinationContext::logRow(const ReportRow& row) {
    writeCSV(CSVReport::line(row));
    const bool failure = row.status.failed();
    if (failure || pdfSampleRows_.size() < pdfSampleLimit) {
        if (reportRowsAhead_) reportRowsAhead_->add(row, pdfSampleRows_.size());
        pdfSampleRows_.push_back(row);
        // A confirmed or skipped copy is in place under its name and stays so: it is probed now.
        // The copy of a failed row may still come on the retry pass; it is probed at the end.
        if (mediaLineProbes_ && answering() && !failure) {
            mediaLineProbes_->submit(row, watch_);
        }
    }
}

void DestinationContext::applyCheckpoint(CheckpointStore::Loaded loaded) {
    checkpointEntries_.clear();
    alreadyDone_.clear();
    // A stamp or a proof without a state is never written, so it is not kept either.
    for (const auto& [path, state] : loaded.files) {
        const auto stamp = loaded.stamps.find(path);
        const auto proof = loaded.proofs.find(path);
        checkpointEntries_.set(path, state, stamp == loaded.stamps.end() ? nullptr : &stamp->second,
                               proof == loaded.proofs.end() ? nullptr : &proof->second);
        if (state == stateOK || state == stateSkipped) alreadyDone_.insert(path);
    }
}

std::map<std::string, std::string> DestinationContext::filesStatus() const {
    std::map<std::string, std::string> files;
    for (auto& [rel, entry] : checkpointEntries_.decoded()) files.emplace(rel, std::move(entry.state));
    return files;
}

std::map<std::string, std::string> DestinationContext::fileStamps() const {
    std::map<std::string, std::string> stamps;
    for (auto& [rel, entry] : checkpointEntries_.decoded()) {
        if (entry.stamp) stamps.emplace(rel, std::move(*entry.stamp));
    }
    return stamps;
}

std::map<std::string, FileProof> DestinationContext::fileProofs() const {
    std::map<std::string, FileProof> proofs;
    for (auto& [rel, entry] : checkpointEntries_.decoded()) {
        if (entry.proof) proofs.emplace(rel, std::move(*entry.proof));
    }
    return proofs;
}

std::string DestinationContext::fileTimeStamp(Date date) {
    const std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &tm);
    return std::string(text, n);
}

void DestinationContext::setListedTopNames(const std::set<std::string>& names) {
    listedTopKeys_.clear();
    for (const auto& name : names) listedTopKeys_.insert(unicode::nameKey(name));
}

std::optional<std::string> DestinationContext::freeDocumentBase(const std::string& base,
                                                                std::initializer_list<std::string_view> extensions,
                                                                const std::set<std::string>& listedKeys, int folder) {
    // The job folder is held by this job alone, so a name found free stays free until written. A
    // name that cannot even be looked up is left to its writer, which then fails with the reason.
    for (int n = 1; n <= 999; ++n) {
        std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
        const bool taken = std::any_of(extensions.begin(), extensions.end(), [&](std::string_view ext) {
            const std::string name = candidate + std::string(ext);
            if (listedKeys.contains(unicode::nameKey(lastPathComponent(name)))) return true;
            // Each look is a call of its own, so that a slow disk answering it shows it still answers.
            const platform::DiskCall call;
            struct stat st{};
            if (folder >= 0) return ::fstatat(folder, lastPathComponent(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            return ::lstat(name.c_str(), &st) == 0;
        });
        if (!taken) return candidate;
    }
    return std::nullopt;
}

// --- per-file recording -----------------------------------------------------------------------

void DestinationContext::noteMovedIntoPlace(const std::string& rel, CopyIdentity copy) {
    movedIntoPlace_.insert_or_assign(rel, copy);
}

std::optional<CopyIdentity> DestinationContext::ownEarlierCopy(const std::string& rel) const {
    if (const auto moved = movedIntoPlace_.find(rel); moved != movedIntoPlace_.end()) return moved->second;
    const auto found = foundAtName_.find(rel);
    if (found == foundAtName_.end()) return std::nullopt;
    // One file reached by two names is neither name's own.
    for (const auto* seen : {&movedIntoPlace_, &foundAtName_}) {
        for (const auto& [other, copy] : *seen)
            if (copy == found->second && other != rel) return std::nullopt;
    }
    return found->second;
}

DestinationContext::Classification DestinationContext::classify(const FileEntry& entry, bool allowSkipExisting,
                                                                const LookAtName* lookedAhead) {
    const std::string& rel = entry.relPath;
    // Only a regular file inside the job folder can stand in for a copy: a link (to anything,
    // anywhere) is never taken for one. The name is looked up in its folder as the copies reach
    // it: held open, or opened one level at a time from the held job folder without following a
    // link (and not made), so that what is found lies in the job folder whatever its path names
    // by then; without a hold nothing is found. A job folder that was empty when this job took
    // hold of it holds only what the job wrote, and no two files of a job share a name (the start
    // refuses names that collide), so nothing stands at a copy's name there before the copy
    // itself: the name is not looked up. (A lookup of a missing name waits for the folder's lock,
    // which the copies being written take in turn.)
    // What stands at the name may be replaced by this file's copy only where the checkpoint says
    // this job made a copy there: any other file of the name (another disk's, another job's, the
    // crew's own) is never copied over, as in a fresh job.
    std::optional<std::int64_t> size;
    const bool onlyThisJobsFiles = folderLock_ && folderLock_->heldEmpty();
    const bool vouched = alreadyDone_.contains(rel);
    const auto folders = onlyThisJobsFiles ? nullptr : foldersOfHold();
    if (folders && lookedAhead) {
        if (const auto& found = lookedAhead->found) {
            size = found->size;
            if (vouched) foundAtName_.insert_or_assign(rel, found->identity);
        }
    } else if (folders) {
        const auto slash = rel.rfind('/');
        const std::string relFolder = slash == std::string::npos ? std::string() : rel.substr(0, slash);
        const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
        // A disk given up meanwhile has no copy to offer: the file is to be copied, and fails there.
        auto found = std::make_shared<std::optional<std::pair<std::int64_t, CopyIdentity>>>();
        if (onDisk([found, folders, held = folders->cached(relFolder), jobFolder = heldFolderFd_, relFolder, name,
                    watch = watch_] {
                const auto folder = held        ? held
                                    : jobFolder ? folders->open(jobFolder->get(), relFolder, watch.get(), false).folder
                                                : nullptr;
                struct stat st {};
                if (folder && ::fstatat(folder->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(st.st_mode))
                    *found = {st.st_size, CopyIdentity{static_cast<std::uint64_t>(st.st_dev),
                                                       static_cast<std::uint64_t>(st.st_ino)}};
            }) &&
            *found) {
            size = (*found)->first;
            if (vouched) foundAtName_.insert_or_assign(rel, (*found)->second);
        }
    }

    if (verificationModel == VerificationModel::sizeOnly) return Classification::copy();

    std::optional<std::string> expected;
    std::optional<FileProof> proof;
    if (alreadyDone_.contains(rel)) {
        const auto done = checkpointEntries_.find(rel);
        // Whenever the source still carries the stamp it was proven with, its bytes are held to
        // the proof, whatever became of the copy: a card that reads back other bytes under the
        // same size and date is failing, and a copy missing or cut must not let those bytes be
        // copied and certified in its place.
        if (done && done->stamp == fileStamp(entry) && done->proof) {
            expected = done->proof->source;
            proof = done->proof;
        }
        if (!proof || !size || *size != entry.size) {
            activity("Checkpoint depășit: " + rel + " lipsește, are altă mărime sau sursa diferă — se reverifică.",
                     ActivityKind::notice);
        }
        alreadyDone_.erase(rel);
        checkpointEntries_.erase(rel);
    }
    if (allowSkipExisting && ((size && *size == entry.size) || proof))
        return Classification::verifyExisting(expected, proof);
    return Classification::copy();
}

void DestinationContext::recordVerifiedExisting(const FileEntry& entry, const std::string& srcHash,
                                                const std::string& dstHash) {
    const std::string& rel = entry.relPath;
    ++counts_.skipped;
    // Hashed in full and equal to the source: a copy confirmed like one written in this run, its
    // bytes among the data confirmed.
    counts_.bytesConfirmed += entry.size;
    confirmedBytes_.insert_or_assign(rel, entry.size);
    // A temporary a killed run left beside the copy goes, reached as the copies' folders are.
    if (auto removal = temporaryRemoval(rel)) handOver(std::move(removal));
    checkpointEntries_.set(rel, CheckpointEntries::Entry{stateSkipped, fileStamp(entry),
                                                         FileProof{srcHash, dstHash, "checksum"}});
    logRow(ReportRow{rel, entry.size, srcHash, dstHash, RowStatus::skipped(), "", destinationPath(rel)});
    recordInMHL(entry, srcHash);
    if (cloudUploadQueue) cloudUploadQueue->enqueue(rel);
    countVerifiedInPlace();
}

void DestinationContext::countVerifiedInPlace() {
    if (!answering()) return;
    ++filesSinceCheckpoint_;
    if (inGroup_) {
        checkpointCountedInGroup_ = true;
        return;
    }
    // Saved for once five seconds have passed since the last save, and not file by file: each save
    // rewrites the whole checkpoint, which would make a long resume's saves grow with the square of
    // its files, and a save of a copy the checkpoint already counts done only renews its proof. A
    // kill between two saves loses at most five seconds of checks, which the next resume makes
    // again; it never loses a copy.
    const bool paced = !lastCheckpointTime_ || clock_->now() - *lastCheckpointTime_ >= std::chrono::seconds(5);
    if (paced) saveCheckpointIfDue(false);
}

void DestinationContext::recordCopyOutcome(const FileEntry& entry, const std::string& sourceHash,
                                           const FanOutDestOutcome& outcome, bool isRetry) {
    if (isRetry) firstPassSavesWritten();
    const std::string& rel = entry.relPath;
    // Read this time: whatever came of it is this destination's.
    sourceReadFailures_.erase(rel);
    switch (outcome.kind()) {
        case FanOutDestOutcome::Kind::success: {
            if (isRetry) {
                --counts_.failed;
                ++counts_.recovered;
                failedRelPaths_.erase(rel);
                recoveredRelPaths_.insert(rel);
                activity("Recuperat la reîncercare: " + rel, ActivityKind::success);
                StructuredLog::shared().log(LogLevel::info, "copy", "file.recoveredOnRetry", "Recuperat la reîncercare",
                                            jobID_, logDest(), LogFields{{"path", destinationPath(rel)}});
            }
            ++counts_.ok;
            counts_.bytesConfirmed += outcome.bytesWritten();
            confirmedBytes_.insert_or_assign(rel, static_cast<std::int64_t>(outcome.bytesWritten()));
            checkpointEntries_.set(
                rel, CheckpointEntries::Entry{
                         stateOK, fileStamp(entry),
                         FileProof{sourceHash, outcome.hash(),
                                   verificationModel == VerificationModel::sizeOnly ? "size" : "checksum"}});
            recordInMHL(entry, sourceHash);
            if (cloudUploadQueue) cloudUploadQueue->enqueue(rel);
            logRow(ReportRow{rel, entry.size, sourceHash, outcome.hash(), RowStatus::ok(isRetry), "", destinationPath(rel)});
            break;
        }
        case FanOutDestOutcome::Kind::mismatch:
            noteFailure(rel, isRetry);
            checkpointEntries_.setState(rel, stateFailed);
            logRow(ReportRow{rel, entry.size, sourceHash, outcome.hash(), RowStatus::mismatch(isRetry), outcome.reason(),
                             destinationPath(rel)});
            break;
        case FanOutDestOutcome::Kind::failure:
            noteFailure(rel, isRetry);
            // Written again it would fail again (and the retry pass would write it all once more).
            if (!isRetry && cannotSucceedOnRetry(outcome.error())) failedRelPaths_.erase(rel);
            checkpointEntries_.setState(rel, stateFailed);
            logRow(ReportRow{rel, entry.size, sourceHash, "", RowStatus::error(isRetry), outcome.error().description(),
                             destinationPath(rel)});
            if (isPermissionError(outcome.error()) && onPermissionError) onPermissionError(destinationPath(rel));
            break;
    }
    if (!isRetry) maybeCheckpoint(false);
}

bool DestinationContext::cannotSucceedOnRetry(const Error& error) {
    const bool creating = FanOutError::is(error, FanOutError::Case::cannotOpenDestination);
    for (const Error* e = &error; e; e = e->underlying().get()) {
        if (e->domain() != Error::posixDomain) continue;
        switch (e->code()) {
            case EFBIG:         // over the filesystem's largest file (4 GiB on FAT32)
            case ENAMETOOLONG:  // a name or path the filesystem cannot hold
            case EILSEQ:        // a name in characters the filesystem cannot store
                return true;
            case EINVAL: return creating;  // a name the filesystem refuses
            default: break;
        }
    }
    return false;
}

void DestinationContext::noteFailure(const std::string& rel, bool isRetry) {
    if (isRetry) {
        activity("Eșuat și la reîncercare: " + rel, ActivityKind::failure);
    } else {
        ++counts_.failed;
        failedRelPaths_.insert(rel);
    }
}

void DestinationContext::recordSourceReadFailure(const FileEntry& entry, const std::exception& error, bool isRetry) {
    if (isRetry) firstPassSavesWritten();
    const std::string& rel = entry.relPath;
    if (!isRetry) {
        ++counts_.failed;
        failedRelPaths_.insert(rel);
    }
    checkpointEntries_.setState(rel, stateFailed);
    sourceReadFailures_.insert_or_assign(rel, SourceReadFailure{entry.fullPath, describe(error)});
    logRow(ReportRow{rel, entry.size, "", "", RowStatus::error(isRetry), describe(error),
                     destinationPath(rel)});
    if (!isRetry) maybeCheckpoint(false);
}

void DestinationContext::recordSourceChangedSinceProof(const FileEntry& entry, const std::string& sourceHash,
                                                       const std::string& copyHash, const FileProof& proof,
                                                       const std::string& reason) {
    const std::string& rel = entry.relPath;
    // Not among the failed files of the pass: the retry pass would copy the changed bytes over
    // the copy kept.
    ++counts_.failed;
    checkpointEntries_.set(rel, CheckpointEntries::Entry{stateOK, fileStamp(entry), proof});
    logRow(ReportRow{rel, entry.size, sourceHash, copyHash, RowStatus::error(), reason, destinationPath(rel)});
    maybeCheckpoint(false);
}

void DestinationContext::recordUnreadableFolder(const std::string& relPath, const std::string& folderPath) {
    ++counts_.failed;
    sourceReadFailures_.insert_or_assign(relPath + "/", SourceReadFailure{folderPath, "Nu pot citi " + folderPath});
    logRow(ReportRow{relPath + "/", 0, "", "", RowStatus::error(), "Nu pot citi " + folderPath, destinationPath(relPath)});
}

void DestinationContext::recordInMHL(const FileEntry& entry, const std::string& hash) {
    if (!answering() || !mhl_ || hash.empty()) return;
    std::optional<MHLWriter::FileDate> modified;
    if (sourceDateLook_) {
        modified = sourceDateLook_(entry);
    } else if (struct stat st {}; ::stat(entry.fullPath.c_str(), &st) == 0) {
        modified = MHLWriter::fileDate(st.st_mtim);
    }
    // The writer as it is now: a folder made again replaces it before the entry is written, and
    // the entry belongs to the one it was recorded for.
    if (keptEntries_.writer && keptEntries_.writer != mhl_.get()) handOverRecords();
    keptEntries_.writer = mhl_.get();
    keptEntries_.text += mhl_->entry(entry.relPath, entry.size, modified, hash, clock_->now());
    ++keptEntries_.count;
    kept();
}

void DestinationContext::maybeCheckpoint(bool force) {
    if (!answering()) return;
    ++filesSinceCheckpoint_;
    if (inGroup_ && !force) {
        checkpointCountedInGroup_ = true;
        return;
    }
    saveCheckpointIfDue(force);
}

void DestinationContext::saveCheckpointIfDue(bool force) {
    const Date now = clock_->now();
    const bool due = force || filesSinceCheckpoint_ > 9 || !lastCheckpointTime_ ||
                     now - *lastCheckpointTime_ >= std::chrono::seconds(5);
    if (!due) return;

    if (!saver_) {
        saver_ = std::make_unique<CheckpointSaver>(targetRoot, checkpointIO_, watch_.get(), *clock_);
        saver_->setFolderCheck(heldFolderCheckBefore(CheckpointStore::fileName));
        saver_->setFolder(heldFolderFd_);
    }
    // A forced save (a remade folder, the end of the job) is on disk before this returns; the
    // others are written by a piece of the disk while the pass goes on, encoded when written.
    if (force) {
        const bool completed = !cancelled_;
        const auto encode = [this, completed](const CheckpointEntries::Sink& sink) {
            checkpointEntries_.encodeTo(sink, folderName, std::string(rawValue(verificationModel)), sourceIdentity,
                                        completed);
        };
        // Waits for a save the saver may be stuck in: work of the disk, left behind with it.
        auto failed = std::make_shared<std::optional<Error>>();
        if (!onDisk([this, failed, encode] { *failed = saver_->saveNow(encode); })) return;
        if (*failed) reportCheckpointFailure(**failed);
    } else {
        // Handed to the saver once the rows and entries recorded before it are written, as when
        // they were written one by one: a save never comes before the records of its files.
        handOver([saver = saver_.get(), &entries = checkpointEntries_, folder = folderName,
                  model = std::string(rawValue(verificationModel)), identity = sourceIdentity] {
            saver->saveLater([&entries, folder, model, identity](const CheckpointEntries::Sink& sink) {
                entries.encodeTo(sink, folder, model, identity, false);
            });
        });
    }
    if (auto error = saver_->takeFailure()) reportCheckpointFailure(*error);
    filesSinceCheckpoint_ = 0;
    lastCheckpointTime_ = now;
}

void DestinationContext::waitForCheckpointSaves() {
    if (!saver_ || !answering()) return;
    if (!onDisk([this] { saver_->waitUntilIdle(); })) return;
    if (auto error = saver_->takeFailure()) reportCheckpointFailure(*error);
}

void DestinationContext::firstPassSavesWritten() {
    // A save handed over encodes the entries when the saver comes to it, and the retry pass
    // saves nothing until the final save: a save of the first pass must not carry its changes.
    // (The retry pass hands over no save, so after its first change this returns at once.)
    waitForCheckpointSaves();
}

void DestinationContext::reportCheckpointFailure(const Error& error) {
    if (checkpointErrorLogged_) return;
    checkpointErrorLogged_ = true;
    activity("Checkpoint nesalvat (" + error.description() +
             ") — nu afectează fișierele confirmate; o reluare le va reverifica.",
             ActivityKind::notice);
    StructuredLog::shared().log(LogLevel::warning, "checkpoint", "checkpoint.saveFailed", "Checkpoint nesalvat", jobID_,
                                logDest(), LogFields{{"error", error.description()}}, LogError(error));
}

void DestinationContext::noteDurability(const DestinationDurability& durability) {
    std::vector<std::string> notes;
    if (durability.fileFlush == FlushLevel::fsyncFallback) {
        notes.emplace_back(L::t("durability.fsyncFallback", AppLanguage::ro));
    }
    if (durability.directoryFlush == FlushLevel::unsupported) {
        notes.emplace_back(
            "Volumul nu acceptă flush pe foldere — persistența numelor de fișier depinde de sistemul de fișiere.");
    }
    if (durability.readBackCacheBypass == false) {
        notes.emplace_back("Memoria cache nu a putut fi ocolită — recitirea poate fi servită din memoria cache.");
    }
    for (const auto& note : notes) {
        if (!durabilityNotes_.insert(note).second) continue;
        StructuredLog::shared().log(LogLevel::warning, "durability", "durability.degraded", note, jobID_, logDest());
        activity("⚠ " + lastPathComponent(destRoot) + ": " + note, ActivityKind::warning);
    }
}

std::shared_ptr<HeldFolders> DestinationContext::foldersOfHold() {
    if (!folderLock_ || folderLock_->fd() < 0) return nullptr;
    // A hold taken again (the folder made again) starts afresh: nothing reached from the old one
    // is written into.
    if (!heldFolders_ || !heldFolders_->isFor(folderLock_->device(), folderLock_->inode()))
        heldFolders_ = std::make_shared<HeldFolders>(targetRoot, folderLock_->device(), folderLock_->inode());
    return heldFolders_;
}

DestinationContext::CopyFolder DestinationContext::copyFolder(const std::string& relFolder) {
    if (!answering()) return {nullptr, TransferIssueError(watch_->reason()), false, true};
    const auto folders = foldersOfHold();
    if (!folders) return {nullptr, posixError(EBADF, "Nu pot deschide folderul jobului " + targetRoot)};
    if (auto held = folders->cached(relFolder)) return {std::move(held), std::nullopt};
    auto opened = std::make_shared<HeldFolders::Opened>();
    // The work holds the context, and so the hold whose descriptor it starts from. Each mkdir and
    // open of the chain is a call of its own: a slow disk that answers each is waited for.
    if (!heldFolderFd_) return {nullptr, posixError(EBADF, "Nu pot deschide folderul jobului " + targetRoot)};
    auto open = [opened, folders, jobFolder = heldFolderFd_, relFolder, watch = watch_] {
        *opened = folders->open(jobFolder->get(), relFolder, watch.get());
    };
    if (!onDisk(std::move(open), false)) return {nullptr, TransferIssueError(watch_->reason()), false, true};
    return {std::move(opened->folder), std::move(opened->error), opened->link};
}

DestinationContext::CopyInPlace DestinationContext::copyInPlace(const std::string& relPath) {
    CopyInPlace at;
    at.folders = foldersOfHold();
    if (!at.folders) return at;
    const auto slash = relPath.rfind('/');
    at.relFolder = slash == std::string::npos ? std::string() : relPath.substr(0, slash);
    at.name = slash == std::string::npos ? relPath : relPath.substr(slash + 1);
    at.held = at.folders->cached(at.relFolder);
    at.jobFolder = heldFolderFd_;
    return at;
}

std::function<void()> DestinationContext::temporaryRemoval(const std::string& relPath) {
    const auto folders = foldersOfHold();
    if (!folders) return nullptr;
    const auto slash = relPath.rfind('/');
    std::string relFolder = slash == std::string::npos ? std::string() : relPath.substr(0, slash);
    std::string temporary = lastPathComponent(PartialFile::path(destinationPath(relPath)));
    // The job folder's own descriptor, shared: the hold may be let go of (the job folder made
    // again) before a removal handed over is made.
    auto jobFolder = heldFolderFd_;
    if (!jobFolder) return nullptr;
    return [folders, held = folders->cached(relFolder), jobFolder = std::move(jobFolder),
            relFolder = std::move(relFolder), temporary = std::move(temporary), watch = watch_] {
        const auto folder = held ? held : folders->open(jobFolder->get(), relFolder, watch.get(), false).folder;
        struct stat st {};
        if (folder && ::fstatat(folder->fd.get(), temporary.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            (void)::unlinkat(folder->fd.get(), temporary.c_str(), 0);
    };
}

void DestinationContext::removeTemporary(const std::string& relPath) {
    if (!answering()) return;
    if (auto removal = temporaryRemoval(relPath)) (void)onDisk(std::move(removal));
}

bool DestinationContext::isInsideTarget(const std::string& path) const {
    auto inside = std::make_shared<bool>(false);
    return onDisk([inside, path, target = targetRoot, root = destRoot] { *inside = insideFolder(path, target, root); }) &&
           *inside;
}

}  // namespace tallyport
