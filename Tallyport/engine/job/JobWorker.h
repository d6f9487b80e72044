#pragma once

#include "Tallyport/core/FileEntry.h"
#include "Tallyport/core/Tokens.h"
#include "Tallyport/core/VerificationModel.h"
#include "Tallyport/disk/DiskSupervisor.h"
#include "Tallyport/engine/copy/FanOutIO.h"
#include "Tallyport/engine/destination/DestinationContext.h"
#include "Tallyport/engine/job/JobSources.h"
#include "Tallyport/engine/preparation/SourceListing.h"
#include "Tallyport/media/MetadataCoordinator.h"

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tallyport {

class OffloadRunner;
struct FanOutResult;
class FilesInFlight;
struct FileInFlight;
class ChunkPool;
class Disk;
struct RehashesAhead;

// The background half of one job: prepares every destination, passes over the files (and once
// more over the failed ones), finalises every destination and hands the results to the runner.
// Everything here runs on the worker's own thread, which the runner owns and joins; the runner is
// reached only through tasks posted to the main thread that hold it weakly. A cancel ends the pass
// at the next file, or within the file being hashed or copied, and the job still finalises every
// destination.
class JobWorker {
public:
    struct Values {
        VerificationModel model = VerificationModel::xxhash64;
        bool readBack = false;
        std::vector<std::shared_ptr<DestinationContext>> contexts;
        // The job's metadata coordinator, when extraction runs: told of every verified copy and
        // every file handled, cancelled with the job, finished before the destinations are.
        std::shared_ptr<MetadataCoordinator> metadata;
        std::string jobID;
        bool resume = false;
        std::shared_ptr<CancelToken> cancel;
        std::shared_ptr<PauseToken> pause;
        std::size_t chunkSize = 8 * 1'048'576;
        // The memory the process may hold before the next file, in MB; below 1 no limit.
        std::int64_t ramLimitMB = 0;
        // The language of the destinations' reports.
        AppLanguage reportLanguage = AppLanguage::ro;
        std::vector<FileEntry> entries;
        std::vector<UnlistedFolder> unlistedFolders;
        bool retryFailedFiles = true;
        std::string folderName;
        std::vector<std::string> sources;
        std::vector<std::string> destinations;
        bool ejectSource = false;
        FanOutIO io;
        // How many files of the first pass may be in flight at once. Many small files move at
        // the pace of the folder flushes that put groups of them in place: the more files are
        // ready by then, the fewer flushes.
        std::size_t filesInFlight = 16;
        // The device of a path's filesystem; a destination whose root moved to another device
        // (its disk was unmounted and the bare mount point is left) is unavailable. None: the
        // device the root's own look finds.
        std::function<std::optional<dev_t>(const std::string& path)> deviceOf;
        // Posts a change of the runner to the main thread (the runner held weakly).
        std::function<void(std::function<void(OffloadRunner&)>)> post;
        // How long a destination's disk may leave its calls waiting, none of them returning and
        // its device writing nothing, before the job gives it up and goes on without it: while
        // the job runs, and once it is cancelled (when only the end is waited for).
        std::chrono::milliseconds silenceBeforeGivingUp = std::chrono::minutes(2);
        std::chrono::milliseconds silenceAfterCancel = std::chrono::seconds(10);
    };

    explicit JobWorker(Values values);
    ~JobWorker();
    void run();

private:
    // Where one file goes in a pass: the destinations to copy it to, and those that already hold
    // a copy of its size, to be verified first (with the source hash a checkpoint expects).
    struct FileTargets {
        std::vector<DestinationContext*> copy;
        std::vector<std::pair<DestinationContext*, DestinationContext::Classification>> verify;
    };

    // One pass over `entries`; sets `cancelled_` and returns when it meets the job's cancel.
    void runPass(const std::vector<FileEntry>& entries, bool isRetry);
    // The steps of one file of a pass, in order. Those that return false met the job's cancel.
    bool readyForNextFile();
    bool mayRecordBeforeCopy(const FileEntry& entry) const;
    // `ahead`: the re-hashes started for this file before its turn, whose opens of its copies
    // stand for the looks at their names.
    FileTargets targetsOf(const FileEntry& entry, bool isRetry, RehashesAhead* ahead = nullptr);
    // `ahead`: the re-hashes started before the file's turn, taken where they serve it.
    bool revalidateExisting(const FileEntry& entry, FileTargets& targets, RehashesAhead* ahead = nullptr);
    // Starts the re-hashes of the small files of `entries` from the current one of `ahead` on, as
    // many as the pass has files in flight, where a resume will verify copies in place.
    void rehashAhead(const std::vector<FileEntry>& entries, RehashesAhead& ahead);
    // The job's own pointer to `context`, for work of its disk that must keep it.
    std::shared_ptr<DestinationContext> ownerOf(const DestinationContext& context) const;
    std::vector<DestinationContext*> availableForCopy(const FileEntry& entry,
                                                      const std::vector<DestinationContext*>& copyList, bool isRetry);
    // Per destination, the folder the file's copy goes into, or why there is none.
    using FoldersMade = std::map<const DestinationContext*, DestinationContext::CopyFolder>;
    // `foldersMade`: where given, each destination's folder for the file is had (held, or made and
    // opened level by level from the job folder, never through a link) in place of the look at the
    // path, and it says how that went there.
    std::vector<DestinationContext*> insideTheirTargets(const FileEntry& entry,
                                                        const std::vector<DestinationContext*>& available,
                                                        bool isRetry, FoldersMade* foldersMade = nullptr);
    // The destinations that have the file's folder, as `insideTheirTargets` had it; each other one
    // records the file as failed with the reason.
    std::vector<DestinationContext*> withTheirFolders(const FileEntry& entry,
                                                      const std::vector<DestinationContext*>& inside, bool isRetry,
                                                      const FoldersMade& foldersMade);
    // Starts the copies of one file as a piece of its card's work; its outcomes are recorded when its turn
    // comes (`settle`).
    void launchCopy(const FileEntry& entry, const std::vector<DestinationContext*>& inside, bool isRetry,
                    const FoldersMade& folders);
    // Moves into place and records every file in flight, in listing order, waiting for each. A
    // cancel met here discards every copy not yet in place, sets `cancelled_` and returns false.
    bool settle();
    // Settles the prepared files at the head, and waits for files in flight until a file of `size`
    // bytes may start; false when the job was cancelled meanwhile.
    bool makeRoom(std::int64_t size);
    // The files ready at the head of those in flight, waiting for the head.
    std::vector<std::unique_ptr<FileInFlight>> takeReadyGroup();
    // Looks at the group's destinations and starts moving its copies into place; a cancel met here
    // discards every copy not yet in place, sets `cancelled_` and returns false.
    bool beginCommit(std::vector<std::unique_ptr<FileInFlight>> group);
    // Waits until the group being moved into place is, and records its files in listing order;
    // then fails what was moved earlier into folders its committers found gone.
    void recordCommitted();
    void recordGroup();
    // Each destination's copies recorded in folders of its job folder found moved or replaced
    // become failures (the retry pass copies them again); `lookAgain`: each folder held is looked
    // at first, as where no committer will look any more (the pass's end).
    void failCopiesInFoldersGone(bool lookAgain);
    void recordCopy(const FileEntry& entry, DestinationContext& context, const std::string& destPath,
                    const FanOutResult& result, bool isRetry);
    void recordSourceReadFailure(const FileEntry& entry, const std::vector<DestinationContext*>& inside,
                                 const std::exception& error, bool isRetry);
    bool waitWhilePaused();
    // A pause the worker must stop waiting for its files to tell and wait out (a pause that comes
    // with a cancel is not: the files in flight stop at the cancel).
    bool pauseToTell() const { return v_.pause->isPaused() && !v_.cancel->isCancelled(); }
    // Why a copy cannot be written to this destination now, or nothing when it can: its disk
    // gone (`diskGone`), or a job folder that cannot be held. On the way it records the device of
    // a destination that appeared during the job and prepares it, and makes the job folder again
    // where it was removed or renamed on the same disk. `asItWas`, where given, tells whether it
    // found the destination ready as it was (prepared, its job folder held in place): nothing
    // made again, held again or prepared.
    struct Unavailable {
        std::string reason;
        bool diskGone = false;
        bool notAnswering = false;  // given up already, and told then
    };
    std::optional<Unavailable> readyForCopy(DestinationContext& context, bool* asItWas = nullptr);
    // The destinations looked at (`readyForCopy`) and found ready since the last commit group
    // began, or by that group's own look as they were: the next files take them as they were
    // then, without a look of their own, so each destination is looked at once per group. The
    // look before each group is moved into place, and the committer's look at each folder it
    // moves copies into, stand between a copy and its counting.
    std::set<const DestinationContext*> lookedReady_;
    // The structured-log record of a destination that cannot take a copy (and, for a disk that
    // went, the runner told that it is unavailable).
    void logUnavailable(const DestinationContext& context, const Unavailable& unavailable);
    // Clears what killed runs left in a held job folder, then prepares the destination.
    void prepareDestination(DestinationContext& context);
    void postAdvance(const FileEntry& entry, const std::string& dest, bool confirmed, bool isRetry);
    // A change for the runner: posted, or while a commit group is recorded kept for its one post.
    void post(std::function<void(OffloadRunner&)> change);
    // A destination's activity line: its own, or while a group is recorded the group's.
    void activity(const DestinationContext& context, const std::string& line, ActivityKind kind = ActivityKind::info);
    // The metadata coordinator's hand-offs, when there is one.
    void metadataConfirmed(const FileEntry& entry, const DestinationContext& context);
    void metadataEntryDone(const FileEntry& entry);
    std::string destinationPath(const DestinationContext& context, const FileEntry& entry) const;

    // Has the disk supervisor give up each card and destination whose disk stays silent too long,
    // and tell the window of a silence, for as long as the watch lives.
    // `devices`: each destination's device, in the contexts' order, where it is known.
    DiskSupervisor::Watch watchDestinations(const std::vector<std::optional<dev_t>>& devices);

    // The cards the job reads, each with the watch of its disk: a card that stops answering is
    // given up like a destination, and its files are then failed without a call of it.
    struct Card {
        std::string root;
        std::shared_ptr<Disk> watch;
    };
    void watchCards();  // before the destinations are watched
    // Gives up each card whose calls stay silent longer than `bound` (in the watch's look).
    void giveUpSilentCards(bool cancelled, std::chrono::milliseconds bound) const;
    const std::shared_ptr<Disk>& cardOf(const FileEntry& entry) const;
    bool cardGivenUp(const FileEntry& entry) const;
    // The MHL's look at a source's date: the date the reader took as it opened the file, else a
    // call of its card.
    void lookAtSourceDatesOnTheirCards();
    // The date of the file whose copies are recorded now, as its reader opened it.
    struct SourceDate {
        std::string path;
        int pass = -1;
        std::optional<std::chrono::sys_seconds> date;
    };
    std::shared_ptr<SourceDate> sourceDate_ = std::make_shared<SourceDate>();
    // The date a reader took of `entry`'s source as it opened it, for the file's documents in this
    // pass (no look of the card is then made for it).
    void noteSourceDate(const FileEntry& entry, std::int64_t seconds, std::int64_t nanos);
    // A file of a card given up: the destinations that wanted it record it as not read, as a read
    // failure, without a call of the card; false when the job was cancelled meanwhile.
    bool failFileOfSilentCard(const FileEntry& entry, FileTargets& targets, bool isRetry);
    bool recordFileNotRead(const FileEntry& entry, const std::vector<DestinationContext*>& inside, bool isRetry);

    std::vector<Card> cards_;  // fixed once the destinations are watched
    int passes_ = 0;           // the passes begun
    bool retryPass_ = false;   // the pass running is the retry pass

    Values v_;
    bool cancelled_ = false;
    std::unique_ptr<FilesInFlight> inFlight_;  // the running pass's
    std::shared_ptr<ChunkPool> buffers_;       // the running pass's chunk buffers
    // The runner's changes of the commit group being recorded, posted together once it is.
    std::optional<std::vector<std::function<void(OffloadRunner&)>>> groupChanges_;
    // The files the first pass could not read, with the bytes it told the runner as not read
    // (their size times their destinations); a file the retry then reads whole takes them back.
    // Worker thread only.
    std::map<std::string, std::int64_t> toldNotRead_;
    std::set<std::string> jobRelPaths_;  // the listed files' relative paths
};

}  // namespace tallyport
