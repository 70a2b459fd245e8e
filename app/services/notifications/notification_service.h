#pragma once
// Local notices of the focus and rule states. On the desktop the notification service never
// finishes its initialisation, so every show, schedule and cancel returns at once without effect;
// the calls are still made where the state objects make them.
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

    // False on this build: nothing can be shown.
    static bool isInitialized() { return false; }

    static QCoro::Task<> scheduleSessionEndReminder(DateTime at);
    static QCoro::Task<> cancelSessionEndReminder();
    static QCoro::Task<> notifySessionEnd(std::optional<std::string> taskTitle);
    static QCoro::Task<> notifyBreakEnd();
    static QCoro::Task<> schedulePostInterruptionNudge(std::string disciplineMode,
                                                       std::optional<std::string> taskTitle);
    static QCoro::Task<> scheduleDailyCheckins(std::string disciplineMode, std::string name);
    static QCoro::Task<> scheduleWeeklyMomentumNudge(std::string name);
    static QCoro::Task<> notifyStreakExtended(std::int64_t days);
    static QCoro::Task<> notifyXpEarned(std::int64_t amount, std::int64_t total);
    static QCoro::Task<> notifyFreezeGained(std::int64_t freezes);
    // Stores "notification_permission_requested" = true; the answer is false while uninitialised.
    static QCoro::Task<bool> requestPermission();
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
    static QCoro::Task<> clearBlockingUnavailable();
    static QCoro::Task<> scheduleRuleWindowAlerts(std::vector<RuleWindowAlert> alerts, bool canEnforce,
                                                  std::string disciplineMode);
    static QCoro::Task<> cancelRuleWindowAlerts();
};

}  // namespace tavix
