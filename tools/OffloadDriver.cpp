// tallyport-offload: runs one offload job without a window, for scripts, the benchmarks and the
// end-to-end tests. Whatever the command line leaves out comes from the settings store with the
// window's defaults. It never asks: where the window would show its duplicate-folder dialog, the
// driver resumes (with --resume) or takes a free folder name (without), and never overwrites.
//
// Exit status: 0 success (also with warnings), 2 partial failure, 3 failure (also an internal
// error), 4 cancelled (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2 or SIGALRM), 5 refused to
// start, 64 bad arguments.
//
// When the stored options ask for the card's eject, the driver stays after the job's end until
// the eject has reported back (at most as long as the eject client may take, or until a stop
// signal) and says what came of each card; the exit status is the job's. TP_EJECT_TIMEOUT_S
// shortens the client's time-out (tests hang a stand-in client).
#include "tools/OffloadArguments.h"

#include "Tallyport/core/Error.h"
#include "Tallyport/core/FormatControls.h"
#include "Tallyport/core/IncrementalHasher.h"
#include "Tallyport/core/PathText.h"
#include "Tallyport/engine/job/IncidentBuilder.h"
#include "Tallyport/engine/job/OffloadRunner.h"
#include "Tallyport/engine/job/ProcessEnd.h"
#include "Tallyport/engine/job/StartDisks.h"
#include "Tallyport/engine/job/StoredJobOptions.h"
#include "Tallyport/engine/preparation/ExistingJobFolders.h"
#include "Tallyport/engine/preparation/FreeSpace.h"
#include "Tallyport/engine/preparation/NamingTemplate.h"
#include "Tallyport/engine/preparation/Preflight.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/records/DeliveryReport.h"
#include "Tallyport/records/DiagnosticLog.h"
#include "Tallyport/records/SettingsWriteLog.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/Eject.h"
#include "platform/ExitRelay.h"
#include "platform/Fd.h"
#include "platform/MainExecutor.h"
#include "platform/Process.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tallyport;

constexpr int exitSuccess = 0;
constexpr int exitPartialFailure = 2;
constexpr int exitFailure = 3;
constexpr int exitCancelled = 4;
constexpr int exitRefused = 5;
constexpr int exitUsage = 64;

// The signals that stop a job cleanly: Ctrl-C, a service manager's or kill's terminate, the
// hang-up of a closed terminal or SSH session, and the other signals whose default would end the
// driver on the spot (the terminal's quit key, the user signals, an alarm).
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) sigaddset(&set, signal);
    return set;
}

// An exception no one caught (a thread that could not be started, say): the job cannot go on, and
// the driver ends through endProcess as a failure.
[[noreturn]] void endOnUncaughtException() {
    const std::string what = describeCurrentException();
    std::fprintf(stderr, "tallyport-offload: an exception no one caught ends the job: %s\n", what.c_str());
    StructuredLog::shared().flush();
    LogFile::shared().flush();
    (void)endProcess(exitFailure);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(exitFailure);
}

// Turns a stop signal into a cancel on the main thread. The signals are blocked in every thread
// (the mask is set before any thread exists) and read from a signalfd here, so nothing runs in a
// handler.
class InterruptWatcher {
public:
    explicit InterruptWatcher(std::function<void(int signal)> onInterrupt) : onInterrupt_(std::move(onInterrupt)) {
        const sigset_t set = stopSignals();
        signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC));
        stop_.reset(::eventfd(0, EFD_CLOEXEC));
        if (signals_ && stop_) thread_ = std::thread([this] { watch(); });
    }

    ~InterruptWatcher() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(stop_.get(), &one, sizeof one);
            thread_.join();
        }
    }

    InterruptWatcher(const InterruptWatcher&) = delete;
    InterruptWatcher& operator=(const InterruptWatcher&) = delete;

private:
    void watch() {
        for (;;) {
            pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (fds[0].revents) {
                signalfd_siginfo info{};
                if (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                    onInterrupt_(static_cast<int>(info.ssi_signo));
                }
            }
        }
    }

    std::function<void(int signal)> onInterrupt_;
    platform::UniqueFd signals_;
    platform::UniqueFd stop_;
    std::thread thread_;
};

