// What the window refuses so that a crew never believes media is safe when it is not, with the
// window's own objects, real jobs and real mounts in the tests' private mount namespace: a
// destination whose drive went away, a queue that ends on its worst card, a refused start shown
// in the incident column, a running job asked about before a close or a quit, a profile that
// names a missing drive, and the defaults of the risky questions. Screenshots in Romanian and
// English, light and dark.
#include "tests/gui/mainwindow/JobTestSupport.h"
#include "tests/support/TestMounts.h"

#include "Tallyport/app/TallyportApp.h"
#include "Tallyport/core/Error.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/mainwindow/IncidentColumn.h"
#include "Tallyport/mainwindow/RouteModels.h"
#include "Tallyport/ui/Components.h"
#include "Tallyport/updates/UpdatePrompts.h"
#include "Tallyport/updates/window/UpdateAlertDialog.h"

#include <QAction>
#include <QApplication>
#include <QMessageBox>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace {

using namespace jobtest;
using guitest::named;
using testsupport::readFile;
using testsupport::TmpfsMount;
using testsupport::writeFile;

class MediaSafetyTest : public ::testing::Test {
protected:
    void SetUp() override { resetStores(); }
    // Several tests end in Romanian or Spanish; the language is shared by the process and would
    // otherwise pass into the next test.
    void TearDown() override { LanguageStore::shared().setLang(AppLanguage::en); }
    // New for each test, as gtest builds a fixture object per test. It outlives the windows and
    // mounts declared in the test's body, so the folder is removed after they are gone.
    testsupport::TempDir dir;
};

// The pointer looks into the vector it was given and is null when no incident has the id. The
// vector has to stay alive and unchanged while it is used, which is why the tests keep the
// column's model in a local variable.
const Incident* incident(const std::vector<Incident>& incidents, const std::string& id) {
    const auto found = std::find_if(incidents.begin(), incidents.end(), [&](const Incident& i) { return i.id == id; });
    return found == incidents.end() ? nullptr : &*found;
}

// Knows Romanian and English only; another language would be named "en". The tests that also draw
// Spanish therefore carry their own names in a table.
std::string variantName(AppLanguage language, AppTheme theme) {
    return std::string(language == AppLanguage::ro ? "ro" : "en") + "-" + (theme == AppTheme::light ? "light" : "dark");
}

// The route's checks, made off the window's thread, are back and shown (one that comes back for an
// older route asks again: a few rounds see it through).
void checked(JobWindow& window) {
    for (int round = 0; round < 3; ++round) {
        window.content().finishBackgroundWork();
        guitest::settle();
    }
}

