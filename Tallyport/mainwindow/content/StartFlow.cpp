#include "Tallyport/mainwindow/content/StartFlow.h"

#include "Tallyport/engine/destination/JobFolder.h"
#include "Tallyport/engine/job/StoredJobOptions.h"
#include "Tallyport/engine/preparation/ExistingJobFolders.h"
#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/core/PathText.h"
#include "Tallyport/mainwindow/ContentView.h"
#include "Tallyport/mainwindow/IncidentColumn.h"
#include "Tallyport/mainwindow/RouteModels.h"
#include "Tallyport/mainwindow/content/WatchedCall.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/BackgroundThreads.h"
#include "platform/MainExecutor.h"

#include <algorithm>
#include <filesystem>

namespace tallyport::mainwindow {

namespace {

// The files (everything but folders) an overwrite of `folder` would delete in the destinations.
std::int64_t filesIn(const std::vector<std::string>& destinations, const std::string& folder) {
    namespace fs = std::filesystem;
    std::int64_t count = 0;
    for (const std::string& destination : destinations) {
        std::error_code error;
        fs::recursive_directory_iterator it(jobFolderPath(destination, folder),
                                            fs::directory_options::skip_permission_denied, error);
        for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            if (!it->is_directory(error) || it->is_symlink(error)) ++count;
        }
    }
    return count;
}

}  // namespace

StartFlow::StartFlow(ContentView& view) : ContentPart(view) {}

ProductionMeta StartFlow::currentMeta() const {
    ProductionMeta meta = jobRequestFromStoredOptions(services_.job, services_.settings).meta;
    meta.project = state_.projectName;
    meta.card = state_.cardName;
    return meta;
}

std::string StartFlow::previewFolderName() const {
    // While a job runs, the folder it writes, which a free name or an override may have chosen.
    if (runner_ && runner_->state().isRunning && !runner_->state().lastFolderName.empty()) {
        return runner_->state().lastFolderName;
    }
    if (view_.foundJobFolder()) return *view_.foundJobFolder();
    return NamingTemplate::expand(view_.folderTemplate(), view_.namingContext(std::chrono::system_clock::now()), true);
}

StartFlow::StartRoute StartFlow::startRoute() const {
    return {state_.sourcePaths, state_.destinationPaths, state_.projectName, state_.cardName};
}

bool StartFlow::isPreparingStart() { return state_.preparingStart || runner().state().isPreparing; }

void StartFlow::cancelStart() {
    if (state_.preparingStart) {
        ++startGeneration_;  // the step's finding is dropped when it comes
        update([](WindowState& state) { state.preparingStart = false; });
        view_.queueCardNotStarted();
        return;
    }
    // The runner's decision follows at once, and with it what the start was to do next.
    if (runner().state().isPreparing) runner().cancel();
}

void StartFlow::runStartStep(StartStep work, std::chrono::milliseconds limit) {
    const std::uint64_t generation = ++startGeneration_;
    const StartRoute route = startRoute();
    update([](WindowState& state) { state.preparingStart = true; });
    std::weak_ptr<StartFlow> weak = weak_from_this();
    platform::MainExecutor* main = &services_.main;
    background_.start([weak, main, generation, route, work = std::move(work), limit, disks = &view_.volumeDisks(),
                       disk = stepDisk_, stop = background_.stopToken()] {
        // The step's calls (it brackets each) are calls of the start's own disk, whose thread is
        // left to them if they do not come back: the window's close does not wait for them, and a
        // start whose calls wait unanswered for `limit` is refused.
        auto slot = std::make_shared<std::function<void(StartFlow&)>>();
        std::vector<VolumeDisks::Look> looks;
        looks.push_back({disk, [slot, work] { *slot = work(); }});
        std::optional<std::function<void(StartFlow&)>> answered;
        if (disks->lookAll(std::move(looks), stop, VolumeDisks::Patience::untilNotAnswering, limit).front())
            answered = std::move(*slot);
        if (stop.stop_requested()) return;
        std::function<void(StartFlow&)> then = answered ? std::move(*answered) : [](StartFlow& view) {
            // A disk of the route held the step's calls: it did not answer, it was not unplugged.
            // Named when the route's own looks found which; else every destination the step asked.
            view.update([](WindowState& state) {
                state.refusedStart = StartRefusal::diskNotAnswering;
                state.refusedFolder.clear();
                state.refusedSilentPaths.clear();
                for (const std::string& path : state.destinationPaths) {
                    if (state.destinationSilent(path)) state.refusedSilentPaths.push_back(path);
                }
                if (state.refusedSilentPaths.empty()) state.refusedSilentPaths = state.destinationPaths;
            });
            view.view_.queueCardNotStarted();
        };
        main->post([weak, generation, route, then = std::move(then)] {
            auto self = weak.lock();
            if (!self || generation != self->startGeneration_ || !self->state_.preparingStart) return;
            if (self->startRoute() != route) {
                self->update([](WindowState& state) {
                    state.preparingStart = false;
                    state.refusedStart = StartRefusal::routeChanged;
                    state.refusedFolder.clear();
                });
                self->view_.queueCardNotStarted();
                return;
            }
            // The step's finding takes over without a pass of the loop in between: the window
            // never shows the start as not preparing before it is decided.
            self->state_.preparingStart = false;
            then(*self);
            self->changed();
        });
    });
}

