// Query documents on every table: writes and reads keep keys, order and types; filters, order and
// limit; upserts on the key and on onConflict; ownership; the rule deletion record.
#include <algorithm>
#include <atomic>
#include <thread>

#include "server/query/query.h"
#include "tests/server/server_fixture.h"

namespace tavix::testsupport {
namespace {

using server::ColumnType;
using QueryTest = ServerTest;

// A value of the column's type that differs with n.
Json sample(const server::Column& c, int n, const std::string& owner) {
    // The empty string is a placeholder: sampleRow puts the caller's id into the owner column
    // afterwards. The second condition covers a table whose owner column is its own text id, as
    // when the row belongs to the account with that id.
    if (c.name == "user_id" || (c.name == "id" && c.type == ColumnType::Text && owner == "id")) return "";
    switch (c.type) {
        case ColumnType::Text:
            return c.name + "-" + std::to_string(n);
        case ColumnType::Int:
            return 1000 + n;
        case ColumnType::Real:
            return 0.5 + n;
        case ColumnType::Bool:
            return n % 2 == 0;
        case ColumnType::JsonArray:
            // The array mixes a string, an integer and an object, and the object's members are out
            // of alphabetical order, so a storage that sorted members or changed the kind of an
            // element would show up in the comparison of dumps.
            return Json::array({"a" + std::to_string(n), n, Json{{"z", 1}, {"a", 2}}});
        case ColumnType::JsonObject:
            // Again no alphabetical order, with a real, a nested array and a null member, so that
            // a null inside a document is told apart from a member that was dropped.
            return Json{{"zeta", n}, {"alpha", Json::array({1.5, "x"})}, {"mid", nullptr}};
        case ColumnType::UtcInstant:
            // The day is 1 + n % 9, so it stays within 1 to 9 and the fixed "0" before it gives a
            // valid two-digit day: n = 1 gives 2025-03-02 and n = 9 gives 2025-03-01.
            return "2025-03-0" + std::to_string(1 + n % 9) + "T10:15:30.123Z";
        case ColumnType::Instant:
            return "2025-03-0" + std::to_string(1 + n % 9) + "T10:15:30.123";
        case ColumnType::Date:
            return "2025-04-0" + std::to_string(1 + n % 9);
        case ColumnType::Serial:
            return nullptr;
    }
    // Reached only when c.type holds none of the listed kinds, since each case above returns.
    return nullptr;
}

// Builds a row with its members in the order of t.columns. The test below compares texts, so this
// order is part of what it expects from a select of "*".
Json sampleRow(const server::Table& t, int n, const std::string& userId) {
    Json row = Json::object();
    for (const auto& c : t.columns) {
        // A serial value is made by the server, so the column is left out of the row entirely
        // rather than sent as null.
        if (c.type == ColumnType::Serial) continue;
        Json v = sample(c, n, t.owner);
        // The owner column must name the signed-in account: a row naming another one is refused
        // with 403, as RowsOfAnotherAccountAreNeitherWrittenNorRead shows.
        if (c.name == t.owner) v = userId;
        row[c.name] = v;
    }
    return row;
}

// Walks the server's own catalog instead of a fixed list, so a table added there is tested without
// a change here, as long as sample() has a value for each of its column types.
TEST_P(QueryTest, EveryTableKeepsKeysOrderAndTypesThroughAWriteAndARead) {
    auto a = createAccount(*server, *client, "rows@example.org");
    for (const auto& t : server->server().context().catalog.tables()) {
        // Tables with rules for writing (pools, organisations) have their own tests.
        if (!t.clientWrites || t.beforeWrite || t.shared) continue;
        // The assertions in the loop are the same for each table; the trace adds the table's name
        // to a failure message.
        SCOPED_TRACE(t.name);
        Json row = sampleRow(t, 1, a.id);
        auto w = client->query(Json{{"table", t.name},
                                    {"action", "upsert"},
                                    {"columns", "*"},
                                    {"values", row},
                                    {"returning", true}},
                               a.token);
        ASSERT_EQ(w.status, 200) << w.body;
        Json back = rows(a, t.name);
        // The account is new and wrote a single row, so exactly one must come back. The assertion
        // is fatal because back[0] is read next.
        ASSERT_EQ(back.size(), 1u);
        // From here expected serves as a flag: it is emptied when the table has a serial column,
        // and the test then compares column by column, since the reply holds a key that the sent
        // row lacks.
        Json expected = row;
        for (const auto& c : t.columns)
            if (c.type == ColumnType::Serial) expected = Json::object();
        if (expected.empty()) {
            // A table with a server-made key: the written columns come back with it, in order.
            for (const auto& [k, v] : row.items()) EXPECT_EQ(back[0][k], v) << k;
            // The key's value depends on the server, so only its kind is checked. The loop then
            // moves on, because the later steps write the same row again and need a key in it to
            // match on.
            EXPECT_TRUE(back[0]["id"].is_number_integer());
            continue;
        }
        // Byte for byte: key order, integers against reals, nested objects as sent.
        EXPECT_EQ(back[0].dump(), row.dump());
        // The rows returned by the write itself must have the same text as those of a later read,
        // so a client may use either.
        EXPECT_EQ(w.json()["data"][0].dump(), row.dump());
        // A select's reply is the text dump() writes, null cells too.
        Json nulls = row;
        // Makes a second version of the row with null in each nullable column, except for the
        // owner and the key columns. Those stay as they are so that the upsert hits the same row.
        for (const auto& c : t.columns)
            if (c.nullable && c.name != t.owner && std::find(t.key.begin(), t.key.end(), c.name) == t.key.end())
                nulls[c.name] = nullptr;
        // Both versions share one key, so each upsert replaces the row before it and the read
        // finds one row. The second pass also shows that an explicit null overwrites a stored
        // value instead of being taken as a column left out.
        for (const Json& written : {row, nulls}) {
            ASSERT_EQ(client->query(Json{{"table", t.name}, {"action", "upsert"}, {"values", written}}, a.token).status,
                      200);
            auto read = client->query(Json{{"table", t.name}, {"action", "select"}, {"columns", "*"}}, a.token);
            // The whole body is compared, not just its rows, so a further member beside "data" or
            // any extra white space would fail here.
            const Json expected{{"data", Json::array({written})}};
            EXPECT_EQ(read.body, expected.dump());
        }
        // A write without returning answers no rows.
        auto quiet = client->query(
            Json{{"table", t.name}, {"action", "upsert"}, {"columns", "*"}, {"values", row}}, a.token);
        // Naming columns is not enough to get rows back: "returning" must be set, or data is null
        // rather than an empty list.
        EXPECT_EQ(quiet.json()["data"], nullptr);
    }
}

// The four rows, as id, minutes, completed, category and start: s0 is 10, true, deep, 3 January;
// s1 is 20, false, deep, 1 January; s2 is 30, true, deep, no start; s3 is 40, false, no category,
// 2 January. The expected lists below follow from these.
TEST_P(QueryTest, FiltersOrderAndLimit) {
    auto a = createAccount(*server, *client, "filters@example.org");
    Json values = Json::array();
    const char* starts[] = {"2025-01-03T08:00:00.000", "2025-01-01T08:00:00.000", nullptr,
                            "2025-01-02T08:00:00.000"};
    for (int k = 0; k < 4; ++k) {
        Json r{{"id", "s" + std::to_string(k)},
               {"user_id", a.id},
               {"duration_minutes", 10 * (k + 1)},
               {"was_completed", k % 2 == 0},
               {"category", k == 3 ? Json() : Json("deep")}};
        // The entry for s2 is a null pointer, which cannot be turned into a string, so it is
        // mapped to a JSON null by hand.
        r["started_at"] = starts[k] ? Json(starts[k]) : Json();
        values.push_back(r);
    }
    ASSERT_EQ(
        client->query(Json{{"table", "focus_sessions"}, {"action", "upsert"}, {"values", values}}, a.token)
            .status,
        200);
    // Runs a select on focus_sessions and gives the ids in the order of the reply. A part passed
    // as nullptr is left out of the document altogether, which is a different request from sending
    // it as null.
    auto ids = [&](Json filters, Json order = nullptr, Json limit = nullptr) {
        Json doc{{"table", "focus_sessions"}, {"action", "select"}, {"columns", "id"}};
        if (!filters.is_null()) doc["filters"] = filters;
        if (!order.is_null()) doc["order"] = order;
        if (!limit.is_null()) doc["limit"] = limit;
        auto r = client->query(doc, a.token);
        // Not ASSERT_EQ, because GoogleTest's fatal assertions work only in functions that return
        // void, and this lambda returns the ids.
        EXPECT_EQ(r.status, 200) << r.body;
        std::vector<std::string> out;
        // Held in a local so that the loop does not depend on how long the value given by json()
        // lives.
        Json data = r.json()["data"];
        for (const auto& row : data) out.push_back(row["id"]);
        return out;
    };
    using V = std::vector<std::string>;
    // Used wherever more than one row can match: without an order the sequence of rows would be
    // left to the storage, and these comparisons depend on it.
    Json byId = Json::array({Json{{"column", "id"}, {"ascending", true}, {"nullsFirst", false}}});
    EXPECT_EQ(ids(Json::array({Json{{"column", "id"}, {"op", "eq"}, {"value", "s2"}}})), V{"s2"});
    // The bound is inclusive: 30 itself (s2) is in the result. The expected list stands in
    // parentheses because the macro would otherwise split it at its comma.
    EXPECT_EQ(ids(Json::array({Json{{"column", "duration_minutes"}, {"op", "gte"}, {"value", 30}}}), byId),
              (V{"s2", "s3"}));
    // A listed value that matches no row, here zz, is ignored and does not make the request fail.
    EXPECT_EQ(ids(Json::array({Json{{"column", "id"}, {"op", "in"}, {"value", {"s1", "s3", "zz"}}}}), byId),
              (V{"s1", "s3"}));
    // An empty list is a valid request that matches nothing; it must neither fail nor be treated
    // as if there were no filter.
    EXPECT_EQ(ids(Json::array({Json{{"column", "id"}, {"op", "in"}, {"value", Json::array()}}})), V{});
    EXPECT_EQ(ids(Json::array({Json{{"column", "was_completed"}, {"op", "eq"}, {"value", true}}}), byId),
              (V{"s0", "s2"}));
    // Here eq with null finds the rows whose column is null. A plain SQL comparison with NULL is
    // never true, so the filter needs a null test of its own.
    EXPECT_EQ(ids(Json::array({Json{{"column", "category"}, {"op", "eq"}, {"value", nullptr}}})), V{"s3"});
    // A date without a time can be compared with an instant. s3 starts at 08:00 on 2 January and
    // passes, s1 on 1 January does not, and s2 has no start and is dropped.
    EXPECT_EQ(
        ids(Json::array({Json{{"column", "started_at"}, {"op", "gte"}, {"value", "2025-01-02"}}}), byId),
        (V{"s0", "s3"}));
    // Two filters together.
    EXPECT_EQ(ids(Json::array({Json{{"column", "duration_minutes"}, {"op", "gte"}, {"value", 20}},
                               Json{{"column", "was_completed"}, {"op", "eq"}, {"value", false}}}),
                  byId),
              (V{"s1", "s3"}));
    // Order with nulls last either way, then limit.
    Json desc = Json::array({Json{{"column", "started_at"}, {"ascending", false}, {"nullsFirst", false}}});
    // Only the direction differs from desc. s2, which has no start, must stay last in both, so the
    // place of nulls follows nullsFirst and not the direction.
    Json asc = Json::array({Json{{"column", "started_at"}, {"ascending", true}, {"nullsFirst", false}}});
    // From latest to earliest: 3 January (s0), 2 January (s3), 1 January (s1), then the null (s2).
    EXPECT_EQ(ids(nullptr, desc), (V{"s0", "s3", "s1", "s2"}));
    EXPECT_EQ(ids(nullptr, asc), (V{"s1", "s3", "s0", "s2"}));
    // The limit cuts the ordered result, so the two latest starts remain, not whichever two rows
    // were found first.
    EXPECT_EQ(ids(nullptr, desc, 2), (V{"s0", "s3"}));
    // Zero means no rows; it must not be read as "no limit".
    EXPECT_EQ(ids(nullptr, desc, 0), V{});
}

// The "cs" filter keeps a row when its array holds every listed element. r1 has several days and
// apps, r2 one day and an empty list of apps, and r3 has null for days and sends no apps.
TEST_P(QueryTest, ContainsFilterOnArrays) {
    auto a = createAccount(*server, *client, "cs@example.org");
    Json rules =
        Json::array({Json{{"id", "r1"}, {"user_id", a.id}, {"days", {1, 2, 3}}, {"apps", {"a.exe", "b.exe"}}},
                     Json{{"id", "r2"}, {"user_id", a.id}, {"days", {3}}, {"apps", Json::array()}},
                     Json{{"id", "r3"}, {"user_id", a.id}, {"days", nullptr}}});
    ASSERT_EQ(client->query(Json{{"table", "focus_rules"}, {"action", "upsert"}, {"values", rules}}, a.token)
                  .status,
              200);
    // Each case holds the column, the list that must be contained and the ids expected in order of
    // id. For days, [3] is in r1 and r2 while [1, 3] is in r1 alone; the text "3" matches nothing
    // because the stored days are numbers.
    struct Case {
        std::string column;
        Json value;
        std::vector<std::string> ids;
    } cases[] = {
        {"days", {3}, {"r1", "r2"}}, {"days", {1, 3}, {"r1"}}, {"days", Json::array(), {"r1", "r2"}},
        {"apps", {"b.exe"}, {"r1"}}, {"apps", {"c.exe"}, {}},  {"days", {"3"}, {}},
    };
    for (const auto& c : cases) {
        auto r = client->query(
            Json{
                {"table", "focus_rules"},
                {"action", "select"},
                {"columns", "id"},
                {"filters", Json::array({Json{{"column", c.column}, {"op", "cs"}, {"value", c.value}}})},
                {"order", Json::array({Json{{"column", "id"}, {"ascending", true}, {"nullsFirst", false}}})}},
            a.token);
        // Fatal, so that a refused request ends the test here instead of going on to read rows
        // from an error reply.
        ASSERT_EQ(r.status, 200) << r.body;
        std::vector<std::string> got;
        Json data = r.json()["data"];
        for (const auto& row : data) got.push_back(row["id"]);
        // An empty list is contained in every array, but not in a null.
        EXPECT_EQ(got, c.ids) << c.column << " cs " << c.value.dump();
    }
}

// Goes through the ways in which a write meets an existing row: replaced by the table's key,
// replaced by the named columns, changed in part, refused as a duplicate, or updated through a
// filter. Each step builds on the rows left by the one before.
TEST_P(QueryTest, UpsertReplacesOnTheKeyOrOnConflictColumns) {
    auto a = createAccount(*server, *client, "upsert@example.org");
    // Sends one upsert as account a. Without onConflict the member is absent from the document and
    // the table's own key decides which row is replaced.
    auto put = [&](const std::string& table, Json row, Json onConflict = nullptr) {
        Json doc{{"table", table}, {"action", "upsert"}, {"columns", "*"}, {"values", row}};
        if (!onConflict.is_null()) doc["onConflict"] = onConflict;
        return client->query(doc, a.token);
    };
    // daily_stats has no id: the user and the date are the key.
    ASSERT_EQ(
        put("daily_stats", Json{{"user_id", a.id}, {"date", "2024-03-05"}, {"focus_minutes", 10}}).status,
        200);
    ASSERT_EQ(
        put("daily_stats", Json{{"user_id", a.id}, {"date", "2024-03-05"}, {"focus_minutes", 25}}).status,
        200);
    ASSERT_EQ(
        put("daily_stats", Json{{"user_id", a.id}, {"date", "2024-03-06"}, {"focus_minutes", 5}}).status,
        200);
    // Three writes but two rows: the two for 5 March share user and date, so the second replaced
    // the first, while 6 March is a row of its own.
    Json stats = rows(a, "daily_stats");
    ASSERT_EQ(stats.size(), 2u);
    // The rows are searched by date since no order is relied on here. The later value, 25, must
    // have won over 10.
    for (const auto& s : stats) {
        if (s["date"] == "2024-03-05") {
            EXPECT_EQ(s["focus_minutes"], 25);
        }
    }

    // Names the conflict columns explicitly, as a comma-separated list. The same event is written
    // twice, with streak_after going from 1 to 2, and a single row must remain.
    ASSERT_EQ(
        put("streak_events", Json{{"id", "e1"}, {"user_id", a.id}, {"streak_after", 1}}, "user_id,id").status,
        200);
    ASSERT_EQ(
        put("streak_events", Json{{"id", "e1"}, {"user_id", a.id}, {"streak_after", 2}}, "user_id,id").status,
        200);
    Json events = rows(a, "streak_events");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["streak_after"], 2);

