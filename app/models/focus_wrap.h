#pragma once
// The focus wrap: a summary of the user's focus over a period (computed elsewhere, no JSON).
#include "app/models/session_enums.h"

#include <cstdint>
#include <string>

namespace tavix {

enum class WrapPeriod { week, month, year, allTime };

template <>
struct EnumInfo<WrapPeriod> {
    static constexpr std::string_view type = "WrapPeriod";
    static constexpr std::array<std::string_view, 4> names = {"week", "month", "year", "allTime"};
};

struct FocusWrapModel {
    std::string periodLabel{};
    std::int64_t focusMinutes = 0;  // credited focus minutes
    std::int64_t completedSessions = 0;
    std::int64_t totalSessions = 0;
    std::int64_t pomodoroRounds = 0;
    std::int64_t longestStreakDays = 0;  // longest run of consecutive days with focus
    std::int64_t activeDays = 0;
    SessionMode topMode = SessionMode::none;
    std::string peakTimeLabel = "Morning";  // "Morning", "Afternoon", "Evening" or "Night"

    // A wrap with that label and nothing in it.
    static FocusWrapModel empty(std::string periodLabel);
    std::string focusTimeLabel() const;  // "45m", "2h", "2h 15m"

    bool operator==(const FocusWrapModel&) const = default;
};

}  // namespace tavix
