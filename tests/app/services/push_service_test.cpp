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
#include "tests/support/scoped_env.h"
#include "tests/support/task_wait.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace tavix {
namespace {

using testsupport::runSync;

// The signed-in user comes from the client's session, as in the app.
class SessionBackend final : public OfflineBackendService {
  public:
    explicit SessionBackend(BackendClient* client) : client_(client) {}
    std::optional<std::string> userId() const override {
        const auto& session = client_->auth().currentSession();
        if (!session) return std::nullopt;
        return session->user.id;
    }

  private:
    BackendClient* client_;
};

struct PushLoopback {
    PushLoopback() : server((testsupport::ensureCoreApp(), testsupport::Storage::Sqlite)) {
        StorageService::resetForTests();
        runSync(StorageService::getInstance());
        prefs = StorageService::preferences();
        BackendClientOptions options;
        options.caFile = server.caFile();
        client = std::make_unique<BackendClient>(server.url() + "/", options);
        client->auth().setStore([p = prefs] { return p; });
        client->auth().setKeyFile(dir.path() / "key");
        auth = std::make_unique<ClientAuthService>(client.get());
        backend = std::make_unique<SessionBackend>(client.get());
        BackendService::setInstance(backend.get());
        PushNotificationService::setClient(client.get());
        https = std::make_unique<testsupport::HttpsClient>(server.url(), server.caFile());
    }
    ~PushLoopback() {
        PushNotificationService::setClient(nullptr);
        BackendService::setInstance(nullptr);
        runSync(prefs->flush());
        StorageService::resetForTests();
    }
    testsupport::Account signIn(const std::string& email) {
        auto account = testsupport::createAccount(server, *https, email);
        EXPECT_EQ(runSync(auth->signIn(email, account.password)), std::nullopt);
        return account;
    }
    std::vector<server::RecordedRequest> requestsTo(const std::string& path) {
        std::vector<server::RecordedRequest> out;
        for (auto& r : server.test().requests())
            if (r.target.rfind(path, 0) == 0) out.push_back(r);
        return out;
    }

    testsupport::TempDir dir{"tavix-push"};
    testsupport::ScopedEnv appData{"APPDATA", (dir.path() / "appdata").string()};
    testsupport::TestServer server;
    PreferencesStore* prefs = nullptr;
    std::unique_ptr<BackendClient> client;
    std::unique_ptr<ClientAuthService> auth;
    std::unique_ptr<SessionBackend> backend;
    std::unique_ptr<testsupport::HttpsClient> https;
};

TEST(PushServiceTest, TheDeviceIdIsMadeOnceFromSecureRandomBytesAndKept) {
    PushLoopback l;
    runSync(l.prefs->setString(PushNotificationService::kDeviceIdKey, ""));
    const std::string first = runSync(PushNotificationService::deviceId());
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}"))) << first;
    EXPECT_EQ(l.prefs->getString(PushNotificationService::kDeviceIdKey), first);
    EXPECT_EQ(runSync(PushNotificationService::deviceId()), first);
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
    EXPECT_FALSE(l.prefs->containsKey(PushNotificationService::kDeviceIdKey));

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
    auto insert = [&](const std::string& token, Json r) {
        BackendQuery q = l.client->from("user_push_tokens");
        q.upsert(Json::array({std::move(r)}));
        const auto reply = l.https->query(q.document(), token);
        ASSERT_LT(reply.status, 300) << reply.body;
    };
    insert(me.token, row(me.id, device));
    insert(me.token, row(me.id, "another-install"));
    insert(other.token, row(other.id, device));

    l.server.test().clearRequests();
    runSync(PushNotificationService::revokeCurrentDevice());
    const auto sent = l.requestsTo("/api/v1/db/query");
    ASSERT_EQ(sent.size(), 1u);
    const Json doc = Json::parse(sent[0].body);
    EXPECT_EQ(doc["action"], "update");
    EXPECT_EQ(doc["filters"],
              Json::parse(R"([{"column":"user_id","op":"eq","value":")" + me.id +
                          R"("},{"column":"device_id","op":"eq","value":")" + device + R"("}])"));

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
            EXPECT_TRUE(std::regex_match(r["revoked_at"].get<std::string>(),
                                         std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?Z)")))
                << r.dump();
            EXPECT_EQ(r["updated_at"], r["revoked_at"]);
        } else {
            EXPECT_EQ(r["active"], true) << r.dump();
            EXPECT_TRUE(r["revoked_at"].is_null());
        }
    }
    const Json theirs = read(other.token, other.id);
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(theirs[0]["active"], true);
}

