// Focus pools through the app's cloud service on the real server (SQLite and PostgreSQL): a private
// pool created, joined by its code, ranked, left; a stranger kept out of its rows; owner actions;
// public discovery; pool sessions credited once.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/models/focus_pool.h"
#include "app/services/backend/cloud_backend_service.h"
#include "tests/app/cloud/cloud_world.h"

namespace tavix {
namespace {

using testsupport::runSync;

class CloudPools : public cloudtest::CloudWorld {};

std::vector<std::string> idsOf(const std::vector<CloudRow>& rows, const char* key = "id") {
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.value(key, std::string()));
    return ids;
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST_P(CloudPools, PrivatePoolCreatedJoinedByCodeRankedAndLeft) {
    CloudBackendService& ann = *service;
    auto bob = signUpOther("bob@example.com");
    auto cat = signUpOther("cat@example.com");
    CloudBackendService bobs(bob.client.get()), cats(cat.client.get());
    const DateTime start = DateTime::local(2025, 3, 10, 18), end = DateTime::local(2025, 3, 16, 9);

    EXPECT_TRUE(runSync(ann.fetchMyPools()).empty());
    const auto made = runSync(ann.createPool("Ann", end, "  Read   daily ", false, start, "March readers"));
    ASSERT_TRUE(made);
    const auto mine = runSync(ann.fetchMyPools());
    ASSERT_EQ(idsOf(mine), std::vector<std::string>{made->id});
    const FocusPoolModel pool = FocusPoolModel::fromJson(mine[0]);
    EXPECT_EQ(pool.title, "March readers");
    EXPECT_EQ(pool.goal, "Read daily");
    EXPECT_EQ(pool.createdBy, account.id);
    EXPECT_FALSE(pool.isPublic);
    EXPECT_EQ(mine[0]["start_date"], "2025-03-10");
    EXPECT_EQ(mine[0]["end_date"], "2025-03-16");
    ASSERT_EQ(pool.inviteCode.size(), 8u);
    EXPECT_TRUE(runSync(ann.isPoolMember(made->id)));

    // A stranger sees none of a private pool's rows.
    EXPECT_EQ(runSync(cats.fetchPool(made->id)), std::nullopt);
    EXPECT_TRUE(runSync(cats.fetchPoolLeaderboard(made->id)).empty());
    EXPECT_TRUE(runSync(cats.fetchPoolMemberIds(made->id)).empty());
    EXPECT_FALSE(runSync(cats.joinPoolById(made->id, "Cat")));
    EXPECT_FALSE(contains(idsOf(runSync(cats.fetchDiscoverablePools())), made->id));

    // Joined by its code in lower case with blanks around it.
    std::string code = pool.inviteCode;
    for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(runSync(bobs.joinPool(" " + code + " ", "Bob")), (JoinPoolResult{made->id, "March readers"}));
    EXPECT_EQ(runSync(bobs.joinPool("ZZZZZZZZ", "Bob")), std::nullopt);
    EXPECT_TRUE(runSync(bobs.isPoolMember(made->id)));
    EXPECT_EQ(idsOf(runSync(bobs.fetchMyPools())), std::vector<std::string>{made->id});
    auto memberIds = runSync(ann.fetchPoolMemberIds(made->id));  // in the server's order
    std::sort(memberIds.begin(), memberIds.end());
    auto expectedIds = std::vector<std::string>{account.id, bob.account.id};
    std::sort(expectedIds.begin(), expectedIds.end());
    EXPECT_EQ(memberIds, expectedIds);

    // Nobody has minutes yet: both at 0, in join order.
    auto board = runSync(bobs.fetchPoolLeaderboard(made->id));
    ASSERT_EQ(idsOf(board, "user_id"), (std::vector<std::string>{account.id, bob.account.id}));
    EXPECT_EQ(board[0], Json::parse(R"({"pool_id":")" + made->id + R"(","user_id":")" + account.id +
                                    R"(","display_name":"Ann","total_focus_minutes":0,"sessions_completed":0,"active_days":0})"));

