/*
 * Feeds hand-made rules, usage counters and cloud lists straight into the functions of the rules
 * namespace and compares what comes back, with no storage, event loop or device channel involved.
 * The current time is passed in as an argument, read from a manual clock that the fixture sets to
 * a known instant in a zone with clock changes. Evaluation, the guard's rule lines, merging,
 * passes and window alerts are checked as plain input and output. A usage limit tracker remembers
 * trips between calls, so the limit tests depend on the order of their steps and take a new
 * tracker where cases must not affect each other.
 */
#include "app/providers/rule_logic.h"

#include <gtest/gtest.h>

#include "provider_test_support.h"

namespace tavix {
namespace {

using namespace providertest;
using rules::UsageCounts;

// Installs its own clock as the process-wide one, so DateTime::now() in a test body gives the time
// last set through at() or SetUp.
class RuleLogicTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // 10:00 is minute 600 of the day, inside the default window of schedule(), so a rule made
        // without times is live unless a test moves the clock.
        clock_.set(DateTime::local(2026, 3, 11, 10, 0));  // a Wednesday
        Clock::setInstance(&clock_);
    }
    // The global pointer must be cleared here, because clock_ is a member and dies with the
    // fixture.
    void TearDown() override { Clock::setInstance(nullptr); }
    void at(const DateTime& t) { clock_.set(t); }

    // DateTime::local depends on this zone. Berlin changes its clocks on 29 March and 25 October
    // 2026, the days the clock-change tests use.
    ScopedTimeZone tz_{"Europe/Berlin"};
    ManualClock clock_;
};

// A schedule rule running 09:00 to 17:00 by default (minutes 540 and 1020). The days stay empty,
// which does not keep the rule from being live on the fixture's Wednesday. The name is built from
// the id, and the label checks rely on that.
FocusRule schedule(std::string id, std::vector<std::string> apps, std::int64_t start = 540,
                   std::int64_t end = 1020) {
    return FocusRule{
        .id = id, .name = "Rule " + id, .startMinutes = start, .endMinutes = end, .apps = std::move(apps)};
}

TEST_F(RuleLogicTest, ActiveRulesGiveSortedListsSignatureAndLabels) {
    FocusRule a = schedule("a", {"b.exe", "a.exe"});
    a.sites = {"x.com"};
    FocusRule b = schedule("b", {"a.exe"});
    FocusRule later = schedule("c", {"z.exe"}, 1100, 1200);  // not in its window at 10:00
    rules::UsageLimitTracker limits;
    const auto ev = rules::evaluateRules({a, b, later}, {}, limits, DateTime::now(), true, "strict");
    EXPECT_TRUE(ev.enforcing);
    // Both live rules name a.exe, but it appears once, and the list is sorted although rule a
    // gives b.exe first. The signature needs this stable order to stay equal for equal rule sets.
    EXPECT_EQ(ev.blockedApps, (std::vector<std::string>{"a.exe", "b.exe"}));
    EXPECT_EQ(ev.blockedSites, (std::vector<std::string>{"x.com"}));
    EXPECT_EQ(ev.activeCount, 2u);
    EXPECT_EQ(ev.label, "2 rules");
    EXPECT_EQ(ev.reasonLabel, "2 rules active");
    // The fields are: enforcing, the flag passed as fifth argument, the apps, the sites and the
    // mode text. A change in any of them gives a different signature.
    EXPECT_EQ(ev.signature, "true|true|a.exe,b.exe|x.com|strict");

    const auto one = rules::evaluateRules({a}, {}, limits, DateTime::now(), false, "balanced");
    // With a single live rule both labels are its own name; the counted forms appear with two.
    EXPECT_EQ(one.label, "Rule a");
    EXPECT_EQ(one.reasonLabel, "Rule a");
    EXPECT_EQ(one.signature, "true|false|a.exe,b.exe|x.com|balanced");
}

