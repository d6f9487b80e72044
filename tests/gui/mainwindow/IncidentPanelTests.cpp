// The incident column as a user meets it, offscreen: its sections for what it is given, each
// incident's lines with texts that are never read as markup, a long subject that stays on one
// line yet copies whole, the spoken names of a row and of a passed check, and the real window's
// preparation stage with a critical, a warning and an information incident, in light and dark
// and in the three languages.
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

#include "Tallyport/core/FormatControls.h"
#include "Tallyport/core/PathText.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/mainwindow/IncidentColumn.h"
#include "Tallyport/mainwindow/IncidentPanel.h"
#include "Tallyport/mainwindow/MainWindow.h"
#include "Tallyport/mainwindow/RouteModels.h"
#include "Tallyport/ui/Components.h"
#include "Tallyport/ui/DesignSystem.h"
#include "Tallyport/engine/settings/StoredOptions.h"
#include "platform/Settings.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tallyport;
using namespace tallyport::mainwindow;
using guitest::named;

// Googletest builds a new fixture for each test, so every test starts with a fresh panel held by
// value. The language is different: it lives in a process-wide store and outlives the panel, which
// is why set-up and tear-down both set it.
class IncidentPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixed strings the tests expect, such as "CHECKS" and "Action: ", are English, so the
        // language is set before the panel is shown.
        LanguageStore::shared().setLang(AppLanguage::en);
        // The width matters to the long-subject test, which needs a column too narrow for its
        // 300-character path. The panel must also be shown here, because isVisible() is false for
        // a child of a hidden window.
        panel.resize(MainWindow::narrowIncidentColumn, 700);
        panel.show();
    }
    // Tests that change the language themselves need no reset of their own, since this runs even
    // after a failed ASSERT.
    void TearDown() override { LanguageStore::shared().setLang(AppLanguage::ro); }

    // Replaces the whole content, so it can be called repeatedly within one test. Settling is part
    // of the call because callers read visibility, geometry and rows straight afterwards.
    void show(const IncidentColumnModel& content) {
        panel.setContent(content);
        guitest::settle();
    }
    // Collects the rows at any depth, in child order, which the tests compare with the order of
    // the incidents given. The panel owns them; fetch them again after each show() rather than
    // keeping the pointers.
    std::vector<IncidentRow*> rows() const {
        const QList<IncidentRow*> found = panel.findChildren<IncidentRow*>();
        return {found.begin(), found.end()};
    }
    // Shown in the panel now (hidden ones, and those of a section being replaced, do not count).
    int visible(const char* name) const {
        int count = 0;
        // isVisible() also needs every ancestor to be shown, so a widget inside a hidden section
        // counts as zero. Several widgets may share a name: two passed checks give 2.
        for (QWidget* w : panel.findChildren<QWidget*>(QString::fromLatin1(name))) count += w->isVisible() ? 1 : 0;
        return count;
    }

    IncidentPanel panel;
};

// A complete incident with title, cause, advice and subject, which tests then strip or alter. With
// the English texts its title reads "A001: card structure", and its cause is the sentence passed
// as the argument.
Incident panelIncident(std::string id, Incident::Severity severity) {
    Incident i;
    i.id = std::move(id);
    i.severity = severity;
    i.titleKey = "incident.card.title";
    i.titleArgs = {"A001"};
    i.causeKey = "incident.card.cause";
    i.causeArgs = {"The card is empty."};
    i.actionKey = "incident.card.action";
    i.subject = "/media/tech/A001";
    // Only a blocking incident stops the start, so the flag follows the severity instead of being
    // a second parameter that could disagree with it.
    i.blocksStart = severity == Incident::Severity::blocking;
    return i;
}

