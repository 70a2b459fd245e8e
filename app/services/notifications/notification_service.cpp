#include "app/services/notifications/notification_service.h"

#include "app/services/storage/preferences_store.h"
#include "app/services/storage/storage_service.h"

namespace tavix {

// Every operation below returns without effect: the service is never initialised on this build.

QCoro::Task<> NotificationService::scheduleSessionEndReminder(DateTime) {
    co_return;
}
QCoro::Task<> NotificationService::cancelSessionEndReminder() {
    co_return;
}
QCoro::Task<> NotificationService::notifySessionEnd(std::optional<std::string>) {
    co_return;
}
QCoro::Task<> NotificationService::notifyBreakEnd() {
    co_return;
}
QCoro::Task<> NotificationService::schedulePostInterruptionNudge(std::string, std::optional<std::string>) {
    co_return;
}
QCoro::Task<> NotificationService::scheduleDailyCheckins(std::string, std::string) {
    co_return;
}
QCoro::Task<> NotificationService::scheduleWeeklyMomentumNudge(std::string) {
    co_return;
}
QCoro::Task<> NotificationService::notifyStreakExtended(std::int64_t) {
    co_return;
}
QCoro::Task<> NotificationService::notifyXpEarned(std::int64_t, std::int64_t) {
    co_return;
}
QCoro::Task<> NotificationService::notifyFreezeGained(std::int64_t) {
    co_return;
}

QCoro::Task<bool> NotificationService::requestPermission() {
    if (PreferencesStore* prefs = StorageService::preferences())
        co_await prefs->setBool("notification_permission_requested", true);
    co_return isInitialized();
}

QCoro::Task<> RuleNotifications::notifyRuleStarted(std::int64_t, std::string, std::string) {
    co_return;
}
QCoro::Task<> RuleNotifications::notifyRuleEnded(std::string) {
    co_return;
}
QCoro::Task<> RuleNotifications::notifyBlockingUnavailable(std::string) {
    co_return;
}
QCoro::Task<> RuleNotifications::clearBlockingUnavailable() {
    co_return;
}
QCoro::Task<> RuleNotifications::scheduleRuleWindowAlerts(std::vector<RuleWindowAlert>, bool, std::string) {
    co_return;
}
QCoro::Task<> RuleNotifications::cancelRuleWindowAlerts() {
    co_return;
}

}  // namespace tavix
