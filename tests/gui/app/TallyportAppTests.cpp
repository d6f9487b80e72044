// The application object under offscreen Qt: the menu bars of real main windows in each language,
// the shortcuts from a main window and from a legal window, the legal, guide, chat and About
// requests (the workspace replaced by a recorder), and the launch record in the real log file.
#include "Tallyport/app/TallyportApp.h"

#include "Tallyport/core/Version.h"
#include "Tallyport/records/HistoryStore.h"
#include "Tallyport/records/StructuredLog.h"
#include "Tallyport/shell/AboutDialog.h"
#include "Tallyport/shell/GuidePDF.h"
#include "Tallyport/shell/LegalWindow.h"
#include "Tallyport/shell/WhatsAppLink.h"
#include "platform/Paths.h"
#include "platform/Workspace.h"
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QComboBox>
#include <QDate>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QMessageBox>
#include <QTest>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tallyport::AppLanguage;
using tallyport::LanguageStore;
using tallyport::app::TallyportApp;

// Records what the windows ask the desktop to open.
class TallyportAppTest : public ::testing::Test {
protected:
    // The recorder is installed before the application object exists, so a request to open
    // something reaches the recorder and not the desktop. Quitting is replaced by a counter, or
    // the quit shortcut would end the test process.
    void SetUp() override {
        LanguageStore::shared().setLang(AppLanguage::ro);
        platform::Workspace::install(workspace_);
        app_ = std::make_unique<TallyportApp>();
        app_->setQuit([this] { ++quits_; });
    }
    // The application goes first, then the windows still open are closed and their pending events
    // handled. The recorder is removed only after that, and the language is put back because the
    // store is shared by the whole process.
    void TearDown() override {
        app_.reset();
        for (QWidget* window : QApplication::topLevelWidgets()) window->close();
        guitest::settle();
        platform::Workspace::install(nullptr);
        LanguageStore::shared().setLang(AppLanguage::ro);
    }

    // The titles of a menu's shown items as they read, "-" for a separator. Each item has one Alt
    // key of its own in its menu ("&" before its letter).
    static std::vector<std::string> items(const QMenu* menu) {
        std::vector<std::string> titles;
        // The Alt letters taken so far in this menu, in lower case, since Alt keys do not depend
        // on case.
        QString keys;
        for (const QAction* each : menu->actions()) {
            // Hidden items are left out, so a menu without its chat item compares like one that
            // never had it.
            if (!each->isVisible()) continue;
            if (each->isSeparator()) {
                titles.push_back("-");
                continue;
            }
            const QString text = each->text();
            QString reads;
            int marks = 0;
            // Reads the text as Qt shows it: "&" marks the letter after it and "&&" stands for a
            // plain "&". So "E&xit && go" gives "Exit & go" with one mark, on "x". A lone "&" at
            // the very end is kept as text.
            for (qsizetype at = 0; at < text.size(); ++at) {
                if (text[at] == QLatin1Char('&') && at + 1 < text.size()) {
                    ++at;
                    if (text[at] != QLatin1Char('&')) {
                        ++marks;
                        EXPECT_FALSE(keys.contains(text[at].toLower())) << text.toStdString() << " takes a key taken above";
                        keys += text[at].toLower();
                    }
                }
                reads += text[at];
            }
            // Exactly one mark: with none the item could not be reached by Alt, and with two its
            // key would be unclear.
            EXPECT_EQ(marks, 1) << text.toStdString();
            titles.push_back(reads.toStdString());
        }
        return titles;
    }

    // Returns null when the window has no menu bar of that name.
    static QMenuBar* barOf(QWidget* window) { return window->findChild<QMenuBar*>(QStringLiteral("menuBar")); }

    // Shared with the platform layer while installed. Tests read its calls to see what was asked
    // for, and set answers to false for a desktop that opens nothing.
    std::shared_ptr<guitest::RecordingWorkspace> workspace_ = std::make_shared<guitest::RecordingWorkspace>();
    std::unique_ptr<TallyportApp> app_;
    int quits_ = 0;
};

