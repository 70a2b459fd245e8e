// Bad input gets a clear 4xx and writes nothing; the test switches of the server library.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <thread>

#include "tests/server/raw_tls.h"
#include "tests/server/server_fixture.h"

namespace tavix::testsupport {
namespace {

// The default configuration is changed in one point, the body limit, so that the last case can
// pass it with a small body. The other bodies stay far below it and are refused for what they say.
class BadInputTest : public ServerTest {
  protected:
    // The limit is 64 * 1024 = 65,536 bytes. The last case's name alone has 70 * 1024 = 71,680
    // characters, so that body is over the limit before the JSON around it is counted.
    void adjust(server::ServerConfig& c) override { c.bodyLimit = 64 * 1024; }
};

// The requests carry a valid token, so a refusal comes from the body and not from the account.
// Status, code and message are checked case by case, but the table is read once after the loop: a
// row left behind by any upsert case shows up there.
TEST_P(BadInputTest, EachGetsA4xxWithAMessageAndNothingIsWritten) {
    auto a = createAccount(*server, *client, "bad@example.org");
    // Table, action and columns are valid here, which leaves the filters as the one thing that can
    // be refused.
    auto sel = [&](Json filters) {
        return Json{{"table", "focus_rules"}, {"action", "select"}, {"columns", "*"}, {"filters", filters}};
    };
    // The argument may be one row or an array of rows; it goes into "values" as it is.
    auto upsert = [&](Json row) {
        return Json{{"table", "focus_rules"}, {"action", "upsert"}, {"values", row}};
    };
    // The body is kept as text, not as Json, because the first case is cut off in the middle and
    // no Json value could hold it. The text in what serves to name the case in a failure.
    struct Case {
        const char* what;
        std::string body;
        long status;
        std::string code;
    } cases[] = {
        {"malformed JSON", R"({"table": "focus_rules", "action": )", 400, "PGRST102"},
        {"not an object", R"([1, 2])", 400, "PGRST100"},
        {"unknown table", Json{{"table", "users"}, {"action", "select"}}.dump(), 404, "42P01"},
        {"unknown action", Json{{"table", "focus_rules"}, {"action", "drop"}}.dump(), 400, "PGRST100"},
        {"unknown column in the list",
         Json{{"table", "focus_rules"}, {"action", "select"}, {"columns", "id,password_hash"}}.dump(), 400,
         "42703"},
        {"SQL in a column name",
         Json{{"table", "focus_rules"}, {"action", "select"}, {"columns", "id FROM users --"}}.dump(), 400,
         "42703"},
        {"unknown filter column",
         sel(Json::array({Json{{"column", "nope"}, {"op", "eq"}, {"value", 1}}})).dump(), 400, "42703"},
        {"SQL in a filter column",
         sel(Json::array({Json{{"column", "id = id OR 1=1 --"}, {"op", "eq"}, {"value", 1}}})).dump(), 400,
         "42703"},
        {"unknown operator",
         sel(Json::array({Json{{"column", "id"}, {"op", "like"}, {"value", "%"}}})).dump(), 400, "PGRST100"},
        {"text for an integer",
         sel(Json::array({Json{{"column", "start_minutes"}, {"op", "eq"}, {"value", "540"}}})).dump(), 400,
         "22P02"},
        {"number for text", sel(Json::array({Json{{"column", "id"}, {"op", "eq"}, {"value", 5}}})).dump(),
         400, "22P02"},
        {"in without a list", sel(Json::array({Json{{"column", "id"}, {"op", "in"}, {"value", "a"}}})).dump(),
         400, "22P02"},
        {"cs on a text column",
         sel(Json::array({Json{{"column", "id"}, {"op", "cs"}, {"value", {"a"}}}})).dump(), 400, "PGRST100"},
        {"bad date text",
         Json{{"table", "daily_stats"},
              {"action", "select"},
              {"filters",
               Json::array({Json{
                   {"column", "date"}, {"op", "gte"}, {"value", "2024-03-05'; DROP TABLE users; --"}}})}}
             .dump(),
         400, "22P02"},
        {"negative limit", Json{{"table", "focus_rules"}, {"action", "select"}, {"limit", -1}}.dump(), 400,
         "PGRST100"},
        {"unknown order column",
         Json{{"table", "focus_rules"}, {"action", "select"}, {"order", Json::array({Json{{"column", "x"}}})}}
             .dump(),
         400, "42703"},
        {"unknown column in a row", upsert(Json{{"id", "r"}, {"user_id", a.id}, {"hacked", true}}).dump(),
         400, "42703"},
        {"array where a boolean goes",
         upsert(Json{{"id", "r"}, {"user_id", a.id}, {"enabled", {true}}}).dump(), 400, "22P02"},
        {"text where an array goes", upsert(Json{{"id", "r"}, {"user_id", a.id}, {"days", "1,2"}}).dump(),
         400, "22P02"},
        {"missing key", upsert(Json{{"user_id", a.id}, {"name", "x"}}).dump(), 400, "23502"},
        {"a good row then a bad one",
         upsert(Json::array({Json{{"id", "ok"}, {"user_id", a.id}}, Json{{"id", "r"}, {"days", 3}}})).dump(),
         400, "22P02"},
        {"body over the limit",
         upsert(Json{{"id", "r"}, {"user_id", a.id}, {"name", std::string(70 * 1024, 'x')}}).dump(), 413,
         "PAYLOAD_TOO_LARGE"},
    };
    // The checks in this loop are EXPECT, so a failing case is reported by its name and the cases
    // after it still run.
    for (const auto& c : cases) {
        auto r = client->raw("POST", "/api/v1/db/query", c.body, a.token);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        Json j = r.json();
        EXPECT_EQ(j["code"], c.code) << c.what << ": " << r.body;
        // The wording of the message is left open; it must be a string with something in it. The
        // type is tested first because get<std::string>() throws on a value of another type.
        EXPECT_TRUE(j["message"].is_string() && !j["message"].get<std::string>().empty()) << c.what;
    }
    // This also covers the good row sent before a bad one: had the rows been written one at a
    // time, "ok" would be here although its request got a 400.
    EXPECT_EQ(rows(a, "focus_rules"), Json::array());
    // A value that looks like SQL is only a value.
    std::string sneaky = "x'); DELETE FROM focus_rules; --";
    // A quote that ended the string early would either break the statement or run the DELETE. The
    // id must come back character for character, which shows that it was passed as a value.
    ASSERT_EQ(
        client->query(upsert(Json{{"id", sneaky}, {"user_id", a.id}, {"name", "\" OR 1=1"}}), a.token).status,
        200);
    Json back = rows(a, "focus_rules");
    // The test stops here unless there is exactly one row, since the next two checks read the
    // fields of the first.
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]["id"], sneaky);
    EXPECT_EQ(back[0]["name"], "\" OR 1=1");
    // The server still serves, and the accounts table is intact.
    EXPECT_EQ(client->request("GET", "/api/auth/get-session", std::nullopt, a.token).status, 200);
    // A known path with the wrong method is a 405, while a path that nothing serves is a 404.
    EXPECT_EQ(client->request("GET", "/api/v1/db/query", std::nullopt, a.token).status, 405);
    EXPECT_EQ(client->request("GET", "/nothing/here").status, 404);
}

