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
// JSON object. Thread-safe. Another program (the job driver, the application) may change the same
// file: every change is written before its setter returns (unless its thread defers the write,
// see DeferWrites), through updateSharedFile, which reads the file again under its lock and
// applies only the keys this store changed, so neither program drops the other's keys; the
// values in memory then become the file's. A file that cannot be parsed is moved aside, never
// overwritten; where it cannot be moved aside it is not replaced at all.
//
// Readers never wait on a write: a change is made in memory under `mutex_`, which is held only
// for that, and written under `writeMutex_`, one write of the store at a time. A setter that finds
// a write running waits for it and then writes every change still pending, its own and those made
// meanwhile, so that a burst of changes from several threads takes few writes and the newest
// value of each key is the one on disk; a setter whose change a later write already carried
// returns without writing.
class Settings {
public:
    // The process-wide store at paths::settingsFile(), opened on first use.
    static Settings& shared();

    explicit Settings(std::filesystem::path file, SharedFileIO io = SharedFileIO::system());

    // Called, outside the store's locks and on the thread that made the change, for every change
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

    // While one lives, the changes its thread makes to any store are made in memory and told to
    // the observers at once, and their write is left to writePending: for the window's thread,
    // which hands the write to a thread that may wait on the disk.
    class DeferWrites {
    public:
        DeferWrites();
        ~DeferWrites();
        DeferWrites(const DeferWrites&) = delete;
        DeferWrites& operator=(const DeferWrites&) = delete;

    private:
        bool outer_;
    };
    // Writes every change not yet in the file, if any; waits for a write that runs. A failure is
    // reported with the key changed last.
    void writePending();

    // The file the store reads and writes.
    const std::filesystem::path& file() const { return file_; }
    // Reads the file again, dropping values held in memory, changes not yet written included (tests);
    // waits for a write that runs.
    void reload();

private:
    struct Unwritten {
        std::optional<nlohmann::json> value;  // none for a removed key
        std::uint64_t change = 0;             // the change that set it
    };

    // Runs under `mutex_` and returns the failure to report once it is released.
    std::optional<SettingsWriteFailure> load();
    // Writes every pending change unless a write has already carried change `upTo`. Takes
    // `writeMutex_`, and `mutex_` only around the memory it reads and updates; returns the failure
    // to report.
    std::optional<SettingsWriteFailure> writeThrough(std::uint64_t upTo, const std::string& key);
    void change(const std::string& key, std::optional<nlohmann::json> value);

    std::filesystem::path file_;
    SharedFileIO io_;
    // Held by one write at a time, across the file's lock, read, merge and rename; taken before
    // `mutex_`, never while holding it.
    std::mutex writeMutex_;
    mutable std::mutex mutex_;
    nlohmann::json values_;
    // Keys changed here and not yet in the file.
    std::map<std::string, Unwritten> unwritten_;
    // removeAll has not reached the file yet: the next write starts from an empty object.
    bool clearFile_ = false;
    // The change that asked for the clearing.
    std::uint64_t clearChange_ = 0;
    // Changes are numbered; every change up to `written_` is in the file.
    std::uint64_t lastChange_ = 0;
    std::uint64_t written_ = 0;

    mutable std::mutex observersMutex_;
    std::vector<std::pair<ChangeObserverId, ChangeObserver>> changeObservers_;
    ChangeObserverId lastObserverId_ = 0;
};

}  // namespace platform