TEST_F(MediaSafetyTest, ADestinationWhoseDriveWentAwayIsOfflineAndNothingStartsOnIt) {
    struct Row {
        const char* what;
        const char* then;  // what happens to the drive after it joined the route
        bool offline;
    };
    // The first row is the control: the same steps with the drive left alone must end online, with
    // a start that succeeds. The other two leave an ordinary folder at the old path, so a check
    // that only asks whether the path exists would pass them.
    const std::vector<Row> rows = {
        {"still mounted", "stay", false},
        {"unmounted, its empty folder left behind", "unmount", true},
        {"unmounted and mounted elsewhere", "move", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        testsupport::TempDir tree;
        // A drive of 4 MiB (4 << 20 bytes). It is declared after the tree and before the window,
        // so on leaving the round the window goes first, then the mount, then the folders below
        // it.
        auto drive = std::make_unique<TmpfsMount>(tree / "media/RAID", 4 << 20);
        SKIP_UNLESS_MOUNTED(*drive);
        const fs::path card = makeCard(tree / "A001");
        const std::string raid = (tree / "media/RAID").string();
        JobWindow window;
        window.route({card}, {});
        // Added through addDestination() while the drive is mounted, and not as part of route():
        // what the row tests is a drive that joined the route and went away later.
        window.content().addDestination(raid);
        window.name("Nunta", "A001");
        window.content().refreshPreparation(false);
        checked(window);
        // Without an online start, the offline state expected below would prove nothing about the
        // drive's leaving.
        ASSERT_TRUE(window.content().destinationEndpoints().front().online);

        std::unique_ptr<TmpfsMount> elsewhere;
        if (std::string(row.then) != "stay") drive->detach();
        // A second mount beside the first path, under another name. The route still points at the
        // old path, so the destination has to stay offline and may not count as back.
        if (std::string(row.then) == "move") elsewhere = std::make_unique<TmpfsMount>(tree / "media/RAID1", 4 << 20);
        // Called directly, so the test does not wait for the window's timer. The tick asks for new
        // checks, and checked() waits until their answer is in the state.
        window.content().handleRefreshTick();
        checked(window);

        const RouteEndpoint endpoint = window.content().destinationEndpoints().front();
        EXPECT_EQ(endpoint.online, !row.offline);
        const Incident* gone = incident(window.content().prepareIncidents(), "offline-" + raid);
        EXPECT_EQ(gone != nullptr, row.offline);
        // The incident and the button have to agree: an offline destination also takes the start
        // away.
        EXPECT_EQ(window.content().startButton().enabled, !row.offline);
        if (gone) {
            EXPECT_TRUE(gone->blocksStart);
            EXPECT_EQ(gone->titleKey, "incident.disconnected.title");
            // The title takes only the last part of the path, the name a user knows the drive by,
            // while the incident's id holds the whole path.
            EXPECT_EQ(gone->titleArgs, std::vector<std::string>{"RAID"});
            EXPECT_EQ(endpoint.figureCaption, L::t("badge.offline"));
            EXPECT_FALSE(endpoint.capacity.has_value()) << "the disk below the mount point is not the drive";
        }

        // A start made anyway (the start is checked on its own, whatever the window showed); the
        // small drive lacks the engine's margin, which is not what this is about.
        window.content().startTransfer(true, std::nullopt, true);
        ASSERT_TRUE(window.waitForIdle());
        if (row.offline) {
            // A refusal is not a job that failed: startRefusal is set and lastOutcome stays empty,
            // so nothing can show a result for a copy that never began.
            EXPECT_EQ(window.runnerState().startRefusal, StartRefusal::destinationDisconnected);
            EXPECT_FALSE(window.runnerState().lastOutcome.has_value());
            // With the drive gone, its path leads to the folder it was mounted on. Writing there
            // would succeed and look like a copy, so an empty folder is the real proof.
            EXPECT_TRUE(namesIn(raid).empty()) << "nothing was written onto the disk below";
            const Incident* refused = incident(window.content().prepareIncidents(), "refused");
            ASSERT_NE(refused, nullptr);
            EXPECT_EQ(refused->causeKey, "incident.refused.destinationDisconnected");
        } else {
            EXPECT_EQ(window.runnerState().lastOutcome, TransferOutcome::success);
            EXPECT_EQ(namesIn(raid).size(), 1u);
        }
    }
}

// A folder destination deleted after it joined the route: offline, and its incident tells of a
// folder deleted as well as of a drive gone, never of a folder left behind that is not there.
TEST_F(MediaSafetyTest, ADeletedFolderDestinationIsOfflineAndItsIncidentDoesNotSpeakOfAFolderLeftBehind) {
    fs::create_directories(dir / "Backup");
    const std::string backup = (dir / "Backup").string();
    JobWindow window;
    window.route({makeCard(dir / "A001")}, {});
    window.content().addDestination(backup);
    window.name("Nunta", "A001");
    window.content().refreshPreparation(false);
    checked(window);
    ASSERT_TRUE(window.content().destinationEndpoints().front().online);
    // Here the path itself disappears, unlike a drive that leaves its mount folder behind. The
    // cause shown has to fit both a deleted folder and a missing drive.
    fs::remove_all(dir / "Backup");
    window.content().handleRefreshTick();
    checked(window);
    EXPECT_FALSE(window.content().destinationEndpoints().front().online);
    const Incident* gone = incident(window.content().prepareIncidents(), "offline-" + backup);
    ASSERT_NE(gone, nullptr);
    EXPECT_TRUE(gone->blocksStart);
    EXPECT_EQ(gone->causeKey, "incident.offline.cause");
    // The language is passed in, so the wording is checked in English whatever the window shows.
    // find() gives npos when the words are absent: the first line wants them absent, the second
    // wants them there.
    EXPECT_EQ(L::t(gone->causeKey, AppLanguage::en).find("left behind"), std::string::npos);
    EXPECT_NE(L::t(gone->causeKey, AppLanguage::en).find("the folder was deleted"), std::string::npos);
    const struct {
        AppLanguage language;
        AppTheme theme;
        const char* name;
    } variants[] = {{AppLanguage::en, AppTheme::light, "en-light"},
                    {AppLanguage::ro, AppTheme::dark, "ro-dark"},
                    {AppLanguage::es, AppTheme::light, "es-light"}};
    // The incident is not made again for each variant. It keeps keys and arguments instead of
    // finished text, so a change of language only needs a redraw.
    for (const auto& v : variants) {
        LanguageStore::shared().setLang(v.language);
        guitest::ForcedTheme forced(v.theme);
        guitest::settle();
        window->refresh();
        guitest::saveScreenshot(window.get(), "safety", std::string("deleted-folder-destination-") + v.name);
    }
}

TEST_F(MediaSafetyTest, ADrivePulledBetweenThePreparationAndTheStartIsCaughtByTheStart) {
    TmpfsMount drive(dir / "RAID", 4 << 20);
    SKIP_UNLESS_MOUNTED(drive);
    JobWindow window;
    window.route({makeCard(dir / "A001")}, {dir / "RAID"});
    window.name("Nunta", "A001");
    window.content().refreshPreparation(false);
    checked(window);
    // The checks made before the drive leaves allow the start, so the refusal below can only come
    // from the start's own look at the destination.
    ASSERT_TRUE(window.content().startButton().enabled);
    drive.detach();
    // No tick between: the window still shows it online, the start itself finds it gone.
    window.content().attemptStart();
    // attemptStart() returns before the answer is known, so the runner's state may be read only
    // after decided().
    ASSERT_TRUE(window.decided());
    EXPECT_FALSE(window.runnerState().isRunning);
    EXPECT_EQ(window.runnerState().startRefusal, StartRefusal::destinationDisconnected);
    // The path now leads to the folder below the mount, which must have stayed empty.
    EXPECT_TRUE(namesIn(dir / "RAID").empty());
    guitest::settle();
    // Kept in a local variable because its incidents are read several times. The refusal has to be
    // first in the column and make its status a failure, even though no tick has yet marked the
    // destination offline.
    const IncidentColumnModel column = window.content().incidentColumn();
    ASSERT_FALSE(column.incidents.empty());
    EXPECT_EQ(column.incidents.front().id, "refused");
    EXPECT_EQ(column.status, RouteStatus::failure);
    EXPECT_NE(column.headline, L::t("prep.state.ready"));
}

TEST_F(MediaSafetyTest, ScreenshotsOfAnOfflineDestinationAndARefusedStart) {
    for (AppLanguage language : {AppLanguage::ro, AppLanguage::en}) {
        for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
            const std::string variant = variantName(language, theme);
            SCOPED_TRACE(variant);
            LanguageStore::shared().setLang(language);
            guitest::ForcedTheme forced(theme);
            // Made anew for each of the four variants, because the drive is detached in each and
            // the next needs it mounted again.
            testsupport::TempDir tree;
            auto drive = std::make_unique<TmpfsMount>(tree / "RAID", 4 << 20);
            SKIP_UNLESS_MOUNTED(*drive);
            // An ordinary folder that stays, so the pictures show one reachable destination beside
            // the offline one.
            fs::create_directories(tree / "Backup");
            JobWindow window;
            window.route({makeCard(tree / "A001")}, {tree / "RAID", tree / "Backup"});
            window.name("Nunta", "A001");
            window.content().refreshPreparation(true);
            window.content().finishBackgroundWork();
            drive->detach();
            window.content().handleRefreshTick();
            guitest::settle();
            window->refresh();
            guitest::saveScreenshot(window.get(), "safety", "offline-destination-" + variant);
            // The start is asked for although a destination is already offline, because the
            // picture wanted is that of the refusal.
            window.content().startTransfer(true, std::nullopt, false);
            ASSERT_TRUE(window.decided());
            window->refresh();
            guitest::saveScreenshot(window.get(), "safety", "refused-start-" + variant);
        }
    }
}

