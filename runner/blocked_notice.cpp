#include "runner/blocked_notice.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QFile>
#include <QIcon>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVariantMap>

#include "common/app_identity.h"
#include "common/preferences_file.h"
#include "common/text.h"
#include "platform/paths.h"
#include "platform/window_system.h"
#include "runner/foreground_enforcer.h"
#include "runner/shield_overlay.h"
#include "runner/single_instance.h"
#include "runner/window_system_desktop.h"

namespace tavix::runner {

namespace {

constexpr int kBusTimeoutMillis = 2000;

QString NoticeIcon() {
    return QString::fromStdString(paths::noticeIcon());
}

QString NoticeSender() {
    return QString::fromLatin1(kNoticeSenderName.data(), static_cast<qsizetype>(kNoticeSenderName.size()));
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

BlockedNotification::~BlockedNotification() {
    Withdraw();
}

bool BlockedNotification::Show(const QString& title, const QString& text) {
    Withdraw();
    if (QDBusConnection::sessionBus().isConnected()) {
        QVariantMap hints;
        hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("tavix"));
        hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(1));
        QDBusReply<uint> reply =
            CallNotifications(QStringLiteral("Notify"),
                              {NoticeSender(), 0u, NoticeIcon(), title, text, QStringList(), hints, -1});
        if (reply.isValid()) {
            id_ = reply.value();
            return true;
        }
    }
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        const QString icon = NoticeIcon();
        tray_ = new QSystemTrayIcon(QFile::exists(icon) ? QIcon(icon) : QIcon::fromTheme(icon));
        tray_->setToolTip(NoticeSender());
        tray_->show();
        tray_->showMessage(title, text, QSystemTrayIcon::Information,
                           static_cast<int>(kBlockedNoticeLimit.count()));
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

QString BlockedNoticeText(const QString& source) {
    if (source == QLatin1String("rule")) return QString::fromLatin1(kBlockedNoticeText);
    if (source == QLatin1String("focus"))
        return QStringLiteral(
            "Your focus session blocks this app. It will be available again when the session ends.");
    if (source == QLatin1String("managed"))
        return QStringLiteral(
            "Your organization's managed session blocks this app. It will be available again "
            "when the managed session ends.");
    return QStringLiteral("TAVIX blocks this app right now. It will be available again when its block ends.");
}

std::string FormatBlockedAnswer(std::string_view source, std::string_view name, bool shown) {
    std::string out(source);
    out.push_back('\t');
    for (char c : name) out.push_back(c == '\t' || c == '\n' || c == '\r' ? ' ' : c);
    if (shown) out += "\tshown";
    return out;
}

std::string AnswerGuardKill(ForegroundEnforcer* enforcer, const std::string& exeName) {
    if (!enforcer) return {};
    // A program the app said nothing about is named as the app remembers it.
    std::string remembered;
    const std::string key = ExeBaseNameLower(exeName);
    auto detail = enforcer->BlockDetails().find(key);
    if (detail == enforcer->BlockDetails().end() || detail->second.name.empty())
        remembered = ReadRememberedAppName(prefs::preferencesFile(paths::appDataDir()), key);
    GuardKill kill = enforcer->RecordGuardKill(exeName, remembered);
    if (kill.source.empty()) return {};
    return FormatBlockedAnswer(kill.source, kill.name, enforcer->ShowGuardNotice(kill));
}

std::optional<BlockedAnswer> ParseBlockedAnswer(std::string_view line) {
    auto tab = line.find('\t');
    if (tab == std::string_view::npos || tab == 0) return std::nullopt;
    BlockedAnswer out{std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))};
    // The name holds no tab: a third field says whether the running copy shows the notice.
    if (auto more = out.name.find('\t'); more != std::string::npos) {
        out.shown = std::string_view(out.name).substr(more + 1) == "shown";
        out.name.resize(more);
    }
    if (!text::isValidUtf8(out.name)) out.name.clear();
    return out;
}

BlockedNoticeContent ComposeBlockedNotice(const std::string& exeName,
                                          const std::optional<BlockedAnswer>& answer,
                                          const std::filesystem::path& preferencesFile) {
    std::string display =
        answer && !answer->name.empty() ? answer->name : ReadRememberedAppName(preferencesFile, exeName);
    if (display.empty()) display = ProgramDisplayName(exeName);
    BlockedNoticeContent out;
    out.name = QString::fromStdString(display);
    // Without the running copy nothing tells what blocks the program: the guard's neutral wording.
    out.source = answer ? QString::fromStdString(answer->source) : QString();
    if (out.source != QLatin1String("rule") && out.source != QLatin1String("focus") &&
        out.source != QLatin1String("managed"))
        out.source = QStringLiteral("guard");
    out.title = out.name + QStringLiteral(" is blocked");
    out.text = BlockedNoticeText(out.source);
    return out;
}

std::string ReadRememberedAppName(const std::filesystem::path& preferencesFile, std::string_view exeName) {
    QFile file(QString::fromStdString(preferencesFile.string()));
    constexpr qint64 kCap = 4 << 20;
    if (!file.open(QIODevice::ReadOnly) || file.size() > kCap) return {};
    const QJsonDocument doc = QJsonDocument::fromJson(file.read(kCap));
    const QJsonValue stored =
        doc.object().value(QString::fromStdString(prefs::storedKeyName("app_names_v1")));
    if (!stored.isString()) return {};
    const QJsonDocument names = QJsonDocument::fromJson(stored.toString().toUtf8());
    const QString name = names.object()
                             .value(QString::fromUtf8(exeName.data(), static_cast<qsizetype>(exeName.size())))
                             .toString();
    return name.trimmed().toStdString();
}

int RunBlockedNotice(const std::string& exeName, BlockedNoticeOptions options) {
    const std::filesystem::path prefs = prefs::preferencesFile(paths::appDataDir());
    // The running copy records the violation, also when another notice is on screen.
    std::optional<BlockedAnswer> answer;
    if (auto line =
            TellRunningCopyBlocked(InstanceSocketPath(kInstanceName), exeName, options.askRunningCopy))
        answer = ParseBlockedAnswer(*line);

    // The running copy shows the notice in its own window.
    if (answer && answer->shown) return 0;

    InstanceLock lock(InstanceLockPath(kBlockedNoticeName));
    if (lock.Acquire() == InstanceLock::State::HeldElsewhere) return 0;
    const BlockedNoticeContent content = ComposeBlockedNotice(exeName, answer, prefs);

    BlockedNotification notification;
    bool notified = notification.Show(content.title, content.text);

    {
        ShieldOverlay shield;
        shield.SetMode(QString::fromStdString(prefs::ReadDisciplineModePreference(prefs)), content.source);
        shield.SetProgramClosed(true);
        shield.Show(content.name);
        std::unique_ptr<platform::WindowSystem> windows =
            QGuiApplication::platformName() == QLatin1String("xcb") ? platform::OpenX11WindowSystem()
                                                                    : nullptr;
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