    // An update of part of the row keeps the other columns.
    ASSERT_EQ(
        put("focus_rules", Json{{"id", "r"}, {"user_id", a.id}, {"name", "Work"}, {"start_minutes", 540}})
            .status,
        200);
    // Leaves out start_minutes, which the write before set to 540. A column that is not sent keeps
    // its value, unlike one sent as null.
    ASSERT_EQ(put("focus_rules", Json{{"id", "r"}, {"user_id", a.id}, {"name", "Deep work"}}).status, 200);
    Json rule = rows(a, "focus_rules")[0];
    EXPECT_EQ(rule["name"], "Deep work");
    EXPECT_EQ(rule["start_minutes"], 540);

    // A conflict column that the table does not have is the caller's error. The code is the one
    // PostgreSQL uses for an undefined column, and it is expected on both storages.
    auto unknown = put("streak_events", Json{{"id", "e1"}, {"user_id", a.id}}, "user_id,nope");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.json()["code"], "42703");
    // This column exists, but no unique key covers it, so it cannot decide which row to replace.
    // That is reported with a code of its own, apart from the unknown column above.
    auto notUnique = put("streak_events", Json{{"id", "e1"}, {"user_id", a.id}}, "type");
    EXPECT_EQ(notUnique.status, 400);
    EXPECT_EQ(notUnique.json()["code"], "42P10");

