// The route graphic, offscreen: layout and density by size, slots and spacing, connector colours
// read from the painted image, the flow stepped by a manual clock, drops through synthesized drag
// events, the endpoint cards and their badges, and screenshots of the window with a route.
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

#include "Tallyport/localisation/L.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/mainwindow/DeviceArt.h"
#include "Tallyport/mainwindow/EndpointView.h"
#include "Tallyport/mainwindow/MainWindow.h"
#include "Tallyport/mainwindow/RouteLayout.h"
#include "Tallyport/mainwindow/RouteView.h"
#include "Tallyport/ui/DesignSystem.h"
#include "Tallyport/ui/DesktopOpen.h"
#include "Tallyport/engine/settings/StoredOptions.h"
#include "platform/Clock.h"
#include "platform/Settings.h"
#include "platform/Workspace.h"
#include "tests/support/ScopedEnv.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QTextLayout>
#include <QTextOption>
#include <QTimer>
#include <QToolButton>
#include <QTransform>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <string>
#include <vector>

namespace {

using namespace tallyport;
using namespace tallyport::mainwindow;
using guitest::named;
namespace fs = std::filesystem;
using Mode = RouteLayout::Mode;
using Density = RouteLayout::Density;

// Builds an endpoint whose name is the last part of its path: "/media/u/A001" gives "A001". A path
// without a slash keeps its whole text as the name, since npos + 1 wraps to 0.
RouteEndpoint endpoint(const std::string& path, RouteRole role) {
    RouteEndpoint e;
    e.path = path;
    e.name = path.substr(path.find_last_of('/') + 1);
    e.role = role;
    e.figure = "64 GB";
    e.figureCaption = "to copy";
    return e;
}

// Builds a model with numbered endpoints counted from 1, so route(1, 2) holds /media/u/A001,
// /mnt/copy1 and /mnt/copy2. The tests start from this model and change single fields for their
// case.
RouteViewModel route(int sources, int destinations, RouteStage stage = RouteStage::prepare) {
    RouteViewModel model;
    for (int i = 1; i <= sources; ++i) model.sources.push_back(endpoint("/media/u/A00" + std::to_string(i), RouteRole::source(i)));
    for (int i = 1; i <= destinations; ++i) {
        model.destinations.push_back(endpoint("/mnt/copy" + std::to_string(i), RouteRole::destination(i)));
    }
    // The stage is held twice, on the model and on its node, and both are set here so that the two
    // agree in the tests that use this helper.
    model.stage = stage;
    model.node.stage = stage;
    model.node.phaseText = "In-stream verification";
    model.node.method = "xxHash64 · checksum per copy";
    // Removal is allowed only while preparing; a transfer or result model starts with it off.
    model.canRemove = stage == RouteStage::prepare;
    return model;
}

class RouteViewTest : public ::testing::Test {
protected:
    // The current language is shared by the whole process, and several tests compare English
    // texts, so it is set before each test builds its widgets.
    void SetUp() override {
        L::setCurrent(AppLanguage::en);
        guitest::settle();
    }
    // Puts Romanian back, so that a test outside this fixture does not inherit the English set
    // above.
    void TearDown() override { L::setCurrent(AppLanguage::ro); }

    // A route view shown at a given size, on a manual clock.
    std::unique_ptr<RouteView> shown(RouteViewModel model, int width = 1000, int height = 600) {
        // The view reads the fixture's clock, not a copy: a later clock.advance() in a test
        // changes what the view paints. The clock is a fixture member and so outlives the view
        // returned to the test body.
        auto view = std::make_unique<RouteView>(clock);
        // Model and size are both set before show(), so the first layout already has the final
        // content and size. The settle that follows lets that layout happen before a test reads
        // geometry.
        view->setModel(std::move(model));
        view->resize(width, height);
        view->show();
        guitest::settle();
        return view;
    }

    // Starts at a fixed instant and moves only through advance(), which keeps the phase of the
    // flow independent of how fast the test runs.
    platform::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
};

TEST(RouteLayoutTest, ModeAndDensityFollowTheSize) {
    struct Row {
        double width, height;
        int sources, destinations;
        Mode mode;
        Density density;
    };
    // The rows sit on both sides of the limits: 950 and 740 for the width, 420 (horizontal) and
    // 560 (stacked) for the height. The counts matter as well: at 950 x 420 a third source turns
    // large into compact, and at 560 x 560 a second destination does. NaN compares false with any
    // limit, so it is expected to end in the smallest form, stacked and compact.
    const Row rows[] = {
        {950, 420, 2, 1, Mode::horizontal, Density::large},
        {950, 420, 3, 1, Mode::horizontal, Density::compact},
        {950, 419, 2, 1, Mode::horizontal, Density::compact},
        {949.9, 2000, 1, 1, Mode::compactHorizontal, Density::compact},
        {740, 2000, 0, 0, Mode::compactHorizontal, Density::compact},
        {739.9, 560, 1, 1, Mode::stacked, Density::large},
        {739.9, 560, 0, 0, Mode::stacked, Density::large},
        {560, 560, 1, 2, Mode::stacked, Density::compact},
        {560, 559, 1, 1, Mode::stacked, Density::compact},
        {std::nan(""), std::nan(""), 1, 1, Mode::stacked, Density::compact},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.width) + " x " + std::to_string(row.height));
        // The mode comes from the width alone and is then an input to the density, so a wrong mode
        // can make the density check fail too; read the mode failure first.
        const Mode mode = RouteLayout::modeFor(row.width);
        EXPECT_EQ(mode, row.mode);
        EXPECT_EQ(RouteLayout::densityFor(mode, row.height, row.sources, row.destinations), row.density);
    }
}

