/*
 * Reads and writes rule records as JSON, decides whether a schedule rule is running at an instant,
 * and expands weekly schedules into concrete intervals. Reading is forgiving, with many bad values
 * becoming defaults. isActiveNow combines inWindow for the minute of the day with runsOn for the
 * weekday, and currentWindowEnd and the toggle-off check build on it. The interval expansion
 * shares runsOn but computes its own window bounds, so a change to what start and end minutes mean
 * affects both paths.
 */
#include "app/models/focus_rule.h"

#include "common/clock.h"
#include "common/text.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

namespace tavix {

namespace {

// Gives a remainder with the sign of the divisor, where % follows the dividend: floorMod(-30, 60)
// is 30, not -30. b must not be zero.
std::int64_t floorMod(std::int64_t a, std::int64_t b) {
    const std::int64_t r = a % b;
    return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

std::string twoDigits(std::int64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(v));
    return buf;
}

// Date from value: integer or real epoch milliseconds (local), ISO text, or a text of decimal
// milliseconds; anything else, or a value outside the date range, gives now.
DateTime dateFromValue(const json::Json& v) {
    std::optional<std::int64_t> millis;
    if (v.is_number_float()) {
        millis = json::truncateReal(v.get<double>());
    } else if (v.is_number()) {
        millis = json::exactInt(v);
    } else if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        // ISO text is tried before decimal milliseconds; a text that is neither leaves millis
        // empty and ends at now().
        if (auto t = DateTime::tryParse(s)) return *t;
        millis = json::parseDecimalInt(s);
    }
    if (millis) {
        if (auto t = DateTime::tryFromMillisecondsSinceEpoch(*millis)) return *t;
    }
    return DateTime::now();
}

// The start is inclusive and the end exclusive, and equal bounds mean the whole day. With s > e
// the window crosses midnight: for 1320 to 360, minutes 1380 and 120 are inside and 360 is
// outside.
bool inWindow(std::int64_t m, std::int64_t s, std::int64_t e) {
    if (s == e) return true;
    if (s < e) return s <= m && m < e;
    return m >= s || m < e;
}

bool runsOn(const std::vector<std::int64_t>& days, int weekday) {
    return days.empty() || std::find(days.begin(), days.end(), weekday) != days.end();
}

}  // namespace

FocusRuleType focusRuleTypeFromName(std::string_view name) {
    return enumFromName<FocusRuleType>(name).value_or(FocusRuleType::schedule);
}

RuleDifficulty ruleDifficultyFromName(std::string_view name) {
    return enumFromName<RuleDifficulty>(name).value_or(RuleDifficulty::easy);
}

FocusRule FocusRule::fromJson(const json::Json& map) {
    using namespace json;
    requireObject(map, "FocusRule");
    const Json& created = field(map, "createdAt");
    DateTime createdAt = dateFromValue(created);
    FocusRule r{.createdAt = createdAt};
    r.id = toText(field(map, "id"), "");
    r.name = toText(field(map, "name"), "Rule");
    const Json& type = field(map, "type");
    r.type = type.is_string() ? focusRuleTypeFromName(type.get_ref<const std::string&>())
                              : FocusRuleType::schedule;
    const Json& difficulty = field(map, "difficulty");
    r.difficulty = difficulty.is_string() ? ruleDifficultyFromName(difficulty.get_ref<const std::string&>())
                                          : RuleDifficulty::easy;
    const Json& enabled = field(map, "enabled");
    // Only a boolean false disables a rule; any other value leaves it enabled. isAllowOnly below
    // works the other way and needs a boolean true.
    r.enabled = !(enabled.is_boolean() && !enabled.get<bool>());
    const Json& allowOnly = field(map, "isAllowOnly");
    r.isAllowOnly = allowOnly.is_boolean() && allowOnly.get<bool>();
    r.days = truncatedListOr(field(map, "days"), "days");
    r.startMinutes = lenientInt(field(map, "startMinutes"), 540);
    r.endMinutes = lenientInt(field(map, "endMinutes"), 1020);
    r.limitMinutes = lenientInt(field(map, "limitMinutes"), 0);
    r.openLimit = lenientInt(field(map, "openLimit"), 0);
    r.cooldownMinutes = truncatedOr(field(map, "cooldownMinutes"), 0, "cooldownMinutes");
    r.apps = textListConverted(field(map, "apps"), "apps");
    r.sites = textListConverted(field(map, "sites"), "sites");
    // A number outside the date range leaves the rule without a pause, unlike the other dates,
    // which fall back to now.
    if (auto ms = exactInt(field(map, "pausedUntil")))
        r.pausedUntil = DateTime::tryFromMillisecondsSinceEpoch(*ms);
    const Json& updated = field(map, "updatedAt");
    // Null is handled here because dateFromValue would turn it into the current time and make an
    // old rule look freshly changed.
    r.updatedAt = updated.is_null() ? createdAt : dateFromValue(updated);
    const Json& platform = field(map, "platform");
    if (platform.is_string()) r.platform = platform.get<std::string>();
    return r;
}

