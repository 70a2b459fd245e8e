// Push through the backend: the request body of "send-push-notification", the pool notice's data and
// members, the revocation of this install's push entry and the device id, against the real
// tavix_server on loopback.
#include <gtest/gtest.h>

#include <regex>

#include "app/services/backend/backend_auth.h"
#include "app/services/backend/backend_client.h"
#include "app/services/backend/backend_service.h"
#include "app/services/backend/client_auth_service.h"
#include "app/services/push/push_notification_service.h"
#include "app/services/storage/storage_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_http.h"
#include "tests/support/scoped_env.h"
#include "tests/support/task_wait.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace tavix {
namespace {

using testsupport::runSync;

// The signed-in user comes from the client's session, as in the app; the pool's member ids are the
// "pool_members" rows the user may read.
class SessionBackend final : public OfflineBackendService {
  public:
    // The client is borrowed and has to outlive this object.
    explicit SessionBackend(BackendClient* client) : client_(client) {}
    std::optional<std::string> userId() const override {
        // The session is looked up at each call, so a sign-in or sign-out on the client shows here
        // at once.
        const auto& session = client_->auth().currentSession();
        if (!session) return std::nullopt;
        return session->user.id;
    }
    // Asks the server with the client's own session, so the list holds what the signed-in user may
    // read, oldest membership first.
    QCoro::Task<std::vector<std::string>> fetchPoolMemberIds(std::string poolId) override {
        BackendQuery q = client_->from("pool_members");
        q.select("user_id").eq("pool_id", poolId).order("joined_at");
        const QueryResult rows = co_await q.run();
        // Stays empty when the query fails or its reply is not an array, so a failed lookup looks
        // the same to the caller as a pool without members.
        std::vector<std::string> ids;
        if (rows && rows->is_array())
            for (const Json& r : *rows) ids.push_back(r.value("user_id", ""));
        co_return ids;
    }

  private:
    BackendClient* client_;
};

// Connects storage, client, sign-in and backend to a test server and registers them in
// process-wide slots, so two of these must not live at the same time. The core application has to
// exist before the server is built, which the comma expression in the initializer sees to.
struct PushLoopback {
    // With a push provider: a loopback stand-in that records each notice and accepts it.
    explicit PushLoopback(bool withProvider = false)
        : server((testsupport::ensureCoreApp(), testsupport::Storage::Sqlite), [&](server::ServerConfig& c) {
              // Asking for the URL here relies on the provider being declared before the server,
              // and so already constructed.
              if (withProvider)
                  c.settings.push = server::PushSettings{provider.url("/push"), "test-push-key", 5000};
          }) {
        // Dropping the store first makes the next line open a new one under this object's APPDATA
        // and not go on with one from an earlier test.
        StorageService::resetForTests();
        runSync(StorageService::getInstance());
        prefs = StorageService::preferences();
        BackendClientOptions options;
        options.caFile = server.caFile();
        // The base URL is given with a slash at its end, yet the recorded request paths still
        // begin with "/api", as requestsTo() expects.
        client = std::make_unique<BackendClient>(server.url() + "/", options);
        // The lambda copies the store pointer and does not capture this object.
        client->auth().setStore([p = prefs] { return p; });
        client->auth().setKeyFile(dir.path() / "key");
        auth = std::make_unique<ClientAuthService>(client.get());
        backend = std::make_unique<SessionBackend>(client.get());
        // The slots get plain pointers while the unique_ptr members keep ownership, so the
        // destructor has to clear them.
        BackendService::setInstance(backend.get());
        PushNotificationService::setClient(client.get());
        https = std::make_unique<testsupport::HttpsClient>(server.url(), server.caFile());
    }
    ~PushLoopback() {
        // The slots are cleared before the members they point to are destroyed. The flush comes
        // before the reset, so queued writes finish while the store and its temporary directory
        // still exist.
        PushNotificationService::setClient(nullptr);
        BackendService::setInstance(nullptr);
        runSync(prefs->flush());
        StorageService::resetForTests();
    }
    // The account is made over the separate HTTPS client, then the app's client signs in to it;
    // nullopt means no error. The returned token lets a test send requests as this user without
    // the app's client.
    testsupport::Account signIn(const std::string& email) {
        auto account = testsupport::createAccount(server, *https, email);
        EXPECT_EQ(runSync(auth->signIn(email, account.password)), std::nullopt);
        return account;
    }
    // rfind with start position 0 can match just at the beginning, so this is a prefix test and a
    // target with a query string is found too.
    std::vector<server::RecordedRequest> requestsTo(const std::string& path) {
        std::vector<server::RecordedRequest> out;
        for (auto& r : server.test().requests())
            if (r.target.rfind(path, 0) == 0) out.push_back(r);
        return out;
    }

