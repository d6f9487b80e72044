// The appearance choice: how a stored value reads, when a choice is stored, published and
// applied, and that it survives a restart.
#include "Tallyport/localisation/AppTheme.h"
#include "Tallyport/localisation/ThemeManager.h"
#include "platform/Settings.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tallyport {
namespace {

// Most tests here use this key in the fixture's own settings file; only the last one writes it to
// the shared settings.
constexpr const char* kThemeKey = "Tallyport.appTheme";

class ThemeManagerTest : public ::testing::Test {
protected:
    // The hook belongs to the class, not to one manager, and the one installed below captures this
    // fixture. It is cleared after each test so that no later apply reaches into a destroyed
    // fixture.
    void TearDown() override { ThemeManager::setApplyHook({}); }

    // Stands in for the application object: records every appearance applied to it.
    void installApplication() {
        ThemeManager::setApplyHook([this](AppTheme theme) { applied.push_back(theme); });
    }

    // The folder must be declared before the settings, since members are initialised in this order
    // and the settings path is built from it. They are destroyed in reverse, so the settings go
    // before the folder.
    testsupport::TempDir dir;
    platform::Settings settings{dir / "settings.json"};
    std::vector<AppTheme> applied;
};

TEST_F(ThemeManagerTest, RawValuesAreExactAndLabelKeysFollowThem) {
    EXPECT_EQ(allAppThemes(), (std::vector<AppTheme>{AppTheme::system, AppTheme::light, AppTheme::dark}));
    // Each theme must survive the trip to its raw value and back, and its label key is that raw
    // value after "theme.", for example theme.dark.
    for (const AppTheme theme : allAppThemes()) {
        EXPECT_EQ(appThemeFromRaw(rawValue(theme)), theme);
        EXPECT_EQ(labelKey(theme), "theme." + std::string(rawValue(theme)));
    }
    for (const char* raw : {"Dark", "LIGHT", "auto", ""}) {
        EXPECT_EQ(appThemeFromRaw(raw), std::nullopt) << raw;
    }
}

TEST_F(ThemeManagerTest, StoredChoiceReadsAsSystemUnlessExactlyLightOrDark) {
    installApplication();
    struct Case {
        std::optional<std::string> stored;
        AppTheme expected;
    };
    const Case cases[] = {
        {std::nullopt, AppTheme::system}, {"system", AppTheme::system}, {"light", AppTheme::light},
        {"dark", AppTheme::dark},         {"Dark", AppTheme::system},   {"DARK", AppTheme::system},
        {"sepia", AppTheme::system},
    };
    for (const Case& c : cases) {
        if (c.stored) {
            settings.setString(kThemeKey, *c.stored);
        } else {
            settings.remove(kThemeKey);
        }
        // Emptied before each manager is made, so the list holds just what that constructor
        // applied.
        applied.clear();
        ThemeManager manager(settings);
        EXPECT_EQ(manager.current(), c.expected) << c.stored.value_or("(absent)");
        // Creating the manager applies its choice at once.
        EXPECT_EQ(applied, std::vector<AppTheme>{c.expected}) << c.stored.value_or("(absent)");
    }
    // A boolean under the key must read like an absent choice.
    settings.setBool(kThemeKey, true);
    EXPECT_EQ(ThemeManager(settings).current(), AppTheme::system) << "a value of another type";
}

TEST_F(ThemeManagerTest, ChoosingTheCurrentThemeStoresPublishesAndAppliesNothing) {
    settings.setString(kThemeKey, "dark");
    installApplication();
    ThemeManager manager(settings);
    // The constructor has already applied dark; without this the check for an empty list would
    // fail on that entry.
    applied.clear();
    int told = 0;
    manager.addObserver([&](AppTheme) { ++told; });
    settings.remove(kThemeKey);  // so that any write would show

    // Dark is already the current theme, so the call must stop before its first effect. The key
    // removed above would come back if it stored anything.
    manager.set(AppTheme::dark);
    EXPECT_FALSE(settings.contains(kThemeKey));
    EXPECT_TRUE(applied.empty());
    EXPECT_EQ(told, 0);
}

TEST_F(ThemeManagerTest, ChoosingAThemeStoresPublishesAppliesAndSurvivesARestart) {
    installApplication();
    ThemeManager manager(settings);
    std::vector<AppTheme> told;
    manager.addObserver([&](AppTheme theme) { told.push_back(theme); });
    applied.clear();

    // Nothing is stored at first, so the manager starts at system and light is a real change.
    manager.set(AppTheme::light);
    EXPECT_EQ(manager.current(), AppTheme::light);
    EXPECT_EQ(settings.stringValue(kThemeKey).valueOr(""), "light");
    EXPECT_EQ(told, std::vector<AppTheme>{AppTheme::light});
    EXPECT_EQ(applied, std::vector<AppTheme>{AppTheme::light});

    // A restart: no application object at first, then launching finishes.
    ThemeManager::setApplyHook({});
    applied.clear();
    // A second Settings object on the same file, while the first still exists: it can see "light"
    // only if the choice has already reached the disk.
    platform::Settings reopened(dir / "settings.json");
    ThemeManager restarted(reopened);
    EXPECT_EQ(restarted.current(), AppTheme::light);
    installApplication();
    // The manager was made while no hook was set, so its choice was not applied then. Installing
    // the hook does not replay it, and the single entry checked below comes from this call.
    restarted.applyNow();
    EXPECT_EQ(applied, std::vector<AppTheme>{AppTheme::light});
}

TEST_F(ThemeManagerTest, ChoosingSystemAfterDarkHandsTheAppearanceBackToTheSystem) {
    installApplication();
    ThemeManager manager(settings);
    manager.set(AppTheme::dark);
    applied.clear();
    // Going back to the system is a choice like the others: the hook receives system, and the key
    // is kept with the value "system" instead of being removed.
    manager.set(AppTheme::system);
    EXPECT_EQ(applied, std::vector<AppTheme>{AppTheme::system});
    EXPECT_EQ(settings.stringValue(kThemeKey).valueOr(""), "system");
}

TEST_F(ThemeManagerTest, ApplyingBeforeTheApplicationExistsDoesNothing) {
    ThemeManager manager(settings);
    manager.set(AppTheme::dark);  // stored and published, nowhere to apply yet
    manager.applyNow();
    EXPECT_EQ(settings.stringValue(kThemeKey).valueOr(""), "dark");
    installApplication();
    // Neither the set nor the first applyNow is queued for later, so a new hook sees nothing until
    // applyNow is called again.
    EXPECT_TRUE(applied.empty());
    manager.applyNow();
    EXPECT_EQ(applied, std::vector<AppTheme>{AppTheme::dark});
}

TEST_F(ThemeManagerTest, SharedManagerUsesTheSharedSettings) {
    // The value has to be in place before the shared manager is asked for, since a manager takes
    // its choice from the settings when it is made.
    platform::Settings::shared().setString(kThemeKey, "dark");
    EXPECT_EQ(ThemeManager::shared().current(), AppTheme::dark);
}

}  // namespace
}  // namespace tallyport