TEST(PushServiceTest, RevokingOnAnInstallWithoutADeviceIdMakesAndStoresOneFirst) {
    PushLoopback l;
    l.signIn("fresh@example.com");
    l.server.test().recordRequests(true);
    runSync(PushNotificationService::revokeCurrentDevice());
    const auto stored = l.prefs->getString(PushNotificationService::kDeviceIdKey);
    ASSERT_TRUE(stored && stored->size() == 32u);
    const auto sent = l.requestsTo("/api/v1/db/query");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].body.find(*stored), std::string::npos);
}

TEST(PushServiceTest, ASendPostsTheDistinctIdsInOrderAndAFailureAnswersFalse) {
    PushLoopback l;
    l.signIn("sender@example.com");
    l.server.test().recordRequests(true);
    EXPECT_FALSE(runSync(PushNotificationService::sendToUsers({}, "T", "B", {})));
    EXPECT_TRUE(l.server.test().requests().empty());

    testsupport::LogCapture logs;
    l.server.test().set({.pathPrefix = "/api/v1/functions/send-push-notification",
                         .times = 1,
                         .status = 200,
                         .body = R"({"data":{"sent":0}})"});
    EXPECT_TRUE(runSync(PushNotificationService::sendToUsers({"u2", "u1", "u2", "u3", "u1"}, "Title", "Body",
                                                             {{"event", "focus_started"}, {"k", "v"}})));
    auto sent = l.requestsTo("/api/v1/functions/send-push-notification");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body,
              R"({"target_user_ids":["u2","u1","u3"],"exclude_user_ids":[],"title":"Title","body":"Body",)"
              R"("data":{"event":"focus_started","k":"v"}})");

    l.server.test().set({.pathPrefix = "/api/v1/functions/send-push-notification",
                         .times = 1,
                         .status = 500,
                         .body = R"({"message":"provider down"})"});
    EXPECT_FALSE(runSync(PushNotificationService::sendToUsers({"u1"}, "T", "B", {})));
    EXPECT_TRUE(logs.contains("[FCM] Push send failed: FunctionException(status: 500"));
}

TEST(PushServiceTest, APoolNoticeGoesToTheOtherMembersWithThePoolData) {
    PushLoopback l;
    // Nobody signed in: false at once.
    EXPECT_FALSE(runSync(PushNotificationService::notifyPoolMembers("p1", "T", "B", {})));
    const auto me = l.signIn("member@example.com");
    l.server.test().recordRequests(true);
    auto members = [&](const std::vector<std::string>& ids) {
        Json rows = Json::array();
        for (const auto& id : ids) rows.push_back(Json{{"user_id", id}});
        l.server.test().set({.pathPrefix = "/api/v1/db/query",
                             .times = 1,
                             .status = 200,
                             .body = Json{{"data", rows}}.dump()});
    };
    l.server.test().set({.pathPrefix = "/api/v1/functions/send-push-notification",
                         .times = 1,
                         .status = 200,
                         .body = R"({"data":{}})"});
    // A pool whose only member is the user sends nothing.
    members({me.id});
    EXPECT_FALSE(runSync(PushNotificationService::notifyPoolMembers("p1", "T", "B", {})));
    EXPECT_TRUE(l.requestsTo("/api/v1/functions/").empty());

    members({"a", me.id, "b", "a"});
    EXPECT_TRUE(runSync(PushNotificationService::notifyPoolMembers(
        "p1", "Focus session started", "A pool member started a focus session.",
        {{"event", "focus_started"}, {"pool_id", "replaced"}})));
    const auto lookups = l.requestsTo("/api/v1/db/query");
    ASSERT_EQ(lookups.size(), 2u);
    EXPECT_EQ(Json::parse(lookups[1].body),
              Json::parse(R"({"table":"pool_members","action":"select","columns":"user_id",)"
                          R"("filters":[{"column":"pool_id","op":"eq","value":"p1"}]})"));
    const auto sent = l.requestsTo("/api/v1/functions/send-push-notification");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body,
              R"({"target_user_ids":["a","b"],"exclude_user_ids":[],"title":"Focus session started",)"
              R"("body":"A pool member started a focus session.","data":{"type":"pool_activity",)"
              R"("pool_id":"replaced","payload":"/focus-pools/p1","event":"focus_started"}})");
}

}  // namespace
}  // namespace tavix