    // A pool made by the account as the app makes one: the row, then the creator's membership.
    Json createPool(const testsupport::Account& a, const std::string& title) {
        Json row{{"created_by", a.id},         {"title", title},           {"goal", "Ship it"},
                 {"start_date", "2026-01-01"}, {"end_date", "2026-12-31"}, {"is_public", false}};
        // "returning" brings back the stored row, from which the callers need the id and the
        // invite code.
        auto r = https->query(
            Json{{"table", "focus_pools"}, {"action", "insert"}, {"values", row}, {"returning", true}},
            a.token);
        EXPECT_EQ(r.status, 200) << r.body;
        Json pool = r.json()["data"][0];
        join(a, pool["id"]);
        return pool;
    }
    // Another account joins a private pool with its invite code.
    void joinByCode(const testsupport::Account& a, const Json& pool) {
        // The request carries the guest's token, so the server adds the guest and not the user
        // signed in on the app's client.
        auto r = https->post("/api/v1/db/rpc/join_pool_with_code",
                             Json{{"p_code", pool["invite_code"]}, {"p_display_name", "Guest"}}, a.token);
        EXPECT_EQ(r.status, 200) << r.body;
    }
    void join(const testsupport::Account& a, const Json& poolId) {
        // The upsert is keyed by pool and user, so joining twice updates the one row and does not
        // add another.
        auto m = https->query(
            Json{{"table", "pool_members"},
                 {"action", "upsert"},
                 {"onConflict", "pool_id,user_id"},
                 {"values", Json{{"pool_id", poolId}, {"user_id", a.id}, {"display_name", "M"}}}},
            a.token);
        EXPECT_EQ(m.status, 200) << m.body;
    }

    // The order of declaration matters. The directory comes first because APPDATA and the key file
    // lie inside it, and the provider comes before the server that sends to it. Destruction runs
    // the other way round, so the server stops before its provider and the directory goes last.
    testsupport::TempDir dir{"tavix-push"};
    testsupport::ScopedEnv appData{"APPDATA", (dir.path() / "appdata").string()};
    testsupport::LoopbackHttp provider{[](const testsupport::LoopbackHttp::Request&) {
        return testsupport::LoopbackHttp::Reply{200, "{}"};
    }};
    testsupport::TestServer server;
    PreferencesStore* prefs = nullptr;
    std::unique_ptr<BackendClient> client;
    std::unique_ptr<ClientAuthService> auth;
    std::unique_ptr<SessionBackend> backend;
    std::unique_ptr<testsupport::HttpsClient> https;
};

TEST(PushServiceTest, TheDeviceIdIsMadeOnceFromSecureRandomBytesAndKept) {
    PushLoopback l;
    // An empty stored id counts as none: a new one is made and written over it.
    runSync(l.prefs->setString(PushNotificationService::kDeviceIdKey, ""));
    const std::string first = runSync(PushNotificationService::deviceId());
    // 32 hex digits stand for 16 random bytes.
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}"))) << first;
    EXPECT_EQ(l.prefs->getString(PushNotificationService::kDeviceIdKey), first);
    EXPECT_EQ(runSync(PushNotificationService::deviceId()), first);
    // With the key gone the id cannot be derived again from anything fixed on the machine, so a
    // different one appears.
    runSync(l.prefs->remove(PushNotificationService::kDeviceIdKey));
    const std::string second = runSync(PushNotificationService::deviceId());
    EXPECT_NE(second, first);
    // A stored id of any form is kept as it is.
    runSync(l.prefs->setString(PushNotificationService::kDeviceIdKey, "kept-as-it-is"));
    EXPECT_EQ(runSync(PushNotificationService::deviceId()), "kept-as-it-is");
    // Registration and permission stay off on this build.
    EXPECT_FALSE(runSync(PushNotificationService::requestPermission()));
    EXPECT_FALSE(runSync(PushNotificationService::registerCurrentDevice()));
    EXPECT_FALSE(OneSignalService::instance().enabled());
}

