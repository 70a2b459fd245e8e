/*
 * These tests drive a FocusRulesProvider against a ProviderEnv that stands in for the device
 * channel, storage, cloud sync, timers and clock. A typical test stores rules as JSON, starts the
 * provider, moves the fake clock and then compares the recorded "syncRules" and "syncEnforcement"
 * calls with what the provider and the store report. Rules must be stored before init(), because
 * the first load reads them. Work that the provider starts in the background has to settle before
 * a check, so the fixture's helpers wait for backgroundWork() to reach zero.
 */
#include "app/providers/focus_rules_provider.h"

#include <gtest/gtest.h>

#include "provider_env.h"

namespace tavix {
namespace {

using namespace providertest;
using namespace std::chrono_literals;

// Lies before each test's clock, so a check that updatedAt or createdAt equals DateTime::now() can
// tell a fresh stamp from the stored one.
const DateTime kLongAgo = DateTime::local(2026, 1, 5, 8, 0);

// Start and end are minutes after local midnight: 540 is 09:00 and 1020 is 17:00, while 0 and 0
// cover the whole day. The id is copied, not moved, because the name is built from it as well.
FocusRule windowRule(std::string id, std::vector<std::string> apps, std::int64_t start, std::int64_t end) {
    return FocusRule{.id = id,
                     .name = "Rule " + id,
                     .startMinutes = start,
                     .endMinutes = end,
                     .apps = std::move(apps),
                     .createdAt = kLongAgo,
                     .platform = std::string("windows"),
                     .updatedAt = kLongAgo};
}

// Builds the array shape that the provider loads from storage; an empty vector gives an empty
// list, not a missing value.
std::string rulesJson(const std::vector<FocusRule>& rules) {
    json::Json list = json::Json::array();
    for (const auto& r : rules) list.push_back(r.toJson());
    return json::dump(list);
}

// Keeps the order of the rules, so comparing ids also checks where a merged or added rule lands in
// the list.
std::vector<std::string> idsOf(const std::vector<FocusRule>& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(r.id);
    return out;
}

class FocusRulesProviderTest : public ::testing::Test {
  protected:
    // Starts each test at 10:00 on 11 March 2026. A test that needs another time calls makeEnv()
    // again before it stores anything, since that replaces the environment along with the
    // provider.
    void SetUp() override { makeEnv(DateTime::local(2026, 3, 11, 10, 0)); }
    // Background work is waited out first, then the provider goes before the environment whose
    // storage, channel and timers it works with.
    void TearDown() override {
        settle(idle());
        rules_.reset();
        env_.reset();
    }

    // Both old objects are dropped before the new environment is built, so two environments never
    // exist at once. The provider comes last because it needs the new environment in place.
    void makeEnv(const DateTime& start) {
        rules_.reset();
        env_.reset();
        env_ = std::make_unique<ProviderEnv>(start);
        rules_ = std::make_unique<FocusRulesProvider>();
    }
    // The returned check reads rules_ each time it is called, so it follows a provider that a test
    // has swapped in later. With no provider it reports idle, which lets TearDown run in that
    // state too.
    std::function<bool()> idle() {
        return [this] { return !rules_ || rules_->backgroundWork() == 0; };
    }
    void store(const std::vector<FocusRule>& rules) {
        runSync(env_->storage->setFocusRulesJson(rulesJson(rules)));
    }
    // The provider's init() can finish while a sync it started is still running, so this also
    // waits for the background work. A test that holds the sync back must call rules_->init()
    // directly, or it would wait here for work that cannot end.
    void init() {
        runSync(rules_->init());
        settle(idle());
    }
    // Runs the ticks that fall due on the way and waits for the work they start: 90 s covers three
    // ticks, 30 s apart.
    void advance(std::chrono::microseconds d) { env_->timers.advance(d, idle()); }
    void jump(std::chrono::microseconds d) { env_->timers.jump(d, idle()); }
    // Returns the recorded calls by value and in order, so an index is the position in the
    // sequence and a saved size() marks a point to count from.
    std::vector<FakeDeviceChannel::Call> enforcement() const {
        return env_->channel.callsOf("syncEnforcement");
    }
    std::vector<FakeDeviceChannel::Call> rulePushes() const { return env_->channel.callsOf("syncRules"); }
    // Reads the store, not the provider's memory, so it shows whether an edit was really saved.
    // Unreadable text or a value that is not a list gives an empty result, so check the size
    // before indexing.
    std::vector<FocusRule> storedRules() const {
        std::vector<FocusRule> out;
        const auto parsed = json::parse(env_->storage->focusRulesJson());
        if (!parsed || !parsed->is_array()) return out;
        for (const auto& item : *parsed) out.push_back(FocusRule::fromJson(item));
        return out;
    }

