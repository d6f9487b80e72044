// The update road's alerts and progress window as a user meets them, offscreen: what each alert
// says and which button answers it, the same windows driven from the road's worker thread, an
// ended event loop that no worker waits for, and the progress window's layout with screenshots.
#include "tests/gui/updates/UpdateWindowTestSupport.h"

#include "Tallyport/localisation/L.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/ui/Components.h"
#include "Tallyport/ui/QtMainExecutor.h"
#include "Tallyport/updates/SelfUninstaller.h"
#include "Tallyport/updates/UpdatePresenter.h"
#include "Tallyport/updates/window/QtUpdatePrompts.h"
#include "Tallyport/updates/window/UpdateProgressWindow.h"
#include "platform/MainExecutor.h"
#include "platform/Settings.h"

#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

namespace {

using namespace tallyport;
using guitest::ScriptedUser;
using guitest::SeenAlert;
using updatewindow::QtUpdatePrompts;
using updatewindow::UpdateProgressWindow;

// Member order matters here: members are built top to bottom and destroyed in reverse, so the
// folder exists before the settings file in it is named and outlives the settings. The presenters
// and prompts work on these members by pointer or reference.
class UpdatePromptsTest : public ::testing::Test {
protected:
    // The language store is shared by the whole process, and the expected texts below are
    // Romanian. TearDown sets it again because the progress window test leaves another language
    // behind.
    void SetUp() override { LanguageStore::shared().setLang(AppLanguage::ro); }
    void TearDown() override { LanguageStore::shared().setLang(AppLanguage::ro); }

    // Each call builds a new presenter over the same members, so what one presenter postpones
    // reaches the next through the settings alone. The running version is fixed at 1.2.0, and the
    // last callback only records the version, so a test can tell that an update was started
    // without installing one.
    UpdatePresenter presenter() {
        return UpdatePresenter({&prompts, &settings, &log.log, [] { return std::string("1.2.0"); },
                                [this](const kivo::ReleaseManifest& manifest) { started.push_back(manifest.version); }});
    }