bool StartFlow::routeOffline() {
    // What the route shows offline on the screen in front of the crew, whichever it is: a start
    // there would meet a disk that is not there, or not answering.
    const auto offline = [](const RouteEndpoint& endpoint) { return !endpoint.online; };
    const std::vector<RouteEndpoint> sources = view_.sourceEndpoints();
    const std::vector<RouteEndpoint> destinations = view_.destinationEndpoints();
    return std::any_of(sources.begin(), sources.end(), offline) ||
           std::any_of(destinations.begin(), destinations.end(), offline);
}

std::optional<std::string> StartFlow::blockedReason(bool sourcesToo) {
    const auto isDestination = [this](const std::string& path) {
        return std::find(state_.destinationPaths.begin(), state_.destinationPaths.end(), path) !=
               state_.destinationPaths.end();
    };
    // A sentence of its own inside another: a title's closing full stop is the sentence's.
    const auto sentence = [](std::string text) {
        if (!text.empty() && text.back() == '.') text.pop_back();
        return formatText(L::t("action.startBlockedBy"), {text});
    };
    for (const Incident& incident : view_.prepareIncidents()) {
        const bool blocks = incident.blocksStart ||
                            (incident.id == "refused" && state_.refusedStart == StartRefusal::overwriteIncomplete);
        if (!blocks || (!sourcesToo && !isDestination(incident.subject))) continue;
        return sentence(incidentText(incident.titleKey, incident.titleArgs));
    }
    // Offline on the result of a job (given up, or gone, while it ran) with nothing found since.
    const RunnerState& runnerState = runner().state();
    for (const RouteEndpoint& endpoint : view_.destinationEndpoints()) {
        if (endpoint.online) continue;
        const auto live = std::find_if(runnerState.destinationStates.begin(), runnerState.destinationStates.end(),
                                       [&](const DestinationLiveState& s) { return s.destRoot == endpoint.path; });
        const bool silent = live != runnerState.destinationStates.end() && live->notAnswering;
        return sentence(formatText(L::t(silent ? "incident.silent.title" : "incident.disconnected.title"),
                                   {lastPathComponent(endpoint.path)}));
    }
    if (!sourcesToo) return std::nullopt;
    for (const RouteEndpoint& endpoint : view_.sourceEndpoints()) {
        if (endpoint.online) continue;
        if (state_.sourceSilent(endpoint.path) || !state_.failedSources.count(endpoint.path))
            return sentence(formatText(L::t("incident.sourceSilent.title"), {lastPathComponent(endpoint.path)}));
        return sentence(L::t("preflight.sourceMissing"));
    }
    return std::nullopt;
}

