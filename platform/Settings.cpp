/*
 * Keeps typed settings in memory as one JSON object and merges each change into a file that other
 * programs may also write. A setter calls change, which edits values_ and records the key in
 * unwritten_ under a new number; writeThrough lays the recorded keys over the file's current
 * content and takes the result back into memory. Construction and reload both fill the memory
 * through load. Where both locks are needed, writeMutex_ comes before mutex_. Failures are
 * returned as values, so that report calls the handler once the locks are released.
 */
#include "platform/Settings.h"

#include "platform/AtomicFile.h"
#include "platform/Paths.h"
#include "platform/WholeFile.h"

#include <cerrno>
#include <charconv>
#include <limits>

namespace platform {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The file's object; none when the text is not a JSON object.
std::optional<json> parsedObject(const std::string& bytes) {
    // With exceptions off, malformed text gives a discarded value. Valid JSON such as `[1]` is
    // refused too, since settings are looked up by key.
    json parsed = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

std::mutex handlerLock;

// Whether this thread's changes leave their write to writePending (Settings::DeferWrites).
thread_local bool deferringWrites = false;

// A local static is built on first use, so a store made during static initialization finds it
// ready. Hold handlerLock while using the reference.
Settings::WriteFailureHandler& writeFailureHandler() {
    static Settings::WriteFailureHandler handler;
    return handler;
}

void report(const std::optional<SettingsWriteFailure>& failure) {
    if (!failure) return;
    // The handler is copied under the lock and called outside it, so it may itself call
    // setWriteFailureHandler without deadlock.
    Settings::WriteFailureHandler handler;
    {
        std::lock_guard lock(handlerLock);
        handler = writeFailureHandler();
    }
    if (handler) handler(*failure);
}

}  // namespace

// outer_ is set before the body raises the flag. With two nested objects the first gets true and
// the second false, so the end of the inner one leaves deferral on. The flag is per thread, so an
// object must end on the thread that made it.
Settings::DeferWrites::DeferWrites() : outer_(!deferringWrites) { deferringWrites = true; }

Settings::DeferWrites::~DeferWrites() {
    if (outer_) deferringWrites = false;
}

Settings& Settings::shared() {
    // Made on first use, never destroyed (see MainExecutor::shared).
    static Settings* const instance = new Settings(paths::settingsFile());
    return *instance;
}

void Settings::setWriteFailureHandler(WriteFailureHandler handler) {
    std::lock_guard lock(handlerLock);
    writeFailureHandler() = std::move(handler);
}

Settings::Settings(std::filesystem::path file, SharedFileIO io) : file_(std::move(file)), io_(std::move(io)) {
    std::optional<SettingsWriteFailure> failure;
    {
        std::lock_guard lock(mutex_);
        failure = load();
    }
    report(failure);
}

// Tries the file without its lock first, then once more under it before moving it aside. A
// successful move is no failure: the store simply starts empty.
std::optional<SettingsWriteFailure> Settings::load() {
    values_ = json::object();
    unwritten_.clear();
    clearFile_ = false;
    // Dropped changes count as settled. The counter is not reset: a setter still waiting to write
    // change 7 then finds written_ at 7 and returns without writing.
    written_ = lastChange_;
    // True when there is no file or its object was taken in.
    auto takeFile = [this] {
        const WholeFile read = readWholeFile(file_);
        if (read.status == WholeFile::Status::absent) return true;
        auto parsed = read.wasRead() ? parsedObject(read.bytes) : std::nullopt;
        if (parsed) values_ = std::move(*parsed);
        return parsed.has_value();
    };
    if (takeFile()) return std::nullopt;
    // Starting empty and writing later would destroy a file we merely failed to read. It is
    // judged again under the lock, so a file another program has just written whole is kept.
    const SharedFileLock lock(file_, 0600);
    if (takeFile()) return std::nullopt;
    // moveAside signals failure by an empty path and may leave errno unset, so errno is cleared
    // first and a remaining 0 is reported as EEXIST.
    errno = 0;
    if (!io_.moveAside(file_).empty()) return std::nullopt;
    return SettingsWriteFailure{file_, "", SharedFileStep::moveAside, errno != 0 ? errno : EEXIST};
}

void Settings::reload() {
    std::optional<SettingsWriteFailure> failure;
    {
        // Without this lock, a write already running could finish after the load and put its own
        // merged object back into values_.
        std::lock_guard writing(writeMutex_);
        std::lock_guard lock(mutex_);
        failure = load();
    }
    report(failure);
}

// Works in three steps: copy the pending changes under mutex_, write the file without it, then
// settle the memory under it again. If changes 5 and 6 are both pending when the first writer
// copies, written_ becomes 6 and the setter of 6 returns at once.
std::optional<SettingsWriteFailure> Settings::writeThrough(std::uint64_t upTo, const std::string& key) {
    std::lock_guard writing(writeMutex_);
    std::map<std::string, Unwritten> changes;
    bool clear = false;
    std::uint64_t carried = 0;
    {
        std::lock_guard lock(mutex_);
        // A write that began after this change was made has carried it.
        if (written_ >= upTo) return std::nullopt;
        // Copied, not moved: after a failed write unwritten_ must still hold these changes for the
        // next attempt.
        changes = unwritten_;
        clear = clearFile_;
        carried = lastChange_;
    }
    std::error_code ec;
    fs::create_directories(file_.has_parent_path() ? file_.parent_path() : fs::path("."), ec);
    json merged;
    const SharedFileUpdate update = updateSharedFile(
        file_,
        [&](const std::string* current) -> std::optional<std::string> {
            // updateSharedFile may call this twice, the second time with null after moving a
            // damaged file aside, so each call builds base afresh and only reads changes.
            json base = json::object();
            if (current) {
                auto parsed = parsedObject(*current);
                // Refusing the content makes updateSharedFile move the file aside. The text is
                // parsed even for a clearing, so a damaged file is kept aside then too.
                if (!parsed) return std::nullopt;
                if (!clear) base = std::move(*parsed);
            }
            for (const auto& [changedKey, pending] : changes) {
                if (pending.value) {
                    base[changedKey] = *pending.value;
                } else {
                    base.erase(changedKey);
                }
            }
            merged = base;
            // By default dump throws on a string that is not valid UTF-8; the replace handler
            // writes U+FFFD in its place.
            return base.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
        },
        0600, io_);
    if (!update.ok()) return SettingsWriteFailure{file_, key, update.failedStep, update.error};
    std::lock_guard lock(mutex_);
    written_ = carried;
    // A key set again during the write has a higher number and stays pending: with carried at 6,
    // an entry renumbered to 8 is kept. The clearing below follows the same rule.
    std::erase_if(unwritten_, [carried](const auto& entry) { return entry.second.change <= carried; });
    if (clearFile_ && clearChange_ <= carried) clearFile_ = false;
    // The memory becomes the file, with the changes made while it was written laid over it.
    values_ = clearFile_ ? json::object() : std::move(merged);
    for (const auto& [changedKey, pending] : unwritten_) {
        if (pending.value) {
            values_[changedKey] = *pending.value;
        } else {
            values_.erase(changedKey);
        }
    }
    return std::nullopt;
}

void Settings::writePending() {
    std::uint64_t upTo = 0;
    std::string key;
    {
        std::lock_guard lock(mutex_);
        if (written_ >= lastChange_) return;
        upTo = lastChange_;
        // The key stays empty when the clearing is the newest change. With a clearing at 4 and a
        // key changed at 6, that key is reported.
        std::uint64_t newest = clearFile_ ? clearChange_ : 0;
        for (const auto& [changedKey, pending] : unwritten_) {
            if (pending.change > newest) {
                newest = pending.change;
                key = changedKey;
            }
        }
    }
    // mutex_ is released by now, because writeThrough takes writeMutex_ first and then mutex_
    // itself.
    report(writeThrough(upTo, key));
}

// No value means removal. Removing an absent key ends early, with no number, no write and no call
// to observers; setting an equal value still counts as a change.
void Settings::change(const std::string& key, std::optional<json> value) {
    std::uint64_t made = 0;
    {
        std::lock_guard lock(mutex_);
        if (value) {
            values_[key] = *value;
        } else if (values_.erase(key) == 0) {
            return;
        }
        made = ++lastChange_;
        // Replaces an older pending entry of the same key, so only its newest value is written.
        unwritten_[key] = Unwritten{std::move(value), made};
    }
    if (!deferringWrites) report(writeThrough(made, key));
    // Observers run on a copy with no lock held, so one may change a setting or add and remove
    // observers. They are told even when the write failed.
    std::vector<std::pair<ChangeObserverId, ChangeObserver>> observers;
    {
        std::lock_guard lock(observersMutex_);
        observers = changeObservers_;
    }
    for (const auto& entry : observers) entry.second(key);
}

void Settings::removeAll() {
    std::vector<std::string> removed;
    std::uint64_t made = 0;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as something on disk.
    const bool noFile = fs::symlink_status(file_, ec).type() == fs::file_type::not_found;
    {
        std::lock_guard lock(mutex_);
        for (const auto& item : values_.items()) removed.push_back(item.key());
        // Nothing held and nothing on disk: no empty file is made only to be removed again.
        if (removed.empty() && noFile && !clearFile_) return;
        values_ = json::object();
        // The clearing supersedes these; left in place, they would be written back over the empty
        // object.
        unwritten_.clear();
        clearFile_ = true;
        made = ++lastChange_;
        clearChange_ = made;
    }
    if (!deferringWrites) report(writeThrough(made, ""));
    std::vector<std::pair<ChangeObserverId, ChangeObserver>> observers;
    {
        std::lock_guard lock(observersMutex_);
        observers = changeObservers_;
    }
    for (const auto& key : removed) {
        for (const auto& entry : observers) entry.second(key);
    }
}

Settings::ChangeObserverId Settings::addChangeObserver(ChangeObserver observer) {
    std::lock_guard lock(observersMutex_);
    // Ids count up from 1 and are not reused, so a late removal cannot hit a newer observer.
    const ChangeObserverId id = ++lastObserverId_;
    changeObservers_.emplace_back(id, std::move(observer));
    return id;
}

void Settings::removeChangeObserver(ChangeObserverId id) {
    std::lock_guard lock(observersMutex_);
    std::erase_if(changeObservers_, [id](const auto& entry) { return entry.first == id; });
}

SettingValue<bool> Settings::boolValue(const std::string& key) const {
    std::lock_guard lock(mutex_);
    SettingValue<bool> out;
    const auto it = values_.find(key);
    if (it == values_.end()) return out;
    if (!it->is_boolean()) {
        out.state = ValueState::wrongType;
        return out;
    }
    out.state = ValueState::present;
    out.value = it->get<bool>();
    return out;
}

SettingValue<std::int64_t> Settings::integerValue(const std::string& key) const {
    std::lock_guard lock(mutex_);
    SettingValue<std::int64_t> out;
    const auto it = values_.find(key);
    if (it == values_.end()) return out;
    out.state = ValueState::wrongType;
    // Tested first because is_number_integer is also true for unsigned values. The parser stores
    // 42 as unsigned and -5 as signed; 9223372036854775808 exceeds the signed range and is
    // wrongType.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return out;
        out.state = ValueState::present;
        out.value = static_cast<std::int64_t>(v);
    } else if (it->is_number_integer()) {
        out.state = ValueState::present;
        out.value = it->get<std::int64_t>();
    }
    return out;
}

