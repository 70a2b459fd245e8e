// PostgreSQL restarts under a running server: the broken connections (the pooled ones and the I/O
// threads' own) are replaced before any request fails; while the database is down every request
// gets 503 with Retry-After, never a 500; once it is back the server serves again without a restart
// of its own.
#include <filesystem>

#include "server/core/log.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/test_server.h"

#include <gtest/gtest.h>

namespace tavix::testsupport {
namespace {

class OwnCluster {
  public:
    OwnCluster() { PgCluster::start(dir_.path().string()); }
    ~OwnCluster() { PgCluster::stop(dir_.path().string()); }
    std::string url() const { return "postgresql:///postgres?host=" + dir_.path().string() + "&user=tavix"; }
    const std::string dir() const { return dir_.path().string(); }

  private:
    TempDir dir_{"tavix-own-pg"};
};

TEST(ServerPostgresRestart, BrokenConnectionsAreReplacedAndAnOutageIsA503) {
    OwnCluster pg;
    TempDir data("tavix-pg-restart");
    server::ServerConfig cfg;
    cfg.port = 0;
    cfg.dataDir = data.path() / "data";
    cfg.threads = 4;
    cfg.database = pg.url();
    server::setServerLogQuiet(std::getenv("TAVIX_SERVER_TEST_LOG") == nullptr);
    server::Server s(cfg);
    s.start();
    HttpsClient c(s.url(), s.caFile().string());
    // An account and a row, through the server's own mail folder for the code.
    ASSERT_EQ(c.post("/api/auth/sign-up/email", Json{{"email", "pg@example.org"}, {"password", "long enough 1"}}).status,
              200);
    std::string code;
    for (const auto& e : std::filesystem::directory_iterator(cfg.dataDir / "outbox")) {
        std::string text = ReadFile(e.path());
        code = text.substr(text.find("code is ") + 8, 8);
    }
    auto v = c.post("/api/auth/email-otp/verify-email", Json{{"email", "pg@example.org"}, {"otp", code}});
    ASSERT_EQ(v.status, 200) << v.body;
    const std::string token = v.headers["set-auth-token"];
    int n = 0;
    // A mix of what a client sends: reads, writes, the session check, a procedure.
    auto requests = [&] {
        std::vector<HttpReply> out;
        ++n;
        out.push_back(c.query(Json{{"table", "focus_sessions"}, {"action", "select"}, {"columns", "id"}}, token));
        // A key lookup, which the I/O threads send on links of their own.
        out.push_back(c.query(Json{{"table", "focus_sessions"},
                                   {"action", "select"},
                                   {"columns", "id"},
                                   {"filters", Json::array({Json{{"column", "id"}, {"op", "eq"}, {"value", "s1"}}})}},
                              token));
        out.push_back(c.query(Json{{"table", "focus_sessions"},
                                   {"action", "upsert"},
                                   {"values", Json{{"id", "s" + std::to_string(n)}, {"duration_minutes", n}}}},
                              token));
        out.push_back(c.request("GET", "/api/auth/get-session", std::nullopt, token));
        out.push_back(c.post("/api/v1/db/rpc/discover_pools", Json::object(), token));
        return out;
    };
    for (const auto& r : requests()) ASSERT_EQ(r.status, 200) << r.body;

    // Every pooled connection (reads and writes) has been used; the restart ends them all.
    for (int k = 0; k < 8; ++k) requests();
    PgCluster::restart(pg.dir());
    for (int round = 0; round < 4; ++round)
        for (const auto& r : requests()) EXPECT_EQ(r.status, 200) << "after the restart: " << r.body;

    // Down: 503 with Retry-After, whatever the request.
    PgCluster::stopFast(pg.dir());
    for (int round = 0; round < 2; ++round)
        for (const auto& r : requests()) {
            EXPECT_EQ(r.status, 503) << "while down: " << r.body;
            EXPECT_FALSE(r.headers.count("retry-after") == 0) << r.body;
        }
    // Back: served again.
    PgCluster::startAgain(pg.dir());
    for (const auto& r : requests()) EXPECT_EQ(r.status, 200) << "after the start: " << r.body;
    auto stored = c.query(Json{{"table", "focus_sessions"}, {"action", "select"}, {"columns", "id"}}, token);
    EXPECT_GE(stored.json()["data"].size(), 10u);
    s.stop();
    s.wait();
}

}  // namespace
}  // namespace tavix::testsupport
