// FocusRulesProvider: start-up, the 30 s tick, evaluation with its announcements, usage limits, the
// rule lines for the desktop program, rule-window sessions and the read-outs.
#include "app/providers/focus_rules_provider.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "app/providers/account_switch.h"
#include "app/providers/device_bridge.h"
#include "app/providers/pool_notices.h"
#include "app/services/database/database_service.h"
#include "app/services/sound/alarm_service.h"
#include "app/services/storage/storage_service.h"
#include "app/utils/app_constants.h"
#include "common/log.h"
#include "common/text.h"
#include "engine/ui/lifecycle.h"

namespace tavix {

FocusRulesProvider::FocusRulesProvider(QObject* parent) : QObject(parent) {
    // The callback captures this, so the handle is kept and the destructor takes the callback out
    // again.
    m_accountReset = AccountSwitch::add([this] { return resetForAccountSwitch(); });
}

FocusRulesProvider::~FocusRulesProvider() {
    // Unregistering comes before dispose, so an account switch can no longer call into an object
    // that is being torn down.
    AccountSwitch::remove(m_accountReset);
    dispose();
}

FocusRulesProvider& FocusRulesProvider::instance() {
    static FocusRulesProvider* p = [] {
        // The first call creates the provider and starts init without waiting for it, so a caller
        // can hold an instance whose rules are not loaded yet.
        auto* provider = new FocusRulesProvider();  // lives for the rest of the run
        fireAndForget(provider->init(), "[Rules] init");
        return provider;
    }();
    return *p;
}

void FocusRulesProvider::dispose() {
    // The flag makes a second call harmless, and init and onResumed read it so that they start
    // nothing after disposal.
    if (m_disposed) return;
    m_disposed = true;
    disconnect(m_lifecycle);
    if (m_tickTimer) m_tickTimer->stop();
    m_tickTimer.reset();
}

QCoro::Task<StorageService*> FocusRulesProvider::storage() {
    if (m_storage) co_return m_storage;
    AliveGuard<FocusRulesProvider> alive(this);
    StorageService* store = co_await StorageService::getInstance();
    // The provider may be gone once the await returns, so the member is written only while it
    // lives; the caller gets the store either way.
    if (alive) m_storage = store;
    co_return store;
}

void FocusRulesProvider::setRules(std::vector<FocusRule> list) {
    std::vector<FocusRule> here;
    for (const FocusRule& r : list) {
        if (r.appliesHere()) here.push_back(r);
    }
    // The local subset was copied out before this move empties the list. Both lists are replaced
    // whole as const snapshots and never edited in place, so they have to be set together here.
    m_rules = std::make_shared<const std::vector<FocusRule>>(std::move(list));
    m_rulesHere = std::make_shared<const std::vector<FocusRule>>(std::move(here));
}

// ---- Start-up and tick ----

QCoro::Task<> FocusRulesProvider::init() {
    // The order matters: the stored state is loaded before the rules are pushed, and usage and the
    // enforcement ability are fetched before the first evaluation, which reads both.
    AliveGuard<FocusRulesProvider> alive(this);
    if (!m_lifecycle)
        m_lifecycle =
            connect(&ui::AppLifecycle::instance(), &ui::AppLifecycle::resumed, this, [this] { onResumed(); });
    co_await load();
    if (!alive) co_return;
    co_await loadEscapeState();
    if (!alive) co_return;
    co_await pushRulesToNative();
    if (!alive) co_return;
    co_await refreshUsage();
    if (!alive) co_return;
    m_canEnforce = co_await bridge::canEnforce();
    if (!alive) co_return;
    // This runs without announcements: a rule already inside its window at start-up raises no
    // notice, but its signature is recorded, so later ticks react only to changes.
    evaluate(false);
    track(armWindowAlerts(), "[Rules] alerts");
    track(syncRuleFocus(), "[Rules] focus sync");
    track(syncIfStale(true), "[Rules] sync");
    if (!m_disposed) {
        if (!m_tickTimer) m_tickTimer = TimerSource::instance().createTimer();
        m_tickTimer->stop();
        m_tickTimer->start(std::chrono::seconds(30), [this] { track(tick(), "[Rules] tick"); });
    }
    // This is the starting value for the tick, which detects the end of a suspension by comparing
    // with it.
    m_wasSuspended = isSuspended();
}

QCoro::Task<> FocusRulesProvider::tick() {
    // A tick still waiting on the desktop program is not joined by the next one.
    if (m_tickRunning) co_return;
    m_tickRunning = true;
    AliveGuard<FocusRulesProvider> alive(this);
    // The destructor lowers the running flag on every way out, early returns and exceptions
    // included; otherwise one aborted tick would block all later ones. It asks the guard first
    // because the provider may be gone by then.
    struct Clear {
        AliveGuard<FocusRulesProvider>& a;
        ~Clear() {
            if (a) a->m_tickRunning = false;
        }
    } clear{alive};

    const bool suspendedNow = isSuspended();
    // Only the change from suspended to not suspended counts. If a pause ends between two ticks,
    // the later one sees true before and false now, and pushes the rules and arms the alerts
    // again.
    if (m_wasSuspended && !suspendedNow) {
        co_await pushRulesToNative();
        if (!alive) co_return;
        track(armWindowAlerts(), "[Rules] alerts");
    } else if (!m_lastPushedRules || rules::nativeRulePayload(*m_rulesHere, now()) != *m_lastPushedRules) {
        // A rule's pause ran out (or the lines changed otherwise): the guard needs its line again.
        co_await pushRulesToNative();
        if (!alive) co_return;
    }
    // Read afresh instead of reusing suspendedNow, because the push above may have waited while
    // the suspension changed.
    m_wasSuspended = isSuspended();
    if (needsUsage()) {
        co_await refreshUsage();
        if (!alive) co_return;
    }
    m_canEnforce = co_await bridge::canEnforce();
    if (!alive) co_return;
    evaluate(true);
    if (!m_alertsArmedAt || now() - *m_alertsArmedAt > std::chrono::seconds(3600)) {
        co_await armWindowAlerts();
        if (!alive) co_return;
    }
    // An unchanged signature makes evaluate return without notifying, so listeners are told here
    // on each tick while a rule is active; time-based read-outs such as the remaining label then
    // keep moving.
    if (!isSuspended() && !activeRules().empty()) {
        track(syncRuleFocus(), "[Rules] focus sync");
        notify();
    }
    track(syncIfStale(false, std::chrono::seconds(600)), "[Rules] sync");
}

// ---- Settings ----

QCoro::Task<> FocusRulesProvider::setDisciplineMode(std::string mode) {
    const std::string m = text::toLowerAscii(AppConstants::migrateMode(mode));
    if (m == m_disciplineMode) co_return;
    m_disciplineMode = m;
    // Without a signature the next evaluate cannot stop at its equality check, so the new mode
    // reaches the coordinator. It also makes evaluate treat protection as not having been on.
    m_lastSignature.reset();
    evaluate();
    co_await armWindowAlerts();
}

QCoro::Task<> FocusRulesProvider::refreshEnforcementReadiness() {
    AliveGuard<FocusRulesProvider> alive(this);
    const bool can = co_await bridge::canEnforce();
    if (!alive || can == m_canEnforce) co_return;
    m_canEnforce = can;
    evaluate();
    co_await armWindowAlerts();
    if (!alive) co_return;
    notify();
}

void FocusRulesProvider::onResumed() {
    if (m_disposed) return;
    track(refreshEnforcementReadiness(), "[Rules] readiness");
    // The rules follow the other devices at each activation, as the account's figures do.
    track(syncIfStale(true), "[Rules] sync");
}

// ---- Evaluation ----

rules::UsageMap FocusRulesProvider::usageForToday(const DateTime& at) const {
    // Counters fetched on another day are not today's.
    if (!m_usageDay || *m_usageDay != localDayNumber(at)) return {};
    return m_usageToday;
}

// The signature is the change key: while it stays the same, nothing is announced, sent to the
// coordinator or notified. Callers refresh m_canEnforce and the usage beforehand, since this
// method only reads them.
void FocusRulesProvider::evaluate(bool announce) {
    const DateTime at = now();
    if (isSuspended()) {
        // This marker lacks the "true|" prefix, so a rule still active when the suspension ends
        // counts as newly started. Entering a suspension returns before the announcements, so no
        // end notice is raised.
        if (m_lastSignature == "suspended") return;
        m_lastSignature = "suspended";
        track(bridge::updateRules(false), "[Rules] coordinator");
        notify();
        return;
    }
    const rules::RuleEvaluation ev =
        rules::evaluateRules(*m_rulesHere, usageForToday(at), m_limits, at, m_canEnforce, m_disciplineMode);
    if (m_lastSignature == ev.signature) return;
    // The previous state is read out of the old signature, so this and previousCan must be taken
    // before the two members are overwritten below.
    const bool wasEnforcing = m_lastSignature && text::startsWith(*m_lastSignature, "true|");
    const std::optional<bool> previousCan = m_canEnforceAtLastChange;
    m_lastSignature = ev.signature;
    m_canEnforceAtLastChange = m_canEnforce;

    if (announce) {
        const auto appCount = static_cast<std::int64_t>(ev.blockedApps.size());
        // Both flags stay false at the first change, when no earlier ability is known. Example: a
        // rule is active, the ability was false and is now true; with a changed signature,
        // regained holds and the start is announced although enforcing was already true.
        const bool regained = previousCan.has_value() && !*previousCan;
        const bool lost = previousCan.has_value() && *previousCan;
        if ((ev.enforcing && !wasEnforcing) || (ev.enforcing && wasEnforcing && m_canEnforce && regained)) {
            if (m_canEnforce) {
                fireAndForget(RuleNotifications::clearBlockingUnavailable(), "[Notifications]");
                fireAndForget(RuleNotifications::notifyRuleStarted(appCount, m_disciplineMode, ev.label),
                              "[Notifications]");
                AlarmService::instance().playRuleStarted();
                notifyPools("A pool member has " + std::to_string(appCount) + " apps protected by rules.",
                            "rule_started", "Rule protection started");
            } else {
                fireAndForget(RuleNotifications::notifyBlockingUnavailable(ev.label), "[Notifications]");
            }
        } else if (ev.enforcing && wasEnforcing && !m_canEnforce && lost) {
            fireAndForget(RuleNotifications::notifyBlockingUnavailable(ev.label), "[Notifications]");
        } else if (!ev.enforcing && wasEnforcing) {
            fireAndForget(RuleNotifications::clearBlockingUnavailable(), "[Notifications]");
            fireAndForget(RuleNotifications::notifyRuleEnded(m_disciplineMode), "[Notifications]");
            AlarmService::instance().playRuleEnded();
            notifyPools("A pool member completed a rule window.", "rule_stopped", "Rule protection ended");
        }
    }
    std::optional<std::string> reason;
    if (ev.enforcing) reason = "Blocked by your schedule \u2014 " + ev.reasonLabel;
    // The coordinator is told of every changed result, including those evaluated without
    // announcements.
    track(bridge::updateRules(ev.enforcing, ev.blockedApps, ev.blockedSites, m_disciplineMode, reason),
          "[Rules] coordinator");
    notify();
}

bool FocusRulesProvider::needsUsage() const {
    return rules::needsUsage(*m_rulesHere);
}

QCoro::Task<> FocusRulesProvider::refreshUsage() {
    AliveGuard<FocusRulesProvider> alive(this);
    if (needsUsage()) {
        const DateTime asked = now();
        rules::UsageMap usage = co_await bridge::getUsageToday();
        if (!alive) co_return;
        m_usageToday = std::move(usage);
        // The day is that of the request, not of the answer. Asked at 23:59:59 and answered after
        // midnight, the counters belong to the old day, and usageForToday returns an empty map
        // instead of charging them to the new one.
        m_usageDay = localDayNumber(asked);
    } else if (!m_usageToday.empty()) {
        m_usageToday.clear();
        m_usageDay.reset();
    }
}

QCoro::Task<> FocusRulesProvider::pushRulesToNative() {
    const DateTime at = now();
    std::vector<rules::NativeRule> payload = rules::nativeRulePayload(*m_rulesHere, at);
    // A copy is kept because the payload is moved into the call below. The tick compares fresh
    // lines with it and pushes again only when they differ.
    m_lastPushedRules = payload;
    // Zero stands for no suspension. The same moment is used for the rule lines and for this
    // check, so the two cannot disagree.
    const std::int64_t suspendedUntil = m_suspension.suspended(at) ? m_suspension.suspensionEndMs(at) : 0;
    co_await bridge::syncRules(std::move(payload), suspendedUntil);
}

QCoro::Task<> FocusRulesProvider::syncRuleFocus() {
    if (m_ruleSessionsBusy || isSuspended() || activeRules().empty()) co_return;
    AliveGuard<FocusRulesProvider> alive(this);
    // Raised before the first await so that overlapping calls from the tick or start-up return at
    // once. The catch below lets execution reach the line that lowers it even when the database
    // throws.
    m_ruleSessionsBusy = true;
    try {
        DatabaseService* db = co_await DatabaseService::getInstance();
        const DateTime to = now();
        co_await db->materializeRuleFocusWindows(startOfLocalDay(to), *m_rulesHere, to);
    } catch (const std::exception& e) {
        log::debug(std::string("[Rules] focus sync error: ") + e.what());
    }
    if (alive) m_ruleSessionsBusy = false;
}

void FocusRulesProvider::notifyPools(std::string body, std::string event, std::string title) {
    fireAndForget(PoolNotices::send(std::move(body), std::move(event), std::move(title)),
                  "[FCM] pool notice");
}

// ---- Read-outs ----

std::vector<FocusRule> FocusRulesProvider::activeRules() const {
    // One moment serves for all rules. A suspension is not considered here, so tick and
    // syncRuleFocus test for it separately.
    const DateTime at = now();
    std::vector<FocusRule> out;
    for (const FocusRule& r : *m_rulesHere) {
        if (r.isActiveNow(at)) out.push_back(r);
    }
    return out;
}

bool FocusRulesProvider::isEnforcing() const {
    const DateTime at = now();
    return std::any_of(m_rulesHere->begin(), m_rulesHere->end(),
                       [&](const FocusRule& r) { return r.isActiveNow(at); });
}

bool FocusRulesProvider::blockingBlockedByPermission() const {
    return isEnforcing() && !m_canEnforce;
}

std::vector<FocusRuleWindow> FocusRulesProvider::protectedWindowsForRange(const DateTime& from,
                                                                          DateTime to) const {
    if (isSuspended()) return {};
    const DateTime at = now();
    // The future is cut off: asked at 14:30 for 08:00 to 20:00, the range ends at 14:30, so time
    // still ahead is not counted as protected.
    if (at.isBefore(to)) to = at;
    return focusRuleWindowsForRange(*m_rulesHere, from, to);
}

std::int64_t FocusRulesProvider::protectedMinutesForRange(const DateTime& from, const DateTime& to) const {
    std::int64_t minutes = 0;
    // Each window is cut to whole minutes before adding: two windows of 90 seconds give 1 + 1 = 2,
    // not 3.
    for (const FocusRuleWindow& w : protectedWindowsForRange(from, to))
        minutes += std::chrono::duration_cast<std::chrono::minutes>(w.end - w.start).count();
    return minutes;
}

std::int64_t FocusRulesProvider::protectedPeriodsForRange(const DateTime& from, const DateTime& to) const {
    return static_cast<std::int64_t>(protectedWindowsForRange(from, to).size());
}

std::int64_t FocusRulesProvider::todayProtectedMinutes() const {
    const DateTime at = now();
    return protectedMinutesForRange(startOfLocalDay(at), at);
}

std::int64_t FocusRulesProvider::todayProtectedPeriods() const {
    const DateTime at = now();
    return protectedPeriodsForRange(startOfLocalDay(at), at);
}

std::optional<DateTime> FocusRulesProvider::soonestActiveRuleEnd() const {
    if (isSuspended()) return std::nullopt;
    const DateTime at = now();
    std::optional<DateTime> soonest;
    for (const FocusRule& r : *m_rulesHere) {
        if (!r.isActiveNow(at)) continue;
        auto end = r.currentWindowEnd(at);
        // Active rules without a known end are passed over. With ends at 17:00 and 15:30 the
        // result is 15:30; if no active rule has an end, it stays empty.
        if (end && (!soonest || end->isBefore(*soonest))) soonest = end;
    }
    return soonest;
}

std::optional<std::string> FocusRulesProvider::activeRuleRemainingLabel() const {
    return rules::remainingLabel(soonestActiveRuleEnd(), now());
}

}  // namespace tavix
