#pragma once
// The one source of time. Everything that reads the time takes a Clock so tests can move it.
#include <cstdint>

namespace tavix {

// Broken-down local time in the process time zone (TZ).
struct LocalTime {
    int year = 1970;
    int month = 1;   // 1..12
    int day = 1;     // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int weekday = 4;  // 1 = Monday .. 7 = Sunday
    int yearDay = 0;  // 0..365
    std::int64_t utcOffsetSeconds = 0;
    bool dst = false;
};

class Clock {
public:
    virtual ~Clock() = default;
    // Wall time: microseconds since the Unix epoch (UTC).
    virtual std::int64_t nowMicros() const = 0;
    // Monotonic time in nanoseconds; only differences mean anything. Not moved by changes of the
    // wall clock; it counts the time the machine was suspended.
    virtual std::int64_t monotonicNanos() const = 0;

    std::int64_t nowMillis() const;  // floor division
    LocalTime nowLocal() const;

    // The process-wide clock: the system clock unless a test installed another.
    static Clock& instance();
    static void setInstance(Clock* clock);  // nullptr restores the system clock
};

class SystemClock final : public Clock {
public:
    std::int64_t nowMicros() const override;
    std::int64_t monotonicNanos() const override;
};

// Floor division, also for negative values (times before 1970).
constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Local calendar fields of a UTC instant (seconds since the epoch), in the process time zone.
LocalTime toLocalTime(std::int64_t epochSeconds);
// The UTC instant of local calendar fields; fields out of range are normalised (day 32 = next month).
// An hour that does not exist (spring forward) resolves to the instant after the gap.
std::int64_t fromLocalTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
// Days from 1970-01-01 of a civil date (proleptic Gregorian), and back.
std::int64_t daysFromCivil(int year, int month, int day);
void civilFromDays(std::int64_t days, int& year, int& month, int& day);
// Re-reads TZ; tests that change TZ call it.
void reloadTimeZone();

}  // namespace tavix
