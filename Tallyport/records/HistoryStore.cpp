#include "Tallyport/records/HistoryStore.h"

#include "platform/AtomicFile.h"
#include "platform/Paths.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <system_error>

namespace tallyport {

using nlohmann::json;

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
    if (e.outcome) o["outcome"] = *e.outcome;
    if (e.verification) o["verification"] = *e.verification;
    o["reportPaths"] = e.reportPaths;
    return o;
}

bool readString(const json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool readCount(const json& o, const char* key, std::int64_t& out) {
    auto it = o.find(key);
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
        out.push_back(v.get<std::string>());
    }
    return true;
}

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
    const bool ok = readString(o, "dateText", e.dateText) && readString(o, "folderName", e.folderName) &&
                    readString(o, "sourcesSummary", e.sourcesSummary) &&
                    readString(o, "destSummary", e.destSummary) && readCount(o, "okCount", e.okCount) &&
                    readCount(o, "skipCount", e.skipCount) && readCount(o, "failCount", e.failCount) &&
                    readList(o, "sourcePaths", e.sourcePaths) &&
                    readList(o, "destinationPaths", e.destinationPaths) &&
                    readList(o, "destinationTargetPaths", e.destinationTargetPaths) &&
                    readOptional(o, "outcome", e.outcome) && readOptional(o, "verification", e.verification) &&
                    readList(o, "reportPaths", e.reportPaths);
    if (!ok) return std::nullopt;
    return e;
}

}  // namespace

std::string encodeHistory(const std::vector<HistoryEntry>& entries) {
    json array = json::array();
    for (const auto& e : entries) array.push_back(toJson(e));
    const std::string compact = array.dump(-1, ' ', false, json::error_handler_t::replace);
    // The stored form escapes every forward slash; a "/" can only stand inside a string here.
    std::string out;
    out.reserve(compact.size() + 16);
    for (char c : compact) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

std::optional<std::vector<HistoryEntry>> decodeHistory(const std::string& text) {
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
    std::vector<HistoryEntry> entries;
    for (const auto& item : doc) {
        auto entry = fromJson(item);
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

HistoryStore::HistoryStore(std::filesystem::path file) : file_(std::move(file)) { load(); }

void HistoryStore::load() {
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    if (!std::filesystem::exists(std::filesystem::symlink_status(file_, ec))) return;
    std::ifstream in(file_, std::ios::binary);
    if (!in) {
        unreadableFileOnDisk_ = true;
        return;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (auto decoded = decodeHistory(text.str())) {
        entries_ = std::move(*decoded);
    } else {
        unreadableFileOnDisk_ = true;
    }
}

void HistoryStore::save() {
    if (unreadableFileOnDisk_) {
        // Keep the jobs of a file we could not read; the new history must not erase them.
        if (!platform::moveAside(file_).empty()) unreadableFileOnDisk_ = false;
        else return;
    }
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    platform::writeFileAtomically(file_, encodeHistory(entries_));
}

void HistoryStore::changed() {
    save();
    // Copy first: an observer may remove itself while being called.
    const auto observers = observers_;
    for (const auto& [token, observer] : observers) observer();
}

void HistoryStore::add(const HistoryEntry& entry) {
    entries_.push_back(entry);
    if (entries_.size() > maxEntries) {
        entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(entries_.size() - maxEntries));
    }
    changed();
}

void HistoryStore::remove(const HistoryEntry& entry) {
    const std::string id = entry.id();
    std::erase_if(entries_, [&](const HistoryEntry& e) { return e.id() == id; });
    changed();
}

void HistoryStore::clearAll() {
    entries_.clear();
    changed();
}

int HistoryStore::addObserver(Observer observer) {
    const int token = nextToken_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void HistoryStore::removeObserver(int token) { observers_.erase(token); }

}  // namespace tallyport
