/*
 * Takes a copy job from the start button to its result, for a single card or a queue of them. Disk
 * checks run as background steps that read only copied values and hand back a closure, which the
 * main executor runs against the window if the start is still wanted. That closure opens a dialog,
 * refuses the start or passes it to the runner. The runner's decision comes back through
 * afterStart_, and the end of a job through handleRunningChange, which moves the queue on. Footer
 * text, colour and button are worked out afresh from window and runner state.
 */
#include "Tallyport/mainwindow/ContentView.h"

#include "Tallyport/core/PathText.h"
#include "Tallyport/core/Version.h"
#include "Tallyport/engine/destination/JobFolder.h"
#include "Tallyport/engine/job/StoredJobOptions.h"
#include "Tallyport/engine/preparation/ExistingJobFolders.h"
#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/UUID.h"
#include "platform/Workspace.h"

#include <algorithm>
#include <filesystem>
#include <random>

namespace tallyport::mainwindow {

namespace {

// Text of nothing but whitespace gives an empty string, which addCurrentToQueue relies on to fall
// back to the source's name. For "  A001 " first is 2 and last is 5, so four characters are kept.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n\r\v\f");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\n\r\v\f");
    return text.substr(first, last - first + 1);
}

// The files (everything but folders) an overwrite of `folder` would delete in the destinations.
std::int64_t filesIn(const std::vector<std::string>& destinations, const std::string& folder) {
    namespace fs = std::filesystem;
    // The count is a figure for the overwrite question, not a guarantee: a folder that is missing
    // or can't be opened adds nothing, and a walk that breaks off keeps what it had counted.
    std::int64_t count = 0;
    for (const std::string& destination : destinations) {
        std::error_code error;
        fs::recursive_directory_iterator it(jobFolderPath(destination, folder),
                                            fs::directory_options::skip_permission_denied, error);
        for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            // is_directory follows links, so a link to a folder would pass for a folder; the
            // second test counts the link itself as a file. The walk does not descend into it, as
            // following links is not asked for.
            if (!it->is_directory(error) || it->is_symlink(error)) ++count;
        }
    }
    return count;
}

// Ranks outcomes so that queueOutcome can compare them by number. The order carries meaning: 3 and
// above count as failed there, and a card with no outcome, one that never started, ranks with a
// full failure.
int severityOf(std::optional<TransferOutcome> outcome) {
    if (!outcome) return 4;
    switch (*outcome) {
    case TransferOutcome::success: return 0;
    case TransferOutcome::successWithWarnings: return 1;
    case TransferOutcome::cancelled: return 2;
    case TransferOutcome::partialFailure: return 3;
    case TransferOutcome::failure: return 4;
    }
    // Reached only by a value outside the enumerators, which is then taken as the worst case.
    return 4;
}

}  // namespace

// Sums a queue up in one outcome. Failure needs every card at severity 4; a failure beside a
// success, or beside a partial failure, gives partialFailure. With no failed card the worst of the
// rest decides, so one cancelled card outranks warnings. An empty list has no outcome.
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
        // All cards are at 3 or 4 here. Two failures give failure, while severities 4 and 3 give
        // partialFailure, since some of the second card's work succeeded.
        return allFailed ? TransferOutcome::failure : TransferOutcome::partialFailure;
    }
    if (failed > 0) return TransferOutcome::partialFailure;
    // No card reached 3 past this point, so worst is at most 2.
    if (worst == 2) return TransferOutcome::cancelled;
    if (worst == 1) return TransferOutcome::successWithWarnings;
    return TransferOutcome::success;
}

// The stored options supply the rest of the metadata; project and card come from the window, so
// what is typed now wins over what the options hold.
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
    // A folder already found for this job goes before a fresh expansion, whose name depends on the
    // current time.
    if (foundJobFolder_) return *foundJobFolder_;
    return NamingTemplate::expand(folderTemplate(), namingContext(std::chrono::system_clock::now()), true);
}

// The values a start depends on, taken as one snapshot. A later snapshot that differs in any of
// them means the finding was made for another route. A new input that affects where or what is
// copied belongs here too.
ContentView::StartRoute ContentView::startRoute() const {
    return {state_.sourcePaths, state_.destinationPaths, state_.projectName, state_.cardName};
}