TEST(PushServiceTest, RevocationMarksOnlyThisInstallsEntryOfTheSignedInUser) {
    PushLoopback l;
    // Nobody signed in: nothing is sent and no device id is made.
    l.server.test().recordRequests(true);
    runSync(PushNotificationService::revokeCurrentDevice());
    EXPECT_TRUE(l.server.test().requests().empty());
    // The check for a user comes before the id is made, or the key would exist now.
    EXPECT_FALSE(l.prefs->containsKey(PushNotificationService::kDeviceIdKey));

    // This account exists on the server alone; the app's client is signed in to the next one,
    // whose entry is to be revoked.
    const auto other = testsupport::createAccount(l.server, *l.https, "other@example.com");
    const auto me = l.signIn("me@example.com");
    const std::string device = runSync(PushNotificationService::deviceId());
    auto row = [](const std::string& user, const std::string& dev) {
        Json r = Json::object();
        r["user_id"] = user;
        r["device_id"] = dev;
        r["token"] = "tok-" + dev;
        r["platform"] = "windows";
        r["active"] = true;
        r["created_at"] = "2026-01-01T00:00:00.000Z";
        r["updated_at"] = "2026-01-01T00:00:00.000Z";
        return r;
    };
    // The client is used just to build the query. It is sent with the token passed in, so either
    // user can write an own row. ASSERT_LT leaves this lambda and not the test.
    auto insert = [&](const std::string& token, Json r) {
        BackendQuery q = l.client->from("user_push_tokens");
        q.upsert(Json::array({std::move(r)}));
        const auto reply = l.https->query(q.document(), token);
        ASSERT_LT(reply.status, 300) << reply.body;
    };
    // The first row is the target and the others differ from it in one respect each: the same user
    // on another install, then another user with the same device id.
    insert(me.token, row(me.id, device));
    insert(me.token, row(me.id, "another-install"));
    insert(other.token, row(other.id, device));

    // Forgets the requests made by the setup, so that the count below covers the revocation alone.
    l.server.test().clearRequests();
    runSync(PushNotificationService::revokeCurrentDevice());
    const auto sent = l.requestsTo("/api/v1/db/query");
    ASSERT_EQ(sent.size(), 1u);
    const Json doc = Json::parse(sent[0].body);
    EXPECT_EQ(doc["action"], "update");
    // Both filters are needed: without the device the user's other install would be revoked as
    // well, and without the user the server's access rules alone would guard the other person's
    // row.
    EXPECT_EQ(doc["filters"],
              Json::parse(R"([{"column":"user_id","op":"eq","value":")" + me.id +
                          R"("},{"column":"device_id","op":"eq","value":")" + device + R"("}])"));

    // Reads with the given user's own token, so the answer does not depend on what the app's
    // client may see.
    auto read = [&](const std::string& token, const std::string& user) {
        BackendQuery q = l.client->from("user_push_tokens");
        q.select("device_id,active,revoked_at,updated_at").eq("user_id", user).order("device_id");
        const auto reply = l.https->query(q.document(), token);
        return reply.json()["data"];
    };
    const Json mine = read(me.token, me.id);
    ASSERT_EQ(mine.size(), 2u) << mine.dump();
    for (const Json& r : mine) {
        if (r["device_id"] == device) {
            EXPECT_EQ(r["active"], false);
            ASSERT_TRUE(r["revoked_at"].is_string());
            // The fraction may have three or six digits, and the time has to end in Z.
            EXPECT_TRUE(std::regex_match(r["revoked_at"].get<std::string>(),
                                         std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?Z)")))
                << r.dump();
            // Both columns carry the same instant.
            EXPECT_EQ(r["updated_at"], r["revoked_at"]);
        } else {
            EXPECT_EQ(r["active"], true) << r.dump();
            EXPECT_TRUE(r["revoked_at"].is_null());
        }
    }
    // The other user's row has the same device id, so it shows whether the revocation kept to one
    // user.
    const Json theirs = read(other.token, other.id);
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(theirs[0]["active"], true);
}

