// Focus pools on the server: made ids and invite codes, joining by code, who sees a private pool, the
// leaderboard made from pool sessions, discovery, and the owner's removal and blocking of members.
#include <regex>
#include <set>

#include "tests/server/server_fixture.h"

namespace tavix::testsupport {
namespace {

using PoolsTest = ServerTest;

// Builds one filter for a query. Callers put it in a Json::array even when it stands alone, and
// two filters in one array narrow together: pool_id plus user_id picks a single membership.
Json eq(const std::string& column, const Json& value) {
    return Json{{"column", column}, {"op", "eq"}, {"value", value}};
}

// Sends pool requests for whichever account is passed in. The class keeps no account itself, so
// one client plays several users and the token given with each call decides who is asking. create
// and read check for a 200 and hand back the data; member, session and rpc return the raw reply,
// so that a test can expect a refusal from them.
class Pools {
  public:
    explicit Pools(HttpsClient& c) : c_(c) {}

    // Inserts a pool as the app does (the written row asked back) and the creator's membership.
    Json create(const Account& a, const std::string& title, bool isPublic,
                const std::string& start = "2026-01-01", const std::string& end = "2026-12-31",
                const Json& displayName = "Owner") {
        // The id, invite_code and created_at are left out because the server answers 400 to an
        // insert that names one of them.
        Json row{{"created_by", a.id},  {"title", title},  {"goal", "Read more"},
                 {"start_date", start}, {"end_date", end}, {"is_public", isPublic}};
        // Without "returning" the caller would not learn the made id and invite code, which the
        // later steps need.
        auto r = c_.query(
            Json{{"table", "focus_pools"}, {"action", "insert"}, {"values", row}, {"returning", true}},
            a.token);
        // EXPECT rather than ASSERT: GoogleTest's ASSERT macros return without a value, so they
        // compile only in functions returning void. After a failure here the code runs on.
        EXPECT_EQ(r.status, 200) << r.body;
        Json pool = r.json()["data"][0];
        // The membership is a second request under the creator's own token. Member counts in the
        // tests therefore include the creator: a pool with one guest has two members.
        auto m = member(a, pool["id"], displayName);
        EXPECT_EQ(m.status, 200) << m.body;
        return pool;
    }
    // The user_id is the caller's own, so this only covers accounts putting themselves into a
    // pool. As an upsert, a repeated call changes the display name of the existing row instead of
    // adding a second one.
    HttpReply member(const Account& a, const Json& poolId, const Json& displayName,
                     const char* action = "upsert") {
        Json doc{{"table", "pool_members"},
                 {"action", action},
                 {"values", Json{{"pool_id", poolId}, {"user_id", a.id}, {"display_name", displayName}}}};
        // The conversion to std::string makes this compare the text; two const char* would be
        // compared by address. Other actions go out without onConflict.
        if (std::string(action) == "upsert") doc["onConflict"] = "pool_id,user_id";
        return c_.query(doc, a.token);
    }
    // The conflict key has three parts, so the same session id sent again by the same account to
    // the same pool replaces the row, while another account or pool may use that id too. The date
    // decides whether the leaderboard counts the session and on which active day.
    HttpReply session(const Account& a, const Json& poolId, const std::string& sessionId, int minutes,
                      const std::string& date) {
        return c_.query(Json{{"table", "pool_sessions"},
                             {"action", "upsert"},
                             {"onConflict", "pool_id,user_id,session_id"},
                             {"values", Json{{"pool_id", poolId},
                                             {"user_id", a.id},
                                             {"session_id", sessionId},
                                             {"duration_minutes", minutes},
                                             {"was_completed", true},
                                             {"session_date", date}}}},
                        a.token);
    }
    // The parameters are the whole request body, keyed by the procedure's own p_ names.
    HttpReply rpc(const Account& a, const std::string& name, const Json& params) {
        return c_.post("/api/v1/db/rpc/" + name, params, a.token);
    }
    // The rows of a table in one pool that the account reads.
    Json read(const Account& a, const std::string& table, const Json& poolId, const Json& order = nullptr) {
        // A pool's id is in the column "id" of focus_pools and in "pool_id" of the other tables
        // read here.
        Json doc{{"table", table},
                 {"action", "select"},
                 {"filters", Json::array({eq(table == "focus_pools" ? "id" : "pool_id", poolId)})}};
        // Without an order the sequence of rows is not fixed by the request. Pass one whenever the
        // test looks at rows by position and more than one can come back.
        if (!order.is_null()) doc["order"] = order;
        auto r = c_.query(doc, a.token);
        // Rows the account may not see are no error: the reply is still 200 with fewer rows or
        // none. Tests for hidden data therefore compare the result with an empty array.
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json()["data"];
    }