// Covers both halves of a start: the window's own background step, then the runner's preparation.
// Callers use it to keep a second start from entering during either.
bool ContentView::isPreparingStart() { return state_.preparingStart || runner().state().isPreparing; }

void ContentView::cancelStart() {
    // Nothing here stops the background work, which runs to its end; only its finding is
    // discarded. Clearing queueRunning ends the queue's run as well, while the waiting cards stay
    // in cardQueue.
    if (state_.preparingStart) {
        ++startGeneration_;  // the step's finding is dropped when it comes
        update([](WindowState& state) {
            state.preparingStart = false;
            state.queueRunning = false;
        });
        return;
    }
    // The runner's decision follows at once, and with it what the start was to do next.
    if (runner().state().isPreparing) runner().cancel();
}

// Runs work through background_ and posts the closure it returns to the main executor. Work must
// not touch the view, which may change or be gone meanwhile; only the returned closure receives
// it.
void ContentView::runStartStep(StartStep work) {
    // Each step takes a new number, so a newer step or a cancel outdates the ones before. A step
    // started as 5 and cancelled, which moves the counter to 6, finds 5 != 6 and is dropped.
    const std::uint64_t generation = ++startGeneration_;
    const StartRoute route = startRoute();
    update([](WindowState& state) { state.preparingStart = true; });
    std::weak_ptr<ContentView> weak = weak_from_this();
    // Taken as a plain pointer because the work may finish after the view is gone and still has to
    // post. The executor must therefore outlive background work.
    platform::MainExecutor* main = &services_.main;
    background_.start([weak, main, generation, route, work = std::move(work)] {
        std::function<void(ContentView&)> then = work();
        main->post([weak, generation, route, then = std::move(then)] {
            auto self = weak.lock();
            // The weak pointer is locked only on the main executor, so the background work never
            // keeps the window alive.
            if (!self || generation != self->startGeneration_ || !self->state_.preparingStart) return;
            // The finding was made for the route as it stood when the step began. If sources,
            // destinations, project or card changed since, acting on it could start or empty the
            // wrong folder, so the start is refused and the queue's run ends.
            if (self->startRoute() != route) {
                self->update([](WindowState& state) {
                    state.preparingStart = false;
                    state.queueRunning = false;
                    state.refusedStart = StartRefusal::routeChanged;
                    state.refusedFolder.clear();
                });
                return;
            }
            // The step's finding takes over without a pass of the loop in between: the window
            // never shows the start as not preparing before it is decided.
            self->state_.preparingStart = false;
            // The finding may itself begin another step and set preparingStart again, so the flag
            // has to be cleared before this call, not after it. changed() follows because the flag
            // was written without update.
            then(*self);
            self->changed();
        });
    });
}