TEST_F(IncidentPanelTest, ShowsOnlyTheSectionsItHasInTheGivenOrder) {
    // One content and what the panel must show for it. The integers are counts of visible widgets,
    // so 0 covers both a hidden widget and one that was never created.
    struct Case {
        const char* name;
        IncidentColumnModel content;
        int incidentsHeader;
        std::vector<std::string> rowIds;
        int divider;
        int checksHeader;
        int passed;
        bool footnote;
    };
    const Incident info = panelIncident("resume", Incident::Severity::info);
    const Incident blocking = panelIncident("pf-x", Incident::Severity::blocking);
    const Incident warning = panelIncident("card-0", Incident::Severity::warning);
    // The cases run through the same panel one after another, so they also check that sections
    // from the previous content disappear: the last case must lose the checks and footnote of the
    // third. That third case lists information, critical, warning, an order that sorting by
    // severity in either direction would change.
    const std::vector<Case> cases = {
        {"nothing but the headline", {"Ready", RouteStatus::verified, {}, {}, std::nullopt}, 0, {}, 0, 0, 0, false},
        {"passed checks without incidents: a divider and the checks, no incidents header",
         {"Ready", RouteStatus::verified, {}, {"No overlap", "Enough space"}, std::nullopt}, 0, {}, 1, 1, 2, false},
        {"incidents kept in the order given, with checks and a footnote",
         {"Blocked", RouteStatus::failure, {info, blocking, warning}, {"No overlap"}, "Worth knowing."}, 1,
         {"resume", "pf-x", "card-0"}, 1, 1, 1, true},
        {"incidents alone", {"1 incident", RouteStatus::failure, {warning}, {}, std::nullopt}, 1, {"card-0"}, 0, 0, 0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        show(c.content);
        EXPECT_EQ(named<ui::TPText>(&panel, "incidentHeadlineText")->text().toStdString(), c.content.headline);
        EXPECT_TRUE(named(&panel, "incidentHeadline")->isVisible());
        EXPECT_EQ(visible("incidentsHeader"), c.incidentsHeader);
        std::vector<std::string> shown;
        for (IncidentRow* row : rows()) shown.push_back(row->incident().id);
        // Comparing the whole id list checks number, identity and order together; an extra or
        // missing row fails here as well.
        EXPECT_EQ(shown, c.rowIds);
        EXPECT_EQ(visible("checksDivider"), c.divider);
        EXPECT_EQ(visible("checksHeader"), c.checksHeader);
        EXPECT_EQ(visible("passedCheck"), c.passed);
        // Unlike the counted sections, the footnote is looked up in every case, so its widget has
        // to exist even when there is no text for it, and is then merely hidden.
        EXPECT_EQ(named(&panel, "incidentFootnote")->isVisible(), c.footnote);
        // The header is fetched only where one is expected, because the lookup's result is
        // dereferenced.
        if (c.checksHeader) {
            // Section titles in upper case.
            auto* header = named<ui::TPSectionHeader>(&panel, "checksHeader");
            EXPECT_EQ(header->titleText()->text(), QStringLiteral("CHECKS"));
        }
    }
}

// Two rows cover the two extremes: one with its optional lines missing, and one whose cause and
// advice contain tags, an ampersand and quotes.
TEST_F(IncidentPanelTest, ARowShowsItsLinesAndNeverReadsATextAsMarkup) {
    Incident bare = panelIncident("bare", Incident::Severity::warning);
    bare.actionKey.reset();
    bare.subject.clear();
    // A placeholder with no argument is shown as written.
    bare.titleKey = "incidents.count";
    bare.titleArgs.clear();
    Incident marked = panelIncident("marked", Incident::Severity::blocking);
    // This key's text is just its placeholder, so the advice becomes exactly the argument below
    // and the expected escaping can be written out in full.
    marked.actionKey = "incident.card.cause";
    marked.actionArgs = {"<i>rename</i> & <a href=\"x\">retry</a>"};
    marked.causeArgs = {"<b>bold</b>"};
    show({"Blocked", RouteStatus::failure, {bare, marked}, {}, std::nullopt});
    const std::vector<IncidentRow*> shown = rows();
    ASSERT_EQ(shown.size(), 2u);

    EXPECT_EQ(shown[0]->findChild<ui::TPText*>(QStringLiteral("incidentTitle"))->text(), QStringLiteral("%d incident(s)"));
    // The static formatter must agree with the row: with an empty argument list it returns the
    // template untouched, "%d" included.
    EXPECT_EQ(IncidentRow::fmt("incidents.count", {}), QString::fromStdString(L::t("incidents.count")));
    // Without an action key or a subject the row creates no widget for them, so the lookup gives
    // null, not a hidden label.
    EXPECT_EQ(shown[0]->findChild<QLabel*>(QStringLiteral("incidentAction")), nullptr);
    EXPECT_EQ(shown[0]->findChild<IncidentSubject*>(), nullptr);

    EXPECT_EQ(shown[1]->findChild<ui::TPText*>(QStringLiteral("incidentCause"))->text(), QStringLiteral("<b>bold</b>"));
    auto* action = shown[1]->findChild<QLabel*>(QStringLiteral("incidentAction"));
    ASSERT_NE(action, nullptr);
    // The action label is rich text because its "Action:" prefix is bold. The advice after it
    // therefore has to be escaped, or its tags would be interpreted.
    EXPECT_EQ(action->textFormat(), Qt::RichText);
    EXPECT_EQ(action->text(), QStringLiteral("<b>Action: </b>&lt;i&gt;rename&lt;/i&gt; &amp; &lt;a href=&quot;x&quot;&gt;"
                                             "retry&lt;/a&gt;"));
    // The spoken name is plain text, so it carries the advice unescaped; entities such as &lt;
    // would otherwise be read aloud.
    EXPECT_EQ(action->accessibleName(), QStringLiteral("Action: <i>rename</i> & <a href=\"x\">retry</a>"));
    ASSERT_NE(shown[1]->findChild<IncidentSubject*>(), nullptr);
}

TEST_F(IncidentPanelTest, SeverityLabelsAreInUpperCaseWithTheirDiacritics) {
    struct Case {
        AppLanguage language;
        Incident::Severity severity;
        const char* label;
    };
    // Each label but the last has a letter outside ASCII, such as Ț or Í, which upper-casing byte
    // by byte would leave in lower case.
    for (const Case c : {Case{AppLanguage::ro, Incident::Severity::info, "INFORMAȚIE"},
                         Case{AppLanguage::es, Incident::Severity::blocking, "CRÍTICO"},
                         Case{AppLanguage::es, Incident::Severity::info, "INFORMACIÓN"},
                         Case{AppLanguage::en, Incident::Severity::warning, "WARNING"}}) {
        LanguageStore::shared().setLang(c.language);
        show({"x", RouteStatus::neutral, {panelIncident("one", c.severity)}, {}, std::nullopt});
        // The count of one also shows that the row from the previous language has left the panel.
        ASSERT_EQ(rows().size(), 1u);
        const auto* severity = rows()[0]->findChild<ui::TPText*>(QStringLiteral("incidentSeverityText"));
        ASSERT_NE(severity, nullptr);
        // The expected labels are UTF-8 bytes, so they are decoded as such; a Latin-1 conversion
        // would split each accented letter in two.
        EXPECT_EQ(severity->text(), QString::fromUtf8(c.label));
    }
}

TEST_F(IncidentPanelTest, ALongSubjectStaysOnOneLineElidedInTheMiddleAndCopiesWhole) {
    // Builds a path of exactly 300 characters from pieces of 12. The loop runs while the size is
    // at most 276, so 23 folders bring the initial 12 to 288, and the 12-character file name
    // completes 300. The resize to 288 then changes nothing, but it keeps the total right if the
    // folder name is given another length.
    std::string path = "/media/tech/";
    while (path.size() + 24 <= 300) path += "Deep Folder/";
    path.resize(300 - 12, 'x');
    path += "A001C003.MXF";
    ASSERT_EQ(path.size(), 300u);
    Incident long_ = panelIncident("long", Incident::Severity::warning);
    long_.subject = path;
    show({"x", RouteStatus::warning, {long_}, {}, std::nullopt});
    auto* subject = panel.findChild<IncidentSubject*>();
    ASSERT_NE(subject, nullptr);
    // One line (as tall as its ink, whatever font draws its isolates), inside the column.
    EXPECT_GE(subject->height(), QFontMetrics(subject->font()).height());
    // A subject wrapped onto a second line would reach about two line spacings, so staying under
    // that proves a single line.
    EXPECT_LT(subject->height(), 2 * QFontMetrics(subject->font()).lineSpacing());
    // The right edge is mapped into panel coordinates, since the subject's own x starts at its
    // parent and not at the column.
    EXPECT_LE(subject->mapTo(&panel, QPoint(subject->width(), 0)).x(), panel.width());
    const QString shown = subject->shownText();
    // Shorter than the path, yet with its beginning and its file name intact and an ellipsis
    // (U+2026) between them: together these checks place the cut in the middle.
    EXPECT_LT(shown.size(), 300);
    EXPECT_TRUE(shown.startsWith(QStringLiteral("/media/tech/"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("A001C003.MXF"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026)));
    // Measured in the subject's own font, the shortened text must fit the widget, otherwise it
    // would still be clipped when drawn.
    EXPECT_LE(QFontMetrics(subject->font()).horizontalAdvance(shown), subject->width());

    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    // Nothing selected, nothing copied.
    QTest::keyClick(subject, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
    // A single click selects the whole subject. The same shortcut that did nothing above must now
    // copy the full path and not the shortened text on screen.
    QTest::mouseClick(subject, Qt::LeftButton, {}, QPoint(subject->width() / 2, subject->height() / 2));
    EXPECT_TRUE(subject->isSelected());
    QTest::keyClick(subject, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), path);
    guitest::saveScreenshot(&panel, "incidents", "incidents-subject-selected");

    // The context menu's copy gives the whole path too.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    // With this policy Qt builds the context menu from the widget's actions, so triggering the
    // action tests the menu entry without opening a popup.
    ASSERT_EQ(subject->contextMenuPolicy(), Qt::ActionsContextMenu);
    ASSERT_EQ(subject->actions().size(), 1);
    EXPECT_EQ(subject->actions().front()->text().toStdString(), L::t("log.copy"));
    subject->actions().front()->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), path);
}