    // Bob credits a session twice (one row), and one outside the pool's dates (not counted); Ann
    // ties with him. A stable sort by minutes keeps the tie in join order.
    runSync(bobs.addSessionToPool(30, made->id, DateTime::local(2025, 3, 11, 9), "s1"));
    runSync(bobs.addSessionToPool(45, made->id, DateTime::local(2025, 3, 11, 9), "s1"));
    runSync(bobs.addSessionToPool(60, made->id, DateTime::local(2025, 3, 20, 9), "s2"));
    runSync(ann.addSessionToPool(45, made->id, DateTime::local(2025, 3, 12, 9), "a1"));
    board = runSync(ann.fetchPoolLeaderboard(made->id));
    ASSERT_EQ(board.size(), 2u);
    std::vector<PoolMemberStats> ranked;
    for (const auto& row : board) ranked.push_back(PoolMemberStats::fromJson(row));
    std::ranges::stable_sort(ranked, std::greater<>(), &PoolMemberStats::totalFocusMinutes);
    EXPECT_EQ(ranked[0].userId, account.id);
    EXPECT_EQ(ranked[1].userId, bob.account.id);
    EXPECT_EQ(ranked[1].totalFocusMinutes, 45);
    EXPECT_EQ(ranked[1].sessionsCompleted, 1);
    EXPECT_EQ(ranked[1].activeDays, 1);
    EXPECT_EQ(ranked[1].displayName, "Bob");

    // Bob leaves: his statistics drop off the leaderboard and the pool off his list.
    EXPECT_TRUE(runSync(bobs.leavePool(made->id)));
    EXPECT_TRUE(runSync(bobs.leavePool(made->id)));  // no row left: still a success
    EXPECT_FALSE(runSync(bobs.isPoolMember(made->id)));
    EXPECT_TRUE(runSync(bobs.fetchMyPools()).empty());
    EXPECT_EQ(idsOf(runSync(ann.fetchPoolLeaderboard(made->id)), "user_id"), std::vector<std::string>{account.id});
    EXPECT_EQ(BackendService::syncErrorCount(), 0);
}

TEST_P(CloudPools, OwnerActionsAndPublicDiscovery) {
    CloudBackendService& ann = *service;
    auto bob = signUpOther("bob@example.com");
    auto cat = signUpOther("cat@example.com");
    CloudBackendService bobs(bob.client.get()), cats(cat.client.get());
    const DateTime day = DateTime::local(2025, 3, 12);

    // One day is a valid range; an end before the start is not (and sends nothing).
    server->test().recordRequests(true);
    EXPECT_EQ(runSync(ann.createPool(std::nullopt, day.plusMinutes(-24 * 60), "Goal", true, day, "Backwards")),
              std::nullopt);
    EXPECT_TRUE(server->test().requests().empty());
    const auto open = runSync(ann.createPool(std::nullopt, day, "Goal", true, day, "Open day"));
    ASSERT_TRUE(open);
    const auto row = runSync(cats.fetchPool(open->id));
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["start_date"], (*row)["end_date"]);
    EXPECT_EQ((*row)["is_public"], true);

    // Discovery lists the public pool for a stranger, who joins it by id (twice: one row, new name).
    const auto found = runSync(cats.fetchDiscoverablePools());
    EXPECT_TRUE(contains(idsOf(found), open->id));
    EXPECT_EQ(idsOf(runSync(cats.fetchPublicPools())), std::vector<std::string>{open->id});
    EXPECT_TRUE(runSync(cats.joinPoolById(open->id, "Cat")));
    EXPECT_TRUE(runSync(cats.joinPoolById(open->id, "Kitty")));
    EXPECT_TRUE(runSync(bobs.joinPoolById(open->id, std::nullopt)));
    auto board = runSync(ann.fetchPoolLeaderboard(open->id));
    ASSERT_EQ(board.size(), 3u);
    EXPECT_EQ(board[0]["display_name"], nullptr);
    EXPECT_EQ(board[1]["display_name"], "Kitty");

