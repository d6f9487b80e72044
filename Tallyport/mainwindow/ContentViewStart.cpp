#include "Tallyport/mainwindow/ContentView.h"

#include "Tallyport/core/PathText.h"
#include "Tallyport/core/Version.h"
#include "Tallyport/engine/job/StoredJobOptions.h"
#include "Tallyport/engine/preparation/ExistingJobFolders.h"
#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/localisation/L.h"
#include "platform/UUID.h"
#include "platform/Workspace.h"

#include <algorithm>
#include <filesystem>
#include <random>

namespace tallyport::mainwindow {

namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n\r\v\f");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\n\r\v\f");
    return text.substr(first, last - first + 1);
}

}  // namespace

ProductionMeta ContentView::currentMeta() const {
    ProductionMeta meta = jobRequestFromStoredOptions(services_.job, services_.settings).meta;
    meta.project = state_.projectName;
    meta.card = state_.cardName;
    return meta;
}

std::string ContentView::previewFolderName() const {
    // While a job runs, the folder it writes, which a free name or an override may have chosen.
    if (runner_ && runner_->state().isRunning && !runner_->state().lastFolderName.empty()) {
        return runner_->state().lastFolderName;
    }
    if (foundJobFolder_) return *foundJobFolder_;
    return NamingTemplate::expand(folderTemplate(), namingContext(std::chrono::system_clock::now()), true);
}

void ContentView::attemptStart() {
    const std::vector<std::string>& destinations = state_.destinationPaths;
    const std::string fullExpansion =
        NamingTemplate::expand(folderTemplate(), namingContext(std::chrono::system_clock::now()), true);
    const std::optional<std::string> found = existingJobFolder();
    std::optional<std::string> occupied;
    if (found && !existingNonEmptyDestinations(destinations, *found).empty()) {
        occupied = *found;
    } else if (!existingNonEmptyDestinations(destinations, fullExpansion).empty()) {
        // The search's name holds only bookkeeping (or nothing was found), but the engine will
        // name the folder from the template, and that folder holds files: they would be replaced
        // without a word.
        occupied = fullExpansion;
    }
    if (occupied) {
        update([&](WindowState& state) {
            state.duplicateFolderName = *occupied;
            state.showDuplicateDialog = true;
        });
        return;
    }
    startTransfer(services_.job.resumeEnabled(), std::nullopt, false);
}

void ContentView::startTransfer(bool resume, const std::optional<std::string>& folderNameOverride,
                                bool ignoreSpaceWarning) {
    update([&](WindowState& state) {
        state.lastStartResume = resume;
        state.lastStartFolderOverride = folderNameOverride;
        state.showResult = false;
    });
    JobRequest request = jobRequestFromStoredOptions(services_.job, services_.settings);
    request.sources = state_.sourcePaths;
    request.destinations = state_.destinationPaths;
    request.resume = resume;
    request.meta = currentMeta();
    request.folderNameOverride = folderNameOverride;
    request.ignoreSpaceWarning = ignoreSpaceWarning;
    runner().start(request);
    if (runner().state().isRunning) update([](WindowState& state) { state.logExpanded = false; });
}

void ContentView::answerDuplicateDialog(DuplicateAnswer answer) {
    const std::string folder = state_.duplicateFolderName;
    update([](WindowState& state) { state.showDuplicateDialog = false; });
    switch (answer) {
    case DuplicateAnswer::resume: startTransfer(true, folder, false); break;
    case DuplicateAnswer::newFolder: {
        // A fresh expansion, not the occupied name: an earlier day's folder usually leaves
        // today's name free.
        const std::string base =
            NamingTemplate::expand(folderTemplate(), namingContext(std::chrono::system_clock::now()), true);
        startTransfer(services_.job.resumeEnabled(), freeFolderName(base, state_.destinationPaths), false);
        break;
    }
    case DuplicateAnswer::overwrite:
        clearExistingFolders(state_.destinationPaths, folder);
        startTransfer(false, folder, false);
        break;
    case DuplicateAnswer::cancel: break;
    }
}

void ContentView::answerSpaceAlert(bool continueAnyway) {
    runner().clearSpaceShortfall();
    if (continueAnyway) startTransfer(state_.lastStartResume, state_.lastStartFolderOverride, true);
    // A queued card refused for space kept the queue running only until this answer.
    if (state_.queueRunning && !runner().state().isRunning) {
        update([](WindowState& state) { state.queueRunning = false; });
    }
}

void ContentView::dismissPermissionAlert() { runner().clearPermissionErrorPath(); }

ContentView::StartButton ContentView::startButton() {
    const RunnerState& runnerState = runner().state();
    StartButton button;
    button.title = L::t(runnerState.isRunning ? "footer.copying" : "action.startOffload");
    const bool blocked = prepareBlocksStart();
    button.enabled =
        !runnerState.isRunning && !state_.sourcePaths.empty() && !state_.destinationPaths.empty() && !blocked;
    // The help speaks of the incidents only, not of the other reasons the button is disabled.
    button.help = L::t(blocked ? "action.startBlocked" : "action.startHelp");
    return button;
}

std::string ContentView::queueButtonTitle() const {
    if (state_.cardQueue.empty()) return L::t("queue.titleShort");
    return formatText(L::t("queue.titleCount"), {std::to_string(state_.cardQueue.size())});
}

