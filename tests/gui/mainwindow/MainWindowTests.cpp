// The main window as a user meets it, offscreen: its regions by name, its stored options shared
// between windows, a runner per window running a real job, the layout's widths and visibility,
// the drag label, texts in another language, and screenshots in light and dark.
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

#include "Tallyport/engine/copy/FanOutIO.h"
#include "Tallyport/engine/job/OffloadRunner.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/mainwindow/MainWindow.h"
#include "Tallyport/ui/Accessibility.h"
#include "Tallyport/ui/Components.h"
#include "Tallyport/ui/DesignSystem.h"
#include "Tallyport/engine/settings/StoredOptions.h"
#include "platform/Settings.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tallyport;
using namespace tallyport::mainwindow;
using guitest::named;

// A window of the test, shown at a given size, closed and deleted with the object.
class Window {
public:
    // The hooks go in before show(), so calls made while the window comes on screen already reach
    // the test's functions. The order that follows matters as well: show() asks for the volumes,
    // finishBackgroundWork() waits for them, and only then does a test get a window whose state no
    // longer moves by itself.
    explicit Window(int width = MainWindow::defaultWidth, int height = MainWindow::defaultHeight,
                    ContentView::Hooks hooks = {})
        : window_(new MainWindow(ContentView::create())) {
        window_->content().setHooks(std::move(hooks));
        window_->resize(width, height);
        window_->show();
        guitest::settle();
        // The first volume listing, asked for as the window came on screen, is back.
        window_->content().finishBackgroundWork();
        // A second pass of events, so that what the finished listing changed in the state has
        // reached the widgets before the test reads them.
        guitest::settle();
    }
    ~Window() { delete window_; }
    MainWindow* operator->() const { return window_; }
    MainWindow* get() const { return window_; }
    ContentView& content() const { return window_->content(); }

private:
    // Owned here. get(), content() and the arrow hand out borrowed access, valid only as long as
    // this object lives.
    MainWindow* window_;
};

class MainWindowTest : public ::testing::Test {
protected:
    // The settings store and the language are shared by the whole process, so a value left by an
    // earlier test would be read by the next window. Removing each option's key brings back the
    // defaults some tests count on, such as generateMHL() being true in a new window.
    void SetUp() override {
        for (const auto& option : storedOptions::all()) platform::Settings::shared().remove(option.key);
        LanguageStore::shared().setLang(AppLanguage::ro);
        guitest::settle();
    }
    // Tests here switch to English or Spanish; the language goes back so that the next one does
    // not inherit it.
    void TearDown() override {
        LanguageStore::shared().setLang(AppLanguage::ro);
        guitest::settle();
    }
};

TEST_F(MainWindowTest, OpensAtItsSizeWithItsRegionsByName) {
    Window window;
    EXPECT_EQ(window->objectName(), QStringLiteral("root"));
    // Written as plain numbers although the window was opened with the default constants: a
    // changed constant then fails here instead of changing both sides at once.
    EXPECT_EQ(window->size(), QSize(1280, 800));
    EXPECT_EQ(window->minimumSize(), QSize(1040, 640));
    for (const char* region : {"headerBar", "stageTitle", "mainStage", "incidentColumn", "deviceShelf", "footer"}) {
        QWidget* widget = named(window.get(), region);
        // An ASSERT and not an EXPECT, because the next line dereferences the pointer.
        ASSERT_NE(widget, nullptr) << region;
        EXPECT_TRUE(widget->isVisible()) << region;
    }
    // Top to bottom: header, the stage title over the main stage, the shelf, the footer.
    auto top = [&](const char* name) { return named(window.get(), name)->mapTo(window.get(), QPoint(0, 0)).y(); };
    // mapTo() gives each region's top edge in the window's own coordinates, so regions with
    // different parents can be compared. The comparison is strict: two regions starting at the
    // same height fail.
    EXPECT_LT(top("headerBar"), top("stageTitle"));
    EXPECT_LT(top("stageTitle"), top("mainStage"));
    EXPECT_LT(top("mainStage"), top("deviceShelf"));
    EXPECT_LT(top("deviceShelf"), top("footer"));
    // The interval is in milliseconds, so the window refreshes every 4 seconds. The timer type is
    // part of the check because Qt's default coarse timer may be off by 5 percent, which would be
    // 200 ms here.
    EXPECT_EQ(window->refreshTimer().interval(), 4000);
    EXPECT_EQ(window->refreshTimer().timerType(), Qt::PreciseTimer);
    EXPECT_TRUE(window->refreshTimer().isActive());
}

