// The copy history sheet over a real history file: its rows newest first, the folder buttons (the
// workspace replaced by a recorder), deleting, clearing after a confirmation, following the store
// while open, and how it is dismissed.
#include "Tallyport/shell/HistoryView.h"

#include "Tallyport/core/Outcomes.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/ui/Accessibility.h"
#include "Tallyport/ui/Components.h"
#include "platform/Workspace.h"
#include "platform/Process.h"
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSpacerItem>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tallyport;
using shell::HistoryView;

// Asked on a thread of the request's own: `folders` is read once the desktop has answered.
class RecordingWorkspace : public platform::Workspace {
public:
    std::vector<std::string> folders;
    bool openURL(const std::string&) override { return false; }
    bool openPath(const fs::path&) override { return false; }
    // Only this call records and reports success. The other requests return false and leave no
    // trace, so a button that took another route would be missing from the folders a test expects.
    bool openFolder(const fs::path& folder) override {
        folders.push_back(folder.string());
        return true;
    }
    bool revealFile(const fs::path&) override { return false; }
};

// Everything but the date, the folder and the failed count is fixed, so two calls with the same
// arguments give equal entries. The deletion test relies on that, both for its duplicates and for
// the entry it expects to remain.
HistoryEntry job(std::string date, std::string folder, std::int64_t failed = 0) {
    HistoryEntry e;
    e.dateText = std::move(date);
    e.folderName = std::move(folder);
    e.sourcesSummary = "A001";
    e.destSummary = "RAID, Shuttle";
    e.okCount = 12;
    e.skipCount = 1;
    e.failCount = failed;
    return e;
}

class HistorySheet : public ::testing::Test {
protected:
    void SetUp() override {
        LanguageStore::shared().setLang(AppLanguage::ro);
        window_.resize(800, 600);
        window_.show();
    }
    // The sheet is destroyed and its pending events are run while the store and the window still
    // exist, and only then is the shared language put back.
    void TearDown() override {
        sheet_.reset();
        guitest::settle();
        LanguageStore::shared().setLang(AppLanguage::ro);
    }

    // Opens a new sheet on the same store. The new one is built before the assignment destroys the
    // old one, so widget pointers taken from an earlier sheet are no longer valid after this call.
    HistoryView* open() {
        sheet_ = std::make_unique<HistoryView>(store_, workspace_, &window_);
        sheet_->open();
        guitest::settle();
        return sheet_.get();
    }
    // Looks the rows up afresh at each call, since the sheet changes them as the store changes.
    // The tests take their order to be the order shown, newest first.
    std::vector<QWidget*> rows() const {
        std::vector<QWidget*> found;
        for (QWidget* each : sheet_->findChildren<QWidget*>(QStringLiteral("historyRow"))) found.push_back(each);
        return found;
    }
    // A text without the isolates the names sit in (looked at by a test of their own).
    static std::string plain(QString text) {
        text.remove(QChar(0x2068));
        text.remove(QChar(0x2069));
        return text.toStdString();
    }
    // A missing text gives "(none)", which sets it apart from a text that is there but empty. The
    // verdict test uses this for entries without an outcome.
    static std::string textOf(QWidget* row, const char* name) {
        auto* text = row->findChild<ui::TPText*>(QString::fromLatin1(name));
        return text ? plain(text->text()) : "(none)";
    }
    std::vector<std::string> folderNames() const {
        std::vector<std::string> names;
        for (QWidget* row : rows()) names.push_back(textOf(row, "folderName"));
        return names;
    }
    QPushButton* clearAll() const { return guitest::named<QPushButton>(sheet_.get(), "clearAll"); }
    // Null while no confirmation is open, which is how the tests see that it has gone.
    QMessageBox* confirmation() const { return sheet_->findChild<QMessageBox*>(QStringLiteral("clearAllConfirm")); }

    // The order of these members matters: each is built from those above it, and they are
    // destroyed from the bottom up, so the sheet goes before the window and the store, and the
    // directory last.
    testsupport::TempDir dir_;
    fs::path file_ = dir_.path() / "history.json";
    HistoryStore store_{file_};
    std::shared_ptr<RecordingWorkspace> workspace_ = std::make_shared<RecordingWorkspace>();
    QWidget window_;
    std::unique_ptr<HistoryView> sheet_;
};

