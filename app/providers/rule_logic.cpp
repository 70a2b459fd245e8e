/*
 * Turns rules, a moment and usage counters into plain results for the caller to act on.
 * evaluateRules collects apps from open windows first and from tripped usage limits second; the
 * tracker passed to it is the state that lives on between calls. mergeRules reconciles the local
 * and cloud lists by id and then runs the result through duplicateRuleIds. The window alerts ask
 * rulesLiveAt which rules hold just inside each edge of a window. The current time is always a
 * parameter, so the functions read no clock of their own.
 */
#include "app/providers/rule_logic.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "common/text.h"

namespace tavix::rules {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// The end of a pause is exclusive: at exactly pausedUntil the rule counts again.
bool pausedAt(const FocusRule& r, const DateTime& now) {
    return r.pausedUntil && now.isBefore(*r.pausedUntil);
}

// An empty day list means the rule runs on every weekday.
bool runsOnWeekday(const std::vector<std::int64_t>& days, int weekday) {
    return days.empty() || std::find(days.begin(), days.end(), weekday) != days.end();
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// Wall-clock microseconds: the instant shifted by its local offset, so a day with a clock change
// still counts as one day.
std::int64_t wallMicros(const DateTime& t) {
    const DateTime local = t.toLocal();
    return local.microsecondsSinceEpoch() + local.timeZoneOffsetSeconds() * kMicrosPerSecond;
}

// A rule without a platform yields the empty text, so two such rules compare as equal in the
// duplicate key.
std::string platformKey(const FocusRule& r) {
    return r.effectivePlatform().value_or("");
}

}  // namespace

// ---- Usage limits ----

const UsageLimitTracker::Baseline* UsageLimitTracker::find(const std::string& ruleId,
                                                           const std::string& app) const {
    // The key has to be built exactly as in isLimitBlocking. The returned pointer is good until
    // that entry is erased or the tracker is cleared.
    auto it = baselines_.find(ruleId + "|" + app);
    return it == baselines_.end() ? nullptr : &it->second;
}

// Measures usage from the stored baseline, or from zero when there is none; an entry first appears
// when a limit trips. With a 30 minute limit and a 15 minute cooldown, the app trips at 1800
// seconds. If the counter still shows 1800 when the cooldown ends, that becomes the baseline and
// the next trip comes at 3600.
bool UsageLimitTracker::isLimitBlocking(const FocusRule& rule, const std::string& app, UsageCounts usage,
                                        const DateTime& now) {
    const std::string key = rule.id + "|" + app;
    const std::int64_t today = localDayNumber(now);
    Baseline base{.day = today};
    if (auto it = baselines_.find(key); it != baselines_.end()) {
        if (it->second.day == today) {
            base = it->second;
        } else if (it->second.until && now.isBefore(*it->second.until)) {
            return true;  // a cooldown that runs past midnight holds to its end
        } else {
            baselines_.erase(it);  // yesterday's counting ends at midnight
        }
    }
    // Only an entry made today gets here with an end time, since entries of earlier days were
    // settled above.
    if (base.until) {
        if (now.isBefore(*base.until)) return true;
        // The trip ran out: count again from the present counters.
        baselines_[key] = Baseline{.opens = usage.opens, .seconds = usage.seconds, .day = today};
        // Usage since the new baseline is zero, so no limit can be reached on this call.
        return false;
    }
    // One counter falling below its baseline is enough to drop both. With a baseline of 1800
    // seconds and a counter now at 120, the used time becomes 120 instead of -1680.
    if (usage.opens < base.opens || usage.seconds < base.seconds) {
        // The counters started again below the baseline: it no longer means anything.
        baselines_.erase(key);
        base = Baseline{.day = today};
    }
    const std::int64_t usedSeconds = usage.seconds - base.seconds;
    const std::int64_t usedOpens = usage.opens - base.opens;
    // A limit below 1 counts as not set, and reaching the limit exactly already trips it: 10
    // minutes trips at 600 seconds. An open-limit rule may also carry a time limit, and then
    // whichever is reached first blocks.
    const bool overTime = rule.limitMinutes >= 1 && usedSeconds >= rule.limitMinutes * 60;
    const bool overOpens =
        rule.type == FocusRuleType::openLimit && rule.openLimit >= 1 && usedOpens >= rule.openLimit;
    bool tripped = false;
    switch (rule.type) {
        case FocusRuleType::openLimit:
            tripped = overOpens || overTime;
            break;
        case FocusRuleType::timeLimit:
            tripped = overTime;
            break;
        case FocusRuleType::schedule:
            tripped = false;
            break;
    }
    if (!tripped) return false;
    // Without a cooldown the block lasts to the next local midnight. The next call after that
    // finds an entry of an earlier day whose end has passed, and drops it.
    const DateTime until = rule.cooldownMinutes >= 1 ? now.toLocal().plusMinutes(rule.cooldownMinutes)
                                                     : localMidnightOfDayNumber(today + 1);
    baselines_[key] = Baseline{.opens = base.opens, .seconds = base.seconds, .until = until, .day = today};
    return true;
}

// Pauses and weekdays are not considered, so a limit rule that is paused or off today still asks
// for usage.
bool needsUsage(const std::vector<FocusRule>& rules) {
    return std::any_of(rules.begin(), rules.end(), [](const FocusRule& r) {
        return r.enabled && r.type != FocusRuleType::schedule && !r.apps.empty();
    });
}

// ---- Evaluation ----

RuleEvaluation evaluateRules(const std::vector<FocusRule>& rulesHere, const UsageMap& usage,
                             UsageLimitTracker& limits, const DateTime& now, bool canEnforce,
                             std::string_view disciplineMode) {
    RuleEvaluation ev;
    std::set<std::string> apps;
    std::set<std::string> sites;
    // Holds the last active rule seen, so it is read only when activeCount is exactly 1.
    const FocusRule* onlyActive = nullptr;
    for (const FocusRule& r : rulesHere) {
        if (!r.isActiveNow(now)) continue;
        ++ev.activeCount;
        onlyActive = &r;
        // The apps of an allow-only rule must not land in the block list. The rule is counted
        // instead, which keeps enforcing true even when both block lists are empty.
        if (r.isAllowOnly) {
            if (!r.apps.empty()) ++ev.allowOnlyCount;
            continue;
        }
        apps.insert(r.apps.begin(), r.apps.end());
        sites.insert(r.sites.begin(), r.sites.end());
    }
    if (!usage.empty()) {
        const int weekday = now.toLocal().weekdaySunday0();
        for (const FocusRule& r : rulesHere) {
            // Limit rules are filtered by pause and weekday only; their start and end minutes play
            // no part here.
            if (r.type == FocusRuleType::schedule || !r.enabled || pausedAt(r, now)) continue;
            if (!runsOnWeekday(r.days, weekday)) continue;
            for (const std::string& app : r.apps) {
                auto it = usage.find(app);
                if (it == usage.end()) continue;
                // Asked even when the app is already in the set, because the call also records
                // trips and moves baselines.
                if (limits.isLimitBlocking(r, app, it->second, now)) apps.insert(app);
            }
        }
    }
    ev.blockedApps.assign(apps.begin(), apps.end());
    ev.blockedSites.assign(sites.begin(), sites.end());
    ev.enforcing = !ev.blockedApps.empty() || !ev.blockedSites.empty() || ev.allowOnlyCount > 0;
    // The lists come out of sets, so reordering the rules leaves this text unchanged. Enforceable
    // apps a and b with no sites in mode m give "true|true|a,b||m".
    ev.signature = std::string(ev.enforcing ? "true" : "false") + "|" + (canEnforce ? "true" : "false") +
                   "|" + joined(ev.blockedApps, ",") + "|" + joined(ev.blockedSites, ",") + "|" +
                   std::string(disciplineMode);
    if (ev.activeCount == 1) {
        ev.label = onlyActive->name;
        ev.reasonLabel = onlyActive->name;
    } else {
        ev.label = std::to_string(ev.activeCount) + " rules";
        ev.reasonLabel = std::to_string(ev.activeCount) + " rules active";
    }
    return ev;
}

// Whether a window is open now is not tested: rules outside their hours are included with their
// days and minutes.
std::vector<NativeRule> nativeRulePayload(const std::vector<FocusRule>& rulesHere, const DateTime& now) {
    std::vector<NativeRule> out;
    for (const FocusRule& r : rulesHere) {
        if (!r.enabled || pausedAt(r, now) || r.type != FocusRuleType::schedule || r.apps.empty()) continue;
        out.push_back(NativeRule{r.days, r.startMinutes, r.endMinutes, r.apps, r.isAllowOnly});
    }
    return out;
}

std::optional<std::string> remainingLabel(const std::optional<DateTime>& end, const DateTime& now) {
    if (!end || end->isBefore(now)) return std::nullopt;
    // Whole minutes, rounded down: 90 minutes and 59 seconds give "1h 30m left". An end equal to
    // now is not yet past and gives "<1m left".
    const std::int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(*end - now).count();
    if (minutes < 1) return std::string("<1m left");
    const std::int64_t h = minutes / 60;
    const std::int64_t r = minutes % 60;
    if (h < 1) return std::to_string(r) + "m left";
    if (r == 0) return std::to_string(h) + "h left";
    return std::to_string(h) + "h " + std::to_string(r) + "m left";
}

// ---- Cloud merge ----

std::set<std::string> duplicateRuleIds(const std::vector<FocusRule>& rules) {
    auto sortedLower = [](const std::vector<std::string>& items) {
        std::vector<std::string> v;
        v.reserve(items.size());
        for (const auto& s : items) v.push_back(text::toLowerAscii(s));
        std::sort(v.begin(), v.end());
        return joined(v, ",");
    };
    // Two rules are copies when these texts match, regardless of letter case in names, apps and
    // sites or the order of days and list items. The id, the enabled flag and the timestamps stay
    // out, because copies may differ in them.
    auto keyOf = [&](const FocusRule& r) {
        std::vector<std::int64_t> days = r.days;
        std::sort(days.begin(), days.end());
        std::string d;
        for (std::size_t i = 0; i < days.size(); ++i) {
            if (i) d += ',';
            d += std::to_string(days[i]);
        }
        return text::toLowerAscii(text::trimBlanks(r.name)) + "|" + std::string(enumName(r.type)) + "|" + d +
               "|" + std::to_string(r.startMinutes) + "|" + std::to_string(r.endMinutes) + "|" +
               sortedLower(r.apps) + "|" + sortedLower(r.sites) + "|" + (r.isAllowOnly ? "true" : "false") +
               "|" + std::to_string(r.limitMinutes) + "|" + std::to_string(r.openLimit) + "|" +
               platformKey(r);
    };
    // Groups in order of first appearance.
    std::vector<std::vector<const FocusRule*>> groups;
    std::unordered_map<std::string, std::size_t> index;
    for (const FocusRule& r : rules) {
        // groups.size() is the index the new group will get. For a known key emplace changes
        // nothing and returns the entry of the existing group.
        auto [it, fresh] = index.emplace(keyOf(r), groups.size());
        if (fresh) groups.emplace_back();
        groups[it->second].push_back(&r);
    }
    std::set<std::string> dups;
    for (auto& g : groups) {
        if (g.size() < 2) continue;
        // The front rule of each group survives. Given A disabled from day 1, B enabled from day 3
        // and C enabled from day 2, the order is C, B, A and C stays. Full ties keep list order.
        std::stable_sort(g.begin(), g.end(), [](const FocusRule* a, const FocusRule* b) {
            if (a->enabled != b->enabled) return a->enabled;
            return a->createdAt.isBefore(b->createdAt);
        });
        for (std::size_t i = 1; i < g.size(); ++i) dups.insert(g[i]->id);
    }
    return dups;
}

// Deletion beats every edit, and otherwise the later updatedAt wins. The merged list keeps the
// local order, with rules known only to the cloud appended after it.
RuleMergeResult mergeRules(const std::set<std::string>& cloudDeletedIds, const std::vector<FocusRule>& local,
                           const std::set<std::string>& pendingDeleteIds,
                           const std::vector<FocusRule>& cloud) {
    RuleMergeResult out;
    std::set<std::string> tombstones = cloudDeletedIds;
    tombstones.insert(pendingDeleteIds.begin(), pendingDeleteIds.end());

    // True when the cloud holds a Windows rule that is not deleted, or a deletion record of a
    // Windows starter rule. The second case matters when the user has removed them all: untouched
    // local starters must not bring them back.
    out.cloudHasWindowsRules =
        std::any_of(
            cloud.begin(), cloud.end(),
            [&](const FocusRule& r) { return platformKey(r) == "windows" && !tombstones.count(r.id); }) ||
        std::any_of(cloudDeletedIds.begin(), cloudDeletedIds.end(),
                    [](const std::string& id) { return text::startsWith(id, "starter-windows-"); });

    std::unordered_map<std::string, const FocusRule*> cloudById;
    // Points into the cloud argument without copying. If an id occurs twice, the last row wins.
    for (const FocusRule& r : cloud) cloudById[r.id] = &r;
    std::unordered_set<std::string> localIds;
    for (const FocusRule& r : local) localIds.insert(r.id);

    for (const FocusRule& l : local) {
        if (tombstones.count(l.id)) {
            out.changed = true;
            continue;
        }
        auto it = cloudById.find(l.id);
        if (it == cloudById.end()) {
            // The cast cuts toward zero, so timestamps less than 2 seconds apart count as never
            // edited: 1.9 seconds becomes 1 and passes, 2.0 does not.
            const std::int64_t editedSeconds =
                std::chrono::duration_cast<std::chrono::seconds>(l.updatedAt - l.createdAt).count();
            const bool neverEdited = editedSeconds >= -1 && editedSeconds <= 1;
            if (text::startsWith(l.id, "starter-") && neverEdited && out.cloudHasWindowsRules) {
                out.changed = true;
                continue;
            }
            out.merged.push_back(l);
            out.toPush.push_back(l);
            continue;
        }
        const FocusRule& c = *it->second;
        // On equal timestamps the local rule stays and nothing is pushed, so lists already in step
        // cause no uploads.
        if (!l.updatedAt.isBefore(c.updatedAt)) {
            out.merged.push_back(l);
            if (l.updatedAt.isAfter(c.updatedAt)) out.toPush.push_back(l);
            continue;
        }
        // A newer cloud rule with an empty site list would otherwise wipe the sites kept here.
        if (c.sites.empty() && !l.sites.empty()) {
            out.merged.push_back(c.copyWith({.sites = l.sites}));
        } else {
            out.merged.push_back(c);
        }
        out.changed = true;
    }
    std::unordered_set<std::string> appended;
    for (const FocusRule& c : cloud) {
        if (localIds.count(c.id) || tombstones.count(c.id) || appended.count(c.id)) continue;
        appended.insert(c.id);
        // Read through the map, so a repeated id yields the same last row that the local
        // comparison uses.
        out.merged.push_back(*cloudById[c.id]);
        out.changed = true;
    }
    // Runs on the merged list, so a local rule and a cloud rule with the same content but
    // different ids are caught too.
    out.duplicateIds = duplicateRuleIds(out.merged);
    if (!out.duplicateIds.empty()) {
        auto isDup = [&](const FocusRule& r) { return out.duplicateIds.count(r.id) != 0; };
        out.merged.erase(std::remove_if(out.merged.begin(), out.merged.end(), isDup), out.merged.end());
        // A rule just dropped as a duplicate must not be uploaded either.
        out.toPush.erase(std::remove_if(out.toPush.begin(), out.toPush.end(), isDup), out.toPush.end());
        out.changed = true;
    }
    return out;
}

// ---- Suspension passes ----

std::optional<DateTime> SuspensionState::passAvailableAt(const DateTime& now) const {
    // No value means either that no pass was ever used or that the wait is over; canRedeem treats
    // both as free.
    if (!lastEmergencyPassUse) return std::nullopt;
    const DateTime at = addCalendarDays(lastEmergencyPassUse->toLocal(), kEmergencyPassCooldownDays);
    if (now.isBefore(at)) return at;
    return std::nullopt;
}

// A pass that has ended is ignored rather than compared. With a vacation running to 5000 and a
// pass to 3000, the result is 5000.
std::int64_t SuspensionState::suspensionEndMs(const DateTime& now) const {
    std::int64_t end = 0;
    if (onVacation(now)) end = std::max(end, vacationEnd->millisecondsSinceEpoch());
    if (passActive(now)) end = std::max(end, emergencyPassEnd->millisecondsSinceEpoch());
    return end;
}

std::string relativeDays(const DateTime& t, const DateTime& now) {
    // Counts full 24 hour spans, not midnights: 23 hours ahead is 0 and reads "later today" even
    // across midnight, while 30 hours is 1 and reads "tomorrow".
    const std::int64_t d = (wallMicros(t) - wallMicros(now)) / kMicrosPerDay;  // truncated toward zero
    if (d < 1) return "later today";
    if (d == 1) return "tomorrow";
    return "in " + std::to_string(d) + " days";
}

// ---- Window alerts ----

LiveRules rulesLiveAt(const std::vector<FocusRule>& rulesHere, const DateTime& t) {
    std::vector<const FocusRule*> live;
    for (const FocusRule& r : rulesHere) {
        if (r.enabled && r.type == FocusRuleType::schedule && !r.apps.empty() && r.isActiveNow(t))
            live.push_back(&r);
    }
    if (live.empty()) return LiveRules{0, "Your rule window"};
    std::set<std::string> apps;
    for (const FocusRule* r : live) {
        // An allow-only rule still counts toward the label, but its apps are not blocked ones. An
        // app named by two rules counts once.
        if (!r->isAllowOnly) apps.insert(r->apps.begin(), r->apps.end());
    }
    LiveRules out;
    out.blockedAppCount = static_cast<std::int64_t>(apps.size());
    out.label = live.size() == 1 ? live.front()->name : std::to_string(live.size()) + " rules";
    return out;
}

std::vector<RuleWindowAlert> upcomingWindowAlerts(const std::vector<FocusRule>& rulesHere,
                                                  const DateTime& now) {
    // Four days of 86,400 seconds.
    const DateTime horizon = now.plusSeconds(345'600);
    std::vector<RuleWindowAlert> alerts;
    for (const FocusRuleWindow& w : focusRuleWindowsForRange(rulesHere, now, horizon)) {
        // A start no more than a minute away gets no alert. The rules are sampled a minute after
        // the start, so a window from 09:00 is judged at 09:01, when it is open.
        if (w.start.isAfter(now.plusSeconds(60))) {
            LiveRules live = rulesLiveAt(rulesHere, w.start.plusSeconds(60));
            alerts.push_back({w.start.toLocal(), true, std::move(live.label), live.blockedAppCount});
        }
        // A window already open still gets its end alert. Sampling a minute before the end, 16:59
        // for 17:00, catches the rules that are about to close.
        if (w.end.isAfter(now)) {
            LiveRules live = rulesLiveAt(rulesHere, w.end.plusSeconds(-60));
            alerts.push_back({w.end.toLocal(), false, std::move(live.label), live.blockedAppCount});
        }
    }
    std::stable_sort(alerts.begin(), alerts.end(), [](const RuleWindowAlert& a, const RuleWindowAlert& b) {
        return a.time.isBefore(b.time);
    });
    return alerts;
}

}  // namespace tavix::rules
