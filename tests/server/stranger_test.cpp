// A stranger can neither take an account nor lock its owner out: a sign-up for a taken address
// changes nothing of it, an e-mail address sees a bounded number of code checks and mails an hour
// whoever asks, no budget a stranger can spend refuses the owner's handle (with the newest code in its
// inbox) or its device proof (with its right password), and behind a trusted proxy each client counts
// as itself. Clients connect from several loopback addresses to be several machines.
#include <atomic>
#include <ctime>
#include <future>
#include <thread>

#include "server/auth/crypto.h"
#include "server/core/client_address.h"
#include "tests/server/server_fixture.h"
#include "tests/support/loopback_http.h"
#include "tests/support/pg_cluster.h"

namespace tavix::testsupport {
namespace {

const char* kSignUp = "/api/auth/sign-up/email";
const char* kSignIn = "/api/auth/sign-in/email";
const char* kVerify = "/api/auth/email-otp/verify-email";
const char* kResend = "/api/auth/email-otp/send-verification-otp";
const char* kRequestReset = "/api/auth/email-otp/request-password-reset";
const char* kReset = "/api/auth/email-otp/reset-password";

Json signUpBody(const std::string& email, const std::string& password, const std::string& name) {
    return Json{{"email", email}, {"password", password}, {"name", name}};
}
Json credentials(const std::string& email, const std::string& password) {
    return Json{{"email", email}, {"password", password}};
}

// The keys of an object and the kinds of their values, nested.
Json shape(const Json& j) {
    if (!j.is_object()) return j.type_name();
    Json out = Json::object();
    for (const auto& [k, v] : j.items()) out[k] = shape(v);
    return out;
}

class StrangerTest : public ServerTest {
  protected:
    HttpsClient from(const std::string& address) {
        return HttpsClient(server->url(), server->caFile(), address);
    }
    // A client at a new address at each call (`made` counts them), in networks from the one given.
    HttpsClient fromNew(int& made, int network) {
        ++made;
        return from("127.0." + std::to_string(network + made / 250) + "." + std::to_string(1 + made % 250));
    }
    static void expect429(const HttpReply& r, const std::string& what) {
        EXPECT_EQ(r.status, 429) << what << ": " << r.body;
        EXPECT_FALSE(r.headers.count("retry-after") == 0) << what;
    }
    // The number of messages in the outbox for the address.
    std::size_t mails(const std::string& email) {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(server->dataDir() / "data" / "outbox", ec))
            n += e.path().filename().string()[0] != '.' &&
                 ReadFile(e.path()).find("\r\nTo: " + email + "\r\n") != std::string::npos;
        return n;
    }
    std::string storedAddresses() {
        auto lease = server->server().context().store->acquire();
        std::string out;
        for (const auto& row : lease->exec("SELECT address FROM known_addresses ORDER BY address").rows)
            out += row[0].asText() + " ";
        return out;
    }
};

// {pending, verified} x {same password, another password}: the stranger's sign-up answers as for a
// new address and changes nothing; once the owner verifies with its newest code, only its password
// signs in.
TEST_P(StrangerTest, ASignUpForATakenAddressChangesNothingOfItAndAnswersAsANewOne) {
    struct Case {
        const char* what;
        bool verified, samePassword;
    } cases[] = {{"pending, same password", false, true},
                 {"pending, another password", false, false},
                 {"verified, same password", true, true},
                 {"verified, another password", true, false}};
    const std::string ownerPassword = "owner's own 123", strangerPassword = "stranger's 123";
    auto stranger = from("127.0.0.2");
    // What the stranger sees for an address nobody has, and then for its own sign-in.
    auto fresh = stranger.post(kSignUp, signUpBody("nobody-yet@example.org", strangerPassword, "Mallory"));
    ASSERT_EQ(fresh.status, 200) << fresh.body;
    auto freshSignIn = stranger.post(kSignIn, credentials("nobody-yet@example.org", strangerPassword));
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string email = "owner" + std::to_string(++n) + "@example.org";
        ASSERT_EQ(client->post(kSignUp, signUpBody(email, ownerPassword, "Owner")).status, 200);
        std::string ownId;
        if (c.verified) {
            auto v = client->post(kVerify, Json{{"email", email}, {"otp", server->lastCode(email)}});
            ASSERT_EQ(v.status, 200) << v.body;
            ownId = v.json()["user"]["id"];
        }
        const std::string tried = c.samePassword ? ownerPassword : strangerPassword;
        auto taken = stranger.post(kSignUp, signUpBody(email, tried, "Mallory"));
        EXPECT_EQ(taken.status, fresh.status) << taken.body;
        EXPECT_EQ(shape(taken.json()), shape(fresh.json())) << taken.body;
        EXPECT_EQ(taken.json()["token"], nullptr) << taken.body;
        EXPECT_EQ(taken.headers.count("set-auth-token"), 0u);
        const Json user = taken.json()["user"];
        EXPECT_EQ(user["name"], "Mallory") << user;
        EXPECT_EQ(user["emailVerified"], false) << user;
        EXPECT_EQ(user["createdAt"], user["updatedAt"]) << user;
        const std::string id = user["id"];
        EXPECT_EQ(id.size(), 36u) << id;
        // The same id at the next try, as a new address answers its first one.
        EXPECT_EQ(stranger.post(kSignUp, signUpBody(email, tried, "Mallory")).json()["user"]["id"], id);
        if (!c.samePassword) {
            // Signing in with its own password tells the stranger no more than for the new address.
            auto in = stranger.post(kSignIn, credentials(email, strangerPassword));
            EXPECT_EQ(in.status, freshSignIn.status) << in.body;
            EXPECT_EQ(in.json()["code"], freshSignIn.json()["code"]) << in.body;
        }
        if (!c.verified) {
            // The owner asks for a new code where it signed up and verifies with it.
            ASSERT_EQ(client->post(kResend, Json{{"email", email}, {"type", "email-verification"}}).status,
                      200);
            auto v = client->post(kVerify, Json{{"email", email}, {"otp", server->lastCode(email)}});
            ASSERT_EQ(v.status, 200) << v.body;
            EXPECT_EQ(v.json()["user"]["name"], "Owner") << v.body;
            ownId = v.json()["user"]["id"];
        }
        EXPECT_NE(id, ownId) << "the stranger learnt the account's id";
        auto elsewhere = from("127.0.0.3");
        auto owner = elsewhere.post(kSignIn, credentials(email, ownerPassword));
        EXPECT_EQ(owner.status, 200) << owner.body;
        EXPECT_EQ(owner.json()["user"]["name"], "Owner") << owner.body;
        if (!c.samePassword) {
            // Refused (as a wrong password, or while the stranger's try lives as one still waiting).
            auto theirs = elsewhere.post(kSignIn, credentials(email, strangerPassword));
            EXPECT_TRUE(theirs.status == 401 || theirs.status == 403) << theirs.body;
            EXPECT_EQ(theirs.headers.count("set-auth-token"), 0u);
        }
    }
}

// Whoever signed up first, the account goes to whoever verifies: the owner's code gives the owner's
// password, though the stranger signed up before it and again after it.
TEST_P(StrangerTest, TheSignUpWhoseCodeVerifiesTheAddressGivesItsPassword) {
    const std::string email = "victim@example.org";
    auto stranger = from("127.0.0.2");
    ASSERT_EQ(stranger.post(kSignUp, signUpBody(email, "stranger's 123", "Mallory")).status, 200);
    const std::string strangersCode = server->lastCode(email);
    ASSERT_EQ(client->post(kSignUp, signUpBody(email, "victim's own 12", "Victim")).status, 200);
    const std::string victimsCode = server->lastCode(email);
    ASSERT_EQ(stranger.post(kSignUp, signUpBody(email, "stranger's 456", "Mallory")).status, 200);
    ASSERT_NE(server->lastCode(email), victimsCode);
    auto v = client->post(kVerify, Json{{"email", email}, {"otp", victimsCode}});
    ASSERT_EQ(v.status, 200) << v.body;
    EXPECT_EQ(v.json()["user"]["name"], "Victim");
    EXPECT_EQ(stranger.post(kSignIn, credentials(email, "stranger's 123")).status, 401);
    EXPECT_EQ(stranger.post(kSignIn, credentials(email, "stranger's 456")).status, 401);
    EXPECT_EQ(from("127.0.0.3").post(kSignIn, credentials(email, "victim's own 12")).status, 200);
    // The other sign-ups ended with the verification: their codes verify nothing.
    auto late = stranger.post(kVerify, Json{{"email", email}, {"otp", strangersCode}});
    EXPECT_EQ(late.status, 400) << late.body;
}

