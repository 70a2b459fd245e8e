#pragma once
// The pure parts of the rule state: which apps and sites the rules block at a moment (with the daily
// usage limits), the payload of rule lines for the desktop program, the cloud merge with deletion
// records and duplicates, the suspension passes and the rule-window alerts. No I/O; the state object
// (FocusRulesProvider) feeds them and acts on their results.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/models/focus_rule.h"
#include "app/services/notifications/notification_service.h"
#include "app/utils/date_time.h"

namespace tavix::rules {

// Today's counters of one app, as the desktop program reports them.
struct UsageCounts {
    std::int64_t opens = 0;
    std::int64_t seconds = 0;
    bool operator==(const UsageCounts&) const = default;
};
using UsageMap = std::map<std::string, UsageCounts>;

// Where each limit rule started counting for an app, and until when a tripped limit blocks it. Kept
// in memory only. A baseline belongs to the local calendar day it was made on: a new day (once a
// cooldown running past midnight has ended), or counters below the baseline (the desktop program
// restarted its count), drop it.
class UsageLimitTracker {
  public:
    // Does the rule's limit block this app now? Records a trip, and rebases once a trip has run out.
    bool isLimitBlocking(const FocusRule& rule, const std::string& app, UsageCounts usage,
                         const DateTime& now);
    void clear() { baselines_.clear(); }
    std::size_t size() const { return baselines_.size(); }

    struct Baseline {
        std::int64_t opens = 0;
        std::int64_t seconds = 0;
        std::optional<DateTime> until{};
        std::int64_t day = 0;  // local day number it belongs to
    };
    const Baseline* find(const std::string& ruleId, const std::string& app) const;

  private:
    std::unordered_map<std::string, Baseline> baselines_;
};

// A rule with apps to block by usage: enabled, not a schedule rule, at least one app.
bool needsUsage(const std::vector<FocusRule>& rules);

// What the rules block at one moment.
struct RuleEvaluation {
    bool enforcing = false;
    std::vector<std::string> blockedApps;   // sorted ascending, no repeats
    std::vector<std::string> blockedSites;  // sorted ascending, no repeats
    std::size_t activeCount = 0;            // schedule rules inside a window now
    std::size_t allowOnlyCount = 0;         // active allow-only rules with apps
    std::string label;                      // the only active rule's name, else "<n> rules"
    std::string reasonLabel;                // the only active rule's name, else "<n> rules active"
    std::string signature;                  // what the coordinator last heard, as text
};

// rulesHere are the rules of this platform, in list order.
RuleEvaluation evaluateRules(const std::vector<FocusRule>& rulesHere, const UsageMap& usage,
                             UsageLimitTracker& limits, const DateTime& now, bool canEnforce,
                             std::string_view disciplineMode);

// One schedule rule as the desktop program receives it for its guard policy.
struct NativeRule {
    std::vector<std::int64_t> days;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::vector<std::string> apps;
    bool allowOnly = false;
    bool operator==(const NativeRule&) const = default;
};
// The enabled schedule rules with apps that are not paused at now, in list order.
std::vector<NativeRule> nativeRulePayload(const std::vector<FocusRule>& rulesHere, const DateTime& now);

// "<1m left", "45m left", "2h left", "1h 30m left"; none without an end or once it has passed.
std::optional<std::string> remainingLabel(const std::optional<DateTime>& end, const DateTime& now);

// ---- Cloud merge ----
struct RuleMergeResult {
    std::vector<FocusRule> merged;       // the new local list
    std::vector<FocusRule> toPush;       // newer here than in the cloud, or missing there
    std::set<std::string> duplicateIds;  // removed as duplicates of another rule
    bool changed = false;                // merged differs from the local list
    bool cloudHasWindowsRules = false;
};
RuleMergeResult mergeRules(const std::set<std::string>& cloudDeletedIds, const std::vector<FocusRule>& local,
                           const std::set<std::string>& pendingDeleteIds,
                           const std::vector<FocusRule>& cloud);
// Ids of the rules that repeat an earlier-kept rule's content (the enabled, then the oldest, stays).
std::set<std::string> duplicateRuleIds(const std::vector<FocusRule>& rules);

// ---- Suspension passes ----
struct SuspensionState {
    std::optional<DateTime> vacationEnd{};
    std::optional<DateTime> emergencyPassEnd{};
    std::optional<DateTime> lastEmergencyPassUse{};

    bool onVacation(const DateTime& now) const { return vacationEnd && now.isBefore(*vacationEnd); }
    bool passActive(const DateTime& now) const { return emergencyPassEnd && now.isBefore(*emergencyPassEnd); }
    bool suspended(const DateTime& now) const { return onVacation(now) || passActive(now); }
    // Seven calendar days after the last use, while that is still ahead.
    std::optional<DateTime> passAvailableAt(const DateTime& now) const;
    bool canRedeem(const DateTime& now) const {
        return !onVacation(now) && !passActive(now) && !passAvailableAt(now);
    }
    // The later end of the running passes in epoch milliseconds; 0 when none runs.
    std::int64_t suspensionEndMs(const DateTime& now) const;
};
constexpr std::int64_t kMaxVacationDays = 90;
constexpr std::int64_t kEmergencyPassSeconds = 900;
constexpr std::int64_t kEmergencyPassCooldownDays = 7;

// "later today", "tomorrow" or "in <d> days": whole days of wall-clock time from now to t.
std::string relativeDays(const DateTime& t, const DateTime& now);

// ---- Window alerts ----
struct LiveRules {
    std::int64_t blockedAppCount = 0;
    std::string label;
};
// The enabled schedule rules with apps that are inside a window at t.
LiveRules rulesLiveAt(const std::vector<FocusRule>& rulesHere, const DateTime& t);
// Starts and ends of the rule windows of the next 4 days, earliest first.
std::vector<RuleWindowAlert> upcomingWindowAlerts(const std::vector<FocusRule>& rulesHere,
                                                  const DateTime& now);

}  // namespace tavix::rules