// Both windows stay open while the language changes, and in each language both bars are compared
// in full: titles, order and separators.
TEST_F(TallyportAppTest, EveryMainWindowHasTheMenusInTheCurrentLanguage) {
    struct Case {
        AppLanguage language;
        // Compared with their "&" in place, while the items of the two menus are compared as they
        // read.
        std::vector<std::string> titles;
        std::vector<std::string> file;
        std::vector<std::string> help;
    };
    const std::vector<Case> cases = {
        {AppLanguage::ro,
         {"&Fișier", "&Ajutor"},
         {"Fereastră nouă", "Închide fereastra", "-", "Setări…", "-", "Ieși din Tallyport"},
         {"Ghid de utilizare Tallyport", "Contact WhatsApp", "-", "Termeni de utilizare", "Licențe open source", "-",
          "Exportă diagnosticul…", "Deschide folderul jurnalelor", "-", "Caută actualizări…", "Despre Tallyport"}},
        {AppLanguage::en,
         {"&File", "&Help"},
         {"New Window", "Close Window", "-", "Settings…", "-", "Quit Tallyport"},
         {"Tallyport User Guide", "WhatsApp Contact", "-", "Terms of use", "Open Source Notices", "-",
          "Export diagnostics…", "Open log folder", "-", "Check for Updates…", "About Tallyport"}},
        {AppLanguage::es,
         {"&Archivo", "A&yuda"},
         {"Nueva ventana", "Cerrar ventana", "-", "Ajustes…", "-", "Salir de Tallyport"},
         {"Guía de uso de Tallyport", "Contacto por WhatsApp", "-", "Términos de uso", "Avisos de código abierto",
          "-", "Exportar diagnóstico…", "Abrir carpeta de registros", "-", "Buscar actualizaciones…",
          "Acerca de Tallyport"}},
    };
    QWidget* first = app_->newWindow();
    QWidget* second = app_->newWindow();
    // A build without a support number shows no chat item at all.
    const bool chat = tallyport::shell::WhatsAppLink::url().has_value();
    // Taken by copy, because the chat item may have to be removed from the expected list.
    for (Case c : cases) {
        // The chat item is the second entry of the help menu in all three languages.
        if (!chat) c.help.erase(c.help.begin() + 1);
        // Switched while both windows are open: both bars are re-titled at once.
        LanguageStore::shared().setLang(c.language);
        for (QWidget* window : {first, second}) {
            QMenuBar* bar = barOf(window);
            ASSERT_NE(bar, nullptr);
            std::vector<std::string> titles;
            for (const QAction* menu : bar->actions()) titles.push_back(menu->text().toStdString());
            EXPECT_EQ(titles, c.titles) << tallyport::rawValue(c.language);
            EXPECT_EQ(items(bar->findChild<QMenu*>(QStringLiteral("fileMenu"))), c.file);
            EXPECT_EQ(items(bar->findChild<QMenu*>(QStringLiteral("helpMenu"))), c.help);
        }
    }
    // F1 opens the guide; the other help items have no keys; the updates and settings items wait
    // for their hooks.
    for (const QAction* each : barOf(first)->findChild<QMenu*>(QStringLiteral("helpMenu"))->actions()) {
        const bool guide = each == app_->action("menu.help");
        // For the other items the expected value is the empty key sequence, so a shortcut added to
        // any of them fails here.
        EXPECT_EQ(each->shortcut(), guide ? QKeySequence(Qt::Key_F1) : QKeySequence()) << each->text().toStdString();
    }
    // These two items do nothing until the program supplies their hooks, and they show it by being
    // disabled.
    EXPECT_FALSE(app_->action("menu.checkForUpdates")->isEnabled());
    EXPECT_FALSE(app_->action("shell.settings")->isEnabled());
    EXPECT_EQ(app_->action("menu.whatsapp")->isVisible(), chat);
    // Docks find the desktop entry by this name, and every window carries the application's icon.
    EXPECT_EQ(QGuiApplication::desktopFileName(), QStringLiteral("dev.velmar.tallyport"));
    EXPECT_FALSE(first->windowIcon().pixmap(48, 48).isNull());
    // Equal cache keys mean that the window shares the application's icon, rather than having a
    // similar one loaded again.
    EXPECT_EQ(first->windowIcon().cacheKey(), QApplication::windowIcon().cacheKey());
    int checks = 0;
    app_->setCheckForUpdates([&checks] { ++checks; });
    // Setting the hook enables the item at once. This must hold before the trigger, since a
    // disabled action ignores it.
    EXPECT_TRUE(app_->action("menu.checkForUpdates")->isEnabled());
    app_->action("menu.checkForUpdates")->trigger();
    EXPECT_EQ(checks, 1);
}

