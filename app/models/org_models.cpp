/*
 * Turns an organisation's event row into typed data and back, and answers whether the event
 * applies at a given moment. The event keeps its start and end times as plain text; a window is
 * built from them on demand, and its texts are parsed again on each check or label. An activity
 * check passes through the enabled flag, then the date range, then the weekly window, and the
 * first one that fails settles it. Text that cannot be used as a date or time mostly degrades to
 * "absent" or 0 instead of raising an error.
 */
#include "app/models/org_models.h"

#include "common/text.h"

#include <algorithm>
#include <limits>

namespace tavix {

namespace {

// The result holds at least one part: empty text gives one empty part and "9:05" gives two. The
// parts are views into the caller's text, so they must not outlive it.
std::vector<std::string_view> splitColon(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t pos = 0;
    while (true) {
        size_t at = text.find(':', pos);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(pos));
            break;
        }
        parts.push_back(text.substr(pos, at - pos));
        pos = at + 1;
    }
    return parts;
}

// Null and text that does not parse both come back as none, so an unreadable date leaves that side
// of the event's range open.
std::optional<DateTime> localDateFrom(const json::Json& v) {
    if (v.is_null()) return std::nullopt;
    auto t = DateTime::tryParse(json::toText(v));
    if (!t) return std::nullopt;
    return t->toLocal();
}

// Blank text counts as missing, which makes window() return none for an event whose time column
// holds only spaces.
std::optional<std::string> trimmedTextFrom(const json::Json& v) {
    if (v.is_null()) return std::nullopt;
    std::string s = text::trimBlanks(json::toText(v));
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace

std::int64_t policyTimeMinutes(std::string_view text) {
    const auto parts = splitColon(text);
    if (parts.size() != 2) return 0;
    // The 128-bit type keeps h * 60 from overflowing on a huge hour; the total is then clamped to
    // the 64-bit range. "08:30" gives 8 * 60 + 30 = 510. Hours and minutes are not range-checked,
    // so "25:00" gives 1500.
    const __int128 h = json::parseDecimalInt(parts[0]).value_or(0);
    const __int128 m = json::parseDecimalInt(parts[1]).value_or(0);
    const __int128 total = h * 60 + m;
    constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();
    constexpr __int128 kMin = std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::clamp(total, kMin, kMax));
}

std::string policyTimeLabel(std::string_view text) {
    const auto parts = splitColon(text);
    // parts[0] exists even for empty text, because splitColon returns at least one part. Parts
    // after the second are ignored.
    const std::int64_t hour = json::parseDecimalInt(parts[0]).value_or(0);
    const std::int64_t minute = parts.size() > 1 ? json::parseDecimalInt(parts[1]).value_or(0) : 0;
    std::int64_t h12 = hour % 12;
    // In C++ the remainder takes the sign of the hour, so -1 % 12 is -1 and becomes 11 here. Hours
    // 0 and 12 both leave 0, which is shown as 12.
    if (h12 < 0) h12 += 12;
    if (h12 == 0) h12 = 12;
    std::string mm = std::to_string(minute);
    if (mm.size() < 2) mm.insert(0, 2 - mm.size(), '0');
    return std::to_string(h12) + ":" + mm + (hour < 12 ? " AM" : " PM");
}

bool PolicyWindow::isActive(const DateTime& at) const {
    const DateTime::Fields f = at.toLocal().fields();
    // An empty day list skips this test. The % 7 turns a weekday of 7 into 0, the number that days
    // uses for Sunday, and leaves 1 to 6 alone.
    if (!days.empty() && std::find(days.begin(), days.end(), f.weekday % 7) == days.end()) return false;
    const std::int64_t m = f.hour * 60 + f.minute;
    const std::int64_t s = policyTimeMinutes(start);
    const std::int64_t e = policyTimeMinutes(end);
    // Both ends count, so equal start and end times match exactly that one minute.
    if (s <= e) return s <= m && m <= e;
    // The window crosses midnight. For 22:00 to 06:00, s is 1320 and e is 360: 23:30 (1410) passes
    // the first test, 05:00 (300) the second, and noon (720) neither.
    return m >= s || m <= e;
}

std::string PolicyWindow::daysLabel() const {
    return weekdaySetLabel(days, "Mon\u2013Fri");
}

std::string PolicyWindow::startLabel() const {
    return policyTimeLabel(start);
}

std::string PolicyWindow::endLabel() const {
    return policyTimeLabel(end);
}

OrgEvent OrgEvent::fromRow(const json::Json& row) {
    using namespace json;
    requireObject(row, "OrgEvent");
    OrgEvent e;
    e.id = toText(field(row, "id"));
    e.orgId = toText(field(row, "org_id"));
    e.name = toText(field(row, "name"));
    e.enrollCode = toText(field(row, "enroll_code"));
    e.startsAt = localDateFrom(field(row, "starts_at"));
    e.endsAt = localDateFrom(field(row, "ends_at"));
    const Json& enabled = field(row, "enabled");
    // Only a real boolean false disables the event; null, a number or text leaves it enabled.
    e.enabled = !(enabled.is_boolean() && !enabled.get<bool>());
    e.days = truncatedListOr(field(row, "days"), "days");
    e.startTime = trimmedTextFrom(field(row, "start_time"));
    e.endTime = trimmedTextFrom(field(row, "end_time"));
    e.blockedApps = textListConverted(field(row, "blocked_apps"), "blocked_apps");
    e.blockedSites = textListConverted(field(row, "blocked_sites"), "blocked_sites");
    return e;
}

json::Json OrgEvent::toRow() const {
    json::Json row = json::Json::object();
    row["id"] = id;
    row["org_id"] = orgId;
    row["name"] = name;
    row["enroll_code"] = enrollCode;
    // An absent date is written as an explicit null, which localDateFrom reads back as none.
    row["starts_at"] = startsAt ? json::Json(startsAt->toUtc().toIso8601String()) : json::Json();
    row["ends_at"] = endsAt ? json::Json(endsAt->toUtc().toIso8601String()) : json::Json();
    row["enabled"] = enabled;
    row["days"] = days;
    row["start_time"] = startTime ? json::Json(*startTime) : json::Json();
    row["end_time"] = endTime ? json::Json(*endTime) : json::Json();
    row["blocked_apps"] = blockedApps;
    row["blocked_sites"] = blockedSites;
    return row;
}

std::optional<PolicyWindow> OrgEvent::window() const {
    if (!startTime || !endTime) return std::nullopt;
    return PolicyWindow{.days = days, .start = *startTime, .end = *endTime, .name = name};
}

bool OrgEvent::isActiveNow() const {
    return isActiveNow(DateTime::now());
}

// Both date bounds are inclusive: a moment equal to startsAt or endsAt still passes. Without a
// complete window the event holds at any time of day inside its dates, and days is not consulted.
bool OrgEvent::isActiveNow(const DateTime& now) const {
    if (!enabled) return false;
    if (startsAt && now.isBefore(*startsAt)) return false;
    if (endsAt && now.isAfter(*endsAt)) return false;
    auto w = window();
    if (!w) return true;
    return w->isActive(now);
}

std::string OrgEvent::scheduleLabel() const {
    auto w = window();
    if (!w) return "All day";
    return w->daysLabel() + " \u00b7 " + w->startLabel() + " \u2013 " + w->endLabel();
}

}  // namespace tavix
