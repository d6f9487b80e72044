// The "Transfer profiles" button of the footer, standalone in a test window over a real window
// state and a profiles store of the test's own: its items as the store changes, loading and
// deleting from it, names with "&", the lock while a real job runs, the name prompt, and
// screenshots of the open menu in light and dark.
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

#include "Tallyport/engine/job/OffloadRunner.h"
#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/engine/settings/TransferProfiles.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/mainwindow/ContentView.h"
#include "Tallyport/mainwindow/ProfilesMenu.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tallyport;
using namespace tallyport::mainwindow;
namespace fs = std::filesystem;

// As a person reads it: the isolates a profile's name sits in draw nothing (a test looks at them).
std::string shown(QString text) {
    text.remove(QChar(0x2068));
    text.remove(QChar(0x2069));
    return text.toStdString();
}
// An item's title as drawn: a doubled "&" shows as one. (iconText() would also drop a trailing "...".)
std::string title(const QAction* action) { return shown(QString(action->text()).replace(QStringLiteral("&&"), QStringLiteral("&"))); }

// The items of a menu as lines: "name" for an item, "(name)" for a disabled one, "—" for the
// divider and "name > [a, b]" for a submenu.
std::vector<std::string> items(const QMenu* menu) {
    std::vector<std::string> lines;
    for (QAction* action : menu->actions()) {
        if (action->isSeparator()) {
            lines.push_back("—");
        } else if (QMenu* submenu = action->menu()) {
            std::string line = title(action) + " > [";
            bool first = true;
            for (const std::string& item : items(submenu)) {
                line += (first ? "" : ", ") + item;
                first = false;
            }
            lines.push_back(line + "]");
        } else if (!action->isEnabled()) {
            lines.push_back("(" + title(action) + ")");
        } else {
            lines.push_back(title(action));
        }
    }
    return lines;
}

QMenu* deleteSubmenu(const QMenu* menu) {
    for (QAction* action : menu->actions()) {
        if (action->menu()) return action->menu();
    }
    return nullptr;
}

// The item whose data is the profile's position, in `menu` itself.
QAction* itemAt(const QMenu* menu, int position) {
    for (QAction* action : menu->actions()) {
        if (!action->menu() && action->data().isValid() && action->data().toInt() == position) return action;
    }
    ADD_FAILURE() << "no item at " << position;
    return nullptr;
}

TransferProfile profileNamed(const std::string& name, std::vector<std::string> sources = {}) {
    TransferProfile profile;
    profile.name = name;
    profile.sourcePaths = std::move(sources);
    profile.chunkSizeMB = 8;
    profile.ramLimitMB = 1024;
    return profile;
}

class ProfilesMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        LanguageStore::shared().setLang(AppLanguage::en);
        content = ContentView::create();
        content->setProfileStore(&store);
        host = std::make_unique<QWidget>();
        auto* row = new QHBoxLayout(host.get());
        button = new ProfilesMenu(content, host.get());
        row->addWidget(button);
        row->addStretch(1);
        host->resize(360, 60);
        host->show();
        guitest::settle();
    }
    void TearDown() override {
        host.reset();
        LanguageStore::shared().setLang(AppLanguage::ro);
        guitest::settle();
    }

    std::string save() const { return L::t("profiles.save") + "…"; }
    std::string none() const { return "(" + L::t("profiles.none") + ")"; }
    QMenu* menu() const { return button->menu(); }
    QAction* saveItem() const { return menu()->findChild<QAction*>(QStringLiteral("saveProfile")); }

    testsupport::TempDir dir;
    TransferProfileStore store{dir / "transfer_profiles.json"};
    std::shared_ptr<ContentView> content;
    std::unique_ptr<QWidget> host;
    ProfilesMenu* button = nullptr;
};

