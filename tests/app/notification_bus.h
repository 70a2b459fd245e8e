#pragma once
// A private session bus (a dbus-daemon of its own) and a stand-in notification server on it that
// writes down what it is asked, for tests of the desktop notifications.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

namespace tavix::testsupport {

// org.freedesktop.Notifications at /org/freedesktop/Notifications: Notify answers 100 + the number of
// notices so far (or the id it replaces); CloseNotification and GetCapabilities as the desktop
// notification protocol has them.
class RecordingNotificationServer final : public QDBusVirtualObject {
  public:
    struct Note {
        QString app;
        uint replaces = 0;
        QString icon;
        QString summary, body;
        QStringList actions;
        QVariantMap hints;
        uint id = 0;
    };
    std::vector<Note> notes;
    std::vector<uint> closed;
    QStringList capabilities{QStringLiteral("body"), QStringLiteral("actions"), QStringLiteral("body-markup")};

    // Serves on the connection under the well-known name.
    bool serveOn(QDBusConnection& bus) {
        return bus.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), this) &&
               bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }
    // A click on the notice the server gave this id ("default" action).
    static bool click(QDBusConnection& bus, uint id) {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                         QStringLiteral("org.freedesktop.Notifications"),
                                                         QStringLiteral("ActionInvoked"));
        signal << id << QStringLiteral("default");
        return bus.send(signal);
    }
    std::vector<QString> summaries() const {
        std::vector<QString> out;
        for (const Note& n : notes) out.push_back(n.summary);
        return out;
    }

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& m, const QDBusConnection& connection) override {
        if (m.interface() != QLatin1String("org.freedesktop.Notifications")) return false;
        const QList<QVariant> a = m.arguments();
        QDBusMessage reply;
        if (m.member() == QLatin1String("GetCapabilities")) {
            reply = m.createReply(QVariant(capabilities));
        } else if (m.member() == QLatin1String("Notify") && a.size() == 8) {
            Note n;
            n.app = a[0].toString();
            n.replaces = a[1].toUInt();
            n.icon = a[2].toString();
            n.summary = a[3].toString();
            n.body = a[4].toString();
            n.actions = a[5].toStringList();
            n.hints = qdbus_cast<QVariantMap>(a[6]);
            n.id = n.replaces != 0 ? n.replaces : static_cast<uint>(notes.size()) + 101;
            notes.push_back(n);
            reply = m.createReply(QVariant::fromValue(n.id));
        } else if (m.member() == QLatin1String("CloseNotification") && a.size() == 1) {
            closed.push_back(a[0].toUInt());
            reply = m.createReply();
        } else {
            reply = m.createErrorReply(QDBusError::UnknownMethod, m.member());
        }
        return connection.send(reply);
    }
};

// A session-type dbus-daemon on a socket in the folder; ok() is false when it could not start. Its
// configuration names no service folders, so no installed service (a notification server, say) is
// ever started on it: only what a test serves itself is there.
class PrivateBus {
  public:
    explicit PrivateBus(const std::filesystem::path& dir) {
        const std::filesystem::path config = dir / "bus.conf";
        {
            std::ofstream out(config);
            out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig>\n"
                   "  <type>session</type>\n"
                   "  <listen>unix:path="
                << (dir / "bus").string()
                << "</listen>\n"
                   "  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n"
                   "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                   "    <allow eavesdrop=\"true\"/>\n"
                   "    <allow own=\"*\"/>\n"
                   "  </policy>\n"
                   "</busconfig>\n";
            if (!out) return;
        }
        process_.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--config-file=") + QString::fromStdString(config.string()),
                        QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (!process_.waitForStarted(10'000)) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!process_.canReadLine() && std::chrono::steady_clock::now() < deadline)
            process_.waitForReadyRead(100);
        if (!process_.canReadLine()) return;
        address_ = QString::fromUtf8(process_.readLine()).trimmed();
    }
    ~PrivateBus() {
        for (const QString& name : names_) QDBusConnection::disconnectFromBus(name);
        process_.kill();
        process_.waitForFinished(10'000);
    }
    bool ok() const { return !address_.isEmpty(); }
    QDBusConnection connect(const QString& name) {
        names_ << name;
        return QDBusConnection::connectToBus(address_, name);
    }

  private:
    QProcess process_;
    QString address_;
    QStringList names_;
};

}  // namespace tavix::testsupport
