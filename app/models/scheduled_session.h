#pragma once
// A planned focus session: the record kept in the "scheduled_sessions" box under its id.
#include "app/models/session_enums.h"
#include "app/utils/date_time.h"
#include "app/utils/json_read.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavix {

struct ScheduledSessionModel {
    std::string id{};
    DateTime scheduledAt{};
    std::int64_t durationMinutes = 25;
    std::int64_t focusBlockMinutes = 25;
    std::int64_t shortBreakMinutes = 5;
    std::int64_t longBreakMinutes = 15;
    SessionMode sessionMode = SessionMode::none;
    std::vector<std::string> blockedApps{};
    std::optional<std::string> taskId{};
    std::optional<std::string> taskTitle{};
    std::optional<std::string> note{};
    bool wasLaunched = false;

    // Strict reader: throws json::ReadError on a wrong type, a missing id or date-time, or a
    // "sessionMode" index outside 0..3 (a missing mode reads as minimalist).
    static ScheduledSessionModel fromJson(const json::Json& map);
    // Keys in fixed order; mode as its index, "wasLaunched" as 1 or 0.
    json::Json toJson() const;

    bool operator==(const ScheduledSessionModel&) const = default;
};

}  // namespace tavix