// {owner first, stranger first} x {the owner types its own code, the newest code} x {with the
// owner's handle, without} x {the stranger elsewhere, behind the owner's address}: a code proves the
// inbox, not whose password the account gets. With the handle only the owner's password ever signs
// in; without it, the code verifies the sign-up that mailed it only where that sign-up came from,
// else it is refused with a word to use the device that signed up. The stranger's answers look as
// for an address nobody has.
TEST_P(StrangerTest, ACodeVerifiesTheHandlesSignUpWhicheverSignUpMailedIt) {
    // Budgets wide enough for the 16 rounds below.
    server->server().context().settings.budgets.mailAddress = {1000, 3600};
    server->server().context().settings.budgets.signInAddress = {1000, 900};
    const std::string ownerPassword = "owner's own 123", strangerPassword = "stranger's 123";
    auto fresh =
        from("127.0.0.4").post(kSignUp, signUpBody("nobody-here@example.org", strangerPassword, "Mallory"));
    ASSERT_EQ(fresh.status, 200) << fresh.body;
    int n = 0;
    for (bool ownerFirst : {true, false})
        for (bool typesNewest : {false, true})
            for (bool withHandle : {true, false})
                for (bool strangerBehind : {false, true}) {
                    const std::string what =
                        std::string(ownerFirst ? "owner first" : "stranger first") +
                        (typesNewest ? ", the newest code" : ", its own code") +
                        (withHandle ? ", with its handle" : ", without a handle") +
                        (strangerBehind ? ", stranger behind its address" : ", stranger elsewhere");
                    SCOPED_TRACE(what);
                    const std::string email = "contested" + std::to_string(++n) + "@example.org";
                    auto stranger = from(strangerBehind ? "127.0.0.1" : "127.0.0.2");
                    std::string handle, ownCode, strangersCode;
                    auto ownerSignsUp = [&] {
                        auto r = client->post(kSignUp, signUpBody(email, ownerPassword, "Owner"));
                        ASSERT_EQ(r.status, 200) << r.body;
                        handle = r.json()["signUpHandle"];
                        ownCode = server->lastCode(email);
                    };
                    auto strangerSignsUp = [&] {
                        auto r = stranger.post(kSignUp, signUpBody(email, strangerPassword, "Mallory"));
                        ASSERT_EQ(r.status, 200) << r.body;
                        EXPECT_EQ(shape(r.json()), shape(fresh.json())) << r.body;
                        strangersCode = server->lastCode(email);
                    };
                    if (ownerFirst) {
                        ownerSignsUp();
                        strangerSignsUp();
                    } else {
                        strangerSignsUp();
                        ownerSignsUp();
                    }
                    ASSERT_NE(ownCode, strangersCode);
                    ASSERT_EQ(handle.size(), 43u) << handle;
                    const std::string typed = typesNewest ? server->lastCode(email) : ownCode;
                    Json verify{{"email", email}, {"otp", typed}};
                    if (withHandle) verify["signUpHandle"] = handle;
                    auto v = client->post(kVerify, verify);
                    // Whose sign-up the code verifies, if any: the handle's; else the one that mailed it,
                    // from where that one came from.
                    const bool typedTheStrangers = typed == strangersCode;
                    const bool strangersWins = !withHandle && typedTheStrangers && strangerBehind;
                    const bool refused = !withHandle && typedTheStrangers && !strangerBehind;
                    if (refused) {
                        EXPECT_EQ(v.status, 403) << v.body;
                        EXPECT_EQ(v.json()["code"], "USE_SIGN_UP_DEVICE") << v.body;
                        EXPECT_NE(v.json()["message"].get<std::string>().find("device you signed up on"),
                                  std::string::npos)
                            << v.body;
                        EXPECT_EQ(v.headers.count("set-auth-token"), 0u);
                        // Nothing changed: the owner's own code still verifies its sign-up.
                        v = client->post(kVerify, Json{{"email", email}, {"otp", ownCode}});
                    }
                    ASSERT_EQ(v.status, 200) << v.body;
                    EXPECT_EQ(v.json()["user"]["name"], strangersWins ? "Mallory" : "Owner") << v.body;
                    auto elsewhere = from("127.0.0.3");
                    const long owners = elsewhere.post(kSignIn, credentials(email, ownerPassword)).status;
                    const long strangers =
                        elsewhere.post(kSignIn, credentials(email, strangerPassword)).status;
                    EXPECT_EQ(owners, strangersWins ? 401 : 200);
                    EXPECT_EQ(strangers, strangersWins ? 200 : 401);
                }
}

// The handle goes with a resend too: from anywhere, it mails a new code for its own sign-up, which
// then verifies with the handle; a handle the server does not know verifies nothing.
TEST_P(StrangerTest, AResendWithTheHandleMailsThatSignUpsCode) {
    // Wide enough for the checks without a live handle below (each compares the three codes).
    server->server().context().settings.budgets.codeGuesses = {100, 3600};
    const std::string email = "moved@example.org";
    auto up = client->post(kSignUp, signUpBody(email, "owner's own 123", "Owner"));
    ASSERT_EQ(up.status, 200) << up.body;
    const std::string handle = up.json()["signUpHandle"];
    ASSERT_EQ(from("127.0.0.2").post(kSignUp, signUpBody(email, "stranger's 123", "Mallory")).status, 200);
    // The owner's laptop, now on another network.
    auto laptop = from("127.0.0.3");
    const std::size_t before = mails(email);
    auto resend = laptop.post(
        kResend, Json{{"email", email}, {"type", "email-verification"}, {"signUpHandle", handle}});
    ASSERT_EQ(resend.status, 200) << resend.body;
    EXPECT_EQ(resend.json()["signUpHandle"], handle);
    EXPECT_EQ(mails(email), before + 1);
    const std::string code = server->lastCode(email);
    struct Case {
        const char* what;
        Json body;
        long status;
        const char* error;
    } cases[] = {
        {"without the handle, away from where it signed up", Json{{"email", email}, {"otp", code}}, 403,
         "USE_SIGN_UP_DEVICE"},
        {"with a handle nobody was given", Json{{"email", email}, {"otp", code}, {"signUpHandle", "not-one"}},
         400, "SIGN_UP_ENDED"},
        {"with its handle", Json{{"email", email}, {"otp", code}, {"signUpHandle", handle}}, 200, ""},
    };
    for (const auto& c : cases) {
        auto v = laptop.post(kVerify, c.body);
        EXPECT_EQ(v.status, c.status) << c.what << ": " << v.body;
        if (*c.error) {
            EXPECT_EQ(v.json()["code"], c.error) << c.what;
        }
    }
    EXPECT_EQ(laptop.post(kSignIn, credentials(email, "owner's own 123")).status, 200);
}

