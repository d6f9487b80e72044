#pragma once

#include "Tallyport/disk/Disk.h"
#include "Tallyport/mainwindow/content/ContentPart.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallyport::mainwindow {

// The start of a job: the start button, the search for an earlier job folder and the
// duplicate-folder dialog, the overwrite, the space and permission alerts, and the steps a start
// takes off the window's thread before the runner decides.
class StartFlow : public ContentPart {
public:
    explicit StartFlow(ContentView& view);

    // How long a step of a start may take before the start is refused as not answering: the
    // search lists each destination once; counting and emptying a folder of many files take longer.
    static constexpr std::chrono::seconds searchAnswerWithin{15};
    static constexpr std::chrono::minutes countAnswerWithin{5};
    static constexpr std::chrono::hours emptyingAnswerWithin{24};

    // The production details every job is given: the project and card fields and the stored ones.
    ProductionMeta currentMeta() const;
    // The folder the next start will use as far as the header can tell: while a job runs, the
    // folder it writes; else the earlier job folder found, else the template expanded now.
    std::string previewFolderName() const;
    // The start button: searches afresh for the job folder; when it holds files, asks through the
    // duplicate-folder dialog (showDuplicateDialog, duplicateFolderName), else starts the job.
    // Whatever reads a disk on the way (the search, the runner's checks) runs off the window's
    // thread while the window shows the start as preparing; what it finds is acted on only while
    // the sources, destinations and names are still those it was made for, else the start is
    // refused (routeChanged) with nothing written.
    void attemptStart();
    // Every start of this window goes through here: the stored options read now, the sources,
    // destinations and production details of the window, and the three arguments. The runner
    // prepares it in the background; its outcome lands when the runner has decided.
    void startTransfer(bool resume, const std::optional<std::string>& folderNameOverride, bool ignoreSpaceWarning);
    // Whether a start is being prepared, by the window or by its runner: Start cannot be pressed
    // and Cancel abandons it.
    bool isPreparingStart();
    // Abandons the start being prepared: nothing is started, and whatever it held is let go. A
    // queue run stops with it.
    void cancelStart();
    // The dialog offers to resume only into a folder whose checkpoints record this job's
    // sources; a resume answer that was not offered does nothing. The overwrite answer only asks
    // again (overwriteQuestion), after counting the files off the window's thread; confirming
    // that empties the folder off the window's thread and starts, or, when anything could not be
    // removed, refuses the start (overwriteIncomplete, unremovedPaths).
    enum class DuplicateAnswer { resume, newFolder, overwrite, cancel };
    void answerDuplicateDialog(DuplicateAnswer answer);
    void answerOverwriteQuestion(bool overwrite);
    // The space alert closed: "Continue anyway" starts again without the space check.
    void answerSpaceAlert(bool continueAnyway);
    void dismissPermissionAlert();

    // The start button's title, whether it can be pressed, and its help text.
    struct StartButton {
        std::string title;
        bool enabled = false;
        std::string help;
        // Why it is disabled, as a refused shortcut tells it; empty while it is enabled or a job runs.
        std::string why;
    };
    StartButton startButton();
    // Whether an endpoint of the route reads offline on the screen shown now.
    bool routeOffline();
    // Whether something about the route keeps Start disabled (an incident that blocks it, an
    // overwrite that could not empty the folder, a drive shown offline).
    bool startBlocked();
    // Why no start is offered over the route now, as a sentence in the interface language: the
    // first incident that blocks it, else the first drive shown offline; none while nothing
    // does. With `sourcesToo` false, only what concerns the destinations counts (a queue brings
    // its own card). Asked whether a start would be offered, not while one runs or is prepared.
    std::optional<std::string> blockedReason(bool sourcesToo);

private:
    friend class ContentView;
    friend class CardQueue;

    std::weak_ptr<StartFlow> weak_from_this() { return weakPart(this); }
    // What a start is made for: it is stale once any of these changed.
    struct StartRoute {
        std::vector<std::string> sources;
        std::vector<std::string> destinations;
        std::string projectName;
        std::string cardName;
        bool operator==(const StartRoute&) const = default;
    };
    StartRoute startRoute() const;
    // One step of a start: `work` runs on a thread of its own, reading nothing of the window,
    // and returns what to do with its finding on the main thread; that is done unless the start
    // was cancelled or replaced meanwhile, or its route changed (then the start is refused). Work
    // whose calls have waited unanswered for `limit` refuses the start as a destination not
    // answering; work that keeps answering is waited for.
    using StartStep = std::function<std::function<void(StartFlow&)>()>;
    void runStartStep(StartStep work, std::chrono::milliseconds limit);
    // startTransfer, with what to do once the runner has decided (started, refused or abandoned).
    void startTransferThen(bool resume, const std::optional<std::string>& folderNameOverride, bool ignoreSpaceWarning,
                           std::function<void()> afterDecision);
    // An overwrite that left paths behind: said in the activity log and the incident column.
    void refuseIncompleteOverwrite(const std::string& folder, std::vector<UnremovedPath> unremoved);

    // The start steps of the window: a result whose number is not the last one given is dropped.
    std::uint64_t startGeneration_ = 0;
    // The steps' calls reach every destination of the route at once: they are counted as calls of
    // this disk of the start's own.
    const std::shared_ptr<Disk> stepDisk_ = std::make_shared<Disk>();
    // What the window does once its runner has decided the start it is preparing.
    std::function<void()> afterStart_;
};

}  // namespace tallyport::mainwindow