TEST_F(HistorySheet, RowsAreNewestFirstWithTheirTextsCountsAndFolderButtons) {
    // Added first, so it has to come out as the second row. It is also the only one of the two
    // that keeps its folders.
    HistoryEntry older = job("01.03.2026 09:10", "Zi1_A001", 0);
    older.sourcePaths = {"/media/A001/"};
    older.destinationPaths = {"/mnt/RAID/Proiect", "/mnt/Shuttle/Proiect2"};
    older.destinationTargetPaths = {"/mnt/RAID/Proiect/Zi1_A001", "/mnt/Shuttle/Proiect2/Zi1_A001"};
    store_.add(older);
    store_.add(job("01.03.2026 11:45", "<b>Zi1</b>_B002", 1));
    open();

    EXPECT_EQ(sheet_->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet_->size(), QSize(480, 480));
    EXPECT_EQ(sheet_->windowTitle(), QString::fromStdString(L::t("history.title")));
    EXPECT_EQ(folderNames(), (std::vector<std::string>{"<b>Zi1</b>_B002", "Zi1_A001"}));
    EXPECT_TRUE(clearAll()->isVisible());

    QWidget* newest = rows()[0];
    QWidget* oldest = rows()[1];
    // The common start of both counts lines; the tests add only the last number. Two spaces part
    // one count from the next.
    const std::string counts = L::t("history.ok") + "12  " + L::t("history.skipped") + "1  " + L::t("history.failed");
    EXPECT_EQ(textOf(oldest, "counts"), counts + "0");
    EXPECT_EQ(textOf(newest, "counts"), counts + "1");
    EXPECT_EQ(textOf(oldest, "sourcesSummary"), L::t("history.source") + "A001");
    EXPECT_EQ(textOf(oldest, "destSummary"), L::t("history.destination") + "RAID, Shuttle");

    // One element per row, its texts joined; the name is shown as written, not as markup.
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(newest);
    // Stops here on null, because the next checks use the interface directly.
    ASSERT_NE(spoken, nullptr);
    EXPECT_EQ(plain(spoken->text(QAccessible::Name)), "<b>Zi1</b>_B002, 01.03.2026 11:45, " + L::t("history.source") +
                                                          "A001, " + L::t("history.destination") + "RAID, Shuttle, " +
                                                          counts + "1");
    // The row exposes no children, so a screen reader meets its texts once, as the joined name,
    // and not again one by one.
    EXPECT_EQ(spoken->childCount(), 0);

    // Red counts for a job with an unconfirmed file, secondary for none; drawn as such.
    for (const auto& [row, fail] : {std::pair{newest, 1}, std::pair{oldest, 0}}) {
        // The colour is checked twice: first as the rule gives it for this fail count, then in the
        // pixels of the drawn text, so a right rule that the label does not use would still fail.
        const QColor colour = HistoryView::countsColor(fail).resolve();
        EXPECT_EQ(colour, fail ? QColor(255, 59, 48) : ui::TP::textSecondary().resolve());
        const QImage drawn = guitest::render(row->findChild<ui::TPText*>(QStringLiteral("counts")));
        // The text's colour over whatever is behind it, seen at its right end past the text.
        const QColor seen = guitest::over(colour, drawn.pixelColor(drawn.width() - 1, 0));
        bool found = false;
        // One pixel within 8 of the expected colour is enough. Smoothed edges blend with the
        // background, so an exact match or a number of pixels would depend on the font.
        for (int x = 0; x < drawn.width() && !found; ++x) {
            for (int y = 0; y < drawn.height() && !found; ++y) found = guitest::nearColour(drawn.pixelColor(x, y), seen, 8);
        }
        EXPECT_TRUE(found) << "fail count " << fail;
    }

    // Folder buttons only where the job kept its folders, each opening its own.
    EXPECT_TRUE(newest->findChildren<QPushButton*>().empty());
    const auto sources = oldest->findChildren<QPushButton*>(QStringLiteral("openSource"));
    const auto targets = oldest->findChildren<QPushButton*>(QStringLiteral("openDestination"));
    ASSERT_EQ(sources.size(), 1);
    ASSERT_EQ(targets.size(), 2);
    // The source path ends in a slash, and the name is still the folder before it.
    EXPECT_EQ(plain(sources[0]->accessibleName()), L::t("history.openSource") + ": A001");
    // Both job folders are named Zi1_A001: each button names its destination instead.
    EXPECT_EQ(plain(targets[0]->accessibleName()), L::t("history.openDestination") + ": Proiect");
    EXPECT_EQ(plain(targets[1]->accessibleName()), L::t("history.openDestination") + ": Proiect2");
    // The buttons are clicked out of their order, the second destination before the first, so the
    // recorded list shows that each opens its own folder and not merely the next one.
    for (QPushButton* link : {sources[0], targets[1], targets[0]}) {
        QTest::mouseClick(link, Qt::LeftButton);
        // The request is answered on another thread. Waiting after each click keeps the records in
        // click order and lets the list be read below without a race.
        ASSERT_TRUE(guitest::desktopAnswered());
    }
    // The source is passed on as it was recorded, with its trailing slash.
    EXPECT_EQ(workspace_->folders, (std::vector<std::string>{"/media/A001/", "/mnt/Shuttle/Proiect2/Zi1_A001",
                                                             "/mnt/RAID/Proiect/Zi1_A001"}));
}