TEST_F(MainWindowTest, ComingOnScreenRunsNoChangeHookOnlyTheClassificationAndTakesTheVolumes) {
    // Declared before the window, so it is destroyed after it: the hooks hold a reference to this
    // vector and may be called until the window is gone.
    std::vector<std::string> calls;
    ContentView::Hooks hooks{
        [&] { calls.push_back("volumes"); },
        [&](bool scan) { calls.push_back(scan ? "prepare+scan" : "prepare"); },
        [&] { calls.push_back("classify"); },
        [&](bool, bool) { calls.push_back("running"); },
    };
    Window window(MainWindow::defaultWidth, MainWindow::defaultHeight, hooks);
    // The route at once, the volumes once their listing is back.
    EXPECT_EQ(calls, (std::vector<std::string>{"classify", "classify"}));
    // The optional tells a listing that has not come back from one that came back empty. The sizes
    // are compared next, so every listed volume counts as known from the start.
    ASSERT_TRUE(window.content().state().knownVolumePaths.has_value());
    EXPECT_EQ(window.content().state().knownVolumePaths->size(), window.content().state().volumes.size());
    // The start-up volume is always among them.
    EXPECT_EQ(window.content().state().knownVolumePaths->count("/"), 1u);

    // The calls of the opening are dropped, so that the comparison below sees only what one change
    // of destinations causes: the preparation with a scan first, then the classification, and
    // neither the volumes hook nor the running hook.
    calls.clear();
    window.content().update([](WindowState& s) { s.destinationPaths = {"/media/tech/RAID"}; });
    EXPECT_EQ(calls, (std::vector<std::string>{"prepare+scan", "classify"}));
}

