#pragma once
// The dashboard's figures of the day, computed from the state objects on every rebuild.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/models/focus_session.h"

namespace tavix {

// The base score less 10 points per started 15 minutes of distraction beyond the first 30,
// clamped to 0..100 (30 minutes or less leave the base unchanged).
std::int64_t applyDistractionPenalty(std::int64_t base, std::int64_t distractingMinutes);

struct DayScoreInputs {
    std::int64_t protectedPeriods = 0;   // merged rule windows so far today
    std::int64_t loggedRulePeriods = 0;  // today's rule sessions already stored
    std::vector<FocusSessionModel> todaySessions;
    std::int64_t distractingMinutes = 0;
};
// 25 points per protected period not yet logged and per completed session today (100 from four),
// less the distraction penalty.
std::int64_t dashboardDayScore(const DayScoreInputs& in);

// Completed focus today, the running session's minutes, and the part of today's rule protection
// not yet stored as rule sessions (never below 0).
std::int64_t dashboardFocusToday(std::int64_t todayFocusMinutes, std::int64_t liveFocusMinutes,
                                 std::int64_t todayProtectedMinutes, std::int64_t todayRuleFocusMinutes);

// The keys that count as distracting: the distracting apps' identities (lower case) and display
// names (lower case, spaces removed), and the blocked executables (lower case, spaces removed).
struct NamedApp {
    std::string packageName;
    std::string name;
};
std::set<std::string> distractingKeys(const std::vector<NamedApp>& distractingApps,
                                      const std::vector<std::string>& blockedExecutables);

// Whole minutes of today's use of the distracting apps: usage (executable name to seconds) matched
// by executable name, or by the display name of the installed app of that executable.
std::int64_t distractingMinutesFrom(const std::set<std::string>& keys,
                                    const std::map<std::string, std::int64_t>& usageSeconds,
                                    const std::vector<std::map<std::string, std::string>>& installedApps);

}  // namespace tavix

namespace tavix {

// What the live status bar shows, decided from the session and the rules.
struct StatusBarInputs {
    bool sessionLive = false;  // a session running or paused
    bool onBreak = false;      // live and not in the focus phase
    bool paused = false;
    std::string timeDisplay{};  // remaining time as MM:SS
    std::int64_t activeRules = 0;
    bool blockingUnavailable = false;
    std::optional<std::string> remainingLabel{};
    std::int64_t blockedCount = 0;
    std::int64_t coveredCount = 0;
    std::int64_t protectedMinutes = 0;
    bool suspended = false;
};
struct StatusBarView {
    std::string title;
    std::string subtitle;
    std::uint32_t color = 0;  // ARGB
    bool pulsing = false;
    std::string target{};  // route a tap goes to
    bool operator==(const StatusBarView&) const = default;
};
StatusBarView statusBarView(const StatusBarInputs& in);

}  // namespace tavix