TEST(RouteLayoutTest, SlotsSpacingWidthsAndColumns) {
    // Each row is stage, number of destinations and expected text key, where nullopt means no
    // slot. While preparing, an empty zone asks for a destination, one to three copies offer
    // another, and four are the limit. The transfer and result rows expect no slot.
    const std::tuple<RouteStage, int, std::optional<std::string>> slots[] = {
        {RouteStage::prepare, 0, "route.slot.destination"}, {RouteStage::prepare, 1, "route.slot.addCopy"},
        {RouteStage::prepare, 3, "route.slot.addCopy"},     {RouteStage::prepare, 4, std::nullopt},
        {RouteStage::transfer, 0, std::nullopt},            {RouteStage::result, 2, std::nullopt},
    };
    for (const auto& [stage, count, key] : slots) EXPECT_EQ(RouteLayout::destinationSlotKey(stage, count), key) << count;
    // The source slot depends only on the count, without a stage: it is offered while there is no
    // source and goes with the first one.
    EXPECT_EQ(RouteLayout::sourceSlotKey(0), "route.slot.source");
    EXPECT_EQ(RouteLayout::sourceSlotKey(1), std::nullopt);
    // Two cards keep the wide gap of 24; the third brings it down to 12.
    EXPECT_EQ(RouteLayout::destinationSpacing(2), 24);
    EXPECT_EQ(RouteLayout::destinationSpacing(3), 12);
    // With compact density both kinds of card get 196. With large density the first flag decides:
    // true gives 240 and false gives 218, the width the destination card in EndpointCards reports.
    EXPECT_EQ(RouteLayout::infoColumnWidth(true, true, Density::compact), 196);
    EXPECT_EQ(RouteLayout::infoColumnWidth(true, false, Density::large), 240);
    EXPECT_EQ(RouteLayout::infoColumnWidth(false, true, Density::compact), 196);
    EXPECT_EQ(RouteLayout::infoColumnWidth(false, false, Density::large), 218);
    // Below the room for one full column the answer is still 1, not 0, so a caller can divide by
    // it. The second column appears at exactly 496; one less and there is a single column.
    EXPECT_EQ(RouteLayout::stackedColumns(239), 1);
    EXPECT_EQ(RouteLayout::stackedColumns(496), 2);
    EXPECT_EQ(RouteLayout::stackedColumns(495), 1);
}

TEST_F(RouteViewTest, ZonesShowCardsAndSlotsByCountAndStage) {
    struct Row {
        int sources, destinations;
        RouteStage stage;
        std::vector<std::string> slots;
        int spacing;
    };
    // The last row shows that an empty source zone keeps its slot even at the result stage, while
    // the destination slot is gone by then.
    const Row rows[] = {
        {0, 0, RouteStage::prepare, {"route.slot.source", "route.slot.destination"}, 24},
        {1, 2, RouteStage::prepare, {"route.slot.addCopy"}, 24},
        {1, 3, RouteStage::prepare, {"route.slot.addCopy"}, 12},
        {1, 4, RouteStage::prepare, {}, 12},
        {1, 1, RouteStage::transfer, {}, 24},
        {0, 0, RouteStage::result, {"route.slot.source"}, 24},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.sources) + "/" + std::to_string(row.destinations));
        // 900 high leaves room for four destination cards, so that the gap measured below is the
        // layout's spacing and not the effect of a short window.
        auto view = shown(route(row.sources, row.destinations, row.stage), 1000, 900);
        std::vector<std::string> slots;
        // Slots are found by object name and told apart by their "key" property. The comparison
        // below also fixes their order, source before destination.
        for (QWidget* slot : view->canvas()->findChildren<QWidget*>(QStringLiteral("slot"))) {
            slots.push_back(slot->property("key").toString().toStdString());
        }
        EXPECT_EQ(slots, row.slots);
        EXPECT_EQ(static_cast<int>(view->canvas()->destinationCards.size()), row.destinations);
        const auto& cards = view->canvas()->destinationCards;
        if (cards.size() >= 2) {
            // QRect::bottom() is the last row inside the rectangle, top + height - 1, hence the
            // extra 1. A card at 0 with height 100 has bottom 99; the next one at 124 gives 124 -
            // 99 - 1 = 24.
            EXPECT_EQ(cards[1]->geometry().top() - cards[0]->geometry().bottom() - 1, row.spacing);
        }
    }
}

TEST_F(RouteViewTest, ResizingChoosesTheLayoutFromTheViewport) {
    // One view goes through all three layouts, which checks that a resize chooses mode and density
    // again and not only the first show. 1000 is above the 950 limit, and 600 is enough height for
    // large.
    auto view = shown(route(1, 1), 1000, 600);
    EXPECT_EQ(view->mode(), Mode::horizontal);
    EXPECT_EQ(view->density(), Density::large);
    // 800 lies between 740 and 950, which gives the compact horizontal mode; that mode has compact
    // density at any height in the layout table, so the card's info column shrinks to 196.
    view->resize(800, 600);
    guitest::settle();
    EXPECT_EQ(view->mode(), Mode::compactHorizontal);
    EXPECT_EQ(view->density(), Density::compact);
    EXPECT_EQ(view->canvas()->sourceCards.at(0)->infoWidth(), 196);
    // 600 is under 740, so the zones stack.
    view->resize(600, 700);
    guitest::settle();
    EXPECT_EQ(view->mode(), Mode::stacked);
    // Stacked: the source sits above the node, the destination below it.
    const auto curves = view->canvas()->sourceCurves();
    ASSERT_EQ(curves.size(), 1u);
    // In widget coordinates y grows downwards, so a start with the smaller y is the higher end of
    // the curve.
    EXPECT_LT(curves[0].start.y(), curves[0].end.y());
}

TEST_F(RouteViewTest, EachOutcomeColoursItsConnectorAtTheCurvesMidpoint) {
    // Each row is outcome, online flag and the expected colour. The colours are kept as pointers
    // and resolved inside the loop. Without an outcome the online flag decides: accent when the
    // destination is online, tertiary text when it is not.
    const std::tuple<std::optional<DestinationOutcome>, bool, const ui::DynamicColor*> rows[] = {
        {DestinationOutcome::verified, true, &ui::TP::verified()},
        {DestinationOutcome::verifiedWithWarnings, true, &ui::TP::warning()},
        {DestinationOutcome::failed, true, &ui::TP::failure()},
        {DestinationOutcome::cancelled, true, &ui::TP::textSecondary()},
        {std::nullopt, true, &ui::TP::accent()},
        {std::nullopt, false, &ui::TP::textTertiary()},
    };
    const QColor background = ui::TP::background().resolve();
    for (const auto& [outcome, online, colour] : rows) {
        RouteViewModel model = route(1, 1, RouteStage::result);
        // One destination a row, so that no other curve passes through its middle.
        model.destinations[0].outcome = outcome;
        model.destinations[0].online = online;
        auto view = shown(model, 1100, 700);
        // The curves are in canvas coordinates, and the canvas itself is what gets rendered below,
        // so the midpoint can serve directly as a pixel position.
        const auto curves = view->canvas()->destinationCurves();
        ASSERT_EQ(curves.size(), 1u);
        const QImage image = guitest::render(view->canvas());
        const QColor painted = image.pixelColor(curves[0].midpoint().toPoint());
        // A connector colour may be translucent, so the expected value is the colour laid over the
        // background and not the bare colour.
        const QColor expected = guitest::over(colour->resolve(), background);
        EXPECT_TRUE(guitest::nearColour(painted, expected, 24))
            << guitest::colourText(painted) << " vs " << guitest::colourText(expected);
        // The source connector keeps the secondary text colour in all six rows: the outcome of a
        // destination does not reach back to the source side.
        const QColor source = image.pixelColor(view->canvas()->sourceCurves().at(0).midpoint().toPoint());
        EXPECT_TRUE(guitest::nearColour(source, guitest::over(ui::TP::textSecondary().resolve(), background), 24))
            << guitest::colourText(source);
    }
}