TEST_F(MainWindowTest, TheStageTitleRowIsOneHeadingThatCombinesItsTexts) {
    Window window;
    // Read through Qt's accessibility interface, as a screen reader would. With no children, the
    // title and subtitle are not met again as separate elements, and the row's name has to carry
    // both, joined by a comma.
    QAccessibleInterface* row = QAccessible::queryAccessibleInterface(named(window.get(), "stageTitle"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->role(), QAccessible::Heading);
    EXPECT_EQ(row->childCount(), 0);
    EXPECT_EQ(row->text(QAccessible::Name).toStdString(), L::t("screen.prepare") + ", " + L::t("screen.prepare.sub"));
}

TEST_F(MainWindowTest, ABindingWrittenInOneWindowIsSeenInAnother) {
    Window first;
    Window second;
    // The default, as SetUp removed the stored key. Without this line the false expected below
    // could come from an older value.
    EXPECT_TRUE(second.content().generateMHL());
    first.content().setGenerateMHL(false);
    first.content().setOperatorName("Ana");
    // No pass of the event loop lies between the write and this read, so the second window has to
    // answer from the shared store and not from something refreshed later.
    EXPECT_FALSE(second.content().generateMHL());
    EXPECT_EQ(second.content().operatorName(), "Ana");
    // The other window is redrawn because of it, on a later pass of the event loop.
    int redraws = 0;
    second.content().addObserver([&] { ++redraws; });
    // Written straight to the store and through neither window, so the redraw waited for below
    // does not depend on a setter of ContentView.
    platform::Settings::shared().setString(storedOptions::cameraName, "B-cam");
    ASSERT_TRUE(guitest::waitUntil([&] { return redraws > 0; }));
}

TEST_F(MainWindowTest, EachWindowRunsItsOwnJobAndTheProbeAnswersForTheOtherWindowsJob) {
    Window first;
    Window second;  // came on screen last
    ASSERT_NE(&first.content().runner(), &second.content().runner());
    // The probe belongs to no window: it is got from the class and kept. The same object is called
    // before, during and after the job, and has to give false, true and false, so it must look at
    // the runners at each call.
    const auto probe = ContentView::transferActiveProbe();
    EXPECT_FALSE(probe());

    testsupport::TempDir dir;
    // The two clips differ in size and in pattern seed, so a file copied under the other's name,
    // or cut short, fails the byte comparison at the end.
    testsupport::writeFile(dir / "card/A001/C0001.MP4", testsupport::patternBytes(300'000, 3));
    testsupport::writeFile(dir / "card/A001/C0002.MP4", testsupport::patternBytes(20'000, 4));
    fs::create_directories(dir / "copy");
    // Stops the job at its first read until release() is called. Without it, copying 320,000 bytes
    // could end before the test has looked at the running state.
    guitest::ReadHold hold;
    OffloadRunner& runner = first.content().runner();
    runner.setPlaysSoundAndNotifies(false);
    // Both settings have to be on the runner before start(), so that the job's first read already
    // goes through the hold.
    runner.setFanOutIO(hold.io());
    // The job is started on the runner directly, but the route is also put in the window's state:
    // the request is filled from it, and the footer checked near the end counts one source and one
    // destination from it.
    first.content().update([&](WindowState& s) {
        s.sourcePaths = {(dir / "card").string()};
        s.destinationPaths = {(dir / "copy").string()};
    });
    JobRequest request;
    request.sources = first.content().state().sourcePaths;
    request.destinations = first.content().state().destinationPaths;
    // The template is replaced by the project's name, so the folder made in the destination is
    // Nunta. The card's own folder A001 is kept below it, which gives copy/Nunta/A001/C0001.MP4.
    request.folderTemplate = "{proiect}";
    request.meta.project = "Nunta";
    runner.start(request);
    ASSERT_TRUE(runner.state().isRunning) << runner.state().statusText;
    // isRunning alone does not say how far the job has come; this waits until it really stands at
    // the read.
    ASSERT_TRUE(guitest::waitUntil([&] { return hold.reached(); }));

    EXPECT_TRUE(probe());
    EXPECT_FALSE(second.content().runner().state().isRunning);
    // While the job runs the shelf is not shown in its window, and is in the other.
    guitest::settle();
    EXPECT_FALSE(named(first.get(), "deviceShelf")->isVisible());
    EXPECT_TRUE(named(second.get(), "deviceShelf")->isVisible());
    EXPECT_EQ(first.content().stage(), RouteStage::transfer);

    // Has to come before the wait for the end, as the job cannot go on while its read is held.
    hold.release();
    ASSERT_TRUE(guitest::waitUntil([&] { return !runner.state().isRunning; }));
    EXPECT_FALSE(probe());
    EXPECT_EQ(runner.state().lastOutcome, TransferOutcome::success) << runner.state().statusText;
    EXPECT_EQ(testsupport::readFile(dir / "copy/Nunta/A001/C0001.MP4"), testsupport::patternBytes(300'000, 3));
    EXPECT_EQ(testsupport::readFile(dir / "copy/Nunta/A001/C0002.MP4"), testsupport::patternBytes(20'000, 4));
    guitest::settle();
    EXPECT_TRUE(named(first.get(), "deviceShelf")->isVisible());
    // This window has no job-end hook, so it stays in preparation: its status line speaks of
    // the route; on the result stage it gives the job's end.
    EXPECT_EQ(
        named<ui::TPText>(first.get(), "footerStatus")->text().toStdString(),
        formatText(L::t("footer.sources.one"), {"1"}) + " -> " + formatText(L::t("footer.destinations.one"), {"1"}));
    // Set by hand, in place of the job-end hook, to reach the result stage with the runner's
    // finished state still there.
    first.content().update([](WindowState& s) { s.showResult = true; });
    guitest::settle();
    EXPECT_EQ(named<ui::TPText>(first.get(), "footerStatus")->text().toStdString(), runner.state().statusText);
}

TEST_F(MainWindowTest, TheShelfIsHiddenOnTheResultStageAndComesBackAfter) {
    Window window;
    // One pointer serves for the whole test: the shelf is hidden and shown again as the same
    // widget, not deleted and rebuilt.
    QWidget* shelf = named(window.get(), "deviceShelf");
    EXPECT_TRUE(shelf->isVisible());
    window.content().update([](WindowState& s) { s.showResult = true; });
    guitest::settle();
    EXPECT_FALSE(shelf->isVisible());
    window.content().update([](WindowState& s) { s.showResult = false; });
    guitest::settle();
    EXPECT_TRUE(shelf->isVisible());
}

TEST_F(MainWindowTest, SwitchingTheLanguageKeepsTheProjectText) {
    Window window;
    auto* project = qobject_cast<QLineEdit*>(guitest::labelledBy(window.get(), "meta.project"));
    ASSERT_NE(project, nullptr);
    QTest::keyClicks(project, QStringLiteral("Nunt"));
    // keyClicks() works with ASCII characters. The letter ă has no key code there, so it is sent
    // as an unknown key that carries the text, much as an input method would deliver it.
    QTest::sendKeyEvent(QTest::Click, project, Qt::Key_unknown, QStringLiteral("ă"), Qt::NoModifier);
    EXPECT_EQ(window.content().state().projectName, "Nuntă");

    LanguageStore::shared().setLang(AppLanguage::en);
    guitest::settle();
    // The same widget is found under the new language's label. Had the form been rebuilt, the text
    // could only have come back from the state, and the focus and cursor would be lost.
    EXPECT_EQ(guitest::labelledBy(window.get(), "meta.project"), project);
    EXPECT_EQ(L::t("meta.project"), "Project");
    EXPECT_EQ(project->text(), QStringLiteral("Nuntă"));
    EXPECT_EQ(window.content().state().projectName, "Nuntă");
    EXPECT_EQ(named<ui::TPText>(window.get(), "incidentFootnote")->text(), QString());
    guitest::saveScreenshot(window.get(), "mainwindow", "window-en");
    LanguageStore::shared().setLang(AppLanguage::es);
    guitest::settle();
    EXPECT_EQ(project->text(), QStringLiteral("Nuntă"));
    guitest::saveScreenshot(window.get(), "mainwindow", "window-es");
}

TEST_F(MainWindowTest, TheIncidentColumnIsNarrowBelow1180PointsOfCentralArea) {
    struct Row {
        int width;
        int column;
    };
    // 1040 is the window's minimum width and 1280 its default. The pair between them pins the
    // limit: 1179 still gives the narrow column of 264, and 1180 already gives 300.
    for (const Row row : {Row{1040, 264}, Row{1179, 264}, Row{1180, 300}, Row{1280, 300}}) {
        Window window(row.width, 800);
        QWidget* central = named(window.get(), "centralArea");
        QWidget* column = named(window.get(), "incidentColumn");
        // Makes sure that the requested window width is really the central area's width; otherwise
        // the row would test another number than it names.
        ASSERT_EQ(central->width(), row.width);
        EXPECT_EQ(column->width(), row.column) << row.width;
        // The column ends flush with the window's right edge: at 1180 it starts at 880, and 880 +
        // 300 = 1180.
        EXPECT_EQ(column->mapTo(window.get(), QPoint(0, 0)).x() + column->width(), row.width);
        // The vertical divider just left of the column, in the border token over the background.
        const QImage image = guitest::render(window.get());
        // One pixel to the left of the column, at half its height. At a width of 1180 that is x =
        // 879, and at 1179 it is 1179 - 264 - 1 = 914.
        const QPoint divider = column->mapTo(window.get(), QPoint(-1, column->height() / 2));
        const QColor expected = guitest::over(ui::TP::border().resolve(), ui::TP::background().resolve());
        EXPECT_TRUE(guitest::nearColour(image.pixelColor(divider), expected, 3))
            << guitest::colourText(image.pixelColor(divider)) << " at " << row.width;
    }
}

TEST_F(MainWindowTest, TheDragLabelShowsOnlyDuringADragAndLetsThePointerThrough) {
    Window window;
    QWidget* label = named(window.get(), "dragLabel");
    EXPECT_FALSE(label->isVisible());

    const QPoint point(420, 300);
    window.content().update([&](WindowState& s) {
        s.draggingDiskPath = "/media/tech/CARD A";
        s.dragPoint = {double(point.x()), double(point.y())};
    });
    guitest::settle();
    ASSERT_TRUE(label->isVisible());
    // One pixel of play, because QRect::center() works in whole pixels: a label 100 wide that
    // starts at 0 has its centre at 49, not 50.
    EXPECT_LE(std::abs(label->geometry().center().x() - point.x()), 1);
    EXPECT_LE(std::abs(label->geometry().center().y() - point.y()), 1);
    const QImage image = guitest::render(window.get());
    // Two pixels inside the left edge, at the height of the pointer, to read the label's edge
    // colour. The tolerance of 6 per comparison leaves room for blending.
    const QColor edge = image.pixelColor(label->geometry().left() + 2, point.y());
    EXPECT_TRUE(guitest::nearColour(edge, QColor(0x34, 0xC7, 0x59), 6)) << guitest::colourText(edge);
    guitest::saveScreenshot(window.get(), "mainwindow", "window-drag-light");

    // The pointer reaches what lies under the label.
    QWidget* under = window->childAt(point);
    ASSERT_NE(under, nullptr);
    EXPECT_NE(under, label);
    // The route fills the main stage: the press reaches whatever of it lies under the label.
    EXPECT_TRUE(named(window.get(), "mainStage")->isAncestorOf(under));
    bool pressed = false;
    // Only notes that a press arrived. Returning false lets the event go on to the widget, so the
    // watching does not change what the press does.
    struct Watch : QObject {
        bool* pressed;
        explicit Watch(bool* p) : pressed(p) {}
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::MouseButtonPress) *pressed = true;
            return false;
        }
    } watch(&pressed);
    under->installEventFilter(&watch);
    // Sent to the native window handle and not to the widget, so that Qt itself looks for the
    // widget under the point. A press sent straight to the widget would arrive even if the label
    // were in the way.
    QTest::mousePress(window->window()->windowHandle(), Qt::LeftButton, {}, point);
    QTest::mouseRelease(window->window()->windowHandle(), Qt::LeftButton, {}, point);
    under->removeEventFilter(&watch);
    EXPECT_TRUE(pressed);

    window.content().update([](WindowState& s) { s.draggingDiskPath.reset(); });
    guitest::settle();
    EXPECT_FALSE(label->isVisible());
}

TEST_F(MainWindowTest, ScreenshotsInLightAndDarkOfOneWindowThatRepaintsWhenTheAppearanceSwitches) {
    Window window;
    for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
        guitest::ForcedTheme forced(theme);
        // The end of the first round leaves a source and a destination in the state, so the route
        // is emptied again before the second theme is drawn.
        window.content().update([](WindowState& s) {
            s.sourcePaths.clear();
            s.destinationPaths.clear();
        });
        const QImage image = guitest::render(window.get());
        // The window's background, just below the header's divider at the far right of the
        // stage title row, where nothing is drawn.
        const QWidget* title = named(window.get(), "stageTitle");
        // Four pixels in from the right end of the row and four down from its top. The colour is
        // resolved while the theme is forced, so the same token gives the light value in one round
        // and the dark one in the other.
        const QPoint empty = title->mapTo(window.get(), QPoint(title->width() - 4, 4));
        EXPECT_TRUE(guitest::nearColour(image.pixelColor(empty), ui::TP::background().resolve(), 2))
            << guitest::colourText(image.pixelColor(empty));
        const std::string name = std::string("window-") + std::string(rawValue(theme));
        guitest::saveScreenshot(window.get(), "mainwindow", name);
        window.content().update([](WindowState& s) {
            s.sourcePaths = {"/media/tech/A001"};
            s.destinationPaths = {"/media/tech/RAID"};
        });
        guitest::saveScreenshot(window.get(), "mainwindow", name + "-route");
    }
}

}  // namespace
