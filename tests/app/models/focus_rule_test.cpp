/*
 * Checks FocusRule from its schedule to its labels: when a rule is active, when the current window
 * ends, which windows fall into a range, and how rules are read, written, copied and described.
 * Times of day are minutes since local midnight and weekdays run from Sunday 0 to Saturday 6. An
 * end before the start means overnight, and equal values mean the whole day. Results depend on the
 * time zone and on the current time, so tests pin these with ScopedTimeZone and ScopedClock before
 * building values. Many schedule tests run in UTC and in Berlin with the same expectations,
 * because windows follow the wall clock.
 */
#include "app/models/focus_rule.h"

#include "tests/support/manual_clock.h"
#include "tests/support/scoped_env.h"

#include <gtest/gtest.h>

namespace tavix {
namespace {

using json::Json;
using json::ReadError;
using testsupport::ScopedClock;
using testsupport::ScopedTimeZone;

// UTC has no clock changes and Berlin has two a year; what holds in both does not rest on days
// having 24 hours.
constexpr const char* kZones[] = {"UTC", "Europe/Berlin"};

// Builds a valid schedule rule with one app; an empty day list means every day. createdAt is set
// to 2020 because windows before a rule's creation are cut off and the default would be the
// current time. It is a local date, so the time zone has to be in place before this is called.
FocusRule scheduleRule(std::int64_t start, std::int64_t end, std::vector<std::int64_t> days = {}) {
    return FocusRule{.id = "r",
                     .name = "Rule",
                     .days = std::move(days),
                     .startMinutes = start,
                     .endMinutes = end,
                     .apps = {"steam.exe"},
                     .createdAt = DateTime::local(2020, 1, 1)};
}

// Local text carries no offset, so this compares wall-clock times and gives readable failures, but
// cannot tell the two passes through a repeated hour apart.
std::string windowText(const FocusRuleWindow& w) {
    return w.start.toIso8601String() + " - " + w.end.toIso8601String();
}

std::vector<std::string> windowTexts(const std::vector<FocusRuleWindow>& ws) {
    std::vector<std::string> out;
    for (const auto& w : ws) out.push_back(windowText(w));
    return out;
}

TEST(FocusRuleActive, OvernightWindowBelongsToTheDayItStarted) {
    for (const char* zone : kZones) {
        ScopedTimeZone tz(zone);
        SCOPED_TRACE(zone);
        // 2026-05-01 is a Friday.
        const FocusRule friday = scheduleRule(22 * 60, 6 * 60, {5});
        struct Case {
            DateTime at;
            bool active;
        };
        // Saturday 02:00 is active because Friday's window began at 22:00 the evening before;
        // Friday 02:00 is not, since it would belong to Thursday. The end is excluded: 05:59:59 is
        // inside and 06:00 is outside.
        for (const auto& c : std::vector<Case>{{DateTime::local(2026, 5, 1, 23, 30), true},
                                               {DateTime::local(2026, 5, 2, 2, 0), true},
                                               {DateTime::local(2026, 5, 2, 0, 0), true},
                                               {DateTime::local(2026, 5, 2, 5, 59, 59), true},
                                               {DateTime::local(2026, 5, 2, 6, 0), false},
                                               {DateTime::local(2026, 5, 1, 2, 0), false},
                                               {DateTime::local(2026, 5, 2, 22, 30), false},
                                               {DateTime::local(2026, 5, 1, 21, 59), false}}) {
            SCOPED_TRACE(c.at.toIso8601String());
            EXPECT_EQ(friday.isActiveNow(c.at), c.active);
            // The same instant given in UTC is judged by its local time.
            EXPECT_EQ(friday.isActiveNow(c.at.toUtc()), c.active);
        }
    }
}

TEST(FocusRuleActive, NightsAroundClockChangesUseCalendarDays) {
    ScopedTimeZone tz("Europe/Berlin");
    // Sunday 2026-03-29 has 23 hours. Monday 00:30 lies in Sunday night's window; 24 hours earlier
    // is Saturday 23:30, which is why the previous day is taken from the calendar.
    const FocusRule sundayNight = scheduleRule(22 * 60, 6 * 60, {0});
    const FocusRule saturdayNight = scheduleRule(22 * 60, 6 * 60, {6});
    // All three moments are on Monday and before 06:00, so they can only belong to the window of
    // the previous calendar day, Sunday. Saturday's rule is the control that would light up if the
    // step back went one day too far.
    for (const DateTime& t : {DateTime::local(2026, 3, 30, 0, 0), DateTime::local(2026, 3, 30, 0, 30),
                              DateTime::local(2026, 3, 30, 5, 59)}) {
        SCOPED_TRACE(t.toIso8601String());
        EXPECT_TRUE(sundayNight.isActiveNow(t));
        EXPECT_FALSE(saturdayNight.isActiveNow(t));
    }
    // The short night itself: Saturday's window runs through the skipped hour.
    EXPECT_TRUE(saturdayNight.isActiveNow(DateTime::local(2026, 3, 29, 1, 59)));
    EXPECT_TRUE(saturdayNight.isActiveNow(DateTime::local(2026, 3, 29, 3, 0)));
    // At 03:00 on Sunday, Sunday's own window is still 19 hours away.
    EXPECT_FALSE(sundayNight.isActiveNow(DateTime::local(2026, 3, 29, 3, 0)));
    // The long night of 2026-10-25: both 02:30s are in Saturday's window.
    const DateTime firstTwoThirty = DateTime::local(2026, 10, 25, 2, 30);
    // DateTime::local can only name the first 02:30 of this night. Adding an hour of elapsed time
    // reaches the second one, which shows the same hour on the clock.
    const DateTime secondTwoThirty = firstTwoThirty + std::chrono::hours(1);
    EXPECT_EQ(secondTwoThirty.hour(), 2);
    EXPECT_TRUE(saturdayNight.isActiveNow(firstTwoThirty));
    EXPECT_TRUE(saturdayNight.isActiveNow(secondTwoThirty));
    EXPECT_TRUE(sundayNight.isActiveNow(DateTime::local(2026, 10, 26, 0, 30)));
    EXPECT_FALSE(saturdayNight.isActiveNow(DateTime::local(2026, 10, 26, 0, 30)));
}

TEST(FocusRuleActive, DayWindowsWholeDayAndSwitchedOffRules) {
    for (const char* zone : kZones) {
        ScopedTimeZone tz(zone);
        SCOPED_TRACE(zone);
        // 540 is 09:00 and 1020 is 17:00. The first second of the window counts and the one at
        // 17:00 no longer does.
        const FocusRule work = scheduleRule(540, 1020);
        EXPECT_TRUE(work.isActiveNow(DateTime::local(2026, 3, 29, 9, 0)));
        EXPECT_TRUE(work.isActiveNow(DateTime::local(2026, 3, 29, 16, 59, 59)));
        EXPECT_FALSE(work.isActiveNow(DateTime::local(2026, 3, 29, 17, 0)));
        EXPECT_FALSE(work.isActiveNow(DateTime::local(2026, 3, 29, 8, 59, 59)));

        // Equal start and end cover the chosen day from midnight to midnight, not 10:00 to 10:00
        // on the day after.
        const FocusRule allDay = scheduleRule(600, 600, {0});
        EXPECT_TRUE(allDay.isActiveNow(DateTime::local(2026, 3, 29, 0, 0)));
        EXPECT_TRUE(allDay.isActiveNow(DateTime::local(2026, 3, 29, 23, 59)));
        EXPECT_FALSE(allDay.isActiveNow(DateTime::local(2026, 3, 30, 0, 0)));
        // The rule is active here and still reports no end. A missing end must therefore not be
        // read as "not running".
        EXPECT_FALSE(allDay.currentWindowEnd(DateTime::local(2026, 3, 29, 12, 0)).has_value());

        const DateTime noon = DateTime::local(2026, 3, 29, 12, 0);
        // Three things silence a rule inside its window: being switched off, being of another type
        // than schedule, and a pause that has not run out. The pause ends by itself, so the same
        // rule is active again at noon the next day.
        FocusRule off = work;
        off.enabled = false;
        EXPECT_FALSE(off.isActiveNow(noon));
        FocusRule limit = work;
        limit.type = FocusRuleType::timeLimit;
        EXPECT_FALSE(limit.isActiveNow(noon));
        FocusRule paused = work;
        paused.pausedUntil = DateTime::local(2026, 3, 30, 0, 0);
        EXPECT_FALSE(paused.isActiveNow(noon));
        EXPECT_TRUE(paused.isActiveNow(DateTime::local(2026, 3, 30, 12, 0)));
    }
}

TEST(FocusRuleWindowEnd, WallClockEndsIncludingClockChangeDays) {
    for (const char* zone : kZones) {
        ScopedTimeZone tz(zone);
        SCOPED_TRACE(zone);
        const FocusRule work = scheduleRule(540, 1020);
        EXPECT_EQ(work.currentWindowEnd(DateTime::local(2026, 5, 4, 10, 0)),
                  DateTime::local(2026, 5, 4, 17, 0));
        // Outside the window there is no end to report, not even that of the next one.
        EXPECT_FALSE(work.currentWindowEnd(DateTime::local(2026, 5, 4, 18, 0)).has_value());
        const FocusRule night = scheduleRule(22 * 60, 6 * 60);
        EXPECT_EQ(night.currentWindowEnd(DateTime::local(2026, 5, 4, 23, 0)),
                  DateTime::local(2026, 5, 5, 6, 0));
        // After midnight the end lies on the same date, before midnight on the next one; both lead
        // to the same 06:00.
        EXPECT_EQ(night.currentWindowEnd(DateTime::local(2026, 5, 5, 1, 0)),
                  DateTime::local(2026, 5, 5, 6, 0));
        // On both change days the window still ends at 17:00 and 06:00 on the wall clock.
        const FocusRule early = scheduleRule(60, 1020);
        // The early window starts at 01:00 and spans the clock change. If the end were found by
        // adding its 16 hours to the start, Berlin would stop at 18:00 in March and at 16:00 in
        // October. The end has to be built from the date and the minute of the day.
        for (int month : {3, 10}) {
            const int day = month == 3 ? 29 : 25;
            auto end = early.currentWindowEnd(DateTime::local(2026, month, day, 10, 0));
            ASSERT_TRUE(end.has_value());
            EXPECT_EQ(end->hour(), 17);
            EXPECT_EQ(end->minute(), 0);
            // Starts on the evening before the change, so that the night itself is the one with
            // the missing or extra hour.
            auto nightEnd = night.currentWindowEnd(DateTime::local(2026, month, day - 1, 23, 0));
            ASSERT_TRUE(nightEnd.has_value());
            EXPECT_EQ(nightEnd->toIso8601String(), DateTime::local(2026, month, day, 6, 0).toIso8601String());
        }
    }
}

TEST(FocusRuleWindows, ClippingMergingAndOvernightCarryOver) {
    for (const char* zone : kZones) {
        ScopedTimeZone tz(zone);
        SCOPED_TRACE(zone);
        const DateTime day = DateTime::local(2026, 5, 4);
        // An empty range and a reversed one, from 01:00 back to 00:00, both give no windows
        // instead of failing.
        EXPECT_TRUE(focusRuleWindowsForRange({scheduleRule(540, 1020)}, day, day).empty());
        EXPECT_TRUE(focusRuleWindowsForRange({scheduleRule(540, 1020)}, day.plusMinutes(60), day).empty());

        const DateTime from = day, to = DateTime::local(2026, 5, 5);
        // Touching windows merge; a one-minute gap keeps them apart.
        auto touching = focusRuleWindowsForRange({scheduleRule(540, 720), scheduleRule(720, 840)}, from, to);
        // 09:00 to 12:00 and 12:00 to 14:00 come back as a single window.
        EXPECT_EQ(windowTexts(touching),
                  std::vector<std::string>{DateTime::local(2026, 5, 4, 9).toIso8601String() + " - " +
                                           DateTime::local(2026, 5, 4, 14).toIso8601String()});
        // The later rule is passed first on purpose: the result is ordered by start, whatever the
        // order of the rules. 721 is 12:01, one minute after the other window ends.
        auto apart = focusRuleWindowsForRange({scheduleRule(721, 840), scheduleRule(540, 720)}, from, to);
        ASSERT_EQ(apart.size(), 2u);
        EXPECT_EQ(apart[0].start, DateTime::local(2026, 5, 4, 9));
        EXPECT_EQ(apart[1].start, DateTime::local(2026, 5, 4, 12, 1));
        // Overlapping windows merge to the later end.
        auto overlap = focusRuleWindowsForRange({scheduleRule(540, 1020), scheduleRule(600, 660)}, from, to);
        ASSERT_EQ(overlap.size(), 1u);
        // The second window, 10:00 to 11:00, lies inside the first. The end must stay at 17:00 and
        // not fall back to that of the window merged last.
        EXPECT_EQ(overlap[0].end, DateTime::local(2026, 5, 4, 17));

        // A rule created today at 10:30 protects from 10:30 on, and nothing on earlier days.
        FocusRule fresh = scheduleRule(540, 1020);
        fresh.createdAt = DateTime::local(2026, 5, 4, 10, 30);
        // The range begins three days before the rule was created. Those days give nothing, and
        // the day of creation gives a window cut at 10:30.
        auto freshWindows = focusRuleWindowsForRange({fresh}, DateTime::local(2026, 5, 1), to);
        ASSERT_EQ(freshWindows.size(), 1u);
        EXPECT_EQ(freshWindows[0].start, DateTime::local(2026, 5, 4, 10, 30));
        EXPECT_EQ(freshWindows[0].end, DateTime::local(2026, 5, 4, 17));

        // Yesterday's overnight window reaches into the range and is clipped at from.
        auto night =
            focusRuleWindowsForRange({scheduleRule(22 * 60, 6 * 60)}, day, DateTime::local(2026, 5, 4, 8));
        ASSERT_EQ(night.size(), 1u);
        // The window began at 22:00 on 3 May, outside the range. Finding it means looking at the
        // day before the range starts; without that the first six hours would be lost.
        EXPECT_EQ(night[0].start, day);
        EXPECT_EQ(night[0].end, DateTime::local(2026, 5, 4, 6));

        // Skipped: disabled rules, other types, rules without apps, other weekdays (2026-05-04 is a Monday).
        FocusRule disabled = scheduleRule(540, 1020);
        disabled.enabled = false;
        FocusRule limit = scheduleRule(540, 1020);
        limit.type = FocusRuleType::openLimit;
        FocusRule noApps = scheduleRule(540, 1020);
        noApps.apps.clear();
        // Each rule here fails for one reason, the last because {0, 2} is Sunday and Tuesday. One
        // window in the result would mean that one of the conditions is no longer checked.
        EXPECT_TRUE(
            focusRuleWindowsForRange({disabled, limit, noApps, scheduleRule(540, 1020, {0, 2})}, from, to)
                .empty());
        // Pauses are not looked at.
        FocusRule paused = scheduleRule(540, 1020);
        paused.pausedUntil = DateTime::local(2027, 1, 1);
        // Here a pause differs from isActiveNow, which does respect it. A window in this list
        // therefore says what is scheduled, not that the rule is blocking at that moment.
        EXPECT_EQ(focusRuleWindowsForRange({paused}, from, to).size(), 1u);
        // A whole-day rule covers the day up to the next midnight.
        auto whole = focusRuleWindowsForRange({scheduleRule(0, 0, {1})}, DateTime::local(2026, 5, 3),
                                              DateTime::local(2026, 5, 6));
        // The range covers three days, and only Monday, day 1, gives a window. Its end is midnight
        // on Tuesday, as a proper instant, although currentWindowEnd reports none for such a rule.
        ASSERT_EQ(whole.size(), 1u);
        EXPECT_EQ(whole[0].start, DateTime::local(2026, 5, 4));
        EXPECT_EQ(whole[0].end, DateTime::local(2026, 5, 5));
    }
}

TEST(FocusRuleWindows, RangesAcrossClockChangesKeepEveryDay) {
    ScopedTimeZone tz("Europe/Berlin");
    const FocusRule work = scheduleRule(540, 1020);
    for (int month : {3, 10}) {
        const int day = month == 3 ? 29 : 25;
        SCOPED_TRACE(month);
        auto ws = focusRuleWindowsForRange({work}, DateTime::local(2026, month, day - 1, 12, 0),
                                           DateTime::local(2026, month, day + 1, 20, 0));
        // One window for each date touched: the day before the change, the day itself and the day
        // after. The first is cut at 12:00 because the range starts there; the others run from
        // 09:00 to 17:00.
        ASSERT_EQ(ws.size(), 3u);
        for (size_t i = 0; i < ws.size(); ++i) {
            const DateTime::Fields s = ws[i].start.fields();
            const DateTime::Fields e = ws[i].end.fields();
            EXPECT_EQ(s.day, i == 0 ? day - 1 : day - 1 + static_cast<int>(i));
            EXPECT_EQ(i == 0 ? 12 : 9, s.hour);
            EXPECT_EQ(17, e.hour);
            EXPECT_EQ(0, e.minute);
        }
        // The range ends on the day after the change: its window must be there.
        EXPECT_EQ(ws.back().start, DateTime::local(2026, month, day + 1, 9));
    }
    // Overnight windows on the change nights keep their wall-clock ends.
    auto nights = focusRuleWindowsForRange({scheduleRule(22 * 60, 6 * 60)}, DateTime::local(2026, 10, 24, 12),
                                           DateTime::local(2026, 10, 26, 12));
    EXPECT_EQ(windowTexts(nights),
              (std::vector<std::string>{"2026-10-24T22:00:00.000 - 2026-10-25T06:00:00.000",
                                        "2026-10-25T22:00:00.000 - 2026-10-26T06:00:00.000"}));
    // 22:00 to 06:00 is 8 hours on the clock but 9 hours in elapsed time, because this night
    // repeats an hour.
    EXPECT_EQ((nights[0].end - nights[0].start).count(), 9LL * 3600 * 1'000'000);
    // A window starting in the skipped hour begins when the clock jumps.
    auto gap = focusRuleWindowsForRange({scheduleRule(150, 240)}, DateTime::local(2026, 3, 29),
                                        DateTime::local(2026, 3, 30));
    ASSERT_EQ(gap.size(), 1u);
    // Minute 150 is 02:30, which this day does not have, so the start moves forward by the missing
    // hour to 03:30. Minute 240 is 04:00 and exists, which leaves a window of half an hour.
    EXPECT_EQ(gap[0].start.toIso8601String(), "2026-03-29T03:30:00.000");
    EXPECT_EQ(gap[0].end.toIso8601String(), "2026-03-29T04:00:00.000");
}

TEST(FocusRuleJson, LenientReaderRules) {
    const DateTime now = DateTime::local(2026, 5, 4, 12, 0);
    // The reader falls back to the current time for dates it cannot use. Fixing the clock makes
    // that fallback a value the test can compare.
    ScopedClock clock(now);
    const Json base = {{"id", "r1"}, {"name", "Work"}, {"createdAt", 1'700'000'000'000LL}};
    // Starts from a fresh copy of the valid base and changes one key, so each result below is due
    // to that key alone.
    auto with = [&](const char* key, const Json& value) {
        Json j = base;
        j[key] = value;
        return FocusRule::fromJson(j);
    };
    // Both flags keep their default unless the JSON holds the one boolean that changes it: enabled
    // turns off only for false, isAllowOnly turns on only for true. Numbers, text and null have no
    // effect, so a damaged value cannot switch a rule off.
    EXPECT_TRUE(with("enabled", 0).enabled);
    EXPECT_TRUE(with("enabled", "false").enabled);
    EXPECT_TRUE(with("enabled", nullptr).enabled);
    EXPECT_FALSE(with("enabled", false).enabled);
    EXPECT_FALSE(with("isAllowOnly", "true").isAllowOnly);
    EXPECT_FALSE(with("isAllowOnly", 1).isAllowOnly);
    EXPECT_TRUE(with("isAllowOnly", true).isAllowOnly);
    // Stricter than the other dates: only an integer inside the date range sets a pause. Text, a
    // real number or an oversized value means no pause, which leaves the rule running.
    EXPECT_FALSE(with("pausedUntil", "2026-06-01T00:00:00.000").pausedUntil.has_value());
    EXPECT_FALSE(with("pausedUntil", 1.7e12).pausedUntil.has_value());
    EXPECT_FALSE(with("pausedUntil", std::numeric_limits<std::int64_t>::max()).pausedUntil.has_value());
    EXPECT_EQ(with("pausedUntil", 1'800'000'000'000LL).pausedUntil,
              DateTime::fromMillisecondsSinceEpoch(1'800'000'000'000LL));
    // A number becomes its text, whereas null counts as missing: the id is then empty and the name
    // falls back to "Rule".
    EXPECT_EQ(with("id", 42).id, "42");
    EXPECT_EQ(with("id", nullptr).id, "");
    EXPECT_EQ(with("name", nullptr).name, "Rule");
    EXPECT_EQ(with("type", "openLimit").type, FocusRuleType::openLimit);
    // Names of types and difficulties must match exactly, case included. Anything else gives the
    // default, and a number is not taken as a position in the enum.
    EXPECT_EQ(with("type", "OpenLimit").type, FocusRuleType::schedule);
    EXPECT_EQ(with("difficulty", "hardcore").difficulty, RuleDifficulty::hardcore);
    EXPECT_EQ(with("difficulty", 2).difficulty, RuleDifficulty::easy);
    // Fractions are cut towards zero, so 2.9 is day 2, and -0.5 becomes 0, which is Sunday.
    EXPECT_EQ(with("days", Json::array({1, 2.9, -0.5})).days, (std::vector<std::int64_t>{1, 2, 0}));
    // The start also accepts digits in text. Text that is no number gives the default of 540,
    // 09:00.
    EXPECT_EQ(with("startMinutes", "600").startMinutes, 600);
    EXPECT_EQ(with("startMinutes", "x").startMinutes, 540);
    EXPECT_EQ(with("endMinutes", 1000.7).endMinutes, 1000);
    EXPECT_EQ(with("cooldownMinutes", 4.5).cooldownMinutes, 4);
    EXPECT_EQ(with("apps", Json::array({"a.exe", 5})).apps, (std::vector<std::string>{"a.exe", "5"}));
    EXPECT_EQ(with("platform", "android").platform, "android");
    EXPECT_FALSE(with("platform", 1).platform.has_value());

    // Lenient reading stops here: a wrong kind of value in these fields throws instead of turning
    // into a default. Note the difference between fields: text is fine for startMinutes but not
    // for cooldownMinutes or inside days.
    EXPECT_THROW(with("days", Json::array({"1"})), ReadError);
    EXPECT_THROW(with("days", 3), ReadError);
    EXPECT_THROW(with("cooldownMinutes", "5"), ReadError);
    EXPECT_THROW(with("apps", "a.exe"), ReadError);
    EXPECT_THROW(with("sites", Json::object()), ReadError);

    // Without "updatedAt" the rule's updatedAt is its createdAt, also when createdAt is unreadable.
    const FocusRule noUpdate = FocusRule::fromJson(base);
    EXPECT_EQ(noUpdate.updatedAt, noUpdate.createdAt);
    // An empty object is still a readable rule. Both dates then take the fixed current time and
    // agree with each other.
    const FocusRule bare = FocusRule::fromJson(Json::object());
    EXPECT_EQ(bare.createdAt, now);
    EXPECT_EQ(bare.updatedAt, now);

    // Date from value: integer, real, ISO text, text of milliseconds; anything else now.
    struct DateCase {
        Json value;
        DateTime expected;
    };
    // Real numbers lose their fraction, and text is tried as a date as well as as milliseconds.
    // Values beyond the range, such as 1e300 or twenty digits, become the current time and are not
    // clamped to the end of the range. A boolean is no number here.
    for (const auto& c : std::vector<DateCase>{
             {1'700'000'000'000LL, DateTime::fromMillisecondsSinceEpoch(1'700'000'000'000LL)},
             {1'700'000'000'000.9, DateTime::fromMillisecondsSinceEpoch(1'700'000'000'000LL)},
             {"2024-03-05T10:00:00.000Z", DateTime::utc(2024, 3, 5, 10)},
             {"1700000000000", DateTime::fromMillisecondsSinceEpoch(1'700'000'000'000LL)},
             {"soon", now},
             {true, now},
             {1e300, now},
             {"99999999999999999999", now},
         }) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(with("createdAt", c.value).createdAt, c.expected);
        EXPECT_EQ(with("updatedAt", c.value).updatedAt, c.expected);
    }
}

TEST(FocusRuleJson, WriterOrderMillisecondsAndRoundTrip) {
    // Sets every member that the writer knows, so the round trip below would notice one that gets
    // lost. The order of the designators must follow the order in which the members are declared.
    FocusRule r{.id = "r9",
                .name = "Evenings",
                .type = FocusRuleType::schedule,
                .enabled = false,
                .days = {1, 3},
                .startMinutes = 1200,
                .endMinutes = 120,
                .apps = {"steam.exe"},
                .sites = {"example.com"},
                .isAllowOnly = true,
                .limitMinutes = 30,
                .openLimit = 2,
                .difficulty = RuleDifficulty::harder,
                .cooldownMinutes = 5,
                .pausedUntil = DateTime::fromMillisecondsSinceEpoch(1'800'000'000'000LL),
                .createdAt = DateTime::fromMillisecondsSinceEpoch(1'700'000'000'000LL),
                .platform = "windows",
                .updatedAt = DateTime::fromMillisecondsSinceEpoch(1'750'000'000'000LL)};
    const Json j = r.toJson();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // Compares the keys as a sequence, so this fails when the order changes and not only when a
    // key is missing. A new field has to be added here at the place where it is written.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "type", "enabled", "days", "startMinutes",
                                              "endMinutes", "apps", "sites", "isAllowOnly", "limitMinutes",
                                              "openLimit", "difficulty", "cooldownMinutes", "pausedUntil",
                                              "createdAt", "platform", "updatedAt"}));
    EXPECT_EQ(j["enabled"], false);
    EXPECT_TRUE(j["enabled"].is_boolean());
    EXPECT_EQ(j["type"], "schedule");
    EXPECT_EQ(j["difficulty"], "harder");
    EXPECT_EQ(j["createdAt"], 1'700'000'000'000LL);
    // Works because the dates above are whole milliseconds. The JSON holds nothing finer, so a
    // date with microseconds would not come back equal.
    EXPECT_EQ(FocusRule::fromJson(j), r);

    FocusRule plain = scheduleRule(540, 1020);
    plain.createdAt = DateTime::fromMicrosecondsSinceEpoch(-1);
    plain.updatedAt = plain.createdAt;
    const Json pj = plain.toJson();
    // Two ways to write an absent value: platform leaves its key out, while pausedUntil stays in
    // the object as null.
    EXPECT_FALSE(pj.contains("platform"));
    EXPECT_TRUE(pj.contains("pausedUntil"));
    EXPECT_TRUE(pj["pausedUntil"].is_null());
    EXPECT_EQ(pj["createdAt"], -1);  // floor division

    // Only a member name turns into a member.
    EXPECT_EQ(FocusRule::fromJson({{"type", "timeLimit"}}).type, FocusRuleType::timeLimit);
    // An unknown name gives the default and no error, the same as when it arrives through JSON.
    EXPECT_EQ(focusRuleTypeFromName("nope"), FocusRuleType::schedule);
    EXPECT_EQ(ruleDifficultyFromName("nope"), RuleDifficulty::easy);
    EXPECT_EQ(enumText(RuleDifficulty::hardcore), "RuleDifficulty.hardcore");
}

