// kivo-metadata-core: reads the clips under the paths it is given and prints what it found as
// JSON lines on standard output. Exit status: 0 when the command ran to its end, 2 after the
// usage line, 101 after a failure that stopped it.

#include "kivo-metadata-core/src/command_line.h"
#include "kivo-metadata-core/src/exiftool.h"
#include "kivo-metadata-core/src/model.h"
#include "kivo-metadata-core/src/scan.h"
#include "platform/Fd.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

using namespace kivo;

constexpr const char* core_version = "0.1.0";
constexpr int exit_usage = 2;
constexpr int exit_stopped = 101;

constexpr std::string_view usage_line =
    "usage: kivo-metadata-core version | scan <path>... | export <path>... [--out-dir D] [--share] | "
    "extract <copy> [--also <copy>]... [--keep <copy>]... [--share] | resolve-csv <path>... --out F "
    "[--unique-only] | resolve-plan <path>...\n";

// Writes all of `bytes` to a descriptor; 0, or the errno of the write that failed.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// One line on standard output, delivered at once (nothing is held in a buffer of ours); 0, or
// the errno of the failed write.
int print_line(const std::string& json) { return write_all(STDOUT_FILENO, json + "\n"); }

[[noreturn]] void stop(const std::string& message) {
    write_all(STDERR_FILENO, "kivo-metadata-core: " + message + "\n");
    ::_exit(exit_stopped);
}

void print_or_stop(const std::string& json) {
    if (const int error = print_line(json)) stop("write standard output: " + platform::errnoText(error));
}

std::string exiftool_text() {
    const auto exiftool = exiftool::locate();
    if (!exiftool) return "unavailable";
    return exiftool::version(*exiftool).value_or("unavailable");
}

std::string scan_event_line(const scan::Progress& event) {
    if (const auto* rejected = std::get_if<scan::progress::Rejected>(&event))
        return model::compact_text(
            {{"event", "rejected"}, {"path", rejected->input.path}, {"reason", rejected->input.reason}});
    if (const auto* found = std::get_if<scan::progress::Found>(&event))
        return model::compact_text({{"event", "found"}, {"count", found->count}});
    if (const auto* clip = std::get_if<scan::progress::Clip>(&event))
        return "{\"clip\":" + model::clip_json_text(clip->clip) + ",\"event\":\"clip\"}";
    const auto& done = std::get<scan::progress::Done>(event);
    return model::compact_text({{"event", "done"}, {"clips", done.clips}, {"errors", done.errors}, {"ms", done.ms}});
}

// A reader that went away does not stop the scan: the clips are still read to the end.
void print_scan_event(const scan::Progress& event) { print_line(scan_event_line(event)); }

}  // namespace

int main(int argc, char** argv) {
    // A closed standard output is a failed write to report, never a silent death.
    std::signal(SIGPIPE, SIG_IGN);

    const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    const command_line::Arguments arguments = command_line::parse(words);
    // Asked for before the command is looked at, as every command carries it.
    const std::string exiftool = exiftool_text();

    const std::string command = arguments.command.value_or("");
    const bool known = command == "version" || command == "scan" || command == "export" || command == "extract" ||
                       command == "resolve-csv" || command == "resolve-plan";
    if (!known || (command != "version" && arguments.paths.empty())) {
        write_all(STDERR_FILENO, usage_line);
        return exit_usage;
    }
    if (command == "version") {
        print_or_stop(model::compact_text({{"core", core_version}, {"exiftool", exiftool}}));
        return 0;
    }
    if (command == "scan") {
        scan::scan_many(arguments.paths, print_scan_event);
        return 0;
    }
    stop(command + " is not built yet");
}
