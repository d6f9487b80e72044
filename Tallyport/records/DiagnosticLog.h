#pragma once

#include "Tallyport/records/SystemLog.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class SerialQueue;
}

namespace tallyport {

// A component's writer into the plain-text diagnostic log (<logsDir>/Tallyport.log). Each
// message is redacted, sent to the system log under the component's category, written to the
// file (debug lines only while the setting "Tallyport.verboseLog" is true) and mirrored into the
// structured log as the event "<category>.message". An immutable value; any thread may write.
class DiagnosticLog {
public:
    enum class Level { debug, info, warning, error };
    // "DEBUG", "INFO", "WARN", "ERROR".
    static const char* rawValue(Level level);
    // Exactly one of the four raw texts; none otherwise.
    static std::optional<Level> levelFromRaw(std::string_view raw);

    // `sink` defaults to the process's current system-log sink, looked up at every message.
    explicit DiagnosticLog(std::string category, std::shared_ptr<SystemLogSink> sink = nullptr);

    // Never fails; returns before the line is in the file.
    void write(Level level, const std::string& message) const;

    const std::string& category() const { return category_; }

    // <logsDir>/Tallyport.log, worked out on first use. Its one backup is the same name + ".1".
    static const std::filesystem::path& fileURL();

private:
    std::string category_;
    std::shared_ptr<SystemLogSink> sink_;
};

// The single writer of a text log file. Lines are built with the time of the call and written in
// call order on the writer's serial queue, which alone touches the handle and the file. Before
// each line a file of 5 MiB or more is moved to "<name>.1" (replacing the older backup).
// Nothing reports a failure: a line that cannot be written is lost.
class LogFile {
public:
    using Now = std::function<std::chrono::system_clock::time_point()>;

    // The writer of DiagnosticLog::fileURL(), made on first use and never destroyed (lines still
    // queued at exit are lost; call flush() first).
    static LogFile& shared();

    // `now` defaults to the system clock.
    explicit LogFile(std::filesystem::path file, Now now = {});
    // Writes the lines already queued, then closes the file.
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    void append(DiagnosticLog::Level level, const std::string& category, const std::string& message);
    // Returns once every queued line is written and the file's data is on stable storage.
    // Must not be called from the writer's queue.
    void flush();

    const std::filesystem::path& file() const;

    // One line: local time with milliseconds and offset, the level padded to 5 characters, the
    // category in brackets, the message with each line feed shown as " ⏎ ", and a line feed.
    static std::string formatLine(std::chrono::system_clock::time_point time, DiagnosticLog::Level level,
                                  const std::string& category, const std::string& message);

    static constexpr std::int64_t rotationBytes = 5'242'880;

private:
    struct State;
    std::unique_ptr<State> state_;  // owned by the queue's thread once made
    std::unique_ptr<platform::SerialQueue> queue_;
};

}  // namespace tallyport