    // Declared before rules_ so that, with members destroyed in reverse order, the environment
    // outlives the provider even without TearDown.
    std::unique_ptr<ProviderEnv> env_;
    std::unique_ptr<FocusRulesProvider> rules_;
};

TEST_F(FocusRulesProviderTest, AWindowOpeningMakesOneCoordinatorUpdateWithSortedLists) {
    // 70 s before the 09:00 opening, so the first two ticks still find the windows closed and the
    // third finds them open.
    makeEnv(DateTime::local(2026, 3, 11, 8, 58, 50));
    FocusRule work = windowRule("w", {"b.exe", "a.exe"}, 540, 1020);
    work.sites = {"x.com"};
    store({work, windowRule("m", {"c.exe"}, 540, 720)});
    init();
    ASSERT_EQ(rulePushes().size(), 1u);
    EXPECT_EQ(intArg(rulePushes()[0].arguments, "suspendedUntilEpochMs"), 0);
    // A copy is needed here: rulePushes() returns a temporary, and arg() hands back a pointer into
    // the arguments it was given.
    const auto firstPush = rulePushes()[0].arguments;
    const auto* lines = arg(firstPush, "rules");
    ASSERT_TRUE(lines && lines->isList());
    EXPECT_EQ(lines->get<engine::EncodableList>().size(), 2u);
    // The first evaluation sends an update even though no window is open, so the guard starts from
    // a known "off" state.
    ASSERT_EQ(enforcement().size(), 1u);
    EXPECT_EQ(boolArg(enforcement()[0].arguments, "enabled"), false);
    EXPECT_FALSE(rules_->isEnforcing());

    advance(90s);  // ticks at 08:59:20, 08:59:50 and 09:00:20
    // Both windows open in the same tick and give one further update, not one for each rule.
    ASSERT_EQ(enforcement().size(), 2u);
    const auto on = enforcement()[1].arguments;
    EXPECT_EQ(boolArg(on, "enabled"), true);
    EXPECT_EQ(boolArg(on, "focusSessionActive"), true);
    // The apps were stored as b, a and then c in a second rule; the update carries them merged and
    // sorted.
    EXPECT_EQ(textListArg(on, "blockedApps"), (std::vector<std::string>{"a.exe", "b.exe", "c.exe"}));
    EXPECT_EQ(textListArg(on, "blockedSites"), std::vector<std::string>{"x.com"});
    EXPECT_EQ(arg(on, "reason")->asString(), "Blocked by your schedule \u2014 2 rules active");
    EXPECT_EQ(rulePushes().size(), 1u);  // the window is the guard's own business
    EXPECT_TRUE(rules_->isEnforcing());
    // It is 09:00:20 and the label follows the window that ends first, at 12:00. That leaves 2 h
    // 59 min 40 s, and the seconds are dropped.
    EXPECT_EQ(rules_->activeRuleRemainingLabel(), "2h 59m left");
    EXPECT_EQ(env_->chimes("sounds/session_end.wav"), 1);

    advance(2min);  // nothing changed: nothing sent
    EXPECT_EQ(enforcement().size(), 2u);
    // At 09:02:20 both windows have run for 2 min 20 s. Overlapping time counts once and the odd
    // seconds are dropped, so the result is 2 and not 4.
    EXPECT_EQ(rules_->todayProtectedMinutes(), 2);

    // A new discipline mode sends the same lists with it.
    runSync(rules_->setDisciplineMode("restrictive"));
    settle(idle());
    ASSERT_EQ(enforcement().size(), 3u);
    // The provider's "restrictive" mode goes to the channel under the name "strict".
    EXPECT_EQ(arg(enforcement()[2].arguments, "disciplineMode")->asString(), "strict");
    EXPECT_EQ(textListArg(enforcement()[2].arguments, "blockedApps"),
              (std::vector<std::string>{"a.exe", "b.exe", "c.exe"}));
}

// At 10:00 the 09:00 to 17:00 window is already open when the provider starts. Blocking is sent,
// but the chime is kept for a change seen between two evaluations, so starting the app in the
// middle of a window stays silent.
TEST_F(FocusRulesProviderTest, TheFirstEvaluationAnnouncesNothing) {
    store({windowRule("w", {"a.exe"}, 540, 1020)});
    init();
    ASSERT_EQ(enforcement().size(), 1u);
    EXPECT_EQ(boolArg(enforcement()[0].arguments, "enabled"), true);
    EXPECT_TRUE(env_->audio.plays.empty());
}

TEST_F(FocusRulesProviderTest, AVacationSuspendsOnceAndSendsItsEnd) {
    store({windowRule("w", {"a.exe"}, 0, 0)});  // the whole day
    init();
    ASSERT_EQ(boolArg(enforcement().back().arguments, "enabled"), true);
    const auto sent = enforcement().size();

    runSync(rules_->startVacation(0));  // at least one day
    settle(idle());
    const DateTime end = DateTime::local(2026, 3, 12, 10, 0);
    EXPECT_TRUE(rules_->isOnVacation());
    EXPECT_EQ(rules_->vacationEnd(), end);
    EXPECT_EQ(env_->storage->vacationUntil(), end.millisecondsSinceEpoch());
    // The first push came from init(); the second repeats the rules with the end of the vacation,
    // so the guard knows when the suspension is over.
    ASSERT_EQ(rulePushes().size(), 2u);
    EXPECT_EQ(intArg(rulePushes()[1].arguments, "suspendedUntilEpochMs"), end.millisecondsSinceEpoch());
    ASSERT_EQ(enforcement().size(), sent + 1);
    EXPECT_EQ(boolArg(enforcement().back().arguments, "enabled"), false);
    // The range runs from midnight to now, and the whole-day rule covers all of it, yet nothing is
    // reported while the vacation lasts.
    EXPECT_TRUE(rules_->protectedWindowsForRange(startOfLocalDay(DateTime::now()), DateTime::now()).empty());

    advance(5min);  // silent while suspended
    EXPECT_EQ(enforcement().size(), sent + 1);
    EXPECT_EQ(rulePushes().size(), 2u);

    jump(24h);  // the first tick after the end pushes the lines without a suspension and enforces again
    // The clock now reads 10:05 on 12 March, five minutes past the end of the vacation.
    EXPECT_FALSE(rules_->isSuspended());
    ASSERT_EQ(rulePushes().size(), 3u);
    EXPECT_EQ(intArg(rulePushes()[2].arguments, "suspendedUntilEpochMs"), 0);
    ASSERT_EQ(enforcement().size(), sent + 2);
    EXPECT_EQ(boolArg(enforcement().back().arguments, "enabled"), true);

    runSync(rules_->startVacation(365));
    // The length is held between 1 and 90 days: 0 became 1 above, and 365 becomes 90 here.
    EXPECT_EQ(rules_->vacationEnd(), addCalendarDays(DateTime::now(), 90));
    runSync(rules_->endVacation());
    settle(idle());
    EXPECT_FALSE(rules_->isOnVacation());
    EXPECT_EQ(env_->storage->vacationUntil(), 0);
    EXPECT_EQ(intArg(rulePushes().back().arguments, "suspendedUntilEpochMs"), 0);
}

// A vacation day is a calendar day, not 24 hours. From 10:00 to 10:00 across the night that loses
// an hour is 23 hours, so adding a fixed 24 hours would end it at 11:00.
TEST_F(FocusRulesProviderTest, AVacationDayAcrossTheClockChangeEndsAtTheSameWallTime) {
    makeEnv(DateTime::local(2026, 3, 28, 10, 0));  // the clocks go forward in the night
    store({windowRule("w", {"a.exe"}, 0, 0)});
    init();
    runSync(rules_->startVacation(1));
    EXPECT_EQ(rules_->vacationEnd(), DateTime::local(2026, 3, 29, 10, 0));
    EXPECT_EQ(*rules_->vacationEnd() - DateTime::now(), std::chrono::hours(23));
}

TEST_F(FocusRulesProviderTest, AnEmergencyPassOnlyOnceInSevenDays) {
    store({windowRule("w", {"a.exe"}, 0, 0)});
    init();
    const DateTime used = DateTime::now();
    EXPECT_TRUE(rules_->canRedeemEmergencyPass());
    // An empty result means the pass was granted; a refusal returns the text for the user.
    EXPECT_EQ(runSync(rules_->redeemEmergencyPass()), std::nullopt);
    settle(idle());
    EXPECT_TRUE(rules_->isEmergencyPassActive());
    // The pass lasts 900 s, so one redeemed at 10:00 ends at 10:15.
    EXPECT_EQ(intArg(rulePushes().back().arguments, "suspendedUntilEpochMs"),
              used.plusSeconds(900).millisecondsSinceEpoch());
    EXPECT_EQ(env_->storage->emergencyPassUsedAt(), used.millisecondsSinceEpoch());
    EXPECT_EQ(env_->storage->emergencyPassUntil(), used.plusSeconds(900).millisecondsSinceEpoch());
    EXPECT_EQ(boolArg(enforcement().back().arguments, "enabled"), false);
    // Both reasons to refuse apply at this point, the running pass and the seven-day wait. The
    // suspension is the one reported.
    EXPECT_EQ(runSync(rules_->redeemEmergencyPass()),
              std::optional<std::string>("Rules are already suspended."));

    advance(16min);  // the pass ran out: lines again, without the suspension
    EXPECT_FALSE(rules_->isSuspended());
    EXPECT_EQ(intArg(rulePushes().back().arguments, "suspendedUntilEpochMs"), 0);
    EXPECT_EQ(boolArg(enforcement().back().arguments, "enabled"), true);
    // At 10:16 the next pass is 6 days, 23 hours and 44 minutes away, and the message counts whole
    // days only.
    EXPECT_EQ(runSync(rules_->redeemEmergencyPass()),
              std::optional<std::string>("Your next emergency pass is available in 6 days."));

    // The pass state survives a restart.
    rules_ = std::make_unique<FocusRulesProvider>();
    init();
    EXPECT_EQ(rules_->lastEmergencyPassUse(), used);
    EXPECT_FALSE(rules_->canRedeemEmergencyPass());
    // Exactly seven calendar days after the last use the pass is available again, so the limit
    // itself counts as reached.
    env_->clock.set(addCalendarDays(used, 7));
    EXPECT_TRUE(rules_->canRedeemEmergencyPass());
    EXPECT_EQ(runSync(rules_->redeemEmergencyPass()), std::nullopt);
}

// The limit of 30 minutes is 1800 s: 1799 s leaves the app free, while 1800.5 s blocks it, which
// also shows that fractional seconds are read. Once tripped, the rule stays tripped for the rest
// of the local day.
TEST_F(FocusRulesProviderTest, ATimeLimitTripsAndReleasesAtMidnight) {
    makeEnv(DateTime::local(2026, 3, 11, 23, 0));
    store({FocusRule{.id = "t",
                     .name = "Games",
                     .type = FocusRuleType::timeLimit,
                     .apps = {"game.exe"},
                     .limitMinutes = 30,
                     .createdAt = kLongAgo,
                     .updatedAt = kLongAgo}});
    env_->channel.usageJson = R"({"game.exe":{"opens":2,"seconds":1799}})";
    init();
    EXPECT_EQ(boolArg(enforcement().back().arguments, "enabled"), false);

    env_->channel.usageJson = R"({"game.exe":{"opens":2,"seconds":1800.5}})";
    advance(30s);
    ASSERT_EQ(boolArg(enforcement().back().arguments, "enabled"), true);
    EXPECT_EQ(textListArg(enforcement().back().arguments, "blockedApps"),
              std::vector<std::string>{"game.exe"});
    const auto sent = enforcement().size();

    // Until midnight the trip holds, whatever the counters say.
    env_->clock.set(DateTime::local(2026, 3, 11, 23, 59, 0));
    env_->channel.usageJson = R"({"game.exe":{"opens":0,"seconds":0}})";
    // Moves to 23:59:31 with the counters back at zero. Without the held trip this tick would send
    // an update that frees the app.
    advance(31s);
    EXPECT_EQ(enforcement().size(), sent);
    // Moves to 00:00:31 on 12 March.
    advance(60s);  // the first tick after midnight sets the app free
    ASSERT_EQ(enforcement().size(), sent + 1);
    EXPECT_EQ(boolArg(enforcement().back().arguments, "enabled"), false);
    EXPECT_EQ(env_->chimes("sounds/break_end.wav"), 1);  // protection ended
}

// The counters fetched at 23:59:50 belong to 11 March. If they were reused after midnight, 1900 s
// against a limit of 1800 s would block the app at the start of a new day.
TEST_F(FocusRulesProviderTest, UsageFetchedYesterdayIsNotUsedToday) {
    makeEnv(DateTime::local(2026, 3, 11, 23, 59, 50));
    store({FocusRule{.id = "t",
                     .type = FocusRuleType::timeLimit,
                     .apps = {"game.exe"},
                     .limitMinutes = 30,
                     .createdAt = kLongAgo}});
    env_->channel.usageJson = R"({"game.exe":{"opens":2,"seconds":1900}})";
    init();
    ASSERT_EQ(boolArg(enforcement().back().arguments, "enabled"), true);
    // Past midnight, before any new counters: yesterday's 1900 s must not trip today's limit.
    env_->clock.set(DateTime::local(2026, 3, 12, 0, 0, 5));
    env_->channel.usageJson = R"({"game.exe":{"opens":2,"seconds":1900}})";
    // Changing the mode makes the provider evaluate at 00:00:05 without waiting for a tick, so
    // what it holds from before midnight is put to the test.
    runSync(rules_->setDisciplineMode("beast"));
    settle(idle());
    EXPECT_EQ(boolArg(enforcement().back().arguments, "enabled"), false);
}

// A paused rule is left out of the pushed lines, so the guard has to be told when the pause ends.
// The pause runs until 10:05: nothing is pushed by 10:04, and by 10:05:30 a tick has sent the line
// again.
TEST_F(FocusRulesProviderTest, ARulesPauseRunningOutPushesItsLineAgain) {
    FocusRule paused = windowRule("p", {"a.exe"}, 0, 0);
    paused.pausedUntil = DateTime::now().plusMinutes(5);
    store({paused});
    init();
    ASSERT_EQ(rulePushes().size(), 1u);
    EXPECT_TRUE(arg(rulePushes()[0].arguments, "rules")->get<engine::EncodableList>().empty());
    advance(4min);
    EXPECT_EQ(rulePushes().size(), 1u);
    advance(90s);
    ASSERT_EQ(rulePushes().size(), 2u);
    EXPECT_EQ(arg(rulePushes()[1].arguments, "rules")->get<engine::EncodableList>().size(), 1u);
    EXPECT_EQ(boolArg(enforcement().back().arguments, "enabled"), true);
}

// Loading repairs two things. An app that may never be blocked, here explorer.exe, is removed and
// the rule gets a new updatedAt, and a rule stored without createdAt gets the current time. Both
// repairs are saved, but only the first is uploaded.
TEST_F(FocusRulesProviderTest, LoadingCleansNeverBlockableAppsAndMigratesCreatedAt) {
    FocusRule mixed = windowRule("m", {"chrome.exe", "explorer.exe"}, 540, 600);
    json::Json list = json::Json::array();
    list.push_back(mixed.toJson());
    json::Json old = windowRule("old", {"a.exe"}, 600, 660).toJson();
    old.erase("createdAt");
    old.erase("updatedAt");
    list.push_back(old);
    runSync(env_->storage->setFocusRulesJson(json::dump(list)));
    env_->sync.signedIn = true;  // uploads happen, but no sync result matters here
    env_->sync.failFetch = true;
    init();
    ASSERT_EQ(rules_->rules().size(), 2u);
    EXPECT_EQ(rules_->rules()[0].apps, std::vector<std::string>{"chrome.exe"});
    EXPECT_EQ(rules_->rules()[0].updatedAt, DateTime::now());
    const auto saved = storedRules();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].apps, std::vector<std::string>{"chrome.exe"});
    EXPECT_EQ(saved[1].createdAt, DateTime::now());
    ASSERT_EQ(env_->sync.upserts.size(), 1u);  // the cleaned rule only
    EXPECT_EQ(env_->sync.upserts[0].id, "m");
}