// Text for the terminal, by the one rule for showing names: a name inside it may hold a control
// character (an escape sequence would act on the operator's terminal), directional formatting (a
// name shown reversed) or a mark that draws nothing ("C00<U+200B>02.MP4" reads as "C0002.MP4"), each
// shown as a visible mark; bytes that are not UTF-8 are shown escaped, one "\xNN" each.
std::string shown(const std::string& text) { return escapedControlCharacters(shownName(text)); }

// Prints the runner's activity lines as they arrive and, on a terminal, one progress line that
// is rewritten in place. Main thread only.
class ConsoleReporter {
public:
    explicit ConsoleReporter(const OffloadRunner& runner) : runner_(runner), progressOnTerminal_(::isatty(STDERR_FILENO)) {}

    void update() {
        const auto& lines = runner_.state().activityLines;
        if (lines != seen_) {
            const std::size_t kept = keptLineCount(lines);
            clearProgress();
            for (std::size_t i = kept; i < lines.size(); ++i) std::printf("%s\n", shown(lines[i]).c_str());
            std::fflush(stdout);
            // Only the new lines are copied; the ones that fell out of the log are dropped.
            seen_.erase(seen_.begin(), seen_.begin() + static_cast<std::ptrdiff_t>(seen_.size() - kept));
            seen_.insert(seen_.end(), lines.begin() + static_cast<std::ptrdiff_t>(kept), lines.end());
        }
        showProgress();
    }

    void clearProgress() {
        if (progressShown_) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
            progressShown_ = false;
        }
    }

private:
    // How many of the lines seen before are still in the log, at its front: the log keeps its
    // newest lines only, so older ones drop out at the front as new ones arrive at the back.
    std::size_t keptLineCount(const std::vector<std::string>& lines) const {
        for (std::size_t dropped = 0; dropped <= seen_.size(); ++dropped) {
            const std::size_t kept = seen_.size() - dropped;
            if (kept <= lines.size() &&
                std::equal(seen_.begin() + static_cast<std::ptrdiff_t>(dropped), seen_.end(), lines.begin())) {
                return kept;
            }
        }
        return 0;
    }

    void showProgress() {
        if (!progressOnTerminal_) return;
        const auto now = std::chrono::steady_clock::now();
        if (progressShown_ && now - lastProgress_ < std::chrono::milliseconds(100)) return;
        lastProgress_ = now;
        const auto& s = runner_.state();
        if (!s.isRunning) return;
        std::string line = s.statusText;
        if (!s.speedText.empty()) line += "  " + s.speedText;
        if (!s.currentFile.empty()) line += "  " + s.currentFile;
        std::fprintf(stderr, "\r\033[K%s", shown(line).c_str());
        std::fflush(stderr);
        progressShown_ = true;
    }

    const OffloadRunner& runner_;
    const bool progressOnTerminal_;
    bool progressShown_ = false;
    std::chrono::steady_clock::time_point lastProgress_{};
    std::vector<std::string> seen_;
};

int exitStatusOf(TransferOutcome outcome) {
    switch (outcome) {
        case TransferOutcome::success:
        case TransferOutcome::successWithWarnings: return exitSuccess;
        case TransferOutcome::partialFailure: return exitPartialFailure;
        case TransferOutcome::failure: return exitFailure;
        case TransferOutcome::cancelled: return exitCancelled;
    }
    return exitFailure;
}

// The driver's own lines speak the job's report language, prefixes and all: a script that asks
// for English reads English throughout. The activity lines it echoes are the job's log, which
// is kept in Romanian.
std::string notStartedLine(const std::string& why, AppLanguage language) {
    return L::t("incident.refused.title", language) + ": " + why;
}

// A finding of the start's checks: its severity, what it means and the path it concerns.
std::string findingLine(const PreflightIssue& issue, AppLanguage language) {
    const char* severity = issue.severity == PreflightIssue::Severity::blocking ? "severity.blocking" : "severity.warning";
    return L::t(severity, language) + ": " + L::t("preflight." + std::string(rawValue(issue.code)), language) + " " +
           issue.path;
}

