// The card queue with real jobs: filling it, a run stopped by a cancel, the end of the last card
// with one folder reveal, refused cards, and which folder a queued card resumes into.
#include "tests/gui/mainwindow/JobTestSupport.h"
#include "tests/support/FakeVolumeTree.h"
#include "tests/support/TestMounts.h"

#include "Tallyport/core/Error.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/mainwindow/IncidentColumn.h"
#include "Tallyport/records/HistoryStore.h"
#include "platform/Workspace.h"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sys/stat.h>

namespace {

using namespace jobtest;
using testsupport::readFile;
using testsupport::writeFile;

// Holds a job at its first read of a file whose path holds `part`, until released.
class PathHold {
public:
    // The text is matched anywhere in the path. Callers pass it with slashes, as in "/B001/", to
    // hit a folder of exactly that name and not a longer name that contains it.
    explicit PathHold(std::string part) : part_(std::move(part)) {}
    // A test that leaves early through a failed ASSERT still lets go of a job waiting in its read,
    // which would otherwise wait for ever.
    ~PathHold() { release(); }
    // Wraps the system read and leaves the other operations as they are. The returned function
    // keeps a pointer to this object, so no read may go through it once the object is gone.
    FanOutIO io() {
        FanOutIO io = FanOutIO::system();
        auto read = io.read;
        io.read = [this, read](int fd, std::span<std::uint8_t> buffer, const std::string& path) {
            if (path.find(part_) != std::string::npos) {
                std::unique_lock lock(mutex_);
                reached_ = true;
                // Waiting gives up the mutex, so the test can still call reached() and release().
                // After the release the condition is already true and later reads pass without
                // stopping. The lock ends with this block, before the real read.
                released_.wait(lock, [this] { return open_; });
            }
            return read(fd, buffer, path);
        };
        return io;
    }
    bool reached() {
        std::lock_guard lock(mutex_);
        return reached_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        // The flag changes under the mutex the reader checks it with, so the wake-up can't fall
        // between its check and its wait. Calling this again, as the destructor does, changes
        // nothing.
        open_ = true;
        released_.notify_all();
    }

private:
    std::string part_;
    std::mutex mutex_;
    std::condition_variable released_;
    // Never goes back to false, so a test that polls late still learns that the job got there.
    bool reached_ = false;
    bool open_ = false;
};

// The workspace of the desktop with a fake opener, counting the folders it was asked to open.
class CountingWorkspace : public platform::DesktopWorkspace {
public:
    explicit CountingWorkspace(std::string opener) : DesktopWorkspace(std::move(opener)) {}
    bool openFolder(const std::filesystem::path& folder) override {
        // Noted before the opener is tried, so the list holds each folder asked for, whether or
        // not it could be opened.
        opened.push_back(folder.string());
        return DesktopWorkspace::openFolder(folder);
    }
    std::vector<std::string> opened;
};

// A desktop that opens nothing.
class RefusingWorkspace : public platform::Workspace {
public:
    // Every request reports failure, which is the answer the window has to turn into a message for
    // the user.
    bool openURL(const std::string&) override { return false; }
    bool openPath(const std::filesystem::path&) override { return false; }
    bool openFolder(const std::filesystem::path&) override { return false; }
    bool revealFile(const std::filesystem::path&) override { return false; }
};

// Tests drive a whole window with its runner and wait on conditions, never on fixed pauses,
// because jobs run in the background and their notices arrive later.
class QueueRunTest : public ::testing::Test {
protected:
    void SetUp() override { resetStores(); }
    // The installed workspace belongs to the whole process. Left in place, one test's fake desktop
    // would answer for the next test.
    void TearDown() override { platform::Workspace::install(nullptr); }

    // Both flags are needed. While a card waits for the answer to a space alert, no job runs but
    // the queue still counts as running, so an idle runner alone doesn't mean the end.
    static bool queueDone(const JobWindow& window) {
        return !window.content().state().queueRunning && !window.runnerState().isRunning;
    }
    static bool logged(const JobWindow& window, const std::string& line) {
        const auto& lines = window.runnerState().activityLines;
        // Matches the start of a line, so callers may pass only its opening words, such as "Coadă
        // terminată", to cover each ending that begins that way.
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(line, 0) == 0; });
    }

    testsupport::TempDir dir;
};