// A card whose names a FAT disk cannot hold is refused at the start, and the incident column names
// them: the refusal, and the disk with its first names counted against the rest.
TEST_F(MediaSafetyTest, NamesADestinationCannotHoldAreTheRefusedStartsIncident) {
    testsupport::FuseDisk disk(dir / "STICK", testsupport::FuseDisk::Kind::fat32);
    // Where such a disk cannot be mounted the test is skipped with the reason and does not fail,
    // as the machine and not the window is then what is lacking.
    if (!disk.mounted()) GTEST_SKIP() << "no FAT disk here: " << disk.reason();
    const fs::path card = makeCard(dir / "A001");
    // Seven names: six hold a character that FAT forbids, and the last ends in a dot. They lie
    // beside the card's ordinary clips, so the refusal has to pick them out.
    for (const char* bad : {"a:1.MP4", "b?.MP4", "c*.MP4", "d|.MP4", "e<.MP4", "f>.MP4", "g..MP4."})
        writeFile(card / "CLIP" / bad, "x");
    JobWindow window;
    window.route({card}, {dir / "STICK"});
    window.name("Nunta", "A001");
    // One window serves both rounds, so the second start also shows that an earlier refusal does
    // not stop the names from being checked again.
    for (const auto& [language, theme] : {std::pair{AppLanguage::en, AppTheme::light}, std::pair{AppLanguage::ro, AppTheme::dark}}) {
        const std::string variant = variantName(language, theme);
        SCOPED_TRACE(variant);
        LanguageStore::shared().setLang(language);
        guitest::ForcedTheme forced(theme);
        window.content().attemptStart();
        ASSERT_TRUE(window.waitForIdle());
        EXPECT_EQ(window.runnerState().startRefusal, StartRefusal::unholdableNames);
        // The refusal comes before the first write: not even the card's ordinary clips or a folder
        // are on the disk.
        EXPECT_TRUE(namesIn(dir / "STICK").empty());
        guitest::settle();
        const auto& incidents = window.content().prepareIncidents();
        const Incident* refused = incident(incidents, "refused");
        ASSERT_NE(refused, nullptr);
        EXPECT_EQ(refused->causeKey, "incident.refused.unholdableNames");
        const Incident* names = incident(incidents, "names-" + (dir / "STICK").string());
        ASSERT_NE(names, nullptr);
        EXPECT_EQ(names->causeKey, "incident.names.causeMore");
        // The first five names are written out and the others only counted: 7 - 5 = 2. The paths
        // start at the card's root, hence CLIP/ before each name.
        EXPECT_EQ(names->causeArgs, (std::vector<std::string>{"fuse.fusefat",
                                                              "CLIP/a:1.MP4, CLIP/b?.MP4, CLIP/c*.MP4, CLIP/d|.MP4, CLIP/e<.MP4",
                                                              "2"}));
        window->refresh();
        guitest::saveScreenshot(window.get(), "safety", "unholdable-names-" + variant);
    }
    // A new route is a new question: the refusal and its names go.
    window.route({card}, {dir / "STICK", dir / "A001"});
    guitest::settle();
    EXPECT_EQ(incident(window.content().prepareIncidents(), "names-" + (dir / "STICK").string()), nullptr);
}

