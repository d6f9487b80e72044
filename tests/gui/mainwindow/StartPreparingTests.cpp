// A start from the window while its checks run off the window's thread: the window keeps
// repainting and says it is preparing, Cancel abandons the start, a route changed meanwhile makes
// the start refuse with nothing written, and an overwrite that cannot empty its folder refuses
// the start and names what stayed. The start is held in its listing of the sources through the
// runner's listing seam.
#include "tests/gui/mainwindow/JobTestSupport.h"
#include "tests/support/ListingHold.h"
#include "tests/support/TestMounts.h"

#include "Tallyport/localisation/L.h"
#include "Tallyport/mainwindow/IncidentColumn.h"
#include "Tallyport/ui/Components.h"
#include "platform/Fd.h"

#include <QEvent>
#include <QPushButton>

#include <cerrno>

namespace {

using namespace jobtest;
using guitest::named;
using testsupport::ListingHold;
using testsupport::writeFile;

// Counts the paints of a widget.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

class StartPreparingTest : public ::testing::Test {
protected:
    void SetUp() override { resetStores(); }

    // No job folder, not even an empty one, in any of the destinations, once the start's thread
    // has let go what it held.
    static bool nothingWrittenIn(const std::vector<fs::path>& destinations) {
        return guitest::waitUntil([&] {
            for (const auto& destination : destinations) {
                if (!namesIn(destination).empty()) return false;
            }
            return true;
        });
    }

    testsupport::TempDir dir;
};

TEST_F(StartPreparingTest, TheWindowRepaintsWhileTheStartIsPreparedAndCancelAbandonsIt) {
    for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
        const std::string variant = theme == AppTheme::light ? "light" : "dark";
        SCOPED_TRACE(variant);
        guitest::ForcedTheme forced(theme);
        const fs::path copy = dir / variant / "copy";
        fs::create_directories(copy);
        JobWindow window;
        window.route({makeCard(dir / variant / "A001")}, {copy});
        window.name("Nunta", "A001");
        ListingHold hold;
        window.runner().setSourceLister(hold.lister());
        guitest::settle();
        auto* start = named<QPushButton>(window.get(), "startButton");
        // Start opens once the route's check, made off the window's thread, is back.
        ASSERT_TRUE(guitest::waitUntil([&] { return start->isEnabled(); }));
        start->click();
        ASSERT_TRUE(guitest::waitUntil([&] { return hold.reached(); }));

        // The loop turns: the window paints again while the sources are listed.
        PaintCounter counter(window.get());
        window->update();
        ASSERT_TRUE(guitest::waitUntil([&] { return counter.paints > 0; }));
        window->refresh();
        EXPECT_FALSE(start->isEnabled());
        EXPECT_EQ(start->text().toStdString(), L::t("start.preparing"));
        EXPECT_TRUE(named(window.get(), "cancelButton")->isVisible());
        EXPECT_FALSE(named(window.get(), "pauseButton")->isVisible());
        EXPECT_FALSE(named(window.get(), "jobIdentity")->isEnabled());
        EXPECT_EQ(named<ui::TPText>(window.get(), "footerStatus")->text().toStdString(), L::t("start.preparing"));
        EXPECT_EQ(window.content().stage(), RouteStage::prepare);
        guitest::saveScreenshot(window.get(), "job", "start-preparing-" + variant);
        // A second press while preparing does nothing.
        window.content().attemptStart();
        EXPECT_TRUE(window.runnerState().isPreparing);

        named<QPushButton>(window.get(), "cancelButton")->click();
        guitest::settle();
        EXPECT_FALSE(window.content().isPreparingStart());
        EXPECT_TRUE(start->isEnabled());
        EXPECT_EQ(start->text().toStdString(), L::t("action.startOffload"));
        EXPECT_FALSE(named(window.get(), "cancelButton")->isVisible());
        EXPECT_EQ(named<ui::TPText>(window.get(), "footerStatus")->text().toStdString(), L::t("start.abandoned"));
        hold.release();
        EXPECT_TRUE(nothingWrittenIn({copy}));
        EXPECT_FALSE(window.runnerState().isRunning);
        EXPECT_FALSE(window.runnerState().lastOutcome.has_value());
    }
}