  private:
    // Not owned; the client must outlive this helper.
    HttpsClient& c_;
};

// A refusal needs both the 403 and the code 42501, PostgreSQL's SQLSTATE for insufficient
// privilege. The text in what tells the many uses apart when one fails.
void expectRefused(const HttpReply& r, const std::string& what) {
    EXPECT_EQ(r.status, 403) << what << ": " << r.body;
    EXPECT_EQ(r.json()["code"], "42501") << what;
}

// Follows one guest through a private pool: shut out by id, let in by the code, rejoining, then
// leaving. The order matters, since each step relies on the membership the step before left
// behind.
TEST_P(PoolsTest, ThePoolGetsAMadeIdAndInviteCodeAndAPrivatePoolIsJoinedOnlyByItsCode) {
    auto owner = createAccount(*server, *client, "owner@example.org");
    auto guest = createAccount(*server, *client, "guest@example.org");
    Pools p(*client);
    Json pool = p.create(owner, "Deep work week", false);
    ASSERT_TRUE(pool["id"].is_string());
    // The shape of a random (version 4) UUID in lower case: the third group starts with 4, the
    // fourth with 8, 9, a or b.
    EXPECT_TRUE(
        std::regex_match(pool["id"].get<std::string>(),
                         std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    ASSERT_TRUE(pool["invite_code"].is_string());
    const std::string code = pool["invite_code"];
    EXPECT_TRUE(std::regex_match(code, std::regex("[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{8}"))) << code;
    EXPECT_EQ(pool["created_by"], owner.id);
    EXPECT_EQ(pool["is_public"], false);
    EXPECT_TRUE(pool["created_at"].is_string());
    const Json id = pool["id"];

    // A stranger sees nothing of a private pool and cannot put themselves or sessions into it.
    EXPECT_EQ(p.read(guest, "focus_pools", id), Json::array());
    // Reading and writing fail differently: the hidden rows come back as an empty list, while the
    // two writes below are refused with 403.
    EXPECT_EQ(p.read(guest, "pool_members", id), Json::array());
    expectRefused(p.member(guest, id, "Guest"), "joining a private pool by its id");
    expectRefused(p.session(guest, id, "s1", 25, "2026-03-01"), "a session in a pool the caller is not in");
    // Nor move an existing membership into it.
    Json other = p.create(guest, "Guest's own", true);
    // The filter matches the guest's own membership in her own pool, a row she does have. The
    // refusal must therefore come from the new pool_id, not from the row being out of reach.
    expectRefused(client->query(Json{{"table", "pool_members"},
                                     {"action", "update"},
                                     {"values", Json{{"pool_id", id}}},
                                     {"filters", Json::array({eq("pool_id", other["id"])})}},
                                guest.token),
                  "moving a membership");

    // The code joins, with blanks around it and in lower case.
    std::string typed = code;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold.
    for (auto& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto joined =
        p.rpc(guest, "join_pool_with_code", Json{{"p_code", "  " + typed + " "}, {"p_display_name", "Gia"}});
    ASSERT_EQ(joined.status, 200) << joined.body;
    // The reply names the pool by id and title only; the rest is read from focus_pools, which the
    // new membership has just opened to the guest.
    EXPECT_EQ(joined.json()["data"].dump(),
              Json::array({Json{{"pool_id", id}, {"title", "Deep work week"}}}).dump());
    ASSERT_EQ(p.read(guest, "focus_pools", id).size(), 1u);
    // Sorted by joining time, earliest first, so the owner is at index 0 and the guest at index 1
    // in all the checks that follow.
    Json members = p.read(guest, "pool_members", id, Json::array({Json{{"column", "joined_at"}}}));
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0]["user_id"], owner.id);
    EXPECT_EQ(members[1]["user_id"], guest.id);
    EXPECT_EQ(members[1]["display_name"], "Gia");
    // Kept to show that neither rejoining by code nor by id moves the member's place in the
    // joining order.
    const Json joinedAt = members[1]["joined_at"];

    // Joining again keeps one membership and its place; the new display name replaces the old one.
    ASSERT_EQ(p.rpc(guest, "join_pool_with_code", Json{{"p_code", code}, {"p_display_name", "G."}}).status,
              200);
    members = p.read(guest, "pool_members", id, Json::array({Json{{"column", "joined_at"}}}));
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[1]["display_name"], "G.");
    EXPECT_EQ(members[1]["joined_at"], joinedAt);
    // A member (of a private pool too) rejoins by id the same way.
    ASSERT_EQ(p.member(guest, id, "Gianna").status, 200);
    members = p.read(guest, "pool_members", id, Json::array({Json{{"column", "joined_at"}}}));
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[1]["display_name"], "Gianna");
    EXPECT_EQ(members[1]["joined_at"], joinedAt);

