/*
 * Turns the rules, a given time and the blocking state into the texts and states shown for blocked
 * apps and rule cards. Nothing is kept between calls, and the time comes in as a parameter, so the
 * same arguments and time zone give the same answer. A card's status is chosen first, and that
 * choice decides which label helper works out the remaining time. The hard-mode checks compare app
 * identifiers in lower case, one app at a time or through a set prepared once for many lookups.
 */
#include "app/screens/rules/rules_screen_logic.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "app/services/device_control/tavix_device_control_service.h"

namespace tavix::rulescreen {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // plain char can hold for non-ASCII bytes.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The cast truncates toward zero: 119 s gives 1, and anything under a minute either way gives 0.
std::int64_t wholeMinutes(Micros d) {
    return std::chrono::duration_cast<std::chrono::minutes>(d).count();
}
std::int64_t wholeHours(Micros d) {
    return std::chrono::duration_cast<std::chrono::hours>(d).count();
}

// The local wall time minuteOfDay on the calendar day `days` after now's date.
DateTime wallTimeOn(const DateTime& now, std::int64_t days, std::int64_t minuteOfDay) {
    const DateTime local = now.toLocal();
    // Building from calendar fields, not adding 24-hour steps, keeps the wall time across a clock
    // change. The day may pass the month's end and minute 1440 gives hour 24, so this relies on
    // DateTime::local carrying both over.
    return DateTime::local(local.year(), local.month(), local.day() + days, minuteOfDay / 60, minuteOfDay % 60);
}

}  // namespace

std::string formatShortDuration(std::int64_t seconds) {
    // Rounds up, so a running break never reads 0m: 1 s gives 1m and 3541 s gives 60 minutes,
    // shown as 1h. Negative input counts as zero.
    const std::int64_t m = (std::max<std::int64_t>(seconds, 0) + 59) / 60;
    if (m < 60) return std::to_string(m) + "m left";
    const std::int64_t h = m / 60, r = m % 60;
    if (r == 0) return std::to_string(h) + "h left";
    return std::to_string(h) + "h " + std::to_string(r) + "m left";
}

// Collects the apps of the enabled, currently active block rules in rule order, each once even
// when several rules name it. Suspension gives an empty result.
BlockedNow blockedNow(const std::vector<FocusRule>& rules, const DateTime& now, bool suspended, bool canEnforce) {
    BlockedNow out;
    if (suspended) return out;
    std::set<std::string> seen;
    for (const FocusRule& rule : rules) {
        if (!rule.enabled || rule.isAllowOnly || !rule.isActiveNow(now)) continue;
        for (const std::string& app : rule.apps)
            if (seen.insert(app).second) out.apps.push_back(app);
    }
    // With no app to block, blockingOff stays false even when enforcement is unavailable.
    out.blockingOff = !out.apps.empty() && !canEnforce;
    return out;
}

BlockedTitle blockedTitle(std::size_t blockedCount, std::size_t onBreakCount, std::int64_t breakSeconds,
                          bool blockingOff) {
    // Blocking off outranks the counts, so no break time is shown then.
    if (blockingOff) return {"Apps ready to block", "BLOCKING OFF", true};
    BlockedTitle t{"Blocked apps", "", false};
    if (blockedCount == 0) return t;
    if (onBreakCount < 1)
        t.trailing = std::to_string(blockedCount) + " active";
    else
        t.trailing = std::to_string(onBreakCount) + " open - " + formatShortDuration(breakSeconds);
    return t;
}

std::string bubbleStatus(bool blockingOff, bool onBreak, std::int64_t breakSeconds, bool hardMode) {
    if (blockingOff) return "Blocking off";
    if (!onBreak) return hardMode ? "Hard mode" : "Unblock";
    return unblockLeftLabel(breakSeconds);
}

std::optional<DateTime> nextRuleStart(const FocusRule& rule, const DateTime& now) {
    if (rule.type != FocusRuleType::schedule) return std::nullopt;
    const std::int64_t today = localDayNumber(now);
    // Eight days are tried, not seven: a Monday-only 09:00 rule asked on Monday at 10:00 has
    // missed today's start and matches again only at i = 7.
    for (std::int64_t i = 0; i <= 7; ++i) {
        const int weekday = weekdaySunday0OfDayNumber(today + i);
        // An empty day list means every day.
        if (!rule.days.empty() && std::find(rule.days.begin(), rule.days.end(), weekday) == rule.days.end())
            continue;
        const DateTime candidate = wallTimeOn(now, i, std::clamp<std::int64_t>(rule.startMinutes, 0, 1439));
        // Strictly later: a start equal to now is passed over for the next matching day.
        if (candidate.microsecondsSinceEpoch() > now.microsecondsSinceEpoch()) return candidate;
    }
    return std::nullopt;
}

std::int64_t minutesUntilRuleEnds(const FocusRule& rule, const DateTime& now) {
    const std::int64_t start = rule.startMinutes, end = rule.endMinutes;
    std::int64_t days = 0;
    // A window whose start is not before its end runs past midnight. For 22:00 to 06:00, at 23:00
    // the end is tomorrow (420 minutes left), while at 02:00 it is today (240). Equal start and
    // end count as a full day.
    if (start >= end && now.toLocal().minuteOfDay() >= start) days = 1;
    const DateTime endAt = wallTimeOn(now, days, std::clamp<std::int64_t>(end, 0, 1440));
    // The lower bound keeps the last partial minute at 1 instead of 0.
    return std::clamp<std::int64_t>(wholeMinutes(endAt - now), 1, 1440);
}

