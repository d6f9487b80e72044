// The footer's status line and colour through the situations of a window and its real jobs, the
// metadata switch locked during a job, the mounted widgets in their places, and the settings and
// guide controls shown only with something to open.
#include "tests/gui/mainwindow/JobTestSupport.h"

#include "Tallyport/core/Error.h"
#include "Tallyport/engine/preparation/Preflight.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/mainwindow/FooterBar.h"
#include "Tallyport/ui/Components.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include <cerrno>
#include <tuple>

namespace {

using namespace jobtest;
using guitest::named;
using Color = ContentView::StatusColor;

class FooterBarTest : public ::testing::Test {
protected:
    void SetUp() override { resetStores(); }
    testsupport::TempDir dir;
};

TEST_F(FooterBarTest, TheStatusLineAndItsColourFollowTheRouteAndTheLastJob) {
    fs::create_directories(dir / "copy");
    fs::create_directories(dir / "bad");
    makeCard(dir / "A001");
    makeCard(dir / "B001");
    const PreflightIssue blocking{PreflightIssue::Code::sourceMissing, PreflightIssue::Severity::blocking, "/nowhere"};
    JobWindow window;
    struct Row {
        const char* what;
        std::vector<fs::path> sources;
        std::vector<fs::path> destinations;
        std::vector<PreflightIssue> issues;
        std::string text;
        Color color;
    };
    const std::vector<Row> rows = {
        {"one source, no destination",
         {dir / "A001"},
         {},
         {},
         "Add sources and destinations to start",
         Color::textSecondary},
        {"two sources, one destination",
         {dir / "A001", dir / "B001"},
         {dir / "copy"},
         {},
         "2 sources -> 1 destination",
         Color::textSecondary},
        {"a blocking issue with both lists",
         {dir / "A001"},
         {dir / "copy"},
         {blocking},
         "1 source -> 1 destination",
         Color::failure},
        {"a blocking issue without sources",
         {},
         {dir / "copy"},
         {blocking},
         "Add sources and destinations to start",
         Color::textSecondary},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        window.route(row.sources, row.destinations);
        window.content().update([&](WindowState& state) { state.preflightIssues = row.issues; });
        EXPECT_EQ(window.content().footerStatusText(), row.text);
        EXPECT_EQ(window.content().footerStatusColor(), row.color);
        guitest::settle();
        EXPECT_EQ(named<ui::TPText>(window.get(), "footerStatus")->text().toStdString(), row.text);
    }
    window.content().update([](WindowState& state) { state.preflightIssues.clear(); });

    // During a job: the runner's text in the primary colour, and the switch is locked.
    guitest::ReadHold hold;
    window.runner().setFanOutIO(hold.io());
    window.route({dir / "A001"}, {dir / "copy"});
    window.content().attemptStart();
    ASSERT_TRUE(guitest::waitUntil([&] { return hold.reached(); }));
    EXPECT_EQ(window.content().footerStatusText(), window.runnerState().statusText);
    EXPECT_EQ(window.content().footerStatusColor(), Color::textPrimary);
    guitest::settle();
    EXPECT_FALSE(named(window.get(), "metadataToggle")->isEnabled());
    hold.release();
    ASSERT_TRUE(window.waitForIdle());
    EXPECT_TRUE(named(window.get(), "metadataToggle")->isEnabled());
    EXPECT_EQ(window.content().footerStatusText(), window.runnerState().statusText);
    EXPECT_EQ(window.content().footerStatusColor(), Color::verified);

    // A start refused after that verified job: its cause, as the incident column names it, never
    // in the green of the job before.
    window.route({dir / "missing"}, {dir / "bad"});
    window.content().attemptStart();
    ASSERT_TRUE(window.decided());
    ASSERT_FALSE(window.runnerState().isRunning);
    ASSERT_EQ(window.runnerState().lastOutcome, TransferOutcome::success);
    EXPECT_EQ(window.content().footerStatusText(),
              L::t("incident.refused.title") + " \u2014 " + L::t("incident.refused.preflight"));
    EXPECT_EQ(window.content().footerStatusColor(), Color::failure);
    // The line the crew reads says the same as the incident beside it, in each language.
    for (const auto& [language, theme, name] : {std::tuple{AppLanguage::en, AppTheme::light, "en-light"},
                                                std::tuple{AppLanguage::ro, AppTheme::dark, "ro-dark"},
                                                std::tuple{AppLanguage::es, AppTheme::light, "es-light"},
                                                std::tuple{AppLanguage::es, AppTheme::dark, "es-dark"}}) {
        LanguageStore::shared().setLang(language);
        guitest::ForcedTheme forced(theme);
        guitest::settle();
        window->refresh();
        EXPECT_EQ(named<ui::TPText>(window.get(), "footerStatus")->text().toStdString(),
                  L::t("incident.refused.title") + " \u2014 " + L::t("incident.refused.preflight"))
            << name;
        guitest::saveScreenshot(window.get(), "footer", std::string("refused-start-") + name);
    }
    LanguageStore::shared().setLang(AppLanguage::en);
    guitest::settle();
    // The activity line of the refusal is Romanian throughout, as every line the engine writes (the
    // last job's speed may follow it).
    const std::string line = window.runnerState().activityLines.back();
    EXPECT_TRUE(line.starts_with("Preflight: " + L::t("preflight.sourceMissing", AppLanguage::ro) + " " +
                                 (dir / "missing").string()))
        << line;

    // A job that failed in one of two destinations: its summary, in the failure colour.
    FanOutIO failing = FanOutIO::system();
    const auto write = failing.write;
    failing.write = [write](int fd, std::span<const std::uint8_t> chunk, const std::string& path) {
        if (path.find("/bad/") != std::string::npos) throw posixError(EIO, "Nu pot scrie " + path);
        write(fd, chunk, path);
    };
    window.runner().setFanOutIO(failing);
    window.route({dir / "B001"}, {dir / "copy", dir / "bad"});
    window.name("Failing", "B001");
    window.content().attemptStart();
    ASSERT_TRUE(window.waitForIdle());
    ASSERT_EQ(window.runnerState().lastOutcome, TransferOutcome::partialFailure) << window.runnerState().statusText;
    EXPECT_EQ(window.content().footerStatusText(), window.runnerState().statusText);
    EXPECT_EQ(window.content().footerStatusColor(), Color::failure);
    // Back to preparing the next route: the line speaks of that route, not in the last job's red.
    named<QPushButton>(window.get(), "newTransferButton")->click();
    guitest::settle();
    EXPECT_EQ(window.content().footerStatusText(), "1 source -> 2 destinations");
    EXPECT_EQ(window.content().footerStatusColor(), Color::textSecondary);

    // A cancelled job: its text in the secondary colour.
    guitest::ReadHold second;
    window.runner().setFanOutIO(second.io());
    window.name("Again", "");
    window.content().attemptStart();
    ASSERT_TRUE(guitest::waitUntil([&] { return second.reached(); }));
    window.runner().cancel();
    second.release();
    ASSERT_TRUE(window.waitForIdle());
    EXPECT_EQ(window.runnerState().lastOutcome, TransferOutcome::cancelled);
    EXPECT_EQ(window.content().footerStatusText(), L::t("footer.cancelled"));
    EXPECT_EQ(window.content().footerStatusColor(), Color::textSecondary);
}

// A verified job whose card the user asked to eject and that stayed in: the line ends on why, and
// is drawn as the failure it tells, not in the green of the verified copies.
TEST_F(FooterBarTest, ACardNotEjectedIsToldInTheFailureColour) {
    fs::create_directories(dir / "copy");
    makeCard(dir / "A001");
    // Whatever is asked of the eject client fails as a desktop without its daemon does.
    const fs::path client = dir / "udisksctl";
    testsupport::writeFile(client, "#!/bin/sh\necho 'Error connecting to the udisks daemon' >&2\nexit 1\n");
    fs::permissions(client, fs::perms::owner_all);
    JobWindow window;
    window.runner().setEjectProgram(client.string());
    window.content().setEjectSourceWhenDone(true);
    window.route({dir / "A001"}, {dir / "copy"});
    window.name("Eject", "A001");
    window.content().attemptStart();
    ASSERT_TRUE(window.waitForIdle());
    ASSERT_TRUE(guitest::waitUntil([&] { return window.runner().ejectsOutstanding() == 0; }));
    guitest::settle();
    ASSERT_EQ(window.runnerState().lastOutcome, TransferOutcome::success);
    const std::string notEjected = L::t("eject.notEjectedStatus");
    EXPECT_NE(window.content().footerStatusText().find(notEjected.substr(0, notEjected.find("%@"))), std::string::npos)
        << window.content().footerStatusText();
    EXPECT_EQ(window.content().footerStatusColor(), Color::failure);
    for (const AppTheme theme : {AppTheme::light, AppTheme::dark}) {
        guitest::ForcedTheme forced(theme);
        guitest::settle();
        window->refresh();
        guitest::saveScreenshot(window.get(), "mainwindow", std::string("footer-not-ejected-") + std::string(rawValue(theme)));
    }
}

TEST_F(FooterBarTest, TheMetadataSwitchWritesTheSharedJobSetting) {
    JobWindow window;
    auto* toggle = named<QCheckBox>(window.get(), "metadataToggle");
    EXPECT_EQ(toggle->text().toStdString(), "Extract metadata");
    EXPECT_FALSE(toggle->isChecked());
    toggle->click();
    EXPECT_TRUE(JobSettings::shared().extractMetadata());
    JobSettings::shared().setExtractMetadata(false);
    guitest::settle();
    EXPECT_FALSE(toggle->isChecked());
}

TEST_F(FooterBarTest, MountedWidgetsTakeTheirPlacesAndTheLinksShowOnlyWithAnOpener) {
    JobWindow window;
    FooterBar& footer = window->footer();
    auto* log = new QLabel(QStringLiteral("log"));
    log->setObjectName(QStringLiteral("mountedLog"));
    auto* profiles = new QPushButton(QStringLiteral("profiles"));
    profiles->setObjectName(QStringLiteral("mountedProfiles"));
    auto* history = new QPushButton(QStringLiteral("history"));
    history->setObjectName(QStringLiteral("mountedHistory"));
    footer.mountLogPanel(log);
    footer.mountProfilesMenu(profiles);
    footer.mountHistoryButton(history);

    EXPECT_FALSE(named(window.get(), "settingsLink")->isVisible());
    EXPECT_FALSE(named(window.get(), "guideButton")->isVisible());
    int settingsOpened = 0;
    int guideOpened = 0;
    FooterBar::setOpenSettings([&] { ++settingsOpened; });
    FooterBar::setOpenGuide([&] { ++guideOpened; });
    window->refresh();
    guitest::settle();

    // The log above the row; in the row: switch, profiles, history, settings, version, guide.
    auto x = [&](const char* name) { return named(window.get(), name)->mapTo(window.get(), QPoint(0, 0)).x(); };
    auto y = [&](const char* name) { return named(window.get(), name)->mapTo(window.get(), QPoint(0, 0)).y(); };
    EXPECT_LT(y("mountedLog"), y("footerStatus"));
    EXPECT_LT(x("footerStatus"), x("metadataToggle"));
    EXPECT_LT(x("metadataToggle"), x("mountedProfiles"));
    EXPECT_LT(x("mountedProfiles"), x("mountedHistory"));
    EXPECT_LT(x("mountedHistory"), x("settingsLink"));
    EXPECT_LT(x("settingsLink"), x("appVersion"));
    EXPECT_LT(x("appVersion"), x("guideButton"));
    EXPECT_EQ(named<ui::TPText>(window.get(), "appVersion")->text().toStdString(), "v" + ContentView::appVersion());
    EXPECT_NE(ContentView::appVersion(), "?");

    named<QPushButton>(window.get(), "settingsLink")->click();
    named<QToolButton>(window.get(), "guideButton")->click();
    EXPECT_EQ(settingsOpened, 1);
    EXPECT_EQ(guideOpened, 1);
    EXPECT_EQ(named(window.get(), "guideButton")->accessibleName().toStdString(), L::t("menu.help"));
    FooterBar::setOpenSettings({});
    FooterBar::setOpenGuide({});
}

}  // namespace
