// What the user sees and what is logged for each result of a check, manual and at launch.

#include "Tallyport/updates/UpdatePresenter.h"
#include "Tallyport/localisation/L.h"
#include "platform/Settings.h"
#include "tests/updates/UpdateTestSupport.h"

#include <gtest/gtest.h>

using tallyport::L;
using tallyport::UpdateAlert;
using tallyport::UpdateCheckResult;
using tallyport::UpdatePresenter;

namespace {

// Fixture that gives a presenter recorded prompts, a settings file in a temporary folder and a
// private log, so a test can compare what was shown, stored, logged and started after a result is
// presented.
class Presentation : public ::testing::Test {
protected:
    // Builds a fresh presenter per call. What must last between calls lives in the fixture, so a
    // version postponed through one presenter is seen by the next. The setup holds pointers to
    // fixture members and a lambda capturing this, so a presenter must not outlive the test.
    UpdatePresenter presenter() {
        UpdatePresenter::Setup setup;
        setup.prompts = &prompts;
        setup.settings = &settings;
        setup.log = &log.log;
        setup.installedVersion = [] { return std::string("1.0.0"); };
        setup.startUpdate = [this](const kivo::ReleaseManifest& m) { started.push_back(m.version); };
        return UpdatePresenter(setup);
    }

    // Reads the postponed version from the settings themselves, not through the presenter, so the
    // tests check what was really stored; an absent key gives nullopt.
    std::optional<std::string> dismissed() const {
        const auto value = settings.stringValue(UpdatePresenter::dismissedVersionKey);
        return value.isPresent() ? std::optional(value.value) : std::nullopt;
    }

    static UpdateCheckResult offer(const std::string& version, bool mandatory = false) {
        auto m = testsupport::releaseManifest(version, 1);
        m.mandatory = mandatory;
        return UpdateCheckResult::newVersion(m);
    }

    // Expected offer text. The "1.0.0" here has to match the installedVersion lambda in
    // presenter(), or the body comparisons fail.
    std::string body(const std::string& version) const {
        return tallyport::formatText(L::t("update.available.body"), {version, "1.0.0"});
    }

