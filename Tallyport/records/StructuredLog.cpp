/*
 * Filters, redacts and writes log records as JSON lines. A call to log() builds the record and
 * mirrors it to the system log on the caller's thread, then queues it; on the serial queue,
 * Core::append encodes it, rotates and prunes the files, and appends the line. Callers and queue
 * share the Core, whose mutex covers just the debug flag and the last write error. Queued items
 * hold the Core weakly, so destroying the log drops what is still waiting, and flush() has to come
 * first when those records matter.
 */
#include "Tallyport/records/StructuredLog.h"

#include "Tallyport/core/Version.h"
#include "platform/Fd.h"
#include "platform/Paths.h"
#include "platform/SerialQueue.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace tallyport {

namespace fs = std::filesystem;

namespace {


// "2026-03-01T09:05:07.250Z": UTC, milliseconds.
std::string recordTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(t.time_since_epoch()).count();
    // Integer division rounds towards zero, so times before 1970 are shifted first to round down.
    // For ms = -1, (-1 - 999) / 1000 gives second -1 and the next line gives 999 milliseconds:
    // 23:59:59.999 on 1969-12-31. Without the shift the milliseconds would be negative.
    const auto secs = static_cast<std::time_t>((ms >= 0 ? ms : ms - 999) / 1000);
    const int milli = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char out[96];
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
    return out;
}

std::string failure(const std::string& what, int code) {
    return posixError(code, what).description();
}

// The system log has fewer kinds than there are levels: trace joins debug, critical joins error,
// and a warning becomes a notice.
SystemLogType systemLogType(LogLevel level) {
    switch (level) {
        case LogLevel::trace:
        case LogLevel::debug: return SystemLogType::debug;
        case LogLevel::info: return SystemLogType::info;
        case LogLevel::warning: return SystemLogType::notice;
        case LogLevel::error:
        case LogLevel::critical: return SystemLogType::error;
    }
    return SystemLogType::notice;
}

std::string newSessionID() {
    std::random_device random;
    // Eight hex digits and the terminating NUL; %08x pads small numbers with zeros, so the
    // identifier keeps its length.
    char out[9];
    std::snprintf(out, sizeof out, "%08x", static_cast<unsigned>(random()));
    return out;
}

}  // namespace

const char* logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::trace: return "trace";
        case LogLevel::debug: return "debug";
        case LogLevel::info: return "info";
        case LogLevel::warning: return "warning";
        case LogLevel::error: return "error";
        case LogLevel::critical: return "critical";
    }
    return "info";
}

std::optional<LogLevel> logLevelFromRaw(std::int64_t raw) {
    // The bounds must follow LogLevel's raw values, since the cast below would accept a number
    // that names no level.
    if (raw < 0 || raw > 5) return std::nullopt;
    return static_cast<LogLevel>(raw);
}

LogError::LogError(std::string errorDomain, std::int64_t errorCode, std::string errorDescription)
    : domain(std::move(errorDomain)), code(errorCode), description(std::move(errorDescription)) {}

LogError::LogError(const Error& error) : domain(error.domain()), code(error.code()), description(error.description()) {}

// MARK: LogRecord

nlohmann::json LogRecord::toJSON() const {
    nlohmann::json j = nlohmann::json::object();
    j["ts"] = ts;
    j["level"] = level;
    j["component"] = component;
    j["event"] = event;
    j["app"] = app;
    j["build"] = build;
    j["platform"] = platform;
    j["session"] = session;
    if (job) j["job"] = *job;
    if (dest) j["dest"] = *dest;
    j["msg"] = msg;
    if (fields) j["fields"] = *fields;
    if (errorDomain) j["errorDomain"] = *errorDomain;
    if (errorCode) j["errorCode"] = *errorCode;
    return j;
}

