/*
 * Keeps the list of past jobs in memory and in a JSON file that others may change too. Adding or
 * removing a job alters entries_ at once and records the change in unsaved_; save() then replays
 * those changes on what the file holds at that moment and takes over the merged list. If the save
 * fails, the changes wait for the next one. refresh() reads the file in the background and hands
 * the result to takeRead() on the main executor, where a read overtaken by a save is dropped.
 */
#include "Tallyport/records/HistoryStore.h"

#include "Tallyport/core/Error.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/MainExecutor.h"
#include "platform/Paths.h"
#include "platform/WholeFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

namespace tallyport {

using nlohmann::json;

// Not unique by force: two jobs with the same date text and folder name share an id and are
// removed together.
std::string HistoryEntry::id() const { return dateText + "-" + folderName; }

namespace {

json toJson(const HistoryEntry& e) {
    json o = json::object();
    o["dateText"] = e.dateText;
    o["folderName"] = e.folderName;
    o["sourcesSummary"] = e.sourcesSummary;
    o["destSummary"] = e.destSummary;
    o["okCount"] = e.okCount;
    o["skipCount"] = e.skipCount;
    o["failCount"] = e.failCount;
    o["sourcePaths"] = e.sourcePaths;
    o["destinationPaths"] = e.destinationPaths;
    o["destinationTargetPaths"] = e.destinationTargetPaths;
    // Unset optionals and a false notStarted are left out; readOptional() and readFlag() take an
    // absent key as exactly that.
    if (e.outcome) o["outcome"] = *e.outcome;
    if (e.verification) o["verification"] = *e.verification;
    o["reportPaths"] = e.reportPaths;
    if (e.notStarted) o["notStarted"] = true;
    return o;
}

// The key is required: absent, null or another type makes the whole entry unreadable.
bool readString(const json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool readCount(const json& o, const char* key, std::int64_t& out) {
    auto it = o.find(key);
    // Whole numbers only: 3 is accepted, while 3.0 and "3" are not.
    if (it == o.end() || !it->is_number_integer()) return false;
    out = it->get<std::int64_t>();
    return true;
}

// Absent or null reads as empty; anything else but an array of strings is unreadable.
bool readList(const json& o, const char* key, std::vector<std::string>& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_array()) return false;
    for (const auto& v : *it) {
        if (!v.is_string()) return false;
        // On a later bad element `out` keeps what was read so far; fromJson() then discards the
        // entry.
        out.push_back(v.get<std::string>());
    }
    return true;
}

// Absent or null reads as false.
bool readFlag(const json& o, const char* key, bool& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

// Absent or null leaves `out` unset; any other type but a string is unreadable.
bool readOptional(const json& o, const char* key, std::optional<std::string>& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

std::optional<HistoryEntry> fromJson(const json& o) {
    if (!o.is_object()) return std::nullopt;
    HistoryEntry e;
    // The chain stops at the first key that fails. Keys it does not look for are ignored.
    const bool ok = readString(o, "dateText", e.dateText) && readString(o, "folderName", e.folderName) &&
                    readString(o, "sourcesSummary", e.sourcesSummary) &&
                    readString(o, "destSummary", e.destSummary) && readCount(o, "okCount", e.okCount) &&
                    readCount(o, "skipCount", e.skipCount) && readCount(o, "failCount", e.failCount) &&
                    readList(o, "sourcePaths", e.sourcePaths) &&
                    readList(o, "destinationPaths", e.destinationPaths) &&
                    readList(o, "destinationTargetPaths", e.destinationTargetPaths) &&
                    readOptional(o, "outcome", e.outcome) && readOptional(o, "verification", e.verification) &&
                    readList(o, "reportPaths", e.reportPaths) && readFlag(o, "notStarted", e.notStarted);
    if (!ok) return std::nullopt;
    return e;
}

void trimToNewest(std::vector<HistoryEntry>& entries) {
    // Also keeps the unsigned subtraction below from wrapping. New jobs are appended, so the
    // oldest stand in front: two entries too many means that the first two go.
    if (entries.size() <= HistoryStore::maxEntries) return;
    entries.erase(entries.begin(),
                  entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - HistoryStore::maxEntries));
}

void removeID(std::vector<HistoryEntry>& entries, const std::string& id) {
    std::erase_if(entries, [&](const HistoryEntry& e) { return e.id() == id; });
}

}  // namespace

std::string encodeHistory(const std::vector<HistoryEntry>& entries) {
    json array = json::array();
    for (const auto& e : entries) array.push_back(toJson(e));
    // Compact output with non-ASCII text left as it is. Bytes that are not valid UTF-8, possible
    // in file names, become the replacement character; the default handler would throw.
    const std::string compact = array.dump(-1, ' ', false, json::error_handler_t::replace);
    // The stored form escapes every forward slash; a "/" can only stand inside a string here.
    std::string out;
    out.reserve(compact.size() + 16);
    for (char c : compact) {
        // "/a/b" is stored as "\/a\/b", which a JSON parser reads back as "/a/b".
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

std::optional<std::vector<HistoryEntry>> decodeHistory(const std::string& text) {
    // With exceptions switched off, broken JSON comes back as a discarded value, tested below.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
    std::vector<HistoryEntry> entries;
    for (const auto& item : doc) {
        auto entry = fromJson(item);
        // One bad entry makes the whole text unreadable. Skipping it instead would let the next
        // save write the list back without it.
        if (!entry) return std::nullopt;
        entries.push_back(std::move(*entry));
    }
    return entries;
}

HistoryStore& HistoryStore::shared() {
    // Made on first use, never destroyed (see MainExecutor::shared).
    static HistoryStore* const instance = new HistoryStore(platform::paths::dataDir() / "history.json");
    return *instance;
}

HistoryStore::HistoryStore(std::filesystem::path file, platform::SharedFileIO io)
    : file_(std::move(file)), io_(std::move(io)) {
    load();
}

void HistoryStore::load() {
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    // A file that cannot be read or decoded loads as no jobs; the next save moves it aside.
    const platform::WholeFile read = platform::readWholeFile(file_);
    if (!read.wasRead()) return;
    if (auto decoded = decodeHistory(read.bytes)) entries_ = std::move(*decoded);
}

void HistoryStore::save() {
    // Counted before the write and even if it fails, so that takeRead() can recognise a read that
    // began earlier.
    ++saves_;
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    std::vector<HistoryEntry> merged;
    const platform::SharedFileUpdate update = platform::updateSharedFile(
        file_,
        [&](const std::string* current) -> std::optional<std::string> {
            // Starts from nothing at each call, so running this function again does not double the
            // jobs.
            merged.clear();
            // A null pointer counts as an empty list, and the unsaved changes are then all that is
            // written.
            if (current) {
                auto decoded = decodeHistory(*current);
                if (!decoded) return std::nullopt;
                merged = std::move(*decoded);
            }
            // The order matters: adding a job and then removing its id leaves nothing, while
            // removing the id and then adding leaves the new job.
            for (const auto& change : unsaved_) {
                if (change.added) {
                    merged.push_back(*change.added);
                } else {
                    removeID(merged, change.removedID);
                }
            }
            trimToNewest(merged);
            return encodeHistory(merged);
        },
        0644, io_);
    if (update.ok()) {
        // The merged list also holds jobs that others wrote to the file, so they appear here after
        // a save. The pending changes are dropped only now that they are on disk.
        entries_ = std::move(merged);
        unsaved_.clear();
        return;
    }
    // The jobs stay in memory; the next save that succeeds writes them too.
    const bool keptAside = update.failedStep == platform::SharedFileStep::moveAside;
    const Error error = posixError(update.error, keptAside ? "Istoricul de pe disc nu poate fi citit și nici mutat deoparte"
                                                           : "Istoricul nu poate fi scris");
    StructuredLog::shared().log(LogLevel::warning, "history", "history.saveFailed", error.description(), std::nullopt,
                                std::nullopt, LogFields{{"path", file_.string()}}, LogError(error));
}

// Observers are told even when the save failed, because entries_ has already changed.
void HistoryStore::changed() {
    save();
    observers_.notify();
}

void HistoryStore::add(const HistoryEntry& entry) {
    entries_.push_back(entry);
    trimToNewest(entries_);
    unsaved_.push_back(Change{entry, {}});
    changed();
}

void HistoryStore::remove(const HistoryEntry& entry) {
    // The id is taken first, since `entry` may refer to an element of entries_ that the removal
    // moves or destroys.
    const std::string id = entry.id();
    removeID(entries_, id);
    unsaved_.push_back(Change{std::nullopt, id});
    changed();
}

// Collects the ids before touching entries_, for the same reason as remove(), and keeps each id
// once. The whole batch costs one save and one notification.
void HistoryStore::removeAll(const std::vector<HistoryEntry>& entries) {
    std::vector<std::string> ids;
    for (const auto& e : entries) {
        if (std::find(ids.begin(), ids.end(), e.id()) == ids.end()) ids.push_back(e.id());
    }
    for (auto& id : ids) {
        removeID(entries_, id);
        // Moves the id away, so this has to follow removeID().
        unsaved_.push_back(Change{std::nullopt, std::move(id)});
    }
    changed();
}

void HistoryStore::clearAll() {
    // Removes the jobs known here, by id. One that was added to the file by others in the meantime
    // survives, and the save brings it into the list.
    const std::vector<HistoryEntry> shown = entries_;
    removeAll(shown);
}

// Works from its argument alone, so it can run off the main thread. The lock is held during the
// read. An absent file is an empty history; one that cannot be read or decoded gives none.
std::optional<std::vector<HistoryEntry>> HistoryStore::readShared(const std::filesystem::path& file) {
    const platform::SharedFileLock lock(file);
    const platform::WholeFile read = platform::readWholeFile(file);
    if (read.status == platform::WholeFile::Status::absent) return std::vector<HistoryEntry>{};
    if (!read.wasRead()) return std::nullopt;
    return decodeHistory(read.bytes);
}

void HistoryStore::refresh() {
    // One read at a time. Requests made during a read set a flag, so however many come, one more
    // read follows.
    if (reading_) {
        readAgain_ = true;
        return;
    }
    reading_ = true;
    platform::MainExecutor& main = platform::MainExecutor::shared();
    // Expires with the store. The posted function checks it before using `this`; the background
    // part works on copies of the path and the save count.
    const std::weak_ptr<int> alive = alive_;
    reads_.start([this, &main, alive, file = file_, saves = saves_] {
        auto read = readShared(file);
        main.post([this, alive, saves, read = std::move(read)]() mutable {
            if (alive.expired()) return;
            takeRead(saves, std::move(read));
        });
    });
}

void HistoryStore::takeRead(std::uint64_t savesAtStart, std::optional<std::vector<HistoryEntry>> read) {
    reading_ = false;
    // A failed read leaves the list alone. So does a stale one: if it started at saves_ = 4 and a
    // job was saved meanwhile, 4 no longer equals 5 and the result may lack that job.
    if (read && savesAtStart == saves_) {
        // What is still only in memory (a save that failed) stays shown over the file.
        for (const auto& change : unsaved_) {
            if (change.added) read->push_back(*change.added);
            else removeID(*read, change.removedID);
        }
        trimToNewest(*read);
        // An unchanged file causes no notification.
        if (*read != entries_) {
            entries_ = std::move(*read);
            observers_.notify();
        }
    }
    if (readAgain_) {
        // Cleared before the call; reading_ is already false, otherwise refresh() would just set
        // the flag again.
        readAgain_ = false;
        refresh();
    }
}

HistoryStore::ObserverId HistoryStore::addObserver(Observer observer) { return observers_.add(std::move(observer)); }

void HistoryStore::removeObserver(ObserverId id) { observers_.remove(id); }

}  // namespace tallyport
