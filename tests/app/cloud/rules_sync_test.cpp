// Rule sync: the focus_rules row and its reading back (edge cases as a table), and the service on
// the real server (SQLite and PostgreSQL): upsert, push-all, delete with its tombstone, fetch and
// deleted ids, a failing fetch, and nothing sent when signed out.
#include <gtest/gtest.h>

#include "app/services/rules_sync/cloud_focus_rules_sync_service.h"
#include "tests/app/cloud/cloud_world.h"
#include "tests/support/log_capture.h"

namespace tavix {
namespace {

using testsupport::runSync;

// The platform is left unset on purpose, so toRow has to work it out from the two .exe names.
// Tests that compare this rule with one read back therefore set platform to "windows" first. The
// 123 ms in createdAt make a loss of milliseconds show up as a mismatch.
FocusRule workRule() {
    return FocusRule{.id = "r1",
                     .name = "Work",
                     .type = FocusRuleType::timeLimit,
                     .enabled = false,
                     .days = {1, 2, 3, 4, 5},
                     .startMinutes = 480,
                     .endMinutes = 1080,
                     .apps = {"steam.exe", "discord.exe"},
                     .sites = {"news.example.com"},
                     .isAllowOnly = true,
                     .limitMinutes = 30,
                     .openLimit = 4,
                     .difficulty = RuleDifficulty::hardcore,
                     .cooldownMinutes = 15,
                     .pausedUntil = DateTime::local(2025, 3, 12, 18, 30),
                     .createdAt = DateTime::local(2025, 1, 2, 9, 0, 0, 123),
                     .updatedAt = DateTime::local(2025, 3, 1, 10)};
}

TEST(RuleRows, ColumnsInOrderWithUtcTimesAndTheInferredPlatform) {
    // The zone is fixed because the rule holds local times while the row holds UTC. The dates all
    // fall before the summer time change at the end of March, so the offset is one hour: 18:30
    // local becomes 17:30Z.
    testsupport::ScopedTimeZone tz{"Europe/Berlin"};
    const Json row = FocusRulesSyncService::toRow(workRule(), "u1");
    EXPECT_EQ(row, Json::parse(R"({"id":"r1","user_id":"u1","name":"Work","type":"timeLimit","enabled":false,
        "days":[1,2,3,4,5],"start_minutes":480,"end_minutes":1080,"apps":["steam.exe","discord.exe"],
        "sites":["news.example.com"],"is_allow_only":true,"limit_minutes":30,"open_limit":4,
        "difficulty":"hardcore","cooldown_minutes":15,"created_at":"2025-01-02T08:00:00.123Z",
        "paused_until":"2025-03-12T17:30:00.000Z","platform":"windows","updated_at":"2025-03-01T09:00:00.000Z"})"));
    // The keys are walked to check their order. A container that sorts its keys would start with
    // "apps", not "id".
    std::vector<std::string> keys;
    for (const auto& item : row.items()) keys.push_back(item.key());
    EXPECT_EQ(keys.front(), "id");
    EXPECT_EQ(keys.back(), "updated_at");
    EXPECT_EQ(keys.size(), 19u);
    // Read back: the same rule, in local time, now with the platform it was written with.
    FocusRule expected = workRule();
    expected.platform = "windows";
    EXPECT_EQ(FocusRulesSyncService::fromRow(row), expected);

    // An unset platform here means that toRow must infer one from the apps; a null expectation
    // means that it could not decide.
    struct PlatformCase {
        std::vector<std::string> apps;
        std::optional<std::string> platform;
        Json expected;
    };
    // No apps, or a mix of .exe and package names, gives null; package names alone give android.
    // The last case shows that a platform already set wins over inference, since a.exe alone would
    // not point to android.
    for (const auto& c : std::vector<PlatformCase>{{{}, std::nullopt, nullptr},
                                                   {{"a.exe", "com.phone.app"}, std::nullopt, nullptr},
                                                   {{"com.phone.app"}, std::nullopt, "android"},
                                                   {{"a.exe"}, "android", "android"}}) {
        FocusRule rule{.id = "p", .apps = c.apps, .platform = c.platform};
        EXPECT_EQ(FocusRulesSyncService::toRow(rule, "u1")["platform"], c.expected);
        EXPECT_EQ(FocusRulesSyncService::toRow(rule, "u1")["paused_until"], nullptr);
    }
}

TEST(RuleRows, ReadingLooseRows) {
    testsupport::ScopedTimeZone tz{"Europe/Berlin"};
    // Enum names are matched exactly, so "timelimit" with a small l falls back to schedule, and
    // the unknown "brutal" falls back to easy.
    const FocusRule sparse = FocusRulesSyncService::fromRow(Json::parse(
        R"({"id":7,"type":"timelimit","difficulty":"brutal","enabled":null,"is_allow_only":null,
            "created_at":"2025-01-02T08:00:00.000Z","updated_at":1700000000000,"platform":3,"days":[1.9]})"));
    EXPECT_EQ(sparse.id, "7");
    EXPECT_EQ(sparse.name, "Rule");
    EXPECT_EQ(sparse.type, FocusRuleType::schedule);
    EXPECT_EQ(sparse.difficulty, RuleDifficulty::easy);
    // A null flag counts as absent and takes its default, which is true for enabled but false for
    // isAllowOnly.
    EXPECT_TRUE(sparse.enabled);
    EXPECT_FALSE(sparse.isAllowOnly);
    // Without times in the row the rule runs from 9:00 (540 minutes) to 17:00 (1020).
    EXPECT_EQ(sparse.startMinutes, 540);
    EXPECT_EQ(sparse.endMinutes, 1020);
    // A fractional day is cut, not rounded: 1.9 becomes 1.
    EXPECT_EQ(sparse.days, std::vector<std::int64_t>{1});
    EXPECT_EQ(sparse.createdAt, DateTime::local(2025, 1, 2, 9));
    EXPECT_EQ(sparse.updatedAt, sparse.createdAt);  // a number is no date: created_at stands in
    EXPECT_EQ(sparse.platform, std::nullopt);
    EXPECT_EQ(sparse.pausedUntil, std::nullopt);
    // Items that may not enter a block list are dropped.
    const FocusRule odd = FocusRulesSyncService::fromRow(Json::parse(
        R"({"id":"x","apps":["steam.exe","bad|name.exe",""],"sites":["news.example.com","not a host","localhost"]})"));
    EXPECT_EQ(odd.apps, std::vector<std::string>{"steam.exe"});
    EXPECT_EQ(odd.sites, std::vector<std::string>{"news.example.com"});
    // The leniency above has limits: a string or a boolean where a number belongs throws, and so
    // does a row that is not an object. fetchAll turns such a failure into an empty optional, as
    // the loopback test below shows.
    for (const char* bad : {R"({"id":"x","start_minutes":"540"})", R"({"id":"x","days":["1"]})",
                            R"({"id":"x","limit_minutes":true})", R"([1])"}) {
        SCOPED_TRACE(bad);
        EXPECT_ANY_THROW(FocusRulesSyncService::fromRow(Json::parse(bad)));
    }
}

// Gives these tests a suite name of their own, which the instantiation at the end refers to; the
// server, the account and the signed-in client come from CloudWorld.
class RulesSyncLoopback : public cloudtest::CloudWorld {};

// One continuous scenario: each step relies on the rows the earlier ones left on the server, so
// the order matters.
TEST_P(RulesSyncLoopback, UpsertPushDeleteFetchAndTombstones) {
    CloudFocusRulesSyncService rules(client.get());
    ASSERT_TRUE(rules.ready());
    // An account without rules yields an empty list, which differs from the nullopt of a failed
    // fetch.
    EXPECT_EQ(runSync(rules.fetchAll()), std::vector<FocusRule>{});

    runSync(rules.upsert(workRule()));
    // (Rules written with an inferred platform come back with it.)
    FocusRule second{.id = "r2", .name = "Evenings", .apps = {"game.exe"}, .createdAt = DateTime::local(2025, 2, 1),
                     .platform = "windows"};
    // Keeps the id r1, so the push must overwrite the row stored above; the fetch then returns two
    // rules, not three.
    FocusRule edited = workRule();
    edited.name = "Work (edited)";
    edited.platform = "windows";
    // Recording starts after the first upsert so that only the pushes are counted: none for an
    // empty list, and a single request for two rules together.
    server->test().recordRequests(true);
    runSync(rules.pushAll({}));
    EXPECT_TRUE(server->test().requests().empty());
    runSync(rules.pushAll({edited, second}));
    EXPECT_EQ(server->test().requests().size(), 1u);
    EXPECT_EQ(runSync(rules.fetchAll()), (std::vector<FocusRule>{edited, second}));

    // Delete: the row goes, a tombstone stays; deleting a missing id succeeds too.
    EXPECT_TRUE(runSync(rules.deleteRule("r1")));
    EXPECT_TRUE(runSync(rules.deleteRule("never-there")));
    EXPECT_EQ(runSync(rules.fetchAll()), std::vector<FocusRule>{second});
    EXPECT_TRUE(runSync(rules.fetchDeletedIds()).contains("r1"));

    // Another account sees neither the rows nor the tombstones.
    auto other = signUpOther("other@example.com");
    CloudFocusRulesSyncService theirs(other.client.get());
    EXPECT_EQ(runSync(theirs.fetchAll()), std::vector<FocusRule>{});
    EXPECT_TRUE(runSync(theirs.fetchDeletedIds()).empty());

    // A row the app cannot read fails the whole fetch.
    Json odd = FocusRulesSyncService::toRow(second, account.id);
    // Starting from a valid row leaves the day name as the only unreadable value. It is written
    // through the raw client because FocusRule holds days as integers and could not carry
    // "Monday".
    odd["id"] = "r3";
    odd["days"] = Json::array({"Monday"});
    const auto reply = http->query(Json{{"table", "focus_rules"}, {"action", "upsert"}, {"columns", "*"}, {"values", odd}},
                                   account.token);
    // Stops the test if the row was not stored, because the next fetch is expected to fail on it.
    ASSERT_LT(reply.status, 300) << reply.body;
    {
        testsupport::LogCapture logs;
        // The readable r2 is still there, yet no partial list comes back, so a caller cannot
        // mistake an incomplete result for the full set.
        EXPECT_EQ(runSync(rules.fetchAll()), std::nullopt);
        EXPECT_TRUE(logs.contains("[Rules] fetchAll error: "));
    }

    // Signed out: neutral results, nothing sent.
    runSync(client->auth().signOut());
    // Cleared after signing out, so that requests sent up to this point do not count against the
    // final check.
    server->test().clearRequests();
    EXPECT_FALSE(rules.ready());
    runSync(rules.upsert(second));
    runSync(rules.pushAll({second}));
    // False means the delete was not carried out, unlike the true returned above for an id that
    // did not exist.
    EXPECT_FALSE(runSync(rules.deleteRule("r2")));
    EXPECT_EQ(runSync(rules.fetchAll()), std::nullopt);
    EXPECT_TRUE(runSync(rules.fetchDeletedIds()).empty());
    EXPECT_TRUE(server->test().requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Storage, RulesSyncLoopback,
                         ::testing::Values(testsupport::Storage::Sqlite, testsupport::Storage::Postgres),
                         [](const auto& info) {
                             // Names each run after its storage instead of a bare index;
                             // CloudWorld starts a new server with that storage for each test.
                             return info.param == testsupport::Storage::Sqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
}  // namespace tavix
