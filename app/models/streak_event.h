#pragma once
// One change of the user's streak: the record kept in the "streak_events" box under its day id.
#include "app/models/session_enums.h"
#include "app/utils/date_time.h"
#include "app/utils/json_read.h"

#include <cstdint>
#include <string>

namespace tavix {

struct StreakEventModel {
    std::string id{};  // dayId(type, date)
    DateTime date{};
    StreakEventType type = StreakEventType::gained;
    std::int64_t streakBefore = 0;
    std::int64_t streakAfter = 0;
    std::int64_t freezesRemaining = 0;

    // "type" naming no member reads as gained; counts: any number truncated, null 0.
    static StreakEventModel fromJson(const json::Json& map);
    json::Json toJson() const;

    // The id of the event of that type on that day, from the date's own calendar fields:
    // member name, "_", year padded to 4 digits, "-", month, "-", day (gained_2024-03-05).
    static std::string dayId(StreakEventType type, const DateTime& date);

    bool operator==(const StreakEventModel&) const = default;
};

}  // namespace tavix
