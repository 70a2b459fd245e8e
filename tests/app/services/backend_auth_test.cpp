// Session keeping, the account service's texts and the desktop Google sign-in, against scripted
// HTTP servers on loopback.
#include "app/services/backend/backend_auth.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QTcpServer>
#include <QUrlQuery>

#include <fstream>
#include <sstream>

#include "app/services/backend/client_auth_service.h"
#include "app/services/backend/desktop_oauth_service.h"
#include "app/services/storage/preferences_store.h"
#include "tests/support/fake_browser.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_http.h"
#include "tests/support/task_wait.h"
#include "tests/support/temp_dir.h"

namespace tavix {
namespace {

using testsupport::HttpAnswer;
using testsupport::HttpRequestSeen;
using testsupport::runSync;
using testsupport::ScriptedHttpServer;

// Builds a scripted answer. Extra headers are added to those the answer already has, which is how
// the tests hand out a session token.
HttpAnswer json(int status, const std::string& body,
                std::vector<std::pair<std::string, std::string>> extra = {}) {
    HttpAnswer a;
    a.status = status;
    a.body = body;
    for (auto& h : extra) a.headers.push_back(h);
    return a;
}

// Returns a complete JSON object as text, ready to be spliced into a larger body after "user":.
// The id goes in unescaped, so it must not contain quotes.
std::string userJson(const std::string& id, bool verified = true) {
    return R"({"id":")" + id + R"(","email":"a@b.c","name":"Ann","emailVerified":)" +
           (verified ? "true" : "false") + "}";
}

// Whole seconds since the epoch, the unit in which a session keeps its expiresAt.
std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A client with its own store, key file and scripted server. The store outlives the client, so a
// test can replace the client and see what a restart finds on disk.
struct Fixture {
    explicit Fixture(ScriptedHttpServer::Handler handler) : server(std::move(handler)) {
        testsupport::ensureCoreApp();
        prefs = runSync(PreferencesStore::open(dir / "prefs.json"));
        makeClient();
    }
    // A new client on the same store and key, as after a restart of the app.
    void makeClient() {
        // The old subscription belongs to the stream of the client that is about to be destroyed,
        // so it is cancelled first. The events list is not emptied; a test that counts from the
        // restart clears it itself.
        sub.cancel();
        client = std::make_unique<BackendClient>(server.url());
        client->auth().setStore([p = prefs.get()] { return p; });
        client->auth().setKeyFile(keyFile());
        sub = client->auth().onAuthStateChange().listen(
            [this](const AuthState& s) { events.push_back(s.event); });
    }
    std::filesystem::path keyFile() const { return dir / "keys" / "session.key"; }
    // Reads the file from disk and not through the store, to see what really got written. A file
    // that does not exist gives an empty string.
    std::string fileText() const {
        std::ifstream in(dir / "prefs.json");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // The order matters for the teardown: sub goes first, then the events it writes to, then the
    // client, which holds a bare pointer into prefs, and the directory last.
    testsupport::TempDir dir{"tavix-auth"};
    ScriptedHttpServer server;
    std::shared_ptr<PreferencesStore> prefs;
    std::unique_ptr<BackendClient> client;
    std::vector<AuthChangeEvent> events;
    AuthStateStream::Subscription sub;
};

using Ev = AuthChangeEvent;

// The message is taken from "message", else from "error", else it is "Request failed"; only
// INVALID_OTP brings its own text. Known codes are translated, unknown ones pass through unchanged
// and a missing one becomes empty.
TEST(BackendAuth, AuthErrorTable) {
    struct Case {
        int status;
        std::string body;
        std::string message, code;
    };
    // Two rows need care. With status 429 the code becomes over_request_rate_limit whatever the
    // body says, while the INVALID_OTP text stays. In the last row the body is a JSON string and
    // not an object, so there are no fields to read.
    const std::vector<Case> cases{
        {401, R"({"code":"INVALID_EMAIL_OR_PASSWORD","message":"Invalid email or password"})",
         "Invalid email or password", "invalid_credentials"},
        {403, R"({"code":"EMAIL_NOT_VERIFIED","message":"m"})", "m", "email_not_confirmed"},
        {422, R"({"code":"USER_ALREADY_EXISTS_USE_ANOTHER_EMAIL","error":"e"})", "e", "user_already_exists"},
        {400, R"({"code":"PASSWORD_TOO_SHORT"})", "Request failed", "weak_password"},
        {400, R"({"code":"PASSWORD_TOO_LONG"})", "Request failed", "validation_failed"},
        {400, R"({"code":"INVALID_EMAIL"})", "Request failed", "validation_failed"},
        {400, R"({"code":"OTP_EXPIRED","message":"late"})", "late", "otp_expired"},
        {400, R"({"code":"INVALID_OTP","message":"whatever"})", "Invalid OTP code", "invalid_otp"},
        {400, R"({"code":"TOO_MANY_ATTEMPTS"})", "Request failed", "over_request_rate_limit"},
        {404, R"({"code":"USER_NOT_FOUND"})", "Request failed", "user_not_found"},
        {500, R"({"code":"FAILED_TO_CREATE_SESSION"})", "Request failed", "user_banned"},
        {429, R"({"code":"INVALID_OTP","message":"x"})", "Invalid OTP code", "over_request_rate_limit"},
        {400, R"({"code":"SOMETHING_NEW"})", "Request failed", "SOMETHING_NEW"},
        {400, R"({"message":"no code"})", "no code", ""},
        {502, "\"<html>\"", "Request failed", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const AuthException e = BackendAuth::authError(c.status, Json::parse(c.body));
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.statusCode, std::to_string(c.status));
    }
    // Fixes the order of the parts in what(): message, status, code. The status is kept as text,
    // not as a number.
    EXPECT_EQ(std::string(BackendAuth::authError(400, Json::parse(R"({"code":"X","message":"m"})")).what()),
              "AuthException(message: m, statusCode: 400, code: X)");
}

TEST(BackendAuth, FriendlyAuthErrorTable) {
    const std::string fallback = "FALLBACK";
    const std::string offline = "You're offline. Check your internet connection, then try again.";
    const std::string wrongOrExpired =
        "That code is wrong or has expired. Double-check it, or request a new one.";
    // Failures are held as exception_ptr because the rows mix several exception types, from
    // AuthException to plain standard ones.
    struct Case {
        std::exception_ptr failure;
        std::string text;
    };
    // Takes message, status and code in this order. Many rows use "m" as the message, so that only
    // the code or the status can decide the text.
    auto auth = [](std::string m, std::string s, std::string c) {
        return std::make_exception_ptr(AuthException(std::move(m), std::move(s), std::move(c)));
    };
    // The rows also show what takes precedence. "Network is unreachable" gives the offline text
    // even inside an AuthException, words in the message match in either case, and status 429 is
    // enough alone, with any code. What matches nothing gets the caller's fallback.
    const std::vector<Case> cases{
        {std::make_exception_ptr(AuthRetryableFetchException("The server took too long.")), offline},
        {std::make_exception_ptr(std::runtime_error("SocketException: refused")), offline},
        {std::make_exception_ptr(std::runtime_error("Failed host lookup: x")), offline},
        {auth("Network is unreachable", "0", "x"), offline},
        {std::make_exception_ptr(std::logic_error("Bad state: no element")), fallback},
        {auth("m", "401", "invalid_credentials"),
         "That email and password don't match. Check for typos, or click \"Forgot password?\" to reset it."},
        {auth("Invalid LOGIN Credentials", "400", "zzz"),
         "That email and password don't match. Check for typos, or click \"Forgot password?\" to reset it."},
        {auth("m", "403", "email_not_confirmed"),
         "Your email isn't verified yet. Enter the code we emailed you, or request a new one."},
        {auth("m", "422", "email_exists"),
         "An account with this email already exists. Sign in instead, or reset your password if you forgot "
         "it."},
        {auth("m", "400", "weak_password"),
         "That password is too short. Use at least 8 characters with a mix of letters and numbers."},
        {auth("m", "400", "same_password"), "That's your current password. Choose a different one."},
        {auth("m", "400", "invalid_otp"), "That code is wrong. Double-check it, or request a new one."},
        {auth("m", "400", "otp_expired"),
         "That code has expired. Request a new one and enter it within a few minutes."},
        {auth("Token has EXPIRED", "400", "other"), wrongOrExpired},
        {auth("invalid otp given", "400", "other"), wrongOrExpired},
        {auth("m", "429", "over_email_send_rate_limit"), "Too many attempts. Wait a minute, then try again."},
        {auth("m", "429", "whatever"), "Too many attempts. Wait a minute, then try again."},
        {auth("m", "403", "signup_disabled"), "New sign-ups are paused right now. Try again later."},
        {auth("m", "500", "user_banned"), "This account is suspended. Contact support to restore access."},
        {auth("m", "404", "user_not_found"),
         "No account uses this email. Check the spelling, or create an account."},
        {auth("m", "400", "validation_failed"), "Check that your email address is typed correctly."},
        {auth("odd", "418", "teapot"), fallback},
    };
    // Has to exist before the loop, as the lines checked afterwards are written during it. An
    // error without a text of its own leaves its details in the log, since the user sees only the
    // fallback.
    testsupport::LogCapture log;
    for (const Case& c : cases) {
        EXPECT_EQ(AuthService::friendlyAuthError(c.failure, fallback), c.text);
    }
    EXPECT_TRUE(log.contains("[Auth] unmapped error: Bad state: no element"));
    EXPECT_TRUE(log.contains("[Auth] unmapped AuthException code=teapot status=418 message=odd"));
}

// Follows one session from the sign-in to the disk and back through a restart. The token comes
// only in the set-auth-token header, not in the body.
TEST(BackendAuth, SignInStoresTheSessionProtected) {
    Fixture f([](const HttpRequestSeen& r) {
        if (r.target == "/api/auth/sign-in/email")
            return json(
                200,
                R"({"user":)" + userJson("u1") + R"(,"session":{"expiresAt":"2099-01-01T00:00:00.000Z"}})",
                {{"set-auth-token", "very-secret-token"}});
        return json(200, R"({"user":)" + userJson("u1") + "}");
    });
    ClientAuthService service(f.client.get());
    testsupport::LogCapture log;
    EXPECT_EQ(runSync(service.signIn("  a@b.c \t", "pw-123456")), std::nullopt);
    const auto& sent = f.server.requests().at(0);
    EXPECT_EQ(sent.body, R"({"email":"a@b.c","password":"pw-123456"})");
    EXPECT_EQ(sent.headers.count("authorization"), 0u);
    ASSERT_TRUE(f.client->auth().currentSession());
    // 4070908800 is 2099-01-01T00:00:00Z in seconds since the epoch, converted from the text in
    // the reply.
    EXPECT_EQ(f.client->auth().currentSession()->expiresAt, 4070908800);
    EXPECT_EQ(f.events, std::vector<Ev>{Ev::signedIn});
    EXPECT_TRUE(log.contains("emailLen=5"));
    // The log may give the length of the email, but neither the password, nor its length, nor the
    // token.
    for (const auto& line : log.lines) {
        EXPECT_EQ(line.find("pw-123456"), std::string::npos) << line;
        EXPECT_EQ(line.find("passwordLen"), std::string::npos) << line;
        EXPECT_EQ(line.find("very-secret-token"), std::string::npos) << line;
    }
    // The token is not in the preferences file; the key file is private.
    EXPECT_TRUE(f.prefs->containsKey(BackendAuth::kSessionKey));
    EXPECT_EQ(f.fileText().find("very-secret-token"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(f.keyFile().c_str(), &st), 0);
    // The mask drops the file type bits from st_mode. What remains must be 0600: reading and
    // writing for the owner and nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600);

    // A restart restores it: initialSession, then a quiet check that changes nothing.
    f.events.clear();
    // The new client has no session in memory, so all it knows comes from the store and the key
    // file.
    f.makeClient();
    runSync(f.client->auth().restore());
    ASSERT_TRUE(f.client->auth().currentSession());
    EXPECT_EQ(f.client->auth().currentSession()->token, "very-secret-token");
    // restore() returns before the server has been asked, so the test waits for the second
    // request; the first was the sign-in.
    EXPECT_TRUE(testsupport::runUntil([&] { return f.server.requests().size() == 2; }));
    EXPECT_EQ(f.server.requests().back().target, "/api/auth/get-session");
    EXPECT_EQ(f.server.requests().back().headers.at("authorization"), "Bearer very-secret-token");
    // The events are compared only after the check has ended. Compared earlier, an event sent by
    // the check would go unnoticed.
    EXPECT_TRUE(testsupport::runUntil([&] { return !f.client->auth().sessionCheckPending(); }));
    EXPECT_EQ(f.events, std::vector<Ev>{Ev::initialSession});
}

// Status 200 alone is not a sign-in. This reply names a user but has no token, and must neither
// pass as a success nor replace the session of u1.
TEST(BackendAuth, SignInReplyNotAcceptedIsAFailure) {
    Fixture f([](const HttpRequestSeen& r) {
        if (r.target == "/api/auth/sign-in/email") return json(200, R"({"user":)" + userJson("u2") + "}");
        return json(200, "{}");
    });
    // Someone is signed in already: a reply without a token must not pass for that session.
    BackendReply first;
    first.status = 200;
    first.headers["set-auth-token"] = "old";
    first.body = Json::parse(R"({"user":)" + userJson("u1") + "}");
    ASSERT_TRUE(runSync(f.client->auth().accept(first)));
    try {
        runSync(f.client->auth().signInWithPassword("b@b.c", "pw"));
        // Reached only if no exception came; without it the test would pass when the reply is
        // wrongly taken as a sign-in.
        ADD_FAILURE() << "accepted";
    } catch (const AuthException& e) {
        EXPECT_EQ(e.message, "No session was returned.");
        EXPECT_EQ(e.code, "unknown");
    }
    ClientAuthService service(f.client.get());
    // The same refusal seen through the account service: the exception ends there and becomes a
    // text for the user.
    EXPECT_EQ(runSync(service.signIn("b@b.c", "pw")),
              "We couldn't sign you in just now. Try again in a moment.");
    EXPECT_EQ(f.client->auth().currentSession()->user.id, "u1");
}

TEST(BackendAuth, AcceptRules) {
    Fixture f([](const HttpRequestSeen&) { return json(200, "{}"); });
    // An empty token leaves the header out altogether, which is the case in which accept() has to
    // turn to its fallback token.
    auto reply = [](std::string token, std::string body) {
        BackendReply r;
        r.status = 200;
        if (!token.empty()) r.headers["set-auth-token"] = token;
        r.body = Json::parse(body);
        return r;
    };
    // No "session" object: 30 days from now.
    ASSERT_TRUE(runSync(f.client->auth().accept(reply("t1", R"({"user":)" + userJson("u1") + "}"))));
    const auto exp = f.client->auth().currentSession()->expiresAt;
    // 30 days are 30 * 86400 = 2592000 seconds. The clock is read again after accept(), so the
    // expiry can only lie behind the new reading: a few seconds are allowed below and none above.
    EXPECT_GE(exp, nowSeconds() + 2'592'000 - 5);
    EXPECT_LE(exp, nowSeconds() + 2'592'000);
    // The same user: userUpdated, or nothing when quiet; another user: signedIn.
    runSync(f.client->auth().accept(reply("t2", R"({"user":)" + userJson("u1") + "}")));
    // The second argument is the fallback token and the third asks for quiet. The token is still
    // replaced, but no event is sent.
    runSync(f.client->auth().accept(reply("t3", R"({"user":)" + userJson("u1") + "}"), std::nullopt, true));
    runSync(f.client->auth().accept(reply("", R"({"user":)" + userJson("u9") + "}"), std::string("fb")));
    // Four accepted replies give three events. u9 counts as a sign-in although nobody signed out
    // in between, and its token "fb" came from the fallback.
    EXPECT_EQ(f.events, (std::vector<Ev>{Ev::signedIn, Ev::userUpdated, Ev::signedIn}));
    EXPECT_EQ(f.client->auth().currentSession()->token, "fb");
    // Unreadable replies change nothing.
    EXPECT_FALSE(runSync(f.client->auth().accept(reply("t", R"({"user":"x"})"))));
    EXPECT_FALSE(runSync(f.client->auth().accept(reply("t", R"({"user":{"id":1,"email":5}})"))));
    // A good user but neither a header nor a fallback token. Like the two replies before, this is
    // reported by false and not by an exception.
    EXPECT_FALSE(runSync(f.client->auth().accept(reply("", R"({"user":)" + userJson("u1") + "}"))));
    EXPECT_EQ(f.events.size(), 3u);
    // Clearing twice emits once.
    runSync(f.client->auth().clear());
    runSync(f.client->auth().clear());
    EXPECT_EQ(f.events.back(), Ev::signedOut);
    EXPECT_EQ(f.events.size(), 4u);
}

// Four kinds of unusable entry: no JSON, expired one second ago, a token that is a number and an
// expiry that is text. None may lead to a request, and each is deleted, so the next start does not
// meet it again.
TEST(BackendAuth, RestoreDropsBadAndExpiredEntriesWithoutARequest) {
    Fixture f([](const HttpRequestSeen&) { return json(200, "{}"); });
    const std::vector<std::string> entries{
        "not json",
        R"({"token":"t","user":)" + userJson("u1") + R"(,"expiresAt":)" + std::to_string(nowSeconds() - 1) +
            "}",
        R"({"token":5,"user":)" + userJson("u1") + R"(,"expiresAt":9999999999})",
        R"({"token":"t","user":)" + userJson("u1") + R"(,"expiresAt":"soon"})",
    };
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry);
        // Written anew in each round, since the restore before has removed the entry.
        runSync(f.prefs->setString(BackendAuth::kSessionKey, entry));
        f.events.clear();
        f.makeClient();
        runSync(f.client->auth().restore());
        EXPECT_FALSE(f.client->auth().currentSession());
        EXPECT_FALSE(f.prefs->containsKey(BackendAuth::kSessionKey));
        // initialSession is sent even when there is no session, so listeners learn that the
        // restore is over.
        EXPECT_EQ(f.events, std::vector<Ev>{Ev::initialSession});
    }
    EXPECT_TRUE(f.server.requests().empty());
}

TEST(BackendAuth, PlainStoredTokenIsReadAndStoredAgainProtected) {
    Fixture f([](const HttpRequestSeen&) { return json(200, R"({"user":)" + userJson("u1") + "}"); });
    // Here the token lies in the entry as plain text. It has to be accepted as it is, so the user
    // stays signed in, and the entry is then written again in protected form.
    runSync(f.prefs->setString(BackendAuth::kSessionKey, R"({"token":"plain-old-token","user":)" +
                                                             userJson("u1") + R"(,"expiresAt":9999999999})"));
    runSync(f.client->auth().restore());
    ASSERT_TRUE(f.client->auth().currentSession());
    EXPECT_EQ(f.client->auth().currentSession()->token, "plain-old-token");
    // Waits until the store is on disk; otherwise the file could still show the earlier content.
    runSync(f.prefs->sync());
    EXPECT_EQ(f.fileText().find("plain-old-token"), std::string::npos);
    EXPECT_TRUE(testsupport::runUntil([&] { return !f.server.requests().empty(); }));
    EXPECT_EQ(f.server.requests()[0].headers.at("authorization"), "Bearer plain-old-token");
    // Lets the check started by restore() finish before the client and the server are taken down.
    EXPECT_TRUE(testsupport::runUntil([&] { return !f.client->auth().sessionCheckPending(); }));
}

// Only a clear statement from the backend may end a session. An outage must not sign the user out,
// whatever the body of the error looks like.
TEST(BackendAuth, SessionCheckKeepsTheSessionOnServerErrors) {
    HttpAnswer answer;
    // The handler reads answer by reference, so each assignment below changes what the server says
    // next. answer is declared before the fixture and therefore outlives it.
    Fixture f([&](const HttpRequestSeen&) { return answer; });
    BackendReply in;
    in.status = 200;
    in.headers["set-auth-token"] = "t1";
    in.body = Json::parse(R"({"user":)" + userJson("u1") + "}");
    runSync(f.client->auth().accept(in));
    f.events.clear();

    HttpAnswer dropped;
    dropped.drop = true;
    // The row "502 null" has the same body as the real "no session" answer further down. Only the
    // status separates them, so the body must not be judged alone.
    const std::vector<std::pair<std::string, HttpAnswer>> keep{
        {"503 with a body", json(503, R"({"message":"down"})")},
        {"500 without a body", json(500, "")},
        {"502 null", json(502, "null")},
        {"dropped", dropped},
    };
    for (const auto& [what, a] : keep) {
        SCOPED_TRACE(what);
        answer = a;
        // Some of these answers may surface as a network exception, which is allowed here. Any
        // other exception leaves the loop and fails the test.
        try {
            runSync(f.client->auth().refreshSession());
        } catch (const BackendNetworkException&) {
        }
        EXPECT_TRUE(f.client->auth().currentSession());
    }
    EXPECT_TRUE(f.events.empty());
    // The backend's explicit "no session" answer signs out once.
    answer = json(200, "null");
    // With status 200 the body null does count: the result is empty and signedOut is sent once.
    EXPECT_EQ(runSync(f.client->auth().refreshSession()), std::nullopt);
    EXPECT_EQ(f.events, std::vector<Ev>{Ev::signedOut});
}

TEST(BackendAuth, SignOutWhileUnreachableEndsTheSessionLocally) {
    testsupport::ensureCoreApp();
    std::string deadUrl;
    {
        // The server lives just long enough to give its address. After the block nothing listens
        // there, so each connection fails.
        ScriptedHttpServer gone([](const HttpRequestSeen&) { return HttpAnswer{}; });
        deadUrl = gone.url();
    }
    testsupport::TempDir dir("tavix-auth");
    auto prefs = runSync(PreferencesStore::open(dir / "prefs.json"));
    BackendClient client(deadUrl);
    client.auth().setStore([p = prefs.get()] { return p; });
    client.auth().setKeyFile(dir / "k");
    std::vector<Ev> events;
    auto sub =
        client.auth().onAuthStateChange().listen([&](const AuthState& s) { events.push_back(s.event); });
    BackendReply in;
    in.status = 200;
    in.headers["set-auth-token"] = "t1";
    in.body = Json::parse(R"({"user":)" + userJson("u1") + "}");
    runSync(client.auth().accept(in));
    // The request to the server cannot succeed, yet the session is cleared and signedOut is sent,
    // so a user without a network can still sign out.
    runSync(client.auth().signOut());
    EXPECT_FALSE(client.auth().currentSession());
    EXPECT_EQ(events, (std::vector<Ev>{Ev::signedIn, Ev::signedOut}));
    // The account operations report the offline text.
    ClientAuthService service(&client);
    EXPECT_EQ(runSync(service.signUp("a@b.c", "Ann", "pw")),
              "You're offline. Check your internet connection, then try again.");
    // This text and not the offline one: whether there is a session is checked before the network
    // is used.
    EXPECT_EQ(runSync(service.updatePassword("old", "new")), "Sign in to change your password.");
}

// The server hands out a token although the email is not verified. The session is accepted first
// and then ended, so listeners see signedIn followed by signedOut, and the last request tells the
// server to end it too.
TEST(BackendAuth, UnverifiedSignInIsEndedAtOnce) {
    Fixture f([](const HttpRequestSeen& r) {
        if (r.target == "/api/auth/sign-in/email")
            return json(200, R"({"user":)" + userJson("u1", false) + "}", {{"set-auth-token", "t"}});
        return json(200, "{}");
    });
    ClientAuthService service(f.client.get());
    EXPECT_EQ(runSync(service.signIn("a@b.c", "pw")),
              "Your email isn't verified yet. Check your inbox for the code we sent, or sign up again to get "
              "a new one.");
    EXPECT_EQ(f.events, (std::vector<Ev>{Ev::signedIn, Ev::signedOut}));
    EXPECT_EQ(f.server.requests().back().target, "/api/auth/sign-out");
}

// ---------------------------------------------------------------------------------------------
// Desktop Google sign-in with a scripted backend and a browser that follows redirects.

struct GoogleFixture {
    // f is declared before backTo and so is built first, with a handler that uses backTo. That
    // works because the handler runs only when a request comes in, after the construction is
    // complete.
    explicit GoogleFixture(std::function<std::string(const std::map<std::string, std::string>&)> back)
        : f([this](const HttpRequestSeen& r) { return handle(r); }), backTo(std::move(back)) {}