// The same four keys are pressed in a main window and then in a legal window. The main window is
// closed by the end of its round, so the legal one also shows that the shortcuts do not depend on
// it.
TEST_F(TallyportAppTest, TheFourShortcutsWorkFromAMainWindowAndFromALegalWindow) {
    int settings = 0;
    app_->setOpenSettings([&settings] { ++settings; });
    QWidget* main = app_->newWindow();
    QWidget* legal = app_->openLegal(std::string("terms"));
    // Both counters run on across the two windows, so the expected value rises by one per round: 1
    // for the main window, 2 for the legal one.
    int expected = 0;
    for (QWidget* window : {main, legal}) {
        SCOPED_TRACE(window->objectName().toStdString());
        ++expected;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        window->activateWindow();
        // Shortcuts go to the active window, so the keys are sent only once this one is active.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        auto mainWindows = [] {
            int count = 0;
            for (QWidget* each : QApplication::topLevelWidgets()) {
                // A main window is known by its object name; the comparison adds 1 for each
                // visible one.
                count += each->objectName() == QStringLiteral("root") && each->isVisible();
            }
            return count;
        };
        const int before = mainWindows();
        QTest::keyClick(window, Qt::Key_Comma, Qt::ControlModifier);
        EXPECT_EQ(settings, expected);
        QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
        // The window is still there after this, because quitting only counts here.
        EXPECT_EQ(quits_, expected);
        QTest::keyClick(window, Qt::Key_N, Qt::ControlModifier);
        EXPECT_EQ(mainWindows(), before + 1);
        // The window just opened may have taken the focus, so this one is made active again before
        // the close shortcut is sent.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        // A QPointer turns null when its object is destroyed, so it can be read after the window
        // is gone, when the plain pointer no longer can.
        QPointer<QWidget> watched(window);
        QTest::keyClick(window, Qt::Key_W, Qt::ControlModifier);
        // Deletion of a closed window can wait for the event loop, so the loop gets a turn before
        // the check.
        guitest::settle();
        EXPECT_TRUE(watched.isNull());  // closed and deleted
    }
}

TEST_F(TallyportAppTest, OneLegalWindowPerKind) {
    struct Case {
        std::optional<std::string> value;
        tallyport::shell::LegalContent::Kind kind;
    };
    using Kind = tallyport::shell::LegalContent::Kind;
    // Only "notices" leads to the notices. No value, an empty one and an unknown one all fall back
    // to the terms.
    for (const Case& c : std::vector<Case>{{std::nullopt, Kind::terms},
                                           {std::string(""), Kind::terms},
                                           {std::string("terms"), Kind::terms},
                                           {std::string("notices"), Kind::notices},
                                           {std::string("other"), Kind::terms}}) {
        EXPECT_EQ(tallyport::shell::LegalContent::kindForValue(c.value), c.kind) << c.value.value_or("(none)");
    }
    app_->action("menu.terms")->trigger();
    // The second request for the same kind must bring back the open window, so three requests
    // leave two windows.
    app_->action("menu.terms")->trigger();
    app_->action("menu.notices")->trigger();
    std::vector<tallyport::shell::LegalWindow*> open;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (auto* legal = dynamic_cast<tallyport::shell::LegalWindow*>(window); legal && legal->isVisible()) {
            open.push_back(legal);
        }
    }
    ASSERT_EQ(open.size(), 2u);
    EXPECT_NE(open[0]->kind(), open[1]->kind());
    // Both spellings of the terms must lead to the very same window object.
    EXPECT_EQ(app_->openLegal(std::nullopt), app_->openLegal(std::string("terms")));
    auto* notices = app_->openLegal(std::string("notices"));
    // The notices window has no language choice.
    EXPECT_EQ(notices->findChild<QComboBox*>(QStringLiteral("legalLanguage")), nullptr);
}

