// The backend client against a scripted HTTP server on loopback: wire form of requests and query
// documents, reply decoding, the error types, the two time-outs, 401 handling, redirects.
#include "app/services/backend/backend_client.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app/services/backend/backend_auth.h"
#include "app/services/storage/preferences_store.h"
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

// Headers and delays keep the defaults of HttpAnswer, so a test that needs a content type, a
// redirect target or a wait sets it on the answer itself.
HttpAnswer json(int status, const std::string& body) {
    HttpAnswer a;
    a.status = status;
    a.body = body;
    return a;
}

// Spliced as text into the reply that signIn builds, so it has to stay one complete JSON object.
const char* kUser = R"({"id":"u1","email":"a@b.c","name":"Ann","emailVerified":true})";

// A client on a scripted server, with its session kept in a temporary preferences store.
struct Fixture {
    explicit Fixture(ScriptedHttpServer::Handler handler, BackendClientOptions options = {})
        : server(std::move(handler)) {
        testsupport::ensureCoreApp();
        prefs = runSync(PreferencesStore::open(dir / "prefs.json"));
        // The added slash puts the client's slash trimming on every path: the requests still have
        // to arrive at targets such as /api/v1/db/query, with a single slash.
        client = std::make_unique<BackendClient>(server.url() + "/", options);
        // The callback hands out a raw pointer while the fixture keeps ownership. prefs is
        // declared before client, so it is destroyed after it and the pointer stays valid as long
        // as the client exists.
        client->auth().setStore([p = prefs.get()] { return p; });
        client->auth().setKeyFile(dir / "keys" / "session.key");
        // The listener captures this, so a fixture must stay where it was built. sub is the last
        // member and therefore goes first on destruction, before the events vector it writes to.
        sub = client->auth().onAuthStateChange().listen(
            [this](const AuthState& s) { events.push_back(s.event); });
    }
    // Signs in through a scripted sign-in reply.
    void signIn(const std::string& token = "tok-1") {
        // No request is made here: the reply is built by hand and given to accept, with the token
        // in the set-auth-token header and the user in the body. Request counts in the tests
        // therefore start at zero after a sign-in.
        BackendReply r;
        r.status = 200;
        r.headers["set-auth-token"] = token;
        r.body = Json::parse(std::string(R"({"user":)") + kUser + "}");
        // A failed ASSERT returns from this helper only; the calling test carries on without a
        // session.
        ASSERT_TRUE(runSync(client->auth().accept(r)));
        // Drops the events of the sign-in itself, so a test compares only what happens afterwards.
        events.clear();
    }

    testsupport::TempDir dir{"tavix-backend"};
    ScriptedHttpServer server;
    std::shared_ptr<PreferencesStore> prefs;
    std::unique_ptr<BackendClient> client;
    std::vector<AuthChangeEvent> events;
    AuthStateStream::Subscription sub;
};

TEST(BackendClient, UriJoinsWithOneSlashAndEncodesQuery) {
    testsupport::ensureCoreApp();
    // Three trailing slashes on the base and one leading slash on the path must collapse into one:
    // base/// and /api give base/api.
    BackendClient client("https://api.example.com/base///");
    EXPECT_EQ(client.uri("/api/v1/db/query"), "https://api.example.com/base/api/v1/db/query");
    // The ampersand inside the value becomes %26, since a bare one would start a new parameter,
    // and the space becomes %20 rather than a plus sign.
    EXPECT_EQ(client.uri("/x", {{"redirect_uri", "http://localhost:8123"}, {"state", "a b&c"}}),
              "https://api.example.com/base/x?redirect_uri=http%3A%2F%2Flocalhost%3A8123&state=a%20b%26c");
}