// Looks for a folder this start would collide with, then either starts the transfer or opens the
// duplicate dialog. Everything the step needs is read into locals first, since the step runs away
// from the window's state.
void ContentView::attemptStart() {
    if (isPreparingStart()) return;
    const std::vector<std::string> sources = state_.sourcePaths;
    const std::vector<std::string> destinations = state_.destinationPaths;
    const std::vector<std::string> exclusions = services_.job.exclusions();
    const std::string folderTemplateText = folderTemplate();
    const NamingTemplate::Context timeless = namingContext({});
    const std::string fullExpansion =
        NamingTemplate::expand(folderTemplateText, namingContext(std::chrono::system_clock::now()), true);
    const platform::Volumes volumes = runner().volumes();
    // The [=] copies the locals above. Naming a member inside this lambda would capture the view's
    // pointer as well and let background work read the window's state.
    runStartStep([=]() -> std::function<void(ContentView&)> {
        // Two names are checked: the earlier folder the search finds, and the one the template
        // gives now. The found one goes first, and the second is looked at only when the first
        // holds nothing in any destination.
        const std::optional<std::string> found = findEarlierJobFolder(folderTemplateText, timeless, destinations);
        std::optional<std::string> occupied;
        if (found && !existingNonEmptyDestinations(destinations, *found).empty()) {
            occupied = *found;
        } else if (!existingNonEmptyDestinations(destinations, fullExpansion).empty()) {
            // The search's name holds only bookkeeping (or nothing was found), but the engine will
            // name the folder from the template, and that folder holds files: they would be
            // replaced without a word.
            occupied = fullExpansion;
        }
        if (!occupied) {
            // Without an override the engine names the folder from the template. The resume
            // setting is read when this runs, not when the step began.
            return [](ContentView& view) { view.startTransfer(view.services_.job.resumeEnabled(), std::nullopt, false); };
        }
        // Resuming into a folder is offered only when it holds this card's own job: a name that
        // matches by its text alone may be another card's, whose copies a resume would replace.
        const std::vector<std::string> holding = existingNonEmptyDestinations(destinations, *occupied);
        // Only the destinations that already hold something are asked for their checkpoints; an
        // empty one has nothing to be replaced.
        const bool offersResume =
            OffloadRunner::checkpointsRecordSources(sources, exclusions, holding, *occupied, volumes);
        return [folder = *occupied, offersResume](ContentView& view) {
            // The dialog's folder and its resume offer are set together with the flag that shows
            // it, because answerDuplicateDialog reads both back from the state.
            view.update([&](WindowState& state) {
                state.duplicateFolderName = folder;
                state.duplicateOffersResume = offersResume;
                state.showDuplicateDialog = true;
            });
        };
    });
}

void ContentView::startTransfer(bool resume, const std::optional<std::string>& folderNameOverride,
                                bool ignoreSpaceWarning) {
    startTransferThen(resume, folderNameOverride, ignoreSpaceWarning, {});
}

// Every start goes through here. It clears what the last start left on screen, builds the request
// from stored options and window state, and hands it to the runner. afterDecision runs once the
// runner has started or refused the job, which is how the queue and the space alert react.
void ContentView::startTransferThen(bool resume, const std::optional<std::string>& folderNameOverride,
                                    bool ignoreSpaceWarning, std::function<void()> afterDecision) {
    update([&](WindowState& state) {
        // Kept so that answerSpaceAlert can repeat the very same start with only the space check
        // waived.
        state.lastStartResume = resume;
        state.lastStartFolderOverride = folderNameOverride;
        state.showResult = false;
        state.refusedStart.reset();
        state.refusedFolder.clear();
        state.refusedNames.clear();
        state.unremovedPaths.clear();
        // Within a queue run the outcomes of earlier cards must survive the next card's start; a
        // start outside a run begins with none.
        if (!state.queueRunning) state.queueOutcomes.clear();
    });
    // The runner takes one start at a time.
    if (runner().state().isRunning || runner().state().isPreparing) return;
    JobRequest request = jobRequestFromStoredOptions(services_.job, services_.settings);
    request.sources = state_.sourcePaths;
    request.destinations = state_.destinationPaths;
    request.resume = resume;
    request.meta = currentMeta();
    request.folderNameOverride = folderNameOverride;
    request.ignoreSpaceWarning = ignoreSpaceWarning;
    request.destinationVolumes = state_.destinationVolumes;
    // This name only labels a refusal. The request carries the override itself, which stays empty
    // when the engine is to name the folder.
    const std::string folder = folderNameOverride.value_or(
        NamingTemplate::expand(folderTemplate(), namingContext(std::chrono::system_clock::now()), true));
    // Set before the runner is asked to start, so that its decision finds the handler of this
    // start and not the previous one's.
    afterStart_ = [this, folder, afterDecision = std::move(afterDecision)] {
        if (runner().state().isRunning) {
            update([](WindowState& state) { state.logExpanded = false; });
        } else if (const std::optional<StartRefusal> refusal = runner().state().startRefusal;
                   refusal && *refusal != StartRefusal::space) {
            // A refusal is shown where the crew looks, not only in the log; a space shortfall has
            // its alert.
            update([&](WindowState& state) {
                state.refusedStart = refusal;
                state.refusedFolder = folder;
                state.refusedNames = runner().state().nameRefusals;
            });
        }
        // Comes last, so that the refusal is already in the state when the caller's own step looks
        // at it.
        if (afterDecision) afterDecision();
    };
    std::weak_ptr<ContentView> weak = weak_from_this();
    // Lets the runner ask whether the start still stands. The answer is no when the window is gone
    // or the route differs from the one captured in this call.
    runner().startInBackground(request, [weak, route = startRoute()] {
        auto self = weak.lock();
        return self && self->startRoute() == route;
    });
}

