// A stand-in for the XDG desktop portal's settings, on a bus given by its address:
//   tp_fake_portal <bus address> <color-scheme: a number, or "none"> <enable-animations: true, false or none>
// Read answers the value as a variant inside a variant, as the portal does, or NotFound for a
// key given as "none". Change(space, key, "u:<number>" or "b:<true|false>") stores a value and
// emits SettingChanged. Prints "ready" once it owns the portal's name.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMap>

#include <cstdio>

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettings = QStringLiteral("org.freedesktop.portal.Settings");

QVariant typed(const QString& text) {
    if (text.startsWith(QStringLiteral("u:"))) return QVariant::fromValue(text.mid(2).toUInt());
    if (text.startsWith(QStringLiteral("b:"))) return QVariant::fromValue(text.mid(2) == QStringLiteral("true"));
    return {};
}

class Portal : public QDBusVirtualObject {
public:
    explicit Portal(QDBusConnection bus) : bus_(bus) {}
    QMap<QString, QVariant> values;

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QList<QVariant> args = message.arguments();
        if (message.interface() == kSettings && message.member() == QStringLiteral("Read") && args.size() == 2) {
            const QString id = args[0].toString() + QLatin1Char('/') + args[1].toString();
            if (!values.contains(id)) {
                connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                                         QStringLiteral("Requested setting not found")));
                return true;
            }
            const QVariant inner = QVariant::fromValue(QDBusVariant(values[id]));
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(inner))));
            return true;
        }
        if (message.member() == QStringLiteral("Change") && args.size() == 3) {
            const QString id = args[0].toString() + QLatin1Char('/') + args[1].toString();
            values[id] = typed(args[2].toString());
            QDBusMessage signal = QDBusMessage::createSignal(kPath, kSettings, QStringLiteral("SettingChanged"));
            signal << args[0].toString() << args[1].toString() << QVariant::fromValue(QDBusVariant(values[id]));
            connection.send(signal);
            connection.send(message.createReply());
            return true;
        }
        return false;
    }

private:
    QDBusConnection bus_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 4) return 2;
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]), QStringLiteral("portal"));
    if (!bus.isConnected()) return 3;
    Portal portal(bus);
    const QString scheme = QString::fromLocal8Bit(argv[2]);
    const QString animations = QString::fromLocal8Bit(argv[3]);
    if (scheme != QStringLiteral("none")) portal.values[QStringLiteral("org.freedesktop.appearance/color-scheme")] = scheme.toUInt();
    if (animations != QStringLiteral("none")) {
        portal.values[QStringLiteral("org.gnome.desktop.interface/enable-animations")] = animations == QStringLiteral("true");
    }
    if (!bus.registerVirtualObject(kPath, &portal)) return 4;
    if (!bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) return 5;
    std::puts("ready");
    std::fflush(stdout);
    return app.exec();
}
