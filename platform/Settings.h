#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// Whether a key was found, and with the type asked for. Callers give different
// defaults for an absent key and for a value of the wrong type.
enum class ValueState { absent, wrongType, present };

template <class T>
struct SettingValue {
    ValueState state = ValueState::absent;
    T value{};

    bool isPresent() const { return state == ValueState::present; }
    T valueOr(T fallback) const { return isPresent() ? value : fallback; }
};

// The user's settings (the platform's user defaults): typed values by exact key, kept in one
// JSON object. Thread-safe: every member takes `mutex_`. Every change is persisted at once
// with an atomic write; a file that cannot be parsed is moved aside, never overwritten.
class Settings {
public:
    // The process-wide store at paths::settingsFile(), opened on first use.
    static Settings& shared();

    explicit Settings(std::filesystem::path file);

    SettingValue<bool> boolValue(const std::string& key) const;
    // A JSON integer; a floating value or any other type is wrongType.
    SettingValue<std::int64_t> integerValue(const std::string& key) const;
    // Any JSON number.
    SettingValue<double> doubleValue(const std::string& key) const;
    SettingValue<std::string> stringValue(const std::string& key) const;
    // An array whose every element is a string.
    SettingValue<std::vector<std::string>> stringListValue(const std::string& key) const;
    bool contains(const std::string& key) const;

    void setBool(const std::string& key, bool value);
    void setInteger(const std::string& key, std::int64_t value);
    void setDouble(const std::string& key, double value);
    void setString(const std::string& key, const std::string& value);
    void setStringList(const std::string& key, const std::vector<std::string>& value);
    void remove(const std::string& key);

    // The file the store reads and writes.
    const std::filesystem::path& file() const { return file_; }
    // Reads the file again, dropping values held in memory (tests).
    void reload();

private:
    void load();
    void persist();

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    nlohmann::json values_;
};

}  // namespace platform
