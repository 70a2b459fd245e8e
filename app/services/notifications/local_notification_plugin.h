#pragma once
// What the notification service drives: shows notices at once, schedules them for an instant and
// withdraws them. A platform that serves local notifications installs one (the desktop program
// installs the freedesktop one); without it the service stays uninitialised.
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <string>

namespace tavix {

// A scheduled notice that comes back: at the same wall time each day or each week, until cancelled.
enum class NoticeRepeat { once, daily, weekly };

enum class NoticeKind {
    alert,     // session, break and rule notices and rule-window alerts
    standard,  // nudges, check-ins, streak, XP and freeze notices
};

struct LocalNotice {
    int id = 0;
    std::string title;
    std::string body;
    NoticeKind kind = NoticeKind::standard;
    bool highPriority = false;
    std::string payload{};  // handed to the tap handler; a route or a route keyword
    NoticeRepeat repeat = NoticeRepeat::once;

    bool operator==(const LocalNotice&) const = default;
};

// Every operation throws (std::exception) when the platform refuses it.
class LocalNotificationPlugin {
  public:
    using TapHandler = std::function<void(const std::string& payload)>;
    virtual ~LocalNotificationPlugin() = default;

    virtual QCoro::Task<> initialize(TapHandler onTap) = 0;
    virtual QCoro::Task<bool> requestPermission() = 0;
    // Shows the notice now, replacing one shown with the same id.
    virtual QCoro::Task<> show(LocalNotice notice) = 0;
    // Shows the notice at the instant (microseconds since the epoch); exact asks for no deferral. A
    // repeating notice is shown again at its next occurrence (NotificationService::nextOccurrence).
    virtual QCoro::Task<> zonedSchedule(LocalNotice notice, std::int64_t atMicros, bool exact) = 0;
    // Withdraws the notice: a scheduled one is dropped, a shown one closed.
    virtual QCoro::Task<> cancel(int id) = 0;
    // Whether a scheduled notice is shown even when the app is not running. One that is held by the
    // running app (the desktop) is shown only while it runs.
    virtual bool deliversWhileClosed() const { return true; }
};

}  // namespace tavix