// Three cards queued; the second fails at every write. The end shows the queue's worst outcome,
// names the card that failed first, and lists every card.
TEST_F(MediaSafetyTest, AQueueEndsOnItsWorstCardAndListsEachCard) {
    for (AppLanguage language : {AppLanguage::en, AppLanguage::ro}) {
        for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
            const std::string variant = variantName(language, theme);
            SCOPED_TRACE(variant);
            LanguageStore::shared().setLang(language);
            guitest::ForcedTheme forced(theme);
            testsupport::TempDir tree;
            fs::create_directories(tree / "copy");
            JobWindow window;
            FanOutIO failing = FanOutIO::system();
            // The system's write is taken out before the field is replaced, so the new function
            // calls the old one and not itself. Everything but the chosen failure is thus really
            // written to disk.
            const auto write = failing.write;
            failing.write = [write](int fd, std::span<const std::uint8_t> data, const std::string& path) {
                // The destination folder's name ends in an underscore and the card's name, so only
                // paths inside the second card's folder match and the other two cards copy
                // normally.
                if (path.find("_B002/") != std::string::npos) throw posixError(EIO, "Nu pot scrie " + path);
                return write(fd, data, path);
            };
            window.runner().setFanOutIO(failing);
            window.route({}, {tree / "copy"});
            window.content().update([&](WindowState& state) {
                // Each card gets its own seed, 1, 2 and 3, so the three do not hold the same
                // bytes.
                unsigned seed = 1;
                for (const char* card : {"A001", "B002", "C003"}) {
                    state.cardQueue.push_back({card, makeCard(tree / card, seed++).string(), card});
                }
            });
            window.name("Nunta", "");
            // Called once. The second and third cards have to be started by the window itself as
            // the one before them ends, also when that one failed.
            window.content().startNextInQueue();
            // Both conditions are needed: between two cards the runner stands idle while the queue
            // still goes on, so isRunning alone could end the wait too early.
            ASSERT_TRUE(guitest::waitUntil([&] {
                return !window.content().state().queueRunning && !window.runnerState().isRunning;
            }, std::chrono::seconds(60)));
            guitest::settle();

            const auto& cards = window.content().state().queueOutcomes;
            ASSERT_EQ(cards.size(), 3u);
            EXPECT_EQ(cards[0].outcome, TransferOutcome::success);
            EXPECT_NE(cards[1].outcome, TransferOutcome::success);
            EXPECT_EQ(cards[2].outcome, TransferOutcome::success) << "the last card ran and was verified";
            // The runner knows only its last job, C003, which succeeded. Whatever speaks for the
            // whole queue below therefore has to come from queueOutcomes; read from the runner, it
            // would be green.
            EXPECT_EQ(window.runnerState().lastOutcome, TransferOutcome::success);

            EXPECT_EQ(window.content().stage(), RouteStage::result);
            const IncidentColumnModel column = window.content().incidentColumn();
            EXPECT_EQ(column.headline, L::t("outcome.partialFailure"));
            EXPECT_EQ(column.status, RouteStatus::failure);
            ASSERT_NE(incident(column.incidents, "queue-card-0"), nullptr);
            ASSERT_NE(incident(column.incidents, "queue-card-2"), nullptr);
            ASSERT_FALSE(column.incidents.empty());
            // The number in the id is the card's place in the queue, counted from 0, so
            // queue-card-1 is B002. It comes before queue-card-0 in the column because it is the
            // one that needs action.
            EXPECT_EQ(column.incidents.front().id, "queue-card-1");
            EXPECT_EQ(column.incidents.front().severity, Incident::Severity::blocking);
            EXPECT_EQ(column.incidents.front().titleArgs.front(), "B002");
            // The text differs from its key, so the key has a translation in the language being
            // shown.
            EXPECT_NE(L::t(column.incidents.front().titleKey), column.incidents.front().titleKey);
            const std::string status = named<ui::TPText>(window.get(), "footerStatus")->text().toStdString();
            // The footer names the sum of the queue, the number of cards and the card that failed,
            // again not the last job's own text.
            EXPECT_EQ(status, formatText(L::t("queue.end.statusProblems"), {L::t("outcome.partialFailure"), "3", "B002"}));
            EXPECT_EQ(window.content().footerStatusColor(), ContentView::StatusColor::failure);
            // Beside "Do not format", the route is not green: its centre is the queue's, and its
            // figures say which card the destinations show.
            const RouteNodeModel node = window.content().routeNode();
            // The node's verdict, status and text are checked one by one, since a failure text
            // beside a success status would still draw the route in the wrong colour.
            EXPECT_EQ(node.verdict, TransferOutcome::partialFailure);
            EXPECT_EQ(node.status, RouteStatus::failure);
            EXPECT_EQ(node.phaseText, L::t("outcome.partialFailure"));
            const std::vector<std::string> figures = window.content().resultFigures();
            ASSERT_FALSE(figures.empty());
            EXPECT_EQ(figures.front(), formatText(L::t("result.fig.queueCardShown"), {"C003"}));
            EXPECT_EQ(figures[1].find("1 copies"), std::string::npos) << figures[1];
            window->refresh();
            guitest::saveScreenshot(window.get(), "safety", "queue-worst-card-" + variant);
        }
    }
    // The sum of a run, card by card.
    using O = TransferOutcome;
    // Builds cards that differ only in their outcome, so each line below tests the rule for the
    // sum and nothing else. An empty optional stands for a card that has no outcome.
    auto of = [](std::vector<std::optional<O>> outcomes) {
        std::vector<QueueCardOutcome> cards;
        for (const auto& outcome : outcomes) cards.push_back({"X", "/x", outcome, "f", {}});
        return queueOutcome(cards);
    };
    EXPECT_EQ(of({O::success, O::success}), O::success);
    // A single card with warnings is enough to keep the whole run from being a plain success.
    EXPECT_EQ(of({O::success, O::successWithWarnings}), O::successWithWarnings);
    EXPECT_EQ(of({O::failure, O::success}), O::partialFailure);
    // A card without an outcome weighs like a failed one: beside a success the sum is a partial
    // failure, never a success.
    EXPECT_EQ(of({O::success, std::nullopt}), O::partialFailure);
    // Only when every card failed is the run a failure. One partial failure among them, as in the
    // next line, already makes the sum partial.
    EXPECT_EQ(of({O::failure, O::failure}), O::failure);
    EXPECT_EQ(of({O::partialFailure, O::failure}), O::partialFailure);
    EXPECT_EQ(of({O::success, O::cancelled}), O::cancelled);
    // An empty queue has no outcome at all, so it cannot be taken for a success.
    EXPECT_EQ(of({}), std::nullopt);
}

