// Accounts and sessions through the real endpoints.
#include <sys/stat.h>

#include <thread>

#include "server/auth/crypto.h"
#include "tests/server/server_fixture.h"

namespace tavix::testsupport {
namespace {

using AuthTest = ServerTest;

TEST_P(AuthTest, SignUpSendsAnEightDigitCodeAndVerifyingSignsIn) {
    auto up =
        client->post("/api/auth/sign-up/email",
                     Json{{"email", " Ada@Example.org "}, {"password", "long enough 1"}, {"name", "Ada"}});
    ASSERT_EQ(up.status, 200) << up.body;
    EXPECT_EQ(up.headers.count("set-auth-token"), 0u);
    Json user = up.json()["user"];
    EXPECT_EQ(user["email"], "ada@example.org");
    EXPECT_EQ(user["name"], "Ada");
    EXPECT_EQ(user["emailVerified"], false);

    // Not verified yet: sign-in is refused.
    auto early = client->post("/api/auth/sign-in/email",
                              Json{{"email", "ada@example.org"}, {"password", "long enough 1"}});
    EXPECT_EQ(early.status, 403);
    EXPECT_EQ(early.json()["code"], "EMAIL_NOT_VERIFIED");

    // The code is in the outbox, in a file only the server's user may read.
    std::string code = server->lastCode("ada@example.org");
    ASSERT_EQ(code.size(), 8u);
    for (const auto& e : std::filesystem::directory_iterator(server->dataDir() / "data" / "outbox")) {
        struct stat st {};
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    }

    auto v =
        client->post("/api/auth/email-otp/verify-email", Json{{"email", "ada@example.org"}, {"otp", code}});
    ASSERT_EQ(v.status, 200) << v.body;
    std::string token = v.headers["set-auth-token"];
    EXPECT_EQ(token.size(), 43u);  // 256 bits, base64url
    EXPECT_EQ(v.json()["user"]["emailVerified"], true);
    EXPECT_TRUE(v.json()["session"]["expiresAt"].is_string());

    auto s = client->request("GET", "/api/auth/get-session", std::nullopt, token);
    ASSERT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(s.json()["user"]["id"], v.json()["user"]["id"]);
    // The sign-up answered a stand-in: the account's own id comes only with the verification.
    EXPECT_NE(s.json()["user"]["id"], user["id"]);
    EXPECT_EQ(s.json()["user"]["email"], "ada@example.org");

    auto in = client->post("/api/auth/sign-in/email",
                           Json{{"email", "ADA@example.org"}, {"password", "long enough 1"}});
    ASSERT_EQ(in.status, 200) << in.body;
    std::string second = in.headers["set-auth-token"];
    EXPECT_FALSE(second.empty());
    EXPECT_NE(second, token);

    // Signing out ends that session only.
    EXPECT_EQ(client->post("/api/auth/sign-out", Json::object(), second).status, 200);
    auto gone = client->request("GET", "/api/auth/get-session", std::nullopt, second);
    EXPECT_EQ(gone.status, 401);
    EXPECT_FALSE(gone.json().contains("details"));
    EXPECT_EQ(client->request("GET", "/api/auth/get-session", std::nullopt, token).status, 200);
}

// Sign-up and password-reset requests answer alike, and take the same path (one mail each), whether or
// not the address has an account: neither tells which addresses are taken.
TEST_P(AuthTest, SignUpAndResetRequestsDoNotTellWhichAddressesHaveAnAccount) {
    auto owner = createAccount(*server, *client, "taken@example.org");
    ASSERT_EQ(client->post("/api/auth/sign-up/email", Json{{"email", "pending@example.org"}, {"password", "first try 12"}})
                  .status,
              200);
    auto mails = [&] {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(server->dataDir() / "data" / "outbox"))
            n += e.path().extension() == ".eml";
        return n;
    };
    // The same keys and kinds for a new, a pending and a taken address, and one mail each.
    std::vector<Json> answers;
    for (const char* email : {"fresh@example.org", "pending@example.org", "Taken@example.org"}) {
        const std::size_t before = mails();
        auto r = client->post("/api/auth/sign-up/email",
                              Json{{"email", email}, {"password", "long enough 1"}, {"name", "A"}});
        EXPECT_EQ(r.status, 200) << email << ": " << r.body;
        EXPECT_EQ(mails(), before + 1) << email;
        Json user = r.json()["user"];
        EXPECT_EQ(r.json()["token"], nullptr) << email;
        EXPECT_EQ(user["emailVerified"], false) << email;
        EXPECT_EQ(user["id"].get<std::string>().size(), 36u) << email;
        answers.push_back(user);
    }
    for (const auto& a : answers) {
        std::vector<std::string> keys;
        for (const auto& [k, v] : a.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "email", "name", "emailVerified", "createdAt", "updatedAt"}));
    }
    // A second try on the taken address answers the same id.
    auto again = client->post("/api/auth/sign-up/email", Json{{"email", "taken@example.org"}, {"password", "long enough 1"}});
    EXPECT_EQ(again.json()["user"]["id"], answers[2]["id"]);
    // Tried again later, each address answers its first id, dated at the new try: no date tells that
    // an address was tried before.
    server->advanceClock(120);
    const char* retried[] = {"fresh@example.org", "pending@example.org", "Taken@example.org"};
    for (std::size_t k = 0; k < 3; ++k) {
        auto r = client->post("/api/auth/sign-up/email",
                              Json{{"email", retried[k]}, {"password", "long enough 1"}, {"name", "A"}});
        ASSERT_EQ(r.status, 200) << retried[k] << ": " << r.body;
        Json user = r.json()["user"];
        EXPECT_EQ(user["id"], answers[k]["id"]) << retried[k];
        EXPECT_EQ(user["createdAt"], user["updatedAt"]) << retried[k] << ": " << user;
        EXPECT_NE(user["createdAt"], answers[k]["createdAt"]) << retried[k] << ": " << user;
    }
    // The owner is told and keeps its password; no code reaches anyone for a taken address.
    EXPECT_NE(server->lastMail(owner.email).find("tried to create a Tavix account"), std::string::npos);
    EXPECT_EQ(server->lastCode(owner.email), "");
    EXPECT_EQ(client->post("/api/auth/sign-in/email", Json{{"email", owner.email}, {"password", owner.password}}).status,
              200);
    // A never verified address takes the sign-up whose code verifies it: the newest code signs in with
    // the newest sign-up's password, and the first one's no longer works.
    auto v = client->post("/api/auth/email-otp/verify-email",
                          Json{{"email", "pending@example.org"}, {"otp", server->lastCode("pending@example.org")}});
    ASSERT_EQ(v.status, 200) << v.body;
    EXPECT_EQ(client->post("/api/auth/sign-in/email", Json{{"email", "pending@example.org"}, {"password", "long enough 1"}})
                  .status,
              200);
    EXPECT_EQ(client
                  ->post("/api/auth/sign-in/email",
                         Json{{"email", "pending@example.org"}, {"password", "first try 12"}})
                  .status,
              401);

    // Reset requests: the same answer (a handle of the request) and one mail either way; a code only
    // for an account.
    std::vector<std::string> kinds;
    for (const char* email : {"taken@example.org", "nobody@example.org"}) {
        const std::size_t before = mails();
        auto r = client->post("/api/auth/email-otp/request-password-reset", Json{{"email", email}});
        EXPECT_EQ(r.status, 200) << email;
        EXPECT_EQ(r.json()["success"], true) << email;
        EXPECT_EQ(r.json()["resetHandle"].get<std::string>().size(), 43u) << r.body;
        const Json answer = r.json();
        kinds.push_back(answer.type_name());
        for (const auto& [k, v] : answer.items()) kinds.back() += " " + k + ":" + v.type_name();
        EXPECT_EQ(mails(), before + 1) << email;
    }
    EXPECT_EQ(kinds[0], kinds[1]);
    EXPECT_EQ(server->lastCode("taken@example.org").size(), 8u);
    EXPECT_NE(server->lastMail("nobody@example.org").find("no account uses it"), std::string::npos);
    EXPECT_EQ(server->lastCode("nobody@example.org"), "");
}