// Loading must not overwrite a value it cannot read as a list. The first edit then replaces it
// with a proper list, and a rule added without a platform is stored as "windows".
TEST_F(FocusRulesProviderTest, AStoredObjectLoadsAsNoRulesAndStaysUntilAnEdit) {
    runSync(env_->storage->setFocusRulesJson(R"({"not":"a list"})"));
    init();
    EXPECT_TRUE(rules_->rules().empty());
    EXPECT_EQ(env_->storage->focusRulesJson(), R"({"not":"a list"})");
    runSync(rules_->addRule(FocusRule{.id = "n", .name = "New", .apps = {"a.exe"}}));
    ASSERT_EQ(storedRules().size(), 1u);
    EXPECT_EQ(storedRules()[0].platform, std::optional<std::string>("windows"));
}

TEST_F(FocusRulesProviderTest, EditsMadeDuringTheFirstLoadWaitForIt) {
    json::Json old = windowRule("old", {"a.exe"}, 600, 660).toJson();
    old.erase("createdAt");  // the load saves the list back, so it waits on the store
    runSync(env_->storage->setFocusRulesJson(json::dump(json::Json::array({old}))));
    auto starting = rules_->init();
    // Started while init() is still pending. If the edit went in at once, the load and the edit
    // could each save a list that lacks the other's change.
    auto adding = rules_->addRule(windowRule("new", {"b.exe"}, 700, 760));
    // The load holds the list until it is saved back; the edit has not gone in yet.
    EXPECT_EQ(idsOf(rules_->rules()), std::vector<std::string>{"old"});
    runSync(std::move(starting));
    runSync(std::move(adding));
    settle(idle());
    EXPECT_EQ(idsOf(rules_->rules()), (std::vector<std::string>{"old", "new"}));
    EXPECT_EQ(idsOf(storedRules()), (std::vector<std::string>{"old", "new"}));

    // After a restart an edit arrives before the start-up has read anything: it reads the list
    // first, and the start-up's own load then finds it read.
    rules_ = std::make_unique<FocusRulesProvider>();
    auto early = rules_->toggleRule("old", false);
    auto restarting = rules_->init();
    runSync(std::move(early));
    runSync(std::move(restarting));
    settle(idle());
    EXPECT_EQ(idsOf(rules_->rules()), (std::vector<std::string>{"old", "new"}));
    EXPECT_FALSE(rules_->rules()[0].enabled);
    // Had the toggle worked on the list before it was read, its save would have lost both stored
    // rules.
    ASSERT_EQ(storedRules().size(), 2u);
    EXPECT_FALSE(storedRules()[0].enabled);
}

