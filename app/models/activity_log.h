#pragma once
// One entry of the activity log: the record kept in the "activity_logs" box under its id.
#include "app/models/session_enums.h"
#include "app/utils/date_time.h"
#include "app/utils/json_read.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tavix {

struct ActivityLogModel {
    std::string id{};
    DateTime timestamp{};
    ActivityType type = ActivityType::other;
    // The record the entry is about (for example the session whose points it records).
    std::optional<std::string> relatedEntityId{};
    std::optional<std::string> details{};
    std::int64_t xpEarned = 0;

    // "type" naming no member (or not a text) reads as other; throws json::ReadError on a missing
    // id or timestamp, or a wrong type elsewhere.
    static ActivityLogModel fromJson(const json::Json& map);
    json::Json toJson() const;

    bool operator==(const ActivityLogModel&) const = default;
};

}  // namespace tavix
