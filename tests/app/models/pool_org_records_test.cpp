/*
 * Checks records read from JSON rows and the answers derived from them: pool length and activity,
 * event and policy windows, labels, and the row written for a weekly insight. Pool rows throw on a
 * wrong type, while event rows convert many odd values but stay strict about lists. Time checks
 * pass an explicit moment or freeze the clock with ScopedClock for the overloads without an
 * argument. ScopedTimeZone fixes the local zone where the wall clock decides the result.
 */
#include "app/models/focus_pool.h"
#include "app/models/focus_wrap.h"
#include "app/models/org_models.h"
#include "app/models/weekly_insight.h"

#include "tests/support/manual_clock.h"
#include "tests/support/scoped_env.h"

#include <gtest/gtest.h>

namespace tavix {
namespace {

using json::Json;
using json::ReadError;
using testsupport::ScopedClock;
using testsupport::ScopedTimeZone;

// Holds none of the optional columns, so reading it as it stands shows the defaults; the tests
// change one key at a time.
Json poolRow() {
    return {{"id", "p1"},      {"created_by", "u1"},         {"title", "Exam week"},
            {"goal", "Study"}, {"start_date", "2026-03-23"}, {"end_date", "2026-03-29"}};
}

TEST(FocusPoolRow, DefaultsAndWrongTypes) {
    const FocusPoolModel p = FocusPoolModel::fromJson(poolRow());
    EXPECT_TRUE(p.isPublic);
    EXPECT_EQ(p.inviteCode, "");
    EXPECT_EQ(p.memberCount, 0);
    EXPECT_FALSE(p.isMember);

    // Starts from a fresh row on every call, so a throw can be traced to the one key that was
    // changed.
    auto with = [](const char* key, const Json& value) {
        Json j = poolRow();
        j[key] = value;
        return j;
    };
    EXPECT_EQ(FocusPoolModel::fromJson(with("member_count", 3.9)).memberCount, 3);
    EXPECT_FALSE(FocusPoolModel::fromJson(with("is_public", false)).isPublic);
    EXPECT_TRUE(FocusPoolModel::fromJson(with("is_member", true)).isMember);
    EXPECT_THROW(FocusPoolModel::fromJson(with("is_public", "yes")), ReadError);
    EXPECT_THROW(FocusPoolModel::fromJson(with("member_count", "3")), ReadError);
    EXPECT_THROW(FocusPoolModel::fromJson(with("title", nullptr)), ReadError);
    EXPECT_THROW(FocusPoolModel::fromJson(with("goal", 3)), ReadError);
    EXPECT_THROW(FocusPoolModel::fromJson(with("end_date", "someday")), ReadError);
    EXPECT_THROW(FocusPoolModel::fromJson(with("invite_code", 123)), ReadError);
}

TEST(FocusPoolDays, CalendarDaysAndActiveUntilTheDayAfterTheEnd) {
    for (const char* zone : {"UTC", "Europe/Berlin"}) {
        ScopedTimeZone tz(zone);
        SCOPED_TRACE(zone);
        FocusPoolModel p;
        p.startDate = DateTime::local(2026, 3, 23);  // Monday
        p.endDate = DateTime::local(2026, 3, 29);    // Sunday, the day clocks go forward in Berlin
        // Whole days between the dates plus one, so both ends count: 23 to 29 March is 6 + 1 = 7.
        EXPECT_EQ(p.durationDays(), 7);
        p.endDate = DateTime::local(2026, 3, 30);
        // In Berlin 167 hours pass between these midnights, which would truncate to 6 days and
        // give 7. The expected 8 requires counting by the calendar.
        EXPECT_EQ(p.durationDays(), 8);
        p.startDate = DateTime::local(2026, 10, 19);
        p.endDate = DateTime::local(2026, 10, 26);
        EXPECT_EQ(p.durationDays(), 8);
        p.startDate = DateTime::local(2026, 5, 4, 10, 0);
        p.endDate = DateTime::local(2026, 5, 5, 9, 0);
        // 23 hours are zero whole days, plus one. Going backwards also truncates toward zero, so
        // an end one hour before the start still gives 1.
        EXPECT_EQ(p.durationDays(), 1);
        p.endDate = DateTime::local(2026, 5, 4, 9, 0);  // ends before it starts
        EXPECT_EQ(p.durationDays(), 1);
        p.endDate = DateTime::local(2026, 5, 2, 12, 0);  // 46 hours before: -1 whole day
        EXPECT_EQ(p.durationDays(), 0);
        p.endDate = DateTime::local(2026, 5, 2, 9, 0);  // 49 hours before: -2 whole days
        EXPECT_EQ(p.durationDays(), -1);

        // A pool ending today at 10:00 stays active until tomorrow at 10:00 on the wall clock.
        p.startDate = DateTime::local(2026, 3, 20, 10, 0);
        p.endDate = DateTime::local(2026, 3, 28, 10, 0);
        EXPECT_TRUE(p.isActive(DateTime::local(2026, 3, 29, 9, 59)));
        // The limit is exclusive. In Berlin this moment is 23 elapsed hours after the end, so
        // adding 24 hours instead of a calendar day would leave the pool active until 11:00.
        EXPECT_FALSE(p.isActive(DateTime::local(2026, 3, 29, 10, 0)));
        EXPECT_FALSE(p.isActive(DateTime::local(2026, 3, 29, 10, 30)));
        // The start itself is excluded from both checks: at that instant the pool is neither
        // active nor upcoming.
        EXPECT_FALSE(p.isActive(p.startDate));
        EXPECT_TRUE(p.isUpcoming(DateTime::local(2026, 3, 20, 9, 0)));
        EXPECT_FALSE(p.isUpcoming(p.startDate));

        ScopedClock clock(DateTime::local(2026, 3, 25, 12, 0));
        EXPECT_TRUE(p.isActive());
        EXPECT_FALSE(p.isUpcoming());
    }
}

TEST(PoolMemberRow, ReaderAndLabels) {
    // 135.7 is truncated to 135, which the label splits into 2 * 60 + 15, and a null name gets a
    // placeholder.
    const PoolMemberStats m = PoolMemberStats::fromJson(
        {{"user_id", "u2"}, {"display_name", nullptr}, {"total_focus_minutes", 135.7}, {"active_days", 3}});
    EXPECT_EQ(m.displayName, "Anonymous");
    EXPECT_EQ(m.totalFocusMinutes, 135);
    EXPECT_EQ(m.sessionsCompleted, 0);
    EXPECT_EQ(m.rank, 0);
    EXPECT_EQ(m.focusTimeLabel(), "2h 15m");
    EXPECT_THROW(PoolMemberStats::fromJson({{"display_name", "x"}}), ReadError);
    EXPECT_THROW(PoolMemberStats::fromJson({{"user_id", "u"}, {"active_days", "3"}}), ReadError);
    EXPECT_EQ(focusTimeLabel(45), "45m");
    EXPECT_EQ(focusTimeLabel(120), "2h");
    EXPECT_EQ(focusTimeLabel(0), "0m");
    // The smallest int64_t has no positive counterpart, so negating it would overflow. The check
    // asks for some text, not a particular one.
    EXPECT_EQ(focusTimeLabel(std::numeric_limits<std::int64_t>::min()).empty(), false);
    EXPECT_EQ(FocusWrapModel::empty("Last 7 days").focusTimeLabel(), "0m");
    const FocusWrapModel wrap = FocusWrapModel::empty("Last 7 days");
    EXPECT_EQ(wrap.periodLabel, "Last 7 days");
    EXPECT_EQ(wrap.topMode, SessionMode::none);
    EXPECT_EQ(wrap.peakTimeLabel, "None yet");
    EXPECT_EQ(enumText(WrapPeriod::allTime), "WrapPeriod.allTime");
}

TEST(OrgEventRow, LenientReader) {
    ScopedTimeZone tz("Europe/Berlin");
    const OrgEvent e = OrgEvent::fromRow({{"id", 12},
                                          {"org_id", "o1"},
                                          {"name", "Exams"},
                                          {"enroll_code", nullptr},
                                          {"starts_at", "2026-05-01T08:00:00Z"},
                                          {"ends_at", "never"},
                                          {"enabled", "false"},
                                          {"days", Json::array({1, 2.5})},
                                          {"start_time", " 08:30 "},
                                          {"end_time", "  "},
                                          {"blocked_apps", Json::array({"steam.exe", 7})}});
    EXPECT_EQ(e.id, "12");
    EXPECT_EQ(e.enrollCode, "");
    ASSERT_TRUE(e.startsAt.has_value());
    EXPECT_FALSE(e.startsAt->isUtc());
    // 08:00 UTC is 10:00 in Berlin summer time; the reader converts to local time.
    EXPECT_EQ(e.startsAt->hour(), 10);
    EXPECT_FALSE(e.endsAt.has_value());
    // The text "false" does not switch an event off; the JSON value false does, as the one-key row
    // below shows.
    EXPECT_TRUE(e.enabled);
    EXPECT_EQ(e.days, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(e.startTime, "08:30");
    EXPECT_FALSE(e.endTime.has_value());
    EXPECT_FALSE(e.window().has_value());
    EXPECT_EQ(e.blockedApps, (std::vector<std::string>{"steam.exe", "7"}));
    EXPECT_TRUE(e.blockedSites.empty());
    EXPECT_FALSE(OrgEvent::fromRow({{"enabled", false}}).enabled);

    // Leniency stops at lists: a day that is not a number, or plain text in place of a list,
    // throws.
    EXPECT_THROW(OrgEvent::fromRow({{"days", Json::array({"mon"})}}), ReadError);
    EXPECT_THROW(OrgEvent::fromRow({{"days", "1,2"}}), ReadError);
    EXPECT_THROW(OrgEvent::fromRow({{"blocked_sites", "a.com"}}), ReadError);
}

TEST(OrgEventActive, BoundsAndAllDayEvents) {
    ScopedTimeZone tz("Europe/Berlin");
    OrgEvent e;
    e.startsAt = DateTime::local(2026, 5, 1, 8, 0);
    e.endsAt = DateTime::local(2026, 5, 1, 18, 0);
    EXPECT_TRUE(e.isActiveNow(DateTime::local(2026, 5, 1, 12, 0)));
    EXPECT_TRUE(e.isActiveNow(DateTime::local(2026, 5, 1, 18, 0)));
    EXPECT_FALSE(e.isActiveNow(DateTime::local(2026, 5, 1, 7, 59)));
    EXPECT_FALSE(e.isActiveNow(DateTime::local(2026, 5, 1, 18, 0, 1)));
    EXPECT_EQ(e.scheduleLabel(), "All day");
    e.enabled = false;
    EXPECT_FALSE(e.isActiveNow(DateTime::local(2026, 5, 1, 12, 0)));
    e.enabled = true;
    e.startTime = "09:00";
    e.endTime = "17:00";
    // Both limits apply: 8:30 lies between startsAt and endsAt but before the daily window opens.
    EXPECT_FALSE(e.isActiveNow(DateTime::local(2026, 5, 1, 8, 30)));
    EXPECT_TRUE(e.isActiveNow(DateTime::local(2026, 5, 1, 17, 0)));
    ScopedClock clock(DateTime::local(2026, 5, 1, 10, 0));
    EXPECT_TRUE(e.isActiveNow());
}

TEST(PolicyWindowActive, EndMinuteIncludedAndOwnWeekday) {
    for (const char* zone : {"UTC", "Europe/Berlin"}) {
        ScopedTimeZone tz(zone);
        SCOPED_TRACE(zone);
        // 2026-05-01 is a Friday.
        const PolicyWindow night{.days = {5}, .start = "22:00", .end = "06:00", .name = "n"};
        EXPECT_TRUE(night.isActive(DateTime::local(2026, 5, 1, 23, 0)));
        EXPECT_FALSE(night.isActive(DateTime::local(2026, 5, 2, 1, 0)));
        EXPECT_TRUE(night.isActive(DateTime::local(2026, 5, 1, 1, 0)));
        // No days means every day. Times are compared in whole minutes, so 06:00:59 still counts
        // as 06:00.
        const PolicyWindow everyNight{.start = "22:00", .end = "06:00"};
        EXPECT_TRUE(everyNight.isActive(DateTime::local(2026, 5, 2, 6, 0, 59)));
        EXPECT_FALSE(everyNight.isActive(DateTime::local(2026, 5, 2, 6, 1)));
        EXPECT_TRUE(everyNight.isActive(DateTime::local(2026, 5, 2, 0, 0)));
        // Equal start and end cover that one minute, not a full day.
        const PolicyWindow minute{.start = "09:00", .end = "09:00"};
        EXPECT_TRUE(minute.isActive(DateTime::local(2026, 5, 2, 9, 0, 30)));
        EXPECT_FALSE(minute.isActive(DateTime::local(2026, 5, 2, 9, 1)));
        EXPECT_FALSE(minute.isActive(DateTime::local(2026, 5, 2, 8, 59)));
        // Times with a seconds part are not read as 9:00 to 17:00 here: midnight is inside the
        // window and noon is not. policyTimeLabel does accept such text.
        const PolicyWindow seconds{.start = "09:00:00", .end = "17:00:00"};
        EXPECT_TRUE(seconds.isActive(DateTime::local(2026, 5, 2, 0, 0)));
        EXPECT_FALSE(seconds.isActive(DateTime::local(2026, 5, 2, 12, 0)));
    }
    ScopedTimeZone tz("Europe/Berlin");
    // On the short night the window follows the wall clock.
    const PolicyWindow early{.start = "01:00", .end = "03:30"};
    EXPECT_TRUE(early.isActive(DateTime::local(2026, 3, 29, 3, 15)));
    // Clocks jump from 02:00 to 03:00, so just 151 minutes have passed since midnight. By the wall
    // clock it is minute 211, one past the end at 210.
    EXPECT_FALSE(early.isActive(DateTime::local(2026, 3, 29, 3, 31)));
    // The hour is not limited to 23. This product still fits in int64_t, while the next one would
    // overflow and is clamped to the maximum.
    EXPECT_EQ(policyTimeMinutes("99999999999999999:59"), 99999999999999999LL * 60 + 59);
    EXPECT_EQ(policyTimeMinutes("9223372036854775807:0"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(policyTimeMinutes("x:30"), 30);
    EXPECT_EQ(policyTimeMinutes(""), 0);
}

TEST(PolicyWindowLabels, TwelveHourTimesAndDays) {
    struct Case {
        const char* text;
        const char* label;
    };
    // A missing minute becomes 00, seconds are dropped, and unreadable parts count as zero. Hour
    // -1 wraps to 11 on the twelve-hour clock and counts as morning.
    for (const auto& c : std::vector<Case>{{"09:05", "9:05 AM"},
                                           {"00:30", "12:30 AM"},
                                           {"13:00", "1:00 PM"},
                                           {"12:00", "12:00 PM"},
                                           {"23:59:59", "11:59 PM"},
                                           {"9", "9:00 AM"},
                                           {"x:y", "12:00 AM"},
                                           {"", "12:00 AM"},
                                           {"-1:00", "11:00 AM"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(policyTimeLabel(c.text), c.label);
    }
    auto days = [](std::vector<std::int64_t> d) { return PolicyWindow{.days = std::move(d)}.daysLabel(); };
    EXPECT_EQ(days({}), "Every day");
    EXPECT_EQ(days({0, 1, 2, 3, 4, 5, 6}), "Every day");
    // Input order does not matter, and listed names start from Sunday, which is 0. Day 7 is
    // outside 0 to 6 and is left out.
    EXPECT_EQ(days({5, 4, 3, 2, 1}), "Mon\u2013Fri");
    EXPECT_EQ(days({6, 0}), "Weekends");
    EXPECT_EQ(days({2, 0}), "Sun, Tue");
    EXPECT_EQ(days({7, 1}), "Mon");

    OrgEvent e;
    e.days = {1, 2, 3, 4, 5};
    e.startTime = "08:30";
    e.endTime = "17:00";
    EXPECT_EQ(e.scheduleLabel(), "Mon\u2013Fri \u00b7 8:30 AM \u2013 5:00 PM");
    ASSERT_TRUE(e.window().has_value());
    EXPECT_EQ(e.window()->start, "08:30");
    OrgPolicy none;
    EXPECT_FALSE(none.isEnforcingNow());
}

TEST(WeeklyInsight, RowKeepsDatesOnly) {
    WeeklyInsightRecord w;
    w.id = "w1";
    w.weekStart = DateTime::local(2026, 3, 23);
    // A time of 23:59 shows that the time of day is dropped without rounding up to the next date.
    w.weekEnd = DateTime::local(2026, 3, 29, 23, 59);
    w.executionScore = 0.75;
    w.focusMinutes = 300;
    w.analytics = {{"streak", 4}};
    w.createdAt = DateTime::utc(2026, 3, 30, 8);
    // The user comes from this argument, not from the record. Unlike the week bounds, created_at
    // keeps its full time, in UTC with milliseconds.
    const Json row = w.toRow("u1");
    EXPECT_EQ(row["week_start"], "2026-03-23");
    EXPECT_EQ(row["week_end"], "2026-03-29");
    EXPECT_EQ(row["user_id"], "u1");
    EXPECT_EQ(row["created_at"], "2026-03-30T08:00:00.000Z");
    EXPECT_EQ(row["analytics"]["streak"], 4);
    EXPECT_TRUE(row["execution_score"].is_number_float());
}

}  // namespace
}  // namespace tavix