TEST(FocusRuleCopy, CopyWithAndTouched) {
    const DateTime now = DateTime::local(2026, 5, 4, 12, 0);
    ScopedClock clock(now);
    // With no dates given, createdAt takes the current time and updatedAt follows it. In the next
    // rule, updatedAt follows the given createdAt of 2025 and not the clock.
    const FocusRule defaults{.id = "d", .name = "D"};
    EXPECT_EQ(defaults.createdAt, now);
    EXPECT_EQ(defaults.updatedAt, now);
    const FocusRule given{.id = "g", .name = "G", .createdAt = DateTime::local(2025, 1, 1)};
    EXPECT_EQ(given.updatedAt, given.createdAt);
    EXPECT_EQ(given.startMinutes, 540);
    EXPECT_EQ(given.endMinutes, 1020);
    EXPECT_TRUE(given.enabled);

    FocusRule r = scheduleRule(540, 1020);
    r.pausedUntil = DateTime::local(2026, 5, 5);
    // The clear flag wins over a date given in the same call. It is needed because leaving
    // pausedUntil out means "keep it", which leaves no other way to ask for its removal.
    const FocusRule cleared =
        r.copyWith({.pausedUntil = DateTime::local(2026, 6, 1), .clearPausedUntil = true});
    EXPECT_FALSE(cleared.pausedUntil.has_value());
    // Members that are not named keep their value, and that includes updatedAt. Copying does not
    // count as a change by itself; touched() is what stamps the rule with the current time.
    const FocusRule changed = r.copyWith({.apps = std::vector<std::string>{"x.exe"}, .enabled = false});
    EXPECT_EQ(changed.apps, std::vector<std::string>{"x.exe"});
    EXPECT_FALSE(changed.enabled);
    EXPECT_EQ(changed.pausedUntil, r.pausedUntil);
    EXPECT_EQ(changed.updatedAt, r.updatedAt);
    EXPECT_EQ(r.touched().updatedAt, now);
    EXPECT_TRUE(r.isPausedNow());
    EXPECT_TRUE(r.isPaused());
    // A pause ends at its own instant: with pausedUntil equal to now, the rule is no longer
    // paused.
    r.pausedUntil = now;
    EXPECT_FALSE(r.isPausedNow());
    r.enabled = false;
    // isPaused() is the wider question: it is also true for a rule that is switched off, even
    // though its pause has run out.
    EXPECT_TRUE(r.isPaused());
}

