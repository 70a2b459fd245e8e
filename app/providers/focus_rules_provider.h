#pragma once
// The user's blocking rules: the stored list and its edits, the 30 s evaluation that tells the
// enforcement coordinator what the rules block now (schedule windows and daily usage limits), the
// rule lines for the desktop program's guard policy, rule-window sessions, the cloud mirror with
// deletion records, the vacation and emergency passes, and the rule-window alerts.
//
// An observable state object: changed() is emitted after every change. instance() makes it on
// first use and starts init(); tests make their own and await init(). Time comes from
// Clock::instance() and the tick from TimerSource::instance().
#include <qcoro/qcorotask.h>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/focus_rule.h"
#include "app/providers/rule_logic.h"
#include "app/providers/timer_source.h"
#include "app/services/notifications/notification_service.h"
#include "app/utils/date_time.h"
#include "engine/async.h"
#include "engine/async_lock.h"

namespace tavix {

class StorageService;

using rules::RuleMergeResult;

class FocusRulesProvider : public QObject {
    Q_OBJECT
  public:
    using RuleList = std::shared_ptr<const std::vector<FocusRule>>;

    explicit FocusRulesProvider(QObject* parent = nullptr);
    ~FocusRulesProvider() override;

    // The process-wide instance: made on first use, its start-up begun at once.
    static FocusRulesProvider& instance();
    // Start-up: loads the list and the passes, pushes the rule lines, evaluates (silently), and
    // starts the 30 s tick.
    QCoro::Task<> init();
    // Stops the tick and the lifecycle hook.
    void dispose();

    // ---- Read-outs ----
    // The rules of this platform, and every stored rule (all platforms), in list order. A list is
    // replaced as a whole by every change, so a copy of the pointer stays consistent.
    const std::vector<FocusRule>& rules() const { return *m_rulesHere; }
    RuleList rulesHere() const { return m_rulesHere; }
    RuleList allRules() const { return m_rules; }
    bool isLoaded() const { return m_loaded; }
    std::vector<FocusRule> activeRules() const;
    bool isEnforcing() const;
    bool blockingBlockedByPermission() const;
    std::vector<FocusRuleWindow> protectedWindowsForRange(const DateTime& from, DateTime to) const;
    std::int64_t protectedMinutesForRange(const DateTime& from, const DateTime& to) const;
    std::int64_t protectedPeriodsForRange(const DateTime& from, const DateTime& to) const;
    std::int64_t todayProtectedMinutes() const;
    std::int64_t todayProtectedPeriods() const;
    std::optional<DateTime> soonestActiveRuleEnd() const;
    std::optional<std::string> activeRuleRemainingLabel() const;
    bool canEnforce() const { return m_canEnforce; }
    const std::string& disciplineMode() const { return m_disciplineMode; }
    const rules::UsageMap& usageToday() const { return m_usageToday; }
    const std::optional<std::string>& lastSignature() const { return m_lastSignature; }

    // ---- Passes ----
    bool isOnVacation() const;
    bool isEmergencyPassActive() const;
    bool isSuspended() const;
    bool canRedeemEmergencyPass() const;
    std::optional<DateTime> emergencyPassAvailableAt() const;
    const std::optional<DateTime>& vacationEnd() const { return m_suspension.vacationEnd; }
    const std::optional<DateTime>& emergencyPassEnd() const { return m_suspension.emergencyPassEnd; }
    const std::optional<DateTime>& lastEmergencyPassUse() const { return m_suspension.lastEmergencyPassUse; }
    // The later end of the running passes in epoch milliseconds; 0 when not suspended.
    std::int64_t suspensionEndMs() const;
    // Suspends every rule for 1 to 90 days.
    QCoro::Task<> startVacation(std::int64_t days);
    QCoro::Task<> endVacation();
    // A 15-minute suspension, once in 7 days: none when redeemed, else the refusal text.
    QCoro::Task<std::optional<std::string>> redeemEmergencyPass();
    static std::string relativeDays(const DateTime& t);

    // ---- Settings and readiness ----
    QCoro::Task<> setDisciplineMode(std::string mode);
    QCoro::Task<> refreshEnforcementReadiness();
    void onResumed();

    // ---- Evaluation and pushes ----
    // Tells the coordinator what the rules block now, when that changed; announce shows the
    // start and end of rule protection.
    void evaluate(bool announce = true);
    QCoro::Task<> tick();
    QCoro::Task<> pushRulesToNative();
    QCoro::Task<> refreshUsage();
    QCoro::Task<> syncRuleFocus();
    bool needsUsage() const;

