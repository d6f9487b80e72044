// The activity log panel: its colour and count rules on the engine's lines, the filter and Copy,
// the footer's expanded flag, and how the list follows a real runner's lines under offscreen Qt.
#include "Tallyport/shell/ActivityLogView.h"

#include "Tallyport/engine/job/OffloadRunner.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/ui/Components.h"
#include "Tallyport/ui/RunnerModel.h"
#include "tests/gui/support/GuiTestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tallyport;
using shell::ActivityLogView;

// Crosses six kinds with thirteen texts, the empty one included, so a rule that still looked at a
// line's words would fail on at least one pair.
TEST(ActivityLogRules, ColourAndCountFollowTheKindInEveryLanguage) {
    // The colour is held as a pointer because the check compares addresses: color() has to hand
    // back the shared palette object itself, and an equal copy would not pass.
    struct Case {
        ActivityKind kind;
        const ui::DynamicColor* colour;
        bool counted;
    };
    // The notice row is where the two rules part: it is drawn in the warning colour yet adds
    // nothing to the count. Deriving the count from the colour would break here.
    const std::vector<Case> cases = {
        {ActivityKind::failure, &ui::TP::failure(), true},
        {ActivityKind::warning, &ui::TP::warning(), true},
        {ActivityKind::notice, &ui::TP::warning(), false},
        {ActivityKind::info, &ui::TP::textSecondary(), false},
        {ActivityKind::success, &ui::TP::textSecondary(), false},
        {ActivityKind::section, &ui::TP::textSecondary(), false},
    };
    // Catalogue lines in each language, and words that once decided a line's colour: the words
    // no longer matter, only the kind the writer gave.
    std::vector<std::string> texts = {"Neconfirmat: A001/C0001.MP4", "Copiere Eșuat", "Preflight: spațiu", "⚠ C0003",
                                      "Checkpoint salvat", "Copiat C0004.MP4", ""};
    // Two catalogue lines in three languages join the seven fixed texts, which gives thirteen
    // texts for each kind.
    for (const AppLanguage language : {AppLanguage::ro, AppLanguage::en, AppLanguage::es}) {
        texts.push_back(L::t("destOutcome.failed", language));
        texts.push_back(L::t("preflight.duplicateDestination", language));
    }
    // Collects each pair so that the count is also checked over a mixed list: 6 kinds times 13
    // texts make 78 entries, of which the 13 failures and 13 warnings count, so the sum expected
    // at the end is 26.
    std::vector<ActivityEntry> all;
    int expectedCount = 0;
    for (const Case& c : cases) {
        for (const std::string& text : texts) {
            const ActivityEntry entry{text, c.kind};
            EXPECT_EQ(&ActivityLogView::color(entry.kind), c.colour) << text;
            EXPECT_EQ(ActivityLogView::warningCount({entry}), c.counted ? 1 : 0) << text;
            all.push_back(entry);
            expectedCount += c.counted ? 1 : 0;
        }
    }
    EXPECT_EQ(ActivityLogView::warningCount(all), expectedCount);
}

// Matching ignores case but treats ș and s as different letters, so "EȘUAT" finds the first line
// and not the second, while "esuat" finds only the second.
TEST(ActivityLogRules, TheFilterFoldsCaseButKeepsDiacritics) {
    // The last line holds two bytes that are not valid UTF-8. It is expected back byte for byte,
    // so the filter may decode a line to compare it but has to return the original string.
    const std::vector<std::string> lines = {
        "Copiere eșuat pentru A", "Copiere esuat pentru B", "Verificat C", std::string("Nume \xFF\xFE eșuat D")};
    struct Case {
        QString filter;
        std::vector<std::string> shown;
    };
    // An empty filter lets every line through, and the expected lists keep the order of the input.
    const std::vector<Case> cases = {
        {QString(), lines},
        {QStringLiteral("EȘUAT"), {lines[0], lines[3]}},  // a bad byte does not hide the rest of its line
        {QStringLiteral("esuat"), {lines[1]}},
        {QStringLiteral("VERIFICAT c"), {lines[2]}},
        {QStringLiteral("nimic"), {}},
    };
    for (const Case& c : cases) EXPECT_EQ(ActivityLogView::visible(lines, c.filter), c.shown) << c.filter.toStdString();
}