// Acts on the answer to the dialog attemptStart opened. Folder and offer are copied out before the
// dialog closes. Resume starts at once, a new folder or an overwrite needs another background step
// first, and cancel only closes the dialog.
void ContentView::answerDuplicateDialog(DuplicateAnswer answer) {
    const std::string folder = state_.duplicateFolderName;
    const bool offersResume = state_.duplicateOffersResume;
    const std::vector<std::string> destinations = state_.destinationPaths;
    update([](WindowState& state) { state.showDuplicateDialog = false; });
    switch (answer) {
    case DuplicateAnswer::resume:
        // Checked again here, so a resume answer does nothing when the dialog did not offer it.
        if (offersResume) startTransfer(true, folder, false);
        break;
    case DuplicateAnswer::newFolder: {
        // A fresh expansion, not the occupied name: an earlier day's folder usually leaves
        // today's name free.
        const std::string base =
            NamingTemplate::expand(folderTemplate(), namingContext(std::chrono::system_clock::now()), true);
        runStartStep([base, destinations]() -> std::function<void(ContentView&)> {
            // The init capture is evaluated inside the step, so the search for a free name stays
            // off the main executor; the closure only carries the result.
            return [name = freeFolderName(base, destinations)](ContentView& view) {
                view.startTransfer(view.services_.job.resumeEnabled(), name, false);
            };
        });
        break;
    }
    case DuplicateAnswer::overwrite:
        // Nothing is deleted yet. This step counts the files at stake and raises the question; the
        // emptying waits for a yes in answerOverwriteQuestion.
        runStartStep([folder, destinations]() -> std::function<void(ContentView&)> {
            return [folder, files = filesIn(destinations, folder)](ContentView& view) {
                view.update([&](WindowState& state) { state.overwriteQuestion = OverwriteQuestion{folder, files}; });
            };
        });
        break;
    case DuplicateAnswer::cancel: break;
    }
}

void ContentView::answerOverwriteQuestion(bool overwrite) {
    // The first answer resets the question, so a repeated one ends here and can't empty the folder
    // twice.
    if (!state_.overwriteQuestion) return;
    const std::string folder = state_.overwriteQuestion->folder;
    const std::vector<std::string> destinations = state_.destinationPaths;
    update([](WindowState& state) { state.overwriteQuestion.reset(); });
    if (!overwrite) return;
    // Chosen before the step begins, because the step must not read the view. The log has to
    // outlive the background work.
    StructuredLog* log = log_ ? log_ : &StructuredLog::shared();
    runStartStep([folder, destinations, log]() -> std::function<void(ContentView&)> {
        // A folder another job is writing is never emptied under it: its verified copies would go
        // while that job goes on to call them verified. The holds are kept while the folder empties.
        std::vector<JobFolderLock> held;
        // The holds on all destinations are sought before anything is deleted. If the second of
        // two is in use, the first is let go and the overwrite refused with both folders' contents
        // untouched.
        for (const std::string& destination : destinations) {
            JobFolderLock::Result got = JobFolderLock::acquire(jobFolderPath(destination, folder));
            if (got.lock) held.push_back(std::move(*got.lock));
            if (got.failure && got.failure->refusal == JobFolderLock::Refusal::inUse) {
                for (JobFolderLock& lock : held) lock.releaseAndRemoveIfMadeEmpty();
                return [folder](ContentView& view) {
                    view.update([&](WindowState& state) {
                        state.refusedStart = StartRefusal::jobFolderInUse;
                        state.refusedFolder = folder;
                    });
                };
            }
        }
        std::vector<UnremovedPath> unremoved = clearExistingFolders(destinations, folder);
        // The holds go before the finding is returned, so the transfer that follows does not meet
        // this step's own locks on the folder.
        for (JobFolderLock& lock : held) lock.releaseAndRemoveIfMadeEmpty();
        // The emptied folder is named explicitly, since the template could give another name by
        // now. Resume is off because there is nothing left to resume.
        if (unremoved.empty()) return [folder](ContentView& view) { view.startTransfer(false, folder, false); };
        // Every path that stayed goes to the log, however many.
        for (const UnremovedPath& path : unremoved) {
            log->log(LogLevel::warning, "ui", "overwrite.unremoved", "Suprascriere incompletă", std::nullopt,
                     std::nullopt, LogFields{{"path", path.path}, {"reason", path.reason}});
        }
        // mutable lets the list be moved out of the closure; on a const capture std::move would
        // quietly make a copy.
        return [folder, unremoved = std::move(unremoved)](ContentView& view) mutable {
            view.refuseIncompleteOverwrite(folder, std::move(unremoved));
        };
    });
}

