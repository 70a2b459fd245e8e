#pragma once
// Typed access to the app's preferences: every key has a synchronous getter with a fixed default
// and an asynchronous setter. One process-wide instance; await getInstance() once before use.
// Until the store is open, getters give their defaults and setters do nothing.
// A setter completes once its value is on disk, or once the disk has refused it: the value then
// stays in the store (getters give it) and is saved when the disk allows (UnsavedChanges, source
// PreferencesStore::kSource), so a state object checks that source to tell the user.
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/services/storage/preferences_store.h"
#include "app/utils/date_time.h"

namespace tavix {

class StorageService {
  public:
    // The single instance; opens the preferences store (in the app's data folder) on the first
    // call, or again on a later call when an earlier open failed. An open failure propagates.
    static QCoro::Task<StorageService*> getInstance();
    // The open store, for services that keep keys of their own in it; null until opened.
    static PreferencesStore* preferences();
    // Drops the open store and the instance's state (tests only: the next getInstance reopens).
    static void resetForTests();

    // The six names of the old default block list, in order.
    static const std::vector<std::string>& legacyDefaultBlockedApps();

    // Profile and progress.
    std::string userName() const;
    QCoro::Task<> setUserName(std::string value);
    std::string userGoal() const;
    QCoro::Task<> setUserGoal(std::string value);
    std::string disciplineMode() const;  // "lenient"/"restrictive" read as "gentle"/"strict"
    QCoro::Task<> setDisciplineMode(std::string value);
    std::string motivationType() const;
    QCoro::Task<> setMotivationType(std::string value);
    std::int64_t dailyFocusGoalMinutes() const;
    QCoro::Task<> setDailyFocusGoalMinutes(std::int64_t value);
    std::int64_t totalXP() const;
    QCoro::Task<> setTotalXP(std::int64_t value);
    // The points total and a boolean flag set to true in one save: a crash keeps both or neither.
    QCoro::Task<> setTotalXPAndFlag(std::int64_t total, std::string flagKey);
    // The points total with boolean flags set (true) or removed (none), in one save.
    QCoro::Task<> setTotalXPAndFlags(std::int64_t total,
                                     std::vector<std::pair<std::string, std::optional<bool>>> flags);
    std::int64_t currentStreak() const;
    QCoro::Task<> setCurrentStreak(std::int64_t value);
    std::int64_t longestStreak() const;
    QCoro::Task<> setLongestStreak(std::int64_t value);
    std::optional<DateTime> lastActiveDate() const;
    QCoro::Task<> setLastActiveDate(std::optional<DateTime> value);  // none removes the key
    std::vector<std::string> earnedBadges() const;
    QCoro::Task<> setEarnedBadges(std::vector<std::string> value);
    std::int64_t streakFreezesRemaining() const;
    QCoro::Task<> setStreakFreezesRemaining(std::int64_t value);
    bool onboardingComplete() const;
    QCoro::Task<> setOnboardingComplete(bool value);

    // Settings.
    std::string themeMode() const;  // "device", "dark" or "light"
    QCoro::Task<> setThemeMode(std::string value);
    bool minimalistMode() const;
    QCoro::Task<> setMinimalistMode(bool value);
    bool highContrast() const;
    QCoro::Task<> setHighContrast(bool value);
    double fontScale() const;
    QCoro::Task<> setFontScale(double value);
    bool voiceEnabled() const;
    QCoro::Task<> setVoiceEnabled(bool value);
    bool nudgesEnabled() const;
    QCoro::Task<> setNudgesEnabled(bool value);
    double rewardVolatility() const;
    QCoro::Task<> setRewardVolatility(double value);
    std::int64_t emergencyBypassMinutes() const;
    QCoro::Task<> setEmergencyBypassMinutes(std::int64_t value);
    bool enforcementEnabled() const;
    QCoro::Task<> setEnforcementEnabled(bool value);
    bool externalAppLockEnabled() const;
    QCoro::Task<> setExternalAppLockEnabled(bool value);
    bool launcherModeEnabled() const;
    QCoro::Task<> setLauncherModeEnabled(bool value);
    bool blockAdultSites() const;
    QCoro::Task<> setBlockAdultSites(bool value);
    bool blockAdultSitesOnDesktop() const;
    QCoro::Task<> setBlockAdultSitesOnDesktop(bool value);

