#pragma once
// The policy the desktop program hands to the guard: the whole policy text, recomposed from the
// last value of every field, written to policy.txt and sent once to the guard's socket.
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/guard_socket.h"

namespace tavix::runner {

// Process-wide, kept between pushes; touched only on the UI thread.
struct GuardPolicyState {
    bool lastEnabled = false;
    std::vector<std::string> lastBlockedApps;  // as received
    std::string rulesText;                     // complete "rule=" lines
    std::int64_t rulesSuspendedUntil = 0;      // Unix ms
    std::string neverAllowedSites;             // joined by "|"
    std::string enforcementSites;              // joined by "|"
    bool blockAdult = false;
    // Programs with a live unblock grant: left out of the blocked list and of the block rules,
    // and allowed by the allow-only rules.
    std::set<std::string> unblockedApps;
    // What the app sent that is not valid and so never reaches the guard, per field.
    std::size_t rulesDroppedNames = 0;
    std::size_t neverAllowedDroppedSites = 0;
    std::size_t enforcementDroppedSites = 0;

    static GuardPolicyState& instance();
    void Reset() { *this = GuardPolicyState{}; }
};

// One schedule rule as the app sends it.
struct PolicyRuleInput {
    std::vector<std::int32_t> days;  // 0 = Sunday .. 6 = Saturday; empty = every day
    std::int32_t start = 0;          // minute of the local day
    std::int32_t end = 0;
    bool allowOnly = false;
    std::vector<std::string> apps;
};

// A site as it enters the policy: lower-cased, scheme, path, query and port dropped, converted
// to its ASCII (IDNA) form. Empty when nothing is left or the result is not a valid host name.
std::string NormalizePolicySite(std::string_view site);
// Sites normalised, invalid and empty ones dropped (invalid ones logged and counted in invalid),
// joined by "|".
std::string JoinPolicySites(const std::vector<std::string>& sites, std::size_t* invalid = nullptr);
// Exe names reduced to their lower-case base name; empty and invalid ones dropped, and those that
// are never blocked (common/app_identity.h), each logged; the invalid ones counted in invalid.
std::vector<std::string> NormalizePolicyApps(const std::vector<std::string>& apps,
                                             std::size_t* invalid = nullptr);
// The "rule=" lines of the rules that keep at least one app, in order, each ending with LF; the
// invalid app names counted in invalid.
std::string BuildRulesText(const std::vector<PolicyRuleInput>& rules, std::size_t* invalid = nullptr);

// The rule lines with the unblocked programs taken out of the block rules (a rule left without a
// program goes) and added to the allow-only rules.
std::string RulesTextWithout(const std::string& rulesText, const std::set<std::string>& unblocked);

// The policy text: enabled, blocked, rule lines, rules_suspended_until, sites, block_adult.
std::string ComposeGuardPolicyText(const GuardPolicyState& state);

// Atomic replacement of policy.txt (temporary file, fsync, rename). Silent on failure (for
// example when the guard's folder is not writable by this user); returns whether it was written.
bool WriteGuardPolicyFile(std::string_view text);

// One connection to the guard's socket: the whole message written, then the guard's status line
// read. A busy guard is waited for at most kGuardSendTimeout to take the message and
// kGuardReplyTimeout to answer. True when the guard took it ("ok", or no answer from a guard too
// old to give one); false when it was not reached or refused it (the refusal is logged).
inline constexpr std::chrono::milliseconds kGuardSendTimeout{250};
inline constexpr std::chrono::milliseconds kGuardReplyTimeout{5000};
bool SendToGuard(std::string_view message);

// The guard's reason for refusing the newest push it answered; empty once it takes one again.
std::string LastGuardPolicyRefusal();
// Called (on the sender thread) with the reason whenever the guard refuses a push; null removes it.
void SetGuardPolicyRefusalListener(std::function<void(const std::string& reason)> listener);

// What became of the newest push the guard answered, for the user.
struct GuardPushStatus {
    enum class Kind {
        Unknown,  // no push answered yet, or the guard was not reached (or is too old to say)
        Kept,     // taken whole
        NotKept,  // applied, but some of it was not kept (message says what)
        Refused,  // nothing applied (message says why)
    };
    Kind kind = Kind::Unknown;
    std::string message;  // one line for the user, for NotKept and Refused
    // What was not kept may be kept when pushed again (a file or the hosts file could not be
    // written); names that are not valid and refusals stay as they are.
    bool mayKeepLater = false;
};
GuardPushStatus LastGuardPushStatus();

// The line for the user about a push the guard answered with answer, counting the names and sites
// of the push that were not valid and so never reached the guard; empty when all was kept.
std::string GuardPushMessage(const platform::GuardAnswer& answer, std::size_t droppedNames,
                             std::size_t droppedSites);

// Records the flag and the list and composes the text; a sender thread then writes the file and
// sends the text, so the caller (the UI thread) never waits for a busy guard. Pushes are handled
// in order; when several wait, only the newest is written and sent.
void PushGuardPolicy(bool on, const std::vector<std::string>& blocked);

// Waits until every push made so far has been written and sent (or dropped for a newer one).
// False when that took longer than the timeout.
bool WaitForGuardPolicyPushes(std::chrono::milliseconds timeout);

}  // namespace tavix::runner