void StartFlow::attemptStart() {
    if (isPreparingStart() || routeOffline()) return;
    const std::vector<std::string> sources = state_.sourcePaths;
    const std::vector<std::string> destinations = state_.destinationPaths;
    const std::vector<std::string> exclusions = services_.job.exclusions();
    const std::string folderTemplateText = view_.folderTemplate();
    const NamingTemplate::Context timeless = view_.namingContext({});
    const std::string fullExpansion =
        NamingTemplate::expand(folderTemplateText, view_.namingContext(std::chrono::system_clock::now()), true);
    const platform::Volumes volumes = runner().volumes();
    runStartStep([=]() -> std::function<void(StartFlow&)> {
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
            return [](StartFlow& view) { view.startTransfer(view.services_.job.resumeEnabled(), std::nullopt, false); };
        }
        // Resuming into a folder is offered only when it holds this card's own job: a name that
        // matches by its text alone may be another card's, whose copies a resume would replace.
        const std::vector<std::string> holding = existingNonEmptyDestinations(destinations, *occupied);
        const bool offersResume =
            OffloadRunner::checkpointsRecordSources(sources, exclusions, holding, *occupied, volumes);
        return [folder = *occupied, offersResume](StartFlow& view) {
            view.update([&](WindowState& state) {
                state.duplicateFolderName = folder;
                state.duplicateOffersResume = offersResume;
                state.showDuplicateDialog = true;
            });
        };
    }, searchAnswerWithin);
}

void StartFlow::startTransfer(bool resume, const std::optional<std::string>& folderNameOverride,
                                bool ignoreSpaceWarning) {
    startTransferThen(resume, folderNameOverride, ignoreSpaceWarning, {});
}

void StartFlow::startTransferThen(bool resume, const std::optional<std::string>& folderNameOverride,
                                    bool ignoreSpaceWarning, std::function<void()> afterDecision) {
    // A job of its own ends a queue run stopped before it; the cards still queued wait for the
    // queue's next start.
    if (!state_.queueRunning) view_.endStoppedRun();
    update([&](WindowState& state) {
        state.lastStartResume = resume;
        state.lastStartFolderOverride = folderNameOverride;
        state.showResult = false;
        state.refusedStart.reset();
        state.refusedFolder.clear();
        state.refusedNames.clear();
        state.refusedSilentPaths.clear();
        state.unremovedPaths.clear();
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
    const std::string folder = folderNameOverride.value_or(
        NamingTemplate::expand(view_.folderTemplate(), view_.namingContext(std::chrono::system_clock::now()), true));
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
                state.refusedSilentPaths = runner().state().silentPaths;
            });
        }
        if (afterDecision) afterDecision();
    };
    std::weak_ptr<StartFlow> weak = weak_from_this();
    runner().startInBackground(request, [weak, route = startRoute()] {
        auto self = weak.lock();
        return self && self->startRoute() == route;
    });
}

void StartFlow::answerDuplicateDialog(DuplicateAnswer answer) {
    const std::string folder = state_.duplicateFolderName;
    const bool offersResume = state_.duplicateOffersResume;
    const std::vector<std::string> destinations = state_.destinationPaths;
    update([](WindowState& state) { state.showDuplicateDialog = false; });
    switch (answer) {
    case DuplicateAnswer::resume:
        if (offersResume) startTransfer(true, folder, false);
        break;
    case DuplicateAnswer::newFolder: {
        // A fresh expansion, not the occupied name: an earlier day's folder usually leaves
        // today's name free.
        const std::string base =
            NamingTemplate::expand(view_.folderTemplate(), view_.namingContext(std::chrono::system_clock::now()), true);
        runStartStep([base, destinations]() -> std::function<void(StartFlow&)> {
            return [name = freeFolderName(base, destinations)](StartFlow& view) {
                view.startTransfer(view.services_.job.resumeEnabled(), name, false);
            };
        }, searchAnswerWithin);
        break;
    }
    case DuplicateAnswer::overwrite:
        runStartStep([folder, destinations]() -> std::function<void(StartFlow&)> {
            return [folder, files = filesIn(destinations, folder)](StartFlow& view) {
                view.update([&](WindowState& state) { state.overwriteQuestion = OverwriteQuestion{folder, files}; });
            };
        }, countAnswerWithin);
        break;
    case DuplicateAnswer::cancel: break;
    }
}

