#pragma once
// The policy text: key=value lines that tell the guard what to enforce. The desktop program writes
// it (file and socket), the guard reads it and stores it back in the same form.
#include <string_view>

namespace tavix::policy_text {

// Line keys, in the order the writers emit them.
inline constexpr std::string_view kEnabled = "enabled";
inline constexpr std::string_view kBlocked = "blocked";
inline constexpr std::string_view kRule = "rule";
inline constexpr std::string_view kRulesSuspendedUntil = "rules_suspended_until";
inline constexpr std::string_view kSites = "sites";
inline constexpr std::string_view kBlockAdult = "block_adult";

// Written and read only by the guard in its own copy of the policy file: the user the policy
// applies to. The desktop program never writes it, and a pushed text cannot set it.
inline constexpr std::string_view kOwnerUid = "owner_uid";

// Inside a rule line: "days:1,2;start:540;end:1020;allowOnly:0;apps:a.exe,b.exe".
inline constexpr std::string_view kRuleDays = "days";
inline constexpr std::string_view kRuleStart = "start";
inline constexpr std::string_view kRuleEnd = "end";
inline constexpr std::string_view kRuleAllowOnly = "allowOnly";
inline constexpr std::string_view kRuleApps = "apps";

inline constexpr char kKeyValueSeparator = '=';
inline constexpr char kListSeparator = '|';       // blocked names, sites
inline constexpr char kRuleFieldSeparator = ';';  // fields of a rule
inline constexpr char kRuleKeySeparator = ':';    // key and value of a rule field
inline constexpr char kRuleListSeparator = ',';   // days, apps of a rule

// Message prefix of an updater command on the guard's socket ("#update:check").
inline constexpr std::string_view kUpdateCommandPrefix = "#update:";
// A message that only asks whether the guard runs and answers; it changes nothing.
inline constexpr std::string_view kPingMessage = "#ping";

// The guard answers every message with one of these status lines before it closes the connection.
inline constexpr std::string_view kReplyOk = "ok";
inline constexpr std::string_view kReplyRefusedPrefix = "refused: ";

}  // namespace tavix::policy_text
