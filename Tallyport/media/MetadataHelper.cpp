/*
 * Finds the extractor program, runs it as a child process and turns the lines it prints into JSON
 * objects. A run starts the child, holds it in the caller's slot while waiting, then checks the
 * launch result, the output and the exit status, in that order. The slot is shared between the
 * running thread and a cancelling one, and its lock covers both the pointer and the closed flag.
 */
#include "Tallyport/media/MetadataHelper.h"

#include "Tallyport/core/Error.h"
#include "Tallyport/core/UTF8.h"
#include "platform/Fd.h"
#include "platform/Process.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace tallyport {

namespace {

// `S_ISREG` is needed beside `access`, which also grants X_OK on a directory that can be searched.
bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// Clears the cancel slot when a run ends, however it ends.
class RunningSlot {
public:
    RunningSlot(MetadataHelper::Slot& slot, platform::Process& child) : slot_(slot), child_(child) {
        std::lock_guard lock(slot_.lock_);
        slot_.process_ = &child_;
        // A close that came after the start but before this line found no process to end, so the
        // child is ended here.
        if (slot_.closed_) child_.terminate();
    }
    // Taking the lock lets a termination request in progress finish before `child` can be
    // destroyed; later ones find null.
    ~RunningSlot() {
        std::lock_guard lock(slot_.lock_);
        if (slot_.process_ == &child_) slot_.process_ = nullptr;
    }
    RunningSlot(const RunningSlot&) = delete;
    RunningSlot& operator=(const RunningSlot&) = delete;

private:
    MetadataHelper::Slot& slot_;
    platform::Process& child_;
};

std::vector<nlohmann::json> parseExtractorOutput(const std::string& bytes) {
    // Done before parsing, because the JSON parser refuses invalid UTF-8 and one bad byte would
    // cost its whole line.
    const std::string text = replacingInvalidUTF8(bytes);
    std::vector<nlohmann::json> objects;
    std::size_t start = 0;
    // A last line without a newline is read too: "{}\n[1]" gives 0 to 2, then 3 to 6, and start 7
    // ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) {
            auto value = nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(start),
                                               text.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
            if (!value.is_discarded() && value.is_object()) objects.push_back(std::move(value));
        }
        start = end + 1;
    }
    return objects;
}

std::optional<MetadataHelper> MetadataHelper::locate() {
    if (const char* env = std::getenv("TP_METADATA_CORE"); env && isExecutableFile(env)) {
        // Made absolute: a bare name would otherwise be looked up in PATH when it is started,
        // running some other program than the one checked here.
        std::error_code ec;
        const auto absolute = std::filesystem::absolute(env, ec);
        if (!ec) return MetadataHelper{absolute.lexically_normal().string()};
    }
    std::error_code ec;
    // From "/opt/tp/bin/app" the two parent steps give "/opt/tp", under which "libexec" is looked
    // up.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto installed = self.parent_path().parent_path() / "libexec/tallyport/kivo-metadata-core";
        if (isExecutableFile(installed.string())) return MetadataHelper{installed.string()};
    }
    return std::nullopt;
}

std::vector<nlohmann::json> MetadataHelper::run(const std::vector<std::string>& arguments,
                                                std::chrono::duration<double> timeout, Slot& slot) const {
    platform::ProcessOptions options;
    options.program = url;
    options.arguments = arguments;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    platform::Process child(std::move(options));
    if (!child.start()) {
        const int code = child.wait().launchError;
        throw posixError(code, "Nu pot porni " + url);
    }
    platform::ProcessResult result;
    {
        const RunningSlot running(slot, child);
        // The run reads the copies and writes their sidecars: while it does, its disk answers.
        const platform::DiskChild working(child.pid());
        result = child.wait();
    }
    // Only the exec found that it could not run the program.
    if (!result.launched) throw posixError(result.launchError, "Nu pot porni " + url);
    // Objects win over the status: what a failing or timed-out child printed is still returned.
    auto objects = parseExtractorOutput(result.standardOutput);
    if (!objects.empty()) return objects;
    // A child ended by signal 15 with empty standard error reads "helper exit 15".
    const int status = result.termSignal != 0 ? result.termSignal : result.exitStatus;
    if (status == 0) return objects;
    const std::string message = platform::trimmedOutput(replacingInvalidUTF8(result.standardError));
    throw TransferIssueError(message.empty() ? "helper exit " + std::to_string(status) : message);
}

// Leaves `closed_` alone, so a later run in this slot still goes ahead.
void MetadataHelper::Slot::terminate() {
    std::lock_guard lock(lock_);
    if (process_) process_->terminate();
}

void MetadataHelper::Slot::close() {
    std::lock_guard lock(lock_);
    closed_ = true;
    if (process_) process_->terminate();
}

bool MetadataHelper::Slot::closed() {
    std::lock_guard lock(lock_);
    return closed_;
}

}  // namespace tallyport
