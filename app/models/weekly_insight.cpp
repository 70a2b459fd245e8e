/*
 * Flattens one weekly insight into the JSON row for the cloud; the record carries no account, so
 * the caller supplies the user id.
 */
#include "app/models/weekly_insight.h"

namespace tavix {

namespace {

// The date part of the ISO text (everything before the "T").
std::string datePart(const DateTime& t) {
    std::string iso = t.toIso8601String();
    // Text without a "T" is kept whole, since find then gives npos; "2024-05-06T08:00:00" becomes
    // "2024-05-06".
    return iso.substr(0, iso.find('T'));
}

}  // namespace

json::Json WeeklyInsightRecord::toRow(const std::string& userId) const {
    json::Json row = json::Json::object();
    row["id"] = id;
    row["user_id"] = userId;
    row["week_start"] = datePart(weekStart);
    row["week_end"] = datePart(weekEnd);
    row["execution_score"] = executionScore;
    row["focus_minutes"] = focusMinutes;
    row["tasks_completed"] = tasksCompleted;
    row["tasks_total"] = tasksTotal;
    row["avg_risk"] = avgRisk;
    row["insight"] = insight;
    row["behavior_summary"] = behaviorSummary;
    // Null, an array or a plain value is replaced by an empty object, so the column gets a map.
    row["analytics"] = analytics.is_object() ? analytics : json::Json::object();
    row["created_at"] = createdAt.toIso8601String();
    return row;
}

}  // namespace tavix
