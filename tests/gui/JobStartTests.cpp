// Starting a job from the window with real jobs on small trees: which folder the start picks and
// when it asks, each answer of the duplicate-folder dialog and what it leaves on disk, the space
// alert on a small disk, alerts shown one at a time, two windows and one job folder, and the
// transfer and result stages drawn in light and dark.
#include "tests/gui/JobTestSupport.h"
#include "tests/support/TestMounts.h"

#include "Tallyport/core/Error.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/ui/Components.h"

#include <QMessageBox>

#include <cerrno>

namespace {

using namespace jobtest;
using guitest::named;
using testsupport::readFile;
using testsupport::writeFile;

// Fixture for the start tests. GoogleTest builds a new object for each test, so the temporary
// folder is never shared between tests. The table tests make a further folder per row, because
// folders left by one row would be matches for the next.
class JobStartTest : public ::testing::Test {
protected:
    void SetUp() override { resetStores(); }
    testsupport::TempDir dir;
};

// Each row plants files in two destinations and starts once. A row with a name in asksAbout must
// bring up the dialog, which is then cancelled. The other rows must run to the end without asking
// and leave the planted files of the first destination as they were.
TEST_F(JobStartTest, TheStartAsksOnlyWhenTheFolderItWouldWriteHoldsFiles) {
    const std::string today = folderNow("Nunta", "A001");
    struct Row {
        const char* what;
        std::string folderTemplate;
        // Relative paths written into the destinations before the start.
        std::vector<std::string> first;
        // Filled in a single row, the one where the two destinations hold different matches.
        std::vector<std::string> second;
        // The folder the dialog is about; empty when the job starts without asking.
        std::string asksAbout;
    };
    // The dates lead the names, so the greatest name is the latest one: 2025-04-02 in d2 wins over
    // 2025-03-01 in d1. The last two rows plant a name that begins with today's folder name and
    // sorts after it, a .zip file and the folder of card A0012. A search that settled for either
    // would miss the files in today's folder.
    const std::vector<Row> rows = {
        {"no match", "{data}_{proiect}_{card}", {"Other_Project/x.MOV"}, {}, ""},
        {"a match with files", "{data}_{proiect}_{card}", {"2025-03-01_Nunta_A001/x.MOV"}, {}, "2025-03-01_Nunta_A001"},
        {"a match holding only bookkeeping", "{data}_{proiect}_{card}",
         {"2025-03-01_Nunta_A001/offload_checkpoint.json", "2025-03-01_Nunta_A001/offload_report_1.csv"}, {}, ""},
        {"a timeless Transfer: no search, today's folder with files", "{data}",
         {folderNow("", "", "{data}") + "/x.MOV"}, {}, folderNow("", "", "{data}")},
        {"two destinations with different matches: the greatest over both", "{data}_{proiect}_{card}",
         {"2025-03-01_Nunta_A001/x.MOV"}, {"2025-04-02_Nunta_A001/y.MOV"}, "2025-04-02_Nunta_A001"},
        {"a matching file does not shadow today's folder with files", "{data}_{proiect}_{card}",
         {today + ".zip", today + "/x.MOV"}, {}, today},
        {"a longer card's empty match does not hide today's folder with files", "{data}_{proiect}_{card}",
         {folderNow("Nunta", "A0012") + "/offload_checkpoint.json", today + "/x.MOV"}, {}, today},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        testsupport::TempDir tree;
        const fs::path card = makeCard(tree / "A001");
        fs::create_directories(tree / "d1");
        fs::create_directories(tree / "d2");
        for (const auto& path : row.first) writeFile(tree / "d1" / path, "old");
        for (const auto& path : row.second) writeFile(tree / "d2" / path, "old");
        // The template lives in the shared settings, not in the window, so it is stored before the
        // window is built. It outlasts the row, which is why each row sets its own.
        platform::Settings::shared().setString(ui::storedOptions::folderTemplate, row.folderTemplate);
        JobWindow window;
        window.route({card}, {tree / "d1", tree / "d2"});
        window.name("Nunta", "A001");

        // The dialog, if there is one, is already up when this returns, so it is looked up without
        // waiting. A job that starts goes on after the return and needs waitForIdle.
        window.content().attemptStart();
        if (!row.asksAbout.empty()) {
            QMessageBox* dialog = window.duplicateDialog();
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->informativeText().toStdString(), row.asksAbout);
            EXPECT_TRUE(window.content().state().showDuplicateDialog);
            // While the question is open nothing may run. After the cancel the missing outcome
            // shows that no job ran at all.
            EXPECT_FALSE(window.runnerState().isRunning);
            EXPECT_TRUE(answer(dialog, "duplicate.cancel"));
            EXPECT_FALSE(window.content().state().showDuplicateDialog);
            EXPECT_FALSE(window.runnerState().lastOutcome.has_value());
            continue;
        }
        EXPECT_EQ(window.duplicateDialog(), nullptr);
        ASSERT_TRUE(window.waitForIdle());
        // The outcome is optional, and an empty one is not equal to success, so this also fails
        // when no job ran.
        EXPECT_EQ(window.runnerState().lastOutcome, TransferOutcome::success) << window.runnerState().statusText;
        // No override: the engine named the folder from the template, as of now.
        EXPECT_FALSE(window.content().state().lastStartFolderOverride.has_value());
        // Resume is the default of a start that asked nothing.
        EXPECT_TRUE(window.content().state().lastStartResume);
        const std::string folder = window.runnerState().lastFolderName;
        EXPECT_EQ(folder, folderNow("Nunta", "A001", row.folderTemplate));
        // One card file is read back from d1 and the other from d2, so two reads cover both files
        // and both destinations.
        EXPECT_EQ(readFile(tree / "d1" / folder / "C0001.MP4"), testsupport::patternBytes(40'000, 1));
        EXPECT_EQ(readFile(tree / "d2" / folder / "C0002.MP4"), testsupport::patternBytes(3'000, 2));
        for (const auto& path : row.first) EXPECT_EQ(readFile(tree / "d1" / path), "old") << path;
    }
}

// Each row puts the same old files into both destinations, gives one answer, and then compares the
// disk, the flags kept by the content and the folder reported by the runner.
TEST_F(JobStartTest, EachAnswerOfTheDialogStartsInItsFolderWithItsResumeFlag) {
    const std::string today = folderNow("Nunta", "A001");
    struct Row {
        const char* answer;
        // This is also the name the dialog must show.
        std::string occupied;  // the folder found, holding files in both destinations
        bool starts;
        std::string folder;  // where the job writes
        // Not compared in the cancel row, which leaves the loop before the flags are read.
        bool resume;
        bool oldFilesStay;
    };
    // The two newFolder rows differ in what is taken. With a folder of 2025 occupied, today's name
    // is free and is used as it is. With today's own folder occupied, the new one gets " (2)"
    // after the name.
    const std::vector<Row> rows = {
        {"duplicate.resume", "2025-03-01_Nunta_A001", true, "2025-03-01_Nunta_A001", true, true},
        {"duplicate.newFolder", "2025-03-01_Nunta_A001", true, today, true, true},
        {"duplicate.newFolder", today, true, today + " (2)", true, true},
        {"duplicate.overwrite", "2025-03-01_Nunta_A001", true, "2025-03-01_Nunta_A001", false, false},
        {"duplicate.cancel", "2025-03-01_Nunta_A001", false, "", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.answer) + " over " + row.occupied);
        testsupport::TempDir tree;
        const fs::path card = makeCard(tree / "A001");
        for (const char* destination : {"d1", "d2"}) {
            writeFile(tree / destination / row.occupied / "old.MOV", "old");
            // A dot file is planted too, so overwriting has to remove hidden entries as well as
            // visible ones.
            writeFile(tree / destination / row.occupied / ".hidden", "old");
        }
        JobWindow window;
        window.route({card}, {tree / "d1", tree / "d2"});
        window.name("Nunta", "A001");
        window.content().attemptStart();
        QMessageBox* dialog = window.duplicateDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->informativeText().toStdString(), row.occupied);
        EXPECT_EQ(dialog->text().toStdString(), L::t("duplicate.message"));
        // The four buttons, each named by its catalogue key, with their roles; Escape cancels.
        EXPECT_EQ(dialog->buttons().size(), 4);
        const std::vector<std::pair<const char*, QMessageBox::ButtonRole>> roles = {
            {"duplicate.resume", QMessageBox::AcceptRole},
            {"duplicate.newFolder", QMessageBox::AcceptRole},
            {"duplicate.overwrite", QMessageBox::DestructiveRole},
            {"duplicate.cancel", QMessageBox::RejectRole},
        };
        for (const auto& [key, role] : roles) {
            auto* button = dialog->findChild<QAbstractButton*>(QString::fromLatin1(key));
            ASSERT_NE(button, nullptr) << key;
            EXPECT_EQ(dialog->buttonRole(button), role) << key;
            EXPECT_EQ(button->text().toStdString(), L::t(key)) << key;
        }
        EXPECT_EQ(dialog->escapeButton()->objectName(), QStringLiteral("duplicate.cancel"));
        // Window modality blocks the window that asks and leaves other main windows usable.
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
        ASSERT_TRUE(answer(dialog, row.answer));
        EXPECT_FALSE(window.content().state().showDuplicateDialog);
        // After a cancel there is no job to wait for, and the wait must still succeed.
        ASSERT_TRUE(window.waitForIdle());

        for (const char* destination : {"d1", "d2"}) {
            SCOPED_TRACE(destination);
            const fs::path old = tree / destination / row.occupied;
            // The occupied folder exists after each answer. Overwriting removes its old files, but
            // the job then writes into a folder of the same name.
            EXPECT_TRUE(fs::is_directory(old));
            EXPECT_EQ(fs::exists(old / "old.MOV"), row.oldFilesStay);
            EXPECT_EQ(fs::exists(old / ".hidden"), row.oldFilesStay);
            if (!row.starts) {
                // After a cancel the destination lists the occupied folder alone, so no empty job
                // folder was made on the way.
                EXPECT_EQ(namesIn(tree / destination), std::vector<std::string>{row.occupied});
                continue;
            }
            EXPECT_EQ(readFile(tree / destination / row.folder / "C0001.MP4"),
                      testsupport::patternBytes(40'000, 1));
        }
        // Asked a second time because the continue above only moves on to the next destination.
        if (!row.starts) {
            EXPECT_FALSE(window.runnerState().lastOutcome.has_value());
            continue;
        }
        EXPECT_EQ(window.runnerState().lastOutcome, TransferOutcome::success) << window.runnerState().statusText;
        // Unlike a start that did not ask, an answered one carries its folder as an override, even
        // when the name equals the one the template would give.
        EXPECT_EQ(window.content().state().lastStartFolderOverride, row.folder);
        EXPECT_EQ(window.content().state().lastStartResume, row.resume);
        EXPECT_EQ(window.runnerState().lastFolderName, row.folder);
    }
}

// The card holds 600,000 bytes and the mount 262,144, so the space check must refuse. Continuing
// from the alert starts again without that check, and the answer given earlier to the duplicate
// dialog must survive into this second start.
TEST_F(JobStartTest, ASpaceRefusalContinuedAnywayKeepsTheResumeFlagAndTheFolder) {
    testsupport::TmpfsMount small(dir / "small", 256 * 1024);
    // Mounting needs rights that a test machine may not give, and then the test is skipped rather
    // than failed.
    SKIP_UNLESS_MOUNTED(small);
    const fs::path card = dir / "A001";
    writeFile(card / "C0001.MP4", testsupport::patternBytes(600'000, 5));
    // Written after the mount, since a mount hides whatever its folder held before.
    writeFile(dir / "small/2025-03-01_Nunta_A001/old.MOV", "old");
    JobWindow window;
    window.route({card}, {dir / "small"});
    window.name("Nunta", "A001");
    window.content().attemptStart();
    // The answer starts the job at once, so the refusal can be read on the next line without a
    // wait.
    ASSERT_TRUE(answer(window.duplicateDialog(), "duplicate.resume"));

    // Refused for space: the alert names the destination, and nothing ran.
    ASSERT_TRUE(window.runnerState().spaceShortfall.has_value());
    EXPECT_EQ(window.runnerState().startRefusal, StartRefusal::space);
    QMessageBox* alert = window.alert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->objectName(), QStringLiteral("spaceAlert"));
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_NE(alert->informativeText().indexOf(QStringLiteral("small")), -1);
    ASSERT_TRUE(answer(alert, "space.continueAnyway"));

    // The new start skipped the check and kept the dialog's answer.
    EXPECT_FALSE(window.runnerState().spaceShortfall.has_value());
    ASSERT_TRUE(window.waitForIdle());
    // Any outcome will do here: the file cannot fit, so success is not expected, but the job must
    // have run and ended.
    EXPECT_TRUE(window.runnerState().lastOutcome.has_value());
    EXPECT_NE(window.runnerState().startRefusal, StartRefusal::space);
    EXPECT_TRUE(window.content().state().lastStartResume);
    EXPECT_EQ(window.content().state().lastStartFolderOverride, "2025-03-01_Nunta_A001");
    EXPECT_EQ(window.runnerState().lastFolderName, "2025-03-01_Nunta_A001");
    EXPECT_EQ(window.alert(), nullptr);
}

// The first alert comes from a job whose writes fail, the second from a start refused while the
// first alert is still open. The second must queue behind it and appear once the first is
// answered.
TEST_F(JobStartTest, APermissionAlertAndASpaceAlertArrivingTogetherShowOneAtATime) {
    testsupport::TmpfsMount small(dir / "small", 256 * 1024);
    SKIP_UNLESS_MOUNTED(small);
    JobWindow window;
    // The first job's writes are refused by the system: the runner reports the path.
    FanOutIO refused = FanOutIO::system();
    // Only the write call is replaced. The rest of the copy still goes to the system, so the card
    // is really read before the write fails with EACCES.
    refused.write = [](int, std::span<const std::uint8_t>, const std::string& path) {
        throw posixError(EACCES, "Nu pot scrie " + path);
    };
    window.runner().setFanOutIO(refused);
    window.route({makeCard(dir / "A001")}, {dir / "copy"});
    fs::create_directories(dir / "copy");
    window.content().attemptStart();
    ASSERT_TRUE(window.waitForIdle());
    ASSERT_TRUE(window.runnerState().permissionErrorPath.has_value());
    QMessageBox* first = window.alert();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->objectName(), QStringLiteral("permissionAlert"));
    EXPECT_EQ(first->text().toStdString(), L::t("permission.title"));
    EXPECT_EQ(first->informativeText().toStdString(),
              formatText(L::t("permission.message"), {*window.runnerState().permissionErrorPath}));
    // There is nothing to choose in this alert, only a button to dismiss it.
    EXPECT_EQ(first->buttons().size(), 1);

    // A start refused for space while it is up: its alert waits.
    window.runner().setFanOutIO(FanOutIO::system());
    // 600,000 bytes against the 262,144 of the mount.
    writeFile(dir / "B001/C0001.MP4", testsupport::patternBytes(600'000, 6));
    window.route({dir / "B001"}, {dir / "small"});
    window.name("Other", "B001");
    window.content().attemptStart();
    ASSERT_TRUE(window.runnerState().spaceShortfall.has_value());
    // The refusal is already recorded in the runner's state, but the alert on show is still the
    // first one and one more waits.
    EXPECT_EQ(window.alert(), first);
    EXPECT_EQ(window->alerts().waiting(), 1u);

    ASSERT_TRUE(answer(first, "completion.ok"));
    // Answering clears the state behind the alert as well as the alert itself.
    EXPECT_FALSE(window.runnerState().permissionErrorPath.has_value());
    QMessageBox* second = window.alert();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->objectName(), QStringLiteral("spaceAlert"));
    ASSERT_TRUE(answer(second, "space.cancel"));
    EXPECT_FALSE(window.runnerState().spaceShortfall.has_value());
    EXPECT_EQ(window.alert(), nullptr);
    EXPECT_FALSE(window.runnerState().isRunning);
    // Neither the refused start nor its cancelled alert may leave a job folder on the small disk.
    EXPECT_FALSE(fs::exists(dir / "small" / window.content().previewFolderName()));
}

// The first window's job is held in a read, so it is certain to be running when the second window
// tries the same job folder.
TEST_F(JobStartTest, ASecondWindowCannotWriteTheJobFolderAnotherWindowIsWriting) {
    // With the project name alone as template, both windows arrive at the folder "Nunta", although
    // their cards are A001 and B001.
    platform::Settings::shared().setString(ui::storedOptions::folderTemplate, "{proiect}");
    fs::create_directories(dir / "copy");
    JobWindow first;
    JobWindow second;
    guitest::ReadHold hold;
    first.runner().setFanOutIO(hold.io());
    first.route({makeCard(dir / "one/A001", 1)}, {dir / "copy"});
    first.name("Nunta", "A001");
    first.content().attemptStart();
    ASSERT_TRUE(first.runnerState().isRunning) << first.runnerState().statusText;
    // Wait until the job is inside the held read; from here on it cannot finish before the
    // release.
    ASSERT_TRUE(guitest::waitUntil([&] { return hold.reached(); }));

    second.route({makeCard(dir / "two/B001", 7)}, {dir / "copy"});
    second.name("Nunta", "B001");
    second.content().attemptStart();
    // The folder may already show the first job's card folder: then the dialog asks, and
    // resuming into it is refused all the same.
    if (QMessageBox* dialog = second.duplicateDialog()) {
        ASSERT_TRUE(answer(dialog, "duplicate.resume"));
    }
    EXPECT_FALSE(second.runnerState().isRunning);
    // The refusal must be about the folder in use, not about space or another check.
    EXPECT_EQ(second.runnerState().startRefusal, StartRefusal::jobFolderInUse);
    EXPECT_EQ(named<ui::TPText>(second.get(), "footerStatus")->text().toStdString(), L::t("preflight.blockedStatus"));
    EXPECT_FALSE(fs::exists(dir / "copy/Nunta/B001"));

    // The release has to come before the wait, or the first job would never become idle.
    hold.release();
    ASSERT_TRUE(first.waitForIdle());
    EXPECT_EQ(first.runnerState().lastOutcome, TransferOutcome::success);
    // Looked at again after the first job has ended: a refused start is dropped, not kept to run
    // later.
    EXPECT_FALSE(fs::exists(dir / "copy/Nunta/B001"));
}

// Each theme gets a window and a job of its own. Holding the read keeps the transfer stage still
// for its picture, and the release lets the job reach the result stage.
TEST_F(JobStartTest, ScreenshotsOfARealJobsTransferAndResultStagesInLightAndDark) {
    fs::create_directories(dir / "copy");
    for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
        const std::string variant = theme == AppTheme::light ? "light" : "dark";
        // The theme is forced before the window is built and stays forced until the end of the
        // pass.
        guitest::ForcedTheme forced(theme);
        JobWindow window;
        guitest::ReadHold hold;
        window.runner().setFanOutIO(hold.io());
        window.route({makeCard(dir / variant / "A001")}, {dir / "copy"});
        // The variant is part of the project name because both passes write to the same
        // destination. Without it the dark pass would find the light pass's folder with files and
        // would ask instead of starting.
        window.name("Nunta " + variant, "A001");
        window.content().attemptStart();
        ASSERT_TRUE(guitest::waitUntil([&] { return hold.reached(); }));
        // Pending events are handled and the window refreshed, so that the picture shows the
        // transfer as it stands.
        guitest::settle();
        window->refresh();
        EXPECT_TRUE(named(window.get(), "cancelButton")->isVisible());
        guitest::saveScreenshot(window.get(), "job", "job-transfer-" + variant);
        hold.release();
        ASSERT_TRUE(window.waitForIdle());
        EXPECT_EQ(window.content().stage(), RouteStage::result);
        EXPECT_TRUE(named(window.get(), "newTransferButton")->isVisible());
        guitest::saveScreenshot(window.get(), "job", "job-result-" + variant);
    }
}

}  // namespace