    // Plays the backend's three steps: the start redirects straight back to the app's listener,
    // the exchange turns a code into a token, and get-session supplies the user that goes with it.
    HttpAnswer handle(const HttpRequestSeen& r) {
        // The target is only path and query, so a placeholder host is put in front to make it a
        // full URL.
        const QUrl url(QString::fromStdString("http://x" + r.target));
        if (url.path() == "/api/v1/desktop-auth/google/start") {
            std::map<std::string, std::string> q;
            // Decoded fully, since redirect_uri arrives with percent escapes and is used again
            // below as the beginning of the Location header.
            for (const auto& [k, v] : QUrlQuery(url).queryItems(QUrl::FullyDecoded))
                q[k.toStdString()] = v.toStdString();
            // Kept for the exchange, which comes as a separate request and has to be matched with
            // this start.
            challenge = q["code_challenge"];
            HttpAnswer a;
            a.status = 302;
            a.headers = {{"Location", q["redirect_uri"] + "/?" + backTo(q)}};
            return a;
        }
        if (url.path() == "/api/v1/desktop-auth/exchange") {
            const Json body = Json::parse(r.body);
            // The code alone is not enough: the verifier, once hashed, must equal the challenge
            // from the start. So the test succeeds only if the app sends the verifier that belongs
            // to its own challenge.
            if (body["code"] == "good" &&
                DesktopOAuthService::challengeOf(body["code_verifier"]) == challenge)
                return json(200, R"({"token":"google-token"})");
            return json(400, R"({"code":"INVALID_CODE","message":"bad code"})");
        }
        if (url.path() == "/api/auth/get-session") return json(200, R"({"user":)" + userJson("g1") + "}");
        return json(404, "{}");
    }