    testsupport::TempDir dir;
    platform::Settings settings{dir / "settings.json"};
    guitest::FolderLog log;
    QtUpdatePrompts prompts{platform::MainExecutor::shared()};
    std::vector<std::string> started;
};

// Takes no language, so the text follows the store's language at the moment of the call; call it
// after setLang.
std::string t(const char* key) { return L::t(key); }

TEST_F(UpdatePromptsTest, EachCheckResultEndsInItsAlertAndTheUsersAnswerDecidesWhatFollows) {
    kivo::ReleaseManifest withNotes = guitest::release("1.3.0");
    // Notes come from the network: markup in them is shown as written.
    withNotes.notes = std::map<std::string, std::string>{{"en", "Faster <b>copies</b> & more"}, {"ro", "Copii mai <b>rapide</b> & altele"}};
    // The offered version fills the first place and the running one the second. Both offers of
    // 1.3.0 share this text; the mandatory ones format their own with 1.4.0.
    const std::string offerBody = formatText(t("update.available.body"), {"1.3.0", "1.2.0"});
    const std::vector<std::string> offerButtons = {t("update.download"), t("update.later")};
    // One check result, the user's answer to it, and what must be left behind. `answer` is a
    // button index or one of ScriptedUser's key constants.
    struct Case {
        const char* name;
        UpdateCheckResult result;
        int answer;
        std::string title;
        std::string text;
        std::vector<std::string> buttons;
        // The version that must be stored as dismissed afterwards; nullopt means the key must be
        // absent.
        std::optional<std::string> postponed;
        std::vector<std::string> started;
    };
    // Notes stand above the body, parted by a blank line, and in the store's language: the
    // Romanian entry, not the English one. Closing an ordinary offer with Escape counts as "later"
    // and stores 1.3.0, while closing a mandatory one neither stores nor starts anything. The
    // "unreachable" reason of a failed check must not show in its alert.
    const std::vector<Case> cases = {
        {"up to date", UpdateCheckResult::upToDate(), 0, t("update.upToDate.title"),
         formatText(t("update.upToDate.body"), {"1.2.0"}), {"OK"}, std::nullopt, {}},
        {"check failed", UpdateCheckResult::error("unreachable"), ScriptedUser::escape, t("update.error.title"),
         t("update.error.body"), {"OK"}, std::nullopt, {}},
        {"offer with notes, later", UpdateCheckResult::newVersion(withNotes), 1, t("update.available.title"),
         "Copii mai <b>rapide</b> & altele\n\n" + offerBody, offerButtons, "1.3.0", {}},
        {"offer closed with escape", UpdateCheckResult::newVersion(guitest::release("1.3.0")), ScriptedUser::escape,
         t("update.available.title"), offerBody, offerButtons, "1.3.0", {}},
        {"offer taken with the default button", UpdateCheckResult::newVersion(guitest::release("1.3.0")), ScriptedUser::enter,
         t("update.available.title"), offerBody, offerButtons, std::nullopt, {"1.3.0"}},
        {"mandatory offer, no later", UpdateCheckResult::newVersion(guitest::release("1.4.0", true)), 0,
         t("update.available.title"), formatText(t("update.available.body"), {"1.4.0", "1.2.0"}), {t("update.download")},
         std::nullopt, {"1.4.0"}},
        {"mandatory offer closed", UpdateCheckResult::newVersion(guitest::release("1.4.0", true)), ScriptedUser::escape,
         t("update.available.title"), formatText(t("update.available.body"), {"1.4.0", "1.2.0"}), {t("update.download")},
         std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one settings file and one list. Without this reset, the 1.3.0 postponed
        // by the fourth case could still be stored when the fifth expects nothing.
        settings.remove(UpdatePresenter::dismissedVersionKey);
        started.clear();
        ScriptedUser user({c.answer});
        // The screenshot has to be taken in this callback, because the dialog pointer is cleared
        // before the alert is put in `seen`.
        user.onAlert = [&c](const SeenAlert& seen) { guitest::saveScreenshot(seen.dialog, "updates", std::string("alert-") + c.name); };
        // The scripted answer is a queued event, so it arrives only while an event loop runs. The
        // checks below rely on this call returning after the answer has been acted on.
        presenter().present(c.result, false);
        // An assertion that ends the test, since front() on an empty list would be undefined.
        ASSERT_EQ(user.seen.size(), 1u);
        const SeenAlert& alert = user.seen.front();
        EXPECT_EQ(alert.title, c.title);
        EXPECT_EQ(alert.text, c.text);
        EXPECT_EQ(alert.buttons, c.buttons);
        EXPECT_TRUE(alert.plainText);
        EXPECT_EQ(alert.defaultButton, 0);
        // Compares the x positions of the first two buttons. With a single button the helper
        // reports true outright, so this tells something only for the two-button offers.
        EXPECT_TRUE(alert.firstIsRightmost);
        const auto stored = settings.stringValue(UpdatePresenter::dismissedVersionKey);
        // Turned into an optional so that a missing key and a stored empty string stay different.
        EXPECT_EQ(stored.isPresent() ? std::optional<std::string>(stored.value) : std::nullopt, c.postponed);
        EXPECT_EQ(started, c.started);
    }
}

// The uninstall's own alerts, in every language and both appearances: the refusal while a
// transfer runs, and the package that stayed, whose whole text shows without scrolling and whose
// command stands on a line of its own, selectable to be copied into a terminal.
TEST_F(UpdatePromptsTest, TheUninstallsAlertsShowTheirWholeTextAndTheCommand) {
    const std::string command = tallyport::SelfUninstaller::manualRemovalCommand();
    for (const tallyport::AppLanguage language : tallyport::allAppLanguages()) {
        for (const tallyport::AppTheme theme : {tallyport::AppTheme::light, tallyport::AppTheme::dark}) {
            // A named object, so the theme holds until the end of this loop pass; an unnamed
            // temporary would be gone after its own line.
            const guitest::ForcedTheme forced(theme);
            const std::string suffix = std::string(tallyport::rawValue(language)) +
                                       (theme == tallyport::AppTheme::dark ? "-dark" : "-light");
            // The texts are looked up with an explicit language, so the store stays Romanian while
            // the alerts go through all languages.
            const UpdateAlert alerts[] = {
                {UpdateAlert::Style::warning, L::t("uninstall.packageKept.title", language),
                 tallyport::formatText(L::t("uninstall.packageKept.body", language), {command}), {"OK"}},
                {UpdateAlert::Style::informational, L::t("update.blockedByTransfer.title", language),
                 L::t("uninstall.blockedByTransfer", language), {"OK"}},
            };
            for (const UpdateAlert& alert : alerts) {
                SCOPED_TRACE(alert.title);
                // Compares addresses, which works because the loop variable is a reference into
                // the array; a copy would never match.
                const bool kept = &alert == &alerts[0];
                ScriptedUser user({0});
                user.onAlert = [&](const SeenAlert& seen) {
                    auto* text = guitest::named<QLabel>(seen.dialog, "alertText");
                    auto* scroller = guitest::named<QScrollArea>(seen.dialog, "alertScroller");
                    if (!text || !scroller) return;
                    // heightForWidth gives the height the wrapped text needs at its present width.
                    // If it needs 180 pixels, a scroller of 180 or more shows it whole.
                    EXPECT_GE(scroller->height(), text->heightForWidth(text->width())) << "no part of it scrolled away";
                    EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);
                    guitest::saveScreenshot(seen.dialog, "updates",
                                            std::string(kept ? "uninstall-package-kept-" : "uninstall-blocked-") + suffix);
                };
                EXPECT_EQ(prompts.runAlert(alert), 0);
                ASSERT_EQ(user.seen.size(), 1u);
                if (kept) {
                    // Blank lines on both sides also prove that the command is neither the first
                    // nor the last thing in the text.
                    EXPECT_NE(user.seen[0].text.find("\n\n" + command + "\n\n"), std::string::npos);
                }
            }
        }
    }
}

TEST_F(UpdatePromptsTest, AButtonTextWithAnAmpersandKeepsIt) {
    ScriptedUser user({1});
    const int answer = prompts.runAlert({UpdateAlert::Style::warning, "Tallyport & co", "text", {"Descarcă & instalează", "Mai târziu"}});
    EXPECT_EQ(answer, 1);
    ASSERT_EQ(user.seen.size(), 1u);
    // A single "&" would be taken for a shortcut marker and hidden.
    EXPECT_EQ(user.seen[0].buttons[0], "Descarcă && instalează");
    // The title is a plain-text label, not a button, so its "&" must stay single.
    EXPECT_EQ(user.seen[0].title, "Tallyport & co");
}

TEST_F(UpdatePromptsTest, TheRoadsWorkerDrivesTheWindowsOnTheMainThreadAndWaitsForTheAnswer) {
    ScriptedUser user({1});
    std::optional<std::string> statusDuringAlert;
    bool busyDuringAlert = false;
    user.onAlert = [&](const SeenAlert&) {
        // Runs inside the application's event filter, while the alert is coming on screen. The
        // window's state is copied out now because the window is gone by the time the test checks
        // it.
        if (UpdateProgressWindow* window = prompts.progressWindow()) {
            statusDuringAlert = window->status().toStdString();
            busyDuringAlert = window->isBusy() && window->isVisible();
        }
    };
    std::promise<int> answered;
    auto answer = answered.get_future();
    // Atomic because the worker writes it and the main thread reads it.
    std::atomic<bool> workerOffMain{false};
    // Declared after everything it captures by reference, so it is joined before those objects are
    // destroyed.
    std::jthread worker([&] {
        workerOffMain = !platform::MainExecutor::shared().isMainThread();
        prompts.showProgress("1.3.0", {});
        prompts.setProgressStatus(L::t("update.downloading"));
        prompts.raiseProgress();
        const int chosen = prompts.runAlert({UpdateAlert::Style::informational, "Întrebare", "?", {"Da", "Nu"}});
        // Comes before set_value, so once the answer is ready the close has already been asked
        // for.
        prompts.closeProgress();
        answered.set_value(chosen);
    });
    // The main thread has to keep handling events while it waits. Blocking on answer.get() here
    // would hang: the worker waits for an alert that only this thread can show.
    ASSERT_TRUE(guitest::waitUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_TRUE(workerOffMain);
    EXPECT_EQ(answer.get(), 1);
    EXPECT_EQ(statusDuringAlert, L::t("update.downloading"));
    EXPECT_TRUE(busyDuringAlert);
    EXPECT_EQ(prompts.progressWindow(), nullptr);
}

TEST_F(UpdatePromptsTest, AfterTheEventLoopEndedAWorkerIsAnsweredWithNoButtonAndNeverWaits) {
    // An executor of its own, because shutting down the shared one would also cut off the
    // fixture's prompts and other tests.
    auto ended = std::make_shared<ui::QtMainExecutor>();
    QtUpdatePrompts orphan(*ended);
    ended->shutdown();
    ScriptedUser user;
    std::jthread worker([&] {
        orphan.showProgress("1.3.0", {});
        orphan.setProgressStatus("x");
        // -1 is no button's index, so a caller can tell it from an answer the user gave.
        EXPECT_EQ(orphan.runAlert({UpdateAlert::Style::warning, "t", "x", {"OK"}}), -1);
        orphan.closeProgress();
    });
    // Joined without handling events on the main thread, so a worker call that waited for this
    // thread would hang the test here.
    worker.join();
    // Gives work that was queued in spite of the shutdown a chance to run, so that the empty
    // result below means something.
    guitest::settle();
    EXPECT_TRUE(user.seen.empty());
    EXPECT_EQ(orphan.progressWindow(), nullptr);
}

TEST_F(UpdatePromptsTest, TheProgressWindowIsSmallTitledBusyAndOnlyTheRoadClosesIt) {
    struct Variant {
        const char* name;
        AppLanguage language;
        AppTheme theme;
        // A text key, not the text itself: it is looked up after the variant's language is set.
        const char* status;
    };
    for (const Variant& v : {Variant{"ro-light-installing", AppLanguage::ro, AppTheme::light, "update.installing"},
                             Variant{"ro-dark-downloading", AppLanguage::ro, AppTheme::dark, "update.downloading"},
                             Variant{"en-light-installing", AppLanguage::en, AppTheme::light, "update.installing"},
                             Variant{"es-dark-verifying", AppLanguage::es, AppTheme::dark, "update.verifying"}}) {
        SCOPED_TRACE(v.name);
        LanguageStore::shared().setLang(v.language);
        guitest::ForcedTheme theme(v.theme);
        UpdateProgressWindow window("1.3.0");
        window.setStatus(L::t(v.status));
        window.show();
        // Lets the show and layout events run before sizes and positions are read.
        guitest::settle();

        EXPECT_EQ(window.size(), QSize(360, 110));
        // Equal limits mean the user cannot resize the window.
        EXPECT_EQ(window.minimumSize(), window.maximumSize());
        EXPECT_EQ(window.windowTitle().toStdString(), L::t("update.available.title"));
        const Qt::WindowFlags flags = window.windowFlags();
        EXPECT_TRUE(flags & Qt::WindowTitleHint);
        // The mask covers three hints, and the check fails if even one of them is set.
        EXPECT_FALSE(flags & (Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
        auto* heading = guitest::named<QLabel>(&window, "heading");
        auto* status = guitest::named<ui::TPText>(&window, "statusLabel");
        auto* spinner = guitest::named<QProgressBar>(&window, "spinner");
        // Must end the test on a missing widget, since all three pointers are dereferenced below.
        ASSERT_TRUE(heading && status && spinner);
        EXPECT_EQ(heading->text(), QStringLiteral("Tallyport 1.3.0"));
        EXPECT_TRUE(heading->font().bold());
        EXPECT_EQ(heading->geometry(), QRect(20, 20, 320, 20));
        // The frames stack inside 110 pixels: the status ends at 46 + 34 = 80, and the bar runs
        // from 92 to 98. Across, 20 + 320 + 20 fills the width of 360.
        EXPECT_EQ(status->geometry(), QRect(20, 46, 320, 34));
        EXPECT_EQ(status->text().toStdString(), L::t(v.status));
        // Two lines fit the status frame; the installing text needs them.
        EXPECT_LE(status->heightForWidth(320), 2 * QFontMetrics(status->font()).lineSpacing() + 1);
        EXPECT_EQ(spinner->geometry(), QRect(20, 92, 320, 6));
        EXPECT_TRUE(window.isBusy());
        guitest::saveScreenshot(&window, "updates", std::string("progress-") + v.name);

        // The user's close is refused: the update goes on.
        window.close();
        EXPECT_TRUE(window.isVisible());
        // Unlike close(), this is the road's own way to end the window, and it must both hide it
        // and clear its busy state.
        window.finish();
        EXPECT_FALSE(window.isVisible());
        EXPECT_FALSE(window.isBusy());
    }
}

}  // namespace
