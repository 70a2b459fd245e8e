// The app's backend client against the real tavix_server on loopback (SQLite): the account flow,
// restore after a restart, the query document on the wire, 401 handling, time-outs, the session
// check on server errors, and desktop Google sign-in with a fake OpenID provider.
#include <gtest/gtest.h>

#include <QUrlQuery>

#include "app/services/backend/backend_auth.h"
#include "app/services/backend/backend_client.h"
#include "app/services/backend/client_auth_service.h"
#include "app/services/backend/desktop_oauth_service.h"
#include "app/services/backend/token_protection.h"
#include "app/services/storage/preferences_store.h"
#include "server/auth/crypto.h"
#include "tests/support/fake_browser.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_http.h"
#include "tests/support/task_wait.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace tavix {
namespace {

using testsupport::runSync;
using Ev = AuthChangeEvent;

struct Loopback {
    explicit Loopback(const std::function<void(server::ServerConfig&)>& adjust = {})
        : server((testsupport::ensureCoreApp(), testsupport::Storage::Sqlite), adjust) {
        prefs = runSync(PreferencesStore::open(dir / "prefs.json"));
        restart();
    }
    // New services on the same store, as after a restart of the app.
    void restart(BackendClientOptions options = {}) {
        sub.cancel();
        auth.reset();
        options.caFile = server.caFile();
        client = std::make_unique<BackendClient>(server.url() + "/", options);
        client->auth().setStore([p = prefs.get()] { return p; });
        client->auth().setKeyFile(dir / "key");
        sub = client->auth().onAuthStateChange().listen(
            [this](const AuthState& s) { events.push_back(s.event); });
        auth = std::make_unique<ClientAuthService>(client.get());
    }
    // A value kept under the key, unprotected ("" for none or one that does not unprotect).
    std::string unprotected(const std::string& key) {
        const auto text = prefs->getString(key);
        return text ? token_protection::unprotect(*text, dir / "key").value_or("") : "";
    }
    std::vector<server::RecordedRequest> requestsTo(const std::string& path) {
        std::vector<server::RecordedRequest> out;
        for (auto& r : server.test().requests())
            if (r.target.rfind(path, 0) == 0) out.push_back(r);
        return out;
    }