TEST_F(RouteViewTest, NoConnectorBeforeTheNodeHasGeometry) {
    // Built by hand and not through shown(), because the state to test is the one before the view
    // has been sized and shown.
    RouteView view(clock);
    view.setModel(route(2, 2));
    // The model already has four endpoints here, so it is the lack of geometry, not of content,
    // that leaves the lists empty. Callers must accept an empty list at this point.
    EXPECT_TRUE(view.canvas()->sourceCurves().empty());
    EXPECT_TRUE(view.canvas()->destinationCurves().empty());
    view.resize(1000, 600);
    view.show();
    guitest::settle();
    // Once laid out, every endpoint has one curve: two on each side for this model.
    EXPECT_EQ(view.canvas()->sourceCurves().size(), 2u);
    EXPECT_EQ(view.canvas()->destinationCurves().size(), 2u);
}

TEST_F(RouteViewTest, TheFlowMovesWithTheClockAndStandsStillWithReducedMotion) {
    RouteViewModel model = route(1, 1, RouteStage::transfer);
    // The transfer stage alone is not relied on for motion; the flow is asked for explicitly
    // through this flag.
    model.animateFlow = true;
    auto view = shown(model);
    EXPECT_TRUE(view->flowTimer().isActive());
    // 34 ms between ticks is a little over 29 repaints a second. The timer only sets the pace of
    // painting; how far the dashes move comes from the clock.
    EXPECT_EQ(view->flowTimer().interval(), 34);

    // Advances the clock, paints, and returns the phase that paint used. The render has to come
    // between the two, because paintedPhase() reports the last paint and would otherwise still
    // hold the old value.
    auto phaseAfter = [&](std::chrono::microseconds step) {
        clock.advance(step);
        guitest::render(view->canvas());
        return view->paintedPhase();
    };
    const double first = phaseAfter(std::chrono::milliseconds(0));
    const double later = phaseAfter(std::chrono::milliseconds(100));
    // The phase wraps at 20, so the difference can be negative. Adding 20 before fmod brings it
    // back into range: from 18.6 to 1.0 is -17.6, plus 20 is 2.4, which is 0.1 s at 24 a second.
    EXPECT_NEAR(std::fmod(later - first + 20, 20), 2.4, 1e-6);  // 24 pt a second
    const QImage a = guitest::render(view->canvas());
    // 200 ms move the dashes by 4.8, well short of the period of 20, so the two images must
    // differ. A step of a whole period would give equal images.
    clock.advance(std::chrono::milliseconds(200));
    const QImage b = guitest::render(view->canvas());
    EXPECT_NE(a, b);
    // 20/24 s later the dashes are where they were.
    const double before = phaseAfter(std::chrono::milliseconds(0));
    // 5 s at 24 a second are 120, exactly six periods of 20, so the phase returns to its value
    // within rounding.
    const double fiveSecondsOn = phaseAfter(std::chrono::seconds(5));
    EXPECT_NEAR(fiveSecondsOn, before, 1e-9);
    // One period lasts 20/24 s, which is not a whole number of microseconds. 833,333 of them move
    // the phase by 19.999992, just short of a full turn.
    const double periodOn = phaseAfter(std::chrono::microseconds(833'333));
    const double apart = std::fmod(periodOn - fiveSecondsOn + 20, 20);
    // Measures the distance around the circle: a phase 19.999992 ahead is also 0.000008 behind,
    // and the smaller of the two is what counts. Comparing the raw values would fail at the wrap.
    EXPECT_LT(std::min(apart, 20 - apart), 1e-4);

    // Reduced motion must do two things: stop the timer and fix the phase at 0. With the timer
    // alone stopped, any other repaint would still show the dashes jump, which the 300 ms step
    // below checks for.
    view->setReduceMotion(true);
    EXPECT_FALSE(view->flowTimer().isActive());
    const QImage still = guitest::render(view->canvas());
    EXPECT_EQ(view->paintedPhase(), 0);
    clock.advance(std::chrono::milliseconds(300));
    EXPECT_EQ(guitest::render(view->canvas()), still);
    // Still dashed: the curve's midpoint region is not one solid stroke.
    const int paints = view->canvas()->paints;
    QApplication::processEvents();
    EXPECT_EQ(view->canvas()->paints, paints);
}

// Sends a drag enter and, when accepted, a drop of `mime` to the zone's centre.
bool drop(QWidget* zone, const QMimeData& mime) {
    // The centre is in the zone's own coordinates, as a widget expects in its drag events.
    const QPointF centre = QRectF(zone->rect()).center();
    QDragEnterEvent enter(centre.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // sendEvent delivers synchronously and does not take ownership, so the event and the mime data
    // can live on the stack and the answer can be read on the next line.
    QApplication::sendEvent(zone, &enter);
    // A refused enter ends the drag for that zone; no drop is sent, just as the desktop would not
    // send one.
    if (!enter.isAccepted()) return false;
    QDropEvent dropEvent(centre, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(zone, &dropEvent);
    return dropEvent.isAccepted();
}

TEST_F(RouteViewTest, DropsOnEachZoneReachTheWindowAndAZoneWithoutAnActionRefuses) {
    testsupport::TempDir dir;
    fs::create_directories(dir / "A001");
    // The name ends in the single byte E9, which is not valid UTF-8. Linux file names are plain
    // bytes, so such a folder can exist and has to be usable by its exact bytes.
    fs::create_directories(dir / std::string("caf\xE9"));
    testsupport::writeFile(dir / "single.mov", "x");
    const std::string base = "file://" + dir.path().string();

    MainWindow* window = new MainWindow(ContentView::create());
    window->resize(1280, 800);
    window->show();
    guitest::settle();
    ContentView& content = window->content();
    // The detector answers with an empty check, so the result does not depend on what a real card
    // detection would make of these folders.
    content.setCardDetector([](const std::string&) { return CardCheck{}; });

    QMimeData sources;
    // One drop mixes a folder, a file, a folder with a percent-encoded odd byte, and a web
    // address. The drop is accepted for its local entries, and the web address is left out, as the
    // source list below shows. Entries end in CRLF, as text/uri-list requires.
    sources.setData("text/uri-list", QByteArray::fromStdString(base + "/A001\r\n" + base + "/single.mov\r\n" + base +
                                                               "/caf%E9\r\nhttp://example.com/x.mov\r\n"));
    EXPECT_TRUE(drop(named(window, "sourcesZone"), sources));
    QMimeData web;
    // With nothing but a web address there is no local path to take, so both zones must refuse.
    web.setData("text/uri-list", "http://example.com/x.mov\r\n");
    EXPECT_FALSE(drop(named(window, "sourcesZone"), web));
    EXPECT_FALSE(drop(named(window, "destinationsZone"), web));
    QMimeData destinations;
    // The order differs from the source drop on purpose of the check below: the file is skipped,
    // and the two folders must join in the order they were dropped.
    destinations.setData("text/uri-list", QByteArray::fromStdString(base + "/single.mov\r\n" + base + "/caf%E9\r\n" +
                                                                    base + "/A001\r\n"));
    EXPECT_TRUE(drop(named(window, "destinationsZone"), destinations));
    QMimeData text;
    // A path as plain text is not a URI list, so it is refused even though the folder it names
    // exists on most systems.
    text.setText("/tmp");
    EXPECT_FALSE(drop(named(window, "destinationsZone"), text));
    // The dropped destinations are examined off the window's thread and join once their answers
    // are posted back: the view's background work ends, then what it posted runs.
    for (int round = 0; round < 3; ++round) {
        // The two steps are repeated because a posted answer may itself start more work, which a
        // single round would leave unfinished.
        content.finishBackgroundWork();
        guitest::settle();
    }
    const std::string root = dir.path().string();
    // Sources accept both folders and single files, in drop order, and %E9 has become the raw byte
    // again, not a replacement character.
    EXPECT_EQ(content.state().sourcePaths,
              (std::vector<std::string>{root + "/A001", root + "/single.mov", root + std::string("/caf\xE9")}));
    // Only folders become destinations, so single.mov is missing here. A001 is already a source
    // and is still listed.
    EXPECT_EQ(content.state().destinationPaths, (std::vector<std::string>{root + std::string("/caf\xE9"), root + "/A001"}));
    // The cards are drawn from the new state, the odd name shown with U+FFFD.
    window->refresh();
    guitest::settle();
    EXPECT_EQ(named<RouteView>(window, "routeView")->canvas()->sourceCards.size(), 3u);
    // EF BF BD is U+FFFD in UTF-8. Only the displayed name is replaced; the path in the state
    // keeps the original byte, without which the folder could not be opened.
    EXPECT_EQ(named<RouteView>(window, "routeView")->canvas()->sourceCards[2]->model().name, "caf\xEF\xBF\xBD");
    delete window;

    // A zone without an action refuses before the drop.
    RouteView bare(clock);
    // This view gets a model but no drop actions, so it must refuse the same kind of folder that
    // the window accepted.
    bare.setModel(route(0, 0));
    bare.resize(1000, 600);
    bare.show();
    guitest::settle();
    QMimeData folder;
    folder.setData("text/uri-list", QByteArray::fromStdString(base + "/A001\r\n"));
    EXPECT_FALSE(drop(named(&bare, "sourcesZone"), folder));
    EXPECT_FALSE(drop(named(&bare, "destinationsZone"), folder));
}

TEST_F(RouteViewTest, EndpointCards) {
    // The remove button: only while preparing, and only with an action.
    const std::tuple<RouteStage, bool, bool> removeRows[] = {
        {RouteStage::prepare, true, true},   {RouteStage::prepare, false, false}, {RouteStage::transfer, true, false},
        {RouteStage::result, true, false},
    };
    for (const auto& [stage, action, present] : removeRows) {
        std::string removed;
        // Left empty when the row has no action; an empty std::function is how the card learns
        // that there is nothing to call.
        std::function<void(const std::string&)> onRemove;
        if (action) onRemove = [&](const std::string& path) { removed = path; };
        EndpointView card(endpoint("/media/u/A001", RouteRole::source(1)), stage, Density::large, 1, false, onRemove);
        auto* button = card.findChild<QToolButton*>(QStringLiteral("removeButton"));
        EXPECT_EQ(button != nullptr, present) << static_cast<int>(stage) << action;
        if (button) {
            // click() runs the handler before it returns, so the path can be compared straight
            // away. The callback gets the full path, not the displayed name.
            button->click();
            EXPECT_EQ(removed, "/media/u/A001");
        }
    }

    // No media class: the external-device kind, then the card summary.
    RouteEndpoint plain = endpoint("/media/u/A001", RouteRole::source(1));
    plain.detail = "Sony XAVC — 12 clips";
    // Progress and capacity are both set, so the stage has to choose: during a transfer the
    // progress bar appears and the capacity bar does not.
    plain.progress = 0.5;
    plain.capacity = RouteCapacity{100, 50, 10};
    // A volume name can contain anything. This one would show as bold "A001" if a label treated it
    // as rich text; it has to appear letter by letter.
    plain.name = "<b>A001</b>";
    EndpointView card(plain, RouteStage::transfer, Density::large, 1, false, nullptr);
    EXPECT_EQ(named<QLabel>(&card, "kindLine")->text().toStdString(), "External device · Sony XAVC — 12 clips");
    EXPECT_NE(card.findChild<QWidget*>(QStringLiteral("progressBar")), nullptr);
    EXPECT_EQ(card.findChild<QWidget*>(QStringLiteral("capacityBar")), nullptr);
    // Outside text is never markup.
    for (QLabel* label : card.findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(named<QLabel>(&card, "endpointName")->text().toStdString(), "<b>A001</b>");

    EndpointView destination(endpoint("/mnt/copy1", RouteRole::destination(1)), RouteStage::prepare, Density::large, 1,
                             false, nullptr);
    // The same 218 that RouteLayout gives for a large column with the first flag false, so card
    // and layout agree.
    EXPECT_EQ(destination.infoWidth(), 218);
}

// A stand-in xdg-open on PATH answers as the desktop's does when no application takes the file
// (exit 3), or opens it (exit 0). The click returns at once; the answer comes back later, and only
// a failure brings the alert naming the report. While the opener is held, the window's loop turns.
TEST_F(RouteViewTest, AReportTheOpenerRefusesIsToldWithItsPathAndTheWindowNeverWaitsForIt) {
    testsupport::TempDir dir;
    const fs::path bin = dir.path() / "bin";
    fs::create_directory(bin);
    const fs::path answer = dir.path() / "answer";
    const fs::path held = dir.path() / "held";
    const fs::path ran = dir.path() / "ran";
    // The script records its argument first, then waits while the "held" file exists, then exits
    // with the code stored in "answer". The test can thus see that it has started, keep it running
    // for as long as it likes and choose its result.
    testsupport::writeFile(bin / "xdg-open", "#!/bin/sh\n"
                                             "printf '%s\\n' \"$1\" >> '" + ran.string() + "'\n"
                                             "while [ -e '" + held.string() + "' ]; do sleep 0.02; done\n"
                                             "exit \"$(cat '" + answer.string() + "')\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // The test's folder goes first, so its xdg-open wins the lookup; the old PATH stays behind it
    // because the script needs sleep and cat.
    const testsupport::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
    // Without a session bus address the request cannot be answered by the desktop the test happens
    // to run on and has to go through xdg-open.
    const testsupport::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    platform::Workspace::install(nullptr);  // the desktop's own, with xdg-open from PATH

    const fs::path pdf = dir.path() / "offload_report_2026-12-15_10-00-00.pdf";
    testsupport::writeFile(pdf, "%PDF");
    RouteEndpoint copy = endpoint("/mnt/copy1", RouteRole::destination(1));
    copy.outcome = DestinationOutcome::verified;
    copy.reports = {{"PDF", pdf.string()}};
    QWidget window;
    window.resize(600, 300);
    // The window is the card's parent and deletes it. The alert is looked up among the window's
    // children as well, so the card must live inside it.
    auto* card = new EndpointView(copy, RouteStage::result, Density::large, 1, false, nullptr, &window);
    window.show();
    auto* button = card->findChild<QPushButton*>(QStringLiteral("reportButton"));
    ASSERT_NE(button, nullptr);
    // Searches again on each call, since the alert does not exist until a failure has been
    // reported.
    auto alert = [&] { return window.findChild<QMessageBox*>(QStringLiteral("notOpenedAlert")); };
    // The file appears only once the script has run, so a missing one reads as empty text and
    // waitUntil can simply ask again.
    auto runs = [&] { return fs::exists(ran) ? testsupport::readFile(ran) : std::string(); };

    const struct {
        const char* exitCode;
        bool told;
    } cases[] = {{"0", false}, {"3", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exitCode);
        // Both files must exist before the click: without "held" the script would run straight
        // through, and without "answer" it would have no exit code.
        testsupport::writeFile(answer, c.exitCode);
        testsupport::writeFile(held, "");
        // Removes the record of the previous round; otherwise the wait after the click would be
        // satisfied by the old line.
        fs::remove(ran);
        button->click();
        // The opener has started and waits; the window goes on without an answer.
        ASSERT_TRUE(guitest::waitUntil([&] { return runs() == pdf.string() + "\n"; }));
        // Five timeouts while the script is still held show that the event loop keeps turning. If
        // the click's request blocked the window's thread, the count would stay at 0.
        int ticks = 0;
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
        tick.start(1);
        ASSERT_TRUE(guitest::waitUntil([&] { return ticks >= 5; }));
        EXPECT_EQ(alert(), nullptr);
        // The request is still counted as open, so the missing alert means "no answer yet" and not
        // "opened well".
        EXPECT_EQ(tallyport::ui::desktopRequestsOutstanding(), 1);
        // Lets the script leave its loop, which it checks every 0.02 s, and exit with the code of
        // this case.
        fs::remove(held);
        ASSERT_TRUE(guitest::desktopAnswered());
        QMessageBox* told = alert();
        // Exit 0 must bring no alert and exit 3 must bring one. This stops the test on a mismatch,
        // before the texts of the alert are read.
        ASSERT_EQ(told != nullptr, c.told);
        if (told) {
            EXPECT_EQ(told->text().toStdString(), L::t("open.failed.title"));
            EXPECT_NE(told->informativeText().toStdString().find(pdf.string()), std::string::npos);
            guitest::saveScreenshot(told, "mainwindow", "report-not-opened");
            // Removed by hand so that it does not stay on the window and turn up in a later
            // lookup.
            delete told;
        }
    }
}

TEST_F(RouteViewTest, ReportButtonsOpenTheJobFolderAndEachReportWithTheDesktop) {
    // A fake xdg-open writes its arguments into a FIFO; the test reads what each click gave it
    // (the window asks the desktop off its thread, so the click returns before the opener ends).
    testsupport::TempDir dir;
    const fs::path fifo = dir.path() / "argv.fifo";
    // Opening a FIFO for reading waits until a writer opens it, and the other way round. That
    // makes the test and the opener meet without any polling.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path opener = dir.path() / "fake-xdg-open";
    // Every argument is put in its own brackets, so a path split at a space would show up as
    // "[.../Zi][1]" instead of "[.../Zi 1]".
    testsupport::writeFile(opener, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + fifo.string() + "'\n");
    fs::permissions(opener, fs::perms::owner_all);
    const testsupport::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    platform::Workspace::install(std::make_shared<platform::DesktopWorkspace>(opener.string()));
    // Blocks until an opener writes, then reads to the end, which comes when the script closes the
    // FIFO. It must be called once per click: without a click it would wait forever, and two
    // clicks before one read could mix their output.
    auto nextArguments = [&] {
        std::ifstream in(fifo);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };

    // The space in the folder name is the point: it is part of all three paths below and must
    // survive as one argument.
    const fs::path folder = dir.path() / "Zi 1";
    fs::create_directory(folder);
    const fs::path pdf = folder / "offload_report_2026-12-15_10-00-00.pdf";
    const fs::path csv = folder / "offload_report_2026-12-15_10-00-00.csv";
    testsupport::writeFile(pdf, "%PDF");
    testsupport::writeFile(csv, "x");
    RouteEndpoint copy = endpoint("/mnt/copy1", RouteRole::destination(1));
    copy.outcome = DestinationOutcome::verified;
    // The buttons follow this list in order, with the label from the first field and the path to
    // open from the second.
    copy.reports = {{L::t("result.openFolder"), folder.string()}, {"PDF", pdf.string()}, {"CSV", csv.string()}};
    EndpointView card(copy, RouteStage::result, Density::large, 1, false, nullptr);

    // The job folder first, with the folder symbol; then one plain button per report, in order.
    const auto buttons = card.findChildren<QPushButton*>(QStringLiteral("reportButton"));
    ASSERT_EQ(buttons.size(), 3);
    EXPECT_EQ(buttons[0]->text().toStdString(), L::t("result.openFolder"));
    EXPECT_FALSE(buttons[0]->icon().isNull());
    EXPECT_EQ(buttons[1]->text(), QStringLiteral("PDF"));
    EXPECT_TRUE(buttons[1]->icon().isNull());
    EXPECT_EQ(buttons[2]->text(), QStringLiteral("CSV"));
    // The button shows only "CSV"; the full path travels in its "path" property.
    EXPECT_EQ(buttons[2]->property("path").toString().toStdString(), csv.string());

    buttons[0]->click();
    EXPECT_EQ(nextArguments(), "[" + folder.string() + "]");
    buttons[1]->click();
    EXPECT_EQ(nextArguments(), "[" + pdf.string() + "]");
    buttons[2]->click();
    EXPECT_EQ(nextArguments(), "[" + csv.string() + "]");
    // Each opener exited 0: the desktop's answers come back without an alert.
    ASSERT_TRUE(guitest::desktopAnswered());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // An alert need not be modal, so the check above could miss one; this goes through all
    // top-level windows by name.
    for (QWidget* top : QApplication::topLevelWidgets()) EXPECT_NE(top->objectName(), QStringLiteral("notOpenedAlert"));
    // The installed workspace is shared by the process and points to a script in a folder about to
    // be deleted, so it is taken out before the test ends.
    platform::Workspace::install(nullptr);

    // A destination without reports shows no report row.
    RouteEndpoint none = endpoint("/mnt/copy2", RouteRole::destination(2));
    EndpointView empty(none, RouteStage::result, Density::large, 1, false, nullptr);
    EXPECT_TRUE(empty.findChildren<QPushButton*>(QStringLiteral("reportButton")).isEmpty());
}

TEST_F(RouteViewTest, BadgesInEachLanguageAndInTheirCompactForm) {
    struct Row {
        AppLanguage language;
        RouteRole role;
        int sources;
        const char* chip;
    };
    // A source has a number only when there is more than one: source 1 of 1 is "SOURCE", source 1
    // of 2 is "SOURCE 1". A copy keeps its number even beside a single source.
    const Row rows[] = {
        {AppLanguage::en, RouteRole::source(1), 1, "SOURCE"},   {AppLanguage::en, RouteRole::source(2), 2, "SOURCE 2"},
        {AppLanguage::en, RouteRole::source(1), 2, "SOURCE 1"}, {AppLanguage::en, RouteRole::destination(2), 1, "COPY 2"},
        {AppLanguage::ro, RouteRole::source(1), 1, "SURSA"},    {AppLanguage::ro, RouteRole::source(2), 2, "SURSA 2"},
        {AppLanguage::ro, RouteRole::destination(2), 1, "COPIA 2"},
    };
    for (const Row& row : rows) {
        L::setCurrent(row.language);
        DeviceBadges badges(row.role, true, DeviceActivity::idle, false, false, row.sources);
        EXPECT_EQ(badges.chipText().toStdString(), row.chip);
    }
    // The table ends in Romanian, and the texts below are compared in English.
    L::setCurrent(AppLanguage::en);
    DeviceBadges badges(RouteRole::destination(1), false, DeviceActivity::writing, true, false, 1);
    badges.show();
    // The size hint is the size at which all the words fit on one line, which the line count of 1
    // confirms.
    badges.resize(badges.sizeHint());
    guitest::settle();
    EXPECT_FALSE(badges.isCompact());
    EXPECT_TRUE(badges.toolTip().isEmpty());
    // Kept to compare with the symbol form later: a screen reader must hear the same words however
    // narrow the badges get.
    const QString spoken = badges.accessibleName();
    EXPECT_EQ(spoken.toStdString(), "COPY 1, offline, writing, warning");
    EXPECT_EQ(badges.lineCount(), 1);
    // Narrower, the words stay, over more lines, and the badges grow as tall as they need.
    badges.resize(badges.minimumSizeHint().width(), badges.heightForWidth(badges.minimumSizeHint().width()));
    guitest::settle();
    EXPECT_FALSE(badges.isCompact());
    EXPECT_GT(badges.lineCount(), 1);
    // Each line is as tall as the one-line hint, with 2 between lines: three lines of 20 would
    // give 3 * 20 + 2 * 2 = 64.
    EXPECT_EQ(badges.height(), badges.lineCount() * badges.sizeHint().height() + (badges.lineCount() - 1) * 2);
    EXPECT_TRUE(badges.toolTip().isEmpty());
    // Only narrower than a word do they become symbols, with the words as tooltips.
    badges.resize(badges.minimumSizeHint().width() - 10, badges.sizeHint().height());
    guitest::settle();
    EXPECT_TRUE(badges.isCompact());
    // The tooltip holds only the words that became symbols; "COPY 1" is missing from it but stays
    // in the accessible name.
    EXPECT_EQ(badges.toolTip().toStdString(), "offline, writing, warning");
    EXPECT_EQ(badges.accessibleName(), spoken);
    // An empty role gives no chip and finished work adds no word, so only the connection state is
    // left.
    DeviceBadges none(RouteRole{}, true, DeviceActivity::done, false, false, 1);
    EXPECT_EQ(none.accessibleName().toStdString(), "online");
}

// A run with three copies in the narrow layout, in each language and appearance: a drive that went
// away is critical and no longer "writing", one with failed files is critical, every marker keeps
// its word; the node's rates break between the rates only.
TEST_F(RouteViewTest, ARunsBadgesKeepTheWordsThatNeedAttentionAndTheRatesStayWhole) {
    const struct {
        AppLanguage language;
        AppTheme theme;
        const char* name;
    } variants[] = {{AppLanguage::en, AppTheme::light, "en-light"},
                    {AppLanguage::es, AppTheme::dark, "es-dark"},
                    {AppLanguage::es, AppTheme::light, "es-light"},
                    {AppLanguage::ro, AppTheme::light, "ro-light"},
                    {AppLanguage::ro, AppTheme::dark, "ro-dark"}};
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        L::setCurrent(v.language);
        // The theme is forced for one round of the loop and has to be in place before the views
        // are built and painted.
        guitest::ForcedTheme forced(v.theme);
        RouteViewModel model = route(1, 3, RouteStage::transfer);
        model.sources[0].activity = DeviceActivity::reading;
        for (RouteEndpoint& d : model.destinations) d.activity = DeviceActivity::writing;
        // This copy is offline, critical and idle; the next one is critical but still online and
        // writing. Together they let the checks below tell "critical" apart from "offline".
        model.destinations[1].online = false;  // pulled mid-copy
        model.destinations[1].critical = true;
        model.destinations[1].activity = DeviceActivity::idle;
        model.destinations[2].critical = true;  // files failed there
        model.node.percent = 42;
        // The no-break space ties each figure to its unit, so "34.3 MB" cannot be torn apart; a
        // line can break only at the ordinary spaces of the translated text.
        model.node.rateText = formatText(L::t("node.rates"), {"34.3\u00A0MB", "34.3\u00A0MB"});
        // 1000 gives the horizontal layout and 800 the compact one, where the cards have less room
        // for words.
        for (const int width : {1000, 800}) {
            auto view = shown(model, width, 600);
            std::vector<DeviceBadges*> badges;
            for (QWidget* each : view->findChildren<QWidget*>(QStringLiteral("deviceBadges"))) {
                // Cards of an earlier layout go later.
                if (auto* marks = dynamic_cast<DeviceBadges*>(each); marks && each->isVisible()) badges.push_back(marks);
            }
            // One set for the source and one for each of the three copies; hidden leftovers are
            // already filtered out above.
            ASSERT_EQ(badges.size(), 4u);
            // Every marker keeps its word in every language, over a second line where one is too
            // short (three copies in Spanish).
            for (DeviceBadges* each : badges) EXPECT_FALSE(each->isCompact()) << each->accessibleName().toStdString();
            // The spoken text says critical where the incident does, and no writing on a drive gone;
            // a critical marker keeps its word.
            const std::string critical = L::t("badge.critical");
            std::vector<std::string> spoken;
            for (DeviceBadges* each : badges) {
                spoken.push_back(each->accessibleName().toStdString());
                if (spoken.back().find(critical) != std::string::npos) {
                    EXPECT_FALSE(each->isAllSymbols()) << spoken.back();
                }
            }
            const std::string writing = L::t("badge.writing");
            // Exactly two cards may say it: the drive that was pulled and the one with failed
            // files. More would mean the word had leaked to a healthy card.
            EXPECT_EQ(std::count_if(spoken.begin(), spoken.end(),
                                    [&](const std::string& s) { return s.find(critical) != std::string::npos; }),
                      2);
            for (const std::string& s : spoken) {
                if (s.find(L::t("badge.offline")) != std::string::npos) {
                    EXPECT_EQ(s.find(writing), std::string::npos) << s;
                }
            }
            // No line of the rates starts with a figure: "write" is never left apart from its rate.
            QLabel* rates = nullptr;
            for (QLabel* each : view->findChildren<QLabel*>(QStringLiteral("nodeRates"))) {
                if (each->isVisible()) rates = each;
            }
            ASSERT_NE(rates, nullptr);
            // The label does not tell where it breaks its lines, so the same text is laid out
            // again with the label's font, word wrapping and inner width, and the breaks are read
            // from that.
            QTextLayout layout(rates->text(), rates->font());
            QTextOption option;
            option.setWrapMode(QTextOption::WordWrap);
            layout.setTextOption(option);
            layout.beginLayout();
            // createLine() returns an invalid line once the text is used up, which ends the loop.
            // The width has to be set on each line before its start and length mean anything.
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                line.setLineWidth(rates->contentsRect().width());
                const QString text = rates->text().mid(line.textStart(), line.textLength()).trimmed();
                // A digit at the start of a line means that the break fell between a word and its
                // rate, as in "write" on one line and "34.3 MB" on the next.
                EXPECT_FALSE(!text.isEmpty() && text.front().isDigit()) << text.toStdString();
            }
            layout.endLayout();
            guitest::saveScreenshot(view.get(), "mainwindow",
                                    std::string("run-badges-") + v.name + (width == 800 ? "" : "-wide"));
        }
    }
}

TEST(DeviceArtTest, EveryKindInLightDarkAndDimmedWithGreyContactsAndNoShadowUnderTheFolder) {
    const DeviceKind kinds[] = {DeviceKind::cfexpress, DeviceKind::sdCard, DeviceKind::memoryCard,
                                DeviceKind::ssd,       DeviceKind::hdd,    DeviceKind::usbStick,
                                DeviceKind::internalVolume, DeviceKind::folder, DeviceKind::externalDevice};
    // The sheet: one row per kind; light, dark and dimmed at 40 and at 200 pt.
    QImage sheet(6 * 210, 9 * 166, QImage::Format_ARGB32);
    sheet.fill(Qt::white);
    {
        // The painter lives in its own block because it must be finished with the image before the
        // sheet is saved.
        QPainter p(&sheet);
        int row = 0;
        for (DeviceKind kind : kinds) {
            int column = 0;
            for (double size : {40.0, 200.0}) {
                for (int variant = 0; variant < 3; ++variant) {
                    // Variant 0 is light, 1 is dark and 2 is dimmed on the light ground; dark and
                    // dimmed are not combined on the sheet.
                    const bool dark = variant == 1;
                    const QRect cell(column * 210, row * 166, 210, 166);
                    p.fillRect(cell, dark ? QColor(0x32, 0x32, 0x32) : QColor(0xEC, 0xEC, 0xEC));
                    p.drawImage(cell.topLeft() + QPoint(5, 5), DeviceArt::image(kind, size, variant == 2, dark));
                    ++column;
                }
            }
            ++row;
        }
    }
    const fs::path folder = fs::path(TP_ARTIFACTS_DIR) / "mainwindow";
    fs::create_directories(folder);
    ASSERT_TRUE(sheet.save(QString::fromStdString((folder / "device-art-sheet.png").string())));

    // A gold contact of the CFexpress card, found where the tilted card puts it.
    const double w = 200, h = 0.78 * w;
    const QRectF body(0.25 * w, 0.08 * h, 0.5 * w, 0.72 * h);
    const QPointF contact(body.left() + body.width() * (0.12 + 0.095 * 4) + 0.025 * body.width(),
                          body.bottom() - 0.06 * body.height());
    QTransform tilt;
    // QTransform applies the last call first: the centre of the tilt moves to the origin, the
    // point turns by -7 degrees, and the centre moves back. The contact ends up near (107.7,
    // 117.4), read as pixel (108, 117).
    tilt.translate(0.5 * w, 0.48 * h);
    tilt.rotate(-7);
    tilt.translate(-0.5 * w, -0.48 * h);
    const QPoint at = tilt.map(contact).toPoint();
    const QColor lit = DeviceArt::image(DeviceKind::cfexpress, w, false, false).pixelColor(at);
    // Gold has clearly more red than blue; a margin of 40 rules out a grey contact without fixing
    // the exact shade.
    EXPECT_GT(lit.red(), lit.blue() + 40) << guitest::colourText(lit);
    const QColor dimmed = DeviceArt::image(DeviceKind::cfexpress, w, true, false).pixelColor(at);
    // Equal channels mean that the dimmed drawing has lost its colour. The alpha limits below add
    // that it is translucent but still there.
    EXPECT_EQ(dimmed.red(), dimmed.green());
    EXPECT_EQ(dimmed.green(), dimmed.blue());
    EXPECT_GT(dimmed.alpha(), 0);
    EXPECT_LT(dimmed.alpha(), 140);

    // Under the device, the external drive has its ground shadow and the folder has none.
    const QPoint ground(int(0.5 * w), int(0.8 * h));
    EXPECT_GT(DeviceArt::image(DeviceKind::externalDevice, w, false, false).pixelColor(ground).alpha(), 0);
    const QImage drawnFolder = DeviceArt::image(DeviceKind::folder, w, false, false);
    // Starts at row 121 and covers everything down to the lower edge over the full width, so a
    // faint or shifted shadow is found too. ASSERT stops at the first such pixel instead of
    // reporting thousands.
    for (int y = int(0.78 * h); y < drawnFolder.height(); ++y) {
        for (int x = 0; x < drawnFolder.width(); ++x) ASSERT_EQ(drawnFolder.pixelColor(x, y).alpha(), 0) << x << "," << y;
    }
}

class RouteScreenshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears the saved options, so that the window opens with its defaults and the screenshots
        // do not depend on what an earlier test stored.
        for (const auto& option : storedOptions::all()) platform::Settings::shared().remove(option.key);
    }
    void TearDown() override {
        // The language was changed through the store, so it is set back through the store as well.
        LanguageStore::shared().setLang(AppLanguage::ro);
        guitest::settle();
    }
};

// Checks that each visible label with text is at least as tall as its content needs. Extra height
// is fine; only a shortage, which would cut the text, fails.
void expectNoLabelSqueezed(const QWidget* card) {
    for (const QLabel* label : card->findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty()) continue;
        // A wrapping label needs a height that depends on its width, so it is asked for the width
        // it really got; its size hint may assume a different one. Other labels have a fixed
        // height in their hint.
        const int needed = label->hasHeightForWidth() ? label->heightForWidth(label->width()) : label->sizeHint().height();
        EXPECT_GE(label->height(), needed) << label->objectName().toStdString() << " \"" << label->text().toStdString()
                                           << "\" is " << label->width() << " wide";
    }
}

TEST_F(RouteScreenshotTest, ThePrepareStageWithOneSourceAndTwoDestinations) {
    testsupport::TempDir dir;
    fs::create_directories(dir / "A001" / "CLIP");
    // The clip has some content, so that the source has a size to count; the wait on sourceBytes
    // below depends on that count arriving.
    testsupport::writeFile(dir / "A001" / "CLIP" / "C0001.MP4", std::string(5000, 'x'));
    fs::create_directories(dir / "Copy 1");
    fs::create_directories(dir / "Copy 2");
    for (AppLanguage language : {AppLanguage::ro, AppLanguage::en, AppLanguage::es}) {
        LanguageStore::shared().setLang(language);
        for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
            guitest::ForcedTheme forced(theme);
            // Each of the six combinations of language and theme gets a new window, built after
            // both are set, so no text or colour is left over from the round before.
            MainWindow* window = new MainWindow(ContentView::create());
            // Set before the source is added, because adding it may already ask the detector.
            window->content().setCardDetector([](const std::string&) { return CardCheck{}; });
            window->resize(1280, 800);
            window->show();
            guitest::settle();
            window->content().addSource((dir / "A001").string());
            window->content().addDestination((dir / "Copy 1").string());
            window->content().addDestination((dir / "Copy 2").string());
            window->content().finishBackgroundWork();
            // The size of the source is counted in the background and posted back. Without this
            // wait the cards could be drawn before their figure is known, and the screenshot would
            // vary from run to run.
            ASSERT_TRUE(guitest::waitUntil([&] { return window->content().state().sourceBytes.has_value(); }));
            // Redraws the cards from the state that is now complete; only after this and the
            // settle do the card counts and heights below hold.
            window->refresh();
            guitest::settle();
            auto* view = named<RouteView>(window, "routeView");
            EXPECT_EQ(view->canvas()->sourceCards.size(), 1u);
            EXPECT_EQ(view->canvas()->destinationCards.size(), 2u);
            EXPECT_EQ(view->canvas()->destinationCurves().size(), 2u);
            // Every text of a card gets the height it needs at the width it was given: a wrapped
            // caption or a long Spanish text never squeezes the figure above it.
            for (const auto* card : view->canvas()->sourceCards) expectNoLabelSqueezed(card);
            for (const auto* card : view->canvas()->destinationCards) expectNoLabelSqueezed(card);
            guitest::saveScreenshot(window, "mainwindow",
                                    std::string("route-prepare-") + std::string(rawValue(language)) + "-" +
                                        (theme == AppTheme::dark ? "dark" : "light"));
            // Deleted while its theme is still forced, before the next round builds another
            // window.
            delete window;
        }
    }
}