TEST(RulePlatformFilter, PlatformsOfAppsAndRules) {
    // A platform is inferred only if all the apps agree. A mixed list gives none, and neither does
    // an empty one. The .exe ending is matched without regard to case.
    EXPECT_EQ(RulePlatform::inferFromApps({"Game.EXE", "chrome.exe"}), "windows");
    EXPECT_EQ(RulePlatform::inferFromApps({"com.example.game", "chrome.exe"}), std::nullopt);
    EXPECT_EQ(RulePlatform::inferFromApps({"com.example.game"}), "android");
    EXPECT_EQ(RulePlatform::inferFromApps({}), std::nullopt);
    // "Here" is Windows: only names ending in .exe stay, with their order and spelling unchanged.
    // A bare "exe" without the dot is no such name.
    EXPECT_EQ(RulePlatform::appsForHere({"chrome.exe", "com.example.app", "Steam.EXE"}),
              (std::vector<std::string>{"chrome.exe", "Steam.EXE"}));
    EXPECT_FALSE(RulePlatform::appBelongsHere("exe"));

    FocusRule r = scheduleRule(540, 1020);
    EXPECT_TRUE(r.appliesHere());
    // A platform set on the rule decides alone, even though its only app is steam.exe. Once it is
    // reset, the apps are asked again.
    r.platform = "android";
    EXPECT_FALSE(r.appliesHere());
    r.platform.reset();
    r.apps = {"com.example.game"};
    EXPECT_FALSE(r.appliesHere());
    r.apps = {"com.example.game", "chrome.exe"};
    EXPECT_TRUE(r.appliesHere());  // mixed: no platform inferred
}