    // A plain insert of an existing key is a conflict; an update changes the filtered rows.
    auto dup = client->query(
        Json{
            {"table", "focus_rules"}, {"action", "insert"}, {"values", Json{{"id", "r"}, {"user_id", a.id}}}},
        a.token);
    // A duplicate key gives 409 rather than 400, with PostgreSQL's code for a unique violation, so
    // a client can tell it from a malformed request.
    EXPECT_EQ(dup.status, 409);
    EXPECT_EQ(dup.json()["code"], "23505");
    auto upd =
        client->query(Json{{"table", "focus_rules"},
                           {"action", "update"},
                           {"columns", "id,name"},
                           {"filters", Json::array({Json{{"column", "id"}, {"op", "eq"}, {"value", "r"}}})},
                           {"values", Json{{"enabled", false}, {"name", "Off"}}},
                           {"returning", true}},
                      a.token);
    ASSERT_EQ(upd.status, 200) << upd.body;
    // "enabled" was written too, but the reply holds just the columns asked for, in the order
    // asked for.
    EXPECT_EQ(upd.json()["data"].dump(), R"([{"id":"r","name":"Off"}])");
}

// Account a writes one row in each of three tables, then b tries to take over, add to, read,
// change and delete them. The last block reads everything again as a, to show that none of it had
// an effect.
TEST_P(QueryTest, RowsOfAnotherAccountAreNeitherWrittenNorRead) {
    auto a = createAccount(*server, *client, "owner@example.org");
    auto b = createAccount(*server, *client, "other@example.org");
    Json mine{{"id", "shared-id"}, {"user_id", a.id}, {"duration_minutes", 25}};
    ASSERT_EQ(
        client->query(Json{{"table", "focus_sessions"}, {"action", "upsert"}, {"values", mine}}, a.token)
            .status,
        200);
    ASSERT_EQ(client
                  ->query(Json{{"table", "focus_rules"},
                               {"action", "upsert"},
                               {"values", Json{{"id", "rule-a"}, {"user_id", a.id}}}},
                          a.token)
                  .status,
              200);
    // In profiles the row's id is the account's id, so ownership is checked on that column; the
    // table sends no user_id.
    ASSERT_EQ(client
                  ->query(Json{{"table", "profiles"},
                               {"action", "upsert"},
                               {"values", Json{{"id", a.id}, {"name", "A"}}}},
                          a.token)
                  .status,
              200);

    // Requests sent with b's token that must be refused outright. In the update case b has no
    // rules at that point, so the refusal must come from the values sent and not from a row that
    // was matched.
    struct Case {
        const char* what;
        Json doc;
    } refused[] = {
        {"upsert over another account's row (same id)",
         Json{{"table", "focus_sessions"},
              {"action", "upsert"},
              {"values", Json{{"id", "shared-id"}, {"user_id", b.id}, {"duration_minutes", 1}}}}},
        {"row naming another account", Json{{"table", "focus_sessions"},
                                            {"action", "upsert"},
                                            {"values", Json{{"id", "new"}, {"user_id", a.id}}}}},
        {"insert naming another account", Json{{"table", "activity_logs"},
                                               {"action", "insert"},
                                               {"values", Json{{"id", "x"}, {"user_id", a.id}}}}},
        {"profile of another account",
         Json{{"table", "profiles"}, {"action", "upsert"}, {"values", Json{{"id", a.id}, {"name", "B"}}}}},
        {"update moving a row to another account",
         Json{{"table", "focus_rules"}, {"action", "update"}, {"values", Json{{"user_id", a.id}}}}},
        {"second row of a batch naming another account",
         Json{{"table", "focus_rules"},
              {"action", "upsert"},
              {"values", Json::array({Json{{"id", "ok"}, {"user_id", b.id}},
                                      Json{{"id", "bad"}, {"user_id", a.id}}})}}},
        {"the deletion record is written by the server only",
         Json{{"table", "focus_rules_deleted"},
              {"action", "insert"},
              {"values", Json{{"id", "x"}, {"user_id", b.id}}}}},
    };
    for (const auto& c : refused) {
        auto r = client->query(c.doc, b.token);
        EXPECT_EQ(r.status, 403) << c.what << ": " << r.body;
        // The code is PostgreSQL's for insufficient privilege. It is the same for each case,
        // whether the row exists, is new or lies in a table closed to clients.
        EXPECT_EQ(r.json()["code"], "42501") << c.what;
    }
    // Nothing of a refused batch was written.
    EXPECT_EQ(rows(b, "focus_rules").size(), 0u);

    // Reads, deletes and updates reach only the caller's rows.
    auto seen = client->query(
        Json{{"table", "focus_sessions"},
             {"action", "select"},
             {"filters", Json::array({Json{{"column", "user_id"}, {"op", "eq"}, {"value", a.id}}})}},
        b.token);
    // Asking for another account's rows by name is not an error: the filter is applied within the
    // caller's own rows, which leaves an empty list.
    EXPECT_EQ(seen.json()["data"], Json::array());
    EXPECT_EQ(rows(b, "profiles"), Json::array());
    // Deleting by the id of another account's rule succeeds with no rows, the same reply as for an
    // id that does not exist, so it does not tell b that the rule is there.
    auto del = client->query(
        Json{{"table", "focus_rules"},
             {"action", "delete"},
             {"returning", true},
             {"filters", Json::array({Json{{"column", "id"}, {"op", "eq"}, {"value", "rule-a"}}})}},
        b.token);
    EXPECT_EQ(del.status, 200);
    EXPECT_EQ(del.json()["data"], Json::array());
    // There is no filter at all, so the limit to the caller's own rows is the one thing that keeps
    // this update away from a's session.
    auto upd = client->query(
        Json{{"table", "focus_sessions"}, {"action", "update"}, {"values", Json{{"duration_minutes", 99}}}},
        b.token);
    EXPECT_EQ(upd.status, 200);

    Json still = rows(a, "focus_sessions");
    ASSERT_EQ(still.size(), 1u);
    // Still the first value: neither 1 from the refused upsert nor 99 from the update without a
    // filter.
    EXPECT_EQ(still[0]["duration_minutes"], 25);
    EXPECT_EQ(rows(a, "focus_rules").size(), 1u);
    EXPECT_EQ(rows(a, "profiles")[0]["name"], "A");
    // The delete by b must not leave a record for a either; a client that trusts these records
    // would otherwise drop a rule that still exists.
    EXPECT_EQ(rows(a, "focus_rules_deleted"), Json::array());
}

