#pragma once
// Focus pools (shared focus challenges) and one member's leaderboard row, read from cloud rows.
#include "app/utils/date_time.h"
#include "app/utils/json_read.h"

#include <cstdint>
#include <string>

namespace tavix {

struct FocusPoolModel {
    std::string id{};              // "id"
    std::string createdBy{};       // "created_by"
    std::string title{};           // "title"
    std::string goal{};            // "goal"
    DateTime startDate{};          // "start_date"
    DateTime endDate{};            // "end_date"
    bool isPublic = true;          // "is_public"
    std::string inviteCode{};      // "invite_code"
    std::int64_t memberCount = 0;  // "member_count"
    bool isMember = false;         // "is_member": the current user has joined

    // Throws json::ReadError for a missing or non-text id, created_by, title or goal, an unreadable
    // date, or another wrong type; null gives the defaults above.
    static FocusPoolModel fromJson(const json::Json& row);

    // Calendar days from the start's local date to the end's (whole days, so an end earlier in the
    // day than the start counts one less), plus 1: Monday 00:00 to Sunday 00:00 lasts 7 days, also
    // across a clock change.
    std::int64_t durationDays() const;
    bool isUpcoming() const;  // now is before the start
    bool isUpcoming(const DateTime& now) const;
    // After the start and before the end plus one calendar day (same wall time).
    bool isActive() const;
    bool isActive(const DateTime& now) const;

    bool operator==(const FocusPoolModel&) const = default;
};

struct PoolMemberStats {
    std::string userId{};                   // "user_id"
    std::string displayName = "Anonymous";  // "display_name"
    std::int64_t totalFocusMinutes = 0;     // "total_focus_minutes"
    std::int64_t sessionsCompleted = 0;     // "sessions_completed"
    std::int64_t activeDays = 0;            // "active_days"
    std::int64_t rank = 0;                  // set by the pool screen after sorting

    static PoolMemberStats fromJson(const json::Json& row);
    std::string focusTimeLabel() const;  // of totalFocusMinutes

    bool operator==(const PoolMemberStats&) const = default;
};

// Minutes as "45m", "2h" or "2h 15m".
std::string focusTimeLabel(std::int64_t minutes);

}  // namespace tavix