    // Codes no pool holds join nothing.
    for (const char* unknown : {"ZZZZZZZZ", "", "   ", "ABC"}) {
        // One code of the right shape, one empty, one of blanks only and one too short. All get
        // 200 with an empty list, so a caller has to look at the data, not the status, to know
        // whether the join worked.
        auto none =
            p.rpc(guest, "join_pool_with_code", Json{{"p_code", unknown}, {"p_display_name", nullptr}});
        EXPECT_EQ(none.status, 200) << unknown;
        EXPECT_EQ(none.json()["data"], Json::array()) << unknown;
    }
    // A JSON number is not converted to text: the wrong type is a 400, unlike a string that
    // matches no pool.
    auto bad = p.rpc(guest, "join_pool_with_code", Json{{"p_code", 12345678}});
    EXPECT_EQ(bad.status, 400);

    // Leaving: the member's own row goes, and with it the view of the private pool.
    auto left = client->query(Json{{"table", "pool_members"},
                                   {"action", "delete"},
                                   {"filters", Json::array({eq("pool_id", id), eq("user_id", guest.id)})}},
                              guest.token);
    // Must succeed before the reads below, which otherwise would still find the guest inside.
    ASSERT_EQ(left.status, 200) << left.body;
    EXPECT_EQ(p.read(guest, "focus_pools", id), Json::array());
    // Only the owner's own row remains; the delete was limited to the guest by the second filter.
    EXPECT_EQ(p.read(owner, "pool_members", id).size(), 1u);
}

// First tries to set each made column on insert, then the invite code on update, all refused with
// 400; then collects codes from many pools to see that they differ.
TEST_P(PoolsTest, MadeColumnsAreTheServersAndInviteCodesDiffer) {
    auto a = createAccount(*server, *client, "codes@example.org");
    Pools p(*client);
    for (const char* column : {"id", "invite_code", "created_at"}) {
        // Creator and title are enough for a valid pool, as the loop further down shows, so the
        // 400 is due to the extra column. created_at gets a well-formed time to keep a format
        // error from being the cause.
        Json row{{"created_by", a.id},
                 {"title", "T"},
                 {column,
                  column == std::string("created_at") ? Json("2026-01-01T00:00:00.000Z") : Json("MINE1234")}};
        auto r =
            client->query(Json{{"table", "focus_pools"}, {"action", "insert"}, {"values", row}}, a.token);
        EXPECT_EQ(r.status, 400) << column << ": " << r.body;
    }
    Json pool = p.create(a, "First", true);
    auto moved = client->query(Json{{"table", "focus_pools"},
                                    {"action", "update"},
                                    {"values", Json{{"invite_code", "AAAAAAAA"}}},
                                    {"filters", Json::array({eq("id", pool["id"])})}},
                               a.token);
    EXPECT_EQ(moved.status, 400);
    // A set drops duplicates: one code from here and 30 from the loop give 31 entries only if no
    // two are equal.
    std::set<std::string> codes{pool["invite_code"].get<std::string>()};
    for (int k = 0; k < 30; ++k) {
        auto r =
            client->query(Json{{"table", "focus_pools"},
                               {"action", "insert"},
                               {"values", Json{{"created_by", a.id}, {"title", "P" + std::to_string(k)}}},
                               {"returning", true}},
                          a.token);
        // ASSERT, because the next line reads the first returned row and there is none after a
        // failure.
        ASSERT_EQ(r.status, 200) << r.body;
        codes.insert(r.json()["data"][0]["invite_code"].get<std::string>());
    }
    EXPECT_EQ(codes.size(), 31u);
}

TEST_P(PoolsTest, TheLeaderboardSumsEachMembersSessionsInsideThePoolsDates) {
    auto owner = createAccount(*server, *client, "lead@example.org");
    auto b = createAccount(*server, *client, "b@example.org");
    auto stranger = createAccount(*server, *client, "stranger@example.org");
    Pools p(*client);
    Json pool = p.create(owner, "March", false, "2026-03-01", "2026-03-31");
    const Json id = pool["id"];
    // The pool is private and a session from a non-member is refused, so joining has to come
    // before the sessions.
    ASSERT_EQ(
        p.rpc(b, "join_pool_with_code", Json{{"p_code", pool["invite_code"]}, {"p_display_name", "Bea"}})
            .status,
        200);

    // Two sessions on one date: they add two to sessions_completed but only one to active_days.
    ASSERT_EQ(p.session(b, id, "s1", 25, "2026-03-02").status, 200);
    ASSERT_EQ(p.session(b, id, "s2", 50, "2026-03-02").status, 200);
    ASSERT_EQ(p.session(b, id, "s3", 30, "2026-03-05").status, 200);
    // The same session sent again replaces its minutes.
    ASSERT_EQ(p.session(b, id, "s3", 40, "2026-03-05").status, 200);
    // Outside the pool's dates: kept, not counted.
    ASSERT_EQ(p.session(b, id, "s4", 500, "2026-04-01").status, 200);
    // Four rows: s1, s2, s3 once despite being sent twice, and s4, which is stored although it
    // lies past the end date.
    EXPECT_EQ(p.read(b, "pool_sessions", id).size(), 4u);
    // Minutes that no session has are refused.
    auto wild = p.session(b, id, "s5", 100000, "2026-03-06");
    // The refused session leaves no trace in the totals below. The limit lies above the 500
    // minutes accepted just before.
    EXPECT_EQ(wild.status, 400) << wild.body;

    Json board = p.read(owner, "pool_leaderboard", id,
                        Json::array({Json{{"column", "total_focus_minutes"}, {"ascending", false}}}));
    ASSERT_EQ(board.size(), 1u);  // the owner has no sessions yet
    // 25 + 50 + 40 = 115 minutes: s3 counts with its second value, and s4 with its 500 is left
    // out. That makes three sessions on two days, 2 and 5 March.
    EXPECT_EQ(board[0].dump(), Json({{"pool_id", id},
                                     {"user_id", b.id},
                                     {"display_name", "Bea"},
                                     {"total_focus_minutes", 115},
                                     {"sessions_completed", 3},
                                     {"active_days", 2}})
                                   .dump());

    // 200 minutes put the owner ahead of the other member's 115. This time the other member reads
    // the board, so both see both rows.
    ASSERT_EQ(p.session(owner, id, "o1", 200, "2026-03-10").status, 200);
    board = p.read(b, "pool_leaderboard", id,
                   Json::array({Json{{"column", "total_focus_minutes"}, {"ascending", false}}}));
    ASSERT_EQ(board.size(), 2u);
    EXPECT_EQ(board[0]["user_id"], owner.id);
    EXPECT_EQ(board[0]["total_focus_minutes"], 200);
    EXPECT_EQ(board[1]["user_id"], b.id);

    // Nobody outside the pool reads its board or its sessions, and the board is never written.
    EXPECT_EQ(p.read(stranger, "pool_leaderboard", id), Json::array());
    // The stranger gets empty lists here, not a 403. The write below comes from a real member, for
    // her own row, and is still refused: sessions are the way to change the board.
    EXPECT_EQ(p.read(stranger, "pool_sessions", id), Json::array());
    expectRefused(
        client->query(Json{{"table", "pool_leaderboard"},
                           {"action", "insert"},
                           {"values", Json{{"pool_id", id}, {"user_id", b.id}, {"total_focus_minutes", 9}}}},
                      b.token),
        "writing the leaderboard");
}

// The pools are created older, hidden, newer, and the results are checked by position, so the
// order of the create calls is part of the test.
TEST_P(PoolsTest, DiscoveryListsPublicPoolsNewestFirstWithMembershipFigures) {
    auto a = createAccount(*server, *client, "disc-a@example.org");
    auto b = createAccount(*server, *client, "disc-b@example.org");
    Pools p(*client);
    Json older = p.create(a, "Older public", true);
    p.create(a, "Hidden", false);
    Json newer = p.create(a, "Newer public", true);
    ASSERT_EQ(p.member(b, older["id"], "B").status, 200);  // anyone joins a public pool by its id

    auto r = p.rpc(b, "discover_pools", Json{{"p_limit", 40}});
    ASSERT_EQ(r.status, 200) << r.body;
    Json rows = r.json()["data"];
    // The private pool was made between the two public ones and is missing from the list.
    ASSERT_EQ(rows.size(), 2u);
    // The figures are worked out for the caller. "Newer public" has only its creator, so one
    // member and is_member false; "Older public" has the creator and the caller, so two and true.
    EXPECT_EQ(rows[0]["title"], "Newer public");
    EXPECT_EQ(rows[0]["member_count"], 1);
    EXPECT_EQ(rows[0]["is_member"], false);
    EXPECT_EQ(rows[1]["title"], "Older public");
    EXPECT_EQ(rows[1]["member_count"], 2);
    EXPECT_EQ(rows[1]["is_member"], true);
    for (const char* key : {"id", "created_by", "title", "goal", "start_date", "end_date", "is_public",
                            "invite_code", "created_at"})
        EXPECT_TRUE(rows[0].contains(key)) << key;

    // The limit cuts the list after sorting, so a limit of 1 leaves the newest pool.
    auto one = p.rpc(b, "discover_pools", Json{{"p_limit", 1}});
    ASSERT_EQ(one.json()["data"].size(), 1u);
    EXPECT_EQ(one.json()["data"][0]["id"], newer["id"]);
    // The limit may be left out, and both pools still come back; a limit that is not a number is a
    // 400.
    EXPECT_EQ(p.rpc(b, "discover_pools", Json::object()).json()["data"].size(), 2u);
    EXPECT_EQ(p.rpc(b, "discover_pools", Json{{"p_limit", "many"}}).status, 400);

    // Public pools are also read directly, newest first.
    auto direct =
        client->query(Json{{"table", "focus_pools"},
                           {"action", "select"},
                           {"filters", Json::array({eq("is_public", true)})},
                           {"order", Json::array({Json{{"column", "created_at"}, {"ascending", false}}})},
                           {"limit", 40}},
                      b.token);
    ASSERT_EQ(direct.json()["data"].size(), 2u);
    EXPECT_EQ(direct.json()["data"][0]["id"], newer["id"]);
}

// Starts with the requests that must change nothing, then removes one member and blocks the other
// to show the difference: the removed one can rejoin, the blocked one cannot.
TEST_P(PoolsTest, OnlyTheOwnerRemovesOrBlocksMembersAndABlockedAccountStaysOut) {
    auto owner = createAccount(*server, *client, "boss@example.org");
    auto m1 = createAccount(*server, *client, "m1@example.org");
    auto m2 = createAccount(*server, *client, "m2@example.org");
    Pools p(*client);
    Json pool = p.create(owner, "Team", true);
    const Json id = pool["id"];
    ASSERT_EQ(p.member(m1, id, "M1").status, 200);
    ASSERT_EQ(p.member(m2, id, "M2").status, 200);

    // Each case is one call and the status it must get. 403 means the caller does not own the
    // pool, and a pool that does not exist gets the same answer; 400 means the caller is the owner
    // but the request itself cannot be carried out. The caller is held by pointer to the accounts
    // above, which outlive the table.
    struct Case {
        const char* what;
        const Account* caller;
        const char* procedure;
        Json params;
        int status;
    } refused[] = {
        {"a member removing another", &m1, "owner_remove_pool_member",
         Json{{"p_pool_id", id}, {"p_member_user_id", m2.id}}, 403},
        {"a member blocking another", &m1, "owner_block_pool_member",
         Json{{"p_pool_id", id}, {"p_member_user_id", m2.id}, {"p_reason", ""}}, 403},
        {"a member removing the owner", &m1, "owner_remove_pool_member",
         Json{{"p_pool_id", id}, {"p_member_user_id", owner.id}}, 403},
        {"a pool that does not exist", &owner, "owner_remove_pool_member",
         Json{{"p_pool_id", "no-such-pool"}, {"p_member_user_id", m1.id}}, 403},
        {"the owner removing themselves", &owner, "owner_remove_pool_member",
         Json{{"p_pool_id", id}, {"p_member_user_id", owner.id}}, 400},
        {"no member named", &owner, "owner_block_pool_member", Json{{"p_pool_id", id}}, 400},
    };
    for (const auto& c : refused) {
        auto r = p.rpc(*c.caller, c.procedure, c.params);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    }
    // Owner, m1 and m2: none of the refused calls took effect.
    EXPECT_EQ(p.read(owner, "pool_members", id).size(), 3u);
    // Nor does a member change or delete the pool itself.
    ASSERT_EQ(client
                  ->query(Json{{"table", "focus_pools"},
                               {"action", "delete"},
                               {"filters", Json::array({eq("id", id)})}},
                          m1.token)
                  .status,
              200);
    ASSERT_EQ(client
                  ->query(Json{{"table", "focus_pools"},
                               {"action", "update"},
                               {"values", Json{{"title", "Mine now"}}},
                               {"filters", Json::array({eq("id", id)})}},
                          m1.token)
                  .status,
              200);
    // Both requests by m1 were answered with 200 because a pool she may not change is simply not
    // matched. The status proves nothing, so the owner's read has to show that the pool still
    // exists under its old title.
    EXPECT_EQ(p.read(owner, "focus_pools", id)[0]["title"], "Team");

    auto removed =
        p.rpc(owner, "owner_remove_pool_member", Json{{"p_pool_id", id}, {"p_member_user_id", m1.id}});
    ASSERT_EQ(removed.status, 200) << removed.body;
    auto blocked = p.rpc(owner, "owner_block_pool_member",
                         Json{{"p_pool_id", id}, {"p_member_user_id", m2.id}, {"p_reason", ""}});
    ASSERT_EQ(blocked.status, 200) << blocked.body;
    // Blocking also ends the membership, so after one removal and one block just the owner is
    // left.
    Json left = p.read(owner, "pool_members", id);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["user_id"], owner.id);

