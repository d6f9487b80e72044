#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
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

    // dateText + "-" + folderName; two jobs of one folder name ending in the same minute share it.
    std::string id() const;
    bool operator==(const HistoryEntry&) const = default;
};

// The newest 200 finished jobs, kept in "history.json" of the data folder. Main thread only; no
// lock. The whole file is rewritten atomically after every change; a file that exists but cannot
// be read is moved aside before the first save replaces it.
class HistoryStore {
public:
    static constexpr std::size_t maxEntries = 200;

    // The process-wide store, loaded on first use from platform::paths::dataDir().
    static HistoryStore& shared();
    // A store on another file (tests).
    explicit HistoryStore(std::filesystem::path file);

    const std::vector<HistoryEntry>& entries() const { return entries_; }
    const std::filesystem::path& fileURL() const { return file_; }

    void add(const HistoryEntry& entry);
    void remove(const HistoryEntry& entry);  // every entry with the same id
    void clearAll();

    // Observers are called on the main thread after every change.
    using Observer = std::function<void()>;
    int addObserver(Observer observer);
    void removeObserver(int token);

private:
    void load();
    void save();
    void changed();

    std::filesystem::path file_;
    std::vector<HistoryEntry> entries_;
    bool unreadableFileOnDisk_ = false;
    std::map<int, Observer> observers_;
    int nextToken_ = 1;
};

// The file's text: a compact JSON array, oldest first, with "/" escaped as "\/".
std::string encodeHistory(const std::vector<HistoryEntry>& entries);
// No value when the text is not an array of readable entries.
std::optional<std::vector<HistoryEntry>> decodeHistory(const std::string& text);

}  // namespace tallyport