TEST(BackendClient, QueryDocumentsByteForByte) {
    Fixture f([](const HttpRequestSeen&) { return json(200, R"({"data":[]})"); });
    f.signIn();
    auto q = f.client->from("focus_sessions");
    // The chained calls change q itself, which is why their result can be ignored and q run later.
    q.select("id,started_at")
        .eq("user_id", "u1")
        .gte("started_at", "2026-01-01T00:00:00.000Z")
        .inFilter("id", Json::array({"a", "b"}))
        .order("started_at", false)
        .limit(100);
    EXPECT_EQ(runSync(q.run()), Json::array());
    auto up = f.client->from("streak_events");
    // The list is sent as a list, the conflict columns as onConflict, and the select call after
    // the write turns into "returning":true.
    up.upsert(Json::array({Json::parse(R"({"id":"e1","user_id":"u1","kind":"freeze"})")}), "user_id,id")
        .select();
    runSync(up.run());
    auto plain = f.client->from("daily_stats");
    // A single object goes out as an object, not wrapped in a list, and without conflict columns
    // or select the keys onConflict and returning are left out entirely.
    plain.upsert(Json::parse(R"({"user_id":"u1","date":"2026-03-01"})"));
    runSync(plain.run());

    // An ASSERT, because the checks below index into the list and would read past its end if a
    // request were missing.
    ASSERT_EQ(f.server.requests().size(), 3u);
    const auto& r = f.server.requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v1/db/query");
    EXPECT_EQ(r.headers.at("accept"), "application/json");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(r.headers.at("authorization"), "Bearer tok-1");
    // Compared as text, so key order counts as well as content: filters appear in the order they
    // were called, and nullsFirst is written out although the caller never gave it.
    EXPECT_EQ(r.body,
              R"({"table":"focus_sessions","action":"select","columns":"id,started_at","filters":[)"
              R"({"column":"user_id","op":"eq","value":"u1"},)"
              R"({"column":"started_at","op":"gte","value":"2026-01-01T00:00:00.000Z"},)"
              R"({"column":"id","op":"in","value":["a","b"]}],)"
              R"("order":[{"column":"started_at","ascending":false,"nullsFirst":false}],"limit":100})");
    EXPECT_EQ(
        f.server.requests()[1].body,
        R"({"table":"streak_events","action":"upsert","columns":"*","values":[{"id":"e1","user_id":"u1",)"
        R"("kind":"freeze"}],"onConflict":"user_id,id","returning":true})");
    EXPECT_EQ(
        f.server.requests()[2].body,
        R"({"table":"daily_stats","action":"upsert","columns":"*","values":{"user_id":"u1","date":"2026-03-01"}})");
}

TEST(BackendClient, QueryResults) {
    std::string next;
    int status = 200;
    // The handler reads status and next by reference, so each step sets them before it runs its
    // query. Both are declared before the fixture and so outlive the server that uses them.
    Fixture f([&](const HttpRequestSeen&) { return json(status, next); });

    // An insert yields none; with select it yields the written rows.
    next = R"({"data":[{"id":1}]})";
    auto insert = f.client->from("t");
    insert.insert(Json::parse(R"({"id":1})"));
    // The server did answer with a row; it is dropped because select was not called on the insert.
    EXPECT_EQ(runSync(insert.run()), std::nullopt);
    auto returning = f.client->from("t");
    returning.insert(Json::parse(R"({"id":1})")).select();
    EXPECT_EQ(runSync(returning.run()), Json::parse(R"([{"id":1}])"));

    // Awaiting one query twice sends one request and yields the same rows.
    const auto before = f.server.requests().size();
    // The count is taken relative to before, as the server has already recorded the two inserts.
    auto twice = f.client->from("t");
    EXPECT_EQ(runSync(twice.run()), Json::parse(R"([{"id":1}])"));
    EXPECT_EQ(runSync(twice.run()), Json::parse(R"([{"id":1}])"));
    EXPECT_EQ(f.server.requests().size(), before + 1);

    // 204 without text: none for a select.
    status = 204;
    next = "";
    auto empty = f.client->from("t");
    EXPECT_EQ(runSync(empty.run()), std::nullopt);
    status = 200;

    // single and maybeSingle.
    next = R"({"data":[]})";
    auto none = f.client->from("t");
    try {
        runSync(none.single());
        // Reached only if nothing was thrown. The try block is used instead of EXPECT_THROW
        // because the fields of the exception are checked too.
        ADD_FAILURE() << "single on no rows";
    } catch (const PostgrestException& e) {
        EXPECT_EQ(e.code, "PGRST116");
        EXPECT_EQ(e.details, "The result contains 0 rows");
        EXPECT_EQ(e.message, "JSON object requested, multiple (or no) rows returned");
    }
    auto none2 = f.client->from("t");
    // The same empty result that makes single throw is a normal answer here. Two rows are an error
    // for maybeSingle as well, with a message that no longer mentions "no" rows.
    EXPECT_EQ(runSync(none2.maybeSingle()), std::nullopt);
    next = R"({"data":[{"id":1},{"id":2}]})";
    auto two = f.client->from("t");
    try {
        runSync(two.maybeSingle());
        ADD_FAILURE() << "maybeSingle on two rows";
    } catch (const PostgrestException& e) {
        EXPECT_EQ(
            std::string(e.what()),
            "PostgrestException(message: JSON object requested, multiple rows returned, code: PGRST116, "
            "details: The result contains 2 rows)");
    }
}