    // A removed member may come back; a blocked one neither by code, nor by id, nor sees it offered.
    EXPECT_EQ(p.member(m1, id, "M1").status, 200);
    // A blocked account gets a 403 for a valid code, whereas an unknown code gets 200 and an empty
    // list.
    expectRefused(
        p.rpc(m2, "join_pool_with_code", Json{{"p_code", pool["invite_code"]}, {"p_display_name", "M2"}}),
        "a blocked account joining by code");
    expectRefused(p.member(m2, id, "M2"), "a blocked account joining by id");
    expectRefused(p.session(m2, id, "late", 10, "2026-02-01"), "a blocked account adding a session");
    // This is the only public pool in the test, so an empty list shows that it is withheld from
    // the blocked account.
    EXPECT_EQ(p.rpc(m2, "discover_pools", Json{{"p_limit", 40}}).json()["data"], Json::array());

    // The owner deletes the pool: its members and sessions go with it.
    ASSERT_EQ(p.session(m1, id, "s", 10, "2026-02-01").status, 200);
    // The same request that m1 sent without effect, now with the owner's token.
    ASSERT_EQ(client
                  ->query(Json{{"table", "focus_pools"},
                               {"action", "delete"},
                               {"filters", Json::array({eq("id", id)})}},
                          owner.token)
                  .status,
              200);
    // Looks into the tables directly, since an empty reply from the API could also mean rows that
    // are merely hidden. There is no WHERE, so the check relies on this pool being the only one
    // stored; before the delete, pool_blocks held the row for m2.
    auto lease = server->server().context().store->acquire();
    for (const char* t : {"pool_members", "pool_sessions", "pool_blocks"})
        EXPECT_TRUE(lease->exec(std::string("SELECT 1 FROM ") + t).rows.empty()) << t;
}