// A job stopped, or one whose destination was given up after its copies, counts no failed file:
// the row says the job's verdict, and one that failed anywhere is red whatever its counts.
TEST_F(HistorySheet, EachRowSaysTheJobsVerdictAndAFailedJobIsRedWithoutAFailedFile) {
    // The third and fifth cases differ only in the failed count: a partial failure is red with 0
    // failed files as well as with 2. They also share a date and a folder name, and each still has
    // to get a row of its own.
    const struct {
        const char* outcome;  // as recorded; none for an entry written before verdicts were kept
        std::int64_t failed;
        bool red;
    } cases[] = {{"success", 0, false},        {"cancelled", 0, false}, {"partialFailure", 0, true},
                 {"failure", 0, true},         {"partialFailure", 2, true}, {nullptr, 0, false}};
    for (const auto& c : cases) {
        HistoryEntry entry = job("01.03.2026 09:10", std::string("Zi1_") + (c.outcome ? c.outcome : "none"), c.failed);
        // A null outcome leaves the field untouched, as in an entry that has none recorded.
        if (c.outcome) entry.outcome = c.outcome;
        store_.add(entry);
    }
    for (const AppLanguage language : {AppLanguage::ro, AppLanguage::en, AppLanguage::es}) {
        LanguageStore::shared().setLang(language);
        // A new sheet for each language over the same six entries, so these texts are the ones it
        // is built with and not ones it switched to.
        open();
        const std::vector<QWidget*> shown = rows();
        ASSERT_EQ(shown.size(), std::size(cases));
        for (std::size_t i = 0; i < shown.size(); ++i) {
            // The rows run against the table: row 0 shows the last case, the one without an
            // outcome, and row 5 the first, "success".
            const auto& c = cases[std::size(cases) - 1 - i];  // newest first
            SCOPED_TRACE(c.outcome ? c.outcome : "none");
            // The raw name is converted and used without a check, so the table may hold only names
            // that transferOutcomeFromRaw knows.
            EXPECT_EQ(textOf(shown[i], "outcome"),
                      c.outcome ? L::t(labelKey(*transferOutcomeFromRaw(c.outcome))) : std::string("(none)"));
            const auto* counts = shown[i]->findChild<ui::TPText*>(QStringLiteral("counts"));
            ASSERT_NE(counts, nullptr);
            const QImage drawn = guitest::render(const_cast<ui::TPText*>(counts));
            bool red = false;
            for (int x = 0; x < drawn.width() && !red; ++x) {
                for (int y = 0; y < drawn.height() && !red; ++y) {
                    const QColor pixel = drawn.pixelColor(x, y);
                    // Wide limits, so smoothed letters still count: the failure red of 255, 59, 48
                    // passes easily, while a grey cannot, its three channels being about equal and
                    // so not above 150 and below 120 at once.
                    red = pixel.red() > 150 && pixel.green() < 120 && pixel.blue() < 120;
                }
            }
            EXPECT_EQ(red, c.red);
        }
        guitest::saveScreenshot(sheet_.get(), "shell", std::string("history-verdicts-") + std::string(rawValue(language)));
    }
}

// A queued card that never started has a line of its own: not offloaded, in red, with nothing to
// open at the destinations; what marks it survives the file.
TEST_F(HistorySheet, ACardThatNeverStartedReadsNotOffloadedInRed) {
    HistoryEntry entry = job("01.03.2026 09:10", "A001");
    entry.okCount = entry.skipCount = 0;
    // The entry carries a failure as its outcome as well; notStarted has to win, so the row reads
    // the text for a card not started and not the verdict's label.
    entry.outcome = "failure";
    entry.notStarted = true;
    entry.sourcePaths = {"/media/u/A001"};
    store_.add(entry);
    // Read back through a second store on the same file, so the comparison is with what was
    // written to disk and not with what store_ holds in memory. The whole entry has to survive,
    // notStarted included.
    EXPECT_EQ(HistoryStore(file_).entries(), std::vector<HistoryEntry>{entry});
    for (const AppLanguage language : {AppLanguage::ro, AppLanguage::en, AppLanguage::es}) {
        LanguageStore::shared().setLang(language);
        for (const AppTheme theme : {AppTheme::light, AppTheme::dark}) {
            guitest::ForcedTheme forced(theme);
            open();
            ASSERT_EQ(rows().size(), 1u);
            EXPECT_EQ(textOf(rows()[0], "outcome"), L::t("history.notStarted"));
            // The entry has a source path but no destination folders, so no destination button may
            // appear.
            EXPECT_EQ(sheet_->findChildren<QPushButton*>(QStringLiteral("openDestination")).size(), 0);
            guitest::saveScreenshot(sheet_.get(), "shell",
                                    std::string("history-not-started-") + std::string(rawValue(language)) +
                                        (theme == AppTheme::dark ? "-dark" : "-light"));
        }
    }
}

