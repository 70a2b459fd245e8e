#include "app/services/notifications/freedesktop_notifications.h"

#include <qcoro/qcorodbus.h>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QPointer>
#include <QVariantMap>

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

#include "app/services/notifications/notification_service.h"
#include "common/app_identity.h"
#include "common/clock.h"
#include "common/log.h"
#include "engine/async.h"
#include "platform/paths.h"

namespace tavix {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
constexpr int kCallTimeoutMillis = 5000;
constexpr std::int64_t kLongestWaitMillis = 60'000;

QDBusMessage methodCall(const QString& method, const QVariantList& args = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    call.setArguments(args);
    return call;
}

// Body text for a server that reads markup: the notice's text is plain, so its markup characters
// are escaped.
QString bodyFor(const std::string& body, bool markup) {
    const QString text = QString::fromStdString(body);
    return markup ? text.toHtmlEscaped() : text;
}

std::unique_ptr<FreedesktopNotifications>& installed() {
    static std::unique_ptr<FreedesktopNotifications> plugin;  // UI thread only
    return plugin;
}

std::runtime_error busError(const QDBusMessage& reply) {
    return std::runtime_error(
        (reply.errorName() + QStringLiteral(": ") + reply.errorMessage()).toStdString());
}

}  // namespace

FreedesktopNotifications::FreedesktopNotifications(QDBusConnection bus) : bus_(std::move(bus)) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &FreedesktopNotifications::showDue);
    bus_.connect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(onActionInvoked(uint, QString)));
}

FreedesktopNotifications::~FreedesktopNotifications() {
    timer_.stop();
    bus_.disconnect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                    SLOT(onActionInvoked(uint, QString)));
}

QCoro::Task<> FreedesktopNotifications::initialize(TapHandler onTap) {
    if (!bus_.isConnected()) throw std::runtime_error("no session bus");
    QPointer<FreedesktopNotifications> alive(this);
    const QDBusMessage call = methodCall(QStringLiteral("GetCapabilities"));
    QDBusPendingCall pending = bus_.asyncCall(call, kCallTimeoutMillis);
    const QDBusMessage reply = co_await pending;
    if (!alive) co_return;
    if (reply.type() != QDBusMessage::ReplyMessage) throw busError(reply);
    const QStringList caps = reply.arguments().value(0).toStringList();
    markup_ = caps.contains(QStringLiteral("body-markup"));
    onTap_ = std::move(onTap);
}

QCoro::Task<bool> FreedesktopNotifications::requestPermission() {
    co_return true;
}

QCoro::Task<> FreedesktopNotifications::show(LocalNotice notice) {
    co_await showNow(std::move(notice));
}

QCoro::Task<> FreedesktopNotifications::showNow(LocalNotice notice) {
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("tavix"));
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(notice.highPriority ? 2 : 1));
    if (notice.kind == NoticeKind::alert)
        hints.insert(QStringLiteral("category"), QStringLiteral("x-tavix.alert"));
    const auto previous = shown_.find(notice.id);
    const uint replaces = previous == shown_.end() ? 0u : previous->second;
    QStringList actions;
    if (!notice.payload.empty()) actions << QStringLiteral("default") << QStringLiteral("Open");
    const QDBusMessage call = methodCall(
        QStringLiteral("Notify"),
        {QString::fromLatin1(kNoticeSenderName.data(), static_cast<qsizetype>(kNoticeSenderName.size())),
         replaces, QString::fromStdString(paths::noticeIcon()), QString::fromStdString(notice.title),
         bodyFor(notice.body, markup_), actions, hints, -1});
    QPointer<FreedesktopNotifications> alive(this);
    ++pendingShows_;
    QDBusPendingCall pending = bus_.asyncCall(call, kCallTimeoutMillis);
    const QDBusMessage reply = co_await pending;
    if (!alive) co_return;
    --pendingShows_;
    if (reply.type() != QDBusMessage::ReplyMessage) throw busError(reply);
    const uint serverId = reply.arguments().value(0).toUInt();
    if (replaces != 0 && replaces != serverId) payloadOf_.erase(replaces);
    shown_[notice.id] = serverId;
    payloadOf_[serverId] = notice.payload;
}

