// FocusRulesProvider: the stored rule list ("focus_rules_json") and its edits.
#include <algorithm>
#include <exception>

#include "app/providers/device_bridge.h"
#include "app/providers/focus_rules_provider.h"
#include "app/services/rules_sync/focus_rules_sync_service.h"
#include "app/services/storage/storage_service.h"
#include "app/services/storage/unsaved_changes.h"
#include "app/utils/never_blockable.h"
#include "common/log.h"

namespace tavix {

// Reads, edits and writes the stored rule list. An edit takes the list lock, makes sure the first
// load has run, changes a copy of the list and commits it: the new list goes to the listeners, the
// store, the desktop program and the alerts, and is then evaluated. Cloud calls follow the commit,
// and their failure never undoes the local edit. Functions ending in Locked do not take the lock
// themselves. The provider may be gone after a co_await, so an AliveGuard is checked before
// members are used again.
QCoro::Task<> FocusRulesProvider::load() {
    AliveGuard<FocusRulesProvider> alive(this);
    const auto listLock = m_listLock;
    auto guard = co_await listLock->lock();
    if (!alive || m_loaded) co_return;
    co_await loadLocked();
}

QCoro::Task<> FocusRulesProvider::loadLocked() {
    AliveGuard<FocusRulesProvider> alive(this);
    StorageService* store = co_await storage();
    if (!alive) co_return;
    std::vector<FocusRule> loaded;
    std::vector<FocusRule> cleaned;
    bool needsMigration = false;
    try {
        const std::optional<json::Json> parsed = json::parse(store->focusRulesJson());
        if (!parsed) throw json::ReadError("the stored text is not JSON");
        if (parsed->is_array()) {
            for (const json::Json& item : *parsed) {
                if (!item.is_object()) continue;
                auto rule = json::tryRead([&] { return FocusRule::fromJson(item); });
                if (!rule) {
                    // One unreadable rule does not take the others with it.
                    log::debug("[Rules] load error: skipped an unreadable rule");
                    continue;
                }
                // The stored item is checked, not the parsed rule: a missing createdAt makes this
                // load write the list back once, so that the next load finds the field.
                if (json::field(item, "createdAt").is_null()) needsMigration = true;
                loaded.push_back(std::move(*rule));
            }
        }
        const DateTime at = now();
        for (FocusRule& rule : loaded) {
            std::vector<std::string> kept;
            for (const std::string& app : rule.apps) {
                // Apps that must never be blocked are dropped from lists stored earlier too. With
                // three apps of which one is never blockable, kept has 2 entries against 3, so the
                // rule is copied with the shorter list and a new updatedAt.
                if (!isNeverBlockable(app)) kept.push_back(app);
            }
            // Filtering only removes entries, so an equal size means nothing was dropped and the
            // rule keeps its updatedAt.
            if (kept.size() == rule.apps.size()) continue;
            rule = rule.copyWith({.apps = std::move(kept), .updatedAt = at});
            cleaned.push_back(rule);
        }
    } catch (const std::exception& e) {
        log::debug(std::string("[Rules] load error: ") + e.what());
        // Text that cannot be parsed gives an empty list. Clearing the other two as well means
        // this load does not write that empty list over the stored text.
        loaded.clear();
        cleaned.clear();
        needsMigration = false;
    }
    setRules(std::move(loaded));
    // Set after a failed read too, so the list counts as loaded and later calls do not read it
    // again.
    m_loaded = true;
    m_needsCreatedAtMigration = needsMigration;
    if (m_needsCreatedAtMigration || !cleaned.empty()) {
        m_needsCreatedAtMigration = false;
        co_await persistLocked();
        if (!alive) co_return;
        // Only rules that lost an app are sent to the cloud. The calls are not awaited, so the
        // list lock is not held for the network.
        for (const FocusRule& rule : cleaned)
            fireAndForget(FocusRulesSyncService::instance().upsert(rule), "[Rules] upsert");
    }
    notify();
}

QCoro::Task<> FocusRulesProvider::resetForAccountSwitch() {
    AliveGuard<FocusRulesProvider> alive(this);
    {
        const auto listLock = m_listLock;
        auto guard = co_await listLock->lock();
        if (!alive) co_return;
        // Replaces the list pointer, which is what syncOnce() compares to find out that its
        // snapshot is out of date.
        setRules({});
        m_loaded = false;
        m_needsCreatedAtMigration = false;
        m_lastSignature.reset();
        m_canEnforceAtLastChange.reset();
        m_limits.clear();
        m_suspension = {};
        m_wasSuspended = false;
        m_usageToday.clear();
        m_usageDay.reset();
        m_lastPushedRules.reset();
        m_alertsArmedAt.reset();
        // A sync still under way sees its list replaced and applies nothing.
        m_syncInFlight.reset();
        m_lastCloudSync.reset();
        // The lock is already held here, so this is loadLocked(); load() would ask for the same
        // lock again.
        co_await loadLocked();
        if (!alive) co_return;
        co_await loadEscapeState();
        if (!alive) co_return;
    }
    // Runs after the block has released the lock, so edits need not wait for the desktop program
    // to answer.
    co_await pushRulesToNative();
    if (!alive) co_return;
    co_await bridge::updateRules(false);
    if (!alive) co_return;
    co_await RuleNotifications::cancelRuleWindowAlerts();
    if (!alive) co_return;
    notify();
}

QCoro::Task<> FocusRulesProvider::persist() {
    co_await persistLocked();
}

// Writes the rules of all platforms as one JSON array in list order. A failed save is only logged:
// the push and the alerts still follow, so the list in memory takes effect even when it could not
// be stored.
QCoro::Task<> FocusRulesProvider::persistLocked() {
    AliveGuard<FocusRulesProvider> alive(this);
    try {
        json::Json list = json::Json::array();
        // The array is filled before the first co_await, so the saved text is one consistent state
        // of the list.
        for (const FocusRule& r : *m_rules) list.push_back(r.toJson());
        StorageService* store = co_await storage();
        co_await store->setFocusRulesJson(json::dump(list));
    } catch (const std::exception& e) {
        log::debug(std::string("[Rules] persist error: ") + e.what());
    }
    // A list the disk refused stays in the store and is saved when it can be; the rules screen says so.
    UnsavedChanges::instance().noteChange(ChangePlace::rules, PreferencesStore::kSource, u"Your rule change");
    if (!alive) co_return;
    co_await pushRulesToNative();
    if (!alive) co_return;
    co_await armWindowAlerts();
}

// Edits wait for the first load, so it never overwrites them. Runs under the list lock; false when
// the provider went away meanwhile.
QCoro::Task<bool> FocusRulesProvider::ensureLoadedLocked() {
    AliveGuard<FocusRulesProvider> alive(this);
    if (!m_loaded) co_await loadLocked();
    co_return static_cast<bool>(alive);
}

// Takes an edited list: tells the listeners at once (the desktop program may answer the push late,
// or never), then persists and pushes it and evaluates again. Runs under the list lock; false when
// the provider went away meanwhile.
QCoro::Task<bool> FocusRulesProvider::commitLocked(std::vector<FocusRule> next) {
    AliveGuard<FocusRulesProvider> alive(this);
    setRules(std::move(next));
    notify();
    co_await persistLocked();
    if (!alive) co_return false;
    evaluate();
    co_return true;
}

// Copy, edit and commit happen under one hold of the lock. Of two edits started together, the
// second copies the list the first has committed, so neither is lost.
QCoro::Task<bool> FocusRulesProvider::editList(const ListEdit& edit) {
    AliveGuard<FocusRulesProvider> alive(this);
    const auto listLock = m_listLock;
    auto guard = co_await listLock->lock();
    if (!alive) co_return false;
    const bool loaded = co_await ensureLoadedLocked();
    if (!loaded) co_return false;
    // Published lists are const and shared, so the edit works on a copy and readers holding the
    // old pointer are not disturbed.
    std::vector<FocusRule> next = *m_rules;
    edit(next);
    co_return co_await commitLocked(std::move(next));
}

QCoro::Task<> FocusRulesProvider::addRule(FocusRule rule) {
    if (!rule.platform) rule = rule.copyWith({.platform = std::string("windows")});
    // Capturing by reference works because this coroutine keeps rule alive while it awaits
    // editList().
    const ListEdit add = [&rule](std::vector<FocusRule>& next) { next.push_back(rule); };
    const bool committed = co_await editList(add);
    if (!committed) co_return;
    fireAndForget(FocusRulesSyncService::instance().upsert(rule), "[Rules] upsert");
    // The push service's "has_blocks" tag is inert on this build.
}

QCoro::Task<> FocusRulesProvider::updateRule(FocusRule rule) {
    std::optional<FocusRule> stamped;
    const ListEdit replace = [&](std::vector<FocusRule>& next) {
        // Filled inside the edit, after the wait for the lock and the load. When editList()
        // returns true the edit has run, so stamped holds a value below.
        stamped = rule.touched();
        for (FocusRule& r : next) {
            if (r.id == stamped->id) r = *stamped;
        }
    };
    const bool committed = co_await editList(replace);
    if (!committed) co_return;
    fireAndForget(FocusRulesSyncService::instance().upsert(*stamped), "[Rules] upsert");
}

QCoro::Task<> FocusRulesProvider::toggleRule(std::string ruleId, bool enabled) {
    std::optional<FocusRule> first;
    const ListEdit toggle = [&](std::vector<FocusRule>& next) {
        const DateTime at = now();
        for (FocusRule& r : next) {
            if (r.id != ruleId) continue;
            // Switching a rule on also ends its pause; switching it off leaves pausedUntil as it
            // was.
            r = r.copyWith({.enabled = enabled, .clearPausedUntil = enabled, .updatedAt = at});
            // Every entry with this id is changed, but one copy is enough for the cloud. With an
            // unknown id first stays empty and nothing is sent.
            if (!first) first = r;
        }
    };
    const bool committed = co_await editList(toggle);
    if (!committed) co_return;
    if (first && !first->name.empty())
        fireAndForget(FocusRulesSyncService::instance().upsert(*first), "[Rules] upsert");
}

QCoro::Task<> FocusRulesProvider::deleteRule(std::string ruleId) {
    AliveGuard<FocusRulesProvider> alive(this);
    StorageService* store = nullptr;
    {
        const auto listLock = m_listLock;
        auto guard = co_await listLock->lock();
        if (!alive) co_return;
        const bool loaded = co_await ensureLoadedLocked();
        if (!loaded) co_return;
        std::vector<FocusRule> next;
        for (const FocusRule& r : *m_rules) {
            if (r.id != ruleId) next.push_back(r);
        }
        const bool committed = co_await commitLocked(std::move(next));
        if (!committed) co_return;
        store = co_await storage();
        if (!alive) co_return;
        std::vector<std::string> pending = store->pendingRuleDeletes();
        // The id is stored as pending before the cloud is asked, so a failed call or an early exit
        // leaves a record that the next sync retries. An id already there is not added twice.
        if (std::find(pending.begin(), pending.end(), ruleId) == pending.end()) pending.push_back(ruleId);
        co_await store->setPendingRuleDeletes(std::move(pending));
        if (!alive) co_return;
    }
    // The cloud part runs outside the lock: it may take long and never blocks an edit.
    const bool ok = co_await FocusRulesSyncService::instance().deleteRule(ruleId);
    // On failure the id stays pending, and syncOnce() tries it again.
    if (!alive || !ok) co_return;
    // Read again because other deletions may have been recorded during the cloud call. If b was
    // confirmed and the list is now a, b, c, then a and c remain.
    std::vector<std::string> pending = store->pendingRuleDeletes();
    pending.erase(std::remove(pending.begin(), pending.end(), ruleId), pending.end());
    co_await store->setPendingRuleDeletes(std::move(pending));
}

QCoro::Task<int> FocusRulesProvider::seedStarterRulesFromInstalledApps() {
    StorageService* store = co_await storage();
    // No rules are created here: the stored flag is set if it was not yet, and the result is 0
    // either way.
    if (!store->rulesSeeded()) co_await store->setRulesSeeded();
    co_return 0;
}

}  // namespace tavix
