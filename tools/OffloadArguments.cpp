/*
 * Turns the command line of the offload tool into an OffloadOptions value and then lays those
 * options over a JobRequest. Parsing is one left-to-right pass that stops at the first bad
 * argument, returning no value and a message in error; paths are made absolute and numbers checked
 * on the way. Options that were not given mostly stay empty, which lets the second step tell "not
 * given" from a given value and keep what the request already holds. A caller must look at help
 * before applying the options, since a help request returns before sources and destinations are
 * required.
 */
#include "tools/OffloadArguments.h"

#include <charconv>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>

namespace tallyport {

// Kept by hand beside parseOffloadArguments: a new flag, or a change to the 1 to 1024 chunk range,
// has to be made in both places.
const char* const offloadUsageText =
    "usage: tallyport-offload --source DIR [--source DIR ...] --dest DIR [--dest DIR ...]\n"
    "         [--model xxhash64|md5|sha1|sha256|sha512|marime] [--read-back]\n"
    "         [--metadata] [--metadata-csv]\n"
    "         [--resume | --no-resume] [--no-retry] [--folder-name NAME]\n"
    "         [--project TEXT] [--card TEXT] [--client TEXT] [--operator TEXT] [--camera TEXT]\n"
    "         [--exclude NAME|.SUFFIX ...] [--cloud-remote REMOTE] [--cloud-folder FOLDER]\n"
    "         [--report-language ro|en|es] [--chunk-mib 1-1024] [--ram-limit-mib N (0: no limit)]\n"
    "       tallyport-offload -h | --help\n"
    "exit status: 0 success, 2 partial failure, 3 failure, 4 cancelled, 5 refused, 64 bad arguments\n";

namespace {

// A path as the window would pass it: absolute (relative to the current folder), without "."
// components or a trailing "/"; links and ".." are left as they are (lexically removing ".."
// would be wrong across a link).
std::string absolutePath(const std::string& path) {
    // The error_code overload reports failure without throwing; the text is then used as it was
    // given.
    std::error_code ec;
    std::string absolute = std::filesystem::absolute(path, ec).string();
    if (ec) absolute = path;
    std::string out;
    std::size_t begin = 0;
    // Rebuilds the path from its components, dropping empty ones and ".": "/a/./b//" gives "/a/b".
    // The bound is <= because after a trailing "/" begin equals the size; that last round finds an
    // empty part and then moves past the end.
    while (begin <= absolute.size()) {
        std::size_t end = absolute.find('/', begin);
        if (end == std::string::npos) end = absolute.size();
        const std::string_view part(absolute.data() + begin, end - begin);
        if (!part.empty() && part != ".") {
            out += '/';
            out += part;
        }
        begin = end + 1;
    }
    // The root folder has no components at all, so it would otherwise come out as an empty string.
    return out.empty() ? "/" : out;
}

// A whole number of MiB written as plain decimal digits (no sign, no spaces, no unit), within
// `least`…`most`.
std::optional<std::int64_t> mebibytes(const std::string& text, std::int64_t least, std::int64_t most) {
    // The digit test comes first because from_chars would accept a leading minus sign.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for 64 bits is reported through error and refused, not wrapped. With
    // limits 1 and 1024, "0" and "1025" are refused, while "1024" and "0005" (read as 5) pass.
    if (error != std::errc() || end != text.data() + text.size() || value < least || value > most) return std::nullopt;
    return value;
}

}  // namespace

// Returns the options, or nullopt with the reason in error; error is not cleared on success, so
// judge by the return value. Sources, destinations and exclusions add up when repeated, whereas
// for other flags with a value the last one wins.
std::optional<OffloadOptions> parseOffloadArguments(const std::vector<std::string>& arguments, std::string& error) {
    const std::size_t argc = arguments.size();
    OffloadOptions o;
    for (std::size_t i = 0; i < argc; ++i) {
        const std::string& flag = arguments[i];
        // Takes the next argument and moves i onto it, so the loop does not read it again as a
        // flag. It is taken as it stands, even when it begins with a dash.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) {
                error = flag + " needs a value";
                return std::nullopt;
            }
            return arguments[++i];
        };
        // Used where empty text would be misleading: absolutePath gives back a path even for an
        // empty string, so an empty --source would name a folder that was not typed.
        auto nonEmptyValue = [&]() -> std::optional<std::string> {
            auto v = value();
            if (v && v->empty()) {
                error = flag + " needs a value that is not empty";
                return std::nullopt;
            }
            return v;
        };
        // The flag's value as `read` takes it, or no value and `refusal`'s text as the error.
        auto valueAs = [&](auto& option, const auto& read, const auto& refusal) {
            // A missing value has already set error through value(); refusal words the other case,
            // a value that read could not accept. Both return false, and the caller gives up the
            // whole parse.
            const auto v = value();
            if (!v) return false;
            option = read(*v);
            if (!option) error = refusal(*v);
            return option.has_value();
        };
        // Returns at once, so later arguments are not examined. A bad argument before it still
        // fails: "--bogus --help" is refused.
        if (flag == "-h" || flag == "--help") {
            o.help = true;
            return o;
        }
        if (flag == "--source" || flag == "--dest") {
            auto v = nonEmptyValue();
            if (!v) return std::nullopt;
            (flag == "--source" ? o.sources : o.destinations).push_back(absolutePath(*v));
        } else if (flag == "--exclude") {
            auto v = nonEmptyValue();
            if (!v) return std::nullopt;
            o.exclusions.push_back(*v);
        } else if (flag == "--model") {
            auto v = value();
            if (!v) return std::nullopt;
            o.model = verificationModelFromRaw(*v);
            if (!o.model) {
                error = "unknown verification model \"" + *v + "\"";
                return std::nullopt;
            }
        } else if (flag == "--read-back") {
            o.readBack = true;
        } else if (flag == "--metadata") {
            o.metadata = true;
        } else if (flag == "--metadata-csv") {
            o.metadataCSV = true;
        } else if (flag == "--resume" || flag == "--no-resume") {
            // Compares with an earlier choice, if there was one: repeating --resume is accepted,
            // but --resume followed by --no-resume is refused instead of letting the last win.
            if (o.resume && *o.resume != (flag == "--resume")) {
                error = "--resume and --no-resume exclude each other";
                return std::nullopt;
            }
            o.resume = flag == "--resume";
        } else if (flag == "--no-retry") {
            o.noRetry = true;
        } else if (flag == "--folder-name") {
            // Passed on as given: the job start refuses a name that is not one safe component.
            if (!(o.folderName = value())) return std::nullopt;
        } else if (flag == "--project" || flag == "--card") {
            auto v = value();
            if (!v) return std::nullopt;
            (flag == "--project" ? o.project : o.card) = *v;
        } else if (flag == "--client") {
            // The assignment is also the test: a missing value leaves the optional empty and ends
            // the parse. An empty string counts as a value, so it can later blank the request's
            // own text.
            if (!(o.client = value())) return std::nullopt;
        } else if (flag == "--operator") {
            if (!(o.operatorName = value())) return std::nullopt;
        } else if (flag == "--camera") {
            if (!(o.camera = value())) return std::nullopt;
        } else if (flag == "--cloud-remote") {
            if (!(o.cloudRemote = value())) return std::nullopt;
        } else if (flag == "--cloud-folder") {
            if (!(o.cloudFolder = value())) return std::nullopt;
        } else if (flag == "--report-language") {
            if (!valueAs(o.reportLanguage, appLanguageFromRaw, [](const std::string& v) {
                    return "unknown report language \"" + v + "\" (ro, en or es)";
                })) {
                return std::nullopt;
            }
        } else if (flag == "--chunk-mib") {
            const auto chunk = [](const std::string& v) { return mebibytes(v, 1, 1024); };
            if (!valueAs(o.chunkMiB, chunk, [](const std::string& v) {
                    return "--chunk-mib takes a whole number from 1 to 1024, not \"" + v + "\"";
                })) {
                return std::nullopt;
            }
        } else if (flag == "--ram-limit-mib") {
            // The upper limit is the largest 64-bit value, so in practice overflow is what refuses
            // a number here; zero is let through as "no limit".
            const auto limit = [](const std::string& v) { return mebibytes(v, 0, std::numeric_limits<std::int64_t>::max()); };
            if (!valueAs(o.ramLimitMiB, limit, [](const std::string& v) {
                    return "--ram-limit-mib takes a whole number of MiB (0 for no limit), not \"" + v + "\"";
                })) {
                return std::nullopt;
            }
        } else {
            error = "unknown argument \"" + flag + "\"";
            return std::nullopt;
        }
    }
    // Checked after the loop because flags may come in any order.
    if (o.sources.empty() || o.destinations.empty()) {
        error = "at least one --source and one --dest are needed";
        return std::nullopt;
    }
    return o;
}

