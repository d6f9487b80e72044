#include "Tallyport/engine/job/IncidentBuilder.h"

#include "Tallyport/core/ByteCountText.h"
#include "Tallyport/core/PathText.h"
#include "Tallyport/core/UTF8.h"

#include <algorithm>
#include <map>

namespace tallyport {

namespace {

using Severity = Incident::Severity;

Incident make(std::string id, Severity severity, std::string family, std::vector<std::string> titleArgs,
              std::vector<std::string> causeArgs = {}, bool withAdvice = true, std::string subject = {}) {
    Incident incident;
    incident.id = std::move(id);
    incident.severity = severity;
    incident.titleKey = "incident." + family + ".title";
    incident.titleArgs = std::move(titleArgs);
    incident.causeKey = "incident." + family + ".cause";
    incident.causeArgs = std::move(causeArgs);
    if (withAdvice) incident.actionKey = "incident." + family + ".action";
    incident.subject = std::move(subject);
    return incident;
}

// The catalogue key of a refused start's cause, and whether its text names the job folder.
std::pair<std::string, bool> refusalCause(StartRefusal why) {
    switch (why) {
    case StartRefusal::preflight: return {"incident.refused.preflight", false};
    case StartRefusal::unsafeFolderName: return {"incident.refused.unsafeFolderName", true};
    case StartRefusal::noFiles: return {"incident.refused.noFiles", false};
    case StartRefusal::space: return {"incident.refused.space", false};
    case StartRefusal::jobFolderInUse: return {"incident.refused.jobFolderInUse", true};
    case StartRefusal::jobFolderUnusable: return {"incident.refused.jobFolderUnusable", true};
    case StartRefusal::sameJobFolderTwice: return {"incident.refused.sameJobFolderTwice", true};
    case StartRefusal::anotherSourcesFolder: return {"incident.refused.anotherSourcesFolder", true};
    case StartRefusal::destinationDisconnected: return {"incident.refused.destinationDisconnected", false};
    case StartRefusal::unholdableNames: return {"incident.refused.unholdableNames", false};
    case StartRefusal::routeChanged: return {"incident.refused.routeChanged", false};
    case StartRefusal::overwriteIncomplete: return {"incident.refused.overwriteIncomplete", false};
    case StartRefusal::diskNotAnswering: return {"incident.refused.diskNotAnswering", false};
    }
    return {"incident.refused.preflight", false};
}

// Counts go into the texts as plain decimal, never grouped.
std::string count(std::int64_t n) { return std::to_string(n); }

// The source a file of the job was read from: its path on the card without its path in the job
// (a folder's relative path ends in "/").
std::string cardOf(const std::string& sourcePath, std::string relPath) {
    if (!relPath.empty() && relPath.back() == '/') relPath.pop_back();
    if (relPath.empty()) return sourcePath;  // the card's own top folder could not be listed
    const std::string tail = "/" + relPath;
    if (sourcePath.size() > tail.size() &&
        sourcePath.compare(sourcePath.size() - tail.size(), tail.size(), tail) == 0)
        return sourcePath.substr(0, sourcePath.size() - tail.size());
    const std::size_t slash = sourcePath.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? sourcePath : sourcePath.substr(0, slash);
}

}  // namespace

std::vector<Incident> IncidentBuilder::prepare(const PrepareInput& input) {
    std::vector<Incident> out;
    for (const auto& issue : input.issues) {
        const std::string code(rawValue(issue.code));
        const bool blocking = issue.severity == PreflightIssue::Severity::blocking;
        Incident incident;
        incident.id = "pf-" + code + "|" + issue.path;
        incident.severity = blocking ? Severity::blocking : Severity::warning;
        incident.titleKey = "preflight." + code;
        incident.causeKey = "incident.cause." + code;
        incident.actionKey = "incident.action." + code;
        incident.subject = issue.path;
        incident.blocksStart = blocking;
        out.push_back(std::move(incident));
    }
    for (std::size_t i = 0; i < input.cardWarnings.size(); ++i) {
        const auto& [source, warning] = input.cardWarnings[i];
        out.push_back(make("card-" + std::to_string(i), Severity::warning, "card", {lastPathComponent(source)},
                           {warning}));
    }
    for (const auto& [destination, missing] : input.spaceShortfalls) {
        out.push_back(make("space-" + destination, Severity::warning, "space", {lastPathComponent(destination)},
                           {byteCountText(missing)}, true, destination));
    }
    if (input.depth == VerificationDepth::sizeOnly) out.push_back(make("depth", Severity::warning, "sizeOnly", {}));
    for (const auto& path : input.unknownDevices) {
        out.push_back(make("unknown-" + path, Severity::info, "unknown", {lastPathComponent(path)}, {}, false, path));
    }
    if (input.resumeFolder) out.push_back(make("resume", Severity::info, "resume", {}, {*input.resumeFolder}, false));
    for (const auto& path : input.disconnectedDestinations) {
        // Titled as a drive lost during a job; what it means before one is said by its own cause.
        Incident gone = make("offline-" + path, Severity::blocking, "offline", {}, {}, true, path);
        gone.titleKey = "incident.disconnected.title";
        gone.titleArgs = {lastPathComponent(path)};
        gone.causeArgs = {path};
        gone.blocksStart = true;
        out.push_back(std::move(gone));
    }
    for (const auto& path : input.silentDestinations) {
        Incident silent = make("offline-" + path, Severity::blocking, "destinationSilent", {lastPathComponent(path)},
                               {path}, true, path);
        silent.blocksStart = true;
        out.push_back(std::move(silent));
    }
    for (const auto& path : input.heldDestinations) {
        Incident held = make("offline-" + path, Severity::blocking, "writesHeld", {lastPathComponent(path)}, {path},
                             true, path);
        held.blocksStart = true;
        out.push_back(std::move(held));
    }
    for (const auto& path : input.missingProfilePaths) {
        out.push_back(make("profile-missing-" + path, Severity::warning, "profileMissing", {input.profileName}, {path},
                           true, path));
    }
    if (input.refusedStart) {
        // Gravest in colour, yet not blocking: the start is what tries again once the cause is gone.
        const auto [causeKey, namesFolder] = refusalCause(*input.refusedStart);
        Incident refused = make("refused", Severity::blocking, "refused", {});
        refused.causeKey = causeKey;
        if (namesFolder) refused.causeArgs = {input.refusedFolder};
        if (*input.refusedStart == StartRefusal::diskNotAnswering) {
            std::string paths;
            for (const std::string& path : input.silentPaths) paths += (paths.empty() ? "" : ", ") + path;
            refused.causeArgs = {paths};
        }
        if (*input.refusedStart == StartRefusal::overwriteIncomplete) {
            refused.causeArgs = {count(static_cast<std::int64_t>(input.unremovedPaths.size())), input.refusedFolder,
                                 input.unremovedPaths.empty() ? std::string() : input.unremovedPaths.front()};
        }
        refused.actionKey.reset();
        out.push_back(std::move(refused));
    }
    for (auto& incident : nameRefusals(input.nameRefusals)) out.push_back(std::move(incident));
    return sorted(std::move(out));
}

std::vector<Incident> IncidentBuilder::nameRefusals(const std::vector<DestinationNameRefusal>& refusals,
                                                    std::size_t shown) {
    std::vector<Incident> out;
    for (const auto& refusal : refusals) {
        const auto [listed, more] = listedNames(refusal, shown);
        Incident names = make("names-" + refusal.destination, Severity::blocking, "names",
                              {lastPathComponent(refusal.destination)}, {refusal.filesystem, listed}, true,
                              refusal.destination);
        if (more > 0) {
            names.causeKey = "incident.names.causeMore";
            names.causeArgs.push_back(count(static_cast<std::int64_t>(more)));
        }
        out.push_back(std::move(names));
    }
    return out;
}

std::vector<Incident> IncidentBuilder::transfer(const std::vector<DestinationLiveState>& states) {
    std::vector<Incident> out;
    for (const auto& state : states) {
        const std::string& root = state.destRoot;
        const std::string name = lastPathComponent(root);
        if (!state.available && state.notAnswering) {
            // Given up while still mounted: it went silent, it was not unplugged.
            out.push_back(make("silent-" + root, Severity::blocking, "silent", {name}, {}, true, root));
        } else if (!state.available) {
            out.push_back(make("gone-" + root, Severity::blocking, "disconnected", {name}, {}, true, root));
        } else if (state.filesFailed >= 1) {
            out.push_back(
                make("fail-" + root, Severity::blocking, "failing", {name, count(state.filesFailed)}, {}, true, root));
        }
    }
    return sorted(std::move(out));
}

std::vector<Incident> IncidentBuilder::result(const std::vector<DestinationResult>& results) {
    std::vector<Incident> out;
    // A file the card could not read failed at every destination it was meant for; it is the
    // card's failure, told once about the card, and no destination is blamed for it.
    std::map<std::string, std::map<std::string, const SourceReadFailure*>> unreadByCard;
    for (const auto& result : results) {
        for (const auto& [relPath, failure] : result.sourceReadFailures)
            unreadByCard[cardOf(failure.sourcePath, relPath)].emplace(relPath, &failure);
    }
    // The advice names the CSV only when a destination holds one with every row.
    const bool someWholeCSV =
        std::any_of(results.begin(), results.end(), [](const DestinationResult& r) { return r.csvPath.has_value(); });
    for (const auto& [card, unread] : unreadByCard) {
        const SourceReadFailure& first = *unread.begin()->second;
        Incident incident = make("unreadable-" + card, Severity::blocking, "unreadable",
                                 {lastPathComponent(card), count(static_cast<std::int64_t>(unread.size()))},
                                 {first.error}, true, first.sourcePath);
        if (!someWholeCSV) incident.actionKey = "incident.unreadable.actionNoCSV";
        out.push_back(std::move(incident));
    }
    for (const auto& result : results) {
        const std::string& root = result.destRoot;
        const std::string name = lastPathComponent(root);
        const int ownFailures = result.failCount - static_cast<int>(result.sourceReadFailures.size());
        if (result.notAnswering) {
            // Given up: whatever it confirmed before, it holds no document of the job and is not a
            // copy to rely on; a cancel or a clean count must not make it read as merely stopped.
            out.push_back(make("silent-" + root, Severity::blocking, "silent", {name}, {}, true, root));
        } else if (result.cancelled) {
            out.push_back(make("cancel-" + root, Severity::info, "cancelled", {name}));
        } else if (ownFailures >= 1) {
            // The CSV lists which files were not confirmed, so it is what the user should open;
            // without a whole one, the report (which keeps every failure row), else the log.
            Incident unconfirmed = make("unconfirmed-" + root, Severity::blocking, "unconfirmed",
                                        {name, count(ownFailures)}, {}, true, result.csvPath.value_or(root));
            if (!result.csvPath) {
                const auto report = result.htmlPath ? result.htmlPath : result.pdfPath;
                unconfirmed.actionKey =
                    report ? "incident.unconfirmed.actionReport" : "incident.unconfirmed.actionNoDocument";
                unconfirmed.subject = report.value_or(root);
            }
            out.push_back(std::move(unconfirmed));
        } else if (result.recoveredCount >= 1) {
            out.push_back(make("recovered-" + root, Severity::warning, "recovered", {name, count(result.recoveredCount)}));
        }
    }
    for (const auto& result : results) {
        // A destination given up is told by its own incident, which says that it holds no document.
        if (result.notAnswering) continue;
        if (result.missingDocuments.empty() && result.incompleteDocuments.empty()) continue;
        const auto joined = [](const std::vector<std::string>& list) {
            std::string names;
            for (const auto& each : list) names += (names.empty() ? "" : ", ") + each;
            return names;
        };
        const std::string& root = result.destRoot;
        Incident documents = make("documents-" + root, Severity::warning, "documents", {lastPathComponent(root)}, {},
                                  true, result.targetFolder.value_or(root));
        // Verified copies are vouched for only where there are some (a job cancelled while it was
        // prepared has none).
        const bool anyConfirmed = result.okCount + result.skipCount >= 1;
        if (result.incompleteDocuments.empty()) {
            // Every document there is whole: those are to open, and a resume writes the rest.
            documents.causeKey =
                anyConfirmed ? "incident.documents.causeMissing" : "incident.documents.causeMissingNoCopy";
            documents.causeArgs = {joined(result.missingDocuments)};
            documents.actionKey = "incident.documents.actionMissing";
        } else if (result.missingDocuments.empty()) {
            documents.causeKey =
                anyConfirmed ? "incident.documents.causeIncomplete" : "incident.documents.causeIncompleteNoCopy";
            documents.causeArgs = {joined(result.incompleteDocuments)};
        } else {
            documents.causeKey = anyConfirmed ? "incident.documents.causeBoth" : "incident.documents.causeBothNoCopy";
            documents.causeArgs = {joined(result.missingDocuments), joined(result.incompleteDocuments)};
        }
        out.push_back(std::move(documents));
    }
    return sorted(std::move(out));
}

std::vector<Incident> IncidentBuilder::metadata(const std::optional<MetadataSummary>& summary) {
    std::vector<Incident> out;
    if (!summary) return out;
    const MetadataSummary& s = *summary;
    const long long problems = static_cast<long long>(s.partial) + s.failed + s.notVerified + s.refusedForeign +
                               s.keptCopied + s.sidecarErrors;
    if (problems == 0 && !s.helperError && s.reportFiles.empty()) return out;

    if (s.helperError) out.push_back(make("meta-helper", Severity::warning, "meta.helper", {}, {*s.helperError}));
    // A clip the user's cancel stopped was not unreadable: it is told apart, and counted there alone.
    if (const int failed = s.failed - s.stoppedByCancel; failed >= 1)
        out.push_back(make("meta-failed", Severity::warning, "meta.failed", {count(failed)}));
    if (s.stoppedByCancel >= 1)
        out.push_back(make("meta-stopped", Severity::info, "meta.stopped", {count(s.stoppedByCancel)}));
    if (s.partial >= 1) {
        Incident partial = make("meta-partial", Severity::warning, "meta.partial", {count(s.partial)});
        if (s.exiftoolMissing) partial.causeKey = "incident.meta.partial.noExiftool";
        out.push_back(std::move(partial));
    }
    if (s.notVerified >= 1)
        out.push_back(make("meta-unverified", Severity::warning, "meta.unverified", {count(s.notVerified)}));
    if (s.refusedForeign >= 1)
        out.push_back(make("meta-foreign", Severity::info, "meta.foreign", {count(s.refusedForeign)}));
    if (s.sidecarErrors >= 1) {
        Incident sidecar = make("meta-sidecar-error", Severity::warning, "meta.sidecarError", {count(s.sidecarErrors)});
        // The extractor's own words say what stopped it (a name too long, no space, no permission).
        if (s.sidecarError) {
            sidecar.causeKey = "incident.meta.sidecarError.causeError";
            sidecar.causeArgs = {*s.sidecarError};
        }
        out.push_back(std::move(sidecar));
    }
    if (s.keptCopied >= 1) out.push_back(make("meta-kept", Severity::info, "meta.kept", {count(s.keptCopied)}));

    // The map's byte order is not the order people read: roots are ordered by their composed forms.
    std::vector<std::pair<std::string, std::string>> reports(s.reportFiles.begin(), s.reportFiles.end());
    std::stable_sort(reports.begin(), reports.end(),
                     [](const auto& a, const auto& b) { return unicode::nfcLess(a.first, b.first); });
    for (const auto& [root, report] : reports) {
        Incident where = make("meta-where-" + root, Severity::info, "meta.where", {lastPathComponent(root)}, {}, true,
                              report);
        if (s.csvFiles.contains(root)) where.causeKey = "incident.meta.where.causeCsv";
        out.push_back(std::move(where));
    }
    if (!s.excludedFromCSV.empty()) {
        out.push_back(make("meta-csv-dups", Severity::info, "meta.csvdup",
                           {count(static_cast<std::int64_t>(s.excludedFromCSV.size()))}));
    }
    return out;
}

std::vector<Incident> IncidentBuilder::sorted(std::vector<Incident> incidents) {
    std::stable_sort(incidents.begin(), incidents.end(), [](const Incident& a, const Incident& b) {
        return static_cast<int>(a.severity) > static_cast<int>(b.severity);
    });
    return incidents;
}

}  // namespace tallyport