    // App and site categories (comma lists, and JSON texts returned unparsed).
    std::vector<std::string> blockedApps() const;
    QCoro::Task<> setBlockedApps(std::vector<std::string> value);
    std::vector<std::string> blockedSites() const;
    QCoro::Task<> setBlockedSites(std::vector<std::string> value);
    std::vector<std::string> neverAllowedApps() const;
    QCoro::Task<> setNeverAllowedApps(std::vector<std::string> value);
    std::vector<std::string> alwaysAllowedApps() const;
    QCoro::Task<> setAlwaysAllowedApps(std::vector<std::string> value);
    std::vector<std::string> neverAllowedSites() const;
    QCoro::Task<> setNeverAllowedSites(std::vector<std::string> value);
    std::vector<std::string> alwaysAllowedSites() const;
    QCoro::Task<> setAlwaysAllowedSites(std::vector<std::string> value);
    std::vector<std::string> frictionSites() const;
    QCoro::Task<> setFrictionSites(std::vector<std::string> value);
    std::vector<std::string> distractingSites() const;
    QCoro::Task<> setDistractingSites(std::vector<std::string> value);
    std::string frictionAppsJson() const;
    QCoro::Task<> setFrictionAppsJson(std::string value);
    std::string distractingAppsJson() const;
    QCoro::Task<> setDistractingAppsJson(std::string value);
    std::string appLockSchedulesJson() const;
    QCoro::Task<> setAppLockSchedulesJson(std::string value);

    // Rules and rule escapes (instants as epoch milliseconds, 0 = not set).
    std::string focusRulesJson() const;
    QCoro::Task<> setFocusRulesJson(std::string value);
    std::vector<std::string> pendingRuleDeletes() const;
    QCoro::Task<> setPendingRuleDeletes(std::vector<std::string> value);
    bool rulesSeeded() const;
    QCoro::Task<> setRulesSeeded();  // always writes true
    std::int64_t vacationUntil() const;
    QCoro::Task<> setVacationUntil(std::int64_t value);
    std::int64_t emergencyPassUntil() const;
    QCoro::Task<> setEmergencyPassUntil(std::int64_t value);
    std::int64_t emergencyPassUsedAt() const;
    QCoro::Task<> setEmergencyPassUsedAt(std::int64_t value);

    // Focus session.
    std::string activeFocusSessionJson() const;
    QCoro::Task<> setActiveFocusSessionJson(std::string value);
    QCoro::Task<> clearActiveFocusSession();
    std::string focusViolationsJson() const;
    QCoro::Task<> setFocusViolationsJson(std::string value);
    // Violations taken from the desktop program and not yet in the member's history (a JSON list of
    // the program's entries, each with its id); account data, like the history.
    std::string focusViolationInboxJson() const;
    // The history and its inbox in one save: a crash keeps both or neither.
    QCoro::Task<> setFocusViolationsAndInbox(std::string violations, std::string inbox);

    // Account and sync.
    std::optional<std::string> localDataOwnerId() const;
    QCoro::Task<> setLocalDataOwnerId(std::string value);  // empty removes the key
    std::int64_t accountIsolationVersion() const;
    QCoro::Task<> setAccountIsolationVersion();  // always writes the current scheme
    std::optional<DateTime> lastAccountSyncAt() const;
    QCoro::Task<> setLastAccountSyncAt(std::optional<DateTime> value);  // none removes the key
    bool pendingAccountSync() const;
    QCoro::Task<> setPendingAccountSync(bool value);
    bool profileSyncPending() const;
    QCoro::Task<> setProfileSyncPending(bool value);
    std::string rememberedAuthEmail() const;
    QCoro::Task<> setRememberedAuthEmail(std::string value);  // trimmed; blank removes the key
    bool rememberAuthEmail() const;
    QCoro::Task<> setRememberAuthEmail(bool value);