// A name reads in the column as it reads on the route: the filler blank, an isolate left open,
// a zero-width space and a joiner show as marks in the title, the cause, the advice and the
// subject, in every language and appearance; the copy still gives the path itself.
TEST_F(IncidentPanelTest, NamesInEveryLineShowTheirHiddenCharactersAsTheRouteLabelDoes) {
    const std::string path = "/media/tech/dst\u3164x\u2067y";
    const std::string card = "C00\u200B02\u200DA";
    Incident silent;
    silent.id = "offline-" + path;
    silent.severity = Incident::Severity::blocking;
    silent.titleKey = "incident.destinationSilent.title";
    // The title receives only the last component, while the cause and the subject receive the
    // whole path, so the expectations below differ: label for the title, shownName(path) for the
    // other two.
    silent.titleArgs = {lastPathComponent(path)};
    silent.causeKey = "incident.destinationSilent.cause";
    silent.causeArgs = {path};
    silent.actionKey = "incident.destinationSilent.action";
    silent.subject = path;
    // This incident has no advice and no subject, and keeps its default severity; it is here for
    // its title and cause.
    Incident queued;
    queued.id = "queue-card-0";
    queued.titleKey = "incident.queueCard.title";
    queued.titleArgs = {card, "x"};
    queued.causeKey = "incident.queueCard.cause";
    queued.causeArgs = {"2026-12-17_P_" + card};

    const std::string label = displayName(path);  // what the route's card says
    // Checked before any row is compared: if the formatter left the characters alone, expected and
    // shown text could match while both still hid them. A mark has the form ⟨U+3164⟩.
    ASSERT_NE(label.find("\u27E8U+3164\u27E9"), std::string::npos) << label;
    ASSERT_NE(label.find("\u27E8U+2067\u27E9"), std::string::npos) << label;
    const std::string shownCard = shownName(card);
    ASSERT_NE(shownCard.find("\u27E8U+200B\u27E9"), std::string::npos);
    ASSERT_NE(shownCard.find("\u27E8U+200D\u27E9"), std::string::npos);

    const struct {
        AppLanguage language;
        AppTheme theme;
        const char* name;
    } variants[] = {{AppLanguage::en, AppTheme::light, "en-light"},
                    {AppLanguage::ro, AppTheme::dark, "ro-dark"},
                    {AppLanguage::es, AppTheme::light, "es-light"},
                    {AppLanguage::es, AppTheme::dark, "es-dark"}};
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        LanguageStore::shared().setLang(v.language);
        // Holds the appearance until the end of the turn, so the rows are built and the screenshot
        // is taken under the same theme.
        guitest::ForcedTheme forced(v.theme);
        show({"x", RouteStatus::failure, {silent, queued}, {}, std::nullopt});
        const std::vector<IncidentRow*> shown = rows();
        ASSERT_EQ(shown.size(), 2u);
        auto lineOf = [](IncidentRow* row, const char* name) {
            return row->findChild<ui::TPText*>(QString::fromLatin1(name))->text().toStdString();
        };
        EXPECT_EQ(lineOf(shown[0], "incidentTitle"), formatText(L::t("incident.destinationSilent.title"), {label}));
        EXPECT_EQ(lineOf(shown[0], "incidentCause"),
                  formatText(L::t("incident.destinationSilent.cause"), {shownName(path)}));
        auto* subject = shown[0]->findChild<IncidentSubject*>();
        ASSERT_NE(subject, nullptr);
        // What is drawn and what is spoken both carry the marks; only the copy at the end of the
        // turn returns the original path.
        EXPECT_EQ(subject->text().toStdString(), shownName(path));
        EXPECT_EQ(subject->accessibleName().toStdString(), shownName(path));
        EXPECT_EQ(lineOf(shown[1], "incidentTitle"), formatText(L::t("incident.queueCard.title"), {shownCard, "x"}));
        // The card name sits inside a longer folder name here, so the test looks for the marked
        // name within the line rather than comparing the whole line.
        EXPECT_NE(lineOf(shown[1], "incidentCause").find(shownCard), std::string::npos);
        // Nothing hidden is left anywhere in a row's lines.
        for (IncidentRow* row : shown) {
            for (QWidget* each : row->findChildren<QWidget*>()) {
                // TPText declares no meta-object of its own: found by its C++ type.
                auto* text = dynamic_cast<ui::TPText*>(each);
                if (!text) continue;
                for (const char* hidden : {"\u3164", "\u2067", "\u200B", "\u200D"}) {
                    EXPECT_EQ(text->text().toStdString().find(hidden), std::string::npos) << text->text().toStdString();
                }
            }
        }
        guitest::saveScreenshot(&panel, "incidents", std::string("incidents-hidden-names-") + v.name);

        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        subject->copy();
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), path);
    }
}

