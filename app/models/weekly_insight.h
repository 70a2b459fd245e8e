#pragma once
// The weekly insight written to the cloud table "weekly_insights" by the analytics screen.
#include "app/utils/date_time.h"
#include "app/utils/json_read.h"

#include <cstdint>
#include <string>

namespace tavix {

struct WeeklyInsightRecord {
    std::string id{};
    DateTime weekStart{};
    DateTime weekEnd{};
    double executionScore = 0.0;
    std::int64_t focusMinutes = 0;
    std::int64_t tasksCompleted = 0;
    std::int64_t tasksTotal = 0;
    double avgRisk = 0.0;
    std::string insight{};
    std::string behaviorSummary{};
    json::Json analytics = json::Json::object();  // map of text to JSON values
    DateTime createdAt{};

    // The cloud row: "id", "user_id", "week_start" and "week_end" (the date part of the ISO text),
    // "execution_score", "focus_minutes", "tasks_completed", "tasks_total", "avg_risk", "insight",
    // "behavior_summary", "analytics", "created_at" (ISO text).
    json::Json toRow(const std::string& userId) const;

    bool operator==(const WeeklyInsightRecord&) const = default;
};

}  // namespace tavix