// A delete of a rule also writes its id to focus_rules_deleted under the same owner. The test
// checks that this happens once for each rule really removed, and not for ids that were never
// there.
TEST_P(QueryTest, DeletingARuleLeavesADeletionRecordForItsOwner) {
    auto a = createAccount(*server, *client, "rules@example.org");
    auto b = createAccount(*server, *client, "rules2@example.org");
    Json rulesA = Json::array({Json{{"id", "r1"}, {"user_id", a.id}}, Json{{"id", "r2"}, {"user_id", a.id}}});
    ASSERT_EQ(client->query(Json{{"table", "focus_rules"}, {"action", "upsert"}, {"values", rulesA}}, a.token)
                  .status,
              200);
    auto del = [&](const Account& who, const std::string& id) {
        return client->query(
            Json{{"table", "focus_rules"},
                 {"action", "delete"},
                 {"columns", "*"},
                 {"filters", Json::array({Json{{"column", "id"}, {"op", "eq"}, {"value", id}}})}},
            who.token);
    };
    ASSERT_EQ(del(a, "r1").status, 200);
    EXPECT_EQ(del(a, "r1").status, 200);  // already gone: still a success
    EXPECT_EQ(del(a, "never").status, 200);
    auto ids = client->query(
        Json{{"table", "focus_rules_deleted"},
             {"action", "select"},
             {"columns", "id"},
             {"filters", Json::array({Json{{"column", "user_id"}, {"op", "eq"}, {"value", a.id}}})}},
        a.token);
    ASSERT_EQ(ids.status, 200);
    // Three deletes gave one record: the repeated delete of r1 added no second one, and the
    // unknown id left none.
    EXPECT_EQ(ids.json()["data"].dump(), R"([{"id":"r1"}])");
    EXPECT_EQ(rows(a, "focus_rules").size(), 1u);
    EXPECT_EQ(rows(b, "focus_rules_deleted"), Json::array());
}