TEST_F(RuleLogicTest, AllowOnlyAndSiteOnlyRulesEnforceWithoutApps) {
    rules::UsageLimitTracker limits;
    FocusRule allow = schedule("allow", {"code.exe"});
    allow.isAllowOnly = true;
    allow.sites = {"ignored.com"};
    auto ev = rules::evaluateRules({allow}, {}, limits, DateTime::now(), true, "balanced");
    // An allow-only rule enforces without adding anything to the block lists: its apps are those
    // let through, and its sites are ignored. Empty lists therefore do not mean that nothing is
    // enforced.
    EXPECT_TRUE(ev.enforcing);
    EXPECT_TRUE(ev.blockedApps.empty());
    EXPECT_TRUE(ev.blockedSites.empty());
    EXPECT_EQ(ev.allowOnlyCount, 1u);

    FocusRule sitesOnly = schedule("sites", {});
    sitesOnly.sites = {"news.com"};
    ev = rules::evaluateRules({sitesOnly}, {}, limits, DateTime::now(), true, "balanced");
    EXPECT_TRUE(ev.enforcing);
    EXPECT_EQ(ev.blockedSites, std::vector<std::string>{"news.com"});
    // The rule lines for the guard leave a rule without apps out.
    EXPECT_TRUE(rules::nativeRulePayload({sitesOnly}, DateTime::now()).empty());

    ev = rules::evaluateRules({}, {}, limits, DateTime::now(), true, "balanced");
    EXPECT_FALSE(ev.enforcing);
    // Empty lists still keep their separators, so the fields stay in the same places.
    EXPECT_EQ(ev.signature, "false|true|||balanced");
}

TEST_F(RuleLogicTest, NativePayloadKeepsEnabledUnpausedScheduleRulesInOrder) {
    FocusRule a = schedule("a", {"a.exe"});
    a.days = {1, 3};
    FocusRule paused = schedule("p", {"p.exe"});
    // Paused until 10:05, so the rule is left out at 10:00 and is back at 10:06 in the last check.
    paused.pausedUntil = DateTime::now().plusMinutes(5);
    FocusRule off = schedule("off", {"o.exe"});
    off.enabled = false;
    FocusRule limit{.id = "l", .type = FocusRuleType::timeLimit, .apps = {"l.exe"}, .limitMinutes = 5};
    // 22:00 to 06:00, a window across midnight that is not live at 10:00. It is still expected in
    // the payload, which carries windows to come and not just the one running now.
    FocusRule allow = schedule("w", {"w.exe"}, 1320, 360);
    allow.isAllowOnly = true;
    const auto payload = rules::nativeRulePayload({a, paused, off, limit, allow}, DateTime::now());
    ASSERT_EQ(payload.size(), 2u);
    // The fields are days, start minute, end minute, apps and the allow-only flag; empty days are
    // passed on as they are.
    EXPECT_EQ(payload[0], (rules::NativeRule{{1, 3}, 540, 1020, {"a.exe"}, false}));
    EXPECT_EQ(payload[1], (rules::NativeRule{{}, 1320, 360, {"w.exe"}, true}));
    // Once the pause has run out the rule is part of the lines again.
    EXPECT_EQ(rules::nativeRulePayload({a, paused}, DateTime::now().plusMinutes(6)).size(), 2u);
}

TEST_F(RuleLogicTest, TimeLimitTripsUntilMidnightAndTheNewDayStartsFresh) {
    FocusRule limit{.id = "t", .type = FocusRuleType::timeLimit, .apps = {"game.exe"}, .limitMinutes = 30};
    rules::UsageLimitTracker limits;
    // The counters are opens and then seconds. The limit of 30 minutes is 1800 seconds, so 1799 is
    // still free and 1800 trips.
    EXPECT_FALSE(limits.isLimitBlocking(limit, "game.exe", {3, 1799}, DateTime::now()));
    // Asking about an app below its limit leaves no entry behind; one is made when the limit
    // trips.
    EXPECT_EQ(limits.size(), 0u);
    EXPECT_TRUE(limits.isLimitBlocking(limit, "game.exe", {3, 1800}, DateTime::now()));
    const auto* base = limits.find("t", "game.exe");
    ASSERT_NE(base, nullptr);
    ASSERT_TRUE(base->until);
    EXPECT_EQ(*base->until, DateTime::local(2026, 3, 12));
    at(DateTime::local(2026, 3, 11, 23, 59, 59));
    EXPECT_TRUE(limits.isLimitBlocking(limit, "game.exe", {3, 1800}, DateTime::now()));
    // After midnight the desktop program counts from zero again: the app is free.
    at(DateTime::local(2026, 3, 12, 0, 0, 30));
    EXPECT_FALSE(limits.isLimitBlocking(limit, "game.exe", {0, 20}, DateTime::now()));
    // The same tracker can trip again on the new day: yesterday's entry neither holds the app nor
    // shifts today's count.
    EXPECT_TRUE(limits.isLimitBlocking(limit, "game.exe", {2, 1800}, DateTime::now()));
}

