/*
 * Turns plain inputs into the dashboard's day score, focus total, distracting minutes and status
 * bar view; nothing is kept between calls. distractingKeys builds a key set,
 * distractingMinutesFrom measures usage against it, and the minutes go through DayScoreInputs into
 * dashboardDayScore, which ends in applyDistractionPenalty. A key and the text looked up must be
 * normalised alike, or a match is lost. statusBarView stands apart and turns session and rule
 * state into texts, a colour and a route.
 */
#include "app/screens/dashboard/dashboard_figures.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "app/providers/today_figures.h"

namespace tavix {

namespace {

std::string lower(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold for non-ASCII bytes.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string lowerNoSpaces(const std::string& s) {
    std::string out = lower(s);
    out.erase(std::remove(out.begin(), out.end(), ' '), out.end());
    return out;
}

}  // namespace

std::int64_t applyDistractionPenalty(std::int64_t base, std::int64_t distractingMinutes) {
    if (distractingMinutes <= 30) return base;
    // The division drops the remainder and the 1 counts the step just begun: 50 minutes give 20 /
    // 15 + 1 = 2 steps, so a base of 75 falls to 55.
    const std::int64_t penalty = 10 * ((distractingMinutes - 30) / 15 + 1);
    return std::clamp<std::int64_t>(base - penalty, 0, 100);
}

std::int64_t dashboardDayScore(const DayScoreInputs& in) {
    // Held at 0 when more periods are logged than protected, so the surplus can't eat into the
    // completed sessions.
    const std::int64_t unlogged =
        in.loggedRulePeriods < in.protectedPeriods ? in.protectedPeriods - in.loggedRulePeriods : 0;
    const std::int64_t completed = std::count_if(in.todaySessions.begin(), in.todaySessions.end(),
                                                 [](const FocusSessionModel& s) { return s.wasCompleted; });
    const std::int64_t n = unlogged + completed;
    // Two unlogged periods and one completed session give n = 3 and a base of 75.
    const std::int64_t base = n < 4 ? 25 * n : 100;
    return applyDistractionPenalty(base, in.distractingMinutes);
}

std::int64_t dashboardFocusToday(std::int64_t todayFocusMinutes, std::int64_t liveFocusMinutes,
                                 std::int64_t todayProtectedMinutes, std::int64_t todayRuleFocusMinutes) {
    return combinedFocusMinutes(todayFocusMinutes, liveFocusMinutes, todayProtectedMinutes, todayRuleFocusMinutes);
}

std::set<std::string> distractingKeys(const std::vector<NamedApp>& distractingApps,
                                      const std::vector<std::string>& blockedExecutables) {
    std::set<std::string> keys;
    for (const NamedApp& app : distractingApps) {
        if (!app.packageName.empty()) keys.insert(lower(app.packageName));
        if (!app.name.empty()) keys.insert(lowerNoSpaces(app.name));
    }
    for (const std::string& exe : blockedExecutables)
        if (!exe.empty()) keys.insert(lowerNoSpaces(exe));
    // A name made only of spaces passes the empty check above but shrinks to an empty key, which
    // is removed here.
    keys.erase(std::string());
    return keys;
}

std::int64_t distractingMinutesFrom(const std::set<std::string>& keys,
                                    const std::map<std::string, std::int64_t>& usageSeconds,
                                    const std::vector<std::map<std::string, std::string>>& installedApps) {
    std::unordered_map<std::string, std::string> nameByPackage;
    for (const auto& entry : installedApps) {
        auto pkg = entry.find("packageName");
        auto name = entry.find("name");
        nameByPackage[pkg == entry.end() ? std::string() : pkg->second] =
            name == entry.end() ? std::string() : name->second;
    }
    std::int64_t seconds = 0;
    for (const auto& [exe, secs] : usageSeconds) {
        // The display name is tried only when the executable name fails, so an app matching both
        // ways is still added once.
        bool match = keys.count(lower(exe)) != 0;
        if (!match) {
            auto it = nameByPackage.find(exe);
            if (it != nameByPackage.end()) {
                const std::string name = lowerNoSpaces(it->second);
                match = !name.empty() && keys.count(name) != 0;
            }
        }
        if (match && secs > 0) seconds += secs;
    }
    // Rounding down happens once, on the sum: two apps of 50 seconds give 100 / 60 = 1 minute,
    // where rounding each would give 0.
    return seconds / 60;
}

}  // namespace tavix

namespace tavix {

StatusBarView statusBarView(const StatusBarInputs& in) {
    constexpr std::uint32_t kGreen = 0xFF2ECC71, kAccent = 0xFFFF6A3D, kRed = 0xFFE74C3C;
    const bool enforcing = in.activeRules >= 1 && !in.suspended;
    // Missing blocking matters only while rules are enforcing; with none active, or with rules
    // suspended, the bar shows its other states.
    const bool blockingOff = enforcing && in.blockingUnavailable;
    StatusBarView v;
    v.pulsing = in.sessionLive || enforcing;
    v.color = in.sessionLive ? (in.onBreak ? kGreen : kAccent) : (enforcing ? kRed : kAccent);
    const std::string rules = std::to_string(in.activeRules) + (in.activeRules == 1 ? " rule" : " rules");
    // The order sets the priority: blocking that is off hides even a live session, and a live
    // session hides suspended rules. The check for an absent remainingLabel must stay ahead of the
    // branch that dereferences it.
    if (blockingOff) {
        v.title = "Blocking is off";
    } else if (in.sessionLive) {
        v.title = std::string(in.onBreak ? "Break" : "Focus") + " · " +
                  (in.paused ? std::string("Paused") : in.timeDisplay);
    } else if (in.suspended) {
        v.title = "Rules on a break";
    } else if (enforcing && !in.remainingLabel) {
        v.title = rules + " enforcing now";
    } else if (enforcing) {
        v.title = rules + " · " + *in.remainingLabel;
    } else {
        v.title = "Rules standing by";
    }
    if (blockingOff) {
        v.subtitle = "App blocking is off · click to turn it on";
    } else {
        std::vector<std::string> parts;
        // Two enforcing rules during a session, with 5 blocked apps and 40 minutes, read "2 rules
        // live  ·  5 apps blocked  ·  40m blocked today".
        if (in.sessionLive && enforcing) parts.push_back(rules + " live");
        // Apps, named as such: insights counts blocked hits, a different figure.
        const auto apps = [](std::int64_t n) { return std::to_string(n) + (n == 1 ? " app " : " apps "); };
        parts.push_back(enforcing ? apps(in.blockedCount) + "blocked" : apps(in.coveredCount) + "covered");
        parts.push_back(std::to_string(in.protectedMinutes) + "m blocked today");
        for (std::size_t i = 0; i < parts.size(); ++i) v.subtitle += (i ? "  ·  " : "") + parts[i];
    }
    v.target = blockingOff ? "/settings" : in.sessionLive ? "/focus" : "/rules";
    return v;
}

}  // namespace tavix
