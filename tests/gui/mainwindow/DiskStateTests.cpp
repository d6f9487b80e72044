// What the window says of its disks follows the disks, with real jobs: a destination that stopped
// answering is "not answering", offline on the result screen and after it, and no start is offered
// over it; a card pulled mid-copy reads offline after "New transfer" until it is back, then is
// measured afresh; the queue's popup closes when the queue starts and never covers its verdict.
// Screenshots in light and dark and in the three languages.
#include "tests/gui/mainwindow/JobTestSupport.h"
#include "tests/gui/support/ShortSilenceBound.h"
#include "tests/support/HoldingPassthrough.h"

#include "Tallyport/core/Error.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/mainwindow/IncidentColumn.h"
#include "Tallyport/mainwindow/RouteModels.h"

#include <QCoreApplication>
#include <QPushButton>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace jobtest;
using guitest::named;
using testsupport::writeFile;

class DiskStateTest : public ::testing::Test {
protected:
    void SetUp() override { resetStores(); }
    void TearDown() override { LanguageStore::shared().setLang(AppLanguage::en); }
};

struct Look {
    AppLanguage language;
    AppTheme theme;
    const char* name;
};
const Look looks[] = {{AppLanguage::en, AppTheme::light, "en-light"},
                      {AppLanguage::ro, AppTheme::dark, "ro-dark"},
                      {AppLanguage::es, AppTheme::light, "es-light"},
                      {AppLanguage::es, AppTheme::dark, "es-dark"}};

// Switches the window's language and appearance live and saves what it shows.
void screenshots(JobWindow& window, const std::string& area, const std::string& name) {
    for (const Look& look : looks) {
        LanguageStore::shared().setLang(look.language);
        guitest::ForcedTheme forced(look.theme);
        guitest::settle();
        window->refresh();
        guitest::saveScreenshot(window.get(), area, name + "-" + look.name);
    }
    LanguageStore::shared().setLang(AppLanguage::en);
    guitest::settle();
}

std::vector<std::string> titleKeysAbout(const std::vector<Incident>& incidents, const std::string& subject) {
    std::vector<std::string> keys;
    for (const Incident& incident : incidents) {
        if (incident.subject == subject) keys.push_back(incident.titleKey);
    }
    return keys;
}

QPushButton* startButtonOf(const JobWindow& window) {
    for (QPushButton* button : window->findChildren<QPushButton*>()) {
        if (button->objectName() == QLatin1String("startButton")) return button;
    }
    return nullptr;
}

#ifdef TP_HOLDING_PASSTHROUGH

