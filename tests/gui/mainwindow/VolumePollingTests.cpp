// The window noticing volumes as they are mounted, over injected snapshots (one tick is one call
// of the refresh tick): what is offered, what is queued and started, what is forgotten when a
// volume goes, and the classification of the shown paths off the main thread.
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/TestMounts.h"
#include "tests/support/TestSupport.h"

#include "Tallyport/engine/job/OffloadRunner.h"
#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/mainwindow/ContentView.h"
#include "Tallyport/mainwindow/RouteModels.h"
#include "Tallyport/media/MediaProbe.h"
#include "platform/MainExecutor.h"
#include "platform/Settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tallyport;
using namespace tallyport::mainwindow;
using namespace std::chrono_literals;

VolumeInfo polledVolume(const std::string& path, std::optional<std::int64_t> free = 1'000'000) {
    const std::size_t slash = path.find_last_of('/');
    const std::string name = path == "/" ? "/" : path.substr(slash + 1);
    return {path, name, path, free};
}

// A classifier that counts its calls per path, answers from a table (an SD card by default) and
// notes whether it ever ran on the main thread.
struct CountingClassifier {
    std::mutex mutex;
    std::map<std::string, int> calls;
    std::map<std::string, DeviceKind> kinds;
    std::atomic<bool> onMain{false};

    ContentView::PathClassifier function(platform::MainExecutor& main) {
        return [this, &main](const std::string& path) {
            if (main.isMainThread()) onMain = true;
            std::lock_guard lock(mutex);
            ++calls[path];
            MediaClass verdict;
            const auto kind = kinds.find(path);
            verdict.kind = kind == kinds.end() ? DeviceKind::sdCard : kind->second;
            verdict.confidence = MediaClass::Confidence::certain;
            return verdict;
        };
    }
    int count(const std::string& path) {
        std::lock_guard lock(mutex);
        return calls.count(path) ? calls.at(path) : 0;
    }
    void set(const std::string& path, DeviceKind kind) {
        std::lock_guard lock(mutex);
        kinds[path] = kind;
    }
};

class VolumePollingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Paths of this test's own: the process-wide verdict cache never answers for another test.
        base = (dir / "media").string();
        fs::create_directories(base);
        view = ContentView::create(
            ContentView::Services{settings, job, language, loop, [this](std::stop_token) { return mounted; }});
        view->fillVolumeHooks();
        view->setPathClassifier(classifier.function(loop));
    }
    void TearDown() override {
        view->finishBackgroundWork();
        loop.drain();
        // The start-up volume's verdict here is the fake's.
        MediaProbe::forget("/");
    }

    void recordStarts() {
        // The volume and classification hooks stay the window's own; only the queue start is a fake.
        ContentView::Hooks hooks;
        std::weak_ptr<ContentView> weak = view;
        hooks.refreshVolumesAndDetectNew = [weak] {
            if (auto v = weak.lock()) v->refreshVolumesAndDetectNew();
        };
        hooks.classifyNewPaths = [weak] {
            if (auto v = weak.lock()) v->classifyNewPaths();
        };
        hooks.startNextInQueue = [this] { ++starts; };
        view->setHooks(std::move(hooks));
    }
    void appear() {
        view->handleAppear();
        settleClassification();
    }
    void tick() {
        view->handleRefreshTick();
        settleClassification();
    }
    // The listing comes back first; the classification it starts, in a second round.
    void settleClassification() {
        for (int round = 0; round < 2; ++round) {
            view->finishBackgroundWork();
            loop.drain();
        }
    }
    std::string at(const std::string& name) const { return base + "/" + name; }
    std::vector<std::string> activity() { return view->runner().state().activityLines; }

    testsupport::TempDir dir;
    platform::HeadlessMainLoop loop;
    platform::Settings settings{dir / "settings.json"};
    JobSettings job{settings};
    LanguageStore language{AppLanguage::ro};
    CountingClassifier classifier;
    std::string base;
    std::vector<VolumeInfo> mounted;
    std::shared_ptr<ContentView> view;
    int starts = 0;
};