// The stand-in id answered for a taken address is a keyed hash: not the plain hash of the account's
// id that anyone who sees account ids could compute, yet the same for every try, across a restart
// and on every instance of the database, also two that made the database together.
TEST_P(StrangerTest, TheStandInIdIsKeyedAndTheSameOnEveryInstance) {
    const auto owner = createAccount(*server, *client, "keyed@example.org");
    auto standIn = [&](TestServer& s) {
        HttpsClient c(s.url(), s.caFile(), "127.0.0.2");
        auto r = c.post(kSignUp, signUpBody(owner.email, "stranger's 123", "Mallory"));
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json()["user"]["id"].get<std::string>();
    };
    const std::string id = standIn(*server);
    const std::string h = server::crypto::sha256Hex("sign-up\n" + owner.id);
    const std::string plain = h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" +
                              h.substr(17, 3) + "-" + h.substr(20, 12);
    EXPECT_NE(id, plain);
    EXPECT_NE(id, owner.id);
    EXPECT_EQ(id.size(), 36u) << id;
    server->stop();
    server->start();
    EXPECT_EQ(standIn(*server), id) << "after a restart";
    {
        TestServer second(GetParam(), [&](server::ServerConfig& c) { c.database = server->database(); });
        EXPECT_EQ(standIn(second), id) << "on a second instance";
    }
    // Two instances that start together on a new database make one key.
    TempDir dir{"tavix-keys"};
    const std::string db = GetParam() == Storage::Sqlite ? "sqlite:" + (dir.path() / "new.db").string()
                                                         : PgCluster::instance().createDatabase();
    {
        std::unique_ptr<TestServer> a, b;
        auto start = [&](std::unique_ptr<TestServer>& s) {
            s = std::make_unique<TestServer>(GetParam(), [&](server::ServerConfig& c) { c.database = db; });
        };
        std::thread one([&] { start(a); }), two([&] { start(b); });
        one.join();
        two.join();
        ASSERT_TRUE(a && b);
        HttpsClient c(a->url(), a->caFile());
        ASSERT_EQ(c.post(kSignUp, signUpBody("both@example.org", "owner's own 123", "Both")).status, 200);
        ASSERT_EQ(
            c.post(kVerify, Json{{"email", "both@example.org"}, {"otp", a->lastCode("both@example.org")}})
                .status,
            200);
        auto tryOn = [&](TestServer& s) {
            HttpsClient t(s.url(), s.caFile(), "127.0.0.2");
            return t.post(kSignUp, signUpBody("both@example.org", "stranger's 123", "Mallory"))
                .json()["user"]["id"];
        };
        EXPECT_EQ(tryOn(*a), tryOn(*b));
    }
    if (GetParam() == Storage::Postgres) PgCluster::instance().dropDatabase(db);
}

// Google verifies an address that waits for its code: the account takes no password from a sign-up.
TEST_P(StrangerTest, GoogleSignInOfAnAddressThatWaitsForItsCodeKeepsNoSignUpsPassword) {
    const std::string email = "gina@example.org";
    auto stranger = from("127.0.0.2");
    ASSERT_EQ(stranger.post(kSignUp, signUpBody(email, "stranger's 123", "Mallory")).status, 200);
    std::string issuer;
    LoopbackHttp provider([&](const LoopbackHttp::Request& r) {
        if (r.target == "/token") {
            Json claims{{"iss", issuer},  {"aud", "desktop-client"}, {"exp", 4102444800},
                        {"email", email}, {"email_verified", true},  {"name", "Gina"}};
            const std::string idToken = server::crypto::base64Url(R"({"alg":"RS256"})") + "." +
                                        server::crypto::base64Url(claims.dump()) + ".sig";
            return LoopbackHttp::Reply{200, Json{{"access_token", "at"}, {"id_token", idToken}}.dump()};
        }
        Json d{{"issuer", issuer},
               {"authorization_endpoint", issuer + "/authorize"},
               {"token_endpoint", issuer + "/token"}};
        return LoopbackHttp::Reply{200, d.dump()};
    });
    issuer = provider.url("");
    server->server().context().settings.google =
        server::GoogleSettings{issuer, "desktop-client", "client-secret"};
    auto start =
        client->request("GET",
                        "/api/v1/desktop-auth/google/start?redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb"
                        "&state=app-state&code_challenge=" +
                            std::string(43, 'A'));
    ASSERT_EQ(start.status, 302) << start.body;
    const std::string location = start.headers["location"];
    const auto state = location.find("state=");
    ASSERT_NE(state, std::string::npos) << location;
    const std::string flow = location.substr(state + 6, location.find('&', state) - state - 6);
    auto back =
        client->request("GET", "/api/v1/desktop-auth/google/callback?state=" + flow + "&code=provider-code");
    ASSERT_EQ(back.status, 302) << back.body;
    EXPECT_NE(back.headers["location"].find("code="), std::string::npos) << back.headers["location"];
    auto in = stranger.post(kSignIn, credentials(email, "stranger's 123"));
    EXPECT_EQ(in.status, 401) << in.body;
    auto lease = server->server().context().store->acquire();
    auto row = lease->exec("SELECT name FROM users WHERE email = ?", {server::Cell::of(email)});
    ASSERT_EQ(row.rows.size(), 1u);
    EXPECT_EQ(row.rows[0][0].asText(), "Gina");
}

// An address that waited for its code before the upgrade that keeps sign-ups apart is still verified
// by that code, with the password it signed up with.
TEST_P(StrangerTest, ASignUpWaitingFromBeforeTheUpgradeKeepsItsCodeAndPassword) {
    TempDir dir{"tavix-upgrade"};
    const std::string db = GetParam() == Storage::Sqlite ? "sqlite:" + (dir.path() / "old.db").string()
                                                         : PgCluster::instance().createDatabase();
    const std::string email = "waiting@example.org", password = "from before 123", code = "12345678";
    {
        auto store = olderDatabase(
            db, [](const server::Migration& m) { return m.module != "accounts" || m.version < 3; }, email,
            password, false);
        auto lease = store->acquire();
        using server::Cell;
        lease->exec(
            "INSERT INTO email_codes (email, purpose, code_hash, expires_at, attempts) VALUES (?, "
            "'email-verification', ?, ?, 0)",
            {Cell::of(email),
             Cell::of(server::crypto::sha256Hex("email-verification\n" + email + "\n" + code)),
             Cell::of(static_cast<std::int64_t>(std::time(nullptr) + 600))});
    }
    {
        TestServer upgraded(GetParam(), [&](server::ServerConfig& c) { c.database = db; });
        HttpsClient c(upgraded.url(), upgraded.caFile());
        EXPECT_EQ(c.post(kSignIn, credentials(email, password)).json()["code"], "EMAIL_NOT_VERIFIED");
        auto v = c.post(kVerify, Json{{"email", email}, {"otp", code}});
        ASSERT_EQ(v.status, 200) << v.body;
        EXPECT_EQ(v.json()["user"]["id"], "old-id");
        EXPECT_EQ(v.json()["user"]["name"], "Old");
        EXPECT_EQ(c.post(kSignIn, credentials(email, password)).status, 200);
    }
    if (GetParam() == Storage::Postgres) PgCluster::instance().dropDatabase(db);
}

// Codes that waited before the upgrade that gives every request its own handle still work: a
// sign-up's code verifies through the handle of its sign-up, a reset code resets.
TEST_P(StrangerTest, CodesWaitingFromBeforeEveryRequestHadAHandleStillWork) {
    TempDir dir{"tavix-upgrade"};
    const std::string db = GetParam() == Storage::Sqlite ? "sqlite:" + (dir.path() / "old.db").string()
                                                         : PgCluster::instance().createDatabase();
    const std::string resetting = "resetting@example.org", pending = "pending@example.org";
    const std::string password = "from before 123", resetCode = "12345678", signUpCode = "87654321";
    const std::string handle = server::crypto::base64Url(server::crypto::randomBytes(32));
    {
        auto store = olderDatabase(
            db, [](const server::Migration& m) { return m.module != "accounts" || m.version < 5; }, resetting,
            password, true);
        auto lease = store->acquire();
        using server::Cell;
        const std::int64_t now = std::time(nullptr);
        lease->exec(
            "INSERT INTO email_codes (email, purpose, code_hash, expires_at, attempts) VALUES (?, "
            "'password-reset', ?, ?, 0)",
            {Cell::of(resetting),
             Cell::of(server::crypto::sha256Hex("password-reset\n" + resetting + "\n" + resetCode)),
             Cell::of(now + 600)});
        lease->exec(
            "INSERT INTO users (id, email, name, password_hash, email_verified, created_at, updated_at) "
            "VALUES "
            "('pending-id', ?, '', '!', ?, '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')",
            {Cell::of(pending), Cell::of(static_cast<std::int64_t>(0))});
        lease->exec(
            "INSERT INTO sign_up_attempts (id, email, password_hash, name, origin, code_hash, "
            "code_expires_at, "
            "own_misses, other_misses, mailed, created_at, expires_at, handle_hash) VALUES ('before', ?, ?, "
            "'Pending', '127.0.0.2', ?, ?, 0, 0, 1, ?, ?, ?)",
            {Cell::of(pending), Cell::of(server::crypto::hashPassword(password)),
             Cell::of(server::crypto::sha256Hex("email-verification\n" + pending + "\n" + signUpCode)),
             Cell::of(now + 600), Cell::of(now * 1000000), Cell::of(now + 86400),
             Cell::of(server::crypto::sha256Hex("sign-up-handle\n" + handle))});
    }
    {
        TestServer upgraded(GetParam(), [&](server::ServerConfig& c) { c.database = db; });
        HttpsClient c(upgraded.url(), upgraded.caFile());
        auto v = c.post(kVerify, Json{{"email", pending}, {"otp", signUpCode}, {"signUpHandle", handle}});
        ASSERT_EQ(v.status, 200) << v.body;
        EXPECT_EQ(v.json()["user"]["name"], "Pending");
        EXPECT_EQ(c.post(kSignIn, credentials(pending, password)).status, 200);
        auto r =
            c.post(kReset, Json{{"email", resetting}, {"otp", resetCode}, {"password", "a new one 1234"}});
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(c.post(kSignIn, credentials(resetting, "a new one 1234")).status, 200);
    }
    if (GetParam() == Storage::Postgres) PgCluster::instance().dropDatabase(db);
}

