#pragma once
// The cloud tests' world: the local stores on a private APPDATA (as the store tests have them), the
// real tavix_server on loopback (SQLite or PostgreSQL, the test's parameter), one account signed in
// through the app's own client, and the cloud backend service installed as the process's backend.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/services/backend/backend_auth.h"
#include "app/services/backend/backend_client.h"
#include "app/services/backend/cloud_backend_service.h"
#include "tests/app/services/store_test_env.h"
#include "tests/support/test_server.h"

namespace tavix::cloudtest {

using storetest::drainEvents;
using testsupport::runSync;

// A second signed-in client on the same server, for another account.
struct OtherUser {
    testsupport::Account account;
    std::unique_ptr<BackendClient> client;
};

class CloudWorld : public storetest::StoreTest, public ::testing::WithParamInterface<testsupport::Storage> {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        server = std::make_unique<testsupport::TestServer>(GetParam());
        http = std::make_unique<testsupport::HttpsClient>(server->url(), server->caFile());
        account = testsupport::createAccount(*server, *http, "ann@example.com");
        client = signedInClient(account, "main");
        service = std::make_unique<CloudBackendService>(client.get());
        BackendService::setInstance(service.get());
        BackendService::resetSyncErrorCount();
    }

    void TearDown() override {
        drainEvents();
        BackendService::setInstance(&backend);
        StoreTest::TearDown();
        service.reset();
        client.reset();
        http.reset();
        server.reset();
    }

    std::unique_ptr<BackendClient> signedInClient(const testsupport::Account& who, const std::string& name) {
        BackendClientOptions options;
        options.caFile = server->caFile();
        auto c = std::make_unique<BackendClient>(server->url() + "/", options);
        auto prefs = runSync(PreferencesStore::open(tmp.path() / (name + "-prefs.json")));
        m_prefs.push_back(prefs);
        c->auth().setStore([p = prefs.get()] { return p; });
        c->auth().setKeyFile(tmp.path() / (name + ".key"));
        runSync(c->auth().signInWithPassword(who.email, who.password));
        return c;
    }

    OtherUser signUpOther(const std::string& email) {
        OtherUser o;
        o.account = testsupport::createAccount(*server, *http, email);
        o.client = signedInClient(o.account, email);
        return o;
    }

    // Every row of the table that belongs to the account, as the server holds it.
    Json selectAll(const std::string& table, const std::string& userColumn) {
        Json doc = Json::object();
        doc["table"] = table;
        doc["action"] = "select";
        doc["columns"] = "*";
        doc["filters"] = Json::array({Json{{"column", userColumn}, {"op", "eq"}, {"value", account.id}}});
        const auto reply = http->query(doc, account.token);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json()["data"];
    }

    // Empties the local boxes and the local owner mark, as on a new device.
    void emptyLocalStores() {
        drainEvents();
        runSync(db->clearAll());
        drainEvents();
    }

    // The preferences store of the signed-in client made k-th (0: the main one).
    PreferencesStore& prefsOf(std::size_t k = 0) { return *m_prefs.at(k); }

    std::unique_ptr<testsupport::TestServer> server;
    std::unique_ptr<testsupport::HttpsClient> http;
    testsupport::Account account;
    std::unique_ptr<BackendClient> client;
    std::unique_ptr<CloudBackendService> service;

  private:
    std::vector<std::shared_ptr<PreferencesStore>> m_prefs;
};

}  // namespace tavix::cloudtest