// Values that do not fit their column are refused as sent, never stored wrapped or as impossible dates;
// an "in" list has the same bound on both storages.
TEST_P(QueryTest, OutOfRangeNumbersImpossibleDatesAndHugeInListsAreRefused) {
    auto a = createAccount(*server, *client, "values@example.org");
    // Adds the owner to each row, so the cases below need to hold only the column under test and
    // the key.
    auto write = [&](const char* table, Json row) {
        row["user_id"] = a.id;
        return client->query(Json{{"table", table}, {"action", "upsert"}, {"values", row}}, a.token);
    };
    // The refused cases for focus_sessions share the id "a", so one that was stored by mistake
    // would show up as a row "a" in the read after the loop.
    struct Case {
        const char* what;
        const char* table;
        std::string row;  // JSON text, so that numbers arrive exactly as written
        long status;
        const char* code;
    } cases[] = {
        {"2^63", "focus_sessions", R"({"id":"a","duration_minutes":9223372036854775808})", 400, "22003"},
        {"2^64 - 1", "focus_sessions", R"({"id":"a","duration_minutes":18446744073709551615})", 400, "22003"},
        {"1e19", "focus_sessions", R"({"id":"a","duration_minutes":1e19})", 400, "22003"},
        {"-2^63 - 1", "focus_sessions", R"({"id":"a","duration_minutes":-9223372036854775809})", 400, "22003"},
        {"a fraction", "focus_sessions", R"({"id":"a","duration_minutes":2.5})", 400, "22P02"},
        {"month 13, day 45, hour 99", "focus_sessions", R"({"id":"a","started_at":"2026-13-45T99:00"})", 400, "22P02"},
        {"30 February", "focus_sessions", R"({"id":"a","started_at":"2025-02-30T10:00:00"})", 400, "22P02"},
        {"minute 60", "focus_sessions", R"({"id":"a","ended_at":"2025-02-03T10:60:00"})", 400, "22P02"},
        {"29 February of 2025", "daily_stats", R"({"date":"2025-02-29"})", 400, "22P02"},
        {"day 0", "daily_stats", R"({"date":"2025-01-00"})", 400, "22P02"},
        {"2^63 - 1", "focus_sessions", R"({"id":"max","duration_minutes":9223372036854775807})", 200, ""},
        {"-2^63", "focus_sessions", R"({"id":"min","duration_minutes":-9223372036854775808})", 200, ""},
        {"29 February of 2024", "daily_stats", R"({"date":"2024-02-29"})", 200, ""},
        {"a real instant with an offset", "focus_sessions", R"({"id":"t","started_at":"2024-02-29T23:59:59.999+05:30"})",
         200, ""},
    };
    for (const auto& c : cases) {
        // nlohmann's parser picks the kind of number by its range: 2^63 and 2^64 - 1 become
        // unsigned integers, while 1e19 and -2^63 - 1 become reals. The range check is therefore
        // exercised for more than one kind.
        auto r = write(c.table, Json::parse(c.row));
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        // An accepted write has no error code, so the empty string in those cases is just a filler
        // and is not compared.
        if (c.status != 200) {
            EXPECT_EQ(r.json()["code"], c.code) << c.what;
        }
    }
    Json stored = client->query(Json{{"table", "focus_sessions"},
                                     {"action", "select"},
                                     {"columns", "id,duration_minutes"},
                                     {"order", Json::array({Json{{"column", "id"}}})}},
                                a.token)
                      .json()["data"];
    // The two ends of the signed 64-bit range must come back digit for digit. The order names only
    // a column, and the ids come in ascending order: max, min, t.
    EXPECT_EQ(stored, Json::parse(R"([{"id":"max","duration_minutes":9223372036854775807},)"
                                  R"({"id":"min","duration_minutes":-9223372036854775808},)"
                                  R"({"id":"t","duration_minutes":null}])"));
    // Just 29 February 2024 was stored; the two impossible dates left nothing.
    EXPECT_EQ(rows(a, "daily_stats").size(), 1u);

    // A filter value out of range, and "in" lists at and past their bound.
    auto select = [&](const Json& filter) {
        return client->query(Json{{"table", "focus_sessions"}, {"action", "select"}, {"filters", Json::array({filter})}},
                             a.token);
    };
    // A filter value gets the same range check as a stored one: 2^63 is one past the largest
    // signed 64-bit integer, and it is refused rather than wrapped to a negative bound.
    auto big = select(Json::parse(R"({"column":"duration_minutes","op":"gte","value":9223372036854775808})"));
    EXPECT_EQ(big.status, 400) << big.body;
    Json ids = Json::array();
    // Fills the list with id0 to id999, exactly 1000 values, the largest list that is accepted.
    for (int k = 0; k < 1000; ++k) ids.push_back("id" + std::to_string(k));
    auto atBound = select(Json{{"column", "id"}, {"op", "in"}, {"value", ids}});
    EXPECT_EQ(atBound.status, 200) << atBound.body.substr(0, 200);
    // Extends the same list to 70000 values. It must be turned down with the code and message
    // checked below, not fail somewhere inside the storage.
    for (int k = 1000; k < 70000; ++k) ids.push_back("id" + std::to_string(k));
    auto huge = select(Json{{"column", "id"}, {"op", "in"}, {"value", ids}});
    EXPECT_EQ(huge.status, 400) << huge.body.substr(0, 200);
    EXPECT_EQ(huge.json()["code"], "54000");
    EXPECT_NE(huge.json()["message"].get<std::string>().find("1000"), std::string::npos);
    // Many filters add up to the same bound.
    Json filters = Json::array();
    // Six filters of 1000 values each: every list would pass alone, but together they hold 6000,
    // so a check of each list on its own would not be enough.
    for (int k = 0; k < 6; ++k) filters.push_back(Json{{"column", "id"}, {"op", "in"}, {"value", Json(ids.begin(), ids.begin() + 1000)}});
    auto many = client->query(Json{{"table", "focus_sessions"}, {"action", "select"}, {"filters", filters}}, a.token);
    EXPECT_EQ(many.status, 400) << many.body.substr(0, 200);
}

