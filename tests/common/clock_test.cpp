#include "common/clock.h"

#include "tests/support/scoped_env.h"

#include <gtest/gtest.h>

namespace tavix {
namespace {

TEST(Clock, FloorDivision) {
    EXPECT_EQ(floorDiv(1999, 1000), 1);
    EXPECT_EQ(floorDiv(-1, 1000), -1);
    EXPECT_EQ(floorDiv(-1000, 1000), -1);
    EXPECT_EQ(floorDiv(-1001, 1000), -2);
    EXPECT_EQ(floorDiv(0, 1000), 0);
}

TEST(Clock, CivilDaysRoundTrip) {
    EXPECT_EQ(daysFromCivil(1970, 1, 1), 0);
    EXPECT_EQ(daysFromCivil(2000, 3, 1), 11017);
    for (std::int64_t d = -800000; d < 800000; d += 997) {
        int y, m, dd;
        civilFromDays(d, y, m, dd);
        EXPECT_EQ(daysFromCivil(y, m, dd), d);
    }
}

TEST(Clock, LocalTimeFollowsTimeZoneAcrossDst) {
    testsupport::ScopedTimeZone berlin("Europe/Berlin");
    // 2026-03-29 02:30 does not exist in Berlin; midnight to midnight that day is 23 hours.
    std::int64_t start = fromLocalTime(2026, 3, 29);
    std::int64_t next = fromLocalTime(2026, 3, 30);
    EXPECT_EQ(next - start, 23 * 3600);
    LocalTime lt = toLocalTime(start);
    EXPECT_EQ(lt.weekday, 7);
    EXPECT_EQ(lt.day, 29);
    // Month and day overflow normalise to the next calendar day.
    EXPECT_EQ(fromLocalTime(2026, 10, 26), fromLocalTime(2026, 10, 25 + 1));
    EXPECT_EQ(fromLocalTime(2026, 13, 1), fromLocalTime(2027, 1, 1));
    EXPECT_EQ(fromLocalTime(2026, 10, 26) - fromLocalTime(2026, 10, 25), 25 * 3600);
    // 02:30 on the short night lies in the gap and resolves to 03:30 summer time.
    EXPECT_EQ(toLocalTime(fromLocalTime(2026, 3, 29, 2, 30)).hour, 3);
    EXPECT_EQ(toLocalTime(fromLocalTime(2026, 3, 29, 2, 30)).minute, 30);
    testsupport::ScopedTimeZone utc("UTC");
    EXPECT_EQ(fromLocalTime(1970, 1, 1), 0);
}

}  // namespace
}  // namespace tavix