// A job held at its first read. Closing the window or quitting asks; Keep copying (the default)
// keeps the job; stopping cancels it cleanly, with its documents, and then closes or quits.
// One clip of the card cannot be read (the reader gives EIO at every try): no destination got it,
// and the column says so of the card, with the read's error and the clip, not of each destination.
TEST_F(MediaSafetyTest, AFileTheCardCannotReadIsTheCardsIncidentNotTheDestinations) {
    fs::create_directories(dir / "copy");
    fs::create_directories(dir / "second");
    const fs::path card = makeCard(dir / "SONYQ");
    JobWindow window;
    FanOutIO unreadable = FanOutIO::system();
    // Copied out first, as the replacement calls it for every other path. The error is thrown at
    // each call for this clip, so trying again does not help.
    const auto read = unreadable.read;
    unreadable.read = [read](int fd, std::span<std::uint8_t> buffer, const std::string& path) {
        if (path.ends_with("/C0002.MP4")) throw posixError(EIO, "Nu pot citi " + path);
        return read(fd, buffer, path);
    };
    window.runner().setFanOutIO(unreadable);
    // Two destinations, so that blaming them would show as two incidents where the card has one.
    window.route({card}, {dir / "copy", dir / "second"});
    window.name("Nunta", "SONYQ");
    window.content().startTransfer(false, std::nullopt, false);
    ASSERT_TRUE(window.decided());
    ASSERT_TRUE(window.waitForIdle());
    ASSERT_NE(window.runnerState().lastOutcome, TransferOutcome::success);
    // In the results each destination counts one failed file, which by itself looks like a fault
    // of both. The column has to find the common cause from this.
    for (const auto& result : window.runnerState().lastResults) EXPECT_EQ(result.failCount, 1) << result.destRoot;

    const IncidentColumnModel column = window.content().incidentColumn();
    const Incident* unread = incident(column.incidents, "unreadable-" + card.string());
    ASSERT_NE(unread, nullptr);
    EXPECT_EQ(unread->severity, Incident::Severity::blocking);
    EXPECT_EQ(unread->titleArgs, (std::vector<std::string>{"SONYQ", "1"}));
    // The subject is the clip on the card and not its place in a destination, so the user is led
    // to the file that could not be read.
    EXPECT_EQ(unread->subject, (card / "C0002.MP4").string());
    ASSERT_EQ(unread->causeArgs.size(), 1u);
    // The message thrown by the reader above has to survive up to the column; only part of it is
    // compared, as the system's error text may be added to it.
    EXPECT_NE(unread->causeArgs[0].find("Nu pot citi"), std::string::npos) << unread->causeArgs[0];
    // With the card's incident shown, no destination may also be listed as unconfirmed for the
    // same clip.
    for (const Incident& each : column.incidents) EXPECT_FALSE(each.id.starts_with("unconfirmed-")) << each.id;
    EXPECT_EQ(column.status, RouteStatus::failure);

    const struct {
        AppLanguage language;
        AppTheme theme;
        const char* name;
    } variants[] = {{AppLanguage::en, AppTheme::light, "en-light"},
                    {AppLanguage::ro, AppTheme::dark, "ro-dark"},
                    {AppLanguage::es, AppTheme::dark, "es-dark"},
                    {AppLanguage::es, AppTheme::light, "es-light"}};
    for (const auto& v : variants) {
        LanguageStore::shared().setLang(v.language);
        guitest::ForcedTheme forced(v.theme);
        guitest::settle();
        window->refresh();
        guitest::saveScreenshot(window.get(), "safety", std::string("card-unreadable-") + v.name);
    }
}

