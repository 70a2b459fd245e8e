// The user state's account sync on the app's real backend client against the real tavix_server on
// loopback (SQLite): sign-in as the recorded owner, the first sign-in adopting the local data, and
// another account's sign-in wiping the local store while the server keeps each account's rows
// apart. BackendService::initialize runs once per process, so the scenarios share one test.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/providers/user_provider.h"
#include "app/services/auth/auth_service.h"
#include "app/services/backend/backend_auth.h"
#include "app/services/backend/backend_client.h"
#include "app/utils/env_config.h"
#include "provider_env.h"
#include "tests/support/test_server.h"

namespace tavix {
namespace {

using namespace providertest;
using testsupport::Json;

FocusSessionModel localSession(const std::string& id, const DateTime& start) {
    FocusSessionModel s;
    s.id = id;
    s.startedAt = start;
    s.completedAt = start + std::chrono::minutes(25);
    s.wasCompleted = true;
    s.durationMinutes = 25;
    s.taskTitle = "Alice's report";
    return s;
}

Json selectAll(testsupport::HttpsClient& raw, const std::string& table, const std::string& token) {
    const testsupport::HttpReply reply = raw.query({{"table", table}, {"action", "select"}}, token);
    EXPECT_EQ(reply.status, 200) << table << ": " << reply.body;
    const Json body = reply.json();
    const auto it = body.is_object() ? body.find("data") : body.end();
    EXPECT_TRUE(it != body.end() && it->is_array()) << table << ": " << reply.body;
    return it != body.end() && it->is_array() ? *it : Json::array();
}

class AccountLoopbackTest : public ::testing::Test {
  protected:
    void TearDown() override {
        settle(idle());
        user_.reset();
        AuthService::setInstance(nullptr);
        BackendService::setInstance(nullptr);
        EnvConfig::reset();
        env_.reset();
    }
    std::function<bool()> idle() {
        return [this] {
            return (!user_ || user_->backgroundWork() == 0) && !DatabaseService::cloudWorkPending();
        };
    }
    void signIn(const testsupport::Account& account) {
        if (BackendService::instance().hasUser()) runSync(BackendService::client()->auth().signOut());
        ASSERT_EQ(runSync(AuthService::instance().signIn(account.email, account.password)), std::nullopt);
        ASSERT_EQ(BackendService::instance().userId(), account.id);
        runSync(user_->onSignedIn(*env_->database));
        settle(idle());
    }
    PreferencesStore& prefs() const { return *StorageService::preferences(); }

