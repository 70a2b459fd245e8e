// The pure figures of the dashboard, the insights page and the behaviour analytics, as tables.
// Every day-based case runs under Europe/Berlin, also on the two days the clocks change there in
// 2025 (30 March: 02:00 -> 03:00; 26 October: 03:00 -> 02:00).
#include <gtest/gtest.h>

#include <chrono>

#include "app/screens/dashboard/dashboard_figures.h"
#include "app/screens/insights/insights_figures.h"
#include "tests/support/scoped_env.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;

// Builds sessions, violations and daily stats by hand and compares the scores, hour slots, week
// series and texts computed from them with exact expected values. Models from session(),
// violation() and stats() go straight into the functions under test, so a case depends only on its
// own inputs and the time zone. Tests that build dates sit on DayFiguresTest, which fixes that
// zone; the plain tests use no dates. A session's id comes from its start time, so two sessions
// built with the same start share an id.
FocusSessionModel session(DateTime start, std::int64_t minutes, bool completed = true) {
    FocusSessionModel s;
    s.id = "s" + std::to_string(start.millisecondsSinceEpoch());
    s.startedAt = start;
    s.durationMinutes = minutes;
    s.wasCompleted = completed;
    if (completed) s.completedAt = start.plusMinutes(minutes);
    return s;
}

FocusViolationModel violation(DateTime at) {
    FocusViolationModel v;
    v.timestamp = at;
    return v;
}

// Use this fixture for any case that builds a DateTime. GoogleTest makes a new fixture object for
// each test, so the zone is in force before the test body creates its first local time.
class DayFiguresTest : public ::testing::Test {
  protected:
    testsupport::ScopedTimeZone tz{"Europe/Berlin"};
};

// The rows pin both sides of each step: 30 minutes cost nothing, 31 cost 10, 45 cost 20 and 60
// cost 30. The result stops at zero, so a base of 25 with 60 minutes gives 0 and not -5.
TEST(DashboardScore, DistractionPenaltyTable) {
    struct Case {
        std::int64_t base, minutes, score;
    };
    for (const Case& c : std::vector<Case>{{100, 0, 100},
                                           {100, 30, 100},
                                           {100, 31, 90},
                                           {100, 44, 90},
                                           {100, 45, 80},
                                           {100, 60, 70},
                                           {75, 31, 65},
                                           {25, 60, 0},
                                           {0, 500, 0}})
        EXPECT_EQ(applyDistractionPenalty(c.base, c.minutes), c.score) << c.base << " " << c.minutes;
}

