// The device shelf as a user meets it, offscreen: one item per volume in the window's order, the
// items of volumes already in the route dimmed, a volume dragged onto the route with the pointer
// (press, move, release on the item, as Qt delivers them), its menu and its accessibility actions,
// what each item shows, the new-card alert in the window, and screenshots.
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

#include "Tallyport/core/ByteCountText.h"
#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/mainwindow/DeviceArt.h"
#include "Tallyport/mainwindow/DeviceShelf.h"
#include "Tallyport/mainwindow/MainWindow.h"
#include "Tallyport/media/MediaProbe.h"
#include "Tallyport/ui/Components.h"
#include "Tallyport/engine/settings/StoredOptions.h"
#include "platform/MainExecutor.h"
#include "platform/Settings.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QContextMenuEvent>
#include <QGraphicsOpacityEffect>
#include <QMenu>
#include <QFontMetrics>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tallyport;
using namespace tallyport::mainwindow;
using guitest::named;

// The name is what follows the last slash: "/media/u/A001" gives "A001", and "/" gives an empty
// name. Passing no value for the free space stands for a volume whose space is unknown.
VolumeInfo volume(const std::string& path, std::optional<std::int64_t> free = 64'000'000'000) {
    return {path, path.substr(path.find_last_of('/') + 1), path, free};
}

// Confidence is fixed at certain, so the kind is the one thing that differs between the verdicts
// the tests use.
MediaClass media(DeviceKind kind) {
    MediaClass verdict;
    verdict.kind = kind;
    verdict.confidence = MediaClass::Confidence::certain;
    return verdict;
}

// The content works on the process-wide settings and language, which is why the fixture resets
// them around each test. The card detector answers with an empty check for any path, so no result
// depends on what a folder holds.
std::shared_ptr<ContentView> makeContent(std::function<std::vector<VolumeInfo>(std::stop_token)> detect) {
    auto content = ContentView::create(ContentView::Services{platform::Settings::shared(), JobSettings::shared(),
                                                             LanguageStore::shared(), platform::MainExecutor::shared(),
                                                             std::move(detect)});
    content->setCardDetector([](const std::string&) { return CardCheck{}; });
    return content;
}

// A shelf alone in a "root" widget of its own, over a window state the test sets: nothing else
// reports the zone frames, so a test places them where it likes.
class LooseShelf {
public:
    // The listing function is left empty, since the volumes are written straight into the state
    // and no test over this class asks for a listing.
    explicit LooseShelf(std::vector<VolumeInfo> volumes) : content_(makeContent({})) {
        root_.setObjectName(QStringLiteral("root"));
        root_.resize(900, 500);
        // The root widget is the parent and deletes the shelf; the pointer kept here owns nothing.
        shelf_ = new DeviceShelf(content_, &root_);
        shelf_->setGeometry(0, 340, 900, 160);
        // Does the window's part of passing each new state to the shelf. It is registered before
        // the volumes are set, so that they reach the shelf through it.
        observer_ = content_->addObserver([this] { shelf_->refresh(content_->state()); });
        content_->update([&](WindowState& s) { s.volumes = std::move(volumes); });
        root_.show();
        guitest::settle();
    }
    // The observer captures this object and uses the shelf, so it is removed while both still
    // exist. Background work is then ended before the members go.
    ~LooseShelf() {
        content_->removeObserver(observer_);
        content_->finishBackgroundWork();
    }
    QWidget& root() { return root_; }
    DeviceShelf& shelf() { return *shelf_; }
    ContentView& content() { return *content_; }

private:
    // Declared before the root widget and so destroyed after it: the shelf inside the root was
    // built on this content.
    std::shared_ptr<ContentView> content_;
    QWidget root_;
    DeviceShelf* shelf_ = nullptr;
    ContentView::ObserverId observer_ = 0;
};