// The owner deletes her account: a pool with other members goes on to its end date under the member
// who joined first (who then manages it, with the blocks she placed); a pool of hers alone goes; her
// own memberships and sessions go from the pools of others.
TEST_P(PoolsTest, DeletingTheCreatorsAccountHandsAPoolWithMembersOnAndRemovesTheRest) {
    auto owner = createAccount(*server, *client, "gone@example.org");
    auto first = createAccount(*server, *client, "first@example.org");
    auto second = createAccount(*server, *client, "second@example.org");
    auto blocked = createAccount(*server, *client, "blocked@example.org");
    Pools p(*client);
    // The end date differs from the helper's default of 2026-12-31, so the later check shows that
    // this pool's own date is kept.
    Json shared = p.create(owner, "Shared", true, "2026-01-01", "2026-06-30");
    Json alone = p.create(owner, "Alone", true);
    Json kept = p.create(first, "Kept", true);
    ASSERT_EQ(p.member(first, shared["id"], "First").status, 200);
    ASSERT_EQ(p.member(second, shared["id"], "Second").status, 200);
    ASSERT_EQ(p.member(blocked, shared["id"], "Blocked").status, 200);
    // Blocking takes this account out of the members, which leaves first and second as possible
    // successors, in that order of joining.
    ASSERT_EQ(p.rpc(owner, "owner_block_pool_member",
                    Json{{"p_pool_id", shared["id"]}, {"p_member_user_id", blocked.id}, {"p_reason", ""}})
                  .status,
              200);
    // The session ids contain the email and so differ by account.
    for (const auto* a : {&owner, &first, &second})
        ASSERT_EQ(p.session(*a, shared["id"], "s-" + a->email, 30, "2026-02-01").status, 200);
    ASSERT_EQ(p.member(owner, kept["id"], "G").status, 200);
    // Gives the owner a session in somebody else's pool, so that both her membership and her
    // session there have to disappear.
    ASSERT_EQ(p.session(owner, kept["id"], "s", 10, "2026-02-01").status, 200);

    auto del =
        client->post("/api/v1/functions/delete-account", Json{{"confirm_email", owner.email}}, owner.token);
    ASSERT_EQ(del.status, 200);
    // The outcome is also in the body, so a 200 alone is not taken as success.
    ASSERT_EQ(del.json()["success"], true) << del.body;

    Json pool = p.read(second, "focus_pools", shared["id"]);
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool[0]["created_by"], first.id);
    EXPECT_EQ(pool[0]["end_date"], "2026-06-30");
    // The code does not change with the owner, so codes already handed out keep working.
    EXPECT_EQ(pool[0]["invite_code"], shared["invite_code"]);
    Json board = p.read(second, "pool_leaderboard", shared["id"]);
    // The board is read without an order, hence a set. The deleted owner had 30 minutes in this
    // pool and must be missing from it.
    std::set<std::string> ranked;
    for (const Json& row : board) ranked.insert(row["user_id"]);
    EXPECT_EQ(ranked, (std::set<std::string>{first.id, second.id}));
    // The new owner manages the pool; the block stays, now hers.
    EXPECT_EQ(p.rpc(first, "owner_remove_pool_member",
                    Json{{"p_pool_id", shared["id"]}, {"p_member_user_id", second.id}})
                  .status,
              200);
    // The 403 shows that the old code still finds the pool and that the block outlived the account
    // that placed it.
    auto rejoin = p.rpc(blocked, "join_pool_with_code", Json{{"p_code", shared["invite_code"]}});
    EXPECT_EQ(rejoin.status, 403) << rejoin.body;
    {
        auto lease = server->server().context().store->acquire();
        // Exactly one block, and its blocked_by now names the new owner, not the deleted account
        // that placed it.
        auto r = lease->exec("SELECT blocked_by FROM pool_blocks WHERE pool_id = ?",
                             {server::Cell::of(shared["id"].get<std::string>())});
        ASSERT_EQ(r.rows.size(), 1u);
        EXPECT_EQ(r.rows[0][0].asText(), first.id);
        for (const char* t : {"pool_members", "pool_sessions"})
            EXPECT_TRUE(lease
                            ->exec(std::string("SELECT 1 FROM ") + t + " WHERE user_id = ?",
                                   {server::Cell::of(owner.id)})
                            .rows.empty())
                << t;
        // Covers two things at once: no pool still names the deleted account as creator, and the
        // pool without other members is gone. The shared pool does not match because its creator
        // was changed.
        EXPECT_TRUE(lease
                        ->exec("SELECT 1 FROM focus_pools WHERE created_by = ? OR id = ?",
                               {server::Cell::of(owner.id), server::Cell::of(alone["id"].get<std::string>())})
                        .rows.empty());
    }
    Json members = p.read(first, "pool_members", kept["id"]);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0]["user_id"], first.id);
    // Empty because the new sole member never had a session here, and the deleted owner's 10
    // minutes went with her account.
    EXPECT_EQ(p.read(first, "pool_leaderboard", kept["id"]), Json::array());
}