// Changes a request that may already carry settings: options left empty keep them, while sources,
// destinations, project and card are overwritten without a test.
void applyOffloadOptions(const OffloadOptions& o, JobRequest& request) {
    request.sources = o.sources;
    request.destinations = o.destinations;
    if (o.model) request.verificationModel = *o.model;
    // These three switches can turn a feature on but not off; a request that already asks for it
    // keeps it when the flag is absent.
    request.readBackVerification = o.readBack || request.readBackVerification;
    request.extractMetadata = o.metadata || request.extractMetadata;
    request.metadataCSV = o.metadataCSV || request.metadataCSV;
    // Given exclusions replace the request's list and are not added to it.
    if (!o.exclusions.empty()) request.exclusions = o.exclusions;
    if (o.resume) request.resume = *o.resume;
    request.meta.project = o.project;
    request.meta.card = o.card;
    if (o.client) request.meta.client = *o.client;
    if (o.operatorName) request.meta.operatorName = *o.operatorName;
    if (o.camera) request.meta.camera = *o.camera;
    if (o.cloudRemote) request.cloudRemote = *o.cloudRemote;
    if (o.cloudFolder) request.cloudRemoteFolder = *o.cloudFolder;
    if (o.noRetry) request.retryFailedFiles = false;
    if (o.reportLanguage) request.reportLanguage = *o.reportLanguage;
    if (o.chunkMiB) request.chunkSizeMB = *o.chunkMiB;
    // The test is for presence, not for the number, so an explicit 0 does reach the request. Both
    // MiB figures are copied without conversion.
    if (o.ramLimitMiB) request.ramLimitMB = *o.ramLimitMiB;
}

}  // namespace tallyport