TEST_F(HistorySheet, LabelsAndValuesReadApartInEveryLanguage) {
    store_.add(job("01.03.2026 09:10", "Zi1_A001"));
    // The expected texts are written out in full. Elsewhere the label comes from the catalogue on
    // both sides of the comparison, where a label that lost its colon or its space would go
    // unnoticed.
    const struct {
        AppLanguage language;
        const char* source;
        const char* destination;
    } cases[] = {{AppLanguage::ro, "Sursa: A001", "Destinatie: RAID, Shuttle"},
                 {AppLanguage::en, "Source: A001", "Destination: RAID, Shuttle"},
                 {AppLanguage::es, "Origen: A001", "Destino: RAID, Shuttle"}};
    for (const auto& each : cases) {
        LanguageStore::shared().setLang(each.language);
        open();
        ASSERT_EQ(rows().size(), 1u);
        EXPECT_EQ(textOf(rows()[0], "sourcesSummary"), each.source);
        EXPECT_EQ(textOf(rows()[0], "destSummary"), each.destination);
    }
}

TEST(HistoryLinks, DestinationsAreNamedByTheirFolderUnlessTheirJobFoldersShareAName) {
    HistoryEntry entry;
    entry.destinationTargetPaths = {"/mnt/RAID/Zi1_A001"};
    // A single destination is named by its own job folder, as there is nothing to confuse it with.
    EXPECT_EQ(HistoryView::destinationLinkNames(entry), (std::vector<std::string>{"Zi1_A001"}));
    // A history written without the destinations' own folders: their parents name them.
    entry.destinationTargetPaths = {"/mnt/RAID/Zi1_A001", "/media/Shuttle/Zi1_A001"};
    // Both job folders are called Zi1_A001, so the names come from the folder above each:
    // /mnt/RAID/Zi1_A001 gives RAID.
    EXPECT_EQ(HistoryView::destinationLinkNames(entry), (std::vector<std::string>{"RAID", "Shuttle"}));
    // With the destinations recorded, their own last folder is the name, and the slash at the end
    // of /mnt/RAID/ does not turn it into an empty one.
    entry.destinationPaths = {"/mnt/RAID/", "/media/Shuttle"};
    EXPECT_EQ(HistoryView::destinationLinkNames(entry), (std::vector<std::string>{"RAID", "Shuttle"}));
}

TEST_F(HistorySheet, AnEmptyHistoryShowsItsTextBetweenTwoSpacersAndNoClearAll) {
    open();
    EXPECT_TRUE(clearAll()->isHidden());
    EXPECT_TRUE(rows().empty());
    auto* empty = guitest::named<QLabel>(sheet_.get(), "emptyText");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->text().toStdString(), L::t("history.empty"));
    // The text's parent has to be laid out by the column itself, since the spacers are looked for
    // in that layout.
    auto* column = qobject_cast<QVBoxLayout*>(empty->parentWidget()->layout());
    ASSERT_NE(column, nullptr);
    // Exactly three items: a stretch, the text and a stretch, which hold the text away from both
    // ends. The count is asserted first because itemAt() returns null past the end.
    ASSERT_EQ(column->count(), 3);
    EXPECT_NE(column->itemAt(0)->spacerItem(), nullptr);
    EXPECT_EQ(column->itemAt(1)->widget(), empty);
    EXPECT_NE(column->itemAt(2)->spacerItem(), nullptr);
}

TEST_F(HistorySheet, ClearingAllAsksFirstAndCancellingChangesNothing) {
    store_.add(job("01.03.2026 09:10", "Zi1_A001"));
    store_.add(job("01.03.2026 11:45", "Zi1_B002"));
    // The raw bytes of the file are kept, so that even a rewrite with the same entries in another
    // form would count as a change.
    const std::string before = testsupport::readFile(file_);
    open();

    // Cancelled by its button, then by Escape: the file is as it was.
    for (const bool escape : {false, true}) {
        // The click has to return with the confirmation open. A box that ran an event loop of its
        // own would hold the test here until it was dismissed.
        QTest::mouseClick(clearAll(), Qt::LeftButton);
        QMessageBox* confirm = confirmation();
        ASSERT_NE(confirm, nullptr);
        EXPECT_EQ(confirm->windowModality(), Qt::WindowModal);
        EXPECT_EQ(confirm->text().toStdString(), L::t("history.clearAllConfirm"));
        auto* clear = confirm->findChild<QPushButton*>(QStringLiteral("confirmClearAll"));
        auto* keep = confirm->findChild<QPushButton*>(QStringLiteral("cancelClearAll"));
        ASSERT_NE(clear, nullptr);
        ASSERT_NE(keep, nullptr);
        EXPECT_EQ(confirm->buttons().size(), 2);
        EXPECT_EQ(clear->text().toStdString(), L::t("history.clearAll"));
        EXPECT_EQ(confirm->buttonRole(clear), QMessageBox::DestructiveRole);
        EXPECT_EQ(keep->text().toStdString(), L::t("activation.cancel"));
        // Escape is tied to the button that keeps the history, so dismissing the box without a
        // choice cannot clear anything.
        EXPECT_EQ(confirm->escapeButton(), keep);
        // The destructive action comes first as the box lays its buttons out.
        EXPECT_LT(clear->mapTo(confirm, QPoint()).x(), keep->mapTo(confirm, QPoint()).x());
        // The key goes to the box and not to the sheet. The sheet has to be still visible
        // afterwards, so one Escape closes only the confirmation.
        if (escape) QTest::keyClick(confirm, Qt::Key_Escape);
        else QTest::mouseClick(keep, Qt::LeftButton);
        guitest::settle();
        // Null means that the box no longer exists under the sheet, not merely that it is hidden;
        // a leftover would also be found by the next round's lookup.
        EXPECT_EQ(confirmation(), nullptr);
        EXPECT_EQ(testsupport::readFile(file_), before);
        EXPECT_EQ(rows().size(), 2u);
        EXPECT_TRUE(sheet_->isVisible());
    }

    QTest::mouseClick(clearAll(), Qt::LeftButton);
    ASSERT_NE(confirmation(), nullptr);
    QTest::mouseClick(confirmation()->findChild<QPushButton*>(QStringLiteral("confirmClearAll")), Qt::LeftButton);
    guitest::settle();
    // Clearing leaves a file with an empty JSON array; it does not delete the file.
    EXPECT_EQ(testsupport::readFile(file_), "[]");
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(clearAll()->isHidden());
    EXPECT_NE(sheet_->findChild<QLabel*>(QStringLiteral("emptyText")), nullptr);
}