// {reset, verify} x {the stranger spent the mail budget, the stranger spent the guess budget}: the
// owner still succeeds with what its own requests were answered (its handle, its device proof) and
// its newest code; the stranger still gets 429, and not even the right code gets past it. The owner's
// own address alone makes it nobody's side: without them it is refused as the stranger is.
TEST_P(StrangerTest, AStrangerCannotLockTheOwnerOutOfResetOrVerification) {
    struct Case {
        const char* what;
        bool reset, spendMails;
    } cases[] = {{"reset, mail budget spent", true, true},
                 {"reset, guess budget spent", true, false},
                 {"verify, mail budget spent", false, true},
                 {"verify, guess budget spent", false, false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string email = "locked" + std::to_string(++n) + "@example.org";
        const std::string password = "owner's own 123";
        // The owner: an account verified from 127.0.0.1 (which gave it a device proof), or a sign-up
        // from there; the handle of its request.
        Account owner;
        std::string handle;
        if (c.reset) {
            owner = createAccount(*server, *client, email, password);
        } else {
            auto up = client->post(kSignUp, signUpBody(email, password, "Owner"));
            ASSERT_EQ(up.status, 200);
            handle = up.json()["signUpHandle"];
        }
        // The stranger, from machines of its own (a new one for each request).
        int machine = 10 * n;
        auto strangerAt = [&] { return from("127.0.1." + std::to_string(++machine)); };
        const Json ask =
            c.reset ? Json{{"email", email}} : Json{{"email", email}, {"type", "email-verification"}};
        const char* path = c.reset ? kRequestReset : kResend;
        if (c.spendMails) {
            int sent = 0;
            while (sent < 20 && strangerAt().post(path, ask).status == 200) ++sent;
            EXPECT_LT(sent, 20) << "the mail budget never ran out";
            expect429(strangerAt().post(path, ask), "the stranger, once the budget is spent");
            expect429(client->post(path, ask), "the owner's address, without its proof or handle");
            // The owner asks with its device proof (reset) or its sign-up's handle and gets a new code.
            Json own = ask;
            if (c.reset)
                own["deviceProof"] = owner.deviceProof;
            else
                own["signUpHandle"] = handle;
            const std::size_t before = mails(email);
            auto asked = client->post(path, own);
            EXPECT_EQ(asked.status, 200) << asked.body;
            EXPECT_EQ(mails(email), before + 1);
            if (c.reset) handle = asked.json()["resetHandle"];
        } else {
            if (c.reset) {
                auto asked = client->post(kRequestReset, ask);
                ASSERT_EQ(asked.status, 200);
                handle = asked.json()["resetHandle"];
            }
            const std::string code = server->lastCode(email);
            const std::string wrong = code == "00000000" ? "11111111" : "00000000";
            const Json guess = c.reset
                                   ? Json{{"email", email}, {"otp", wrong}, {"password", "stranger's 123"}}
                                   : Json{{"email", email}, {"otp", wrong}};
            int guesses = 0;
            while (guesses < 30 && strangerAt().post(c.reset ? kReset : kVerify, guess).status != 429)
                ++guesses;
            EXPECT_LT(guesses, 30) << "the guess budget never ran out";
            Json right = guess;
            right["otp"] = code;
            expect429(strangerAt().post(c.reset ? kReset : kVerify, right),
                      "the stranger with the right code");
            expect429(client->post(c.reset ? kReset : kVerify, right),
                      "the owner's address without its handle");
        }
        const std::string newest = server->lastCode(email);
        ASSERT_EQ(newest.size(), 8u);
        if (c.reset) {
            auto r = client->post(kReset, Json{{"email", email},
                                               {"otp", newest},
                                               {"password", "a new one 1234"},
                                               {"resetHandle", handle}});
            EXPECT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(client->post(kSignIn, credentials(email, "a new one 1234")).status, 200);
        } else {
            auto v = client->post(kVerify, Json{{"email", email}, {"otp", newest}, {"signUpHandle", handle}});
            EXPECT_EQ(v.status, 200) << v.body;
            EXPECT_EQ(client->post(kSignIn, credentials(email, password)).status, 200);
        }
    }
}

// {reset, verification} x {the owner types the first code it was mailed, the newest code in its
// inbox, a new code it asks for through its handle, its first code after two typos of its own}: a
// neighbour behind the owner's address (a home NAT, a campus) asks for codes and sends wrong ones,
// with handles of its own and without, until the e-mail address's and the shared address's budgets
// are spent. It neither refuses the owner's handle nor ends its codes: the owner's right code
// through its handle gets in; the handle's few misses are the owner's own.
TEST_P(StrangerTest, ANeighbourNeitherRefusesTheOwnersHandleNorEndsItsCodes) {
    auto& budgets = server->server().context().settings.budgets;
    // The shared address's own budgets small, so that the neighbour spends them too.
    budgets.mailAddress = {4, 3600};
    budgets.codeAddress = {4, 3600};
    enum class Types { First, Newest, AskedAnew, FirstAfterTypos };
    struct Case {
        const char* what;
        bool reset;
        Types types;
    } cases[] = {
        {"reset, its first code", true, Types::First},
        {"reset, the newest code", true, Types::Newest},
        {"reset, a new code it asks for", true, Types::AskedAnew},
        {"reset, its first code after its own typos", true, Types::FirstAfterTypos},
        {"verification, its first code", false, Types::First},
        {"verification, the newest code", false, Types::Newest},
        {"verification, a new code it asks for", false, Types::AskedAnew},
        {"verification, its first code after its own typos", false, Types::FirstAfterTypos},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh shared address (and network) for each case.
        const std::string shared = "127.0." + std::to_string(40 + ++n) + ".1";
        auto owner = from(shared);
        auto neighbour = from(shared);
        const std::string email = "shared" + std::to_string(n) + "@example.org";
        const std::string password = "owner's own 123";
        const char* askPath = c.reset ? kRequestReset : kResend;
        const char* checkPath = c.reset ? kReset : kVerify;
        const char* field = c.reset ? "resetHandle" : "signUpHandle";
        std::string handle;
        if (c.reset) {
            createAccount(*server, *client, email, password);
            auto asked = owner.post(kRequestReset, Json{{"email", email}});
            ASSERT_EQ(asked.status, 200) << asked.body;
            handle = asked.json()[field];
        } else {
            auto up = owner.post(kSignUp, signUpBody(email, password, "Owner"));
            ASSERT_EQ(up.status, 200) << up.body;
            handle = up.json()[field];
        }
        const std::string first = server->lastCode(email);
        auto body = [&](const std::string& otp, const std::string& h) {
            Json b{{"email", email}, {"otp", otp}};
            if (c.reset) b["password"] = "a new one 1234";
            if (!h.empty()) b[field] = h;
            return b;
        };
        auto askBody = [&](const std::string& h) {
            Json b{{"email", email}};
            if (!c.reset) b["type"] = "email-verification";
            if (!h.empty()) b[field] = h;
            return b;
        };
        // The neighbour: six asks, then wrong codes with every handle it got and without one.
        std::vector<std::string> theirs;
        for (int k = 0; k < 6; ++k) {
            auto r = neighbour.post(askPath, askBody(""));
            if (r.status == 200) theirs.push_back(r.json()[field]);
        }
        const std::string wrong = first == "00000000" ? "11111111" : "00000000";
        theirs.push_back("");
        for (const auto& h : theirs)
            for (int k = 0; k < 6; ++k) neighbour.post(checkPath, body(wrong, h));
        expect429(neighbour.post(askPath, askBody("")), "the neighbour asking once more");
        expect429(neighbour.post(checkPath, body(first, "")), "the neighbour with the right code");
        std::string typed = first;
        switch (c.types) {
            case Types::First:
                break;
            case Types::Newest:
                typed = server->lastCode(email);
                EXPECT_NE(typed, first) << "the neighbour's asks mailed no code";
                break;
            case Types::AskedAnew: {
                const std::size_t before = mails(email);
                auto asked = owner.post(askPath, askBody(handle));
                ASSERT_EQ(asked.status, 200) << asked.body;
                EXPECT_EQ(asked.json()[field], handle);
                EXPECT_EQ(mails(email), before + 1);
                typed = server->lastCode(email);
                break;
            }
            case Types::FirstAfterTypos:
                for (int k = 0; k < 2; ++k)
                    EXPECT_EQ(owner.post(checkPath, body(wrong, handle)).status, 400) << k;
                break;
        }
        auto r = owner.post(checkPath, body(typed, handle));
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(client->post(kSignIn, credentials(email, c.reset ? "a new one 1234" : password)).status,
                  200);
    }
}

// {the code route, the mail route}: a client whose address's budget is spent keeps naming a handle it
// was given but that has ended (its sign-up verified). The route gate lets it past only until the
// handler has refused it once; a handle that still pays for itself goes on passing.
TEST_P(StrangerTest, AnEndedHandleStopsPassingTheGateOfASpentClient) {
    auto& ctx = server->server().context();
    ctx.settings.budgets.mailAddress = {3, 3600};
    ctx.settings.budgets.codeAddress = {2, 3600};
    const std::string address = "127.0.60.1";
    auto flooder = from(address);
    auto gate = [&](const char* path, const Json& body) {
        server::HttpRequest req;
        req.method = "POST";
        req.path = path;
        req.remote = address;
        req.body = body.dump();
        return ctx.routeGates.at({"POST", path})(ctx, req).refusal.has_value();
    };
    const std::string email = "flooder@example.org";
    auto up = flooder.post(kSignUp, signUpBody(email, "flooder's 1234", "F"));
    ASSERT_EQ(up.status, 200) << up.body;
    const std::string ended = up.json()["signUpHandle"];
    ASSERT_EQ(flooder.post(kVerify, Json{{"email", email}, {"otp", server->lastCode(email)},
                                         {"signUpHandle", ended}})
                  .status,
              200);
    // A live handle of another sign-up from the same address.
    auto other = flooder.post(kSignUp, signUpBody("other@example.org", "other's 12345", "O"));
    ASSERT_EQ(other.status, 200) << other.body;
    const std::string live = other.json()["signUpHandle"];
    // The address's budgets spent: code checks and mails without a handle.
    for (int k = 0; k < 3; ++k)
        flooder.post(kVerify, Json{{"email", "nobody@example.org"}, {"otp", "00000000"}});
    for (int k = 0; k < 3; ++k) flooder.post(kResend, Json{{"email", "nobody@example.org"}});
    ASSERT_TRUE(gate(kVerify, Json{{"email", email}, {"otp", "00000000"}}));
    ASSERT_TRUE(gate(kResend, Json{{"email", email}}));
    struct Case {
        const char* what;
        const char* path;
        Json body;
    } cases[] = {
        {"a code check", kVerify, Json{{"email", email}, {"otp", "00000000"}, {"signUpHandle", ended}}},
        {"a resend", kResend, Json{{"email", email}, {"signUpHandle", ended}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(gate(c.path, c.body)) << "not known ended before the handler saw it";
        expect429(flooder.post(c.path, c.body), c.what);
        EXPECT_TRUE(gate(c.path, c.body)) << "still let past the gate";
    }
    EXPECT_FALSE(gate(kVerify, Json{{"email", "other@example.org"}, {"otp", "1"}, {"signUpHandle", live}}));
    EXPECT_FALSE(gate(kResend, Json{{"email", "other@example.org"}, {"signUpHandle", live}}));
}

// {through handles, without} x {from the address its sign-up came from, from a new address for each
// request} x {owner first, stranger first}: a stranger who signed up the owner's address keeps asking
// for codes and handles and guessing. The checks that compare codes stop at the e-mail address's
// bound for the hour, whatever the addresses (mail-account handles of three misses each, and
// code-guesses codes compared without one); past it even the right code is refused before it is
// looked at; and the owner's own handle with the newest code in its inbox still verifies its sign-up.
TEST_P(StrangerTest, AStrangerGuessingTheCodeGetsTheAddresssBoundOfChecksAnHour) {
    auto& budgets = server->server().context().settings.budgets;
    // The clients' budgets wide, so that what stops the stranger is the e-mail address's bound.
    budgets.mailAddress = {100000, 3600};
    budgets.codeAddress = {100000, 3600};
    const int bound = budgets.mailAccount.count * 3 + budgets.codeGuesses.count;
    int n = 0, machine = 0;
    for (bool handles : {true, false})
        for (bool many : {false, true})
            for (bool ownerFirst : {true, false}) {
                const std::string what =
                    std::string(handles ? "through handles" : "without handles") +
                    (many ? ", from ever new addresses" : ", from its sign-up's address") +
                    (ownerFirst ? ", owner first" : ", stranger first");
                SCOPED_TRACE(what);
                const std::string email = "besieged" + std::to_string(++n) + "@example.org";
                auto strangerAt = [&] { return many ? fromNew(machine, 10) : from("127.0.0.2"); };
                std::string ownHandle, handle;
                auto ownerSignsUp = [&] {
                    auto r = client->post(kSignUp, signUpBody(email, "owner's own 123", "Owner"));
                    ASSERT_EQ(r.status, 200) << r.body;
                    ownHandle = r.json()["signUpHandle"];
                };
                auto strangerSignsUp = [&] {
                    auto r = strangerAt().post(kSignUp, signUpBody(email, "stranger's 123", "Mallory"));
                    ASSERT_EQ(r.status, 200) << r.body;
                    if (handles) handle = r.json()["signUpHandle"];
                };
                if (ownerFirst) {
                    ownerSignsUp();
                    strangerSignsUp();
                } else {
                    strangerSignsUp();
                    ownerSignsUp();
                }
                auto guess = [&](const std::string& otp) {
                    Json body{{"email", email}, {"otp", otp}};
                    if (!handle.empty()) body["signUpHandle"] = handle;
                    return strangerAt().post(kVerify, body);
                };
                const Json ask{{"email", email}, {"type", "email-verification"}};
                int compared = 0;
                for (int round = 0; round < 40; ++round) {
                    if (!handle.empty()) {
                        Json again = ask;
                        again["signUpHandle"] = handle;
                        for (int k = 0; k < 3; ++k) strangerAt().post(kResend, again);
                    }
                    bool guessed = false;
                    for (int k = 0; k < 3; ++k) {
                        const std::string newest = server->lastCode(email);
                        const auto r = guess(newest == "00000000" ? "11111111" : "00000000");
                        if (r.status == 429) break;
                        EXPECT_EQ(r.status, 400) << r.body;
                        ++compared;
                        guessed = true;
                    }
                    const auto asked = strangerAt().post(kResend, ask);
                    if (handles && asked.status == 200) handle = asked.json()["signUpHandle"];
                    if (!guessed && asked.status == 429) break;
                }
                // Through handles: every handle but the owner's, three misses each.
                EXPECT_GE(compared, handles ? (budgets.mailAccount.count - 1) * 3 : 1);
                EXPECT_LE(compared, bound);
                // Past the bound the right code is not looked at, through the stranger's handle or not.
                const std::string right = server->lastCode(email);
                expect429(guess(right), "the right code");
                handle.clear();
                expect429(guess(right), "the right code without a handle");
                auto v = client->post(kVerify,
                                      Json{{"email", email}, {"otp", right}, {"signUpHandle", ownHandle}});
                ASSERT_EQ(v.status, 200) << v.body;
                EXPECT_EQ(v.json()["user"]["name"], "Owner");
                EXPECT_EQ(from("127.0.0.3").post(kSignIn, credentials(email, "stranger's 123")).status, 401);
            }
}

// {verification, reset} x {through handles, without} x {one client address, a new one for each
// request}: however a stranger asks, an e-mail address gets at most mail-account x (1 + 3 resends of
// a handle's own) mails an hour, and asking past that is refused.
TEST_P(StrangerTest, AnAddressGetsABoundedNumberOfMailsAnHourWhateverTheClients) {
    auto& budgets = server->server().context().settings.budgets;
    budgets.mailAddress = {100000, 3600};
    const std::size_t bound = static_cast<std::size_t>(budgets.mailAccount.count) * (1 + 3);
    int n = 0, machine = 0;
    for (bool reset : {false, true})
        for (bool handles : {true, false})
            for (bool many : {false, true}) {
                SCOPED_TRACE(std::string(reset ? "reset" : "verification") +
                             (handles ? ", through handles" : ", without handles") +
                             (many ? ", from ever new addresses" : ", from one address"));
                const std::string email = "inbox" + std::to_string(++n) + "@example.org";
                auto strangerAt = [&] { return many ? fromNew(machine, 20) : from("127.0.0.2"); };
                const char* path = reset ? kRequestReset : kResend;
                const char* field = reset ? "resetHandle" : "signUpHandle";
                std::string handle;
                if (reset) {
                    createAccount(*server, *client, email);
                } else {
                    auto up = strangerAt().post(kSignUp, signUpBody(email, "stranger's 123", "Mallory"));
                    ASSERT_EQ(up.status, 200);
                    if (handles) handle = up.json()[field];
                }
                int refusedInARow = 0;
                for (int k = 0; k < 200 && refusedInARow < 3; ++k) {
                    Json ask{{"email", email}};
                    if (!reset) ask["type"] = "email-verification";
                    if (!handle.empty()) ask[field] = handle;
                    const auto r = strangerAt().post(path, ask);
                    refusedInARow = r.status == 429 ? refusedInARow + 1 : 0;
                    if (r.status == 429) {
                        handle.clear();  // asks without it once its own are spent
                        continue;
                    }
                    ASSERT_EQ(r.status, 200) << r.body;
                    if (handles) handle = r.json()[field];
                }
                EXPECT_EQ(refusedInARow, 3);
                EXPECT_LE(mails(email), bound);
                EXPECT_GE(mails(email),
                          handles ? bound - 3 : static_cast<std::size_t>(budgets.mailAccount.count));
            }
}

// 40 clients behind one address that send wrong passwords for random addresses without end, until
// it goes; ready once the flood filled its address's pace queue.
class SignInFlood {
  public:
    SignInFlood(TestServer& server, const std::string& address) {
        for (int t = 0; t < 40; ++t)
            threads_.emplace_back([this, s = &server, t, address] {
                HttpsClient c(s->url(), s->caFile(), address);
                for (int k = 0; flooding_; ++k) {
                    const auto r = c.post(kSignIn, credentials("r" + std::to_string(t) + "-" +
                                                                   std::to_string(k) + "@example.org",
                                                               "not the password 1"));
                    refused_ += r.status == 429;
                }
            });
        while (refused_ < 40) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~SignInFlood() { stop(); }
    void stop() {
        flooding_ = false;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    int refused() const { return refused_; }

  private:
    std::atomic<bool> flooding_{true};
    std::atomic<int> refused_{0};
    std::vector<std::thread> threads_;
};

// {no failures, 2, 3 and 10 wrong sign-ins for the account from its shared address, 10 with its own
// device proof} x {its device proof, none, another account's, a made-up one} x {the address flooded,
// not}: an account that signed in from a shared address before, with the right password from there.
// With its device proof it is never refused for others' failures, and waits in the proof's own queue;
// its proof's own failures refuse it alone. Without one (or with a proof that is not its own) it is
// untrusted, with today's budgets: its own queue there while it has failed fewer than 3 times
// (Limits::kKnownFailures), the account's lock from that address after 10.
TEST_P(StrangerTest, WithItsDeviceProofARightPasswordIsNeverRefusedOnASharedAddress) {
    auto& budgets = server->server().context().settings.budgets;
    budgets.signInAddress = {1000, 900};
    enum class Proof { Own, None, Others, MadeUp };
    struct Case {
        const char* what;
        bool flooded;
        int failures;
        bool failWithProof;
        Proof proof;
        long status;
    } cases[] = {
        {"flood, its proof", true, 0, false, Proof::Own, 200},
        {"flood, no proof", true, 0, false, Proof::None, 200},
        {"flood, 2 failures, no proof", true, 2, false, Proof::None, 200},
        {"flood, 3 failures, its proof", true, 3, false, Proof::Own, 200},
        {"flood, 3 failures, no proof", true, 3, false, Proof::None, 429},
        {"flood, 3 failures, another account's proof", true, 3, false, Proof::Others, 429},
        {"flood, 3 failures, a made-up proof", true, 3, false, Proof::MadeUp, 429},
        {"flood, 10 failures, its proof", true, 10, false, Proof::Own, 200},
        {"flood, 10 failures, no proof", true, 10, false, Proof::None, 429},
        {"flood, 10 failures with its proof, its proof", true, 10, true, Proof::Own, 429},
        {"flood, 10 failures with its proof, no proof", true, 10, true, Proof::None, 200},
        {"no flood, 3 failures, no proof", false, 3, false, Proof::None, 200},
        {"no flood, 10 failures, its proof", false, 10, false, Proof::Own, 200},
        {"no flood, 10 failures, no proof", false, 10, false, Proof::None, 429},
        {"no flood, 10 failures, another account's proof", false, 10, false, Proof::Others, 429},
    };
    // In networks of their own (a network's queue is shared by its addresses).
    const std::string floodedAddress = "127.0.60.7", quietAddress = "127.0.61.8";
    auto other = createAccount(*server, *client, "another@example.org");
    std::vector<Account> accounts;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = createAccount(*server, *client, "shared-" + std::to_string(++n) + "@example.org");
        auto there = from(c.flooded ? floodedAddress : quietAddress);
        auto in = there.post(kSignIn, credentials(a.email, a.password));
        ASSERT_EQ(in.status, 200) << in.body;
        a.deviceProof = in.json()["deviceProof"];
        for (int k = 0; k < c.failures; ++k) {
            Json wrong = credentials(a.email, "wrong password 1");
            if (c.failWithProof) wrong["deviceProof"] = a.deviceProof;
            EXPECT_EQ(there.post(kSignIn, wrong).status, 401) << k;
        }
        accounts.push_back(a);
    }
    budgets.signInAddress = {2, 900};
    SignInFlood flood(*server, floodedAddress);
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const auto& c = cases[k];
        Json right = credentials(accounts[k].email, accounts[k].password);
        switch (c.proof) {
            case Proof::Own:
                right["deviceProof"] = accounts[k].deviceProof;
                break;
            case Proof::Others:
                right["deviceProof"] = other.deviceProof;
                break;
            case Proof::MadeUp:
                right["deviceProof"] = server::crypto::base64Url(server::crypto::randomBytes(32));
                break;
            case Proof::None:
                break;
        }
        const auto r = from(c.flooded ? floodedAddress : quietAddress).post(kSignIn, right);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        if (r.status == 200) {
            EXPECT_EQ(r.json()["deviceProof"].get<std::string>().size(), 43u) << c.what;
        }
    }
    flood.stop();
    EXPECT_GT(flood.refused(), 40) << "the flood was not paced";
}

// A device proof that has ended (its account signed in with it, which gave a new one) waits in a
// queue of its own behind a paced address only until a sign-in has named it once; then it waits in
// the queue of a sign-in without a proof. The live proof keeps its own queue.
TEST_P(StrangerTest, AnEndedDeviceProofLosesItsOwnQueueBehindAPacedAddress) {
    auto& ctx = server->server().context();
    const std::string address = "127.0.62.9";
    auto there = from(address);
    auto a = createAccount(*server, *client, "holder@example.org");
    auto first = there.post(kSignIn, credentials(a.email, a.password));
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string ended = first.json()["deviceProof"];
    Json again = credentials(a.email, a.password);
    again["deviceProof"] = ended;
    auto second = there.post(kSignIn, again);
    ASSERT_EQ(second.status, 200) << second.body;
    const std::string live = second.json()["deviceProof"];
    ASSERT_NE(live, ended);
    // The address's failures spend its budget: its sign-ins are paced from here on.
    ctx.settings.budgets.signInAddress = {2, 900};
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(there.post(kSignIn, credentials("nobody@example.org", "wrong password 1")).status, 401);
    auto gate = [&](const std::string& proof) {
        server::HttpRequest req;
        req.method = "POST";
        req.path = kSignIn;
        req.remote = address;
        Json body = credentials(a.email, "wrong password 1");
        if (!proof.empty()) body["deviceProof"] = proof;
        req.body = body.dump();
        return ctx.routeGates.at({"POST", kSignIn})(ctx, req);
    };
    Json wrong = credentials(a.email, "wrong password 1");
    wrong["deviceProof"] = ended;
    EXPECT_EQ(there.post(kSignIn, wrong).status, 401);
    // The queue of the account's sign-ins without a proof full: what waits in it is refused.
    for (int k = 0; k < 30 && !gate("").refusal; ++k) {
    }
    ASSERT_TRUE(gate("").refusal.has_value());
    EXPECT_TRUE(gate(ended).refusal.has_value()) << "the ended proof still has a queue of its own";
    const auto own = gate(live);
    EXPECT_FALSE(own.refusal.has_value()) << own.refusal->what();
}

// A sign-in taken on another instance of the database reaches this one: after its next round of
// housekeeping the account waits in its own queue behind a flooded address here too; and the device
// proof the other instance gave is good here at once.
TEST_P(StrangerTest, ASignInOnAnotherInstanceReachesThisOne) {
    TestServer second(GetParam(), [&](server::ServerConfig& c) { c.database = server->database(); });
    const std::string shared = "127.0.0.9";
    auto known = createAccount(*server, *client, "noted@example.org");
    auto proved = createAccount(*server, *client, "proved@example.org");
    HttpsClient onSecond(second.url(), second.caFile(), shared);
    ASSERT_EQ(onSecond.post(kSignIn, credentials(known.email, known.password)).status, 200);
    auto in = onSecond.post(kSignIn, credentials(proved.email, proved.password));
    ASSERT_EQ(in.status, 200);
    server->server().runHousekeeping();
    server->server().context().settings.budgets.signInAddress = {2, 900};
    SignInFlood flood(*server, shared);
    struct Case {
        const char* what;
        Json body;
    } cases[] = {
        {"noted by the housekeeping", credentials(known.email, known.password)},
        {"with the other instance's proof", Json{{"email", proved.email},
                                                 {"password", proved.password},
                                                 {"deviceProof", in.json()["deviceProof"]}}},
    };
    for (const auto& c : cases) {
        const auto r = from(shared).post(kSignIn, c.body);
        EXPECT_EQ(r.status, 200) << c.what << ": " << r.body;
    }
}

// Failures of other accounts from one shared address never refuse a right password from it: they
// pace the address, and lock only the account that failed, from there.
TEST_P(StrangerTest, ARightPasswordFromASharedAddressIsNotRefusedForOthersFailures) {
    server->server().context().settings.budgets.signInAddress = {2, 900};
    server->server().context().settings.budgets.signInAccountAddress = {3, 900};
    auto known = createAccount(*server, *client, "regular@example.org");
    auto newcomer = createAccount(*server, *client, "newcomer@example.org");
    auto target = createAccount(*server, *client, "target@example.org");
    auto shared = from("127.0.0.5");
    for (const Account* a : {&known, &target})
        ASSERT_EQ(shared.post(kSignIn, credentials(a->email, a->password)).status, 200) << a->email;
    // Failures from the shared address: of addresses nobody has, and of the target.
    for (int k = 0; k < 3; ++k) {
        auto r = shared.post(kSignIn,
                             credentials("nobody" + std::to_string(k) + "@example.org", "wrong password 1"));
        EXPECT_EQ(r.status, 401) << r.body;
    }
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(shared.post(kSignIn, credentials(target.email, "wrong password 1")).status, 401);
    struct Case {
        const char* what;
        const Account* account;
        long status;
    } cases[] = {{"an account that signed in from there", &known, 200},
                 {"an account that never signed in from there", &newcomer, 200},
                 {"the account that failed from there", &target, 429}};
    for (const auto& c : cases) {
        auto r = shared.post(kSignIn, credentials(c.account->email, c.account->password));
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    }
    // The target's lock is its own, from that address: elsewhere it still gets in.
    EXPECT_EQ(client->post(kSignIn, credentials(target.email, target.password)).status, 200);
}

// 40 clients behind one address send wrong passwords for random addresses without end: the flood
// waits in its address's pace queue and is refused once that is full, as before; an account that
// signed in from the address before waits in a queue of its own there and gets in every time (also
// after a typo), while one that never did waits with the flood.
TEST_P(StrangerTest, ARightPasswordBehindAFloodedAddressIsPacedNotRefused) {
    server->server().context().settings.budgets.signInAddress = {2, 900};
    server->server().context().settings.budgets.signInAccount = {1000, 900};
    const std::string shared = "127.0.0.7";
    auto known = createAccount(*server, *client, "known-there@example.org");
    auto user = from(shared);
    ASSERT_EQ(user.post(kSignIn, credentials(known.email, known.password)).status, 200);
    // The flood fills its queue before the user comes.
    SignInFlood flood(*server, shared);
    struct Case {
        const char* what;
        std::string password;
        long status;
    } cases[] = {{"its right password", known.password, 200},
                 {"again", known.password, 200},
                 {"a typo", "a typo of it 1", 401},
                 {"then its right password", known.password, 200},
                 {"and again", known.password, 200}};
    for (const auto& c : cases) {
        const auto r = user.post(kSignIn, credentials(known.email, c.password));
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    }
    flood.stop();
    EXPECT_GT(flood.refused(), 40) << "the flood was not paced";
}

// A flood from a paced address is refused once it would wait too long; a right password then gets
// in as soon as the flood stops.
TEST_P(StrangerTest, APacedAddressRefusesOnlyWhatWouldWaitTooLong) {
    server->server().context().settings.budgets.signInAddress = {2, 900};
    server->server().context().settings.budgets.signInAccount = {1000, 900};
    server->server().context().settings.budgets.signInAccountAddress = {1000, 900};
    auto a = createAccount(*server, *client, "paced@example.org");
    for (int k = 0; k < 3; ++k) from("127.0.0.6").post(kSignIn, credentials(a.email, "wrong password 1"));
    std::vector<std::future<HttpReply>> flood;
    for (int k = 0; k < 24; ++k)
        flood.push_back(std::async(std::launch::async, [&] {
            return from("127.0.0.6").post(kSignIn, credentials(a.email, "wrong password 1"));
        }));
    int refused = 0, checked = 0;
    for (auto& f : flood) {
        auto r = f.get();
        if (r.status == 429) {
            ++refused;
            expect429(r, "flood");
        }
        checked += r.status == 401;
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(checked, 0);
    EXPECT_EQ(refused + checked, 24);
    EXPECT_EQ(from("127.0.0.6").post(kSignIn, credentials(a.email, a.password)).status, 200);
}

// Budgets of client addresses, behind a trusted proxy that names them: an IPv6 client counts by its
// /64, and the clients of one IPv4 /24 or IPv6 /48 share a larger budget.
class ClientGroupsTest : public StrangerTest {
  protected:
    void adjust(server::ServerConfig& c) override {
        c.proxies.trusted.push_back(*server::Network::parse("127.0.0.9"));
        c.settings.budgets.mailAddress = {2, 3600};
    }
};

TEST_P(ClientGroupsTest, AClientCountsByItsSlash64AndANetworkSharesABudget) {
    auto proxy = from("127.0.0.9");
    int n = 0;
    auto ask = [&](const std::string& client) {
        return proxy
            .post(kResend, Json{{"email", "someone" + std::to_string(++n) + "@example.org"}}, "",
                  {"X-Forwarded-For: " + client})
            .status;
    };
    struct Case {
        const char* what;
        std::string client;
        long status;
    } cases[] = {
        {"a client's first", "2001:db8:1:2::1", 200},
        {"its second", "2001:db8:1:2::1", 200},
        {"another address of its /64", "2001:db8:1:2:ffff:ffff:ffff:9", 429},
        {"the next /64 of its /48", "2001:db8:1:3::1", 200},
        {"the next /64's second", "2001:db8:1:3::1", 200},
        {"a third /64 of the /48", "2001:db8:1:4::1", 200},
        {"its second", "2001:db8:1:4::1", 200},
        {"a fourth /64 of the /48", "2001:db8:1:5::1", 200},
        {"its second: the /48 has given 4 clients' budgets", "2001:db8:1:5::1", 200},
        {"a fifth /64 of that /48", "2001:db8:1:6::1", 429},
        {"another /48", "2001:db8:2:6::1", 200},
        {"IPv4 clients of one /24", "203.0.113.1", 200},
        {"", "203.0.113.1", 200},
        {"", "203.0.113.1", 429},
        {"", "203.0.113.2", 200},
        {"", "203.0.113.2", 200},
        {"", "203.0.113.3", 200},
        {"", "203.0.113.3", 200},
        {"", "203.0.113.4", 200},
        {"", "203.0.113.4", 200},
        {"a fifth address of the /24", "203.0.113.200", 429},
        {"another /24", "203.0.114.1", 200},
        {"IPv4 mapped into IPv6 is the same client", "::ffff:203.0.114.1", 200},
        {"", "::ffff:203.0.114.1", 429},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.client), c.status) << c.what << " " << c.client;
}

// Which address a request counts as: the forwarding header names the client only when the peer is
// a trusted proxy, read from its end, past trusted proxies, in the header the proxies were said to use.
TEST_P(ClientGroupsTest, OnlyATrustedProxysHeaderNamesTheClient) {
    struct Case {
        const char* what;
        server::ForwardedHeader kind;
        std::string peer;
        std::vector<std::string> headers;
        std::string stored;
    } cases[] = {
        {"a client that is no proxy names itself",
         server::ForwardedHeader::XForwardedFor,
         "127.0.0.7",
         {"X-Forwarded-For: 198.51.100.1", "Forwarded: for=198.51.100.1"},
         "127.0.0.7"},
        {"the proxy's client",
         server::ForwardedHeader::XForwardedFor,
         "127.0.0.9",
         {"X-Forwarded-For: 198.51.100.2"},
         "198.51.100.2"},
        {"what a client wrote before the proxy's word is not read",
         server::ForwardedHeader::XForwardedFor,
         "127.0.0.9",
         {"X-Forwarded-For: 10.9.9.9, 198.51.100.3"},
         "198.51.100.3"},
        {"past a second trusted proxy",
         server::ForwardedHeader::XForwardedFor,
         "127.0.0.9",
         {"X-Forwarded-For: 10.9.9.9, 198.51.100.4, 127.0.0.9"},
         "198.51.100.4"},
        {"the other header is not read",
         server::ForwardedHeader::XForwardedFor,
         "127.0.0.9",
         {"Forwarded: for=198.51.100.5"},
         "127.0.0.9"},
        {"a port and an IPv6 client",
         server::ForwardedHeader::XForwardedFor,
         "127.0.0.9",
         {"X-Forwarded-For: [2001:db8:7:8::1]:443"},
         "2001:db8:7:8::/64"},
        {"no address: the proxy",
         server::ForwardedHeader::XForwardedFor,
         "127.0.0.9",
         {"X-Forwarded-For: unknown"},
         "127.0.0.9"},
        {"Forwarded, quoted IPv6 with a port",
         server::ForwardedHeader::Forwarded,
         "127.0.0.9",
         {"Forwarded: for=10.9.9.9, for=\"[2001:db8:9:a::5]:4711\";proto=https"},
         "2001:db8:9:a::/64"},
        {"Forwarded, its last element",
         server::ForwardedHeader::Forwarded,
         "127.0.0.9",
         {"Forwarded: for=10.9.9.9;by=x, For=198.51.100.6", "X-Forwarded-For: 198.51.100.7"},
         "198.51.100.6"},
        {"Forwarded, a hidden name",
         server::ForwardedHeader::Forwarded,
         "127.0.0.9",
         {"Forwarded: for=_hidden"},
         "127.0.0.9"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestServer s(GetParam(), [&](server::ServerConfig& config) {
            config.proxies.trusted.push_back(*server::Network::parse("127.0.0.9"));
            config.proxies.header = c.kind;
        });
        HttpsClient peer(s.url(), s.caFile(), c.peer);
        const std::string email = "behind" + std::to_string(++n) + "@example.org";
        ASSERT_EQ(peer.post(kSignUp, signUpBody(email, "long enough 1", "A"), "", c.headers).status, 200);
        auto v = peer.post(kVerify, Json{{"email", email}, {"otp", s.lastCode(email)}}, "", c.headers);
        ASSERT_EQ(v.status, 200) << v.body;
        auto lease = s.server().context().store->acquire();
        auto r = lease->exec("SELECT address FROM known_addresses");
        ASSERT_EQ(r.rows.size(), 1u);
        EXPECT_EQ(r.rows[0][0].asText(), c.stored);
    }
}

TAVIX_ON_BOTH_STORAGES(StrangerTest);
TAVIX_ON_BOTH_STORAGES(ClientGroupsTest);

TEST(ClientAddress, KeysNetworksAndForwardingHeaders) {
    using server::clientKeys;
    struct KeyCase {
        std::string remote, address, network;
    } keys[] = {
        {"192.0.2.77", "192.0.2.77", "192.0.2.0/24"},
        {"::ffff:192.0.2.77", "192.0.2.77", "192.0.2.0/24"},
        {"2001:db8:a:b:c:d:e:f", "2001:db8:a:b::/64", "2001:db8:a::/48"},
        {"2001:DB8:A:B::1", "2001:db8:a:b::/64", "2001:db8:a::/48"},
        {"fe80::1%eth0", "fe80::/64", "fe80::/48"},
        {"", "", ""},
        {"not an address", "not an address", "not an address"},
    };
    for (const auto& k : keys) {
        EXPECT_EQ(clientKeys(k.remote).address, k.address) << k.remote;
        EXPECT_EQ(clientKeys(k.remote).network, k.network) << k.remote;
    }
    struct NetCase {
        std::string network, address;
        bool contains;
    } nets[] = {
        {"10.0.0.0/8", "10.255.1.2", true},      {"10.0.0.0/8", "11.0.0.1", false},
        {"10.0.0.0/8", "::ffff:10.1.1.1", true}, {"192.0.2.5", "192.0.2.5", true},
        {"192.0.2.5", "192.0.2.6", false},       {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false}, {"0.0.0.0/0", "198.51.100.1", true},
        {"::/0", "2001:db8::1", true},
    };
    for (const auto& c : nets) {
        auto n = server::Network::parse(c.network);
        ASSERT_TRUE(n) << c.network;
        EXPECT_EQ(n->contains(c.address), c.contains) << c.network << " " << c.address;
    }
    for (const char* bad :
         {"10.0.0.0/33", "2001:db8::/129", "10.0.0.0/", "10.0.0.0/x", "proxy.example.org", ""})
        EXPECT_FALSE(server::Network::parse(bad)) << bad;
    server::ProxySettings proxies;
    proxies.trusted = {*server::Network::parse("10.0.0.0/8")};
    struct Hop {
        std::string peer, header, client;
    } hops[] = {
        {"10.0.0.1", "198.51.100.1", "198.51.100.1"},
        {"10.0.0.1", " 203.0.113.9 ,198.51.100.1 , 10.2.2.2", "198.51.100.1"},
        {"10.0.0.1", "10.3.3.3, 10.2.2.2", "10.3.3.3"},
        {"10.0.0.1", "198.51.100.1:8080", "198.51.100.1"},
        {"10.0.0.1", "garbage", "10.0.0.1"},
        {"10.0.0.1", "", "10.0.0.1"},
        {"198.51.100.9", "203.0.113.1", "198.51.100.9"},
    };
    for (const auto& h : hops)
        EXPECT_EQ(server::clientAddress(h.peer, h.header, proxies), h.client) << h.peer << " / " << h.header;
    EXPECT_EQ(server::clientAddress("10.0.0.1", std::nullopt, proxies), "10.0.0.1");
    proxies.header = server::ForwardedHeader::Forwarded;
    EXPECT_EQ(
        server::clientAddress("10.0.0.1", R"(for="198.51.100.1, 10.9.9.9";by=a, for=203.0.113.5)", proxies),
        "203.0.113.5");
    EXPECT_EQ(server::clientAddress("10.0.0.1", R"(for=203.0.113.5, by=10.1.1.1)", proxies), "10.0.0.1");
    EXPECT_EQ(server::clientAddress("10.0.0.1", R"(proto=https;for="[2001:db8::1]")", proxies),
              "2001:db8::1");
}

}  // namespace
}  // namespace tavix::testsupport