    // Declared before settings because members are initialised in order and the settings path is
    // built from this folder.
    testsupport::TempDir folder;
    platform::Settings settings{folder / "settings.json"};
    testsupport::TestLog log;
    testsupport::RecordingPrompts prompts;
    std::vector<std::string> started;
};

TEST_F(Presentation, AManualCheckAlwaysEndsInAnAlert) {
    presenter().present(UpdateCheckResult::error("replayed_sequence"), false);
    presenter().present(UpdateCheckResult::upToDate(), false);
    ASSERT_EQ(prompts.alerts.size(), 2u);
    // The reason code is absent from the alert's expected text; it appears in the log record
    // checked below.
    EXPECT_EQ(prompts.alerts[0], (UpdateAlert{UpdateAlert::Style::informational, L::t("update.error.title"),
                                              L::t("update.error.body"), {"OK"}}));
    EXPECT_EQ(prompts.alerts[1], (UpdateAlert{UpdateAlert::Style::informational, L::t("update.upToDate.title"),
                                              tallyport::formatText(L::t("update.upToDate.body"), {"1.0.0"}), {"OK"}}));
    // Comparing the whole log also shows that the manual up-to-date answer wrote no record: two
    // results were presented, one record is expected.
    EXPECT_EQ(log.records(), (std::vector<std::string>{
                                 "warning update update.checkFailed Verificarea actualizărilor nu a reușit reason=replayed_sequence"}));
}

TEST_F(Presentation, ABuildWithoutAReleaseKeySaysSoInsteadOfBlamingTheConnection) {
    L::setCurrent(tallyport::AppLanguage::en);
    presenter().present(UpdateCheckResult::error("no_pinned_release_key"), false);
    // The language is static state shared with other tests, so Romanian is restored before the
    // assertions; a failing ASSERT leaves the test at once and would skip a later restore. The
    // alert was recorded while English was current.
    L::setCurrent(tallyport::AppLanguage::ro);
    ASSERT_EQ(prompts.alerts.size(), 1u);
    EXPECT_EQ(prompts.alerts[0].text, "This build cannot check for updates.");
}

TEST_F(Presentation, TheOfferDownloadsPostponesOrInsists) {
    // Accepted: the update starts and nothing is stored.
    presenter().present(offer("1.1.0"), false);
    // No answers are queued yet, so RecordingPrompts returns 0, the first button, which is the
    // download.
    ASSERT_EQ(prompts.alerts.size(), 1u);
    EXPECT_EQ(prompts.alerts[0], (UpdateAlert{UpdateAlert::Style::informational, L::t("update.available.title"), body("1.1.0"),
                                              {L::t("update.download"), L::t("update.later")}}));
    EXPECT_EQ(started, std::vector<std::string>{"1.1.0"});
    EXPECT_EQ(dismissed(), std::nullopt);

    // Later: postponed, again when offered again by hand.
    prompts.answers = {1, 1};
    // Answer 1 is the index of the second button, Later. Two are queued because the manual check
    // must ask again although 1.2.0 is already stored.
    presenter().present(offer("1.2.0"), false);
    EXPECT_EQ(dismissed(), "1.2.0");
    presenter().present(offer("1.2.0"), false);
    EXPECT_EQ(prompts.alerts.size(), 3u);
    EXPECT_EQ(dismissed(), "1.2.0");

    // Mandatory: no later button, and closing it postpones nothing.
    prompts.answers = {-1};
    // Answer -1 matches no button and stands for closing the alert. The stored 1.2.0 and the
    // single started 1.1.0 come from the steps above and must stay as they were.
    presenter().present(offer("1.3.0", true), false);
    EXPECT_EQ(prompts.alerts.back().buttons, std::vector<std::string>{L::t("update.download")});
    EXPECT_EQ(dismissed(), "1.2.0");
    EXPECT_EQ(started, std::vector<std::string>{"1.1.0"});
    EXPECT_TRUE(log.records().empty());
}

TEST_F(Presentation, NotesStandAboveTheOffer) {
    auto m = testsupport::releaseManifest("1.1.0", 1);
    m.notes = std::map<std::string, std::string>{{"ro", "Remedieri."}};  // the interface is Romanian here
    presenter().present(UpdateCheckResult::newVersion(m), false);
    ASSERT_EQ(prompts.alerts.size(), 1u);
    // The note is joined to the normal body by one blank line, and the body itself stays
    // unchanged.
    EXPECT_EQ(prompts.alerts[0].text, "Remedieri.\n\n" + body("1.1.0"));
}

TEST_F(Presentation, TheLaunchCheckMostlyOnlyLogs) {
    const auto p = presenter();
    p.presentLaunchCheck(UpdateCheckResult::error("unreachable"));
    p.presentLaunchCheck(UpdateCheckResult::upToDate());
    EXPECT_TRUE(prompts.alerts.empty());

    // Written straight to the settings, as if the user had postponed 1.1.0 in an earlier run.
    settings.setString(UpdatePresenter::dismissedVersionKey, "1.1.0");
    p.presentLaunchCheck(offer("1.1.0"));
    EXPECT_TRUE(prompts.alerts.empty());

    // A mandatory release or another version is offered all the same.
    prompts.answers = {-1, 1};
    // The same 1.1.0 that was just held back is now shown because it is mandatory. The queued -1
    // closes this alert, and the 1 that follows answers Later for 1.2.0, which replaces 1.1.0 as
    // the stored version.
    p.presentLaunchCheck(offer("1.1.0", true));
    ASSERT_EQ(prompts.alerts.size(), 1u);
    EXPECT_EQ(prompts.alerts[0].buttons.size(), 1u);
    p.presentLaunchCheck(offer("1.2.0"));
    ASSERT_EQ(prompts.alerts.size(), 2u);
    EXPECT_EQ(dismissed(), "1.2.0");

    // Five launch results leave three records: the two that ended in an alert add none, and the
    // deferred record belongs to the optional 1.1.0.
    EXPECT_EQ(log.records(), (std::vector<std::string>{
                                 "warning update update.checkFailed Verificarea actualizărilor nu a reușit reason=unreachable",
                                 "info update update.upToDate La zi version=1.0.0",
                                 "info update update.deferred Versiune nouă amânată version=1.1.0",
                             }));
    EXPECT_TRUE(started.empty());
}

}  // namespace