// Unknown names get a 404 on both routes. For procedures the code and a text message are checked
// as well, so the error can be read by a client that expects PostgREST's form.
TEST_P(QueryTest, ProceduresAndFunctions) {
    auto a = createAccount(*server, *client, "rpc@example.org");
    auto r = client->post("/api/v1/db/rpc/no_such_procedure", Json::object(), a.token);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json()["code"], "PGRST202");
    EXPECT_TRUE(r.json()["message"].is_string());
    auto f = client->post("/api/v1/functions/no-such-function", Json::object(), a.token);
    EXPECT_EQ(f.status, 404);
}

TEST_P(QueryTest, DeleteAccountNeedsTheAccountsEmailAndRemovesEverything) {
    auto a = createAccount(*server, *client, "leave@example.org");
    auto b = createAccount(*server, *client, "stay@example.org");
    // Both accounts get the same kinds of rows, so that a delete reaching too far would be seen in
    // b's tables.
    for (const auto* acc : {&a, &b}) {
        ASSERT_EQ(client
                      ->query(Json{{"table", "focus_rules"},
                                   {"action", "upsert"},
                                   {"values", Json{{"id", "r-" + acc->id}, {"user_id", acc->id}}}},
                              acc->token)
                      .status,
                  200);
        ASSERT_EQ(
            client
                ->query(Json{{"table", "profiles"}, {"action", "upsert"}, {"values", Json{{"id", acc->id}}}},
                        acc->token)
                .status,
            200);
    }
    // The address belongs to a real account, but not to the caller. The reply is still 200 and the
    // refusal is in the body, so a client has to look at "success" and not at the status.
    auto wrong = client->post("/api/v1/functions/delete-account", Json{{"confirm_email", "stay@example.org"}},
                              a.token);
    ASSERT_EQ(wrong.status, 200);
    EXPECT_EQ(wrong.json()["success"], false);
    EXPECT_TRUE(wrong.json()["error"].is_string());
    EXPECT_EQ(rows(a, "focus_rules").size(), 1u);

    auto ok = client->post("/api/v1/functions/delete-account", Json{{"confirm_email", "Leave@example.org"}},
                           a.token);
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"success":true})");
    // The token issued before the deletion must stop working at once, and the sign-in below shows
    // that the password is gone too.
    EXPECT_EQ(client->request("GET", "/api/auth/get-session", std::nullopt, a.token).status, 401);
    EXPECT_EQ(
        client->post("/api/auth/sign-in/email", Json{{"email", a.email}, {"password", a.password}}).status,
        401);
    // The address can sign up again; the other account is untouched.
    EXPECT_EQ(
        client->post("/api/auth/sign-up/email", Json{{"email", a.email}, {"password", a.password}}).status,
        200);
    EXPECT_EQ(rows(b, "focus_rules").size(), 1u);
    EXPECT_EQ(rows(b, "profiles").size(), 1u);
}
// Reads of one row by its key are answered on the I/O threads, straight into the reply's text: the
// same rows and text as any other select, and a signed-out session is refused at once.
TEST_P(QueryTest, AKeyLookupAnswersAsAnySelectAndStopsWithTheSession) {
    auto in = createAccount(*server, *client, "lookup@example.org");
    // The second id holds quotes, a backslash, control characters and multi-byte text, all of
    // which must be escaped or copied correctly. Its number is -(2^53 + 1), which a double cannot
    // hold: a detour through one would give back ...992 instead of ...993.
    const Json values = Json::array(
        {Json{{"id", "plain"}, {"user_id", in.id}, {"phase", "focus"}, {"duration_minutes", 25},
              {"started_at", "2025-06-01T09:00:00.000"}},
         Json{{"id", "odd \"text\" \\ \b\f\n\r\t \x01\x1f\x7f é€😀"}, {"user_id", in.id}, {"phase", "focus"},
              {"duration_minutes", -9007199254740993LL}, {"started_at", "2025-06-01T09:00:00.000"}}});
    ASSERT_EQ(client->query(Json{{"table", "focus_sessions"}, {"action", "upsert"}, {"values", values}}, in.token).status,
              200);
    // One row by its id with a limit of 1, the form that counts as a key lookup when op is "eq".
    // The token is a parameter so that the same lookup can be made with different sessions.
    auto byKey = [&](const std::string& id, const std::string& op, const std::string& token) {
        return client->query(Json{{"table", "focus_sessions"},
                                  {"action", "select"},
                                  {"columns", "*"},
                                  {"filters", Json::array({Json{{"column", "id"}, {"op", op}, {"value", id}}})},
                                  {"limit", 1}},
                             token);
    };
    for (const auto& row : values) {
        const std::string id = row["id"];
        SCOPED_TRACE(id);
        auto lookup = byKey(id, "eq", in.token);
        ASSERT_EQ(lookup.status, 200) << lookup.body;
        // Written as nlohmann's dump() writes it.
        EXPECT_EQ(lookup.body, Json::parse(lookup.body).dump());
        ASSERT_EQ(lookup.json()["data"].size(), 1u);
        // The reply has all columns of the table, so the test checks those that were sent and
        // leaves the others alone.
        for (const auto& [k, v] : row.items()) EXPECT_EQ(lookup.json()["data"][0][k], v) << k;
        // A select that is not a key lookup runs on its lane; the text is the same.
        auto scan = client->query(Json{{"table", "focus_sessions"},
                                       {"action", "select"},
                                       {"columns", "*"},
                                       {"filters", Json::array({Json{{"column", "id"}, {"op", "in"}, {"value", Json::array({id})}}})}},
                                  in.token);
        EXPECT_EQ(scan.body, lookup.body);
    }
    // A key that does not exist gives 200 with an empty list, as with any other filter, and not a
    // 404.
    EXPECT_EQ(byKey("missing", "eq", in.token).body, R"({"data":[]})");

    // Opens a second session for the same account, so that signing it out can be told apart from
    // an effect on the account as a whole.
    auto other = client->post("/api/auth/sign-in/email", Json{{"email", "lookup@example.org"}, {"password", in.password}});
    ASSERT_EQ(other.status, 200) << other.body;
    const std::string second = other.headers["set-auth-token"];
    // Used once before the sign-out, so that anything the server keeps about a session after a
    // lookup would be in place when the next lookup must be refused.
    EXPECT_EQ(byKey("plain", "eq", second).status, 200);
    ASSERT_EQ(client->post("/api/auth/sign-out", Json::object(), second).status, 200);
    auto refused = byKey("plain", "eq", second);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.json()["code"], "PGRST301");
    EXPECT_EQ(byKey("plain", "eq", "not a token").status, 401);
    // The first session goes on working: signing out ends the one session whose token was sent.
    EXPECT_EQ(byKey("plain", "eq", in.token).status, 200);
}