// A main window and the windows opened over it stand whole on the screen, frame room included,
// even over a main window pushed to the screen's corner: the terms and the help window open
// centred over it, yet inside the screen.
TEST_F(TallyportAppTest, WindowsOpenWholeOnTheScreen) {
    QWidget* main = app_->newWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
    const QRect room = main->screen()->availableGeometry();
    // Its default size, bounded by the screen as far as its minimum size lets it.
    EXPECT_EQ(main->width(), std::max(main->minimumWidth(), std::min(1280, room.width() - 8)));
    EXPECT_EQ(main->height(), std::max(main->minimumHeight(), std::min(800, room.height() - 32)));
    // Only the top left corner of the main window, about 300 by 200, stays on the screen. A window
    // centred over it without correction would hang over the edge.
    main->move(room.right() - 300, room.bottom() - 200);
    main->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(main));
    QWidget* terms = app_->openLegal(std::string("terms"));
    QWidget* help = app_->openHelp();
    guitest::settle();
    for (QWidget* window : {terms, help}) {
        SCOPED_TRACE(window->metaObject()->className());
        // The frame geometry includes the title bar and borders, which the plain geometry leaves
        // out.
        EXPECT_TRUE(room.contains(window->frameGeometry()))
            << window->frameGeometry().x() << "," << window->frameGeometry().y() << " "
            << window->frameGeometry().width() << "x" << window->frameGeometry().height();
        // The height must leave 32 free, the same allowance as for the main window above, even
        // where the platform draws no frame.
        EXPECT_LE(window->height() + 28 + 4, room.height());
    }
    help->close();
}

// One window serves all rows. Each row replaces the files in the resource folder, switches the
// language and presses F1, then reads which path was asked for.
TEST_F(TallyportAppTest, TheGuideOfTheLanguageOpensElseTheRomanianOneElseNothing) {
    testsupport::TempDir resources;
    // Declared after the folder, so the variable is restored before the folder is removed.
    testsupport::ScopedEnv forced("TALLYPORT_RESOURCES", resources.path().string());
    struct Case {
        AppLanguage language;
        std::vector<std::string> present;
        std::string opened;  // "" when nothing is asked for
    };
    QWidget* window = app_->newWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    // The fallback is the Romanian guide and no other: Spanish with only the Romanian and English
    // files opens the Romanian one, and English with only the Spanish file opens nothing.
    const std::vector<Case> cases = {
        {AppLanguage::ro, {"Tallyport_Ghid_RO.pdf", "Tallyport_Guide_EN.pdf"}, "Tallyport_Ghid_RO.pdf"},
        {AppLanguage::en, {"Tallyport_Ghid_RO.pdf", "Tallyport_Guide_EN.pdf"}, "Tallyport_Guide_EN.pdf"},
        {AppLanguage::es, {"Tallyport_Ghid_RO.pdf", "Tallyport_Guia_ES.pdf"}, "Tallyport_Guia_ES.pdf"},
        {AppLanguage::es, {"Tallyport_Ghid_RO.pdf", "Tallyport_Guide_EN.pdf"}, "Tallyport_Ghid_RO.pdf"},
        {AppLanguage::en, {"Tallyport_Guia_ES.pdf"}, ""},
        {AppLanguage::ro, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(tallyport::rawValue(c.language)) + " with " + std::to_string(c.present.size()));
        for (const auto& entry : fs::directory_iterator(resources.path())) fs::remove(entry.path());
        // The content hardly matters, since the recorder opens no file; the guide only has to
        // exist.
        for (const std::string& name : c.present) testsupport::writeFile(resources.path() / name, "%PDF-1.4\n");
        // Cleared per row, or an earlier request would be taken for this row's.
        workspace_->calls.clear();
        LanguageStore::shared().setLang(c.language);
        // F1 from a main window, as a Linux desktop's users expect.
        QTest::keyClick(window, Qt::Key_F1);
        // The request is answered after the key press has returned, so this wait comes before the
        // calls are read. It must also succeed when nothing was asked for.
        ASSERT_TRUE(guitest::desktopAnswered());
        if (c.opened.empty()) {
            EXPECT_TRUE(workspace_->calls.empty());
        } else {
            EXPECT_EQ(workspace_->calls, std::vector<std::string>{"path " + (resources.path() / c.opened).string()});
        }
    }
}

