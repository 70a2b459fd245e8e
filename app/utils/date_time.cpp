/*
 * Represents an instant as microseconds since the epoch plus a flag that says whether its calendar
 * fields are read in UTC or in local time. Fields become an instant in two steps: wallMicros reads
 * them as if they were UTC, then localWallToUtcMicros applies the zone if they are local. fields()
 * goes the other way and feeds the formatters and day helpers. Arithmetic and field construction
 * widen to 128 bits and saturate at the range ends, while the parser refuses what does not fit.
 * Day helpers count calendar days, not spans of 24 hours.
 */
#include "app/utils/date_time.h"

#include "common/clock.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace tavix {

namespace {

using i128 = __int128;

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400LL * kMicrosPerSecond;
// Calendar years that can hold an in-range instant, with a margin for zone offsets.
constexpr std::int64_t kMaxYearMagnitude = 280'000;

// Callers compute in 128 bits and narrow here, so a sum is brought into range before it could
// overflow 64 bits.
std::int64_t clampMicros(i128 v) {
    if (v > DateTime::kMaxMicros) return DateTime::kMaxMicros;
    if (v < -DateTime::kMaxMicros) return -DateTime::kMaxMicros;
    return static_cast<std::int64_t>(v);
}

// Division in C++ truncates toward zero, which is wrong for values before the epoch: -1 / 12 gives
// 0, the floor is -1.
i128 floorDiv128(i128 a, i128 b) {
    i128 q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Which end of the range fields far outside it point to (a rough day count; only its sign matters).
bool pointsBeforeEpoch(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                       std::int64_t minute, std::int64_t second, std::int64_t millisecond,
                       std::int64_t microsecond) {
    // Floating point lets extreme 64-bit fields be added without overflow; the lost precision does
    // not matter for a sign.
    const long double days =
        (static_cast<long double>(year) - 1970.0L) * 365.2425L + static_cast<long double>(month) * 30.44L +
        static_cast<long double>(day) + static_cast<long double>(hour) / 24.0L +
        static_cast<long double>(minute) / 1440.0L + static_cast<long double>(second) / 86400.0L +
        static_cast<long double>(millisecond) / 86400000.0L +
        static_cast<long double>(microsecond) / 86400000000.0L;
    return days < 0;
}

// Local time minus UTC, in seconds, at a UTC instant.
std::int64_t offsetAt(std::int64_t utcSeconds) {
    return toLocalTime(utcSeconds).utcOffsetSeconds;
}

// Microseconds of wall-clock fields read as if they were UTC; none when far outside the range.
std::optional<i128> wallMicros(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                               std::int64_t minute, std::int64_t second, std::int64_t millisecond,
                               std::int64_t microsecond) {
    // Months outside 1..12 carry into the year: month 14 gives m0 = 13, one year more and month 2;
    // month 0 gives December of the year before.
    i128 m0 = static_cast<i128>(month) - 1;
    i128 yAdj = floorDiv128(m0, 12);
    i128 y = static_cast<i128>(year) + yAdj;
    // Must come before the year is narrowed to int for daysFromCivil.
    if (y > kMaxYearMagnitude || y < -kMaxYearMagnitude) return std::nullopt;
    int m = static_cast<int>(m0 - yAdj * 12) + 1;
    // Counts from the first of the month, so the day needs no check: day 0 is the last day of the
    // month before and April 31 becomes May 1.
    i128 days = static_cast<i128>(daysFromCivil(static_cast<int>(y), m, 1)) + (static_cast<i128>(day) - 1);
    i128 time = static_cast<i128>(hour) * 3'600 * kMicrosPerSecond +
                static_cast<i128>(minute) * 60 * kMicrosPerSecond +
                static_cast<i128>(second) * kMicrosPerSecond + static_cast<i128>(millisecond) * 1000 +
                static_cast<i128>(microsecond);
    i128 total = days * kMicrosPerDay + time;
    // The two spare days let through a wall time just past the range whose instant falls inside
    // once the zone offset is taken off; callers apply the exact limit afterwards.
    const i128 limit = static_cast<i128>(DateTime::kMaxMicros) + 2 * static_cast<i128>(kMicrosPerDay);
    if (total > limit || total < -limit) return std::nullopt;
    return total;
}

// The instant of local wall-clock microseconds (gaps move forward, overlaps give the earlier).
i128 localWallToUtcMicros(i128 wall) {
    // The zone lookup takes whole seconds, so the fraction is split off and added back. Flooring
    // keeps it in 0..999999 before 1970 too: -1 becomes second -1 and fraction 999999.
    i128 wallSec = floorDiv128(wall, kMicrosPerSecond);
    i128 sub = wall - wallSec * kMicrosPerSecond;
    std::int64_t utcSec = localWallSecondsToUtcSeconds(static_cast<std::int64_t>(wallSec));
    return static_cast<i128>(utcSec) * kMicrosPerSecond + sub;
}

// The instant of calendar fields read as wall time in the local zone or in UTC; fields far outside
// the range saturate toward the end they point to.
std::int64_t fieldsInstantMicros(bool utc, std::int64_t year, std::int64_t month, std::int64_t day,
                                 std::int64_t hour, std::int64_t minute, std::int64_t second,
                                 std::int64_t millisecond, std::int64_t microsecond) {
    auto wall = wallMicros(year, month, day, hour, minute, second, millisecond, microsecond);
    if (!wall) {
        const bool before =
            pointsBeforeEpoch(year, month, day, hour, minute, second, millisecond, microsecond);
        return before ? -DateTime::kMaxMicros : DateTime::kMaxMicros;
    }
    return clampMicros(utc ? *wall : localWallToUtcMicros(*wall));
}

// A non-negative value in decimal, padded on the left with zeros to the width.
void appendPadded(std::string& out, std::int64_t value, int width) {
    char buf[24];
    int n = 0;
    std::uint64_t v = value < 0 ? 0 : static_cast<std::uint64_t>(value);
    // Collects digits from the lowest up, and at least one, so zero still prints. A value wider
    // than the width is written in full.
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && n < 20);
    while (n < width && n < 24) buf[n++] = '0';
    while (n > 0) out += buf[--n];
}

// ---- ISO-8601 reader ----

struct Parsed {
    // The raw result of the reader: parseAfterYear checks only the layout, so the numbers mean
    // nothing until inRange has passed them.
    std::int64_t year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int micros = 0;
    bool hasZone = false;
    // The sign is kept apart from the hours, otherwise -00:30 would lose it.
    int offsetSign = 1, offsetHours = 0, offsetMinutes = 0;
};

// A read position over text it does not own. Copies move independently, and optional parts are
// tried by saving pos() and restoring it on failure.
class Cursor {
  public:
    Cursor(std::string_view s, size_t pos) : s_(s), pos_(pos) {}
    bool atEnd() const { return pos_ >= s_.size(); }
    char peek() const { return atEnd() ? '\0' : s_[pos_]; }
    bool isDigitAt(size_t offset) const {
        return pos_ + offset < s_.size() && s_[pos_ + offset] >= '0' && s_[pos_ + offset] <= '9';
    }
    bool accept(char c) {
        // peek() also gives '\0' at the end, so atEnd() is needed to keep accept('\0') from
        // stepping past it.
        if (peek() != c || atEnd()) return false;
        ++pos_;
        return true;
    }
    // Two digits, or false without moving.
    bool twoDigits(int& out) {
        if (!isDigitAt(0) || !isDigitAt(1)) return false;
        out = (s_[pos_] - '0') * 10 + (s_[pos_ + 1] - '0');
        pos_ += 2;
        return true;
    }
    size_t pos() const { return pos_; }
    void setPos(size_t p) { pos_ = p; }
    std::string_view rest() const { return s_.substr(pos_); }

