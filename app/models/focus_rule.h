#pragma once
// Blocking rules: the rule record with its local JSON (a list under the preference
// "focus_rules_json"), the weekly window arithmetic, the labels shown for a rule, the starter rule
// of onboarding, and the platform filter that tells this desktop's apps from the phone's.
#include "app/models/enum_names.h"
#include "app/utils/date_time.h"
#include "app/utils/json_read.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavix {

enum class FocusRuleType { schedule, timeLimit, openLimit };
enum class RuleDifficulty { easy, harder, hardcore };

template <>
struct EnumInfo<FocusRuleType> {
    static constexpr std::string_view type = "FocusRuleType";
    static constexpr std::array<std::string_view, 3> names = {"schedule", "timeLimit", "openLimit"};
};
template <>
struct EnumInfo<RuleDifficulty> {
    static constexpr std::string_view type = "RuleDifficulty";
    static constexpr std::array<std::string_view, 3> names = {"easy", "harder", "hardcore"};
};

// Member names to members; unknown names give schedule and easy.
FocusRuleType focusRuleTypeFromName(std::string_view name);
RuleDifficulty ruleDifficultyFromName(std::string_view name);

// One concrete protected interval of a schedule rule: start inclusive, end exclusive.
struct FocusRuleWindow {
    DateTime start{};
    DateTime end{};
    bool operator==(const FocusRuleWindow&) const = default;
};

// Build with designated initialisers: FocusRule{.id = "r1", .name = "Work", .apps = {...}}.
// createdAt defaults to now and updatedAt to createdAt (also when createdAt is given).
struct FocusRule {
    std::string id{};
    std::string name{};
    FocusRuleType type = FocusRuleType::schedule;
    bool enabled = true;
    std::vector<std::int64_t> days{};  // 0 = Sunday .. 6 = Saturday; empty = every day
    std::int64_t startMinutes = 540;   // minute of the local day
    std::int64_t endMinutes = 1020;
    std::vector<std::string> apps{};  // exe identities on this desktop
    std::vector<std::string> sites{};
    bool isAllowOnly = false;
    std::int64_t limitMinutes = 0;  // timeLimit rules
    std::int64_t openLimit = 0;     // openLimit rules
    RuleDifficulty difficulty = RuleDifficulty::easy;
    std::int64_t cooldownMinutes = 0;
    std::optional<DateTime> pausedUntil{};
    DateTime createdAt = DateTime::now();
    std::optional<std::string> platform{};  // "windows" or "android" when made for one platform
    DateTime updatedAt = createdAt;

    // Lenient reader; throws json::ReadError only for a "days" element that is not a number, a
    // "cooldownMinutes" that is not a number, or "apps"/"sites"/"days" that is not a list.
    static FocusRule fromJson(const json::Json& map);
    // Keys in fixed order; instants as integer epoch milliseconds (floor); "platform" only when set.
    json::Json toJson() const;

    struct Changes {
        std::optional<std::vector<std::string>> apps{};
        std::optional<std::vector<std::string>> sites{};
        std::optional<bool> enabled{};
        std::optional<DateTime> pausedUntil{};
        bool clearPausedUntil = false;  // removes pausedUntil whatever else is given
        std::optional<std::string> platform{};
        std::optional<DateTime> updatedAt{};
    };
    FocusRule copyWith(const Changes& changes) const;
    // copyWith with updatedAt = now.
    FocusRule touched() const;

    // Is a schedule rule's window running at t (local time; t is converted to local)? The part of
    // an overnight window after midnight belongs to the previous calendar day's weekday.
    bool isActiveNow() const;
    bool isActiveNow(const DateTime& t) const;
    // End of the running window at t; none when not active or for a whole-day window (start = end).
    std::optional<DateTime> currentWindowEnd(const DateTime& t) const;
    bool isPausedNow() const;  // pausedUntil is set and now is before it
    bool isPaused() const;     // not enabled, or paused now

    // platform when set, else RulePlatform::inferFromApps(apps).
    std::optional<std::string> effectivePlatform() const;
    // The effective platform is none or "windows".
    bool appliesHere() const;

    std::string daysLabel() const;
    std::string windowLabel() const;                          // "09:00 – 17:00"
    std::string summaryLabel() const;                         // by type
    static std::string formatTime(std::int64_t minuteOfDay);  // 540 -> "09:00"
    static std::string formatDuration(std::int64_t minutes);  // 90 -> "1h 30m"

    bool operator==(const FocusRule&) const = default;
};

// The protected intervals of the enabled schedule rules with apps between from and to, clipped to
// [max(createdAt, from), to) and merged where they overlap or touch, sorted by start. Days are
// stepped by calendar day, so ranges across a clock change keep every day.
std::vector<FocusRuleWindow> focusRuleWindowsForRange(const std::vector<FocusRule>& rules,
                                                      const DateTime& from, const DateTime& to);

// The rule made at the end of onboarding from the picked apps; none when no app is left after
// trimming and removing empty ones and duplicates.
std::optional<FocusRule> buildStarterRule(const std::vector<std::string>& apps);

// Why a running rule may not be switched off in this discipline mode; none when it may.
std::optional<std::string> ruleToggleOffBlockedReason(const FocusRule& rule, std::string_view disciplineMode);

// Which app identifiers belong to this desktop ("windows": names ending in ".exe") or the phone.
struct RulePlatform {
    static std::string platformOfApp(std::string_view app);
    static bool appBelongsHere(std::string_view app);
    static std::vector<std::string> appsForHere(const std::vector<std::string>& apps);
    // The one platform all identifiers share; none for an empty list or a mix.
    static std::optional<std::string> inferFromApps(const std::vector<std::string>& apps);
};

}  // namespace tavix
