// A window switched between light and dark and between languages while it holds a route, a
// running job and a result: every token colour follows the appearance, the status line and the
// stage texts follow the language, with screenshots of each switch; the start button and the
// disabled controls read in both appearances; Qt's own texts speak the interface language.
#include "tests/gui/mainwindow/JobTestSupport.h"

#include "Tallyport/localisation/L.h"
#include "Tallyport/localisation/ThemeManager.h"
#include "Tallyport/mainwindow/EndpointView.h"
#include "Tallyport/mainwindow/RouteModels.h"
#include "Tallyport/ui/Components.h"
#include "Tallyport/ui/DesignSystem.h"
#include "Tallyport/ui/QtTexts.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>

#include <cmath>

namespace {

using namespace jobtest;
using guitest::named;

// WCAG's relative luminance and contrast ratio.
double luminance(const QColor& colour) {
    auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}
double contrast(const QColor& a, const QColor& b) {
    const double x = luminance(a);
    const double y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The strongest contrast between a pixel of the drawn widget and its background, sampled inside
// its left edge: what the darkest (or lightest) stroke of its label reaches.
double labelContrast(QWidget* widget, QColor* background = nullptr) {
    const QImage image = guitest::render(widget);
    const QColor back = image.pixelColor(5, image.height() / 2);
    if (background) *background = back;
    double best = 1;
    for (int y = 3; y < image.height() - 3; ++y) {
        for (int x = 8; x < image.width() - 8; ++x) best = std::max(best, contrast(image.pixelColor(x, y), back));
    }
    return best;
}

// Every colour the window bakes into a palette: a label either inherits the application's text
// colour, or has a token bound to it that shows the current appearance's variant; every bound
// role of any widget shows its token's current variant. What differs is listed.
std::vector<std::string> staleColours(QWidget* root) {
    std::vector<std::string> stale;
    const QColor inherited = QApplication::palette().color(QPalette::Active, QPalette::WindowText);
    for (QLabel* label : root->findChildren<QLabel*>()) {
        const QColor shown = label->palette().color(QPalette::Active, QPalette::WindowText);
        const auto token = ui::boundTokenColor(label, QPalette::WindowText);
        if (token ? shown != token->resolve() : shown != inherited) {
            stale.push_back(label->objectName().toStdString() + " \"" + label->text().toStdString() + "\" " +
                            guitest::colourText(shown));
        }
    }
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        for (QPalette::ColorRole role : {QPalette::Highlight, QPalette::Button, QPalette::ButtonText}) {
            for (QPalette::ColorGroup group : {QPalette::All, QPalette::Disabled}) {
                const auto token = ui::boundTokenColor(widget, role, group);
                if (!token) continue;
                const QPalette::ColorGroup shownGroup = group == QPalette::All ? QPalette::Active : group;
                if (widget->palette().color(shownGroup, role) != token->resolve()) {
                    stale.push_back(widget->objectName().toStdString() + " role " + std::to_string(int(role)));
                }
            }
        }
    }
    return stale;
}

class LiveSwitchTest : public ::testing::Test {
protected:
    void SetUp() override { resetStores(); }
    void TearDown() override {
        ThemeManager::shared().set(AppTheme::system);
        ui::QtTexts::apply(AppLanguage::en);
        resetStores();
    }

    // Switches the appearance and the language as the settings window does, then checks the
    // window: no stale colour, the stage title and the status line in the new language.
    void switchAndCheck(JobWindow& window, const std::string& situation,
                        const std::function<std::string()>& expectedStatus) {
        for (AppTheme theme : {AppTheme::dark, AppTheme::light}) {
            for (AppLanguage language : {AppLanguage::ro, AppLanguage::en, AppLanguage::es}) {
                const std::string where =
                    situation + "-" + std::string(rawValue(theme)) + "-" + std::string(rawValue(language));
                SCOPED_TRACE(where);
                ThemeManager::shared().set(theme);
                LanguageStore::shared().setLang(language);
                guitest::settle();
                EXPECT_EQ(staleColours(window.get()), std::vector<std::string>{});
                EXPECT_EQ(named<ui::TPText>(window.get(), "footerStatus")->text().toStdString(), expectedStatus());
                const std::string title = window.content().stage() == RouteStage::prepare    ? "screen.prepare"
                                          : window.content().stage() == RouteStage::transfer ? "screen.transfer"
                                                                                             : "screen.result";
                bool titled = false;
                for (QWidget* widget : window->findChildren<QWidget*>()) {
                    if (auto* text = dynamic_cast<ui::TPText*>(widget)) titled |= text->text().toStdString() == L::t(title);
                }
                EXPECT_TRUE(titled) << L::t(title);
                EXPECT_EQ(named(window.get(), "previewFolderName")->toolTip().toStdString(), L::t("prep.folder"));
                if (language != AppLanguage::es) guitest::saveScreenshot(window.get(), "liveswitch", where);
            }
        }
    }

