#pragma once
// What the whole-job tests share: a headless main loop per test, file trees compared by content, the structured log of one job, holds that stop a
// job at a known point, and the job driver as a child process.
#include "Tallyport/engine/copy/FanOutIO.h"
#include "Tallyport/engine/destination/Checkpoint.h"
#include "Tallyport/engine/job/OffloadRunner.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/Fd.h"
#include "platform/MainExecutor.h"
#include "platform/Process.h"
#include "tests/support/Gate.h"
#include "tests/support/TestMounts.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace jobtest {

namespace fs = std::filesystem;
using namespace tallyport;
using namespace std::chrono_literals;
using testsupport::patternBytes;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;
using testsupport::BindMount;
using testsupport::TmpfsMount;

// ---------------------------------------------------------------------------------------------
// Helpers

// A test whose runners live on a main loop of its own: the loop is made before the test's runners
// and destroyed after them, as the application's executor outlives its windows. A runner joins its
// job's worker when it is released, so nothing of a job posts to the loop once the runners are gone.
class WithMainLoop : public ::testing::Test {
protected:
    // Runs the loop until `done`; conditions that no task announces (a file appearing) are looked
    // at every 20 ms. False after the deadline, which only a broken job reaches.
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds deadline = 60s) {
        return loop.runUntil(done, deadline);
    }

    platform::HeadlessMainLoop loop;
};

// A file's size and a digest of its bytes: equal for equal files, short in a failure message.
inline std::string fingerprint(const std::string& bytes) {
    std::ostringstream text;
    text << bytes.size() << " bytes #" << std::hex << std::hash<std::string>{}(bytes);
    return text.str();
}

// Every regular file below `root` (hidden ones too) by relative path, with its fingerprint.
inline std::map<std::string, std::string> filesBelow(const fs::path& root) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) files[fs::relative(it->path(), root).string()] = fingerprint(readFile(it->path()));
    }
    return files;
}

// The file's bytes, or nothing when it is not there (yet).
inline std::string contentsOf(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) ? readFile(path) : std::string();
}

inline bool isJobDocument(const std::string& relPath, const std::string& folderName) {
    if (relPath.find('/') != std::string::npos) return false;
    auto endsWith = [&](const std::string& suffix) {
        return relPath.size() > suffix.size() && relPath.compare(relPath.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    // The MHL and its part file (a killed job leaves the part behind; the resumed job starts its own).
    return relPath.rfind("offload_report_", 0) == 0 || relPath.rfind("offload_checkpoint", 0) == 0 ||
           (relPath.rfind(folderName + "_", 0) == 0 && (endsWith(".mhl") || endsWith(".mhl.part")));
}

// The copies in a job folder, without the job's own documents.
inline std::map<std::string, std::string> copiesIn(const fs::path& jobFolder) {
    auto files = filesBelow(jobFolder);
    const std::string folderName = jobFolder.filename().string();
    std::erase_if(files, [&](const auto& file) { return isJobDocument(file.first, folderName); });
    return files;
}

// Names in a folder that begin with `prefix` and end with `suffix`.
inline std::vector<std::string> namesIn(const fs::path& folder, const std::string& prefix, const std::string& suffix) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) == 0 && name.size() >= prefix.size() + suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            names.push_back(name);
        }
    }
    return names;
}

inline bool anyTemporaryBelow(const fs::path& root) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > 7 && name.compare(name.size() - 7, 7, ".tppart") == 0) return true;
    }
    return false;
}

inline bool isEmptyFolder(const fs::path& folder) {
    std::error_code ec;
    return fs::is_directory(folder, ec) && fs::directory_iterator(folder, ec) == fs::directory_iterator();
}

// The structured log's records of one job, in the order they were written.
inline std::vector<nlohmann::json> logRecordsOf(const std::string& jobID) {
    StructuredLog::shared().flush();
    std::vector<nlohmann::json> records;
    std::ifstream in(StructuredLog::shared().currentFile());
    for (std::string line; std::getline(in, line);) {
        auto record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_discarded() && record.value("job", "") == jobID) records.push_back(std::move(record));
    }
    return records;
}

inline std::vector<std::string> eventsOf(const std::vector<nlohmann::json>& records) {
    std::vector<std::string> events;
    for (const auto& r : records) events.push_back(r.value("event", ""));
    return events;
}

inline std::size_t countOf(const std::vector<std::string>& events, const std::string& event) {
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
}

inline bool hasLineContaining(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
}

struct Stamp {
    ino_t inode = 0;
    std::int64_t mtimeNanos = 0;
    bool operator==(const Stamp&) const = default;
};

