// The legal texts read from a real resources folder, and the terms window's language picker,
// which switches the whole interface and reloads the terms.
#include "Tallyport/shell/LegalContent.h"
#include "Tallyport/shell/LegalWindow.h"

#include "Tallyport/localisation/LanguageStore.h"
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TestSupport.h"

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using tallyport::AppLanguage;
using tallyport::L;
using tallyport::LanguageStore;
namespace LegalContent = tallyport::shell::LegalContent;
using Kind = LegalContent::Kind;

// One folder holds a good file, a file with broken bytes, a directory under a file's name and no
// French or other extras, so the table below can tell apart the ways a read ends. Each failure
// must come back as nullopt, not as an empty or shortened string.
TEST(LegalContentTest, ReadsTheWholeFileOrNothing) {
    testsupport::TempDir resources;
    const fs::path legal = resources.path() / "legal";
    fs::create_directory(legal);
    testsupport::writeFile(legal / "Terms-ro.txt", "Termeni: software-ul este oferit „ca atare”.\n");
    // In UTF-8, C3 opens a two-byte character and must be followed by a byte from 80 to BF; 28 is
    // a plain "(", so the sequence is invalid. The readable words around it must not be returned
    // either.
    testsupport::writeFile(legal / "Terms-en.txt", std::string("bad \xC3\x28 bytes"));
    testsupport::writeFile(legal / "OpenSourceNotices.txt", "Qt <b>6</b>\n");
    fs::create_directory(legal / "Terms-es.txt");  // a folder where the file should be

    // An empty folder means that no resources folder was found, and an empty expected value means
    // that no text may be returned.
    struct Case {
        Kind kind;
        AppLanguage language;
        std::optional<fs::path> folder;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {Kind::terms, AppLanguage::ro, legal, "Termeni: software-ul este oferit „ca atare”.\n"},
        {Kind::terms, AppLanguage::en, legal, std::nullopt},            // not UTF-8
        {Kind::terms, AppLanguage::es, legal, std::nullopt},            // not a file
        {Kind::notices, AppLanguage::es, legal, "Qt <b>6</b>\n"},       // the same in every language
        {Kind::notices, AppLanguage::ro, legal, "Qt <b>6</b>\n"},
        {Kind::terms, AppLanguage::ro, std::nullopt, std::nullopt},     // no resources
        {Kind::terms, AppLanguage::ro, resources.path() / "gone", std::nullopt},
    };
    for (const Case& c : cases) {
        // The cases share one assertion, so the file name and folder in the message are what
        // identify a failing row.
        EXPECT_EQ(LegalContent::text(c.kind, c.language, c.folder), c.expected)
            << LegalContent::fileName(c.kind, c.language) << " in " << c.folder.value_or("(none)");
    }
    // The language becomes part of the name for the terms but not for the notices, which is why
    // both notices rows above read the same file.
    EXPECT_EQ(LegalContent::fileName(Kind::terms, AppLanguage::es), "Terms-es.txt");
    EXPECT_EQ(LegalContent::fileName(Kind::notices, AppLanguage::en), "OpenSourceNotices.txt");
}

// Member order matters here: forced_ takes the path from resources_, so resources_ must be
// declared first. Destruction runs the other way, so the folder still exists while forced_ is torn
// down.
class LegalWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The language store is shared by the whole process, so a starting language is set here
        // and set again in TearDown for whichever test runs next.
        LanguageStore::shared().setLang(AppLanguage::ro);
        legal_ = resources_.path() / "legal";
        fs::create_directory(legal_);
        testsupport::writeFile(legal_ / "Terms-ro.txt", "Termenii în română. <i>nu</i>\n");
    }
    void TearDown() override { LanguageStore::shared().setLang(AppLanguage::ro); }

    testsupport::TempDir resources_;
    testsupport::ScopedEnv forced_{"TALLYPORT_RESOURCES", resources_.path().string()};
    fs::path legal_;
};

