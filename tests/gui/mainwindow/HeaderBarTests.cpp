// The header bar over a real job: what it offers while preparing, during a job and on the result
// stage; pause and resume; the keyboard's start and cancel; the queue button's title and popup.
#include "tests/gui/mainwindow/JobTestSupport.h"

#include "Tallyport/localisation/L.h"

#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QToolTip>

namespace {

using namespace jobtest;
using guitest::named;

// Shared stores are reset before each test, so settings left by one test cannot reach the next. A
// JobWindow is a local of the test body, so it is destroyed before the fixture's temporary
// directory and its cards.
class HeaderBarTest : public ::testing::Test {
protected:
    void SetUp() override { resetStores(); }

    // Plain copies of the row's state at one moment, not pointers to widgets, so a snapshot keeps
    // its values after the window moves on.
    struct Seen {
        bool identityEnabled;
        bool pause;
        bool cancel;
        bool newTransfer;
        std::string startTitle;
        bool startEnabled;
    };
    static Seen seen(const JobWindow& window) {
        // Refreshing first brings the row in line with the current state; without it the reads
        // below could describe the previous situation. The aggregate returned after it is
        // positional, so its order must match the fields of Seen.
        window->refresh();
        auto* start = named<QPushButton>(window.get(), "startButton");
        return {named(window.get(), "jobIdentity")->isEnabled(),
                named(window.get(), "pauseButton")->isVisible(),
                named(window.get(), "cancelButton")->isVisible(),
                named(window.get(), "newTransferButton")->isVisible(),
                start->text().toStdString(),
                start->isEnabled()};
    }

    testsupport::TempDir dir;
};

// One window goes through preparing, running, paused, result and back to preparing. Each part
// starts from the state the previous one left, so the order of the blocks matters.
TEST_F(HeaderBarTest, TheRowOffersWhatEachSituationAllows) {
    fs::create_directories(dir / "copy");
    JobWindow window;
    // Preparing: nothing to start without sources and destinations; the help stays the plain one.
    Seen empty = seen(window);
    EXPECT_TRUE(empty.identityEnabled);
    EXPECT_FALSE(empty.pause || empty.cancel || empty.newTransfer);
    EXPECT_EQ(empty.startTitle, "Start transfer");
    EXPECT_FALSE(empty.startEnabled);
    EXPECT_EQ(named(window.get(), "startButton")->toolTip().toStdString(), L::t("action.startHelp"));
    // Either list alone must leave the start disabled: first one source with no destination, then
    // one destination with no source. The card made here stays on disk and is routed again below.
    window.route({makeCard(dir / "A001")}, {});
    EXPECT_FALSE(seen(window).startEnabled);
    window.route({}, {dir / "copy"});
    EXPECT_FALSE(seen(window).startEnabled);
    window.route({dir / "A001"}, {dir / "copy"});
    Seen preparing = seen(window);
    EXPECT_TRUE(preparing.startEnabled);
    EXPECT_FALSE(preparing.pause || preparing.cancel || preparing.newTransfer);

    // Running: the fields are locked, pause and cancel appear, the start reads "Copying...".
    guitest::ReadHold hold;
    // The hold has to be in place before the start. It keeps the job inside a read, so the running
    // state can be examined without racing the end of a small copy.
    window.runner().setFanOutIO(hold.io());
    window.content().attemptStart();
    ASSERT_TRUE(guitest::waitUntil([&] { return hold.reached(); }));
    Seen running = seen(window);
    EXPECT_FALSE(running.identityEnabled);
    EXPECT_TRUE(running.pause && running.cancel);
    EXPECT_FALSE(running.newTransfer);
    EXPECT_EQ(running.startTitle, "Copying...");
    EXPECT_FALSE(running.startEnabled);
    // In Qt a widget also counts as disabled when an ancestor is, so this holds whether the field
    // itself or the group around it was locked.
    EXPECT_FALSE(named<QLineEdit>(window.get(), "projectName")->isEnabled());

    // Pause and resume through the first command.
    auto* pause = named<QPushButton>(window.get(), "pauseButton");
    EXPECT_EQ(pause->text().toStdString(), "Pause");
    pause->click();
    guitest::settle();
    EXPECT_TRUE(window.runnerState().isPaused);
    // The runner's flag is checked before the refresh and the label after it, because the label is
    // drawn from that flag.
    window->refresh();
    EXPECT_EQ(pause->text().toStdString(), "Resume");
    pause->click();
    guitest::settle();
    EXPECT_FALSE(window.runnerState().isPaused);
    window->refresh();
    EXPECT_EQ(pause->text().toStdString(), "Pause");

    // Result: the fields come back, "New transfer" returns to preparation.
    hold.release();
    // The job can only finish once the read is released, so the release must come before this
    // wait.
    ASSERT_TRUE(window.waitForIdle());
    Seen result = seen(window);
    EXPECT_TRUE(result.identityEnabled);
    EXPECT_FALSE(result.pause || result.cancel);
    EXPECT_TRUE(result.newTransfer);
    EXPECT_EQ(result.startTitle, "Start transfer");
    // The route was not changed by the job, so there is still one source and one destination to
    // start with.
    EXPECT_TRUE(result.startEnabled);
    EXPECT_EQ(window.content().stage(), RouteStage::result);
    named<QPushButton>(window.get(), "newTransferButton")->click();
    guitest::settle();
    EXPECT_EQ(window.content().stage(), RouteStage::prepare);
    EXPECT_FALSE(seen(window).newTransfer);
}

TEST_F(HeaderBarTest, CtrlReturnStartsOnlyWhenTheButtonIsEnabledElseSaysWhyAndCtrlPeriodCancelsARunningJob) {
    fs::create_directories(dir / "copy");
    JobWindow window;
    // Qt delivers window shortcuts only to the active window, so the key presses below would go
    // unheard without this wait.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    window.route({makeCard(dir / "A001")}, {});
    guitest::settle();
    QTest::keyClick(window.get(), Qt::Key_Return, Qt::ControlModifier);
    // A start asked for would be prepared, or refused for the missing destination; neither
    // happened.
    EXPECT_FALSE(window.content().startButton().enabled);
    EXPECT_FALSE(window.content().isPreparingStart());
    EXPECT_FALSE(window.runnerState().startRefusal.has_value());
    EXPECT_FALSE(window.runnerState().isRunning);
    EXPECT_FALSE(window.runnerState().lastOutcome.has_value());
    // Refused, it says why at the button.
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text().toStdString(), L::t("incidents.incomplete"));
    // The tooltip is global to the application, so it is put away before the second half of the
    // test.
    QToolTip::hideText();