TEST(PushServiceTest, RevokingOnAnInstallWithoutADeviceIdMakesAndStoresOneFirst) {
    PushLoopback l;
    l.signIn("fresh@example.com");
    l.server.test().recordRequests(true);
    runSync(PushNotificationService::revokeCurrentDevice());
    // No id was stored before the call, so this one was made by the revocation itself.
    const auto stored = l.prefs->getString(PushNotificationService::kDeviceIdKey);
    ASSERT_TRUE(stored && stored->size() == 32u);
    const auto sent = l.requestsTo("/api/v1/db/query");
    ASSERT_EQ(sent.size(), 1u);
    // The id in the request is the one that was stored, not a second one made for the occasion.
    EXPECT_NE(sent[0].body.find(*stored), std::string::npos);
}

TEST(PushServiceTest, ASendPostsTheDistinctIdsInOrderAndAFailureAnswersFalse) {
    PushLoopback l;
    l.signIn("sender@example.com");
    l.server.test().recordRequests(true);
    // An empty list of users ends in false before any request is made.
    EXPECT_FALSE(runSync(PushNotificationService::sendToUsers({}, "T", "B", {})));
    EXPECT_TRUE(l.server.test().requests().empty());

    testsupport::LogCapture logs;
    // The scripted reply serves one request, so it is used up before the next one is set for the
    // same path.
    l.server.test().set({.pathPrefix = "/api/v1/functions/send-push-notification",
                         .times = 1,
                         .status = 200,
                         .body = R"({"data":{"sent":0}})"});
    // The first occurrence decides the place: u2, u1, u2, u3, u1 becomes u2, u1, u3.
    EXPECT_TRUE(runSync(PushNotificationService::sendToUsers({"u2", "u1", "u2", "u3", "u1"}, "Title", "Body",
                                                             {{"event", "focus_started"}, {"k", "v"}})));
    auto sent = l.requestsTo("/api/v1/functions/send-push-notification");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    // Comparing the text and not the parsed JSON also fixes the order of the keys and the empty
    // exclude list.
    EXPECT_EQ(sent[0].body,
              R"({"target_user_ids":["u2","u1","u3"],"exclude_user_ids":[],"title":"Title","body":"Body",)"
              R"("data":{"event":"focus_started","k":"v"}})");

    l.server.test().set({.pathPrefix = "/api/v1/functions/send-push-notification",
                         .times = 1,
                         .status = 500,
                         .body = R"({"message":"provider down"})"});
    EXPECT_FALSE(runSync(PushNotificationService::sendToUsers({"u1"}, "T", "B", {})));
    // The match stops right after the status, so the rest of the logged message is free to change.
    EXPECT_TRUE(logs.contains("[FCM] Push send failed: FunctionException(status: 500"));
}