// A screen reader should stop once per row and once per check, hence the zero child counts: the
// labels inside are folded into the parent's name.
TEST_F(IncidentPanelTest, ARowAndAPassedCheckAreEachOneSpokenElement) {
    Incident blocking = panelIncident("pf-x", Incident::Severity::blocking);
    show({"Blocked", RouteStatus::failure, {blocking}, {"Every copy is compared"}, std::nullopt});
    ASSERT_EQ(rows().size(), 1u);
    QAccessibleInterface* row = QAccessible::queryAccessibleInterface(rows()[0]);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->childCount(), 0);
    // The order is severity, title, cause, advice, subject, joined by commas. The severity is
    // spoken as "Critical", not in the capitals drawn on screen.
    EXPECT_EQ(row->text(QAccessible::Name).toStdString(),
              "Critical, A001: card structure, The card is empty., Action: " + L::t("incident.card.action") +
                  ", /media/tech/A001");
    QAccessibleInterface* check = QAccessible::queryAccessibleInterface(named(&panel, "passedCheck"));
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->childCount(), 0);
    // The name begins with "OK:" so that the passed state is heard and does not depend on a visual
    // sign.
    EXPECT_EQ(check->text(QAccessible::Name), QStringLiteral("OK: Every copy is compared"));
    QAccessibleInterface* headline = QAccessible::queryAccessibleInterface(named(&panel, "incidentHeadline"));
    ASSERT_NE(headline, nullptr);
    EXPECT_EQ(headline->text(QAccessible::Name), QStringLiteral("Blocked"));
}

