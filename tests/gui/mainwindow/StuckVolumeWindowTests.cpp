// The main window while its volume listing waits on a mount that does not answer: the window goes
// on turning its event loop, and the shelf then shows that volume as unavailable, with no role to
// offer, in every language and both appearances. And the preparation check of a route whose
// destination stops answering: the others are checked, the silent one reads as not answering, and
// ticks leave one look waiting on its disk.
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/gui/support/ShortSilenceBound.h"
#include "tests/support/FakeVolumeTree.h"
#include "tests/support/Gate.h"
#include "tests/support/HoldingPassthrough.h"
#include "tests/support/TestMounts.h"
#include "tests/support/TestSupport.h"

#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/engine/settings/TransferProfiles.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/mainwindow/DeviceShelf.h"
#include "Tallyport/mainwindow/MainWindow.h"
#include "Tallyport/mainwindow/RouteModels.h"
#include "Tallyport/ui/DesignSystem.h"
#include "Tallyport/engine/settings/StoredOptions.h"
#include "Tallyport/disk/VolumeDisks.h"
#include "Tallyport/engine/job/ProcessEnd.h"
#include "Tallyport/app/ApplicationEnd.h"
#include "Tallyport/app/InstanceGuard.h"
#include "platform/MainExecutor.h"
#include "platform/Settings.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <unistd.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace tallyport;
using namespace tallyport::mainwindow;
using guitest::named;
namespace fs = std::filesystem;

// A volume listing that waits, off the window's thread, until the test lets it answer.
class HeldListing {
public:
    std::vector<VolumeInfo> list() {
        gate_.pass();
        std::lock_guard lock(mutex_);
        return answer_;
    }
    void release(std::vector<VolumeInfo> answer) {
        {
            std::lock_guard lock(mutex_);
            answer_ = std::move(answer);
        }
        gate_.open();
    }
    bool waitForCall() { return gate_.waitUntilEntered(1, std::chrono::seconds(20)); }
    int calls() { return gate_.entered(); }

private:
    testsupport::Gate gate_;
    std::mutex mutex_;
    std::vector<VolumeInfo> answer_;
};

VolumeInfo stuckVolume(const std::string& path, std::optional<std::int64_t> free, bool available = true) {
    VolumeInfo v{path, path.substr(path.find_last_of('/') + 1), path, free};
    v.available = available;
    return v;
}

class StuckVolumeWindow : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& option : storedOptions::all()) platform::Settings::shared().remove(option.key);
        LanguageStore::shared().setLang(AppLanguage::ro);
        auto content = ContentView::create(ContentView::Services{
            platform::Settings::shared(), JobSettings::shared(), LanguageStore::shared(),
            platform::MainExecutor::shared(), [held = held_](std::stop_token) { return held->list(); }});
        content->setPathClassifier([](const std::string&) { return MediaClass{}; });
        window_ = new MainWindow(content);
        window_->resize(MainWindow::defaultWidth, MainWindow::defaultHeight);
        window_->show();
    }
    void TearDown() override {
        held_->release({});
        window_->content().finishBackgroundWork();
        guitest::settle();
        delete window_;
        LanguageStore::shared().setLang(AppLanguage::ro);
        guitest::settle();
    }
    // The listing's answer applied, and what it started (the classification) done.
    void answered(std::vector<VolumeInfo> volumes) {
        held_->release(std::move(volumes));
        for (int round = 0; round < 2; ++round) {
            window_->content().finishBackgroundWork();
            guitest::settle();
        }
    }

    std::shared_ptr<HeldListing> held_ = std::make_shared<HeldListing>();
    MainWindow* window_ = nullptr;
};

