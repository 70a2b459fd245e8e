#pragma once
// One focus session: the record kept in the "focus_sessions" box under its id.
#include "app/models/session_enums.h"
#include "app/utils/date_time.h"
#include "app/utils/json_read.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tavix {

struct FocusSessionModel {
    std::string id{};
    // "rule:" followed by a number marks a session generated from a rule window.
    std::optional<std::string> taskId{};
    std::optional<std::string> taskTitle{};
    std::optional<std::string> category{};
    std::optional<std::string> reflection{};
    std::optional<std::string> aiReviewPrompt{};
    std::int64_t durationMinutes = 25;
    std::int64_t focusBlockMinutes = 25;
    std::int64_t shortBreakMinutes = 5;
    std::int64_t longBreakMinutes = 15;
    SessionMode sessionMode = SessionMode::none;
    std::int64_t pomodoroRoundIndex = 0;
    FocusPhase phase = FocusPhase::focus;
    DateTime startedAt{};
    std::optional<DateTime> completedAt{};
    bool wasCompleted = false;
    bool wasInterrupted = false;
    std::int64_t xpEarned = 0;

    // Lenient reader of the local JSON (older and looser forms too); throws json::ReadError when
    // "id" is not a text, "startedAt" is not a date-time text, an optional text holds another type
    // or "completedAt" is neither null nor a text.
    static FocusSessionModel fromJson(const json::Json& map);
    // Keys in fixed order; the two booleans as the integers 1 and 0.
    json::Json toJson() const;

    // Whole minutes from start to end, truncated toward zero; 0 without an end.
    std::int64_t actualDurationMinutes() const;
    // Minutes the session counts for (rule sessions: the planned length; ended sessions: the actual
    // length within 0..planned; else the planned length when completed).
    std::int64_t creditedFocusMinutes() const;
    // 0 for rule sessions and sessions not completed; else the round index, at least 1.
    std::int64_t creditedPomodoroRounds() const;

    bool operator==(const FocusSessionModel&) const = default;
};

// True when the session's task id starts with "rule:".
bool isRuleGeneratedFocusSession(const FocusSessionModel& session);

}  // namespace tavix