// Key lookups of several clients at once share the I/O threads' database links, several in flight
// on one: each reply is its own request's row, of its own account, in its own columns, also while
// new statement shapes are prepared among them and signed-out tokens are refused.
TEST_P(QueryTest, KeyLookupsInFlightTogetherEachGetTheirOwnRow) {
    const std::vector<Account> accounts{createAccount(*server, *client, "many1@example.org"),
                                        createAccount(*server, *client, "many2@example.org")};
    // Rows per account, numbered 0 to 11. The clients also ask for number 12, which does not
    // exist, so that empty replies are mixed in with the others.
    constexpr int kRows = 12;
    for (const auto& a : accounts) {
        Json values = Json::array();
        // Each id holds its owner's address and number, and duration_minutes repeats the number,
        // so a reply that was swapped with another request's can be recognised from its content.
        for (int k = 0; k < kRows; ++k)
            values.push_back(Json{{"id", a.email + "-" + std::to_string(k)}, {"user_id", a.id}, {"phase", "focus"},
                                  {"duration_minutes", k}, {"started_at", "2025-06-01T09:00:00.000"}});
        ASSERT_EQ(client->query(Json{{"table", "focus_sessions"}, {"action", "upsert"}, {"values", values}}, a.token).status,
                  200);
    }
    // Different column lists need different statements. All of them include id, which the check
    // below relies on.
    const std::vector<std::string> shapes{"*", "id", "id,duration_minutes", "duration_minutes,id,user_id"};
    std::atomic<int> wrong{0}, checked{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t)
        clients.emplace_back([&, t] {
            // Each thread has a client of its own, so the requests really overlap and no
            // connection state is shared on this side.
            HttpsClient own(server->url(), server->caFile());
            for (int n = 0; n < 40; ++n) {
                // The account alternates with each request, and neighbouring threads start on
                // opposite ones, so lookups for both are under way together.
                const Account& a = accounts[(t + n) % 2];
                // Runs over 0 to 12 with a different start for each thread. For t = 1 and n = 5 it
                // is 12 % 13 = 12, the row that does not exist.
                const int k = (t * 7 + n) % (kRows + 1);  // kRows: no such row
                const std::string id = a.email + "-" + std::to_string(k);
                const std::string columns = shapes[(t + 3 * n) % shapes.size()];
                // True for n = 4, 13, 22 and 31, so 4 of each client's 40 requests carry an
                // invalid token and must get 401 in the midst of the valid ones.
                const bool signedOut = n % 9 == 4;
                auto r = own.query(Json{{"table", "focus_sessions"},
                                        {"action", "select"},
                                        {"columns", columns},
                                        {"filters", Json::array({Json{{"column", "id"}, {"op", "eq"}, {"value", id}}})},
                                        {"limit", 1}},
                                   signedOut ? "no such token" : a.token);
                bool ok = r.status == (signedOut ? 401 : 200);
                if (ok && !signedOut) {
                    const Json data = r.json()["data"];
                    ok = data.size() == (k == kRows ? 0u : 1u);
                    if (ok && k < kRows) {
                        // The number of columns is the commas plus one; "*" has no comma, so 18 is
                        // added to reach the 19 columns of focus_sessions. This number must change
                        // whenever a column is added to that table or removed from it.
                        ok = data[0]["id"] == id && data[0].size() == static_cast<size_t>(std::count(columns.begin(), columns.end(), ',') + 1 + (columns == "*" ? 18 : 0));
                        // Each column is looked at only if the request asked for it: reading a
                        // missing member of a const nlohmann object is undefined behaviour.
                        if (columns != "id") ok = ok && data[0]["duration_minutes"] == k;
                        if (columns.find("user_id") != std::string::npos || columns == "*")
                            ok = ok && data[0]["user_id"] == a.id;
                    }
                }
                if (!ok) {
                    ++wrong;
                    ADD_FAILURE() << id << " " << columns << (signedOut ? " signed out" : "") << ": " << r.status
                                  << " " << r.body;
                }
                ++checked;
            }
        });
    // The threads use the counters, accounts and shapes by reference, so all must have ended
    // before the counters are read and these locals go away.
    for (auto& c : clients) c.join();
    // 8 clients with 40 requests each. Without this count, a loop that ended early would pass, as
    // it would report nothing wrong.
    EXPECT_EQ(checked.load(), 320);
    EXPECT_EQ(wrong.load(), 0);
}

