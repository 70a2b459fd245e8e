#pragma once
// Local notifications through the desktop's notification server (org.freedesktop.Notifications on
// the session bus). The server shows notices only when asked, so notices scheduled for later wait
// here and are shown when their instant comes (checked by a timer at least once a minute, so a
// changed clock or a resumed machine is caught up). A notice's fixed id maps to the server's id of
// the notice last shown for it, so showing the id again replaces it and cancelling closes it. The
// "default" action (a click on the notice) hands its payload to the tap handler. A repeating notice
// stays waiting after it is shown, for its next occurrence.
#include <QDBusConnection>
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <map>
#include <vector>

#include "app/services/notifications/local_notification_plugin.h"

namespace tavix {

class FreedesktopNotifications final : public QObject, public LocalNotificationPlugin {
    Q_OBJECT
  public:
    explicit FreedesktopNotifications(QDBusConnection bus = QDBusConnection::sessionBus());
    ~FreedesktopNotifications() override;

    // Asks the server for its capabilities; throws when no server answers.
    QCoro::Task<> initialize(TapHandler onTap) override;
    // The desktop asks no permission for notifications.
    QCoro::Task<bool> requestPermission() override;
    QCoro::Task<> show(LocalNotice notice) override;
    QCoro::Task<> zonedSchedule(LocalNotice notice, std::int64_t atMicros, bool exact) override;
    QCoro::Task<> cancel(int id) override;
    // Waiting notices live in this process.
    bool deliversWhileClosed() const override { return false; }

    // Shows every waiting notice whose instant has come (by Clock::instance()), in time order.
    void showDue();
    struct Scheduled {
        int id;
        std::int64_t atMicros;
        bool exact;
        LocalNotice notice;
    };
    // The waiting notices, by instant.
    std::vector<Scheduled> scheduled() const;
    // Shows started and not yet answered by the server.
    int pendingShows() const { return pendingShows_; }

  private slots:
    void onActionInvoked(uint serverId, const QString& action);

  private:
    QCoro::Task<> showNow(LocalNotice notice);
    void rearm();

    QDBusConnection bus_;
    TapHandler onTap_;
    bool markup_ = false;
    std::map<int, Scheduled> waiting_;
    std::map<int, uint> shown_;              // fixed id -> server id
    std::map<uint, std::string> payloadOf_;  // server id -> payload
    QTimer timer_;
    int pendingShows_ = 0;
};

// Makes a plugin on the bus the notification service's platform plugin, as the desktop program does
// at start; it lives until it is replaced or removed. Whether a notification server answers is found
// out by the service's init.
FreedesktopNotifications& installFreedesktopNotifications(QDBusConnection bus = QDBusConnection::sessionBus());
void removeFreedesktopNotifications();

}  // namespace tavix