// Each completed session is worth 25 points up to 100, open ones are worth nothing, and the
// distraction penalty comes off afterwards. With 45 distracting minutes, three sessions give 75 -
// 20 = 55.
TEST_F(DayFiguresTest, DayScoreTable) {
    const DateTime noon = DateTime::local(2025, 3, 30, 12);
    // Completed sessions start on whole hours before noon and open ones 5, 15, 25... minutes
    // before it, so no two share a start and therefore an id. With the small counts used here they
    // all stay on the same day.
    auto completed = [&](int n, int open = 0) {
        std::vector<FocusSessionModel> out;
        for (int i = 0; i < n; ++i) out.push_back(session(noon - std::chrono::hours(i + 1), 25));
        for (int i = 0; i < open; ++i)
            out.push_back(session(noon - std::chrono::minutes(10 * i + 5), 25, false));
        return out;
    };
    struct Case {
        const char* what;
        DayScoreInputs in;
        std::int64_t score;
    };
    // The first two numbers are the protected periods and those already stored as sessions; only
    // the surplus earns points. In the "unlogged protection" row 3 completed + (4 - 2) makes 5
    // periods, 125 points, capped at 100. With 1 protected and 3 logged the surplus is zero rather
    // than -2, which leaves the 25 of the one completed session.
    const std::vector<Case> cases{
        {"nothing", {0, 0, {}, 0}, 0},
        {"three completed, one open", {0, 0, completed(3, 1), 0}, 75},
        {"four completed", {0, 0, completed(4), 0}, 100},
        // Four protected periods, two already stored as rule sessions, plus one manual session.
        {"unlogged protection", {4, 2, completed(3), 0}, 100},
        {"more logged than protected", {1, 3, completed(1), 0}, 25},
        {"penalised", {0, 0, completed(3), 45}, 55},
        {"penalty larger than the base", {1, 0, {}, 60}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(dashboardDayScore(c.in), c.score) << c.what;
}

// The last two arguments are protected and already logged minutes: 30 + 5 + (60 - 20) = 75. When
// more is logged than protected, as with 10 and 40, the difference counts as zero and must not
// reduce the other minutes.
TEST(DashboardScore, FocusTodayAddsOnlyUnloggedProtection) {
    EXPECT_EQ(dashboardFocusToday(30, 5, 60, 20), 75);
    EXPECT_EQ(dashboardFocusToday(30, 0, 10, 40), 30);
    EXPECT_EQ(dashboardFocusToday(0, 0, 0, 0), 0);
}

TEST(DashboardScore, DistractingMinutesMatchByExecutableOrInstalledName) {
    // Keys are lower case with spaces removed, so "Chat App.exe" becomes "chatapp.exe". Blank
    // names must produce no key: an empty key would match any installed app whose name is empty
    // too.
    const auto keys = distractingKeys({{"Game.exe", ""}, {"", "Video Player"}}, {"Chat App.exe", ""});
    EXPECT_EQ(keys, (std::set<std::string>{"game.exe", "videoplayer", "chatapp.exe"}));
    EXPECT_TRUE(distractingKeys({}, {""}).empty());
    const std::vector<std::map<std::string, std::string>> installed{
        {{"packageName", "vp.exe"}, {"name", "Video Player"}},
        {{"packageName", "blank.exe"}, {"name", ""}},
    };
    const std::map<std::string, std::int64_t> usage{
        {"GAME.EXE", 600},     // by executable, any case
        {"vp.exe", 1250},      // by the installed app's display name
        {"blank.exe", 900},    // installed with no name: not matched
        {"chatapp.exe", 119},  // blocked executable
        {"other.exe", 3000},
    };
    // Usage is in seconds and is summed before the division: 1969 / 60 gives 32 minutes. Cutting
    // each app to whole minutes first would give 10 + 20 + 1 = 31.
    EXPECT_EQ(distractingMinutesFrom(keys, usage, installed), (600 + 1250 + 119) / 60);
    EXPECT_EQ(distractingMinutesFrom({}, usage, installed), 0);
}

// The "nothing recorded" text needs both periods and hits to be zero; two hits alone still give
// the full line with 0m. The hits part is left out at zero, one period or hit takes the singular,
// and from 60 minutes on the time is written with hours, as in "1h 0m".
TEST(InsightsFigures, DaySummaryTable) {
    struct Case {
        std::int64_t periods;
        bool today;
        std::int64_t minutes, hits;
        const char* text;
    };
    for (const Case& c : std::vector<Case>{
             {0, true, 0, 0, "Today: nothing recorded yet."},
             {0, false, 0, 0, "That day: nothing recorded yet."},
             {1, true, 45, 0, "Today: 45m blocked · 1 focus period."},
             {2, false, 60, 1, "That day: 1h 0m blocked · 2 focus periods · 1 blocked hit."},
             {3, true, 135, 4, "Today: 2h 15m blocked · 3 focus periods · 4 blocked hits."},
             {0, true, 0, 2, "Today: 0m blocked · 0 focus periods · 2 blocked hits."},
         })
        EXPECT_EQ(daySummaryFor(c.periods, c.today, c.minutes, c.hits), c.text);
}

TEST_F(DayFiguresTest, HourCasesOnAnOrdinaryDay) {
    const DateTime day = DateTime::local(2025, 3, 12);
    FocusSessionModel interrupted = session(DateTime::local(2025, 3, 12, 14, 10), 20);
    interrupted.wasInterrupted = true;
    const std::vector<FocusSessionModel> periods{
        session(DateTime::local(2025, 3, 12, 9, 50), 30),   // 10 in hour 9, 20 in hour 10
        session(DateTime::local(2025, 3, 12, 12, 0), 45),   // two overlapping sessions: clamped
        session(DateTime::local(2025, 3, 12, 12, 10), 45),  // to 60 in hour 12
        interrupted,
        session(DateTime::local(2025, 3, 12, 16, 0), 0),  // credits nothing
    };
    // These two hits sit at the edges of their hours: the first instant of hour 10 and the last
    // minute of hour 20.
    const std::vector<FocusViolationModel> violations{violation(DateTime::local(2025, 3, 12, 10, 0, 0)),
                                                      violation(DateTime::local(2025, 3, 12, 20, 59))};
    const auto hours = dayHours(day, periods, violations);
    // Stops the test here on a wrong size, since the lines below index the vector directly.
    ASSERT_EQ(hours.size(), 24u);
    EXPECT_EQ(hours[9], (HourData{9, 10, 0}));
    EXPECT_EQ(hours[10], (HourData{10, 20, 1}));  // a violation at 10:00:00 counts in hour 10
    // The two sessions add up to 90 minutes, but an hour holds at most 60. The excess is dropped,
    // not moved on to hour 13, because both sessions end before 13:00.
    EXPECT_EQ(hours[12], (HourData{12, 60, 0}));
    EXPECT_EQ(hours[13], (HourData{13, 0, 0}));
    EXPECT_EQ(hours[14], (HourData{14, 20, 1}));  // the interrupted session's hit
    EXPECT_EQ(hours[16], (HourData{16, 0, 0}));
    EXPECT_EQ(hours[20], (HourData{20, 0, 1}));  // a hit with no focus
    // Active hours are those with focus minutes: 9, 10, 12 and 14. Disrupted hours are those with
    // a hit, 10, 14 and 20, so an hour can be disrupted without being active.
    EXPECT_EQ(heatMapFooter(hours), "4 active hours, 3 disrupted.");

    // Without focus minutes the footer says so even though two hits were recorded.
    EXPECT_EQ(heatMapFooter(dayHours(day, {}, violations)),
              "No focused activity was recorded for this date.");
    EXPECT_EQ(heatMapFooter(dayHours(day, {session(DateTime::local(2025, 3, 12, 8), 30)}, {})),
              "1 active hour with no disruptions.");
}

// The hours add up to the day's focus minutes: a session across an hour boundary off the minute
// keeps all its minutes (each hour's share was cut to whole minutes, 5 became 4), and the protected
// rule time no rule session covers yet, and the running session so far, are in the hours too.
TEST_F(DayFiguresTest, TheHoursAddUpToTheFocusMinutes) {
    const DateTime day = DateTime::local(2025, 3, 12);
    const auto sum = [](const std::vector<HourData>& hours) {
        std::int64_t out = 0;
        for (const HourData& h : hours) out += h.minutes;
        return out;
    };
    // Runs from 12:58:30 to 13:03:30, so 1.5 minutes fall in hour 12 and 3.5 in hour 13. The
    // checks fix only the total of 5, not which hour receives the odd minute.
    const FocusSessionModel offTheMinute = session(DateTime::local(2025, 3, 12, 12, 58, 30), 5);
    auto hours = dayHours(day, {offTheMinute}, {});
    EXPECT_EQ(sum(hours), 5);
    EXPECT_EQ(hours[12].minutes + hours[13].minutes, 5);

    // A rule window 8:00-9:30, of which a stored rule session covers 8:00-9:00; 30 minutes unlogged.
    FocusSessionModel ruleSession = session(DateTime::local(2025, 3, 12, 8, 0), 60);
    // The builder leaves the task id unset; this one ties the session to a rule, so its time is
    // taken off the rule window. The other session keeps no task id.
    ruleSession.taskId = "rule:morning";
    const std::vector<FocusRuleWindow> windows = {
        {DateTime::local(2025, 3, 12, 8, 0), DateTime::local(2025, 3, 12, 9, 30)}};
    const auto uncovered = unloggedProtectionSpans(windows, {ruleSession, offTheMinute});
    ASSERT_EQ(uncovered.size(), 1u);
    EXPECT_EQ(uncovered[0].start, DateTime::local(2025, 3, 12, 9, 0));
    EXPECT_EQ(uncovered[0].end, DateTime::local(2025, 3, 12, 9, 30));
    // The last argument lists extra spans, each group with the minutes it must contribute: the
    // uncovered rule time and a running session from 15:40 to 16:10. The latter splits into 20
    // minutes in hour 15 and 10 in hour 16.
    hours = dayHours(day, {ruleSession, offTheMinute}, {},
                     {{uncovered, 30},
                      {{{DateTime::local(2025, 3, 12, 15, 40), DateTime::local(2025, 3, 12, 16, 10)}}, 30}});
    EXPECT_EQ(sum(hours), 60 + 5 + 30 + 30);
    EXPECT_EQ(hours[8].minutes, 60);
    EXPECT_EQ(hours[9].minutes, 30);
    EXPECT_EQ(hours[15].minutes, 20);
    EXPECT_EQ(hours[16].minutes, 10);
}

TEST_F(DayFiguresTest, HoursOnTheSpringDayCountEachRealMinuteOnce) {
    // 02:00 does not exist on 30 March: 01:50 plus 30 real minutes ends at 03:20.
    const DateTime day = DateTime::local(2025, 3, 30);
    // Ten minutes run until the clock jumps at 02:00 and the other twenty start at 03:00. Slots
    // are indexed by the hour on the clock, so these belong in slot 3, not in slot 2 as counting
    // elapsed hours from midnight would have it.
    const auto hours = dayHours(day, {session(DateTime::local(2025, 3, 30, 1, 50), 30)},
                                {violation(DateTime::local(2025, 3, 30, 3, 5))});
    EXPECT_EQ(hours[1], (HourData{1, 10, 0}));
    EXPECT_EQ(hours[2], (HourData{2, 0, 0}));  // the skipped hour stays empty
    EXPECT_EQ(hours[3], (HourData{3, 20, 1}));
    EXPECT_EQ(heatMapFooter(hours), "2 active hours, 1 disrupted.");
}

TEST_F(DayFiguresTest, HoursOnTheAutumnDayCoverTheRepeatedHour) {
    // 02:00 to 03:00 runs twice on 26 October; hour 2 holds both passes.
    const DateTime day = DateTime::local(2025, 10, 26);
    const DateTime firstPass = DateTime::local(2025, 10, 26, 2, 30);
    const DateTime secondPass = firstPass + 1h;  // 02:30 again, an hour later
    // The local time 02:30 is ambiguous on this day. If it were resolved to the second pass,
    // adding an hour would give 03:30 and the case would no longer test the repeated hour.
    ASSERT_EQ(secondPass.fields().hour, 2);
    // The session runs 30 minutes to the end of the first pass and 20 into the second, ending at
    // 02:20. The violation at the second 02:30 comes after it, yet shares its slot.
    const auto hours = dayHours(day, {session(firstPass, 50)}, {violation(secondPass)});
    EXPECT_EQ(hours[2], (HourData{2, 50, 1}));
    EXPECT_EQ(hours[3], (HourData{3, 0, 0}));
    EXPECT_EQ(hours[23].minutes, 0);
}

// Shows why a day step can't be a shift by 24 hours: from midnight on 31 March, 24 hours back is
// 23:00 on 29 March, which skips the 30th. From midnight on 26 October, 24 hours ahead is 23:00 on
// the same day.
TEST_F(DayFiguresTest, DayStepsAreCalendarDaysAcrossBothChanges) {
    struct Case {
        DateTime from;
        int step;
        DateTime to;
    };
    for (const Case& c : std::vector<Case>{
             {DateTime::local(2025, 3, 31), -1, DateTime::local(2025, 3, 30)},
             {DateTime::local(2025, 3, 30), -1, DateTime::local(2025, 3, 29)},
             {DateTime::local(2025, 3, 29), 1, DateTime::local(2025, 3, 30)},
             {DateTime::local(2025, 3, 30), 1, DateTime::local(2025, 3, 31)},
             {DateTime::local(2025, 10, 27), -1, DateTime::local(2025, 10, 26)},
             {DateTime::local(2025, 10, 26), -1, DateTime::local(2025, 10, 25)},
             {DateTime::local(2025, 10, 26), 1, DateTime::local(2025, 10, 27)},
             {DateTime::local(2025, 11, 2), -7, DateTime::local(2025, 10, 26)},
         }) {
        EXPECT_EQ(stepSelectedDay(c.from, c.step), c.to) << dateKey(c.from) << " " << c.step;
        // The result must be a local midnight, so that steps can be chained and compared with
        // other day starts.
        EXPECT_EQ(stepSelectedDay(c.from, c.step).fields().hour, 0);
    }
}

// The last four numbers are focus minutes, sessions, tasks done and tasks in total, all of one
// type, so a swapped pair compiles unnoticed.
DailyStatsModel stats(DateTime date, std::int64_t focus, std::int64_t sessions, std::int64_t done,
                      std::int64_t total) {
    DailyStatsModel d;
    d.id = dateKey(date);
    d.date = date;
    d.focusMinutes = focus;
    d.focusSessions = sessions;
    d.tasksCompleted = done;
    d.tasksTotal = total;
    return d;
}

TEST_F(DayFiguresTest, SevenDaySeriesAcrossBothChanges) {
    // Half an hour after midnight or before it, 24-hour steps go wrong: from 00:30 on 31 March one
    // step back is 23:30 on the 29th, and from 23:30 on 26 October it is 00:30 on the 26th again.
    for (const DateTime now : {DateTime::local(2025, 3, 31, 0, 30), DateTime::local(2025, 3, 30, 23, 30),
                               DateTime::local(2025, 10, 27, 0, 30), DateTime::local(2025, 10, 26, 23, 30)}) {
        const DateTime today = startOfLocalDay(now);
        // Only every second day is stored, newest first, while the series runs oldest first. The
        // minutes differ per day (5, 25, 45, 65), so a day put in the wrong place shows up.
        std::vector<DailyStatsModel> stored;
        for (int back = 0; back < 7; back += 2)
            stored.push_back(stats(stepSelectedDay(today, -back), 10 * back + 5, 1, 0, 0));
        const auto series = sevenDaySeries(stored, now);
        ASSERT_EQ(series.size(), 7u);
        for (int i = 0; i < 7; ++i) {
            const DateTime want = stepSelectedDay(today, i - 6);
            EXPECT_EQ(startOfLocalDay(series[i].date), want) << dateKey(now) << " index " << i;
            const int back = 6 - i;
            if (back % 2 == 0) {
                EXPECT_EQ(series[i].focusMinutes, 10 * back + 5);
            } else {
                // Days without stored stats are filled with placeholders whose id carries their
                // index in the series, not their date.
                EXPECT_EQ(series[i].id, "empty_" + std::to_string(i));
            }
        }
        // Letters follow the real days: the last is today's.
        static const char* const kByWeekday[] = {"", "M", "T", "W", "T", "F", "S", "S"};
        const auto letters = weekdayLetters(series);
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(letters[i], kByWeekday[stepSelectedDay(today, i - 6).fields().weekday]) << i;
    }
}

TEST_F(DayFiguresTest, WeekScoreAndBurnoutRiskTable) {
    const DateTime now = DateTime::local(2025, 3, 30, 12);
    auto week = [&](std::vector<DailyStatsModel> days) { return sevenDaySeries(days, now); };
    const DateTime d0 = startOfLocalDay(now);
    // Execution score per day: half from tasks done/total, half from sessions (4 or more = full).
    const auto empty = week({});
    EXPECT_DOUBLE_EQ(weekExecutionScore(empty), 0.0);
    EXPECT_DOUBLE_EQ(burnoutRisk(empty), 0.0);

    // All tasks done and four sessions make a score of 1.0 for that day. The average still divides
    // by seven, because the six days without data count as zero.
    const auto one = week({stats(d0, 60, 4, 2, 2)});
    EXPECT_DOUBLE_EQ(weekExecutionScore(one), 1.0 / 7.0);
    EXPECT_DOUBLE_EQ(burnoutRisk(one), 1.0 / 7.0);

    // Score of a heavy day: 0.5 * 1/2 + 0.5 * 4/4 = 0.75. The other days have no tasks at all,
    // which counts as zero for that half, leaving 0.5 * 1/4 = 0.125.
    std::vector<DailyStatsModel> heavy, exactly180;
    for (int back = 0; back < 7; ++back) {
        heavy.push_back(stats(stepSelectedDay(d0, -back), 181, 4, 1, 2));       // score 0.75, level 3
        exactly180.push_back(stats(stepSelectedDay(d0, -back), 180, 1, 0, 0));  // score 0.125, level 0
    }
    EXPECT_DOUBLE_EQ(weekExecutionScore(week(heavy)), 0.75);
    EXPECT_DOUBLE_EQ(burnoutRisk(week(heavy)), 1.0);  // 7/7 + 0.2, clamped
    EXPECT_DOUBLE_EQ(weekExecutionScore(week(exactly180)), 0.125);
    EXPECT_DOUBLE_EQ(burnoutRisk(week(exactly180)), 0.0);  // a mean of exactly 180 adds nothing
    // Reuses the vector, so this must come after the checks on the full heavy week. The new days
    // are long, 300 minutes, but score only 0.125: they raise the mean focus to 249 without adding
    // days at level 3.
    heavy.resize(3);
    for (int back = 3; back < 7; ++back) heavy.push_back(stats(stepSelectedDay(d0, -back), 300, 1, 0, 0));
    // Three days at level 3; mean focus (3 * 181 + 4 * 300) / 7 > 180.
    EXPECT_NEAR(burnoutRisk(week(heavy)), 3.0 / 7.0 + 0.2, 1e-12);
}

}  // namespace
}  // namespace tavix