TEST_F(FocusRulesProviderTest, TogglingAndDeleting) {
    FocusRule paused = windowRule("p", {"a.exe"}, 0, 0);
    paused.pausedUntil = DateTime::now().plusMinutes(30);
    store({paused, windowRule("q", {"b.exe"}, 0, 0)});
    init();
    runSync(rules_->toggleRule("p", false));
    EXPECT_FALSE(rules_->rules()[0].enabled);
    // Switching a rule off keeps its pause; switching it on again clears the pause, so the rule
    // takes effect at once.
    EXPECT_TRUE(rules_->rules()[0].pausedUntil);
    runSync(rules_->toggleRule("p", true));
    EXPECT_TRUE(rules_->rules()[0].enabled);
    EXPECT_FALSE(rules_->rules()[0].pausedUntil);
    EXPECT_EQ(rules_->rules()[0].updatedAt, DateTime::now());

    // Signed out: the cloud row cannot go yet, so the id waits for the next sync.
    runSync(rules_->deleteRule("q"));
    EXPECT_EQ(idsOf(rules_->rules()), std::vector<std::string>{"p"});
    EXPECT_EQ(env_->storage->pendingRuleDeletes(), std::vector<std::string>{"q"});

    env_->sync.signedIn = true;
    env_->sync.cloud = {rules_->rules()[0]};
    EXPECT_TRUE(runSync(rules_->syncWithCloud()));
    // A waiting id leaves the list once the sync has passed the deletion on to the cloud.
    EXPECT_TRUE(env_->storage->pendingRuleDeletes().empty());
    EXPECT_EQ(env_->sync.deletedIds, std::set<std::string>{"q"});
}