    testsupport::TempDir dir{"tavix-loopback"};
    testsupport::TestServer server;
    std::shared_ptr<PreferencesStore> prefs;
    std::unique_ptr<BackendClient> client;
    std::unique_ptr<ClientAuthService> auth;
    std::vector<Ev> events;
    AuthStateStream::Subscription sub;
};

TEST(BackendLoopback, AccountFlowAndRestore) {
    Loopback l;
    const std::string email = "ann@example.com";
    EXPECT_EQ(runSync(l.auth->signUp("  " + email + " ", "Ann", "correct horse 1")), std::nullopt);
    // Signing in before the address is verified: the server refuses.
    EXPECT_EQ(runSync(l.auth->signIn(email, "correct horse 1")),
              "Your email isn't verified yet. Enter the code we emailed you, or request a new one.");
    EXPECT_EQ(runSync(l.auth->verifyEmail(email, "00000000")),
              "That code is wrong. Double-check it, or request a new one.");
    const std::string code = l.server.lastCode(email);
    ASSERT_EQ(code.size(), 8u);
    EXPECT_EQ(runSync(l.auth->verifyEmail(email, " " + code + " ")), std::nullopt);
    ASSERT_TRUE(l.auth->currentUser());
    EXPECT_TRUE(l.auth->currentUser()->emailVerified);
    EXPECT_EQ(l.events, std::vector<Ev>{Ev::signedIn});

    runSync(l.client->auth().signOut());
    EXPECT_FALSE(l.auth->currentUser());
    EXPECT_EQ(
        runSync(l.auth->signIn(email, "wrong password 1")),
        "That email and password don't match. Check for typos, or click \"Forgot password?\" to reset it.");
    EXPECT_EQ(runSync(l.auth->signIn(email, "correct horse 1")), std::nullopt);
    const std::string userId = l.auth->currentUser()->id;

    // A restart restores the session and checks it with the server.
    l.events.clear();
    l.server.test().recordRequests(true);
    l.restart();
    runSync(l.client->auth().restore());
    EXPECT_EQ(l.auth->currentUser()->id, userId);
    EXPECT_TRUE(testsupport::runUntil([&] { return !l.requestsTo("/api/auth/get-session").empty(); }));
    EXPECT_TRUE(testsupport::runUntil([&] { return !l.client->auth().sessionCheckPending(); }));
    EXPECT_EQ(l.events, std::vector<Ev>{Ev::initialSession});
    auto q = l.client->from("profiles");
    q.select().eq("id", userId);
    EXPECT_EQ(runSync(q.run()), Json::array());
    // A new password needs the current one.
    EXPECT_EQ(runSync(l.auth->updatePassword("not my password", "another horse 2")),
              "That isn't your current password. Check it and try again.");
    EXPECT_EQ(runSync(l.auth->updatePassword("correct horse 1", "another horse 2")), std::nullopt);

    // An expired entry is dropped at start without a request.
    Json entry = Json::parse(*l.prefs->getString(BackendAuth::kSessionKey));
    entry["expiresAt"] = 1000;
    runSync(l.prefs->setString(BackendAuth::kSessionKey, entry.dump()));
    l.server.test().clearRequests();
    l.events.clear();
    l.restart();
    runSync(l.client->auth().restore());
    EXPECT_FALSE(l.auth->currentUser());
    EXPECT_FALSE(l.prefs->containsKey(BackendAuth::kSessionKey));
    EXPECT_EQ(l.events, std::vector<Ev>{Ev::initialSession});
    EXPECT_TRUE(l.server.test().requests().empty());
}

// {the app keeps running, restarts before the code is typed} x {the stranger elsewhere, behind the
// owner's address}, and a handle an older build kept in the clear: the app keeps the handle its
// sign-up was answered with (protected) until the address is verified and sends it with the resend
// and with the code, so the newest code in the inbox, which a stranger's later sign-up mailed,
// verifies the owner's sign-up and only the owner's password signs in.
TEST(BackendLoopback, TheSignUpHandleIsKeptUntilVerifiedAndSentWithTheCode) {
    struct Case {
        const char* what;
        bool restart;
        const char* strangerAddress;
        bool olderBuild = false;
    } cases[] = {{"running, stranger elsewhere", false, "127.0.0.2"},
                 {"restarted, stranger elsewhere", true, "127.0.0.2"},
                 {"running, stranger behind the owner's address", false, "127.0.0.1"},
                 {"restarted, stranger behind the owner's address", true, "127.0.0.1"},
                 {"restarted, kept in the clear by an older build", true, "127.0.0.2", true}};
    Loopback l([](server::ServerConfig& c) {
        c.settings.budgets.mailAddress = {100, 3600};
        c.settings.budgets.signInAddress = {100, 900};
    });
    l.server.test().recordRequests(true);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string email = "owner" + std::to_string(++n) + "@example.com";
        const std::string key = std::string(BackendAuth::kSignUpHandleKey) + email;
        l.server.test().clearRequests();
        ASSERT_EQ(runSync(l.auth->signUp(email, "Owner", "owner's own 123")), std::nullopt);
        ASSERT_TRUE(l.prefs->getString(key));
        const std::string handle = l.unprotected(key);
        EXPECT_EQ(handle.size(), 43u);
        EXPECT_EQ(l.prefs->getString(key)->find(handle), std::string::npos) << "kept in the clear";
        if (c.olderBuild) {
            runSync(l.prefs->setString(key, handle));
            l.restart();
        }
        EXPECT_EQ(runSync(l.auth->resendEmailVerification(email)), std::nullopt);
        testsupport::HttpsClient stranger(l.server.url(), l.server.caFile(), c.strangerAddress);
        const Json theirs{{"email", email}, {"password", "stranger's 123"}, {"name", "Mallory"}};
        ASSERT_EQ(stranger.post("/api/auth/sign-up/email", theirs).status, 200);
        if (c.restart) l.restart();
        EXPECT_EQ(runSync(l.auth->verifyEmail(email, l.server.lastCode(email))), std::nullopt);
        ASSERT_TRUE(l.auth->currentUser());
        EXPECT_EQ(l.auth->currentUser()->name, "Owner");
        EXPECT_FALSE(l.prefs->containsKey(key)) << "the handle outlived the verification";
        for (const char* path : {"/api/auth/email-otp/send-verification-otp", "/api/auth/email-otp/verify-email"}) {
            const auto sent = l.requestsTo(path);
            ASSERT_EQ(sent.size(), 1u) << path;
            EXPECT_EQ(Json::parse(sent[0].body).value("signUpHandle", ""), handle) << path;
        }
        runSync(l.client->auth().signOut());
        EXPECT_EQ(runSync(l.auth->signIn(email, "owner's own 123")), std::nullopt);
        runSync(l.client->auth().signOut());
        const Json strangers{{"email", email}, {"password", "stranger's 123"}};
        EXPECT_EQ(stranger.post("/api/auth/sign-in/email", strangers).status, 401);
    }
}