// A destination whose every call is held mid-job: the job goes on without it. Meanwhile it is
// "stopped answering", never "disconnected"; on the result screen it is offline and Start is
// disabled (pressed anyway, it offers no "Destination already exists"); after "New transfer" it
// is still offline, told as not answering, until it answers.
TEST_F(DiskStateTest, ADestinationThatStoppedAnsweringIsNotAnsweringAndNoStartIsOfferedOverIt) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    const guitest::ShortSilenceBound bound;
    testsupport::TempDir tree;
    const fs::path card = tree / "A001", fast = tree / "fast", silent = tree / "QHD", flag = tree / "QHD.flag";
    for (int i = 1; i <= 10; ++i) {
        writeFile(card / ("C00" + std::to_string(10 + i) + ".MP4"),
                  testsupport::patternBytes(150'000, static_cast<unsigned>(i)));
    }
    fs::create_directories(fast);
    testsupport::HoldingPassthrough disk(tree / "backing", silent, flag, {"--hold", "all"});
    if (!disk.mounted()) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << disk.error();

    JobWindow window;
    window.runner().setDestinationSilence(std::chrono::seconds(2), std::chrono::seconds(2));
    guitest::ReadHold first("C0014.MP4");
    guitest::ReadHold later("C0018.MP4");
    window.runner().setFanOutIO(later.io(first.io()));
    window.runner().setFilesInFlight(1);
    window.route({card}, {fast, silent});
    window.name("Nunta", "A001");
    window.content().attemptStart();
    ASSERT_TRUE(guitest::waitUntil([&] { return first.reached(); }));
    writeFile(flag, "");
    first.release();
    // Given up while the job still runs: held at a later file of the card.
    ASSERT_TRUE(guitest::waitUntil([&] {
        const auto& states = window.runnerState().destinationStates;
        return later.reached() && states.size() == 2 && !states[1].available;
    }));
    guitest::settle();
    ASSERT_TRUE(window.runnerState().isRunning);
    EXPECT_TRUE(window.runnerState().destinationStates[1].notAnswering);
    {
        const IncidentColumnModel column = window.content().incidentColumn();
        EXPECT_EQ(titleKeysAbout(column.incidents, silent.string()), std::vector<std::string>{"incident.silent.title"});
    }
    screenshots(window, "disks", "silent-destination-running");
    later.release();
    ASSERT_TRUE(window.waitForIdle());

    // The result: the destination is offline, and nothing starts over it.
    ASSERT_EQ(window.content().stage(), RouteStage::result);
    std::vector<RouteEndpoint> destinations = window.content().destinationEndpoints();
    ASSERT_EQ(destinations.size(), 2u);
    EXPECT_TRUE(destinations[0].online);
    EXPECT_FALSE(destinations[1].online);
    EXPECT_FALSE(window.content().startButton().enabled);
    ASSERT_NE(startButtonOf(window), nullptr);
    EXPECT_FALSE(startButtonOf(window)->isEnabled());
    window.content().attemptStart();
    guitest::settle();
    EXPECT_FALSE(window.content().isPreparingStart());
    EXPECT_FALSE(window.content().state().showDuplicateDialog);
    EXPECT_EQ(window->headerBar().duplicateDialog(), nullptr);
    screenshots(window, "disks", "silent-destination-result");

    // A new transfer on the same route: the disk still does not answer its look.
    named<QPushButton>(window.get(), "newTransferButton")->click();
    guitest::settle();
    window.content().refreshPreparation(false);
    ASSERT_TRUE(guitest::waitUntil([&] {
        window.awaitChecks();
        return window.content().state().destinationSilent(silent.string());
    }));
    ASSERT_EQ(window.content().stage(), RouteStage::prepare);
    destinations = window.content().destinationEndpoints();
    EXPECT_FALSE(destinations[1].online);
    EXPECT_EQ(destinations[1].figureCaption, L::t("badge.offline"));
    const std::vector<std::string> keys = titleKeysAbout(window.content().prepareIncidents(), silent.string());
    EXPECT_NE(std::find(keys.begin(), keys.end(), "incident.destinationSilent.title"), keys.end());
    EXPECT_EQ(std::find(keys.begin(), keys.end(), "incident.disconnected.title"), keys.end());
    EXPECT_FALSE(window.content().startButton().enabled);
    EXPECT_FALSE(startButtonOf(window)->isEnabled());
    screenshots(window, "disks", "silent-destination-new-transfer");
    fs::remove(flag);
}

std::string footerStartBlocked(JobWindow& window) {
    window->refresh();
    guitest::settle();
    auto* line = window->findChild<QWidget*>(QStringLiteral("footerStartBlocked"));
    if (!line || !line->isVisible()) return {};
    return window.content().footerStartBlockedText().value_or("");
}

std::string blockedBy(const std::string& titleKey, const std::string& name) {
    return formatText(L::t("action.startBlockedBy"), {formatText(L::t(titleKey), {name})});
}

// Three cards queued while copy 2 does not answer: "Start queue" is disabled as Start is, saying
// why, and no card leaves the queue; once the drive answers, the queue runs every card and ends on
// all three.
TEST_F(DiskStateTest, AQueueWaitsWithEveryCardWhileACopyDoesNotAnswerAndRunsThemAllOnceItDoes) {
    const guitest::ShortSilenceBound bound;
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    testsupport::TempDir tree;
    const fs::path fast = tree / "fast", silent = tree / "QHD", flag = tree / "QHD.flag";
    fs::create_directories(fast);
    testsupport::HoldingPassthrough disk(tree / "backing", silent, flag, {"--hold", "all"});
    if (!disk.mounted()) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << disk.error();
    writeFile(flag, "");

    JobWindow window;
    window.name("Nunta", "");
    unsigned seed = 1;
    for (const char* card : {"A001", "B002", "C003"}) {
        window.route({makeCard(tree / card, seed)}, {fast, silent});
        seed += 2;
        window.content().addCurrentToQueue();
    }
    window.content().refreshPreparation(false);
    ASSERT_TRUE(guitest::waitUntil([&] {
        window.awaitChecks();
        return window.content().state().destinationSilent(silent.string());
    }));
    const std::string why = blockedBy("incident.destinationSilent.title", "QHD");
    EXPECT_FALSE(window.content().queueStartEnabled());
    EXPECT_EQ(window.content().queueBlockedReason(), why);
    EXPECT_EQ(footerStartBlocked(window), why);
    // Start says the same of the same route.
    window.content().update([&](WindowState& state) { state.sourcePaths = {(tree / "A001").string()}; });
    EXPECT_TRUE(guitest::waitUntil([&] {
        window.awaitChecks();
        return window.content().startButton().help == why;
    })) << window.content().startButton().help;
    EXPECT_FALSE(window.content().startButton().enabled);
    window.content().update([](WindowState& state) { state.sourcePaths.clear(); });

    window.content().update([](WindowState& state) { state.showQueue = true; });
    window->refresh();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QFrame* popup = window->headerBar().queuePopup();
    auto* start = named<QPushButton>(popup, "queueStart");
    EXPECT_FALSE(start->isEnabled());
    EXPECT_EQ(start->toolTip().toStdString(), why);
    EXPECT_EQ(named<QWidget>(popup, "queueStartBlocked")->isVisible(), true);
    for (const Look& look : looks) {
        LanguageStore::shared().setLang(look.language);
        guitest::ForcedTheme forced(look.theme);
        guitest::settle();
        window->refresh();
        guitest::saveScreenshot(window.get(), "queue", std::string("silent-copy-queue-") + look.name);
        guitest::saveScreenshot(popup, "queue", std::string("silent-copy-popup-") + look.name);
    }
    LanguageStore::shared().setLang(AppLanguage::en);
    guitest::settle();
    // Asked anyway (an inserted card's automatic start): nothing leaves the queue.
    window.content().startNextInQueue();
    guitest::settle();
    EXPECT_FALSE(window.content().isPreparingStart());
    EXPECT_EQ(window.content().state().cardQueue.size(), 3u);
    EXPECT_EQ(window.content().queueButtonTitle(), "Queue (3)");

    fs::remove(flag);
    ASSERT_TRUE(guitest::waitUntil([&] {
        window.content().refreshPreparation(false);
        window.awaitChecks();
        return window.content().queueStartEnabled();
    })) << window.content().queueBlockedReason().value_or("");
    window->refresh();
    // The popup's rows drawn again, and the old ones gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    start = named<QPushButton>(popup, "queueStart");
    ASSERT_TRUE(start->isEnabled());
    EXPECT_EQ(popup->findChild<QWidget*>(QStringLiteral("queueStartBlocked")), nullptr);
    start->click();
    ASSERT_TRUE(guitest::waitUntil([&] {
        return !window.content().state().queueRunning && !window.runnerState().isRunning &&
               window.content().state().cardQueue.empty();
    }));
    guitest::settle();
    const auto& cards = window.content().state().queueOutcomes;
    ASSERT_EQ(cards.size(), 3u);
    for (const QueueCardOutcome& card : cards) EXPECT_EQ(card.outcome, TransferOutcome::success) << card.card;
    EXPECT_EQ(window.content().footerStatusText(), "Transfer verified — queue of 3 cards, all verified.");
    for (const char* card : {"A001", "B002", "C003"}) {
        EXPECT_TRUE(fs::exists(silent / folderNow("Nunta", card) / "C0001.MP4")) << card;
    }
}

// A route drive that stops answering after a job: the result shows it offline, not answering, with
// the job's verdict kept; Start is disabled and the footer and the column say why.
TEST_F(DiskStateTest, TheResultShowsARouteDriveThatStoppedAnsweringAfterTheJob) {
    const guitest::ShortSilenceBound bound;
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    testsupport::TempDir tree;
    const fs::path fast = tree / "fast", silent = tree / "QHD", flag = tree / "QHD.flag";
    fs::create_directories(fast);
    testsupport::HoldingPassthrough disk(tree / "backing", silent, flag, {"--hold", "all"});
    if (!disk.mounted()) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << disk.error();

    JobWindow window;
    window.route({makeCard(tree / "A001")}, {fast, silent});
    window.name("Nunta", "A001");
    window.content().attemptStart();
    ASSERT_TRUE(window.decided());
    ASSERT_TRUE(window.waitForIdle());
    ASSERT_EQ(window.runnerState().lastOutcome, TransferOutcome::success);
    ASSERT_EQ(window.content().stage(), RouteStage::result);
    EXPECT_TRUE(window.content().destinationEndpoints()[1].online);
    EXPECT_EQ(footerStartBlocked(window), "");

    writeFile(flag, "");
    window.content().refreshPreparation(false);
    ASSERT_TRUE(guitest::waitUntil([&] {
        window.awaitChecks();
        return window.content().state().destinationSilent(silent.string());
    }));
    ASSERT_EQ(window.content().stage(), RouteStage::result);
    const RouteEndpoint shown = window.content().destinationEndpoints()[1];
    EXPECT_FALSE(shown.online);
    EXPECT_TRUE(shown.critical);
    EXPECT_EQ(shown.outcome, DestinationOutcome::verified);
    EXPECT_NE(shown.secondary.find(L::t("fig.silent")), std::string::npos) << shown.secondary;
    EXPECT_TRUE(window.content().destinationEndpoints()[0].online);
    EXPECT_FALSE(window.content().startButton().enabled);
    const std::string why = blockedBy("incident.destinationSilent.title", "QHD");
    EXPECT_EQ(window.content().startButton().help, why);
    EXPECT_EQ(footerStartBlocked(window), why);
    const IncidentColumnModel column = window.content().incidentColumn();
    EXPECT_EQ(column.headline, L::t("outcome.success"));
    EXPECT_EQ(titleKeysAbout(column.incidents, silent.string()),
              std::vector<std::string>{"incident.destinationSilent.title"});
    screenshots(window, "disks", "silent-after-job-result");
    fs::remove(flag);
}

// A destination given up mid-copy because its writes hung while its looks still answer: on the
// result and after "New transfer" it is offline, holding the job's writes, and Start says why; once
// the writes return it is online and Start is offered again.
TEST_F(DiskStateTest, ADestinationStillHoldingAJobsWritesIsOfflineAfterNewTransferUntilTheyReturn) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    testsupport::TempDir tree;
    const fs::path card = tree / "A001", fast = tree / "fast", held = tree / "QHD", flag = tree / "QHD.flag";
    for (int i = 1; i <= 8; ++i) {
        writeFile(card / ("C00" + std::to_string(10 + i) + ".MP4"),
                  testsupport::patternBytes(150'000, static_cast<unsigned>(i)));
    }
    fs::create_directories(fast);
    // While the flag exists, only the writes of a copy's temporary wait; every look answers.
    testsupport::HoldingPassthrough disk(tree / "backing", held, flag);
    if (!disk.mounted()) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << disk.error();

    JobWindow window;
    window.runner().setDestinationSilence(std::chrono::seconds(2), std::chrono::seconds(2));
    guitest::ReadHold hold("C0014.MP4");
    window.runner().setFanOutIO(hold.io());
    window.runner().setFilesInFlight(1);
    window.route({card}, {fast, held});
    window.name("Nunta", "A001");
    window.content().attemptStart();
    ASSERT_TRUE(guitest::waitUntil([&] { return hold.reached(); }));
    writeFile(flag, "");
    hold.release();
    ASSERT_TRUE(disk.waitUntilHeld("write", ".tppart"));
    ASSERT_TRUE(window.waitForIdle());
    ASSERT_EQ(window.content().stage(), RouteStage::result);
    ASSERT_EQ(window.runnerState().destinationsHeld, std::vector<std::string>{held.string()});
    const std::string why = blockedBy("incident.writesHeld.title", "QHD");
    EXPECT_FALSE(window.content().destinationEndpoints()[1].online);
    EXPECT_EQ(window.content().startButton().help, why);
    EXPECT_EQ(footerStartBlocked(window), why);
    screenshots(window, "disks", "writes-held-result");

    named<QPushButton>(window.get(), "newTransferButton")->click();
    guitest::settle();
    for (int look = 0; look < 2; ++look) {
        window.content().refreshPreparation(false);
        window.awaitChecks();
        ASSERT_EQ(window.content().stage(), RouteStage::prepare);
        EXPECT_FALSE(window.content().state().destinationSilent(held.string())) << "its looks answer";
        const RouteEndpoint shown = window.content().destinationEndpoints()[1];
        EXPECT_FALSE(shown.online) << "look " << look;
        EXPECT_EQ(shown.figureCaption, L::t("badge.offline"));
        EXPECT_EQ(shown.secondary, L::t("fig.writesHeld"));
        const std::vector<std::string> keys = titleKeysAbout(window.content().prepareIncidents(), held.string());
        EXPECT_NE(std::find(keys.begin(), keys.end(), "incident.writesHeld.title"), keys.end());
        EXPECT_EQ(std::find(keys.begin(), keys.end(), "incident.destinationSilent.title"), keys.end());
        EXPECT_FALSE(window.content().startButton().enabled);
        EXPECT_EQ(window.content().startButton().help, why);
        EXPECT_EQ(footerStartBlocked(window), why);
    }
    window.content().attemptStart();
    guitest::settle();
    EXPECT_FALSE(window.content().isPreparingStart());
    EXPECT_FALSE(window.runnerState().isRunning);
    screenshots(window, "disks", "writes-held-new-transfer");

    // The writes return: the drive is online, and Start is offered again.
    fs::remove(flag);
    ASSERT_TRUE(guitest::waitUntil([&] { return window.runnerState().destinationsHeld.empty(); }));
    ASSERT_TRUE(guitest::waitUntil([&] {
        window.content().refreshPreparation(false);
        window.awaitChecks();
        return window.content().startButton().enabled;
    })) << window.content().startButton().help;
    EXPECT_TRUE(window.content().destinationEndpoints()[1].online);
    EXPECT_EQ(footerStartBlocked(window), "");
}

// Copy 2's writes hang during the first card of a queue: the copy is given up and the job ends on
// the other copy; the next card is held back at the head of the queue rather than sent to wait on
// the writes, the run stops saying why, and once the writes return the queue goes on from that card
// and ends on both cards, never green.
TEST_F(DiskStateTest, AQueueStopsAtTheNextCardWhileACopyStillHoldsTheLastCardsWrites) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
    testsupport::TempDir tree;
    const fs::path fast = tree / "fast", held = tree / "QHD", flag = tree / "QHD.flag";
    fs::create_directories(fast);
    testsupport::HoldingPassthrough disk(tree / "backing", held, flag);
    if (!disk.mounted()) GTEST_SKIP() << "a FUSE filesystem cannot be mounted here: " << disk.error();

    JobWindow window;
    window.runner().setDestinationSilence(std::chrono::seconds(2), std::chrono::seconds(2));
    guitest::ReadHold hold("A001/C0002.MP4");
    window.runner().setFanOutIO(hold.io());
    window.runner().setFilesInFlight(1);
    window.name("Nunta", "");
    window.route({makeCard(tree / "A001", 1)}, {fast, held});
    window.content().addCurrentToQueue();
    window.route({makeCard(tree / "B002", 3)}, {fast, held});
    window.content().addCurrentToQueue();
    window.content().startNextInQueue();
    ASSERT_TRUE(guitest::waitUntil([&] { return hold.reached(); }));
    writeFile(flag, "");
    hold.release();
    ASSERT_TRUE(guitest::waitUntil([&] {
        return !window.content().state().queueRunning && !window.runnerState().isRunning &&
               !window.content().isPreparingStart();
    }));
    guitest::settle();
    ASSERT_EQ(window.runnerState().destinationsHeld, std::vector<std::string>{held.string()});
    ASSERT_EQ(window.content().state().cardQueue.size(), 1u);
    EXPECT_EQ(window.content().state().cardQueue[0].card, "B002");
    const auto& lines = window.runnerState().activityLines;
    const auto said = [&](const std::string& line) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(line, 0) == 0; });
    };
    EXPECT_TRUE(said("Coadă oprită (cardul „B002” nu a pornit) — au rămas 1 card(uri)."));
    EXPECT_NE(window.content().endedQueueOutcome(), TransferOutcome::success);
    EXPECT_EQ(window.content().footerStatusColor(), ContentView::StatusColor::failure);
    const std::string why = blockedBy("incident.writesHeld.title", "QHD");
    EXPECT_EQ(window.content().queueBlockedReason(), why);
    EXPECT_EQ(footerStartBlocked(window), why);
    screenshots(window, "queue", "writes-held-queue-stopped");

    // The writes return; the result still shows the copy the job gave up, and the next route is
    // prepared from "New transfer", as for Start.
    fs::remove(flag);
    ASSERT_TRUE(guitest::waitUntil([&] { return window.runnerState().destinationsHeld.empty(); }));
    named<QPushButton>(window.get(), "newTransferButton")->click();
    guitest::settle();
    ASSERT_TRUE(guitest::waitUntil([&] {
        window.content().refreshPreparation(false);
        window.awaitChecks();
        return window.content().queueStartEnabled();
    })) << window.content().queueBlockedReason().value_or("");
    window.content().startNextInQueue();
    ASSERT_TRUE(guitest::waitUntil([&] {
        return !window.content().state().queueRunning && !window.runnerState().isRunning &&
               window.content().state().cardQueue.empty();
    }));
    guitest::settle();
    const auto& cards = window.content().state().queueOutcomes;
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].card, "A001");
    EXPECT_NE(cards[0].outcome, TransferOutcome::success);
    EXPECT_EQ(cards[1].card, "B002");
    EXPECT_EQ(cards[1].outcome, TransferOutcome::success);
    EXPECT_EQ(window.content().endedQueueOutcome(), TransferOutcome::partialFailure);
    EXPECT_EQ(window.content().footerStatusText(), "Partial failure — queue of 2 cards; not verified: A001.");
    EXPECT_TRUE(said("Coadă terminată — carduri neverificate: A001."));
    EXPECT_TRUE(fs::exists(held / folderNow("Nunta", "B002") / "C0001.MP4"));
}