// "mine" is ten minutes newer here than in the cloud, so the local copy wins and is pushed. "gone"
// was deleted in the cloud and is dropped. "dup1" and "dup2" differ only in the order of their
// apps, so the one created first stays and the other is deleted. "theirs" exists only in the cloud
// and is added at the end.
TEST_F(FocusRulesProviderTest, ACloudSyncMergesAndPushesWhatIsNewerHere) {
    const DateTime t0 = kLongAgo;
    FocusRule mine = windowRule("mine", {"a.exe"}, 540, 600);
    mine.updatedAt = t0.plusMinutes(10);
    FocusRule gone = windowRule("gone", {"g.exe"}, 540, 600);
    FocusRule dup1 = windowRule("dup1", {"x.exe", "y.exe"}, 700, 800);
    FocusRule dup2 = windowRule("dup2", {"y.exe", "x.exe"}, 700, 800);
    dup2.createdAt = t0.plusMinutes(1);
    // windowRule() builds the name from the id, so the two names must be made equal by hand for
    // the rules to match.
    dup1.name = dup2.name = "Same";
    store({mine, gone, dup1, dup2});
    runSync(env_->storage->setPendingRuleDeletes({"old-pending"}));
    FocusRule mineInCloud = mine;
    mineInCloud.updatedAt = t0;
    env_->sync.cloud = {mineInCloud, windowRule("theirs", {"t.exe"}, 900, 960)};
    env_->sync.deletedIds = {"gone"};
    env_->sync.signedIn = true;
    init();  // start-up syncs at once

    EXPECT_EQ(idsOf(rules_->rules()), (std::vector<std::string>{"mine", "dup1", "theirs"}));
    EXPECT_EQ(idsOf(storedRules()), (std::vector<std::string>{"mine", "dup1", "theirs"}));
    ASSERT_EQ(env_->sync.pushes.size(), 1u);
    EXPECT_EQ(idsOf(env_->sync.pushes[0]), (std::vector<std::string>{"mine", "dup1"}));
    // The deletion left from earlier goes out first, then the one this merge decided on.
    EXPECT_EQ(env_->sync.deleteCalls, (std::vector<std::string>{"old-pending", "dup2"}));
    EXPECT_TRUE(env_->storage->pendingRuleDeletes().empty());
    EXPECT_TRUE(rules_->lastCloudSync());
    // The merged list reached the guard's lines.
    EXPECT_EQ(arg(rulePushes().back().arguments, "rules")->get<engine::EncodableList>().size(), 3u);

    // A failed fetch keeps everything and answers false.
    env_->sync.failFetch = true;
    EXPECT_FALSE(runSync(rules_->syncWithCloud()));
    EXPECT_EQ(rules_->rules().size(), 3u);
}