bool ContentView::showsLastJobStatus() {
    // A job's end speaks while its result is on screen; once the window prepares the next route,
    // the line is about that route.
    const RunnerStatus& status = runner().state().status;
    return status.kind != RunnerStatus::Kind::ready &&
           (status.kind != RunnerStatus::Kind::finished || stage() == RouteStage::result);
}

std::string ContentView::footerStatusText() {
    // Written from the runner's state each time, in the language in effect now.
    const RunnerState& runnerState = runner().state();
    if (runnerState.isRunning || showsLastJobStatus()) return statusLineText(runnerState.status);
    if (!state_.sourcePaths.empty() && !state_.destinationPaths.empty()) {
        return formatText(L::t("footer.summary"),
                          {std::to_string(state_.sourcePaths.size()), std::to_string(state_.destinationPaths.size())});
    }
    return L::t("footer.needSourcesDest");
}

ContentView::StatusColor ContentView::footerStatusColor() {
    const RunnerState& runnerState = runner().state();
    if (runnerState.isRunning) return StatusColor::textPrimary;
    // A start that did not start is never shown in the colour of the job before it.
    if (runnerState.status.kind == RunnerStatus::Kind::refused) return StatusColor::failure;
    if (runnerState.lastOutcome && runnerState.status.kind == RunnerStatus::Kind::finished && showsLastJobStatus()) {
        switch (*runnerState.lastOutcome) {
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

std::string ContentView::appVersion() {
    const std::string& version = productVersion();
    return version.empty() ? "?" : version;
}

void ContentView::addCurrentToQueue() {
    if (state_.sourcePaths.empty()) return;
    const std::string source = state_.sourcePaths.front();
    std::string card = trimmed(state_.cardName);
    if (card.empty()) card = lastPathComponent(source);
    update([&](WindowState& state) {
        state.cardQueue.push_back(QueueItem{platform::newUUIDText(), source, card});
        state.sourcePaths.erase(std::remove(state.sourcePaths.begin(), state.sourcePaths.end(), source),
                                state.sourcePaths.end());
        state.cardName.clear();
    });
}

void ContentView::removeFromQueue(const std::string& id) {
    update([&](WindowState& state) {
        std::erase_if(state.cardQueue, [&](const QueueItem& item) { return item.id == id; });
    });
}

void ContentView::startNextInQueue() {
    if (state_.cardQueue.empty()) {
        update([](WindowState& state) { state.queueRunning = false; });
        return;
    }
    const QueueItem item = state_.cardQueue.front();
    update([&](WindowState& state) {
        state.cardQueue.erase(state.cardQueue.begin());
        state.queueRunning = true;
        state.sourcePaths = {item.source};
        state.cardName = item.card;
    });
    std::optional<std::string> folder = existingJobFolder();
    if (folder) {
        // The search matches by substring, and card names repeat ("NO NAME", "Untitled", "A001" in
        // "A0012"): a match whose files are not this card's copies belongs to another card, and
        // resuming into it would replace them.
        const std::vector<std::string> holding = existingNonEmptyDestinations(state_.destinationPaths, *folder);
        if (!holding.empty() &&
            !runner().checkpointsRecordSources(state_.sourcePaths, services_.job.exclusions(), holding, *folder)) {
            const std::string base =
                NamingTemplate::expand(folderTemplate(), namingContext(std::chrono::system_clock::now()), true);
            folder = freeFolderName(base, state_.destinationPaths);
        }
    }
    startTransfer(true, folder, false);
    // A refused card ends the run, except while its space alert may still let it run.
    const RunnerState& runnerState = runner().state();
    if (!runnerState.isRunning && !runnerState.spaceShortfall) {
        update([](WindowState& state) { state.queueRunning = false; });
    }
}

void ContentView::handleRunningChange(bool wasRunning, bool isRunning) {
    if (!wasRunning || isRunning) return;
    const RunnerState& runnerState = runner().state();
    const bool cancelled = runnerState.lastResults.empty() || runnerState.lastResults.front().cancelled;
    if (state_.queueRunning) {
        if (cancelled) {
            update([](WindowState& state) { state.queueRunning = false; });
            runner().logActivity("Coadă oprită (transfer anulat) — au rămas " + std::to_string(state_.cardQueue.size()) +
                                 " card(uri).");
        } else if (!state_.cardQueue.empty()) {
            // After the runner has finished announcing this job's end (its history entry, the
            // card's eject), which follows this notice.
            std::weak_ptr<ContentView> weak = weak_from_this();
            services_.main.post([weak] {
                if (auto self = weak.lock()) self->startNextInQueue();
            });
            return;
        } else {
            update([](WindowState& state) { state.queueRunning = false; });
            runner().logActivity("Coadă terminată — toate cardurile au fost descărcate.");
        }
    }
    const bool hasOutcome = runner().state().lastOutcome.has_value();
    update([&](WindowState& state) {
        state.showResult = hasOutcome;
        if (cancelled) state.logExpanded = true;
    });
    if (!cancelled && autoOpenDestFolder()) openLastDestinationFolder();
}

void ContentView::openLastDestinationFolder() {
    const RunnerState& runnerState = runner().state();
    if (runnerState.lastResults.empty() || !runnerState.lastResults.front().csvPath) return;
    platform::Workspace::shared().openFolder(std::filesystem::path(*runnerState.lastResults.front().csvPath).parent_path());
}

}  // namespace tallyport::mainwindow