// Both ways out go through the same steps: ask, keep copying, ask again, stop. The first answer
// must leave no trace, so that the second question finds the job still running.
TEST_F(MediaSafetyTest, ClosingOrQuittingWhileAJobRunsAsksAndOnlyAStopEndsTheJob) {
    for (const char* way : {"close", "quit"}) {
        SCOPED_TRACE(way);
        testsupport::TempDir tree;
        fs::create_directories(tree / "copy");
        JobWindow window;
        tallyport::app::TallyportApp app;
        int quits = 0;
        // Stands in for the real quit, which would end the test process. It counts the calls and
        // closes the windows, which the wait for the hidden window below depends on.
        app.setQuit([&quits] {
            ++quits;
            QApplication::closeAllWindows();
        });
        // Keeps the job running for as long as the questions take, so that it cannot finish by
        // itself between two of them.
        guitest::ReadHold hold;
        window.runner().setFanOutIO(hold.io());
        window.route({makeCard(tree / "A001")}, {tree / "copy"});
        window.name("Nunta", "A001");
        window.content().attemptStart();
        ASSERT_TRUE(guitest::waitUntil([&] { return hold.reached(); }));

        // Asks in the way of this round and returns the open question, or null if none came. It is
        // used twice, since an answered question is not reused.
        auto ask = [&]() -> QMessageBox* {
            if (std::string(way) == "close") {
                window->close();
                guitest::settle();
                return window->stopQuestion();
            }
            app.action("shell.quit")->trigger();
            guitest::settle();
            return qobject_cast<QMessageBox*>(app.quitQuestion());
        };
        QMessageBox* question = ask();
        ASSERT_NE(question, nullptr);
        EXPECT_EQ(question->text().toStdString(), L::t("quit.running.title"));
        // Enter takes the default button and Esc the escape button. Both are the one that keeps
        // copying, so a key pressed without reading cannot stop the job.
        EXPECT_EQ(question->defaultButton()->objectName(), QStringLiteral("quit.keepCopying"));
        EXPECT_EQ(question->escapeButton()->objectName(), QStringLiteral("quit.keepCopying"));
        ASSERT_TRUE(answer(question, "quit.keepCopying"));
        EXPECT_TRUE(window.runnerState().isRunning);
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(quits, 0);

        // Changed before the question is asked again, so that the new question is built in
        // Romanian for its picture.
        if (std::string(way) == "quit") LanguageStore::shared().setLang(AppLanguage::ro);
        question = ask();
        ASSERT_NE(question, nullptr);
        guitest::saveScreenshot(question, "safety", std::string("stop-question-") + (way == std::string("quit") ? "ro" : "en"));
        LanguageStore::shared().setLang(AppLanguage::en);
        // The answer comes before the release: the job is told to stop while its read is held.
        // Released first, a small card could be copied to the end, and the outcome would be
        // success instead of cancelled.
        ASSERT_TRUE(answer(question, "quit.stop"));
        hold.release();
        // The window does not close at the answer but after the job has wound up, hence a wait
        // with a long limit. Closing by hand must not quit the application, so quits stays 0 for
        // "close" and is 1 for "quit".
        ASSERT_TRUE(guitest::waitUntil([&] { return !window->isVisible(); }, std::chrono::seconds(60)));
        EXPECT_EQ(quits, std::string(way) == "quit" ? 1 : 0);
        EXPECT_EQ(window.runnerState().lastOutcome, TransferOutcome::cancelled);
        ASSERT_FALSE(window.runnerState().lastResults.empty());
        const auto& result = window.runnerState().lastResults.front();
        // Checked before it is dereferenced. A stopped job still leaves its CSV, so the files
        // copied before the stop remain accounted for.
        ASSERT_TRUE(result.csvPath.has_value());
        EXPECT_TRUE(fs::exists(*result.csvPath)) << "the stopped job documented what it copied";
    }
}

