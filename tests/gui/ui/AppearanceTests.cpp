// The appearance over a private session bus with a fake desktop portal: what the portal answers,
// what it later says, and what the user forced, decide light or dark and reduced motion; with no
// bus or no portal the platform's palette (light, offscreen) decides.
#include "tests/gui/support/GuiTestSupport.h"

#include "Tallyport/localisation/ThemeManager.h"
#include "Tallyport/ui/Appearance.h"
#include "Tallyport/ui/Components.h"
#include "Tallyport/ui/DesignSystem.h"

#include <QApplication>
#include <QDBusConnection>
#include <QPalette>

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace tallyport;
using namespace tallyport::ui;

// Each row builds its own bus and portal, lets Appearance follow it, waits for portalSettled, and
// only then forces a theme and compares the palette, the tokens and one drawn pixel. The last test
// keeps a single bus and changes its settings while Appearance follows. Appearance is shared by
// the whole process, so FollowedBus and ForcedTheme undo in their destructors what they set. The
// locals are declared bus first, so they go in reverse: the forced theme, then the following, then
// the daemon.
enum class Bus { none, withoutPortal, withPortal };

struct Row {
    const char* name;
    Bus bus;
    const char* colorScheme;  // the portal's answers
    const char* animations;
    AppTheme theme;
    bool dark;
    bool reduceMotion;
};

// "1" asks for dark, "2" for light, "0" states no preference. A forced theme is set against the
// opposite answer, so that it cannot pass by agreeing: forcedLight has the portal at "1" and still
// expects dark to be false. The empty answers are not read, as those rows start no portal.
const Row rows[] = {
    {"portalSaysDark", Bus::withPortal, "1", "true", AppTheme::system, true, false},
    {"portalSaysLight", Bus::withPortal, "2", "true", AppTheme::system, false, false},
    {"portalHasNoPreference", Bus::withPortal, "0", "none", AppTheme::system, false, false},
    {"noBus", Bus::none, "", "", AppTheme::system, false, false},
    {"noPortalService", Bus::withoutPortal, "", "", AppTheme::system, false, false},
    {"forcedLightWinsOverDarkPortal", Bus::withPortal, "1", "true", AppTheme::light, false, false},
    {"forcedDarkWinsOverLightPortal", Bus::withPortal, "2", "true", AppTheme::dark, true, false},
    {"animationsOffReduceMotion", Bus::withPortal, "2", "false", AppTheme::system, false, true},
};

// gtest finds this by the argument's type and names the row in a failure, where it would otherwise
// print raw bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// Follows the portal of one bus for the object's life; then no portal at all.
class FollowedBus {
public:
    explicit FollowedBus(const QString& address) {
        QDBusConnection bus = QDBusConnection::connectToBus(address, name_);
        Appearance::shared().followPortal(bus);
    }
    // Following stops while the connection still stands. The name is then given up, because
    // connectToBus with a name still in use returns the old connection, and the next row would
    // talk to the previous row's bus.
    ~FollowedBus() {
        Appearance::shared().stopFollowingPortal();
        QDBusConnection::disconnectFromBus(name_);
    }

private:
    QString name_ = QStringLiteral("tp-appearance-test");
};

// Connected before `follow` runs, so a signal emitted inside it is not missed. The lambda refers
// to a local, hence the disconnect on success and timeout alike.
bool settledAfter(const std::function<void()>& follow) {
    bool settled = false;
    auto connection = QObject::connect(&Appearance::shared(), &Appearance::portalSettled, [&] { settled = true; });
    follow();
    const bool ok = guitest::waitUntil([&] { return settled; });
    QObject::disconnect(connection);
    return ok;
}

class AppearanceRow : public ::testing::TestWithParam<Row> {};

TEST_P(AppearanceRow, DecidesLightOrDarkAndMotion) {
    const Row& row = GetParam();
    std::optional<guitest::PrivateBus> bus;
    std::optional<FollowedBus> followed;
    if (row.bus != Bus::none) {
        bus.emplace();
        if (!bus->failure().empty()) GTEST_SKIP() << bus->failure();
        if (row.bus == Bus::withPortal) {
            const std::string failure = bus->startPortal(row.colorScheme, row.animations);
            ASSERT_EQ(failure, "");
        }
        ASSERT_TRUE(settledAfter([&] { followed.emplace(bus->address()); }));
    } else {
        // The tests' main leaves no session bus.
        ASSERT_TRUE(settledAfter([] { Appearance::shared().followSessionPortal(); }));
    }
    guitest::ForcedTheme forced(row.theme);

    EXPECT_EQ(Appearance::shared().isDark(), row.dark);
    EXPECT_EQ(TP::isDark(), row.dark);
    EXPECT_EQ(Appearance::shared().reduceMotion(), row.reduceMotion);
    const QColor window = QApplication::palette().color(QPalette::Window);
    EXPECT_EQ(window, row.dark ? TP::background().dark : TP::background().light) << guitest::colourText(window);

    // A token-drawn view paints in the variant in effect.
    TPCapacityBar bar(0, 0, 0);
    // A total of 0 leaves only the track, so the middle pixel shows one token and nothing over it.
    bar.resize(100, TPCapacityBar::height);
    const QColor track = guitest::render(&bar).pixelColor(50, 3);
    EXPECT_TRUE(guitest::nearColour(track, row.dark ? TP::surfaceSunken().dark : TP::surfaceSunken().light))
        << guitest::colourText(track);
}

INSTANTIATE_TEST_SUITE_P(Rows, AppearanceRow, ::testing::ValuesIn(rows),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(Appearance, ALiveSettingChangedRepaintsAndTurnsMotionOff) {
    guitest::PrivateBus bus;
    if (!bus.failure().empty()) GTEST_SKIP() << bus.failure();
    // The start is light with motion on, so each wait below begins with its condition false and
    // can end only through the portal's change.
    ASSERT_EQ(bus.startPortal("2", "true"), "");
    std::optional<FollowedBus> followed;
    ASSERT_TRUE(settledAfter([&] { followed.emplace(bus.address()); }));
    guitest::ForcedTheme system(AppTheme::system);

    TPCapacityBar bar(0, 0, 0);
    bar.resize(100, TPCapacityBar::height);
    bar.show();
    EXPECT_TRUE(guitest::nearColour(guitest::render(&bar).pixelColor(50, 3), TP::surfaceSunken().light));

    // The prefix is the D-Bus type of the value: u for an unsigned integer, b for a boolean.
    ASSERT_EQ(bus.changePortalSetting("org.freedesktop.appearance", "color-scheme", "u:1"), "");
    ASSERT_TRUE(guitest::waitUntil([] { return Appearance::shared().isDark(); }));
    EXPECT_TRUE(guitest::nearColour(guitest::render(&bar).pixelColor(50, 3), TP::surfaceSunken().dark));

    ASSERT_EQ(bus.changePortalSetting("org.gnome.desktop.interface", "enable-animations", "b:false"), "");
    ASSERT_TRUE(guitest::waitUntil([] { return Appearance::shared().reduceMotion(); }));

    // Back to light, so that a change is shown to work in both directions.
    ASSERT_EQ(bus.changePortalSetting("org.freedesktop.appearance", "color-scheme", "u:2"), "");
    ASSERT_TRUE(guitest::waitUntil([] { return !Appearance::shared().isDark(); }));
    EXPECT_TRUE(guitest::nearColour(guitest::render(&bar).pixelColor(50, 3), TP::surfaceSunken().light));
    bar.hide();
}

}  // namespace