// An address verified on another device and then signed in here needs its handle no more: the sign-in
// drops it, and a wrong code typed before kept it.
TEST(BackendLoopback, ASignInDropsTheSignUpHandleOfItsAddress) {
    Loopback l;
    const std::string email = "elsewhere@example.com";
    const std::string key = std::string(BackendAuth::kSignUpHandleKey) + email;
    ASSERT_EQ(runSync(l.auth->signUp(email, "Owner", "owner's own 123")), std::nullopt);
    ASSERT_TRUE(l.prefs->getString(key));
    EXPECT_NE(runSync(l.auth->verifyEmail(email, "00000000")), std::nullopt);
    EXPECT_TRUE(l.prefs->containsKey(key)) << "a wrong code dropped the handle";
    testsupport::HttpsClient phone(l.server.url(), l.server.caFile());
    const Json verify{{"email", email}, {"otp", l.server.lastCode(email)}};
    ASSERT_EQ(phone.post("/api/auth/email-otp/verify-email", verify).status, 200);
    l.restart();
    EXPECT_EQ(runSync(l.auth->signIn(email, "owner's own 123")), std::nullopt);
    EXPECT_FALSE(l.prefs->containsKey(key));
}

// The device proof that the verification and every sign-in answer is kept protected beside the
// session (never in the clear, never in the log) and sent with the next sign-in: once the session
// ended elsewhere, the right password gets in from behind an address where a neighbour spent the
// account's budget with ten wrong ones. A sign-out drops the proof and the reset handle: the next
// sign-in is untrusted, and refused with the neighbour's.
TEST(BackendLoopback, TheDeviceProofIsKeptSentWithSignInsAndDroppedAtSignOut) {
    testsupport::LogCapture log;
    Loopback l;
    const std::string email = "proof@example.com", password = "owner's own 123";
    const std::string key = std::string(BackendAuth::kDeviceProofKey) + email;
    const std::string resetKey = std::string(BackendAuth::kResetHandleKey) + email;
    ASSERT_EQ(runSync(l.auth->signUp(email, "Owner", password)), std::nullopt);
    ASSERT_EQ(runSync(l.auth->verifyEmail(email, l.server.lastCode(email))), std::nullopt);
    const std::string proof = l.unprotected(key);
    ASSERT_EQ(proof.size(), 43u);
    EXPECT_EQ(l.prefs->getString(key)->find(proof), std::string::npos) << "kept in the clear";
    {
        auto lease = l.server.server().context().store->acquire();
        EXPECT_EQ(lease
                      ->exec("SELECT 1 FROM device_proofs WHERE proof_hash = ?",
                             {server::Cell::of(server::crypto::sha256Hex("device-proof\n" + proof))})
                      .rows.size(),
                  1u);
    }
    // The session ends elsewhere: another program signs its token out. The proof stays.
    testsupport::HttpsClient neighbour(l.server.url(), l.server.caFile(), "127.0.0.1");
    ASSERT_EQ(
        neighbour.post("/api/auth/sign-out", Json::object(), l.client->auth().currentSession()->token).status,
        200);
    runSync(l.client->auth().refreshSession());
    ASSERT_FALSE(l.auth->currentUser());
    EXPECT_EQ(l.unprotected(key), proof);
    // A neighbour behind the same address locks the account there for untrusted sign-ins.
    const Json wrong{{"email", email}, {"password", "wrong password 1"}};
    for (int k = 0; k < 10; ++k) EXPECT_EQ(neighbour.post("/api/auth/sign-in/email", wrong).status, 401);
    EXPECT_EQ(
        neighbour.post("/api/auth/sign-in/email", Json{{"email", email}, {"password", password}}).status,
        429);
    l.server.test().recordRequests(true);
    EXPECT_EQ(runSync(l.auth->signIn(email, password)), std::nullopt);
    const auto sent = l.requestsTo("/api/auth/sign-in/email");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Json::parse(sent[0].body).value("deviceProof", ""), proof);
    const std::string renewed = l.unprotected(key);
    EXPECT_EQ(renewed.size(), 43u);
    EXPECT_NE(renewed, proof) << "the sign-in did not renew the proof";
    // A reset asked meanwhile keeps its handle; the sign-out drops both.
    EXPECT_EQ(runSync(l.auth->requestPasswordReset(email)), std::nullopt);
    EXPECT_EQ(l.unprotected(resetKey).size(), 43u);
    runSync(l.client->auth().signOut());
    EXPECT_FALSE(l.prefs->containsKey(key));
    EXPECT_FALSE(l.prefs->containsKey(resetKey));
    for (int k = 0; k < 10; ++k) neighbour.post("/api/auth/sign-in/email", wrong);
    EXPECT_EQ(runSync(l.auth->signIn(email, password)), "Too many attempts. Wait a minute, then try again.");
    log.stop();
    for (const auto& line : log.lines) {
        EXPECT_EQ(line.find(proof), std::string::npos) << line;
        EXPECT_EQ(line.find(renewed), std::string::npos) << line;
    }
}

