// The Diagnostics tab with the process's real structured log: the session copied, the debug
// switch against the records it writes, and the export's failure and later success (the desktop
// replaced by a recorder).
#include "Tallyport/records/StructuredLog.h"
#include "platform/Paths.h"
#include "platform/Workspace.h"
#include "tests/gui/settingswindow/SettingsTestSupport.h"
#include "tests/support/AppendedLines.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

namespace {

using namespace settingstest;
using tallyport::StructuredLog;
namespace fs = std::filesystem;

// Runs each test against the process-wide log and a recorder standing in for the desktop. Both
// outlive a single test, so SetUp marks where the log stands and TearDown puts the shared state
// back; the tests then count exact numbers of records and desktop calls.
class SettingsDiagnosticsTest : public SettingsWindowTest {
protected:
    void SetUp() override {
        SettingsWindowTest::SetUp();
        platform::Workspace::install(workspace_);
        // The log is the process's: what the tests before this one wrote (the switch turned off
        // as each of them ends, among others) is not this test's.
        StructuredLog::shared().flush();
        // Taken after the flush, so that records still pending from earlier tests fall before the
        // mark. Every count made through records() rests on this order.
        written_.emplace(StructuredLog::shared().currentFile());
    }
    void TearDown() override {
        SettingsWindowTest::TearDown();
        platform::Workspace::install(nullptr);
        // The switch belongs to the shared log, not to the window: the language test ends with it
        // on, and the next test would otherwise start that way.
        StructuredLog::shared().setDebugUntilRelaunch(false);
    }
    // The records this test wrote to the log file whose event is `event`.
    std::vector<nlohmann::json> records(const std::string& event) const {
        // A click's record may not have reached the file yet, so the log is flushed before the
        // lines are read.
        StructuredLog::shared().flush();
        std::vector<nlohmann::json> found;
        for (const std::string& line : written_->lines()) {
            // A line that is not valid JSON throws here and fails the test. A record without an
            // event reads as an empty string and is passed over.
            const nlohmann::json record = nlohmann::json::parse(line);
            if (record.value("event", "") == event) found.push_back(record);
        }
        return found;
    }

    // GoogleTest builds a new fixture for each test, so the list of calls starts empty. The test
    // keeps its own reference in order to read the calls after the window has made them.
    std::shared_ptr<guitest::RecordingWorkspace> workspace_ = std::make_shared<guitest::RecordingWorkspace>();
    std::optional<testsupport::AppendedLines> written_;
};

TEST_F(SettingsDiagnosticsTest, CopyPutsExactlyTheSessionIdentifierOnTheClipboard) {
    open();
    showTab("settingsTab.diagnostics");
    // Other text is put there first, so a button that copied nothing could not pass on what the
    // clipboard already held.
    QGuiApplication::clipboard()->setText(QStringLiteral("earlier"));
    control<QPushButton>("copySession")->click();
    const QString copied = QGuiApplication::clipboard()->text();
    EXPECT_EQ(copied.size(), 8);
    EXPECT_EQ(copied.toStdString(), StructuredLog::shared().sessionID());
    EXPECT_EQ(control<QLabel>("sessionID")->text(), copied);
    EXPECT_TRUE(control<QLabel>("logLocation")->text().startsWith(QStringLiteral("~/")));

    control<QPushButton>("openFolder")->click();
    ASSERT_TRUE(guitest::desktopAnswered());
    // Comparing the whole list also proves that one click asks the desktop once.
    EXPECT_EQ(workspace_->calls, (std::vector<std::string>{"folder " + StructuredLog::shared().config().directory.string()}));
    EXPECT_TRUE(fs::is_directory(StructuredLog::shared().config().directory));
}

// A desktop that opens nothing: the click is not lost in silence, the alert names the folder.
TEST_F(SettingsDiagnosticsTest, AFolderTheDesktopDidNotOpenIsToldWithItsPath) {
    open();
    showTab("settingsTab.diagnostics");
    workspace_->answers = false;
    control<QPushButton>("openFolder")->click();
    ASSERT_TRUE(guitest::desktopAnswered());
    const std::string folder = StructuredLog::shared().config().directory.string();
    EXPECT_EQ(workspace_->calls, (std::vector<std::string>{"folder " + folder}));
    QMessageBox* alert = nullptr;
    // The alert may be a top-level widget itself or a child of one, so both are searched; the
    // child search is skipped once an alert is found.
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(top); box && box->objectName() == QStringLiteral("notOpenedAlert")) alert = box;
        if (!alert) alert = top->findChild<QMessageBox*>(QStringLiteral("notOpenedAlert"));
    }
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text().toStdString(), tallyport::L::t("open.failed.title"));
    EXPECT_NE(alert->informativeText().toStdString().find(folder), std::string::npos);
    // The alert is removed here rather than left open for the tests that follow; a QObject deleted
    // this way also leaves its parent's list of children.
    delete alert;
    workspace_->answers = true;
    guitest::settle();
}