TEST_F(StuckVolumeWindow, TheEventLoopTurnsWhileTheListingIsHeldAndTicksDoNotPileUp) {
    ASSERT_TRUE(held_->waitForCall());
    // Held: a timer posted now still fires, and the window still redraws.
    bool fired = false;
    QTimer::singleShot(0, window_, [&] { fired = true; });
    EXPECT_TRUE(guitest::waitUntil([&] { return fired; }));
    window_->repaint();
    // Ticks while the listing is out ask nothing more of the mounts.
    for (int tick = 0; tick < 3; ++tick) window_->content().handleRefreshTick();
    guitest::settle();
    EXPECT_EQ(held_->calls(), 1);
    EXPECT_TRUE(window_->content().state().volumes.empty());

    answered({stuckVolume("/media/op/CARD", 4'000'000'000), stuckVolume("/media/op/SHARE", std::nullopt, false)});
    ASSERT_EQ(window_->content().state().volumes.size(), 2u);
    window_->content().handleRefreshTick();
    EXPECT_TRUE(guitest::waitUntil([&] { return held_->calls() == 2; }));
}

TEST_F(StuckVolumeWindow, TheShelfShowsAnUnansweringVolumeAsUnavailableAndOffersItNoRole) {
    answered({stuckVolume("/media/op/CARD", 4'000'000'000), stuckVolume("/media/op/SHARE", std::nullopt, false)});
    DeviceShelf* shelf = window_->findChild<DeviceShelf*>();
    ASSERT_TRUE(shelf);
    const auto items = shelf->items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[0]->isAnswering());
    EXPECT_FALSE(items[1]->isAnswering());
    // Neither the menu nor a drag makes it a source or a destination.
    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(10, 10), items[1]->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(items[1], &menuEvent);
    guitest::settle();
    EXPECT_EQ(window_->findChild<QMenu*>(QStringLiteral("shelfMenu")), nullptr);
    EXPECT_FALSE(items[1]->actions().useAsSource);
    EXPECT_FALSE(items[1]->actions().useAsDestination);

    struct Row {
        AppLanguage language;
        const char* text;
    };
    for (const Row& row : {Row{AppLanguage::ro, "Indisponibil"}, Row{AppLanguage::en, "Unavailable"},
                           Row{AppLanguage::es, "No disponible"}}) {
        LanguageStore::shared().setLang(row.language);
        guitest::settle();
        window_->refresh();
        const auto shown = shelf->items();
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[1]->spaceText().toStdString(), row.text);
        EXPECT_NE(shown[0]->spaceText().toStdString(), row.text);
        for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
            guitest::ForcedTheme forced(theme);
            guitest::settle();
            // The unusable one tells it in the warning colour; the one that answers does not.
            const QColor warning = ui::TP::warning().resolve();
            auto showsWarning = [&](QWidget* item) {
                const QImage drawn = guitest::render(item);
                for (int y = 0; y < drawn.height(); ++y) {
                    for (int x = 0; x < drawn.width(); ++x) {
                        if (guitest::nearColour(drawn.pixelColor(x, y), warning, 24)) return true;
                    }
                }
                return false;
            };
            EXPECT_TRUE(showsWarning(shown[1])) << rawValue(theme);
            EXPECT_FALSE(showsWarning(shown[0])) << rawValue(theme);
            guitest::saveScreenshot(named(window_, "deviceShelf"), "shelf",
                                    std::string("shelf-unavailable-") + std::string(rawValue(row.language)) + "-" +
                                        std::string(rawValue(theme)));
        }
    }
}

// A route path's examination held until the test opens the gate; counts who came to it.
class PathGate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++entered_;
        opened_.wait(lock, [this] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    int entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
    int entered_ = 0;
};

class StuckDestination : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(healthy);
        fs::create_directories(silent);
        // Two drives: the held one's disk is not the other's.
        fake.setMountInfo("21 1 254:1 / / rw - ext4 /dev/vda1 rw\n" +
                          testsupport::mountLine(30, "8:17", healthy, "ext4", "/dev/sdb1") +
                          testsupport::mountLine(31, "0:61", silent, "nfs4", "server:/footage"));
        view = ContentView::create(ContentView::Services{settings, job, language, loop, {}});
        view->setPathExaminer(
            [this](const std::string& path) -> std::optional<VolumeCapacity> {
                if (path == silent.string()) gate.pass();
                return VolumeCapacity{1'000'000, 600'000};
            },
            &disks);
        view->update([&](WindowState& s) { s.destinationPaths = {healthy.string(), silent.string()}; });
        // The route's change asked which drive holds each destination and searched them for an
        // earlier job's folder, as looks of their disks. They come back before any check holds the
        // silent drive: a look left waiting behind the held one is told as not answering, and only
        // the window's next tick asks again, which these tests do not turn.
        view->finishBackgroundWork();
        loop.drain();
        ASSERT_EQ(disks.looksOut(), 0u);
        ASSERT_TRUE(view->state().offlineDestinations().empty());
    }
    void TearDown() override {
        gate.open();
        // The looks capture this fixture: none may outlive it.
        EXPECT_TRUE(disks.waitUntilNoLookOut(std::chrono::seconds(60)));
        view->finishBackgroundWork();
        loop.drain();
    }
    // The check, and the one it starts again when the drives of the destinations were recorded
    // meanwhile.
    void checked() {
        view->refreshPreparation(false);
        for (int round = 0; round < 2; ++round) {
            view->finishBackgroundWork();
            loop.drain();
        }
    }

    testsupport::TempDir dir;
    fs::path healthy = dir / "RAID";
    fs::path silent = dir / "NAS";
    platform::HeadlessMainLoop loop;
    platform::Settings settings{dir / "settings.json"};
    JobSettings job{settings};
    LanguageStore language{AppLanguage::ro};
    testsupport::FakeSystem fake{dir / "system"};
    VolumeDisks disks{diskNotAnsweringAfter, fake.roots()};
    PathGate gate;
    std::shared_ptr<ContentView> view;
};

// A mounted disk whose calls are held is offline and blocks the start, but it is told as not
// answering: it was not unplugged, and "reconnect the drive" is not what it needs.
TEST_F(StuckDestination, TheSilentDestinationIsOfflineAsNotAnsweringTheOtherCheckedAndTicksLeaveOneLookOnIt) {
    for (int tick = 0; tick < 4; ++tick) {
        checked();
        const WindowState& state = view->state();
        EXPECT_EQ(state.offlineDestinations(), std::vector<std::string>{silent.string()}) << "tick " << tick;
        EXPECT_TRUE(state.disconnectedDestinations.empty()) << "tick " << tick;
        EXPECT_TRUE(state.destinationSilent(silent.string())) << "tick " << tick;
        EXPECT_EQ(state.capacities.count(healthy.string()), 1u);
        EXPECT_EQ(state.capacities.count(silent.string()), 0u);
        EXPECT_EQ(disks.looksOut(), 1u) << "tick " << tick;
        EXPECT_EQ(gate.entered(), 1) << "tick " << tick;
    }
    EXPECT_TRUE(view->prepareBlocksStart());
    std::vector<std::string> titles;
    for (const Incident& incident : view->prepareIncidents()) {
        if (incident.subject == silent.string()) titles.push_back(incident.titleKey);
    }
    EXPECT_EQ(titles, std::vector<std::string>{"incident.destinationSilent.title"});
    const std::vector<RouteEndpoint> destinations = view->destinationEndpoints();
    ASSERT_EQ(destinations.size(), 2u);
    EXPECT_TRUE(destinations[0].online);
    EXPECT_FALSE(destinations[1].online);

    gate.open();
    ASSERT_TRUE(disks.waitUntilNoLookOut(std::chrono::seconds(60)));
    checked();
    EXPECT_TRUE(view->state().offlineDestinations().empty());
    EXPECT_EQ(view->state().capacities.count(silent.string()), 1u);
}

// A card that does not answer its look (a card the last job gave up, say) is a source offline,
// blocking the start, never "no source selected"; once it answers it is back.
TEST_F(StuckDestination, ASilentCardIsAnOfflineSourceNotAMissingOne) {
    view->update([&](WindowState& s) {
        s.sourcePaths = {silent.string()};
        s.destinationPaths = {healthy.string()};
    });
    checked();
    EXPECT_EQ(view->state().unansweringSources, std::set<std::string>{silent.string()});
    EXPECT_FALSE(view->sourceEndpoints().at(0).online);
    std::vector<std::string> shown;
    for (const Incident& incident : view->prepareIncidents()) shown.push_back(incident.id);
    EXPECT_EQ(shown, std::vector<std::string>{"silent-source-" + silent.string()});
    EXPECT_TRUE(view->prepareBlocksStart());
    EXPECT_FALSE(view->startButton().enabled);

    gate.open();
    ASSERT_TRUE(disks.waitUntilNoLookOut(std::chrono::seconds(60)));
    checked();
    EXPECT_TRUE(view->state().unansweringSources.empty());
    EXPECT_TRUE(view->sourceEndpoints().at(0).online);
    EXPECT_FALSE(view->prepareBlocksStart());
}

TEST_F(StuckDestination, ACheckMadeForAnEarlierRouteIsNotShown) {
    gate.open();
    view->refreshPreparation(false);
    // The route changes while the check is out: what comes back is about the old route.
    view->update([&](WindowState& s) { s.destinationPaths = {healthy.string()}; });
    for (int round = 0; round < 3; ++round) {
        view->finishBackgroundWork();
        loop.drain();
    }
    EXPECT_TRUE(view->state().disconnectedDestinations.empty());
    EXPECT_EQ(view->state().capacities.count(silent.string()), 0u);
    EXPECT_EQ(view->state().capacities.count(healthy.string()), 1u);
}

#ifdef TP_HOLDING_PASSTHROUGH
using guitest::ShortSilenceBound;

// A route destination on a real disk that stops answering (every call held) while the window
// shows it: the refresh tick, a name typed and the window's close all go on without it; it is
// shown offline and Start is blocked, and both come back once it answers again.
TEST(StuckDestinationDisk, TheWindowGoesOnMarksItOfflineBlocksStartAndClosesWhileItIsHeld) {
    const ShortSilenceBound bound;
    testsupport::TempDir dir;
    const fs::path flag = dir / "hold";
    testsupport::HoldingPassthrough disk(dir / "backing", dir / "media/SHUTTLE2", flag, {"--hold", "all"});
    if (!disk.mounted()) GTEST_SKIP() << "no FUSE disk: " << disk.error();
    const fs::path card = dir / "A001";
    testsupport::writeFile(card / "DCIM/C0001.MP4", "clip");
    const fs::path shuttle = dir / "SHUTTLE1";
    fs::create_directories(shuttle);
    const std::string held = (dir / "media/SHUTTLE2").string();
    for (const auto& option : storedOptions::all()) platform::Settings::shared().remove(option.key);
    LanguageStore::shared().setLang(AppLanguage::en);

    auto content = ContentView::create(ContentView::Services{
        platform::Settings::shared(), JobSettings::shared(), LanguageStore::shared(), platform::MainExecutor::shared(),
        [](std::stop_token) { return std::vector<VolumeInfo>{}; }});
    content->setPathClassifier([](const std::string&) { return MediaClass{}; });
    content->setCardDetector([](const std::string&) { return CardCheck{}; });
    content->setPathExaminer(
        [](const std::string& path) -> std::optional<VolumeCapacity> {
            struct stat info {};
            if (::stat(path.c_str(), &info) != 0) return std::nullopt;
            return VolumeCapacity::of(path);
        },
        nullptr);
    auto* window = new MainWindow(content);
    window->resize(MainWindow::defaultWidth, MainWindow::defaultHeight);
    window->show();
    content->update([&](WindowState& s) {
        s.sourcePaths = {card.string()};
        s.destinationPaths = {shuttle.string(), held};
        s.projectName = "Film";
        s.cardName = "A001";
    });
    auto heldEndpoint = [&] {
        for (const RouteEndpoint& endpoint : content->destinationEndpoints()) {
            if (endpoint.path == held) return endpoint;
        }
        return RouteEndpoint{};
    };
    auto ticked = [&](const std::function<bool()>& done) {
        return guitest::waitUntil([&] {
            content->handleRefreshTick();
            return done();
        }, std::chrono::seconds(30));
    };
    ASSERT_TRUE(ticked([&] { return content->startButton().enabled && heldEndpoint().online; }));

    // The disk stops answering; the tick and the typing still return at once.
    testsupport::writeFile(flag, "");
    content->handleRefreshTick();
    auto* project = guitest::named<QLineEdit>(window, "projectName");
    ASSERT_NE(project, nullptr);
    project->clear();
    QTest::keyClicks(project, "Nunta");
    EXPECT_EQ(content->state().projectName, "Nunta");
    bool fired = false;
    QTimer::singleShot(0, window, [&] { fired = true; });
    EXPECT_TRUE(guitest::waitUntil([&] { return fired; }));
    ASSERT_TRUE(ticked([&] { return !heldEndpoint().online && !content->startButton().enabled; }));
    EXPECT_TRUE(content->prepareBlocksStart());
    guitest::settle();
    guitest::saveScreenshot(window, "safety", "stuck-destination-offline-en-light");

    // It answers again: online, and Start can be pressed.
    fs::remove(flag);
    ASSERT_TRUE(ticked([&] {
        return heldEndpoint().online && content->startButton().enabled &&
               content->state().searchSilentDestinations.empty();
    }));

    // Held once more, the window closes and goes without waiting for it.
    testsupport::writeFile(flag, "");
    content->handleRefreshTick();
    content->update([&](WindowState& s) { s.cardName = "A002"; });
    window->close();
    delete window;
    content.reset();
    guitest::settle();
    EXPECT_TRUE(fs::exists(flag));
    fs::remove(flag);
    EXPECT_TRUE(VolumeDisks::shared().waitUntilNoLookOut(std::chrono::seconds(60)));
    LanguageStore::shared().setLang(AppLanguage::ro);
}
// A transfer profile naming a drive that stopped answering: picking it leaves the window turning
// its loop and taking typing; the silent drive joins the route offline with Start blocked, the
// drives that answered join as they are, and the silent one comes back once it answers.
TEST(StuckDestinationDisk, AProfileNamingASilentDriveKeepsTheWindowAndShowsItOffline) {
    const ShortSilenceBound bound;
    testsupport::TempDir dir;
    const fs::path flag = dir / "hold";
    testsupport::HoldingPassthrough disk(dir / "backing", dir / "media/RAID", flag, {"--hold", "all"});
    if (!disk.mounted()) GTEST_SKIP() << "no FUSE disk: " << disk.error();
    const fs::path card = dir / "A001";
    testsupport::writeFile(card / "DCIM/C0001.MP4", "clip");
    const fs::path shuttle = dir / "SHUTTLE1";
    fs::create_directories(shuttle);
    const std::string held = (dir / "media/RAID").string();
    for (const auto& option : storedOptions::all()) platform::Settings::shared().remove(option.key);
    LanguageStore::shared().setLang(AppLanguage::en);

    auto content = ContentView::create(ContentView::Services{
        platform::Settings::shared(), JobSettings::shared(), LanguageStore::shared(), platform::MainExecutor::shared(),
        [](std::stop_token) { return std::vector<VolumeInfo>{}; }});
    content->setPathClassifier([](const std::string&) { return MediaClass{}; });
    content->setCardDetector([](const std::string&) { return CardCheck{}; });
    content->setPathExaminer(
        [](const std::string& path) -> std::optional<VolumeCapacity> {
            struct stat info {};
            if (::stat(path.c_str(), &info) != 0) return std::nullopt;
            return VolumeCapacity::of(path);
        },
        nullptr);
    auto* window = new MainWindow(content);
    window->resize(MainWindow::defaultWidth, MainWindow::defaultHeight);
    window->show();
    guitest::settle();

    testsupport::writeFile(flag, "");
    TransferProfile profile;
    profile.name = "Platou";
    profile.sourcePaths = {card.string()};
    profile.destinationPaths = {shuttle.string(), held, (dir / "not-mounted").string()};
    profile.verificationModel = VerificationModel::md5;
    content->applyProfile(profile);
    auto* project = guitest::named<QLineEdit>(window, "projectName");
    ASSERT_NE(project, nullptr);
    QTest::keyClicks(project, "Nunta");
    EXPECT_EQ(content->state().projectName, "Nunta");
    bool fired = false;
    QTimer::singleShot(0, window, [&] { fired = true; });
    EXPECT_TRUE(guitest::waitUntil([&] { return fired; }));

    auto endpoint = [&](const std::string& path) {
        for (const RouteEndpoint& e : content->destinationEndpoints()) {
            if (e.path == path) return e;
        }
        return RouteEndpoint{};
    };
    ASSERT_TRUE(guitest::waitUntil([&] { return content->state().destinationPaths.size() == 2; }));
    EXPECT_EQ(content->state().destinationPaths, (std::vector<std::string>{shuttle.string(), held}));
    EXPECT_EQ(content->state().sourcePaths, std::vector<std::string>{card.string()});
    EXPECT_EQ(content->state().profileMissingPaths, std::vector<std::string>{(dir / "not-mounted").string()});
    EXPECT_EQ(JobSettings::shared().verificationModel(), VerificationModel::md5);
    EXPECT_FALSE(endpoint(held).online);
    EXPECT_EQ(endpoint(held).figureCaption, L::t("badge.offline"));
    EXPECT_TRUE(endpoint(shuttle.string()).online);
    EXPECT_FALSE(content->startButton().enabled);
    guitest::settle();
    window->refresh();
    guitest::saveScreenshot(window, "safety", "profile-silent-drive-en-light");

    fs::remove(flag);
    ASSERT_TRUE(guitest::waitUntil(
        [&] {
            content->handleRefreshTick();
            return endpoint(held).online;
        },
        std::chrono::seconds(30)));
    window->close();
    delete window;
    content.reset();
    guitest::settle();
    EXPECT_TRUE(VolumeDisks::shared().waitUntilNoLookOut(std::chrono::seconds(60)));
    JobSettings::shared().setVerificationModel(VerificationModel::xxhash64);
    LanguageStore::shared().setLang(AppLanguage::ro);
}

// A window over a route with a shuttle drive and the drive at `drive`, classified and checked by
// stand-ins, shown offscreen.
struct RouteWindow {
    explicit RouteWindow(const fs::path& dir, const std::string& drive) : shuttle(dir / "SHUTTLE1") {
        const fs::path card = dir / "A001";
        testsupport::writeFile(card / "DCIM/C0001.MP4", "clip");
        fs::create_directories(shuttle);
        for (const auto& option : storedOptions::all()) platform::Settings::shared().remove(option.key);
        LanguageStore::shared().setLang(AppLanguage::en);
        content = ContentView::create(ContentView::Services{platform::Settings::shared(), JobSettings::shared(),
                                                            LanguageStore::shared(), platform::MainExecutor::shared(),
                                                            [](std::stop_token) { return std::vector<VolumeInfo>{}; }});
        content->setPathClassifier([](const std::string&) { return MediaClass{}; });
        content->setCardDetector([](const std::string&) { return CardCheck{}; });
        window = new MainWindow(content);
        window->resize(MainWindow::defaultWidth, MainWindow::defaultHeight);
        window->show();
        content->update([&](WindowState& s) {
            s.sourcePaths = {card.string()};
            s.destinationPaths = {shuttle.string(), drive};
            s.projectName = "Film";
            s.cardName = "A001";
        });
        guitest::settle();
    }
    ~RouteWindow() {
        delete window;
        content.reset();
        guitest::settle();
        LanguageStore::shared().setLang(AppLanguage::ro);
    }
    RouteEndpoint endpoint(const std::string& path) {
        for (const RouteEndpoint& endpoint : content->destinationEndpoints()) {
            if (endpoint.path == path) return endpoint;
        }
        return RouteEndpoint{};
    }
    // The route checked afresh, and what the check started done.
    void checked() {
        content->refreshPreparation(false);
        for (int round = 0; round < 2; ++round) {
            content->finishBackgroundWork();
            guitest::settle();
        }
    }

    fs::path shuttle;
    std::shared_ptr<ContentView> content;
    MainWindow* window = nullptr;
};

// A drive whose looks answer, a call now and then after well over the fixed bound the window once
// had but within the disk's: the route's check never shows it as not answering, however long its
// looks take in all.
TEST(StuckDestinationDisk, ASlowDriveWhoseCallsKeepAnsweringIsNeverShownAsNotAnswering) {
    testsupport::TempDir dir;
    const fs::path flag = dir / "slow";
    testsupport::HoldingPassthrough disk(dir / "backing", dir / "media/SLOW", flag,
                                         {"--slow-ms", "1800", "--slow-every", "2"});
    if (!disk.mounted()) GTEST_SKIP() << "no FUSE disk: " << disk.error();
    const std::string slow = (dir / "media/SLOW").string();
    const fs::path shuttle = dir / "SHUTTLE1";
    fs::create_directories(shuttle);
    platform::HeadlessMainLoop loop;
    platform::Settings settings{dir / "settings.json"};
    JobSettings job{settings};
    LanguageStore language{AppLanguage::ro};
    auto view = ContentView::create(ContentView::Services{settings, job, language, loop, {}});
    view->update([&](WindowState& s) { s.destinationPaths = {shuttle.string(), slow}; });
    testsupport::writeFile(flag, "");
    for (int round = 0; round < 2; ++round) {
        view->refreshPreparation(false);
        for (int pass = 0; pass < 2; ++pass) {
            view->finishBackgroundWork();
            loop.drain();
        }
        const WindowState& state = view->state();
        EXPECT_FALSE(state.destinationSilent(slow)) << "round " << round;
        EXPECT_TRUE(state.offlineDestinations().empty()) << "round " << round;
        EXPECT_EQ(state.capacities.count(slow), 1u) << "round " << round;
    }
    fs::remove(flag);
    view->finishBackgroundWork();
    loop.drain();
}

// A drive whose calls are held reads as not answering once its look has waited the disk's bound,
// in both appearances, and as answered again once it answers.
TEST(StuckDestinationDisk, AHeldDriveReadsNotAnsweringAndAnsweredAgainOnceItAnswers) {
    const ShortSilenceBound bound;
    testsupport::TempDir dir;
    const fs::path flag = dir / "hold";
    testsupport::HoldingPassthrough disk(dir / "backing", dir / "media/NAS", flag, {"--hold", "getattr,statfs"});
    if (!disk.mounted()) GTEST_SKIP() << "no FUSE disk: " << disk.error();
    const std::string held = (dir / "media/NAS").string();
    RouteWindow route(dir.path(), held);
    ASSERT_TRUE(guitest::waitUntil([&] { return route.endpoint(held).online; }, std::chrono::seconds(60)));

    testsupport::writeFile(flag, "");
    ASSERT_TRUE(guitest::waitUntil(
        [&] {
            route.content->handleRefreshTick();
            return route.content->state().unansweringDestinations.count(held) > 0;
        },
        std::chrono::seconds(60)));
    EXPECT_FALSE(route.endpoint(held).online);
    EXPECT_FALSE(route.content->startButton().enabled);
    std::vector<std::string> titles;
    for (const Incident& incident : route.content->prepareIncidents()) {
        if (incident.subject == held) titles.push_back(incident.titleKey);
    }
    EXPECT_NE(std::find(titles.begin(), titles.end(), "incident.destinationSilent.title"), titles.end());
    // Ctrl+Return is refused, and says why at the button.
    route.window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(route.window));
    QToolTip::hideText();
    QTest::keyClick(route.window, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_TRUE(guitest::waitUntil([] { return QToolTip::isVisible(); }));
    // The button's own reason: what blocks the start, named.
    const std::string said = QToolTip::text().toStdString();
    EXPECT_EQ(said, route.content->startButton().why);
    const std::string blockedBy = L::t("action.startBlockedBy");
    EXPECT_EQ(said.substr(0, blockedBy.find("%@")), blockedBy.substr(0, blockedBy.find("%@"))) << said;
    EXPECT_FALSE(route.content->isPreparingStart());
    QToolTip::hideText();
    for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
        guitest::ForcedTheme forced(theme);
        guitest::settle();
        route.window->refresh();
        guitest::saveScreenshot(route.window, "safety",
                                std::string("held-drive-not-answering-en-") + std::string(rawValue(theme)));
    }

    fs::remove(flag);
    ASSERT_TRUE(guitest::waitUntil([&] { return route.endpoint(held).online; }, std::chrono::seconds(60)));
    EXPECT_FALSE(route.content->state().destinationSilent(held));
    EXPECT_TRUE(VolumeDisks::shared().waitUntilNoLookOut(std::chrono::seconds(60)));
}

// A drive every call of which answers `perCall` ms late (at 2 s a call the kernel makes of
// several requests waits longer than the moment a job tells a disk as not answering), joined with
// a shuttle drive to a window whose empty route was checked: while its looks are out the route is
// being checked, then the drive shows its space, and again once looked at anew. Never not
// answering nor offline, the shuttle never of unknown space, and never a route with no source or
// no destination.
void checkASlowDrive(int perCall) {
    {
        testsupport::TempDir dir;
        const fs::path flag = dir / "slow";
        testsupport::HoldingPassthrough disk(dir / "backing", dir / "media/SLOW", flag,
                                             {"--slow-ms", std::to_string(perCall), "--slow-all"});
        if (!disk.mounted()) GTEST_SKIP() << "no FUSE disk: " << disk.error();
        const std::string slow = (dir / "media/SLOW").string();
        const fs::path card = dir / "A001";
        testsupport::writeFile(card / "DCIM/C0001.MP4", "clip");
        const std::string shuttle = (dir / "SHUTTLE1").string();
        fs::create_directories(shuttle);
        for (const auto& option : storedOptions::all()) platform::Settings::shared().remove(option.key);
        LanguageStore::shared().setLang(AppLanguage::en);
        auto content = ContentView::create(ContentView::Services{
            platform::Settings::shared(), JobSettings::shared(), LanguageStore::shared(),
            platform::MainExecutor::shared(), [](std::stop_token) { return std::vector<VolumeInfo>{}; }});
        content->setPathClassifier([](const std::string&) { return MediaClass{}; });
        content->setCardDetector([](const std::string&) { return CardCheck{}; });
        auto* window = new MainWindow(content);
        window->resize(MainWindow::defaultWidth, MainWindow::defaultHeight);
        window->show();
        // The empty route checked: no source and no destination, as it should.
        content->refreshPreparation(false);
        content->finishBackgroundWork();
        ASSERT_TRUE(guitest::waitUntil([&] { return content->prepareBlocksStart(); }));

        struct Seen {
            bool noRoute = false;
            bool notAnswering = false;
            bool offline = false;
            bool unknownShuttle = false;
            bool checking = false;
        } seen;
        const auto look = [&] {
            for (const Incident& incident : content->prepareIncidents()) {
                if (incident.id.rfind("pf-noSources", 0) == 0 || incident.id.rfind("pf-noDestinations", 0) == 0)
                    seen.noRoute = true;
            }
            seen.notAnswering = seen.notAnswering || content->state().destinationSilent(slow);
            for (const RouteEndpoint& endpoint : content->destinationEndpoints()) {
                if (!endpoint.online) seen.offline = true;
                if (endpoint.path == shuttle && endpoint.figureCaption == L::t("fig.unknownSpace"))
                    seen.unknownShuttle = true;
                if (endpoint.figureCaption == L::t("fig.checking")) seen.checking = true;
            }
        };
        const auto observer = content->addObserver(look);
        testsupport::writeFile(flag, "");
        content->update([&](WindowState& s) {
            s.sourcePaths = {card.string()};
            s.destinationPaths = {shuttle, slow};
            s.projectName = "Film";
            s.cardName = "A001";
        });
        EXPECT_TRUE(seen.checking);
        EXPECT_EQ(content->incidentColumn().headline, L::t("prep.state.checking"));
        EXPECT_TRUE(content->startButton().enabled);
        const std::string slowName = std::to_string(perCall / 1000) + "s";
        for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
            guitest::ForcedTheme forced(theme);
            guitest::settle();
            window->refresh();
            guitest::saveScreenshot(window, "safety",
                                    "slow-drive-" + slowName + "-checking-en-" + std::string(rawValue(theme)));
        }
        // Only against a hang: the check is waited for as the window waits for it.
        ASSERT_TRUE(guitest::waitUntil(
            [&] { return content->state().checkingPaths.empty() && content->state().capacities.count(slow) > 0; },
            std::chrono::minutes(4)));
        // Looked at again while still slow: the same.
        content->handleRefreshTick();
        content->finishBackgroundWork();
        guitest::settle();
        look();
        EXPECT_FALSE(seen.noRoute);
        EXPECT_FALSE(seen.notAnswering);
        EXPECT_FALSE(seen.offline);
        EXPECT_FALSE(seen.unknownShuttle);
        EXPECT_TRUE(content->startButton().enabled);
        EXPECT_NE(content->incidentColumn().headline, L::t("prep.state.checking"));
        for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
            guitest::ForcedTheme forced(theme);
            guitest::settle();
            window->refresh();
            guitest::saveScreenshot(window, "safety",
                                    "slow-drive-" + slowName + "-checked-en-" + std::string(rawValue(theme)));
        }
        content->removeObserver(observer);
        fs::remove(flag);
        window->close();
        delete window;
        content.reset();
        guitest::settle();
        EXPECT_TRUE(VolumeDisks::shared().waitUntilNoLookOut(std::chrono::seconds(60)));
        LanguageStore::shared().setLang(AppLanguage::ro);
    }
}