TEST_F(HistorySheet, DeletingARowRemovesEveryEntryOfItsIdentityAtOnce) {
    // Two jobs of one folder ending in the same minute share an identity; either row takes both.
    for (const int clicked : {0, 1}) {
        SCOPED_TRACE(clicked);
        // Both rounds use the same store, so each starts from an empty one. Otherwise the entry
        // left by the first round would make four rows.
        store_.clearAll();
        store_.add(job("01.03.2026 09:10", "Zi1_A001"));
        store_.add(job("01.03.2026 11:45", "Zi1_B002"));
        store_.add(job("01.03.2026 11:45", "Zi1_B002"));
        open();
        ASSERT_EQ(rows().size(), 3u);
        // Rows 0 and 1 are the two Zi1_B002 jobs, so each round clicks a different one of the
        // pair. The older Zi1_A001 is row 2.
        QTest::mouseClick(rows()[std::size_t(clicked)]->findChild<QToolButton*>(QStringLiteral("delete")), Qt::LeftButton);
        guitest::settle();
        EXPECT_EQ(folderNames(), std::vector<std::string>{"Zi1_A001"});
        // A second store reads the file again, which shows that both entries left the disk and not
        // only the sheet.
        EXPECT_EQ(HistoryStore(file_).entries(), (std::vector<HistoryEntry>{job("01.03.2026 09:10", "Zi1_A001")}));
    }
}

TEST_F(HistorySheet, AJobEndingWhileTheSheetIsOpenAppearsAtTheTopAndAClosedSheetIsNoLongerTold) {
    store_.add(job("01.03.2026 09:10", "Zi1_A001"));
    open();
    // The rows are compared right after this without settling, so the sheet has to follow its own
    // store within the call to add().
    store_.add(job("01.03.2026 12:00", "Zi1_C003"));
    EXPECT_EQ(folderNames(), (std::vector<std::string>{"Zi1_C003", "Zi1_A001"}));

    // The store outlives the sheet, so the next add() would call into a destroyed object if the
    // sheet had not stopped listening. The entry is still recorded, which makes three.
    sheet_.reset();
    store_.add(job("01.03.2026 13:00", "Zi1_D004"));
    EXPECT_EQ(store_.entries().size(), 3u);
}