// The real window in its preparation stage, with a route whose state the test sets itself (no
// hook replaces it).
class PrepareStageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Stored options persist beyond a single test, so they are removed before the window is
        // created and can read them.
        for (const auto& option : storedOptions::all()) platform::Settings::shared().remove(option.key);
        fs::create_directories(source);
        // The folder name ends in the project and card names set below, Film and A001; change them
        // together.
        fs::create_directories(raid / "2026-12-01_Film_A001");
        window = new MainWindow(ContentView::create());
        window->content().setHooks({});
        window->resize(MainWindow::defaultWidth - 120, MainWindow::defaultHeight);
        window->show();
        guitest::settle();
        // This path is never created, so the second destination is missing on disk as well as in
        // the issue set below.
        const std::string gone = (dir / "Missing").string();
        window->content().update([&](WindowState& s) {
            s.projectName = "Film";
            s.cardName = "A001";
            s.sourcePaths = {source.string()};
            s.destinationPaths = {raid.string(), gone};
            // The issue is placed directly in the state and names the same path as the second
            // destination, which ties it to that route entry.
            s.preflightIssues = {{PreflightIssue::Code::destinationMissing, PreflightIssue::Severity::blocking, gone}};
            // Both maps are keyed by the exact string placed in sourcePaths; another spelling of
            // the path would leave the warning and the media class without a source.
            s.cardInfoBySource[source.string()].warnings = {"Cardul nu conține niciun clip."};
            MediaClass fallback;
            fallback.confidence = MediaClass::Confidence::fallback;
            s.mediaByPath[source.string()] = fallback;
        });
    }
    void TearDown() override {
        // The window goes first, so it is no longer there when the language changes, and it is
        // gone before the temporary directory, a member destroyed after TearDown.
        delete window;
        LanguageStore::shared().setLang(AppLanguage::ro);
        guitest::settle();
    }

    // Declared before source and raid because members are initialised in declaration order and
    // both paths are built from it.
    testsupport::TempDir dir;
    fs::path source = dir / "A001";
    fs::path raid = dir / "RAID";
    MainWindow* window = nullptr;
};