// A password reset keeps the handle its request was answered with, protected, and sends it with the
// next request for a code and with the code: a neighbour behind the same address who asks for codes
// and sends wrong ones until the address's budget is spent refuses neither. The handle goes once
// the reset is done.
TEST(BackendLoopback, TheResetHandleIsKeptAndSentUntilTheResetIsDone) {
    Loopback l;
    testsupport::HttpsClient neighbour(l.server.url(), l.server.caFile(), "127.0.0.1");
    const auto account = testsupport::createAccount(l.server, neighbour, "reset@example.com");
    const std::string key = std::string(BackendAuth::kResetHandleKey) + account.email;
    l.server.test().recordRequests(true);
    EXPECT_EQ(runSync(l.auth->requestPasswordReset(account.email)), std::nullopt);
    const std::string handle = l.unprotected(key);
    ASSERT_EQ(handle.size(), 43u);
    EXPECT_EQ(l.prefs->getString(key)->find(handle), std::string::npos) << "kept in the clear";
    const Json ask{{"email", account.email}};
    for (int k = 0; k < 6; ++k) neighbour.post("/api/auth/email-otp/request-password-reset", ask);
    const std::string first = l.server.lastCode(account.email);
    const Json guess{{"email", account.email},
                     {"otp", first == "00000000" ? "11111111" : "00000000"},
                     {"password", "neighbour's 123"}};
    for (int k = 0; k < 6; ++k) neighbour.post("/api/auth/email-otp/reset-password", guess);
    EXPECT_EQ(neighbour.post("/api/auth/email-otp/request-password-reset", ask).status, 429);
    EXPECT_EQ(runSync(l.auth->requestPasswordReset(account.email)), std::nullopt);
    EXPECT_EQ(runSync(l.auth->resetPasswordWithOtp(account.email, l.server.lastCode(account.email),
                                                   "a new one 1234")),
              std::nullopt);
    EXPECT_FALSE(l.prefs->containsKey(key));
    for (const char* path :
         {"/api/auth/email-otp/request-password-reset", "/api/auth/email-otp/reset-password"}) {
        std::size_t withHandle = 0;
        for (const auto& r : l.requestsTo(path))
            withHandle += Json::parse(r.body).value("resetHandle", "") == handle;
        EXPECT_EQ(withHandle, 1u) << path;
    }
    EXPECT_EQ(runSync(l.auth->signIn(account.email, "a new one 1234")), std::nullopt);
}

