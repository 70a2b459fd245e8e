#pragma once
// A fresh tavix_server (on SQLite or on PostgreSQL, by the test's parameter) and a client for it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "server/auth/crypto.h"
#include "tests/support/test_server.h"

namespace tavix::testsupport {

class ServerTest : public ::testing::TestWithParam<Storage> {
  protected:
    void SetUp() override {
        server = std::make_unique<TestServer>(GetParam(), [this](server::ServerConfig& c) { adjust(c); });
        client = std::make_unique<HttpsClient>(server->url(), server->caFile());
    }
    void TearDown() override {
        client.reset();
        server.reset();
    }
    virtual void adjust(server::ServerConfig&) {}

    // The caller's rows of a table, as the server answers a select of all columns.
    Json rows(const Account& a, const std::string& table) {
        auto r = client->query(Json{{"table", table}, {"action", "select"}, {"columns", "*"}}, a.token);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json()["data"];
    }

    std::unique_ptr<TestServer> server;
    std::unique_ptr<HttpsClient> client;
};

// A row of a table of request bodies: what it shows, the path it is posted to, the body, the token
// ("" for none).
struct BodyCase {
    const char* what;
    const char* path;
    std::string body;
    std::string token;
};

// A database as an older server left it: the migrations of the built-in modules that `wanted` keeps,
// and one account written directly, its password hashed as the server does. The store stays open for
// more rows.
inline std::unique_ptr<server::Store> olderDatabase(
    const std::string& db, const std::function<bool(const server::Migration&)>& wanted,
    const std::string& email, const std::string& password, bool verified) {
    auto store = server::openStore(db, 1);
    std::vector<server::Migration> before;
    for (const auto& module : server::builtinModules())
        for (const auto& m : module->migrations())
            if (wanted(m)) before.push_back(m);
    server::runMigrations(*store, before);
    auto lease = store->acquire();
    using server::Cell;
    lease->exec(
        "INSERT INTO users (id, email, name, password_hash, email_verified, created_at, updated_at) "
        "VALUES ('old-id', ?, 'Old', ?, ?, '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')",
        {Cell::of(email), Cell::of(server::crypto::hashPassword(password)),
         Cell::of(static_cast<std::int64_t>(verified ? 1 : 0))});
    return store;
}

inline std::string storageName(const ::testing::TestParamInfo<Storage>& info) {
    return info.param == Storage::Sqlite ? "Sqlite" : "Postgres";
}

}  // namespace tavix::testsupport

#define TAVIX_ON_BOTH_STORAGES(suite)                                                                      \
    INSTANTIATE_TEST_SUITE_P(                                                                              \
        Storage, suite,                                                                                    \
        ::testing::Values(::tavix::testsupport::Storage::Sqlite, ::tavix::testsupport::Storage::Postgres), \
        ::tavix::testsupport::storageName)
