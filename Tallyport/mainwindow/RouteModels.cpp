#include "Tallyport/mainwindow/RouteModels.h"

#include "Tallyport/core/ByteCountText.h"
#include "Tallyport/core/FormatControls.h"
#include "Tallyport/core/UTF8.h"
#include "Tallyport/localisation/L.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tallyport::mainwindow {

namespace {

std::string t(std::string_view key) { return L::t(key); }

std::string format(std::string_view key, const std::vector<std::string>& arguments) {
    return formatText(L::t(key), arguments);
}

std::string bytes(std::int64_t count) { return byteCountText(count); }

// A byte count that a wrapping line never breaks between its number and its unit.
// A rate's "/s" joined to its unit: a line may break after a "/", and "MB/" then "s" reads as two
// things. U+2060 (word joiner) forbids that break and draws nothing.
std::string unbrokenRates(std::string text) {
    for (std::size_t at = text.find("/s"); at != std::string::npos; at = text.find("/s", at)) {
        text.insert(at + 1, "\u2060");
        at += 2 + 3;
    }
    return text;
}

std::string unbrokenBytes(std::int64_t count) {
    std::string text = bytes(count);
    for (std::size_t at = text.find(' '); at != std::string::npos; at = text.find(' ', at)) {
        text.replace(at, 1, "\u00A0");
        at += 2;
    }
    return text;
}

// Bytes read once from the sources: each is written to every destination.
// Only what the cards gave: the files of a card that could not be read count for nothing.
std::int64_t bytesRead(const RunnerState& runner) {
    return std::max<std::int64_t>(0, runner.bytesDone - runner.bytesNotRead) /
           (runner.destinationCount < 2 ? 1 : runner.destinationCount);
}

std::string modelName(VerificationModel model) {
    switch (model) {
        case VerificationModel::xxhash64: return "xxHash64";
        case VerificationModel::md5: return "MD5";
        case VerificationModel::sha1: return "SHA-1";
        case VerificationModel::sha256: return "SHA-256";
        case VerificationModel::sha512: return "SHA-512";
        case VerificationModel::sizeOnly: return t("depth.short.sizeOnly");
    }
    return {};
}

bool sourceGivenUp(const RunnerState& runner, std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return std::find(runner.sourcesGivenUp.begin(), runner.sourcesGivenUp.end(), path) != runner.sourcesGivenUp.end();
}

bool writesHeld(const RunnerState& runner, const std::string& path) {
    return std::find(runner.destinationsHeld.begin(), runner.destinationsHeld.end(), path) !=
           runner.destinationsHeld.end();
}

// What keeps a destination from taking a job now, as the preparation finds it: its drive gone, its
// looks unanswered, or, while they answer, a job's writes still held there. Empty while none does.
std::string destinationStateText(const RouteInputs& in, const std::string& path) {
    if (in.window.destinationGone(path)) return t("fig.disconnected");
    if (in.window.destinationSilent(path)) return t("fig.silent");
    if (writesHeld(in.runner, path)) return t("fig.writesHeld");
    return {};
}

template <class Map>
auto find(const Map& map, const std::string& key) -> const typename Map::mapped_type* {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace

std::string duration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return "00:00";
    // Beyond this the value no longer fits the count; such an estimate means nothing anyway.
    const double rounded = std::round(seconds);
    const auto total = rounded >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(rounded);
    char text[48];
    if (total < 3600) {
        std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(total / 60),
                      static_cast<long long>(total % 60));
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                      static_cast<long long>(total / 60 % 60), static_cast<long long>(total % 60));
    }
    return text;
}

std::string displayName(std::string_view path) {
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    if (trimmed == "/") return "/";
    const auto slash = trimmed.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    return shownName(replacingInvalidUTF8(last));
}

std::vector<std::string> localPathsFromUriList(std::string_view uriList) {
    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start <= uriList.size()) {
        std::size_t end = uriList.find('\n', start);
        if (end == std::string_view::npos) end = uriList.size();
        std::string_view line = uriList.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        constexpr std::string_view scheme = "file://";
        if (line.size() < scheme.size() || !std::equal(scheme.begin(), scheme.end(), line.begin(), [](char a, char b) {
                return a == static_cast<char>(std::tolower(static_cast<unsigned char>(b)));
            })) {
            continue;
        }
        std::string_view rest = line.substr(scheme.size());
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos) continue;
        const std::string_view host = rest.substr(0, slash);
        if (!host.empty() && host != "localhost") continue;
        std::string_view encoded = rest.substr(slash);
        // A query or fragment is not part of a local file's name.
        encoded = encoded.substr(0, encoded.find_first_of("?#"));
        std::string path;
        bool valid = true;
        for (std::size_t i = 0; i < encoded.size(); ++i) {
            if (encoded[i] != '%') {
                path += encoded[i];
                continue;
            }
            const int high = i + 1 < encoded.size() ? hexValue(encoded[i + 1]) : -1;
            const int low = i + 2 < encoded.size() ? hexValue(encoded[i + 2]) : -1;
            if (high < 0 || low < 0) {
                valid = false;
                break;
            }
            path += static_cast<char>(high * 16 + low);
            i += 2;
        }
        // A NUL cannot be in a path: the URI is not one of ours.
        if (!valid || path.find('\0') != std::string::npos) continue;
        paths.push_back(std::move(path));
    }
    return paths;
}