TEST(StuckDestinationDisk, ADriveOneSecondACallIsBeingCheckedNeverNotAnswering) { checkASlowDrive(1000); }
TEST(StuckDestinationDisk, ADriveTwoSecondsACallIsBeingCheckedNeverNotAnswering) { checkASlowDrive(2000); }

// The window's program quitting while a drive it looks at is silent (its stat and statfs held):
// the process ends on its own, after the grace its end gives what is still out, with the drive
// still held; nothing hangs. Run as a second copy of this program, which quits as the window's
// main does.
TEST(StuckDestinationDisk, TheWindowQuitsWhileADriveItLooksAtIsSilent) {
    if (const char* drive = std::getenv("TP_QUIT_WHILE_SILENT")) {
        const ShortSilenceBound bound;
        {
            testsupport::TempDir dir;
            RouteWindow route(dir.path(), drive);
            const bool silent = guitest::waitUntil(
                [&] {
                    route.content->handleRefreshTick();
                    return route.content->state().destinationSilent(drive);
                },
                std::chrono::seconds(60));
            if (!silent) std::_Exit(5);
            route.window->close();
        }
        // Returns only when nothing was out: the drive's look was, so this ends the process.
        (void)endProcess(0);
        std::_Exit(3);
    }
    testsupport::TempDir dir;
    const fs::path flag = dir / "hold";
    testsupport::HoldingPassthrough disk(dir / "backing", dir / "media/NAS", flag, {"--hold", "getattr,statfs"});
    if (!disk.mounted()) GTEST_SKIP() << "no FUSE disk: " << disk.error();
    testsupport::writeFile(flag, "");
    platform::ProcessOptions options;
    options.program = fs::read_symlink("/proc/self/exe").string();
    options.arguments = {"--gtest_filter=StuckDestinationDisk.TheWindowQuitsWhileADriveItLooksAtIsSilent"};
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    environment["TP_QUIT_WHILE_SILENT"] = (dir / "media/NAS").string();
    options.environment = std::move(environment);
    // Only against a hang of the test itself: the quit is told by the exit, not by a time.
    options.timeout = std::chrono::minutes(3);
    platform::Process quitting(std::move(options));
    ASSERT_TRUE(quitting.start());
    // Its main thread has ended while the drive is still held: the thread in the drive's call
    // cannot end before the drive answers (the kernel waits for it), so the exit's status is
    // told only then.
    const std::string stat = "/proc/" + std::to_string(quitting.pid()) + "/stat";
    const bool ended = guitest::waitUntil(
        [&] {
            std::ifstream in(stat);
            std::string line;
            std::getline(in, line);
            const auto close = line.rfind(')');
            return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
        },
        std::chrono::minutes(2));
    EXPECT_TRUE(ended);
    EXPECT_TRUE(disk.waitUntilHeld("getattr"));
    fs::remove(flag);
    const platform::ProcessResult result = quitting.wait();
    EXPECT_FALSE(result.timedOut) << result.standardError;
    EXPECT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
}