TEST(BackendClient, ErrorReplies) {
    struct Case {
        HttpAnswer answer;
        std::string text;
    };
    HttpAnswer html;
    html.status = 502;
    html.headers = {{"Content-Type", "text/html"}};
    html.body = "<html><body>Bad gateway</body></html>";
    // Each case covers a fallback. A body that is not JSON gives "Request failed" with 502 as both
    // code and details; "error" serves as the message and the number 42 becomes text; an object in
    // details is printed as JSON while the hint stays out; null details count as absent, so the
    // status 404 takes their place.
    const std::vector<Case> cases{
        {html, "PostgrestException(message: Request failed, code: 502, details: 502)"},
        {json(400, R"({"error":"bad filter","code":42})"),
         "PostgrestException(message: bad filter, code: 42, details: 400)"},
        {json(403, R"({"message":"denied","code":"42501","details":{"row":"x"},"hint":"h"})"),
         R"(PostgrestException(message: denied, code: 42501, details: {"row":"x"}))"},
        {json(404, R"({"message":"no such procedure","code":"PGRST202","details":null})"),
         "PostgrestException(message: no such procedure, code: PGRST202, details: 404)"},
    };
    std::size_t i = 0;
    // The handler looks up cases[i] at the time of the request, so i has to live outside the loop
    // and be advanced only between calls.
    Fixture f([&](const HttpRequestSeen&) { return cases[i].answer; });
    for (i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].text);
        try {
            runSync(f.client->rpc("discover_pools"));
            ADD_FAILURE() << "no error";
        } catch (const PostgrestException& e) {
            EXPECT_EQ(std::string(e.what()), cases[i].text);
        }
    }
    EXPECT_EQ(f.server.requests()[0].target, "/api/v1/db/rpc/discover_pools");
    // A call without arguments still sends an empty JSON object as its body.
    EXPECT_EQ(f.server.requests()[0].body, "{}");
}

TEST(BackendClient, FunctionsGiveTheWholeBody) {
    int status = 200;
    Fixture f([&](const HttpRequestSeen&) { return json(status, R"({"data":1,"x":2})"); });
    const FunctionResponse r = runSync(f.client->functions().invoke("delete-account"));
    // Unlike a query, a function call does not unwrap "data": the sibling "x" must survive, and on
    // a 500 the same whole body becomes the details of the exception.
    EXPECT_EQ(r.data, Json::parse(R"({"data":1,"x":2})"));
    EXPECT_EQ(f.server.requests()[0].target, "/api/v1/functions/delete-account");
    status = 500;
    try {
        runSync(f.client->functions().invoke("ai", Json::parse(R"({"action":"x"})")));
        ADD_FAILURE();
    } catch (const FunctionException& e) {
        EXPECT_EQ(std::string(e.what()), R"(FunctionException(status: 500, details: {"data":1,"x":2}))");
    }
}

TEST(BackendClient, RepliesDecodedByCharset) {
    HttpAnswer latin;
    latin.headers = {{"Content-Type", "text/plain"}};
    // The single byte e9 is é in Latin-1 but not valid UTF-8 on its own. Text without a stated
    // charset must be read as Latin-1 and come out as the two bytes c3 a9, whereas the JSON answer
    // already holds those bytes and must keep them.
    latin.body = "caf\xe9";
    HttpAnswer jsonUtf8 = json(200, "{\"n\":\"caf\xc3\xa9\"}");
    std::vector<HttpAnswer> answers{latin, jsonUtf8};
    std::size_t i = 0;
    // Each request takes the next answer, so the order of the two sends matters and a third would
    // run past the end.
    Fixture f([&](const HttpRequestSeen&) { return answers[i++]; });
    EXPECT_EQ(runSync(f.client->send("GET", "/a")).body, Json("caf\xc3\xa9"));
    EXPECT_EQ(runSync(f.client->send("GET", "/b")).body, Json::parse("{\"n\":\"caf\xc3\xa9\"}"));
}

