/*
 * Stores one day's counters as JSON, makes changed copies of them and rates the day. The rating is
 * computed from the task and focus session counts each time it is asked for and is not part of the
 * stored record. The activity level is a coarser reading of that same score, so a change to the
 * score's weights also moves the levels.
 */
#include "app/models/daily_stats.h"

#include <algorithm>

namespace tavix {

DailyStatsModel DailyStatsModel::fromJson(const json::Json& map) {
    using namespace json;
    requireObject(map, "DailyStatsModel");
    DailyStatsModel d;
    d.id = requireText(field(map, "id"), "id");
    d.date = requireDateTime(field(map, "date"), "date");
    d.tasksCompleted = intOr(field(map, "tasksCompleted"), 0, "tasksCompleted");
    d.tasksTotal = intOr(field(map, "tasksTotal"), 0, "tasksTotal");
    d.focusMinutes = intOr(field(map, "focusMinutes"), 0, "focusMinutes");
    d.focusSessions = intOr(field(map, "focusSessions"), 0, "focusSessions");
    d.ruleFocusMinutes = intOr(field(map, "ruleFocusMinutes"), 0, "ruleFocusMinutes");
    d.ruleFocusSessions = intOr(field(map, "ruleFocusSessions"), 0, "ruleFocusSessions");
    d.xpEarned = intOr(field(map, "xpEarned"), 0, "xpEarned");
    d.avgExecutionConfidence = realOr(field(map, "avgExecutionConfidence"), 0.0, "avgExecutionConfidence");
    d.aiInsight = optionalText(field(map, "aiInsight"), "aiInsight");
    return d;
}

json::Json DailyStatsModel::toJson() const {
    using json::Json;
    Json j = Json::object();
    j["id"] = id;
    j["date"] = date.toIso8601String();
    j["tasksCompleted"] = tasksCompleted;
    j["tasksTotal"] = tasksTotal;
    j["focusMinutes"] = focusMinutes;
    j["focusSessions"] = focusSessions;
    j["ruleFocusMinutes"] = ruleFocusMinutes;
    j["ruleFocusSessions"] = ruleFocusSessions;
    j["xpEarned"] = xpEarned;
    j["avgExecutionConfidence"] = static_cast<double>(avgExecutionConfidence);
    j["aiInsight"] = json::optionalTextJson(aiInsight);
    return j;
}

DailyStatsModel DailyStatsModel::copyWith(const Changes& c) const {
    DailyStatsModel d = *this;
    // Presence is tested, not the value, so a given 0 does reset a counter.
    if (c.tasksCompleted) d.tasksCompleted = *c.tasksCompleted;
    if (c.tasksTotal) d.tasksTotal = *c.tasksTotal;
    if (c.focusMinutes) d.focusMinutes = *c.focusMinutes;
    if (c.focusSessions) d.focusSessions = *c.focusSessions;
    if (c.ruleFocusMinutes) d.ruleFocusMinutes = *c.ruleFocusMinutes;
    if (c.ruleFocusSessions) d.ruleFocusSessions = *c.ruleFocusSessions;
    if (c.xpEarned) d.xpEarned = *c.xpEarned;
    if (c.avgExecutionConfidence) d.avgExecutionConfidence = *c.avgExecutionConfidence;
    // Leaving the insight out keeps the old one, so a copy cannot clear it.
    if (c.aiInsight) d.aiInsight = c.aiInsight;
    return d;
}

double DailyStatsModel::executionScore() const {
    double taskPart = 0.0;
    // A day without tasks gets nothing for this half, which avoids a division by zero and limits
    // its score to 0.5. Three of four tasks give 0.375.
    if (tasksTotal >= 1)
        taskPart = static_cast<double>(tasksCompleted) / static_cast<double>(tasksTotal) * 0.5;
    double focusPart = 0.0;
    if (focusSessions >= 1)
        focusPart = static_cast<double>(std::min<std::int64_t>(focusSessions, 4)) / 4.0 * 0.5;
    // More tasks completed than planned would pass 1: six of four with four sessions is 0.75 +
    // 0.5, cut to 1.0.
    return std::clamp(taskPart + focusPart, 0.0, 1.0);
}

int DailyStatsModel::activityLevel() const {
    const double s = executionScore();
    // Tested from the top down, each limit included. Three of four tasks and two sessions score
    // 0.375 + 0.25 = 0.625, level 3.
    if (s >= 0.8) return 4;
    if (s >= 0.6) return 3;
    if (s >= 0.4) return 2;
    if (s >= 0.2) return 1;
    return 0;
}

}  // namespace tavix
