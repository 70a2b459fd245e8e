// FocusRulesProvider: the cloud mirror of the rule list, the vacation and emergency passes, and the
// rule-window alerts.
#include <algorithm>
#include <exception>
#include <set>

#include "app/providers/account_switch.h"
#include "app/providers/focus_rules_provider.h"
#include "app/providers/pool_notices.h"
#include "app/services/rules_sync/focus_rules_sync_service.h"
#include "app/services/storage/storage_service.h"
#include "common/log.h"

namespace tavix {

namespace {

// Keeps the rule list in step with its cloud copy, runs the passes that suspend the rules, and
// arms the window alerts. A sync sends outstanding deletions first, then fetches the cloud rules,
// merges them with the local list, applies the result under the list lock and pushes the rules the
// merge picked out. It works from a snapshot of the list pointer and gives up if an edit replaced
// the list meanwhile. A pass is set in memory, then stored, and applySuspensionState() carries it
// to the desktop program, the evaluation and the alerts.
std::optional<DateTime> instantOrNone(std::int64_t epochMs) {
    // Zero means not set: endVacation() stores 0, which reads back as no instant.
    if (epochMs < 1) return std::nullopt;
    auto t = DateTime::tryFromMillisecondsSinceEpoch(epochMs);
    if (t) return t->toLocal();
    return std::nullopt;
}

std::vector<std::string> withoutRepeats(std::vector<std::string> items) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (auto& s : items) {
        // insert() copies the string into seen before it is moved to out. The first occurrence
        // keeps its place: a, b, a becomes a, b.
        if (seen.insert(s).second) out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

// ---- Cloud sync ----

QCoro::Task<> FocusRulesProvider::syncIfStale(bool force, std::chrono::seconds maxAge) {
    if (!FocusRulesSyncService::instance().ready()) co_return;
    // No recorded sync counts as stale. With the default of 600 s, a sync 599 s ago is still fresh
    // and one 600 s ago is repeated.
    if (force || !m_lastCloudSync || now() - *m_lastCloudSync >= maxAge) co_await syncWithCloud();
}

QCoro::Task<bool> FocusRulesProvider::syncWithCloud() {
    AliveGuard<FocusRulesProvider> alive(this);
    if (m_syncInFlight && !m_syncInFlight->isDone()) {
        // A copy, because the member may be reset while this caller waits.
        SharedTask<bool> joined = *m_syncInFlight;
        co_return co_await joined;
    }
    SharedTask<bool> task(syncGuarded());
    m_syncInFlight = task;
    const bool result = co_await task;
    // An account switch may have cleared the member and a newer sync may have taken its place, so
    // only this call's own task is removed.
    if (alive && m_syncInFlight && m_syncInFlight->sameAs(task)) m_syncInFlight.reset();
    co_return result;
}

// Turns every exception into false, so all callers that joined the task get a plain result.
QCoro::Task<bool> FocusRulesProvider::syncGuarded() {
    try {
        co_return co_await syncOnce();
    } catch (const std::exception& e) {
        log::debug(std::string("[Rules] sync error: ") + e.what());
    } catch (...) {
        log::debug("[Rules] sync error: unknown error");
    }
    co_return false;
}

QCoro::Task<bool> FocusRulesProvider::syncOnce() {
    AliveGuard<FocusRulesProvider> alive(this);
    // Without the load, the merge would take the empty starting list for the user's local rules.
    if (!m_loaded) {
        co_await load();
        if (!alive) co_return false;
    }
    FocusRulesSyncService& cloud = FocusRulesSyncService::instance();
    if (!cloud.ready() || !AccountSwitch::syncAllowed()) co_return false;
    StorageService* store = co_await storage();
    if (!alive) co_return false;
    // The list as it was before the cloud was asked: an edit made while any cloud call is under
    // way replaces it, and this sync then applies nothing.
    const RuleList before = m_rules;

    // Deletions made here that the cloud has not confirmed yet.
    const std::vector<std::string> pending = store->pendingRuleDeletes();
    if (!pending.empty()) {
        std::set<std::string> done;
        for (const std::string& id : pending) {
            const bool ok = co_await cloud.deleteRule(id);
            if (!alive) co_return false;
            // Only confirmed ids are collected; the others stay pending for the next sync.
            if (ok) done.insert(id);
        }
        // Read again: a deletion made meanwhile stays pending.
        std::vector<std::string> left;
        for (const std::string& id : store->pendingRuleDeletes()) {
            if (!done.count(id)) left.push_back(id);
        }
        co_await store->setPendingRuleDeletes(std::move(left));
        if (!alive) co_return false;
    }

    const std::optional<std::vector<FocusRule>> cloudRules = co_await cloud.fetchAll();
    // No value ends the sync before the merge, whereas an empty list is an answer and is merged.
    if (!alive || !cloudRules) co_return false;
    const std::set<std::string> deleted = co_await cloud.fetchDeletedIds();
    if (!alive) co_return false;

    // Ids the cloud has not confirmed are handed to the merge, since the fetched rules may still
    // contain them.
    const std::vector<std::string> pendingNow = store->pendingRuleDeletes();
    RuleMergeResult result = rules::mergeRules(
        deleted, *before, std::set<std::string>(pendingNow.begin(), pendingNow.end()), *cloudRules);
    // Compares pointers, not contents: every change installs a new list, and before keeps the old
    // one alive, so its address cannot be reused. Clearing the sync time lets the next
    // syncIfStale() run without waiting for maxAge.
    if (m_rules != before) {
        m_lastCloudSync.reset();
        co_return false;
    }

    bool changed = result.changed;
    if (!result.duplicateIds.empty()) {
        std::vector<std::string> failed;
        for (const std::string& id : result.duplicateIds) {
            const bool ok = co_await cloud.deleteRule(id);
            if (!alive) co_return false;
            if (!ok) failed.push_back(id);
        }
        // Read after the cloud calls so that ids added meanwhile are kept. A failed id may already
        // be pending, hence the removal of repeats.
        std::vector<std::string> next = store->pendingRuleDeletes();
        next.insert(next.end(), failed.begin(), failed.end());
        std::vector<std::string> pendingNext = withoutRepeats(std::move(next));
        co_await store->setPendingRuleDeletes(std::move(pendingNext));
        if (!alive) co_return false;
        // Makes the merged list be applied and saved even if the merge itself reported no change.
        changed = true;
    }

    {
        // Applied under the list lock, so an edit is either wholly before it (and seen) or after it.
        const auto listLock = m_listLock;
        auto guard = co_await listLock->lock();
        if (!alive) co_return false;
        // Checked a second time because an edit may have come in during the duplicate deletions or
        // the wait for the lock. From here to setRules() nothing is awaited, so the answer still
        // holds.
        if (m_rules != before) {
            m_lastCloudSync.reset();
            co_return false;
        }
        // An unchanged merge skips the save, the push to the desktop program and the evaluation.
        if (changed) {
            setRules(std::move(result.merged));
            co_await persistLocked();
            if (!alive) co_return false;
            notify();
            evaluate();
        }
    }
    // Asked again because an account switch may have begun during the calls above. The push runs
    // after the lock is released, so edits can go on.
    if (!result.toPush.empty() && AccountSwitch::syncAllowed()) {
        co_await cloud.pushAll(std::move(result.toPush));
        if (!alive) co_return false;
    }
    // Reached only by a sync that ran to its end; one that stops early does not count as fresh.
    m_lastCloudSync = now();
    co_return true;
}

// ---- Passes ----

QCoro::Task<> FocusRulesProvider::loadEscapeState() {
    AliveGuard<FocusRulesProvider> alive(this);
    StorageService* store = co_await storage();
    if (!alive) co_return;
    m_suspension.lastEmergencyPassUse = instantOrNone(store->emergencyPassUsedAt());
    m_suspension.emergencyPassEnd = instantOrNone(store->emergencyPassUntil());
    m_suspension.vacationEnd = instantOrNone(store->vacationUntil());
}

bool FocusRulesProvider::isOnVacation() const {
    return m_suspension.onVacation(now());
}
bool FocusRulesProvider::isEmergencyPassActive() const {
    return m_suspension.passActive(now());
}
bool FocusRulesProvider::isSuspended() const {
    return m_suspension.suspended(now());
}
bool FocusRulesProvider::canRedeemEmergencyPass() const {
    return m_suspension.canRedeem(now());
}
std::optional<DateTime> FocusRulesProvider::emergencyPassAvailableAt() const {
    return m_suspension.passAvailableAt(now());
}
std::int64_t FocusRulesProvider::suspensionEndMs() const {
    return m_suspension.suspensionEndMs(now());
}
std::string FocusRulesProvider::relativeDays(const DateTime& t) {
    return rules::relativeDays(t, DateTime::now());
}

QCoro::Task<> FocusRulesProvider::startVacation(std::int64_t days) {
    AliveGuard<FocusRulesProvider> alive(this);
    // Out-of-range input is corrected, not refused: 0 or -3 becomes 1, and anything above the
    // maximum becomes the maximum.
    days = std::clamp<std::int64_t>(days, 1, rules::kMaxVacationDays);
    // Calendar days: a vacation ends at the same wall-clock time, also across a clock change.
    m_suspension.vacationEnd = addCalendarDays(now(), days);
    StorageService* store = co_await storage();
    if (!alive) co_return;
    co_await store->setVacationUntil(m_suspension.vacationEnd->millisecondsSinceEpoch());
    if (!alive) co_return;
    co_await applySuspensionState();
    if (!alive) co_return;
    notifyPools("A pool member paused rules for vacation.", "rule_break_started", "Rules paused");
}

QCoro::Task<> FocusRulesProvider::endVacation() {
    AliveGuard<FocusRulesProvider> alive(this);
    // Ends the vacation only. An emergency pass that is still running keeps the rules suspended.
    m_suspension.vacationEnd.reset();
    StorageService* store = co_await storage();
    if (!alive) co_return;
    co_await store->setVacationUntil(0);
    if (!alive) co_return;
    co_await applySuspensionState();
    if (!alive) co_return;
    notifyPools("A pool member resumed rule protection.", "rule_break_ended", "Rules resumed");
}

QCoro::Task<std::optional<std::string>> FocusRulesProvider::redeemEmergencyPass() {
    AliveGuard<FocusRulesProvider> alive(this);
    const DateTime at = now();
    if (m_suspension.onVacation(at) || m_suspension.passActive(at))
        co_return std::string("Rules are already suspended.");
    // A value here is the time from which the next pass may be used, so it means refusal; no value
    // means the pass is free.
    if (auto available = m_suspension.passAvailableAt(at))
        co_return "Your next emergency pass is available " + rules::relativeDays(*available, at) + ".";
    // Both fields are set before the first co_await, so a second call made during the saves meets
    // the checks above and is refused.
    m_suspension.lastEmergencyPassUse = at;
    m_suspension.emergencyPassEnd = at.plusSeconds(rules::kEmergencyPassSeconds);
    StorageService* store = co_await storage();
    if (!alive) co_return std::nullopt;
    // Both saves are started before either is awaited, as a QCoro task begins running when it is
    // called.
    auto a = store->setEmergencyPassUsedAt(at.millisecondsSinceEpoch());
    auto b = store->setEmergencyPassUntil(m_suspension.emergencyPassEnd->millisecondsSinceEpoch());
    co_await a;
    co_await b;
    if (!alive) co_return std::nullopt;
    co_await applySuspensionState();
    if (!alive) co_return std::nullopt;
    // The push service's trigger is inert on this build.
    notifyPools("A pool member used an emergency pass.", "rule_break_started", "Rule break started");
    co_return std::nullopt;
}

QCoro::Task<> FocusRulesProvider::applySuspensionState() {
    AliveGuard<FocusRulesProvider> alive(this);
    co_await pushRulesToNative();
    if (!alive) co_return;
    // Forgets the last signature so that evaluate() does not take the new state for one already
    // reported.
    m_lastSignature.reset();
    evaluate();
    co_await armWindowAlerts();
    if (!alive) co_return;
    notify();
}

// ---- Alerts ----

QCoro::Task<> FocusRulesProvider::armWindowAlerts() {
    // Recorded before the choice below, so it also marks the times when alerts were cancelled.
    m_alertsArmedAt = now();
    // Suspended rules block nothing, so their window alerts are cancelled. Starting or ending a
    // pass comes through here again and switches between the two branches.
    if (!isSuspended()) {
        std::vector<RuleWindowAlert> alerts = upcomingWindowAlerts();
        std::string mode = m_disciplineMode;
        co_await RuleNotifications::scheduleRuleWindowAlerts(std::move(alerts), m_canEnforce,
                                                             std::move(mode));
    } else {
        co_await RuleNotifications::cancelRuleWindowAlerts();
    }
}

std::vector<RuleWindowAlert> FocusRulesProvider::upcomingWindowAlerts() const {
    // Uses this platform's rules only; rules stored for other platforms raise no alerts here.
    return rules::upcomingWindowAlerts(*m_rulesHere, now());
}

rules::LiveRules FocusRulesProvider::rulesLiveAt(const DateTime& t) const {
    return rules::rulesLiveAt(*m_rulesHere, t);
}

}  // namespace tavix