// The backend's certificate is verified: a server whose certificate the CA file does not trust is
// refused before anything is sent, and the same server is used with its own CA.
TEST(BackendLoopback, AServerWhoseCertificateTheCaFileDoesNotTrustIsRefused) {
    Loopback l;
    const auto other = server::ensureLocalCertificates(l.dir.path() / "other-ca", {});
    l.server.test().recordRequests(true);
    for (bool trusted : {false, true}) {
        BackendClientOptions options;
        options.caFile = trusted ? l.server.caFile() : other.ca.string();
        BackendClient client(l.server.url() + "/", options);
        if (trusted) {
            EXPECT_EQ(runSync(client.send("GET", "/api/auth/get-session")).status, 401);
        } else {
            EXPECT_THROW(runSync(client.send("GET", "/api/auth/get-session")), BackendNetworkException);
            EXPECT_THROW(runSync(client.rpc("discover_pools")), BackendNetworkException);
            EXPECT_TRUE(l.server.test().requests().empty());
        }
    }
    EXPECT_EQ(l.server.test().requests().size(), 1u);
}

TEST(BackendLoopback, QueryDocumentOnTheWire) {
    Loopback l;
    auto account = testsupport::createAccount(
        l.server, *std::make_unique<testsupport::HttpsClient>(l.server.url(), l.server.caFile()),
        "q@example.com");
    EXPECT_EQ(runSync(l.auth->signIn("q@example.com", account.password)), std::nullopt);
    l.server.test().recordRequests(true);
    Json row = Json::object();
    row["user_id"] = account.id;
    row["date"] = "2026-03-01";
    row["focus_minutes"] = 25;
    auto write = l.client->from("daily_stats");
    write.upsert(row).select();
    const auto written = runSync(write.run());
    ASSERT_TRUE(written && written->is_array() && written->size() == 1u)
        << (written ? written->dump() : "none");
    auto read = l.client->from("daily_stats");
    read.select("date,focus_minutes")
        .eq("user_id", account.id)
        .gte("date", "2026-01-01")
        .order("date")
        .limit(10);
    EXPECT_EQ(runSync(read.run()), Json::parse(R"([{"date":"2026-03-01","focus_minutes":25}])"));
    const auto sent = l.requestsTo("/api/v1/db/query");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].body,
              R"({"table":"daily_stats","action":"select","columns":"date,focus_minutes","filters":[)"
              R"({"column":"user_id","op":"eq","value":")" +
                  account.id +
                  R"("},)"
                  R"({"column":"date","op":"gte","value":"2026-01-01"}],)"
                  R"("order":[{"column":"date","ascending":true,"nullsFirst":false}],"limit":10})");
    EXPECT_EQ(sent[1].headers.at("authorization"), "Bearer " + l.client->auth().currentSession()->token);
    EXPECT_EQ(sent[1].headers.at("content-type"), "application/json");
}

TEST(BackendLoopback, RevokedTokenSignsOutOnceAndServerErrorsKeepTheSession) {
    Loopback l;
    testsupport::HttpsClient raw(l.server.url(), l.server.caFile());
    auto account = testsupport::createAccount(l.server, raw, "r@example.com");
    EXPECT_EQ(runSync(l.auth->signIn("r@example.com", account.password)), std::nullopt);
    l.events.clear();

    // A 5xx on the session check keeps the user signed in.
    server::TestControl::Switches down;
    down.pathPrefix = "/api/auth/get-session";
    down.times = 1;
    down.status = 503;
    down.body = "";
    l.server.test().set(down);
    runSync(l.client->auth().refreshSession());
    EXPECT_TRUE(l.auth->currentUser());

    // The token is revoked elsewhere: the next request's 401 signs out once.
    raw.post("/api/auth/sign-out", Json::object(), l.client->auth().currentSession()->token);
    auto q = l.client->from("profiles");
    EXPECT_THROW(runSync(q.run()), PostgrestException);
    auto again = l.client->from("profiles");
    EXPECT_THROW(runSync(again.run()), PostgrestException);
    EXPECT_FALSE(l.auth->currentUser());
    EXPECT_EQ(l.events, std::vector<Ev>{Ev::signedOut});
}