#endif  // TP_HOLDING_PASSTHROUGH

// A card pulled mid-copy: after "New transfer" it reads offline, with no size, and Start is
// disabled, however often the route is looked at while it is away; back in its place, it is online
// and measured afresh.
TEST_F(DiskStateTest, ACardPulledMidCopyReadsOfflineAfterNewTransferUntilItIsBack) {
    testsupport::TempDir tree;
    const fs::path card = tree / "A001", away = tree / "A001.away", copy = tree / "copy";
    for (int i = 1; i <= 6; ++i) {
        writeFile(card / ("C00" + std::to_string(10 + i) + ".MP4"),
                  testsupport::patternBytes(120'000, static_cast<unsigned>(i)));
    }
    fs::create_directories(copy);
    JobWindow window;
    guitest::ReadHold hold("C0013.MP4");
    window.runner().setFanOutIO(hold.io());
    window.runner().setFilesInFlight(1);
    window.route({card}, {copy});
    window.name("Nunta", "A001");
    window.awaitChecks();
    ASSERT_TRUE(guitest::waitUntil([&] {
        window.awaitChecks();
        return window.content().state().bytesBySource.count(card.string()) > 0;
    }));
    const std::string measured = window.content().sourceEndpoints().front().figure;
    window.content().attemptStart();
    ASSERT_TRUE(guitest::waitUntil([&] { return hold.reached(); }));
    fs::rename(card, away);  // pulled
    hold.release();
    ASSERT_TRUE(window.waitForIdle());
    ASSERT_NE(window.runnerState().lastOutcome, TransferOutcome::success);
    ASSERT_FALSE(window.runnerState().lastResults.empty());
    ASSERT_FALSE(window.runnerState().lastResults.front().sourceReadFailures.empty());
    EXPECT_FALSE(window.content().sourceEndpoints().front().online);

    named<QPushButton>(window.get(), "newTransferButton")->click();
    guitest::settle();
    for (int look = 0; look < 2; ++look) {
        window.content().refreshPreparation(false);
        window.awaitChecks();
        ASSERT_EQ(window.content().stage(), RouteStage::prepare);
        const RouteEndpoint source = window.content().sourceEndpoints().front();
        EXPECT_FALSE(source.online) << "look " << look;
        EXPECT_EQ(source.figure, "—");
        EXPECT_EQ(source.figureCaption, L::t("badge.offline"));
        EXPECT_FALSE(window.content().startButton().enabled);
    }
    screenshots(window, "disks", "pulled-card-new-transfer");

    // Back: a look finds it, and its size is measured again rather than kept from before.
    fs::rename(away, card);
    writeFile(card / "C0099.MP4", testsupport::patternBytes(1'000, 9));
    window.content().refreshPreparation(false);
    ASSERT_TRUE(guitest::waitUntil([&] {
        window.awaitChecks();
        const RouteEndpoint source = window.content().sourceEndpoints().front();
        return source.online && source.figure != "—";
    }));
    const RouteEndpoint source = window.content().sourceEndpoints().front();
    EXPECT_EQ(source.figureCaption, L::t("fig.toCopy"));
    EXPECT_NE(source.figure, measured) << "the size from before the job";
    EXPECT_TRUE(window.content().state().failedSources.empty());
    EXPECT_TRUE(window.content().startButton().enabled);
}

// The queue's popup goes when "Start queue" is pressed; opened again during the run, it goes when
// the run's verdict is shown, so that it never covers the headline or the failed card's incident.
TEST_F(DiskStateTest, TheQueuePopupClosesWhenTheQueueStartsAndNeverCoversTheVerdict) {
    for (const Look& look : looks) {
        SCOPED_TRACE(look.name);
        LanguageStore::shared().setLang(look.language);
        guitest::ForcedTheme forced(look.theme);
        testsupport::TempDir tree;
        fs::create_directories(tree / "copy");
        JobWindow window;
        FanOutIO failing = FanOutIO::system();
        const auto write = failing.write;
        failing.write = [write](int fd, std::span<const std::uint8_t> data, const std::string& path) {
            if (path.find("_B002/") != std::string::npos) throw posixError(EIO, "Nu pot scrie " + path);
            return write(fd, data, path);
        };
        // Held at the last card, so that the popup can be opened again while the queue runs.
        guitest::ReadHold lastCard("C003/C0001.MP4");
        window.runner().setFanOutIO(lastCard.io(failing));
        window.route({}, {tree / "copy"});
        window.content().update([&](WindowState& state) {
            unsigned seed = 1;
            for (const char* name : {"A001", "B002", "C003"}) {
                state.cardQueue.push_back({name, makeCard(tree / name, seed++).string(), name});
            }
        });
        window.name("Nunta", "");
        QFrame* popup = window->headerBar().queuePopup();
        named<QPushButton>(window.get(), "queueButton")->click();
        guitest::settle();
        ASSERT_TRUE(window.content().state().showQueue);
        ASSERT_TRUE(popup->isVisible());

        named<QPushButton>(popup, "queueStart")->click();
        guitest::settle();
        EXPECT_TRUE(window.content().state().queueRunning);
        EXPECT_FALSE(window.content().state().showQueue);
        EXPECT_FALSE(popup->isVisible());

        ASSERT_TRUE(guitest::waitUntil([&] { return lastCard.reached(); }));
        named<QPushButton>(window.get(), "queueButton")->click();
        guitest::settle();
        EXPECT_TRUE(popup->isVisible());
        lastCard.release();
        ASSERT_TRUE(guitest::waitUntil(
            [&] { return !window.content().state().queueRunning && !window.runnerState().isRunning; }));
        guitest::settle();
        ASSERT_EQ(window.content().stage(), RouteStage::result);
        EXPECT_EQ(window.content().incidentColumn().headline, L::t("outcome.partialFailure"));
        EXPECT_FALSE(window.content().state().showQueue);
        EXPECT_FALSE(popup->isVisible());
        window->refresh();
        guitest::saveScreenshot(window.get(), "disks", std::string("queue-verdict-") + look.name);
    }
}

}  // namespace