// A main window over snapshots the test sets and a table of classifications; deleted with the object.
class ShelfWindow {
public:
    // A path missing from the table is classed as a folder, so a test names only the kinds it
    // looks at. The listing function shares the list with this object and copies it at each call,
    // which lets mount() change the next answer.
    explicit ShelfWindow(std::vector<VolumeInfo> mounted, std::map<std::string, DeviceKind> kinds = {})
        : mounted_(std::make_shared<std::vector<VolumeInfo>>(std::move(mounted))) {
        auto content = makeContent([list = mounted_](std::stop_token) { return *list; });
        content->setPathClassifier([kinds](const std::string& path) {
            const auto kind = kinds.find(path);
            return media(kind == kinds.end() ? DeviceKind::folder : kind->second);
        });
        window_ = new MainWindow(content);
        window_->resize(MainWindow::defaultWidth, MainWindow::defaultHeight);
        window_->show();
        classified();
    }
    // Work still under way is finished first, while the window and its content are there to
    // receive it.
    ~ShelfWindow() {
        window_->content().finishBackgroundWork();
        delete window_;
    }
    MainWindow* operator->() const { return window_; }
    MainWindow* get() const { return window_; }
    ContentView& content() const { return window_->content(); }
    DeviceShelf* shelf() const { return window_->findChild<DeviceShelf*>(); }
    // Changes what the next listing will return and nothing on screen: the window learns of it at
    // the following tick(). The list is replaced in place, so call this between ticks, once the
    // earlier listing has ended.
    void mount(std::vector<VolumeInfo> mounted) { *mounted_ = std::move(mounted); }
    // One refresh tick, its classification and the redraw.
    void tick() {
        content().handleRefreshTick();
        classified();
    }
    // The listing comes back first; the classification it starts, in a second round.
    void classified() {
        for (int round = 0; round < 2; ++round) {
            content().finishBackgroundWork();
            guitest::settle();
        }
    }

private:
    // Owned together with the listing function, so the list exists for as long as either of them
    // can use it.
    std::shared_ptr<std::vector<VolumeInfo>> mounted_;
    MainWindow* window_ = nullptr;
};

class DeviceShelfTest : public ::testing::Test {
protected:
    // Options and language live for the whole process, so what an earlier test stored is removed
    // here. Romanian is set because expected texts such as "64 GB liberi" are written in it, and
    // settling delivers these changes before the test builds anything.
    void SetUp() override {
        for (const auto& option : storedOptions::all()) platform::Settings::shared().remove(option.key);
        LanguageStore::shared().setLang(AppLanguage::ro);
        guitest::settle();
    }
    void TearDown() override {
        // Some tests switch the language, and the next user of the shared store should not inherit
        // their choice.
        LanguageStore::shared().setLang(AppLanguage::ro);
        guitest::settle();
        // The start-up volume's verdict here was the test's table.
        MediaProbe::forget("/");
    }
};

// The pointer events go to the window, so the position must be in the root's coordinates and not
// in the widget's own.
QPoint centreIn(QWidget* widget, QWidget* root) { return widget->mapTo(root, widget->rect().center()); }

// Press on the item, move to `to` (in the root's coordinates) and release there, as the pointer
// would: the events reach the window, which hands them to the item that holds the press.
void drag(QWidget* root, QWidget* item, QPoint to, const std::function<void()>& whileHeld = {}) {
    // The handle exists once the root has been shown, so a drag needs a visible root.
    QWindow* window = root->windowHandle();
    const QPoint from = centreIn(item, root);
    QTest::mousePress(window, Qt::LeftButton, {}, from);
    // A first step of about 1.4 points, too short to count as a drag, so the next move is the one
    // that starts it, already at its target.
    QTest::mouseMove(window, from + QPoint(1, 1));
    QTest::mouseMove(window, to);
    // Runs between the last move and the release, the one moment when the state still holds the
    // dragged path and its point.
    if (whileHeld) whileHeld();
    QTest::mouseRelease(window, Qt::LeftButton, {}, to);
    guitest::settle();
}

// Integer widget positions become the state's floating-point type, so the two can be compared
// directly.
Point asPoint(QPoint p) { return {double(p.x()), double(p.y())}; }

