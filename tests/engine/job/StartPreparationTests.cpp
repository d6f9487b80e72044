// Runs under ThreadSanitizer
// A start prepared off the main thread: the main loop turns while the start lists its sources, a
// cancel or a change of the route meanwhile leaves nothing behind, and a plan is only acted on
// while it is still the one awaited. The start is held in its listing through the runner's
// source-listing seam.
#include "tests/engine/job/JobTestSupport.h"
#include "tests/support/Gate.h"
#include "tests/support/HoldingPassthrough.h"
#include "tests/support/ListingHold.h"
#include "tests/support/TestMounts.h"

#include "Tallyport/localisation/L.h"
#include "platform/Fd.h"
#include "platform/Settings.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

namespace {

using namespace jobtest;
using testsupport::ListingHold;

class StartPreparation : public WithMainLoop {
protected:
    void SetUp() override {
        platform::Settings::shared().setInteger("tallyport_ram_limit_mb", 0);
        runner = OffloadRunner::create(loop);
        runner->setPlaysSoundAndNotifies(false);
        source = root.path() / "card";
        destA = root.path() / "dest A";
        destB = root.path() / "dest B";
        writeFile(source / "DCIM/A001.MOV", patternBytes(300'000, 1));
        writeFile(source / "DCIM/A002.MOV", patternBytes(20'000, 2));
        fs::create_directories(destA);
        fs::create_directories(destB);
    }

    void TearDown() override {
        if (runner && runner->state().isRunning) {
            runner->cancel();
            runUntil([this] { return !runner->state().isRunning; });
        }
    }

    JobRequest request() const {
        JobRequest r;
        r.sources = {source.string()};
        r.destinations = {destA.string(), destB.string()};
        r.folderNameOverride = folderName;
        return r;
    }

    bool finished() const { return !runner->state().isRunning && runner->state().phase == TransferPhase::finished; }
    // The decision of the start, and the holds of a rejected plan let go by its thread.
    bool decided() {
        return runUntil([this] {
            return !runner->state().isPreparing &&
                   (runner->state().isRunning || (!fs::exists(destA / folderName) && !fs::exists(destB / folderName)));
        });
    }
    // Nothing of a job in either destination: no job folder, not even an empty one.
    void expectNothingWritten() const {
        EXPECT_TRUE(isEmptyFolder(destA)) << "dest A holds something";
        EXPECT_TRUE(!fs::exists(destB) || isEmptyFolder(destB)) << "dest B holds something";
    }

    TempDir root;
    fs::path source, destA, destB;
    std::string folderName = "Zi 1";
    std::shared_ptr<OffloadRunner> runner;
};

// Waits without turning the main loop, so that nothing posted to it is decided meanwhile.
bool waitOffTheLoop(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST_F(StartPreparation, TheLoopTurnsWhileTheSourcesAreListedAndTheJobStartsOnceThePlanIsBack) {
    ListingHold hold;
    runner->setSourceLister(hold.lister());
    runner->startInBackground(request());
    EXPECT_TRUE(runner->state().isPreparing);
    EXPECT_FALSE(runner->state().isRunning);
    EXPECT_EQ(runner->state().statusText, L::t("start.preparing"));
    ASSERT_TRUE(runUntil([&] { return hold.reached(); }));

    // The main thread serves its loop while the listing is held, and nothing is written yet.
    bool served = false;
    loop.post([&] { served = true; });
    ASSERT_TRUE(runUntil([&] { return served; }));
    EXPECT_TRUE(runner->state().isPreparing);
    expectNothingWritten();
    // One start at a time: another one, in the background or not, changes nothing.
    runner->startInBackground(request());
    runner->start(request());
    EXPECT_TRUE(runner->state().isPreparing);
    EXPECT_FALSE(runner->state().isRunning);

    hold.release();
    ASSERT_TRUE(runUntil([this] { return finished(); }));
    EXPECT_EQ(runner->state().lastOutcome, TransferOutcome::success) << runner->state().statusText;
    EXPECT_FALSE(runner->state().isPreparing);
    for (const auto& destination : {destA, destB}) {
        EXPECT_EQ(copiesIn(destination / folderName), filesBelow(source)) << destination;
    }
}

TEST_F(StartPreparation, ACancelAbandonsThePlanWhereverItStandsAndLetsItsHoldsGo) {
    struct Row {
        const char* what;
        bool afterTheHolds;  // cancelled once the job folders are held, else while listing
    };
    for (const Row& row : {Row{"while the sources are listed", false}, Row{"once the job folders are held", true}}) {
        SCOPED_TRACE(row.what);
        ListingHold hold;
        runner->setSourceLister(hold.lister());
        runner->startInBackground(request());
        ASSERT_TRUE(hold.waitUntilReached());
        if (row.afterTheHolds) {
            hold.release();
            // The plan holds both job folders (made for it) and waits for the main thread.
            ASSERT_TRUE(waitOffTheLoop([&] { return fs::exists(destA / folderName) && fs::exists(destB / folderName); }));
        }
        const std::string jobID = runner->state().jobID;
        runner->cancel();
        EXPECT_FALSE(runner->state().isPreparing);
        EXPECT_FALSE(runner->state().isRunning);
        EXPECT_EQ(runner->state().statusText, L::t("start.abandoned"));
        hold.release();
        // Its thread lets the holds go, and the folders made for them, empty, go with them.
        ASSERT_TRUE(runUntil([&] { return !fs::exists(destA / folderName) && !fs::exists(destB / folderName); }));
        loop.drain();
        EXPECT_FALSE(runner->state().isRunning);
        EXPECT_FALSE(runner->state().startRefusal.has_value());
        EXPECT_EQ(runner->state().jobID, jobID) << "no job was published";
        expectNothingWritten();
    }
    // The runner starts the next job as if nothing had been.
    runner->setSourceLister({});
    runner->startInBackground(request());
    ASSERT_TRUE(runUntil([this] { return finished(); }));
    EXPECT_EQ(runner->state().lastOutcome, TransferOutcome::success) << runner->state().statusText;
}

TEST_F(StartPreparation, APlanMadeStaleWhileTheListingIsHeldIsRejectedWithNothingWritten) {
    struct Row {
        const char* what;
        bool routeChanged;        // the caller no longer wants this job
        bool destinationRemoved;  // a destination's folder goes from the disk
        StartRefusal refusal;
        std::string status;
    };
    const std::vector<Row> rows = {
        {"the route changed", true, false, StartRefusal::routeChanged, L::t("start.routeChanged")},
        {"a destination removed from the disk", false, true, StartRefusal::destinationDisconnected,
         L::t("preflight.blockedStatus")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::create_directories(destB);
        ListingHold hold;
        runner->setSourceLister(hold.lister());
        bool wanted = true;
        runner->startInBackground(request(), [&wanted] { return wanted; });
        ASSERT_TRUE(runUntil([&] { return hold.reached(); }));
        if (row.routeChanged) wanted = false;
        if (row.destinationRemoved) fs::remove_all(destB);
        hold.release();
        ASSERT_TRUE(decided());
        EXPECT_FALSE(runner->state().isRunning);
        EXPECT_EQ(runner->state().startRefusal, row.refusal);
        EXPECT_EQ(runner->state().statusText, row.status);
        expectNothingWritten();
    }
}

// The main loop, counting what is posted to it: a start posts nothing to the loop but its plan.
class CountedPosts : public platform::MainExecutor {
public:
    explicit CountedPosts(platform::MainExecutor& loop) : loop_(loop) {}
    void post(Task task) override {
        loop_.post(std::move(task));
        ++posted;
    }
    bool isMainThread() const override { return loop_.isMainThread(); }
    std::atomic<int> posted{0};

private:
    platform::MainExecutor& loop_;
};

TEST_F(StartPreparation, ARunnerReleasedBeforeItDecidesLetsThePlansHoldsGo) {
    CountedPosts posts(loop);
    runner = OffloadRunner::create(posts);
    runner->setPlaysSoundAndNotifies(false);
    runner->startInBackground(request());
    // The plan is back in the loop's queue, its folders held, and no one will decide it. (Until
    // then the plan may still be looking at a destination: a runner released meanwhile leaves
    // that look to end alone, and the hold on that disk is let go once it has.)
    ASSERT_TRUE(waitOffTheLoop([&] { return posts.posted.load() > 0; }));
    ASSERT_TRUE(fs::exists(destA / folderName) && fs::exists(destB / folderName));
    runner.reset();
    EXPECT_FALSE(fs::exists(destA / folderName));
    EXPECT_FALSE(fs::exists(destB / folderName));
    loop.drain();  // the decision posted for the runner finds it gone
    expectNothingWritten();
}

// A runner that goes while its start is held on a disk (here: its listing, held until released)
// does not wait for it: the thread is left to end alone, holding what it uses, and when the disk
// answers it lets go of everything without writing anything.
TEST_F(StartPreparation, ARunnerGoingWhileItsStartIsHeldDoesNotWaitForIt) {
    ListingHold hold;
    // Held by the start's thread as long as it runs: its copies of the lister go with it.
    auto inUse = std::make_shared<int>(0);
    runner->setSourceLister([lister = hold.lister(), inUse](const std::string& folder, const std::vector<std::string>& exclusions) {
        return lister(folder, exclusions);
    });
    runner->startInBackground(request());
    ASSERT_TRUE(hold.waitUntilReached());
    std::atomic<bool> gone{false};
    std::thread release([&] {
        runner.reset();
        gone = true;
    });
    EXPECT_TRUE(waitOffTheLoop([&] { return gone.load(); })) << "the runner waited for its held start";
    release.join();
    hold.release();
    ASSERT_TRUE(waitOffTheLoop([&] { return inUse.use_count() == 1; }));
    loop.drain();
    expectNothingWritten();
}

// The bound of silence of the tests of a disk silent at the start: long enough that the disks that
// answer are never taken for silent on a loaded machine, where a thread may wait long to run.
constexpr auto startSilence = 1500ms;
const std::string startSilenceText = "1500 ms";

// The activity line that names a disk silent at the start, if there is one.
bool saysSilent(const RunnerState& state, const std::string& line) {
    return std::find(state.activityLines.begin(), state.activityLines.end(), line) != state.activityLines.end();
}

// A card that stops answering while it is listed (its listing's call never returns) refuses the
// start once silent for the bound, naming it, with nothing held or written; the listing left
// behind ends alone once the card answers.
TEST_F(StartPreparation, ACardSilentWhileListedRefusesTheStartNamingIt) {
    runner->setDestinationSilence(startSilence, 100ms);
    auto gate = std::make_shared<testsupport::Gate>();
    auto inUse = std::make_shared<int>(0);
    runner->setSourceLister([gate, inUse](const std::string& folder, const std::vector<std::string>& exclusions) {
        {
            const platform::DiskCall call;
            gate->passFirst();
        }
        return listSourceFiles(folder, exclusions);
    });
    runner->startInBackground(request());
    ASSERT_TRUE(decided());
    EXPECT_FALSE(runner->state().isRunning);
    EXPECT_EQ(runner->state().startRefusal, StartRefusal::diskNotAnswering);
    EXPECT_EQ(runner->state().statusText, L::t("preflight.blockedStatus"));
    EXPECT_TRUE(saysSilent(runner->state(), "Preflight: cardul „" + source.string() + "” nu a răspuns timp de " +
                                                startSilenceText + " — transferul nu pornește."));
    EXPECT_EQ(runner->state().silentPaths, std::vector<std::string>{source.string()});
    expectNothingWritten();
    gate->open();
    runner->setSourceLister({});
    ASSERT_TRUE(waitOffTheLoop([&] { return inUse.use_count() == 1; })) << "the listing left behind never ended";
    expectNothingWritten();
}

#ifdef TP_HOLDING_PASSTHROUGH
// A destination that stops answering as its job folder is taken: the start is refused naming it,
// the folder already held on the destination before it is let go (and, made for the job, goes),
// and the hold the silent one takes once it answers again is let go by that look itself.
TEST_F(StartPreparation, ADestinationSilentAsItsFolderIsTakenLetsEveryHoldGo) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    const fs::path backing = root.path() / "backing B", flag = root.path() / "hold";
    writeFile(flag, "");
    testsupport::HoldingPassthrough fuse(backing, destB, flag, {"--hold", "opendir", "--match", folderName});
    if (!fuse.mounted()) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << fuse.error();
    runner->setDestinationSilence(startSilence, 100ms);
    runner->start(request());
    EXPECT_FALSE(runner->state().isRunning);
    EXPECT_EQ(runner->state().startRefusal, StartRefusal::diskNotAnswering);
    EXPECT_TRUE(saysSilent(runner->state(), "Preflight: destinația „" + destB.string() + "” nu a răspuns timp de " +
                                                startSilenceText + " — transferul nu pornește."));
    EXPECT_EQ(runner->state().silentPaths, std::vector<std::string>{destB.string()});
    EXPECT_FALSE(fs::exists(destA / folderName)) << "the first destination's hold was kept";
    fs::remove(flag);
    EXPECT_TRUE(waitOffTheLoop([&] { return !fs::exists(backing / folderName); }))
        << "the silent destination's late hold was kept";
    EXPECT_TRUE(isEmptyFolder(destA));
}
#endif

}  // namespace
