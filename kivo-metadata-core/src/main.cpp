// kivo-metadata-core: reads the clips under the paths it is given and prints what it found as
// JSON lines on standard output. Exit status: 0 when the command ran to its end, 2 after the
// usage line, 101 after a failure that stopped it.

#include "kivo-metadata-core/src/command_line.h"
#include "kivo-metadata-core/src/exiftool.h"
#include "kivo-metadata-core/src/extract.h"
#include "kivo-metadata-core/src/model.h"
#include "kivo-metadata-core/src/output_file.h"
#include "kivo-metadata-core/src/resolve.h"
#include "kivo-metadata-core/src/scan.h"
#include "kivo-metadata-core/src/sidecar.h"
#include "platform/Fd.h"
#include "platform/Process.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <map>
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
    "[--unique-only] | resolve-plan <path>... ; export, extract, resolve-csv and resolve-plan also take "
    "[--confirm FILE]\n";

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

std::vector<model::Clip> scan_confirmed(const std::vector<std::string>& paths, const nlohmann::json& confirmations) {
    std::vector<model::Clip> clips = scan::scan_many(paths);
    exporting::apply_confirmations(clips, confirmations);
    return clips;
}

nlohmann::json plan_entry(const model::Clip& clip) {
    nlohmann::json values = nlohmann::json::array();
    for (const auto& [column, value] : exporting::resolve_values(clip)) values.push_back({column, value});
    const auto input = exporting::resolve_input_space(clip);
    return {{"path", clip.path},
            {"name", clip.name},
            {"dir", clip.dir},
            {"values", std::move(values)},
            {"input", input ? nlohmann::json{{"value", input->first}, {"curve", input->second}}
                            : nlohmann::json(nullptr)}};
}

void run_export(const command_line::Arguments& arguments, const nlohmann::json& confirmations,
                const std::string& exiftool) {
    const std::vector<model::Clip> clips = scan_confirmed(arguments.paths, confirmations);
    const std::string base = exporting::common_ancestor(clips);
    // Each sidecar path (as the text resolves it) and the clip that had it first: a second clip
    // that lands on it would silently replace the first one's sidecar.
    std::map<std::string, std::string> claimed;
    for (const auto& clip : clips) {
        const std::string sidecar = exporting::sidecar_path(clip, base, arguments.out_dir);
        const auto [first, fresh] = claimed.emplace(exporting::lexically_normal(sidecar), clip.path);
        const exporting::WriteResult result =
            fresh ? exporting::write_sidecar(clip, base, arguments.out_dir, exiftool, arguments.share)
                  : exporting::result::Error{"the sidecar " + sidecar + " is already that of " + first->second};
        print_or_stop(model::compact_text({{"clip", clip.path}, {"result", exporting::debug_text(result)}}));
    }
}

void run_extract(const command_line::Arguments& arguments, const nlohmann::json& confirmations,
                 const std::string& exiftool) {
    std::vector<std::string> copies{arguments.paths.front()};
    copies.insert(copies.end(), arguments.also.begin(), arguments.also.end());
    const std::vector<model::Clip> clips = scan_confirmed({arguments.paths.front()}, confirmations);
    if (clips.empty()) {
        print_or_stop(model::compact_text(extract::no_clip_event(arguments.paths.front())));
        return;
    }
    for (const auto& clip : clips)
        for (const auto& event : extract::emit(clip, copies, arguments.keep, exiftool, arguments.share))
            print_or_stop(model::compact_text(event));
}

void run_resolve_csv(const command_line::Arguments& arguments, const nlohmann::json& confirmations) {
    const std::vector<model::Clip> clips = scan_confirmed(arguments.paths, confirmations);
    if (!arguments.out) stop("--out required");
    exporting::UniqueCsv csv;
    if (arguments.unique_only) {
        csv = exporting::resolve_csv_unique(clips);
    } else {
        csv.csv = exporting::resolve_csv(clips);
        csv.rows = clips.size();
    }
    // A regular file is replaced in one step, so a full disk leaves the earlier CSV whole rather
    // than a cut one; a device, a FIFO or a link keeps standing there and gets the bytes.
    if (const int error = output::write_file_content(*arguments.out, csv.csv))
        stop("write csv: " + exporting::os_error_text(error));
    print_or_stop(model::compact_text({{"rows", csv.rows},
                                       {"excluded_ambiguous", csv.excluded},
                                       {"out", *arguments.out}}));
}

void run_resolve_plan(const command_line::Arguments& arguments, const nlohmann::json& confirmations) {
    nlohmann::json plan = nlohmann::json::array();
    for (const auto& clip : scan_confirmed(arguments.paths, confirmations)) plan.push_back(plan_entry(clip));
    print_or_stop(model::compact_text(plan));
}

}  // namespace

int main(int argc, char** argv) {
    // Before any file is open: exiftool never holds a file of ours.
    platform::startChildSpawner();
    // A closed standard output is a failed write to report, never a silent death.
    std::signal(SIGPIPE, SIG_IGN);

    const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    const command_line::Arguments arguments = command_line::parse(words);
    const nlohmann::json confirmations = exporting::read_confirmations(arguments.confirm);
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
        scan::scan_each(arguments.paths, print_scan_event);
        return 0;
    }
    if (command == "export")
        run_export(arguments, confirmations, exiftool);
    else if (command == "extract")
        run_extract(arguments, confirmations, exiftool);
    else if (command == "resolve-csv")
        run_resolve_csv(arguments, confirmations);
    else
        run_resolve_plan(arguments, confirmations);
    return 0;
}