// One window and one state serve every combination, so each turn also checks that an open window
// follows a change of language or theme.
TEST_F(PrepareStageTest, ACriticalAWarningAndInformationInEveryLanguageAndAppearance) {
    for (AppLanguage language : allAppLanguages()) {
        LanguageStore::shared().setLang(language);
        for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
            guitest::ForcedTheme forced(theme);
            guitest::settle();
            SCOPED_TRACE(std::string(rawValue(language)) + " " + std::string(rawValue(theme)));
            auto* panel = named<IncidentPanel>(window, "incidentColumn");
            ASSERT_NE(panel, nullptr);
            // The headline counts only what blocks the start: four rows are listed, but the number
            // is 1.
            EXPECT_EQ(panel->content().headline, formatText(L::t("incidents.blocked"), {"1"}));
            EXPECT_EQ(panel->content().status, RouteStatus::failure);
            const auto rows = panel->findChildren<IncidentRow*>();
            ASSERT_EQ(rows.size(), 4u);  // the missing destination, the card, the unknown device, the resume
            EXPECT_EQ(rows[0]->incident().severity, Incident::Severity::blocking);
            EXPECT_EQ(rows[1]->incident().severity, Incident::Severity::warning);
            EXPECT_EQ(rows[2]->incident().severity, Incident::Severity::info);
            EXPECT_EQ(rows[3]->incident().id, "resume");
            EXPECT_FALSE(panel->content().passed.empty());
            EXPECT_TRUE(window->content().prepareBlocksStart());

            // Each row's bar in its severity's colour, over the panel's surface.
            const QImage image = guitest::render(window);
            // The surface colour is laid over the window background first, since the rendered
            // image contains the blended result.
            const QColor surface = guitest::over(ui::TP::surface().resolve(), ui::TP::background().resolve());
            // In the order of the first three rows: critical, warning, information. The loop index
            // picks both the row and its colour.
            const ui::DynamicColor* tones[] = {&ui::TP::failure(), &ui::TP::warning(), &ui::TP::info()};
            for (int i = 0; i < 3; ++i) {
                // One pixel in from the left edge, where the bar is, and at half height, away from
                // the row's corners.
                const QPoint inRow(1, rows[i]->height() / 2);
                // A row scrolled out of the column is not drawn.
                if (!rows[i]->visibleRegion().contains(inRow)) continue;
                // The image covers the whole window, so points in a row are mapped to window
                // coordinates before a pixel is read.
                const QPoint bar = rows[i]->mapTo(window, inRow);
                EXPECT_TRUE(guitest::nearColour(image.pixelColor(bar), tones[i]->resolve(), 3))
                    << i << ": " << guitest::colourText(image.pixelColor(bar));
                // Four pixels to the left of the row the plain panel surface must show, which
                // proves the bar's colour does not spill outside the row.
                const QPoint beside = rows[i]->mapTo(window, QPoint(-4, rows[i]->height() / 2));
                EXPECT_TRUE(guitest::nearColour(image.pixelColor(beside), surface, 3))
                    << i << ": " << guitest::colourText(image.pixelColor(beside));
            }
            guitest::saveScreenshot(window, "incidents",
                                    "incidents-prepare-" + std::string(rawValue(language)) + "-" +
                                        std::string(rawValue(theme)));
        }
    }
}

}  // namespace