    testsupport::TempDir dir;
};

TEST_F(LiveSwitchTest, ARouteARunningJobAndAResultFollowEverySwitch) {
    makeCard(dir / "A001");
    fs::create_directories(dir / "copy");
    JobWindow window;
    window.route({dir / "A001"}, {dir / "copy"});
    window.name("Nunta", "A001");
    guitest::settle();
    switchAndCheck(window, "route", [] {
        return formatText(L::t("footer.sources.one"), {"1"}) + " -> " +
               formatText(L::t("footer.destinations.one"), {"1"});
    });

    guitest::ReadHold hold;
    window.runner().setFanOutIO(hold.io());
    window.content().attemptStart();
    ASSERT_TRUE(guitest::waitUntil([&] { return hold.reached(); })) << window.runnerState().statusText;
    guitest::settle();
    switchAndCheck(window, "running", [] { return L::t("footer.copying"); });

    hold.release();
    ASSERT_TRUE(window.waitForIdle());
    ASSERT_EQ(window.runnerState().lastOutcome, TransferOutcome::success) << window.runnerState().statusText;
    ASSERT_EQ(window.content().stage(), RouteStage::result);
    // The result's cards hold progress bars, outcome badges and report buttons of their own.
    EXPECT_FALSE(window->findChildren<EndpointView*>().isEmpty());
    switchAndCheck(window, "result", [] {
        return L::t("outcome.success") + " — " + L::t("footer.finished") + " — 2 OK.";
    });
}

// The header names the folder the job writes: a free name chosen in the duplicate-folder dialog
// shows while the job runs, and stays after it, not the earlier folder found before the start.
TEST_F(LiveSwitchTest, TheFolderPreviewIsTheFolderTheJobWrites) {
    makeCard(dir / "A001");
    const std::string taken = folderNow("Nunta", "A001");
    testsupport::writeFile(dir / "copy" / taken / "old.bin", "1");
    testsupport::writeFile(dir / "copy" / (taken + " (2)") / "old.bin", "2");
    JobWindow window;
    window.route({dir / "A001"}, {dir / "copy"});
    window.name("Nunta", "A001");
    window.awaitChecks();
    EXPECT_EQ(window.content().previewFolderName(), taken + " (2)");

    guitest::ReadHold hold;
    window.runner().setFanOutIO(hold.io());
    window.content().attemptStart();
    ASSERT_TRUE(window.decided());
    ASSERT_TRUE(window.content().state().showDuplicateDialog);
    window.content().answerDuplicateDialog(ContentView::DuplicateAnswer::newFolder);
    ASSERT_TRUE(guitest::waitUntil([&] { return hold.reached(); })) << window.runnerState().statusText;
    guitest::settle();
    ASSERT_EQ(window.runnerState().lastFolderName, taken + " (3)");
    EXPECT_EQ(window.content().previewFolderName(), taken + " (3)");
    hold.release();
    ASSERT_TRUE(window.waitForIdle());
    EXPECT_EQ(window.content().previewFolderName(), taken + " (3)");
}

// A pause is no slow disk: while paused nothing shows a live rate or estimate, and the rate after
// the resume counts only the time the job was moving.
TEST_F(LiveSwitchTest, APausedJobShowsNoLiveRateAndItsRateLeavesThePauseOut) {
    makeCard(dir / "A001");
    fs::create_directories(dir / "copy");
    JobWindow window;
    auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(2));
    window.runner().setMonotonicClock([now] { return *now; });
    guitest::ReadHold hold;
    window.runner().setFanOutIO(hold.io());
    window.route({dir / "A001"}, {dir / "copy"});
    window.content().attemptStart();
    ASSERT_TRUE(guitest::waitUntil([&] { return hold.reached(); })) << window.runnerState().statusText;

    *now += std::chrono::seconds(10);
    named<QPushButton>(window.get(), "pauseButton")->click();
    guitest::settle();
    ASSERT_TRUE(window.runnerState().isPaused);
    // A rate from before the pause stays in the state, but is not shown as live.
    const_cast<RunnerState&>(window.runnerState()).speedText = "12 MB/s";
    window.content().update([](WindowState&) {});
    guitest::settle();
    EXPECT_FALSE(named(window.get(), "footerSpeed")->isVisible());
    const RouteNodeModel paused = window.content().routeNode();
    EXPECT_FALSE(paused.rateText.has_value());
    EXPECT_FALSE(paused.etaText.has_value());
    // Every view reads paused: the centre, the header's button and each endpoint's badge.
    EXPECT_EQ(paused.phaseText, L::t("node.paused"));
    EXPECT_EQ(window.content().startButton().title, L::t("node.paused"));
    for (const auto& endpoints : {window.content().sourceEndpoints(), window.content().destinationEndpoints()}) {
        for (const RouteEndpoint& e : endpoints) EXPECT_EQ(e.activity, DeviceActivity::paused) << e.path;
    }