// A panel on a footer flag the test owns, shown offscreen at a fixed width.
class ActivityLogPanel : public ::testing::Test {
protected:
    // The language is set before the panel is built, so its first texts are Romanian whatever an
    // earlier test left in the shared store. The panel reaches the flag only through the two
    // callbacks, which lets a test change expanded_ behind its back.
    void SetUp() override {
        LanguageStore::shared().setLang(AppLanguage::ro);
        view_ = std::make_unique<ActivityLogView>([this] { return expanded_; }, [this](bool on) { expanded_ = on; });
        view_->resize(720, 200);
        view_->show();
        guitest::settle();
    }
    // The panel goes first, so it is not there to react when the language is put back for the next
    // test.
    void TearDown() override {
        view_.reset();
        LanguageStore::shared().setLang(AppLanguage::ro);
    }

    QPlainTextEdit* list() const { return guitest::named<QPlainTextEdit>(view_.get(), "lines"); }
    QLineEdit* filter() const { return guitest::named<QLineEdit>(view_.get(), "filter"); }
    ui::TPStatusBadge* badge() const { return view_->findChild<ui::TPStatusBadge*>(QStringLiteral("warningBadge")); }
    // Reads what the list displays, after filtering and marking, rather than what the panel was
    // given.
    std::vector<std::string> rows() const {
        std::vector<std::string> texts;
        // A QTextDocument has one block even when it is empty, so without this return an empty
        // list would read as one empty row. A log made of a single empty line therefore reads as
        // no rows too.
        if (list()->document()->isEmpty()) return texts;
        for (QTextBlock block = list()->document()->firstBlock(); block.isValid(); block = block.next()) {
            texts.push_back(block.text().toStdString());
        }
        return texts;
    }

    bool expanded_ = true;
    std::unique_ptr<ActivityLogView> view_;
};

TEST_F(ActivityLogPanel, AFilterThatMatchesNothingEmptiesTheListAndTheCopyButTheBadgeCountsEveryLine) {
    // An entry written without a kind takes the default one, which the badge leaves out. Of these
    // four, the failure and the warning count and the notice does not, hence the "2" below.
    view_->setLines({{"Preflight: lipsește sursa", ActivityKind::failure},
                     {"⚠ Reîncercare", ActivityKind::warning},
                     {"Copiat C0001.MP4"},
                     {"Checkpoint salvat", ActivityKind::notice}});
    EXPECT_EQ(rows().size(), 4u);
    ASSERT_NE(badge(), nullptr);
    EXPECT_TRUE(badge()->isVisible());
    EXPECT_EQ(badge()->text(), QStringLiteral("2"));

    // Whatever the clipboard held before, Copy leaves only the text.
    auto* before = new QMimeData();
    // Rich text is put beside the plain text on purpose: the check of the formats after Copy fails
    // if the HTML is left behind.
    before->setHtml(QStringLiteral("<b>vechi</b>"));
    before->setText(QStringLiteral("vechi"));
    // The clipboard takes ownership of the object, so the test must not delete it.
    QGuiApplication::clipboard()->setMimeData(before);

    // Typed as key events, in lower case, and the rows are read without running the event loop:
    // the filter has to act as the text changes.
    QTest::keyClicks(filter(), QStringLiteral("copiat"));
    EXPECT_EQ(rows(), std::vector<std::string>{"Copiat C0001.MP4"});
    QTest::mouseClick(guitest::named<QPushButton>(view_.get(), "copy"), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("Copiat C0001.MP4"));
    EXPECT_EQ(QGuiApplication::clipboard()->mimeData()->formats(), QStringList{QStringLiteral("text/plain")});

    // With no row left, Copy has to write an empty text. Leaving the clipboard alone would keep
    // the line copied above and look like a successful copy. The badge stays at 2 because it
    // counts the lines before the filter.
    filter()->setText(QStringLiteral("nimic de găsit"));
    EXPECT_TRUE(rows().empty());
    QTest::mouseClick(guitest::named<QPushButton>(view_.get(), "copy"), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString());
    EXPECT_EQ(badge()->text(), QStringLiteral("2"));

    // Copy joins the rows with line feeds and puts none after the last one.
    filter()->clear();
    QTest::mouseClick(guitest::named<QPushButton>(view_.get(), "copy"), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              QStringLiteral("Preflight: lipsește sursa\n⚠ Reîncercare\nCopiat C0001.MP4\nCheckpoint salvat"));

    // setLines replaces the earlier lines and does not add to them: the failure and the warning
    // are gone, so the badge hides instead of showing a zero.
    view_->setLines({{"Copiat C0002.MP4"}});
    EXPECT_TRUE(badge()->isHidden());
}

