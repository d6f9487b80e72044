#pragma once

#include "platform/BackgroundThreads.h"
#include "platform/ObserverList.h"
#include "platform/SharedFile.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallyport {

// One finished job as the history shows it.
struct HistoryEntry {
    std::string dateText;  // "dd.MM.yyyy HH:mm", local time of the job's end
    std::string folderName;
    std::string sourcesSummary;
    std::string destSummary;
    std::int64_t okCount = 0;
    std::int64_t skipCount = 0;
    std::int64_t failCount = 0;
    std::vector<std::string> sourcePaths;
    std::vector<std::string> destinationPaths;
    std::vector<std::string> destinationTargetPaths;
    std::optional<std::string> outcome;       // a TransferOutcome text form
    std::optional<std::string> verification;  // a VerificationDepth text form
    std::vector<std::string> reportPaths;
    // A card of a queue that never started: nothing was copied from it (outcome "failure").
    bool notStarted = false;

    // dateText + "-" + folderName; two jobs of one folder name ending in the same minute share it.
    std::string id() const;
    bool operator==(const HistoryEntry&) const = default;
};

// The newest 200 finished jobs, kept in "history.json" of the data folder. Main thread only; no
// lock in memory. Two programs (the job driver and the application) add to the same file: after
// every change the file is read again under its lock (platform::updateSharedFile) and only this
// store's own changes (entries added, identities removed) are applied to it, so neither program
// drops the other's jobs; the entries in memory then become the file's. A file that exists but
// cannot be read is moved aside before a save replaces it, and is not replaced when it cannot be
// moved. A save that fails is logged ("history.saveFailed"); its change stays in memory and is
// written with the next save that succeeds. refresh() reads the file again on a thread of its own
// and takes it in back on the main thread, so that jobs another program recorded appear without
// this one having to write first.
class HistoryStore {
public:
    static constexpr std::size_t maxEntries = 200;

    // The process-wide store, loaded on first use from platform::paths::dataDir().
    static HistoryStore& shared();
    // A store on another file (tests), with the file steps replaceable.
    explicit HistoryStore(std::filesystem::path file,
                          platform::SharedFileIO io = platform::SharedFileIO::system());

    const std::vector<HistoryEntry>& entries() const { return entries_; }
    const std::filesystem::path& fileURL() const { return file_; }

    void add(const HistoryEntry& entry);
    void remove(const HistoryEntry& entry);  // every entry with the same id
    // Removes every entry of the identities of `entries` (what a window showed), in one save.
    void removeAll(const std::vector<HistoryEntry>& entries);
    // Removes every entry this store shows; a job another program added meanwhile stays.
    void clearAll();

    // Reads the file again away from the calling thread and, back on it through the main
    // executor, shows what the file holds with this store's unsaved changes still applied; the
    // observers are told when that differs from what was shown. A read asked for while one runs
    // is made again once it ends; a read overtaken by a save of this store is dropped (the save
    // took the file in). A file that cannot be read leaves the entries as they are. Main thread.
    void refresh();
    // Whether a read of refresh() has yet to be taken in.
    bool isRefreshing() const { return reading_; }
    // The file's jobs as they are now, read under its lock so never half of a write; none when
    // it exists but cannot be read or decoded, no jobs when it is absent. Any thread.
    static std::optional<std::vector<HistoryEntry>> readShared(const std::filesystem::path& file);

    // Observers are called on the main thread after every change.
    using Observer = std::function<void()>;
    using ObserverId = platform::ObserverList<>::Id;
    ObserverId addObserver(Observer observer);
    void removeObserver(ObserverId id);

private:
    // One change not yet in the file: an entry added, or every entry of an identity removed.
    struct Change {
        std::optional<HistoryEntry> added;
        std::string removedID;
    };

    void load();
    void save();
    void changed();
    void takeRead(std::uint64_t savesAtStart, std::optional<std::vector<HistoryEntry>> read);

    std::filesystem::path file_;
    platform::SharedFileIO io_;
    std::vector<HistoryEntry> entries_;
    std::vector<Change> unsaved_;
    platform::ObserverList<> observers_;
    std::uint64_t saves_ = 0;  // saves made, so that a read can tell it was overtaken
    bool reading_ = false;
    bool readAgain_ = false;
    // Held weakly by a read's answer: a store gone by then is not touched.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    // Last, so that a read still running is waited for first.
    platform::BackgroundThreads reads_;
};

// The file's text: a compact JSON array, oldest first, with "/" escaped as "\/".
std::string encodeHistory(const std::vector<HistoryEntry>& entries);
// No value when the text is not an array of readable entries.
std::optional<std::vector<HistoryEntry>> decodeHistory(const std::string& text);

}  // namespace tallyport