TEST_F(MediaSafetyTest, AProfileNamingAMissingDriveSaysSo) {
    fs::create_directories(dir / "A001");
    fs::create_directories(dir / "copy");
    // Only the path is made up here; the folder is created near the end of the test, when the
    // drive is meant to come back.
    const std::string missing = (dir / "RAID-not-mounted").string();
    JobWindow window;
    TransferProfile profile;
    profile.name = "Nuntă";
    profile.sourcePaths = {(dir / "A001").string()};
    profile.destinationPaths = {(dir / "copy").string(), missing};
    window.content().applyProfile(profile);
    // The profile's paths are checked away from the window's thread, so its route and incidents
    // are complete only after this wait.
    window.awaitChecks();
    // The missing destination is left out of the route and the one that exists is kept, so the
    // incident is the only place where the user learns that a copy fewer will be made.
    EXPECT_EQ(window.content().state().destinationPaths, std::vector<std::string>{(dir / "copy").string()});
    const Incident* said = incident(window.content().prepareIncidents(), "profile-missing-" + missing);
    ASSERT_NE(said, nullptr);
    // A warning and not a blocking incident: the rest of the profile can be used. The title names
    // the profile and the cause names the path.
    EXPECT_EQ(said->severity, Incident::Severity::warning);
    EXPECT_EQ(said->titleArgs, std::vector<std::string>{"Nuntă"});
    EXPECT_EQ(said->causeArgs, std::vector<std::string>{missing});
    EXPECT_NE(L::t(said->causeKey), said->causeKey);
    guitest::settle();
    window->refresh();
    guitest::saveScreenshot(window.get(), "safety", "profile-missing-en-light");

    // Once the drive is there and added, nothing is missing any more.
    fs::create_directories(missing);
    window.content().addDestination(missing);
    EXPECT_EQ(incident(window.content().prepareIncidents(), "profile-missing-" + missing), nullptr);
}