TEST_F(ActivityLogPanel, TheToggleOnlyFlipsTheFootersFlagAndTheFilterSurvivesCollapse) {
    view_->setLines({{"Copiere eșuat"}, {"Verificat"}});
    filter()->setText(QStringLiteral("EȘUAT"));
    EXPECT_EQ(rows(), std::vector<std::string>{"Copiere eșuat"});

    QPushButton* toggle = guitest::named<QPushButton>(view_.get(), "toggle");
    EXPECT_EQ(toggle->text(), QString::fromStdString(L::t("log.title")));
    EXPECT_EQ(toggle->accessibleDescription(), QString::fromStdString(L::t("log.toggleHint")));
    // The click reaches expanded_ through the setter callback, and the panel then collapses by
    // itself. No settle follows, so both have to happen within the click.
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_FALSE(expanded_);
    EXPECT_FALSE(list()->isVisible());
    EXPECT_TRUE(filter()->isHidden());

    // The footer opens it again by itself.
    expanded_ = true;
    // The flag is a plain bool that announces nothing, so whoever changes it outside the panel has
    // to call syncExpanded() for the panel to follow.
    view_->syncExpanded();
    EXPECT_TRUE(list()->isVisible());
    EXPECT_EQ(filter()->text(), QStringLiteral("EȘUAT"));
    EXPECT_EQ(rows(), std::vector<std::string>{"Copiere eșuat"});
    // New lines pass through the filter that is still set: of these three, the first and the last
    // match and "Verificat" stays out.
    view_->setLines({{"Copiere eșuat"}, {"Verificat"}, {"Copiere EȘUAT din nou"}});
    EXPECT_EQ(rows(), (std::vector<std::string>{"Copiere eșuat", "Copiere EȘUAT din nou"}));
}

