/*
 * Converts focus sessions between JSON and records, and works out how many minutes and pomodoro
 * rounds each one earns. Reading insists on an id and a start time but gives defaults for unusable
 * numbers and enum values. Both credit calculations first ask isRuleGeneratedFocusSession, since
 * sessions made from a rule are credited their planned length and no rounds.
 */
#include "app/models/focus_session.h"

#include <algorithm>

namespace tavix {

namespace {

// Accepts an enum as its index, the form toJson writes, or as its member name. An integer outside
// the enum gives the fallback at once.
template <class E>
E lenientEnum(const json::Json& v, E fallback) {
    if (auto i = json::exactInt(v)) return enumFromIndex<E>(*i).value_or(fallback);
    if (v.is_string()) return enumFromName<E>(v.get_ref<const std::string&>()).value_or(fallback);
    return fallback;
}

}  // namespace

FocusSessionModel FocusSessionModel::fromJson(const json::Json& map) {
    using namespace json;
    requireObject(map, "FocusSessionModel");
    FocusSessionModel s;
    s.id = requireText(field(map, "id"), "id");
    s.taskId = optionalText(field(map, "taskId"), "taskId");
    s.taskTitle = optionalText(field(map, "taskTitle"), "taskTitle");
    s.category = optionalText(field(map, "category"), "category");
    s.reflection = optionalText(field(map, "reflection"), "reflection");
    s.aiReviewPrompt = optionalText(field(map, "aiReviewPrompt"), "aiReviewPrompt");
    s.durationMinutes = lenientInt(field(map, "durationMinutes"), 25);
    s.focusBlockMinutes = lenientInt(field(map, "focusBlockMinutes"), 25);
    s.shortBreakMinutes = lenientInt(field(map, "shortBreakMinutes"), 5);
    s.longBreakMinutes = lenientInt(field(map, "longBreakMinutes"), 15);
    s.sessionMode = lenientEnum(field(map, "sessionMode"), SessionMode::none);
    s.pomodoroRoundIndex = lenientInt(field(map, "pomodoroRoundIndex"), 0);
    s.phase = lenientEnum(field(map, "phase"), FocusPhase::focus);
    s.startedAt = requireDateTime(field(map, "startedAt"), "startedAt");
    const Json& completed = field(map, "completedAt");
    if (!completed.is_null()) {
        if (!completed.is_string()) throw ReadError("\"completedAt\" must be a text or null");
        // A text that cannot be parsed leaves completedAt empty, so the session then counts as one
        // without an end; only a value of another type throws.
        s.completedAt = DateTime::tryParseRecordTime(completed.get_ref<const std::string&>());
    }
    s.wasCompleted = lenientBool(field(map, "wasCompleted"));
    s.wasInterrupted = lenientBool(field(map, "wasInterrupted"));
    s.xpEarned = lenientInt(field(map, "xpEarned"), 0);
    return s;
}

json::Json FocusSessionModel::toJson() const {
    using json::Json;
    Json j = Json::object();
    j["id"] = id;
    j["taskId"] = json::optionalTextJson(taskId);
    j["taskTitle"] = json::optionalTextJson(taskTitle);
    j["category"] = json::optionalTextJson(category);
    j["reflection"] = json::optionalTextJson(reflection);
    j["aiReviewPrompt"] = json::optionalTextJson(aiReviewPrompt);
    j["durationMinutes"] = durationMinutes;
    j["focusBlockMinutes"] = focusBlockMinutes;
    j["shortBreakMinutes"] = shortBreakMinutes;
    j["longBreakMinutes"] = longBreakMinutes;
    // The enum's position is what gets stored, here and for phase, so reordering the members would
    // change the meaning of saved sessions.
    j["sessionMode"] = enumIndex(sessionMode);
    j["pomodoroRoundIndex"] = pomodoroRoundIndex;
    j["phase"] = enumIndex(phase);
    // With their UTC offset: a start and an end in the hour that repeats when the clocks go back
    // would read alike without it.
    j["startedAt"] = startedAt.toIso8601StringWithOffset();
    j["completedAt"] = completedAt ? Json(completedAt->toIso8601StringWithOffset()) : Json(nullptr);
    j["wasCompleted"] = wasCompleted ? 1 : 0;
    j["wasInterrupted"] = wasInterrupted ? 1 : 0;
    j["xpEarned"] = xpEarned;
    return j;
}

std::int64_t FocusSessionModel::actualDurationMinutes() const {
    if (!completedAt) return 0;
    // The instants lie within +/-8.64e18 us; their difference in minutes always fits.
    const __int128 micros =
        static_cast<__int128>(completedAt->microsecondsSinceEpoch()) - startedAt.microsecondsSinceEpoch();
    return static_cast<std::int64_t>(micros / 60'000'000);
}

// An end time outweighs wasCompleted: a session planned for 25 minutes and stopped after 10 earns
// 10 even if not completed. One that ran 40 earns 25, and one ending before its start earns 0.
std::int64_t FocusSessionModel::creditedFocusMinutes() const {
    if (isRuleGeneratedFocusSession(*this)) return durationMinutes;
    if (completedAt) {
        // A negative planned length credits nothing (rather than an inverted clamp range).
        if (durationMinutes <= 0) return 0;
        return std::clamp<std::int64_t>(actualDurationMinutes(), 0, durationMinutes);
    }
    return wasCompleted ? durationMinutes : 0;
}

std::int64_t FocusSessionModel::creditedPomodoroRounds() const {
    if (isRuleGeneratedFocusSession(*this) || !wasCompleted) return 0;
    return pomodoroRoundIndex > 0 ? pomodoroRoundIndex : 1;
}

bool isRuleGeneratedFocusSession(const FocusSessionModel& session) {
    // rfind with position 0 can match only at the very start, so "my rule:1" does not count.
    return session.taskId && session.taskId->rfind("rule:", 0) == 0;
}

}  // namespace tavix
