/*
 * Passes one message on to the system log, a rotating text file and the structured log.
 * DiagnosticLog::write() redacts the text first, so the three places get the same redacted
 * message, and a debug line that the setting holds back stops after the system log. LogFile takes
 * the time and builds the line on the calling thread, then hands it to its serial queue. The open
 * handle lives in State and is used by the jobs on that queue, which is why State must outlive the
 * queue.
 */
#include "Tallyport/records/DiagnosticLog.h"

#include "Tallyport/core/SettingsTable.h"
#include "Tallyport/records/Redactor.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/Fd.h"
#include "platform/Paths.h"
#include "platform/SerialQueue.h"
#include "platform/Settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tallyport {

namespace fs = std::filesystem;

namespace {

constexpr const char* verboseKey = settings::verboseLog.key;

// Warning and error share one type here, so the system log cannot tell them apart by type;
// structuredLevel() keeps them separate.
SystemLogType systemLogType(DiagnosticLog::Level level) {
    switch (level) {
        case DiagnosticLog::Level::debug: return SystemLogType::debug;
        case DiagnosticLog::Level::info: return SystemLogType::info;
        case DiagnosticLog::Level::warning:
        case DiagnosticLog::Level::error: return SystemLogType::error;
    }
    return SystemLogType::error;
}

LogLevel structuredLevel(DiagnosticLog::Level level) {
    switch (level) {
        case DiagnosticLog::Level::debug: return LogLevel::debug;
        case DiagnosticLog::Level::info: return LogLevel::info;
        case DiagnosticLog::Level::warning: return LogLevel::warning;
        case DiagnosticLog::Level::error: return LogLevel::error;
    }
    return LogLevel::error;
}

}  // namespace

// MARK: DiagnosticLog

const char* DiagnosticLog::rawValue(Level level) {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warning: return "WARN";
        case Level::error: return "ERROR";
    }
    // Reached only by a value outside the four levels, which then reads as an error.
    return "ERROR";
}

// Compares with rawValue(), so both directions share one set of texts. The match is exact: "WARN"
// gives warning, "warn" gives none.
std::optional<DiagnosticLog::Level> DiagnosticLog::levelFromRaw(std::string_view raw) {
    for (Level level : {Level::debug, Level::info, Level::warning, Level::error})
        if (raw == rawValue(level)) return level;
    return std::nullopt;
}

DiagnosticLog::DiagnosticLog(std::string category, std::shared_ptr<SystemLogSink> sink)
    : category_(std::move(category)), sink_(std::move(sink)) {}

const fs::path& DiagnosticLog::fileURL() {
    static const fs::path file = platform::paths::logsDir() / "Tallyport.log";
    return file;
}

void DiagnosticLog::write(Level level, const std::string& message) const {
    const std::string redacted = Redactor::redactSecrets(message);

    if (const auto sink = sink_ ? sink_ : SystemLogSink::current())
        sink->write(systemLogType(level), systemLogSubsystem, category_, redacted);

    // The system log has had the debug line by now. The setting is asked for at every debug
    // message, not kept from an earlier one.
    if (level == Level::debug) {
        if (!platform::Settings::shared().boolValue(verboseKey).valueOr(settings::verboseLog.defaultValue)) return;
    }

    LogFile::shared().append(level, category_, redacted);
    StructuredLog::shared().log(structuredLevel(level), category_, category_ + ".message", redacted);
}

// MARK: LogFile

struct LogFile::State {
    fs::path file;
    fs::path backup;
    Now now;
    int fd = -1;  // kept open between lines; only touched on the queue

    ~State() {
        if (fd >= 0) ::close(fd);
    }

    void rotateIfNeeded() {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) return;
        if (st.st_size < rotationBytes) return;
        // An open handle would follow the renamed file, so it is closed first; with fd at -1,
        // write() opens a new file under the old name.
        if (fd >= 0) ::close(fd);
        fd = -1;
        std::error_code ec;
        fs::remove(backup, ec);
        // Errors are ignored: if the move fails, open() appends to the same file and the next line
        // tries the move again.
        fs::rename(file, backup, ec);
    }

    void open() {
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }

    void write(const std::string& line) {
        rotateIfNeeded();
        if (fd < 0) open();
        if (fd < 0) return;
        // Every line is also mirrored into the structured log, which records its own write
        // failures; the text log has nowhere else to report one.
        static_cast<void>(platform::writeFull(fd, line.data(), line.size()));
    }
};

LogFile& LogFile::shared() {
    // Made on first use, never destroyed (see MainExecutor::shared).
    static LogFile* const instance = new LogFile(DiagnosticLog::fileURL());
    return *instance;
}

LogFile::LogFile(fs::path file, Now now)
    : state_(std::make_unique<State>()), queue_(std::make_unique<platform::SerialQueue>("dev.velmar.tallyport.logfile")) {
    state_->backup = file;
    // Extends the file name itself ("Tallyport.log.1") instead of adding a path component. The
    // copy is made before `file` is moved from below.
    state_->backup += ".1";
    state_->file = std::move(file);
    state_->now = now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); });
}

LogFile::~LogFile() {
    // Queued jobs hold a raw pointer to State, so the queue has to finish before state_ is freed.
    queue_.reset();  // writes what is queued, then joins
}

const fs::path& LogFile::file() const { return state_->file; }

std::string LogFile::formatLine(std::chrono::system_clock::time_point time, DiagnosticLog::Level level,
                                const std::string& category, const std::string& message) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(time.time_since_epoch()).count();
    // Rounds down before 1970 too, which keeps the milliseconds within 0 to 999: ms = -1 gives
    // secs = -1 and milli = 999.
    const auto secs = static_cast<std::time_t>((ms >= 0 ? ms : ms - 999) / 1000);
    const int milli = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
    std::string line = stamp;
    if (tm.tm_gmtoff == 0) {
        line += "Z";
    } else {
        // The sign is dropped before dividing and written separately: -12600 seconds is 210
        // minutes, shown as "-03:30".
        const long offset = std::labs(tm.tm_gmtoff) / 60;
        char zone[40];
        std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", tm.tm_gmtoff < 0 ? '-' : '+', offset / 60, offset % 60);
        line += zone;
    }

    std::string levelText = DiagnosticLog::rawValue(level);
    // "INFO" becomes "INFO "; no level text is longer than 5, so nothing is cut.
    levelText.resize(5, ' ');
    line += " " + levelText + " [" + category + "] ";
    for (char c : message) {
        if (c == '\n')
            line += " \u23CE ";
        else
            line += c;
    }
    line += "\n";
    return line;
}

void LogFile::append(DiagnosticLog::Level level, const std::string& category, const std::string& message) {
    const auto time = state_->now();
    queue_->async([state = state_.get(), line = formatLine(time, level, category, message)] { state->write(line); });
}

void LogFile::flush() {
    queue_->sync([state = state_.get()] {
        // Runs behind the lines queued earlier. Without an open handle there is nothing to sync.
        if (state->fd >= 0) ::fsync(state->fd);
    });
}

}  // namespace tallyport