TEST_F(FocusRulesProviderTest, AnEditDuringAHeldSyncWins) {
    store({windowRule("a", {"a.exe"}, 540, 600)});
    env_->sync.signedIn = true;
    env_->sync.cloud = {windowRule("cloud", {"c.exe"}, 900, 960)};
    AsyncResult<bool> gate;
    env_->sync.gate = gate;
    // Uses the provider's init() and not the fixture's, which would wait for the sync that the
    // gate is holding.
    runSync(rules_->init());  // its sync now waits for the cloud
    settle([&] { return env_->sync.fetchCount == 1; });
    ASSERT_EQ(env_->sync.fetchCount, 1);
    auto joined = rules_->syncWithCloud();  // joins the one in flight
    EXPECT_EQ(env_->sync.fetchCount, 1);

    runSync(rules_->addRule(windowRule("edit", {"e.exe"}, 600, 660)));
    gate.setValue(true);
    // The rules changed after this sync began, so its result is thrown away: it answers false, the
    // cloud rule is not added and no sync time is recorded. The next sync starts from the edited
    // list and merges normally.
    EXPECT_FALSE(runSync(std::move(joined)));
    settle(idle());
    EXPECT_EQ(idsOf(rules_->rules()), (std::vector<std::string>{"a", "edit"}));
    EXPECT_EQ(idsOf(storedRules()), (std::vector<std::string>{"a", "edit"}));
    EXPECT_FALSE(rules_->lastCloudSync());

    env_->sync.gate.reset();
    EXPECT_TRUE(runSync(rules_->syncWithCloud()));
    EXPECT_EQ(idsOf(rules_->rules()), (std::vector<std::string>{"a", "edit", "cloud"}));
}