    std::unique_ptr<ProviderEnv> env_ = std::make_unique<ProviderEnv>(DateTime::local(2026, 3, 27, 10, 0));
    std::unique_ptr<UserProvider> user_;
};

TEST_F(AccountLoopbackTest, OwnerAdoptionAndAnotherAccountsWipeOnTheRealServer) {
    testsupport::TestServer server(testsupport::Storage::Sqlite);
    testsupport::HttpsClient raw(server.url(), server.caFile());
    const auto alice = testsupport::createAccount(server, raw, "alice@example.com");
    const auto bob = testsupport::createAccount(server, raw, "bob@example.com");
    // Alice's rows already on the server from another device.
    const auto upsert = [&](const std::string& table, Json row, const std::string& token) {
        const auto reply =
            raw.query({{"table", table}, {"action", "upsert"}, {"values", Json::array({row})}}, token);
        ASSERT_EQ(reply.status, 200) << table << ": " << reply.body;
    };
    upsert(
        "focus_rules",
        {{"id", "rule-alice"}, {"user_id", alice.id}, {"name", "Alice's mornings"}, {"apps", {"alice.exe"}}},
        alice.token);
    upsert("focus_sessions", {{"id", "s-alice-cloud"}, {"user_id", alice.id}, {"duration_minutes", 25}},
           alice.token);
    upsert("profiles", {{"id", alice.id}, {"name", "Alice"}, {"total_xp", 1200}}, alice.token);

    // The app's client pointed at the loopback server, as at start-up.
    EnvConfig::loadFromString("BACKEND_URL=" + server.url() + "\nBACKEND_CA_FILE=" + server.caFile() + "\n");
    runSync(BackendService::initialize());
    ASSERT_NE(BackendService::client(), nullptr);
    EXPECT_FALSE(BackendService::instance().hasUser());

    // Local data made before any sign-in.
    runSync(env_->storage->setUserName("Alice"));
    runSync(env_->storage->setOnboardingComplete(true));
    runSync(env_->storage->setTotalXP(1200));
    runSync(env_->storage->setNeverAllowedSites({"alice-only.example"}));
    runSync(env_->database->insertFocusSession(localSession("s1", DateTime::local(2026, 3, 26, 9, 0))));
    user_ = std::make_unique<UserProvider>();
    runSync(user_->loadUser(*env_->storage));
    settle(idle());

    // First sign-in: the local data becomes Alice's.
    signIn(alice);
    EXPECT_EQ(user_->accountSyncStatus(), AccountSyncStatus::synced);
    EXPECT_EQ(user_->accountSyncMessage(), "All set. Your progress is now saved to your account.");
    EXPECT_EQ(env_->storage->localDataOwnerId(), alice.id);
    EXPECT_EQ(env_->storage->accountIsolationVersion(), 2);
    EXPECT_EQ(user_->user().id, alice.id);
    EXPECT_EQ(user_->user().name, "Alice");
    EXPECT_EQ(env_->database->getFocusSessions(10).size(), 1u);

    // Alice again, the recorded owner: everything stays.
    signIn(alice);
    EXPECT_EQ(user_->accountSyncStatus(), AccountSyncStatus::synced);
    EXPECT_EQ(user_->accountSyncMessage(), "All set. Your data on this computer is synced.");
    EXPECT_EQ(env_->storage->localDataOwnerId(), alice.id);
    EXPECT_EQ(env_->database->getFocusSessions(10).size(), 1u);
    EXPECT_EQ(user_->user().name, "Alice");
    EXPECT_EQ(user_->user().totalXP, 1200);

    // Bob signs in on this machine: the local store is wiped, his saved sign-in survives.
    signIn(bob);
    EXPECT_EQ(user_->accountSyncStatus(), AccountSyncStatus::synced);
    EXPECT_EQ(env_->storage->localDataOwnerId(), bob.id);
    EXPECT_EQ(user_->user().id, bob.id);
    EXPECT_NE(user_->user().name, "Alice");
    EXPECT_LT(user_->user().totalXP, 1200);
    EXPECT_TRUE(user_->user().neverAllowedSites.empty());
    EXPECT_TRUE(env_->database->getFocusSessions(10).empty());
    ASSERT_TRUE(prefs().containsKey(BackendAuth::kSessionKey));
    EXPECT_EQ(BackendService::instance().userId(), bob.id);
    // The saved entry is Bob's session: the server accepts its token for Bob.
    const std::string bobToken = BackendService::client()->auth().currentSession()->token;
    const auto who = raw.request("GET", "/api/auth/get-session", std::nullopt, bobToken);
    ASSERT_EQ(who.status, 200) << who.body;
    EXPECT_NE(who.body.find(bob.id), std::string::npos);

    // Nothing of Alice reached Bob's rows; Alice's rows are untouched.
    for (const char* table : {"profiles", "focus_rules", "focus_sessions", "daily_stats", "streak_events"}) {
        SCOPED_TRACE(table);
        for (const Json& row : selectAll(raw, table, bobToken)) {
            const std::string text = row.dump();
            EXPECT_EQ(text.find("Alice"), std::string::npos) << text;
            EXPECT_EQ(text.find("alice"), std::string::npos) << text;
            EXPECT_EQ(text.find(alice.id), std::string::npos) << text;
            EXPECT_EQ(text.find("\"s1\""), std::string::npos) << text;
        }
    }
    const Json aliceRules = selectAll(raw, "focus_rules", alice.token);
    ASSERT_EQ(aliceRules.size(), 1u);
    EXPECT_EQ(aliceRules[0]["id"], "rule-alice");
    // Hers from the other device and the one this machine uploaded for her.
    ASSERT_EQ(selectAll(raw, "focus_sessions", alice.token).size(), 2u);
    const Json aliceProfile = selectAll(raw, "profiles", alice.token);
    ASSERT_EQ(aliceProfile.size(), 1u);
    EXPECT_EQ(aliceProfile[0]["name"], "Alice");
    EXPECT_EQ(aliceProfile[0]["total_xp"], 1200);
}

// The first sync on a new device of an account whose profile the server holds: the profile's
// first answers are lost on the way (a loaded machine, a slow server). A fetch that fails is asked
// again quietly and then merged; one that never answers leaves the server's profile as it is, the
// sync tells that it needs attention, and the retry merges the profile before it uploads one.
TEST_F(AccountLoopbackTest, AProfileLostOnTheWayAtTheFirstSyncIsAskedAgainNeverOverwritten) {
    testsupport::TestServer server(testsupport::Storage::Sqlite);
    testsupport::HttpsClient raw(server.url(), server.caFile());
    const auto alice = testsupport::createAccount(server, raw, "alice@example.com");
    const auto profileRows = [&] { return selectAll(raw, "profiles", alice.token); };
    const auto upsert =
        raw.query({{"table", "profiles"},
                   {"action", "upsert"},
                   {"values", Json::array({{{"id", alice.id}, {"name", "Alice"}, {"total_xp", 1200}}})}},
                  alice.token);
    ASSERT_EQ(upsert.status, 200) << upsert.body;
    EnvConfig::loadFromString("BACKEND_URL=" + server.url() + "\nBACKEND_CA_FILE=" + server.caFile() + "\n");
    runSync(BackendService::initialize());
    user_ = std::make_unique<UserProvider>();
    runSync(user_->loadUser(*env_->storage));
    ASSERT_EQ(runSync(AuthService::instance().signIn(alice.email, alice.password)), std::nullopt);
    // The sync waits between its tries on the app's timers: they run on while it does.
    const auto sync = [&](QCoro::Task<> task) {
        bool done = false;
        auto run = [](QCoro::Task<> t, bool& flag) -> QCoro::Task<> {
            co_await t;
            flag = true;
        }(std::move(task), done);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            env_->timers.advance(std::chrono::milliseconds(100));
            settle();
            if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(done);
        runSync(run);
        settle(idle());
    };

    // The first two answers to the profile are lost: the third one counts.
    server.test().set({.pathPrefix = "/api/v1/db/query", .times = 2, .html502 = true});
    sync(user_->onSignedIn(*env_->database));
    EXPECT_EQ(user_->accountSyncStatus(), AccountSyncStatus::synced)
        << user_->accountSyncMessage().value_or("");
    EXPECT_EQ(user_->user().name, "Alice");
    EXPECT_EQ(user_->user().totalXP, 1200);
    ASSERT_EQ(profileRows().size(), 1u);
    EXPECT_EQ(profileRows()[0]["name"], "Alice");
    EXPECT_EQ(profileRows()[0]["total_xp"], 1200);

    // On a second new device (its store emptied) no answer to the profile comes at all.
    user_.reset();
    runSync(BackendService::client()->auth().signOut());
    runSync(env_->storage->clearAll());
    runSync(env_->database->clearAll());
    user_ = std::make_unique<UserProvider>();
    runSync(user_->loadUser(*env_->storage));
    ASSERT_EQ(runSync(AuthService::instance().signIn(alice.email, alice.password)), std::nullopt);
    server.test().set({.pathPrefix = "/api/v1/db/query", .times = 3, .html502 = true});
    sync(user_->onSignedIn(*env_->database));
    EXPECT_EQ(user_->accountSyncStatus(), AccountSyncStatus::needsAttention);
    ASSERT_EQ(profileRows().size(), 1u);
    EXPECT_EQ(profileRows()[0]["name"], "Alice") << "the server's profile is left as it is";
    EXPECT_EQ(profileRows()[0]["total_xp"], 1200);
    // The retry, once the server answers: the profile merged first, then uploaded.
    sync(user_->retryPendingSync(*env_->database));
    EXPECT_EQ(user_->accountSyncStatus(), AccountSyncStatus::synced)
        << user_->accountSyncMessage().value_or("");
    EXPECT_EQ(user_->user().name, "Alice");
    EXPECT_EQ(user_->user().totalXP, 1200);
    EXPECT_EQ(profileRows()[0]["total_xp"], 1200);
}

}  // namespace
}  // namespace tavix