TAVIX_ON_BOTH_STORAGES(BadInputTest);

// Values nested 100,000 deep: a 400 that says why, before any handler reads the value (even without an
// account), and the connection goes on serving.
class DeepBodyTest : public ServerTest {};

// Signed-in callers, a junk token and no token at all must get the same code. If the token were
// looked at first, the junk one would be refused for itself and not for the depth. The last part
// of the test tries values at and just under the limit, so that the check is not stricter than it
// says.
TEST_P(DeepBodyTest, DeeplyNestedBodiesAreRefusedAndTheNextRequestIsServed) {
    auto a = createAccount(*server, *client, "deep@example.org");
    const int depth = 100000;
    // This is well-formed JSON of 200,000 characters with every bracket closed, so a refusal
    // cannot be put down to a syntax error.
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    // Objects and arrays count alike: objects alone, and arrays and objects in turn.
    std::string objects, mixed;
    // One level opens with five characters, so the whole value has 5 * 100,000 + 1 + 100,000 =
    // 600,001 characters.
    for (int k = 0; k < depth; ++k) objects += R"({"a":)";
    objects += "1" + std::string(depth, '}');
    // One turn opens two levels, an array and an object, so half the number of turns gives the
    // same depth of 100,000. The closing loop must write "}]", the reverse of the opening order.
    for (int k = 0; k < depth / 2; ++k) mixed += R"([{"a":)";
    mixed += "1";
    for (int k = 0; k < depth / 2; ++k) mixed += "}]";
    // The deep value is placed where different handlers would take it: a row, a filter, a
    // password, a procedure parameter, a function's input. The depth check therefore has to stand
    // in front of them all and cannot live in one handler.
    const BodyCase cases[] = {
        {"nested objects, signed in", "/api/v1/db/query",
         R"({"table":"focus_rules","action":"insert","values":{"id":"r1","days":)" + objects + "}}", a.token},
        {"nested objects, no account", "/api/auth/sign-in/email",
         R"({"email":"deep@example.org","password":)" + objects + "}", ""},
        {"arrays and objects in turn", "/api/v1/db/query",
         R"({"table":"focus_rules","action":"select","filters":[{"column":"id","op":"in","value":)" + mixed +
             "}]}",
         a.token},
        {"arrays and objects in turn, \"ai\" input", "/api/v1/functions/ai",
         R"({"action":"life_patterns","category_breakdown":)" + mixed + "}", a.token},
        {"filter value, junk token", "/api/v1/db/query",
         R"({"table":"focus_rules","action":"select","filters":[{"column":"id","op":"eq","value":)" + deep +
             "}]}",
         "junk"},
        {"filter value, signed in", "/api/v1/db/query",
         R"({"table":"focus_rules","action":"select","filters":[{"column":"id","op":"in","value":)" + deep +
             "}]}",
         a.token},
        {"array column of an insert", "/api/v1/db/query",
         R"({"table":"focus_rules","action":"insert","values":{"id":"r1","days":)" + deep + "}}", a.token},
        {"\"ai\" input", "/api/v1/functions/ai",
         R"({"action":"life_patterns","category_breakdown":)" + deep + "}", a.token},
        {"sign-in body", "/api/auth/sign-in/email", R"({"email":"deep@example.org","password":)" + deep + "}",
         ""},
        {"procedure parameters", "/api/v1/db/rpc/join_pool_with_code", R"({"p_code":)" + deep + "}", a.token},
    };
    for (const auto& c : cases) {
        auto r = client->raw("POST", c.path, c.body, c.token);
        // Some of these bodies are hundreds of thousands of characters long, so a failure prints
        // no more than the first 200 characters of the reply.
        EXPECT_EQ(r.status, 400) << c.what << ": " << r.body.substr(0, 200);
        EXPECT_EQ(r.json()["code"], "NESTING_TOO_DEEP") << c.what;
        // The message has to name the limit, 64, so that the caller learns how deep a value may
        // be.
        EXPECT_NE(r.json()["message"].get<std::string>().find("64"), std::string::npos) << c.what;
        // The same connection serves the next request.
        EXPECT_EQ(client->request("GET", "/api/auth/get-session", std::nullopt, a.token).status, 200) << c.what;
    }
    EXPECT_EQ(rows(a, "focus_rules"), Json::array());
    // 64 levels are still a value (here of the wrong kind for a filter: the usual 400).
    const std::string ok = std::string(63, '[') + std::string(63, ']');
    auto r = client->raw("POST", "/api/v1/functions/ai",
                         R"({"action":"life_patterns","category_breakdown":)" + ok + "}", a.token);
    EXPECT_EQ(r.status, 200) << r.body;
    std::string okObjects;
    // 31 turns of two levels make 62, and the request object makes 63. One more turn would give 65
    // and be refused, so this is the deepest that whole turns can go.
    for (int k = 0; k < 31; ++k) okObjects += R"([{"a":)";
    okObjects += "1";
    for (int k = 0; k < 31; ++k) okObjects += "}]";
    r = client->raw("POST", "/api/v1/functions/ai",
                    R"({"action":"life_patterns","category_breakdown":)" + okObjects + "}", a.token);
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
    // Brackets inside a string are text, not nesting.
    const std::string brackets(10000, '[');
    r = client->query(Json{{"table", "focus_rules"},
                           {"action", "insert"},
                           {"values", Json{{"id", "b1"}, {"user_id", a.id}, {"name", brackets}}}},
                      a.token);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    Json back = rows(a, "focus_rules");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]["name"], brackets);
}