// Leaving a pool takes the member off its leaderboard (her sessions stay), rejoining brings her back.
TEST_P(PoolsTest, AMemberWhoLeavesIsOffTheLeaderboardUntilSheRejoins) {
    // Most minutes first, so a position on the board is a rank.
    const Json kByMinutes = Json::array({Json{{"column", "total_focus_minutes"}, {"ascending", false}}});
    auto owner = createAccount(*server, *client, "owner@example.org");
    auto leaver = createAccount(*server, *client, "leaver@example.org");
    Pools p(*client);
    Json id = p.create(owner, "Focus month", true)["id"];
    ASSERT_EQ(p.member(leaver, id, "Leaver").status, 200);
    ASSERT_EQ(p.session(owner, id, "a", 20, "2026-02-01").status, 200);
    ASSERT_EQ(p.session(leaver, id, "b", 90, "2026-02-01").status, 200);
    // Reduces the board to user and minutes in the order received, so one comparison checks
    // ranking, totals and that nobody else is listed.
    auto board = [&](const Account& reader) {
        std::vector<std::pair<std::string, std::int64_t>> out;
        for (const Json& row : p.read(reader, "pool_leaderboard", id, kByMinutes))
            out.emplace_back(row["user_id"], row["total_focus_minutes"]);
        return out;
    };
    using Board = std::vector<std::pair<std::string, std::int64_t>>;
    EXPECT_EQ(board(owner), (Board{{leaver.id, 90}, {owner.id, 20}}));

    auto leave = client->query(Json{{"table", "pool_members"},
                                    {"action", "delete"},
                                    {"filters", Json::array({eq("pool_id", id), eq("user_id", leaver.id)})}},
                               leaver.token);
    ASSERT_EQ(leave.status, 200) << leave.body;
    // The 90 minutes are still stored; it is the missing membership that takes the row off the
    // board.
    EXPECT_EQ(board(owner), (Board{{owner.id, 20}}));
    // Her own list no longer has the pool; her sessions are kept.
    auto mine = client->query(Json{{"table", "pool_members"},
                                   {"action", "select"},
                                   {"filters", Json::array({eq("user_id", leaver.id)})}},
                              leaver.token);
    EXPECT_EQ(mine.json()["data"], Json::array());
    {
        // Counts in the table itself, which tells a session that is kept from one that was
        // deleted; the board looks the same in both cases.
        auto lease = server->server().context().store->acquire();
        EXPECT_EQ(
            lease->exec("SELECT COUNT(*) FROM pool_sessions WHERE user_id = ?", {server::Cell::of(leaver.id)})
                .rows[0][0]
                .asInt(),
            1);
    }

    // The old membership was deleted, so this upsert adds a new row. The 90 minutes return without
    // any session being sent again.
    ASSERT_EQ(p.member(leaver, id, "Back again").status, 200);
    EXPECT_EQ(board(owner), (Board{{leaver.id, 90}, {owner.id, 20}}));
    // The name on the board comes from the current membership, not from the one she had when the
    // session was sent.
    EXPECT_EQ(p.read(owner, "pool_leaderboard", id, kByMinutes)[0]["display_name"], "Back again");
}

