#pragma once
// Statistics of one local day: the record kept in the "daily_stats" box under the day's date key.
#include "app/utils/date_time.h"
#include "app/utils/json_read.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tavix {

struct DailyStatsModel {
    std::string id{};  // the day's date key (dateKey of date)
    DateTime date{};
    std::int64_t tasksCompleted = 0;
    std::int64_t tasksTotal = 0;
    std::int64_t focusMinutes = 0;
    std::int64_t focusSessions = 0;
    std::int64_t ruleFocusMinutes = 0;  // sessions generated from rule windows
    std::int64_t ruleFocusSessions = 0;
    std::int64_t xpEarned = 0;
    double avgExecutionConfidence = 0.0;
    std::optional<std::string> aiInsight{};

    // Strict reader: id text, date ISO text, counts integers (null 0), confidence any number.
    static DailyStatsModel fromJson(const json::Json& map);
    // "avgExecutionConfidence" is always written as a real.
    json::Json toJson() const;

    // The given values replace the fields; id and date are kept, and so is aiInsight when none is given.
    struct Changes {
        std::optional<std::int64_t> tasksCompleted{};
        std::optional<std::int64_t> tasksTotal{};
        std::optional<std::int64_t> focusMinutes{};
        std::optional<std::int64_t> focusSessions{};
        std::optional<std::int64_t> ruleFocusMinutes{};
        std::optional<std::int64_t> ruleFocusSessions{};
        std::optional<std::int64_t> xpEarned{};
        std::optional<double> avgExecutionConfidence{};
        std::optional<std::string> aiInsight{};
    };
    DailyStatsModel copyWith(const Changes& changes) const;

    // 0.0..1.0: half from the task ratio, half from up to four focus sessions.
    double executionScore() const;
    // 0..4 from the score (0.2 steps).
    int activityLevel() const;

    bool operator==(const DailyStatsModel&) const = default;
};

}  // namespace tavix