TEST_F(QueueRunTest, AddingTakesTheFirstSourceWithItsCardName) {
    struct Row {
        const char* what;
        std::vector<std::string> sources;
        std::string cardField;
        std::vector<QueueItem> queued;  // ids left out
        std::vector<std::string> sourcesLeft;
    };
    // With A001, B001, A001 as sources, adding queues A001 once and removes both copies from the
    // route, leaving only B001. A blank card name falls back to the folder's name, and a typed one
    // is trimmed.
    const std::vector<Row> rows = {
        {"no source", {}, "Day1", {}, {}},
        {"a blank card name", {"/media/u/A001"}, "   ", {{"", "/media/u/A001", "A001"}}, {}},
        {"a card name with spaces around", {"/media/u/A001"}, " Day 1 ", {{"", "/media/u/A001", "Day 1"}}, {}},
        {"a duplicated source", {"/media/u/A001", "/media/u/B001", "/media/u/A001"}, "",
         {{"", "/media/u/A001", "A001"}}, {"/media/u/B001"}},
        {"several sources", {"/media/u/A001", "/media/u/B001", "/media/u/C001"}, "Cam A",
         {{"", "/media/u/A001", "Cam A"}}, {"/media/u/B001", "/media/u/C001"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        JobWindow window;
        window.content().update([&](WindowState& state) {
            state.sourcePaths = row.sources;
            state.cardName = row.cardField;
        });
        window.content().addCurrentToQueue();
        std::vector<QueueItem> queued = window.content().state().cardQueue;
        for (QueueItem& item : queued) {
            // Ids are made when the card is queued and can't be known in advance, so only their
            // length is checked. They are then cleared to compare equal with the rows.
            EXPECT_EQ(item.id.size(), 36u);
            item.id.clear();
        }
        EXPECT_EQ(queued, row.queued);
        EXPECT_EQ(window.content().state().sourcePaths, row.sourcesLeft);
        // The card name is used up by the card it was queued with. When nothing could be queued it
        // stays in the field as typed.
        EXPECT_EQ(window.content().state().cardName, row.queued.empty() ? row.cardField : "");
    }
}

TEST_F(QueueRunTest, CancellingTheSecondOfFourCardsStopsTheQueueWithTwoLeftAndOpensTheLog) {
    fs::create_directories(dir / "copy");
    JobWindow window;
    // Stops the run inside the second card: reaching B001's first read means that A001 has already
    // been through its own job.
    PathHold hold("/B001/");
    window.runner().setFanOutIO(hold.io());
    window.name("Nunta", "");
    for (const char* card : {"A001", "B001", "C001", "D001"}) {
        window.route({makeCard(dir / card)}, {dir / "copy"});
        window.content().addCurrentToQueue();
    }
    ASSERT_EQ(window.content().state().cardQueue.size(), 4u);
    window.content().startNextInQueue();
    ASSERT_TRUE(guitest::waitUntil([&] { return hold.reached(); }));
    EXPECT_TRUE(window.content().state().queueRunning);
    EXPECT_EQ(window.content().state().cardName, "B001");
    EXPECT_EQ(window.content().state().sourcePaths, std::vector<std::string>{(dir / "B001").string()});
    // The cancel comes before the release, while the job is certain to be inside a read. The other
    // way round, B001 could finish before the cancel arrives and the queue would move on to C001.
    window.runner().cancel();
    hold.release();
    ASSERT_TRUE(guitest::waitUntil([&] { return queueDone(window); }));
    guitest::settle();

    EXPECT_TRUE(logged(window, "Coadă oprită (transfer anulat) — au rămas 2 card(uri)."));
    EXPECT_FALSE(logged(window, "Coadă terminată"));
    // Four cards minus A001, which was copied, and B001, which was cancelled. A cancelled card is
    // not put back in the queue, unlike one whose start was refused.
    EXPECT_EQ(window.content().state().cardQueue.size(), 2u);
    EXPECT_TRUE(window.content().state().logExpanded);
    EXPECT_TRUE(window.content().state().showResult);
    EXPECT_EQ(window.runnerState().lastOutcome, TransferOutcome::cancelled);
    // The cancel must not touch the card finished before it, so its content is compared and not
    // just its presence.
    EXPECT_EQ(readFile(dir / "copy" / folderNow("Nunta", "A001") / "C0001.MP4"), testsupport::patternBytes(40'000, 1));
    EXPECT_FALSE(fs::exists(dir / "copy" / folderNow("Nunta", "C001")));
}

TEST_F(QueueRunTest, TheLastCardEndsTheQueueWithOneRevealOfItsJobFolder) {
    // A fake opener that writes down what it was given.
    const fs::path opener = dir / "xdg-open";
    // The script appends its first argument and a newline to opened.txt, so a second call would
    // leave a second line and not overwrite the first.
    writeFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (dir / "opened.txt").string() + "\"\n");
    ::chmod(opener.c_str(), 0755);
    auto workspace = std::make_shared<CountingWorkspace>(opener.string());
    platform::Workspace::install(workspace);
    fs::create_directories(dir / "copy");
    fs::create_directories(dir / "second");
    JobWindow window;
    window.content().setAutoOpenDestFolder(true);
    window.name("Nunta", "");
    for (const char* card : {"A001", "B001"}) {
        // Two destinations per card, to show that a reveal goes to the first destination only and
        // not to each of them.
        window.route({makeCard(dir / card)}, {dir / "copy", dir / "second"});
        window.content().addCurrentToQueue();
    }
    window.content().startNextInQueue();
    ASSERT_TRUE(guitest::waitUntil([&] { return queueDone(window) && window.content().state().cardQueue.empty(); }));
    ASSERT_TRUE(guitest::desktopAnswered());

    EXPECT_TRUE(logged(window, "Coadă terminată — toate cardurile au fost descărcate."));
    EXPECT_TRUE(window.content().state().showResult);
    EXPECT_FALSE(window.content().state().logExpanded);
    // Only the last job's folder in the first destination, once.
    const std::string folder = (dir / "copy" / folderNow("Nunta", "B001")).string();
    // Comparing the whole list proves three things at once: A001's end opened nothing, the second
    // destination was not opened, and B001's folder was asked for a single time.
    EXPECT_EQ(workspace->opened, std::vector<std::string>{folder});
    ASSERT_TRUE(guitest::waitUntil([&] { return fs::exists(dir / "opened.txt"); }));
    // The shell creates the file before printf writes into it, so its existence isn't enough. The
    // wait goes on until the full line is there.
    ASSERT_TRUE(guitest::waitUntil([&] { return readFile(dir / "opened.txt") == folder + "\n"; }));
    EXPECT_TRUE(fs::exists(dir / "copy" / folderNow("Nunta", "A001") / "C0001.MP4"));
}

// The job's folder, opened at the end as asked, is not lost in silence when the desktop does not
// open it: the window says so, naming the folder.
TEST_F(QueueRunTest, AJobFolderTheDesktopDoesNotOpenIsToldWithItsPath) {
    platform::Workspace::install(std::make_shared<RefusingWorkspace>());
    fs::create_directories(dir / "copy");
    JobWindow window;
    window.content().setAutoOpenDestFolder(true);
    window.name("Nunta", "A001");
    window.route({makeCard(dir / "A001")}, {dir / "copy"});
    window.content().startTransfer(false, std::nullopt, false);
    ASSERT_TRUE(window.decided());
    ASSERT_TRUE(window.waitForIdle());
    // The copy itself has to succeed, otherwise the alert looked for below could be blamed on the
    // job and not on the desktop.
    ASSERT_EQ(window.runnerState().lastOutcome, TransferOutcome::success);
    ASSERT_TRUE(guitest::desktopAnswered());
    // The alert is found by its object name among the window's children, so the lookup doesn't
    // depend on the wording. The title and the folder are then checked in separate texts of the
    // same box.
    auto* alert = window->findChild<QMessageBox*>(QStringLiteral("notOpenedAlert"));
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text().toStdString(), L::t("open.failed.title"));
    const std::string folder = (dir / "copy" / folderNow("Nunta", "A001")).string();
    EXPECT_NE(alert->informativeText().toStdString().find(folder), std::string::npos);
}

// A card whose start is refused goes back to the head of the queue and the run stops there, with
// "Start queue" following Start's rule for it. Once the card is back it runs with the rest and the
// run ends on every card; taken out of the queue instead, it is named by the run's last line, its
// history and its verdict, which is never green.
TEST_F(QueueRunTest, ARefusedCardGoesBackToTheHeadOfTheQueueAndIsNeverLost) {
    for (const bool takenOut : {false, true}) {
        SCOPED_TRACE(takenOut ? "taken out of the queue" : "back in its reader");
        // Each variant has its own tree, so the second starts with the card missing again and its
        // paths never match the history entries of the first.
        testsupport::TempDir tree;
        fs::create_directories(tree / "copy");
        JobWindow window;
        window.name("Nunta", "");
        // Nothing creates this folder yet. The card can still be queued, since only the start
        // looks at the disk, and there it is refused by the preflight check.
        const fs::path gone = tree / "A001";
        window.route({gone}, {tree / "copy"});
        window.content().addCurrentToQueue();
        window.route({makeCard(tree / "B001", 2)}, {tree / "copy"});
        window.content().addCurrentToQueue();
        window.content().startNextInQueue();
        ASSERT_TRUE(window.decided());
        EXPECT_FALSE(window.runnerState().isRunning);
        EXPECT_EQ(window.runnerState().startRefusal, StartRefusal::preflight);
        EXPECT_FALSE(window.content().state().queueRunning);
        // The refused card stays as the window's route as well as in the queue. That is why the
        // Start button's state and help text can speak for the queue below.
        EXPECT_EQ(window.content().state().sourcePaths, std::vector<std::string>{gone.string()});
        // Starting takes a card off the queue, so a count of 2 means that the refused one was put
        // back, and the order below shows it went to the front and not to the end.
        ASSERT_EQ(window.content().state().cardQueue.size(), 2u);
        EXPECT_EQ(window.content().state().cardQueue[0].card, "A001");
        EXPECT_EQ(window.content().state().cardQueue[1].card, "B001");
        EXPECT_TRUE(logged(window, "Coadă oprită (cardul „A001” nu a pornit) — au rămas 2 card(uri)."));
        EXPECT_EQ(window.content().queueButtonTitle(), "Queue (2)");

        // Start's rule: the card the queue would start is the route, and it is not there.
        ASSERT_TRUE(guitest::waitUntil([&] {
            // The checks run in the background, so they are awaited in each round before the
            // button is looked at. The loop ends once the missing source has disabled it.
            window.awaitChecks();
            return !window.content().startButton().enabled;
        }));
        EXPECT_FALSE(window.content().queueStartEnabled());
        // The queue, the footer and the popup button have to give the same reason as the Start
        // button, so that the user isn't told different things about one card.
        EXPECT_EQ(window.content().queueBlockedReason(), window.content().startButton().help);
        EXPECT_EQ(window.content().footerStartBlockedText(), window.content().startButton().help);
        window.content().update([](WindowState& state) { state.showQueue = true; });
        window->headerBar().refresh();
        auto* start = window->headerBar().queuePopup()->findChild<QPushButton*>(QStringLiteral("queueStart"));
        ASSERT_NE(start, nullptr);
        EXPECT_EQ(start->text().toStdString(), "Start queue");
        EXPECT_FALSE(start->isEnabled());
        EXPECT_EQ(start->toolTip().toStdString(), window.content().startButton().help);
        guitest::saveScreenshot(window.get(), "queue", takenOut ? "refused-card-taken-out" : "refused-card-waits");

        if (takenOut) {
            // Removed by id rather than by position, after which the route is emptied too.
            // Otherwise the window would still point at the missing card, and the queue's start
            // would stay blocked.
            window.content().removeFromQueue(window.content().state().cardQueue[0].id);
            window.route({}, {tree / "copy"});
        } else {
            // Creates the folder at the very path that was queued, so the waiting entry becomes
            // valid without being added again.
            makeCard(gone, 1);  // the card is back in its reader
        }
        ASSERT_TRUE(guitest::waitUntil([&] {
            // The disk has changed since the last look, so the preparation is refreshed in every
            // round. If the wait runs out, the failure message shows the reason the queue still
            // gives.
            window.content().refreshPreparation(false);
            window.awaitChecks();
            return window.content().queueStartEnabled();
        })) << window.content().queueBlockedReason().value_or("");
        window.content().startNextInQueue();
        ASSERT_TRUE(guitest::waitUntil([&] { return queueDone(window) && window.content().state().cardQueue.empty(); }));
        guitest::settle();

        const auto& cards = window.content().state().queueOutcomes;
        // Both cards are counted in either variant. A card taken out after its refusal still
        // belongs to the run, which is how it can be named at the end.
        ASSERT_EQ(cards.size(), 2u);
        if (!takenOut) {
            EXPECT_EQ(cards[0].card, "A001");
            EXPECT_EQ(cards[0].outcome, TransferOutcome::success);
            EXPECT_EQ(cards[1].outcome, TransferOutcome::success);
            EXPECT_EQ(window.content().endedQueueOutcome(), TransferOutcome::success);
            EXPECT_TRUE(logged(window, "Coadă terminată — toate cardurile au fost descărcate."));
            EXPECT_EQ(window.content().footerStatusText(), "Transfer verified — queue of 2 cards, all verified.");
            EXPECT_EQ(readFile(tree / "copy" / folderNow("Nunta", "A001") / "C0001.MP4"),
                      testsupport::patternBytes(40'000, 1));
            // What follows applies only to the variant where the card was taken out.
            continue;
        }
        EXPECT_EQ(cards[0].card, "A001");
        // No outcome at all means that the card never ran, which differs from one that ran and
        // failed.
        EXPECT_FALSE(cards[0].outcome.has_value());
        EXPECT_EQ(cards[1].outcome, TransferOutcome::success);
        // The only job that ran succeeded, yet the run as a whole is a partial failure, because
        // A001 was asked for and never copied.
        EXPECT_EQ(window.content().endedQueueOutcome(), TransferOutcome::partialFailure);
        EXPECT_EQ(window.content().footerStatusColor(), ContentView::StatusColor::failure);
        EXPECT_EQ(window.content().footerStatusText(), "Partial failure — queue of 2 cards; not verified: A001.");
        EXPECT_TRUE(logged(window, "Coadă terminată — carduri neverificate: A001."));
        EXPECT_FALSE(logged(window, "Coadă terminată — toate cardurile"));
        const auto& history = HistoryStore::shared().entries();
        // Searched from the end to get the latest entry for this source. The history is shared by
        // all windows, but the path lies in this variant's own temporary tree and so matches no
        // other card.
        const auto entry = std::find_if(history.rbegin(), history.rend(),
                                        [&](const HistoryEntry& e) { return e.sourcePaths == std::vector<std::string>{gone.string()}; });
        ASSERT_NE(entry, history.rend());
        // The entry is stored with the outcome "failure" and marked as not started. It has no
        // target paths, since no folder was ever written for it.
        EXPECT_TRUE(entry->notStarted);
        EXPECT_EQ(entry->folderName, "A001");
        EXPECT_EQ(entry->outcome, "failure");
        EXPECT_TRUE(entry->destinationTargetPaths.empty());
        window->refresh();
        guitest::saveScreenshot(window.get(), "queue", "refused-card-named-at-the-end");
    }
}

TEST_F(QueueRunTest, ASpaceRefusalKeepsTheQueueUntilTheAlertIsAnswered) {
    for (const char* reply : {"space.continueAnyway", "space.cancel"}) {
        SCOPED_TRACE(reply);
        testsupport::TempDir tree;
        // A real file system of 2 MiB, so the shortage is genuine. Where it can't be mounted the
        // test is skipped, not failed.
        testsupport::TmpfsMount small(tree / "small", 2 * 1024 * 1024);
        SKIP_UNLESS_MOUNTED(small);
        JobWindow window;
        window.name("Nunta", "");
        // 600,000 and 2,000 bytes both fit into 2,097,152, so a copy that goes ahead despite the
        // warning can really finish and be compared.
        writeFile(tree / "BIG1/C0001.MP4", testsupport::patternBytes(600'000, 8));
        writeFile(tree / "TINY/C0001.MP4", testsupport::patternBytes(2'000, 9));
        for (const char* card : {"BIG1", "TINY"}) {
            window.route({tree / card}, {tree / "small"});
            window.content().addCurrentToQueue();
        }
        window.content().startNextInQueue();
        ASSERT_TRUE(window.decided());
        EXPECT_EQ(window.runnerState().startRefusal, StartRefusal::space);
        // Unlike the preflight refusal, this one leaves the queue running while the question is
        // open, because the answer decides whether the card runs or goes back.
        EXPECT_TRUE(window.content().state().queueRunning);
        QMessageBox* alert = window.alert();
        ASSERT_NE(alert, nullptr);
        ASSERT_TRUE(answer(alert, reply));
        if (std::string(reply) == "space.cancel") {
            // The card not started waits first in the queue again.
            EXPECT_FALSE(window.content().state().queueRunning);
            EXPECT_FALSE(window.runnerState().isRunning);
            // BIG1 had been taken off for its start. Cancelling returns it to the front, ahead of
            // TINY, and ends the run.
            ASSERT_EQ(window.content().state().cardQueue.size(), 2u);
            EXPECT_EQ(window.content().state().cardQueue[0].card, "BIG1");
            continue;
        }
        // The refused card runs; the next card is refused in turn (the disk is far below the
        // margin every start asks for), asks again, and runs too.
        ASSERT_TRUE(guitest::waitUntil([&] {
            // The queue is empty once TINY has been taken off, and the shortfall shows that its
            // start was refused as well. Together they mark the moment when the second question is
            // waiting, which "queue empty" alone would not.
            return window.content().state().cardQueue.empty() && window.runnerState().spaceShortfall.has_value();
        }));
        EXPECT_EQ(readFile(tree / "small" / folderNow("Nunta", "BIG1") / "C0001.MP4"),
                  testsupport::patternBytes(600'000, 8));
        // An answer covers one card only: the run goes on, but TINY needs its own before it copies
        // anything.
        EXPECT_TRUE(window.content().state().queueRunning);
        ASSERT_TRUE(answer(window.alert(), reply));
        ASSERT_TRUE(guitest::waitUntil([&] { return queueDone(window); }));
        EXPECT_TRUE(logged(window, "Coadă terminată"));
        EXPECT_EQ(readFile(tree / "small" / folderNow("Nunta", "TINY") / "C0001.MP4"),
                  testsupport::patternBytes(2'000, 9));
    }
}

// Cards inserted in turn with automatic start on, the middle one failing two reads: however the
// insertions fall against the jobs' ends, the run keeps every card and never ends green. Each
// timing is run twice, since the order of the runner's notices is what varied.
TEST_F(QueueRunTest, AnAutoStartedRunWithAFailingMiddleCardNeverEndsGreen) {
    enum class Insert { whileTheFirstRuns, afterEachEnd, asTheSecondEnds };
    for (Insert timing : {Insert::whileTheFirstRuns, Insert::afterEachEnd, Insert::asTheSecondEnds}) {
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(testing::Message() << "timing " << static_cast<int>(timing) << " round " << round);
            testsupport::TempDir tree;
            fs::create_directories(tree / "copy");
            // The mounted list is read by the window's volume lookup and changed by the test, so
            // both sides take this mutex. List and mutex are declared before the window because
            // the lookup refers to them and must not outlive them.
            std::mutex mountedMutex;
            std::vector<VolumeInfo> mounted;
            auto services =
                ContentView::Services{platform::Settings::shared(), JobSettings::shared(), LanguageStore::shared(),
                                      platform::MainExecutor::shared(), [&](std::stop_token) {
                                          std::lock_guard lock(mountedMutex);
                                          return mounted;
                                      }};
            JobWindow window(ContentView::create(std::move(services)));
            PathHold hold("/A001/");
            // Two layers: the inner read holds A001 until released, and the outer one throws an
            // I/O error for every read under B002. C003 passes through both untouched.
            FanOutIO io = hold.io();
            const auto read = io.read;
            io.read = [read](int fd, std::span<std::uint8_t> buffer, const std::string& path) -> std::size_t {
                if (path.find("/B002/") != std::string::npos) throw posixError(EIO, "Nu pot citi " + path);
                return read(fd, buffer, path);
            };
            window.runner().setFanOutIO(io);
            window.content().setAutoStartOnCardInsert(true);
            // No source but a destination: the sources are left for the inserted cards to fill,
            // while automatic start needs somewhere to copy to.
            window.route({}, {tree / "copy"});
            window.name("Nunta", "");
            auto insert = [&](const char* card, unsigned seed) {
                const fs::path root = makeCard(tree / "media" / card, seed);
                {
                    // The lock ends with this block, before the refresh, so the lookup can take
                    // the mutex when it asks for the list.
                    std::lock_guard lock(mountedMutex);
                    mounted.push_back(VolumeInfo{root.string(), card, root.string(), std::nullopt, true});
                }
                const std::size_t before = window.runnerState().activityLines.size();
                window.content().refreshVolumesAndDetectNew();
                return guitest::waitUntil([&] {
                    const auto& lines = window.runnerState().activityLines;
                    // Only lines added after the refresh can count. The minimum keeps the starting
                    // point inside the list if the log has become shorter meanwhile: with 12 lines
                    // before and 5 now, the search begins at 5 and not beyond the end.
                    return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(std::min(before, lines.size())),
                                       lines.end(), [&](const std::string& line) {
                                           return line.find("Card detectat automat: " + std::string(card)) !=
                                                  std::string::npos;
                                       });
                });
            };
            // What was mounted at the window's first look is never new.
            window.content().refreshVolumesAndDetectNew();
            // A001 may be inserted only after the first look has been recorded. Earlier, it would
            // count as already mounted and never start.
            ASSERT_TRUE(guitest::waitUntil([&] { return window.content().state().knownVolumePaths.has_value(); }));

            ASSERT_TRUE(insert("A001", 1));
            if (timing == Insert::whileTheFirstRuns) {
                // A001 is stuck in its first read, so B002 and C003 are both certain to join the
                // queue of a run in progress.
                ASSERT_TRUE(guitest::waitUntil([&] { return hold.reached(); }));
                ASSERT_TRUE(insert("B002", 3));
                ASSERT_TRUE(insert("C003", 5));
                hold.release();
            } else if (timing == Insert::afterEachEnd) {
                hold.release();
                // Here every card finds an idle window and starts a run of its own, yet the
                // results must still add up to one list of three cards.
                ASSERT_TRUE(guitest::waitUntil([&] { return queueDone(window); }));
                ASSERT_TRUE(insert("B002", 3));
                ASSERT_TRUE(guitest::waitUntil([&] { return queueDone(window); }));
                ASSERT_TRUE(insert("C003", 5));
            } else {
                ASSERT_TRUE(guitest::waitUntil([&] { return hold.reached(); }));
                ASSERT_TRUE(insert("B002", 3));
                hold.release();
                // True whenever B002 is the window's card and no job is running, without waiting
                // for the queue to end. C003 is thus inserted right around the change of cards,
                // where the order of notices matters most.
                ASSERT_TRUE(guitest::waitUntil(
                    [&] { return window.content().state().cardName == "B002" && !window.runnerState().isRunning; }));
                ASSERT_TRUE(insert("C003", 5));
            }
            ASSERT_TRUE(guitest::waitUntil(
                [&] { return queueDone(window) && window.content().state().queueOutcomes.size() == 3; },
                std::chrono::seconds(60)));
            guitest::settle();

            const auto& cards = window.content().state().queueOutcomes;
            ASSERT_EQ(cards.size(), 3u);
            EXPECT_EQ(cards[0].card, "A001");
            EXPECT_EQ(cards[0].outcome, TransferOutcome::success);
            EXPECT_EQ(cards[1].card, "B002");
            // The exact kind of failure is left open. What matters is that B002 is recorded as
            // neither of the two outcomes that count as copied.
            EXPECT_NE(cards[1].outcome, TransferOutcome::success);
            EXPECT_NE(cards[1].outcome, TransferOutcome::successWithWarnings);
            EXPECT_EQ(cards[2].card, "C003");
            EXPECT_EQ(cards[2].outcome, TransferOutcome::success);
            EXPECT_EQ(window.content().endedQueueOutcome(), TransferOutcome::partialFailure);
            EXPECT_EQ(window.content().incidentColumn().status, RouteStatus::failure);
            EXPECT_EQ(window.content().footerStatusColor(), ContentView::StatusColor::failure);
            // Once the failed card has ended, no end of the run says every card was copied.
            const auto& lines = window.runnerState().activityLines;
            // The search starts at the first ending that names B002. When cards are inserted after
            // each end, A001's run has rightly reported all cards copied before that, and such a
            // line must not fail the test.
            const auto failedEnd = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
                return line.rfind("Coadă terminată — carduri neverificate: B002.", 0) == 0;
            });
            ASSERT_NE(failedEnd, lines.end());
            EXPECT_TRUE(std::none_of(failedEnd, lines.end(), [](const std::string& line) {
                return line.rfind("Coadă terminată — toate cardurile", 0) == 0;
            }));
            // Looks backwards for the last line about the queue, which is what the user reads at
            // the end. It must still name B002, even though C003 succeeded after it.
            auto last = std::find_if(lines.rbegin(), lines.rend(),
                                     [](const std::string& line) { return line.rfind("Coadă", 0) == 0; });
            ASSERT_NE(last, lines.rend());
            EXPECT_EQ(last->rfind("Coadă terminată — carduri neverificate: B002.", 0), 0u) << *last;
        }
    }
}

TEST_F(QueueRunTest, AQueuedCardResumesOnlyIntoItsOwnFolderAndElseTakesAFreeName) {
    fs::create_directories(dir / "copy");
    const std::string today = folderNow("Nunta", "A001");
    // Another card of the same name copied earlier today.
    {
        // The block ends this window before the next one opens, so the later run knows of the
        // first card only through what lies on disk.
        JobWindow earlier;
        // Same folder name and card name as the card queued below, but seed 20 instead of 1. The
        // contents differ, so any mixing of the two cards would show in the files.
        earlier.route({makeCard(dir / "other/A001", 20)}, {dir / "copy"});
        earlier.name("Nunta", "A001");
        earlier.content().attemptStart();
        ASSERT_TRUE(earlier.waitForIdle());
        ASSERT_EQ(earlier.runnerState().lastOutcome, TransferOutcome::success);
    }
    JobWindow window;
    window.name("Nunta", "");
    window.route({makeCard(dir / "card/A001", 1)}, {dir / "copy"});
    window.content().addCurrentToQueue();
    window.content().startNextInQueue();
    ASSERT_TRUE(guitest::waitUntil([&] { return queueDone(window); }));
    EXPECT_EQ(window.runnerState().lastOutcome, TransferOutcome::success) << window.runnerState().statusText;
    // The plain name is taken by the other card, so this one gets " (2)". The resume flag is set
    // all the same, as queued cards start in resume mode even when their folder is new.
    EXPECT_EQ(window.content().state().lastStartFolderOverride, today + " (2)");
    EXPECT_TRUE(window.content().state().lastStartResume);
    // The earlier card's file must be unchanged. Resuming into the folder merely because its name
    // matches would have overwritten it with the bytes of seed 1.
    EXPECT_EQ(readFile(dir / "copy" / today / "C0001.MP4"), testsupport::patternBytes(40'000, 20));
    EXPECT_EQ(readFile(dir / "copy" / (today + " (2)") / "C0001.MP4"), testsupport::patternBytes(40'000, 1));

    // The same card again: its own checkpoint names it, so it resumes into the greatest match.
    window.route({dir / "card/A001"}, {dir / "copy"});
    window.content().addCurrentToQueue();
    window.content().startNextInQueue();
    ASSERT_TRUE(guitest::waitUntil([&] { return queueDone(window); }));
    EXPECT_EQ(window.runnerState().lastOutcome, TransferOutcome::success) << window.runnerState().statusText;
    // Two folders now fit the name, and only " (2)" holds this card's checkpoint. Choosing by name
    // alone would give the first folder, and always taking a free name would give " (3)".
    EXPECT_EQ(window.content().state().lastStartFolderOverride, today + " (2)");
    EXPECT_FALSE(fs::exists(dir / "copy" / (today + " (3)")));
    EXPECT_EQ(readFile(dir / "copy" / today / "C0001.MP4"), testsupport::patternBytes(40'000, 20));
}

TEST_F(QueueRunTest, TheSameCardByItsVolumeResumesAndAnotherCardAtTheSamePathTakesAFreeName) {
    // The card reader's mount point: the card in it is told by its filesystem's UUID.
    fs::create_directories(dir / "copy");
    const fs::path reader = makeCard(dir / "reader", 3);
    testsupport::FakeSystem fake(dir / "fake");
    // A made-up mount table: the system disk at "/" and the reader as device 8:17. The same number
    // is given to sdb1 below, which is how the path is traced to its partition and from there to
    // its label and UUID.
    fake.setMountInfo("21 1 254:1 / / rw - ext4 /dev/vda1 rw\n" +
                      testsupport::mountLine(30, "8:17", reader, "exfat", "/dev/sdb1", false));
    fake.addDisk(testsupport::kUsbPath, "sdb", true, {{"sdb1", "8:17"}});
    fake.linkByLabel("A001", "sdb1");
    fake.linkByUuid("AAAA-1111", "sdb1");
    const std::string today = folderNow("Nunta", "A001");
    JobWindow window;
    // The runner looks volumes up in the fake tree, so no real disk of the machine running the
    // test can affect the result.
    window.runner().setVolumes(platform::Volumes(fake.roots()));
    window.name("Nunta", "");
    auto queueTheReader = [&] {
        window.route({reader}, {dir / "copy"});
        // The folder is called "reader", and a blank card name would queue it under that. The name
        // is set on every call because queueing empties the field.
        window.content().update([](WindowState& state) { state.cardName = "A001"; });
        window.content().addCurrentToQueue();
        window.content().startNextInQueue();
        return guitest::waitUntil([&] { return queueDone(window); });
    };

    ASSERT_TRUE(queueTheReader());
    ASSERT_EQ(window.runnerState().lastOutcome, TransferOutcome::success) << window.runnerState().statusText;
    // On the first run the name is free, so no other folder has to be chosen.
    EXPECT_FALSE(window.content().state().lastStartFolderOverride.has_value());
    // The same card again: its checkpoint records this volume, so it resumes.
    ASSERT_TRUE(queueTheReader());
    EXPECT_EQ(window.runnerState().lastOutcome, TransferOutcome::success) << window.runnerState().statusText;
    // Now the folder is chosen explicitly, and it is the one from the first run: the volume
    // recorded there matches the card in the reader.
    EXPECT_EQ(window.content().state().lastStartFolderOverride, today);
    EXPECT_EQ(window.runnerState().lastFolderName, today);

    // Another card with the same name and files, in the same reader.
    fs::remove(dir / "fake/dev/disk/by-uuid/AAAA-1111");
    fake.linkByUuid("BBBB-2222", "sdb1");
    ASSERT_TRUE(queueTheReader());
    EXPECT_EQ(window.runnerState().lastOutcome, TransferOutcome::success) << window.runnerState().statusText;
    EXPECT_EQ(window.content().state().lastStartFolderOverride, today + " (2)");
    // Both cards hold the same bytes, so this shows that the second was copied completely into its
    // own folder, not that its content differs.
    EXPECT_EQ(readFile(dir / "copy" / (today + " (2)") / "C0001.MP4"), testsupport::patternBytes(40'000, 3));
}

}  // namespace