    guitest::ReadHold hold;
    window.runner().setFanOutIO(hold.io());
    window.route({dir / "A001"}, {dir / "copy"});
    // Start opens once the route's check, made off the window's thread, is back.
    auto* start = named<QPushButton>(window.get(), "startButton");
    // Pressing the keys before this would meet a disabled button and only bring up the
    // explanation, as in the first half.
    ASSERT_TRUE(guitest::waitUntil([&] { return start->isEnabled(); }));
    guitest::settle();
    QTest::keyClick(window.get(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(guitest::waitUntil([&] { return hold.reached(); }));
    EXPECT_TRUE(window.runnerState().isRunning);

    guitest::settle();
    QTest::keyClick(window.get(), Qt::Key_Period, Qt::ControlModifier);
    // The read is still held, so the job cannot end and the cancelling text stays until it is
    // seen. Releasing before this wait could let the final status replace it first.
    ASSERT_TRUE(guitest::waitUntil([&] { return window.runnerState().statusText == L::t("status.cancelling"); }));
    hold.release();
    ASSERT_TRUE(window.waitForIdle());
    EXPECT_EQ(window.runnerState().lastOutcome, TransferOutcome::cancelled);
}

TEST_F(HeaderBarTest, TheQueueButtonCountsTheCardsAndOpensTheQueue) {
    JobWindow window;
    auto* queue = named<QPushButton>(window.get(), "queueButton");
    EXPECT_EQ(queue->text().toStdString(), "Queue");
    // These paths are never created on disk: queueing needs neither real cards nor a destination
    // here. Three sources and three calls give three entries, hence "Queue (3)".
    window.route({dir / "A001", dir / "B001", dir / "C001"}, {});
    for (int i = 0; i < 3; ++i) window.content().addCurrentToQueue();
    guitest::settle();
    EXPECT_EQ(queue->text().toStdString(), "Queue (3)");

    queue->click();
    guitest::settle();
    EXPECT_TRUE(window.content().state().showQueue);
    QFrame* popup = window->headerBar().queuePopup();
    ASSERT_TRUE(popup->isVisible());
    EXPECT_EQ(popup->findChildren<QWidget*>(QStringLiteral("queueRow")).size(), 3);
    guitest::saveScreenshot(popup, "job", "job-queue-popup");
    // Removing a card from its row.
    popup->findChildren<QPushButton*>(QStringLiteral("queueRemove")).at(1)->click();
    guitest::settle();
    // This one is an ASSERT because the next lines index the queue, which would be out of bounds
    // if it were shorter.
    ASSERT_EQ(window.content().state().cardQueue.size(), 2u);
    EXPECT_EQ(window.content().state().cardQueue[0].card, "A001");
    EXPECT_EQ(window.content().state().cardQueue[1].card, "C001");
    EXPECT_EQ(queue->text().toStdString(), "Queue (2)");
    // The same button closes the popup: the second click must clear the state's flag as well as
    // hide the widget.
    queue->click();
    guitest::settle();
    EXPECT_FALSE(window.content().state().showQueue);
    EXPECT_FALSE(popup->isVisible());
}

// Maximised, the queue button sits by the screen's right edge: the popup stays whole on the screen.
TEST_F(HeaderBarTest, TheQueuePopupOfAMaximisedWindowStaysOnItsScreen) {
    JobWindow window;
    window->showMaximized();
    guitest::settle();
    auto* queue = named<QPushButton>(window.get(), "queueButton");
    const QRect screen = queue->screen()->availableGeometry();
    const QPoint button = queue->mapToGlobal(queue->rect().center());
    // Guards the test's premise: 190 pixels to the right of the button's centre must lie past the
    // screen. On a screen from x 0 and 1920 wide, right() is 1919, so the centre must be beyond
    // 1729. Otherwise the containment check below would prove nothing.
    ASSERT_GT(button.x() + 380 / 2, screen.right()) << "the button is not near enough the edge to test";
    queue->click();
    guitest::settle();
    QFrame* popup = window->headerBar().queuePopup();
    ASSERT_TRUE(popup->isVisible());
    EXPECT_TRUE(screen.contains(popup->frameGeometry()))
        << popup->frameGeometry().x() << "+" << popup->frameGeometry().width() << " on " << screen.x() << "+"
        << screen.width() << " window " << window->width() << " button " << button.x();
    // Still below its button.
    EXPECT_GE(popup->geometry().top(), queue->mapToGlobal(QPoint(0, queue->height())).y());
}

}  // namespace
