/*
 * Decides between dark and light from the chosen theme, the portal's answers and the platform's
 * first palette, then pushes the result to the tokens, the application palette and the widgets.
 * Inputs are only stored in fields; refresh recomputes from them and is the one place that applies
 * the outcome. Following a portal subscribes to its change signal and sends two asynchronous
 * reads. Each new follow or stop raises a generation number, by which late replies are recognised
 * and dropped.
 */
#include "Tallyport/ui/Appearance.h"

#include "Tallyport/ui/Components.h"
#include "Tallyport/ui/DesignSystem.h"

#include <QApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMetaType>
#include <QPalette>
#include <QWidget>

namespace tallyport::ui {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearanceSpace = QStringLiteral("org.freedesktop.appearance");
const QString kColorSchemeKey = QStringLiteral("color-scheme");
const QString kInterfaceSpace = QStringLiteral("org.gnome.desktop.interface");
const QString kAnimationsKey = QStringLiteral("enable-animations");

// Read answers a variant that holds the value's variant; a signal's value is one variant deep.
QVariant unwrapped(QVariant value) {
    while (value.metaType() == QMetaType::fromType<QDBusVariant>()) value = qvariant_cast<QDBusVariant>(value).variant();
    return value;
}

}  // namespace

Appearance& Appearance::shared() {
    // Lives with the application (a child of it), so it is gone before QApplication's own end.
    static Appearance* const instance = new Appearance;
    return *instance;
}

Appearance::Appearance() : QObject(QCoreApplication::instance()) {
    // Lightness runs from 0 to 255, so a window colour such as #202020, at 32, counts as dark.
    platformDark_ = QApplication::palette().color(QPalette::Window).lightness() < 128;
}

bool Appearance::isDark() const {
    switch (theme_) {
    case AppTheme::light: return false;
    case AppTheme::dark: return true;
    case AppTheme::system: break;
    }
    // Reached for the system theme alone. No answer, 0 or a number other than 1 and 2 falls
    // through to the platform's palette.
    if (colorScheme_ == 1u) return true;
    if (colorScheme_ == 2u) return false;
    return platformDark_;
}

void Appearance::apply(AppTheme theme) {
    theme_ = theme;
    refresh();
}

void Appearance::refresh() {
    const bool dark = isDark();
    // The first pass has to count as a flip: appliedDark_ starts false, so a light start would
    // otherwise match it and never set our palette.
    const bool flip = !applied_ || dark != appliedDark_;
    applied_ = true;
    appliedDark_ = dark;
    if (flip) {
        // The flag goes first because setPalette sends change events, and a handler that reads
        // tokens then should get the new colours.
        TP::setDark(dark);
        QApplication::setPalette(TP::palette(dark));
        // After the application's palette: a widget's own roles are kept through its change.
        reapplyTokenColors();
    }
    // Drawn views read the flag when they paint, and a palette change does not reach every one.
    for (QWidget* widget : QApplication::allWidgets()) widget->update();
    // Sent without a flip too, since reduced motion can change while the colours stay.
    Q_EMIT changed();
}

void Appearance::followSessionPortal() { followPortal(QDBusConnection::sessionBus()); }

void Appearance::stopFollowingPortal() {
    forgetPortal();
    refresh();
}

// Resets the portal state without refreshing; the callers do that once they have set up what
// follows.
void Appearance::forgetPortal() {
    if (bus_ && bus_->isConnected()) {
        // The arguments must match those of the connect in followPortal, or the subscription would
        // stay in place.
        bus_->disconnect(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"), this,
                         SLOT(settingChanged(QDBusMessage)));
    }
    bus_.reset();
    // A dropped reply returns before the countdown in read, so it cannot use up one of the next
    // follow's two pending reads.
    ++generation_;
    pendingReads_ = 0;
    colorScheme_.reset();
    reduceMotion_ = false;
}

void Appearance::followPortal(const QDBusConnection& bus) {
    forgetPortal();
    if (!bus.isConnected()) {
        refresh();
        // Emitted before this function returns, so a listener has to be connected before the call.
        Q_EMIT portalSettled();
        return;
    }
    bus_ = bus;
    // Subscribed before the reads are sent, so that a change made between the two is not missed.
    bus_->connect(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"), this,
                  SLOT(settingChanged(QDBusMessage)));
    // Must equal the number of reads below: portalSettled is sent when the count reaches zero.
    pendingReads_ = 2;
    read(kAppearanceSpace, kColorSchemeKey);
    read(kInterfaceSpace, kAnimationsKey);
}

void Appearance::read(const QString& space, const QString& key) {
    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface,
                                                       QStringLiteral("Read"));
    call << space << key;
    auto* watcher = new QDBusPendingCallWatcher(bus_->asyncCall(call), this);
    const unsigned generation = generation_;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, generation, space, key] {
        // Comes before the generation test so that the watchers of dropped replies are freed too;
        // the deletion waits for the event loop, so the reply can still be read below.
        watcher->deleteLater();
        if (generation != generation_) return;
        const QDBusMessage reply = watcher->reply();
        std::optional<QVariant> value;
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            value = unwrapped(reply.arguments().first());
        }
        // An error passes no value but still counts as an answer, so a setting the desktop lacks
        // does not hold up portalSettled.
        answered(space, key, value);
        // One refresh after both answers spares repainting every widget twice.
        if (--pendingReads_ == 0) {
            refresh();
            Q_EMIT portalSettled();
        }
    });
}

// Stores one setting. A missing value or one of an unexpected type puts the field back to its
// default: no colour scheme, or motion not reduced.
void Appearance::answered(const QString& space, const QString& key, std::optional<QVariant> value) {
    if (space == kAppearanceSpace && key == kColorSchemeKey) {
        colorScheme_.reset();
        const bool number = value && (value->metaType() == QMetaType::fromType<uint>() ||
                                      value->metaType() == QMetaType::fromType<int>());
        if (number) colorScheme_ = value->toUInt();
    } else if (space == kInterfaceSpace && key == kAnimationsKey) {
        // The sense is inverted: animations reported as false turn reduced motion on.
        reduceMotion_ = value && value->metaType() == QMetaType::fromType<bool>() && !value->toBool();
    }
}

void Appearance::settingChanged(const QDBusMessage& message) {
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() != 3) return;
    const QString space = arguments[0].toString();
    const QString key = arguments[1].toString();
    const bool colorScheme = space == kAppearanceSpace && key == kColorSchemeKey;
    const bool animations = space == kInterfaceSpace && key == kAnimationsKey;
    // Other settings arrive through the same signal; leaving here avoids a repaint of every widget
    // for them.
    if (!colorScheme && !animations) return;
    answered(space, key, unwrapped(arguments[2]));
    refresh();
}

}  // namespace tallyport::ui
