#pragma once

#include "platform/SharedFile.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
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

// A change of the settings that did not reach the file. The change stays in memory and is
// written with the next one that succeeds.
struct SettingsWriteFailure {
    std::filesystem::path file;
    // The key changed; "" for the write of removeAll, and when a damaged file met on opening could
    // not be moved aside.
    std::string key;
    // moveAside: the file on disk could not be read or parsed and could not be moved aside, so it
    // is kept and not replaced; write: the atomic write failed.
    SharedFileStep step = SharedFileStep::write;
    int error = 0;
};

// The user's settings (the platform's user defaults): typed values by exact key, kept in one
// JSON object. Thread-safe: every member takes `mutex_`. Another program (the job driver, the
// application) may change the same file: every change is written at once through
// updateSharedFile, which reads the file again under its lock and applies only the keys this
// store changed, so neither program drops the other's keys; the values in memory then become the
// file's. A file that cannot be parsed is moved aside, never overwritten; where it cannot be moved
// aside it is not replaced at all.
class Settings {
public:
    // The process-wide store at paths::settingsFile(), opened on first use.
    static Settings& shared();

    explicit Settings(std::filesystem::path file, SharedFileIO io = SharedFileIO::system());

    // Called, outside the store's lock and on the thread that made the change, for every change
    // that could not be written, by every store of the process; the program's log installs it
    // (platform cannot write the log itself). Replaces the previous one; an empty function
    // removes it.
    using WriteFailureHandler = std::function<void(const SettingsWriteFailure&)>;
    static void setWriteFailureHandler(WriteFailureHandler handler);

    // Called with the key after every set or removal made through this store, outside the store's
    // lock and on the thread that made the change; an observer that owns main-thread state posts
    // to its main thread. Observers are kept behind their own lock, so they may be added and
    // removed from any thread; one removed while a change is being told may still be called once.
    using ChangeObserver = std::function<void(const std::string& key)>;
    using ChangeObserverId = std::uint64_t;
    ChangeObserverId addChangeObserver(ChangeObserver observer);
    void removeChangeObserver(ChangeObserverId id);

    SettingValue<bool> boolValue(const std::string& key) const;
    // A JSON integer; a floating value or any other type is wrongType.
    SettingValue<std::int64_t> integerValue(const std::string& key) const;
    // Any JSON number.
    SettingValue<double> doubleValue(const std::string& key) const;
    SettingValue<std::string> stringValue(const std::string& key) const;
    // An array whose every element is a string.
    SettingValue<std::vector<std::string>> stringListValue(const std::string& key) const;
    bool contains(const std::string& key) const;
    // A stored value as text, for records that show settings whatever their type: text unchanged,
    // integers and other numbers in decimal (independent of the locale), Booleans "1" and "0";
    // none when the key is absent or holds a list or an object.
    std::optional<std::string> textValue(const std::string& key) const;

    void setBool(const std::string& key, bool value);
    void setInteger(const std::string& key, std::int64_t value);
    void setDouble(const std::string& key, double value);
    void setString(const std::string& key, const std::string& value);
    void setStringList(const std::string& key, const std::vector<std::string>& value);
    void remove(const std::string& key);
    // Empties the store and its file in one write, keys this store never read included (the
    // uninstall's removal of every setting). Observers hear each key that was held in memory.
    void removeAll();

    // The file the store reads and writes.
    const std::filesystem::path& file() const { return file_; }
    // Reads the file again, dropping values held in memory, changes not yet written included (tests).
    void reload();

private:
    // Both run under `mutex_` and return the failure to report once it is released.
    std::optional<SettingsWriteFailure> load();
    std::optional<SettingsWriteFailure> persist(const std::string& key);
    void change(const std::string& key, std::optional<nlohmann::json> value);

    std::filesystem::path file_;
    SharedFileIO io_;
    mutable std::mutex mutex_;
    nlohmann::json values_;
    // Keys changed here and not yet in the file: the value, or none for a removed key.
    std::map<std::string, std::optional<nlohmann::json>> unwritten_;
    // removeAll has not reached the file yet: the next write starts from an empty object.
    bool clearFile_ = false;

    mutable std::mutex observersMutex_;
    std::vector<std::pair<ChangeObserverId, ChangeObserver>> changeObservers_;
    ChangeObserverId lastObserverId_ = 0;
};

}  // namespace platform
