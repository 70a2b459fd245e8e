// The pool part of the backend facade without a server: the leaderboard merge, calendar dates,
// the offline answers and the scripted fake's pool world.
#include <gtest/gtest.h>

#include "app/services/backend/backend_service.h"
#include "tests/support/fake_backend.h"
#include "tests/support/task_wait.h"

namespace tavix {
namespace {

using testsupport::runSync;

// The name is a JSON value, so a test can pass nullptr for a member without a name. Each row gets
// the same joined_at, which leaves the position in the vector as the one sign of join order.
CloudRow member(const std::string& user, CloudRow name) {
    CloudRow row = CloudRow::object();
    row["user_id"] = user;
    row["display_name"] = std::move(name);
    row["joined_at"] = "2025-01-01T00:00:00.000Z";
    return row;
}

// Figures are JSON values too, so nullptr can stand for a missing figure. The row's own pool_id is
// fixed to "p", even where a test files the row under another pool's id.
CloudRow stats(const std::string& user, CloudRow name, CloudRow minutes, CloudRow sessions = 1, CloudRow days = 1) {
    CloudRow row = CloudRow::object();
    row["pool_id"] = "p";
    row["user_id"] = user;
    row["display_name"] = std::move(name);
    row["total_focus_minutes"] = std::move(minutes);
    row["sessions_completed"] = std::move(sessions);
    row["active_days"] = std::move(days);
    return row;
}

TEST(PoolLeaderboardMerge, MembersInJoinOrderWithTheirFiguresOrZeros) {
    // "b" occurs twice and the later row wins: 95 minutes and 4 sessions, not 90 and 3. "gone" has
    // the most minutes but no membership, so it drops out of the result.
    const std::vector<CloudRow> board{stats("b", "Bee", 90, 3, 2), stats("gone", "Left", 500),
                                      stats("c", "Cee", nullptr, 2, nullptr), stats("b", "Bee", 95, 4, 2)};
    // The names cover each choice: "b" has none of its own and takes "Bee" from the board, "c"
    // keeps "Cat" over the board's "Cee", and "d" has no name in either list and stays null.
    const std::vector<CloudRow> members{member("a", "Ann"), member("b", nullptr), member("c", "Cat"),
                                        member("d", nullptr)};
    // Null figures are replaced one by one: "c" keeps its 2 sessions while its null minutes and
    // days become 0.
    const auto merged = mergePoolLeaderboard("p", board, members);
    const CloudRow expected = CloudRow::parse(R"([
      {"pool_id":"p","user_id":"a","display_name":"Ann","total_focus_minutes":0,"sessions_completed":0,"active_days":0},
      {"pool_id":"p","user_id":"b","display_name":"Bee","total_focus_minutes":95,"sessions_completed":4,"active_days":2},
      {"pool_id":"p","user_id":"c","display_name":"Cat","total_focus_minutes":0,"sessions_completed":2,"active_days":0},
      {"pool_id":"p","user_id":"d","display_name":null,"total_focus_minutes":0,"sessions_completed":0,"active_days":0}
    ])");
    EXPECT_EQ(CloudRow(merged), expected);
    // The key order is the entry's own.
    std::vector<std::string> keys;
    for (const auto& item : merged[0].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"pool_id", "user_id", "display_name", "total_focus_minutes",
                                              "sessions_completed", "active_days"}));
}

TEST(PoolFacade, DateOnlyUsesTheValuesOwnCalendarFields) {
    // One minute before local midnight shows a stray conversion: in a zone west of Greenwich the
    // UTC date would already be 11 June.
    EXPECT_EQ(BackendService::dateOnly(DateTime::local(2025, 6, 10, 23, 59)), "2025-06-10");
    // The year is padded to four digits, so 812 becomes "0812".
    EXPECT_EQ(BackendService::dateOnly(DateTime::utc(812, 1, 2)), "0812-01-02");
}