TEST(BackendClient, HeadAndBodyTimeOuts) {
    HttpAnswer answer = json(200, R"({"data":[]})");
    Fixture f([&](const HttpRequestSeen&) { return answer; });
    auto expectTooLong = [&](const char* what) {
        SCOPED_TRACE(what);
        try {
            SendOptions o;
            // Far below the 3000 ms delays used with it, so the limit has to strike first; both
            // kinds of wait must end in the same message.
            o.timeout = std::chrono::milliseconds(300);
            runSync(f.client->send("GET", "/slow", o));
            ADD_FAILURE() << "no time-out";
        } catch (const BackendNetworkException& e) {
            EXPECT_EQ(std::string(e.what()), "BackendNetworkException(The server took too long.)");
        }
    };
    answer.delayBeforeHeadMs = 3000;
    expectTooLong("head");
    // Cleared so that the next failure can come only from the wait for the body.
    answer.delayBeforeHeadMs = 0;
    answer.delayBeforeBodyMs = 3000;
    expectTooLong("body");

    // Each wait has its own time-out: a head and a body that each come inside it are accepted even
    // though together they take longer.
    answer.delayBeforeHeadMs = 1000;
    answer.delayBeforeBodyMs = 1000;
    SendOptions o;
    // Together the waits take 2000 ms, more than the limit of 1800, but each takes only 1000; one
    // limit over the whole request would fail here.
    o.timeout = std::chrono::milliseconds(1800);
    EXPECT_EQ(runSync(f.client->send("GET", "/ok", o)).status, 200);
}

TEST(BackendClient, TransportFailureAndNoRedirects) {
    testsupport::ensureCoreApp();
    // A port with nobody listening.
    std::string deadUrl;
    {
        // The server lives only for this block, which yields a port that was just in use and is
        // closed again by the time the client connects.
        ScriptedHttpServer gone([](const HttpRequestSeen&) { return HttpAnswer{}; });
        deadUrl = gone.url();
    }
    BackendClient dead(deadUrl);
    EXPECT_THROW(runSync(dead.send("GET", "/x")), BackendNetworkException);

    ScriptedHttpServer elsewhere([](const HttpRequestSeen&) { return json(200, "{}"); });
    Fixture f([&](const HttpRequestSeen&) {
        HttpAnswer a;
        a.status = 302;
        a.headers = {{"Location", elsewhere.url() + "/stolen"}};
        return a;
    });
    f.signIn("secret-token");
    const BackendReply r = runSync(f.client->send("GET", "/moved"));
    // The redirect is handed to the caller as an ordinary reply, and the signed-in session's token
    // never travels to the other server.
    EXPECT_EQ(r.status, 302);
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(BackendClient, UnauthorizedCurrentTokenSignsOutOnce) {
    Fixture f([](const HttpRequestSeen&) { return json(401, R"({"message":"expired"})"); });
    f.signIn("tok-1");
    // A 401 to an explicit other token leaves the session alone.
    SendOptions other;
    other.bearer = "someone-else";
    // send returns a 401 as a reply, while the queries below turn the same status into an
    // exception.
    EXPECT_EQ(runSync(f.client->send("GET", "/x", other)).status, 401);
    EXPECT_TRUE(f.client->auth().currentSession().has_value());
    EXPECT_TRUE(f.events.empty());
    // A 401 to the current token signs out once.
    auto q = f.client->from("profiles");
    EXPECT_THROW(runSync(q.run()), PostgrestException);
    EXPECT_FALSE(f.client->auth().currentSession().has_value());
    EXPECT_EQ(f.events, std::vector<AuthChangeEvent>{AuthChangeEvent::signedOut});
    // Signing out also removes the stored session, so it cannot be restored from the preferences
    // later.
    EXPECT_FALSE(f.prefs->containsKey(BackendAuth::kSessionKey));
    // Later 401s (no token now) emit nothing.
    auto again = f.client->from("profiles");
    EXPECT_THROW(runSync(again.run()), PostgrestException);
    EXPECT_EQ(f.events.size(), 1u);
    // With the session gone the request carries no authorization header at all, so its 401 has no
    // current token to end.
    EXPECT_EQ(f.server.requests().back().headers.count("authorization"), 0u);
}

}  // namespace
}  // namespace tavix