TEST_F(DeviceShelfTest, ItemsFollowTheVolumesOrderWithTheirClassificationAndNoVolumesLeavesTheHeaderRow) {
    // The names are out of alphabetical order on purpose of the check: a shelf that sorted them
    // would put A_RAID first. A_RAID also has no known free space.
    LooseShelf loose({volume("/media/u/B_CAM"), volume("/media/u/A_RAID", std::nullopt), volume("/media/u/C")});
    // One volume of the three gets a verdict. The others have no entry and show the general text
    // for an external device.
    loose.content().update([](WindowState& s) { s.mediaByPath["/media/u/A_RAID"] = media(DeviceKind::hdd); });
    guitest::settle();
    const auto items = loose.shelf().items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0]->name(), QStringLiteral("B_CAM"));
    EXPECT_EQ(items[1]->name(), QStringLiteral("A_RAID"));
    EXPECT_EQ(items[2]->name(), QStringLiteral("C"));
    // Left to right in that order.
    EXPECT_LT(items[0]->mapTo(&loose.root(), QPoint()).x(), items[1]->mapTo(&loose.root(), QPoint()).x());
    EXPECT_LT(items[1]->mapTo(&loose.root(), QPoint()).x(), items[2]->mapTo(&loose.root(), QPoint()).x());
    EXPECT_EQ(items[1]->kindText().toStdString(), L::t("device.hdd"));
    EXPECT_EQ(items[0]->kindText().toStdString(), L::t("device.externalDevice"));
    EXPECT_EQ(items[1]->spaceText(), QStringLiteral("— liberi"));
    // Sizes are counted in decimal units: 64,000,000,000 bytes is 64 GB.
    EXPECT_EQ(items[0]->spaceText(), QStringLiteral("64 GB liberi"));
    EXPECT_TRUE(loose.shelf().itemRow()->isVisible());
    EXPECT_EQ(loose.shelf().itemRow()->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);

    loose.content().update([](WindowState& s) { s.volumes.clear(); });
    guitest::settle();
    EXPECT_TRUE(loose.shelf().items().empty());
    EXPECT_TRUE(named(&loose.shelf(), "shelfHeader")->isVisible());
    EXPECT_EQ(named<ui::TPText>(&loose.shelf(), "shelfHint")->text().toStdString(), L::t("shelf.hint"));
    // Widgets taken off the shelf may still be its children for a while, so the check is that none
    // of them can be seen.
    for (DeviceShelfItem* item : loose.shelf().findChildren<DeviceShelfItem*>()) EXPECT_FALSE(item->isVisible());
}