// The pool's dates count whole: a session on its first and on its last day is on the board, one on
// the day before or after is not.
TEST_P(PoolsTest, TheLeaderboardCountsThePoolsFirstAndLastDay) {
    auto owner = createAccount(*server, *client, "edges@example.org");
    Pools p(*client);
    const Json id = p.create(owner, "March", false, "2026-03-01", "2026-03-31")["id"];
    // Each session has a different power of ten, so the total shows which ones were counted. The
    // board goes from empty to 10, then 110, and stays at 110 after the last case; a session
    // wrongly let in would show up as an extra 1 or 1000.
    const struct {
        const char* date;
        int minutes;
        bool counted;
    } cases[] = {{"2026-02-28", 1, false}, {"2026-03-01", 10, true}, {"2026-03-31", 100, true}, {"2026-04-01", 1000, false}};
    int expected = 0, sessions = 0;
    for (const auto& c : cases) {
        // Adds the date to the message of any check that fails in this round.
        SCOPED_TRACE(c.date);
        ASSERT_EQ(p.session(owner, id, std::string("s-") + c.date, c.minutes, c.date).status, 200);
        if (c.counted) {
            expected += c.minutes;
            ++sessions;
        }
        Json board = p.read(owner, "pool_leaderboard", id);
        // Until a session counts, the owner has no row at all, rather than a row with 0 minutes.
        if (expected == 0) {
            EXPECT_EQ(board, Json::array());
            continue;
        }
        ASSERT_EQ(board.size(), 1u);
        EXPECT_EQ(board[0]["total_focus_minutes"], expected);
        EXPECT_EQ(board[0]["sessions_completed"], sessions);
        // Each counted session is on a date of its own, so days and sessions are equal here.
        EXPECT_EQ(board[0]["active_days"], sessions);
    }
}

// TEST_P only defines the tests; GoogleTest runs them once the suite is instantiated with
// parameters, so new tests in this suite need no line of their own.
TAVIX_ON_BOTH_STORAGES(PoolsTest);

}  // namespace
}  // namespace tavix::testsupport