SettingValue<double> Settings::doubleValue(const std::string& key) const {
    std::lock_guard lock(mutex_);
    SettingValue<double> out;
    const auto it = values_.find(key);
    if (it == values_.end()) return out;
    if (!it->is_number()) {
        out.state = ValueState::wrongType;
        return out;
    }
    // Stored integers convert as well: 3 reads as 3.0.
    out.state = ValueState::present;
    out.value = it->get<double>();
    return out;
}

SettingValue<std::string> Settings::stringValue(const std::string& key) const {
    std::lock_guard lock(mutex_);
    SettingValue<std::string> out;
    const auto it = values_.find(key);
    if (it == values_.end()) return out;
    if (!it->is_string()) {
        out.state = ValueState::wrongType;
        return out;
    }
    out.state = ValueState::present;
    out.value = it->get<std::string>();
    return out;
}

SettingValue<std::vector<std::string>> Settings::stringListValue(const std::string& key) const {
    std::lock_guard lock(mutex_);
    SettingValue<std::vector<std::string>> out;
    const auto it = values_.find(key);
    if (it == values_.end()) return out;
    out.state = ValueState::wrongType;
    if (!it->is_array()) return out;
    // Filled apart from out, so `["a", 1]` gives wrongType with an empty value and not half a
    // list. An empty array is present.
    std::vector<std::string> list;
    for (const auto& element : *it) {
        if (!element.is_string()) return out;
        list.push_back(element.get<std::string>());
    }
    out.state = ValueState::present;
    out.value = std::move(list);
    return out;
}