// Covers the number put in place of %1, a missing number, and a text with characters that have a
// meaning of their own in a query.
TEST_F(TallyportAppTest, TheChatLinkCarriesItsTextAsOneEncodedItem) {
    using tallyport::shell::WhatsAppLink::url;
    EXPECT_EQ(url("https://wa.me/%1", "40700000000", std::nullopt), "https://wa.me/40700000000");
    // Without a number there is no link, even when a text is given.
    EXPECT_EQ(url("https://wa.me/%1", "", std::string("x")), std::nullopt);
    const auto withText = url("https://wa.me/%1", "40700000000", std::string("a b&c+d"));
    ASSERT_TRUE(withText);
    // The space becomes %20, "&" becomes %26 and "+" becomes %2B. Left as it is, "&" would end the
    // item early and "+" could be read as a space.
    EXPECT_EQ(*withText, "https://wa.me/40700000000?text=a%20b%26c%2Bd");
    const QUrlQuery query(QUrl(QString::fromStdString(*withText)).query());
    // Decoding has to give one item back; two would mean that the text was split at its "&".
    ASSERT_EQ(query.queryItems(QUrl::FullyDecoded).size(), 1);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("text"), QUrl::FullyDecoded).toStdString(), "a b&c+d");
}

TEST_F(TallyportAppTest, LaunchingLogsOneRecordWithTheExecutable) {
    tallyport::StructuredLog& log = tallyport::StructuredLog::shared();
    // Collects the launch records from all log files. The flush comes first, because records not
    // yet written out would be missed.
    auto launches = [&log] {
        log.flush();
        std::vector<nlohmann::json> launched;
        for (const fs::path& file : log.logFiles()) {
            std::ifstream in(file);
            for (std::string line; std::getline(in, line);) {
                // With exceptions turned off, a line that is not JSON gives a discarded value,
                // which is not an object and is passed over.
                const auto record = nlohmann::json::parse(line, nullptr, false);
                if (record.is_object() && record.value("event", "") == "app.launched") launched.push_back(record);
            }
        }
        return launched;
    };
    // Earlier tests in the same process may have launched an application of their own.
    const std::size_t before = launches().size();
    // A path of the test's own: the build tree's may hold a run the redactor takes for a token.
    app_->setExecutable("/usr/lib/tallyport/bin/tallyport");
    guitest::settle();  // the did-finish-launching block
    guitest::settle();
    const std::vector<nlohmann::json> launched = launches();
    // Counted against the earlier number, so exactly one record was added by this launch.
    ASSERT_EQ(launched.size(), before + 1);
    const nlohmann::json& record = launched.back();
    EXPECT_EQ(record["component"], "app");
    EXPECT_EQ(record["level"], "info");
    EXPECT_EQ(record["msg"], "Aplicație pornită");
    // A launch belongs to no job, so the key must be absent, not just empty.
    EXPECT_FALSE(record.contains("job"));
    // A program outside the home folder: the full path.
    EXPECT_EQ(record["fields"], nlohmann::json({{"bundle", "/usr/lib/tallyport/bin/tallyport"}}));

    // A path inside the home folder is shortened to "~", which keeps the user's name out of the
    // log. With no home known the path stays whole; an empty home must not count as the start of
    // every path.
    EXPECT_EQ(TallyportApp::bundleField("/home/ana/Desktop/tallyport", "/home/ana"), "~/Desktop/tallyport");
    EXPECT_EQ(TallyportApp::bundleField("/usr/bin/tallyport", "/home/ana"), "/usr/bin/tallyport");
    EXPECT_EQ(TallyportApp::bundleField("/usr/bin/tallyport", ""), "/usr/bin/tallyport");
}