inline Stamp stampOf(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Holds a job's worker once, inside the copy of the one file that sits alone in `folder` on the
// last destination: every copy of that file is already renamed into place when the copier flushes
// that folder through the IO seam, and the flush waits here until the test lets it go. While it is
// held the job stands at a known point: that file is done everywhere, the next one not begun.
class HoldAfterFile {
public:
    explicit HoldAfterFile(fs::path folder) : state_(std::make_shared<State>()) {
        state_->folder = fs::weakly_canonical(folder).string();
    }
    ~HoldAfterFile() { release(); }

    // The system's IO with the hold in its flush calls (a folder is flushed with one of the two).
    FanOutIO io(FanOutIO base = FanOutIO::system()) const {
        auto state = state_;
        auto wrap = [state](std::function<int(int)> call) {
            return [state, call](int fd) {
                state->maybeHold(fd);
                return call(fd);
            };
        };
        base.flush.fullFsync = wrap(base.flush.fullFsync);
        base.flush.fsync = wrap(base.flush.fsync);
        return base;
    }

    bool reached() const { return state_->gate.reached(); }

    void release() { state_->gate.open(); }

private:
    struct State {
        std::string folder;
        testsupport::Gate gate;

        void maybeHold(int fd) {
            struct stat st {};
            if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return;
            char target[4096];
            const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
            if (n <= 0 || std::string(target, static_cast<std::size_t>(n)) != folder) return;
            gate.passFirst();  // the test's loop sees it at its next look, within 20 ms
        }
    };
    std::shared_ptr<State> state_;
};

inline const char* const pauseLine = "Pauza — transferul e oprit temporar de utilizator.";

// Holds every process that reads one regular file, at its first read, until released: a
// fanotify permission mark on the file (root only; `available()` says why not elsewhere). The
// reader stands inside read(2), its copy's temporaries made and empty, the job at a known point.
// The test must not read the file itself while the hold is on.
class ReadHold {
public:
    explicit ReadHold(const fs::path& file) {
        fd_.reset(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC));
        if (!fd_) {
            reason_ = "fanotify_init: " + platform::errnoText(errno);
            return;
        }
        if (::fanotify_mark(fd_.get(), FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, file.c_str()) != 0) {
            reason_ = "fanotify_mark: " + platform::errnoText(errno);
            fd_.reset();
        }
    }
    ~ReadHold() { release(); }
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;

    bool available() const { return fd_.valid() || held_; }
    const std::string& reason() const { return reason_; }

    // Waits until a reader is held; false after the deadline, which only a job that never reads
    // the file meets: a job that reads hundreds of files first on two loaded processors under
    // AddressSanitizer may take minutes to come to it.
    bool waitForReader(std::chrono::seconds deadline = std::chrono::minutes(4)) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (fd_) {
            const auto remaining =
                std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (remaining <= 0) break;
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<long long>(remaining, 3'600'000))) <= 0) continue;
            alignas(fanotify_event_metadata) char buffer[4096];
            const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
            if (got <= 0) continue;
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (event->fd >= 0) pending_.push_back(event->fd);
            }
            if (!pending_.empty()) {
                held_ = true;
                return true;
            }
        }
        return false;
    }

    // Lets every held reader go and stops holding: later reads are not held.
    void release() {
        if (!fd_) return;
        for (const int eventFd : pending_) {
            fanotify_response answer{eventFd, FAN_ALLOW};
            [[maybe_unused]] auto written = ::write(fd_.get(), &answer, sizeof answer);
            ::close(eventFd);
        }
        pending_.clear();
        fd_.reset();  // the group goes, and with it the mark; events still queued are allowed
    }

private:
    platform::UniqueFd fd_;
    std::vector<int> pending_;
    bool held_ = false;
    std::string reason_;
};

// Refuses every open of one file, as a disk that can no longer read it would: a fanotify
// permission mark on the file (root only; `available()` says why not elsewhere), answered "deny"
// by a thread of its own until the object goes. A file put in its place by a rename is not marked.
class OpenRefusal {
public:
    explicit OpenRefusal(const fs::path& file) {
        fd_.reset(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC));
        if (!fd_) {
            reason_ = "fanotify_init: " + platform::errnoText(errno);
            return;
        }
        if (::fanotify_mark(fd_.get(), FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.c_str()) != 0) {
            reason_ = "fanotify_mark: " + platform::errnoText(errno);
            fd_.reset();
            return;
        }
        stop_.reset(::eventfd(0, EFD_CLOEXEC));
        answerer_ = std::thread([this] { refuseUntilStopped(); });
    }
    ~OpenRefusal() {
        if (!answerer_.joinable()) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(stop_.get(), &one, sizeof one);
        answerer_.join();
    }
    OpenRefusal(const OpenRefusal&) = delete;
    OpenRefusal& operator=(const OpenRefusal&) = delete;

    bool available() const { return fd_.valid(); }
    const std::string& reason() const { return reason_; }