// Text goes into a reply exactly as nlohmann's dump() writes it, and what dump() refuses (text that
// is not UTF-8) is refused too.
TEST(JsonText, WritesWhatDumpWritesAndRefusesWhatItRefuses) {
    // Two of these are built with an explicit length. For the one with a zero byte this is
    // essential, because a plain literal would end there and leave only "nul". The last one
    // includes U+10FFFF, the highest code point there is.
    const std::vector<std::string> written{"", "plain", "q\"b\\s/", std::string("\b\f\n\r\t\x01\x1f\x7f", 8),
                                           std::string("nul\0in", 6), "é€😀 \xF4\x8F\xBF\xBF \xEF\xBF\xBF"};
    for (const auto& text : written) {
        // Starts with a character already in place, to show that the function appends to the text
        // and does not replace it.
        std::string out = "x";
        EXPECT_TRUE(server::appendJsonText(out, text)) << text;
        EXPECT_EQ(out, "x" + Json(text).dump());
    }
    // Covers the ways in which UTF-8 can be malformed: sequences cut short, overlong forms such as
    // C0 80, a surrogate (ED A0 80), values past U+10FFFF and a continuation byte without a lead.
    const std::vector<std::string> refused{"\xC3", "\xC0\x80", "\xC1\xBF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                           "\xE2\x82", "\xF5\x80\x80\x80", "ok \x80", "\xE0\x9F\xBF"};
    for (const auto& text : refused) {
        std::string out;
        EXPECT_FALSE(server::appendJsonText(out, text)) << text;
        // With its default settings dump() throws on such text, while appendJsonText reports it
        // through its result; this line confirms that both draw the boundary in the same place.
        EXPECT_THROW((void)Json(text).dump(), Json::exception);
    }
}

// A request body is read into the value Json::parse gives, down to the order of members, the
// kinds of numbers and the member a repeated name leaves; what it refuses is refused.
TEST(QueryDocument, ReadsWhatParseReads) {
    // Whole documents come first, bare values among them, then broken ones: empty, cut short, a
    // trailing comma, text after the end, a missing colon, invalid UTF-8 and a comment. No
    // expected results are listed, as Json::parse decides each case.
    const std::vector<std::string> texts{
        R"({"table":"t","action":"select","filters":[{"column":"id","op":"eq","value":"s1"}],"limit":1})",
        R"({"z":1,"a":{"y":[1,-2,3.5,1e400,-0.0,18446744073709551615,-9223372036854775808,true,false,null]},"m":""})",
        R"({"k":1,"b":2,"k":{"x":[3]},"c":[],"d":{}})",
        R"([[],[[{}]],"\u00e9\ud83d\ude00\n",{"":0}])",
        " 42 ",
        R"("text")",
        "null",
        "",
        "{",
        R"({"a":1,})",
        R"({"a":1} x)",
        R"([1,2)",
        R"({"a" 1})",
        "\"\xC3\"",
        "// c\n{}",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        // The last argument turns exceptions off, so a bad text gives a discarded value that can
        // be compared with the empty result of parseDocument.
        const Json expected = Json::parse(text, nullptr, false);
        const auto got = server::parseDocument(text);
        ASSERT_EQ(got.has_value(), !expected.is_discarded());
        if (got) {
            // The text is compared besides the value because nlohmann's equality treats 1 and 1.0
            // as the same, whereas their dumps differ.
            EXPECT_EQ(got->dump(), expected.dump());
            EXPECT_EQ(*got, expected);
        }
    }
}

// Runs the QueryTest cases once for each storage. The two plain TEST cases above need no server
// and are not part of this.
TAVIX_ON_BOTH_STORAGES(QueryTest);

}  // namespace
}  // namespace tavix::testsupport