TEST_F(ActivityLogPanel, LinesShowAsPlainTextInTheirColours) {
    view_->setLines({{"<b>C0001</b>.MP4 copiat"},
                     {"Neconfirmat: C0002", ActivityKind::failure},
                     {"⚠ C0003", ActivityKind::warning},
                     {"linie\ncu rând nou"},
                     {"Neconfirmat: \u202Egnp.exe.mov", ActivityKind::failure}});
    // A name's hidden characters show as marks: this one cannot pass for "vom.exe.png", and a line
    // feed in a name forges no second line.
    EXPECT_EQ(rows(), (std::vector<std::string>{"<b>C0001</b>.MP4 copiat", "Neconfirmat: C0002", "⚠ C0003",
                                                "linie⟨U+000A⟩cu rând nou", "Neconfirmat: ⟨U+202E⟩gnp.exe.mov"}));
    // One block for each entry: the line feed inside the fourth name was turned into a mark,
    // otherwise there would be six.
    EXPECT_EQ(list()->document()->blockCount(), 5);
    const std::vector<const ui::DynamicColor*> colours = {&ui::TP::textSecondary(), &ui::TP::failure(),
                                                          &ui::TP::warning(), &ui::TP::textSecondary(),
                                                          &ui::TP::failure()};
    QTextBlock block = list()->document()->firstBlock();
    for (const ui::DynamicColor* colour : colours) {
        ASSERT_TRUE(block.isValid());
        QTextCursor inside(block);
        // charFormat() describes the character before the cursor, so the cursor steps over the
        // row's first character to read that row's own colour.
        inside.movePosition(QTextCursor::NextCharacter);
        EXPECT_EQ(inside.charFormat().foreground().color(), colour->resolve()) << block.text().toStdString();
        block = block.next();
    }

    // The other appearance writes the rows again in its own variant of each colour.
    for (const AppTheme theme : {AppTheme::dark, AppTheme::light}) {
        guitest::ForcedTheme forced(theme);
        guitest::settle();
        // Blocks are numbered from 0, so this is the second row, the failure "Neconfirmat: C0002".
        QTextCursor inside(list()->document()->findBlockByNumber(1));
        inside.movePosition(QTextCursor::NextCharacter);
        // The expected value is read from the colour's own dark or light field and not from
        // resolve(), so the check does not lean on the lookup of the current appearance.
        const QColor expected = theme == AppTheme::dark ? ui::TP::failure().dark : ui::TP::failure().light;
        EXPECT_EQ(inside.charFormat().foreground().color(), expected) << rawValue(theme);
        EXPECT_EQ(rows().size(), 5u);
    }
}

TEST_F(ActivityLogPanel, ItsTextsFollowTheLanguage) {
    // The panel is already open when the language changes, so it has to replace its texts in
    // place. The expected words are written out, which also catches a catalogue entry that is
    // wrong.
    LanguageStore::shared().setLang(AppLanguage::en);
    guitest::settle();
    EXPECT_EQ(guitest::named<QPushButton>(view_.get(), "toggle")->text(), QStringLiteral("Technical log"));
    EXPECT_EQ(guitest::named<QPushButton>(view_.get(), "copy")->text(), QStringLiteral("Copy"));
    EXPECT_EQ(filter()->placeholderText(), QStringLiteral("Filter"));
}

// The list follows a real runner through the Qt signal the window uses.
class ActivityLogFollowing : public ActivityLogPanel {
protected:
    // The newest row's place in the list's viewport.
    QRect lastRow() const { return list()->cursorRect(QTextCursor(list()->document()->lastBlock())); }
    int viewportHeight() const { return list()->viewport()->height(); }
    int lineHeight() const { return QFontMetrics(list()->font()).lineSpacing(); }
    // A QPlainTextEdit scrolls by lines, so this is a number of lines and not pixels; 0 is the
    // top.
    int offset() const { return list()->verticalScrollBar()->value(); }
    // Settles after each line, so the panel sees them one at a time. Tests that want several lines
    // in one pass call the runner directly.
    void log(const std::string& line) {
        runner_->logActivity(line);
        guitest::settle();
    }
    // The newest row is the last visible one: shown whole, within a line of the bottom edge.
    void expectNewestAtBottom(const std::string& newest) {
        EXPECT_EQ(rows().back(), newest);
        const QRect row = lastRow();
        EXPECT_LE(row.bottom(), viewportHeight()) << newest;
        // Allows two line heights and 8 pixels of slack. With a viewport of 160 and lines of 16,
        // the row's bottom has to lie above 120 and at most at 160.
        EXPECT_GT(row.bottom(), viewportHeight() - 2 * lineHeight() - 8) << newest;
    }

    // The runner is declared before the model because the model is built from it. Both are
    // destroyed before the base class's view_, but TearDown has already dropped the panel by then,
    // so it does not outlive the model it follows.
    std::shared_ptr<OffloadRunner> runner_ = OffloadRunner::create();
    ui::RunnerModel model_{runner_};
};