// Two cards found in one tick: the window offers the first, then the second once the first is
// answered, each naming its own volume.
TEST_F(MediaSafetyTest, TwoCardsFoundTogetherAreOfferedOneAfterTheOther) {
    makeCard(dir / "A001");
    makeCard(dir / "B002");
    JobWindow window;
    // The state is set as one tick would leave it: the first card is the one on offer, and the
    // second waits in the list behind it.
    window.content().update([&](WindowState& state) {
        state.newlyDetectedVolume = VolumeInfo{(dir / "A001").string(), "A001", (dir / "A001").string(), {}};
        state.pendingNewVolumes = {VolumeInfo{(dir / "B002").string(), "B002", (dir / "B002").string(), {}}};
    });
    for (const char* name : {"A001", "B002"}) {
        SCOPED_TRACE(name);
        QMessageBox* offer = window.alert();
        ASSERT_NE(offer, nullptr);
        EXPECT_EQ(offer->objectName(), QStringLiteral("newCardAlert"));
        // indexOf() gives -1 when the name is absent, so the sum is -2 only if neither text holds
        // it. Found at 5 in one text and absent from the other, it gives 4 and passes.
        EXPECT_NE(offer->text().indexOf(QString::fromLatin1(name)) + offer->informativeText().indexOf(QString::fromLatin1(name)), -2);
        ASSERT_TRUE(answer(offer, "volume.newCard.add"));
        guitest::settle();
    }
    // Both cards are in the route in the order they were offered, so accepting the second did not
    // replace the first. With the waiting list used up, no further question is open.
    EXPECT_EQ(window.content().state().sourcePaths,
              (std::vector<std::string>{(dir / "A001").string(), (dir / "B002").string()}));
    EXPECT_EQ(window.alert(), nullptr);
}

TEST_F(MediaSafetyTest, TheUninstallConfirmationDefaultsToCancel) {
    // The last value, 1, is the place of the default button in the list of two. It chooses Cancel,
    // the second, so Enter does not delete anything.
    const updatewindow::UpdateAlertDialog dialog(UpdateAlert{UpdateAlert::Style::warning, L::t("uninstall.title"),
                                                             L::t("uninstall.detail"),
                                                             {L::t("uninstall.deleteAll"), L::t("uninstall.cancel")}, 1});
    EXPECT_FALSE(named<QPushButton>(&dialog, "alertButton0")->isDefault());
    EXPECT_TRUE(named<QPushButton>(&dialog, "alertButton1")->isDefault());
}

TEST_F(MediaSafetyTest, ScreenshotsOfTheDuplicateDialogWithoutResumeAndTheOverwriteQuestion) {
    for (AppLanguage language : {AppLanguage::ro, AppLanguage::en}) {
        LanguageStore::shared().setLang(language);
        const std::string name = language == AppLanguage::ro ? "ro" : "en";
        testsupport::TempDir tree;
        // The folder carries the name this job would make from the date, the project and the card,
        // so the start finds its place taken and asks. Its only file stands for an earlier copy
        // that must survive.
        writeFile(tree / "copy/2025-03-01_Nunta_A001/old.MOV", "old");
        JobWindow window;
        window.route({makeCard(tree / "A001")}, {tree / "copy"});
        window.name("Nunta", "A001");
        window.content().attemptStart();
        QMessageBox* dialog = window.duplicateDialog();
        ASSERT_NE(dialog, nullptr);
        // The default makes a new folder, the answer that leaves the old copy alone.
        EXPECT_EQ(dialog->defaultButton()->objectName(), QStringLiteral("duplicate.newFolder"));
        guitest::saveScreenshot(dialog, "safety", "duplicate-no-resume-" + name);
        // Choosing to overwrite does not yet overwrite: it leads to a second question, held by the
        // header bar. Only the start's decision has been waited for, so no copying is assumed.
        ASSERT_TRUE(answer(dialog, "duplicate.overwrite"));
        ASSERT_TRUE(window.decided());
        QMessageBox* again = window->headerBar().overwriteQuestion();
        ASSERT_NE(again, nullptr);
        guitest::saveScreenshot(again, "safety", "overwrite-question-" + name);
        ASSERT_TRUE(answer(again, "duplicate.cancel"));
        // After the second question is cancelled the old file still has its content, so nothing
        // was removed or written between the two questions.
        EXPECT_EQ(readFile(tree / "copy/2025-03-01_Nunta_A001/old.MOV"), "old");
    }
}

}  // namespace
