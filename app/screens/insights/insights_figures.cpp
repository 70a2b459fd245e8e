/*
 * Turns stored sessions, violations, rules and daily records into the numbers and sentences that
 * the insights widgets show. dayFigures cuts the records down to one local day, and its credited
 * periods and violations have the form that categoryBreakdown, unloggedProtectionSpans and
 * dayHours take, while its counts feed nextMoveText. For the week, sevenDaySeries must run first,
 * because the score, burnout and weekday letter functions work on its padded series. No function
 * here keeps state between calls; the current time and the selected day come in as arguments.
 */
#include "app/screens/insights/insights_figures.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "common/app_identity.h"
#include "common/text.h"

namespace tavix {

namespace {

// Adds a plain "s" for any count but 1, so 0 gives "0 hits"; it suits only words with a regular
// plural.
std::string plural(std::int64_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// The hour form starts at exactly 60: 59 gives "59m", 60 gives "1h 0m" and 135 gives "2h 15m".
std::string minutesText(std::int64_t minutes) {
    if (minutes < 60) return std::to_string(minutes) + "m";
    return std::to_string(minutes / 60) + "h " + std::to_string(minutes % 60) + "m";
}

}  // namespace

namespace {

// An absent text and one made of blanks both come back empty, so callers need a single empty()
// test. Once the first search has found a character, the search from the back must find one too.
std::string trimText(const std::optional<std::string>& s) {
    if (!s) return {};
    const auto b = s->find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s->substr(b, s->find_last_not_of(" \t\r\n") - b + 1);
}

// The range is half open: a record at exactly midnight belongs to the day that begins there, so
// neighbouring days neither share a record nor lose one.
bool inRange(const DateTime& t, const DateTime& from, const DateTime& to) {
    return !(t < from) && t < to;
}

// Indexed by month - 1, since the date fields count months from 1.
const char* const kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

}  // namespace

// The end is the next local midnight, not the start plus 24 hours, so a day of 23 or 25 hours is
// still covered exactly.
DateTime selectedDayEnd(const DateTime& day) {
    return stepSelectedDay(day, 1);
}

// Both protected arguments describe today and are ignored for a past day, where the logged rule
// sessions are the sole source of protected time.
DayFigures dayFigures(const std::vector<FocusSessionModel>& sessions,
                      const std::vector<FocusViolationModel>& violations, const DateTime& selectedDay,
                      bool isToday, std::int64_t todayProtectedMinutes, std::int64_t todayProtectedWindows) {
    DayFigures f;
    const DateTime start = startOfLocalDay(selectedDay);
    const DateTime end = selectedDayEnd(start);
    // A session belongs as a whole to the day it started in: one begun at 23:50 counts there with
    // its full credited minutes, even if it runs past midnight.
    for (const auto& s : sessions)
        if (inRange(s.startedAt, start, end)) f.daySessions.push_back(s);
    // Sorting before the loop below matters, because ownSessions and creditedPeriods are filled
    // from this list and take over its order by start time.
    std::stable_sort(f.daySessions.begin(), f.daySessions.end(),
                     [](const auto& a, const auto& b) { return a.startedAt < b.startedAt; });
    for (const auto& s : f.daySessions) {
        // Sessions generated by a rule stay out of the own counts, but they can still earn
        // credited minutes further down.
        const bool rule = isRuleGeneratedFocusSession(s);
        if (!rule) {
            f.ownSessions.push_back(s);
            if (s.wasCompleted) ++f.completedOwn;
            if (!trimText(s.reflection).empty()) ++f.wrappedUpOwn;
            if (s.wasInterrupted) ++f.interruptedOwn;
        }
        // Credit needs a completed session in the focus phase, so an own session may count in
        // ownSessions and still add no minutes.
        if (s.wasCompleted && s.phase == FocusPhase::focus) {
            f.creditedPeriods.push_back(s);
            f.loggedMinutes += s.creditedFocusMinutes();
            if (rule) {
                ++f.rulePeriods;
                f.loggedRuleMinutes += s.creditedFocusMinutes();
            }
        }
    }
    for (const auto& v : violations)
        if (inRange(v.timestamp, start, end)) f.dayViolations.push_back(v);
    // After this sort the front of the list is the day's earliest violation, the one nextMoveText
    // names.
    std::stable_sort(f.dayViolations.begin(), f.dayViolations.end(),
                     [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
    // For a past day this equals the logged rule minutes, which makes the unlogged remainder below
    // zero out.
    f.protectedMinutes = isToday ? todayProtectedMinutes : f.loggedRuleMinutes;
    const std::int64_t windows = isToday ? todayProtectedWindows : 0;
    // With 120 minutes protected today and 45 already logged by rule sessions, 75 remain unlogged;
    // with 30 protected and 45 logged the result is 0. The upper bound is itself raised to at
    // least 0, because std::clamp requires the low bound not to exceed the high one.
    f.unloggedProtectedMinutes = std::clamp<std::int64_t>(f.protectedMinutes - f.loggedRuleMinutes, 0,
                                                          std::max<std::int64_t>(f.protectedMinutes, 0));
    // The same subtraction in periods: 3 windows today with 1 logged rule period leave 2.
    f.unloggedProtectedPeriods =
        std::clamp<std::int64_t>(windows - f.rulePeriods, 0, std::max<std::int64_t>(windows, 0));
    // Adding just the unlogged part avoids counting rule time twice: 70 logged minutes, 45 of them
    // from rules, with 120 protected make 70 + 75 = 145.
    f.focusMinutes = f.loggedMinutes + f.unloggedProtectedMinutes;
    f.focusPeriods = static_cast<std::int64_t>(f.creditedPeriods.size()) + f.unloggedProtectedPeriods;
    // Starts from the whole day's sessions, credited or not, so it can be larger than
    // focusPeriods.
    f.sessions = static_cast<std::int64_t>(f.daySessions.size()) + f.unloggedProtectedPeriods;
    f.blockedHits = static_cast<std::int64_t>(f.dayViolations.size());
    return f;
}

// The order of the tests sets the priority: a day without focus minutes gets the starting advice
// even if it has violations, and wrap-ups are mentioned only on a day without violations.
std::string nextMoveText(const DayFigures& f) {
    if (f.focusMinutes == 0) return "Next move: start one 25-minute focus session to build momentum.";
    if (f.dayViolations.empty()) {
        return f.wrappedUpOwn < f.completedOwn
                   ? "Next move: complete your session wrap-ups to strengthen the pattern."
                   : "Next move: this pattern is working. Protect the next focus block.";
    }
    // The list cannot be empty here, because the branch above has returned in that case.
    const std::string& app = f.dayViolations.front().appName;
    return "Next move: " + (app.empty() ? std::string("a blocked app") : app) +
           " tested the boundary. Tighten the next block.";
}

// Day before month without leading zeros: 7 March is "7/3".
std::string insightsDayLabel(const DateTime& day, bool isToday) {
    if (isToday) return "Today";
    const DateTime::Fields f = day.fields();
    return std::to_string(f.day) + "/" + std::to_string(f.month);
}

// Gives "Today, March 7" for today and "March 7, 2025" for another date; the year is left out only
// for today.
std::string dateSelectorText(const DateTime& day, bool isToday) {
    const DateTime::Fields f = day.fields();
    const std::string monthDay = std::string(kMonthNames[f.month - 1]) + " " + std::to_string(f.day);
    return isToday ? "Today, " + monthDay : monthDay + ", " + std::to_string(f.year);
}

std::string timeOfDayLabel(const DateTime& t) {
    const DateTime::Fields f = t.fields();
    // Hours 0 and 12 both leave remainder 0 and must read 12: 00:05 is "12:05 AM", 12:05 is "12:05
    // PM" and 13:05 is "1:05 PM".
    const int h12 = f.hour % 12 == 0 ? 12 : f.hour % 12;
    return std::to_string(h12) + ":" + (f.minute < 10 ? "0" : "") + std::to_string(f.minute) +
           (f.hour < 12 ? " AM" : " PM");
}

std::string focusFigureText(std::int64_t minutes) {
    return minutesText(minutes);
}

std::string focusHeroStatus(std::int64_t focusMinutes, std::int64_t goalMinutes) {
    // A goal below 1 counts as 90 minutes. FocusHeroCard applies the same fallback for its bar and
    // goal text, so the two have to change together. With no goal set and 30 minutes done, the
    // text says 60 min to go.
    const std::int64_t goal = goalMinutes < 1 ? 90 : goalMinutes;
    if (focusMinutes == 0) return "No focus yet — start a session to begin.";
    if (focusMinutes < goal) return std::to_string(goal - focusMinutes) + " min to go to hit your goal.";
    return "Daily goal reached — nice work! 🎉";
}

std::string recoveryLine(std::int64_t freezes) {
    if (freezes < 1) return "Recovery empty: complete one target today to keep the chain active.";
    return "Recovery available: " + std::to_string(freezes) + " streak freeze" + (freezes == 1 ? "" : "s") +
           " remain.";
}

std::string streakNote(bool isToday, const DateTime& selectedDay, const std::optional<DateTime>& lastActive) {
    if (isToday) return "Streak totals are account-wide. The day summary above is today only.";
    if (lastActive) {
        // The stored moment is moved to local time before its date is read; selectedDay is read as
        // it stands, so it has to be local already.
        const DateTime::Fields a = lastActive->toLocal().fields();
        const DateTime::Fields d = selectedDay.fields();
        if (a.year == d.year && a.month == d.month && a.day == d.day)
            return "This was your last recorded streak day. Streak totals are account-wide.";
    }
    return "Historical date selected. Streak totals show your current account state.";
}

// Groups by trimmed name with a linear search, in order of first appearance, then sorts. Names are
// compared exactly, so a difference in case makes a separate row.
std::vector<CategoryShare> categoryBreakdown(const std::vector<FocusSessionModel>& creditedPeriods) {
    std::vector<CategoryShare> rows;
    for (const auto& s : creditedPeriods) {
        std::string name = trimText(s.category);
        // Blank categories are gathered in one row instead of being dropped, so the shares still
        // cover the whole credited time.
        if (name.empty()) name = "Not classified";
        auto it =
            std::find_if(rows.begin(), rows.end(), [&](const CategoryShare& c) { return c.name == name; });
        if (it == rows.end()) {
            rows.push_back({name});
            // push_back may move the storage and invalidate the iterator, so it is taken again
            // from the new last element.
            it = rows.end() - 1;
        }
        ++it->sessions;
        it->minutes += s.creditedFocusMinutes();
    }
    // More minutes come first, then more sessions; a full tie keeps the order of first appearance.
    std::stable_sort(rows.begin(), rows.end(), [](const CategoryShare& a, const CategoryShare& b) {
        if (a.minutes != b.minutes) return a.minutes > b.minutes;
        return a.sessions > b.sessions;
    });
    std::int64_t total = 0;
    for (const auto& r : rows) total += r.minutes;
    // Rows of 60 and 30 minutes get about 0.67 and 0.33. When no row has minutes the division is
    // avoided and the shares are 0.
    for (auto& r : rows)
        r.share = total == 0 ? 0.0 : static_cast<double>(r.minutes) / static_cast<double>(total);
    return rows;
}

// Colours are 0xAARRGGBB with full alpha. The match is exact and case-sensitive, so callers pass a
// trimmed name; no value leaves the neutral colour to the caller.
std::optional<std::uint32_t> categoryAccent(const std::string& name) {
    if (name == "Work" || name == "Learning" || name == "Health" || name == "Creative") return 0xFFFF6A3Du;
    if (name == "Personal") return 0xFFFF7F57u;
    if (name == "Finance") return 0xFF27AE60u;
    return std::nullopt;
}

RulesPanelFigures rulesPanelFigures(const std::vector<FocusRule>& rules, std::int64_t activeRules,
                                    bool suspended, const std::vector<FocusViolationModel>& violations,
                                    const DateTime& selectedDay, bool isToday) {
    RulesPanelFigures out;
    const DateTime start = startOfLocalDay(selectedDay);
    const DateTime end = selectedDayEnd(start);
    // Six days back plus the selected day make seven: for 10 March the range runs from 4 March
    // 00:00 up to 11 March 00:00.
    const DateTime weekStart = stepSelectedDay(start, -6);
    for (const auto& v : violations) {
        // Violations from managed or manually run sessions say nothing about the rules' effect and
        // are left out of both counts.
        if (v.source != "rule") continue;
        if (inRange(v.timestamp, start, end)) ++out.blockedDate;
        if (inRange(v.timestamp, weekStart, end)) ++out.lastSevenDays;
    }
    // A set, so an app listed in several rules counts once. Disabled rules contribute their apps
    // as well.
    std::set<std::string> apps;
    bool anyEnabled = false;
    for (const auto& r : rules) {
        apps.insert(r.apps.begin(), r.apps.end());
        anyEnabled = anyEnabled || r.enabled;
    }
    out.appsCovered = static_cast<std::int64_t>(apps.size());
    // The first true condition wins: a suspension hides the other states even on a past date, and
    // rules enforcing now are reported before the test for enabled ones.
    if (suspended)
        out.status = "Suspended by an emergency pass or vacation.";
    else if (isToday && activeRules > 0)
        out.status = std::to_string(activeRules) + " enforcing right now.";
    else if (isToday && !anyEnabled)
        out.status = "No rules yet.";
    else if (isToday)
        out.status = "Standing by until the next scheduled window.";
    else
        out.status = "Showing rule impact for this selected date.";
    out.showHint = rules.empty();
    return out;
}

// A session carrying both flags is reported as completed.
std::string sessionStatusWord(const FocusSessionModel& s) {
    if (s.wasCompleted) return "completed";
    if (s.wasInterrupted) return "interrupted";
    return "recorded";
}

// The inner call drops any time of day from the input and the outer one settles the moved date on
// its own day start. Negative steps go back, as rulesPanelFigures does with -6.
DateTime stepSelectedDay(const DateTime& day, int days) {
    return startOfLocalDay(addCalendarDays(startOfLocalDay(day), days));
}

std::string daySummaryFor(std::int64_t focusPeriods, bool isToday, std::int64_t focusMinutes,
                          std::int64_t blockedHits) {
    const std::string lead = isToday ? "Today" : "That day";
    // The short form needs all three figures at zero; a day with just blocked hits still gets the
    // full sentence with "0m blocked".
    if (focusMinutes == 0 && focusPeriods == 0 && blockedHits == 0) return lead + ": nothing recorded yet.";
    std::string out = lead + ": " + minutesText(focusMinutes) + " blocked · " + std::to_string(focusPeriods) +
                      " focus " + (focusPeriods == 1 ? "period" : "periods");
    if (blockedHits > 0)
        out += " · " + std::to_string(blockedHits) + " blocked " + (blockedHits == 1 ? "hit" : "hits");
    return out + ".";
}

namespace {

// The bounds of each local hour of the day: an hour lost to the clock change has none; a repeated
// one spans both of its passes (the last hour ends at the next local midnight).
struct HourSpan {
    // Stays false for an hour the clock skips; start and end then mean nothing, so users of a span
    // test this first.
    bool exists = false;
    DateTime start{}, end{};
};
std::vector<HourSpan> hourSpans(const DateTime& selectedDay) {
    const DateTime::Fields f = selectedDay.fields();
    std::vector<HourSpan> out(24);
    for (int hour = 0; hour < 24; ++hour) {
        const DateTime start = DateTime::local(f.year, f.month, f.day, hour, 0);
        // A local time that does not exist resolves to another hour, so reading the hour back
        // reveals it and the entry is left unset.
        if (start.fields().hour != hour) continue;
        // Needs a localMidnight that accepts a day past the end of the month, such as day 32.
        const DateTime end = hour == 23 ? localMidnight(f.year, f.month, f.day + 1)
                                        : DateTime::local(f.year, f.month, f.day, hour + 1, 0);
        out[static_cast<std::size_t>(hour)] = {true, start, end};
    }
    return out;
}

// Ranges that merely touch give 0. For example, 09:50 to 10:20 against the hour from 10:00 gives
// 20 minutes, or 1200000 ms.
std::int64_t overlapMs(const DateTime& a0, const DateTime& a1, const DateTime& b0, const DateTime& b1) {
    const DateTime from = std::max(a0, b0), to = std::min(a1, b1);
    return from < to ? std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count() : 0;
}

// Shares `minutes` out over the hours in proportion to the time each spans of the intervals, by the
// largest remainders, so exactly `minutes` whole minutes are given.
void shareOut(std::vector<std::int64_t>& perHour, const std::vector<HourSpan>& hours,
              const std::vector<FocusRuleWindow>& intervals, std::int64_t minutes) {
    if (minutes <= 0) return;
    std::vector<std::int64_t> ms(24, 0);
    std::int64_t total = 0;
    for (std::size_t h = 0; h < 24; ++h) {
        if (!hours[h].exists) continue;
        for (const FocusRuleWindow& i : intervals)
            ms[h] += overlapMs(i.start, i.end, hours[h].start, hours[h].end);
        total += ms[h];
    }
    // Without overlap there is nothing to weigh the minutes by; returning here also keeps the
    // divisions below from a zero divisor.
    if (total <= 0) return;
    std::vector<std::pair<std::int64_t, std::size_t>> remainders;
    std::int64_t given = 0;
    for (std::size_t h = 0; h < 24; ++h) {
        // The total covers just the time inside this day, so a 30-minute session begun at 23:50
        // puts all 30 minutes in hour 23, in line with dayFigures. Multiplying before dividing
        // keeps the remainder exact.
        const std::int64_t share = minutes * ms[h];
        perHour[h] += share / total;
        given += share / total;
        if (ms[h] > 0) remainders.push_back({share % total, h});
    }
    std::stable_sort(remainders.begin(), remainders.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    // Ten minutes over three equal hours give 3 each and one left over, which goes to the earliest
    // hour because the sort is stable. Fewer minutes are left than there are remainders, so no
    // hour gets more than one extra.
    for (std::size_t i = 0; given < minutes && i < remainders.size(); ++i, ++given)
        ++perHour[remainders[i].second];
}

}  // namespace

std::vector<FocusRuleWindow> unloggedProtectionSpans(const std::vector<FocusRuleWindow>& windows,
                                                     const std::vector<FocusSessionModel>& creditedPeriods) {
    // Starts from the full windows and cuts every rule session's credited time out in turn. Each
    // cut works on the pieces left by the one before, so overlapping sessions are not subtracted
    // twice.
    std::vector<FocusRuleWindow> parts = windows;
    for (const FocusSessionModel& s : creditedPeriods) {
        if (!isRuleGeneratedFocusSession(s)) continue;
        const DateTime c0 = s.startedAt, c1 = s.startedAt.plusMinutes(s.creditedFocusMinutes());
        std::vector<FocusRuleWindow> next;
        for (const FocusRuleWindow& p : parts) {
            if (!(c0 < p.end) || !(p.start < c1)) {
                next.push_back(p);
                continue;
            }
            // A window from 09:00 to 12:00 with a session from 10:00 to 10:30 leaves 09:00 to
            // 10:00 and 10:30 to 12:00. A piece wholly covered yields neither part and disappears.
            if (p.start < c0) next.push_back({p.start, c0});
            if (c1 < p.end) next.push_back({c1, p.end});
        }
        parts = std::move(next);
    }
    return parts;
}

std::vector<HourData> dayHours(const DateTime& selectedDay,
                               const std::vector<FocusSessionModel>& creditedPeriods,
                               const std::vector<FocusViolationModel>& dayViolations,
                               const std::vector<SpannedMinutes>& others) {
    const std::vector<HourSpan> spans = hourSpans(selectedDay);
    std::vector<std::int64_t> minutes(24, 0);
    std::vector<HourData> hours;
    // All 24 entries exist in hour order, even for an hour the clock skipped, because the heat map
    // finds its cells by index.
    for (int h = 0; h < 24; ++h) hours.push_back(HourData{.hour = h});
    for (const FocusSessionModel& s : creditedPeriods) {
        const std::int64_t credited = s.creditedFocusMinutes();
        if (credited <= 0) continue;
        const DateTime spanEnd = s.startedAt.plusMinutes(credited);
        shareOut(minutes, spans, {{s.startedAt, spanEnd}}, credited);
        // An interrupted period that still earned credit adds one hit to each hour it touches: 25
        // minutes from 09:50 mark both 9 and 10.
        if (!s.wasInterrupted) continue;
        for (std::size_t h = 0; h < 24; ++h)
            if (spans[h].exists && overlapMs(s.startedAt, spanEnd, spans[h].start, spans[h].end) > 0)
                ++hours[h].hits;
    }
    // These minutes raise the intensity but add no hits.
    for (const SpannedMinutes& o : others) shareOut(minutes, spans, o.spans, o.minutes);
    for (std::size_t h = 0; h < 24; ++h) {
        if (!spans[h].exists) continue;
        for (const FocusViolationModel& v : dayViolations)
            if (!(v.timestamp < spans[h].start) && v.timestamp < spans[h].end) ++hours[h].hits;
        // Clamped after everything is added, since overlapping periods or a repeated hour can
        // exceed 60. The cells may therefore sum to less than the day's focus minutes.
        hours[h].minutes = std::clamp<std::int64_t>(minutes[h], 0, 60);
    }
    return hours;
}

std::string heatMapFooter(const std::vector<HourData>& hours) {
    const auto active =
        std::count_if(hours.begin(), hours.end(), [](const HourData& h) { return h.minutes > 0; });
    const auto disrupted =
        std::count_if(hours.begin(), hours.end(), [](const HourData& h) { return h.hits > 0; });
    // Without focused minutes the hits are not mentioned. Otherwise the disrupted count includes
    // hours with hits but no focus, so it can exceed the active count.
    if (active == 0) return "No focused activity was recorded for this date.";
    std::string out = plural(active, "active hour");
    if (disrupted > 0) return out + ", " + std::to_string(disrupted) + " disrupted.";
    return out + " with no disruptions.";
}

std::string heatCellHitsText(std::int64_t hits) {
    return hits > 0 ? plural(hits, "hit") : std::string("clear");
}

std::vector<DailyStatsModel> sevenDaySeries(const std::vector<DailyStatsModel>& stats, const DateTime& now) {
    std::vector<DailyStatsModel> series;
    for (int i = 0; i < 7; ++i) {
        // Runs from -6 at index 0 to 0 at index 6, oldest day first.
        const DateTime day = addCalendarDays(now, -(6 - i));
        const DateTime::Fields want = day.fields();
        auto it = std::find_if(stats.begin(), stats.end(), [&](const DailyStatsModel& d) {
            const DateTime::Fields got = d.date.fields();
            return got.year == want.year && got.month == want.month && got.day == want.day;
        });
        if (it != stats.end()) {
            series.push_back(*it);
        } else {
            DailyStatsModel zero;
            zero.id = "empty_" + std::to_string(i);
            zero.date = day;
            series.push_back(zero);
        }
    }
    return series;
}

double weekExecutionScore(const std::vector<DailyStatsModel>& series) {
    if (series.empty()) return 0.0;
    double sum = 0.0;
    for (const DailyStatsModel& d : series) sum += d.executionScore();
    return sum / static_cast<double>(series.size());
}

// Divides by a fixed 7, so it expects the padded series. Four high days with a mean of 200 minutes
// give 4/7 + 0.2, about 0.77; seven high days with that mean reach 1.2 and are clamped to 1.
double burnoutRisk(const std::vector<DailyStatsModel>& series) {
    if (series.empty()) return 0.0;
    const auto high = std::count_if(series.begin(), series.end(),
                                    [](const DailyStatsModel& d) { return d.activityLevel() > 2; });
    std::int64_t focus = 0;
    for (const DailyStatsModel& d : series) focus += d.focusMinutes;
    const double mean = static_cast<double>(focus) / 7.0;
    double risk = static_cast<double>(high) / 7.0;
    if (mean > 180.0) risk += 0.2;
    return std::clamp(risk, 0.0, 1.0);
}

std::vector<std::string> weekdayLetters(const std::vector<DailyStatsModel>& series) {
    static const char* const kLetters[] = {"S", "M", "T", "W", "T", "F", "S"};  // Sunday first
    std::vector<std::string> out;
    for (const DailyStatsModel& d : series) {
        // Day 0 gives index 4, Thursday. Adding 7 keeps the index positive before 1970: day -1
        // gives (-1 + 7 + 4) % 7 = 3, Wednesday.
        const std::int64_t dayNumber = localDayNumber(d.date);
        // 1970-01-01 was a Thursday.
        out.emplace_back(kLetters[((dayNumber % 7) + 7 + 4) % 7]);
    }
    return out;
}

std::string violationSourceLabel(const FocusViolationModel& v, const std::vector<FocusRule>& rules) {
    if (v.source == "managed") return "MANAGED SESSION";
    if (v.source != "rule") return "FOCUS SESSION";
    const std::string app = ExeIdentityFromPath(v.packageName);
    for (const FocusRule& r : rules) {
        // The schedule is tested at the time of the violation, but against the rules as they are
        // now; a rule disabled since then no longer matches.
        if (!r.enabled || !r.isActiveNow(v.timestamp)) continue;
        const bool listed = std::find(r.apps.begin(), r.apps.end(), app) != r.apps.end();
        // A blocking rule explains the violation when the app is listed, an allow-only rule when
        // it is not, hence the inequality. The first such rule in list order gives the label, or
        // "RULE" if its name is blank.
        if (r.isAllowOnly != listed) return text::trimBlanks(r.name).empty() ? "RULE" : r.name;
    }
    return "RULE";
}

std::string violationProgramName(const FocusViolationModel& v) {
    return ProgramDisplayName(ExeIdentityFromPath(v.packageName), v.appName);
}

}  // namespace tavix