TEST_F(StartPreparingTest, ARouteChangedWhileTheStartIsPreparedRefusesItWithNothingWritten) {
    fs::create_directories(dir / "d1");
    fs::create_directories(dir / "d2");
    JobWindow window;
    window.route({makeCard(dir / "A001")}, {dir / "d1", dir / "d2"});
    window.name("Nunta", "A001");
    ListingHold hold;
    window.runner().setSourceLister(hold.lister());
    window.content().attemptStart();
    ASSERT_TRUE(guitest::waitUntil([&] { return hold.reached(); }));
    // The crew takes a drive off the route while the card is being listed.
    window.content().removeEndpoint((dir / "d2").string());
    hold.release();
    ASSERT_TRUE(window.decided());

    EXPECT_FALSE(window.runnerState().isRunning);
    EXPECT_EQ(window.runnerState().startRefusal, StartRefusal::routeChanged);
    EXPECT_EQ(window.content().state().refusedStart, StartRefusal::routeChanged);
    EXPECT_EQ(named<ui::TPText>(window.get(), "footerStatus")->text().toStdString(),
              L::t("incident.refused.title") + " \u2014 " + L::t("incident.refused.routeChanged"));
    const IncidentColumnModel column = window.content().incidentColumn();
    ASSERT_FALSE(column.incidents.empty());
    EXPECT_EQ(column.incidents.front().id, "refused");
    EXPECT_EQ(column.incidents.front().causeKey, "incident.refused.routeChanged");
    EXPECT_TRUE(nothingWrittenIn({dir / "d1", dir / "d2"}));

    // Pressed again, the start is for the route as it is now.
    window.runner().setSourceLister({});
    window.content().attemptStart();
    ASSERT_TRUE(window.waitForIdle());
    EXPECT_EQ(window.runnerState().lastOutcome, TransferOutcome::success) << window.runnerState().statusText;
    EXPECT_TRUE(namesIn(dir / "d2").empty());
    EXPECT_EQ(namesIn(dir / "d1").size(), 1u);
}

TEST_F(StartPreparingTest, AnOverwriteThatCannotEmptyTheFolderRefusesTheStartAndNamesWhatStayed) {
    const std::string folder = "2025-03-01_Nunta_A001";
    const fs::path jobFolder = dir / "copy" / folder;
    writeFile(jobFolder / "old.MOV", "old");
    writeFile(dir / "frozen/keep.MOV", "keep");
    testsupport::ReadOnlyBindMount frozen(dir / "frozen", jobFolder / "locked");
    SKIP_UNLESS_MOUNTED(frozen);
    JobWindow window;
    window.route({makeCard(dir / "A001")}, {dir / "copy"});
    window.name("Nunta", "A001");
    window.content().attemptStart();
    ASSERT_TRUE(answer(window.duplicateDialog(), "duplicate.overwrite"));
    ASSERT_TRUE(window.decided());
    ASSERT_TRUE(answer(window->headerBar().overwriteQuestion(), "duplicate.overwriteConfirm.delete"));
    ASSERT_TRUE(window.decided());

    const std::string stayed = (jobFolder / "locked/keep.MOV").string();
    EXPECT_FALSE(window.runnerState().isRunning);
    EXPECT_FALSE(window.runnerState().lastOutcome.has_value());
    EXPECT_EQ(window.content().state().refusedStart, StartRefusal::overwriteIncomplete);
    EXPECT_EQ(window.content().state().unremovedPaths,
              (std::vector<UnremovedPath>{{stayed, platform::errnoText(EROFS)}}));
    const IncidentColumnModel column = window.content().incidentColumn();
    ASSERT_FALSE(column.incidents.empty());
    EXPECT_EQ(column.incidents.front().causeKey, "incident.refused.overwriteIncomplete");
    EXPECT_EQ(column.incidents.front().causeArgs, (std::vector<std::string>{"1", folder, stayed}));
    const auto& lines = window.runnerState().activityLines;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(stayed) != std::string::npos;
    }));
    // What could go went; nothing was copied over what stayed.
    EXPECT_FALSE(fs::exists(jobFolder / "old.MOV"));
    EXPECT_EQ(namesIn(jobFolder), std::vector<std::string>{"locked"});
    EXPECT_EQ(namesIn(dir / "copy"), std::vector<std::string>{folder});
    guitest::settle();
    guitest::saveScreenshot(window.get(), "job", "overwrite-incomplete");
    // The headline says the start is blocked, and so does Start, until the names change.
    EXPECT_EQ(column.status, RouteStatus::failure);
    EXPECT_FALSE(window.content().startButton().enabled);
    window.name("Nunta", "A002");
    EXPECT_TRUE(guitest::waitUntil([&] { return window.content().startButton().enabled; }));
}

}  // namespace
