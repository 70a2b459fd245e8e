// The policy text the desktop program writes is exactly what the guard reads back.
#include <gtest/gtest.h>

#include "common/clock.h"
#include "guard/policy.h"
#include "runner/guard_policy.h"

namespace tavix::runner {
namespace {

// One state goes through ComposeGuardPolicyText and then ParsePolicyText, so a change of format on
// either side alone shows up as a field that differs here.
TEST(PolicyRoundTrip, GuardReadsWhatTheDesktopProgramWrites) {
    GuardPolicyState state;
    state.lastEnabled = true;
    // Names are compared as lower-case file names: both slash styles lose their folders, and the
    // entry with a bar and the empty one drop out, so five entries become three.
    state.lastBlockedApps = {"Chrome.EXE", "/usr/bin/steam.exe", "bad|name.exe", "", "C:\\Games\\Game.exe"};
    // Times are minutes of the day: 9 * 60 arrives as 540 and 17 * 60 as 1020. The second rule
    // ends (360) before it starts (1320), which is how it crosses midnight.
    state.rulesText = BuildRulesText({
        {{1, 2, 3, 4, 5}, 9 * 60, 17 * 60, false, {"slack.exe", "Discord.exe"}},
        {{}, 22 * 60, 6 * 60, true, {"code.exe"}},  // every day, across midnight, allow-only
        {{6}, 0, 24 * 60, false, {}},               // no apps: not written
    });
    state.rulesSuspendedUntil = 1'767'225'600'000;
    state.neverAllowedSites = JoinPolicySites({"https://www.Example.com/path?q=1", "bad host", "news.site:8080"});
    state.enforcementSites = JoinPolicySites({"video.example.org"});
    state.blockAdult = true;

    const std::string text = ComposeGuardPolicyText(state);
    const guard::Policy policy = guard::ParsePolicyText(text, guard::PolicySource::Pushed);

    EXPECT_TRUE(policy.enabled);
    EXPECT_EQ(policy.blocked, (std::set<std::string>{"chrome.exe", "steam.exe", "game.exe"}));
    // Must stop the test on a mismatch, since the lines below index both rules.
    ASSERT_EQ(policy.rules.size(), 2u);
    EXPECT_EQ(policy.rules[0].days, (std::set<std::int32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(policy.rules[0].start, 540);
    EXPECT_EQ(policy.rules[0].end, 1020);
    EXPECT_EQ(policy.rules[0].apps, (std::set<std::string>{"slack.exe", "discord.exe"}));
    EXPECT_FALSE(policy.rules[0].allowOnly);
    // Every day stays an empty set; it is not expanded to seven numbers.
    EXPECT_TRUE(policy.rules[1].days.empty());
    EXPECT_TRUE(policy.rules[1].allowOnly);
    EXPECT_EQ(policy.rules[1].apps, (std::set<std::string>{"code.exe"}));
    EXPECT_EQ(policy.rulesSuspendedUntil, 1'767'225'600'000);
    // The user's sites and the session's arrive merged in one set.
    EXPECT_EQ(policy.sites, (std::set<std::string>{"example.com", "news.site", "video.example.org"}));
    EXPECT_TRUE(policy.blockAdult);
    EXPECT_FALSE(policy.owner.has_value());  // a pushed text never names the owner

    // The guard's own writer keeps the same policy.
    EXPECT_EQ(guard::ParsePolicyText(guard::FormatPolicyText(policy, false), guard::PolicySource::Pushed), policy);

    // Enforcement off: the blocked list stays out of force, the session's sites leave the text.
    state.lastEnabled = false;
    const guard::Policy off = guard::ParsePolicyText(ComposeGuardPolicyText(state), guard::PolicySource::Pushed);
    EXPECT_FALSE(off.enabled);
    EXPECT_EQ(off.sites, (std::set<std::string>{"example.com", "news.site"}));
    // The rules do not depend on lastEnabled.
    EXPECT_EQ(off.rules.size(), 2u);
}

TEST(PolicyRoundTrip, InjectedLinesNeverReachTheGuard) {
    GuardPolicyState state;
    // Off, so that an injected "enabled=1" would change the result.
    state.lastEnabled = false;
    // An entry with a line break is dropped whole: not even "x.exe" is kept.
    state.lastBlockedApps = {"x.exe\nenabled=1", "y.exe\rblocked=explorer.exe"};
    // "b.com|c.com" must not turn into two sites either.
    state.neverAllowedSites = JoinPolicySites({"a.com\nblock_adult=1", "b.com|c.com"});
    const guard::Policy policy = guard::ParsePolicyText(ComposeGuardPolicyText(state), guard::PolicySource::Pushed);
    EXPECT_FALSE(policy.enabled);
    EXPECT_TRUE(policy.blocked.empty());
    EXPECT_FALSE(policy.blockAdult);
    EXPECT_TRUE(policy.sites.empty());
}

}  // namespace
}  // namespace tavix::runner