// The two helpers differ on a missing member: text() fails, optionalText() succeeds and leaves the
// value unset. A member that is present with the wrong type, null included, rejects the whole
// record. Members with unknown names are ignored.
std::optional<LogRecord> LogRecord::fromJSON(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    LogRecord r;
    auto text = [&](const char* key, std::string& out) {
        const auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    auto optionalText = [&](const char* key, std::optional<std::string>& out) {
        const auto it = j.find(key);
        if (it == j.end()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    if (!text("ts", r.ts) || !text("level", r.level) || !text("component", r.component) ||
        !text("event", r.event) || !text("app", r.app) || !text("build", r.build) ||
        !text("platform", r.platform) || !text("session", r.session) || !text("msg", r.msg) ||
        !optionalText("job", r.job) || !optionalText("dest", r.dest) || !optionalText("errorDomain", r.errorDomain))
        return std::nullopt;
    if (const auto it = j.find("errorCode"); it != j.end()) {
        if (!it->is_number_integer()) return std::nullopt;
        r.errorCode = it->get<std::int64_t>();
    }
    if (const auto it = j.find("fields"); it != j.end()) {
        if (!it->is_object()) return std::nullopt;
        LogFields fields;
        // One value that is not a string rejects the record, rather than losing that field
        // unnoticed.
        for (const auto& [name, value] : it->items()) {
            if (!value.is_string()) return std::nullopt;
            fields.emplace(name, value.get<std::string>());
        }
        r.fields = std::move(fields);
    }
    return r;
}

// JSON escapes a line feed inside a value, so the one appended here is the only raw one and a
// record stays on one line.
std::string LogRecord::encodedLine() const {
    // Object keys come out sorted (nlohmann keeps objects in a sorted map); bytes that are not
    // UTF-8 become U+FFFD rather than an exception.
    return toJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Rewrites the path token in three steps: "<path#1a2b3c4d.pdf>" becomes "d-1a2b3c4d.pdf>", then
// "d-1a2b3c4d.pdf", then "d-1a2b3c4d". A token without a dot is kept whole by the last step. This
// relies on the token opening with the six characters "<path#".
std::string destinationLogID(std::string_view path) {
    std::string token = Redactor::pathToken(path);
    token.replace(0, std::string_view("<path#").size(), "d-");
    token.erase(std::remove(token.begin(), token.end(), '>'), token.end());
    return token.substr(0, token.find('.'));
}

// MARK: StructuredLog

StructuredLog::Config StructuredLog::Config::standard() {
    Config c;
    c.directory = platform::paths::logsDir() / "Tallyport";
    c.fileName = "tallyport.jsonl";
    c.maxBytes = 5'242'880;
    // Counts the current file too, so at most rotated files 1 to 4 stand beside it.
    c.maxFiles = 5;
    c.maxAgeDays = 14;
    return c;
}

// The state that callers and queue items share. An append that is already running holds a strong
// reference, so the Core outlives it even if the log is destroyed meanwhile.
struct StructuredLog::Core {
    Config config;
    std::string sessionID;
    // Called on the callers' threads for timestamps and on the queue for pruning, so a clock
    // passed in must bear concurrent calls.
    Now now;
    std::shared_ptr<SystemLogSink> sink;  // none: the process's current sink
    std::string app;
    std::string build;
    std::string platform;

    mutable std::mutex lock;
    bool debugUntilRelaunch = false;               // behind `lock`
    std::optional<std::string> lastWriteError;     // behind `lock`

    fs::path current() const { return config.directory / config.fileName; }
    fs::path rotated(int n) const { return config.directory / (config.fileName + "." + std::to_string(n)); }
    // The highest number a rotated file can have. Rotation renames the current file to number 1
    // even when maxFiles is 0 or 1, so the result is at least 1; for maxFiles 5 it is 4.
    int lastRotated() const { return std::max(config.maxFiles, 2) - 1; }

    // Takes `lock` itself, so the caller must not hold it.
    void setWriteError(std::optional<std::string> error) {
        std::lock_guard guard(lock);
        lastWriteError = std::move(error);
    }

    // Runs on the queue only.
    void append(const LogRecord& record) {
        std::error_code ec;
        // Repeated for each record, so a log folder deleted while the program runs is made again.
        fs::create_directories(config.directory, ec);
        if (ec) {
            setWriteError(failure("Cannot create the log folder " + config.directory.string(), ec.value()));
            return;
        }
        // Encoded before rotation, because the line's size in bytes decides whether the current
        // file still has room.
        std::string line;
        try {
            line = record.encodedLine();
        } catch (const std::exception& e) {
            setWriteError(std::string("Cannot encode the log record: ") + e.what());
            return;
        }
        rotateIfNeeded(static_cast<std::int64_t>(line.size()));

        const fs::path file = current();
        // Opened anew for each record and only after rotation, which may have renamed the file;
        // O_CREAT then starts a fresh one.
        platform::UniqueFd fd(platform::openRetrying(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (!fd) {
            setWriteError(failure("Cannot open the log file " + file.string(), errno));
            return;
        }
        struct stat before {};
        // The size before the write is the point to cut back to; if it cannot be read, a partial
        // line is left in place.
        const bool sized = ::fstat(fd.get(), &before) == 0;
        const platform::IoResult written = platform::writeFull(fd.get(), line.data(), line.size());
        if (written.error != 0 && written.bytes > 0 && sized) {
            // A torn line would glue itself to the next record; take it back out.
            [[maybe_unused]] const int ignored = ::ftruncate(fd.get(), before.st_size);
        }
        fd.reset();
        if (written.error != 0) {
            setWriteError(failure("Cannot write the log file " + file.string(), written.error));
            return;
        }
        // Success clears the earlier error, so lastWriteError() tells of the latest append and not
        // of an old failure.
        setWriteError(std::nullopt);
    }

    // Errors in here are ignored on purpose of the flow: when a rename fails, append still writes
    // to the current file, which then grows past maxBytes.
    void rotateIfNeeded(std::int64_t incoming) {
        std::error_code ec;
        struct stat st {};
        // An empty file is not rotated, so a record larger than maxBytes still gets written, alone
        // in its file. With the standard limit of 5,242,880, a file of 5,242,800 bytes takes a
        // line of 80 and is rotated before a line of 81.
        if (::stat(current().c_str(), &st) == 0 && st.st_size > 0 &&
            static_cast<std::int64_t>(st.st_size) + incoming > config.maxBytes) {
            // Frees the last number, then shifts from the oldest down: with maxFiles 5, file 4
            // goes, 3 becomes 4, 2 becomes 3, 1 becomes 2 and the current file becomes 1. In
            // rising order, each rename would overwrite the next older file.
            fs::remove(rotated(config.maxFiles - 1), ec);
            for (int n = config.maxFiles - 2; n >= 1; --n)
                if (fs::exists(rotated(n), ec)) fs::rename(rotated(n), rotated(n + 1), ec);
            fs::rename(current(), rotated(1), ec);
        }

        // Pruning happens on each append, whether or not a rotation took place. Renaming keeps the
        // modification time, so a file's age counts from its last write. The current file is not
        // checked.
        const auto cutOff = now() - std::chrono::seconds(static_cast<std::int64_t>(config.maxAgeDays) * 86'400);
        for (int n = 1; n <= lastRotated(); ++n) {
            struct stat rs {};
            // Numbers may have gaps after pruning or a failed rename, so a missing file does not
            // end the loop.
            if (::stat(rotated(n).c_str(), &rs) != 0) continue;
            const auto modified = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(rs.st_mtim.tv_sec) + std::chrono::nanoseconds(rs.st_mtim.tv_nsec)));
            if (modified < cutOff) fs::remove(rotated(n), ec);
        }
    }
};

StructuredLog& StructuredLog::shared() {
    // Made on first use, never destroyed (see MainExecutor::shared): records still queued when
    // the process ends are not written by the log.
    static StructuredLog* const instance =
        new StructuredLog(Config::standard(), newSessionID(), [] { return std::chrono::system_clock::now(); });
    return *instance;
}

StructuredLog::StructuredLog(Config config, std::string sessionID, Now now, std::shared_ptr<SystemLogSink> sink)
    : core_(std::make_shared<Core>()),
      queue_(std::make_unique<platform::SerialQueue>("dev.velmar.tallyport.structuredlog")) {
    core_->config = std::move(config);
    core_->sessionID = std::move(sessionID);
    core_->now = now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); });
    core_->sink = std::move(sink);
    core_->app = productVersion().empty() ? "dev" : productVersion();
    core_->build = buildNumber().empty() ? "dev" : buildNumber();
    core_->platform = platformText();
}

// The order is deliberate: by default, members go in reverse order of declaration, so the queue
// would go first, with the Core still alive for its waiting items.
StructuredLog::~StructuredLog() {
    // Work items hold the core weakly: once it is gone, the queue's remaining items drop their records.
    core_.reset();
    queue_.reset();
}

// Only the message, the fields and the error's description pass through Redactor. Component,
// event, job and dest are written as given; destinationLogID makes a value for dest that does not
// spell out the path.
void StructuredLog::log(LogLevel level, const std::string& component, const std::string& event,
                        const std::string& message, std::optional<std::string> job, std::optional<std::string> dest,
                        std::optional<LogFields> fields, std::optional<LogError> error) {
    bool debugging;
    {
        std::lock_guard guard(core_->lock);
        debugging = core_->debugUntilRelaunch;
    }
    // Trace lies below both limits, so it is dropped even while debugging is on.
    const LogLevel lowest = debugging ? LogLevel::debug : LogLevel::info;
    if (static_cast<int>(level) < static_cast<int>(lowest)) return;

    LogRecord record;
    record.ts = recordTime(core_->now());
    record.level = logLevelName(level);
    record.component = component;
    record.event = event;
    record.app = core_->app;
    record.build = core_->build;
    record.platform = core_->platform;
    record.session = core_->sessionID;
    record.job = std::move(job);
    record.dest = std::move(dest);
    record.msg = Redactor::redactSecrets(message);
    if (fields) record.fields = Redactor::redactFields(*fields);
    if (error) {
        record.errorDomain = error->domain;
        record.errorCode = error->code;
        if (!record.fields) record.fields = LogFields{};
        // A field named "error" from the caller wins over the error's own description.
        if (record.fields->find("error") == record.fields->end())
            record.fields->emplace("error", Redactor::redactSecrets(error->description));
    }

    // Mirrored before queueing, so the system log gets the message even if the file write fails
    // later. It carries the event and the redacted message, not the fields or the error code. It
    // must also precede the move of `record` below.
    const auto sink = core_->sink ? core_->sink : SystemLogSink::current();
    if (sink) sink->write(systemLogType(level), systemLogSubsystem, "structured", event + " " + record.msg);

    queue_->async([weak = std::weak_ptr<Core>(core_), record = std::move(record)] {
        if (const auto core = weak.lock()) core->append(record);
    });
}

// The inner scope releases `lock` before log() takes the same non-recursive mutex; holding it
// would deadlock. The change is logged at info, so switching off is recorded as well.
void StructuredLog::setDebugUntilRelaunch(bool on) {
    {
        std::lock_guard guard(core_->lock);
        core_->debugUntilRelaunch = on;
    }
    log(LogLevel::info, "diagnostics", std::string("diagnostics.debug.") + (on ? "enabled" : "disabled"),
        std::string("Jurnal detaliat ") + (on ? "activat până la repornire" : "dezactivat"));
}

bool StructuredLog::debugUntilRelaunch() const {
    std::lock_guard guard(core_->lock);
    return core_->debugUntilRelaunch;
}

// Reflects the appends finished so far; call flush() first to learn how a record just logged has
// fared.
std::optional<std::string> StructuredLog::lastWriteError() const {
    std::lock_guard guard(core_->lock);
    return core_->lastWriteError;
}

void StructuredLog::flush() {
    // The queue runs its items in order, so waiting for this empty one waits for the appends
    // queued before it.
    queue_->sync([] {});
}

std::vector<fs::path> StructuredLog::logFiles() const {
    std::vector<fs::path> files;
    std::error_code ec;
    if (fs::exists(core_->current(), ec)) files.push_back(core_->current());
    for (int n = 1; n <= core_->lastRotated(); ++n)
        if (fs::exists(core_->rotated(n), ec)) files.push_back(core_->rotated(n));
    return files;
}

// These read values that stay fixed after construction, so they need no lock; the references last
// as long as the log.
const StructuredLog::Config& StructuredLog::config() const { return core_->config; }
const std::string& StructuredLog::sessionID() const { return core_->sessionID; }
const std::string& StructuredLog::app() const { return core_->app; }
const std::string& StructuredLog::build() const { return core_->build; }
const std::string& StructuredLog::platform() const { return core_->platform; }
fs::path StructuredLog::currentFile() const { return core_->current(); }
fs::path StructuredLog::rotatedFile(int n) const { return core_->rotated(n); }

}  // namespace tallyport