    // Port 0 lets the system choose a free port, so tests do not collide. The limit is also the
    // time a test has to wait when the expected answer never comes.
    DesktopOAuthService::Options options(std::uint16_t port = 0) {
        DesktopOAuthService::Options o;
        o.port = port;
        o.limit = std::chrono::milliseconds(4000);  // long enough for a loaded machine to reach the listener
        o.openBrowser = [this](const std::string& url) {
            browser.open(url);
            return true;
        };
        return o;
    }

    Fixture f;
    std::function<std::string(const std::map<std::string, std::string>&)> backTo;
    std::string challenge;
    testsupport::FakeBrowser browser;
};

// The way through: the fake browser opens the start URL, follows the redirect to the listener with
// code and state, the app exchanges the code, and get-session gives the user. Only one event,
// signedIn, may come out of it.
TEST(DesktopOAuth, SignsInEndToEnd) {
    GoogleFixture g([](const auto& q) { return "code=good&state=" + q.at("state"); });
    DesktopOAuthService service(g.f.client.get(), g.options());
    EXPECT_EQ(runSync(service.signInWithGoogle()), std::nullopt);
    ASSERT_TRUE(g.f.client->auth().currentSession());
    EXPECT_EQ(g.f.client->auth().currentSession()->token, "google-token");
    EXPECT_EQ(g.f.events, std::vector<Ev>{Ev::signedIn});
    // The start URL: redirect_uri, state (43 characters) and the S256 challenge, in that order.
    const QUrl start(QString::fromStdString(g.browser.visited.at(0)));
    const auto items = QUrlQuery(start).queryItems(QUrl::FullyDecoded);
    // An assertion that stops the test, because the entries are read by index below. 43 characters
    // are what 32 bytes give in base64url without padding: 256 bits at 6 per character, rounded
    // up.
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0].first, "redirect_uri");
    EXPECT_EQ(items[1].first, "state");
    EXPECT_EQ(items[1].second.size(), 43);
    EXPECT_EQ(items[2].first, "code_challenge");
    EXPECT_EQ(items[2].second.size(), 43);
    // The browser may receive its page only after signInWithGoogle() has returned, so the test
    // waits for it.
    EXPECT_TRUE(testsupport::runUntil([&] { return !g.browser.lastPage.empty(); }));
    EXPECT_NE(g.browser.lastPage.find("<title>TAVIX — You’re signed in</title>"), std::string::npos);
    EXPECT_NE(g.browser.lastPage.find("tavix://auth/done"), std::string::npos);
}

