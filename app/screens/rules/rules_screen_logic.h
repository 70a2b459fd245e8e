#pragma once
// What the rules screen shows, worked out from the rules and one instant: the apps blocked now,
// the blocked-apps title, each rule card's status, the labels of paused and upcoming rules, and the
// unblock decisions of a blocked app (hard-mode hold, cooldown, difficulty of the challenge).
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/block_challenge.h"
#include "app/screens/common/installed_apps.h"
#include "app/models/focus_rule.h"
#include "app/screens/common/challenge_session.h"
#include "app/utils/date_time.h"

namespace tavix::rulescreen {

using tavix::fallbackAppLabel;

// "<m>m left", "<h>h left" or "<h>h <m>m left"; minutes rounded up.
std::string formatShortDuration(std::int64_t seconds);

// The apps the enabled, blocking (not allow-only) rules active at now block, distinct, in first
// seen order; empty while suspended. blockingOff: some app is blocked and the guard cannot enforce.
struct BlockedNow {
    std::vector<std::string> apps;
    bool blockingOff = false;
};
BlockedNow blockedNow(const std::vector<FocusRule>& rules, const DateTime& now, bool suspended, bool canEnforce);

// The blocked-apps title row.
struct BlockedTitle {
    std::string title;     // "Blocked apps" or "Apps ready to block"
    std::string trailing;  // "", "<n> active", "<k> open - <left>" or "BLOCKING OFF"
    bool blockingOff = false;
};
BlockedTitle blockedTitle(std::size_t blockedCount, std::size_t onBreakCount, std::int64_t breakSeconds,
                          bool blockingOff);

// A blocked-app bubble's status: "Blocking off", "Open · <time>", "Hard mode" (a hard-mode rule
// allows no unblock) or "Unblock".
std::string bubbleStatus(bool blockingOff, bool onBreak, std::int64_t breakSeconds, bool hardMode = false);

// The next start of a schedule rule today or in the next seven calendar days (wall time, so a
// daylight-saving change keeps the start at its clock time); none for other kinds or no window.
std::optional<DateTime> nextRuleStart(const FocusRule& rule, const DateTime& now);
// Whole minutes until the running window ends, clamped to 1..1440.
std::int64_t minutesUntilRuleEnds(const FocusRule& rule, const DateTime& now);
// "Paused", "Resuming", "Paused <m>m", "Paused <h>h" or "Paused <d>d".
std::string pausedLabel(const FocusRule& rule, const DateTime& now);
// "No window", "Starts in <m>m", "Starts in <h>h" or "Starts in <d>d".
std::string startsLabel(const FocusRule& rule, const DateTime& now);

enum class CardState { paused, notBlocking, active, idle };
struct RuleCardStatus {
    CardState state = CardState::idle;
    std::string label;
    std::string appsLine;  // "App blocking is off", "No apps selected" or "<n> apps blocked"
};
RuleCardStatus ruleCardStatus(const FocusRule& rule, const DateTime& now, bool suspended, bool canEnforce);

// The difficulty a route result such as "challenge:hard" names, else the mode's.
ChallengeDifficulty challengeDifficultyFromRoute(std::string_view result, std::string_view mode);

// The rules covering an app (case-insensitive), enabled and active at now.
std::vector<FocusRule> activeRulesFor(const std::vector<FocusRule>& rules, std::string_view appId,
                                      const DateTime& now);
// When a covering rule active now is a hard-mode rule: the line the unblock card shows instead of
// its button.
std::optional<std::string> hardModeHold(const std::vector<FocusRule>& rules, std::string_view appId,
                                        const std::string& label, const DateTime& now);

// The apps (lower case) that a hard-mode rule holds now: those for which hardModeHold gives a
// reason, found in one pass over the rules.
std::set<std::string> hardModeHeldApps(const std::vector<FocusRule>& rules, const DateTime& now);
// The same test as hardModeHold against that set.
bool isHardModeHeld(const std::set<std::string>& held, std::string_view appId);

// The challenge's cooldown and attempt texts (the challenge sheet is shared by the screens).
using challenge::attemptDay;
using challenge::cooldownFor;
using challenge::cooldownLabel;
using challenge::cooldownRefusal;

}  // namespace tavix::rulescreen