void StartFlow::answerOverwriteQuestion(bool overwrite) {
    if (!state_.overwriteQuestion) return;
    const std::string folder = state_.overwriteQuestion->folder;
    const std::vector<std::string> destinations = state_.destinationPaths;
    update([](WindowState& state) { state.overwriteQuestion.reset(); });
    if (!overwrite) return;
    StructuredLog* log = log_ ? log_ : &StructuredLog::shared();
    runStartStep([folder, destinations, log]() -> std::function<void(StartFlow&)> {
        // A folder another job is writing is never emptied under it: its verified copies would go
        // while that job goes on to call them verified. The holds are kept while the folder empties.
        std::vector<JobFolderLock> held;
        for (const std::string& destination : destinations) {
            JobFolderLock::Result got = JobFolderLock::acquire(jobFolderPath(destination, folder));
            if (got.lock) held.push_back(std::move(*got.lock));
            if (got.failure && got.failure->refusal == JobFolderLock::Refusal::inUse) {
                for (JobFolderLock& lock : held) lock.releaseAndRemoveIfMadeEmpty();
                return [folder](StartFlow& view) {
                    view.update([&](WindowState& state) {
                        state.refusedStart = StartRefusal::jobFolderInUse;
                        state.refusedFolder = folder;
                    });
                };
            }
        }
        std::vector<UnremovedPath> unremoved = clearExistingFolders(destinations, folder);
        for (JobFolderLock& lock : held) lock.releaseAndRemoveIfMadeEmpty();
        if (unremoved.empty()) return [folder](StartFlow& view) { view.startTransfer(false, folder, false); };
        // Every path that stayed goes to the log, however many.
        for (const UnremovedPath& path : unremoved) {
            log->log(LogLevel::warning, "ui", "overwrite.unremoved", "Suprascriere incompletă", std::nullopt,
                     std::nullopt, LogFields{{"path", path.path}, {"reason", path.reason}});
        }
        return [folder, unremoved = std::move(unremoved)](StartFlow& view) mutable {
            view.refuseIncompleteOverwrite(folder, std::move(unremoved));
        };
    }, emptyingAnswerWithin);
}

void StartFlow::refuseIncompleteOverwrite(const std::string& folder, std::vector<UnremovedPath> unremoved) {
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

void StartFlow::answerSpaceAlert(bool continueAnyway) {
    runner().clearSpaceShortfall();
    // A queued card refused for space kept the queue running only until this answer.
    auto endRefusedQueue = [this] {
        if (!runner().state().isRunning) view_.queueCardNotStarted();
    };
    if (continueAnyway) {
        startTransferThen(state_.lastStartResume, state_.lastStartFolderOverride, true, endRefusedQueue);
    } else {
        endRefusedQueue();
    }
}

void StartFlow::dismissPermissionAlert() { runner().clearPermissionErrorPath(); }

bool StartFlow::startBlocked() {
    // An overwrite that could not empty the folder would meet the same files again: the start
    // stays blocked, as the headline says, until the route or the names change.
    // A source that did not answer is offline, like a destination that did not.
    return view_.prepareBlocksStart() || state_.refusedStart == StartRefusal::overwriteIncomplete || routeOffline();
}

StartFlow::StartButton StartFlow::startButton() {
    const RunnerState& runnerState = runner().state();
    StartButton button;
    const bool preparing = isPreparingStart();
    button.title = L::t(runnerState.isRunning && runnerState.isPaused ? "node.paused"
                        : runnerState.isRunning                       ? "footer.copying"
                        : preparing                                   ? "start.preparing"
                                                                      : "action.startOffload");
    const bool blocked = startBlocked();
    const bool incomplete = state_.sourcePaths.empty() || state_.destinationPaths.empty();
    button.enabled = !runnerState.isRunning && !preparing && !incomplete && !blocked;
    // What blocks the start is named, as the footer names it.
    std::optional<std::string> reason;
    if (blocked) reason = blockedReason(true);
    if (!button.enabled && !runnerState.isRunning) {
        button.why = preparing    ? L::t("start.preparing")
                     : incomplete ? L::t("incidents.incomplete")
                     : reason     ? *reason
                                  : L::t(routeOffline() ? "action.startOffline" : "action.startBlocked");
    }
    button.help = reason ? *reason : L::t(blocked ? "action.startBlocked" : "action.startHelp");
    return button;
}

}  // namespace tallyport::mainwindow
