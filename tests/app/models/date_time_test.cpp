/*
 * Pins down how DateTime reads and writes ISO 8601 text, does calendar arithmetic in local time,
 * stays inside its range and compares values. A value is an instant in microseconds plus a mark
 * for UTC or local: text with a zone or offset becomes UTC, text without one becomes local. Tests
 * whose results depend on the zone create a ScopedTimeZone before their first DateTime, since
 * local fields are worked out with the zone in force. Berlin supplies a 23-hour day on 2026-03-29
 * and a 25-hour day on 2026-10-25.
 */
#include "app/utils/date_time.h"

#include "tests/support/scoped_env.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavix {
namespace {

using testsupport::ScopedTimeZone;

struct ParseCase {
    const char* text;
    const char* writtenBack;  // toIso8601String of the result, nullptr when the text must not parse
};

TEST(DateTimeParse, AcceptsIsoFormsAndRejectsEverythingElse) {
    ScopedTimeZone tz("UTC");
    // Offsets are taken off to reach UTC: 10:20:30-0530 is 15:50:30Z, and 01:00+05:00 falls on the
    // evening before. Hour 24 is accepted only as exact midnight of the next day, so 24:01 fails,
    // and second 60 rolls into the next minute. Days are checked against the month, leap years
    // included. The whole text must match: a space or newline at either end, a bare fraction point
    // or a zone after a date without a time refuses it.
    const ParseCase cases[] = {
        {"2024-03-05T10:20:30.123Z", "2024-03-05T10:20:30.123Z"},
        {"2024-03-05T10:20:30.123456Z", "2024-03-05T10:20:30.123456Z"},
        {"2024-03-05T10:20:30.1234567Z", "2024-03-05T10:20:30.123456Z"},  // cut after the sixth digit
        {"2024-03-05T10:20:30,5Z", "2024-03-05T10:20:30.500Z"},
        {"2024-03-05", "2024-03-05T00:00:00.000"},
        {"20240305T102030", "2024-03-05T10:20:30.000"},
        {"2024-03-05 10:20", "2024-03-05T10:20:00.000"},
        {"2024-03-05T10", "2024-03-05T10:00:00.000"},
        {"2024-03-05t10:20:30z", "2024-03-05T10:20:30.000Z"},
        {"2024-03-05T10:20:30+02:00", "2024-03-05T08:20:30.000Z"},
        {"2024-03-05T10:20:30-0530", "2024-03-05T15:50:30.000Z"},
        {"2024-03-05T10:20:30 +01", "2024-03-05T09:20:30.000Z"},
        {"2024-03-05T01:00:00+05:00", "2024-03-04T20:00:00.000Z"},
        {"+012024-03-05T00:00:00Z", "+012024-03-05T00:00:00.000Z"},
        {"-0001-01-01T00:00:00Z", "-0001-01-01T00:00:00.000Z"},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000Z"},
        {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000Z"},
        {"2024-03-05T24:00:00Z", "2024-03-06T00:00:00.000Z"},
        {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00.000Z"},
        {"", nullptr},
        {"later", nullptr},
        {"17", nullptr},
        {"2024-13-01", nullptr},
        {"2023-02-29", nullptr},
        {"2024-04-31", nullptr},
        {"2024-00-10", nullptr},
        {"2024-03-05T25:00", nullptr},
        {"2024-03-05T24:01", nullptr},
        {"2024-03-05T10:61", nullptr},
        {"2024-3-5", nullptr},
        {"2024-03-05T", nullptr},
        {"2024-03-05T10:20:30.", nullptr},
        {"2024-03-05Z", nullptr},
        {" 2024-03-05", nullptr},
        {"2024-03-05 ", nullptr},
        {"2024-03-05T10:20:30+24:00", nullptr},
        {"2024-03-05T10:20:30Zjunk", nullptr},
        {"999999-01-01T00:00:00Z", nullptr},  // beyond the date range
        {"2024-03-05T10:20:30.123Z\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = DateTime::tryParse(c.text);
        if (c.writtenBack == nullptr) {
            EXPECT_FALSE(t.has_value());
        } else {
            // An ASSERT, because the next line dereferences the optional.
            ASSERT_TRUE(t.has_value());
            EXPECT_EQ(t->toIso8601String(), c.writtenBack);
        }
    }
}

TEST(DateTimeParse, ZoneDecidesBetweenUtcAndLocal) {
    ScopedTimeZone tz("Europe/Berlin");
    auto local = DateTime::tryParse("2024-07-01T12:00:00");
    auto utc = DateTime::tryParse("2024-07-01T12:00:00Z");
    auto offset = DateTime::tryParse("2024-07-01T14:00:00+02:00");
    ASSERT_TRUE(local && utc && offset);
    EXPECT_FALSE(local->isUtc());
    EXPECT_TRUE(utc->isUtc());
    EXPECT_TRUE(offset->isUtc());
    EXPECT_EQ(local->hour(), 12);
    // Berlin is two hours ahead of UTC in July, so local noon is 10:00Z and comes two hours before
    // noon UTC.
    EXPECT_EQ(utc->microsecondsSinceEpoch() - local->microsecondsSinceEpoch(), 2LL * 3600 * 1'000'000);
    EXPECT_TRUE(offset->isAtSameMomentAs(*utc));
    // The offset is used up by the conversion: 14:00+02:00 is written back as 12:00Z, even though
    // Berlin has that same offset at this time.
    EXPECT_EQ(offset->toIso8601String(), "2024-07-01T12:00:00.000Z");
}

TEST(DateTimeWriter, WritesThreeOrSixFractionDigitsAndZOnlyForUtc) {
    ScopedTimeZone tz("Europe/Berlin");
    const DateTime local = DateTime::local(2024, 3, 5, 10, 20, 30, 123);
    // Three fraction digits are written unless there are microseconds below the millisecond; then
    // it is six, as in .000007.
    EXPECT_EQ(local.toIso8601String(), "2024-03-05T10:20:30.123");
    EXPECT_EQ(local.toUtc().toIso8601String(), "2024-03-05T09:20:30.123Z");
    EXPECT_EQ(DateTime::local(2024, 3, 5, 10, 20, 30, 0, 7).toIso8601String(), "2024-03-05T10:20:30.000007");
    EXPECT_EQ(DateTime::utc(2024, 3, 5).toIso8601String(), "2024-03-05T00:00:00.000Z");
    // Years with more than four digits get a sign and six digits, so that the parser can tell them
    // from a compact date. Four digits suffice for -1 and 999, which are padded with zeros.
    EXPECT_EQ(DateTime::utc(12024, 1, 1).toIso8601String(), "+012024-01-01T00:00:00.000Z");
    EXPECT_EQ(DateTime::utc(-1, 1, 1).toIso8601String(), "-0001-01-01T00:00:00.000Z");
    EXPECT_EQ(DateTime::utc(-12024, 1, 1).toIso8601String(), "-012024-01-01T00:00:00.000Z");
    EXPECT_EQ(DateTime::utc(999, 1, 1).toIso8601String(), "0999-01-01T00:00:00.000Z");
}

TEST(DateTimeWriter, RoundTripsThroughText) {
    for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York"}) {
        ScopedTimeZone tz(zone);
        // Covers both sides of the epoch, the moment Berlin switches to summer time in 2026, the
        // first day of year 1 and both ends of the range. Local text carries no offset, so the
        // parser has to find the instant again from wall time and zone. None of these samples
        // falls into a repeated hour, where one text would name two instants.
        const std::int64_t samples[] = {0,
                                        -1,
                                        1,
                                        999,
                                        1'000,
                                        1'711'674'000'000'000,  // 2024-03-29T01:00Z
                                        1'774'746'000'123'456,  // 2026-03-29T01:00:00.123456Z
                                        -62'135'596'800'000'000,
                                        DateTime::kMaxMicros,
                                        -DateTime::kMaxMicros};
        for (std::int64_t us : samples) {
            for (bool isUtc : {true, false}) {
                const DateTime t = DateTime::fromMicrosecondsSinceEpoch(us, isUtc);
                SCOPED_TRACE(std::string(zone) + " " + t.toIso8601String());
                auto back = DateTime::tryParse(t.toIso8601String());
                ASSERT_TRUE(back.has_value());
                // Equality includes the UTC mark, so the text must bring back the kind of value as
                // well as the instant.
                EXPECT_EQ(*back, t);
            }
        }
    }
}

TEST(DateTimeLocal, ClockChangesInBerlin) {
    ScopedTimeZone tz("Europe/Berlin");
    // 02:30 does not exist on 2026-03-29: it moves forward by the gap, to 03:30 summer time.
    const DateTime gap = DateTime::local(2026, 3, 29, 2, 30);
    // Read with the winter offset of one hour, 02:30 is 01:30Z, and the clock shows that instant
    // as 03:30.
    EXPECT_EQ(gap.toUtc().toIso8601String(), "2026-03-29T01:30:00.000Z");
    EXPECT_EQ(gap.hour(), 3);
    EXPECT_EQ(gap.minute(), 30);
    // 02:30 exists twice on 2026-10-25: the earlier (summer time) instant.
    const DateTime twice = DateTime::local(2026, 10, 25, 2, 30);
    EXPECT_EQ(twice.toUtc().toIso8601String(), "2026-10-25T00:30:00.000Z");
    // An offset of 7200 seconds marks the first pass through the hour; the second pass would have
    // 3600.
    EXPECT_EQ(twice.timeZoneOffsetSeconds(), 7200);
    // Midnight to midnight: 23 and 25 hours.
    EXPECT_EQ((DateTime::local(2026, 3, 30) - DateTime::local(2026, 3, 29)).count(), 23LL * 3600 * 1'000'000);
    EXPECT_EQ((DateTime::local(2026, 10, 26) - DateTime::local(2026, 10, 25)).count(),
              25LL * 3600 * 1'000'000);
    // Fields overflow into the next units.
    EXPECT_EQ(DateTime::local(2026, 13, 1), DateTime::local(2027, 1, 1));
    // 1500 minutes are 25 hours, which leads from midnight on the 28th to 01:00 on the 29th.
    EXPECT_EQ(DateTime::local(2026, 3, 28, 0, 1500), DateTime::local(2026, 3, 29, 1, 0));
    EXPECT_EQ(DateTime::local(2026, 3, 1, -1), DateTime::local(2026, 2, 28, 23));
}

TEST(DateTimeCalendar, CalendarDaysKeepWallTimeAcrossClockChanges) {
    ScopedTimeZone tz("Europe/Berlin");
    const DateTime sat = DateTime::local(2026, 3, 28, 12, 0);
    // The day changes and the wall time stays. Noon is 11:00Z on Saturday and 10:00Z on Sunday,
    // hence 23 hours between them; adding 24 hours would give 13:00.
    const DateTime sun = addCalendarDays(sat, 1);
    EXPECT_EQ(sun.toIso8601String(), "2026-03-29T12:00:00.000");
    EXPECT_EQ((sun - sat).count(), 23LL * 3600 * 1'000'000);
    // Goes back over the 25-hour day: subtracting 24 hours from Monday midnight would stop at
    // 01:00 on Sunday.
    EXPECT_EQ(addCalendarDays(DateTime::local(2026, 10, 26, 0, 0), -1).toIso8601String(),
              "2026-10-25T00:00:00.000");
    // February 2026 has 28 days, so day 30 after 31 January is 2 March.
    EXPECT_EQ(addCalendarDays(DateTime::local(2026, 1, 31, 8), 30).toIso8601String(),
              "2026-03-02T08:00:00.000");
    // A UTC value steps 24 hours.
    EXPECT_EQ(addCalendarDays(DateTime::utc(2026, 3, 28, 12), 1).toIso8601String(),
              "2026-03-29T12:00:00.000Z");

    EXPECT_EQ(startOfLocalDay(DateTime::local(2026, 3, 29, 23, 59, 59, 999)).toIso8601String(),
              "2026-03-29T00:00:00.000");
    // A UTC instant that is already the next local day.
    EXPECT_EQ(startOfLocalDay(DateTime::utc(2026, 3, 29, 23, 30)).toIso8601String(),
              "2026-03-30T00:00:00.000");
    // Only 24.5 hours pass between the two, yet the dates are two apart. Dividing elapsed time by
    // 24 hours would give 1.
    EXPECT_EQ(calendarDaysBetween(DateTime::local(2026, 3, 28, 23), DateTime::local(2026, 3, 30, 0, 30)), 2);
    EXPECT_EQ(calendarDaysBetween(DateTime::local(2026, 10, 26), DateTime::local(2026, 10, 25)), -1);
}

TEST(DateTimeCalendar, WeekdayAndDateKey) {
    ScopedTimeZone tz("Europe/Berlin");
    const DateTime sunday = DateTime::local(2026, 3, 29, 0, 0);
    // Two numberings are in use: weekday() runs from Monday 1 to Sunday 7, weekdaySunday0() from
    // Sunday 0 to Saturday 6. They differ only on Sunday.
    EXPECT_EQ(sunday.weekday(), 7);
    EXPECT_EQ(sunday.weekdaySunday0(), 0);
    EXPECT_EQ(DateTime::local(2026, 3, 28).weekdaySunday0(), 6);
    EXPECT_EQ(DateTime::utc(1970, 1, 1).weekday(), 4);
    EXPECT_EQ(DateTime::utc(1969, 12, 31).weekday(), 3);
    EXPECT_EQ(weekdaySunday0OfDayNumber(localDayNumber(sunday)), 0);
    // Day numbers before the epoch are negative; -1 is 31 December 1969, the same Wednesday as
    // checked above.
    EXPECT_EQ(weekdaySunday0OfDayNumber(-1), 3);

    EXPECT_EQ(dateKey(DateTime::local(2024, 3, 5, 23, 59)), "2024-03-05");
    // A UTC value gives its UTC date; the same instant in local time is the next day.
    const DateTime lateUtc = DateTime::utc(2024, 3, 4, 23, 30);
    EXPECT_EQ(dateKey(lateUtc), "2024-03-04");
    EXPECT_EQ(dateKey(lateUtc.toLocal()), "2024-03-05");
    // Unlike the ISO writer, the key adds neither sign nor padding to a five-digit year.
    EXPECT_EQ(dateKey(DateTime::utc(12345, 1, 2)), "12345-01-02");
}

TEST(DateTimeRange, SaturatesArithmeticAndRejectsOutsideEpochValues) {
    ScopedTimeZone tz("UTC");
    constexpr auto kMax64 = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin64 = std::numeric_limits<std::int64_t>::min();
    const DateTime top = DateTime::fromMicrosecondsSinceEpoch(kMax64, true);
    // Plain construction clamps to the nearest end of the range, whereas the try form below
    // returns nothing for the same kind of input. The limit itself is still valid; one millisecond
    // more is not.
    EXPECT_EQ(top.microsecondsSinceEpoch(), DateTime::kMaxMicros);
    EXPECT_EQ(top.toIso8601String(), "+275760-09-13T00:00:00.000Z");
    EXPECT_EQ(DateTime::fromMicrosecondsSinceEpoch(kMin64, true).toIso8601String(),
              "-271821-04-20T00:00:00.000Z");
    EXPECT_EQ(DateTime::fromMillisecondsSinceEpoch(kMax64).microsecondsSinceEpoch(), DateTime::kMaxMicros);
    EXPECT_FALSE(DateTime::tryFromMillisecondsSinceEpoch(DateTime::kMaxMillis + 1).has_value());
    EXPECT_FALSE(DateTime::tryFromMillisecondsSinceEpoch(kMin64).has_value());
    EXPECT_TRUE(DateTime::tryFromMillisecondsSinceEpoch(-DateTime::kMaxMillis).has_value());

    const DateTime now = DateTime::utc(2026, 1, 1);
    // Turning this many minutes into microseconds does not fit into 64 bits, so the multiplication
    // has to saturate before the sum is clamped.
    EXPECT_EQ(now.plusMinutes(kMax64).microsecondsSinceEpoch(), DateTime::kMaxMicros);
    EXPECT_EQ(now.plusMinutes(kMin64).microsecondsSinceEpoch(), -DateTime::kMaxMicros);
    EXPECT_EQ(now.plusSeconds(kMax64).microsecondsSinceEpoch(), DateTime::kMaxMicros);
    EXPECT_EQ((top + Micros(kMax64)).microsecondsSinceEpoch(), DateTime::kMaxMicros);
    EXPECT_EQ((now - Micros(kMax64)).microsecondsSinceEpoch(), -DateTime::kMaxMicros);
    // Every field is at its maximum, so the carry from minutes up to years must not overflow on
    // the way either.
    EXPECT_EQ(DateTime::local(kMax64, kMax64, kMax64, kMax64, kMax64).microsecondsSinceEpoch(),
              DateTime::kMaxMicros);
    EXPECT_EQ(DateTime::local(kMin64).microsecondsSinceEpoch(), -DateTime::kMaxMicros);
    EXPECT_EQ(DateTime::utc(2026, 1, 1, 0, kMax64).microsecondsSinceEpoch(), DateTime::kMaxMicros);
    EXPECT_EQ(addCalendarDays(now, kMax64).microsecondsSinceEpoch(), DateTime::kMaxMicros);
    EXPECT_EQ(addCalendarDays(now.toLocal(), kMin64).microsecondsSinceEpoch(), -DateTime::kMaxMicros);
}

TEST(DateTimeRange, EpochMillisecondsUseFloorDivision) {
    // Rounds down and not towards zero: -1 microsecond belongs to millisecond -1, where plain
    // integer division would give 0, and -1001 belongs to -2.
    EXPECT_EQ(DateTime::fromMicrosecondsSinceEpoch(-1).millisecondsSinceEpoch(), -1);
    EXPECT_EQ(DateTime::fromMicrosecondsSinceEpoch(-1000).millisecondsSinceEpoch(), -1);
    EXPECT_EQ(DateTime::fromMicrosecondsSinceEpoch(-1001).millisecondsSinceEpoch(), -2);
    EXPECT_EQ(DateTime::fromMicrosecondsSinceEpoch(1999).millisecondsSinceEpoch(), 1);
}

TEST(DateTimeCompare, EqualityIncludesZoneKindOrderingDoesNot) {
    // No zone is set because the result must hold in any: even where local time equals UTC, the
    // two values differ in their mark.
    const DateTime a = DateTime::utc(2026, 1, 1);
    const DateTime b = a.toLocal();
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.isAtSameMomentAs(b));
    // Neither value is less than the other although they are unequal, so a sorted container would
    // treat them as one key.
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(a < a + Micros(1));
    EXPECT_TRUE((a + Micros(1)).isAfter(b));
}

}  // namespace
}  // namespace tavix
