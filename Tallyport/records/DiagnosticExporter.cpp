#include "Tallyport/records/DiagnosticExporter.h"

#include "Tallyport/core/Error.h"
#include "Tallyport/core/IncrementalHasher.h"
#include "Tallyport/core/SettingsTable.h"
#include "Tallyport/core/UTF8.h"
#include "Tallyport/core/Version.h"
#include "Tallyport/records/Redactor.h"
#include "platform/Fd.h"
#include "platform/Flush.h"
#include "platform/Settings.h"
#include "platform/WholeFile.h"

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <zip.h>

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace tallyport {

namespace fs = std::filesystem;

namespace {

constexpr const char* bundlePrefix = "Tallyport-diagnostic-";

// A folder removed with everything in it when the object goes, whatever way the export ends.
class StagingFolder {
public:
    // mkdtemp makes it exclusively, mode 0700, at a name nobody could plant anything at first.
    explicit StagingFolder(const std::string& stamp) {
        const char* tmp = std::getenv("TMPDIR");
        const fs::path base = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
        std::string pattern = (base / (bundlePrefix + stamp + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            throw posixError(errno, "Nu pot crea folderul temporar al pachetului de diagnostic " + pattern);
        path_ = pattern;
    }
    ~StagingFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A file beside the zip that is removed when the object goes, unless it was renamed into place.
class ZipTemporary {
public:
    explicit ZipTemporary(fs::path path) : path_(std::move(path)) { ::unlink(path_.c_str()); }
    ~ZipTemporary() {
        if (!kept_) ::unlink(path_.c_str());
    }
    ZipTemporary(const ZipTemporary&) = delete;
    ZipTemporary& operator=(const ZipTemporary&) = delete;

    const fs::path& path() const { return path_; }
    void keep() { kept_ = true; }

private:
    fs::path path_;
    bool kept_ = false;
};

struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipDiscard>;

// libzip's error as the system's error value: a system error keeps its errno.
Error zipError(zip_error_t* error) {
    const std::string description = zip_error_strerror(error);
    if (zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0)
        return Error(Error::posixDomain, zip_error_code_system(error), description);
    return Error("libzip", zip_error_code_zip(error), description);
}

Error zipOpenError(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    Error out = zipError(&error);
    zip_error_fini(&error);
    return out;
}

// Pretty-printed with sorted keys (nlohmann's objects are ordered maps) and "/" as it is; bytes
// that are not UTF-8 become U+FFFD instead of failing the export.
std::string jsonText(const nlohmann::json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void writeNewFile(const fs::path& path, const std::string& bytes) {
    platform::FdResult created = platform::createFresh(path, 0600);
    if (created.error != 0) throw posixError(created.error, "Nu pot scrie " + path.string());
    const platform::IoResult written = platform::writeFull(created.fd.get(), bytes.data(), bytes.size());
    if (written.error != 0) throw posixError(written.error, "Nu pot scrie " + path.string());
    if (const int closed = created.fd.close(); closed != 0) throw posixError(closed, "Nu pot scrie " + path.string());
}

std::string orDev(const std::string& text) { return text.empty() ? "dev" : text; }

// Physical memory in GiB with one decimal and a point, whatever the C library's locale (which a
// window sets from the environment, where printf would write a comma).
std::string memoryGBText() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const double gib = pages > 0 && pageSize > 0
                           ? static_cast<double>(pages) * static_cast<double>(pageSize) / 1073741824.0
                           : 0.0;
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, gib, std::chars_format::fixed, 1);
    return std::string(text, written.ptr);
}

// Masked as the logs are: the error of a failed log write names the log's folder.
std::string redacted(const std::string& text, bool includePaths, const std::vector<std::string>& names = {}) {
    const std::string masked = Redactor::redactSecrets(text);
    return includePaths ? masked : Redactor::anonymizePaths(masked, names);
}

// A record's members that hold no free text: its kind, time and identifiers, which support reads
// to follow a job and which name nothing of the client.
bool isStructuralMember(const std::string& name) {
    static const std::set<std::string> members = {"ts",      "level", "component", "event", "app",         "build",
                                                  "platform", "session", "job",     "dest",  "errorDomain", "errorCode"};
    return members.contains(name);
}

bool namesAVolume(std::string_view field) { return field == "volume" || field == "label"; }

// The volume labels and the users' names that the log's paths give away (and the labels it logs
// on their own), so that an eject or device text naming the card says it as a token too.
void collectMountNames(std::string_view line, std::set<std::string>& names) {
    const auto record = nlohmann::json::parse(line, nullptr, false);
    auto fromPath = [&](std::string_view path) {
        for (auto& name : Redactor::mountNames(path)) names.insert(std::move(name));
    };
    auto fromText = [&](const std::string& text) {
        for (const auto& path : Redactor::pathsIn(text)) fromPath(path);
    };
    if (!record.is_object()) {
        fromText(std::string(line));
        return;
    }
    for (const auto& [key, value] : record.items()) {
        if (isStructuralMember(key)) continue;
        if (value.is_string()) fromText(value.get<std::string>());
        if (key != "fields" || !value.is_object()) continue;
        for (const auto& [field, text] : value.items()) {
            if (!text.is_string()) continue;
            const std::string content = text.get<std::string>();
            if (namesAVolume(field)) names.insert(content);
            if (Redactor::isPathField(field)) fromPath(content);
            else fromText(content);
        }
    }
}

// Longest first, so a label holding a shorter one ("SHOOT 2", "SHOOT") is replaced whole.
std::vector<std::string> longestFirst(const std::set<std::string>& names) {
    std::vector<std::string> sorted(names.begin(), names.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return sorted;
}

// One line of a log file as the bundle carries it. A record is masked member by member, so a
// path field becomes one token to the end of its value and the record stays JSON; a line that
// is not a record is masked as text.
std::string bundleLine(std::string_view line, bool includePaths, const std::vector<std::string>& names) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object()) return redacted(std::string(line), includePaths, names);
    for (auto& [key, value] : record.items()) {
        if (isStructuralMember(key)) continue;
        if (value.is_string()) value = redacted(value.get<std::string>(), includePaths, names);
        if (key != "fields" || !value.is_object()) continue;
        for (auto& [field, text] : value.items()) {
            if (!text.is_string()) continue;
            if (Redactor::isSensitiveKey(field)) {
                text = "<redacted>";
            } else if (Redactor::isPathField(field)) {
                // Without the paths, a token as one piece, whatever spaces, quotes or colons the
                // names in it hold.
                const std::string content = Redactor::redactPath(text.get<std::string>());
                text = includePaths || content.empty() ? content : Redactor::pathToken(content);
            } else {
                text = redacted(text.get<std::string>(), includePaths, names);
            }
        }
    }
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string bundleLog(std::string_view bytes, bool includePaths, const std::vector<std::string>& names) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto newline = bytes.find('\n');
        const std::string_view line = bytes.substr(0, newline);
        out += bundleLine(line, includePaths, names);
        if (newline == std::string_view::npos) break;
        out += '\n';
        bytes.remove_prefix(newline + 1);
    }
    return out;
}

nlohmann::json systemDescription(const StructuredLog& log, bool includePaths, const std::vector<std::string>& mountNames) {
    struct utsname names {};
    ::uname(&names);
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    return {
        {"os", std::string(names.sysname) + " " + names.release},
        {"arch", std::string(names.machine)},
        {"locale", std::string(icu::Locale::getDefault().getName())},
        {"memoryGB", memoryGBText()},
        {"cpuCount", std::to_string(cpus > 0 ? cpus : 1)},
        {"logWriteError", redacted(log.lastWriteError().value_or(""), includePaths, mountNames)},
    };
}

nlohmann::json lastJobSummary(const HistoryEntry& job, bool includePaths) {
    return {
        {"date", job.dateText},
        {"outcome", job.outcome.value_or("?")},
        {"verification", job.verification.value_or("?")},
        {"ok", std::to_string(job.okCount)},
        {"skipped", std::to_string(job.skipCount)},
        {"failed", std::to_string(job.failCount)},
        {"destinations", std::to_string(job.destinationPaths.size())},
        {"sources", std::to_string(job.sourcePaths.size())},
        {"folder", includePaths ? job.folderName : Redactor::pathToken(job.folderName)},
    };
}

}  // namespace

std::string DiagnosticExporter::stamp(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y%m%d-%H%M%SZ", &utc);
    return std::string(text, n);
}

DiagnosticExporter::DiagnosticExporter(StructuredLog& log, const platform::Settings& defaults,
                                       std::optional<HistoryEntry> lastJob, Now now)
    : log_(log), defaults_(defaults), lastJob_(std::move(lastJob)), now_(std::move(now)) {
    if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

fs::path DiagnosticExporter::exportTo(const fs::path& folder, Options options) const {
    log_.flush();
    const std::string bundleStamp = stamp(now_());
    const std::string bundleName = bundlePrefix + bundleStamp;

    const StagingFolder staging(bundleStamp);
    const fs::path bundle = staging.path() / bundleName;
    std::error_code ec;
    fs::create_directories(bundle / "logs", ec);
    if (ec) throw posixError(ec.value(), "Nu pot crea folderul " + (bundle / "logs").string());

    // Names relative to the bundle folder, in the order written.
    std::vector<std::string> written;
    auto write = [&](const std::string& name, const std::string& bytes) {
        writeNewFile(bundle / name, bytes);
        written.push_back(name);
    };

    std::vector<std::pair<fs::path, std::string>> logs;
    std::set<std::string> mountNames;
    for (const fs::path& file : log_.logFiles()) {
        platform::WholeFile read = platform::readWholeFile(file);
        // A file that vanished by rotation or does not hold text is left out, not a failure.
        if (!read.wasRead() || !unicode::isValidUtf8(read.bytes)) continue;
        if (!options.includePaths) {
            std::string_view rest = read.bytes;
            while (!rest.empty()) {
                const auto newline = rest.find('\n');
                collectMountNames(rest.substr(0, newline), mountNames);
                rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
            }
        }
        logs.emplace_back(file, std::move(read.bytes));
    }
    const std::vector<std::string> names = longestFirst(mountNames);
    for (const auto& [file, bytes] : logs)
        write("logs/" + file.filename().string(), bundleLog(bytes, options.includePaths, names));
    write("system.json", jsonText(systemDescription(log_, options.includePaths, names)));
    nlohmann::json settings = nlohmann::json::object();
    for (const char* key : settings::diagnosticKeys) {
        if (auto value = defaults_.textValue(key)) settings[key] = std::move(*value);
    }
    write("settings.json", jsonText(settings));
    if (lastJob_) write("last-job.json", jsonText(lastJobSummary(*lastJob_, options.includePaths)));

    nlohmann::json files = nlohmann::json::array();
    for (const std::string& name : written) {
        const platform::WholeFile read = platform::readWholeFile(bundle / name);
        if (!read.wasRead())
            throw posixError(read.error != 0 ? read.error : ENOENT, "Nu pot citi " + (bundle / name).string());
        IncrementalHasher digest(VerificationModel::sha256);
        digest.update(read.bytes.data(), read.bytes.size());
        files.push_back({{"name", name},
                         {"bytes", static_cast<std::int64_t>(read.bytes.size())},
                         {"sha256", digest.finalizeHex()}});
    }
    const nlohmann::json manifest = {
        {"format", "tallyport-diagnostic/1"},
        {"created", stamp(now_())},
        {"app", orDev(productVersion())},
        {"build", orDev(buildNumber())},
        {"session", log_.sessionID()},
        {"pathsIncluded", options.includePaths},
        {"redaction", options.includePaths ? "secrets" : "secrets+paths"},
        {"files", files},
    };
    writeNewFile(bundle / "manifest.json", jsonText(manifest));
    std::vector<std::string> entries = written;
    entries.push_back("manifest.json");

    fs::create_directories(folder, ec);
    if (ec) throw posixError(ec.value(), "Nu pot crea folderul " + folder.string());
    if (!fs::is_directory(folder, ec)) throw posixError(ENOTDIR, "Nu pot crea folderul " + folder.string());

    // libzip writes its own temporary beside the name it is given and renames it at zip_close
    // without flushing it, so it is given a hidden name of ours, which is flushed and renamed
    // into place here. A failure anywhere leaves neither a zip nor a temporary behind.
    const fs::path zipPath = folder / (bundleName + ".zip");
    ZipTemporary temporary(folder / ("." + bundleName + ".zip." + std::to_string(::getpid()) + ".tmp"));
    int openError = 0;
    ZipArchive archive(zip_open(temporary.path().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &openError));
    if (!archive) throw zipOpenError(openError);
    const zip_flags_t utf8Names = ZIP_FL_ENC_UTF_8;
    if (zip_dir_add(archive.get(), bundleName.c_str(), utf8Names) < 0 ||
        zip_dir_add(archive.get(), (bundleName + "/logs").c_str(), utf8Names) < 0)
        throw zipError(zip_get_error(archive.get()));
    for (const std::string& name : entries) {
        // Read only at zip_close, while the staging folder still stands.
        zip_source_t* source = zip_source_file(archive.get(), (bundle / name).c_str(), 0, 0);
        if (!source) throw zipError(zip_get_error(archive.get()));
        const zip_int64_t index = zip_file_add(archive.get(), (bundleName + "/" + name).c_str(), source, utf8Names);
        if (index < 0) {
            zip_source_free(source);
            throw zipError(zip_get_error(archive.get()));
        }
        if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) < 0)
            throw zipError(zip_get_error(archive.get()));
    }
    if (zip_close(archive.get()) != 0) throw zipError(zip_get_error(archive.get()));
    archive.release();  // zip_close freed it

    {
        platform::UniqueFd fd(platform::openRetrying(temporary.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd) throw posixError(errno, "Nu pot deschide " + temporary.path().string());
        const platform::FlushResult flushed = platform::flushFile(fd.get());
        if (!flushed.ok()) throw posixError(flushed.error, "Nu pot salva pe disc " + temporary.path().string());
    }
    if (::rename(temporary.path().c_str(), zipPath.c_str()) != 0)
        throw posixError(errno, "Nu pot redenumi " + temporary.path().string() + " în " + zipPath.string());
    temporary.keep();
    const platform::FlushResult folderFlushed = platform::flushFolder(folder);
    if (!folderFlushed.ok()) {
        // Not yet durable: the zip is withdrawn rather than reported as written.
        ::unlink(zipPath.c_str());
        throw posixError(folderFlushed.error, "Nu pot salva pe disc folderul " + folder.string());
    }

    log_.log(LogLevel::info, "diagnostics", "diagnostics.exported", "Pachet de diagnostic creat", std::nullopt,
             std::nullopt,
             LogFields{{"files", std::to_string(entries.size())},
                       {"paths", options.includePaths ? "included" : "anonymized"}});
    return zipPath;
}

}  // namespace tallyport