json::Json FocusRule::toJson() const {
    using json::Json;
    Json j = Json::object();
    j["id"] = id;
    j["name"] = name;
    j["type"] = std::string(enumName(type));
    j["enabled"] = enabled;
    j["days"] = json::intList(days);
    j["startMinutes"] = startMinutes;
    j["endMinutes"] = endMinutes;
    j["apps"] = json::textList(apps);
    j["sites"] = json::textList(sites);
    j["isAllowOnly"] = isAllowOnly;
    j["limitMinutes"] = limitMinutes;
    j["openLimit"] = openLimit;
    j["difficulty"] = std::string(enumName(difficulty));
    j["cooldownMinutes"] = cooldownMinutes;
    j["pausedUntil"] = pausedUntil ? Json(pausedUntil->millisecondsSinceEpoch()) : Json(nullptr);
    j["createdAt"] = createdAt.millisecondsSinceEpoch();
    if (platform) j["platform"] = *platform;
    j["updatedAt"] = updatedAt.millisecondsSinceEpoch();
    return j;
}

FocusRule FocusRule::copyWith(const Changes& c) const {
    FocusRule r = *this;
    if (c.apps) r.apps = *c.apps;
    if (c.sites) r.sites = *c.sites;
    if (c.enabled) r.enabled = *c.enabled;
    // An empty optional means "keep", so it cannot remove a pause. clearPausedUntil does that, and
    // it is applied after pausedUntil so that it wins when both are given.
    if (c.pausedUntil) r.pausedUntil = c.pausedUntil;
    if (c.clearPausedUntil) r.pausedUntil.reset();
    if (c.platform) r.platform = c.platform;
    if (c.updatedAt) r.updatedAt = *c.updatedAt;
    return r;
}

FocusRule FocusRule::touched() const {
    return copyWith({.updatedAt = DateTime::now()});
}

bool FocusRule::isActiveNow() const {
    return isActiveNow(DateTime::now());
}

bool FocusRule::isActiveNow(const DateTime& at) const {
    if (!enabled) return false;
    if (pausedUntil && at.isBefore(*pausedUntil)) return false;
    if (type != FocusRuleType::schedule) return false;
    const DateTime t = at.toLocal();
    const DateTime::Fields f = t.fields();
    const std::int64_t m = f.hour * 60 + f.minute;
    if (!inWindow(m, startMinutes, endMinutes)) return false;
    // Turns 7 into 0 to match days, where Sunday is 0. For the step below, a 22:00 to 06:00 window
    // at 02:00 on Saturday has weekday 6, and (6 + 6) % 7 gives 5, so Friday must be in days.
    int weekday = f.weekday % 7;
    // After midnight in an overnight window: the window started on the previous calendar day.
    if (endMinutes < startMinutes && m < endMinutes) weekday = (weekday + 6) % 7;
    return runsOn(days, weekday);
}

std::optional<DateTime> FocusRule::currentWindowEnd(const DateTime& at) const {
    if (!isActiveNow(at) || startMinutes == endMinutes) return std::nullopt;
    const DateTime::Fields f = at.toLocal().fields();
    const std::int64_t m = f.hour * 60 + f.minute;
    // Wall-clock positions on the calendar, so a day with a clock change keeps 17:00 at 17:00.
    if (startMinutes < endMinutes || m < endMinutes)
        return DateTime::local(f.year, f.month, f.day, 0, endMinutes);
    // Before midnight in an overnight window, the end falls on the next day. The day passed can
    // exceed the month's length, such as 32, and DateTime::local has to carry it into the next
    // month.
    return DateTime::local(f.year, f.month, static_cast<std::int64_t>(f.day) + 1, 0, endMinutes);
}

bool FocusRule::isPausedNow() const {
    return pausedUntil && DateTime::now().isBefore(*pausedUntil);
}

bool FocusRule::isPaused() const {
    return !enabled || isPausedNow();
}