void reportRefusal(const RunnerState& s, AppLanguage language) {
    std::fprintf(stderr, "%s\n", shown(notStartedLine(statusLineText(s.status, language), language)).c_str());
    // The log's lines of the refusal, but those that only say a finding listed below again.
    std::vector<std::string> findingsInTheLog;
    for (const auto& issue : s.preflightIssues) {
        findingsInTheLog.push_back("Preflight: " +
                                   L::t("preflight." + std::string(rawValue(issue.code)), AppLanguage::ro) + " " +
                                   issue.path);
    }
    for (const auto& line : s.activityLines) {
        if (line.rfind("Preflight: ", 0) != 0 ||
            std::find(findingsInTheLog.begin(), findingsInTheLog.end(), line) != findingsInTheLog.end())
            continue;
        std::fprintf(stderr, "  %s\n", shown(line).c_str());
    }
    for (const auto& issue : s.preflightIssues) std::fprintf(stderr, "  %s\n", shown(findingLine(issue, language)).c_str());
    // What a destination cannot hold, naming the first of them.
    for (const Incident& names : IncidentBuilder::nameRefusals(s.nameRefusals, 20)) {
        std::fprintf(stderr, "  %s (%s)\n  %s\n  %s\n",
                     shown(formatText(L::t(names.titleKey, language), names.titleArgs)).c_str(),
                     shown(names.subject).c_str(),
                     shown(formatText(L::t(names.causeKey, language), names.causeArgs)).c_str(),
                     shown(L::t(names.actionKey.value_or(""), language)).c_str());
    }
    if (s.spaceShortfall) {
        const SpaceShortfall& space = *s.spaceShortfall;
        const SpaceNeed need{space.needed, space.margin};
        std::fprintf(stderr, "  %s\n",
                     shown(formatText(L::t("driver.space", language),
                                      {space.destination, std::to_string(space.needed), std::to_string(space.margin),
                                       std::to_string(need.total()), std::to_string(space.free)}))
                         .c_str());
    }
}

void reportWarnings(const RunnerState& s, AppLanguage language) {
    for (const auto& issue : s.preflightIssues) {
        if (issue.severity != PreflightIssue::Severity::warning) continue;
        std::fprintf(stderr, "%s\n", shown(findingLine(issue, language)).c_str());
    }
    std::fflush(stderr);
}

// The eject client's time-out: the eject's own unless TP_EJECT_TIMEOUT_S names a whole number of
// seconds from 1 to 3600.
std::chrono::milliseconds ejectClientTimeout() {
    const char* text = std::getenv("TP_EJECT_TIMEOUT_S");
    if (!text || !*text) return platform::VolumeEjector::defaultTimeout;
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    if (*end != '\0' || seconds < 1 || seconds > 3600) return platform::VolumeEjector::defaultTimeout;
    return std::chrono::seconds(seconds);
}

// Waits for the eject that the job's end started, if any, at most as long as it may take for
// every source (one card after another) or until `stopWaiting`. Main thread.
void awaitEject(platform::HeadlessMainLoop& loop, const OffloadRunner& runner, std::size_t sources,
                const bool& stopWaiting) {
    if (runner.ejectsOutstanding() == 0) return;
    const auto bound = platform::VolumeEjector("udisksctl", runner.ejectTimeout()).longestEject() *
                       static_cast<long>(std::max<std::size_t>(sources, 1));
    loop.runUntilTold([&] { return runner.ejectsOutstanding() == 0 || stopWaiting; }, bound);
}

// What came of each card the user asked to eject, a line each, after the job's result: ejected,
// why not, or that the eject has not reported back.
void reportEject(const OffloadRunner& runner, AppLanguage language) {
    const auto& s = runner.state();
    for (const auto& card : s.ejectedCards) {
        std::printf("%s\n", shown(formatText(L::t("eject.ejected", language), {card})).c_str());
    }
    for (const auto& card : s.status.notEjected) {
        const std::string reason = card.key.empty() ? card.text : formatText(L::t(card.key, language), card.arguments);
        std::printf("%s\n", shown(formatText(L::t("eject.notEjectedStatus", language), {reason})).c_str());
    }
    if (runner.ejectsOutstanding() > 0) std::printf("%s\n", L::t("eject.unconfirmed", language).c_str());
}

void flushLogs() {
    StructuredLog::shared().flush();
    LogFile::shared().flush();
}

