// A main window's state and rules without a widget, on the headless main loop: its stored options
// with their defaults, options written by one window or by another thread seen by every window,
// and which hooks run when.
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/mainwindow/ContentView.h"
#include "Tallyport/engine/settings/StoredOptions.h"
#include "platform/MainExecutor.h"
#include "platform/Settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tallyport;
using namespace tallyport::mainwindow;
using namespace std::chrono_literals;

// What the hooks were asked to do, in order.
struct HookLog {
    // One entry per hook call, with the arguments folded into the text, so a single comparison
    // with an expected list checks the order, the number and the arguments of the calls.
    std::vector<std::string> calls;

    // The lambdas fill the hooks by position, so their order must follow the order of the members.
    // They hold a pointer to this log, which must therefore stay in place while a hook can still
    // run.
    ContentView::Hooks hooks() {
        return {
            [this] { calls.push_back("volumes"); },
            [this](bool scan) { calls.push_back(scan ? "prepare+scan" : "prepare"); },
            [this] { calls.push_back("classify"); },
            [this](bool was, bool is) { calls.push_back(std::string("running ") + (was ? "1" : "0") + (is ? "1" : "0")); },
        };
    }
};

class ContentViewTest : public ::testing::Test {
protected:
    // Views made in one test share the fixture's settings, job, language and loop, which is how
    // two windows come to see one stored option. The listing function copies the volumes field at
    // the moment it runs.
    std::shared_ptr<ContentView> makeView() {
        return ContentView::create(
            ContentView::Services{settings, job, language, loop, [this](std::stop_token) { return volumes; }});
    }

    // Members are built in this order and destroyed in reverse: the directory must exist before
    // the settings file is placed in it, and the settings before the job that is built over them.
    testsupport::TempDir dir;
    platform::HeadlessMainLoop loop;
    platform::Settings settings{dir / "settings.json"};
    JobSettings job{settings};
    LanguageStore language{AppLanguage::ro};
    std::vector<VolumeInfo> volumes = {{"/", "/", "/", std::nullopt}, {"/media/u/A001", "A001", "/media/u/A001", 100}};
};

TEST_F(ContentViewTest, ANewWindowStartsEmptyWithTheStoredOptionsDefaultsWhenAbsentOrOfAnotherType) {
    // A value of another type reads as the default too.
    settings.setString("tp_generateMHL", "yes");
    // The key holds an integer option, so 2.5 must give the default of 8 and not a truncated 2.
    settings.setDouble("tallyport_chunk_size_mb", 2.5);
    // A boolean under a text key: the client name must read as empty, not as some text for true.
    settings.setBool("tp_client", true);
    auto view = makeView();
    EXPECT_TRUE(view->state().sourcePaths.empty());
    EXPECT_TRUE(view->state().destinationPaths.empty());
    EXPECT_TRUE(view->state().lastStartResume);
    // No value means that no listing has been taken in yet, which is different from a listing that
    // found nothing.
    EXPECT_FALSE(view->state().knownVolumePaths.has_value());
    EXPECT_TRUE(view->generateMHL());
    EXPECT_TRUE(view->retryFailedFiles());
    EXPECT_EQ(view->clientName(), "");
    EXPECT_EQ(view->operatorName(), "");
    EXPECT_EQ(view->cameraName(), "");
    EXPECT_EQ(view->logoPath(), "");
    EXPECT_EQ(view->folderTemplate(), "{data}_{proiect}_{card}");
    EXPECT_FALSE(view->ejectSourceWhenDone());
    EXPECT_FALSE(view->autoStartOnCardInsert());
    EXPECT_FALSE(view->autoOpenDestFolder());
    EXPECT_EQ(view->chunkSizeMB(), 8);
    EXPECT_EQ(view->ramLimitMB(), 1024);
    EXPECT_EQ(view->stage(), RouteStage::prepare);
}

