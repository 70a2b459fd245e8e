#pragma once
// The guard's policy: what the desktop program asked it to enforce, how the policy text is read
// and written, and the block decision.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"

namespace tavix::guard {

struct PolicyRule {
    std::set<std::int32_t> days;  // 0 = Sunday .. 6 = Saturday; empty = every day
    std::int32_t start = 0;       // minute of the local day
    std::int32_t end = 0;
    std::set<std::string> apps;  // exe identities; never empty in a stored rule
    bool allowOnly = false;      // true: blocks everything it does not list

    bool operator==(const PolicyRule&) const = default;
};

struct Policy {
    bool enabled = false;           // the blocked list is in force
    std::set<std::string> blocked;  // exe identities blocked at all times while enabled
    std::vector<PolicyRule> rules;
    std::set<std::string> sites;  // host names for the hosts section
    bool blockAdult = false;
    std::int64_t rulesSuspendedUntil = 0;  // Unix ms; rules are ignored before it
    // The user who pushed the policy: the only user whose processes it applies to.
    std::optional<uid_t> owner;

    bool operator==(const Policy&) const = default;
};

// Where a text comes from: only the guard's own file may name the owner.
enum class PolicySource { Pushed, File };

// What a text held that did not become part of its policy.
struct DroppedCounts {
    std::size_t names = 0;  // exe names that are not valid identities
    std::size_t sites = 0;  // sites that are not valid host names

    bool operator==(const DroppedCounts&) const = default;
};

// Reads a policy text. Every call starts from the defaults, so a text replaces the whole policy.
// Exe names and sites that are not valid are dropped (counted in dropped when given, and in one
// log line per text); rules without apps are dropped.
Policy ParsePolicyText(std::string_view text, PolicySource source, DroppedCounts* dropped = nullptr);
// One rule from the value of a "rule=" line (its apps may be empty: the caller drops such rules).
PolicyRule ParsePolicyRule(std::string_view value);
// The guard's writer: the same line format the desktop program writes, plus the owner line when
// withOwner and an owner is known.
std::string FormatPolicyText(const Policy& policy, bool withOwner);

// A site as the hosts section takes it: lower-cased, scheme, path, query and port cut off, one
// leading "www." removed; empty when the result is not a valid host name.
std::string NormalizeSite(std::string_view site);
// An exe name as the policy takes it: the last path component, lower-cased.
std::string NormalizeExeName(std::string_view name);

// True when the blocked list is in force and not empty, or any rule exists.
bool IsPolicyActive(const Policy& policy);

// The block decision for an exe identity at the given instant and local time. allowOnly (when
// given) is set to true only when allow-only rules alone asked for the block.
bool ShouldBlockAt(const Policy& policy, std::string_view name, std::int64_t nowMillis,
                   const LocalTime& local, bool* allowOnly = nullptr);

// The built-in adult-content domains that block_adult adds to the hosts section.
const std::set<std::string>& AdultSiteList();
// The policy's sites plus the adult list when block_adult is set.
std::set<std::string> EffectiveSites(const Policy& policy);

// The sites a policy never blocks: the hosts the system needs for its own updates, that is the
// configured update server's and the distribution's mirrors as apt's sources name them
// (NormalizeSite forms). aptDir is read at every call.
std::set<std::string> ProtectedUpdateSites(const std::filesystem::path& aptDir = "/etc/apt");

// Whether a policy pushed by this user may act on processes at all: system accounts (below the
// system's UID_MIN, 1000 by default) and nobody are never touched.
bool IsEnforceableUser(uid_t uid);
// Who may replace the policy at all: root and human accounts.
bool MayPushPolicy(uid_t uid);

}  // namespace tavix::guard