bool containsLine(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// Each row: the snapshots before the window appears and at each tick, and what is offered, one
// alert after the other as each is dismissed.
TEST_F(VolumePollingTest, EveryVolumeMountedAfterTheWindowAppearedIsOfferedInTurn) {
    struct Row {
        const char* what;
        std::vector<std::vector<std::string>> ticks;  // names mounted at each tick
        std::vector<std::string> offered;
    };
    const std::vector<Row> rows = {
        {"mounted before", {{"A001"}, {"A001"}}, {}},
        {"one new", {{}, {"B002"}}, {"B002"}},
        {"two new in one tick: both, by name", {{}, {"A001", "C003"}}, {"A001", "C003"}},
        {"mounted while the alert is open", {{}, {"B002"}, {"B002", "C003"}}, {"B002", "C003"}},
        {"waiting, then unmounted before its turn", {{}, {"A001", "C003"}, {"A001"}}, {"A001"}},
        {"unmounted and mounted again before any tick", {{"A001"}, {}, {"A001"}}, {"A001"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        view = ContentView::create(
            ContentView::Services{settings, job, language, loop, [this](std::stop_token) { return mounted; }});
        view->fillVolumeHooks();
        view->setPathClassifier(classifier.function(loop));
        auto snapshot = [&](const std::vector<std::string>& names) {
            mounted = {polledVolume("/")};
            for (const std::string& name : names) mounted.push_back(polledVolume(at(name)));
        };
        snapshot(row.ticks.front());
        appear();
        EXPECT_FALSE(view->state().newlyDetectedVolume.has_value());
        for (std::size_t i = 1; i < row.ticks.size(); ++i) {
            snapshot(row.ticks[i]);
            tick();
        }
        // Every volume of the last snapshot is known, offered or not.
        EXPECT_EQ(view->state().knownVolumePaths->size(), mounted.size());
        EXPECT_EQ(view->state().volumes, mounted);
        EXPECT_TRUE(view->state().cardQueue.empty());
        for (const std::string& name : row.offered) {
            ASSERT_TRUE(view->state().newlyDetectedVolume.has_value()) << name;
            EXPECT_EQ(view->state().newlyDetectedVolume->name, name);
            EXPECT_EQ(view->state().newlyDetectedVolume->path, at(name));
            view->dismissNewCard();
        }
        EXPECT_FALSE(view->state().newlyDetectedVolume.has_value());
        settleClassification();
    }
}

TEST_F(VolumePollingTest, AcceptingTheOfferAddsTheVolumeAsASourceAndIgnoringAddsNothing) {
    mounted = {polledVolume("/")};
    appear();
    mounted.push_back(polledVolume(at("A001")));
    tick();
    ASSERT_TRUE(view->state().newlyDetectedVolume.has_value());
    view->acceptNewCard();
    EXPECT_FALSE(view->state().newlyDetectedVolume.has_value());
    EXPECT_EQ(view->state().sourcePaths, std::vector<std::string>{at("A001")});

    mounted.push_back(polledVolume(at("B002")));
    tick();
    ASSERT_TRUE(view->state().newlyDetectedVolume.has_value());
    view->dismissNewCard();
    EXPECT_FALSE(view->state().newlyDetectedVolume.has_value());
    EXPECT_EQ(view->state().sourcePaths, std::vector<std::string>{at("A001")});
    // Ignored once, it is known: the next tick does not offer it again.
    tick();
    EXPECT_FALSE(view->state().newlyDetectedVolume.has_value());
}

TEST_F(VolumePollingTest, WithAutomaticStartAndADestinationNewVolumesAreQueuedAndTheQueueStartsWhenIdle) {
    recordStarts();
    view->setAutoStartOnCardInsert(true);
    loop.drain();
    mounted = {polledVolume("/")};
    appear();
    view->update([&](WindowState& s) { s.destinationPaths = {(dir / "copy").string()}; });
    testsupport::writeFile(at("A001") + "/DCIM/C0001.MP4", "clip");
    testsupport::writeFile(at("B002") + "/C0001.MP4", "clip");
    // A drive that holds nothing (a shuttle drive just formatted, its empty folders only).
    fs::create_directories(at("EMPTY") + "/lost+found");
    mounted.push_back(polledVolume(at("A001")));
    mounted.push_back(polledVolume(at("B002")));
    mounted.push_back(polledVolume(at("EMPTY")));
    tick();

    const auto& queue = view->state().cardQueue;
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0].source, at("A001"));
    EXPECT_EQ(queue[0].card, "A001");
    EXPECT_EQ(queue[1].source, at("B002"));
    EXPECT_EQ(queue[1].card, "B002");
    EXPECT_EQ(queue[0].id.size(), 36u);
    EXPECT_NE(queue[0].id, queue[1].id);
    EXPECT_TRUE(containsLine(activity(), "Card detectat automat: A001 — adăugat în coadă."));
    EXPECT_TRUE(containsLine(activity(), "Card detectat automat: B002 — adăugat în coadă."));
    EXPECT_TRUE(containsLine(activity(), "Volum nou fără fișiere: EMPTY — nu a fost adăugat în coadă."));
    // Queued, not offered; and the queue is started once for the tick.
    EXPECT_FALSE(view->state().newlyDetectedVolume.has_value());
    EXPECT_EQ(starts, 1);
    tick();
    EXPECT_EQ(starts, 1);
}

TEST_F(VolumePollingTest, WithAutomaticStartButNoDestinationTheVolumeIsOffered) {
    recordStarts();
    view->setAutoStartOnCardInsert(true);
    loop.drain();
    mounted = {polledVolume("/")};
    appear();
    mounted.push_back(polledVolume(at("A001")));
    tick();
    EXPECT_TRUE(view->state().cardQueue.empty());
    ASSERT_TRUE(view->state().newlyDetectedVolume.has_value());
    EXPECT_EQ(view->state().newlyDetectedVolume->name, "A001");
    EXPECT_EQ(starts, 0);
}

// A destination drive unplugged and plugged back (or a volume holding or inside a destination)
// is no card: neither queued nor offered, only known.
TEST_F(VolumePollingTest, ADestinationThatComesBackIsNeitherQueuedNorOffered) {
    recordStarts();
    struct Row {
        const char* what;
        std::string destination;
        bool autoStart;
    };
    const std::vector<Row> rows = {
        {"the destination itself, automatic start", at("RAID"), true},
        {"a folder in the volume, automatic start", at("RAID") + "/Proiect", true},
        {"the destination itself, no automatic start", at("RAID"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        view->setAutoStartOnCardInsert(row.autoStart);
        loop.drain();
        mounted = {polledVolume("/"), polledVolume(at("RAID"))};
        view->update([&](WindowState& s) {
            s.destinationPaths = {row.destination};
            s.cardQueue.clear();
            s.newlyDetectedVolume.reset();
        });
        tick();
        mounted = {polledVolume("/")};
        tick();
        testsupport::writeFile(at("RAIDX") + "/C0001.MP4", "clip");
        mounted = {polledVolume("/"), polledVolume(at("RAID")), polledVolume(at("RAIDX"))};
        tick();
        // "RAIDX" only shares the beginning of the name: it is a card like any other.
        if (row.autoStart) {
            ASSERT_EQ(view->state().cardQueue.size(), 1u);
            EXPECT_EQ(view->state().cardQueue[0].source, at("RAIDX"));
        } else {
            ASSERT_TRUE(view->state().newlyDetectedVolume.has_value());
            EXPECT_EQ(view->state().newlyDetectedVolume->path, at("RAIDX"));
        }
        EXPECT_EQ(view->state().destinationPaths, std::vector<std::string>{row.destination});
        EXPECT_EQ(view->state().knownVolumePaths->count(at("RAID")), 1u);
    }
}

TEST_F(VolumePollingTest, WhileAJobRunsTheQueuedCardsWaitAndTheQueueIsNotStarted) {
    recordStarts();
    testsupport::writeFile(dir / "card/A001/C0001.MP4", testsupport::patternBytes(100'000, 1));
    fs::create_directories(dir / "copy");
    view->setAutoStartOnCardInsert(true);
    mounted = {polledVolume("/")};
    appear();
    view->update([&](WindowState& s) {
        s.sourcePaths = {(dir / "card").string()};
        s.destinationPaths = {(dir / "copy").string()};
    });
    guitest::ReadHold hold;
    OffloadRunner& runner = view->runner();
    runner.setPlaysSoundAndNotifies(false);
    runner.setFanOutIO(hold.io());
    JobRequest request;
    request.sources = view->state().sourcePaths;
    request.destinations = view->state().destinationPaths;
    request.folderTemplate = "{proiect}";
    request.meta.project = "Nunta";
    runner.start(request);
    ASSERT_TRUE(runner.state().isRunning) << runner.state().statusText;
    ASSERT_TRUE(loop.runUntil([&] { return hold.reached(); }, 20s));

    testsupport::writeFile(at("B002") + "/C0001.MP4", "clip");
    mounted.push_back(polledVolume(at("B002")));
    view->handleRefreshTick();
    // The listing comes back while the job runs.
    ASSERT_TRUE(loop.runUntil([&] { return view->state().cardQueue.size() == 1; }, 20s));
    EXPECT_EQ(view->state().cardQueue[0].card, "B002");
    EXPECT_TRUE(containsLine(activity(), "Card detectat automat: B002 — adăugat în coadă."));
    EXPECT_EQ(starts, 0);

    hold.release();
    ASSERT_TRUE(loop.runUntil([&] { return !runner.state().isRunning; }, 60s));
    EXPECT_EQ(runner.state().lastOutcome, TransferOutcome::success) << runner.state().statusText;
    settleClassification();
}

TEST_F(VolumePollingTest, AVanishedVolumeIsForgottenAndADifferentMediumAtItsPathIsClassifiedAfresh) {
    const std::string card = at("CARD");
    mounted = {polledVolume("/"), polledVolume(card)};
    appear();
    EXPECT_EQ(classifier.count(card), 1);
    ASSERT_EQ(view->state().mediaByPath.count(card), 1u);
    EXPECT_EQ(view->state().mediaByPath.at(card).kind, DeviceKind::sdCard);
    ASSERT_TRUE(MediaProbe::cached(card).has_value());

    mounted = {polledVolume("/")};
    tick();
    EXPECT_EQ(view->state().mediaByPath.count(card), 0u);
    EXPECT_FALSE(MediaProbe::cached(card).has_value());

    // Another medium mounted at the same path.
    classifier.set(card, DeviceKind::ssd);
    mounted = {polledVolume("/"), polledVolume(card)};
    tick();
    EXPECT_EQ(classifier.count(card), 2);
    ASSERT_EQ(view->state().mediaByPath.count(card), 1u);
    EXPECT_EQ(view->state().mediaByPath.at(card).kind, DeviceKind::ssd);
    EXPECT_FALSE(classifier.onMain);
}

TEST_F(VolumePollingTest, ClassificationSkipsWhatIsKnownAndRunsAgainOnlyWhenTheShownPathsChange) {
    mounted = {polledVolume("/"), polledVolume(at("A001"))};
    appear();
    EXPECT_EQ(classifier.count(at("A001")), 1);

    // A tick that changes nothing starts no run; a new source is classified alone.
    tick();
    view->update([&](WindowState& s) { s.sourcePaths = {at("A001"), (dir / "folder").string()}; });
    settleClassification();
    EXPECT_EQ(classifier.count(at("A001")), 1);
    EXPECT_EQ(classifier.count((dir / "folder").string()), 1);
    EXPECT_EQ(view->state().mediaByPath.size(), 3u);
    // The route shows a source's kind once it is known.
    const auto sources = view->sourceEndpoints();
    ASSERT_EQ(sources.size(), 2u);
    ASSERT_TRUE(sources[0].media.has_value());
    EXPECT_EQ(sources[0].media->kind, DeviceKind::sdCard);

    // A path another window has classified is taken from the process-wide cache.
    MediaClass stored;
    stored.kind = DeviceKind::hdd;
    MediaProbe::store((dir / "raid").string(), stored);
    view->update([&](WindowState& s) { s.destinationPaths = {(dir / "raid").string()}; });
    settleClassification();
    EXPECT_EQ(classifier.count((dir / "raid").string()), 0);
    EXPECT_EQ(view->state().mediaByPath.at((dir / "raid").string()).kind, DeviceKind::hdd);
    EXPECT_FALSE(classifier.onMain);
    MediaProbe::forget((dir / "raid").string());
}

// A run that is under way when the paths change goes on to its end, and the newer run classifies
// only what it has to.
TEST_F(VolumePollingTest, AnOlderRunStillFinishesWhenANewerOneStarts) {
    // Shared with the window's threads, which may outlive a failed assertion here.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
        std::atomic<bool> onMain{false};
        void release() {
            std::lock_guard lock(mutex);
            open = true;
            changed.notify_all();
        }
    };
    auto gate = std::make_shared<Gate>();
    // Opens the classification however the test ends, so that the window's threads can be joined.
    struct Opener {
        std::shared_ptr<Gate> gate;
        ~Opener() { gate->release(); }
    } opener{gate};
    const std::string first = at("A001");
    platform::MainExecutor* main = &loop;
    view->setPathClassifier([gate, first, main](const std::string& path) {
        if (main->isMainThread()) gate->onMain = true;
        if (path == first) {
            std::unique_lock lock(gate->mutex);
            gate->entered = true;
            gate->changed.notify_all();
            gate->changed.wait(lock, [&] { return gate->open; });
        }
        MediaClass verdict;
        verdict.kind = DeviceKind::cfexpress;
        return verdict;
    });
    mounted = {polledVolume(first)};
    view->handleAppear();
    // The listing is back; the classification it starts is held.
    view->finishBackgroundWork();
    loop.drain();
    {
        std::unique_lock lock(gate->mutex);
        gate->changed.wait(lock, [&] { return gate->entered; });
    }
    // The first run is held in its classification; the window goes on and a newer run starts.
    const std::string second = (dir / "folder").string();
    view->update([&](WindowState& s) { s.sourcePaths = {second}; });
    ASSERT_TRUE(loop.runUntil([&] { return view->state().mediaByPath.count(second) == 1; }, 20s));
    EXPECT_EQ(view->state().mediaByPath.count(first), 0u);
    gate->release();
    ASSERT_TRUE(loop.runUntil([&] { return view->state().mediaByPath.count(first) == 1; }, 20s));
    settleClassification();
    EXPECT_EQ(view->state().mediaByPath.at(first).kind, DeviceKind::cfexpress);
    EXPECT_FALSE(gate->onMain);
}

// A route entry on a drive that is pulled, mounted again, or replaced by another medium at the
// same path is classified afresh each time the device under its path changes: never left with
// the verdict made while its empty mount point stood on the system disk.
TEST_F(VolumePollingTest, ARouteEntryIsClassifiedAgainWhenTheDeviceUnderItsPathChanges) {
    const std::string raid = at("RAID");
    auto drive = std::make_unique<testsupport::TmpfsMount>(raid, 1 << 20);
    if (!drive->mounted()) GTEST_SKIP() << drive->error();
    std::unique_ptr<testsupport::BindMount> other;
    mounted = {polledVolume("/")};
    appear();
    view->update([&](WindowState& s) { s.destinationPaths = {raid}; });
    settleClassification();
    ASSERT_EQ(classifier.count(raid), 1);
    tick();
    EXPECT_EQ(classifier.count(raid), 1) << "nothing changed, nothing classified";

    struct Step {
        const char* what;
        std::function<void()> change;
    };
    const std::vector<Step> steps = {
        {"pulled, its empty mount point left", [&] { drive->detach(); }},
        {"mounted again", [&] { drive = std::make_unique<testsupport::TmpfsMount>(raid, 1 << 20); }},
        {"another medium at the same path",
         [&] {
             drive->detach();
             fs::create_directories(dir / "other");
             other = std::make_unique<testsupport::BindMount>(dir / "other", raid);
         }},
    };
    int expected = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        tick();
        EXPECT_EQ(classifier.count(raid), ++expected);
        EXPECT_EQ(view->state().mediaByPath.count(raid), 1u);
        tick();
        EXPECT_EQ(classifier.count(raid), expected) << "classified once per change";
    }
    MediaProbe::forget(raid);
}

}  // namespace

namespace {

// A window that goes while its volume listing waits on a mount stops the listing: the listing is
// given the window's stop, and the window's going never waits on the mount. (The listing here
// answers only once it is asked to stop; a window that did not ask would wait for ever.)
TEST(VolumeListingStop, AWindowGoingWhileItsListingWaitsOnAMountDoesNotWaitForIt) {
    testsupport::TempDir dir;
    platform::HeadlessMainLoop loop;
    platform::Settings settings{dir / "settings.json"};
    JobSettings job{settings};
    LanguageStore language{AppLanguage::ro};
    struct Listing {
        std::mutex mutex;
        std::condition_variable_any changed;
        bool asked = false;
        bool stopped = false;
    };
    auto listing = std::make_shared<Listing>();
    auto view =
        ContentView::create(ContentView::Services{settings, job, language, loop, [listing](std::stop_token stop) {
                                                      std::unique_lock lock(listing->mutex);
                                                      listing->asked = true;
                                                      listing->changed.notify_all();
                                                      listing->changed.wait(lock, stop, [] { return false; });
                                                      listing->stopped = stop.stop_requested();
                                                      return std::vector<VolumeInfo>{};
                                                  }});
    view->fillVolumeHooks();
    view->handleRefreshTick();
    {
        std::unique_lock lock(listing->mutex);
        listing->changed.wait(lock, [&] { return listing->asked; });
    }
    view.reset();
    std::lock_guard lock(listing->mutex);
    EXPECT_TRUE(listing->stopped);
}

}  // namespace