// The rules follow the other devices at each activation of the window, as the account's figures
// do: also seconds after the last sync.
TEST_F(FocusRulesProviderTest, AnActivationSyncsTheRulesAtOnce) {
    store({windowRule("a", {"a.exe"}, 540, 600)});
    env_->sync.signedIn = true;
    init();  // start-up syncs at once
    ASSERT_EQ(env_->sync.fetchCount, 1);
    advance(20s);
    env_->sync.cloud = {windowRule("theirs", {"t.exe"}, 900, 960)};  // made on another device
    env_->leaveAndReturn();
    settle(idle());
    EXPECT_EQ(env_->sync.fetchCount, 2);
    EXPECT_EQ(idsOf(rules_->rules()), (std::vector<std::string>{"a", "theirs"}));
    // The tick keeps its own schedule: ten minutes after the last sync.
    advance(9min);
    // The last sync was at 10:00:20 and it is now 10:09:20, so only nine minutes have passed. The
    // next step reaches 10:10:50, beyond the ten minutes.
    EXPECT_EQ(env_->sync.fetchCount, 2);
    advance(90s);
    EXPECT_EQ(env_->sync.fetchCount, 3);
}

TEST_F(FocusRulesProviderTest, ReadOutsOverTheDay) {
    FocusRule morning = windowRule("m", {"a.exe"}, 480, 540);  // 08:00-09:00, over
    FocusRule now = windowRule("n", {"b.exe"}, 570, 630);      // 09:30-10:30, running
    FocusRule other = windowRule("o", {"c.exe"}, 0, 0);
    other.platform = "android";
    store({morning, now, other});
    init();
    // The android rule is hidden from rules() but remains in allRules(), so it is kept and not
    // lost on this device.
    EXPECT_EQ(idsOf(rules_->rules()), (std::vector<std::string>{"m", "n"}));
    EXPECT_EQ(rules_->allRules()->size(), 3u);
    EXPECT_EQ(idsOf(rules_->activeRules()), std::vector<std::string>{"n"});
    EXPECT_EQ(rules_->todayProtectedPeriods(), 2);
    // The finished window gives 60 minutes and the running one 30 so far, from 09:30 to 10:00.
    EXPECT_EQ(rules_->todayProtectedMinutes(), 90);
    EXPECT_EQ(rules_->soonestActiveRuleEnd(), DateTime::local(2026, 3, 11, 10, 30));
    EXPECT_EQ(rules_->activeRuleRemainingLabel(), "30m left");
    EXPECT_FALSE(rules_->blockingBlockedByPermission());
    const auto alerts = rules_->upcomingWindowAlerts();
    ASSERT_FALSE(alerts.empty());
    // The next change is the running window closing at 10:30. The morning rule does not open again
    // until the next day, so it comes later.
    EXPECT_EQ(alerts[0], (RuleWindowAlert{DateTime::local(2026, 3, 11, 10, 30), false, "Rule n", 1}));
}

}  // namespace
}  // namespace tavix