namespace tavix {
namespace {

// Fixes which state wins when several hold: suspended rules first, then unavailable blocking, then
// a live session, then active rules, and last the idle text.
TEST(DashboardStatusBar, DecisionTable) {
    constexpr std::uint32_t green = 0xFF2ECC71, accent = 0xFFFF6A3D, red = 0xFFE74C3C;
    StatusBarInputs focus{.sessionLive = true,
                          .timeDisplay = "18:42",
                          .blockedCount = 3,
                          .coveredCount = 5,
                          .protectedMinutes = 40};
    // The variants copy a base case and set a single field, so what differs in the expected view
    // comes from that field alone.
    StatusBarInputs onBreak = focus;
    onBreak.onBreak = true;
    StatusBarInputs paused = focus;
    paused.paused = true;
    StatusBarInputs liveOneRule = focus;
    liveOneRule.activeRules = 1;
    StatusBarInputs twoRules{.activeRules = 2,
                             .remainingLabel = "45m left",
                             .blockedCount = 4,
                             .coveredCount = 6,
                             .protectedMinutes = 90};
    // Leaves the remaining label empty, which makes the title fall back to "enforcing now"; with
    // one rule the noun is singular too.
    StatusBarInputs oneRuleNoLabel{
        .activeRules = 1, .blockedCount = 2, .coveredCount = 2, .protectedMinutes = 5};
    StatusBarInputs vacation = twoRules;
    vacation.suspended = true;
    StatusBarInputs off = twoRules;
    off.blockingUnavailable = true;
    // Unavailable blocking replaces the live session's texts and target, but the colour stays the
    // session's accent instead of red.
    StatusBarInputs offWhileLive = liveOneRule;
    offWhileLive.blockingUnavailable = true;
    StatusBarInputs offButSuspended = vacation;
    offButSuspended.blockingUnavailable = true;
    StatusBarInputs idle{.coveredCount = 6, .protectedMinutes = 0};
    struct Case {
        const char* what;
        StatusBarInputs in;
        StatusBarView view;
    };
    const std::vector<Case> cases{
        {"focus", focus, {"Focus · 18:42", "5 apps covered  ·  40m blocked today", accent, true, "/focus"}},
        {"break", onBreak, {"Break · 18:42", "5 apps covered  ·  40m blocked today", green, true, "/focus"}},
        {"paused",
         paused,
         {"Focus · Paused", "5 apps covered  ·  40m blocked today", accent, true, "/focus"}},
        {"live with a rule",
         liveOneRule,
         {"Focus · 18:42", "1 rule live  ·  3 apps blocked  ·  40m blocked today", accent, true, "/focus"}},
        {"two rules",
         twoRules,
         {"2 rules · 45m left", "4 apps blocked  ·  90m blocked today", red, true, "/rules"}},
        {"one rule",
         oneRuleNoLabel,
         {"1 rule enforcing now", "2 apps blocked  ·  5m blocked today", red, true, "/rules"}},
        {"vacation",
         vacation,
         {"Rules on a break", "6 apps covered  ·  90m blocked today", accent, false, "/rules"}},
        {"blocking off",
         off,
         {"Blocking is off", "App blocking is off · click to turn it on", red, true, "/settings"}},
        {"blocking off, live",
         offWhileLive,
         {"Blocking is off", "App blocking is off · click to turn it on", accent, true, "/settings"}},
        {"unavailable but suspended",
         offButSuspended,
         {"Rules on a break", "6 apps covered  ·  90m blocked today", accent, false, "/rules"}},
        {"idle", idle, {"Rules standing by", "6 apps covered  ·  0m blocked today", accent, false, "/rules"}},
    };
    // Compares field by field, so a failure names both the case and the part of the view that is
    // wrong.
    for (const Case& c : cases) {
        const StatusBarView v = statusBarView(c.in);
        EXPECT_EQ(v.title, c.view.title) << c.what;
        EXPECT_EQ(v.subtitle, c.view.subtitle) << c.what;
        EXPECT_EQ(v.color, c.view.color) << c.what;
        EXPECT_EQ(v.pulsing, c.view.pulsing) << c.what;
        EXPECT_EQ(v.target, c.view.target) << c.what;
    }
}

}  // namespace
}  // namespace tavix
