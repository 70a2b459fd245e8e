#pragma once
// The date-time value of the app's records: an instant with microsecond precision, shown either in
// local time (the process time zone) or in UTC. Calendar fields always follow the value's own zone.
//
// Range: +/- 100,000,000 days around 1970-01-01 (+/- 8.64e15 ms). Constructors and arithmetic
// saturate at the ends of that range; readers of outside values (epoch numbers, texts) reject
// what lies outside it instead.
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavix {

using Micros = std::chrono::microseconds;

class DateTime {
  public:
    static constexpr std::int64_t kMaxMillis = 8'640'000'000'000'000;
    static constexpr std::int64_t kMaxMicros = kMaxMillis * 1000;

    // 1970-01-01T00:00:00.000Z. Records use it as the placeholder of a required date-time.
    DateTime() = default;

    // The current time from Clock::instance().
    static DateTime now();     // local
    static DateTime nowUtc();  // UTC

    // Saturating: values beyond the range are clamped to it.
    static DateTime fromMicrosecondsSinceEpoch(std::int64_t micros, bool isUtc = false);
    static DateTime fromMillisecondsSinceEpoch(std::int64_t millis, bool isUtc = false);
    // None when the value lies outside the range.
    static std::optional<DateTime> tryFromMillisecondsSinceEpoch(std::int64_t millis, bool isUtc = false);

    // From calendar fields; every field may overflow and is carried over (month 13 = January of the
    // next year, minute 1500 = the next day 01:00). A local wall time that does not exist (the hour
    // skipped when clocks go forward) moves forward by the length of the gap (02:30 -> 03:30); a wall
    // time that exists twice (clocks go back) gives the earlier instant.
    static DateTime local(std::int64_t year, std::int64_t month = 1, std::int64_t day = 1,
                          std::int64_t hour = 0, std::int64_t minute = 0, std::int64_t second = 0,
                          std::int64_t millisecond = 0, std::int64_t microsecond = 0);
    static DateTime utc(std::int64_t year, std::int64_t month = 1, std::int64_t day = 1,
                        std::int64_t hour = 0, std::int64_t minute = 0, std::int64_t second = 0,
                        std::int64_t millisecond = 0, std::int64_t microsecond = 0);

    // ISO-8601 reader. Accepts: an optional sign and 4 to 6 year digits, month and day with or without
    // "-"; optionally "T", "t" or a blank and the time HH, HH:MM or HH:MM:SS (colons optional), a
    // fraction after "." or "," (any number of digits, cut after the sixth); optionally a zone "Z"/"z"
    // or +HH, +HHMM, +HH:MM (optionally after one blank). A text with a zone gives a UTC value, one
    // without gives a local value. Fields must be in range (month 1..12, day within the month, hour
    // 0..23 or 24:00:00, minute 0..59, second 0..59 or a leap second 60); anything else gives none.
    static std::optional<DateTime> tryParse(std::string_view text);

    // Writer: [+-]YYYY-MM-DDTHH:MM:SS.mmm, ".mmmuuu" when the microseconds are not zero, "Z" for UTC.
    // Years outside 0..9999 (beyond +/-9999) are written with a sign and six digits.
    std::string toIso8601String() const;
    // The same, with a local value's UTC offset after it ("2026-10-25T02:20:00.000+02:00"): the
    // form the records store, which names the instant also in the hour that repeats when the clocks
    // go back. A UTC value ends with "Z" as above.
    std::string toIso8601StringWithOffset() const;
    // The reader of that form: as tryParse, but a text with a numeric offset gives a local value
    // (the instant it names); "Z" gives a UTC value and a text without a zone a local one, as before.
    static std::optional<DateTime> tryParseRecordTime(std::string_view text);

    std::int64_t microsecondsSinceEpoch() const { return micros_; }
    std::int64_t millisecondsSinceEpoch() const;  // floor division
    bool isUtc() const { return utc_; }

    DateTime toLocal() const { return DateTime(micros_, false); }
    DateTime toUtc() const { return DateTime(micros_, true); }

    struct Fields {
        int year = 1970;
        int month = 1;   // 1..12
        int day = 1;     // 1..31
        int hour = 0;    // 0..23
        int minute = 0;  // 0..59
        int second = 0;  // 0..59
        int millisecond = 0;
        int microsecond = 0;  // 0..999, within the millisecond
        int weekday = 4;      // 1 = Monday .. 7 = Sunday
        std::int64_t utcOffsetSeconds = 0;
    };
    // Calendar fields in the value's own zone (local: the process time zone as it is now).
    Fields fields() const;
    int year() const { return fields().year; }
    int month() const { return fields().month; }
    int day() const { return fields().day; }
    int hour() const { return fields().hour; }
    int minute() const { return fields().minute; }
    int second() const { return fields().second; }
    int millisecond() const { return fields().millisecond; }
    int microsecond() const { return fields().microsecond; }
    int weekday() const { return fields().weekday; }  // 1 = Monday .. 7 = Sunday
    int weekdaySunday0() const;                       // 0 = Sunday .. 6 = Saturday
    int minuteOfDay() const;                          // hour * 60 + minute
    std::int64_t timeZoneOffsetSeconds() const { return fields().utcOffsetSeconds; }

    // Fixed-length arithmetic (saturating). For calendar days use addCalendarDays.
    DateTime operator+(Micros d) const;
    DateTime operator-(Micros d) const;
    // The span between two instants; saturates at the int64 limits (the two ends of the range are
    // further apart than int64 microseconds can hold).
    Micros operator-(const DateTime& other) const;
    Micros difference(const DateTime& other) const { return *this - other; }
    DateTime plusMinutes(std::int64_t minutes) const;  // saturating, for counts read from records
    DateTime plusSeconds(std::int64_t seconds) const;

    bool isBefore(const DateTime& o) const { return micros_ < o.micros_; }
    bool isAfter(const DateTime& o) const { return micros_ > o.micros_; }
    bool isAtSameMomentAs(const DateTime& o) const { return micros_ == o.micros_; }

    // Equality is the same instant in the same zone kind; ordering compares the instants only.
    bool operator==(const DateTime& o) const = default;
    bool operator<(const DateTime& o) const { return micros_ < o.micros_; }
    bool operator>(const DateTime& o) const { return micros_ > o.micros_; }
    bool operator<=(const DateTime& o) const { return micros_ <= o.micros_; }
    bool operator>=(const DateTime& o) const { return micros_ >= o.micros_; }

  private:
    DateTime(std::int64_t micros, bool isUtc);
    std::int64_t micros_ = 0;
    bool utc_ = true;
};

// The microseconds since the epoch of local wall-clock fields given as "seconds of the wall time
// read as if it were UTC" plus the sub-second part (see DateTime::local for gaps and overlaps).
std::int64_t localWallSecondsToUtcSeconds(std::int64_t wallSeconds);

// Date key: the year as a plain decimal number, "-", month and day with two digits, from the value's
// own calendar fields (a UTC value gives its UTC date). 5 March 2024 gives "2024-03-05".
std::string dateKey(const DateTime& t);

// Local midnight of the local date of t.
DateTime startOfLocalDay(const DateTime& t);
// Local midnight of a local calendar date (fields may overflow as in DateTime::local).
DateTime localMidnight(std::int64_t year, std::int64_t month, std::int64_t day);
// The same wall time n calendar days later (earlier for negative n), in t's own zone; a wall time
// that falls in a gap moves forward as in DateTime::local.
DateTime addCalendarDays(const DateTime& t, std::int64_t days);
// Whole calendar days from a's local date to b's local date (b's date minus a's date).
std::int64_t calendarDaysBetween(const DateTime& a, const DateTime& b);
// Day number (days since 1970-01-01) of t's local date, and the local midnight of a day number.
std::int64_t localDayNumber(const DateTime& t);
DateTime localMidnightOfDayNumber(std::int64_t dayNumber);
// Weekday of a day number: 0 = Sunday .. 6 = Saturday.
int weekdaySunday0OfDayNumber(std::int64_t dayNumber);
// Names a set of weekdays (0 = Sunday .. 6 = Saturday): "Every day" for none or all seven,
// `mondayToFriday` for Monday to Friday, "Weekends" for Saturday and Sunday, else the short names in
// week order ("Mon, Wed"); numbers outside 0..6 are left out.
std::string weekdaySetLabel(const std::vector<std::int64_t>& days, std::string_view mondayToFriday);

// 12-hour clock text of a minute of the day: 540 -> "9:00 AM".
std::string fmtMinutes(std::int64_t minuteOfDay);

}  // namespace tavix