void ContentView::refuseIncompleteOverwrite(const std::string& folder, std::vector<UnremovedPath> unremoved) {
    // Limits only the activity lines. With 25 paths, 20 are named and one more line counts the
    // other 5, while the state below receives the full list.
    constexpr std::size_t shown = 20;
    for (std::size_t i = 0; i < unremoved.size() && i < shown; ++i) {
        runner().logActivity("Suprascriere incompletă: „" + unremoved[i].path + "” nu a putut fi șters (" +
                             unremoved[i].reason + ").");
    }
    if (unremoved.size() > shown) {
        runner().logActivity("Suprascriere incompletă: încă " + std::to_string(unremoved.size() - shown) +
                             " căi nu au putut fi șterse (toate sunt în jurnalul structurat).");
    }
    runner().logActivity("Transferul nu a pornit: folderul „" + folder + "” nu a putut fi golit.");
    update([&](WindowState& state) {
        state.refusedStart = StartRefusal::overwriteIncomplete;
        state.refusedFolder = folder;
        state.unremovedPaths = std::move(unremoved);
    });
}

// Repeats the refused start without the space check, or gives it up. Either way a queue that was
// waiting on this answer ends unless a job is running afterwards.
void ContentView::answerSpaceAlert(bool continueAnyway) {
    runner().clearSpaceShortfall();
    // A queued card refused for space kept the queue running only until this answer.
    auto endRefusedQueue = [this] {
        if (state_.queueRunning && !runner().state().isRunning) {
            update([](WindowState& state) { state.queueRunning = false; });
        }
    };
    if (continueAnyway) {
        // The queue check is passed along rather than called, because whether the job runs is
        // known only after the runner's decision.
        startTransferThen(state_.lastStartResume, state_.lastStartFolderOverride, true, endRefusedQueue);
    } else {
        endRefusedQueue();
    }
}

void ContentView::dismissPermissionAlert() { runner().clearPermissionErrorPath(); }

ContentView::StartButton ContentView::startButton() {
    const RunnerState& runnerState = runner().state();
    StartButton button;
    const bool preparing = isPreparingStart();
    // Running goes before preparing, and both before the plain start title.
    button.title = L::t(runnerState.isRunning ? "footer.copying" : preparing ? "start.preparing" : "action.startOffload");
    const bool blocked = prepareBlocksStart();
    button.enabled = !runnerState.isRunning && !preparing && !state_.sourcePaths.empty() &&
                     !state_.destinationPaths.empty() && !blocked;
    // The help speaks of the incidents only, not of the other reasons the button is disabled.
    button.help = L::t(blocked ? "action.startBlocked" : "action.startHelp");
    return button;
}

std::string ContentView::queueButtonTitle() const {
    if (state_.cardQueue.empty()) return L::t("queue.titleShort");
    return formatText(L::t("queue.titleCount"), {std::to_string(state_.cardQueue.size())});
}

// Speaks for a queue only once it has ended and holds at least two outcomes; a single card is
// described by its own job status.
std::optional<TransferOutcome> ContentView::endedQueueOutcome() const {
    if (state_.queueRunning || state_.queueOutcomes.size() < 2) return std::nullopt;
    if (runner_ && runner_->state().isRunning) return std::nullopt;
    return queueOutcome(state_.queueOutcomes);
}

