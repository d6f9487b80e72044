#include "Tallyport/media/MetadataReport.h"

#include "Tallyport/core/Error.h"
#include "Tallyport/core/UTF8.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/AtomicFile.h"
#include "platform/Fd.h"
#include "platform/WholeFile.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

namespace tallyport {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* reportNote = "Verdictul copiei e în raportul de livrare/MHL; aici e doar extracția.";
constexpr const char* schemaPrefix = "tallyport-metadata/";

std::optional<json> readJSONObject(const std::string& path) {
    const platform::WholeFile file = platform::readWholeFile(path);
    if (!file.wasRead()) return std::nullopt;
    json value = json::parse(file.bytes, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

std::optional<json> readJSONObjectAt(int folder, const std::string& name) {
    const platform::WholeFile file = platform::readWholeFileAt(folder, name);
    if (!file.wasRead()) return std::nullopt;
    json value = json::parse(file.bytes, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

bool hasOurSchema(const json& object) {
    const auto schema = object.find("schema");
    return schema != object.end() && schema->is_string() && schema->get<std::string>().rfind(schemaPrefix, 0) == 0;
}

// Whether anything, a link included, has `name` in the open folder `folder`.
bool existsAt(int folder, const std::string& name) {
    const platform::DiskCall call;
    struct stat st {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The path that leads a child to `name` in this process's open folder `folder`, whatever the
// folder's own path leads to by then: the child writes where the job holds, never by the mount.
std::string heldPath(int folder, const std::string& name) {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(folder) + "/" + name;
}

// "base.ext", then "base-2.ext", "base-3.ext" …
std::string numberedName(const std::string& base, int n, const std::string& extension) {
    return base + (n > 1 ? "-" + std::to_string(n) : std::string()) + extension;
}

bool isListed(const MetadataReportJob& job, const std::string& name) {
    return job.listedKeys.contains(unicode::nameKey(name));
}

// "KIVO-Metadata-Resolve.csv" or "KIVO-Metadata-Resolve-<n>.csv" with n from 2, written as the
// names above are: the only names this folder's CSV is ever given.
bool isResolveCSVName(const std::string& name) {
    static const std::string base = "KIVO-Metadata-Resolve";
    static const std::string extension = ".csv";
    if (name == base + extension) return true;
    if (name.size() <= base.size() + 1 + extension.size() || name.rfind(base + "-", 0) != 0 ||
        !name.ends_with(extension)) {
        return false;
    }
    const std::string number = name.substr(base.size() + 1, name.size() - base.size() - 1 - extension.size());
    if (number.size() > 9 || number.front() == '0' ||
        !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    return std::stoi(number) >= 2;
}

// `excludedFromCSV`: this destination's CSV left the clip out as ambiguous.
json clipEntry(const MetadataClipResult& result, const std::string& destRoot, bool excludedFromCSV) {
    json fields = json::array();
    for (const auto& f : result.fields) {
        fields.push_back(json{{"id", f.id},
                              {"value", f.value ? json(*f.value) : json(nullptr)},
                              {"status", f.status},
                              {"source", f.source ? json(*f.source) : json(nullptr)},
                              {"kind", f.kind ? json(*f.kind) : json(nullptr)}});
    }
    const auto sidecar = result.sidecars.find(destRoot);
    json entry{{"path", result.relPath},
               {"copyVerified", std::find(result.copiesVerified.begin(), result.copiesVerified.end(), destRoot) !=
                                    result.copiesVerified.end()},
               {"extraction", metadataVerdictText(result.verdict)},
               {"readers", result.readers},
               {"sidecar", sidecar != result.sidecars.end() ? sidecar->second : std::string("none")},
               {"fields", std::move(fields)}};
    if (result.error) entry["error"] = *result.error;
    if (excludedFromCSV) entry["csv"] = "excluded_ambiguous";
    // "path" holds U+FFFD for bytes that are not UTF-8 (see reportText); the bytes themselves
    // name the file exactly, as the MHL's comment does.
    if (!unicode::isValidUtf8(result.relPath)) entry["pathBytes"] = unicode::bytesInHex(result.relPath);
    return entry;
}

// The report's text: indented, keys in byte order, text that is not UTF-8 with U+FFFD (the engine
// copies such names; refusing them would cost the destination its whole report), and every "/"
// escaped, as our other stored JSON writes it.
std::string reportText(const json& report) {
    const std::string pretty = report.dump(2, ' ', false, json::error_handler_t::replace);
    std::string out;
    out.reserve(pretty.size() + 64);
    for (char c : pretty) {
        if (c == '/') out += '\\';
        out += c;
    }
    out += '\n';
    return out;
}

// What came of the Resolve CSV of one destination.
struct CSVOutcome {
    std::optional<std::string> path;  // written there
    // Asked for and not written: the name it was to have, and why.
    std::optional<std::string> notWrittenName;
    std::string reason;
};

// The Resolve CSV of this destination's extracted clips, through the extractor. Adds the clips it
// left out as ambiguous to `summary`, and those in this job folder, by relative path, to
// `excludedHere`. After the job's cancel (its slot closed) none is run, and one it ended is not
// taken: either is a CSV not written, as is a run that failed.
CSVOutcome writeResolveCSV(const JobDestination& destination, int folder,
                           const std::vector<const MetadataClipResult*>& sorted, const std::string& reportName,
                           const MetadataReportJob& job, MetadataSummary& summary,
                           std::set<std::string>& excludedHere) {
    std::vector<std::string> copies;
    for (const auto* result : sorted) {
        const bool extracted =
            result->verdict == MetadataVerdict::found || result->verdict == MetadataVerdict::partial;
        const bool verifiedHere = std::find(result->copiesVerified.begin(), result->copiesVerified.end(),
                                            destination.destRoot) != result->copiesVerified.end();
        if (extracted && verifiedHere) copies.push_back(destination.targetRoot + "/" + result->relPath);
    }
    if (!job.helper || !job.slot) return {};
    // A cancelled job's CSV would have left out the clips it did not reach: it is not written,
    // and said so, even where no clip of this destination was extracted yet.
    const bool stopped = job.slot->closed();
    if (copies.empty() && !stopped) return {};

    std::string csvName;
    for (int n = 1;; ++n) {
        const std::string name = numberedName("KIVO-Metadata-Resolve", n, ".csv");
        if (isListed(job, name)) continue;
        csvName = name;
        if (!existsAt(folder, name)) break;
    }
    // The CSV an earlier run into this folder recorded is replaced, unless the name is not one
    // our CSVs are given (a hand-edited or foreign report could name the checkpoint or a copy) or
    // is one of the job's own copies.
    if (auto earlier = readJSONObjectAt(folder, reportName); earlier && hasOurSchema(*earlier)) {
        const auto csv = earlier->find("csv");
        if (csv != earlier->end() && csv->is_string()) {
            const std::string name = csv->get<std::string>();
            if (isResolveCSVName(name) && !isListed(job, name)) csvName = name;
        }
    }

    const auto notWritten = [&](std::string reason) {
        CSVOutcome outcome;
        outcome.notWrittenName = csvName;
        outcome.reason = std::move(reason);
        return outcome;
    };
    if (stopped) return notWritten(metadataCSVStoppedByCancel);
    // A disk given up while the names were looked at is written to no more.
    if (platform::diskCallsStopped()) return {};
    std::vector<std::string> arguments{"resolve-csv"};
    arguments.insert(arguments.end(), copies.begin(), copies.end());
    arguments.insert(arguments.end(), {"--unique-only", "--out", heldPath(folder, csvName)});
    std::vector<json> objects;
    std::optional<std::string> error;
    try {
        objects = job.helper->run(arguments, std::chrono::seconds(300), *job.slot);
    } catch (const std::exception& thrown) {
        error = describe(thrown);
    }
    // The extractor tells of its CSV once it is written: without a word from it, there is none,
    // and a run the cancel ended is the cancel's.
    if (objects.empty()) {
        if (job.slot->closed()) return notWritten(metadataCSVStoppedByCancel);
        return notWritten(error.value_or(metadataCSVNoAnswer));
    }

    const std::string prefix = destination.targetRoot + "/";
    const auto excluded = objects.front().find("excluded_ambiguous");
    if (excluded != objects.front().end() && excluded->is_array()) {
        for (const auto& item : *excluded) {
            if (!item.is_string()) continue;
            std::string path = item.get<std::string>();
            // Resolve matches clips by name: two of one name cannot both be in its CSV.
            StructuredLog::shared().log(LogLevel::warning, "metadata", "metadata.csvExcluded",
                                        "Clip lăsat în afara CSV-ului Resolve (nume ambiguu)", job.jobID,
                                        destinationLogID(destination.destRoot), LogFields{{"path", path}});
            if (path.rfind(prefix, 0) == 0) {
                path.erase(0, prefix.size());
                excludedHere.insert(path);
            }
            auto& list = summary.excludedFromCSV;
            if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(std::move(path));
        }
    }
    CSVOutcome written;
    written.path = destination.targetRoot + "/" + csvName;
    return written;
}

}  // namespace

bool isOurMetadataReport(const std::string& path) {
    const auto object = readJSONObject(path);
    return object && hasOurSchema(*object);
}

void writeMetadataReport(const JobDestination& destination, const std::map<std::string, MetadataClipResult>& results,
                         const MetadataReportJob& job, MetadataSummary& summary,
                         std::shared_ptr<const platform::UniqueFd> folder) {
    if (!folder || !*folder) {
        // No hold given (a report written outside a job): the folder as its path leads now, and
        // from then on that folder whatever the path does.
        platform::UniqueFd opened(
            platform::openRetrying(destination.targetRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!opened) return;
        folder = std::make_shared<const platform::UniqueFd>(std::move(opened));
    }
    const int held = folder->get();
    std::vector<const MetadataClipResult*> sorted;
    for (const auto& [clip, result] : results) sorted.push_back(&result);
    std::sort(sorted.begin(), sorted.end(),
              [](const auto* a, const auto* b) { return unicode::nfcLess(a->relPath, b->relPath); });

    // A name the job copied from its source is that file's, even when it reads as one of ours.
    std::string reportName;
    for (int n = 1;; ++n) {
        const std::string name = numberedName("Tallyport-metadata", n, ".json");
        if (isListed(job, name)) continue;
        reportName = name;
        if (!existsAt(held, name)) break;
        if (const auto object = readJSONObjectAt(held, name); object && hasOurSchema(*object)) break;
    }
    const std::string reportPath = destination.targetRoot + "/" + reportName;

    CSVOutcome csv;
    std::set<std::string> excludedHere;
    if (job.wantCSV) csv = writeResolveCSV(destination, held, sorted, reportName, job, summary, excludedHere);

    json clips = json::array();
    for (const auto* result : sorted) {
        clips.push_back(clipEntry(*result, destination.destRoot, excludedHere.contains(result->relPath)));
    }
    json report{{"schema", metadataReportSchema},
                {"job", job.jobID},
                {"folder", destination.folderName},
                {"note", reportNote},
                {"clips", std::move(clips)}};
    if (csv.path) {
        summary.csvFiles[destination.destRoot] = *csv.path;
        report["csv"] = fs::path(*csv.path).filename().string();
    }
    if (csv.notWrittenName) {
        summary.csvNotWritten[destination.destRoot] = csv.reason;
        report["csvNotWritten"] = json{{"name", *csv.notWrittenName}, {"reason", csv.reason}};
    }

    std::string text;
    try {
        text = reportText(report);
    } catch (const json::exception&) {
        return;
    }
    if (platform::diskCallsStopped()) return;
    if (platform::writeFileAtomicallyAt(held, reportName, text) == 0)
        summary.reportFiles[destination.destRoot] = reportPath;
}

}  // namespace tallyport
