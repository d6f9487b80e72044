#pragma once

#include "Tallyport/localisation/AppTheme.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <optional>

namespace tallyport::ui {

// The light or dark appearance in effect, for the whole process: the chosen theme (the theme
// manager's apply hook lands here), and for the system theme the desktop's preference, asked of
// the XDG desktop portal over D-Bus without waiting and followed as it changes. With no bus, no
// portal or no preference, the palette the platform started with decides. Applying sets the dark
// flag that tokens read when drawn and the application palette, and repaints every widget.
// GUI thread only.
class Appearance : public QObject {
    Q_OBJECT

public:
    // The one appearance of the process, made on first use once the QApplication exists (before
    // any palette of ours is set, so that it sees the platform's own).
    static Appearance& shared();

    // The theme manager's apply hook.
    void apply(AppTheme theme);
    bool isDark() const;
    // The desktop asks for less motion (its animations are switched off).
    bool reduceMotion() const { return reduceMotion_; }
    // The portal's colour scheme: 1 dark, 2 light, 0 no preference; none until it answered.
    std::optional<unsigned> portalColorScheme() const { return colorScheme_; }

    // Asks the portal on `bus` (again, forgetting what another bus said) and follows its changes.
    // A bus that is not connected leaves the platform to decide; portalSettled follows at once.
    void followPortal(const QDBusConnection& bus);
    // The session bus's portal, when there is a session bus.
    void followSessionPortal();
    // Forgets the portal's answers and follows none; the platform decides again.
    void stopFollowingPortal();

Q_SIGNALS:
    // After the flag, the palette or the reduced motion changed.
    void changed();
    // Both questions to the portal have answered or failed.
    void portalSettled();

private Q_SLOTS:
    // The portal's SettingChanged(space, key, value). Taken as the whole message: a slot typed
    // with QDBusVariant does not connect before QtDBus has registered that type.
    void settingChanged(const QDBusMessage& message);

private:
    Appearance();
    void forgetPortal();
    void read(const QString& space, const QString& key);
    void answered(const QString& space, const QString& key, std::optional<QVariant> value);
    void refresh();

    AppTheme theme_ = AppTheme::system;
    bool platformDark_ = false;
    bool applied_ = false;
    bool appliedDark_ = false;
    bool reduceMotion_ = false;
    std::optional<unsigned> colorScheme_;
    std::optional<QDBusConnection> bus_;
    unsigned generation_ = 0;  // replies to an earlier follow are dropped
    int pendingReads_ = 0;
};

}  // namespace tallyport::ui
