// The profiles table of a database made before it had the blocked sites: the server adds the column
// at start and keeps every row; rows of clients that do not send the column keep what is stored.
#include <gtest/gtest.h>

#include "tests/server/server_fixture.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/temp_dir.h"

namespace tavix::testsupport {
namespace {

class ProfilesUpgradeTest : public ::testing::TestWithParam<Storage> {};

TEST_P(ProfilesUpgradeTest, AnOlderDatabaseGainsTheBlockedSitesAndKeepsItsRows) {
    TempDir dir{"tavix-profiles-upgrade"};
    const std::string db = GetParam() == Storage::Sqlite ? "sqlite:" + (dir.path() / "old.db").string()
                                                         : PgCluster::instance().createDatabase();
    const std::string email = "old@example.org", password = "from before 123";
    {
        // The schema as it was: every migration but the one that adds the column, and a profile row.
        auto store = olderDatabase(
            db, [](const server::Migration& m) { return m.module != "personal" || m.version < 2; }, email,
            password, true);
        auto lease = store->acquire();
        lease->exec(
            "INSERT INTO profiles (id, name, total_xp, blocked_apps) VALUES ('old-id', 'Old', 1200, "
            "'[\"steam.exe\"]')");
        EXPECT_THROW(lease->exec("SELECT blocked_sites FROM profiles"), std::exception);
    }
    const auto profile = [](HttpsClient& c, const std::string& token) {
        auto r = c.query(Json{{"table", "profiles"}, {"action", "select"}, {"columns", "*"}}, token);
        EXPECT_EQ(r.status, 200) << r.body;
        const Json rows = r.json()["data"];
        EXPECT_EQ(rows.size(), 1u) << r.body;
        return rows.empty() ? Json::object() : rows[0];
    };
    const auto upsert = [](HttpsClient& c, const std::string& token, const Json& row) {
        auto r =
            c.query(Json{{"table", "profiles"}, {"action", "upsert"}, {"values", Json::array({row})}}, token);
        EXPECT_EQ(r.status, 200) << r.body;
    };
    // Two starts: the first upgrades, the second finds nothing left to do.
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        TestServer upgraded(GetParam(), [&](server::ServerConfig& c) { c.database = db; });
        HttpsClient c(upgraded.url(), upgraded.caFile());
        auto in = c.post("/api/auth/sign-in/email", Json{{"email", email}, {"password", password}});
        ASSERT_EQ(in.status, 200) << in.body;
        const std::string token = in.headers["set-auth-token"];
        Json row = profile(c, token);
        EXPECT_EQ(row["name"], start == 1 ? "Old" : "Old 1") << row.dump();
        EXPECT_EQ(row["total_xp"], 1200) << row.dump();
        EXPECT_EQ(row["blocked_apps"], Json::array({"steam.exe"})) << row.dump();
        if (start == 1) {
            EXPECT_TRUE(row.contains("blocked_sites") && row["blocked_sites"].is_null()) << row.dump();
            upsert(c, token, {{"id", "old-id"}, {"blocked_sites", Json::array({"news.example.com"})}});
        }
        EXPECT_EQ(profile(c, token)["blocked_sites"], Json::array({"news.example.com"}));
        // A client that does not know the column leaves the stored sites as they are.
        upsert(c, token, {{"id", "old-id"}, {"name", "Old " + std::to_string(start)}});
        row = profile(c, token);
        EXPECT_EQ(row["name"], "Old " + std::to_string(start)) << row.dump();
        EXPECT_EQ(row["blocked_sites"], Json::array({"news.example.com"})) << row.dump();
        EXPECT_EQ(row["blocked_apps"], Json::array({"steam.exe"})) << row.dump();
    }
    if (GetParam() == Storage::Postgres) PgCluster::instance().dropDatabase(db);
}

TAVIX_ON_BOTH_STORAGES(ProfilesUpgradeTest);

}  // namespace
}  // namespace tavix::testsupport
