#include "Tallyport/mainwindow/content/CardQueue.h"

#include "Tallyport/core/PathText.h"
#include "Tallyport/engine/job/StoredJobOptions.h"
#include "Tallyport/engine/preparation/ExistingJobFolders.h"
#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/mainwindow/ContentView.h"
#include "platform/MainExecutor.h"
#include "platform/UUID.h"

#include <algorithm>
#include <filesystem>

namespace tallyport::mainwindow {

namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n\r\v\f");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\n\r\v\f");
    return text.substr(first, last - first + 1);
}

int severityOf(std::optional<TransferOutcome> outcome) {
    if (!outcome) return 4;
    switch (*outcome) {
    case TransferOutcome::success: return 0;
    case TransferOutcome::successWithWarnings: return 1;
    case TransferOutcome::cancelled: return 2;
    case TransferOutcome::partialFailure: return 3;
    case TransferOutcome::failure: return 4;
    }
    return 4;
}

}  // namespace

std::optional<TransferOutcome> queueOutcome(const std::vector<QueueCardOutcome>& cards) {
    if (cards.empty()) return std::nullopt;
    std::size_t failed = 0;
    int worst = 0;
    for (const QueueCardOutcome& card : cards) {
        const int severity = severityOf(card.outcome);
        if (severity >= 3) ++failed;
        worst = std::max(worst, severity);
    }
    if (failed == cards.size()) {
        const bool allFailed = std::all_of(cards.begin(), cards.end(), [](const QueueCardOutcome& card) {
            return severityOf(card.outcome) == 4;
        });
        return allFailed ? TransferOutcome::failure : TransferOutcome::partialFailure;
    }
    if (failed > 0) return TransferOutcome::partialFailure;
    if (worst == 2) return TransferOutcome::cancelled;
    if (worst == 1) return TransferOutcome::successWithWarnings;
    return TransferOutcome::success;
}

CardQueue::CardQueue(ContentView& view) : ContentPart(view) {}

StartFlow& CardQueue::start() const { return view_.start_; }

std::string CardQueue::queueButtonTitle() const {
    if (state_.cardQueue.empty()) return L::t("queue.titleShort");
    return formatText(L::t("queue.titleCount"), {std::to_string(state_.cardQueue.size())});
}

std::optional<TransferOutcome> CardQueue::endedQueueOutcome() const {
    if (state_.queueRunning || state_.queueOutcomes.size() < 2) return std::nullopt;
    if (runner_ && runner_->state().isRunning) return std::nullopt;
    return queueOutcome(state_.queueOutcomes);
}

