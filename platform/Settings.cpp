#include "platform/Settings.h"

#include "platform/AtomicFile.h"
#include "platform/Fd.h"
#include "platform/Paths.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>

namespace platform {

namespace {

namespace fs = std::filesystem;

// Reads the whole file; ENOENT leaves `exists` false. Returns 0 or the errno.
int readWhole(const fs::path& path, std::string& bytes, bool& exists) {
    exists = false;
    UniqueFd fd(openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno == ENOENT ? 0 : errno;
    exists = true;
    char buffer[65536];
    for (;;) {
        const IoResult r = readFull(fd.get(), buffer, sizeof buffer);
        bytes.append(buffer, r.bytes);
        if (r.error) return r.error;
        if (r.bytes < sizeof buffer) return 0;
    }
}

}  // namespace

Settings& Settings::shared() {
    // Made on first use, never destroyed (see MainExecutor::shared).
    static Settings* const instance = new Settings(paths::settingsFile());
    return *instance;
}

Settings::Settings(std::filesystem::path file) : file_(std::move(file)) {
    std::lock_guard lock(mutex_);
    load();
}

void Settings::load() {
    values_ = nlohmann::json::object();
    std::string bytes;
    bool exists = false;
    const int readError = readWhole(file_, bytes, exists);
    if (!exists) return;
    if (readError != 0) {
        // Starting empty and writing later would destroy a file we merely failed to read.
        moveAside(file_);
        return;
    }
    nlohmann::json parsed = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        moveAside(file_);
        return;
    }
    values_ = std::move(parsed);
}

void Settings::reload() {
    std::lock_guard lock(mutex_);
    load();
}

void Settings::persist() {
    std::error_code ec;
    fs::create_directories(file_.has_parent_path() ? file_.parent_path() : fs::path("."), ec);
    const std::string text = values_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    writeFileAtomically(file_, text, 0600);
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

void Settings::setBool(const std::string& key, bool value) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
    persist();
}

void Settings::setInteger(const std::string& key, std::int64_t value) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
    persist();
}

void Settings::setDouble(const std::string& key, double value) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
    persist();
}

void Settings::setString(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
    persist();
}

void Settings::setStringList(const std::string& key, const std::vector<std::string>& value) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
    persist();
}

void Settings::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (values_.erase(key) > 0) persist();
}

}  // namespace platform