private:
    void refuseUntilStopped() {
        for (;;) {
            pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return;
            alignas(fanotify_event_metadata) char buffer[4096];
            const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
            if (got <= 0) continue;
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (event->fd < 0) continue;
                fanotify_response answer{event->fd, FAN_DENY};
                [[maybe_unused]] auto answered = ::write(fd_.get(), &answer, sizeof answer);
                ::close(event->fd);
            }
        }
    }

    platform::UniqueFd fd_;
    platform::UniqueFd stop_;
    std::thread answerer_;
    std::string reason_;
};

// The files `job`'s documents certify: its CSV's "OK" rows (the names here need no quotes), its
// MHL's entries and its checkpoint's "ok" files, each found by its usual name.
struct Certifies {
    std::set<std::string> csv, mhl, checkpoint;
};
inline Certifies whatCertifies(const fs::path& job) {
    Certifies found;
    for (const auto& name : namesIn(job, "offload_report_", ".csv")) {
        std::istringstream rows(readFile(job / name));
        for (std::string row; std::getline(rows, row);)
            if (row.find(",OK") != std::string::npos) found.csv.insert(row.substr(0, row.find(',')));
    }
    for (const auto& name : namesIn(job, job.filename().string() + "_", ".mhl")) {
        const std::string list = readFile(job / name);
        for (auto at = list.find("<file>"); at != std::string::npos; at = list.find("<file>", at + 1))
            found.mhl.insert(list.substr(at + 6, list.find("</file>", at) - at - 6));
    }
    const auto read = tallyport::CheckpointStore::read(job.string());
    if (read.data)
        for (const auto& [rel, state] : read.data->files)
            if (state == "ok") found.checkpoint.insert(rel);
    return found;
}

#ifdef TP_OFFLOAD_DRIVER

// This process's environment with `variables` set over it.
inline std::map<std::string, std::string> environmentWith(const std::map<std::string, std::string>& variables) {
    std::map<std::string, std::string> whole;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto equals = entry.find('=');
        if (equals != std::string::npos) whole[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    for (const auto& [name, value] : variables) whole[name] = value;
    return whole;
}

// A driver run in the background: its standard error is collected as it arrives.
class DriverChild {
public:
    // `environment`: variables set for the driver over this process's own.
    explicit DriverChild(std::vector<std::string> arguments, const std::map<std::string, std::string>& environment = {}) {
        platform::ProcessOptions options;
        options.program = TP_OFFLOAD_DRIVER;
        options.arguments = std::move(arguments);
        if (!environment.empty()) options.environment = environmentWith(environment);
        options.onStandardError = [this](std::string_view chunk) {
            std::lock_guard lock(mutex_);
            stderr_ += chunk;
            changed_.notify_all();
        };
        options.onStandardOutput = [this](std::string_view chunk) {
            std::lock_guard lock(mutex_);
            stdout_ += chunk;
            changed_.notify_all();
        };
        process_ = std::make_unique<platform::Process>(std::move(options));
        if (process_->start()) {
            waiter_ = std::thread([this] {
                auto result = process_->wait();
                std::lock_guard lock(mutex_);
                result_ = std::move(result);
                exited_ = true;
                changed_.notify_all();
            });
        }
    }
    ~DriverChild() {
        if (waiter_.joinable()) {
            ::kill(process_->pid(), SIGKILL);
            waiter_.join();
        }
    }

    pid_t pid() const { return process_->pid(); }
    bool waitForStandardError(const std::string& text, std::chrono::seconds deadline = 60s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return stderr_.find(text) != std::string::npos; });
    }
    bool waitForStandardOutput(const std::string& text, std::chrono::seconds deadline = 60s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return stdout_.find(text) != std::string::npos; });
    }
    std::string standardOutput() {
        std::lock_guard lock(mutex_);
        return stdout_;
    }
    std::string standardError() {
        std::lock_guard lock(mutex_);
        return stderr_;
    }
    // Whether the driver has exited within `deadline`.
    bool exitsWithin(std::chrono::seconds deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return exited_; });
    }
    platform::ProcessResult finish() {
        if (waiter_.joinable()) waiter_.join();
        return result_;
    }

private:
    std::unique_ptr<platform::Process> process_;
    std::thread waiter_;
    platform::ProcessResult result_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string stderr_;
    std::string stdout_;
    bool exited_ = false;
};

// Whether a thread of `pid` waits in a request of a FUSE server, as it does in a call the server
// holds.
inline bool waitsOnFuse(pid_t pid) {
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end; !error && it != end;
         it.increment(error)) {
        std::ifstream wchan(it->path() / "wchan");
        std::string where;
        std::getline(wchan, where);
        if (where.find("request_wait_answer") != std::string::npos) return true;
    }
    return false;
}

