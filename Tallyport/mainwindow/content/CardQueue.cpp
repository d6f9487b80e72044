#include "Tallyport/mainwindow/content/CardQueue.h"

#include "Tallyport/core/PathText.h"
#include "Tallyport/engine/job/StoredJobOptions.h"
#include "Tallyport/engine/preparation/ExistingJobFolders.h"
#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/mainwindow/ContentView.h"
#include "Tallyport/mainwindow/content/StartFlow.h"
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
    // A stopped run with no card left to go on with has ended: its end names what it could not
    // offload, a card taken out after its start was refused among them.
    if (state_.queueRunStopped && !state_.queueRunning && state_.cardQueue.empty()) endRun();
}

std::optional<std::string> CardQueue::queueBlockedReason() {
    if (state_.cardQueue.empty() || runner().state().isRunning || view_.isPreparingStart()) return std::nullopt;
    // The queue's route is its first card to the destinations: the window's sources are that
    // route only when they are that card (as after its start was refused); else only the
    // destinations count.
    if (state_.sourcePaths == std::vector<std::string>{state_.cardQueue.front().source}) {
        if (!start().startBlocked()) return std::nullopt;
        return start().blockedReason(true).value_or(L::t("action.startBlocked"));
    }
    return start().blockedReason(false);
}

bool CardQueue::queueStartEnabled() {
    return !state_.cardQueue.empty() && !runner().state().isRunning && !view_.isPreparingStart() &&
           !state_.destinationPaths.empty() && !queueBlockedReason();
}

void CardQueue::startNextInQueue() { startNext(false); }

void CardQueue::continueQueueWithInsertedCards() { startNext(state_.showResult && !state_.queueOutcomes.empty()); }

bool CardQueue::startNext(bool continueRun) {
    // The card waits while another start is prepared, and while the run's card still runs.
    if (view_.isPreparingStart() || state_.queueCard || runner().state().isRunning) return false;
    if (state_.cardQueue.empty()) {
        if (state_.queueRunning) endRun();
        return false;
    }
    // Start's rule: the card stays first in the queue while no start would be offered, rather
    // than be taken out and refused (or wait on a drive that holds a job's writes).
    if (state_.destinationPaths.empty() || queueBlockedReason()) {
        if (state_.queueRunning) stopAt(state_.cardQueue.front());
        return false;
    }
    const QueueItem item = state_.cardQueue.front();
    update([&](WindowState& state) {
        if (!state.queueRunning && !continueRun && !state.queueRunStopped) state.queueOutcomes.clear();
        state.cardQueue.erase(state.cardQueue.begin());
        state.queueRunning = true;
        state.queueRunStopped = false;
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
    return true;
}

void CardQueue::queueCardNotStarted() {
    if (!state_.queueCard) return;
    stopAt(*state_.queueCard);
}

void CardQueue::stopAt(QueueItem item) {
    update([&](WindowState& state) {
        if (state.queueCard == item) state.queueCard.reset();
        // Never dropped: it is the next card to start, once what held it back is gone.
        if (std::none_of(state.cardQueue.begin(), state.cardQueue.end(),
                         [&](const QueueItem& queued) { return queued.id == item.id; })) {
            state.cardQueue.insert(state.cardQueue.begin(), item);
        }
        // Counted as not offloaded until it runs: a run that stops here is never green, and one
        // whose last line comes without it having run names it.
        std::erase_if(state.queueOutcomes, [&](const QueueCardOutcome& card) { return card.id == item.id; });
        state.queueOutcomes.push_back(QueueCardOutcome{item.card, item.source, std::nullopt, {}, item.id});
        state.queueRunning = false;
        state.queueRunStopped = true;
        // The cards that ran before it are not forgotten behind the refusal.
        if (state.queueOutcomes.size() >= 2) state.showResult = true;
    });
    runner().logActivity("Coadă oprită (cardul „" + item.card + "” nu a pornit) — au rămas " +
                         std::to_string(state_.cardQueue.size()) + " card(uri).");
}

void CardQueue::endStoppedRun() {
    if (!state_.queueRunStopped || state_.queueRunning) return;
    // The cards still queued wait for a run of their own; those taken out without having started
    // were not offloaded, and are named.
    std::string notStarted;
    for (const QueueCardOutcome& card : state_.queueOutcomes) {
        const bool queued = std::any_of(state_.cardQueue.begin(), state_.cardQueue.end(),
                                        [&](const QueueItem& item) { return item.id == card.id; });
        if (card.outcome || queued) continue;
        notStarted += (notStarted.empty() ? "" : ", ") + card.card;
        OffloadRunner::recordCardNotStarted(card.card, card.source, state_.destinationPaths);
    }
    update([](WindowState& state) { state.queueRunStopped = false; });
    if (!notStarted.empty()) runner().logActivity("Coadă încheiată — carduri nedescărcate: " + notStarted + ".");
}

void CardQueue::endRun() {
    update([](WindowState& state) {
        state.queueRunning = false;
        state.queueRunStopped = false;
    });
    if (state_.queueOutcomes.empty()) return;
    std::string notVerified;
    for (const QueueCardOutcome& card : state_.queueOutcomes) {
        if (card.outcome == TransferOutcome::success || card.outcome == TransferOutcome::successWithWarnings) continue;
        notVerified += (notVerified.empty() ? "" : ", ") + card.card;
        // A card that never started has no job, and so no line of its own in the history.
        if (!card.outcome) OffloadRunner::recordCardNotStarted(card.card, card.source, state_.destinationPaths);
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
            // A card that ran after its start was refused is counted once, as it came out.
            std::erase_if(state.queueOutcomes, [&](const QueueCardOutcome& card) { return card.id == item.id; });
            state.queueOutcomes.push_back(QueueCardOutcome{item.card, item.source, runnerState.lastOutcome,
                                                           runnerState.lastFolderName, item.id});
        });
        if (cancelled) {
            update([](WindowState& state) {
                state.queueRunning = false;
                state.queueRunStopped = !state.cardQueue.empty();
            });
            runner().logActivity("Coadă oprită (transfer anulat) — au rămas " + std::to_string(state_.cardQueue.size()) +
                                 " card(uri).");
        } else if (!state_.cardQueue.empty()) {
            // After the runner has finished announcing this job's end (its history entry, the
            // card's eject), which follows this notice. A next card held back ends the run's
            // stretch here, with this job's result shown.
            std::weak_ptr<CardQueue> weak = weak_from_this();
            services_.main.post([weak] {
                auto self = weak.lock();
                if (self && !self->startNext(true)) self->showJobEnd(false);
            });
            return;
        } else {
            endRun();
        }
    }
    showJobEnd(cancelled);
}

void CardQueue::showJobEnd(bool cancelled) {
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