TEST(PushServiceTest, APoolNoticeReachesTheOtherMembersThroughTheProvider) {
    PushLoopback l(true);
    // Nobody signed in: false at once.
    EXPECT_FALSE(runSync(PushNotificationService::notifyPoolMembers("p1", "T", "B", {})));
    // Both accounts act through their own tokens; the app's client is signed in as the owner.
    const auto guest = testsupport::createAccount(l.server, *l.https, "guest@example.com");
    const auto outsider = testsupport::createAccount(l.server, *l.https, "outsider@example.com");
    const auto me = l.signIn("owner@example.com");

    // A pool whose only member is the user sends nothing.
    const Json alone = l.createPool(me, "Alone");
    // Leaving out the sender empties the list of targets, and a send to nobody answers false.
    EXPECT_FALSE(runSync(PushNotificationService::notifyPoolMembers(alone["id"], "T", "B", {})));
    EXPECT_TRUE(l.provider.requests().empty());

    const Json pool = l.createPool(me, "Team");
    const std::string poolId = pool["id"];
    l.joinByCode(guest, pool);
    BackendQuery token = l.client->from("user_push_tokens");
    // The guest registers the device under the guest's own token. This row is where the token in
    // the notice comes from.
    token.upsert(Json::array({Json{{"user_id", guest.id},
                                   {"device_id", "guest-pc"},
                                   {"token", "guest-token"},
                                   {"platform", "windows"},
                                   {"active", true}}}));
    ASSERT_EQ(l.https->query(token.document(), guest.token).status, 200);

    EXPECT_TRUE(runSync(PushNotificationService::notifyPoolMembers(poolId, "Focus session started",
                                                                   "A pool member started a focus session.",
                                                                   {{"event", "focus_started"}})));
    // The true above is the server's answer to the app, so the test waits for the provider's own
    // record before reading it.
    ASSERT_TRUE(l.provider.waitForRequests(1));
    const auto notices = l.provider.requests();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].headers.at("authorization"), "Bearer test-push-key");
    const Json notice = Json::parse(notices[0].body);
    // The owner is a member too but is left out of the targets.
    EXPECT_EQ(notice["target_user_ids"], Json::array({guest.id}));
    EXPECT_EQ(notice["title"], "Focus session started");
    EXPECT_EQ(notice["body"], "A pool member started a focus session.");
    // Comparing the dump fixes the order: the pool's entries come first, then those of the caller.
    EXPECT_EQ(notice["data"].dump(), R"({"type":"pool_activity","pool_id":")" + poolId +
                                         R"(","payload":"/focus-pools/)" + poolId +
                                         R"(","event":"focus_started"})");
    // The app sends user ids alone; the server looks up their device tokens and adds them for the
    // provider.
    ASSERT_EQ(notice["tokens"].size(), 1u);
    EXPECT_EQ(notice["tokens"][0]["token"], "guest-token");

    // The caller's data replaces the pool entries of the same key in place.
    EXPECT_TRUE(runSync(PushNotificationService::notifyPoolMembers(
        poolId, "Rules paused", "A pool member paused rules for vacation.",
        {{"payload", "/rules"}, {"event", "rule_break_started"}, {"type", "custom"}})));
    // The provider's record keeps growing, so the second notice is at index 1 of two requests.
    ASSERT_TRUE(l.provider.waitForRequests(2));
    // "type" stays first although the caller gave it last, and "payload" stays third with its new
    // value. "event" is not a pool entry and goes to the end.
    EXPECT_EQ(
        Json::parse(l.provider.requests()[1].body)["data"].dump(),
        R"({"type":"custom","pool_id":")" + poolId + R"(","payload":"/rules","event":"rule_break_started"})");

    // Someone who shares no pool is refused by the server: false, and logged.
    testsupport::LogCapture logs;
    EXPECT_FALSE(runSync(PushNotificationService::sendToUsers({outsider.id}, "T", "B", {})));
    EXPECT_TRUE(logs.contains("[FCM] Push send failed: FunctionException(status: 403"));
    // The count is still 2, so the refused send did not get as far as the provider.
    EXPECT_EQ(l.provider.requests().size(), 2u);
}

TEST(PushServiceTest, WithoutAProviderTheNoticeIsStillHandedToTheBackend) {
    PushLoopback l(false);
    const auto guest = testsupport::createAccount(l.server, *l.https, "g2@example.com");
    const auto me = l.signIn("o2@example.com");
    const Json pool = l.createPool(me, "Team");
    l.joinByCode(guest, pool);
    l.server.test().recordRequests(true);
    // The server answers that nothing was sent; the app reads no reply and counts the hand-over.
    EXPECT_TRUE(runSync(PushNotificationService::notifyPoolMembers(
        pool["id"], "Break started", "A pool member reached a break.", {{"event", "focus_break_started"}})));
    EXPECT_EQ(l.requestsTo("/api/v1/functions/send-push-notification").size(), 1u);
    // The loopback provider is running here too, but its URL was not put into the server's
    // settings.
    EXPECT_TRUE(l.provider.requests().empty());
}

}  // namespace
}  // namespace tavix
