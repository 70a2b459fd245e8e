/*
 * Reads pools and member rows from cloud JSON and answers questions about a pool's dates. Days are
 * counted on the local calendar rather than in blocks of 24 hours, so clock changes do not shift
 * the results. The overloads taking a time hold the date rules; those without one pass the current
 * time.
 */
#include "app/models/focus_pool.h"

#include "common/clock.h"

namespace tavix {

namespace {

std::int64_t microsOfDay(const DateTime& t) {
    const DateTime::Fields f = t.fields();
    // Widened to 64 bits first, as a day's microseconds exceed 32 bits. 01:02:03.004005 gives
    // 3723004005.
    return ((static_cast<std::int64_t>(f.hour) * 60 + f.minute) * 60 + f.second) * 1'000'000 +
           f.millisecond * 1000 + f.microsecond;
}

}  // namespace

FocusPoolModel FocusPoolModel::fromJson(const json::Json& row) {
    using namespace json;
    requireObject(row, "FocusPoolModel");
    FocusPoolModel p;
    p.id = requireText(field(row, "id"), "id");
    p.createdBy = requireText(field(row, "created_by"), "created_by");
    p.title = requireText(field(row, "title"), "title");
    p.goal = requireText(field(row, "goal"), "goal");
    p.startDate = requireDateTime(field(row, "start_date"), "start_date");
    p.endDate = requireDateTime(field(row, "end_date"), "end_date");
    p.isPublic = boolOr(field(row, "is_public"), true, "is_public");
    p.inviteCode = textOr(field(row, "invite_code"), "", "invite_code");
    p.memberCount = truncatedOr(field(row, "member_count"), 0, "member_count");
    p.isMember = boolOr(field(row, "is_member"), false, "is_member");
    return p;
}

std::int64_t FocusPoolModel::durationDays() const {
    const DateTime start = startDate.toLocal();
    const DateTime end = endDate.toLocal();
    std::int64_t days = calendarDaysBetween(start, end);
    const std::int64_t ts = microsOfDay(start), te = microsOfDay(end);
    // An incomplete last day is taken off, towards zero in both directions. Monday 18:00 to
    // Wednesday 09:00 is two dates apart but one whole day, so the result is 2.
    if (days > 0 && te < ts) --days;
    if (days < 0 && te > ts) ++days;
    return days + 1;
}

bool FocusPoolModel::isUpcoming() const {
    return isUpcoming(DateTime::now());
}

bool FocusPoolModel::isUpcoming(const DateTime& now) const {
    return now.isBefore(startDate);
}

bool FocusPoolModel::isActive() const {
    return isActive(DateTime::now());
}

bool FocusPoolModel::isActive(const DateTime& now) const {
    // Both ends are exclusive: at the exact start a pool is neither upcoming nor active. An end of
    // 30 June 00:00 local time keeps it active until 1 July 00:00.
    return now.isAfter(startDate) && now.isBefore(addCalendarDays(endDate.toLocal(), 1));
}

PoolMemberStats PoolMemberStats::fromJson(const json::Json& row) {
    using namespace json;
    requireObject(row, "PoolMemberStats");
    // The rank is not read from the row and stays 0 here.
    PoolMemberStats m;
    m.userId = requireText(field(row, "user_id"), "user_id");
    m.displayName = textOr(field(row, "display_name"), "Anonymous", "display_name");
    m.totalFocusMinutes = truncatedOr(field(row, "total_focus_minutes"), 0, "total_focus_minutes");
    m.sessionsCompleted = truncatedOr(field(row, "sessions_completed"), 0, "sessions_completed");
    m.activeDays = truncatedOr(field(row, "active_days"), 0, "active_days");
    return m;
}

std::string PoolMemberStats::focusTimeLabel() const {
    // The qualified name is needed because the member function hides the free one.
    return tavix::focusTimeLabel(totalFocusMinutes);
}

std::string focusTimeLabel(std::int64_t minutes) {
    // Floor division and the corrected remainder keep 60 * h + r equal to minutes with r in 0..59:
    // 135 gives "2h 15m", 0 gives "0m", and -30 gives h = -1 and r = 30.
    const std::int64_t h = floorDiv(minutes, 60);
    std::int64_t r = minutes % 60;
    if (r < 0) r += 60;
    if (h == 0) return std::to_string(r) + "m";
    if (r == 0) return std::to_string(h) + "h";
    return std::to_string(h) + "h " + std::to_string(r) + "m";
}

}  // namespace tavix