std::optional<std::string> FocusRule::effectivePlatform() const {
    if (platform) return platform;
    return RulePlatform::inferFromApps(apps);
}

// A rule whose platform cannot be told, because it has no apps or mixes both kinds, applies here
// too.
bool FocusRule::appliesHere() const {
    auto p = effectivePlatform();
    return !p || *p == "windows";
}

// Wraps minutes outside the day onto the clock: 1500 gives hour 25 and so "01:00", while -30 gives
// hour -1 and minute 30, so "23:30".
std::string FocusRule::formatTime(std::int64_t minutes) {
    const std::int64_t hour = floorMod(floorDiv(minutes, 60), 24);
    const std::int64_t minute = floorMod(minutes, 60);
    return twoDigits(hour) + ":" + twoDigits(minute);
}

std::string FocusRule::formatDuration(std::int64_t minutes) {
    if (minutes < 60) return std::to_string(minutes) + "m";
    const std::int64_t hours = minutes / 60;
    const std::int64_t rest = minutes % 60;
    if (rest == 0) return std::to_string(hours) + "h";
    return std::to_string(hours) + "h " + std::to_string(rest) + "m";
}

std::string FocusRule::windowLabel() const {
    return formatTime(startMinutes) + " \u2013 " + formatTime(endMinutes);
}

std::string FocusRule::daysLabel() const {
    return weekdaySetLabel(days, "Weekdays");
}

std::string FocusRule::summaryLabel() const {
    switch (type) {
        case FocusRuleType::openLimit:
            return "Blocks after " + std::to_string(openLimit) + " open" + (openLimit == 1 ? "" : "s") +
                   " today";
        case FocusRuleType::timeLimit:
            return "Blocks after " + formatDuration(limitMinutes) + " of use today";
        case FocusRuleType::schedule:
            break;
    }
    return daysLabel() + "  \u00b7  " + windowLabel();
}

std::vector<FocusRuleWindow> focusRuleWindowsForRange(const std::vector<FocusRule>& rules,
                                                      const DateTime& from, const DateTime& to) {
    std::vector<FocusRuleWindow> windows;
    if (!to.isAfter(from)) return windows;
    // The day before from's date, so an overnight window that began then is seen.
    const std::int64_t firstDay = localDayNumber(from) - 1;
    const std::int64_t lastDay = localDayNumber(to);
    for (std::int64_t day = firstDay; day <= lastDay; ++day) {
        const int weekday = weekdaySunday0OfDayNumber(day);
        int y = 1970, mo = 1, d = 1;
        bool haveDate = false;
        for (const FocusRule& rule : rules) {
            if (!rule.enabled || rule.type != FocusRuleType::schedule || rule.apps.empty()) continue;
            if (!runsOn(rule.days, weekday)) continue;
            // The date is worked out at most once per day, and only when some rule runs on it.
            if (!haveDate) {
                civilFromDays(day, y, mo, d);
                haveDate = true;
            }
            const std::int64_t s = rule.startMinutes;
            const std::int64_t e = rule.endMinutes;
            const DateTime windowStart = DateTime::local(y, mo, d, 0, s);
            DateTime windowEnd;
            if (s == e) {
                windowEnd = DateTime::local(y, mo, static_cast<std::int64_t>(d) + 1);
            } else if (s < e) {
                windowEnd = DateTime::local(y, mo, d, 0, e);
            } else {
                windowEnd = DateTime::local(y, mo, static_cast<std::int64_t>(d) + 1, 0, e);
            }
            // What is kept starts at the latest of from, createdAt and windowStart, and ends at
            // the earlier of windowEnd and to. If nothing is left, lower is not before upper and
            // the window is dropped, which also discards windows of the extra first day that ended
            // before from.
            DateTime lower = rule.createdAt.isBefore(from) ? from : rule.createdAt;
            if (lower.isBefore(windowStart)) lower = windowStart;
            const DateTime upper = windowEnd.isBefore(to) ? windowEnd : to;
            if (lower.isBefore(upper)) windows.push_back({lower, upper});
        }
    }
    // The merge below compares a window only with the last merged one, which is enough only when
    // the starts are in order.
    std::stable_sort(windows.begin(), windows.end(), [](const FocusRuleWindow& a, const FocusRuleWindow& b) {
        return a.start.isBefore(b.start);
    });
    std::vector<FocusRuleWindow> merged;
    for (const auto& w : windows) {
        // Touching windows join as well: 09:00 to 11:00 and 11:00 to 12:00 become 09:00 to 12:00.
        // The inner test keeps a window that lies inside the last one from shortening it.
        if (!merged.empty() && !w.start.isAfter(merged.back().end)) {
            if (w.end.isAfter(merged.back().end)) merged.back().end = w.end;
        } else {
            merged.push_back(w);
        }
    }
    return merged;
}