std::string pausedLabel(const FocusRule& rule, const DateTime& now) {
    // A rule that is switched off shows no time, even if it also has a pause end.
    if (!rule.enabled || !rule.pausedUntil) return "Paused";
    const Micros d = *rule.pausedUntil - now;
    const std::int64_t m = wholeMinutes(d);
    if (m < 1) return "Resuming";
    if (m < 60) return "Paused " + std::to_string(m) + "m";
    const std::int64_t h = wholeHours(d);
    // Hours and days round down: 50 hours reads 2d.
    if (h > 23) return "Paused " + std::to_string(h / 24) + "d";
    return "Paused " + std::to_string(h) + "h";
}

std::string startsLabel(const FocusRule& rule, const DateTime& now) {
    const auto t = nextRuleStart(rule, now);
    if (!t) return "No window";
    const Micros d = *t - now;
    const std::int64_t m = wholeMinutes(d);
    // The added minute covers the part cut off by truncation, so a start 30 s away reads 1m rather
    // than 0m.
    if (m < 60) return "Starts in " + std::to_string(m + 1) + "m";
    const std::int64_t h = wholeHours(d);
    if (h > 23) return "Starts in " + std::to_string(h / 24) + "d";
    return "Starts in " + std::to_string(h) + "h";
}

RuleCardStatus ruleCardStatus(const FocusRule& rule, const DateTime& now, bool suspended, bool canEnforce) {
    RuleCardStatus s;
    // A switched-off rule and one whose pause is still running share the paused state, which is
    // tested first and so wins over an active window.
    const bool paused = !rule.enabled || (rule.pausedUntil && now.microsecondsSinceEpoch() <
                                                                  rule.pausedUntil->microsecondsSinceEpoch());
    // Suspension makes an active rule count as idle, so its card shows the next start instead of
    // the time left.
    const bool active = rule.isActiveNow(now) && !suspended;
    if (paused) {
        s.state = CardState::paused;
        s.label = pausedLabel(rule, now);
    } else if (active && !canEnforce) {
        s.state = CardState::notBlocking;
        s.label = "NOT BLOCKING";
    } else if (active) {
        s.state = CardState::active;
        s.label = FocusRule::formatDuration(minutesUntilRuleEnds(rule, now)) + " left";
    } else {
        s.state = CardState::idle;
        s.label = startsLabel(rule, now);
    }
    if (s.state == CardState::notBlocking)
        s.appsLine = "App blocking is off";
    else if (rule.apps.empty())
        s.appsLine = "No apps selected";
    else
        s.appsLine =
            rule.apps.size() == 1 ? "1 app blocked" : std::to_string(rule.apps.size()) + " apps blocked";
    return s;
}

// Reads the difficulty from the second colon-separated field: "a:hard:b" gives hard. A missing
// colon or an unknown name falls back to the mode's difficulty.
ChallengeDifficulty challengeDifficultyFromRoute(std::string_view result, std::string_view mode) {
    const auto colon = result.find(':');
    if (colon == std::string_view::npos) return difficultyForMode(mode);
    std::string_view second = result.substr(colon + 1);
    if (const auto next = second.find(':'); next != std::string_view::npos) second = second.substr(0, next);
    for (ChallengeDifficulty d : {ChallengeDifficulty::easy, ChallengeDifficulty::medium, ChallengeDifficulty::hard,
                                  ChallengeDifficulty::brutal})
        if (enumName(d) == second) return d;
    return difficultyForMode(mode);
}

std::vector<FocusRule> activeRulesFor(const std::vector<FocusRule>& rules, std::string_view appId,
                                      const DateTime& now) {
    const std::string id = lower(appId);
    std::vector<FocusRule> out;
    for (const FocusRule& rule : rules) {
        if (!rule.enabled || rule.isAllowOnly || !rule.isActiveNow(now)) continue;
        if (std::any_of(rule.apps.begin(), rule.apps.end(), [&](const std::string& a) { return lower(a) == id; }))
            out.push_back(rule);
    }
    return out;
}

// The first matching hardcore rule is enough to refuse; nullopt means no hard-mode rule holds the
// app.
std::optional<std::string> hardModeHold(const std::vector<FocusRule>& rules, std::string_view appId,
                                        const std::string& label, const DateTime& now) {
    for (const FocusRule& rule : activeRulesFor(rules, appId, now))
        if (rule.difficulty == RuleDifficulty::hardcore)
            return label + " is held by a hard-mode rule: no unblocks until it ends.";
    return std::nullopt;
}

// Applies the same conditions as hardModeHold in one pass over the rules, so checking many apps
// needs no repeated scan or rule copies.
std::set<std::string> hardModeHeldApps(const std::vector<FocusRule>& rules, const DateTime& now) {
    std::set<std::string> held;
    for (const FocusRule& rule : rules) {
        if (rule.difficulty != RuleDifficulty::hardcore || !rule.enabled || rule.isAllowOnly ||
            !rule.isActiveNow(now))
            continue;
        for (const std::string& a : rule.apps) held.insert(lower(a));
    }
    return held;
}

// The set must hold lower-case identifiers, as hardModeHeldApps builds it, because only appId is
// lowered here. It reflects the time it was built for, so it has to be rebuilt as rules start and
// end.
bool isHardModeHeld(const std::set<std::string>& held, std::string_view appId) {
    return !held.empty() && held.count(lower(appId)) > 0;
}

}  // namespace tavix::rulescreen