namespace {

// The outcome of a queue of two cards or more that has ended, shown as the result: the worst of
// its cards, never the last card's alone.
std::optional<TransferOutcome> endedQueue(const RouteInputs& in) {
    if (in.stage != RouteStage::result || in.window.queueRunning || in.window.queueOutcomes.size() < 2) return {};
    return queueOutcome(in.window.queueOutcomes);
}

}  // namespace

std::string stageSubtitle(const RouteInputs& in) {
    // A queue run is explained by its worst card, not by the last one.
    if (in.stage == RouteStage::result && !in.window.queueRunning && in.window.queueOutcomes.size() >= 2) {
        if (const auto queue = queueOutcome(in.window.queueOutcomes)) {
            return t("outcomeHelp." + std::string(rawValue(*queue)));
        }
    }
    switch (in.stage) {
        case RouteStage::prepare: return t("screen.prepare.sub");
        case RouteStage::transfer:
            if (in.runner.isPaused) return t("footer.paused");
            return t("phase." + std::string(rawValue(in.runner.phase)));
        case RouteStage::result:
            if (!in.runner.lastOutcome) return {};
            return t(outcomeHelpKey(*in.runner.lastOutcome, in.runner.lastResults));
    }
    return {};
}

bool anyDiskSilent(const RunnerState& runner) {
    if (runner.sourceGivenUpInSeconds) return true;
    return std::any_of(runner.destinationStates.begin(), runner.destinationStates.end(),
                       [](const DestinationLiveState& s) { return s.givenUpInSeconds.has_value(); });
}

std::string outcomeHelpKey(TransferOutcome outcome, const std::vector<DestinationResult>& results) {
    if (outcome == TransferOutcome::successWithWarnings) {
        const bool recovered = std::any_of(results.begin(), results.end(),
                                           [](const DestinationResult& r) { return r.recoveredCount > 0; });
        const bool documents = std::any_of(results.begin(), results.end(),
                                           [](const DestinationResult& r) { return !r.missingDocuments.empty(); });
        if (!recovered && documents) return "outcomeHelp.documentsMissing";
    }
    return "outcomeHelp." + std::string(rawValue(outcome));
}

std::vector<RouteEndpoint> buildSourceEndpoints(const RouteInputs& in) {
    std::vector<RouteEndpoint> endpoints;
    const WindowState& window = in.window;
    for (std::size_t i = 0; i < window.sourcePaths.size(); ++i) {
        const std::string& path = window.sourcePaths[i];
        RouteEndpoint e;
        e.path = path;
        e.name = displayName(path);
        if (const MediaClass* media = find(window.mediaByPath, path)) e.media = *media;
        e.role = RouteRole::source(static_cast<int>(i) + 1);
        if (const CameraCardInfo* card = find(window.cardInfoBySource, path)) {
            e.warning = !card->warnings.empty();
            e.detail = card->summary();
        }
        switch (in.stage) {
            case RouteStage::prepare:
                e.activity = DeviceActivity::idle;
                if (window.sourceOffline(path)) {
                    e.online = false;
                    e.critical = true;
                    e.figure = "—";
                    e.figureCaption = t("badge.offline");
                } else if (const std::int64_t* size = find(window.bytesBySource, path)) {
                    e.figure = bytes(*size);
                    e.figureCaption = t("fig.toCopy");
                } else {
                    e.figure = "—";
                    e.figureCaption = t("fig.measuring");
                }
                if (const VolumeCapacity* capacity = find(window.capacities, path)) {
                    e.secondary = format("fig.ofVolume", {bytes(capacity->total)});
                }
                break;
            case RouteStage::transfer:
                e.activity = in.runner.isPaused ? DeviceActivity::paused : DeviceActivity::reading;
                e.figure = bytes(bytesRead(in.runner));
                e.figureCaption = t("fig.read");
                e.progress = std::min(1.0, in.runner.progressPercent / 100.0);
                e.secondary = in.runner.currentFile;
                if (in.runner.sourceGivenUpInSeconds) {
                    e.activity = DeviceActivity::idle;
                    e.warning = true;
                    e.secondary = format("fig.notAnswering", {duration(*in.runner.sourceGivenUpInSeconds)});
                }
                break;
            case RouteStage::result:
                e.activity = DeviceActivity::done;
                e.figure = bytes(bytesRead(in.runner));
                e.figureCaption = t("fig.read");
                e.secondary = format("fig.duration", {duration(in.runner.elapsedSeconds)});
                // Looked at after the job as before one: a card that stopped answering, or went,
                // is not shown as it was when the job read it.
                if (window.sourceOffline(path)) {
                    e.online = false;
                    e.critical = true;
                    if (window.sourceSilent(path)) e.secondary = t("fig.silent");
                }
                break;
        }
        if (in.stage != RouteStage::prepare && (sourceGivenUp(in.runner, path) || window.failedSources.count(path))) {
            // Given up for not answering, or unreadable: offline from then on, whatever it was before.
            e.online = false;
            e.critical = true;
            e.activity = DeviceActivity::idle;
        }
        endpoints.push_back(std::move(e));
    }
    return endpoints;
}