  private:
    std::string_view s_;
    size_t pos_;
};

// Everything after the year: -?MM-?DD, then an optional time and zone, then the end.
bool parseAfterYear(Cursor c, Parsed& p) {
    // Each dash is optional by itself, so both 2024-03-05 and 20240305 are read.
    c.accept('-');
    if (!c.twoDigits(p.month)) return false;
    c.accept('-');
    if (!c.twoDigits(p.day)) return false;
    if (c.atEnd()) return true;
    char sep = c.peek();
    if (sep != 'T' && sep != 't' && sep != ' ') return false;
    c.accept(sep);
    // Once a separator is present the hour is required, so a date ending in "T" is refused.
    if (!c.twoDigits(p.hour)) return false;
    // Minutes, seconds and fraction, each optional and only after the previous one.
    {
        // A colon without two digits after it is given back. It then fails as a zone, so "T10:" is
        // refused instead of being read as 10:00.
        size_t save = c.pos();
        c.accept(':');
        if (c.twoDigits(p.minute)) {
            size_t save2 = c.pos();
            c.accept(':');
            if (c.twoDigits(p.second)) {
                if (c.peek() == '.' || c.peek() == ',') {
                    size_t save3 = c.pos();
                    c.setPos(c.pos() + 1);
                    if (c.isDigitAt(0)) {
                        int digits = 0;
                        int value = 0;
                        while (c.isDigitAt(0)) {
                            // Digits after the sixth are consumed but dropped, so the fraction is
                            // truncated: .1234567 gives 123456.
                            if (digits < 6) {
                                value = value * 10 + (c.peek() - '0');
                                ++digits;
                            }
                            c.setPos(c.pos() + 1);
                        }
                        // Scales a short fraction to microseconds: .5 becomes 500000.
                        while (digits < 6) {
                            value *= 10;
                            ++digits;
                        }
                        p.micros = value;
                    } else {
                        c.setPos(save3);
                    }
                }
            } else {
                c.setPos(save2);
            }
        } else {
            c.setPos(save);
        }
    }
    if (c.atEnd()) return true;
    // Zone.
    size_t zoneStart = c.pos();
    // One space may stand before the zone; by itself it does not make a valid ending.
    c.accept(' ');
    if (c.accept('Z') || c.accept('z')) {
        p.hasZone = true;
    } else if (c.peek() == '+' || c.peek() == '-') {
        p.offsetSign = c.peek() == '-' ? -1 : 1;
        c.setPos(c.pos() + 1);
        if (!c.twoDigits(p.offsetHours)) return false;
        size_t save = c.pos();
        c.accept(':');
        // Offset minutes are optional, so +02 means +02:00. A lone colon is given back and then
        // fails the end test.
        if (!c.twoDigits(p.offsetMinutes)) c.setPos(save);
        p.hasZone = true;
    } else {
        c.setPos(zoneStart);
        return false;
    }
    // Any text left over rejects the whole input.
    return c.atEnd();
}

// The reader takes any two digits, and wallMicros would silently carry them over, so February 30
// has to be refused here.
bool inRange(const Parsed& p) {
    if (p.month < 1 || p.month > 12 || p.day < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int dim = kDays[p.month - 1];
    if (p.month == 2) {
        std::int64_t y = p.year;
        bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
        if (leap) dim = 29;
    }
    if (p.day > dim) return false;
    // 24:00:00 is accepted as the end of the day; wallMicros carries it to midnight of the next
    // day.
    if (p.hour == 24) {
        if (p.minute != 0 || p.second != 0 || p.micros != 0) return false;
    } else if (p.hour > 23) {
        return false;
    }
    // Second 60 is accepted for a leap second and carries into the next minute.
    if (p.minute > 59 || p.second > 60) return false;
    if (p.offsetHours > 23 || p.offsetMinutes > 59) return false;
    return true;
}

}  // namespace

// Clamps again whatever the caller passes, so this constructor cannot produce an instant beyond
// the limits.
DateTime::DateTime(std::int64_t micros, bool isUtc) : micros_(clampMicros(micros)), utc_(isUtc) {}

DateTime DateTime::now() {
    // The flag changes only how fields are read; the instant is the same as in nowUtc().
    return DateTime(Clock::instance().nowMicros(), false);
}
DateTime DateTime::nowUtc() {
    return DateTime(Clock::instance().nowMicros(), true);
}

DateTime DateTime::fromMicrosecondsSinceEpoch(std::int64_t micros, bool isUtc) {
    return DateTime(micros, isUtc);
}

DateTime DateTime::fromMillisecondsSinceEpoch(std::int64_t millis, bool isUtc) {
    // Multiplies in 128 bits, so a huge count saturates instead of wrapping round.
    return DateTime(clampMicros(static_cast<i128>(millis) * 1000), isUtc);
}

std::optional<DateTime> DateTime::tryFromMillisecondsSinceEpoch(std::int64_t millis, bool isUtc) {
    // Tests the bound before multiplying and refuses a count that the function above would clamp.
    if (millis > kMaxMillis || millis < -kMaxMillis) return std::nullopt;
    return DateTime(millis * 1000, isUtc);
}

DateTime DateTime::local(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                         std::int64_t minute, std::int64_t second, std::int64_t millisecond,
                         std::int64_t microsecond) {
    return DateTime(
        fieldsInstantMicros(false, year, month, day, hour, minute, second, millisecond, microsecond), false);
}

DateTime DateTime::utc(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                       std::int64_t minute, std::int64_t second, std::int64_t millisecond,
                       std::int64_t microsecond) {
    return DateTime(
        fieldsInstantMicros(true, year, month, day, hour, minute, second, millisecond, microsecond), true);
}

std::optional<DateTime> DateTime::tryParse(std::string_view text) {
    // The length limit bounds the work spent on arbitrary input.
    if (text.empty() || text.size() > 64) return std::nullopt;
    size_t pos = 0;
    int sign = 1;
    if (text[0] == '+' || text[0] == '-') {
        sign = text[0] == '-' ? -1 : 1;
        pos = 1;
    }
    size_t run = 0;
    while (pos + run < text.size() && text[pos + run] >= '0' && text[pos + run] <= '9') ++run;
    Parsed p;
    bool matched = false;
    // Tries the longest year first and falls back when the rest does not fit. For 20240305, six
    // digits leave 05 and no day, five leave 305, and four leave 0305, which gives March 5, 2024.
    for (size_t yearLen = 6; yearLen >= 4 && !matched; --yearLen) {
        if (run < yearLen) continue;
        std::int64_t year = 0;
        for (size_t i = 0; i < yearLen; ++i) year = year * 10 + (text[pos + i] - '0');
        // A fresh candidate for each length keeps fields of a failed attempt out of the result.
        Parsed candidate;
        candidate.year = sign * year;
        if (parseAfterYear(Cursor(text, pos + yearLen), candidate)) {
            p = candidate;
            matched = true;
        }
    }
    // The first length that fits the layout is final; a value out of range does not lead to a
    // shorter year.
    if (!matched || !inRange(p)) return std::nullopt;
    auto wall = wallMicros(p.year, p.month, p.day, p.hour, p.minute, p.second, 0, p.micros);
    if (!wall) return std::nullopt;
    i128 micros;
    if (p.hasZone) {
        i128 offset = static_cast<i128>(p.offsetSign) * (p.offsetHours * 3600 + p.offsetMinutes * 60) *
                      kMicrosPerSecond;
        // The offset is local minus UTC, so 10:00+02:00 is the instant 08:00 UTC.
        micros = *wall - offset;
    } else {
        micros = localWallToUtcMicros(*wall);
    }
    // Unlike construction from fields, parsing refuses an instant outside the range.
    if (micros > kMaxMicros || micros < -kMaxMicros) return std::nullopt;
    // Text with any zone yields a UTC value and its own offset is not kept; text without one
    // yields a local value.
    return DateTime(static_cast<std::int64_t>(micros), p.hasZone);
}

std::string DateTime::toIso8601String() const {
    Fields f = fields();
    std::string out;
    out.reserve(32);
    // Years beyond four digits get a sign and six digits, as in +012024, the longest year form
    // tryParse reads.
    if (f.year >= -9999 && f.year <= 9999) {
        if (f.year < 0) out += '-';
        appendPadded(out, f.year < 0 ? -static_cast<std::int64_t>(f.year) : f.year, 4);
    } else {
        out += f.year < 0 ? '-' : '+';
        appendPadded(out, f.year < 0 ? -static_cast<std::int64_t>(f.year) : f.year, 6);
    }
    out += '-';
    appendPadded(out, f.month, 2);
    out += '-';
    appendPadded(out, f.day, 2);
    out += 'T';
    appendPadded(out, f.hour, 2);
    out += ':';
    appendPadded(out, f.minute, 2);
    out += ':';
    appendPadded(out, f.second, 2);
    out += '.';
    appendPadded(out, f.millisecond, 3);
    // The fraction has three digits, or six when there are microseconds to keep.
    if (f.microsecond != 0) appendPadded(out, f.microsecond, 3);
    // A local value carries no zone mark, so reading it back depends on the zone of the reading
    // machine.
    if (utc_) out += 'Z';
    return out;
}

std::string DateTime::toIso8601StringWithOffset() const {
    std::string out = toIso8601String();
    if (utc_) return out;
    // The local offset of this instant, so the text names it also in the hour that repeats when
    // the clocks go back.
    std::int64_t offset = timeZoneOffsetSeconds() / 60;
    // Takes the sign before the value is made positive, so -210 minutes prints as -03:30.
    out += offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    appendPadded(out, offset / 60, 2);
    out += ':';
    appendPadded(out, offset % 60, 2);
    return out;
}

std::optional<DateTime> DateTime::tryParseRecordTime(std::string_view text) {
    std::optional<DateTime> t = tryParse(text);
    // Text without a zone is already local and needs no conversion.
    if (!t || !t->isUtc()) return t;
    // tryParse gives UTC both for Z and for a numeric offset, so only the last character tells
    // them apart. An offset marks a local record, which is turned back to local time at the same
    // instant.
    const char last = text.empty() ? '\0' : text.back();
    return last == 'Z' || last == 'z' ? t : std::optional<DateTime>(t->toLocal());
}

std::int64_t DateTime::millisecondsSinceEpoch() const {
    // Floors, so one microsecond before the epoch is millisecond -1, not 0.
    return floorDiv(micros_, 1000);
}

DateTime::Fields DateTime::fields() const {
    Fields f;
    // Flooring keeps the fraction non-negative, so instants before 1970 also get milliseconds and
    // microseconds in 0..999.
    std::int64_t seconds = floorDiv(micros_, kMicrosPerSecond);
    std::int64_t sub = micros_ - seconds * kMicrosPerSecond;
    f.millisecond = static_cast<int>(sub / 1000);
    f.microsecond = static_cast<int>(sub % 1000);
    if (utc_) {
        std::int64_t days = floorDiv(seconds, 86'400);
        std::int64_t secOfDay = seconds - days * 86'400;
        civilFromDays(days, f.year, f.month, f.day);
        f.hour = static_cast<int>(secOfDay / 3600);
        f.minute = static_cast<int>(secOfDay / 60 % 60);
        f.second = static_cast<int>(secOfDay % 60);
        // Weekdays run from 1 for Monday to 7 for Sunday. Day 0 gives 3 + 1 = 4, a Thursday; the
        // floor keeps earlier days in the same cycle.
        f.weekday = static_cast<int>(days + 3 - floorDiv(days + 3, 7) * 7) + 1;
        f.utcOffsetSeconds = 0;
        return f;
    }
    LocalTime lt = toLocalTime(seconds);
    f.year = lt.year;
    f.month = lt.month;
    f.day = lt.day;
    f.hour = lt.hour;
    f.minute = lt.minute;
    // A leap second is shown as 59, so the field stays in 0..59.
    f.second = lt.second > 59 ? 59 : lt.second;
    f.weekday = lt.weekday;
    f.utcOffsetSeconds = lt.utcOffsetSeconds;
    return f;
}

int DateTime::weekdaySunday0() const {
    // Sunday is 7 in the fields and becomes 0; the other days keep their number.
    return weekday() % 7;
}

// The clock reading, 0..1439. It is not the time elapsed since midnight on a day when the clocks
// change.
int DateTime::minuteOfDay() const {
    Fields f = fields();
    return f.hour * 60 + f.minute;
}

DateTime DateTime::operator+(Micros d) const {
    // Adds elapsed time. Across a clock change 24 hours later shows another hour; addCalendarDays
    // keeps the hour.
    return DateTime(clampMicros(static_cast<i128>(micros_) + d.count()), utc_);
}

DateTime DateTime::operator-(Micros d) const {
    return DateTime(clampMicros(static_cast<i128>(micros_) - d.count()), utc_);
}

Micros DateTime::operator-(const DateTime& other) const {
    // Compares instants only, so a UTC and a local value can be subtracted directly.
    const i128 d = static_cast<i128>(micros_) - other.micros_;
    constexpr i128 kMax = std::numeric_limits<std::int64_t>::max();
    constexpr i128 kMin = std::numeric_limits<std::int64_t>::min();
    return Micros(static_cast<std::int64_t>(d > kMax ? kMax : d < kMin ? kMin : d));
}

DateTime DateTime::plusMinutes(std::int64_t minutes) const {
    return DateTime(
        clampMicros(static_cast<i128>(micros_) + static_cast<i128>(minutes) * 60 * kMicrosPerSecond), utc_);
}

DateTime DateTime::plusSeconds(std::int64_t seconds) const {
    return DateTime(clampMicros(static_cast<i128>(micros_) + static_cast<i128>(seconds) * kMicrosPerSecond),
                    utc_);
}

// Takes the offsets a day before and a day after as guesses and accepts a guess if the zone really
// has that offset at the resulting instant. With a change from +1 to +2 hours at 01:00 UTC, wall
// time 02:30 fits neither guess and yields 01:30 UTC, shown as 03:30.
std::int64_t localWallSecondsToUtcSeconds(std::int64_t wall) {
    const std::int64_t before = offsetAt(wall - 86'400);
    const std::int64_t after = offsetAt(wall + 86'400);
    const std::int64_t c1 = wall - before;
    const std::int64_t c2 = wall - after;
    const bool v1 = offsetAt(c1) == before;
    // Equal offsets would give the same candidate twice, so the second counts only when they
    // differ.
    const bool v2 = before != after && offsetAt(c2) == after;
    // Both hold in the repeated hour. Going from +2 to +1, 02:30 is 00:30 or 01:30 UTC, and the
    // earlier is taken.
    if (v1 && v2) return c1 < c2 ? c1 : c2;
    if (v1) return c1;
    if (v2) return c2;
    if (before == after) {
        // Two changes within two days (rare zones): settle on the offset found at the first guess.
        return wall - offsetAt(c1);
    }
    // In the gap: read the wall time with the offset before the change, which moves it forward.
    return c1;
}

// Uses the value's own reading, so one instant can have different keys as UTC and as local. The
// year is not padded.
std::string dateKey(const DateTime& t) {
    DateTime::Fields f = t.fields();
    std::string out = std::to_string(f.year);
    out += '-';
    appendPadded(out, f.month, 2);
    out += '-';
    appendPadded(out, f.day, 2);
    return out;
}

// Where the clocks skip midnight, the result is the moved-forward time, so the day may start at
// 01:00.
DateTime startOfLocalDay(const DateTime& t) {
    DateTime::Fields f = t.toLocal().fields();
    return DateTime::local(f.year, f.month, f.day);
}

DateTime localMidnight(std::int64_t year, std::int64_t month, std::int64_t day) {
    return DateTime::local(year, month, day);
}

DateTime addCalendarDays(const DateTime& t, std::int64_t days) {
    // UTC days all have 24 hours, so plain addition is exact.
    if (t.isUtc()) return t + Micros(clampMicros(static_cast<i128>(days) * kMicrosPerDay));
    DateTime::Fields f = t.fields();
    // Rebuilds from fields to keep the clock reading: 09:00 stays 09:00 across a clock change
    // unless that time is skipped. A day past the month's end carries, so January 31 plus 1 is
    // February 1.
    return DateTime::local(f.year, f.month, static_cast<std::int64_t>(f.day) + days, f.hour, f.minute,
                           f.second, f.millisecond, f.microsecond);
}

std::int64_t localDayNumber(const DateTime& t) {
    DateTime::Fields f = t.toLocal().fields();
    return daysFromCivil(f.year, f.month, f.day);
}

// Counts midnights, not hours: from 23:59 to 00:01 the next day is 1. The result is negative when
// b is earlier.
std::int64_t calendarDaysBetween(const DateTime& a, const DateTime& b) {
    return localDayNumber(b) - localDayNumber(a);
}

DateTime localMidnightOfDayNumber(std::int64_t dayNumber) {
    int y, m, d;
    // Keeps the year within int for civilFromDays. The limit is about 301,000 years, beyond what
    // wallMicros accepts, so local() still saturates.
    if (dayNumber > 110'000'000) dayNumber = 110'000'000;
    if (dayNumber < -110'000'000) dayNumber = -110'000'000;
    civilFromDays(dayNumber, y, m, d);
    return DateTime::local(y, m, d);
}

int weekdaySunday0OfDayNumber(std::int64_t dayNumber) {
    // 1970-01-01 was a Thursday (4).
    std::int64_t w = (dayNumber + 4) % 7;
    // The remainder keeps the sign: day -5 gives -1, which becomes 6, a Saturday.
    return static_cast<int>(w < 0 ? w + 7 : w);
}

std::string weekdaySetLabel(const std::vector<std::int64_t>& days, std::string_view mondayToFriday) {
    static constexpr std::string_view kShortDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    // An empty set stands for no restriction. The tests go by count, so the list must not hold
    // duplicates.
    if (days.empty() || days.size() == 7) return "Every day";
    std::vector<std::int64_t> sorted = days;
    // Sorting a copy lets the weekend test look at both ends only and makes the names run from
    // Sunday.
    std::sort(sorted.begin(), sorted.end());
    if (sorted.size() == 5 &&
        std::all_of(sorted.begin(), sorted.end(), [](auto d) { return d >= 1 && d <= 5; }))
        return std::string(mondayToFriday);
    if (sorted.size() == 2 && sorted.front() == 0 && sorted.back() == 6) return "Weekends";
    std::string out;
    for (auto d : sorted) {
        if (d < 0 || d > 6) continue;  // not a weekday: nothing to name
        if (!out.empty()) out += ", ";
        out += kShortDayNames[d];
    }
    return out;
}

std::string fmtMinutes(std::int64_t m) {
    // Wraps any minute count into one day: 1500 gives 1:00 AM, and -30 gives hour 23 and minute
    // 30, so 11:30 PM.
    const std::int64_t h = ((floorDiv(m, 60) % 24) + 24) % 24;
    const std::int64_t min = ((m % 60) + 60) % 60;
    // Hours 0 and 12 both show as 12, so 0 minutes is 12:00 AM.
    const std::int64_t h12 = h % 12 == 0 ? 12 : h % 12;
    std::string mm = std::to_string(min);
    if (mm.size() < 2) mm = "0" + mm;
    return std::to_string(h12) + ":" + mm + (h < 12 ? " AM" : " PM");
}

}  // namespace tavix