TEST(BackendLoopback, HeadAndBodyTimeOuts) {
    Loopback l;
    BackendClientOptions quick;
    quick.timeout = std::chrono::milliseconds(300);
    l.restart(quick);
    for (const bool head : {true, false}) {
        SCOPED_TRACE(head ? "head" : "body");
        server::TestControl::Switches slow;
        slow.pathPrefix = "/api/auth/sign-in/email";
        slow.times = 1;
        (head ? slow.delayBeforeHeadMs : slow.delayBeforeBodyMs) = 3000;
        l.server.test().set(slow);
        try {
            runSync(l.client->auth().signInWithPassword("t@example.com", "whatever 123"));
            ADD_FAILURE() << "no time-out";
        } catch (const AuthRetryableFetchException& e) {
            EXPECT_EQ(e.message, "The server took too long.");
        }
        l.server.test().clear();
    }
}

// A fake OpenID provider: discovery, an authorisation page that approves at once (or declines), and
// a token endpoint that answers with an ID token for the client.
struct FakeProvider {
    explicit FakeProvider(std::string email) : email(std::move(email)) {}
    testsupport::HttpAnswer handle(const testsupport::HttpRequestSeen& r) {
        const QUrl url(QString::fromStdString("http://x" + r.target));
        testsupport::HttpAnswer a;
        if (url.path() == "/.well-known/openid-configuration") {
            Json d = Json::object();
            d["issuer"] = http.url();
            d["authorization_endpoint"] = http.url() + "/authorize";
            d["token_endpoint"] = http.url() + "/token";
            a.body = d.dump();
        } else if (url.path() == "/authorize") {
            const QUrlQuery q(url);
            a.status = 302;
            const std::string back = q.queryItemValue("redirect_uri", QUrl::FullyDecoded).toStdString();
            const std::string state = q.queryItemValue("state", QUrl::FullyDecoded).toStdString();
            a.headers = {{"Location", back + "?" + (decline ? "error=access_denied" : "code=provider-code") +
                                          "&state=" + state}};
        } else if (url.path() == "/token") {
            Json claims = Json::object();
            claims["iss"] = http.url();
            claims["aud"] = "desktop-client";
            claims["exp"] = 4102444800;
            claims["email"] = email;
            claims["email_verified"] = true;
            claims["name"] = "Gina";
            const auto b64 = [](const std::string& s) {
                return QByteArray::fromStdString(s)
                    .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
                    .toStdString();
            };
            tokenForm = r.body;
            a.body = R"({"access_token":"at","id_token":")" + b64(R"({"alg":"RS256"})") + "." +
                     b64(claims.dump()) + ".sig\"}";
        } else {
            a.status = 404;
        }
        return a;
    }
    std::string email;
    bool decline = false;
    std::string tokenForm;
    testsupport::ScriptedHttpServer http{[this](const testsupport::HttpRequestSeen& r) { return handle(r); }};
};

DesktopOAuthService::Options googleOptions(testsupport::FakeBrowser& browser) {
    DesktopOAuthService::Options o;
    o.port = 0;
    o.limit = std::chrono::seconds(20);
    o.openBrowser = [&browser](const std::string& url) {
        browser.open(url);
        return true;
    };
    return o;
}

