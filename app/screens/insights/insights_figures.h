#pragma once
// The figures of the insights page and the behaviour analytics, derived from the stored records.
// Days are local calendar days: stepping a day or building the seven-day series moves the date,
// not 24 hours, so a change of summer time shifts no day.
#include <cstdint>
#include <string>
#include <vector>

#include "app/models/daily_stats.h"
#include "app/models/focus_session.h"
#include "app/models/focus_violation.h"
#include "app/utils/date_time.h"

namespace tavix {

// The selected day moved by whole calendar days (local midnight of the new date).
DateTime stepSelectedDay(const DateTime& day, int days);

// "Today: ..." / "That day: ..." one-line summary of the day.
std::string daySummaryFor(std::int64_t focusPeriods, bool isToday, std::int64_t focusMinutes,
                          std::int64_t blockedHits);

struct HourData {
    int hour = 0;
    std::int64_t minutes = 0;  // 0..60
    std::int64_t hits = 0;
    bool operator==(const HourData&) const = default;
};
// Focused minutes and disruptions in one local hour of the day: the credited periods' overlap with
// the hour (whole minutes per session, clamped to 60), the violations in the hour, and one hit per
// interrupted session that touches it. An hour skipped by the clock change is empty; the hour that
// repeats covers both of its passes.
HourData hourData(int hour, const DateTime& selectedDay,
                  const std::vector<FocusSessionModel>& creditedPeriods,
                  const std::vector<FocusViolationModel>& dayViolations);
std::vector<HourData> dayHours(const DateTime& selectedDay,
                               const std::vector<FocusSessionModel>& creditedPeriods,
                               const std::vector<FocusViolationModel>& dayViolations);
std::string heatMapFooter(const std::vector<HourData>& hours);

// Seven records, index 0 six calendar days before now's date, index 6 today: the first stats record
// of that date, else a zero record ("empty_<i>", dated that day at now's time of day).
std::vector<DailyStatsModel> sevenDaySeries(const std::vector<DailyStatsModel>& stats, const DateTime& now);
// Mean execution score of the seven records (days without data count as 0). 0..1.
double weekExecutionScore(const std::vector<DailyStatsModel>& series);
// Share of the seven days at activity level 3 or 4, plus 0.2 when the mean daily focus exceeds
// 180 minutes; clamped to 0..1.
double burnoutRisk(const std::vector<DailyStatsModel>& series);
// One letter per day of the series, from each record's own date (M T W T F S S).
std::vector<std::string> weekdayLetters(const std::vector<DailyStatsModel>& series);

}  // namespace tavix
