#pragma once
// Local notices of the focus, rule and user states. The service starts only on a platform that
// serves local notifications (one that installed a LocalNotificationPlugin; the desktop program
// installs the freedesktop one). Without a plugin, or while the plugin cannot start, init leaves the
// service off and every show, schedule and cancel ends without effect; the calls are still made
// where the state objects make them.
//
// Scheduled times are computed in the scheduling zone: the process's local zone, or the zone the
// device reports by name. Daily and weekly times step calendar days, so they keep their wall time
// across daylight-saving changes.
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/services/notifications/local_notification_plugin.h"
#include "app/utils/date_time.h"

namespace tavix {

class NotificationService {
  public:
    // Notice identifiers.
    static constexpr int kSessionEndReminderId = 9000;
    static constexpr int kSessionCompleteId = 5000;
    static constexpr int kBreakOverId = 5001;
    static constexpr int kPostInterruptionNudgeId = 3000;
    static constexpr int kMorningCheckinId = 2000;
    static constexpr int kEveningCheckinId = 2001;
    static constexpr int kWeeklyMomentumId = 4000;
    static constexpr int kStreakExtendedId = 8000;
    static constexpr int kXpEarnedId = 8001;
    static constexpr int kFreezeGainedId = 8002;

    // The platform's notification plugin (not owned); null (the desktop) means local notifications
    // are not served here. Setting it also forgets a previous initialisation.
    static void setPlatformPlugin(LocalNotificationPlugin* plugin);
    // Where the device's time-zone name comes from (by default the device-control service).
    using TimeZoneNameSource = std::function<QCoro::Task<std::optional<std::string>>()>;
    static void setTimeZoneNameSource(TimeZoneNameSource source);
    // Where a tapped notice's payload goes (by default nowhere until the shell installs its router).
    static void setTapHandler(LocalNotificationPlugin::TapHandler handler);

    static bool isInitialized();
    // Starts the service once when the platform serves local notifications; see the header comment.
    static QCoro::Task<> init();
    // Applies the device's named time zone to the scheduling zone (see the .cpp).
    static QCoro::Task<> configureLocalTimeZone();
    // The name last applied to the scheduling zone, if any.
    static std::optional<std::string> appliedTimeZoneName();
    // The zone times are computed in: its id, or "" for the process's local zone.
    static std::string schedulingZoneId();

    static QCoro::Task<> scheduleSessionEndReminder(DateTime at);
    static QCoro::Task<> cancelSessionEndReminder();
    static QCoro::Task<> notifySessionEnd(std::optional<std::string> taskTitle);
    static QCoro::Task<> notifyBreakEnd();
    static QCoro::Task<> schedulePostInterruptionNudge(std::string disciplineMode,
                                                       std::optional<std::string> taskTitle);
    static QCoro::Task<> scheduleDailyCheckins(std::string disciplineMode, std::string name);
    static QCoro::Task<> scheduleWeeklyMomentumNudge(std::string name);
    // Withdraws the check-ins and the weekly nudge (the user turned reminders off).
    static QCoro::Task<> cancelNudges();
    static QCoro::Task<> notifyStreakExtended(std::int64_t days);
    static QCoro::Task<> notifyXpEarned(std::int64_t amount, std::int64_t total);
    static QCoro::Task<> notifyFreezeGained(std::int64_t freezes);
    // Stores "notification_permission_requested" = true; the answer is false while uninitialised.
    static QCoro::Task<bool> requestPermission();
    // False on every platform this build knows.
    static QCoro::Task<bool> hasPermission();

    // Times in the scheduling zone, as microseconds since the epoch: today at hour:00, or the next
    // calendar day's when that is before now; the coming Sunday 19:00 (today before 19:00 on a
    // Sunday), or the Sunday after when that is before now.
    static std::int64_t nextTimeOfDay(int hour, std::int64_t nowMicros);
    static std::int64_t comingSundayEvening(std::int64_t nowMicros);
    // The first occurrence after nowMicros of a notice due at atMicros that repeats: the same wall
    // time in the scheduling zone one (daily) or seven (weekly) calendar days on, as often as needed.
    // A notice shown once gives atMicros.
    static std::int64_t nextOccurrence(std::int64_t atMicros, NoticeRepeat repeat, std::int64_t nowMicros);

    // Shows or schedules through the plugin, logging and swallowing its failures (internal; used by
    // RuleNotifications).
    static QCoro::Task<> safeShow(LocalNotice notice);
    static QCoro::Task<bool> safeZonedSchedule(LocalNotice notice, std::int64_t atMicros, bool exact = true);
    static QCoro::Task<> safeCancel(int id);
};

// One rule-window notice to schedule.
struct RuleWindowAlert {
    DateTime time{};       // local date-time
    bool isStart = false;  // a window start (else its end)
    std::string label;     // the rule name, "<n> rules" or "Your rule window"
    std::int64_t blockedAppCount = 0;

    bool operator==(const RuleWindowAlert&) const = default;
};

class RuleNotifications {
  public:
    static constexpr int kRuleStartedId = 6000;
    static constexpr int kRuleEndedId = 6001;
    static constexpr int kBlockingUnavailableId = 6002;
    static constexpr int kFirstWindowAlertId = 6100;
    static constexpr int kMaxWindowAlerts = 24;

    static QCoro::Task<> notifyRuleStarted(std::int64_t blockedAppCount, std::string disciplineMode,
                                           std::string label);
    static QCoro::Task<> notifyRuleEnded(std::string disciplineMode);
    static QCoro::Task<> notifyBlockingUnavailable(std::string label);
    // Does not wait for init.
    static QCoro::Task<> clearBlockingUnavailable();
    // Replaces the scheduled alerts 6100..6123 with the first 24 alerts more than 60 s ahead.
    static QCoro::Task<> scheduleRuleWindowAlerts(std::vector<RuleWindowAlert> alerts, bool canEnforce,
                                                  std::string disciplineMode);
    static QCoro::Task<> cancelRuleWindowAlerts();

    // The texts (the mode is normalised first).
    static std::string ruleStartTitle(const std::string& mode, const std::string& label);
    static std::string ruleStartBody(const std::string& mode, std::int64_t blockedAppCount);
    static std::string ruleEndTitle(const std::string& mode, const std::string& label);
    static std::string ruleEndBody(const std::string& mode);
};

}  // namespace tavix