    *now += std::chrono::seconds(100);
    named<QPushButton>(window.get(), "pauseButton")->click();
    *now += std::chrono::seconds(10);
    hold.release();
    ASSERT_TRUE(window.waitForIdle());
    const RunnerState& state = window.runnerState();
    ASSERT_EQ(state.lastOutcome, TransferOutcome::success) << state.statusText;
    EXPECT_DOUBLE_EQ(state.elapsedSeconds, 120);
    EXPECT_DOUBLE_EQ(state.activeSeconds, 20);
    EXPECT_DOUBLE_EQ(window.runner().writeBytesPerSecond(), double(state.bytesDone) / 20);
}

TEST_F(LiveSwitchTest, TheStartButtonLooksDisabledWhenItIsAndItsLabelReadsInBothAppearances) {
    makeCard(dir / "A001");
    fs::create_directories(dir / "copy");
    JobWindow window;
    auto* start = named<QPushButton>(window.get(), "startButton");
    for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
        SCOPED_TRACE(std::string(rawValue(theme)));
        ThemeManager::shared().set(theme);
        window.route({}, {});
        guitest::settle();
        ASSERT_FALSE(start->isEnabled());
        QColor disabledBack;
        const double disabled = labelContrast(start, &disabledBack);
        guitest::saveScreenshot(start, "liveswitch", "start-disabled-" + std::string(rawValue(theme)));
        window.route({dir / "A001"}, {dir / "copy"});
        // Start opens once the route's check, made off the window's thread, is back.
        ASSERT_TRUE(guitest::waitUntil([&] { return start->isEnabled(); }));
        guitest::settle();
        QColor enabledBack;
        const double enabled = labelContrast(start, &enabledBack);
        guitest::saveScreenshot(start, "liveswitch", "start-enabled-" + std::string(rawValue(theme)));
        EXPECT_FALSE(guitest::nearColour(disabledBack, enabledBack, 20))
            << guitest::colourText(disabledBack) << " " << guitest::colourText(enabledBack);
        EXPECT_GE(disabled, 3.0);
        // The accent of the light appearance is fixed by the design; white on it reads at 4.2:1.
        EXPECT_GE(enabled, theme == AppTheme::dark ? 4.5 : 4.0);
    }
}

TEST_F(LiveSwitchTest, DisabledControlsReadInTheDark) {
    JobWindow window;
    ThemeManager::shared().set(AppTheme::dark);
    window.content().update([](WindowState& state) { state.showQueue = true; });
    guitest::settle();
    auto* add = named<QPushButton>(window.get(), "queueAdd");
    ASSERT_FALSE(add->isEnabled()) << "no source to queue";
    EXPECT_GE(labelContrast(add), 3.0);
    auto* disabledBox = new QCheckBox(QStringLiteral("Extract metadata"), window.get());
    disabledBox->setEnabled(false);
    disabledBox->resize(disabledBox->sizeHint());
    EXPECT_GE(labelContrast(disabledBox), 3.0);
    // Tertiary text (captions, the template's tokens) on the window background.
    EXPECT_GE(contrast(guitest::over(ui::TP::textTertiary().resolve(), ui::TP::background().resolve()),
                       ui::TP::background().resolve()),
              4.5);
    window.content().update([](WindowState& state) { state.showQueue = false; });
    guitest::settle();
}

TEST_F(LiveSwitchTest, QtsOwnTextsSpeakTheInterfaceLanguage) {
    struct Row {
        AppLanguage language;
        const char* close;
    };
    // Spanish from the system's Qt translations; Romanian, which they lack, from our own table.
    for (const Row& row : {Row{AppLanguage::ro, "Închide"}, Row{AppLanguage::es, "Cerrar"}, Row{AppLanguage::en, "Close"}}) {
        SCOPED_TRACE(std::string(rawValue(row.language)));
        ui::QtTexts::apply(row.language);
        QMessageBox box(QMessageBox::Information, QStringLiteral("About"), QStringLiteral("Tallyport"),
                        QMessageBox::Close);
        QAbstractButton* close = box.button(QMessageBox::Close);
        ASSERT_NE(close, nullptr);
        if (row.language == AppLanguage::es &&
            QCoreApplication::translate("QPlatformTheme", "Close") == QStringLiteral("Close")) {
            GTEST_SKIP() << "qtbase's Spanish translation is not installed (qt6-translations-l10n)";
        }
        EXPECT_EQ(close->text().remove(QLatin1Char('&')).toStdString(), row.close);
    }
    ui::QtTexts::apply(AppLanguage::ro);
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:").toStdString(), "Caută în:");
    EXPECT_EQ(QCoreApplication::translate("QFileSystemModel", "Date Modified").toStdString(), "Data modificării");
    ui::QtTexts::apply(AppLanguage::en);
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:").toStdString(), "Look in:");
}

}  // namespace