std::optional<FocusRule> buildStarterRule(const std::vector<std::string>& apps) {
    std::vector<std::string> picked;
    std::unordered_set<std::string> seen;
    for (const auto& raw : apps) {
        std::string app = text::trimBlanks(raw);
        // insert reports false for an app already seen, so the first occurrence stays and the
        // picking order is kept. The comparison is exact, so names that differ only in case both
        // remain.
        if (app.empty() || !seen.insert(app).second) continue;
        picked.push_back(std::move(app));
    }
    if (picked.empty()) return std::nullopt;
    const DateTime now = DateTime::now();
    const std::int64_t n = now.minuteOfDay();
    std::int64_t start, end;
    // Normally the window starts in five minutes and lasts two hours: at 10:00, n is 600 and it
    // runs from 605 to 725. From n = 1315 on, it is cut at 1439 so that it does not cross
    // midnight. From n = 1434 on, the start would reach or pass that end, making a whole-day or
    // overnight window, so it moves back to 1409.
    if (n + 125 < 1440) {
        start = n + 5;
        end = n + 125;
    } else {
        end = 1439;
        start = n + 5 < 1439 ? n + 5 : 1409;
    }
    // The name follows the hour of the start, not the current hour: at 11:58 the start is 12:03,
    // which gives "Afternoon focus".
    const std::int64_t h = start / 60;
    std::string name = h <= 4    ? "Late night guard"
                       : h <= 11 ? "Morning focus"
                       : h <= 16 ? "Afternoon focus"
                       : h <= 20 ? "Evening wind down"
                                 : "Night wind down";
    return FocusRule{.id = "onboarding-" + std::to_string(now.millisecondsSinceEpoch()),
                     .name = std::move(name),
                     .type = FocusRuleType::schedule,
                     .enabled = true,
                     .days = {0, 1, 2, 3, 4, 5, 6},
                     .startMinutes = start,
                     .endMinutes = end,
                     .apps = std::move(picked),
                     .difficulty = RuleDifficulty::easy,
                     .createdAt = now};
}

// Only a rule running at this moment can be held on, so a disabled, paused or limit rule gives no
// reason. Difficulty and isAllowOnly are tested before the mode and therefore hold in every mode;
// a hardcore rule that is also allow-only gets the hardcore message.
std::optional<std::string> ruleToggleOffBlockedReason(const FocusRule& rule,
                                                      std::string_view disciplineMode) {
    if (!rule.isActiveNow(DateTime::now())) return std::nullopt;
    if (rule.difficulty == RuleDifficulty::hardcore)
        return "Hardcore rules cannot be switched off while they are running. Use your emergency pass if you "
               "truly "
               "need out.";
    if (rule.isAllowOnly)
        return "Allow Only rules cannot be switched off mid-window. Use your emergency pass if you truly "
               "need out.";
    const std::string mode = text::toLowerAscii(disciplineMode);
    if (mode == "beast" || mode == "strict") {
        return std::string(mode == "beast" ? "BEAST" : "Strict") +
               " mode does not allow switching rules off while they are running. That is what you signed up "
               "for.";
    }
    return std::nullopt;
}

// Only the ending decides, in any letter case: "Game.EXE" is windows. Everything else, an empty
// string included, counts as android.
std::string RulePlatform::platformOfApp(std::string_view app) {
    return text::endsWith(text::toLowerAscii(app), ".exe") ? "windows" : "android";
}

bool RulePlatform::appBelongsHere(std::string_view app) {
    return platformOfApp(app) == "windows";
}

std::vector<std::string> RulePlatform::appsForHere(const std::vector<std::string>& apps) {
    std::vector<std::string> out;
    for (const auto& a : apps) {
        if (appBelongsHere(a)) out.push_back(a);
    }
    return out;
}

std::optional<std::string> RulePlatform::inferFromApps(const std::vector<std::string>& apps) {
    if (apps.empty()) return std::nullopt;
    std::string first = platformOfApp(apps.front());
    for (const auto& a : apps) {
        if (platformOfApp(a) != first) return std::nullopt;
    }
    return first;
}

}  // namespace tavix
