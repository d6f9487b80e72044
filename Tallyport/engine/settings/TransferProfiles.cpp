/*
 * Keeps the named transfer profiles in memory and mirrors them to one JSON file. Construction
 * makes the folder and loads the file; each later change updates the list, notifies the observers,
 * then rewrites the whole file. encode and decode must agree on field names and types. Decoding is
 * all or nothing: a file that is rejected leaves the list empty and sets keepBadFileAside_, which
 * makes a later save move that file away before it writes. A failed save is logged, not returned
 * to the caller.
 */
#include "Tallyport/engine/settings/TransferProfiles.h"

#include "Tallyport/core/Error.h"
#include "Tallyport/core/UTF8.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/AtomicFile.h"
#include "platform/Paths.h"
#include "platform/WholeFile.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace tallyport {

namespace {

using nlohmann::json;

// Absent and wrongly typed look the same to the caller; decode rejects the document for either.
std::optional<std::string> stringField(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::vector<std::string>> stringListField(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& element : *it) {
        // One element of another type voids the whole list, while an empty array is a valid empty
        // list.
        if (!element.is_string()) return std::nullopt;
        list.push_back(element.get<std::string>());
    }
    return list;
}

std::optional<std::int64_t> integerField(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_integer()) {
        // The parser keeps non-negative integers as unsigned. One above INT64_MAX, such as
        // 9223372036854775808, would turn negative in the conversion below, so it counts as no
        // value.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return it->get<std::int64_t>();
    }
    if (it->is_number_float()) {
        const double value = it->get<double>();
        // A whole number written as a float is accepted: 8.0 gives 8, 8.5 gives nothing. The
        // bounds lie just inside the 64-bit range (about 9.223e18), because casting a double
        // beyond that range is undefined.
        if (std::trunc(value) == value && value >= -9.2e18 && value <= 9.2e18) return static_cast<std::int64_t>(value);
    }
    return std::nullopt;
}