    // ---- Cloud ----
    QCoro::Task<> syncIfStale(bool force = false, std::chrono::seconds maxAge = std::chrono::seconds(600));
    // Runs one sync, or joins the one in flight: true when its merge was applied.
    QCoro::Task<bool> syncWithCloud();
    const std::optional<DateTime>& lastCloudSync() const { return m_lastCloudSync; }
    static RuleMergeResult mergeRules(const std::set<std::string>& cloudDeletedIds,
                                      const std::vector<FocusRule>& local,
                                      const std::set<std::string>& pendingDeleteIds,
                                      const std::vector<FocusRule>& cloud) {
        return rules::mergeRules(cloudDeletedIds, local, pendingDeleteIds, cloud);
    }
    static std::set<std::string> duplicateRuleIds(const std::vector<FocusRule>& rules) {
        return rules::duplicateRuleIds(rules);
    }

    // ---- Alerts ----
    QCoro::Task<> armWindowAlerts();
    std::vector<RuleWindowAlert> upcomingWindowAlerts() const;
    rules::LiveRules rulesLiveAt(const DateTime& t) const;
    const std::optional<DateTime>& alertsArmedAt() const { return m_alertsArmedAt; }

    // ---- List storage and editing ----
    // Reads the stored list (once per run; later calls wait for it and return).
    QCoro::Task<> load();
    // Saves the list, pushes the rule lines and re-arms the alerts.
    QCoro::Task<> persist();
    QCoro::Task<> addRule(FocusRule rule);
    QCoro::Task<> updateRule(FocusRule rule);
    QCoro::Task<> toggleRule(std::string ruleId, bool enabled);
    QCoro::Task<> deleteRule(std::string ruleId);
    QCoro::Task<int> seedStarterRulesFromInstalledApps();

    // Another account's data was wiped from the stores: forgets everything held of it (rules,
    // passes, usage baselines, signature, sync state), reloads from the empty store, sends the
    // desktop program no rules and turns the coordinator's rules source off.
    QCoro::Task<> resetForAccountSwitch();

    // Work started without waiting that has not ended yet (tests wait for it to reach 0).
    int backgroundWork() const { return m_background.pending(); }

  signals:
    void changed();

  private:
    void notify() { emit changed(); }
    void track(QCoro::Task<> task, const char* tag) { m_background.start(std::move(task), tag); }
    void setRules(std::vector<FocusRule> rules);
    QCoro::Task<> loadLocked();
    QCoro::Task<> persistLocked();
    QCoro::Task<bool> ensureLoadedLocked();
    QCoro::Task<bool> commitLocked(std::vector<FocusRule> next);
    // Under the list lock, with the list loaded: commits the list `edit` makes of the current one
    // (it edits a copy). False when the provider went away meanwhile.
    using ListEdit = std::function<void(std::vector<FocusRule>&)>;
    QCoro::Task<bool> editList(const ListEdit& edit);
    QCoro::Task<> loadEscapeState();
    QCoro::Task<> applySuspensionState();
    QCoro::Task<bool> syncGuarded();
    QCoro::Task<bool> syncOnce();
    void notifyPools(std::string body, std::string event, std::string title);
    QCoro::Task<StorageService*> storage();
    rules::UsageMap usageForToday(const DateTime& now) const;
    DateTime now() const { return DateTime::now(); }

    RuleList m_rules = std::make_shared<const std::vector<FocusRule>>();
    RuleList m_rulesHere = std::make_shared<const std::vector<FocusRule>>();
    rules::UsageMap m_usageToday;
    std::optional<std::int64_t> m_usageDay;
    std::unique_ptr<PeriodicTimer> m_tickTimer;
    bool m_loaded = false;
    std::optional<std::string> m_lastSignature;
    std::optional<bool> m_canEnforceAtLastChange;
    bool m_ruleSessionsBusy = false;
    std::string m_disciplineMode = "balanced";
    std::optional<DateTime> m_alertsArmedAt;
    bool m_canEnforce = true;
    bool m_wasSuspended = false;
    rules::SuspensionState m_suspension;
    bool m_needsCreatedAtMigration = false;
    std::optional<SharedTask<bool>> m_syncInFlight;
    std::optional<DateTime> m_lastCloudSync;
    rules::UsageLimitTracker m_limits;
    // The rule lines last sent, to notice a rule whose pause ran out.
    std::optional<std::vector<rules::NativeRule>> m_lastPushedRules;
    bool m_tickRunning = false;
    bool m_disposed = false;

    // Serialises the first load and every edit of the list (and the apply step of a sync).
    // Shared so that work still holding it after the object is gone releases it safely.
    std::shared_ptr<AsyncLock> m_listLock = std::make_shared<AsyncLock>();
    StorageService* m_storage = nullptr;
    BackgroundWork m_background;
    QMetaObject::Connection m_lifecycle;
    std::uint64_t m_accountReset = 0;
};

}  // namespace tavix