// `environment`: variables set for the driver over this process's own. Waits for its exit however
// long the job takes: a time-out of its own stops a job that is only slow (a resume of 580 small
// files under AddressSanitizer on two loaded processors ran past two minutes), and the test's own
// time-out still ends one that never ends.
inline platform::ProcessResult runDriver(std::vector<std::string> arguments,
                                         const std::map<std::string, std::string>& environment = {}) {
    platform::ProcessOptions options;
    options.program = TP_OFFLOAD_DRIVER;
    options.arguments = std::move(arguments);
    if (!environment.empty()) options.environment = environmentWith(environment);
    return platform::Process::run(std::move(options));
}

// How the driver's result line of a job folder begins: the folder, then its outcome in the
// report's language (Romanian unless a test chooses another) and the counts' parenthesis.
inline std::string driverResultLine(const std::string& jobFolder, tallyport::DestinationOutcome outcome,
                                    tallyport::AppLanguage language = tallyport::AppLanguage::ro) {
    return jobFolder + ": " + tallyport::L::t("destOutcome." + std::string(tallyport::rawValue(outcome)), language) +
           " (";
}

// What the driver says in its own words, in the report's language (Romanian unless a test
// chooses another): the text of `key` filled with `arguments`.
inline std::string driverSays(const std::string& key, const std::vector<std::string>& arguments = {},
                              tallyport::AppLanguage language = tallyport::AppLanguage::ro) {
    return tallyport::formatText(tallyport::L::t(key, language), arguments);
}

// How the driver begins a refused start's line.
inline std::string driverNotStarted(tallyport::AppLanguage language = tallyport::AppLanguage::ro) {
    return tallyport::L::t("incident.refused.title", language) + ": ";
}

// A finding of the start's checks as the driver lists it: severity, meaning, path.
inline std::string driverFinding(const std::string& code, const std::string& path, bool blocking,
                                 tallyport::AppLanguage language = tallyport::AppLanguage::ro) {
    return tallyport::L::t(blocking ? "severity.blocking" : "severity.warning", language) + ": " +
           tallyport::L::t("preflight." + code, language) + " " + path;
}

// The start of a destination's line in the driver's result, for a wait: its words depend on what
// the job got to.
inline std::string driverResultLineStart(const std::string& jobFolder) { return "\n  " + jobFolder + ": "; }

// Whether the driver's output `out` holds the result line of a destination whose disk stopped
// answering (`afterCopies`: only once every copy counted was confirmed; none: either).
inline bool saysGivenUp(const std::string& out, const std::string& jobFolder, std::optional<bool> afterCopies = {},
                        tallyport::AppLanguage language = tallyport::AppLanguage::ro) {
    for (const bool after : {false, true}) {
        if (afterCopies && *afterCopies != after) continue;
        const std::string key = after ? "destOutcome.notAnsweringAfterCopies" : "destOutcome.notAnswering";
        if (out.find(jobFolder + ": " + tallyport::L::t(key, language) + " (") != std::string::npos) return true;
    }
    return false;
}

#endif  // TP_OFFLOAD_DRIVER

#ifdef TP_METADATA_CORE_PROGRAM

// Why the real extractor cannot run a job's "extract" yet, or "" when it can.
inline std::string extractorNotReady() {
    platform::ProcessOptions options;
    options.program = TP_METADATA_CORE_PROGRAM;
    options.arguments = {"extract", "/nonexistent/A001.MOV"};
    options.timeout = std::chrono::minutes(1);
    const auto result = platform::Process::run(std::move(options));
    const std::string said = platform::trimmedOutput(result.standardError);
    if (result.exitStatus == 2 || said.find("not built yet") != std::string::npos ||
        said.find("usage") != std::string::npos) {
        return "the extractor answers \"extract\" with: " + said;
    }
    return "";
}

// A one-second clip made by ffmpeg, of the camera named.
inline void makeClip(const fs::path& path, const std::string& make, const std::string& model) {
    fs::create_directories(path.parent_path());
    platform::ProcessOptions options;
    options.program = "ffmpeg";
    options.arguments = {"-v",         "error",
                         "-f",         "lavfi",
                         "-i",         "testsrc=size=320x240:rate=25:duration=1",
                         "-c:v",       "mpeg4",
                         "-timecode",  "01:00:00:00",
                         "-metadata",  "make=" + make,
                         "-metadata",  "model=" + model,
                         path.string()};
    const auto made = platform::Process::run(std::move(options));
    ASSERT_TRUE(made.succeeded()) << made.standardError;
}

#endif  // TP_METADATA_CORE_PROGRAM

}  // namespace jobtest