TEST(FocusRuleStarter, WindowNameAndApps) {
    ScopedTimeZone tz("Europe/Berlin");
    struct Case {
        int hour, minute;
        std::int64_t start, end;
        const char* name;
    };
    // The window starts 5 minutes from now and lasts 120: 08:00 is minute 480, which gives 485 to
    // 605. The end stops at 1439, the last minute of the day, so 22:00 gives 1325 to 1439 and not
    // 1445. At 23:56 the start would be 1441, already past midnight, and is moved back to 1409,
    // half an hour before the end. The name follows the time of day.
    for (const auto& c : std::vector<Case>{{23, 56, 1409, 1439, "Night wind down"},
                                           {23, 30, 1415, 1439, "Night wind down"},
                                           {22, 0, 1325, 1439, "Night wind down"},
                                           {8, 0, 485, 605, "Morning focus"},
                                           {2, 0, 125, 245, "Late night guard"},
                                           {13, 0, 785, 905, "Afternoon focus"},
                                           {18, 0, 1085, 1205, "Evening wind down"}}) {
        const DateTime now = DateTime::local(2026, 5, 4, c.hour, c.minute);
        // buildStarterRule takes no time argument, so the clock is its only source for the window,
        // the name and the id.
        ScopedClock clock(now);
        SCOPED_TRACE(now.toIso8601String());
        // The apps are trimmed, blanks are dropped and duplicates are removed after trimming,
        // which is why "  a.exe " and "a.exe" count as one.
        auto rule = buildStarterRule({"  a.exe ", "a.exe", "", "b.exe"});
        ASSERT_TRUE(rule.has_value());
        EXPECT_EQ(rule->startMinutes, c.start);
        EXPECT_EQ(rule->endMinutes, c.end);
        EXPECT_EQ(rule->name, c.name);
        EXPECT_EQ(rule->apps, (std::vector<std::string>{"a.exe", "b.exe"}));
        EXPECT_EQ(rule->days, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(rule->id, "onboarding-" + std::to_string(now.millisecondsSinceEpoch()));
        EXPECT_EQ(rule->type, FocusRuleType::schedule);
        EXPECT_EQ(rule->difficulty, RuleDifficulty::easy);
        EXPECT_TRUE(rule->enabled);
    }
    // A rule without apps would block nothing, so no rule is built when cleaning leaves the list
    // empty.
    EXPECT_FALSE(buildStarterRule({" ", ""}).has_value());
    EXPECT_FALSE(buildStarterRule({}).has_value());
}

TEST(FocusRuleLabels, TimesDurationsDaysAndSummaries) {
    EXPECT_EQ(FocusRule::formatTime(540), "09:00");
    EXPECT_EQ(FocusRule::formatTime(0), "00:00");
    EXPECT_EQ(FocusRule::formatTime(1439), "23:59");
    // Minutes outside the day wrap round: 1500 - 1440 = 60 is 01:00, and -30 + 1440 = 1410 is
    // 23:30.
    EXPECT_EQ(FocusRule::formatTime(1500), "01:00");
    EXPECT_EQ(FocusRule::formatTime(-30), "23:30");
    // The smallest 64-bit number cannot be negated, so the wrapping has to manage without that.
    // Only the length is checked: the result must still have the form HH:MM.
    EXPECT_EQ(FocusRule::formatTime(std::numeric_limits<std::int64_t>::min()).size(), 5u);
    EXPECT_EQ(FocusRule::formatDuration(45), "45m");
    EXPECT_EQ(FocusRule::formatDuration(90), "1h 30m");
    EXPECT_EQ(FocusRule::formatDuration(120), "2h");
    EXPECT_EQ(FocusRule::formatDuration(-5), "-5m");

    auto days = [](std::vector<std::int64_t> d) { return scheduleRule(540, 1020, std::move(d)).daysLabel(); };
    EXPECT_EQ(days({}), "Every day");
    EXPECT_EQ(days({0, 1, 2, 3, 4, 5, 6}), "Every day");
    // The label depends on which days are in the list, not on their order. Single days are listed
    // in week order beginning with Sunday, so {3, 1} reads "Mon, Wed".
    EXPECT_EQ(days({5, 1, 2, 3, 4}), "Weekdays");
    EXPECT_EQ(days({6, 0}), "Weekends");
    EXPECT_EQ(days({3, 1}), "Mon, Wed");
    // Five days, but not Monday to Friday, so they are spelled out instead of being called
    // weekdays.
    EXPECT_EQ(days({0, 1, 2, 3, 4}), "Sun, Mon, Tue, Wed, Thu");
    EXPECT_EQ(days({9, 2, -1}), "Tue");  // entries that are no weekday are left out

    FocusRule open = scheduleRule(540, 1020);
    open.type = FocusRuleType::openLimit;
    // One open takes the singular, any other count shown here the plural.
    open.openLimit = 1;
    EXPECT_EQ(open.summaryLabel(), "Blocks after 1 open today");
    open.openLimit = 3;
    EXPECT_EQ(open.summaryLabel(), "Blocks after 3 opens today");
    FocusRule time = scheduleRule(540, 1020);
    time.type = FocusRuleType::timeLimit;
    time.limitMinutes = 90;
    EXPECT_EQ(time.summaryLabel(), "Blocks after 1h 30m of use today");
    EXPECT_EQ(scheduleRule(540, 1020, {6, 0}).summaryLabel(), "Weekends  \u00b7  09:00 \u2013 17:00");
    EXPECT_EQ(scheduleRule(1320, 360).windowLabel(), "22:00 \u2013 06:00");
}

TEST(FocusRuleToggleOff, ReasonsByDifficultyAllowOnlyAndMode) {
    ScopedTimeZone tz("UTC");
    // At noon the first rule, 09:00 to 17:00, is in its window, and the second, 20:00 to 21:00, is
    // not.
    ScopedClock clock(DateTime::local(2026, 5, 4, 12, 0));
    FocusRule running = scheduleRule(540, 1020);
    FocusRule idle = scheduleRule(1200, 1260);
    idle.difficulty = RuleDifficulty::hardcore;
    // A rule outside its window can be switched off whatever its difficulty and the mode; hardcore
    // and beast together give no reason to refuse.
    EXPECT_EQ(ruleToggleOffBlockedReason(idle, "beast"), std::nullopt);
    EXPECT_EQ(ruleToggleOffBlockedReason(running, "balanced"), std::nullopt);
    EXPECT_EQ(ruleToggleOffBlockedReason(running, "gentle"), std::nullopt);
    // The mode is matched without regard to case. Beast and strict refuse for any running rule,
    // even an easy one, while balanced and gentle do not.
    EXPECT_EQ(ruleToggleOffBlockedReason(running, "Beast"),
              "BEAST mode does not allow switching rules off while they are running. That is what you signed "
              "up for.");
    EXPECT_EQ(
        ruleToggleOffBlockedReason(running, "STRICT"),
        "Strict mode does not allow switching rules off while they are running. That is what you signed up "
        "for.");
    // The same call with "gentle" gave no reason above, so the refusal now comes from the rule and
    // not from the mode.
    running.isAllowOnly = true;
    EXPECT_EQ(
        ruleToggleOffBlockedReason(running, "gentle"),
        "Allow Only rules cannot be switched off mid-window. Use your emergency pass if you truly need out.");
    // isAllowOnly is still set, so both reasons apply at once. The hardcore one is reported, which
    // fixes the order in which the checks are made.
    running.difficulty = RuleDifficulty::hardcore;
    EXPECT_EQ(
        ruleToggleOffBlockedReason(running, "gentle"),
        "Hardcore rules cannot be switched off while they are running. Use your emergency pass if you truly "
        "need out.");
}

}  // namespace
}  // namespace tavix
