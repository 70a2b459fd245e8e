#pragma once
// Enumerations of the focus history records. The local JSON stores SessionMode and FocusPhase by
// index, ActivityType and StreakEventType by member name; cloud rows store them by name.
#include "app/models/enum_names.h"

namespace tavix {

enum class SessionMode { minimalist, blocking, both, none };
enum class FocusPhase { focus, shortBreak, longBreak };
enum class ActivityType {
    focusStarted,
    focusCompleted,
    focusAbandoned,
    focusViolation,
    badgeUnlocked,
    streakIncremented,
    aiNudgeSent,
    modeChanged,
    other,
};
enum class StreakEventType { gained, broken, freezeUsed };
// State of the running focus session.
enum class FocusState { idle, running, paused, completed };

template <>
struct EnumInfo<SessionMode> {
    static constexpr std::string_view type = "SessionMode";
    static constexpr std::array<std::string_view, 4> names = {"minimalist", "blocking", "both", "none"};
};
template <>
struct EnumInfo<FocusPhase> {
    static constexpr std::string_view type = "FocusPhase";
    static constexpr std::array<std::string_view, 3> names = {"focus", "shortBreak", "longBreak"};
};
template <>
struct EnumInfo<ActivityType> {
    static constexpr std::string_view type = "ActivityType";
    static constexpr std::array<std::string_view, 9> names = {
        "focusStarted",      "focusCompleted", "focusAbandoned", "focusViolation", "badgeUnlocked",
        "streakIncremented", "aiNudgeSent",    "modeChanged",    "other"};
};
template <>
struct EnumInfo<StreakEventType> {
    static constexpr std::string_view type = "StreakEventType";
    static constexpr std::array<std::string_view, 3> names = {"gained", "broken", "freezeUsed"};
};
template <>
struct EnumInfo<FocusState> {
    static constexpr std::string_view type = "FocusState";
    static constexpr std::array<std::string_view, 4> names = {"idle", "running", "paused", "completed"};
};

}  // namespace tavix