    // Only the owner removes or blocks; a blocked member cannot come back.
    EXPECT_FALSE(runSync(bobs.removePoolMember(cat.account.id, open->id)));
    EXPECT_TRUE(runSync(ann.removePoolMember(bob.account.id, open->id)));
    EXPECT_TRUE(runSync(ann.blockPoolMember(cat.account.id, open->id)));
    EXPECT_FALSE(runSync(cats.isPoolMember(open->id)));
    EXPECT_FALSE(runSync(cats.joinPoolById(open->id, "Cat")));
    EXPECT_EQ(runSync(ann.fetchPoolMemberIds(open->id)), std::vector<std::string>{account.id});
    EXPECT_TRUE(runSync(bobs.joinPoolById(open->id, "Bob")));  // removed, not blocked
}

// Creating and joining a pool each send one Idempotency-Key per user action, kept on every request
// of it; a request sent again with its key (as after a lost connection) creates nothing more.
TEST_P(CloudPools, CreatingAndJoiningSendOneKeyPerActionAndARepeatCreatesNothing) {
    CloudBackendService& ann = *service;
    auto bob = signUpOther("bob@example.com");
    CloudBackendService bobs(bob.client.get());
    server->test().recordRequests(true);
    const DateTime start = DateTime::local(2025, 3, 10, 18), end = DateTime::local(2025, 3, 16, 9);
    const auto made = runSync(ann.createPool("Ann", end, "Read", false, start, "Readers"));
    ASSERT_TRUE(made);
    std::vector<server::RecordedRequest> writes;
    for (const auto& r : server->test().requests())
        if (r.headers.count("idempotency-key")) writes.push_back(r);
    ASSERT_EQ(writes.size(), 2u);  // the pool and the creator's membership
    const std::string poolKey = writes[0].headers.at("idempotency-key");
    const std::string memberKey = writes[1].headers.at("idempotency-key");
    EXPECT_EQ(poolKey.substr(0, poolKey.rfind(':')), memberKey.substr(0, memberKey.rfind(':')));
    EXPECT_NE(poolKey, memberKey);

    // The pool's insert arrives again: the first answer, no second pool.
    std::vector<std::string> headers;
    for (const char* h : {"idempotency-key", "content-type"}) headers.push_back(std::string(h) + ": " + writes[0].headers.at(h));
    auto again = http->raw("POST", writes[0].target, writes[0].body, account.token, headers);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.headers["idempotent-replayed"], "true");
    EXPECT_EQ(again.json()["data"][0]["id"], made->id);
    EXPECT_EQ(runSync(ann.fetchMyPools()).size(), 1u);

    // Joining: its own key; sent again, the same answer and one membership.
    server->test().clearRequests();
    const std::string code = FocusPoolModel::fromJson(runSync(ann.fetchMyPools())[0]).inviteCode;
    ASSERT_TRUE(runSync(bobs.joinPool(code, "Bob")));
    std::optional<server::RecordedRequest> join;
    for (const auto& r : server->test().requests())
        if (r.target == "/api/v1/db/rpc/join_pool_with_code") join = r;
    ASSERT_TRUE(join);
    ASSERT_TRUE(join->headers.count("idempotency-key"));
    EXPECT_NE(join->headers.at("idempotency-key").substr(0, 36), poolKey.substr(0, 36));
    auto rejoin = http->raw("POST", join->target, join->body, bob.account.token,
                            {"Idempotency-Key: " + join->headers.at("idempotency-key"), "Content-Type: application/json"});
    EXPECT_EQ(rejoin.status, 200) << rejoin.body;
    EXPECT_EQ(rejoin.headers["idempotent-replayed"], "true");
    EXPECT_EQ(runSync(ann.fetchPoolMemberIds(made->id)).size(), 2u);

    // Another creation is another action with another key.
    server->test().clearRequests();
    ASSERT_TRUE(runSync(ann.createPool("Ann", end, "Write", false, start, "Writers")));
    for (const auto& r : server->test().requests())
        if (r.headers.count("idempotency-key")) {
            EXPECT_NE(r.headers.at("idempotency-key"), poolKey);
        }
}

INSTANTIATE_TEST_SUITE_P(Storage, CloudPools,
                         ::testing::Values(testsupport::Storage::Sqlite, testsupport::Storage::Postgres),
                         [](const auto& info) {
                             return info.param == testsupport::Storage::Sqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
}  // namespace tavix