TEST_P(AuthTest, SignUpRefusesBadInputWithItsCode) {
    createAccount(*server, *client, "taken@example.org");
    struct Case {
        Json body;
        long status;
        std::string code;
    } cases[] = {
        {{{"email", "not-an-address"}, {"password", "long enough 1"}, {"name", "A"}}, 400, "INVALID_EMAIL"},
        {{{"email", "a@example.org"}, {"password", "short"}, {"name", "A"}}, 400, "PASSWORD_TOO_SHORT"},
        {{{"email", "a@example.org"}, {"password", std::string(200, 'x')}, {"name", "A"}},
         400,
         "PASSWORD_TOO_LONG"},
        {{{"email", 5}, {"password", "long enough 1"}}, 400, "VALIDATION_ERROR"},
        {{{"password", "long enough 1"}}, 400, "VALIDATION_ERROR"},
    };
    for (const auto& c : cases) {
        auto r = client->post("/api/auth/sign-up/email", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump() << " -> " << r.body;
        EXPECT_EQ(r.json()["code"], c.code) << c.body.dump();
        EXPECT_TRUE(r.json()["message"].is_string());
    }
    auto bad = client->raw("POST", "/api/auth/sign-up/email", "{\"email\": ");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json()["code"], "INVALID_REQUEST_BODY");
}