TEST_F(LegalWindowTest, ChoosingEnglishSwitchesTheInterfaceAndLoadsTheEnglishTermsOrSaysTheyAreMissing) {
    // The round with the file comes first, so the second has a file to remove. Each round builds a
    // new window, whose content must reflect the folder as it is then.
    for (const bool englishPresent : {true, false}) {
        SCOPED_TRACE(englishPresent ? "English present" : "English missing");
        // The previous round ended in English; without this the second window would not open on
        // the Romanian terms.
        LanguageStore::shared().setLang(AppLanguage::ro);
        if (englishPresent) testsupport::writeFile(legal_ / "Terms-en.txt", "The terms in English.\n");
        else fs::remove(legal_ / "Terms-en.txt");

        QPointer<tallyport::shell::LegalWindow> window = new tallyport::shell::LegalWindow(Kind::terms);
        window->show();
        auto* text = guitest::named<QPlainTextEdit>(window, "legalText");
        auto* title = guitest::named<QLabel>(window, "legalTitle");
        auto* picker = guitest::named<QComboBox>(window, "legalLanguage");
        ASSERT_TRUE(text && title && picker);
        // The text arrives after the window is shown, so its content means nothing until isLoaded
        // holds.
        ASSERT_TRUE(guitest::waitUntil([&] { return window->isLoaded(); }));
        // The tags must appear literally, which shows that the file is treated as plain text.
        EXPECT_EQ(text->toPlainText().toStdString(), "Termenii în română. <i>nu</i>\n");
        EXPECT_TRUE(text->isReadOnly());
        EXPECT_EQ(title->text().toStdString(), "Termeni de utilizare");
        EXPECT_EQ(picker->currentText().toStdString(), "Română");

        // As a user picks it: the popup's item is chosen with the keyboard and activated.
        picker->setFocus();
        // Down on the closed picker moves to the next entry, and the checks below expect English
        // there, so this step depends on English directly following Română in the list.
        QTest::keyClick(picker, Qt::Key_Down);
        guitest::settle();
        EXPECT_EQ(L::current(), AppLanguage::en);
        EXPECT_EQ(LanguageStore::shared().lang(), AppLanguage::en);
        EXPECT_EQ(title->text().toStdString(), "Terms of use");
        EXPECT_EQ(picker->currentText().toStdString(), "English");
        ASSERT_TRUE(guitest::waitUntil([&] { return window->isLoaded(); }));
        // L::t is evaluated after the switch, so the missing-file message is expected in the new
        // language as well.
        EXPECT_EQ(text->toPlainText().toStdString(), englishPresent ? "The terms in English.\n" : L::t("legal.missing"));
        if (englishPresent) guitest::saveScreenshot(window, "shell", "legal-terms-en");
        window->close();
        guitest::settle();
    }
}

// Notices of a few megabytes, with lines far wider than the window and markup-like text: the window
// is on screen before they are in, takes them in whole and as written, wraps the long lines, and
// scrolls to the end.
TEST_F(LegalWindowTest, LongNoticesArriveWholeAsWrittenAndWrapped) {
    std::string notices = "Open Source Notices <b>not bold</b>\n";
    // There is no space to break at, so wrapping has to split inside the run. With this run each
    // round of the loop below adds 3,097 bytes in UTF-8, so it passes 3,000,000 after 969 rounds.
    const std::string wide(3000, 'w');
    while (notices.size() < 3'000'000) notices += "Qt „6” & libcurl — " + wide + "\n" + std::string(70, '=') + "\n";
    testsupport::writeFile(legal_ / "OpenSourceNotices.txt", notices);

    QPointer<tallyport::shell::LegalWindow> window = new tallyport::shell::LegalWindow(Kind::notices);
    window->resize(700, 600);
    window->show();
    auto* text = guitest::named<QPlainTextEdit>(window, "legalText");
    ASSERT_NE(text, nullptr);
    // The notices are the same in every language, so their window must not offer a picker.
    EXPECT_EQ(window->findChild<QComboBox*>(QStringLiteral("legalLanguage")), nullptr);
    ASSERT_TRUE(guitest::waitUntil([&] { return window->isLoaded(); }, std::chrono::seconds(60)));
    // Comparing the whole string catches a lost tail, a dropped final newline and interpreted
    // markup alike.
    EXPECT_EQ(text->toPlainText().toStdString(), notices);
    EXPECT_EQ(text->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(text->horizontalScrollBar()->maximum(), 0);  // the wide lines wrap
    text->verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
    guitest::settle();
    // Checked after the events have run, so a range that changes following the jump would show up
    // as a position short of the end.
    EXPECT_EQ(text->verticalScrollBar()->value(), text->verticalScrollBar()->maximum());
    // Back to the top, so that both screenshots show the opening lines.
    text->verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMinimum);
    for (const auto theme : {tallyport::AppTheme::light, tallyport::AppTheme::dark}) {
        guitest::ForcedTheme forced(theme);
        guitest::settle();
        guitest::saveScreenshot(window, "shell", std::string("legal-notices-") + std::string(tallyport::rawValue(theme)));
    }
    window->close();
    guitest::settle();
}

}  // namespace