std::vector<RouteEndpoint> buildDestinationEndpoints(const RouteInputs& in) {
    std::vector<RouteEndpoint> endpoints;
    const WindowState& window = in.window;
    const RunnerState& runner = in.runner;
    for (std::size_t i = 0; i < window.destinationPaths.size(); ++i) {
        const std::string& path = window.destinationPaths[i];
        RouteEndpoint e;
        e.path = path;
        e.name = displayName(path);
        if (const MediaClass* media = find(window.mediaByPath, path)) e.media = *media;
        e.role = RouteRole::destination(static_cast<int>(i) + 1);
        switch (in.stage) {
            case RouteStage::prepare: {
                // A drive that still holds a job's writes answers its looks, yet a job there
                // would wait on them: it is offline until they return.
                if (const std::string state = destinationStateText(in, path); !state.empty()) {
                    // The disk below an empty mount point is not the drive: no space is shown.
                    e.online = false;
                    e.critical = true;
                    e.figure = "—";
                    e.figureCaption = t("badge.offline");
                    e.secondary = state;
                    break;
                }
                // A drive being checked may be slow, not gone: neither its old space nor none.
                if (window.checkingPaths.count(path)) {
                    e.figure = "—";
                    e.figureCaption = t("fig.checking");
                    break;
                }
                const VolumeCapacity* capacity = find(window.capacities, path);
                if (!capacity) {
                    e.figure = "—";
                    e.figureCaption = t("fig.unknownSpace");
                    break;
                }
                const std::int64_t sourceBytes = window.sourceBytes.value_or(0);
                // What stays free once the copy and the margin the start keeps are taken.
                const std::int64_t after = capacity->free - sourcesNeed(window, *capacity).total();
                const std::int64_t used = capacity->total - capacity->free;
                e.figure = bytes(after < 0 ? -after : after);
                e.figureCaption = t(after < 0 ? "fig.missing" : "fig.freeAfter");
                e.warning = after < 0;
                e.secondary = format("fig.usedOf", {bytes(used), bytes(capacity->total)});
                e.capacity = RouteCapacity{capacity->total, used, sourceBytes};
                break;
            }
            case RouteStage::transfer: {
                const DestinationLiveState* live = nullptr;
                for (const DestinationLiveState& s : runner.destinationStates) {
                    if (s.destRoot == path) {
                        live = &s;
                        break;
                    }
                }
                const std::int64_t perCopy =
                    runner.destinationCount < 2 ? runner.totalBytes : runner.totalBytes / runner.destinationCount;
                const std::int64_t written = live ? live->bytesWritten : 0;
                const double progress =
                    std::min(1.0, static_cast<double>(written) / static_cast<double>(perCopy <= 1 ? 1 : perCopy));
                e.progress = progress;
                e.figure = std::to_string(static_cast<int>(progress * 100)) + "%";
                e.figureCaption = t("fig.written");
                e.secondary =
                    format("monitor.confirmed", {std::to_string(live ? live->filesConfirmed : 0), bytes(written)});
                e.online = !live || live->available;
                // Both are blocking incidents of the run; a drive gone is written no more.
                e.critical = !e.online || (live && live->filesFailed > 0);
                e.activity = !e.online         ? DeviceActivity::idle
                             : runner.isPaused ? DeviceActivity::paused
                                               : DeviceActivity::writing;
                if (e.online && live && live->givenUpInSeconds) {
                    e.activity = DeviceActivity::idle;
                    e.warning = true;
                    e.secondary = format("fig.notAnswering", {duration(*live->givenUpInSeconds)});
                }
                break;
            }
            case RouteStage::result: {
                const DestinationResult* result = nullptr;
                for (const DestinationResult& r : runner.lastResults) {
                    if (r.destRoot == path) {
                        result = &r;
                        break;
                    }
                }
                if (!result) {
                    e.figure = "—";
                    break;
                }
                e.figure = std::to_string(result->okCount + result->skipCount);
                e.figureCaption = t("fig.confirmed");
                std::vector<std::string> parts;
                if (result->failCount >= 1) parts.push_back(format("monitor.failedFiles", {std::to_string(result->failCount)}));
                if (result->recoveredCount > 0) {
                    parts.push_back(std::to_string(result->recoveredCount) + " " + t("result.recovered"));
                }
                // A disk given up has no incident of its documents: the documents it lacks are
                // named here.
                if (result->notAnswering && !result->missingDocuments.empty()) {
                    std::string names;
                    for (const std::string& name : result->missingDocuments)
                        names += (names.empty() ? "" : ", ") + name;
                    parts.push_back(format("destOutcome.missing", {names}));
                }
                for (std::size_t p = 0; p < parts.size(); ++p) e.secondary += (p ? " · " : "") + parts[p];
                // The destination's own verdict, the one the job's outcome is made of: a disk given
                // up after it confirmed every copy is failed, and its badge says it stopped
                // answering (in short: the count of files confirmed stands beside it); one missing a
                // document is not clean.
                e.outcome = result->outcome();
                e.outcomeLabelKey = result->notAnswering ? "destOutcome.notAnswering" : result->labelKey();
                // A destination whose disk went away during the job is not online now, whatever it
                // proved before it went; its documents are on that disk.
                for (const DestinationLiveState& s : runner.destinationStates) {
                    if (s.destRoot == path) {
                        e.online = s.available;
                        break;
                    }
                }
                // Nor one that is offline now, as the preparation tells it: a drive that stopped
                // answering after the job, or one still holding the job's writes.
                if (const std::string state = destinationStateText(in, path); !state.empty()) {
                    e.online = false;
                    e.critical = true;
                    parts.push_back(state);
                    e.secondary.clear();
                    for (std::size_t p = 0; p < parts.size(); ++p) e.secondary += (p ? " · " : "") + parts[p];
                }
                const std::string unavailable = e.online ? std::string() : t("result.reportsOffline");
                if (result->targetFolder) e.reports.push_back({t("result.openFolder"), *result->targetFolder, unavailable});
                if (result->pdfPath) e.reports.push_back({"PDF", *result->pdfPath, unavailable});
                if (result->htmlPath) e.reports.push_back({"HTML", *result->htmlPath, unavailable});
                if (result->csvPath) e.reports.push_back({"CSV", *result->csvPath, unavailable});
                if (result->mhlPath) e.reports.push_back({"MHL", *result->mhlPath, unavailable});
                e.activity = DeviceActivity::done;
                break;
            }
        }
        endpoints.push_back(std::move(e));
    }
    return endpoints;
}