TEST_F(ActivityLogFollowing, TheFirstDisplayStaysAtTheTopAndEachNewVisibleLineBringsItToTheBottom) {
    for (int i = 0; i < 40; ++i) runner_->logActivity("Copiat fișierul " + std::to_string(i));
    // follow() fills the list at once with what was logged before it, so the 40 rows are read
    // without settling first.
    view_->follow(model_);
    EXPECT_EQ(rows().size(), 40u);
    EXPECT_EQ(offset(), 0);
    EXPECT_GT(lastRow().top(), viewportHeight());                // below the edge: not scrolled

    log("Copiat fișierul 40");
    expectNewestAtBottom("Copiat fișierul 40");

    // Below the cap a new line brings the list down even from the top, and a selection the user
    // made stays (the list is not written anew for each line).
    list()->verticalScrollBar()->setValue(0);
    // Selects the first two rows with their ends. Qt gives a block's end as U+2029 in
    // selectedText(), which is why the expected text has two of them.
    QTextCursor selection(list()->document()->firstBlock());
    selection.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, 2);
    list()->setTextCursor(selection);
    log("Copiat fișierul 41");
    expectNewestAtBottom("Copiat fișierul 41");
    EXPECT_EQ(list()->textCursor().selectedText(),
              QStringLiteral("Copiat fișierul 0\u2029Copiat fișierul 1\u2029"));

    // A line the filter hides changes nothing on screen.
    filter()->setText(QStringLiteral("fișierul"));
    // Scrolled to the top first, because a list already at the bottom would not show whether the
    // hidden line had moved it.
    list()->verticalScrollBar()->setValue(0);
    log("Pregătire");
    EXPECT_EQ(offset(), 0);
}

TEST_F(ActivityLogFollowing, AtTheCapAListAtTheBottomFollowsAndOneAtTheTopKeepsItsPlace) {
    view_->follow(model_);
    // Fills the runner exactly to its limit. The newest line below is C199, so the limit is 200,
    // and the panel is expected to hold as many.
    for (std::size_t i = 0; i < OffloadRunner::activityLogLimit; ++i) {
        runner_->logActivity("Verificat C" + std::to_string(i) + ".MP4");
    }
    guitest::settle();
    ASSERT_EQ(rows().size(), ActivityLogView::lineLimit);
    expectNewestAtBottom("Verificat C199.MP4");
    const int bottom = offset();

    for (int i = 200; i < 210; ++i) {
        const std::string line = "Verificat C" + std::to_string(i) + ".MP4";
        log(line);
        ASSERT_EQ(rows().size(), ActivityLogView::lineLimit);
        // Each line past the cap pushes out the oldest one: after C200 the list starts at C1, and
        // after C209 at C10.
        EXPECT_EQ(rows().front(), "Verificat C" + std::to_string(i - 199) + ".MP4");
        expectNewestAtBottom(line);
        // One row leaves as one arrives, so the number of rows is the same and the scroll value at
        // the bottom does not change either.
        EXPECT_EQ(offset(), bottom);
    }

    list()->verticalScrollBar()->setValue(0);
    // At the cap the list behaves differently from below it: a reader at the top is left there,
    // although the rows themselves move up by one with each line.
    for (int i = 210; i < 215; ++i) {
        log("Verificat C" + std::to_string(i) + ".MP4");
        EXPECT_EQ(offset(), 0);
        EXPECT_EQ(rows().back(), "Verificat C" + std::to_string(i) + ".MP4");
    }

    // Several lines in one pass of the event loop: the same rows as the runner's.
    for (int i = 215; i < 230; ++i) runner_->logActivity("Verificat C" + std::to_string(i) + ".MP4");
    guitest::settle();
    // The model's state serves as the reference, so a line lost, doubled or out of order in the
    // burst would show as a difference.
    std::vector<std::string> expected = model_.state().activityLines;
    EXPECT_EQ(rows(), expected);
    EXPECT_EQ(view_->lines().size(), expected.size());

    // A panel gone before the runner's next line is simply no longer told.
    view_.reset();
    // The model is still alive and passes the line on. A connection that had outlived the panel
    // would be called while this settles.
    log("Terminat");
}