// Each value set here differs from its default in the test above, so a setter that stored nothing
// would show in the second store.
TEST_F(ContentViewTest, StoredValuesAreReadAndWrittenUnderTheirKeys) {
    auto view = makeView();
    view->setGenerateMHL(false);
    view->setRetryFailedFiles(false);
    view->setClientName("Client");
    view->setOperatorName("Ana");
    view->setCameraName("A-cam");
    view->setLogoPath("/tmp/logo.png");
    view->setFolderTemplate("{proiect}");
    view->setEjectSourceWhenDone(true);
    view->setAutoStartOnCardInsert(true);
    view->setAutoOpenDestFolder(true);
    view->setChunkSizeMB(16);
    view->setRamLimitMB(2048);
    // Another store over the same file, as another program would read it.
    platform::Settings reread(settings.file());
    EXPECT_FALSE(reread.boolValue("tp_generateMHL").value);
    EXPECT_FALSE(reread.boolValue("tp_retryFailed").value);
    EXPECT_EQ(reread.stringValue("tp_client").value, "Client");
    EXPECT_EQ(reread.stringValue("tp_operatorName").value, "Ana");
    EXPECT_EQ(reread.stringValue("tp_cameraName").value, "A-cam");
    EXPECT_EQ(reread.stringValue("tp_logoPath").value, "/tmp/logo.png");
    EXPECT_EQ(reread.stringValue("tp_folderTemplate").value, "{proiect}");
    EXPECT_TRUE(reread.boolValue("tp_ejectWhenDone").value);
    EXPECT_TRUE(reread.boolValue("tp_autoStartOnCard").value);
    EXPECT_TRUE(reread.boolValue("tp_autoOpenDestFolder").value);
    EXPECT_EQ(reread.integerValue("tallyport_chunk_size_mb").value, 16);
    EXPECT_EQ(reread.integerValue("tallyport_ram_limit_mb").value, 2048);
    // The twelve setters above cover the whole list. An option added to it fails here until this
    // test writes and reads it as well.
    EXPECT_EQ(storedOptions::all().size(), 12u);
}

TEST_F(ContentViewTest, AnOptionWrittenInOneWindowOrOnAnotherThreadRedrawsEveryWindowOnTheMainThread) {
    auto first = makeView();
    auto second = makeView();
    int firstChanges = 0, secondChanges = 0;
    // Or-ed into by both observers, so one call on a wrong thread is remembered even if later
    // calls come on the right one.
    bool offMain = false;
    first->addObserver([&] { ++firstChanges; offMain |= !loop.isMainThread(); });
    second->addObserver([&] { ++secondChanges; offMain |= !loop.isMainThread(); });

    first->setOperatorName("Ana");
    // The write only posts the notification; the counters move when the loop runs it.
    loop.drain();
    EXPECT_EQ(second->operatorName(), "Ana");
    EXPECT_EQ(firstChanges, 1);
    EXPECT_EQ(secondChanges, 1);

    // The settings window, or any other writer, on a thread of its own.
    std::thread([&] { settings.setBool("tp_ejectWhenDone", true); }).join();
    // The join ends the write, not its delivery, so the loop is run until the second count goes
    // from 1 to 2, for ten seconds at most.
    ASSERT_TRUE(loop.runUntil([&] { return secondChanges == 2; }, 10s));
    EXPECT_TRUE(second->ejectSourceWhenDone());
    EXPECT_FALSE(offMain);

    // A key no window binds redraws nothing.
    settings.setString("tallyport_profile_name", "x");
    loop.drain();
    // Still 2, one for the operator name and one for the eject option: the unbound key added
    // nothing.
    EXPECT_EQ(firstChanges, 2);
}

TEST_F(ContentViewTest, AClosedWindowIsNotToldOfLaterChanges) {
    auto view = makeView();
    int changes = 0;
    view->addObserver([&] { ++changes; });
    settings.setBool("tp_generateMHL", false);
    // The order matters: the write has already posted its task, and the window goes before the
    // loop can run it. A drain between the two lines would deliver the change and the count would
    // be 1.
    view.reset();
    loop.drain();  // the posted task finds the window gone
    EXPECT_EQ(changes, 0);
}

TEST_F(ContentViewTest, NoChangeHookRunsOnFirstAppearanceOnlyTheClassification) {
    auto view = makeView();
    HookLog log;
    view->setHooks(log.hooks());
    // State set before the window comes on screen is its first state.
    view->update([](WindowState& s) { s.sourcePaths = {"/media/u/A001"}; });
    view->handleAppear();
    // The listing is done off the loop's thread, so its result needs both steps in this order:
    // first the work ends, then the loop takes in what it posted.
    view->finishBackgroundWork();
    loop.drain();
    // The route at once, the volumes once their listing is back.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"classify", "classify"}));
    EXPECT_EQ(view->state().volumes.size(), 2u);
    EXPECT_EQ(view->state().knownVolumePaths, (std::set<std::string>{"/", "/media/u/A001"}));
    // The mounted paths and the source joined with bars. The card stands there twice, once as a
    // volume and once as a source.
    EXPECT_EQ(view->classificationIdentity(), "/|/media/u/A001|/media/u/A001");

    log.calls.clear();
    view->update([](WindowState& s) { s.destinationPaths = {"/media/u/RAID"}; });
    view->update([](WindowState& s) { s.projectName = "Nuntă"; });
    job.setExclusionsText(".DS_Store");
    job.setExclusionsText(".DS_Store");  // the same text again is no change of the exclusions
    view->update([](WindowState& s) { s.sourcePaths = {}; });
    // Comparing the whole list also rules out extra calls: another entry, such as one for the
    // repeated exclusions text, would make it longer than five.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"prepare+scan", "classify", "prepare+scan", "prepare+scan", "classify"}));
}