void CardQueue::addCurrentToQueue() {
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

void CardQueue::removeFromQueue(const std::string& id) {
    update([&](WindowState& state) {
        std::erase_if(state.cardQueue, [&](const QueueItem& item) { return item.id == id; });
    });
}

void CardQueue::startNextInQueue() { startNext(false); }

void CardQueue::continueQueueWithInsertedCards() { startNext(state_.showResult && !state_.queueOutcomes.empty()); }

void CardQueue::startNext(bool continueRun) {
    // The card waits while another start is prepared, and while the run's card still runs.
    if (view_.isPreparingStart() || state_.queueCard || runner().state().isRunning) return;
    if (state_.cardQueue.empty()) {
        if (state_.queueRunning) endRun();
        return;
    }
    const QueueItem item = state_.cardQueue.front();
    update([&](WindowState& state) {
        if (!state.queueRunning && !continueRun) state.queueOutcomes.clear();
        state.cardQueue.erase(state.cardQueue.begin());
        state.queueRunning = true;
        state.queueCard = item;
        state.sourcePaths = {item.source};
        state.cardName = item.card;
    });
    const std::vector<std::string> sources = state_.sourcePaths;
    const std::vector<std::string> destinations = state_.destinationPaths;
    const std::vector<std::string> exclusions = services_.job.exclusions();
    const std::string folderTemplateText = view_.folderTemplate();
    const NamingTemplate::Context timeless = view_.namingContext({});
    const std::string base =
        NamingTemplate::expand(folderTemplateText, view_.namingContext(std::chrono::system_clock::now()), true);
    const platform::Volumes volumes = runner().volumes();
    start().runStartStep([=]() -> std::function<void(StartFlow&)> {
        std::optional<std::string> folder = findEarlierJobFolder(folderTemplateText, timeless, destinations);
        if (folder) {
            // The search matches by substring, and card names repeat ("NO NAME", "Untitled", "A001"
            // in "A0012"): a match whose files are not this card's copies belongs to another card,
            // and resuming into it would replace them.
            const std::vector<std::string> holding = existingNonEmptyDestinations(destinations, *folder);
            if (!holding.empty() &&
                !OffloadRunner::checkpointsRecordSources(sources, exclusions, holding, *folder, volumes)) {
                folder = freeFolderName(base, destinations);
            }
        }
        return [folder, item](StartFlow& view) {
            view.startTransferThen(true, folder, false, [&view, item] {
                // Only a decision on this card's own start: a job that ran and ended before this
                // notice has already been written down by its end.
                if (view.state_.queueCard != item) return;
                // A refused card ends the run, except while its space alert may still let it run.
                const RunnerState& runnerState = view.runner().state();
                if (runnerState.isRunning || runnerState.spaceShortfall) return;
                view.view_.queueCardNotStarted();
            });
        };
    }, StartFlow::searchAnswerWithin);
}

void CardQueue::queueCardNotStarted() {
    if (!state_.queueCard) return;
    const QueueItem item = *state_.queueCard;
    update([&](WindowState& state) {
        state.queueCard.reset();
        state.queueOutcomes.push_back(QueueCardOutcome{item.card, item.source, std::nullopt, {}});
        // The cards that ran before it are not forgotten behind the refusal: the run ends on them
        // and on this one, which did not start.
        if (state.queueOutcomes.size() >= 2) state.showResult = true;
    });
    endRun();
}

void CardQueue::endRun() {
    update([](WindowState& state) { state.queueRunning = false; });
    if (state_.queueOutcomes.empty()) return;
    std::string notVerified;
    for (const QueueCardOutcome& card : state_.queueOutcomes) {
        if (card.outcome == TransferOutcome::success || card.outcome == TransferOutcome::successWithWarnings) continue;
        notVerified += (notVerified.empty() ? "" : ", ") + card.card;
    }
    if (notVerified.empty()) {
        runner().logActivity("Coadă terminată — toate cardurile au fost descărcate.");
    } else {
        runner().logActivity("Coadă terminată — carduri neverificate: " + notVerified + ".");
    }
}

void CardQueue::handleRunningChange(bool wasRunning, bool isRunning) {
    if (!wasRunning || isRunning) return;
    const RunnerState& runnerState = runner().state();
    const bool cancelled = runnerState.lastResults.empty() || runnerState.lastResults.front().cancelled;
    if (state_.queueCard) {
        const QueueItem item = *state_.queueCard;
        update([&](WindowState& state) {
            state.queueCard.reset();
            state.queueOutcomes.push_back(
                QueueCardOutcome{item.card, item.source, runnerState.lastOutcome, runnerState.lastFolderName});
        });
        if (cancelled) {
            update([](WindowState& state) { state.queueRunning = false; });
            runner().logActivity("Coadă oprită (transfer anulat) — au rămas " + std::to_string(state_.cardQueue.size()) +
                                 " card(uri).");
        } else if (!state_.cardQueue.empty()) {
            // After the runner has finished announcing this job's end (its history entry, the
            // card's eject), which follows this notice.
            std::weak_ptr<CardQueue> weak = weak_from_this();
            services_.main.post([weak] {
                if (auto self = weak.lock()) self->startNext(true);
            });
            return;
        } else {
            endRun();
        }
    }
    const bool hasOutcome = runner().state().lastOutcome.has_value();
    update([&](WindowState& state) {
        state.showResult = hasOutcome;
        if (cancelled) state.logExpanded = true;
    });
    if (!cancelled && view_.autoOpenDestFolder()) openLastDestinationFolder();
}

void CardQueue::openLastDestinationFolder() {
    const RunnerState& runnerState = runner().state();
    if (runnerState.lastResults.empty() || !runnerState.lastResults.front().csvPath) return;
    const std::filesystem::path folder = std::filesystem::path(*runnerState.lastResults.front().csvPath).parent_path();
    if (openFolder_) openFolder_(folder.string());
}

}  // namespace tallyport::mainwindow
