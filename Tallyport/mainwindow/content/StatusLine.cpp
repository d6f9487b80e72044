#include "Tallyport/mainwindow/content/StatusLine.h"

#include "Tallyport/core/Version.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/mainwindow/ContentView.h"
#include "Tallyport/mainwindow/IncidentColumn.h"

namespace tallyport::mainwindow {

StatusLine::StatusLine(ContentView& view) : ContentPart(view) {}

bool StatusLine::showsLastJobStatus() {
    // A job's end speaks while its result is on screen; once the window prepares the next route,
    // the line is about that route.
    const RunnerStatus& status = runner().state().status;
    return status.kind != RunnerStatus::Kind::ready &&
           (status.kind != RunnerStatus::Kind::finished || view_.stage() == RouteStage::result);
}

std::string StatusLine::footerStatusText() {
    // Written from the runner's state each time, in the language in effect now.
    const RunnerState& runnerState = runner().state();
    if (runnerState.isRunning) return statusLineText(runnerState.status);
    if (view_.isPreparingStart()) return L::t("start.preparing");
    // The last card's own status would speak for the whole queue.
    if (const std::optional<TransferOutcome> outcome = view_.endedQueueOutcome(); outcome && state_.showResult) {
        std::string problems;
        for (const QueueCardOutcome& card : state_.queueOutcomes) {
            if (card.outcome == TransferOutcome::success || card.outcome == TransferOutcome::successWithWarnings) continue;
            problems += (problems.empty() ? "" : ", ") + card.card;
        }
        const std::string count = std::to_string(state_.queueOutcomes.size());
        if (problems.empty()) return formatText(L::t("queue.end.status"), {L::t(labelKey(*outcome)), count});
        return formatText(L::t("queue.end.statusProblems"), {L::t(labelKey(*outcome)), count, problems});
    }
    // A refused start is named by its own cause, the one its incident gives, whoever refused it.
    if (const std::optional<std::string> refused = refusedStartText()) return *refused;
    if (showsLastJobStatus()) return statusLineText(runnerState.status);
    if (!state_.sourcePaths.empty() && !state_.destinationPaths.empty()) {
        // Each count with its own noun: one source, 20 de surse.
        auto counted = [](std::size_t n, const std::string& noun) {
            const std::size_t lastTwo = n % 100;
            const char* form = n == 1 ? ".one" : (n >= 20 && (lastTwo == 0 || lastTwo >= 20)) ? ".manyOf" : ".many";
            return formatText(L::t(noun + form), {std::to_string(n)});
        };
        return counted(state_.sourcePaths.size(), "footer.sources") + " -> " +
               counted(state_.destinationPaths.size(), "footer.destinations");
    }
    return L::t("footer.needSourcesDest");
}

StatusLine::StatusColor StatusLine::footerStatusColor() {
    const RunnerState& runnerState = runner().state();
    if (runnerState.isRunning) return StatusColor::textPrimary;
    // A start that did not start is never shown in the colour of the job before it.
    if (runnerState.status.kind == RunnerStatus::Kind::refused || refusedStartText()) return StatusColor::failure;
    std::optional<TransferOutcome> shown;
    bool endsOnAnEjectFailure = false;
    if (runnerState.lastOutcome && runnerState.status.kind == RunnerStatus::Kind::finished && showsLastJobStatus()) {
        shown = runnerState.lastOutcome;
        endsOnAnEjectFailure = !runnerState.status.notEjected.empty();
    }
    if (const std::optional<TransferOutcome> queue = view_.endedQueueOutcome(); queue && state_.showResult) {
        shown = queue;
        endsOnAnEjectFailure = false;  // the queue's line does not tell of the eject
    }
    // A line that ends "Card not ejected: …" is not drawn in the colour of a success.
    if (endsOnAnEjectFailure && *shown != TransferOutcome::cancelled) return StatusColor::failure;
    if (shown) {
        switch (*shown) {
        case TransferOutcome::success: return StatusColor::verified;
        case TransferOutcome::successWithWarnings: return StatusColor::warning;
        case TransferOutcome::partialFailure:
        case TransferOutcome::failure: return StatusColor::failure;
        case TransferOutcome::cancelled: return StatusColor::textSecondary;
        }
    }
    if (Preflight::hasBlocking(state_.preflightIssues) && !state_.sourcePaths.empty() &&
        !state_.destinationPaths.empty()) {
        return StatusColor::failure;
    }
    return StatusColor::textSecondary;
}

std::optional<std::string> StatusLine::refusedStartText() {
    if (!state_.refusedStart || view_.stage() != RouteStage::prepare) return std::nullopt;
    for (const Incident& incident : view_.prepareIncidents()) {
        if (incident.id != "refused") continue;
        return L::t(incident.titleKey) + " \u2014 " + incidentText(incident.causeKey, incident.causeArgs);
    }
    return std::nullopt;
}

std::optional<std::string> StatusLine::startBlockedText() {
    if (runner().state().isRunning || view_.isPreparingStart() || state_.destinationPaths.empty()) return std::nullopt;
    if (state_.sourcePaths.empty()) return view_.queueBlockedReason();
    if (!view_.start_.startBlocked()) return std::nullopt;
    return view_.start_.blockedReason(true).value_or(L::t("action.startBlocked"));
}

std::string StatusLine::appVersion() {
    const std::string& version = productVersion();
    return version.empty() ? "?" : version;
}

}  // namespace tallyport::mainwindow