// An optional string: absent or null is no value; any other type fails the decoding.
bool optionalStringField(const json& object, const char* key, std::optional<std::string>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Escapes each "/" as "\/", as the original writer did; outside strings JSON holds no "/".
std::string escapeSlashes(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        // "/a/b" becomes "\/a\/b". JSON reads "\/" as a plain "/", so decode needs no reverse
        // step.
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

// The change lasts for this process only, as the list in memory stays; the log keeps why.
void logSaveFailure(const std::filesystem::path& file, const Error& error) {
    StructuredLog::shared().log(LogLevel::warning, "profiles", "profiles.saveFailed", error.description(),
                                std::nullopt, std::nullopt, LogFields{{"path", file.string()}}, LogError(error));
}

}  // namespace

TransferProfileStore& TransferProfileStore::shared() {
    // Made on first use, never destroyed (see MainExecutor::shared).
    static TransferProfileStore* const instance =
        new TransferProfileStore(platform::paths::dataDir() / "transfer_profiles.json");
    return *instance;
}

TransferProfileStore::TransferProfileStore(std::filesystem::path fileURL) : fileURL_(std::move(fileURL)) {
    std::error_code ec;
    // With the error code a failure does not throw out of the constructor. The code is not looked
    // at.
    std::filesystem::create_directories(fileURL_.parent_path(), ec);
    load();
}

std::optional<std::string> TransferProfileStore::encode(const std::vector<TransferProfile>& profiles) {
    json array = json::array();
    for (const auto& profile : profiles) {
        json object = {
            {"name", profile.name},
            {"sourcePaths", profile.sourcePaths},
            {"destinationPaths", profile.destinationPaths},
            {"verificationModel", std::string(rawValue(profile.verificationModel))},
            {"exclusionsText", profile.exclusionsText},
            {"chunkSizeMB", profile.chunkSizeMB},
            {"ramLimitMB", profile.ramLimitMB},
        };
        // A missing value leaves the key out instead of writing null; decode takes both as no
        // value.
        if (profile.cloudRemote) object["cloudRemote"] = *profile.cloudRemote;
        if (profile.cloudRemoteFolder) object["cloudRemoteFolder"] = *profile.cloudRemoteFolder;
        array.push_back(std::move(object));
    }
    try {
        // Filling the array does not check the text; dump does, and throws. One bad string in one
        // profile therefore keeps the whole list from being encoded.
        return escapeSlashes(array.dump());
    } catch (const json::exception&) {
        return std::nullopt;  // text that is not valid UTF-8
    }
}

std::optional<std::vector<TransferProfile>> TransferProfileStore::decode(const std::string& content) {
    // No callback and no exceptions: malformed or empty content comes back as a discarded value.
    json document = json::parse(content, nullptr, false);
    if (document.is_discarded() || !document.is_array()) return std::nullopt;
    std::vector<TransferProfile> profiles;
    for (const auto& object : document) {
        if (!object.is_object()) return std::nullopt;
        TransferProfile profile;
        auto name = stringField(object, "name");
        auto sources = stringListField(object, "sourcePaths");
        auto destinations = stringListField(object, "destinationPaths");
        auto modelText = stringField(object, "verificationModel");
        auto exclusions = stringField(object, "exclusionsText");
        auto chunk = integerField(object, "chunkSizeMB");
        auto ram = integerField(object, "ramLimitMB");
        // One incomplete profile fails the whole document. If it were merely skipped, the next
        // save would write the list without it and the profile would be lost.
        if (!name || !sources || !destinations || !modelText || !exclusions || !chunk || !ram) return std::nullopt;
        auto model = verificationModelFromRaw(*modelText);
        if (!model) return std::nullopt;
        profile.name = *name;
        profile.sourcePaths = *sources;
        profile.destinationPaths = *destinations;
        profile.verificationModel = *model;
        profile.exclusionsText = *exclusions;
        profile.chunkSizeMB = *chunk;
        profile.ramLimitMB = *ram;
        if (!optionalStringField(object, "cloudRemote", profile.cloudRemote)) return std::nullopt;
        if (!optionalStringField(object, "cloudRemoteFolder", profile.cloudRemoteFolder)) return std::nullopt;
        profiles.push_back(std::move(profile));
    }
    return profiles;
}

void TransferProfileStore::load() {
    const platform::WholeFile read = platform::readWholeFile(fileURL_);
    // Absent is the normal first start; anything else there is kept for the user.
    if (read.status == platform::WholeFile::Status::absent) return;
    // A file that could not be read and one that could not be decoded take the same path from
    // here.
    auto decoded = read.wasRead() ? decode(read.bytes) : std::nullopt;
    if (!decoded) {
        keepBadFileAside_ = true;
        return;
    }
    // No notification is needed, as no observer can be registered during construction.
    profiles_ = std::move(*decoded);
}

void TransferProfileStore::save() {
    // Encoded before the disk is touched, so a failure here leaves both the old file and the flag
    // as they were.
    auto content = encode(profiles_);
    if (!content) {
        logSaveFailure(fileURL_, TransferIssueError("Profilurile de transfer nu pot fi scrise: un text nu este UTF-8 valid"));
        return;
    }
    if (keepBadFileAside_) {
        struct stat st {};
        // lstat looks at the entry itself, so even a link with no target counts as present. If the
        // bad file has gone since loading, there is nothing to move.
        const bool stillThere = ::lstat(fileURL_.c_str(), &st) == 0;
        // When the bad file cannot be moved, it is not replaced either: the change then lasts
        // for this process only, as with any failed write.
        if (stillThere) {
            // Cleared so that an old errno is not logged as the cause. An empty result means the
            // move failed; EEXIST stands in when no errno was set.
            errno = 0;
            if (platform::moveAside(fileURL_).empty()) {
                logSaveFailure(fileURL_, posixError(errno != 0 ? errno : EEXIST,
                                                    "Fișierul de profiluri nu poate fi citit și nici mutat deoparte"));
                return;
            }
        }
        // From now on the path holds this store's own file, which later saves may replace. Left
        // set, the flag would have each save move a good file aside. The return above keeps it
        // set, so the next save tries the move again.
        keepBadFileAside_ = false;
    }
    if (const int code = platform::writeFileAtomically(fileURL_, *content); code != 0)
        logSaveFailure(fileURL_, posixError(code, "Profilurile de transfer nu pot fi scrise"));
}

void TransferProfileStore::upsert(const TransferProfile& profile) {
    // Names match by canonical equivalence: "é" as one code point equals "e" plus a combining
    // accent. A match is replaced in place, keeping its position but taking the new spelling;
    // otherwise the profile goes to the end.
    auto it = std::find_if(profiles_.begin(), profiles_.end(),
                           [&](const TransferProfile& p) { return unicode::canonicallyEqual(p.name, profile.name); });
    if (it != profiles_.end())
        *it = profile;
    else
        profiles_.push_back(profile);
    // Observers run before the write, so they see the new list even when saving then fails.
    changed();
    save();
}

void TransferProfileStore::deleteProfile(const TransferProfile& profile) {
    // Only the name is compared. Every match goes, since a loaded file may hold the same name
    // twice: decode does not check for duplicates.
    std::erase_if(profiles_, [&](const TransferProfile& p) { return unicode::canonicallyEqual(p.name, profile.name); });
    // Notifies and saves even when nothing matched.
    changed();
    save();
}

TransferProfileStore::ObserverId TransferProfileStore::addObserver(std::function<void()> observer) {
    return observers_.add(std::move(observer));
}

void TransferProfileStore::removeObserver(ObserverId id) { observers_.remove(id); }

void TransferProfileStore::changed() { observers_.notify(); }

}  // namespace tallyport