TAVIX_ON_BOTH_STORAGES(DeepBodyTest);

// The request promises 100 bytes of body and sends 9, so the server has to wait for the other 91
// until its request timeout runs out. The second client asks during that wait and again after it.
TEST(ServerTransport, ASlowSenderGets408AndOthersAreServedMeanwhile) {
    // Two seconds keep the test short, as it has to sit out the whole timeout.
    TestServer s(Storage::Sqlite, [](server::ServerConfig& c) { c.requestTimeoutSeconds = 2; });
    HttpsClient other(s.url(), s.caFile());
    RawTls slow(s.server().port(), s.caFile());
    ASSERT_TRUE(slow.ok());
    slow.send("POST /api/auth/sign-in/email HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"email\":");
    // While the slow request waits, another client gets answers.
    EXPECT_EQ(other.request("GET", "/api/auth/get-session").status, 401);
    std::string reply = slow.readAll();
    // With a start position of 0, rfind can match only at the very beginning, so this tests that
    // the reply starts with the text. Other tests here use the same form.
    EXPECT_EQ(reply.rfind("HTTP/1.1 408", 0), 0u) << reply;
    EXPECT_NE(reply.find("did not arrive in time"), std::string::npos);
    EXPECT_EQ(other.request("GET", "/api/auth/get-session").status, 401);
}