TEST_P(AuthTest, RepeatedFailedSignInsGet429EvenWithTheRightPassword) {
    auto a = createAccount(*server, *client, "b@example.org");
    // From a machine the account never signed in from.
    HttpsClient other(server->url(), server->caFile(), "127.0.0.2");
    for (int k = 0; k < 5; ++k) {
        auto r = other.post("/api/auth/sign-in/email", Json{{"email", a.email}, {"password", "wrong password"}});
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.json()["code"], "INVALID_EMAIL_OR_PASSWORD");
    }
    auto blocked = other.post("/api/auth/sign-in/email", Json{{"email", a.email}, {"password", a.password}});
    EXPECT_EQ(blocked.status, 429);
    // The window ends.
    server->advanceClock(16 * 60);
    EXPECT_EQ(other.post("/api/auth/sign-in/email", Json{{"email", a.email}, {"password", a.password}}).status, 200);
    // An unknown address answers like a wrong password.
    auto unknown = client->post("/api/auth/sign-in/email",
                                Json{{"email", "nobody@example.org"}, {"password", "whatever 12"}});
    EXPECT_EQ(unknown.status, 401);
    EXPECT_EQ(unknown.json()["code"], "INVALID_EMAIL_OR_PASSWORD");
}

// A wrong code ends no code: a handle's three misses spend the handle, whose checks then pay as those
// without one (the address's few, refused before the code is looked at once spent), and a request
// for a new code with it makes it new again. Codes end by use or expiry.
TEST_P(AuthTest, WrongCodesSpendTheHandleNotTheCodeAndCodesExpire) {
    const char* verify = "/api/auth/email-otp/verify-email";
    const char* resend = "/api/auth/email-otp/send-verification-otp";
    auto signUp = [&](const std::string& email) {
        auto up =
            client->post("/api/auth/sign-up/email", Json{{"email", email}, {"password", "long enough 1"}});
        EXPECT_EQ(up.status, 200) << up.body;
        return up.json()["signUpHandle"].get<std::string>();
    };
    auto check = [&](const std::string& email, const std::string& otp, const std::string& handle) {
        Json body{{"email", email}, {"otp", otp}};
        if (!handle.empty()) body["signUpHandle"] = handle;
        return client->post(verify, body);
    };
    auto askAgain = [&](const std::string& email, const std::string& handle) {
        return client->post(resend,
                            Json{{"email", email}, {"type", "email-verification"}, {"signUpHandle", handle}});
    };
    auto wrongFor = [](const std::string& code) { return code == "00000000" ? "11111111" : "00000000"; };
    {
        SCOPED_TRACE("the handle's misses leave the code");
        const std::string handle = signUp("c@example.org"), code = server->lastCode("c@example.org");
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(check("c@example.org", wrongFor(code), handle).json()["code"], "INVALID_OTP");
        auto v = check("c@example.org", code, "");
        EXPECT_EQ(v.status, 200) << v.body;
    }
    {
        SCOPED_TRACE("a spent handle pays as no handle, and asks anew");
        const std::string email = "d@example.org";
        const std::string handle = signUp(email), code = server->lastCode(email);
        for (int k = 0; k < 3 + 5; ++k)
            EXPECT_EQ(check(email, wrongFor(code), handle).json()["code"], "INVALID_OTP") << k;
        auto refused = check(email, code, handle);
        EXPECT_EQ(refused.status, 429) << refused.body;
        auto again = askAgain(email, handle);
        ASSERT_EQ(again.status, 200) << again.body;
        EXPECT_EQ(again.json()["signUpHandle"], handle);
        auto v = check(email, server->lastCode(email), handle);
        EXPECT_EQ(v.status, 200) << v.body;
    }
    {
        SCOPED_TRACE("codes expire");
        const std::string email = "e@example.org";
        const std::string handle = signUp(email), code = server->lastCode(email);
        server->advanceClock(11 * 60);
        auto expired = check(email, code, handle);
        EXPECT_EQ(expired.status, 400);
        EXPECT_EQ(expired.json()["code"], "OTP_EXPIRED");
        ASSERT_EQ(askAgain(email, handle).status, 200);
        auto ok = check(email, server->lastCode(email), handle);
        EXPECT_EQ(ok.status, 200) << ok.body;
    }
}