#ifdef TP_OFFLOAD_DRIVER
// The history file is shared with the job driver: a job it recorded before the sheet opened, and
// one it records while the sheet is open, both appear without this window writing anything; then
// clearing all removes what the sheet showed and says how many went.
TEST_F(HistorySheet, TheDriversJobsAppearWhetherRecordedBeforeOrWhileTheSheetIsOpen) {
    // openOver() takes no store and works on the shared one, so this test uses that file and not
    // the fixture's store_.
    HistoryStore& shared = HistoryStore::shared();
    // Another process's store on the same file, as a second window's would be.
    HistoryStore(shared.fileURL()).add(job("01.03.2026 08:00", "Before_Open"));
    // Held by a QPointer because this sheet deletes itself once closed; the test does not own it,
    // and the fixture's sheet_ stays empty.
    QPointer<HistoryView> sheet = HistoryView::openOver(&window_);
    auto shownFolders = [&sheet] {
        std::vector<std::string> names;
        for (QWidget* row : sheet->findChildren<QWidget*>(QStringLiteral("historyRow"))) names.push_back(textOf(row, "folderName"));
        return names;
    };
    auto shows = [&](const std::string& folder) {
        const auto names = shownFolders();
        return std::find(names.begin(), names.end(), folder) != names.end();
    };
    // The entry came from another store object, so the sheet may learn of it only through the
    // event loop; hence the wait instead of a direct check.
    ASSERT_TRUE(guitest::waitUntil([&] { return shows("Before_Open"); }));

    const fs::path source = dir_.path() / "A001";
    const fs::path destination = dir_.path() / "RAID";
    fs::create_directories(source / "CLIP");
    fs::create_directories(destination);
    testsupport::writeFile(source / "CLIP/C0001.MXF", std::string(4096, 'v'));
    platform::ProcessOptions options;
    options.program = TP_OFFLOAD_DRIVER;
    // The folder name given to the driver is the one later looked for in the rows, which ties the
    // new row to this run.
    options.arguments = {"--source", source.string(), "--dest", destination.string(), "--folder-name", "Driver_Job"};
    platform::Process driver(options);
    ASSERT_TRUE(driver.start());
    platform::ProcessResult ran;
    // wait() blocks until the driver ends, so it runs on a thread of its own: the sheet can notice
    // the file's change only while this thread keeps its event loop turning.
    std::jthread waiter([&] { ran = driver.wait(); });
    // The sheet is told by the file's change, not by anything this process does.
    EXPECT_TRUE(guitest::waitUntil([&] { return shows("Driver_Job"); }, std::chrono::seconds(90)));
    // The result is written by the waiting thread, so it may be read only after the join.
    waiter.join();
    EXPECT_EQ(ran.exitStatus, 0) << ran.standardError;
    ASSERT_FALSE(shownFolders().empty());
    EXPECT_EQ(shownFolders().front(), "Driver_Job");
    guitest::saveScreenshot(sheet.data(), "shell", "history-driver-job");

    // The number is taken from the sheet and not written as 2, because the shared store may
    // already hold jobs from elsewhere. It is read before clearing, as the note has to name what
    // was shown.
    const std::size_t shown = shownFolders().size();
    QTest::mouseClick(guitest::named<QPushButton>(sheet.data(), "clearAll"), Qt::LeftButton);
    auto* confirm = sheet->findChild<QMessageBox*>(QStringLiteral("clearAllConfirm"));
    ASSERT_NE(confirm, nullptr);
    QTest::mouseClick(confirm->findChild<QPushButton*>(QStringLiteral("confirmClearAll")), Qt::LeftButton);
    // Waits for the rows to go before looking for the note, since the clearing may need the event
    // loop to reach the sheet.
    ASSERT_TRUE(guitest::waitUntil([&] { return shownFolders().empty(); }));
    auto* note = guitest::named<QLabel>(sheet.data(), "clearedNote");
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text().toStdString(), formatText(L::t("history.cleared"), {std::to_string(shown)}));
    EXPECT_TRUE(HistoryStore(shared.fileURL()).entries().empty());
    LanguageStore::shared().setLang(AppLanguage::en);
    guitest::settle();
    // The note already on screen is written again in the new language with the same number, so the
    // sheet has to remember the count and not only the finished sentence.
    EXPECT_EQ(note->text().toStdString(), "Jobs removed from the history: " + std::to_string(shown) + ".");
    guitest::saveScreenshot(sheet.data(), "shell", "history-cleared-en");
    sheet->close();
}
#endif

TEST_F(HistorySheet, EscapeTheCancelButtonAndTheTitleBarCloseIt) {
    // 0 is Escape, 1 the cancel button and 2 close(), which stands for the title bar's button.
    // Each gets a sheet of its own.
    for (const int way : {0, 1, 2}) {
        SCOPED_TRACE(way);
        open();
        int finished = 0;
        QObject::connect(sheet_.get(), &QDialog::finished, [&] { ++finished; });
        ASSERT_TRUE(sheet_->isVisible());
        if (way == 0) QTest::keyClick(sheet_.get(), Qt::Key_Escape);
        if (way == 1) {
            auto* cancel = guitest::named<QPushButton>(sheet_.get(), "cancel");
            EXPECT_EQ(cancel->text().toStdString(), L::t("activation.cancel"));
            QTest::mouseClick(cancel, Qt::LeftButton);
        }
        if (way == 2) sheet_->close();
        guitest::settle();
        EXPECT_FALSE(sheet_->isVisible());
        // Exactly one finished signal for each way out: none would leave a listener waiting, and
        // two would run its work twice.
        EXPECT_EQ(finished, 1);
    }
    // Return presses nothing: neither the first row's delete nor the clear-all.
    store_.add(job("01.03.2026 09:10", "Zi1_A001"));
    open();
    // In a QDialog push buttons are auto-default unless told otherwise, so Return would press one
    // of them. With a row present, a delete button and the clear-all are both there to be pressed
    // by mistake.
    QTest::keyClick(sheet_.get(), Qt::Key_Return);
    guitest::settle();
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(confirmation(), nullptr);
    EXPECT_TRUE(sheet_->isVisible());
}