// One client address holds at most the configured number of connections. At the limit a new one
// takes the place of the address's oldest idle one, so that connections held open and silent (a
// slowloris) never keep the others behind that address out; busy ones are never shed, so with all of
// them busy a new one is refused. Other addresses are not affected.
TEST(ServerTransport, OpenConnectionsPerClientAddressAreCappedAndIdleOnesMakeRoom) {
    // The two timeouts are set far beyond the length of the test. A silent connection that gets
    // closed was then closed to make room, not because its time was up.
    TestServer s(Storage::Sqlite, [](server::ServerConfig& c) {
        c.maxConnectionsPerAddress = 4;
        c.requestTimeoutSeconds = 60;
        c.handshakeTimeoutSeconds = 60;
    });
    const int port = s.server().port();
    std::vector<std::unique_ptr<RawTls>> slow;
    for (int k = 0; k < 4; ++k) {
        slow.push_back(std::make_unique<RawTls>(port, s.caFile(), "127.0.0.1"));
        ASSERT_TRUE(slow.back()->ok()) << k;
        // The blank line that ends a request head is left out on purpose: the server goes on
        // waiting for more headers, and the connection counts as idle.
        slow.back()->send("GET /api/auth/get-session HTTP/1.1\r\nHost: x\r\n");
    }
    // Others behind the same address are served, one after another: the oldest slow one went.
    for (int k = 0; k < 3; ++k) {
        HttpsClient same(s.url(), s.caFile(), "127.0.0.1");
        EXPECT_EQ(same.request("GET", "/api/auth/get-session").status, 401) << k;
    }
    // The first connection opened is the one that had to go. It was closed without a byte, not
    // even a 408.
    EXPECT_EQ(slow.front()->readAll(), "");
    // The remaining silent connections are closed before the second half, which works with another
    // address and with busy connections.
    slow.clear();
    // Four busy connections of another address (their replies held back): a fifth is refused, other
    // addresses are served.
    s.test().recordRequests(true);
    // The switch is good for four requests, one for each busy client, so the later request from
    // another address is not held back. The delay of 3 seconds is the time in which the fifth
    // connection has to be tried.
    server::TestControl::Switches hold;
    hold.pathPrefix = "/api/auth/get-session";
    hold.times = 4;
    hold.delayBeforeHeadMs = 3000;
    s.test().set(hold);
    std::vector<std::future<long>> busy;
    // A request blocks until its reply comes, so each needs a thread. Without std::launch::async
    // the call might be deferred until get(), and no connection would be busy when the fifth one
    // arrives.
    for (int k = 0; k < 4; ++k)
        busy.push_back(std::async(std::launch::async, [&] {
            return HttpsClient(s.url(), s.caFile(), "127.0.0.3")
                .request("GET", "/api/auth/get-session")
                .status;
        }));
    // The wait ends as soon as the fourth request is logged and gives up after 2000 sleeps of 5
    // ms, about 10 seconds.
    for (int spins = 0; s.test().requests().size() < 4 && spins < 2000; ++spins)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // With fewer than four in the log the fifth connection could take a free place, and the check
    // below would say nothing about the limit.
    ASSERT_EQ(s.test().requests().size(), 4u);
    {
        // Closed at once, without a reply (its handshake may still have looked done to it).
        RawTls fifth(port, s.caFile(), "127.0.0.3");
        // With "Connection: close" the server would end a connection it did serve, so a wrong
        // outcome shows as a reply in the next check instead of a read that goes on waiting.
        fifth.send("GET /api/auth/get-session HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(fifth.readAll(), "");
    }
    HttpsClient elsewhere(s.url(), s.caFile(), "127.0.0.2");
    EXPECT_EQ(elsewhere.request("GET", "/api/auth/get-session").status, 401);
    // get() waits for the held replies. They arrive as usual, so turning the fifth away cost the
    // busy ones nothing, and only after this can their places be free.
    for (auto& b : busy) EXPECT_EQ(b.get(), 401);
    // Their places are free again.
    bool again = false;
    // The server may notice the closed connections a little later than the clients close them, so
    // the attempt is repeated up to 200 times with 20 ms between, about 4 seconds.
    for (int k = 0; k < 200 && !again; ++k) {
        again = RawTls(port, s.caFile(), "127.0.0.3").ok();
        if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(again);
}

// A trusted proxy carries every client behind it: it has no limit of connections, none of its
// idle ones is shed for another.
TEST(ServerTransport, ATrustedProxyHasNoLimitOfConnections) {
    // Five connections are opened against a limit of 2, all from the trusted address, and are left
    // silent until the last one is open. Silent ones are what the server would shed, so this is
    // the case in which a limit would show.
    TestServer s(Storage::Sqlite, [](server::ServerConfig& c) {
        c.maxConnectionsPerAddress = 2;
        // This must be the same address that the connections below come from, otherwise the
        // ordinary limit of 2 applies to them.
        c.proxies.trusted.push_back(*server::Network::parse("127.0.0.9"));
    });
    std::vector<std::unique_ptr<RawTls>> held;
    for (int k = 0; k < 5; ++k) {
        held.push_back(std::make_unique<RawTls>(s.server().port(), s.caFile(), "127.0.0.9"));
        ASSERT_TRUE(held.back()->ok()) << k;
    }
    for (auto& h : held) {
        h->send("GET /api/auth/get-session HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        // A connection that had been shed would give an empty string here, as in the test of the
        // limit above.
        const std::string reply = h->readAll();
        EXPECT_EQ(reply.rfind("HTTP/1.1 401", 0), 0u) << reply;
    }
}

// Whether a TLS handshake with the server succeeds for a client limited to the versions and (TLS 1.2)
// cipher suites.
bool handshake(int port, const std::string& ca, int minVersion, int maxVersion, const char* ciphers) {
    // The result is gathered in ok, and a step that depends on an earlier one is skipped once ok
    // is false. The clean-up at the end runs either way.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
    // The server's certificate must lead back to the given CA. A true result therefore means a
    // verified handshake, not just an agreed version and suite.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Old versions are refused by the server, not by this client's own defaults.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, minVersion);
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
    // A null list keeps the library's default suites. This call covers TLS 1.2 and older; the
    // suites of TLS 1.3 are set apart from it.
    bool ok = !ciphers || SSL_CTX_set_cipher_list(ctx, ciphers) == 1;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ok && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // SSL_connect returns 1 when the handshake is complete; 0 and negative values are both
    // failures.
    ok = ok && SSL_connect(ssl) == 1;
    // SSL_set_fd leaves the socket with the caller, so freeing the SSL object does not close it
    // and the descriptor needs a close of its own.
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
    return ok;
}

// The accepted TLS 1.2 rows name ECDSA suites, which work only with a certificate that has an
// elliptic curve key. With an RSA test certificate these three rows would fail although the
// server's settings were right.
TEST(ServerTransport, OnlyTls12WithAeadSuitesAndTls13AreOffered) {
    TestServer s(Storage::Sqlite);
    const int port = s.server().port();
    struct Case {
        const char* what;
        // Both ends of the range are the same in each row, so the handshake cannot settle on a
        // neighbouring version and hide a refusal.
        int minVersion, maxVersion;
        const char* ciphers;
        bool accepted;
    } cases[] = {
        {"TLS 1.3", TLS1_3_VERSION, TLS1_3_VERSION, nullptr, true},
        {"TLS 1.2, AES-GCM", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
        {"TLS 1.2, AES-256-GCM", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", true},
        {"TLS 1.2, ChaCha20-Poly1305", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
        {"TLS 1.2, AES-CBC with SHA-1", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", false},
        {"TLS 1.2, AES-CBC with SHA-256", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", false},
        {"TLS 1.2, AES-256-CBC with SHA-384", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384", false},
        {"TLS 1.2, every CBC suite", TLS1_2_VERSION, TLS1_2_VERSION, "ALL:!AESGCM:!CHACHA20:!aNULL", false},
        {"TLS 1.1", TLS1_1_VERSION, TLS1_1_VERSION, "ALL:@SECLEVEL=0", false},
        {"TLS 1.0", TLS1_VERSION, TLS1_VERSION, "ALL:@SECLEVEL=0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(handshake(port, s.caFile(), c.minVersion, c.maxVersion, c.ciphers), c.accepted) << c.what;
}

TEST(ServerTransport, GarbageIsABadRequest) {
    TestServer s(Storage::Sqlite);
    RawTls raw(s.server().port(), s.caFile());
    ASSERT_TRUE(raw.ok());
    // The blank line completes the head, so the server can judge the request at once and the
    // answer is not a matter of a timeout.
    raw.send("HELLO THERE\r\n\r\n");
    std::string reply = raw.readAll();
    EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
}

TEST(ServerTransport, ConnectionsAreKeptAlive) {
    TestServer s(Storage::Sqlite);
    RawTls raw(s.server().port(), s.caFile());
    ASSERT_TRUE(raw.ok());
    std::string get = "GET /api/auth/get-session HTTP/1.1\r\nHost: x\r\n\r\n";
    // Three requests go out in one piece, before any reply is read. The last one asks the server
    // to close, which gives readAll its end.
    raw.send(get + get + "GET /api/auth/get-session HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string reply = raw.readAll();
    size_t count = 0;
    // Every reply starts with this status line, so counting it counts replies. A server that
    // closed after the first answer would leave the count at 1.
    for (size_t p = reply.find("HTTP/1.1 401"); p != std::string::npos; p = reply.find("HTTP/1.1 401", p + 1))
        ++count;
    EXPECT_EQ(count, 3u) << reply;
}

// Header names are found whatever case they were sent in; a name sent twice keeps its last value.
TEST(HttpHeaders, NamesInAnyCaseTheLastValueOfARepeat) {
    server::HttpHeaders h;
    // Five fields follow, and "Authorization" alone is longer than 8 characters, so the storage
    // has to grow while it is filled. The first field must still be found afterwards.
    h.reserve(2, 8);  // less room than the fields take
    h.set("Authorization", "Bearer t");
    h.set("X-Key", "one");
    h.set("content-type", "application/json");
    // This differs from "X-Key" in case alone, so it has to replace the value "one" and not add a
    // second field.
    h.set("x-KEY", "two");
    h.set("Empty", "");
    EXPECT_EQ(h.find("authorization"), "Bearer t");
    EXPECT_EQ(h.find("x-key"), "two");
    EXPECT_EQ(h.find("content-type"), "application/json");
    // An empty value counts as present and comes back as "", while a name that was never set gives
    // nullopt.
    EXPECT_EQ(h.find("empty"), "");
    EXPECT_EQ(h.find("missing"), std::nullopt);
    // The name is a prefix of "x-key" and must not match: names are compared over their full
    // length.
    EXPECT_EQ(h.find("x-ke"), std::nullopt);
    const std::map<std::string, std::string> all{
        {"authorization", "Bearer t"}, {"content-type", "application/json"}, {"empty", ""}, {"x-key", "two"}};
    // The five calls leave four entries, with the names in lower case.
    EXPECT_EQ(h.toMap(), all);
}

// The parts share one server, so a switch that outlived its part would spoil the next. That is why
// times is 1 throughout: one request uses the switch up, and the next gets the normal answer.
TEST(ServerTestSwitches, ForcedRepliesDropsDelaysAndTheRequestLog) {
    TestServer s(Storage::Sqlite);
    HttpsClient c(s.url(), s.caFile());
    auto a = createAccount(s, c, "switch@example.org");
    Json select{{"table", "focus_rules"}, {"action", "select"}, {"columns", "*"}};

    server::TestControl::Switches html;
    html.pathPrefix = "/api/v1/db/query";
    html.html502 = true;
    html.times = 1;
    s.test().set(html);
    auto r = c.query(select, a.token);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.headers["content-type"], "text/html");
    EXPECT_NE(r.body.find("<html>"), std::string::npos);
    EXPECT_EQ(c.query(select, a.token).status, 200);  // used up

    // The body must come back exactly as set. Its "code" is a number, unlike the string codes in
    // the refusals tested above.
    server::TestControl::Switches forced;
    forced.status = 400;
    forced.body = R"({"error":"broken","code":7})";
    forced.times = 1;
    s.test().set(forced);
    r = c.query(select, a.token);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"broken","code":7})");

    server::TestControl::Switches many;
    many.tooManyRequests = true;
    many.times = 1;
    s.test().set(many);
    // Email and password are right, so the 429 can come from nothing but the switch.
    EXPECT_EQ(c.post("/api/auth/sign-in/email", Json{{"email", a.email}, {"password", a.password}}).status,
              429);

    server::TestControl::Switches drop;
    drop.dropConnection = true;
    drop.times = 1;
    s.test().set(drop);
    // A fresh connection, so that the client cannot retry on another one.
    HttpsClient fresh(s.url(), s.caFile());
    EXPECT_EQ(fresh.query(select, a.token).status, 0);  // no reply at all
    // The older client was not touched by the drop, and the switch is used up.
    EXPECT_EQ(c.query(select, a.token).status, 200);

    server::TestControl::Switches slow;
    slow.delayBeforeHeadMs = 300;
    slow.delayBeforeBodyMs = 300;
    slow.times = 1;
    s.test().set(slow);
    // The steady clock cannot be set back or forward, so the time measured is real. The two delays
    // add up to 300 + 300 = 600 ms; there is no upper bound, so a slow machine cannot fail the
    // test.
    auto t0 = std::chrono::steady_clock::now();
    r = c.query(select, a.token);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["data"], Json::array());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(600));

    // Recording starts here, after all the earlier requests, which is why the log holds exactly
    // one entry.
    s.test().recordRequests(true);
    c.query(select, a.token);
    auto log = s.test().requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].target, "/api/v1/db/query");
    EXPECT_EQ(log[0].headers["authorization"], "Bearer " + a.token);
    EXPECT_EQ(log[0].headers["content-type"], "application/json");
    // The body is parsed before it is compared, so spacing in the sent text plays no part.
    EXPECT_EQ(Json::parse(log[0].body), select);
}

}  // namespace
}  // namespace tavix::testsupport