TEST_F(ProfilesMenuTest, TheButtonOpensItsMenuAtOnceUnderItsTitleInTheCurrentLanguage) {
    EXPECT_EQ(button->objectName(), QStringLiteral("profilesMenu"));
    EXPECT_EQ(shown(button->text()), L::t("profiles.title"));
    EXPECT_EQ(button->popupMode(), QToolButton::InstantPopup);
    EXPECT_EQ(button->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
    EXPECT_FALSE(button->icon().isNull());
    EXPECT_EQ(button->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);

    // Another language retitles the button and the items on the next pass of the event loop.
    LanguageStore::shared().setLang(AppLanguage::es);
    guitest::settle();
    EXPECT_EQ(shown(button->text()), L::t("profiles.title"));
    EXPECT_EQ(items(menu()), (std::vector<std::string>{none(), "—", save()}));
    EXPECT_NE(L::t("profiles.title"), "Transfer profiles");
}

TEST_F(ProfilesMenuTest, TheItemsFollowTheStoreAtOnceAndDeletingTheLastBringsBackTheEmptyLine) {
    EXPECT_EQ(items(menu()), (std::vector<std::string>{none(), "—", save()}));
    EXPECT_EQ(deleteSubmenu(menu()), nullptr);

    store.upsert(profileNamed("Platou A"));
    store.upsert(profileNamed("Studio"));
    const std::string remove = L::t("profiles.delete");
    EXPECT_EQ(items(menu()),
              (std::vector<std::string>{"Platou A", "Studio", "—", save(), remove + " > [Platou A, Studio]"}));
    EXPECT_EQ(itemAt(menu(), 1)->text(), QStringLiteral("\u2068Studio\u2069"));

    // Deleting asks nothing; the items of the deleted profile go at once.
    ASSERT_NE(deleteSubmenu(menu()), nullptr);
    itemAt(deleteSubmenu(menu()), 0)->trigger();
    EXPECT_EQ(store.profiles(), (std::vector<TransferProfile>{profileNamed("Studio")}));
    EXPECT_EQ(items(menu()), (std::vector<std::string>{"Studio", "—", save(), remove + " > [Studio]"}));
    itemAt(deleteSubmenu(menu()), 0)->trigger();
    EXPECT_TRUE(store.profiles().empty());
    EXPECT_EQ(items(menu()), (std::vector<std::string>{none(), "—", save()}));
    EXPECT_EQ(deleteSubmenu(menu()), nullptr);
    // The old items were let go on a later pass, not while they were signalling.
    guitest::settle();
    EXPECT_EQ(menu()->actions().size(), 3);
}

TEST_F(ProfilesMenuTest, ChoosingAProfileLoadsItIntoTheWindow) {
    fs::create_directories(dir / "card");
    store.upsert(profileNamed("Gol"));
    TransferProfile full = profileNamed("Platou A", {(dir / "card").string(), (dir / "unmounted").string()});
    full.exclusionsText = ".tmp";
    full.verificationModel = VerificationModel::sha1;
    store.upsert(full);
    // A profile applies once its paths, looked at off the window's thread, have answered.
    itemAt(menu(), 1)->trigger();
    EXPECT_TRUE(guitest::waitUntil([&] { return content->job().exclusionsText() == ".tmp"; }));
    EXPECT_EQ(content->state().sourcePaths, std::vector<std::string>{(dir / "card").string()});
    EXPECT_EQ(content->job().verificationModel(), VerificationModel::sha1);
    itemAt(menu(), 0)->trigger();
    EXPECT_TRUE(guitest::waitUntil([&] { return content->state().sourcePaths.empty(); }));
    EXPECT_TRUE(guitest::waitUntil([&] { return content->job().exclusionsText().empty(); }));
}

TEST_F(ProfilesMenuTest, ANameWithAnAmpersandIsShownAsTyped) {
    store.upsert(profileNamed("R&D"));
    QAction* item = itemAt(menu(), 0);
    // Qt would take a single "&" for the mark of the shortcut Alt+D and hide it.
    EXPECT_EQ(item->text(), QStringLiteral("\u2068R&&D\u2069"));
    EXPECT_EQ(item->iconText(), QStringLiteral("\u2068R&D\u2069"));
    EXPECT_TRUE(QKeySequence::mnemonic(item->text()).isEmpty());
    EXPECT_FALSE(QKeySequence::mnemonic(QStringLiteral("R&D")).isEmpty());
    EXPECT_EQ(itemAt(deleteSubmenu(menu()), 0)->iconText(), QStringLiteral("\u2068R&D\u2069"));
}

// A name holding a direction override or markup reads as it is spelled, in its own isolate:
// "Attack <U+202E>elif</td>" never shows as "Attack <dt/>file".
TEST_F(ProfilesMenuTest, ANameShowsItsHiddenCharactersAndSitsInAnIsolate) {
    store.upsert(profileNamed("Attack \u202Eelif</td>"));
    store.upsert(profileNamed("C00\u200D03\n\u034F\u3164"));
    EXPECT_EQ(itemAt(menu(), 0)->text().toStdString(), "\u2068Attack ⟨U+202E⟩elif</td>\u2069");
    EXPECT_EQ(itemAt(menu(), 1)->text().toStdString(), "\u2068C00⟨U+200D⟩03⟨U+000A⟩⟨U+034F⟩⟨U+3164⟩\u2069");
    EXPECT_EQ(itemAt(deleteSubmenu(menu()), 0)->text().toStdString(), "\u2068Attack ⟨U+202E⟩elif</td>\u2069");
    menu()->popup(button->mapToGlobal(QPoint(0, button->height())));
    ASSERT_TRUE(guitest::waitUntil([&] { return menu()->isVisible(); }));
    guitest::saveScreenshot(menu(), "profiles", "profiles-hidden-characters");
    menu()->hide();
}

TEST_F(ProfilesMenuTest, TheMenuIsLockedWhileARealJobRuns) {
    testsupport::writeFile(dir / "card/A001/C0001.MP4", testsupport::patternBytes(200'000, 5));
    fs::create_directories(dir / "copy");
    store.upsert(profileNamed("Altul", {(dir / "card").string()}));
    guitest::ReadHold hold;
    OffloadRunner& runner = content->runner();
    runner.setPlaysSoundAndNotifies(false);
    runner.setFanOutIO(hold.io());
    JobRequest request;
    request.sources = {(dir / "card").string()};
    request.destinations = {(dir / "copy").string()};
    request.folderTemplate = "{proiect}";
    request.meta.project = "Nunta";
    EXPECT_TRUE(button->isEnabled());
    runner.start(request);
    ASSERT_TRUE(runner.state().isRunning) << runner.state().statusText;
    ASSERT_TRUE(guitest::waitUntil([&] { return hold.reached(); }));
    guitest::settle();
    EXPECT_FALSE(button->isEnabled());
    // An item left open from before the start changes nothing either.
    itemAt(menu(), 0)->trigger();
    EXPECT_TRUE(content->state().sourcePaths.empty());

    hold.release();
    ASSERT_TRUE(guitest::waitUntil([&] { return !runner.state().isRunning; }));
    guitest::settle();
    EXPECT_EQ(runner.state().lastOutcome, TransferOutcome::success) << runner.state().statusText;
    EXPECT_TRUE(button->isEnabled());
}

class ProfilesPromptTest : public ProfilesMenuTest {
protected:
    QInputDialog* open() {
        saveItem()->trigger();
        guitest::settle();
        QInputDialog* prompt = button->namePrompt();
        if (!prompt) ADD_FAILURE() << "no prompt";
        return prompt;
    }
    static QLineEdit* field(QInputDialog* prompt) { return prompt->findChild<QLineEdit*>(); }
    static QPushButton* buttonOf(QInputDialog* prompt, QDialogButtonBox::StandardButton which) {
        return prompt->findChild<QDialogButtonBox*>()->button(which);
    }
};

TEST_F(ProfilesPromptTest, ThePromptAsksForTheNameWithItsTextsAndFollowsTheTypedText) {
    QInputDialog* prompt = open();
    ASSERT_NE(prompt, nullptr);
    EXPECT_TRUE(content->state().showSaveProfilePrompt);
    EXPECT_TRUE(prompt->isVisible());
    EXPECT_TRUE(prompt->isModal());
    EXPECT_EQ(shown(prompt->windowTitle()), L::t("profiles.namePrompt"));
    EXPECT_EQ(shown(field(prompt)->placeholderText()), L::t("profiles.namePrompt"));
    EXPECT_EQ(shown(buttonOf(prompt, QDialogButtonBox::Ok)->text()), L::t("profiles.save"));
    EXPECT_EQ(shown(buttonOf(prompt, QDialogButtonBox::Cancel)->text()), L::t("duplicate.cancel"));
    guitest::saveScreenshot(prompt, "profiles", "profiles-prompt");

    QTest::keyClicks(field(prompt), "Platou");
    EXPECT_EQ(content->state().newProfileName, "Platou");
    // Cancel empties the name and saves nothing.
    buttonOf(prompt, QDialogButtonBox::Cancel)->click();
    guitest::settle();
    EXPECT_EQ(button->namePrompt(), nullptr);
    EXPECT_FALSE(content->state().showSaveProfilePrompt);
    EXPECT_EQ(content->state().newProfileName, "");
    EXPECT_TRUE(store.profiles().empty());
}

TEST_F(ProfilesPromptTest, SavingABlankNameKeepsTheTextAndANamedSaveListsTheProfile) {
    QInputDialog* prompt = open();
    ASSERT_NE(prompt, nullptr);
    QTest::keyClicks(field(prompt), "   ");
    buttonOf(prompt, QDialogButtonBox::Ok)->click();
    guitest::settle();
    EXPECT_FALSE(content->state().showSaveProfilePrompt);
    EXPECT_TRUE(store.profiles().empty());
    EXPECT_EQ(content->state().newProfileName, "   ");

    // Opened again, the prompt shows what was left in it.
    prompt = open();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(field(prompt)->text(), QStringLiteral("   "));
    field(prompt)->setText(QStringLiteral("\tR&D "));
    buttonOf(prompt, QDialogButtonBox::Ok)->click();
    guitest::settle();
    ASSERT_EQ(store.profiles().size(), 1u);
    EXPECT_EQ(store.profiles()[0].name, "R&D");
    EXPECT_EQ(content->state().newProfileName, "");
    EXPECT_EQ(items(menu()).front(), "R&D");

    prompt = open();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(field(prompt)->text(), QString());
    buttonOf(prompt, QDialogButtonBox::Cancel)->click();
    guitest::settle();
}

TEST_F(ProfilesMenuTest, ScreenshotsOfTheOpenMenuWithTwoProfiles) {
    store.upsert(profileNamed("Platou A"));
    store.upsert(profileNamed("R&D"));
    for (const AppTheme theme : {AppTheme::light, AppTheme::dark}) {
        guitest::ForcedTheme forced(theme);
        guitest::settle();
        menu()->popup(button->mapToGlobal(QPoint(0, button->height())));
        ASSERT_TRUE(guitest::waitUntil([&] { return menu()->isVisible(); }));
        const std::string name = theme == AppTheme::light ? "profiles-light" : "profiles-dark";
        guitest::saveScreenshot(menu(), "profiles", name + "-menu");
        // The button with its menu open below it, as the user sees them together.
        const QImage image = guitest::render(menu());
        const QImage under = guitest::render(host.get());
        const QPoint at = host->mapFromGlobal(menu()->pos());
        QImage both(std::max(under.width(), at.x() + image.width()), std::max(under.height(), at.y() + image.height()),
                    QImage::Format_ARGB32);
        both.fill(under.pixelColor(under.width() - 1, under.height() - 1));
        {
            QPainter painter(&both);
            painter.drawImage(0, 0, under);
            painter.drawImage(at, image);
        }
        const fs::path file = fs::path(TP_ARTIFACTS_DIR) / "profiles" / (name + ".png");
        EXPECT_TRUE(both.save(QString::fromStdString(file.string()))) << file;
        // The menu is drawn in the appearance's palette: its background follows the theme.
        const QColor background = image.pixelColor(image.width() / 2, image.height() - 3);
        if (theme == AppTheme::light) {
            EXPECT_GT(background.lightness(), 160) << guitest::colourText(background);
        } else {
            EXPECT_LT(background.lightness(), 100) << guitest::colourText(background);
        }
        menu()->hide();
        guitest::settle();
    }
}

}  // namespace