TEST_F(ContentViewTest, TheTickPollsVolumesAlwaysAndPreparesOnlyWhileNoJobRuns) {
    auto view = makeView();
    HookLog log;
    view->setHooks(log.hooks());
    view->handleAppear();
    log.calls.clear();
    view->handleRefreshTick();
    // The tick passes false to the prepare hook, hence no "+scan", while the changes of state in
    // the test above passed true.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"volumes", "prepare"}));
}

// The earlier-folder search is kept with the state: searched again, off the window's thread, when
// the project, card, template or destinations change and on each tick, never when only read.
TEST_F(ContentViewTest, TheEarlierJobFolderIsSearchedOnAChangeOfItsInputsAndOnEachTick) {
    namespace fs = std::filesystem;
    const fs::path first = dir / "first";
    const fs::path second = dir / "second";
    fs::create_directories(first / "2026-12-01_Film_A001");
    fs::create_directories(second / "2026-12-02_Film_A001");
    // The latest day of the three but another project, so a search that looked at the day and the
    // card alone would wrongly pick it.
    fs::create_directories(second / "2026-12-03_Other_A001");
    auto view = makeView();
    auto searched = [&] {
        // One round ends the running work and delivers its result, and that delivery may start
        // more work, which needs a round of its own.
        for (int round = 0; round < 3; ++round) {
            view->finishBackgroundWork();
            loop.drain();
        }
    };
    view->handleAppear();
    searched();
    EXPECT_EQ(view->foundJobFolder(), std::nullopt);  // no destinations, no project
    view->update([&](WindowState& state) {
        state.projectName = "Film";
        state.cardName = "A001";
        state.destinationPaths = {first.string()};
    });
    searched();
    EXPECT_EQ(view->foundJobFolder(), "2026-12-01_Film_A001");
    view->update([&](WindowState& state) { state.destinationPaths.push_back(second.string()); });
    searched();
    // Both destinations now hold a folder for this project and card, and the later day wins over
    // the order of the destinations.
    EXPECT_EQ(view->foundJobFolder(), "2026-12-02_Film_A001");

    // The disk changes, but nothing the search depends on does. Opening the log is a change of
    // state that must leave the older answer standing until the tick.
    fs::create_directories(first / "2026-12-04_Film_A001");
    view->update([&](WindowState& state) { state.logExpanded = true; });
    searched();
    EXPECT_EQ(view->foundJobFolder(), "2026-12-02_Film_A001");
    // Registered after the earlier updates, so it counts what the tick brings about and nothing
    // before it.
    int notified = 0;
    view->addObserver([&] { ++notified; });
    view->handleRefreshTick();
    searched();
    EXPECT_EQ(view->foundJobFolder(), "2026-12-04_Film_A001");
    EXPECT_GE(notified, 1);
    EXPECT_EQ(view->existingJobFolder(), view->foundJobFolder());
    EXPECT_TRUE(view->state().searchSilentDestinations.empty());

    view->update([&](WindowState& state) { state.cardName = "B002"; });
    searched();
    // No folder is named for this card, so the earlier answer must be dropped and not kept.
    EXPECT_EQ(view->foundJobFolder(), std::nullopt);
}

TEST_F(ContentViewTest, EachWindowHasItsOwnRunnerForItsWholeLife) {
    auto first = makeView();
    auto second = makeView();
    EXPECT_NE(&first->runner(), &second->runner());
    EXPECT_EQ(&first->runner(), &first->runner());
    // A weak pointer, so the test itself does not keep the runner alive. That it has expired after
    // the reset shows that nothing else still owned it.
    std::weak_ptr<OffloadRunner> runner = first->sharedRunner();
    first.reset();
    EXPECT_TRUE(runner.expired());
}

}  // namespace