RouteNodeModel buildRouteNode(const RouteInputs& in) {
    const RunnerState& runner = in.runner;
    RouteNodeModel node;
    node.stage = in.stage;
    const VerificationDepth depth = in.stage == RouteStage::prepare ? in.jobDepth : runner.lastVerificationDepth;
    node.method = modelName(in.model) + " · " + t("depth.short." + std::string(rawValue(depth)));
    switch (in.stage) {
        case RouteStage::prepare:
            node.phaseText = t("node.prepare");
            node.status = RouteStatus::neutral;
            break;
        case RouteStage::transfer:
            node.phaseText = runner.isPaused ? t("node.paused") : t("phase." + std::string(rawValue(runner.phase)));
            node.percent = std::min(100, runner.progressPercent);
            // While paused nothing moves, nor while a disk does not answer: a rate or an estimate
            // would describe a moment gone.
            if (!runner.isPaused && !anyDiskSilent(runner) && in.writeBytesPerSecond > 0) {
                node.rateText = unbrokenRates(
                    format("node.rates", {unbrokenBytes(static_cast<std::int64_t>(in.readBytesPerSecond)),
                                          unbrokenBytes(static_cast<std::int64_t>(in.writeBytesPerSecond))}));
            }
            if (!runner.isPaused && !anyDiskSilent(runner) && in.etaSeconds)
                node.etaText = format("node.eta", {duration(*in.etaSeconds)});
            node.status = RouteStatus::active;
            break;
        case RouteStage::result: {
            // After a queue the centre speaks for every card: a card that failed before the last
            // one must not be hidden behind the last one's green.
            const std::optional<TransferOutcome> queue = endedQueue(in);
            const std::optional<TransferOutcome> shown = queue ? queue : runner.lastOutcome;
            node.verdict = shown;
            node.phaseText = shown ? t(labelKey(*shown)) : std::string();
            node.status = RouteStatus::neutral;
            if (shown) {
                switch (*shown) {
                    case TransferOutcome::success: node.status = RouteStatus::verified; break;
                    case TransferOutcome::successWithWarnings: node.status = RouteStatus::warning; break;
                    case TransferOutcome::partialFailure:
                    case TransferOutcome::failure: node.status = RouteStatus::failure; break;
                    case TransferOutcome::cancelled: node.status = RouteStatus::neutral; break;
                }
            }
            break;
        }
    }
    return node;
}

