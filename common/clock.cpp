/*
 * Supplies the current time through one replaceable process-wide clock and converts between epoch
 * seconds and local calendar fields. The millisecond and local readings are derived from the
 * virtual nowMicros, so an installed clock moves them too. The calendar arithmetic is done on
 * whole days, and the C library is used for the time zone.
 */
#include "common/clock.h"

#include <atomic>
#include <chrono>
#include <ctime>

namespace tavix {

namespace {
// Null stands for the system clock. The pointer is not owned, so an installed clock must outlive
// its use.
std::atomic<Clock*> g_clock{nullptr};
SystemClock& systemClock() {
    static SystemClock clock;
    return clock;
}
}  // namespace

// Rounds down before the epoch as well: -1 microsecond gives -1 millisecond, not 0.
std::int64_t Clock::nowMillis() const { return floorDiv(nowMicros(), 1000); }

LocalTime Clock::nowLocal() const { return toLocalTime(floorDiv(nowMicros(), 1000000)); }

Clock& Clock::instance() {
    // Pairs with the release store in setInstance, so a thread that sees the pointer also sees the
    // finished object behind it.
    Clock* c = g_clock.load(std::memory_order_acquire);
    return c ? *c : systemClock();
}

void Clock::setInstance(Clock* clock) { g_clock.store(clock, std::memory_order_release); }

std::int64_t SystemClock::nowMicros() const {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t SystemClock::monotonicNanos() const {
    // CLOCK_BOOTTIME: never moved by a change of the wall clock, and it counts the time the machine
    // spent suspended (a session's time runs on while the lid is shut, as the wall clock does).
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) {
        using namespace std::chrono;
        return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
    }
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

LocalTime toLocalTime(std::int64_t epochSeconds) {
    std::time_t t = static_cast<std::time_t>(epochSeconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    LocalTime lt;
    lt.year = tm.tm_year + 1900;
    lt.month = tm.tm_mon + 1;
    lt.day = tm.tm_mday;
    lt.hour = tm.tm_hour;
    lt.minute = tm.tm_min;
    lt.second = tm.tm_sec;
    // tm_wday counts from Sunday as 0; Sunday becomes 7 and the other days keep their number.
    lt.weekday = tm.tm_wday == 0 ? 7 : tm.tm_wday;
    lt.yearDay = tm.tm_yday;
    lt.utcOffsetSeconds = tm.tm_gmtoff;
    lt.dst = tm.tm_isdst > 0;
    return lt;
}

std::int64_t fromLocalTime(int year, int month, int day, int hour, int minute, int second) {
    // Normalise the date part ourselves so huge day offsets cannot overflow tm fields.
    std::int64_t m0 = static_cast<std::int64_t>(month) - 1;
    // Carries whole years out of the month: month 14 of 2024 becomes February 2025, and month 0
    // becomes December of the year before.
    std::int64_t yAdj = floorDiv(m0, 12);
    int y = static_cast<int>(year + yAdj);
    int m = static_cast<int>(m0 - yAdj * 12) + 1;
    // Counts from the first of the month, so any day offset, also a negative one, is plain
    // addition.
    std::int64_t days = daysFromCivil(y, m, 1) + (day - 1);
    int cy, cm, cd;
    civilFromDays(days, cy, cm, cd);
    std::tm tm{};
    tm.tm_year = cy - 1900;
    tm.tm_mon = cm - 1;
    tm.tm_mday = cd;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // Lets mktime find out whether daylight saving time applies at that moment.
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(mktime(&tm));
}

// Howard Hinnant's civil calendar algorithms.
std::int64_t daysFromCivil(int year, int month, int day) {
    // Years are counted from March, which puts the leap day at the end. For 1970-01-01 this gives
    // y 1969, era 4, yoe 369, doy 306 and doe 135080, and the result is 0.
    std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
    const std::int64_t era = floorDiv(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (month + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(std::int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const std::int64_t era = floorDiv(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // Takes out the leap days passed so far, so that dividing by 365 gives the year within the
    // 400-year era.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = yoe + era * 400;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(y + (month <= 2 ? 1 : 0));
}

// Needed after a change of TZ because localtime_r is not required to read the variable again.
void reloadTimeZone() { tzset(); }

}  // namespace tavix