TEST(BackendLoopback, DesktopGoogleSignIn) {
    testsupport::ensureCoreApp();
    FakeProvider provider("gina@example.com");
    Loopback l([&](server::ServerConfig& c) {
        c.settings.google = server::GoogleSettings{provider.http.url(), "desktop-client", "client-secret"};
    });
    testsupport::FakeBrowser browser;
    browser.caFile = l.server.caFile();
    DesktopOAuthService google(l.client.get(), googleOptions(browser));
    EXPECT_EQ(runSync(google.signInWithGoogle()), std::nullopt);
    ASSERT_TRUE(l.client->auth().currentSession());
    EXPECT_EQ(l.client->auth().currentSession()->user.email, "gina@example.com");
    EXPECT_TRUE(l.client->auth().currentSession()->user.emailVerified);
    EXPECT_EQ(l.events, std::vector<Ev>{Ev::signedIn});
    EXPECT_NE(provider.tokenForm.find("client_secret=client-secret"), std::string::npos);
    EXPECT_TRUE(testsupport::runUntil([&] { return !browser.lastPage.empty(); }));
    EXPECT_NE(browser.lastPage.find("You’re signed in"), std::string::npos);
    // The session works for queries.
    auto q = l.client->from("profiles");
    EXPECT_EQ(runSync(q.run()), Json::array());

    // Declining at the provider: none, and nobody new is signed in.
    runSync(l.client->auth().signOut());
    provider.decline = true;
    testsupport::FakeBrowser declined;
    declined.caFile = l.server.caFile();
    DesktopOAuthService again(l.client.get(), googleOptions(declined));
    EXPECT_EQ(runSync(again.signInWithGoogle()), std::nullopt);
    EXPECT_FALSE(l.client->auth().currentSession());
}

TEST(BackendLoopback, DesktopCodeWorksOnceAndOnlyWithItsVerifier) {
    testsupport::ensureCoreApp();
    FakeProvider provider("once@example.com");
    Loopback l([&](server::ServerConfig& c) {
        c.settings.google = server::GoogleSettings{provider.http.url(), "desktop-client", "client-secret"};
    });
    // Drive the browser by hand: the app's listener is replaced by reading the final redirect.
    testsupport::FakeBrowser browser;
    browser.caFile = l.server.caFile();
    std::string returned;
    browser.rewrite = [&](std::string u) {
        if (u.rfind("http://localhost:1/", 0) == 0 || u.rfind("http://localhost:1?", 0) == 0) returned = u;
        return u;
    };
    const std::string verifier = DesktopOAuthService::random(48);
    browser.open(l.client->uri("/api/v1/desktop-auth/google/start",
                               {{"redirect_uri", "http://localhost:1"},
                                {"state", "s1"},
                                {"code_challenge", DesktopOAuthService::challengeOf(verifier)}}));
    ASSERT_TRUE(testsupport::runUntil([&] { return !returned.empty(); }));
    const QUrlQuery back(QUrl(QString::fromStdString(returned)));
    const std::string code = back.queryItemValue("code", QUrl::FullyDecoded).toStdString();
    EXPECT_EQ(back.queryItemValue("state").toStdString(), "s1");
    ASSERT_FALSE(code.empty());

    // A wrong verifier fails, and uses the code up.
    EXPECT_THROW(runSync(l.client->auth().exchangeDesktopCode(code, DesktopOAuthService::random(48))),
                 AuthException);
    EXPECT_THROW(runSync(l.client->auth().exchangeDesktopCode(code, verifier)), AuthException);
    EXPECT_FALSE(l.client->auth().currentSession());
}

TEST(BackendLoopback, UnconfiguredProviderAndForeignReturnAddress) {
    Loopback l;
    testsupport::FakeBrowser browser;
    browser.caFile = l.server.caFile();
    DesktopOAuthService google(l.client.get(), googleOptions(browser));
    EXPECT_EQ(runSync(google.signInWithGoogle()),
              "Google sign-in didn't finish. Try again, or use your email instead.");
    ASSERT_GE(browser.visited.size(), 2u);
    EXPECT_NE(browser.visited[1].find("error=not_configured"), std::string::npos);

    // The start page never sends a browser to an address off this machine.
    testsupport::HttpsClient raw(l.server.url(), l.server.caFile());
    const auto r =
        raw.request("GET",
                    "/api/v1/desktop-auth/google/start?redirect_uri=https%3A%2F%2Fevil.example&state=s&"
                    "code_challenge=" +
                        DesktopOAuthService::challengeOf("v"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.headers.count("location"), 0u);
}

}  // namespace
}  // namespace tavix
