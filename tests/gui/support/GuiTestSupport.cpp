/*
 * Helpers for window tests: finding controls, running the event loop until something holds, taking
 * pictures, comparing colours, forcing a theme and talking to a private D-Bus. The waiting helpers
 * underlie the rest, since render settles before it grabs and desktopAnswered polls through
 * waitUntil. A PrivateBus starts its daemon on construction, and the address read then is what
 * startPortal and changePortalSetting connect to, so a portal must be started before its settings
 * are changed. Failures to start come back as text instead of exceptions.
 */
#include "tests/gui/support/GuiTestSupport.h"

#include "Tallyport/localisation/L.h"
#include "Tallyport/localisation/ThemeManager.h"
#include "Tallyport/ui/DesktopOpen.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QPainter>
#include <QTimer>

#include <cstdio>
#include <filesystem>

namespace guitest {

QWidget* named(const QWidget* root, const char* name) { return named<QWidget>(root, name); }

// The search goes by the translated text, so it depends on the language in use at the call. A
// label with the right text but no buddy is passed over, and finding none fails the test as well
// as returning null.
QWidget* labelledBy(const QWidget* root, std::string_view key) {
    const QString wanted = QString::fromStdString(tallyport::L::t(key));
    for (QLabel* label : root->findChildren<QLabel*>()) {
        if (label->text() == wanted && label->buddy()) return label->buddy();
    }
    ADD_FAILURE() << "no control labelled " << key;
    return nullptr;
}

// Pending layout and paint events run first, or the picture could show an earlier state. The fixed
// format gives callers the same pixel layout whatever the grab produced.
QImage render(QWidget* widget) {
    settle();
    return widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

std::string saveScreenshot(QWidget* widget, const std::string& area, const std::string& name) {
    const std::filesystem::path folder = std::filesystem::path(TP_ARTIFACTS_DIR) / area;
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / (name + ".png");
    // A failed save marks the test as failed but does not stop it, and the path is still returned.
    EXPECT_TRUE(render(widget).save(QString::fromStdString(file.string()))) << file;
    return file.string();
}

// Blends top onto base by the alpha of top and returns an opaque colour; the alpha of base is
// ignored. Black at alpha 0.5 over white gives 0 * 0.5 + 1 * 0.5 = 0.5 in each channel.
QColor over(const QColor& top, const QColor& base) {
    const double a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + base.redF() * (1 - a)), float(top.greenF() * a + base.greenF() * (1 - a)),
                            float(top.blueF() * a + base.blueF() * (1 - a)));
}

// Each channel is compared separately and the limit is inclusive: with a tolerance of 2, 100
// matches 102 but not 103. Alpha is not compared.
bool nearColour(const QColor& a, const QColor& b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

std::string colourText(const QColor& colour) { return colour.name(QColor::HexArgb).toStdString(); }

// Settles even after a timeout, so events queued by the last answer are handled before the caller
// looks.
bool desktopAnswered(std::chrono::milliseconds deadline) {
    const bool answered = waitUntil([] { return tallyport::ui::desktopRequestsOutstanding() == 0; }, deadline);
    settle();
    return answered;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    QElapsedTimer clock;
    clock.start();
    // QCoreApplication::processEvents drops WaitForMoreEvents, so looping on it spins a processor
    // that the workers being waited for need (two of them in CI). A loop of our own blocks until
    // an event arrives; the timer bounds each block, for conditions a worker sets without posting.
    QEventLoop loop;
    // Wakes the loop about every 2 ms, so the condition and the deadline are checked again even
    // when no other event comes.
    QTimer tick;
    tick.start(2);
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // deadline of zero.
    while (!done()) {
        if (clock.elapsed() > deadline.count()) return false;
        loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void settle() {
    // Handling one event can queue another, hence several passes. This does not wait for work
    // still running on other threads.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

ForcedTheme::ForcedTheme(tallyport::AppTheme theme) { tallyport::ThemeManager::shared().set(theme); }
// Goes back to the system theme, not to the one set before, so nested guards do not restore each
// other.
ForcedTheme::~ForcedTheme() { tallyport::ThemeManager::shared().set(tallyport::AppTheme::system); }

namespace {

// Asks politely first and kills after ten seconds without an exit. Afterwards the pointer is
// empty, so a second call does nothing.
void stop(std::unique_ptr<QProcess>& process) {
    if (!process) return;
    process->terminate();
    if (!process->waitForFinished(10000)) {
        process->kill();
        process->waitForFinished(10000);
    }
    process.reset();
}

}  // namespace

PrivateBus::PrivateBus() {
    daemon_ = std::make_unique<QProcess>();
    daemon_->setProcessChannelMode(QProcess::SeparateChannels);
    // Without forking, the daemon stays the very process held here, so stop can end it. The
    // address goes to descriptor 1, the standard output read below.
    daemon_->start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!daemon_->waitForStarted(10000)) {
        failure_ = "dbus-daemon cannot start: " + daemon_->errorString().toStdString();
        daemon_.reset();
        return;
    }
    // Output may arrive in pieces, so this waits for a complete line; a partial address would be
    // useless.
    while (!daemon_->canReadLine()) {
        if (!daemon_->waitForReadyRead(10000)) {
            failure_ = "dbus-daemon printed no address: " + QString::fromLocal8Bit(daemon_->readAllStandardError()).toStdString();
            stop(daemon_);
            return;
        }
    }
    address_ = QString::fromLocal8Bit(daemon_->readLine()).trimmed();
}

PrivateBus::~PrivateBus() {
    // The portal is a client of the bus, so it goes before the daemon.
    stop(portal_);
    stop(daemon_);
}

// Returns an empty string on success and otherwise the reason. Waiting for the "ready" line
// matters because the portal prints it after taking its name, so calls made later find it.
std::string PrivateBus::startPortal(const std::string& colorScheme, const std::string& animations) {
    portal_ = std::make_unique<QProcess>();
    portal_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    portal_->start(QStringLiteral(TP_FAKE_PORTAL),
                   {address_, QString::fromStdString(colorScheme), QString::fromStdString(animations)});
    if (!portal_->waitForStarted(10000)) return "the fake portal did not start";
    while (!portal_->canReadLine()) {
        if (!portal_->waitForReadyRead(20000)) return "the fake portal never said it was ready";
    }
    const QString line = QString::fromLocal8Bit(portal_->readLine()).trimmed();
    return line == QStringLiteral("ready") ? std::string() : "the fake portal said " + line.toStdString();
}

std::string PrivateBus::changePortalSetting(const std::string& space, const std::string& key, const std::string& value) {
    const QString name = QStringLiteral("tp-test-control");
    std::string failure;
    {
        // The connection object lives in an inner block so that it is gone before
        // disconnectFromBus closes the named connection.
        QDBusConnection bus = QDBusConnection::connectToBus(address_, name);
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
            QStringLiteral("org.tallyport.FakePortal"), QStringLiteral("Change"));
        call << QString::fromStdString(space) << QString::fromStdString(key) << QString::fromStdString(value);
        // Blocks until the answer. The portal sends SettingChanged before its reply, so the signal
        // is already sent on return, though its receiver may still have to process it.
        const QDBusMessage reply = bus.call(call);
        if (reply.type() != QDBusMessage::ReplyMessage) failure = reply.errorMessage().toStdString();
    }
    QDBusConnection::disconnectFromBus(name);
    return failure;
}

}  // namespace guitest