bool Settings::contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return values_.contains(key);
}

std::optional<std::string> Settings::textValue(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    switch (it->type()) {
    case nlohmann::json::value_t::string:
        return it->get<std::string>();
    case nlohmann::json::value_t::boolean:
        return it->get<bool>() ? "1" : "0";
    case nlohmann::json::value_t::number_integer:
        return std::to_string(it->get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
        return std::to_string(it->get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: {
        // The shortest text that reads back as the same number, with a point whatever the locale.
        char text[64];
        // The shortest form of a double fits well within 64 characters. to_chars adds no
        // terminating zero, so the end comes from written.ptr; 3.0 gives "3".
        const auto written = std::to_chars(text, text + sizeof text, it->get<double>());
        return std::string(text, written.ptr);
    }
    default:
        return std::nullopt;
    }
}

void Settings::setBool(const std::string& key, bool value) { change(key, json(value)); }

void Settings::setInteger(const std::string& key, std::int64_t value) { change(key, json(value)); }

void Settings::setDouble(const std::string& key, double value) { change(key, json(value)); }

void Settings::setString(const std::string& key, const std::string& value) { change(key, json(value)); }

void Settings::setStringList(const std::string& key, const std::vector<std::string>& value) {
    change(key, json(value));
}

void Settings::remove(const std::string& key) { change(key, std::nullopt); }

}  // namespace platform
