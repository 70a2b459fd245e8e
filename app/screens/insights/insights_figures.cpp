#include "app/screens/insights/insights_figures.h"

#include <algorithm>
#include <chrono>

namespace tavix {

namespace {

std::string plural(std::int64_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string minutesText(std::int64_t minutes) {
    if (minutes < 60) return std::to_string(minutes) + "m";
    return std::to_string(minutes / 60) + "h " + std::to_string(minutes % 60) + "m";
}

}  // namespace

DateTime stepSelectedDay(const DateTime& day, int days) {
    return startOfLocalDay(addCalendarDays(startOfLocalDay(day), days));
}

std::string daySummaryFor(std::int64_t focusPeriods, bool isToday, std::int64_t focusMinutes,
                          std::int64_t blockedHits) {
    const std::string lead = isToday ? "Today" : "That day";
    if (focusMinutes == 0 && focusPeriods == 0 && blockedHits == 0) return lead + ": nothing recorded yet.";
    std::string out = lead + ": " + minutesText(focusMinutes) + " blocked · " + std::to_string(focusPeriods) +
                      " focus " + (focusPeriods == 1 ? "period" : "periods");
    if (blockedHits > 0)
        out += " · " + std::to_string(blockedHits) + " blocked " + (blockedHits == 1 ? "hit" : "hits");
    return out + ".";
}

HourData hourData(int hour, const DateTime& selectedDay,
                  const std::vector<FocusSessionModel>& creditedPeriods,
                  const std::vector<FocusViolationModel>& dayViolations) {
    const DateTime::Fields f = selectedDay.fields();
    const DateTime start = DateTime::local(f.year, f.month, f.day, hour, 0);
    // The next hour's local start: an hour lost to the clock change is empty, a repeated one spans
    // both of its passes (the last hour of the day ends at the next local midnight).
    const DateTime end = hour == 23 ? localMidnight(f.year, f.month, f.day + 1)
                                    : DateTime::local(f.year, f.month, f.day, hour + 1, 0);
    HourData out{.hour = hour};
    if (start.fields().hour != hour) return out;
    for (const FocusViolationModel& v : dayViolations)
        if (!(v.timestamp < start) && v.timestamp < end) ++out.hits;
    for (const FocusSessionModel& s : creditedPeriods) {
        const std::int64_t credited = s.creditedFocusMinutes();
        if (credited <= 0) continue;
        const DateTime spanEnd = s.startedAt.plusMinutes(credited);
        const DateTime from = std::max(s.startedAt, start);
        const DateTime to = std::min(spanEnd, end);
        if (!(from < to)) continue;
        out.minutes += std::chrono::duration_cast<std::chrono::minutes>(to - from).count();
        if (s.wasInterrupted) ++out.hits;
    }
    out.minutes = std::clamp<std::int64_t>(out.minutes, 0, 60);
    return out;
}

std::vector<HourData> dayHours(const DateTime& selectedDay,
                               const std::vector<FocusSessionModel>& creditedPeriods,
                               const std::vector<FocusViolationModel>& dayViolations) {
    std::vector<HourData> hours;
    for (int h = 0; h < 24; ++h) hours.push_back(hourData(h, selectedDay, creditedPeriods, dayViolations));
    return hours;
}

std::string heatMapFooter(const std::vector<HourData>& hours) {
    const auto active =
        std::count_if(hours.begin(), hours.end(), [](const HourData& h) { return h.minutes > 0; });
    const auto disrupted =
        std::count_if(hours.begin(), hours.end(), [](const HourData& h) { return h.hits > 0; });
    if (active == 0) return "No focused activity was recorded for this date.";
    std::string out = plural(active, "active hour");
    if (disrupted > 0) return out + ", " + std::to_string(disrupted) + " disrupted.";
    return out + " with no disruptions.";
}

std::vector<DailyStatsModel> sevenDaySeries(const std::vector<DailyStatsModel>& stats, const DateTime& now) {
    std::vector<DailyStatsModel> series;
    for (int i = 0; i < 7; ++i) {
        const DateTime day = addCalendarDays(now, -(6 - i));
        const DateTime::Fields want = day.fields();
        auto it = std::find_if(stats.begin(), stats.end(), [&](const DailyStatsModel& d) {
            const DateTime::Fields got = d.date.fields();
            return got.year == want.year && got.month == want.month && got.day == want.day;
        });
        if (it != stats.end()) {
            series.push_back(*it);
        } else {
            DailyStatsModel zero;
            zero.id = "empty_" + std::to_string(i);
            zero.date = day;
            series.push_back(zero);
        }
    }
    return series;
}

double weekExecutionScore(const std::vector<DailyStatsModel>& series) {
    if (series.empty()) return 0.0;
    double sum = 0.0;
    for (const DailyStatsModel& d : series) sum += d.executionScore();
    return sum / static_cast<double>(series.size());
}

double burnoutRisk(const std::vector<DailyStatsModel>& series) {
    if (series.empty()) return 0.0;
    const auto high = std::count_if(series.begin(), series.end(),
                                    [](const DailyStatsModel& d) { return d.activityLevel() > 2; });
    std::int64_t focus = 0;
    for (const DailyStatsModel& d : series) focus += d.focusMinutes;
    const double mean = static_cast<double>(focus) / 7.0;
    double risk = static_cast<double>(high) / 7.0;
    if (mean > 180.0) risk += 0.2;
    return std::clamp(risk, 0.0, 1.0);
}

std::vector<std::string> weekdayLetters(const std::vector<DailyStatsModel>& series) {
    static const char* const kLetters[] = {"S", "M", "T", "W", "T", "F", "S"};  // Sunday first
    std::vector<std::string> out;
    for (const DailyStatsModel& d : series) {
        const std::int64_t dayNumber = localDayNumber(d.date);
        // 1970-01-01 was a Thursday.
        out.emplace_back(kLetters[((dayNumber % 7) + 7 + 4) % 7]);
    }
    return out;
}

}  // namespace tavix