TEST_F(DeviceShelfTest, AVolumeAlreadyInTheRouteIsDimmedAndKeepsItsActions) {
    struct Row {
        const char* what;
        std::vector<std::string> sources;
        std::vector<std::string> destinations;
        bool dimmed;
    };
    const std::string path = "/media/u/A001";
    const std::vector<Row> rows = {
        {"not in the route", {}, {}, false},
        {"a source", {path}, {}, true},
        {"a destination", {}, {path}, true},
        {"both", {path}, {path}, true},
        {"a folder inside it is no use of the volume", {path + "/CLIP"}, {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new shelf for each row, because the action at the end of the row changes the route.
        LooseShelf loose({volume(path)});
        loose.content().update([&](WindowState& s) {
            s.sourcePaths = row.sources;
            s.destinationPaths = row.destinations;
        });
        guitest::settle();
        ASSERT_EQ(loose.shelf().items().size(), 1u);
        DeviceShelfItem* item = loose.shelf().items().front();
        EXPECT_EQ(item->isDimmed(), row.dimmed);
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(item->graphicsEffect());
        if (row.dimmed) {
            ASSERT_NE(effect, nullptr);
            // The opacity is checked as well as the flag, since the flag alone would not show that
            // the item is drawn fainter.
            EXPECT_DOUBLE_EQ(effect->opacity(), 0.45);
        } else {
            // An item outside the route has no effect object at all, rather than one at full
            // opacity.
            EXPECT_EQ(effect, nullptr);
        }
        // Dimmed or not, it can still be added as a copy.
        item->actions().useAsDestination();
        // The count must be 1 in each row: where the path was already a destination the action
        // must not add it twice, and elsewhere it must add it once.
        EXPECT_EQ(std::count(loose.content().state().destinationPaths.begin(),
                             loose.content().state().destinationPaths.end(), path),
                  1);
    }
}

TEST_F(DeviceShelfTest, ADragEndsWhereItIsReleasedSourcesFirstWhereTheZonesOverlap) {
    struct Row {
        const char* what;
        QPoint release;
        std::vector<std::string> sources;
        std::vector<std::string> destinations;
    };
    const std::string path = "/media/u/A001";
    // Sources 100..300, destinations 250..450 across; they overlap between 250 and 300.
    const std::vector<Row> rows = {
        {"on the sources zone", {150, 100}, {path}, {}},
        {"on the destinations zone", {400, 100}, {}, {path}},
        {"where the zones overlap", {275, 100}, {path}, {}},
        {"outside both", {700, 100}, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        LooseShelf loose({volume(path)});
        // Frames are x, y, width and height, so both zones reach from 20 to 220 downwards. The
        // shelf starts at 340, so the press begins outside both and the release point alone
        // decides.
        loose.content().update([](WindowState& s) {
            s.sourcesFrame = {100, 20, 200, 200};
            s.destFrame = {250, 20, 200, 200};
        });
        DeviceShelfItem* item = loose.shelf().items().front();
        // Copied out while the button is held, because the release clears the dragged path from
        // the state.
        std::optional<std::string> held;
        Point heldAt;
        drag(&loose.root(), item, row.release, [&] {
            held = loose.content().state().draggingDiskPath;
            heldAt = loose.content().state().dragPoint;
        });
        // Holds for the row that ends outside both zones too: the drag did start there, and it was
        // the release that added nothing.
        EXPECT_EQ(held, path);
        EXPECT_EQ(heldAt, asPoint(row.release));
        EXPECT_EQ(loose.content().state().sourcePaths, row.sources);
        EXPECT_EQ(loose.content().state().destinationPaths, row.destinations);
        EXPECT_FALSE(loose.content().state().draggingDiskPath.has_value());
    }
}

TEST_F(DeviceShelfTest, AMoveShorterThanFourPointsIsNoDrag) {
    LooseShelf loose({volume("/media/u/A001")});
    DeviceShelfItem* item = loose.shelf().items().front();
    const QPoint from = centreIn(item, &loose.root());
    // The item itself lies in both zones: a drag of any length would add it.
    loose.content().update([&](WindowState& s) {
        s.sourcesFrame = {0, 0, 900, 500};
        s.destFrame = {0, 0, 900, 500};
    });
    QWindow* window = loose.root().windowHandle();
    QTest::mousePress(window, Qt::LeftButton, {}, from);
    QTest::mouseMove(window, from + QPoint(2, 0));
    // Both moves are measured from the press: 2 points, then about 2.8. If the steps were added
    // up, 2 and 2 would reach four and start a drag.
    QTest::mouseMove(window, from + QPoint(2, 2));
    EXPECT_FALSE(loose.content().state().draggingDiskPath.has_value());
    QTest::mouseRelease(window, Qt::LeftButton, {}, from + QPoint(2, 2));
    guitest::settle();
    EXPECT_TRUE(loose.content().state().sourcePaths.empty());
    EXPECT_TRUE(loose.content().state().destinationPaths.empty());
    EXPECT_FALSE(loose.content().state().draggingDiskPath.has_value());

    // Four points is a drag.
    drag(&loose.root(), item, from + QPoint(4, 0));
    // Exactly four points is enough, so the limit itself counts as a drag. The two zones coincide
    // here, and the volume goes to the sources alone.
    EXPECT_EQ(loose.content().state().sourcePaths, std::vector<std::string>{"/media/u/A001"});
}

// An alert may open over the window in the middle of a drag (a card inserted meanwhile): the
// release then reaches the alert, not the item. The drag ends with nothing added, and the shelf
// takes the next drag as usual.
TEST_F(DeviceShelfTest, ADragWhoseReleaseReachesAnAlertAddsNothingAndEnds) {
    const std::string path = "/media/u/A001";
    LooseShelf loose({volume(path)});
    loose.content().update([](WindowState& s) {
        // Both zones cover the whole root, so a release that did reach the item would add the
        // volume. The empty lists below therefore show that the drag was dropped.
        s.sourcesFrame = {0, 0, 900, 500};
        s.destFrame = {0, 0, 900, 500};
    });
    DeviceShelfItem* item = loose.shelf().items().front();
    QWindow* window = loose.root().windowHandle();
    const QPoint from = centreIn(item, &loose.root());
    QTest::mousePress(window, Qt::LeftButton, {}, from);
    QTest::mouseMove(window, from + QPoint(1, 0));
    QTest::mouseMove(window, from + QPoint(0, -40));
    // The rest proves nothing unless a drag is under way at this point, hence the hard stop.
    ASSERT_EQ(loose.content().state().draggingDiskPath, path);

    auto* alert = new QMessageBox(QMessageBox::Question, QStringLiteral("?"), QStringLiteral("?"), QMessageBox::Ok,
                                  &loose.root());
    // Closing the alert also deletes it, so the pointer must not be used after the call to
    // close().
    alert->setAttribute(Qt::WA_DeleteOnClose);
    // Unlike exec(), open() returns at once, which lets the test go on and send the release while
    // the alert is up.
    alert->open();
    guitest::settle();
    // Sent to the alert's own window, so the item that holds the press is not told that the button
    // went up.
    QTest::mouseRelease(alert->windowHandle(), Qt::LeftButton, {}, QPoint(5, 5));
    alert->close();
    // Any change redraws the shelf.
    loose.content().update([](WindowState& s) { s.projectName = "Nunta"; });
    guitest::settle();
    EXPECT_FALSE(loose.content().state().draggingDiskPath.has_value());
    EXPECT_TRUE(loose.content().state().sourcePaths.empty());
    EXPECT_TRUE(loose.content().state().destinationPaths.empty());

    // The item is looked up again, as a redraw may have replaced it. The same movement now adds
    // the volume, which shows that no trace of the broken drag blocks the next one.
    drag(&loose.root(), loose.shelf().items().front(), from + QPoint(0, -40));
    EXPECT_EQ(loose.content().state().sourcePaths, std::vector<std::string>{path});
}

TEST_F(DeviceShelfTest, TheMenuAndTheAccessibilityActionsGiveTheVolumeARole) {
    const std::string path = "/media/u/A001";
    LooseShelf loose({volume(path)});
    DeviceShelfItem* item = loose.shelf().items().front();

    QContextMenuEvent event(QContextMenuEvent::Mouse, item->rect().center(), item->mapToGlobal(item->rect().center()));
    // The event is handled before sendEvent returns, so the menu can be looked up on the next
    // line. It is searched for under the shelf, its owner, and not under the item.
    QApplication::sendEvent(item, &event);
    QPointer<QMenu> menu = loose.shelf().findChild<QMenu*>(QStringLiteral("shelfMenu"));
    ASSERT_FALSE(menu.isNull());
    EXPECT_TRUE(menu->isVisible());
    const auto actions = menu->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->objectName(), QStringLiteral("shelf.useAsSource"));
    EXPECT_EQ(actions[0]->text().toStdString(), L::t("shelf.useAsSource"));
    EXPECT_EQ(actions[1]->objectName(), QStringLiteral("shelf.useAsDestination"));
    EXPECT_EQ(actions[1]->text().toStdString(), L::t("shelf.useAsDestination"));
    actions[0]->trigger();
    // Triggering an action from code does not close the menu as a click would, so it is closed by
    // hand.
    menu->close();
    guitest::settle();
    EXPECT_EQ(loose.content().state().sourcePaths, std::vector<std::string>{path});

    // The same roles without a pointer; a source can become a copy too, and is never doubled.
    item = loose.shelf().items().front();
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(item);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Grouping);
    EXPECT_TRUE(accessible->text(QAccessible::Name).contains(QStringLiteral("A001")));
    // Assistive tools meet the item as one group with nothing inside it, so its name has to carry
    // the volume's name.
    EXPECT_EQ(accessible->childCount(), 0);
    QAccessibleActionInterface* roles = accessible->actionInterface();
    ASSERT_NE(roles, nullptr);
    const QStringList names = roles->actionNames();
    EXPECT_EQ(names, (QStringList{QString::fromStdString(L::t("shelf.useAsSource")),
                                  QString::fromStdString(L::t("shelf.useAsDestination"))}));
    // The path is already a source from the menu. The first action adds it as a destination, and
    // the second asks for the source again and must leave a single entry.
    roles->doAction(names[1]);
    roles->doAction(names[0]);
    guitest::settle();
    EXPECT_EQ(loose.content().state().sourcePaths, std::vector<std::string>{path});
    EXPECT_EQ(loose.content().state().destinationPaths, std::vector<std::string>{path});
    EXPECT_TRUE(loose.shelf().items().front()->isDimmed());
}

// The refresh tick writes new free space every few seconds: a menu opened on an item stays open
// through it and its choice still works, and the item is the same widget, written again in place.
TEST_F(DeviceShelfTest, AnOpenMenuLivesThroughRefreshTicksAndItsChoiceStillWorks) {
    const std::string card = "/media/u/A001";
    const std::string disk = "/media/u/RAID";
    ShelfWindow window({volume(card, 1'000'000'000), volume(disk, 5'000'000'000)});
    // The disk is second while the card is mounted. The index is no longer valid once the card has
    // gone, further down.
    DeviceShelfItem* item = window.shelf()->items().at(1);
    QContextMenuEvent event(QContextMenuEvent::Mouse, item->rect().center(), item->mapToGlobal(item->rect().center()));
    QApplication::sendEvent(item, &event);
    QPointer<QMenu> menu = window.shelf()->findChild<QMenu*>(QStringLiteral("shelfMenu"));
    ASSERT_FALSE(menu.isNull());
    ASSERT_TRUE(menu->isVisible());

    // The disk's free space moves: the same item shows the new figure, the menu stays.
    window.mount({volume(card, 1'000'000'000), volume(disk, 4'000'000'000)});
    window.tick();
    // The same pointer as before the tick: had the item been built anew, a menu or a drag on it
    // would have lost its widget.
    EXPECT_EQ(window.shelf()->items().at(1), item);
    EXPECT_EQ(item->spaceText().toStdString(), formatText(L::t("prep.freeShort"), {byteCountText(4'000'000'000)}));
    ASSERT_FALSE(menu.isNull());
    EXPECT_TRUE(menu->isVisible());

    // The card unmounted meanwhile makes the items anew; the menu, owned by the shelf, stays too.
    window.mount({volume(disk, 4'000'000'000)});
    window.tick();
    // From here on the earlier item pointer may be stale and is not used again.
    ASSERT_EQ(window.shelf()->items().size(), 1u);
    ASSERT_FALSE(menu.isNull());
    EXPECT_TRUE(menu->isVisible());
    const auto actions = menu->actions();
    ASSERT_EQ(actions.size(), 2);
    // The item the menu was opened on has been replaced by now, so the choice must work from the
    // volume itself and not from that widget.
    actions[1]->trigger();
    menu->close();
    guitest::settle();
    EXPECT_EQ(window.content().state().destinationPaths, std::vector<std::string>{disk});
}

TEST_F(DeviceShelfTest, AnItemShowsItsKindAndFreeSpaceOrThatItIsOfflineInTheInterfaceLanguage) {
    // The expected texts are written out instead of looked up, so a wrong translation or number
    // format fails as well.
    struct Row {
        const char* what;
        AppLanguage language;
        std::optional<MediaClass> media;
        std::optional<std::int64_t> free;
        bool online;
        DeviceKind art;
        std::string kind;
        std::string space;
        bool dimmedArt;
    };
    // The rows pair cases with a fallback: unknown space gives a dash, a missing class gives the
    // external device, and an offline item hides its 5,000 free bytes but keeps its kind, with the
    // drawing dimmed. 12,350,000,000 bytes reads as 12.35 GB.
    const std::vector<Row> rows = {
        {"online with free space", AppLanguage::en, media(DeviceKind::sdCard), 12'350'000'000, true, DeviceKind::sdCard,
         "SD card", "12.35 GB free", false},
        {"online, space unknown", AppLanguage::ro, media(DeviceKind::ssd), std::nullopt, true, DeviceKind::ssd,
         "SSD extern", "— liberi", false},
        {"offline, whatever its space", AppLanguage::es, media(DeviceKind::cfexpress), 5'000, false,
         DeviceKind::cfexpress, "Tarjeta CFexpress", "fuera de línea", true},
        {"no class", AppLanguage::en, std::nullopt, 1'500'000, true, DeviceKind::externalDevice, "External device",
         "1.5 MB free", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Set before the item is built, so that its texts are made in the row's language.
        LanguageStore::shared().setLang(row.language);
        DeviceShelfItem item("A001", row.media, row.free, row.online);
        auto* art = item.findChild<DeviceArt*>();
        ASSERT_NE(art, nullptr);
        EXPECT_EQ(art->kind(), row.art);
        EXPECT_EQ(art->dimmed(), row.dimmedArt);
        EXPECT_EQ(art->width(), 84);
        EXPECT_EQ(item.kindText().toStdString(), row.kind);
        EXPECT_EQ(item.spaceText().toStdString(), row.space);
    }
}

TEST_F(DeviceShelfTest, ALongNameStaysOnOneLineElidedInTheMiddleAndTheItemKeepsItsWidth) {
    const std::string name = "PRODUCTIE_LUNGA_A_CAMERA_CARD_0001_DIN_ZIUA_DOI_FINAL";
    QWidget holder;
    auto* item = new DeviceShelfItem(name, media(DeviceKind::cfexpress), 1'000, true, &holder);
    // The holder is far wider than the item, and the name is too long for it, so both give the
    // item a reason to grow past 204.
    holder.resize(600, 200);
    holder.show();
    guitest::settle();
    EXPECT_EQ(item->width(), 204);
    // Equal minimum and maximum fix the width, so no layout can stretch or squeeze the item.
    EXPECT_EQ(item->minimumWidth(), 204);
    EXPECT_EQ(item->maximumWidth(), 204);
    auto* text = named<ui::TPText>(item, "shelfItemName");
    ASSERT_NE(text, nullptr);
    const QString shown = text->text();
    // U+2026 is the single ellipsis character. With the beginning and the end of the name checked
    // below, it shows that the cut falls in the middle.
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("PROD"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("FINAL"))) << shown.toStdString();
    EXPECT_LE(text->geometry().right(), item->width());
    // The height of its own size hint: a name that wrapped would need more than the one line.
    EXPECT_EQ(text->height(), text->sizeHint().height());
    // The item still gives the full name; shortening affects what is drawn and not what other code
    // reads.
    EXPECT_EQ(item->name().toStdString(), name);
}

TEST_F(DeviceShelfTest, ANewVolumeIsOfferedInTheWindowAndTheAlertAddsItOrIgnoresIt) {
    testsupport::TempDir dir;
    // The folders are named but not created. The listing and the classifier both answer from the
    // test's own tables.
    const std::string first = (dir / "A001").string();
    const std::string second = (dir / "B002").string();
    // Volumes in the first listing count as already known, so opening the window offers none of
    // them.
    ShelfWindow window({volume("/", std::nullopt)});
    EXPECT_EQ(window->findChild<QMessageBox*>(QStringLiteral("newCardAlert")), nullptr);

    window.mount({volume("/", std::nullopt), volume(first)});
    window.tick();
    // A guarded pointer, because the alert may be deleted when it is answered; it then turns null
    // instead of dangling.
    QPointer<QMessageBox> alert = window->findChild<QMessageBox*>(QStringLiteral("newCardAlert"));
    ASSERT_FALSE(alert.isNull());
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert->windowTitle().toStdString(), L::t("volume.newCard.title"));
    EXPECT_TRUE(alert->informativeText().contains(QStringLiteral("A001"))) << alert->informativeText().toStdString();
    EXPECT_EQ(alert->informativeText().toStdString(), formatText(L::t("volume.newCard.message"), {"A001"}));
    // Wide enough for its whole title in a title bar, beside the bar's buttons.
    QFont bold = alert->font();
    bold.setBold(true);
    EXPECT_GE(alert->width(), QFontMetrics(bold).horizontalAdvance(alert->windowTitle()) + 120);
    // A volume mounted while it is open waits for its turn.
    window.mount({volume("/", std::nullopt), volume(first), volume(second)});
    window.tick();
    // The second volume appears on the shelf at once, but its offer is held back: one alert and
    // three items.
    EXPECT_EQ(window->findChildren<QMessageBox*>(QStringLiteral("newCardAlert")).size(), 1);
    EXPECT_EQ(window.shelf()->items().size(), 3u);

    auto* add = alert->findChild<QPushButton*>(QStringLiteral("volume.newCard.add"));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->text().toStdString(), L::t("volume.newCard.add"));
    QTest::mouseClick(add, Qt::LeftButton);
    guitest::settle();
    // Deleted or merely hidden, both count as closed.
    EXPECT_TRUE(alert.isNull() || !alert->isVisible());
    EXPECT_EQ(window.content().state().sourcePaths, std::vector<std::string>{first});
    // Its item is dimmed now, the other is not.
    EXPECT_TRUE(window.shelf()->items()[1]->isDimmed());
    // Index 0 is the start-up volume, 1 the card just added and 2 the one still waiting.
    EXPECT_FALSE(window.shelf()->items()[2]->isDimmed());
    // The one that waited is offered now; ignored, it adds nothing.
    ASSERT_TRUE(window.content().state().newlyDetectedVolume.has_value());
    EXPECT_EQ(window.content().state().newlyDetectedVolume->path, second);
    QPointer<QMessageBox> waited;
    // The answered alert may still exist, hidden and under the same name, so the one in use is
    // found by being visible.
    for (QMessageBox* box : window->findChildren<QMessageBox*>(QStringLiteral("newCardAlert"))) {
        if (box->isVisible()) waited = box;
    }
    ASSERT_FALSE(waited.isNull());
    EXPECT_TRUE(waited->informativeText().contains(QStringLiteral("B002")));
    QTest::mouseClick(waited->findChild<QPushButton*>(QStringLiteral("volume.newCard.ignore")), Qt::LeftButton);
    guitest::settle();
    EXPECT_FALSE(window.content().state().newlyDetectedVolume.has_value());
    EXPECT_EQ(window.content().state().sourcePaths, std::vector<std::string>{first});

    // Unmounted and mounted again: offered again, and "Ignore" (or Escape) adds nothing.
    window.mount({volume("/", std::nullopt)});
    // An ignored volume stays known while it is mounted. A tick with a listing that lacks it is
    // what makes it new again.
    window.tick();
    for (const char* how : {"ignore", "escape"}) {
        SCOPED_TRACE(how);
        window.mount({volume("/", std::nullopt), volume(second)});
        window.tick();
        QPointer<QMessageBox> next;
        for (QMessageBox* box : window->findChildren<QMessageBox*>(QStringLiteral("newCardAlert"))) {
            if (box->isVisible()) next = box;
        }
        ASSERT_FALSE(next.isNull());
        EXPECT_TRUE(next->informativeText().contains(QStringLiteral("B002")));
        if (std::string(how) == "ignore") {
            QTest::mouseClick(next->findChild<QPushButton*>(QStringLiteral("volume.newCard.ignore")), Qt::LeftButton);
        } else {
            // Escape must have the same outcome as the ignore button, so both passes share the
            // checks below.
            QTest::keyClick(next, Qt::Key_Escape);
        }
        guitest::settle();
        EXPECT_TRUE(next.isNull() || !next->isVisible());
        EXPECT_EQ(window.content().state().sourcePaths, std::vector<std::string>{first});
        EXPECT_FALSE(window.content().state().newlyDetectedVolume.has_value());
        // Unmounted at the end of each pass, or the next one would find the volume already known
        // and see no alert.
        window.mount({volume("/", std::nullopt)});
        window.tick();
    }
}

TEST_F(DeviceShelfTest, ADragFromTheWindowsShelfOntoTheDestinationsZoneWithTheLabelFollowingThePointer) {
    testsupport::TempDir dir;
    const std::string raid = (dir / "RAID").string();
    ShelfWindow window({volume(raid)}, {{raid, DeviceKind::hdd}});
    QWidget* root = window.get();
    QWidget* zone = named(root, "destinationsZone");
    ASSERT_NE(zone, nullptr);
    ASSERT_EQ(window.shelf()->items().size(), 1u);
    QWidget* label = named(root, "dragLabel");
    const QPoint target = centreIn(zone, root);
    // The frame here is reported by the window itself and not set by the test, so this checks that
    // it matches where the zone really is.
    EXPECT_TRUE(window.content().state().destFrame.contains(asPoint(target)));
    bool labelShown = false;
    QPoint labelCentre;
    drag(root, window.shelf()->items().front(), target, [&] {
        // Settling inside the held drag lets the label be shown and moved before it is read and
        // the screenshot taken.
        guitest::settle();
        labelShown = label->isVisible();
        labelCentre = label->geometry().center();
        guitest::saveScreenshot(root, "shelf", "shelf-drag-destinations");
    });
    EXPECT_TRUE(labelShown);
    // Two points of tolerance, since centres of whole-number rectangles are rounded.
    EXPECT_LE((labelCentre - target).manhattanLength(), 2);
    // The label belongs to the drag and must go with it, which is why its visibility was noted
    // during the drag.
    EXPECT_FALSE(label->isVisible());
    EXPECT_EQ(window.content().state().destinationPaths, std::vector<std::string>{raid});
    EXPECT_TRUE(window.content().state().sourcePaths.empty());
}

TEST_F(DeviceShelfTest, ScreenshotsOfAShelfOfFourKindsWithOneDimmedInLightAndDark) {
    testsupport::TempDir dir;
    const std::string card = (dir / "A001_CFEXPRESS").string();
    const std::string sd = (dir / "B_CAM_SD").string();
    const std::string ssd = (dir / "SSD_T7").string();
    // Long enough that the name has to be shortened, so the screenshots show that case too.
    const std::string raid = (dir / "RAID_LUNG_NUMIT_PENTRU_ARHIVA_PRODUCTIEI").string();
    ShelfWindow window({volume(card), volume(sd, std::nullopt), volume(ssd, 500'000'000'000), volume(raid, 12'000'000'000'000)},
                       {{card, DeviceKind::cfexpress}, {sd, DeviceKind::sdCard}, {ssd, DeviceKind::ssd},
                        {raid, DeviceKind::hdd}});
    window.content().update([&](WindowState& s) { s.sourcePaths = {card}; });
    // A change of the sources starts a new classification, so it has to finish before the kinds
    // are read.
    window.classified();
    const auto items = window.shelf()->items();
    // Stops the test here if a volume is missing, since the lines below index up to 3.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_TRUE(items[0]->isDimmed());
    EXPECT_EQ(items[0]->kindText().toStdString(), L::t("device.cfexpress"));
    EXPECT_EQ(items[3]->kindText().toStdString(), L::t("device.hdd"));
    for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
        // The theme is forced for the life of this object, one pass of the loop, and settling
        // repaints the shelf in it before the screenshot.
        guitest::ForcedTheme forced(theme);
        guitest::settle();
        QWidget* shelf = named(window.get(), "deviceShelf");
        // The theme is part of the file name, so the second screenshot does not replace the first.
        guitest::saveScreenshot(shelf, "shelf", std::string("shelf-four-") + std::string(rawValue(theme)));
    }
}

}  // namespace
