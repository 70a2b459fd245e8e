#pragma once
// The focus screens' texts and mappings that depend on nothing but their inputs: the session length
// read-out and steps, the round summary, the plan and rhythm lines, the ruler's cells, the rhythm
// bar's segments, the live view's labels, the refusal and roast lines, the completion hero's minutes
// and highlight, and the blocked-apps rail's order and summary.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/focus_session.h"
#include "app/models/session_enums.h"

namespace tavix::focus_ui {

inline constexpr std::int64_t kMinSessionMinutes = 5;
inline constexpr std::int64_t kMaxSessionMinutes = 180;

// ---- Set-up view ----
struct LengthLabel {
    std::string value;
    std::string unit;
    bool operator==(const LengthLabel&) const = default;
};
// "45" "min", "1" "hour", "2" "hours", "1h 30" "min".
LengthLabel sessionLengthLabel(std::int64_t minutes);
// The same as a reader says it: "45 minutes", "1 hour", "1 hour 30 minutes".
std::string spokenMinutes(std::int64_t minutes);
// The -5 / +5 steps of the length control, kept within 5..180.
bool canStepDown(std::int64_t minutes);
bool canStepUp(std::int64_t minutes);
std::int64_t stepDown(std::int64_t minutes);
std::int64_t stepUp(std::int64_t minutes);
// "One focus round", "Runs as 3 focus rounds", "Runs as 4 rounds · 15m long break every 4th".
std::string roundSummary(std::int64_t roundsPlanned, std::int64_t longBreakMinutes);
// The plan card's rhythm value: "25m focus  -  5m break".
std::string planRhythmValue(std::int64_t effectiveBlock, std::int64_t shortBreak);
// The plan card's focus-mode value.
std::string planModeValue(SessionMode mode);
// The rhythm sheet's hints, in order. They tell what the focus state will run: whole blocks and a
// shorter last one with the rest of the length ("1 x 25m + 20m focus"); one block has no breaks.
std::vector<std::string> rhythmHints(std::int64_t sessionLength, std::int64_t effectiveBlock,
                                     std::int64_t shortBreak, std::int64_t roundsPlanned);
// The rhythm sheet's stepper: moves by 5 from where the value is, within min..max.
std::int64_t stepperMinus(std::int64_t value, std::int64_t maximum);
std::int64_t stepperPlus(std::int64_t value, std::int64_t maximum);
// "<n> app will be restricted during this focus session." / "<n> apps ...".
std::string restrictedAppsMessage(std::size_t count);
// The mode's name in capitals for the countdown ("BLOCKING").
std::string sessionModeCaps(SessionMode mode);

// ---- Duration ruler ----
struct RulerGeometry {
    std::int64_t minimum = kMinSessionMinutes;
    std::int64_t maximum = kMaxSessionMinutes;
    std::int64_t step = 5;
    std::int64_t majorInterval = 6;
    static constexpr double kCell = 14.0;

    int tickCount() const;
    std::int64_t valueForIndex(std::int64_t i) const;
    std::int64_t indexFor(std::int64_t value) const;  // truncates toward zero
    double offsetFor(std::int64_t value) const;
    // The cell under the marker at a scroll offset (halves away from zero, within the ticks).
    std::int64_t indexAtOffset(double pixels) const;
    double snapTarget(double pixels) const;
    bool isMajor(std::int64_t index) const;
};

// ---- Live view ----
struct RhythmSegment {
    bool focus = true;  // a focus round (4 parts wide), else a break (1 part)
    enum class Tone { done, current, upcoming } tone = Tone::upcoming;
    bool operator==(const RhythmSegment&) const = default;
};
// 2n - 1 segments; the current one is 2c in a focus phase and 2c - 1 in a break.
std::vector<RhythmSegment> rhythmSegments(std::int64_t roundsPlanned, std::int64_t roundsCompleted,
                                          bool inBreak);
std::string phaseLabel(FocusPhase phase, std::int64_t roundsCompleted, std::int64_t roundsPlanned);
std::string phaseSubtitle(FocusPhase phase, bool paused);
// The phase as a reader hears it when it begins: "Focus block 2 of 4", "Short break".
std::string spokenPhase(FocusPhase phase, std::int64_t roundsCompleted, std::int64_t roundsPlanned);
// "59m", "2h 0m", "2h 5m".
std::string focusTodayLabel(std::int64_t minutes);
// The dial's progress of the current phase, 0..1.
double dialProgress(std::int64_t remaining, std::int64_t total);
std::string primaryLabel(FocusState state, FocusPhase phase);
// The refusal dialog for the k-th refused attempt (0 based).
struct Refusal {
    std::string title;
    std::string line;
    std::string rule;
};
Refusal refusalFor(const std::string& disciplineMode, int refusedBefore);
// The roast dialog's title and fallback lines (exact, case-sensitive mode names).
std::string roastTitle(const std::string& disciplineMode);
bool roastTitleAlert(const std::string& disciplineMode);
const std::vector<std::string>& roastFallbacks(const std::string& disciplineMode);

// ---- Completion ----
std::string streakLabel(std::int64_t streak);
// "25 min", "2h", "1h 30m".
std::string minutesLabel(std::int64_t minutes);
std::optional<std::string> sessionHighlight(const FocusSessionModel& session,
                                            const std::vector<FocusSessionModel>& today);
std::string fallbackQuestion();
std::string classifyFallbackQuestion();

// ---- Blocked-apps rail ----
struct RailApp {
    std::string id;
    std::string label;
    bool onBreak = false;
};
struct RailEntry {
    std::string name;
    std::string icon;
};
// One entry per distinct identifier, sorted by label (plain comparison).
std::vector<RailApp> railApps(const std::vector<std::string>& ids,
                              const std::vector<std::pair<std::string, RailEntry>>& installed,
                              std::int64_t breakRemaining, const std::optional<std::string>& breakPackage);
std::string railSummary(const std::vector<RailApp>& apps, std::int64_t breakRemaining);
std::string railStatus(bool onBreak, std::int64_t breakRemaining);

// ---- Blocked apps of a blocking start ----
// The user's list with this platform's entries (".exe" identities) replaced by the session's apps;
// entries of the user's other devices are kept in their place.
std::vector<std::string> replacePlatformApps(const std::vector<std::string>& userApps,
                                             const std::vector<std::string>& sessionApps);

// ---- Pools ----
// True when a session completed at `now` counts for a pool running from `start` to `end` (dates):
// from the first day's midnight to the midnight after the last day (23 or 25 hours after that day's
// own midnight on the days the clock changes).
bool poolTakesSessionAt(const DateTime& start, const DateTime& end, const DateTime& now);

}  // namespace tavix::focus_ui