std::vector<std::string> buildPreparePassed(const RouteInputs& in) {
    const WindowState& window = in.window;
    std::vector<std::string> lines;
    if (window.sourcePaths.empty() || window.destinationPaths.empty()) return lines;
    bool overlap = false;
    for (const PreflightIssue& issue : window.preflightIssues) {
        using Code = PreflightIssue::Code;
        switch (issue.code) {
            case Code::sameAsSource:
            case Code::destinationInsideSource:
            case Code::sourceInsideDestination:
            case Code::duplicateDestination:
            case Code::nestedDestinations: overlap = true; break;
            default: break;
        }
    }
    // A check still out has not found the route's paths apart, nor their space enough.
    const bool checking = !window.checkingPaths.empty();
    if (!overlap && !checking) lines.push_back(t("prep.check.noOverlap"));
    if (window.sourceBytes && !checking) {
        bool enough = true;
        for (const std::string& path : window.destinationPaths) {
            const VolumeCapacity* capacity = find(window.capacities, path);
            if (!capacity || capacity->free < sourcesNeed(window, *capacity).total()) enough = false;
        }
        if (enough) lines.push_back(t("prep.check.spaceOk"));
    }
    if (in.jobDepth != VerificationDepth::sizeOnly) lines.push_back(t("prep.check.checksum"));
    return lines;
}

std::vector<std::string> buildResultFigures(const RouteInputs& in) {
    const RunnerState& runner = in.runner;
    std::vector<std::string> lines;
    if (runner.lastResults.empty()) return lines;
    // The files, each once, confirmed in the copies that hold every one of them confirmed: a copy
    // given up, failed or stopped is not one of them.
    long long confirmed = 0;
    std::size_t copies = 0;
    bool everyMHL = true;
    for (const DestinationResult& r : runner.lastResults) {
        everyMHL = everyMHL && r.mhlPath.has_value();
        const DestinationOutcome outcome = r.outcome();
        if (outcome != DestinationOutcome::verified && outcome != DestinationOutcome::verifiedWithWarnings) continue;
        ++copies;
        confirmed = std::max<long long>(confirmed, r.okCount + r.skipCount);
    }
    // With no whole copy, the files confirmed in the copies that confirmed the most of them; none
    // at all is no figure.
    if (copies == 0) {
        for (const DestinationResult& r : runner.lastResults)
            confirmed = std::max<long long>(confirmed, r.okCount + r.skipCount);
        for (const DestinationResult& r : runner.lastResults)
            copies += confirmed > 0 && r.okCount + r.skipCount == confirmed;
    }
    // The destinations and these figures are the last card's: said so after a queue.
    if (endedQueue(in)) lines.push_back(format("result.fig.queueCardShown", {in.window.cardName}));
    if (copies > 0) {
        lines.push_back(format(copies == 1 ? "result.fig.filesOneCopy" : "result.fig.files",
                               copies == 1
                                   ? std::vector<std::string>{std::to_string(confirmed)}
                                   : std::vector<std::string>{std::to_string(confirmed), std::to_string(copies)}));
    }
    lines.push_back(format("result.fig.read", {bytes(bytesRead(runner))}));
    lines.push_back(format("fig.duration", {duration(runner.elapsedSeconds)}));
    if (everyMHL) lines.push_back(t("result.fig.mhl"));
    if (runner.metadataSummary && !runner.metadataSummary->helperError) {
        lines.push_back(OffloadRunner::metadataLine(*runner.metadataSummary, L::current()));
    }
    return lines;
}

}  // namespace tallyport::mainwindow