TEST_F(SettingsDiagnosticsTest, TheDebugSwitchTellsTheLogOnlyWhenTurnedAndSurvivesALanguageChange) {
    open();
    showTab("settingsTab.diagnostics");
    auto* debug = control<QCheckBox>("debugOn");
    // Building and showing the tab sets the box to its initial state, which must not be logged as
    // if the user had turned it off.
    EXPECT_TRUE(records("diagnostics.debug.disabled").empty());
    debug->click();
    debug->click();
    EXPECT_EQ(records("diagnostics.debug.enabled").size(), 1u);
    EXPECT_EQ(records("diagnostics.debug.disabled").size(), 1u);

    // The third click leaves the switch on, so the totals become two enabled and one disabled.
    // They must stay so after the language change: a rebuilt box that takes up its checked state
    // writes no record.
    debug->click();
    control<QComboBox>("language")->setCurrentIndex(control<QComboBox>("language")->findText(QStringLiteral("Español")));
    guitest::settle();
    EXPECT_TRUE(StructuredLog::shared().debugUntilRelaunch());
    // The box is looked up again because a language change replaces the window's content; the
    // earlier pointer must not be used from here on.
    EXPECT_TRUE(control<QCheckBox>("debugOn")->isChecked());
    EXPECT_EQ(records("diagnostics.debug.enabled").size(), 2u);
    EXPECT_EQ(records("diagnostics.debug.disabled").size(), 1u);
}

TEST_F(SettingsDiagnosticsTest, AFailedExportSaysWhyAndALaterOneClearsIt) {
    // A regular file where the exports folder should be: refused even to root.
    const fs::path exports = platform::paths::diagnosticExportsDir();
    fs::remove_all(exports);  // an earlier test's exports
    fs::create_directories(exports.parent_path());
    testsupport::writeFile(exports, "in the way");
    open();
    showTab("settingsTab.diagnostics");
    auto* error = control<QLabel>("exportError");
    auto* last = control<QLabel>("lastExport");
    control<QPushButton>("export")->click();
    guitest::settle();
    ASSERT_TRUE(error->isVisibleTo(window_.get()));
    const std::string prefix = tallyport::L::t("diag.exportFailed") + " ";
    EXPECT_EQ(error->text().toStdString().rfind(prefix, 0), 0u) << error->text().toStdString();
    // The left side counts UTF-16 units and the right side UTF-8 bytes. An accented letter counts
    // once on the left and twice on the right, so accents in the prefix only make this check
    // stricter.
    EXPECT_GT(error->text().size(), static_cast<qsizetype>(prefix.size()));
    EXPECT_TRUE(guitest::nearColour(error->palette().color(QPalette::WindowText), tallyport::ui::TP::failure().resolve(), 0));
    EXPECT_FALSE(last->isVisibleTo(window_.get()));
    // A failed export has nothing to reveal, so the desktop is not asked at all.
    EXPECT_TRUE(workspace_->calls.empty());
    const auto failures = records("diagnostics.exportFailed");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0]["level"], "error");
    EXPECT_EQ(failures[0]["component"], "diagnostics");
    EXPECT_EQ(failures[0]["msg"], "Export eșuat");
    // The record's paths are masked by the log; the reason is the same.
    const std::string reason = std::string(std::strerror(ENOTDIR)) + " (errno " + std::to_string(ENOTDIR) + ")";
    // Only the end is compared, since the label and the record may write the path before it
    // differently. On Linux with English messages the ending is "Not a directory (errno 20)".
    EXPECT_TRUE(error->text().endsWith(QString::fromStdString(reason))) << error->text().toStdString();
    EXPECT_TRUE(QString::fromStdString(failures[0]["fields"]["error"].get<std::string>()).endsWith(QString::fromStdString(reason)));
    EXPECT_TRUE(failures[0].contains("errorDomain"));
    EXPECT_TRUE(failures[0].contains("errorCode"));

    // With the blocking file gone, the same window tries again, which shows that the old error is
    // cleared by the later success and not by a rebuild.
    fs::remove(exports);
    control<QPushButton>("export")->click();
    ASSERT_TRUE(guitest::desktopAnswered());
    EXPECT_FALSE(error->isVisibleTo(window_.get()));
    ASSERT_TRUE(last->isVisibleTo(window_.get()));
    EXPECT_TRUE(last->text().startsWith(QStringLiteral("~/"))) << last->text().toStdString();
    EXPECT_TRUE(last->text().endsWith(QStringLiteral(".zip")));
    ASSERT_EQ(workspace_->calls.size(), 1u);
    // The label shortens the home folder to "~", so the full path is taken from the recorded call:
    // "reveal /a/b.zip" without its first seven characters gives "/a/b.zip".
    const fs::path archive = workspace_->calls[0].substr(std::string("reveal ").size());
    EXPECT_TRUE(fs::is_regular_file(archive));
    EXPECT_EQ(archive.parent_path(), exports);
}

}  // namespace