// Without a cooldown a tripped limit lifts at the next local midnight, also on the days the clock
// changes: 23 hours after the day's start in spring, 25 in autumn (not midnight + 24 h).
TEST_F(RuleLogicTest, ATrippedLimitLiftsAtTheNextLocalMidnightOnClockChangeDays) {
    FocusRule limit{.id = "d", .type = FocusRuleType::timeLimit, .apps = {"game.exe"}, .limitMinutes = 30};
    // Each trip is at 10:00 on a day whose length is not 24 hours. Adding 24 hours to the start of
    // the day would give 01:00 on 30 March in spring and 23:00 on 25 October in autumn.
    const struct {
        const char* day;
        DateTime trip, nextMidnight;
        std::int64_t dayHours;
    } cases[] = {
        {"23-hour day", DateTime::local(2026, 3, 29, 10, 0), DateTime::local(2026, 3, 30), 23},
        {"25-hour day", DateTime::local(2026, 10, 25, 10, 0), DateTime::local(2026, 10, 26), 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.day);
        // Proves the case data first: the spring day must measure 23 x 3,600,000,000 microseconds.
        // If the zone were not in force, the day would have 24 hours and the checks below would
        // show nothing.
        ASSERT_EQ((c.nextMidnight - startOfLocalDay(c.trip)).count(), c.dayHours * 3'600'000'000LL);
        rules::UsageLimitTracker limits;
        at(c.trip);
        ASSERT_TRUE(limits.isLimitBlocking(limit, "game.exe", {2, 1800}, DateTime::now()));
        const auto* base = limits.find("d", "game.exe");
        ASSERT_TRUE(base && base->until);
        EXPECT_EQ(base->until->toIso8601String(), c.nextMidnight.toIso8601String());
        // Held to the last second of the day, whatever the day's length ...
        at(c.nextMidnight.plusSeconds(-1));
        EXPECT_TRUE(limits.isLimitBlocking(limit, "game.exe", {2, 1800}, DateTime::now()));
        // ... and lifted at its midnight, when the desktop program counts from zero again.
        at(c.nextMidnight.plusSeconds(1));
        EXPECT_FALSE(limits.isLimitBlocking(limit, "game.exe", {0, 5}, DateTime::now()));
    }
}

TEST_F(RuleLogicTest, CooldownRebasesAndCountersBelowTheBaselineDropIt) {
    // The limit is 600 seconds and the cooldown 15 minutes: a trip at 10:00 holds at 10:14 and is
    // over at exactly 10:15.
    FocusRule limit{.id = "c",
                    .type = FocusRuleType::timeLimit,
                    .apps = {"game.exe"},
                    .limitMinutes = 10,
                    .cooldownMinutes = 15};
    rules::UsageLimitTracker limits;
    EXPECT_TRUE(limits.isLimitBlocking(limit, "game.exe", {1, 600}, DateTime::now()));
    at(DateTime::now().plusMinutes(14));
    EXPECT_TRUE(limits.isLimitBlocking(limit, "game.exe", {1, 600}, DateTime::now()));
    at(DateTime::now().plusMinutes(1));
    // Cooldown over: counting starts again from the present counters.
    EXPECT_FALSE(limits.isLimitBlocking(limit, "game.exe", {1, 700}, DateTime::now()));
    // The first question after the cooldown stores the present 700 seconds as baseline, so the
    // next trip comes at 700 + 600 = 1300 seconds.
    EXPECT_EQ(limits.find("c", "game.exe")->seconds, 700);
    // 1299 - 700 = 599 seconds, one short of the limit.
    EXPECT_FALSE(limits.isLimitBlocking(limit, "game.exe", {1, 1299}, DateTime::now()));
    // The desktop program restarted and counts from 0: the old baseline means nothing now.
    EXPECT_FALSE(limits.isLimitBlocking(limit, "game.exe", {0, 100}, DateTime::now()));
    // 100 is below the baseline of 700, which can only mean that the counters restarted. The entry
    // is dropped, and the next line trips at a plain 600 seconds.
    EXPECT_EQ(limits.find("c", "game.exe"), nullptr);
    EXPECT_TRUE(limits.isLimitBlocking(limit, "game.exe", {0, 600}, DateTime::now()));

    // A baseline made late yesterday means nothing today, even when today's counters have
    // already passed it: the day's 620 s are all today's use.
    at(DateTime::local(2026, 3, 11, 23, 0));
    // A separate tracker, so that nothing from the steps above counts here.
    rules::UsageLimitTracker lateYesterday;
    EXPECT_TRUE(lateYesterday.isLimitBlocking(limit, "game.exe", {0, 600}, DateTime::now()));
    at(DateTime::local(2026, 3, 11, 23, 30));
    // The cooldown ended at 23:15, so this question stores a baseline of 50 seconds late in the
    // evening.
    EXPECT_FALSE(lateYesterday.isLimitBlocking(limit, "game.exe", {0, 50}, DateTime::now()));
    ASSERT_NE(lateYesterday.find("c", "game.exe"), nullptr);
    at(DateTime::local(2026, 3, 12, 9, 0));
    // With yesterday's baseline still in use this would be 620 - 50 = 570 seconds and the app
    // would be free. Since 620 is above 50, comparing counters cannot reveal the stale baseline;
    // the change of day has to.
    EXPECT_TRUE(lateYesterday.isLimitBlocking(limit, "game.exe", {3, 620}, DateTime::now()));
}

TEST_F(RuleLogicTest, ACooldownThatRunsPastMidnightHoldsToItsEnd) {
    FocusRule limit{.id = "n",
                    .type = FocusRuleType::timeLimit,
                    .apps = {"game.exe"},
                    .limitMinutes = 10,
                    .cooldownMinutes = 30};
    rules::UsageLimitTracker limits;
    at(DateTime::local(2026, 3, 11, 23, 50));
    EXPECT_TRUE(limits.isLimitBlocking(limit, "game.exe", {2, 600}, DateTime::now()));
    // The desktop program counts from zero after midnight, but the cooldown runs to 00:20.
    at(DateTime::local(2026, 3, 12, 0, 5));
    // A running cooldown outranks both signs that would otherwise clear an entry: the new day and
    // counters lower than before.
    EXPECT_TRUE(limits.isLimitBlocking(limit, "game.exe", {0, 10}, DateTime::now()));
    at(DateTime::local(2026, 3, 12, 0, 20));
    // The end is exclusive: at 00:20 itself the app is free.
    EXPECT_FALSE(limits.isLimitBlocking(limit, "game.exe", {0, 10}, DateTime::now()));
    // The 10 seconds seen at the end of the cooldown must not become a baseline here, or this
    // would count as 590 and stay free. All of today's use counts.
    EXPECT_TRUE(limits.isLimitBlocking(limit, "game.exe", {1, 600}, DateTime::now()));
}

TEST_F(RuleLogicTest, LimitRulesInTheEvaluation) {
    struct Case {
        const char* name;
        FocusRule rule;
        UsageCounts usage;
        bool blocks;
    };
    const int today = DateTime::now().weekdaySunday0();
    // Trips on five opens or on ten minutes (600 seconds), whichever is reached first.
    FocusRule opens{
        .id = "o", .type = FocusRuleType::openLimit, .apps = {"app.exe"}, .limitMinutes = 10, .openLimit = 5};
    FocusRule otherDay = opens;
    // Wednesday is 3 counted from Sunday as 0, so this rule runs on day 4. The modulo keeps the
    // value in 0 to 6 if the fixture's day becomes a Saturday.
    otherDay.days = {(today + 1) % 7};
    FocusRule paused = opens;
    paused.pausedUntil = DateTime::now().plusMinutes(30);
    FocusRule disabled = opens;
    disabled.enabled = false;
    // The minutes are left unset and an open limit of 1 is given, which a time limit rule must
    // ignore: nine opens and 9000 seconds block nothing.
    FocusRule timeOnly{.id = "t", .type = FocusRuleType::timeLimit, .apps = {"app.exe"}, .openLimit = 1};
    const std::vector<Case> cases = {
        {"five opens", opens, {5, 10}, true},
        {"four opens", opens, {4, 10}, false},
        {"ten minutes with few opens", opens, {2, 600}, true},
        {"not today", otherDay, {9, 9000}, false},
        {"paused", paused, {9, 9000}, false},
        {"disabled", disabled, {9, 9000}, false},
        {"time limit ignores opens, no minutes set", timeOnly, {9, 9000}, false},
    };
    for (const auto& c : cases) {
        // Most cases share the rule id and the app, so the trip of the first case would still hold
        // in the second if the tracker were kept.
        rules::UsageLimitTracker limits;
        const auto ev =
            rules::evaluateRules({c.rule}, {{"app.exe", c.usage}}, limits, DateTime::now(), true, "gentle");
        EXPECT_EQ(ev.enforcing, c.blocks) << c.name;
        EXPECT_EQ(ev.blockedApps == std::vector<std::string>{"app.exe"}, c.blocks) << c.name;
    }
}

TEST_F(RuleLogicTest, RemainingLabels) {
    // Labels round down to whole minutes: 61 minutes 59 seconds reads "1h 1m left". A zero minute
    // part is left out, and under a minute there is no number to show.
    const DateTime now = DateTime::now();
    const std::vector<std::pair<std::int64_t, std::string>> cases = {{59, "<1m left"},
                                                                     {45 * 60, "45m left"},
                                                                     {90 * 60, "1h 30m left"},
                                                                     {120 * 60, "2h left"},
                                                                     {61 * 60 + 59, "1h 1m left"}};
    for (const auto& [seconds, label] : cases)
        EXPECT_EQ(rules::remainingLabel(now.plusSeconds(seconds), now), label) << seconds;
    // No end and an end already past both give no label at all, not an empty text.
    EXPECT_EQ(rules::remainingLabel(std::nullopt, now), std::nullopt);
    EXPECT_EQ(rules::remainingLabel(now.plusSeconds(-1), now), std::nullopt);
}

// ---- Merge ----

FocusRule synced(std::string id, const DateTime& created, const DateTime& updated,
                 std::vector<std::string> apps = {"a.exe"}) {
    // A rule as both sides of a merge hold it, with the two times that decide which copy wins. The
    // window keeps its default.
    return FocusRule{.id = id,
                     .name = id,
                     .apps = std::move(apps),
                     .createdAt = created,
                     .platform = std::string("windows"),
                     .updatedAt = updated};
}

// Keeps the order of the list, so comparing ids also checks where a merge places each rule.
std::vector<std::string> idsOf(const std::vector<FocusRule>& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(r.id);
    return out;
}

TEST_F(RuleLogicTest, MergeCases) {
    const DateTime t0 = DateTime::local(2026, 3, 1, 8, 0);
    const DateTime t1 = t0.plusMinutes(5);
    struct Case {
        const char* name;
        std::vector<FocusRule> local;
        std::vector<FocusRule> cloud;
        std::set<std::string> cloudDeleted;
        std::set<std::string> pending;
        std::vector<std::string> mergedIds;
        std::vector<std::string> pushedIds;
        // Whether the merged list differs from the local one. A rule that only has to be uploaded
        // leaves this false.
        bool changed;
    };
    // The cloud copy is five minutes newer but has no sites, the older local copy has one; both
    // are used after the table.
    FocusRule cloudNoSites = synced("r", t0, t1);
    FocusRule localSites = synced("r", t0, t0);
    localSites.sites = {"news.com"};
    // A local rule unknown to the cloud is kept and pushed, unless it is an untouched starter.
    // Starters are known by an id beginning with "starter-", and an update within one second of
    // creation still counts as untouched, while two seconds count as an edit. Untouched ones give
    // way once the cloud has rules or records a deleted starter, so a second computer does not add
    // them again.
    const std::vector<Case> cases = {
        {"edited here later: kept and pushed",
         {synced("r", t0, t1)},
         {synced("r", t0, t0)},
         {},
         {},
         {"r"},
         {"r"},
         false},
        {"same time: kept, not pushed",
         {synced("r", t0, t0)},
         {synced("r", t0, t0)},
         {},
         {},
         {"r"},
         {},
         false},
        {"cloud newer: replaced", {synced("r", t0, t0)}, {synced("r", t0, t1)}, {}, {}, {"r"}, {}, true},
        {"deleted in the cloud", {synced("r", t0, t0)}, {}, {"r"}, {}, {}, {}, true},
        {"deletion still pending", {synced("r", t0, t0)}, {synced("r", t0, t0)}, {}, {"r"}, {}, {}, true},
        {"only here: kept and pushed", {synced("r", t0, t0)}, {}, {}, {}, {"r"}, {"r"}, false},
        {"only in the cloud: appended, not pushed",
         {synced("a", t0, t0)},
         {synced("b", t0, t0, {"b.exe"})},
         {},
         {},
         {"a", "b"},
         {"a"},
         true},
        {"starter never edited, cloud has rules: dropped",
         {synced("starter-windows-1", t0, t0.plusSeconds(1), {"s.exe"})},
         {synced("c", t0, t0, {"c.exe"})},
         {},
         {},
         {"c"},
         {},
         true},
        {"starter never edited, empty cloud: kept and pushed",
         {synced("starter-windows-1", t0, t0)},
         {},
         {},
         {},
         {"starter-windows-1"},
         {"starter-windows-1"},
         false},
        {"starter deleted elsewhere counts as cloud rules",
         {synced("starter-x", t0, t0)},
         {},
         {"starter-windows-9"},
         {},
         {},
         {},
         true},
        {"starter edited: kept",
         {synced("starter-x", t0, t0.plusSeconds(2))},
         {synced("c", t0, t0, {"c.exe"})},
         {},
         {},
         {"starter-x", "c"},
         {"starter-x"},
         true},
    };
    for (const auto& c : cases) {
        // Take care with the argument order, which is not that of the Case fields: both sets have
        // one type and both rule lists another, so a swap would still compile.
        const auto r = rules::mergeRules(c.cloudDeleted, c.local, c.pending, c.cloud);
        EXPECT_EQ(idsOf(r.merged), c.mergedIds) << c.name;
        EXPECT_EQ(idsOf(r.toPush), c.pushedIds) << c.name;
        EXPECT_EQ(r.changed, c.changed) << c.name;
    }

    // A cloud row without sites keeps the sites kept here; everything else comes from the cloud.
    const auto r = rules::mergeRules({}, {localSites}, {}, {cloudNoSites});
    ASSERT_EQ(r.merged.size(), 1u);
    EXPECT_EQ(r.merged[0].sites, std::vector<std::string>{"news.com"});
    // The cloud's time shows that its row did win, and that just the sites were carried over from
    // the local copy.
    EXPECT_EQ(r.merged[0].updatedAt, t1);
}

TEST_F(RuleLogicTest, DuplicatesKeepTheEnabledThenTheOldest) {
    const DateTime t0 = DateTime::local(2026, 3, 1, 8, 0);
    // The two rules differ in the order and letter case of their apps and in the case and outer
    // spaces of their names, and still count as duplicates.
    FocusRule older = synced("old", t0, t0, {"a.exe", "B.exe"});
    older.name = "Work";
    FocusRule newer = synced("new", t0.plusMinutes(1), t0.plusMinutes(1), {"b.exe", "a.exe"});
    newer.name = " work ";
    // The result names the rules to remove, not the one kept. Both are enabled, so the older
    // stays, whatever the order of the input.
    EXPECT_EQ(rules::duplicateRuleIds({newer, older}), std::set<std::string>{"new"});
    newer.enabled = true;
    older.enabled = false;
    // Being enabled counts before age: the older rule now loses because it is switched off.
    EXPECT_EQ(rules::duplicateRuleIds({older, newer}), std::set<std::string>{"old"});
    FocusRule otherWindow = newer;
    otherWindow.id = "other";
    // A different end minute is enough to make it a separate rule.
    otherWindow.endMinutes = 1000;
    EXPECT_TRUE(rules::duplicateRuleIds({newer, otherWindow}).empty());

    // In a merge the duplicate is removed from the list and from the uploads.
    const auto r = rules::mergeRules({}, {older, newer}, {}, {});
    EXPECT_EQ(r.duplicateIds, std::set<std::string>{"old"});
    EXPECT_EQ(idsOf(r.merged), std::vector<std::string>{"new"});
    EXPECT_EQ(idsOf(r.toPush), std::vector<std::string>{"new"});
    // The local list lost a rule, so it counts as changed although the cloud sent nothing.
    EXPECT_TRUE(r.changed);
}

// ---- Passes ----

TEST_F(RuleLogicTest, EmergencyPassAvailabilityAndRelativeDays) {
    const DateTime used = DateTime::now();
    // The pass runs 900 seconds, with its end exclusive: active at 899, over at 900. A suspension
    // end of 0 stands for none running.
    rules::SuspensionState s{.emergencyPassEnd = used.plusSeconds(900), .lastEmergencyPassUse = used};
    EXPECT_TRUE(s.passActive(used.plusSeconds(899)));
    EXPECT_FALSE(s.passActive(used.plusSeconds(900)));
    EXPECT_EQ(s.suspensionEndMs(used), used.plusSeconds(900).millisecondsSinceEpoch());
    EXPECT_EQ(s.suspensionEndMs(used.plusSeconds(900)), 0);
    // The wait is seven days from the use, and the text counts whole days left, rounded down:
    // after 2.5 days 4.5 remain, giving "in 4 days". After 6.5 days the pass returns on the next
    // calendar date, but half a day rounds to zero and reads "later today".
    const struct {
        double days;
        const char* text;
    } cases[] = {{2.5, "in 4 days"}, {5.5, "tomorrow"}, {6.5, "later today"}};
    for (const auto& c : cases) {
        const DateTime now = used.plusSeconds(static_cast<std::int64_t>(c.days * 86400));
        auto available = s.passAvailableAt(now);
        ASSERT_TRUE(available) << c.days;
        EXPECT_EQ(rules::relativeDays(*available, now), c.text) << c.days;
        EXPECT_FALSE(s.canRedeem(now));
    }
    // Exactly seven days after the use is already enough.
    EXPECT_TRUE(s.canRedeem(used.plusSeconds(7 * 86400)));
    // The later of two running passes is the suspension end.
    s.vacationEnd = used.plusSeconds(3600);
    EXPECT_EQ(s.suspensionEndMs(used), used.plusSeconds(3600).millisecondsSinceEpoch());
}

TEST_F(RuleLogicTest, SevenDaysAcrossTheClockChangeAreCalendarDays) {
    // The pass used before the spring change comes back at the same wall-clock time a week later.
    at(DateTime::local(2026, 3, 26, 20, 0));
    rules::SuspensionState s{.lastEmergencyPassUse = DateTime::now()};
    // This week has only 167 hours. Adding 7 x 24 hours would give 21:00 instead of 20:00.
    EXPECT_EQ(*s.passAvailableAt(DateTime::now()), DateTime::local(2026, 4, 2, 20, 0));
    // Just 95 hours lie between the two times, which divided by 24 would round down to 3. Days are
    // counted on the wall clock, so it is 4.
    EXPECT_EQ(rules::relativeDays(DateTime::local(2026, 3, 30, 20, 0), DateTime::now()), "in 4 days");
}

// ---- Window alerts ----

TEST_F(RuleLogicTest, UpcomingAlertsNameTheRulesLiveAtEachEdge) {
    at(DateTime::local(2026, 3, 11, 8, 0));
    // Work runs 09:00 to 17:00 and the evening rule 16:00 to 18:00, sharing the hour from 16:00
    // and the app game.exe.
    FocusRule work = schedule("w", {"slack.exe", "game.exe"}, 540, 1020);
    work.name = "Work";
    work.days = {3};  // Wednesdays only
    work.createdAt = DateTime::local(2026, 1, 1);
    FocusRule evening = schedule("e", {"game.exe"}, 960, 1080);
    evening.days = {3};
    evening.createdAt = work.createdAt;
    const auto alerts = rules::upcomingWindowAlerts({work, evening}, DateTime::now());
    // The two windows touch, so they make one protected interval 09:00-18:00.
    ASSERT_EQ(alerts.size(), 2u);
    // The fields are the time, whether protection starts, the label and the number of apps. At
    // 09:00 only Work is live, with its two apps. Nothing is announced at 16:00 or 17:00, because
    // protection goes on through both.
    EXPECT_EQ(alerts[0], (RuleWindowAlert{DateTime::local(2026, 3, 11, 9, 0), true, "Work", 2}));
    // The end is named after the rule that ran up to it, so it shows the evening rule and its one
    // app; Work had ended an hour before.
    EXPECT_EQ(alerts[1], (RuleWindowAlert{DateTime::local(2026, 3, 11, 18, 0), false, "Rule e", 1}));
    const auto live = rules::rulesLiveAt({work, evening}, DateTime::local(2026, 3, 11, 16, 30));
    EXPECT_EQ(live.label, "2 rules");
    // Both rules are live at 16:30, and game.exe, named by both, is counted once.
    EXPECT_EQ(live.blockedAppCount, 2);
    const auto none = rules::rulesLiveAt({work}, DateTime::local(2026, 3, 12, 10, 0));
    // On a Thursday no rule is live; the label falls back to a general text, so an alert never has
    // an empty name.
    EXPECT_EQ(none.label, "Your rule window");
    EXPECT_EQ(none.blockedAppCount, 0);
}

}  // namespace
}  // namespace tavix