// The neutral answer follows the return type: an empty list, nullopt or false.
TEST(PoolFacade, OfflineBackendAnswersNeutrally) {
    OfflineBackendService offline;
    EXPECT_TRUE(runSync(offline.fetchDiscoverablePools()).empty());
    EXPECT_TRUE(runSync(offline.fetchPublicPools()).empty());
    EXPECT_EQ(runSync(offline.fetchPool("p")), std::nullopt);
    EXPECT_FALSE(runSync(offline.isPoolMember("p")));
    EXPECT_TRUE(runSync(offline.fetchPoolMemberIds("p")).empty());
    EXPECT_TRUE(runSync(offline.fetchPoolLeaderboard("p")).empty());
    // The end date comes before the start date in the argument list: 2 January is the end here, 1
    // January the start.
    EXPECT_EQ(runSync(offline.createPool("Ann", DateTime::local(2025, 1, 2), "g", true, DateTime::local(2025, 1, 1), "n")),
              std::nullopt);
    EXPECT_EQ(runSync(offline.joinPool("ABCD1234", std::nullopt)), std::nullopt);
    EXPECT_FALSE(runSync(offline.joinPoolById("p", std::nullopt)));
    EXPECT_FALSE(runSync(offline.leavePool("p")));
    EXPECT_FALSE(runSync(offline.removePoolMember("x", "p")));
    EXPECT_FALSE(runSync(offline.blockPoolMember("x", "p")));
}

TEST(PoolFacade, FakeBackendKeepsAPoolWorld) {
    test::FakeBackend fake;
    fake.user = "owner";
    const DateTime start = DateTime::local(2025, 6, 1), end = DateTime::local(2025, 6, 30);
    // The checks of the real backend: dates in order, public names safe.
    EXPECT_EQ(runSync(fake.createPool("Ann", start, "Read", true, end, "Late")), std::nullopt);
    // The dates are in order this time, so the refusal is due to the display name, which is an
    // e-mail address.
    EXPECT_EQ(runSync(fake.createPool("ann@example.com", end, "Read", true, start, "Mail")), std::nullopt);
    // Both refusals happen before the pool is recorded.
    EXPECT_TRUE(fake.createdPools.empty());
    const auto made = runSync(fake.createPool("Ann", end, "Read daily", false, start, "June"));
    ASSERT_TRUE(made);
    ASSERT_EQ(fake.poolRows.size(), 1u);
    const std::string code = fake.poolRows[0]["invite_code"];
    // The creator is a member without any join call.
    EXPECT_TRUE(runSync(fake.isPoolMember(made->id)));
    EXPECT_TRUE(runSync(fake.fetchPublicPools()).empty());  // private

    // Another user joins by code with blanks and lower case, earns minutes and is ranked after the owner.
    fake.user = "guest";
    std::string lower = code;
    // std::tolower is undefined for negative values other than EOF, hence the step through
    // unsigned char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The result carries the pool's id and its title, which is the last argument of createPool.
    EXPECT_EQ(runSync(fake.joinPool(" " + lower + " ", "Gus")), (JoinPoolResult{made->id, "June"}));
    EXPECT_EQ(runSync(fake.joinPool("NOPE0000", "Gus")), std::nullopt);
    // The owner has no row here, so the leaderboard must add one from the membership. Join order
    // decides the places: the guest's 50 minutes do not lift it above the owner.
    fake.poolLeaderboardRows[made->id] = {stats("guest", "Gus", 50)};
    const auto board = runSync(fake.fetchPoolLeaderboard(made->id));
    ASSERT_EQ(board.size(), 2u);
    EXPECT_EQ(board[0]["user_id"], "owner");
    EXPECT_EQ(board[1]["total_focus_minutes"], 50);
    EXPECT_EQ(runSync(fake.fetchPoolMemberIds(made->id)), (std::vector<std::string>{"owner", "guest"}));
    EXPECT_TRUE(runSync(fake.leavePool(made->id)));
    EXPECT_FALSE(runSync(fake.isPoolMember(made->id)));

    // The owner blocks the guest, who cannot come back; the owner's own id is refused without a call.
    fake.user = "owner";
    EXPECT_FALSE(runSync(fake.blockPoolMember("owner", made->id)));
    EXPECT_EQ(fake.callCount("blockPoolMember"), 0);
    EXPECT_TRUE(runSync(fake.blockPoolMember("guest", made->id)));
    fake.user = "guest";
    // The guest had already left before the block, so this refusal shows that a block is
    // remembered and does more than remove a current member.
    EXPECT_FALSE(runSync(fake.joinPoolById(made->id, "Gus")));

    // Discovery falls back to the public pools.
    CloudRow open = fake.poolRows.empty() ? CloudRow::object() : fake.poolRows[0];
    open["id"] = "open";
    open["is_public"] = true;
    fake.publicPoolRows = {open};
    fake.discoverFails = true;
    const auto found = runSync(fake.fetchDiscoverablePools());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["id"], "open");
    // One call is the direct fetch made while the pool was private, the other is the fallback just
    // now.
    EXPECT_EQ(fake.callCount("fetchPublicPools"), 2);
}

}  // namespace
}  // namespace tavix
