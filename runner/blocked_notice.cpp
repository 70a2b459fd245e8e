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

#include <thread>
#include <utility>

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

// What a later blocked-notice start hands to the notice on screen: its exe name and, when the
// running copy answered it, the source and name of that answer ("<exe>\t<source>\t<name>").
struct ForwardedNotice {
    std::string exe;
    std::optional<BlockedAnswer> answer;
};

// Below the instance socket's bound on one message.
constexpr size_t kMaxForwarded = 480;

std::string FormatForwardedNotice(const std::string& exeName, const std::optional<BlockedAnswer>& answer) {
    std::string out = exeName;
    if (answer) {
        // A name too long to go along is read again from the app's preferences there.
        const std::string more = FormatBlockedAnswer(answer->source, answer->name);
        if (out.size() + 1 + more.size() <= kMaxForwarded) out.append(1, '\t').append(more);
    }
    return out;
}

std::optional<ForwardedNotice> ParseForwardedNotice(std::string_view line) {
    const size_t tab = line.find('\t');
    ForwardedNotice out{std::string(line.substr(0, tab)), std::nullopt};
    if (out.exe.empty() || !IsValidExeIdentity(out.exe)) return std::nullopt;
    if (tab != std::string_view::npos) out.answer = ParseBlockedAnswer(line.substr(tab + 1));
    return out;
}

// Hands the program to the notice another start shows; false when it did not answer (it may still
// be setting up its socket for a moment, or have just ended).
bool HandToShownNotice(const std::string& exeName, const std::optional<BlockedAnswer>& answer,
                       std::chrono::milliseconds timeout) {
    const std::string message = FormatForwardedNotice(exeName, answer);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        if (auto line = TellRunningCopyBlocked(InstanceSocketPath(kBlockedNoticeName), message, timeout))
            return *line == "shown";
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

BlockedNotification::~BlockedNotification() {
    Withdraw();
}

bool BlockedNotification::Show(const QString& title, const QString& text) {
    if (QDBusConnection::sessionBus().isConnected()) {
        QVariantMap hints;
        hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("tavix"));
        hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(1));
        // A notification still shown is replaced in place.
        const uint replaces = id_ ? *id_ : 0u;
        QDBusReply<uint> reply = CallNotifications(
            QStringLiteral("Notify"),
            {NoticeSender(), replaces, NoticeIcon(), title, text, QStringList(), hints, -1});
        if (reply.isValid()) {
            // A service that made a new one instead: the older one goes.
            std::optional<std::uint32_t> older = std::exchange(id_, std::nullopt);
            Withdraw();
            if (older && *older != reply.value())
                CallNotifications(QStringLiteral("CloseNotification"), {static_cast<uint>(*older)});
            id_ = reply.value();
            return true;
        }
    }
    Withdraw();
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

    // One notice at a time: the one on screen names this program from now on. When nobody answers
    // there (that notice has just ended), this start shows its own.
    InstanceLock lock(InstanceLockPath(kBlockedNoticeName));
    for (int attempt = 0; lock.Acquire() == InstanceLock::State::HeldElsewhere; ++attempt)
        if (attempt == 1 || HandToShownNotice(exeName, answer, options.askRunningCopy)) return 0;

    BlockedNotification notification;
    bool notified = false;
    ShieldOverlay shield;
    std::unique_ptr<platform::WindowSystem> windows =
        QGuiApplication::platformName() == QLatin1String("xcb") ? platform::OpenX11WindowSystem() : nullptr;
    QTimer limit, linger;
    limit.setSingleShot(true);
    limit.setInterval(static_cast<int>(options.limit.count()));
    linger.setSingleShot(true);
    linger.setInterval(static_cast<int>(options.linger.count()));
    bool done = false, looping = false;
    auto finish = [&] {
        done = true;
        if (looping) QCoreApplication::quit();
    };
    auto present = [&](const BlockedNoticeContent& content) {
        shield.SetMode(QString::fromStdString(prefs::ReadDisciplineModePreference(prefs)), content.source);
        shield.SetProgramClosed(true);
        shield.Show(content.name);
        ActivateOwnWindow(windows.get(), shield);
        linger.stop();
        limit.start();
    };
    QObject::connect(&limit, &QTimer::timeout, &shield, [&] { shield.Hide(); });
    // Closed by the user or at the limit: the notification stays a little longer.
    const QMetaObject::Connection closed = QObject::connect(&shield, &ShieldOverlay::hidden, &shield, [&] {
        limit.stop();
        if (notified)
            linger.start();
        else
            finish();
    });
    QObject::connect(&linger, &QTimer::timeout, &shield, [&] {
        notification.Withdraw();
        finish();
    });

    // Later starts hand their programs to this notice while it runs.
    InstanceServer later(InstanceSocketPath(kBlockedNoticeName));
    later.SetBlockedHandler([&](const std::string& line) -> std::string {
        std::optional<ForwardedNotice> forwarded = ParseForwardedNotice(line);
        if (!forwarded || done) return {};
        const BlockedNoticeContent content = ComposeBlockedNotice(forwarded->exe, forwarded->answer, prefs);
        present(content);
        // After the answer has gone: the notification service may be slow to answer.
        QTimer::singleShot(0, &shield, [&, content] {
            if (!done) notified = notification.Show(content.title, content.text) || notified;
        });
        return "shown";
    });
    later.Listen();

    const BlockedNoticeContent content = ComposeBlockedNotice(exeName, answer, prefs);
    notified = notification.Show(content.title, content.text);
    present(content);
    if (!done) {
        looping = true;
        QApplication::exec();
        looping = false;
    }
    QObject::disconnect(closed);
    shield.Hide();
    notification.Withdraw();
    return 0;
}

}  // namespace tavix::runner