QCoro::Task<> FreedesktopNotifications::zonedSchedule(LocalNotice notice, std::int64_t atMicros, bool exact) {
    const int id = notice.id;
    waiting_[id] = Scheduled{id, atMicros, exact, std::move(notice)};
    rearm();
    co_return;
}

QCoro::Task<> FreedesktopNotifications::cancel(int id) {
    const bool wasWaiting = waiting_.erase(id) > 0;
    if (wasWaiting) rearm();
    const auto it = shown_.find(id);
    if (it == shown_.end()) co_return;
    const uint serverId = it->second;
    shown_.erase(it);
    payloadOf_.erase(serverId);
    QPointer<FreedesktopNotifications> alive(this);
    QVariantList args;
    args << serverId;
    const QDBusMessage call = methodCall(QStringLiteral("CloseNotification"), args);
    QDBusPendingCall pending = bus_.asyncCall(call, kCallTimeoutMillis);
    const QDBusMessage reply = co_await pending;
    if (!alive) co_return;
    if (reply.type() != QDBusMessage::ReplyMessage) throw busError(reply);
}

void FreedesktopNotifications::showDue() {
    const std::int64_t now = Clock::instance().nowMicros();
    std::vector<Scheduled> due;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->second.atMicros > now) {
            ++it;
        } else if (it->second.notice.repeat != NoticeRepeat::once) {
            // Shown now, and waiting again for its next day (or week).
            due.push_back(it->second);
            it->second.atMicros =
                NotificationService::nextOccurrence(it->second.atMicros, it->second.notice.repeat, now);
            ++it;
        } else {
            due.push_back(std::move(it->second));
            it = waiting_.erase(it);
        }
    }
    std::stable_sort(due.begin(), due.end(),
                     [](const Scheduled& a, const Scheduled& b) { return a.atMicros < b.atMicros; });
    for (Scheduled& s : due) {
        const int id = s.id;
        fireAndForget(
            [](FreedesktopNotifications* self, LocalNotice n, int nid) -> QCoro::Task<> {
                try {
                    co_await self->showNow(std::move(n));
                } catch (const std::exception& e) {
                    log::debug("[Notifications] show " + std::to_string(nid) + " failed: " + e.what());
                }
            }(this, std::move(s.notice), id),
            "[Notifications]");
    }
    rearm();
}

std::vector<FreedesktopNotifications::Scheduled> FreedesktopNotifications::scheduled() const {
    std::vector<Scheduled> out;
    for (const auto& [id, s] : waiting_) out.push_back(s);
    std::stable_sort(out.begin(), out.end(),
                     [](const Scheduled& a, const Scheduled& b) { return a.atMicros < b.atMicros; });
    return out;
}

void FreedesktopNotifications::rearm() {
    timer_.stop();
    if (waiting_.empty()) return;
    std::int64_t next = std::numeric_limits<std::int64_t>::max();
    bool exact = false;
    for (const auto& [id, s] : waiting_) {
        if (s.atMicros < next) {
            next = s.atMicros;
            exact = s.exact;
        }
    }
    const std::int64_t now = Clock::instance().nowMicros();
    const std::int64_t waitMillis =
        std::clamp<std::int64_t>((next - now + 999) / 1000, 0, kLongestWaitMillis);
    timer_.setTimerType(exact ? Qt::PreciseTimer : Qt::CoarseTimer);
    timer_.start(static_cast<int>(waitMillis));
}

void FreedesktopNotifications::onActionInvoked(uint serverId, const QString& action) {
    if (action != QLatin1String("default")) return;
    const auto it = payloadOf_.find(serverId);
    if (it == payloadOf_.end() || it->second.empty()) return;
    if (onTap_) onTap_(it->second);
}

FreedesktopNotifications& installFreedesktopNotifications(QDBusConnection bus) {
    auto plugin = std::make_unique<FreedesktopNotifications>(std::move(bus));
    NotificationService::setPlatformPlugin(plugin.get());
    installed() = std::move(plugin);
    return *installed();
}

void removeFreedesktopNotifications() {
    if (!installed()) return;
    NotificationService::setPlatformPlugin(nullptr);
    installed().reset();
}

}  // namespace tavix