TEST_F(TallyportAppTest, OneAboutWindowWithTheVersionAndTheYear) {
    // Set to English because the texts expected below are in English, while SetUp leaves Romanian.
    LanguageStore::shared().setLang(AppLanguage::en);
    auto* first = app_->showAbout();
    auto* second = app_->showAbout();
    // A second request returns the window already made.
    EXPECT_EQ(first, second);
    EXPECT_FALSE(first->isModal());
    auto* version = first->findChild<QLabel*>(QStringLiteral("aboutVersion"));
    auto* credits = first->findChild<QLabel*>(QStringLiteral("aboutCredits"));
    ASSERT_TRUE(version && credits);
    EXPECT_EQ(version->text().toStdString(), "Version " + tallyport::productVersion());
    // Plain text, so the label shows its characters as they are and does not interpret any as
    // markup.
    EXPECT_EQ(credits->textFormat(), Qt::PlainText);
    // The year is taken from today's date, so the expected text moves on with the calendar.
    EXPECT_EQ(credits->text().toStdString(),
              "Verified offload for camera cards: one read, several copies, each one verified.\n© " +
                  std::to_string(QDate::currentDate().year()) + " Velmar. All rights reserved.");
    guitest::saveScreenshot(first, "shell", "about-en");
}

TEST_F(TallyportAppTest, TheLogFolderIsMadeAndOpened) {
    const fs::path folder = tallyport::StructuredLog::shared().config().directory;
    app_->action("diag.openFolder")->trigger();
    ASSERT_TRUE(guitest::desktopAnswered());
    EXPECT_TRUE(fs::is_directory(folder));
    // The recorder puts the kind of request before the path: "folder" here, "path" for a guide and
    // "reveal" for an exported archive.
    EXPECT_EQ(workspace_->calls, std::vector<std::string>{"folder " + folder.string()});
}

