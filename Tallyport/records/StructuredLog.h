#pragma once

#include "Tallyport/core/Error.h"
#include "Tallyport/records/Redactor.h"
#include "Tallyport/records/SystemLog.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class SerialQueue;
}

namespace tallyport {

// The structured log's levels, ordered by their raw values.
enum class LogLevel : int { trace = 0, debug = 1, info = 2, warning = 3, error = 4, critical = 5 };

inline constexpr LogLevel allLogLevels[] = {LogLevel::trace, LogLevel::debug, LogLevel::info,
                                            LogLevel::warning, LogLevel::error, LogLevel::critical};
// The case name: "trace", "debug", "info", "warning", "error", "critical".
const char* logLevelName(LogLevel level);
// The level of a raw integer 0 to 5; none for any other.
std::optional<LogLevel> logLevelFromRaw(std::int64_t raw);

// Text fields of a record, by name (sorted, as they are written).
using LogFields = std::map<std::string, std::string>;

// What the log keeps of an error: its domain, numeric code and description. Made implicitly
// from the system's error value, so callers pass an `Error` as it is.
struct LogError {
    std::string domain;
    std::int64_t code = 0;
    std::string description;

    LogError(std::string domain, std::int64_t code, std::string description);
    LogError(const Error& error);  // NOLINT(google-explicit-constructor): implicit on purpose
};

// One line of the structured log. Absent optionals are left out of the JSON.
struct LogRecord {
    std::string ts;
    std::string level;
    std::string component;
    std::string event;
    std::string app;
    std::string build;
    std::string platform;
    std::string session;
    std::optional<std::string> job;
    std::optional<std::string> dest;
    std::string msg;
    std::optional<LogFields> fields;
    std::optional<std::string> errorDomain;
    std::optional<std::int64_t> errorCode;

    // An object with sorted keys.
    nlohmann::json toJSON() const;
    // None when a required member is missing or any member has the wrong type.
    static std::optional<LogRecord> fromJSON(const nlohmann::json& json);
    // One line: compact JSON (invalid UTF-8 replaced by U+FFFD, "/" as is) and a line feed.
    std::string encodedLine() const;

    bool operator==(const LogRecord&) const = default;
};

// "d-" and the 8 hex digits of the path's token: the destination's identifier in log records,
// the same in every run and on every machine.
std::string destinationLogID(std::string_view path);

// The machine-readable log: one JSON object per line in <logsDir>/Tallyport/tallyport.jsonl,
// rotated by size, rotated files pruned by age, every record mirrored to the system log.
//
// `log` may be called from any thread; it redacts and builds the record on the caller's thread
// and hands it to the log's serial queue, where every file operation runs. Records of one caller
// are written in the order of its calls. `debugUntilRelaunch` and `lastWriteError` are behind
// `lock`; everything else is fixed at creation or owned by the queue.
//
// Records still queued when the process ends are lost: nothing is written at exit. Every
// program that ends normally calls `flush()` before it exits.
class StructuredLog {
public:
    struct Config {
        std::filesystem::path directory;
        std::string fileName;
        std::int64_t maxBytes = 0;
        int maxFiles = 0;
        int maxAgeDays = 0;

        // <logsDir>/Tallyport, "tallyport.jsonl", 5 MiB, 5 files, 14 days.
        static Config standard();
    };

    using Now = std::function<std::chrono::system_clock::time_point()>;

    // The process-wide log, made on first use with the standard configuration, a new session
    // identifier and the system clock. It is never destroyed.
    static StructuredLog& shared();

    // `now` defaults to the system clock; `sink` defaults to the process's current system-log
    // sink, looked up at every record. Touches no file.
    StructuredLog(Config config, std::string sessionID, Now now = {},
                  std::shared_ptr<SystemLogSink> sink = nullptr);
    // Records not yet written are dropped.
    ~StructuredLog();
    StructuredLog(const StructuredLog&) = delete;
    StructuredLog& operator=(const StructuredLog&) = delete;

    // Never fails, never waits for the file; returns before the record is written. A level
    // below the current lowest (info, or debug while debugging until relaunch) leaves no trace.
    void log(LogLevel level, const std::string& component, const std::string& event, const std::string& message,
             std::optional<std::string> job = std::nullopt, std::optional<std::string> dest = std::nullopt,
             std::optional<LogFields> fields = std::nullopt, std::optional<LogError> error = std::nullopt);

    // Switches debug records on or off for the rest of the process, then logs the change.
    void setDebugUntilRelaunch(bool on);
    bool debugUntilRelaunch() const;
    // The description of the last failed append; none after a successful one.
    std::optional<std::string> lastWriteError() const;

    // Returns once every record handed over before the call has been written (or has failed).
    // Must not be called from the log's own queue.
    void flush();
    // The existing files: current first, then rotated 1, 2, ...
    std::vector<std::filesystem::path> logFiles() const;

    const Config& config() const;
    const std::string& sessionID() const;
    // The record fields fixed at creation.
    const std::string& app() const;
    const std::string& build() const;
    const std::string& platform() const;

    // The file that records are appended to, and rotated file n.
    std::filesystem::path currentFile() const;
    std::filesystem::path rotatedFile(int n) const;

private:
    struct Core;
    std::shared_ptr<Core> core_;
    // Work items hold `core_` weakly; the destructor releases it before the queue drains.
    std::unique_ptr<platform::SerialQueue> queue_;
};

}  // namespace tallyport