TEST_F(HistorySheet, ItsTextsFollowTheLanguage) {
    store_.add(job("01.03.2026 09:10", "Zi1_A001", 1));
    open();
    // Changed while the sheet is open, so the title, the button and the row already built all have
    // to be written again.
    LanguageStore::shared().setLang(AppLanguage::en);
    guitest::settle();
    EXPECT_EQ(sheet_->windowTitle(), QStringLiteral("Copy history"));
    EXPECT_EQ(clearAll()->text(), QStringLiteral("Clear all history"));
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(textOf(rows()[0], "counts"), "OK: 12  Verified in place: 1  Not confirmed: 1");
}

TEST_F(HistorySheet, TheWindowsSheetIsOnTheSharedStoreAndGoesWhenClosed) {
    QPointer<HistoryView> sheet = HistoryView::openOver(&window_);
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->parentWidget(), &window_);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    QTest::keyClick(sheet.data(), Qt::Key_Escape);
    // The sheet is deleted some time after it closes, so the pointer is waited for and not read at
    // once.
    EXPECT_TRUE(guitest::waitUntil([&] { return sheet.isNull(); }));
}

TEST(HistoryViewPaths, TheFolderButtonNamesTheLastComponent) {
    // Slashes at the end are dropped, however many: /mnt/RAID// gives RAID. The root has nothing
    // before its slash and stays "/", so the button is not left without a name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/media/A001", "A001"}, {"/media/A001/", "A001"}, {"/mnt/RAID//", "RAID"}, {"/", "/"}, {"Relativ", "Relativ"}};
    for (const auto& [path, expected] : cases) EXPECT_EQ(HistoryView::lastComponent(path), expected) << path;
}

// Names by the documents' rule: every hidden character a mark, each name isolated, so a folder
// written with U+202E reads as it is spelled and a line feed forges no line.
TEST_F(HistorySheet, NamesShowTheirHiddenCharactersAndSitInIsolates) {
    // Hidden characters are placed in each field a row or a button shows: a direction override in
    // the folder, a joiner and a line feed in the source, and a blank-looking letter in the
    // destination.
    HistoryEntry hostile = job("17.12.2026 10:00", "2026-12-17_Nunta_\u202EanA_A001");
    hostile.sourcesSummary = "C00\u200D03\nCARD";
    hostile.destSummary = "\u3164RAID";
    hostile.sourcePaths = {"/media/op/C00\u200D03\nCARD"};
    hostile.destinationPaths = {"/mnt/\u3164RAID"};
    hostile.destinationTargetPaths = {"/mnt/\u3164RAID/2026-12-17_Nunta_\u202EanA_A001"};
    store_.add(hostile);
    open();
    ASSERT_EQ(rows().size(), 1u);
    // Unlike textOf(), this keeps the isolates, since their exact place is what is checked here.
    auto raw = [this](const char* name) {
        return rows()[0]->findChild<ui::TPText*>(QString::fromLatin1(name))->text().toStdString();
    };
    EXPECT_EQ(raw("folderName"), "\u20682026-12-17_Nunta_⟨U+202E⟩anA_A001\u2069");
    // Only the name sits between U+2068 and U+2069. The label stays outside, so a name's direction
    // cannot reorder it.
    EXPECT_EQ(raw("sourcesSummary"), L::t("history.source") + "\u2068C00⟨U+200D⟩03⟨U+000A⟩CARD\u2069");
    EXPECT_EQ(raw("destSummary"), L::t("history.destination") + "\u2068⟨U+3164⟩RAID\u2069");
    const auto source = rows()[0]->findChildren<QPushButton*>(QStringLiteral("openSource"));
    ASSERT_EQ(source.size(), 1);
    // The spoken name follows the same rule as the drawn text, although it is taken from the path
    // and not from the summary.
    EXPECT_EQ(source[0]->accessibleName().toStdString(),
              L::t("history.openSource") + ": \u2068C00⟨U+200D⟩03⟨U+000A⟩CARD\u2069");
    guitest::saveScreenshot(sheet_.get(), "shell", "history-hidden-characters");
}

