#include "Tallyport/mainwindow/IncidentColumn.h"

#include "Tallyport/core/FormatControls.h"
#include "Tallyport/core/PathText.h"
#include "Tallyport/localisation/L.h"

#include <algorithm>
#include <string_view>

namespace tallyport::mainwindow {

namespace {

std::string counted(std::string_view key, long count) { return formatText(L::t(key), {std::to_string(count)}); }

RouteStatus statusOf(TransferOutcome outcome) {
    switch (outcome) {
    case TransferOutcome::success: return RouteStatus::verified;
    case TransferOutcome::successWithWarnings: return RouteStatus::warning;
    case TransferOutcome::partialFailure:
    case TransferOutcome::failure: return RouteStatus::failure;
    case TransferOutcome::cancelled: return RouteStatus::neutral;
    }
    return RouteStatus::failure;
}

// One card of a queue run and what it came to. The outcome's text is looked up here, as the
// column is rebuilt at every change of language.
Incident queueCardIncident(const QueueCardOutcome& card, std::size_t index) {
    Incident incident;
    incident.id = "queue-card-" + std::to_string(index);
    incident.titleKey = "incident.queueCard.title";
    incident.titleArgs = {card.card, card.outcome ? L::t(labelKey(*card.outcome)) : L::t("incident.queueCard.notStarted")};
    incident.causeKey = card.folderName.empty() ? "incident.queueCard.causeNotStarted" : "incident.queueCard.cause";
    if (!card.folderName.empty()) incident.causeArgs = {card.folderName};
    incident.subject = card.source;
    incident.severity = Incident::Severity::info;
    if (card.outcome == TransferOutcome::successWithWarnings) incident.severity = Incident::Severity::warning;
    if (!card.outcome || card.outcome == TransferOutcome::failure || card.outcome == TransferOutcome::partialFailure) {
        incident.severity = Incident::Severity::blocking;
        incident.actionKey = "incident.queueCard.action";
    }
    return incident;
}

IncidentColumnModel prepareColumn(const IncidentColumnInputs& in) {
    IncidentColumnModel column;
    column.incidents = in.prepareIncidents;
    if (in.window.sourcePaths.empty() || in.window.destinationPaths.empty()) {
        column.headline = L::t("incidents.incomplete");
        return column;
    }
    // The headline says blocked only of what disables the start button. A refused start is grave,
    // yet the start may be tried again: the headline says the transfer did not start.
    const long blocking = std::count_if(column.incidents.begin(), column.incidents.end(),
                                        [](const Incident& incident) { return incident.blocksStart; });
    const bool refused = std::any_of(column.incidents.begin(), column.incidents.end(), [](const Incident& incident) {
        return !incident.blocksStart && incident.severity == Incident::Severity::blocking;
    });
    const long warnings = std::count_if(column.incidents.begin(), column.incidents.end(), [](const Incident& incident) {
        return incident.severity == Incident::Severity::warning;
    });
    column.passed = in.preparePassed;
    if (blocking > 0) {
        column.headline = counted("incidents.blocked", blocking);
        column.status = RouteStatus::failure;
    } else if (refused) {
        column.headline = L::t("incident.refused.title");
        column.status = RouteStatus::failure;
    } else if (!in.window.checkingPaths.empty()) {
        // Not ready yet, nor blocked: a drive of the route has not answered its look so far.
        column.headline = L::t("prep.state.checking");
        column.status = RouteStatus::active;
    } else if (warnings > 0) {
        column.headline = counted("incidents.readyWarnings", warnings);
        column.status = RouteStatus::warning;
        column.footnote = L::t("incidents.warningsDontBlock");
    } else {
        column.headline = L::t("prep.state.ready");
        column.status = RouteStatus::verified;
    }
    return column;
}

// A disk with a call unanswered a few seconds: not given up yet, so a warning, with the time left
// until it is.
Incident notAnswering(const std::string& id, const std::string& name, int givenUpInSeconds, std::string subject) {
    Incident incident;
    incident.id = "not-answering-" + id;
    incident.severity = Incident::Severity::warning;
    incident.titleKey = "incident.notAnswering.title";
    incident.titleArgs = {name};
    incident.causeKey = "incident.notAnswering.cause";
    incident.causeArgs = {duration(givenUpInSeconds)};
    incident.subject = std::move(subject);
    return incident;
}

IncidentColumnModel transferColumn(const IncidentColumnInputs& in) {
    IncidentColumnModel column;
    std::vector<Incident> incidents = IncidentBuilder::transfer(in.runner.destinationStates);
    if (in.runner.sourceGivenUpInSeconds) {
        std::string names;
        for (const std::string& source : in.window.sourcePaths)
            names += (names.empty() ? "" : ", ") + lastPathComponent(source);
        incidents.push_back(notAnswering("source", names, *in.runner.sourceGivenUpInSeconds,
                                         in.window.sourcePaths.size() == 1 ? in.window.sourcePaths.front() : ""));
    }
    for (const DestinationLiveState& destination : in.runner.destinationStates) {
        if (!destination.available || !destination.givenUpInSeconds) continue;
        incidents.push_back(notAnswering(destination.destRoot, lastPathComponent(destination.destRoot),
                                         *destination.givenUpInSeconds, destination.destRoot));
    }
    column.incidents = IncidentBuilder::sorted(std::move(incidents));
    if (column.incidents.empty()) {
        column.headline = L::t("incidents.none");
        column.status = RouteStatus::active;
    } else {
        column.headline = counted("incidents.count", long(column.incidents.size()));
        const bool onlyWarnings =
            std::all_of(column.incidents.begin(), column.incidents.end(),
                        [](const Incident& incident) { return incident.severity != Incident::Severity::blocking; });
        column.status = onlyWarnings ? RouteStatus::warning : RouteStatus::failure;
    }
    column.footnote = L::t("incidents.transferNote");
    return column;
}

IncidentColumnModel resultColumn(const IncidentColumnInputs& in) {
    IncidentColumnModel column;
    std::vector<Incident> incidents = IncidentBuilder::result(in.runner.lastResults);
    std::vector<Incident> metadata = IncidentBuilder::metadata(in.runner.metadataSummary);
    incidents.insert(incidents.end(), std::make_move_iterator(metadata.begin()), std::make_move_iterator(metadata.end()));
    // The route's drives as they are now, as the preparation finds them: one that went, stopped
    // answering or still holds the job's writes keeps the next start from the route, and the
    // column says why.
    // One the job already told the same of (a drive it lost) is not told twice.
    for (const Incident& incident : in.prepareIncidents) {
        if (!incident.blocksStart || !(incident.id.starts_with("offline-") || incident.id.starts_with("silent-source-")))
            continue;
        const bool told = std::any_of(incidents.begin(), incidents.end(), [&](const Incident& other) {
            return other.subject == incident.subject && other.titleKey == incident.titleKey;
        });
        if (!told) incidents.push_back(incident);
    }
    // A queue run ends on every card it ran, the worst first, whatever the last card came to.
    std::optional<TransferOutcome> queue;
    if (!in.window.queueRunning && in.window.queueOutcomes.size() >= 2) {
        queue = queueOutcome(in.window.queueOutcomes);
        const auto& cards = in.window.queueOutcomes;
        for (std::size_t i = 0; i < cards.size(); ++i) incidents.push_back(queueCardIncident(cards[i], i));
    }
    column.incidents = IncidentBuilder::sorted(std::move(incidents));
    // A result with no recorded outcome cannot be trusted: it is headed as a failure.
    const TransferOutcome outcome = queue.value_or(in.runner.lastOutcome.value_or(TransferOutcome::failure));
    column.headline = L::t(labelKey(outcome));
    column.status = statusOf(outcome);
    column.passed = in.resultFigures;
    column.footnote =
        L::t(queue ? "outcomeHelp." + std::string(rawValue(outcome)) : outcomeHelpKey(outcome, in.runner.lastResults)) +
        "\n" + formatText(L::t("diag.correlation"), {in.runner.jobID, in.sessionID});
    return column;
}

}  // namespace

IncidentBuilder::PrepareInput buildPrepareInput(const WindowState& window, VerificationDepth depth,
                                                const std::optional<std::string>& earlierJobFolder) {
    IncidentBuilder::PrepareInput input;
    input.issues = window.preflightIssues;
    input.issues.insert(input.issues.end(), window.collisionIssues.begin(), window.collisionIssues.end());

    for (const std::string& source : window.sourcePaths) {
        const auto card = window.cardInfoBySource.find(source);
        if (card == window.cardInfoBySource.end()) continue;
        for (const std::string& warning : card->second.warnings) input.cardWarnings.emplace_back(source, warning);
    }

    // The need the start checks, margin included.
    if (window.sourceBytes) {
        for (const std::string& destination : window.destinationPaths) {
            const auto capacity = window.capacities.find(destination);
            if (capacity == window.capacities.end()) continue;
            const std::int64_t need = sourcesNeed(window, capacity->second).total();
            if (capacity->second.free >= need) continue;
            input.spaceShortfalls.emplace_back(destination, need - capacity->second.free);
        }
    }

    input.depth = depth;

    for (const auto* paths : {&window.sourcePaths, &window.destinationPaths}) {
        for (const std::string& path : *paths) {
            const auto media = window.mediaByPath.find(path);
            if (media != window.mediaByPath.end() && media->second.confidence == MediaClass::Confidence::fallback) {
                input.unknownDevices.push_back(path);
            }
        }
    }

    if (!window.destinationPaths.empty()) input.resumeFolder = earlierJobFolder;
    // A drive gone is told as disconnected; one still mounted that does not answer, as silent.
    for (const std::string& path : window.offlineDestinations()) {
        if (window.destinationGone(path) || !window.destinationSilent(path)) {
            input.disconnectedDestinations.push_back(path);
        } else {
            input.silentDestinations.push_back(path);
        }
    }
    input.missingProfilePaths = window.profileMissingPaths;
    input.profileName = window.profileMissingFrom;
    input.refusedStart = window.refusedStart;
    input.refusedFolder = window.refusedFolder;
    input.silentPaths = window.refusedSilentPaths;
    input.nameRefusals = window.refusedNames;
    for (const UnremovedPath& unremoved : window.unremovedPaths) input.unremovedPaths.push_back(unremoved.path);
    return input;
}

std::string incidentText(std::string_view key, const std::vector<std::string>& args) {
    if (args.empty()) return L::t(key);
    std::vector<std::string> shown;
    shown.reserve(args.size());
    for (const std::string& arg : args) shown.push_back(shownLines(arg));
    return formatText(L::t(key), shown);
}

std::string incidentSubjectText(const Incident& incident) { return shownName(incident.subject); }

IncidentColumnModel buildIncidentColumn(const IncidentColumnInputs& in) {
    switch (in.stage) {
    case RouteStage::prepare: return prepareColumn(in);
    case RouteStage::transfer: return transferColumn(in);
    case RouteStage::result: return resultColumn(in);
    }
    return prepareColumn(in);
}

}  // namespace tallyport::mainwindow
