#pragma once
// The pure parts of the focus state: session arithmetic, the snapshot of the running session kept in
// "active_focus_session_json", and the merge of stored and newly reported focus violations.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/models/focus_session.h"
#include "app/models/focus_violation.h"
#include "app/models/session_enums.h"
#include "app/utils/date_time.h"

namespace tavix::focus {

// Focus block minutes clamped to 1 .. the session length.
std::int64_t effectiveBlockMinutes(std::int64_t focusDurationMinutes, std::int64_t focusBlockMinutes);
// Focus rounds of a session: whole blocks, then one shorter block with the remainder; 1 .. 99.
std::int64_t totalRoundsPlanned(std::int64_t focusDurationMinutes, std::int64_t focusBlockMinutes);
// Minutes of focus round `index` (0 based): the block length, the last round what is left of the
// session length (so the rounds add up to it); 0 past the last round.
std::int64_t roundMinutes(std::int64_t focusDurationMinutes, std::int64_t focusBlockMinutes, std::int64_t index);
// "MM:SS" (minutes beyond 99 in full; negative values read as 0).
std::string timeDisplay(std::int64_t remainingSeconds);
// Whole seconds from now to t, truncated toward zero.
std::int64_t wholeSecondsUntil(const DateTime& t, const DateTime& now);

// The planned end of the session from the current phase end, counting later rounds (the last one
// holding the remainder of the session length) and breaks in full; at most 256 steps.
struct ProjectionInput {
    DateTime phaseEnd;
    std::int64_t completedRounds = 0;
    bool inFocus = true;
    std::int64_t focusDurationMinutes = 25;
    std::int64_t focusBlockMinutes = 25;
    std::int64_t shortBreakMinutes = 5;
    std::int64_t longBreakMinutes = 15;
};
DateTime projectedSessionEnd(const ProjectionInput& in);

// Everything the snapshot of a running session holds.
struct FocusSnapshot {
    FocusSessionModel session;
    FocusState state = FocusState::running;
    FocusPhase phase = FocusPhase::focus;
    std::optional<DateTime> phaseEndsAt;
    std::int64_t remainingSeconds = 0;
    std::int64_t totalSeconds = 0;
    std::int64_t focusDurationMinutes = 25;
    std::int64_t focusBlockMinutes = 25;
    std::int64_t shortBreakMinutes = 5;
    std::int64_t longBreakMinutes = 15;
    SessionMode sessionMode = SessionMode::blocking;
    std::int64_t completedRounds = 0;
    std::vector<std::string> blockedApps;
    std::vector<std::string> blockedSites;
    std::int64_t bypassMinutes = 5;
    std::string disciplineMode = "balanced";
    std::optional<std::string> activeTaskId;
    std::optional<std::string> activeTaskTitle;
};

// The JSON text of a snapshot, keys in their fixed order.
std::string encodeSnapshot(const FocusSnapshot& s);

// Values a snapshot falls back to for keys it lacks: the provider's settings before the restore.
struct SnapshotDefaults {
    std::int64_t focusDurationMinutes = 25;
    std::int64_t focusBlockMinutes = 25;
    std::int64_t shortBreakMinutes = 5;
    std::int64_t longBreakMinutes = 15;
};

struct DecodedSnapshot {
    enum class Status { ok, notAMap, invalid };
    Status status = Status::invalid;
    FocusSnapshot snapshot;  // complete only when ok
    std::string error;       // why it is invalid
};
// Reads a snapshot completely before anything uses it. Text that is not a JSON object gives
// notAMap; a missing or unreadable session, a position outside its enumeration, an idle state or a
// value of the wrong type gives invalid. The remaining seconds follow the phase end when one is set.
DecodedSnapshot decodeSnapshot(std::string_view text, const SnapshotDefaults& defaults, const DateTime& now);

// ---- Violations ----
constexpr std::size_t kMaxStoredViolations = 300;

// The stored list: its readable entries with an id; text that is not a list gives none. An
// unreadable entry is skipped on its own.
std::vector<FocusViolationModel> decodeViolations(std::string_view text);
std::string encodeViolations(const std::vector<FocusViolationModel>& violations);

struct ViolationMerge {
    std::vector<FocusViolationModel> kept;   // newest first, at most the limit
    std::vector<FocusViolationModel> added;  // pending violations not seen before, in arrival order
};
// Merges by id: stored first (a later duplicate replaces an earlier one), then pending.
ViolationMerge mergeViolations(const std::vector<FocusViolationModel>& stored,
                               const std::vector<FocusViolationModel>& pending,
                               std::size_t limit = kMaxStoredViolations);

// The activity entry's text of a violation: "<name> blocked during <mode> mode"; and back, the name
// and the mode (the whole text as the name and no mode when it has another form).
std::string violationDetails(const std::string& name, const std::string& mode);
std::pair<std::string, std::string> splitViolationDetails(const std::string& details);

// What a violation's activity entry relates to, so that every device of the account rebuilds the
// hit as recorded: a rule's or a managed session's hit names its source and the program
// ("rule:<exe>", "managed:<exe>"); a focus session's hit the running session, when there is one.
std::optional<std::string> violationRelatedId(const FocusViolationModel& v,
                                              const std::optional<std::string>& sessionId);
// Back from an entry's related id: the source and the program's identity; none when it names no
// rule or managed hit (a session id, a program name that is not an identity).
struct ViolationOrigin {
    std::string source;
    std::string identity;
};
std::optional<ViolationOrigin> violationOrigin(const std::optional<std::string>& relatedId);

}  // namespace tavix::focus