// Text and page are decided separately. The page depends on whether a code came back and is sent
// before the exchange, so "bad code" still shows the signed-in page. The text gives the real
// outcome.
TEST(DesktopOAuth, Outcomes) {
    struct Case {
        const char* what;
        std::function<std::string(const std::map<std::string, std::string>&)> back;
        std::optional<std::string> text;
        const char* page;
    };
    // Declining is the user's own choice and gives no error text. An error beside a code wins over
    // the code. An answer with a foreign state is not taken as the answer: the service goes on
    // waiting until the limit, hence the timeout text.
    const std::vector<Case> cases{
        {"declined", [](const auto& q) { return "error=access_denied&state=" + q.at("state"); }, std::nullopt,
         "Sign-in not completed"},
        {"unconfigured", [](const auto& q) { return "error=not_configured&state=" + q.at("state"); },
         "Google sign-in didn't finish. Try again, or use your email instead.", "Sign-in not completed"},
        {"code and error",
         [](const auto& q) { return "code=good&error=server_error&state=" + q.at("state"); },
         "Google sign-in didn't finish. Try again, or use your email instead.", "You’re signed in"},
        {"wrong state", [](const auto&) { return std::string("code=good&state=forged"); },
         "Google sign-in timed out. Please try again.", "You’re signed in"},
        {"bad code", [](const auto& q) { return "code=bad&state=" + q.at("state"); },
         "Google sign-in failed. Please try again.", "You’re signed in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GoogleFixture g(c.back);
        testsupport::LogCapture log;
        DesktopOAuthService service(g.f.client.get(), g.options());
        EXPECT_EQ(runSync(service.signInWithGoogle()), c.text);
        EXPECT_FALSE(g.f.client->auth().currentSession());
        EXPECT_TRUE(testsupport::runUntil([&] { return !g.browser.lastPage.empty(); }));
        EXPECT_NE(g.browser.lastPage.find(c.page), std::string::npos);
        // Neither the code, here "good", nor the query with the state may appear in the log, in
        // any of the outcomes.
        for (const auto& line : log.lines) {
            EXPECT_EQ(line.find("good"), std::string::npos) << line;
            EXPECT_EQ(line.find("state="), std::string::npos) << line;
        }
    }
}

TEST(DesktopOAuth, PortTakenAndNoBrowser) {
    GoogleFixture g([](const auto& q) { return "code=good&state=" + q.at("state"); });
    // Occupies a free loopback port for the length of the test; the service is then told to use
    // exactly that one.
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress(QHostAddress::LocalHost), 0));
    DesktopOAuthService busy(g.f.client.get(), g.options(holder.serverPort()));
    // The text names port 8123 whichever port the options asked for.
    EXPECT_EQ(runSync(busy.signInWithGoogle()), "Port 8123 is busy. Close the other app using it and retry.");

    auto o = g.options();
    o.openBrowser = [](const std::string&) { return false; };
    DesktopOAuthService noBrowser(g.f.client.get(), o);
    EXPECT_EQ(runSync(noBrowser.signInWithGoogle()), "Could not open your browser to continue sign-in.");
    // Both failures come before the backend is contacted: without a listener or a browser there is
    // nobody to bring the answer back.
    EXPECT_TRUE(g.f.server.requests().empty());
}

// The redirect carries neither a code nor an error. The listener still answers, with the waiting
// page, but the sign-in stays open and ends only at the limit of 4 seconds.
TEST(DesktopOAuth, ListenerAnswersAnyRequestWithTheWaitingPage) {
    GoogleFixture g([](const auto&) { return std::string("nothing=1"); });
    DesktopOAuthService service(g.f.client.get(), g.options());
    EXPECT_EQ(runSync(service.signInWithGoogle()), "Google sign-in timed out. Please try again.");
    EXPECT_TRUE(testsupport::runUntil([&] { return !g.browser.lastPage.empty(); }));
    EXPECT_NE(g.browser.lastPage.find("<title>TAVIX — Finishing sign-in</title>"), std::string::npos);
    // The argument counts bytes, not characters: 48 bytes are 384 bits, which make 64 characters
    // at 6 bits each.
    EXPECT_EQ(DesktopOAuthService::random(48).size(), 64u);
    // The example pair from RFC 7636, so the challenge is checked against a published value and
    // not only against the code's own result.
    EXPECT_EQ(DesktopOAuthService::challengeOf("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
}  // namespace tavix