// A desktop that opens nothing: F1's guide, the log folder and the revealed diagnostics archive are
// each told, by path, in the "not opened" alert rather than lost in silence.
TEST_F(TallyportAppTest, WhatTheDesktopDoesNotOpenIsToldWithItsPath) {
    testsupport::TempDir resources;
    testsupport::ScopedEnv forced("TALLYPORT_RESOURCES", resources.path().string());
    // The Romanian guide, because SetUp leaves the language at Romanian and F1 would otherwise ask
    // for nothing.
    testsupport::writeFile(resources.path() / "Tallyport_Ghid_RO.pdf", "%PDF-1.4\n");
    QWidget* window = app_->newWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    // From here the recorder still notes each request but answers that nothing was opened.
    workspace_->answers = false;
    // The alerts shown, by what they name; each is closed once read.
    auto toldAbout = [] {
        // A set, because a message box with a parent is found twice, once as its parent's child
        // and once as a top-level window. Without it the box would be counted and deleted twice.
        std::set<QMessageBox*> boxes;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            for (QMessageBox* box : top->findChildren<QMessageBox*>(QStringLiteral("notOpenedAlert"))) boxes.insert(box);
            if (auto* box = qobject_cast<QMessageBox*>(top); box && box->objectName() == QStringLiteral("notOpenedAlert"))
                boxes.insert(box);
        }
        std::vector<std::string> told;
        for (QMessageBox* box : boxes) {
            told.push_back(box->informativeText().toStdString());
            // The text is copied before the box is deleted. Deleting it lets the next case start
            // with no alert on show.
            delete box;
        }
        return told;
    };
    // The target is a function because the name of the diagnostics archive is known only after the
    // export has run; it is then read from the last recorded call.
    const struct {
        const char* name;
        std::function<void()> ask;
        std::function<std::string()> target;
    } cases[] = {
        {"guide", [&] { QTest::keyClick(window, Qt::Key_F1); },
         [&] { return (resources.path() / "Tallyport_Ghid_RO.pdf").string(); }},
        {"log folder", [&] { app_->action("diag.openFolder")->trigger(); },
         [] { return tallyport::StructuredLog::shared().config().directory.string(); }},
        {"diagnostics", [&] { app_->action("diag.export")->trigger(); },
         [&] { return workspace_->calls.back().substr(std::string("reveal ").size()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.ask();
        ASSERT_TRUE(guitest::desktopAnswered());
        const std::vector<std::string> told = toldAbout();
        // One alert per request, neither silence nor a repeat.
        ASSERT_EQ(told.size(), 1u);
        // The path is searched for within the text, so the wording around it may change.
        EXPECT_NE(told[0].find(c.target()), std::string::npos) << told[0];
    }
}

TEST_F(TallyportAppTest, TheDiagnosticExportWritesAnArchiveWithAnEmptyHistoryAndRevealsIt) {
    // The history of a first launch: the window tests before this one in the process recorded
    // their jobs in the shared history.
    tallyport::HistoryStore::shared().clearAll();
    // The export is to be tried with no entries at all, so the test stops here if the history was
    // not emptied.
    ASSERT_TRUE(tallyport::HistoryStore::shared().entries().empty());
    app_->action("diag.export")->trigger();
    ASSERT_TRUE(guitest::desktopAnswered());
    ASSERT_EQ(workspace_->calls.size(), 1u);
    const std::string prefix = "reveal " + platform::paths::diagnosticExportsDir().string() + "/Tallyport-diagnostic-";
    // A search allowed to match only at position 0 is a test for the beginning of the text. What
    // follows the prefix in the file name is left open.
    EXPECT_EQ(workspace_->calls[0].rfind(prefix, 0), 0u) << workspace_->calls[0];
    // What remains after "reveal " is the path of the archive.
    const fs::path archive = workspace_->calls[0].substr(std::string("reveal ").size());
    EXPECT_EQ(archive.extension(), ".zip");
    EXPECT_GT(fs::file_size(archive), 0u);
}

// The windows as drawn, for a person to look at (in <build>/artifacts/shell/).
TEST_F(TallyportAppTest, Screenshots) {
    // The resources are taken from the source tree, so the windows are drawn with the real files
    // and not with test ones.
    testsupport::ScopedEnv forced("TALLYPORT_RESOURCES", TP_SOURCE_DIR "/Tallyport/shell/resources");
    LanguageStore::shared().setLang(AppLanguage::en);
    QWidget* main = app_->newWindow();
    guitest::settle();
    guitest::saveScreenshot(main, "shell", "main-window-menus-en");
    QMenu* help = barOf(main)->findChild<QMenu*>(QStringLiteral("helpMenu"));
    // Unlike exec, popup returns at once, so the test can go on and take the picture while the
    // menu is open.
    help->popup(QPoint(0, 0));
    guitest::settle();
    guitest::saveScreenshot(help, "shell", "help-menu-en");
    // What the pictures show: the menu open with its entries, and each window on screen, whole.
    EXPECT_TRUE(help->isVisible());
    EXPECT_FALSE(help->actions().isEmpty());
    // The menu is hidden before the other windows open, since an open popup holds the mouse and
    // keyboard.
    help->hide();
    const QRect screen = main->screen()->availableGeometry();
    // Checks one window before its picture is taken. A null window ends only this helper, not the
    // test, because a failed assertion returns from the function it stands in.
    auto shownWhole = [&](QWidget* window) {
        guitest::settle();
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(window->isVisible());
        EXPECT_FALSE(window->windowTitle().isEmpty());
        EXPECT_TRUE(screen.contains(window->frameGeometry())) << window->windowTitle().toStdString();
    };
    // The language is switched before each window is made, so that it is drawn in that language
    // from the start.
    LanguageStore::shared().setLang(AppLanguage::es);
    QWidget* helpWindow = app_->openHelp();
    shownWhole(helpWindow);
    guitest::saveScreenshot(helpWindow, "shell", "help-window-es");
    LanguageStore::shared().setLang(AppLanguage::ro);
    QWidget* terms = app_->openLegal(std::string("terms"));
    shownWhole(terms);
    guitest::saveScreenshot(terms, "shell", "legal-terms-ro");
    QWidget* about = app_->showAbout();
    shownWhole(about);
    guitest::saveScreenshot(about, "shell", "about-ro");
}

}  // namespace
