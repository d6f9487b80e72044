// The incidents before a job and the incident column of each stage, without a widget: the
// builder's input filled from a window's state, the window's cached list through the real
// builder with its earlier-job-folder search on a real disk, and the column's headline, status,
// checks and footnote by stage.
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/mainwindow/ContentView.h"
#include "Tallyport/mainwindow/IncidentColumn.h"
#include "Tallyport/engine/settings/StoredOptions.h"
#include "platform/MainExecutor.h"
#include "platform/Settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tallyport;
using namespace tallyport::mainwindow;

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Shortfalls = std::vector<std::pair<std::string, std::int64_t>>;
using Paths = std::vector<std::string>;

// The kind is the same for each caller, so in the cases below confidence alone decides: a path
// known by fallback is listed as an unknown device, a path known as likely is not.
MediaClass media(MediaClass::Confidence confidence) {
    MediaClass m;
    m.kind = DeviceKind::externalDevice;
    m.confidence = confidence;
    return m;
}

CameraCardInfo card(std::vector<std::string> warnings) {
    CameraCardInfo info;
    info.cardType = "Sony XAVC";
    info.warnings = std::move(warnings);
    return info;
}

// Each row starts from a default WindowState and sets only what its rule needs, then all six
// fields of the input are compared. A field the row says nothing about must therefore come out
// empty, which catches a rule that leaks into another field.
TEST(PrepareInput, IsFilledFieldByFieldFromTheWindowsState) {
    using Code = PreflightIssue::Code;
    using Severity = PreflightIssue::Severity;
    // These three findings are captured by reference in the rows and appear again in the expected
    // lists, so what goes in and what is expected cannot drift apart.
    const PreflightIssue missing{Code::destinationMissing, Severity::blocking, "/media/gone"};
    const PreflightIssue sameVolume{Code::sameVolumeAsSource, Severity::warning, "/media/RAID"};
    const PreflightIssue collision{Code::sourceNameCollision, Severity::blocking, "CLIP/A001.MXF"};

    struct Case {
        const char* name;
        std::function<void(WindowState&)> state;
        // Handed to buildPrepareInput as the answer of the earlier-folder search, so this test
        // touches no disk. It differs from resume below only where the route has no destination.
        std::optional<std::string> earlierFolder;
        std::vector<PreflightIssue> issues;
        Pairs cardWarnings;
        Shortfalls shortfalls;
        Paths unknown;
        std::optional<std::string> resume;
    };
    const std::vector<Case> cases = {
        {"the size not yet known gives no space shortfall, however small the destinations",
         [](WindowState& s) {
             // One byte free would fall short of any real need, but sourceBytes is left unset, and
             // without a size there is no need to compare with.
             s.sourcePaths = {"/media/A001"};
             s.destinationPaths = {"/media/RAID"};
             s.capacities["/media/RAID"] = {1000, 1};
         },
         std::nullopt, {}, {}, {}, {}, std::nullopt},
        {"free bytes equal to the need (sizes rounded, margin on top) are enough; one byte fewer falls short by "
         "one; unknown capacity adds nothing",
         [](WindowState& s) {
             s.sourcePaths = {"/media/A001"};
             // Shortfalls come out in this order, so the short destination is expected before the
             // one with clusters. The unknown one has no entry in capacities and is passed over
             // rather than taken as full.
             s.destinationPaths = {"/media/exact", "/media/unknown", "/media/short", "/media/clusters"};
             s.sourceBytes = 500;
             // The two sizes add up to sourceBytes. Without a cluster size the need is 500 plus
             // the margin of 104,857,600, that is 104,858,100: the exact destination has just
             // that, the short one has 104,858,099 and lacks 1.
             s.sourceFileSizes = {200, 300};
             s.capacities["/media/exact"] = {1'000'000'000, 500 + 104'857'600};
             s.capacities["/media/short"] = {1'000'000'000, 499 + 104'857'600};
             // Two files of one 4 KiB cluster each.
             s.capacities["/media/clusters"] = {1'000'000'000, 8191 + 104'857'600, 4096};
         },
         std::nullopt, {}, {}, Shortfalls{{"/media/short", 1}, {"/media/clusters", 1}}, {}, std::nullopt},
        {"a path among both sources and destinations known only by the fallback rule is listed twice",
         [&](WindowState& s) {
             // Sources are walked first, then destinations, with no removal of duplicates: both
             // from the sources, then RAID and both from the destinations. The unclassified path
             // has no entry in mediaByPath and is not listed, as a missing entry is not the same
             // as a fallback one.
             s.sourcePaths = {"/media/both", "/media/likely", "/media/unclassified"};
             s.destinationPaths = {"/media/RAID", "/media/both"};
             s.mediaByPath["/media/both"] = media(MediaClass::Confidence::fallback);
             s.mediaByPath["/media/RAID"] = media(MediaClass::Confidence::fallback);
             s.mediaByPath["/media/likely"] = media(MediaClass::Confidence::likely);
         },
         std::nullopt, {}, {}, {}, Paths{"/media/both", "/media/RAID", "/media/both"}, std::nullopt},
        {"card warnings follow the sources' order, then each card's own order",
         [](WindowState& s) {
             // Z stands before A on purpose: a walk over sorted keys of cardInfoBySource would
             // give A first. The entry for the removed card, which is in no source path, must add
             // nothing.
             s.sourcePaths = {"/media/Z", "/media/nocard", "/media/A"};
             s.destinationPaths = {"/media/RAID"};
             s.cardInfoBySource["/media/A"] = card({"empty"});
             s.cardInfoBySource["/media/Z"] = card({"zero-byte", "large"});
             s.cardInfoBySource["/media/removed"] = card({"not a source any more"});
         },
         std::nullopt, {}, Pairs{{"/media/Z", "zero-byte"}, {"/media/Z", "large"}, {"/media/A", "empty"}}, {}, {},
         std::nullopt},
        {"the preparation's findings, then the collisions; the earlier folder is the resume folder",
         [&](WindowState& s) {
             s.sourcePaths = {"/media/A001"};
             s.destinationPaths = {"/media/RAID"};
             // Both lists are filled so that their order in the result can be seen: the collision
             // comes last although it blocks and sameVolume only warns. Sorting by severity is not
             // done at this step.
             s.preflightIssues = {missing, sameVolume};
             s.collisionIssues = {collision};
         },
         "2026-12-01_Film_A001", {missing, sameVolume, collision}, {}, {}, {}, "2026-12-01_Film_A001"},
        {"no destinations: neither a resume folder nor a space shortfall",
         [](WindowState& s) {
             // The source itself has 10 bytes free for a need of 500, which must not count, since
             // space is asked of destinations only. The earlier folder is given too, and is
             // dropped because there is no destination to resume into.
             s.sourcePaths = {"/media/A001"};
             s.sourceBytes = 500;
             s.capacities["/media/A001"] = {1000, 10};
         },
         "2026-12-01_Film_A001", {}, {}, {}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WindowState state;
        c.state(state);
        const IncidentBuilder::PrepareInput input =
            buildPrepareInput(state, VerificationDepth::readBack, c.earlierFolder);
        EXPECT_EQ(input.issues, c.issues);
        EXPECT_EQ(input.cardWarnings, c.cardWarnings);
        EXPECT_EQ(input.spaceShortfalls, c.shortfalls);
        EXPECT_EQ(input.depth, VerificationDepth::readBack);
        EXPECT_EQ(input.unknownDevices, c.unknown);
        EXPECT_EQ(input.resumeFolder, c.resume);
    }
}

// Runs a real ContentView on folders in a temporary directory, with its own settings, job options
// and main loop. The list of volumes is empty and the hooks are cleared, so the incidents come
// from the state a test sets, the job options and the folders it makes.
class WindowIncidentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(source);
        fs::create_directories(raid);
        view = ContentView::create(ContentView::Services{settings, job, language, loop,
                                                         [](std::stop_token) { return std::vector<VolumeInfo>{}; }});
        // Nothing but what the test sets: no preparation check of the real disk replaces it.
        view->setHooks({});
        // Project and card name are what the earlier-folder search goes by here: the tests make
        // folders named with a date, then Film_A001, and expect them to be found.
        view->update([&](WindowState& s) {
            s.projectName = "Film";
            s.cardName = "A001";
            s.sourcePaths = {source.string()};
            s.destinationPaths = {raid.string()};
        });
    }

    // The order of these members matters. The paths and the settings file are built from dir, job
    // is built from settings, and view comes last so that the fixture lets go of it before the
    // loop, settings and language it was created with are destroyed.
    testsupport::TempDir dir;
    fs::path source = dir / "A001";
    fs::path raid = dir / "RAID";
    platform::HeadlessMainLoop loop;
    platform::Settings settings{dir / "settings.json"};
    JobSettings job{settings};
    LanguageStore language{AppLanguage::ro};
    std::shared_ptr<ContentView> view;

    // The earlier-folder search runs off the window's thread: its answer is in once the view's
    // background work has ended and what it posted back has run.
    void awaitSearch() {
        // The background work has to end before the loop is drained, or its answer would be posted
        // after the drain and stay unread. The pair is repeated because what the drain runs may
        // start further work.
        for (int round = 0; round < 3; ++round) {
            view->finishBackgroundWork();
            loop.drain();
        }
    }
};

// Keeps the order of the list, so comparing ids checks the sorting as well as which incidents are
// there.
std::vector<std::string> ids(const std::vector<Incident>& incidents) {
    std::vector<std::string> out;
    for (const Incident& incident : incidents) out.push_back(incident.id);
    return out;
}

TEST_F(WindowIncidentsTest, TheRealBuilderSortsThemAndOnlyTheBlockingOnesBlockTheStart) {
    // An earlier folder of the same job that holds only the job's bookkeeping: a start would
    // resume into it, so it is told about.
    const fs::path earlier = raid / "2026-12-01_Film_A001";
    fs::create_directories(earlier);
    std::ofstream(earlier / "offload_checkpoint.json") << "{}";
    std::ofstream(earlier / "offload_report_A001.csv") << "x";
    const std::string gone = (dir / "gone").string();
    view->update([&](WindowState& s) {
        s.destinationPaths.push_back(gone);
        // The warning is put before the blocking finding, the reverse of what is expected below,
        // so the test fails if the builder merely keeps the order it was given.
        s.preflightIssues = {{PreflightIssue::Code::sameVolumeAsSource, PreflightIssue::Severity::warning, raid.string()},
                             {PreflightIssue::Code::destinationMissing, PreflightIssue::Severity::blocking, gone}};
        s.cardInfoBySource[source.string()] = card({"Cardul e gol"});
        s.mediaByPath[source.string()] = media(MediaClass::Confidence::fallback);
        s.sourceBytes = 100;
        // With 40 bytes free for 100 to copy, RAID falls short. The destination that is gone has
        // no capacity entry, so it gives a missing-destination incident but no space incident.
        s.capacities[raid.string()] = {1000, 40};
    });
    job.setVerificationModel(VerificationModel::sizeOnly);
    // Without this wait the resume incident could still be absent when the list is read, as it
    // depends on the search that runs in the background.
    awaitSearch();

    // Refers to the list the view keeps, not to a copy. It is read only up to the next update of
    // the state; after that the test asks the view again.
    const std::vector<Incident>& incidents = view->prepareIncidents();
    EXPECT_EQ(ids(incidents), (std::vector<std::string>{"pf-destinationMissing|" + gone,
                                                        "pf-sameVolumeAsSource|" + raid.string(), "card-0",
                                                        "space-" + raid.string(), "depth",
                                                        "unknown-" + source.string(), "resume"}));
    // Checks both directions at once: the missing destination must block, and none of the other
    // six may, the lack of space included.
    for (const Incident& incident : incidents) {
        EXPECT_EQ(incident.blocksStart, incident.id == "pf-destinationMissing|" + gone) << incident.id;
    }
    ASSERT_EQ(incidents.back().causeArgs, std::vector<std::string>{"2026-12-01_Film_A001"});
    EXPECT_TRUE(view->prepareBlocksStart());
    // The header's start button: disabled, and its help says why.
    ASSERT_FALSE(view->state().sourcePaths.empty());
    EXPECT_FALSE(view->startButton().enabled);
    // It names the finding that blocks the start.
    const std::string blockedBy = L::t("action.startBlockedBy");
    // Only the text before the placeholder is compared, so the name of the incident that fills it
    // is not checked here.
    EXPECT_EQ(view->startButton().help.substr(0, blockedBy.find("%@")), blockedBy.substr(0, blockedBy.find("%@")));

    // Without the blocking finding, warnings and information do not block.
    view->update([&](WindowState& s) { s.preflightIssues.pop_back(); });
    // The pop_back above removed the blocking finding, which was the second of the two. The
    // warnings left behind keep the list filled while the button opens.
    EXPECT_FALSE(view->prepareIncidents().empty());
    EXPECT_FALSE(view->prepareBlocksStart());
    EXPECT_TRUE(view->startButton().enabled);
    EXPECT_EQ(view->startButton().help, L::t("action.startHelp"));

    // The help speaks of the incidents only: no sources disables the button but blocks nothing.
    view->update([&](WindowState& s) { s.sourcePaths.clear(); });
    EXPECT_FALSE(view->startButton().enabled);
    EXPECT_EQ(view->startButton().help, L::t("action.startHelp"));
}

TEST_F(WindowIncidentsTest, TheListIsKeptUntilAChangeOrATickAndAReadListsNoFolder) {
    // The starting point has to be an empty list: the default job options raise no incident, and
    // no earlier folder exists yet.
    EXPECT_TRUE(view->prepareIncidents().empty());
    // A folder made by someone else is not looked for when the list is read again ...
    fs::create_directories(raid / "2026-12-02_Film_A001");
    const std::vector<Incident>* first = &view->prepareIncidents();
    EXPECT_TRUE(view->prepareIncidents().empty());
    // The same address shows that reads hand back the view's own list. It is the empty list on the
    // line above that shows the new folder was not picked up.
    EXPECT_EQ(&view->prepareIncidents(), first);
    // ... but it shows from the next tick on.
    view->handleRefreshTick();
    // The tick only sets the search going; the folder appears once the answer has come back
    // through the loop.
    awaitSearch();
    ASSERT_EQ(ids(view->prepareIncidents()), std::vector<std::string>{"resume"});
    EXPECT_EQ(view->prepareIncidents().front().causeArgs, std::vector<std::string>{"2026-12-02_Film_A001"});

    // A change of the route is answered at once: without destinations there is nothing to resume.
    view->update([](WindowState& s) { s.destinationPaths.clear(); });
    // There is no awaitSearch before this read, on purpose: the resume incident must go with the
    // destinations, without waiting for a new search.
    EXPECT_TRUE(view->prepareIncidents().empty());
    // A change of the shared job options too.
    job.setVerificationModel(VerificationModel::sizeOnly);
    // The job options live outside the window's state, so this shows that a change to them renews
    // the list without a call to update.
    EXPECT_EQ(ids(view->prepareIncidents()), std::vector<std::string>{"depth"});
}

// Severity and blocking are set apart, because a grave incident need not block the start, as the
// refused one below shows. The text keys are the same for all, since the column is checked by id,
// headline and status.
Incident incident(std::string id, Incident::Severity severity, bool blocks = false) {
    Incident i;
    i.id = std::move(id);
    i.severity = severity;
    i.titleKey = "incident.card.title";
    i.causeKey = "incident.card.cause";
    i.blocksStart = blocks;
    return i;
}

// Each row gives buildIncidentColumn a stage, a route, a runner state and prepared incidents, and
// checks the whole column. The expected headlines are written out in English, so the shared
// language is set first.
TEST(IncidentColumn, SaysWhatEachStageNeedsToSay) {
    LanguageStore::shared().setLang(AppLanguage::en);
    const Incident blocking = incident("pf-destinationMissing|/gone", Incident::Severity::blocking, true);
    const Incident warning = incident("card-0", Incident::Severity::warning);
    const Incident warning2 = incident("depth", Incident::Severity::warning);
    const Incident info = incident("resume", Incident::Severity::info);
    // Checks and figures are passed in every row, and the stage decides which is shown: a complete
    // route being prepared lists the checks, a result lists the figures, and an incomplete route
    // or a transfer lists neither.
    const std::vector<std::string> checks = {"No overlap"};
    const std::vector<std::string> figures = {"12 files"};
    const std::string note = L::t("incidents.warningsDontBlock");
    const std::string transferNote = L::t("incidents.transferNote");

    RunnerState live;
    DestinationLiveState lost;
    lost.destRoot = "/media/RAID";
    lost.available = false;
    DestinationLiveState writing;
    writing.destRoot = "/media/B";
    writing.filesConfirmed = 3;
    // Only the lost destination should give an incident; the one still writing stands beside it to
    // show that a healthy destination adds none.
    live.destinationStates = {lost, writing};
    RunnerState ended;
    ended.jobID = "JOB-42";
    DestinationResult copied;
    copied.destRoot = "/media/RAID";
    copied.okCount = 10;
    ended.lastResults = {copied};
    // Copied once the job ID and results are in place, so the two ended states differ in the
    // outcome alone. The one without an outcome must read as a failure, even with 10 files copied
    // and none failed.
    RunnerState succeeded = ended;
    succeeded.lastOutcome = TransferOutcome::success;
    // A refused start is grave, yet the start may be tried again: it does not block.
    const Incident refused = incident("refused", Incident::Severity::blocking, false);
    RunnerState silent;
    DestinationLiveState waiting;
    waiting.destRoot = "/media/SLOW";
    waiting.givenUpInSeconds = 52;
    silent.destinationStates = {waiting, writing};
    RunnerState silentAndLost = silent;
    // The lost destination is added last yet expected first: the graver incident leads, then the
    // card that is not answering, then the destination that is not answering.
    silentAndLost.destinationStates.push_back(lost);
    silentAndLost.sourceGivenUpInSeconds = 20;

    struct Case {
        const char* name;
        RouteStage stage;
        bool routeComplete;
        // These count in the prepare stage only. The transfer row given a blocking incident and
        // the result row given a warning both expect no incidents.
        std::vector<Incident> prepared;
        const RunnerState* runner;
        std::string headline;
        RouteStatus status;
        std::vector<std::string> incidentIds;
        std::vector<std::string> passed;
        // The note that warnings do not block is expected only when warnings are the gravest
        // incidents. Beside a blocking or refused one it would mislead, so those rows expect no
        // footnote.
        std::optional<std::string> footnote;
    };
    const RunnerState idle;
    const std::vector<Case> cases = {
        {"an incomplete route says so whatever the incidents", RouteStage::prepare, false, {blocking, warning}, &idle,
         "Add a source and at least one copy", RouteStatus::neutral, {blocking.id, warning.id}, {}, std::nullopt},
        {"blocking wins over warnings, with no warnings footnote", RouteStage::prepare, true,
         {blocking, warning, warning2}, &idle, "Blocked: 1 critical incident(s)", RouteStatus::failure,
         {blocking.id, warning.id, warning2.id}, checks, std::nullopt},
        {"warnings alone are counted and do not block", RouteStage::prepare, true, {warning, warning2, info}, &idle,
         "Ready, with 2 warning(s)", RouteStatus::warning, {warning.id, warning2.id, info.id}, checks, note},
        {"information alone is ready", RouteStage::prepare, true, {info}, &idle, "Ready to start",
         RouteStatus::verified, {info.id}, checks, std::nullopt},
        {"a transfer with no live incidents", RouteStage::transfer, true, {blocking}, &idle, "No incidents so far",
         RouteStatus::active, {}, {}, transferNote},
        {"a transfer with a lost destination", RouteStage::transfer, true, {}, &live, "1 incident(s)",
         RouteStatus::failure, {"gone-/media/RAID"}, {}, transferNote},
        {"a refused start that the start button may try again is not headed blocked", RouteStage::prepare, true,
         {refused, warning, info}, &idle, "The transfer did not start", RouteStatus::failure,
         {refused.id, warning.id, info.id}, checks, std::nullopt},
        {"a destination not answering is a warning of the transfer", RouteStage::transfer, true, {}, &silent,
         "1 incident(s)", RouteStatus::warning, {"not-answering-/media/SLOW"}, {}, transferNote},
        {"a card not answering beside a lost destination", RouteStage::transfer, true, {}, &silentAndLost,
         "3 incident(s)", RouteStatus::failure,
         {"gone-/media/RAID", "not-answering-source", "not-answering-/media/SLOW"}, {}, transferNote},
        {"a result without an outcome is headed as a failure", RouteStage::result, true, {warning}, &ended,
         L::t("outcome.failure"), RouteStatus::failure, {}, figures,
         L::t("outcomeHelp.failure") + "\nJob ID JOB-42 · session SESSION-7 (for support)"},
        {"a verified result", RouteStage::result, true, {}, &succeeded, L::t("outcome.success"), RouteStatus::verified,
         {}, figures, L::t("outcomeHelp.success") + "\nJob ID JOB-42 · session SESSION-7 (for support)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WindowState window;
        if (c.routeComplete) {
            window.sourcePaths = {"/media/A001"};
            window.destinationPaths = {"/media/RAID"};
        } else {
            // The destination is still set, so the route is incomplete for want of a source alone.
            window.destinationPaths = {"/media/RAID"};
        }
        const IncidentColumnModel column =
            buildIncidentColumn({c.stage, window, *c.runner, c.prepared, checks, figures, "SESSION-7"});
        EXPECT_EQ(column.headline, c.headline);
        EXPECT_EQ(column.status, c.status);
        EXPECT_EQ(ids(column.incidents), c.incidentIds);
        EXPECT_EQ(column.passed, c.passed);
        EXPECT_EQ(column.footnote, c.footnote);
        for (const Incident& shown : column.incidents) {
            if (shown.titleKey != "incident.notAnswering.title") continue;
            const std::string title = formatText(L::t(shown.titleKey), shown.titleArgs);
            const std::string cause = formatText(L::t(shown.causeKey), shown.causeArgs);
            EXPECT_TRUE(title == "SLOW is not answering" || title == "A001 is not answering") << title;
            // The seconds left are shown as minutes and seconds: 20 for the card becomes 00:20, 52
            // for the destination becomes 00:52. Matching by id catches a mix-up of the two in the
            // row that has both.
            EXPECT_NE(cause.find(shown.id == "not-answering-source" ? "00:20" : "00:52"), std::string::npos) << cause;
        }
    }

    // A route whose check is still out is neither ready nor blocked by what it has not found; what
    // blocks it still does.
    WindowState checking;
    checking.sourcePaths = {"/media/A001"};
    checking.destinationPaths = {"/media/RAID"};
    checking.checkingPaths = {"/media/RAID"};
    // With no check pending, the first two rows would read as ready, the second with a warning
    // counted. A pending check overrides that, but not the blocking incident of the third row.
    for (const auto& [prepared, headline, status] :
         std::vector<std::tuple<std::vector<Incident>, std::string, RouteStatus>>{
             {{info}, "Checking the route…", RouteStatus::active},
             {{warning, info}, "Checking the route…", RouteStatus::active},
             {{blocking, info}, "Blocked: 1 critical incident(s)", RouteStatus::failure}}) {
        const IncidentColumnModel column =
            buildIncidentColumn({RouteStage::prepare, checking, idle, prepared, {}, figures, "SESSION-7"});
        EXPECT_EQ(column.headline, headline);
        EXPECT_EQ(column.status, status);
        // Only the headline and status wait for the check; the incidents already found stay
        // listed.
        EXPECT_EQ(column.incidents.size(), prepared.size());
    }
    // The language store is shared by the whole process, so English would otherwise carry over
    // into the tests that run after this one.
    LanguageStore::shared().setLang(AppLanguage::ro);
}

}  // namespace
