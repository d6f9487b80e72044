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
    json parsed = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

std::mutex handlerLock;

Settings::WriteFailureHandler& writeFailureHandler() {
    static Settings::WriteFailureHandler handler;
    return handler;
}

void report(const std::optional<SettingsWriteFailure>& failure) {
    if (!failure) return;
    Settings::WriteFailureHandler handler;
    {
        std::lock_guard lock(handlerLock);
        handler = writeFailureHandler();
    }
    if (handler) handler(*failure);
}

}  // namespace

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

std::optional<SettingsWriteFailure> Settings::load() {
    values_ = json::object();
    unwritten_.clear();
    clearFile_ = false;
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
    errno = 0;
    if (!io_.moveAside(file_).empty()) return std::nullopt;
    return SettingsWriteFailure{file_, "", SharedFileStep::moveAside, errno != 0 ? errno : EEXIST};
}

void Settings::reload() {
    std::optional<SettingsWriteFailure> failure;
    {
        std::lock_guard lock(mutex_);
        failure = load();
    }
    report(failure);
}

std::optional<SettingsWriteFailure> Settings::persist(const std::string& key) {
    std::error_code ec;
    fs::create_directories(file_.has_parent_path() ? file_.parent_path() : fs::path("."), ec);
    json merged;
    const SharedFileUpdate update = updateSharedFile(
        file_,
        [&](const std::string* current) -> std::optional<std::string> {
            json base = json::object();
            if (current) {
                auto parsed = parsedObject(*current);
                if (!parsed) return std::nullopt;
                if (!clearFile_) base = std::move(*parsed);
            }
            for (const auto& [changedKey, value] : unwritten_) {
                if (value) {
                    base[changedKey] = *value;
                } else {
                    base.erase(changedKey);
                }
            }
            merged = base;
            return base.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
        },
        0600, io_);
    if (!update.ok()) return SettingsWriteFailure{file_, key, update.failedStep, update.error};
    values_ = std::move(merged);
    unwritten_.clear();
    clearFile_ = false;
    return std::nullopt;
}

void Settings::change(const std::string& key, std::optional<json> value) {
    std::optional<SettingsWriteFailure> failure;
    {
        std::lock_guard lock(mutex_);
        if (value) {
            values_[key] = *value;
        } else if (values_.erase(key) == 0) {
            return;
        }
        unwritten_[key] = std::move(value);
        failure = persist(key);
    }
    report(failure);
    std::vector<std::pair<ChangeObserverId, ChangeObserver>> observers;
    {
        std::lock_guard lock(observersMutex_);
        observers = changeObservers_;
    }
    for (const auto& entry : observers) entry.second(key);
}

void Settings::removeAll() {
    std::optional<SettingsWriteFailure> failure;
    std::vector<std::string> removed;
    {
        std::lock_guard lock(mutex_);
        for (const auto& item : values_.items()) removed.push_back(item.key());
        std::error_code ec;
        const bool noFile = fs::symlink_status(file_, ec).type() == fs::file_type::not_found;
        // Nothing held and nothing on disk: no empty file is made only to be removed again.
        if (removed.empty() && noFile && !clearFile_) return;
        values_ = json::object();
        unwritten_.clear();
        clearFile_ = true;
        failure = persist("");
    }
    report(failure);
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