bool ContentView::showsLastJobStatus() {
    // A job's end speaks while its result is on screen; once the window prepares the next route,
    // the line is about that route.
    const RunnerStatus& status = runner().state().status;
    // Only a finished status depends on the stage. Other kinds except ready, a refusal among them,
    // show at any stage.
    return status.kind != RunnerStatus::Kind::ready &&
           (status.kind != RunnerStatus::Kind::finished || stage() == RouteStage::result);
}

// The first state that applies wins: a running job, a start in preparation, an ended queue on
// screen, the last job's status, then the route chosen so far. footerStatusColor orders the queue
// and job the same way, so a change here usually needs one there.
std::string ContentView::footerStatusText() {
    // Written from the runner's state each time, in the language in effect now.
    const RunnerState& runnerState = runner().state();
    if (runnerState.isRunning) return statusLineText(runnerState.status);
    if (isPreparingStart()) return L::t("start.preparing");
    // The last card's own status would speak for the whole queue.
    if (const std::optional<TransferOutcome> outcome = endedQueueOutcome(); outcome && state_.showResult) {
        std::string problems;
        for (const QueueCardOutcome& card : state_.queueOutcomes) {
            // A card that never started has an empty outcome, which equals neither value, so it is
            // listed among the problems. Cancelled cards are listed too.
            if (card.outcome == TransferOutcome::success || card.outcome == TransferOutcome::successWithWarnings) continue;
            problems += (problems.empty() ? "" : ", ") + card.card;
        }
        const std::string count = std::to_string(state_.queueOutcomes.size());
        if (problems.empty()) return formatText(L::t("queue.end.status"), {L::t(labelKey(*outcome)), count});
        return formatText(L::t("queue.end.statusProblems"), {L::t(labelKey(*outcome)), count, problems});
    }
    if (showsLastJobStatus()) return statusLineText(runnerState.status);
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
    std::optional<TransferOutcome> shown;
    // The job's outcome colours the line only while the line still speaks of that job; otherwise a
    // new route would carry the old one's colour.
    if (runnerState.lastOutcome && runnerState.status.kind == RunnerStatus::Kind::finished && showsLastJobStatus()) {
        shown = runnerState.lastOutcome;
    }
    // An ended queue replaces the last card's outcome, so a success at the end can't hide an
    // earlier failure.
    if (const std::optional<TransferOutcome> queue = endedQueueOutcome(); queue && state_.showResult) shown = queue;
    if (shown) {
        switch (*shown) {
        case TransferOutcome::success: return StatusColor::verified;
        case TransferOutcome::successWithWarnings: return StatusColor::warning;
        case TransferOutcome::partialFailure:
        case TransferOutcome::failure: return StatusColor::failure;
        case TransferOutcome::cancelled: return StatusColor::textSecondary;
        }
    }
    // Blocking issues colour the line only once both ends of the route are chosen; a half-filled
    // route stays neutral.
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

// Queues the first source only; others stay in the window. The card's name is the typed one, or
// the source's last path component when that is blank.
void ContentView::addCurrentToQueue() {
    if (state_.sourcePaths.empty()) return;
    // A copy is needed: a reference would point into the vector that the erase below changes.
    const std::string source = state_.sourcePaths.front();
    std::string card = trimmed(state_.cardName);
    if (card.empty()) card = lastPathComponent(source);
    update([&](WindowState& state) {
        state.cardQueue.push_back(QueueItem{platform::newUUIDText(), source, card});
        state.sourcePaths.erase(std::remove(state.sourcePaths.begin(), state.sourcePaths.end(), source),
                                state.sourcePaths.end());
        // Cleared so that the next card does not inherit this one's name.
        state.cardName.clear();
    });
}

void ContentView::removeFromQueue(const std::string& id) {
    update([&](WindowState& state) {
        // Matched by id, as two entries may share source and name. An id no longer in the queue
        // removes nothing.
        std::erase_if(state.cardQueue, [&](const QueueItem& item) { return item.id == id; });
    });
}

// Moves the front card into the window as its only source and starts it. Unlike attemptStart it
// asks no questions: where a dialog would open, it resumes the card's own folder or takes a free
// name.
void ContentView::startNextInQueue() {
    // The card waits while another start is prepared.
    if (isPreparingStart()) return;
    if (state_.cardQueue.empty()) {
        update([](WindowState& state) { state.queueRunning = false; });
        return;
    }
    const QueueItem item = state_.cardQueue.front();
    update([&](WindowState& state) {
        // Must come before queueRunning is set: only the first card of a run finds it false, and
        // so only that card clears the outcomes of the run before.
        if (!state.queueRunning) state.queueOutcomes.clear();
        state.cardQueue.erase(state.cardQueue.begin());
        state.queueRunning = true;
        state.sourcePaths = {item.source};
        state.cardName = item.card;
    });
    // Read after the update above, so these are the card's values and not those the window held
    // before.
    const std::vector<std::string> sources = state_.sourcePaths;
    const std::vector<std::string> destinations = state_.destinationPaths;
    const std::vector<std::string> exclusions = services_.job.exclusions();
    const std::string folderTemplateText = folderTemplate();
    const NamingTemplate::Context timeless = namingContext({});
    const std::string base =
        NamingTemplate::expand(folderTemplateText, namingContext(std::chrono::system_clock::now()), true);
    const platform::Volumes volumes = runner().volumes();
    runStartStep([=]() -> std::function<void(ContentView&)> {
        // No match leaves folder empty, and the engine names it from the template. A match that
        // holds nothing, or holds this card's own copies, is kept and resumed into.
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
        return [folder, item](ContentView& view) {
            view.startTransferThen(true, folder, false, [&view, item] {
                // A refused card ends the run, except while its space alert may still let it run.
                const RunnerState& runnerState = view.runner().state();
                // While the shortfall stands, queueRunning stays set so that answerSpaceAlert can
                // let the run go on or end it.
                if (runnerState.isRunning || runnerState.spaceShortfall) return;
                // The cards that ran before it are not forgotten behind the refusal: the run ends
                // on them and on this one, which did not start.
                const bool earlierCards = !view.state_.queueOutcomes.empty() && runnerState.lastOutcome.has_value();
                view.update([&](WindowState& state) {
                    state.queueRunning = false;
                    if (!earlierCards) return;
                    // The empty outcome marks a card that did not start; queueOutcome ranks it as
                    // a failure, and the footer lists it by name.
                    state.queueOutcomes.push_back(QueueCardOutcome{item.card, item.source, std::nullopt, {}});
                    state.showResult = true;
                });
            });
        };
    });
}

// Acts only on the change from running to stopped. In a queue it records the card, then stops the
// run, posts the next card or closes the run; the result view and the opened folder come only when
// no next card follows.
void ContentView::handleRunningChange(bool wasRunning, bool isRunning) {
    if (!wasRunning || isRunning) return;
    const RunnerState& runnerState = runner().state();
    // A job that left no results at all is treated as cancelled too.
    const bool cancelled = runnerState.lastResults.empty() || runnerState.lastResults.front().cancelled;
    if (state_.queueRunning) {
        const std::string source = state_.sourcePaths.empty() ? std::string() : state_.sourcePaths.front();
        update([&](WindowState& state) {
            // The window still shows the ended card here, as startNextInQueue replaces name and
            // source only later. The outcome is recorded before the branches below, so a cancelled
            // card counts as well.
            state.queueOutcomes.push_back(
                QueueCardOutcome{state.cardName, source, runnerState.lastOutcome, runnerState.lastFolderName});
        });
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
            // queueRunning stays true and the result view is skipped, so the screen does not flash
            // a result between cards.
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

// Opens the folder that holds the first result's CSV file. Without results, or without that file,
// nothing is opened.
void ContentView::openLastDestinationFolder() {
    const RunnerState& runnerState = runner().state();
    if (runnerState.lastResults.empty() || !runnerState.lastResults.front().csvPath) return;
    platform::Workspace::shared().openFolder(std::filesystem::path(*runnerState.lastResults.front().csvPath).parent_path());
}

}  // namespace tallyport::mainwindow