// The kind travels with its line from the runner, past the cap that drops the oldest lines, and
// an English line is coloured as its Romanian twin would be.
TEST_F(ActivityLogFollowing, EachRowTakesTheColourOfTheKindItsLineWasWrittenWith) {
    const std::vector<std::pair<ActivityKind, const ui::DynamicColor*>> kinds = {
        {ActivityKind::failure, &ui::TP::failure()},
        {ActivityKind::info, &ui::TP::textSecondary()},
        {ActivityKind::warning, &ui::TP::warning()},
        {ActivityKind::notice, &ui::TP::warning()},
        {ActivityKind::success, &ui::TP::textSecondary()},
    };
    view_->follow(model_);
    const std::size_t total = ActivityLogView::lineLimit + 7;
    for (std::size_t i = 0; i < total; ++i) {
        // Three languages against five kinds: over fifteen lines each kind meets each language
        // once, so a colour that hung on the language would be seen.
        const AppLanguage language = i % 3 == 0 ? AppLanguage::ro : i % 3 == 1 ? AppLanguage::en : AppLanguage::es;
        runner_->logActivity(L::t("destOutcome.failed", language) + " " + std::to_string(i), kinds[i % kinds.size()].first);
    }
    guitest::settle();
    ASSERT_EQ(rows().size(), ActivityLogView::lineLimit);
    int counted = 0;
    QTextBlock block = list()->document()->firstBlock();
    // i is the number the line was logged with, not its row, so that the same i % 5 finds its
    // kind.
    for (std::size_t i = total - ActivityLogView::lineLimit; i < total; ++i, block = block.next()) {
        ASSERT_TRUE(block.isValid());
        QTextCursor inside(block);
        inside.movePosition(QTextCursor::NextCharacter);
        EXPECT_EQ(inside.charFormat().foreground().color(), kinds[i % kinds.size()].second->resolve()) << i;
        // Only the lines still kept are counted. With 200 rows each of the five kinds appears 40
        // times, so failures and warnings together make 80.
        counted += ActivityLogView::needsAttention(kinds[i % kinds.size()].first) ? 1 : 0;
    }
    EXPECT_EQ(badge()->text(), QString::number(counted));
}

TEST(ActivityLogScreenshots, LightAndDark) {
    for (const AppTheme theme : {AppTheme::light, AppTheme::dark}) {
        guitest::ForcedTheme forced(theme);
        bool expanded = true;
        // The callbacks hold a reference to the local flag, which is declared first and so
        // outlives the panel.
        ActivityLogView view([&] { return expanded; }, [&](bool on) { expanded = on; });
        view.setLines({{"Pregătire job: 3 surse, 2 destinații", ActivityKind::section},
                       {"Preflight: Shuttle are 12 GB liberi, job 40 GB", ActivityKind::failure},
                       {"Copiat A001/C0001.MP4 — 412 MB/s"},
                       {"⚠ Reîncercare A001/C0002.MP4 pe RAID", ActivityKind::warning},
                       {"Checkpoint salvat (120 fișiere)", ActivityKind::notice},
                       {"Neconfirmat: A001/C0003.MP4 pe Shuttle", ActivityKind::failure},
                       {"Copiere Eșuat pentru A001/C0004.MP4", ActivityKind::failure}});
        view.resize(720, view.sizeHint().height());
        view.show();
        guitest::settle();
        guitest::saveScreenshot(&view, "shell", std::string("log-") + std::string(rawValue(theme)));
        expanded = false;
        view.syncExpanded();
        guitest::settle();
        // The size hint is asked for after settling, so that the picture is cut to the collapsed
        // height and not to the open one.
        view.resize(720, view.sizeHint().height());
        guitest::settle();
        guitest::saveScreenshot(&view, "shell", std::string("log-collapsed-") + std::string(rawValue(theme)));
    }
}

}  // namespace