// A job folder's name in a row's bold title keeps its underscores: they are drawn, and inside the
// title with a clear row below them, so that neither the title's edge nor a screenshot scaled
// down loses them ("2026-12-17_Proj_C1" never reads "2026-12-17 Proj C1").
TEST_F(HistorySheet, ABoldTitleKeepsItsUnderscores) {
    store_.add(job("17.12.2026 10:00", "2026-12-17_Proj_C1"));
    // The rows where the title's ink is: a pixel far from the background.
    auto inkRows = [](const QImage& image) {
        std::vector<int> found;
        // The top right corner is taken as background, so the title must not reach that pixel.
        const QColor background = image.pixelColor(image.width() - 1, 0);
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // The difference counts in either direction, so the same test serves dark text on
                // light and light on dark. Fainter pixels, such as soft edges, are passed over.
                if (std::abs(c.lightness() - background.lightness()) > 60) {
                    found.push_back(y);
                    // One pixel is enough to list a row, and leaving the loop lists it once. The
                    // rows come out in rising order, so the last one is the lowest ink.
                    break;
                }
            }
        }
        return found;
    };
    const struct {
        AppLanguage language;
        AppTheme theme;
        const char* name;
    } looks[] = {{AppLanguage::ro, AppTheme::light, "ro-light"},
                 {AppLanguage::en, AppTheme::dark, "en-dark"},
                 {AppLanguage::es, AppTheme::light, "es-light"},
                 {AppLanguage::es, AppTheme::dark, "es-dark"}};
    for (const auto& look : looks) {
        SCOPED_TRACE(look.name);
        LanguageStore::shared().setLang(look.language);
        guitest::ForcedTheme forced(look.theme);
        open();
        ASSERT_EQ(rows().size(), 1u);
        auto* title = rows()[0]->findChild<ui::TPText*>(QStringLiteral("folderName"));
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(plain(title->text()), "2026-12-17_Proj_C1");
        const QImage drawn = guitest::render(title);
        // The same title with spaces for underscores, in the same place: the underscores are drawn.
        const QString name = title->text();
        // The same widget is drawn again, so its place, size and font are unchanged and only the
        // underscores can make the two pictures differ.
        title->setText(QString(name).replace(QLatin1Char('_'), QLatin1Char(' ')));
        const QImage spaced = guitest::render(title);
        // The name is put back before the screenshot, which would otherwise show the spaces.
        title->setText(name);
        EXPECT_NE(drawn, spaced) << "no underscore drawn";
        const std::vector<int> ink = inkRows(drawn);
        ASSERT_FALSE(ink.empty());
        // Rows count from 0: in a title 20 pixels high the lowest ink may be at row 18, which
        // leaves row 19 clear.
        EXPECT_LT(ink.back(), drawn.height() - 1) << "the underscores touch the title's bottom edge";
        guitest::saveScreenshot(sheet_.get(), "shell", std::string("history-underscores-") + look.name);
        // The sheet is closed while the forced appearance still holds, so it does not live through
        // the change back at the end of the round.
        sheet_.reset();
        guitest::settle();
    }
}

TEST(HistoryViewScreenshots, LightAndDark) {
    testsupport::TempDir dir;
    HistoryStore store(dir.path() / "history.json");
    HistoryEntry first = job("01.03.2026 09:10", "Ziua1_A001_Cam-A");
    first.sourcePaths = {"/media/A001"};
    first.destinationTargetPaths = {"/mnt/RAID/Proiect/Ziua1_A001_Cam-A", "/mnt/Shuttle/Proiect/Ziua1_A001_Cam-A"};
    store.add(first);
    HistoryEntry second = job("01.03.2026 11:45", "Ziua1_B002_Cam-B", 2);
    // Long enough to need a second line, so the picture also shows how a row grows. The width
    // check below makes sure that it wraps and does not widen the row.
    second.sourcesSummary = "B002, B003 (card de rezervă cu un nume foarte lung, care trece pe al doilea rând)";
    store.add(second);
    testsupport::TempDir emptyDir;
    // A second store in a directory of its own, so the empty sheet can be pictured without
    // touching the two jobs.
    HistoryStore empty(emptyDir.path() / "history.json");
    auto workspace = std::make_shared<RecordingWorkspace>();
    for (const AppTheme theme : {AppTheme::light, AppTheme::dark}) {
        guitest::ForcedTheme forced(theme);
        QWidget window;
        window.resize(800, 600);
        window.show();
        // The sheet is a local object with a Qt parent. It is declared after the window and so
        // destroyed first, which takes it off the parent's list; in the other order the window
        // would try to delete it.
        HistoryView sheet(store, workspace, &window);
        sheet.open();
        guitest::settle();
        guitest::saveScreenshot(&sheet, "shell", std::string("history-") + std::string(rawValue(theme)));
        // What the picture shows: both jobs, newest first, each row within the sheet's width.
        const QList<QWidget*> shown = sheet.findChildren<QWidget*>(QStringLiteral("historyRow"));
        ASSERT_EQ(shown.size(), 2);
        for (QWidget* row : shown) EXPECT_LE(row->width(), sheet.width());
        EXPECT_EQ(sheet.findChild<QWidget*>(QStringLiteral("emptyText")), nullptr);
        // Closed before the next one opens over the same window, so that only one modal sheet is
        // up at a time.
        sheet.close();
        HistoryView none(empty, workspace, &window);
        none.open();
        guitest::settle();
        guitest::saveScreenshot(&none, "shell", std::string("history-empty-") + std::string(rawValue(theme)));
        EXPECT_TRUE(none.findChildren<QWidget*>(QStringLiteral("historyRow")).isEmpty());
        auto* emptyText = none.findChild<QWidget*>(QStringLiteral("emptyText"));
        ASSERT_NE(emptyText, nullptr);
        EXPECT_TRUE(emptyText->isVisible());
    }
}

}  // namespace