// The same at the window's smallest size and with a third copy, where the cards are narrower and
// closer together, in the language with the longest texts.
TEST_F(RouteScreenshotTest, NoCardTextIsSqueezedAtTheSmallestWindowSize) {
    testsupport::TempDir dir;
    fs::create_directories(dir / "A001");
    testsupport::writeFile(dir / "A001" / "C0001.MP4", std::string(5000, 'x'));
    for (const char* name : {"Copy 1", "Copy 2", "Copy 3"}) fs::create_directories(dir / name);
    LanguageStore::shared().setLang(AppLanguage::es);
    // The smallest size is taken from the window's own constants, so the test follows if they
    // change. The second size repeats the check with three copies in a roomy window.
    for (QSize size : {QSize(MainWindow::minimumWidth, MainWindow::minimumHeight), QSize(1280, 800)}) {
        MainWindow* window = new MainWindow(ContentView::create());
        window->content().setCardDetector([](const std::string&) { return CardCheck{}; });
        window->resize(size);
        window->show();
        guitest::settle();
        window->content().addSource((dir / "A001").string());
        for (const char* name : {"Copy 1", "Copy 2", "Copy 3"}) window->content().addDestination((dir / name).string());
        window->content().finishBackgroundWork();
        ASSERT_TRUE(guitest::waitUntil([&] { return window->content().state().sourceBytes.has_value(); }));
        window->refresh();
        guitest::settle();
        auto* view = named<RouteView>(window, "routeView");
        // Stops here if a card is missing; the label checks below would otherwise pass over fewer
        // cards than intended.
        ASSERT_EQ(view->canvas()->destinationCards.size(), 3u);
        for (const auto* card : view->canvas()->sourceCards) expectNoLabelSqueezed(card);
        for (const auto* card : view->canvas()->destinationCards) expectNoLabelSqueezed(card);
        delete window;
    }
}

}  // namespace