TEST_P(AuthTest, PasswordResetEndsOldSessionsAndChangesThePassword) {
    auto a = createAccount(*server, *client, "d@example.org");
    // An unknown address gets the same answer and no code.
    EXPECT_EQ(client->post("/api/auth/email-otp/request-password-reset", Json{{"email", "none@example.org"}})
                  .status,
              200);
    EXPECT_EQ(server->lastCode("none@example.org"), "");

    ASSERT_EQ(client->post("/api/auth/email-otp/request-password-reset", Json{{"email", a.email}}).status,
              200);
    std::string code = server->lastCode(a.email);
    auto weak = client->post("/api/auth/email-otp/reset-password",
                             Json{{"email", a.email}, {"otp", code}, {"password", "short"}});
    EXPECT_EQ(weak.json()["code"], "PASSWORD_TOO_SHORT");
    auto r = client->post("/api/auth/email-otp/reset-password",
                          Json{{"email", a.email}, {"otp", code}, {"password", "a new password"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.count("set-auth-token"), 0u);

    EXPECT_EQ(client->request("GET", "/api/auth/get-session", std::nullopt, a.token).status, 401);
    EXPECT_EQ(
        client->post("/api/auth/sign-in/email", Json{{"email", a.email}, {"password", a.password}}).status,
        401);
    EXPECT_EQ(
        client->post("/api/auth/sign-in/email", Json{{"email", a.email}, {"password", "a new password"}})
            .status,
        200);
}

// A request to the password route, the answer's status and its code (none: not looked at).
struct PasswordCase {
    const char* what;
    Json body;
    std::string token;
    long status;
    const char* code;
};

void expectPasswordAnswers(HttpsClient& client, const std::vector<PasswordCase>& cases) {
    for (const auto& c : cases) {
        auto r = client.post("/api/v1/account/password", c.body, c.token);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        if (c.code) {
            EXPECT_EQ(r.json()["code"], c.code) << c.what;
        }
    }
}

// A password change needs the session and the current password, and ends every other session of the
// account; the session that made it stays.
TEST_P(AuthTest, PasswordChangeNeedsTheCurrentPasswordAndEndsOtherSessions) {
    auto a = createAccount(*server, *client, "e@example.org");
    auto other = client->post("/api/auth/sign-in/email", Json{{"email", a.email}, {"password", a.password}});
    ASSERT_EQ(other.status, 200);
    const std::string otherToken = other.headers["set-auth-token"];
    expectPasswordAnswers(
        *client, {
                     {"no session", Json{{"password", "another one 2"}, {"currentPassword", a.password}}, "",
                      401, "PGRST301"},
                     {"no current password", Json{{"password", "another one 2"}}, a.token, 400,
                      "CURRENT_PASSWORD_REQUIRED"},
                     {"empty current password", Json{{"password", "another one 2"}, {"currentPassword", ""}},
                      a.token, 400, "CURRENT_PASSWORD_REQUIRED"},
                     {"wrong current password",
                      Json{{"password", "another one 2"}, {"currentPassword", "not it at all"}}, a.token, 400,
                      "INVALID_PASSWORD"},
                     {"current password of another kind",
                      Json{{"password", "another one 2"}, {"currentPassword", 12345678}}, a.token, 400,
                      "VALIDATION_ERROR"},
                     {"too short", Json{{"password", "x"}, {"currentPassword", a.password}}, a.token, 400,
                      "PASSWORD_TOO_SHORT"},
                 });
    // Nothing changed: both sessions live, the old password signs in.
    EXPECT_EQ(client->request("GET", "/api/auth/get-session", std::nullopt, otherToken).status, 200);
    ASSERT_EQ(client->post("/api/v1/account/password", Json{{"password", "another one 2"}, {"currentPassword", a.password}},
                           a.token)
                  .status,
              200);
    EXPECT_EQ(client->request("GET", "/api/auth/get-session", std::nullopt, otherToken).status, 401);
    EXPECT_EQ(client->request("GET", "/api/auth/get-session", std::nullopt, a.token).status, 200);
    EXPECT_EQ(client->post("/api/auth/sign-in/email", Json{{"email", a.email}, {"password", "another one 2"}})
                  .status,
              200);
    EXPECT_EQ(
        client->post("/api/auth/sign-in/email", Json{{"email", a.email}, {"password", a.password}}).status,
        401);
    // Guessing the current password with a stolen session runs out.
    long last = 0;
    for (int k = 0; k < 6; ++k)
        last = client->post("/api/v1/account/password", Json{{"password", "mine now 123"}, {"currentPassword", "guess " + std::to_string(k)}},
                            a.token)
                   .status;
    EXPECT_EQ(last, 429);
}

// The current password is checked on its own, before a new one is typed: a right one is answered
// yes and changes nothing (every session lives, the password still signs in), a wrong one is
// refused as a change would be, and the guesses spend the same budget.
TEST_P(AuthTest, TheCurrentPasswordIsCheckedAloneWithoutChangingAnything) {
    auto a = createAccount(*server, *client, "check@example.org");
    auto other = client->post("/api/auth/sign-in/email", Json{{"email", a.email}, {"password", a.password}});
    ASSERT_EQ(other.status, 200);
    const std::string otherToken = other.headers["set-auth-token"];
    expectPasswordAnswers(
        *client,
        {
            {"right", Json{{"checkOnly", true}, {"currentPassword", a.password}}, a.token, 200, nullptr},
            {"right, with a short new password beside it",
             Json{{"checkOnly", true}, {"currentPassword", a.password}, {"password", "x"}}, a.token, 200,
             nullptr},
            {"wrong", Json{{"checkOnly", true}, {"currentPassword", "not it at all"}}, a.token, 400,
             "INVALID_PASSWORD"},
            {"missing", Json{{"checkOnly", true}}, a.token, 400, "CURRENT_PASSWORD_REQUIRED"},
            {"no session", Json{{"checkOnly", true}, {"currentPassword", a.password}}, "", 401, "PGRST301"},
        });
    EXPECT_EQ(client->request("GET", "/api/auth/get-session", std::nullopt, otherToken).status, 200);
    EXPECT_EQ(
        client->post("/api/auth/sign-in/email", Json{{"email", a.email}, {"password", a.password}}).status,
        200);
    long last = 0;
    for (int k = 0; k < 6; ++k)
        last =
            client
                ->post("/api/v1/account/password",
                       Json{{"checkOnly", true}, {"currentPassword", "guess " + std::to_string(k)}}, a.token)
                .status;
    EXPECT_EQ(last, 429);
}

TEST_P(AuthTest, TokensExpireAndBadTokensGet401WithoutDetails) {
    auto a = createAccount(*server, *client, "f@example.org");
    Json select{{"table", "focus_rules"}, {"action", "select"}, {"columns", "*"}};
    EXPECT_EQ(client->query(select, a.token).status, 200);
    for (const std::string& token : {std::string(), std::string("not-a-token"), a.token + "x"}) {
        auto r = client->query(select, token);
        EXPECT_EQ(r.status, 401) << token;
        EXPECT_FALSE(r.json().contains("details"));
        EXPECT_EQ(client->post("/api/v1/db/rpc/anything", Json::object(), token).status, 401);
        EXPECT_EQ(client->post("/api/v1/functions/delete-account", Json::object(), token).status, 401);
    }
    server->advanceClock(30 * 24 * 3600 + 1);
    auto expired = client->query(select, a.token);
    EXPECT_EQ(expired.status, 401);
    EXPECT_FALSE(expired.json().contains("details"));
    EXPECT_EQ(client->request("GET", "/api/auth/get-session", std::nullopt, a.token).status, 401);
}

TEST_P(AuthTest, SecretsAreStoredOnlyAsHashes) {
    auto a = createAccount(*server, *client, "g@example.org");
    auto asked = client->post("/api/auth/email-otp/request-password-reset", Json{{"email", a.email}});
    ASSERT_EQ(asked.status, 200);
    const std::string handle = asked.json()["resetHandle"];
    std::string code = server->lastCode(a.email);
    server->server().stop();
    server->server().wait();
    auto store = server::openStore(server->database(), 1);
    auto lease = store->acquire();
    std::string everything;
    for (const char* sql : {"SELECT * FROM users", "SELECT * FROM sessions", "SELECT * FROM mailed_codes",
                            "SELECT * FROM code_handles", "SELECT * FROM device_proofs"}) {
        auto r = lease->exec(sql);
        ASSERT_FALSE(r.rows.empty()) << sql;
        for (const auto& row : r.rows)
            for (const auto& cell : row) everything += cell.asText() + "\n";
    }
    EXPECT_EQ(everything.find(a.password), std::string::npos);
    EXPECT_EQ(everything.find(a.token), std::string::npos);
    EXPECT_EQ(everything.find(code), std::string::npos);
    EXPECT_EQ(everything.find(handle), std::string::npos);
    EXPECT_EQ(everything.find(a.deviceProof), std::string::npos);
    EXPECT_EQ(a.deviceProof.size(), 43u);
    EXPECT_NE(everything.find("$argon2id$"), std::string::npos);
}

TAVIX_ON_BOTH_STORAGES(AuthTest);

// Stored session and code hashes are looked up by this digest: it stays SHA-256 in lower-case hex,
// on every thread and for every call after the first.
TEST(TokenHash, IsSha256HexOnEveryThreadAndCall) {
    const std::vector<std::pair<std::string, std::string>> known = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    auto check = [&] {
        for (int round = 0; round < 2; ++round)
            for (const auto& [in, hex] : known) EXPECT_EQ(server::crypto::sha256Hex(in), hex);
    };
    check();
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) threads.emplace_back(check);
    for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace tavix::testsupport
