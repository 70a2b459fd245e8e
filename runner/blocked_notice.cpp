#include "runner/blocked_notice.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QFile>
#include <QIcon>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVariantMap>

#include "common/preferences_file.h"
#include "common/text.h"
#include "platform/paths.h"
#include "platform/window_system.h"
#include "runner/shield_overlay.h"
#include "runner/single_instance.h"
#include "runner/window_system_desktop.h"

namespace tavix::runner {

namespace {

constexpr int kBusTimeoutMillis = 2000;

QString AppIconPath() {
    QString icon = QString::fromStdString(
        (paths::executableDir() / "data" / "assets" / "images" / "app_icon.png").string());
    return QFile::exists(icon) ? icon : QString();
}

QDBusMessage CallNotifications(const QString& method, const QVariantList& args) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), method);
    call.setArguments(args);
    return QDBusConnection::sessionBus().call(call, QDBus::Block, kBusTimeoutMillis);
}

// Runs the event loop until `done` is called or the time has passed.
void RunFor(std::chrono::milliseconds limit, QObject* source = nullptr, const char* signal = nullptr) {
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, qApp, &QCoreApplication::quit);
    QMetaObject::Connection c;
    if (source && signal) c = QObject::connect(source, signal, qApp, SLOT(quit()));
    timer.start(static_cast<int>(limit.count()));
    QApplication::exec();
    QObject::disconnect(c);
}

}  // namespace

std::string BlockedAppDisplayName(std::string_view exeName) {
    std::string name(exeName);
    if (name.size() > 4 && text::toLowerAscii(name.substr(name.size() - 4)) == ".exe")
        name.resize(name.size() - 4);
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

BlockedNotification::~BlockedNotification() {
    Withdraw();
}

bool BlockedNotification::Show(const QString& title, const QString& text) {
    Withdraw();
    if (QDBusConnection::sessionBus().isConnected()) {
        QVariantMap hints;
        hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("tavix"));
        hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(1));
        QDBusReply<uint> reply = CallNotifications(
            QStringLiteral("Notify"), {QStringLiteral("TAVIX"), 0u, AppIconPath(), title, text, QStringList(),
                                       hints, -1});
        if (reply.isValid()) {
            id_ = reply.value();
            return true;
        }
    }
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        QString iconPath = AppIconPath();
        tray_ = new QSystemTrayIcon(iconPath.isEmpty() ? QIcon() : QIcon(iconPath));
        tray_->setToolTip(QStringLiteral("TAVIX"));
        tray_->show();
        tray_->showMessage(title, text, QSystemTrayIcon::Information, static_cast<int>(kBlockedNoticeLimit.count()));
        return true;
    }
    return false;
}

void BlockedNotification::Withdraw() {
    if (id_) {
        CallNotifications(QStringLiteral("CloseNotification"), {static_cast<uint>(*id_)});
        id_.reset();
    }
    if (tray_) {
        tray_->hide();
        delete tray_;
        tray_ = nullptr;
    }
}

int RunBlockedNotice(const std::string& exeName, BlockedNoticeOptions options) {
    InstanceLock lock(InstanceLockPath(kBlockedNoticeName));
    if (lock.Acquire() == InstanceLock::State::HeldElsewhere) return 0;
    const QString name = QString::fromUtf8(BlockedAppDisplayName(exeName).c_str());

    BlockedNotification notification;
    bool notified = notification.Show(name + QStringLiteral(" is blocked"), QString::fromLatin1(kBlockedNoticeText));

    {
        const std::filesystem::path prefs = prefs::preferencesFile(paths::appDataDir());
        ShieldOverlay shield;
        shield.SetMode(QString::fromStdString(prefs::ReadDisciplineModePreference(prefs)), QStringLiteral("guard"));
        shield.Show(name);
        std::unique_ptr<platform::WindowSystem> windows =
            QGuiApplication::platformName() == QLatin1String("xcb") ? platform::OpenX11WindowSystem() : nullptr;
        ActivateOwnWindow(windows.get(), shield);
        if (shield.Shown()) RunFor(options.limit, &shield, SIGNAL(hidden()));
        shield.Hide();
    }

    if (notified) {
        RunFor(options.linger);
        notification.Withdraw();
    }
    return 0;
}

}  // namespace tavix::runner