// The application closed while a drive it looks at is silent lets go of its instance before it
// waits for that look: a start made meanwhile becomes the holder (and opens a window), although the
// process of the first cannot end until the drive answers.
TEST(StuckDestinationDisk, AStartWhileTheClosedApplicationWaitsOnASilentDriveOpensAWindow) {
    const ShortSilenceBound bound;
    if (const char* drive = std::getenv("TP_RELAUNCH_WHILE_SILENT")) {
        app::InstanceGuard guard(std::getenv("TP_RELAUNCH_GUARD"));
        if (guard.acquire({}) != app::InstanceGuard::Role::holder) std::_Exit(4);
        {
            testsupport::TempDir dir;
            RouteWindow route(dir.path(), drive);
            const bool silent = guitest::waitUntil(
                [&] {
                    route.content->handleRefreshTick();
                    return route.content->state().destinationSilent(drive);
                },
                std::chrono::seconds(60));
            if (!silent) std::_Exit(5);
            route.window->close();
        }
        // Returns only when nothing was out by the end of the grace: the drive's look was, unless
        // the test let the drive go within the grace.
        std::_Exit(app::endApplication(guard, 0, {}));
    }
    testsupport::TempDir dir;
    const fs::path flag = dir / "hold", guardFolder = dir / "runtime/Tallyport";
    testsupport::HoldingPassthrough disk(dir / "backing", dir / "media/NAS", flag, {"--hold", "getattr,statfs"});
    if (!disk.mounted()) GTEST_SKIP() << "no FUSE disk: " << disk.error();
    testsupport::writeFile(flag, "");
    platform::ProcessOptions options;
    options.program = fs::read_symlink("/proc/self/exe").string();
    options.arguments = {
        "--gtest_filter=StuckDestinationDisk.AStartWhileTheClosedApplicationWaitsOnASilentDriveOpensAWindow"};
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    environment["TP_RELAUNCH_WHILE_SILENT"] = (dir / "media/NAS").string();
    environment["TP_RELAUNCH_GUARD"] = guardFolder.string();
    options.environment = std::move(environment);
    // Only against a hang of the test itself.
    options.timeout = std::chrono::minutes(3);
    platform::Process closing(std::move(options));
    ASSERT_TRUE(closing.start());
    // The socket goes with the instance: once it is gone, a start finds the lock free.
    const bool listening =
        guitest::waitUntil([&] { return fs::exists(guardFolder / "instance.socket"); }, std::chrono::minutes(2));
    EXPECT_TRUE(listening);
    const bool letGo =
        guitest::waitUntil([&] { return !fs::exists(guardFolder / "instance.socket"); }, std::chrono::minutes(2));
    EXPECT_TRUE(letGo);
    EXPECT_TRUE(disk.waitUntilHeld("getattr"));
    QProcess second;
    second.start(QStringLiteral(TP_GUARD_HELPER), {QString::fromStdString(guardFolder.string())});
    std::string role = "no answer";
    if (second.waitForStarted(30000)) {
        while (!second.canReadLine() && second.waitForReadyRead(60000)) {
        }
        if (second.canReadLine()) role = second.readLine().trimmed().toStdString();
    }
    // The first is still there, waiting on the drive, when the second becomes the holder.
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(closing.pid())));
    EXPECT_TRUE(fs::exists(flag));
    EXPECT_EQ(role, "holder");
    second.kill();
    second.waitForFinished(60000);
    fs::remove(flag);
    const platform::ProcessResult result = closing.wait();
    EXPECT_FALSE(result.timedOut) << result.standardError;
    EXPECT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
}
#endif  // TP_HOLDING_PASSTHROUGH

}  // namespace