    // Onboarding answers (each setter removes its key when given none).
    std::optional<std::string> onboardingQ1() const;
    QCoro::Task<> setOnboardingQ1(std::optional<std::string> value);
    std::optional<std::string> onboardingQ2() const;
    QCoro::Task<> setOnboardingQ2(std::optional<std::string> value);
    std::optional<std::int64_t> onboardingAge() const;
    QCoro::Task<> setOnboardingAge(std::optional<std::int64_t> value);
    std::optional<std::string> onboardingOccupation() const;
    QCoro::Task<> setOnboardingOccupation(std::optional<std::string> value);
    std::optional<std::string> onboardingScreenTime() const;
    QCoro::Task<> setOnboardingScreenTime(std::optional<std::string> value);
    std::vector<std::string> onboardingTargets() const;
    QCoro::Task<> setOnboardingTargets(std::vector<std::string> value);

    // Managed-mode enrolment.
    std::optional<std::string> managedOrgId() const;
    std::optional<std::string> managedOrgName() const;
    std::optional<std::string> managedDeviceId() const;
    QCoro::Task<> setManagedEnrollment(std::string deviceId, std::string orgId, std::string orgName);
    // The account that enrolled the device (its reports and reads are that account's).
    std::optional<std::string> managedOwnerId() const;
    QCoro::Task<> setManagedOwnerId(std::string userId);
    // The last session list read from the server (a JSON list of rows), none before the first read.
    std::optional<std::string> managedSessionsJson() const;
    QCoro::Task<> setManagedSessionsJson(std::string value);
    // The violations not yet acknowledged by the server (a JSON list).
    std::string managedViolationsJson() const;
    QCoro::Task<> setManagedViolationsJson(std::string value);
    // Violations taken from the desktop program for the organisation and not yet in its queue (a JSON
    // list of the program's entries, each with its id); device data, like the queue.
    std::string managedViolationInboxJson() const;
    // The queue and its inbox in one save: a crash keeps both or neither.
    QCoro::Task<> setManagedViolationsAndInbox(std::string queue, std::string inbox);
    // Both inboxes in one save (none leaves one as it is).
    QCoro::Task<> setViolationInboxes(std::optional<std::string> history, std::optional<std::string> managed);
    // Removes the enrolment with its owner, session list, queued violations and their inbox.
    QCoro::Task<> clearManagedEnrollment();
    // Device rows this device left while their leave could not be sent (a JSON list of
    // {"deviceId", "userId"}); kept apart from the enrolment, which is gone by then.
    std::string managedPendingLeavesJson() const;
    QCoro::Task<> setManagedPendingLeavesJson(std::string value);

    // Caches.
    std::string appNamesJson() const;
    QCoro::Task<> setAppNamesJson(std::string value);

    // Stores the empty list when "blocked_apps" holds the old default list.
    QCoro::Task<> purgeLegacyBlockedAppsIfNeeded();
    // Removes every key of the store, also those other services keep there, except the device's
    // managed-mode enrolment and its state (the pending leaves too): that belongs to the device, not
    // to an account or its data.
    QCoro::Task<> clearAll();

    // Comma-list encoding as stored in the preferences (exposed for the services that share it).
    static std::string joinCommaList(const std::vector<std::string>& items);
    static std::vector<std::string> splitCommaList(std::string_view text);

    static constexpr std::int64_t kAccountIsolationVersion = 2;

  private:
    StorageService() = default;
};

}  // namespace tavix
