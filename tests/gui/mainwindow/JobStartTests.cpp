// Starting a job from the window with real jobs on small trees: which folder the start picks and
// when it asks, each answer of the duplicate-folder dialog and what it leaves on disk, the space
// alert on a small disk, alerts shown one at a time, two windows and one job folder, and the
// transfer and result stages drawn in light and dark.
#include "tests/gui/mainwindow/JobTestSupport.h"
#include "tests/support/TestMounts.h"

#include "Tallyport/core/ByteCountText.h"
#include "Tallyport/core/Error.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/mainwindow/IncidentColumn.h"
#include "Tallyport/ui/Components.h"

#include <QMessageBox>

#include <cerrno>

namespace {

using namespace jobtest;
using guitest::named;
using testsupport::readFile;
using testsupport::writeFile;

// Each test starts from the reset that resetStores makes and from its own temporary folder. There
// is no TearDown here, so an option a test sets stays in the shared store until a later reset or
// write replaces it.
class JobStartTest : public ::testing::Test {
protected:
    void SetUp() override { resetStores(); }
    testsupport::TempDir dir;
};

// Each row plants folders, starts once and follows one of two paths: a row that names a folder in
// asksAbout expects the dialog and cancels it, while a row with an empty one expects a finished
// job.
TEST_F(JobStartTest, TheStartAsksOnlyWhenTheFolderItWouldWriteHoldsFiles) {
    // Expanded once, so the folder planted on disk and the name expected in the dialog are the
    // same text. The rows that use it depend on the window expanding the template to that text
    // too.
    const std::string today = folderNow("Nunta", "A001");
    struct Row {
        const char* what;
        std::string folderTemplate;
        // Relative paths written into the destinations before the start.
        std::vector<std::string> first;
        std::vector<std::string> second;
        // The folder the dialog is about; empty when the job starts without asking.
        std::string asksAbout;
    };
    // The fifth row shows that one folder is chosen for both destinations: d1 holds
    // 2025-03-01_Nunta_A001, d2 holds 2025-04-02_Nunta_A001, and the dialog names the second. With
    // the date first and written year, month, day, the greater name is also the later day.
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
        // A new tree for each row, since folders left by an earlier row would be found by the
        // search and change what this row is asked.
        testsupport::TempDir tree;
        const fs::path card = makeCard(tree / "A001");
        fs::create_directories(tree / "d1");
        fs::create_directories(tree / "d2");
        for (const auto& path : row.first) writeFile(tree / "d1" / path, "old");
        for (const auto& path : row.second) writeFile(tree / "d2" / path, "old");
        // Written before the window is built. The value stays in the shared settings after the row
        // ends, so every row sets its own template, even those that use the usual one.
        platform::Settings::shared().setString(storedOptions::folderTemplate, row.folderTemplate);
        JobWindow window;
        window.route({card}, {tree / "d1", tree / "d2"});
        window.name("Nunta", "A001");

        // The start is prepared in the background, so nothing can be read right after this call.
        // Both duplicateDialog() and waitForIdle() first wait until isPreparingStart() turns
        // false.
        window.content().attemptStart();
        if (!row.asksAbout.empty()) {
            QMessageBox* dialog = window.duplicateDialog();
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->informativeText().toStdString(), row.asksAbout);
            EXPECT_TRUE(window.content().state().showDuplicateDialog);
            EXPECT_FALSE(window.runnerState().isRunning);
            EXPECT_TRUE(answer(dialog, "duplicate.cancel"));
            EXPECT_FALSE(window.content().state().showDuplicateDialog);
            // An outcome would mean that a job had run after all. The window is new in this row,
            // so cancelling has to leave it with none.
            EXPECT_FALSE(window.runnerState().lastOutcome.has_value());
            continue;
        }
        // A null here means that the search ended without a question, not that the question is
        // still to come, because duplicateDialog() waits for the decision before it looks.
        EXPECT_EQ(window.duplicateDialog(), nullptr);
        ASSERT_TRUE(window.waitForIdle());
        EXPECT_EQ(window.runnerState().lastOutcome, TransferOutcome::success) << window.runnerState().statusText;
        // No override: the engine named the folder from the template, as of now.
        EXPECT_FALSE(window.content().state().lastStartFolderOverride.has_value());
        EXPECT_TRUE(window.content().state().lastStartResume);
        const std::string folder = window.runnerState().lastFolderName;
        EXPECT_EQ(folder, folderNow("Nunta", "A001", row.folderTemplate));
        // makeCard was called with its default seed 1, so the first clip is 40'000 bytes of
        // pattern 1 and the second 3'000 bytes of pattern 2. Reading a different clip from each
        // destination checks both clips and both copies with two comparisons.
        EXPECT_EQ(readFile(tree / "d1" / folder / "C0001.MP4"), testsupport::patternBytes(40'000, 1));
        EXPECT_EQ(readFile(tree / "d2" / folder / "C0002.MP4"), testsupport::patternBytes(3'000, 2));
        // The planted files must come through a start that did not ask, including the bookkeeping
        // files of the third row, which sit in a folder the search passed over.
        for (const auto& path : row.first) EXPECT_EQ(readFile(tree / "d1" / path), "old") << path;
    }
}

// Every row builds an occupied folder, opens the dialog, gives one or two answers and then
// compares the disk and the recorded start with the row. The resume flag is false only where the
// overwrite is confirmed.
TEST_F(JobStartTest, EachAnswerOfTheDialogStartsInItsFolderWithItsResumeFlag) {
    const std::string today = folderNow("Nunta", "A001");
    struct Row {
        const char* what;
        std::vector<const char*> answers;  // the dialog's answer, then the overwrite question's
        std::string occupied;              // the folder found, holding files in both destinations
        bool ownJob;                       // it holds this card's earlier job, checkpoint and all
        // False when the answers end without a job. The folder is then empty, and the checks that
        // need a written folder are skipped.
        bool starts;
        std::string folder;  // where the job writes
        bool resume;
        bool oldFilesStay;
    };
    // The third row takes today's own name, so the new folder cannot use it and becomes today's
    // name followed by " (2)". In the second row the occupied folder carries another date, so
    // today's plain name is still free.
    const std::vector<Row> rows = {
        {"resume into this card's own folder", {"duplicate.resume"}, "2025-03-01_Nunta_A001", true, true,
         "2025-03-01_Nunta_A001", true, true},
        {"new folder beside another day's", {"duplicate.newFolder"}, "2025-03-01_Nunta_A001", false, true, today, true,
         true},
        {"new folder beside today's", {"duplicate.newFolder"}, today, false, true, today + " (2)", true, true},
        {"overwrite, confirmed", {"duplicate.overwrite", "duplicate.overwriteConfirm.delete"}, "2025-03-01_Nunta_A001",
         false, true, "2025-03-01_Nunta_A001", false, false},
        {"overwrite, then cancelled", {"duplicate.overwrite", "duplicate.cancel"}, "2025-03-01_Nunta_A001", false,
         false, "", true, true},
        {"cancel", {"duplicate.cancel"}, "2025-03-01_Nunta_A001", false, false, "", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        testsupport::TempDir tree;
        const fs::path card = makeCard(tree / "A001");
        fs::create_directories(tree / "d1");
        fs::create_directories(tree / "d2");
        JobWindow window;
        window.route({card}, {tree / "d1", tree / "d2"});
        window.name("Nunta", "A001");
        // The earlier job is really run, into the occupied folder through the override, so its
        // checkpoint is the engine's own and not one made up by the test. startTransfer is called
        // directly and no dialog is involved.
        if (row.ownJob) {
            window.content().startTransfer(true, row.occupied, false);
            ASSERT_TRUE(window.waitForIdle());
            ASSERT_EQ(window.runnerState().lastOutcome, TransferOutcome::success);
        }
        // Written after the earlier job, so that job runs into a folder without foreign files. Two
        // files in each of two destinations make the 4 that the overwrite question has to report,
        // hidden ones included.
        for (const char* destination : {"d1", "d2"}) {
            writeFile(tree / destination / row.occupied / "old.MOV", "old");
            writeFile(tree / destination / row.occupied / ".hidden", "old");
        }
        window.content().attemptStart();
        QMessageBox* dialog = window.duplicateDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->informativeText().toStdString(), row.occupied);
        EXPECT_EQ(dialog->text().toStdString(), L::t("duplicate.message"));
        // Resuming is offered only into this card's own job; the default loses nothing.
        std::vector<std::pair<const char*, QMessageBox::ButtonRole>> roles = {
            {"duplicate.newFolder", QMessageBox::AcceptRole},
            {"duplicate.overwrite", QMessageBox::DestructiveRole},
            {"duplicate.cancel", QMessageBox::RejectRole},
        };
        // Inserted at the front because the first entry is also the expected default button:
        // resume for this card's own job, new folder for the others.
        if (row.ownJob) roles.insert(roles.begin(), {"duplicate.resume", QMessageBox::AcceptRole});
        // The loop below finds only the buttons it knows by name. The count is what catches an
        // extra one.
        EXPECT_EQ(dialog->buttons().size(), qsizetype(roles.size()));
        EXPECT_EQ(dialog->findChild<QAbstractButton*>(QStringLiteral("duplicate.resume")) != nullptr, row.ownJob);
        for (const auto& [key, role] : roles) {
            auto* button = dialog->findChild<QAbstractButton*>(QString::fromLatin1(key));
            ASSERT_NE(button, nullptr) << key;
            EXPECT_EQ(dialog->buttonRole(button), role) << key;
            EXPECT_EQ(button->text().toStdString(), L::t(key)) << key;
        }
        EXPECT_EQ(dialog->defaultButton()->objectName().toStdString(), roles.front().first);
        EXPECT_EQ(dialog->escapeButton()->objectName(), QStringLiteral("duplicate.cancel"));
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
        ASSERT_TRUE(answer(dialog, row.answers.front()));
        EXPECT_FALSE(window.content().state().showDuplicateDialog);
        if (row.answers.size() > 1) {
            // Deleting asks once more, naming the folder and how many files go; Cancel is the default.
            ASSERT_TRUE(window.decided());
            QMessageBox* again = window->headerBar().overwriteQuestion();
            ASSERT_NE(again, nullptr);
            EXPECT_EQ(again->defaultButton()->objectName(), QStringLiteral("duplicate.cancel"));
            EXPECT_EQ(again->escapeButton()->objectName(), QStringLiteral("duplicate.cancel"));
            // The count is the sum over both destinations: old.MOV and .hidden in d1 and again in
            // d2 give 4. The row that reaches this question has no earlier job, so no copied clips
            // add to it.
            EXPECT_EQ(again->informativeText().toStdString(),
                      formatText(L::t("duplicate.overwriteConfirm.message"), {row.occupied, "4"}));
            EXPECT_FALSE(window.runnerState().isRunning);
            // The first answer alone must delete nothing. The files may go only after the second
            // question is confirmed.
            EXPECT_TRUE(fs::exists(tree / "d1" / row.occupied / "old.MOV"));
            ASSERT_TRUE(answer(again, row.answers[1]));
        }
        // Also right for the rows that start nothing: it returns once no start is being prepared
        // and no job is running.
        ASSERT_TRUE(window.waitForIdle());

        for (const char* destination : {"d1", "d2"}) {
            SCOPED_TRACE(destination);
            const fs::path old = tree / destination / row.occupied;
            EXPECT_TRUE(fs::is_directory(old));
            // After a confirmed overwrite the folder exists again with the new copies, but both
            // old files are gone. In the other rows they must still be there, even when the job
            // wrote into the same folder.
            EXPECT_EQ(fs::exists(old / "old.MOV"), row.oldFilesStay);
            EXPECT_EQ(fs::exists(old / ".hidden"), row.oldFilesStay);
            if (!row.starts) {
                // Listing the whole destination shows that a cancelled start made no new folder
                // beside the occupied one.
                EXPECT_EQ(namesIn(tree / destination), std::vector<std::string>{row.occupied});
                continue;
            }
            EXPECT_EQ(readFile(tree / destination / row.folder / "C0001.MP4"),
                      testsupport::patternBytes(40'000, 1));
        }
        if (!row.starts) {
            // An outcome is tolerated only in a row with an earlier job, which would have left one
            // in the same window. The two rows that get here have none, so for them any outcome
            // fails.
            EXPECT_FALSE(window.runnerState().lastOutcome.has_value() && !row.ownJob);
            continue;
        }
        EXPECT_EQ(window.runnerState().lastOutcome, TransferOutcome::success) << window.runnerState().statusText;
        // The override is an optional, so this fails when it is empty as well as when it names
        // another folder. After a question the chosen folder is passed on explicitly, unlike a
        // start that did not ask, which leaves the override empty.
        EXPECT_EQ(window.content().state().lastStartFolderOverride, row.folder);
        EXPECT_EQ(window.content().state().lastStartResume, row.resume);
        EXPECT_EQ(window.runnerState().lastFolderName, row.folder);
    }
}

TEST_F(JobStartTest, ASpaceRefusalContinuedAnywayKeepsTheResumeFlagAndTheFolder) {
    // The mount holds 262'144 bytes and the clip below has 600'000, so the job cannot fit. The
    // card itself lies in the temporary folder outside the mount.
    testsupport::TmpfsMount small(dir / "small", 256 * 1024);
    SKIP_UNLESS_MOUNTED(small);
    const fs::path card = dir / "A001";
    writeFile(card / "C0001.MP4", testsupport::patternBytes(600'000, 5));
    const std::string today = folderNow("Nunta", "A001");
    // An earlier folder makes the start ask first. The refusal for space then comes after an
    // answer, and that answer is what the second start has to keep.
    writeFile(dir / "small/2025-03-01_Nunta_A001/old.MOV", "old");
    JobWindow window;
    window.route({card}, {dir / "small"});
    window.name("Nunta", "A001");
    window.content().attemptStart();
    ASSERT_TRUE(answer(window.duplicateDialog(), "duplicate.newFolder"));
    // Answering the dialog begins a new preparation, which is where the space is checked, so the
    // result must be waited for again.
    ASSERT_TRUE(window.decided());

    // Refused for space: the alert names the destination, and nothing ran.
    ASSERT_TRUE(window.runnerState().spaceShortfall.has_value());
    EXPECT_EQ(window.runnerState().startRefusal, StartRefusal::space);
    QMessageBox* alert = window.alert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->objectName(), QStringLiteral("spaceAlert"));
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_NE(alert->informativeText().indexOf(QStringLiteral("small")), -1);
    // It says the margin kept free besides the need, so a need below the free space still reads true.
    const SpaceShortfall& shortfall = *window.runnerState().spaceShortfall;
    EXPECT_EQ(alert->informativeText().toStdString(),
              formatText(L::t("space.message"), {"small", byteCountText(shortfall.needed), byteCountText(shortfall.free),
                                                 byteCountText(shortfall.margin)}));
    // This is 100 * 1024 * 1024 bytes, more than the whole small disk, so the margin alone is
    // enough to refuse the start.
    EXPECT_EQ(shortfall.margin, 104'857'600);
    // Copying onto a disk that will fill up is never what Return does.
    EXPECT_EQ(alert->defaultButton()->objectName(), QStringLiteral("space.cancel"));
    EXPECT_EQ(alert->escapeButton()->objectName(), QStringLiteral("space.cancel"));
    ASSERT_TRUE(answer(alert, "space.continueAnyway"));

    // The new start skipped the check and kept the dialog's answer.
    EXPECT_FALSE(window.runnerState().spaceShortfall.has_value());
    ASSERT_TRUE(window.waitForIdle());
    // Only the presence of an outcome is checked, not success: 600'000 bytes still do not fit on a
    // disk of 262'144.
    EXPECT_TRUE(window.runnerState().lastOutcome.has_value());
    EXPECT_NE(window.runnerState().startRefusal, StartRefusal::space);
    EXPECT_TRUE(window.content().state().lastStartResume);
    EXPECT_EQ(window.content().state().lastStartFolderOverride, today);
    EXPECT_EQ(window.runnerState().lastFolderName, today);
    EXPECT_EQ(window.alert(), nullptr);
}

TEST_F(JobStartTest, APermissionAlertAndASpaceAlertArrivingTogetherShowOneAtATime) {
    testsupport::TmpfsMount small(dir / "small", 256 * 1024);
    SKIP_UNLESS_MOUNTED(small);
    JobWindow window;
    // The first job's writes are refused by the system: the runner reports the path.
    FanOutIO refused = FanOutIO::system();
    // Only the write is replaced and the other operations stay the system's, so the job gets as
    // far as its first write and fails there with EACCES. The error carries the path that the
    // runner reports.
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
    EXPECT_EQ(first->buttons().size(), 1);

    // A start refused for space while it is up: its alert waits.
    window.runner().setFanOutIO(FanOutIO::system());
    // 600'000 bytes against a disk of 262'144, so this start is refused for space even though
    // writing works again.
    writeFile(dir / "B001/C0001.MP4", testsupport::patternBytes(600'000, 6));
    window.route({dir / "B001"}, {dir / "small"});
    window.name("Other", "B001");
    window.content().attemptStart();
    ASSERT_TRUE(window.decided());
    ASSERT_TRUE(window.runnerState().spaceShortfall.has_value());
    // The same pointer proves that the first alert was neither closed nor replaced. The waiting
    // count of 1 below covers the space alert alone, not the one on screen.
    EXPECT_EQ(window.alert(), first);
    EXPECT_EQ(window->alerts().waiting(), 1u);

    ASSERT_TRUE(answer(first, "completion.ok"));
    // Answering an alert also clears the state behind it, and only then does the queue show the
    // next one. The space alert is checked in the same way below.
    EXPECT_FALSE(window.runnerState().permissionErrorPath.has_value());
    QMessageBox* second = window.alert();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->objectName(), QStringLiteral("spaceAlert"));
    ASSERT_TRUE(answer(second, "space.cancel"));
    EXPECT_FALSE(window.runnerState().spaceShortfall.has_value());
    EXPECT_EQ(window.alert(), nullptr);
    EXPECT_FALSE(window.runnerState().isRunning);
    EXPECT_FALSE(fs::exists(dir / "small" / window.content().previewFolderName()));
}

// An empty project and card are named in the interface language, alike in the header's preview,
// the folder the job makes and the search for an earlier one.
TEST_F(JobStartTest, AnEmptyProjectAndCardAreNamedInTheInterfaceLanguage) {
    const struct {
        AppLanguage language;
        const char* timeless;
    } languages[] = {
        {AppLanguage::ro, "Proiect_Card"}, {AppLanguage::en, "Project_Card"}, {AppLanguage::es, "Proyecto_Tarjeta"}};
    // The template is left at its default, so the date comes first and the two names follow it.
    // Comparing only the ending, such as "_Project_Card", keeps the date out of the check.
    for (const auto& each : languages) {
        SCOPED_TRACE(each.timeless);
        LanguageStore::shared().setLang(each.language);
        testsupport::TempDir tree;
        const fs::path card = makeCard(tree / "A001");
        fs::create_directories(tree / "copy");
        JobWindow window;
        window.route({card}, {tree / "copy"});
        window.name("", "");
        // The preview depends on the search for earlier folders, which runs off the window's
        // thread. Read sooner, it could come from before that answer.
        window.awaitChecks();
        const std::string preview = window.content().previewFolderName();
        EXPECT_TRUE(preview.ends_with(std::string("_") + each.timeless)) << preview;
        window.content().attemptStart();
        ASSERT_TRUE(window.waitForIdle());
        EXPECT_EQ(window.runnerState().lastOutcome, TransferOutcome::success) << window.runnerState().statusText;
        const std::string folder = window.runnerState().lastFolderName;
        EXPECT_TRUE(folder.ends_with(std::string("_") + each.timeless)) << folder;
        EXPECT_TRUE(fs::exists(tree / "copy" / folder / "C0001.MP4"));
        // The next start finds that folder as this job's and asks about it.
        window.content().update([](WindowState& state) { state.showResult = false; });
        window.content().attemptStart();
        QMessageBox* dialog = window.duplicateDialog();
        ASSERT_NE(dialog, nullptr);
        // The whole name is compared here, date included: the search has to find exactly the
        // folder that the job above made with the translated names.
        EXPECT_EQ(dialog->informativeText().toStdString(), folder);
        EXPECT_TRUE(answer(dialog, "duplicate.cancel"));
    }
}

TEST_F(JobStartTest, ASecondWindowCannotWriteTheJobFolderAnotherWindowIsWriting) {
    // With neither date nor card in the template, both windows arrive at the folder "Nunta",
    // although their cards are A001 and B001.
    platform::Settings::shared().setString(storedOptions::folderTemplate, "{proiect}");
    fs::create_directories(dir / "copy");
    JobWindow first;
    JobWindow second;
    guitest::ReadHold hold;
    // The hold stops the first job in a read until release(), so the folder stays in use for as
    // long as the second window tries to take it.
    first.runner().setFanOutIO(hold.io());
    first.route({makeCard(dir / "one/A001", 1)}, {dir / "copy"});
    first.name("Nunta", "A001");
    // An earlier file in the folder: a second start finds it occupied and asks.
    writeFile(dir / "copy/Nunta/earlier.MOV", "earlier");
    // Started directly, because attemptStart() would stop to ask about earlier.MOV.
    first.content().startTransfer(true, std::nullopt, false);
    ASSERT_TRUE(first.decided());
    ASSERT_TRUE(first.runnerState().isRunning) << first.runnerState().statusText;
    ASSERT_TRUE(guitest::waitUntil([&] { return hold.reached(); }));

    // Seed 7 gives this card other bytes than the first one, under the same two file names.
    second.route({makeCard(dir / "two/B001", 7)}, {dir / "copy"});
    second.name("Nunta", "B001");
    // The folder holds the first job's copies already: the dialog asks, offers no resume into
    // another card's folder, and an overwrite confirmed twice still empties nothing in use.
    second.content().attemptStart();
    QMessageBox* dialog = second.duplicateDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QAbstractButton*>(QStringLiteral("duplicate.resume")), nullptr);
    ASSERT_TRUE(answer(dialog, "duplicate.overwrite"));
    ASSERT_TRUE(second.decided());
    ASSERT_TRUE(answer(second->headerBar().overwriteQuestion(), "duplicate.overwriteConfirm.delete"));
    ASSERT_TRUE(second.decided());
    EXPECT_FALSE(second.runnerState().isRunning);
    EXPECT_FALSE(fs::exists(dir / "copy/Nunta/B001"));
    // The file that was there before either job shows that the confirmed overwrite was refused
    // before anything was deleted.
    EXPECT_EQ(readFile(dir / "copy/Nunta/earlier.MOV"), "earlier");
    // The refusal is in the incident column, in the interface language, not only in the log.
    const IncidentColumnModel column = second.content().incidentColumn();
    ASSERT_FALSE(column.incidents.empty());
    EXPECT_EQ(column.incidents.front().id, "refused");
    EXPECT_EQ(column.incidents.front().causeKey, "incident.refused.jobFolderInUse");
    EXPECT_EQ(column.status, RouteStatus::failure);
    // So does a start the engine refuses by itself: a resume straight into the held folder.
    second.content().startTransfer(true, std::string("Nunta"), false);
    // The direct call passes no dialog, so this refusal comes from the start itself. It is waited
    // for because it too is decided in the background.
    ASSERT_TRUE(second.decided());
    EXPECT_EQ(second.runnerState().startRefusal, StartRefusal::jobFolderInUse);
    guitest::settle();
    EXPECT_EQ(
        named<ui::TPText>(second.get(), "footerStatus")->text().toStdString(),
        L::t("incident.refused.title") + " \u2014 " + formatText(L::t("incident.refused.jobFolderInUse"), {"Nunta"}));
    EXPECT_EQ(second.content().incidentColumn().incidents.front().id, "refused");
    EXPECT_FALSE(fs::exists(dir / "copy/Nunta/B001"));

    hold.release();
    // The first job must end as if the second window had not tried: once released it finishes with
    // success.
    ASSERT_TRUE(first.waitForIdle());
    EXPECT_EQ(first.runnerState().lastOutcome, TransferOutcome::success);
    EXPECT_FALSE(fs::exists(dir / "copy/Nunta/B001"));
}

TEST_F(JobStartTest, ScreenshotsOfARealJobsTransferAndResultStagesInLightAndDark) {
    fs::create_directories(dir / "copy");
    for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
        const std::string variant = theme == AppTheme::light ? "light" : "dark";
        // Declared before the window, so the theme is in force when the window is built and is
        // released only after the window is gone.
        guitest::ForcedTheme forced(theme);
        JobWindow window;
        guitest::ReadHold hold;
        window.runner().setFanOutIO(hold.io());
        window.route({makeCard(dir / variant / "A001")}, {dir / "copy"});
        // Both rounds copy into the same destination. The variant in the project name keeps their
        // job folders apart, so the dark round does not find the light round's folder and stop at
        // the dialog, where the hold would not be reached.
        window.name("Nunta " + variant, "A001");
        window.content().attemptStart();
        // The job now stands still in a read, which keeps the window in its transfer stage while
        // the screenshot is taken.
        ASSERT_TRUE(guitest::waitUntil([&] { return hold.reached(); }));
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