int runJob(const OffloadOptions& o) {
    logSettingsWriteFailures();
    auto loop = std::make_shared<platform::HeadlessMainLoop>();
    platform::MainExecutor::install(loop);

    // The stored options, as the window would start the job, with what the command line says.
    JobRequest request = jobRequestFromStoredOptions();
    applyOffloadOptions(o, request);
    const AppLanguage language = request.reportLanguage.value_or(L::current());

    const NamingTemplate::Context naming{request.meta.project,
                                         request.meta.card,
                                         request.meta.camera,
                                         request.meta.operatorName,
                                         std::chrono::system_clock::now(),
                                         L::t("meta.project"),
                                         L::t("meta.card")};

    auto runner = OffloadRunner::create(*loop);
    // Tests that hold a disk shorten how long its silence is borne ("WHILE_RUNNING,AFTER_CANCEL",
    // in milliseconds), so that a table of held calls runs in seconds.
    if (const char* silence = std::getenv("TALLYPORT_TEST_SILENCE_MS")) {
        const std::string text = silence;
        const auto comma = text.find(',');
        try {
            if (comma != std::string::npos)
                runner->setDestinationSilence(std::chrono::milliseconds(std::stoll(text.substr(0, comma))),
                                              std::chrono::milliseconds(std::stoll(text.substr(comma + 1))));
        } catch (const std::exception&) {
            // Not two numbers: the bounds stay as they are.
        }
    }
    runner->setEjectTimeout(ejectClientTimeout());
    ConsoleReporter console(*runner);
    runner->addObserver([&console] { console.update(); });
    // A stop signal ends the driver at any point of the start too: the claim of a folder asks
    // for it between names, a look at a disk that does not answer is given up after the short
    // bound, a start being prepared is abandoned, a running job is cancelled. Shared with work
    // of a disk, which may be left behind and outlive the driver's frame.
    auto stopSignal = std::make_shared<std::atomic<int>>(0);
    std::weak_ptr<OffloadRunner> weak = runner;
    bool stopWaiting = false;  // a stop signal came after the job's end
    // When the first stop signal came, as the steady clock counts (0: none yet).
    auto stopTime = std::make_shared<std::atomic<Disk::Clock::rep>>(0);
    InterruptWatcher interrupts([loop, weak, &console, stopSignal, stopTime, &stopWaiting, language](int signal) {
        Disk::Clock::rep none = 0;
        stopTime->compare_exchange_strong(none, Disk::Clock::now().time_since_epoch().count());
        stopSignal->store(signal);
        // The start's watchdog reads the stop as an abandon: it looks again at once.
        tokenChanges().wakeAll();
        loop->post([weak, signal, &console, &stopWaiting, language] {
            auto r = weak.lock();
            if (!r || !r->state().isRunning) {
                if (r && r->state().isPreparing) r->cancel();
                stopWaiting = true;
                return;
            }
            r->cancel();
            console.clearProgress();
            const char* name = ::sigabbrev_np(signal);
            std::fprintf(stderr, "%s\n",
                         formatText(L::t("driver.cancelRequested", language), {std::string("SIG") + (name ? name : "?")})
                             .c_str());
            std::fflush(stderr);
        });
    });
    const std::function<bool()> stopped = [stopSignal] { return stopSignal->load() != 0; };
    const auto stoppedAt = [stopTime]() -> std::optional<Disk::Clock::time_point> {
        const auto at = stopTime->load();
        if (at == 0) return std::nullopt;
        return Disk::Clock::time_point(Disk::Clock::duration(at));
    };
    // What the driver looks at on the disks itself before the start (the preflight, the search
    // for an earlier job folder, the folder it claims and takes back) is work of their watches,
    // as the start's own looks are: a disk silent for the bound ends the driver refused, or
    // cancelled after a stop signal, and never holds it.
    const StartDisks disks(request.sources, request.destinations, runner->silenceWhileRunning(),
                           runner->silenceAfterCancel(), stoppedAt);

    // A folder this driver claimed (made empty) is removed again when the job does not start; on
    // a destination that stopped answering, by that disk once its calls left behind have returned.
    std::optional<std::string> claimed;
    auto releaseClaim = [&] {
        if (claimed)
            for (std::size_t i = 0; i < request.destinations.size(); ++i)
                StartDisks::runOnce(disks.destination(i), [folder = jobFolderPath(request.destinations[i], *claimed)] {
                    ::rmdir(folder.c_str());
                });
        claimed.reset();
    };
    auto endBeforeTheJob = [&](int status) {
        loop->drain();
        console.clearProgress();
        flushLogs();
        return status;
    };
    auto reportStopped = [&] {
        releaseClaim();
        // The start abandoned lets its holds go on the disks that answer before this says so;
        // a release a disk keeps longer than the bound after a cancel is left to end alone.
        (void)runner->awaitStartsLetGo(runner->silenceAfterCancel() + std::chrono::seconds(1));
        const char* name = ::sigabbrev_np(stopSignal->load());
        std::fprintf(stderr, "%s\n",
                     formatText(L::t("driver.cancelledBeforeStart", language), {std::string("SIG") + (name ? name : "?")})
                         .c_str());
        return endBeforeTheJob(exitCancelled);
    };
    // The reports' fonts are looked up while the start lists the card and looks at the disks, so
    // that the job's rows are laid out for its PDFs from its first copy (on a deep tree, laying
    // them out takes longer than copying them).
    std::jthread reportFonts;
    // The start, prepared on a thread of its own so that a stop signal is answered meanwhile.
    auto startJob = [&] {
        if (stopped()) return;
        if (!reportFonts.joinable()) reportFonts = std::jthread([] { prepareReportTextSetting(); });
        runner->startInBackground(request);
        loop->runUntilTold([&runner] { return !runner->state().isPreparing; });
    };

    // A disk silent while the driver looked at it: refused naming it, or cancelled after a stop.
    auto reportSilent = [&](const StartDisks::StartDisk& disk) {
        if (stopped()) return reportStopped();
        releaseClaim();
        std::fprintf(stderr, "%s\n  %s\n",
                     shown(notStartedLine(L::t("preflight.blockedStatus", language), language)).c_str(),
                     shown(StartDisks::refusalLine(disk)).c_str());
        return endBeforeTheJob(exitRefused);
    };

    // Destinations that are one place (a bind mount, a link, a second path) would each find the
    // folder made through the other taken, name after name: the start's own checks refuse them
    // before any folder is claimed.
    auto preflight = std::make_shared<std::vector<PreflightIssue>>();
    if (!StartDisks::runCallByCall(disks.spanning(),
                                   [preflight, sources = request.sources, destinations = request.destinations] {
                                       *preflight = Preflight::check(sources, destinations);
                                   }))
        return reportSilent(disks.spanning());
    const bool passesPreflight = !Preflight::hasBlocking(*preflight);
    std::optional<FolderClaim> failedClaim;
    const StartDisks::StartDisk* silentClaim = nullptr;
    auto claimNewFolder = [&] {
        const std::string base =
            o.folderName ? *o.folderName : NamingTemplate::expand(request.folderTemplate, naming, true);
        // Each destination's calls are work of its own disk: one that stops answering fails the
        // claim, and what was made on the others is taken back there and then.
        FolderClaim claim = claimFreeFolderName(base, request.destinations, stopped,
                                                [&disks](std::size_t i, std::function<void()> work) {
                                                    return Disk::runWatched(disks.destination(i).watch,
                                                                                        std::move(work));
                                                });
        if (claim.failure == FolderClaim::Failure::silent) {
            silentClaim = &disks.destination(claim.silentDestination);
            return false;
        }
        if (claim.failure != FolderClaim::Failure::none) {
            failedClaim = std::move(claim);
            return false;
        }
        claimed = claim.name;
        request.folderNameOverride = claimed;
        return true;
    };
    auto reportFailedClaim = [&] {
        if (silentClaim) return reportSilent(*silentClaim);
        const FolderClaim& claim = *failedClaim;
        if (claim.failure == FolderClaim::Failure::stopped) return reportStopped();
        const std::string why =
            claim.failure == FolderClaim::Failure::sameFolder
                ? formatText(L::t("driver.oneFolder", language), {claim.destination, claim.sameAs})
                : formatText(L::t("driver.noFreeName", language), {claim.name, std::to_string(maxClaimedNames - 1)});
        std::fprintf(stderr, "%s\n", shown(notStartedLine(why, language)).c_str());
        return endBeforeTheJob(exitRefused);
    };

    bool searched = false;
    if (request.resume) {
        request.folderNameOverride = o.folderName;
        if (!o.folderName) {
            // Each destination is searched by its own disk, call by call; the latest name wins.
            std::optional<std::string> latest;
            for (std::size_t i = 0; i < request.destinations.size(); ++i) {
                auto earlier = std::make_shared<std::optional<std::string>>();
                if (!StartDisks::runCallByCall(disks.destination(i), [earlier, folderTemplate = request.folderTemplate,
                                                                      naming, destination = request.destinations[i]] {
                        *earlier = findEarlierJobFolder(folderTemplate, naming, {destination});
                    }))
                    return reportSilent(disks.destination(i));
                if (*earlier && (!latest || *latest < **earlier)) latest = *earlier;
            }
            request.folderNameOverride = latest;
            searched = request.folderNameOverride.has_value();
            request.folderFoundBySearch = searched;
            if (!searched && passesPreflight && !claimNewFolder()) return reportFailedClaim();
        }
    } else if (passesPreflight && !claimNewFolder()) {
        // The window's "new folder" answer: a job folder that already exists is left alone.
        return reportFailedClaim();
    }

    startJob();
    // The folder the search found holds the job of other sources (a reused card name), or copies
    // under these sources' paths that no checkpoint ties to them: those copies are never
    // replaced; this job takes a new folder instead.
    if (searched && !stopped() && runner->state().startRefusal == StartRefusal::anotherSourcesFolder) {
        loop->drain();
        console.clearProgress();
        std::fprintf(stderr, "%s\n",
                     shown(formatText(L::t("driver.anotherSourcesFolder", language), {*request.folderNameOverride}))
                         .c_str());
        request.folderFoundBySearch = false;
        if (!claimNewFolder()) return reportFailedClaim();
        startJob();
    }
    if (!runner->state().isRunning) {
        if (stopped()) return reportStopped();
        releaseClaim();
        loop->drain();
        console.clearProgress();
        reportRefusal(runner->state(), language);
        flushLogs();
        return exitRefused;
    }
    // What the start found and let pass is said before the job's own lines.
    reportWarnings(runner->state(), language);
    loop->runUntilTold([&runner] {
        const auto& s = runner->state();
        return !s.isRunning && s.phase == TransferPhase::finished;
    });
    // The card's eject goes on after the job's end, on a thread of the runner's: the driver stays
    // for it, and its outcome follows the job's result.
    awaitEject(*loop, *runner, request.sources.size(), stopWaiting);
    loop->drain();
    console.clearProgress();

    const auto& s = runner->state();
    // The job's result alone: what came of the card is said on lines of its own.
    RunnerStatus summary = s.status;
    summary.notEjected.clear();
    std::printf("%s\n", shown(statusLineText(summary, language)).c_str());
    // Each destination's result in the words its documents use. A destination whose disk stopped
    // answering says so, and one that lacks a document names it.
    const auto joined = [](const std::vector<std::string>& names) {
        std::string text;
        for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
        return text;
    };
    for (const auto& result : s.lastResults) {
        const std::string outcome = L::t(result.labelKey(), language);
        const std::string counts = formatText(
            L::t("destOutcome.counts", language),
            {std::to_string(result.okCount), std::to_string(result.skipCount), std::to_string(result.failCount)});
        std::string documents;
        if (!result.missingDocuments.empty())
            documents += " — " + formatText(L::t("destOutcome.missing", language), {joined(result.missingDocuments)});
        if (!result.incompleteDocuments.empty()) {
            documents += (documents.empty() ? " — " : "; ") +
                         formatText(L::t("destOutcome.incomplete", language), {joined(result.incompleteDocuments)});
        }
        std::printf("  %s: %s (%s)%s\n", shown(result.targetFolder.value_or(result.destRoot)).c_str(),
                    shown(outcome).c_str(), shown(counts).c_str(), shown(documents).c_str());
    }
    reportEject(*runner, language);
    std::fflush(stdout);
    flushLogs();
    return exitStatusOf(s.lastOutcome.value_or(TransferOutcome::failure));
}

}  // namespace

int main(int argc, char** argv) {
    const sigset_t stop = stopSignals();
    // The caller gets the job's status once it is said, whatever a disk keeps this process in.
    platform::runBehindExitRelay(stop);
    // Before any file is open: no child of ours ever holds one.
    platform::startChildSpawner();
    // Before any thread exists, so that every thread inherits the blocked signal and only the
    // watcher's signalfd receives it.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // Output closed early (`| head -1`) must not end the offload: a write then just fails.
    ::signal(SIGPIPE, SIG_IGN);
    std::set_terminate(endOnUncaughtException);
    keepDigestsThroughExit();

    std::string error;
    const auto options = parseOffloadArguments(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "tallyport-offload: %s\n%s", shown(error).c_str(), offloadUsageText);
        return exitUsage;
    }
    if (options->help) {
        std::fputs(offloadUsageText, stdout);
        return exitSuccess;
    }
    // Work left behind on a disk given up, whose call that disk answers just now, still removes
    // what that call made (a temporary, a folder) unless the exit cuts it short.
    return endProcess(runJob(*options));
}
