// Request framing: a head whose body framing or fields this server does not take safely is refused
// with 400 and the connection closed, so that no body is ever read as a request of its own; text
// values holding U+0000 are refused on both storages.
#include "tests/server/raw_tls.h"
#include "tests/server/server_fixture.h"

namespace tavix::testsupport {
namespace {

// The status lines of a stream of replies (each framed by its Content-Length).
std::vector<std::string> statusLines(const std::string& replies) {
    // Walks the stream one reply at a time, with at on the first byte of the next one. A reply of
    // "HTTP/1.1 200 OK", "Content-Length: 2" and the body "ok" has its blank line at 34, so at
    // moves to 34 + 4 + 2 = 40, the end of the stream.
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < replies.size()) {
        const auto headEnd = replies.find("\r\n\r\n", at);
        // A head cut off before its blank line is not counted as a reply.
        if (headEnd == std::string::npos) break;
        // Taken before the head is lower-cased below, so the tests compare the status line exactly
        // as it was sent.
        out.push_back(replies.substr(at, replies.find("\r\n", at) - at));
        std::string head = replies.substr(at, headEnd - at);
        for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // Field names may come in any case, so the search runs on the lower-cased copy. The name
        // with its colon is 15 characters long, and stoul skips the space after it and stops at
        // the line's end. A reply without the field counts as having no body.
        const auto length = head.find("content-length:");
        at = headEnd + 4 + (length == std::string::npos ? 0 : std::stoul(head.substr(length + 15)));
    }
    return out;
}

class FramingTest : public ServerTest {};

TEST_P(FramingTest, ABodyWhoseFramingIsNotChunkedIsRefusedAndNeverAnsweredAsARequest) {
    auto a = createAccount(*server, *client, "framing@example.org");
    // A complete request with a valid token, placed where the body belongs. If the server took it
    // for a request of its own, the answer would carry the account's id, which is what the check
    // on a.id looks for.
    const std::string smuggled =
        "GET /api/auth/get-session HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + a.token + "\r\n\r\n";
    struct Case {
        const char* what;
        std::string head;  // the fields after the request line, without the blank line
    } cases[] = {
        {"identity", "Transfer-Encoding: identity\r\n"},
        {"identity with a length",
         "Transfer-Encoding: identity\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n"},
        {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n"},
        {"chunked, identity with a length", "Transfer-Encoding: chunked, identity\r\nContent-Length: " +
                                                std::to_string(smuggled.size()) + "\r\n"},
        {"xchunked", "Transfer-Encoding: xchunked\r\n"},
        {"xchunked with a length",
         "Transfer-Encoding: xchunked\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n"},
        {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n"},
        {"identity then chunked in two fields",
         "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n"},
        {"a folded coding", "Transfer-Encoding:\r\n chunked\r\n"},
    };
    for (const auto& c : cases) {
        // Each case needs its own connection, since a refusal closes the one it came on.
        RawTls raw(server->server().port(), server->caFile());
        ASSERT_TRUE(raw.ok()) << c.what;
        // Every head ends with its own line break, so the added one makes the blank line that ends
        // the head. In the cases with a length, that length covers exactly the bytes that follow.
        raw.send("POST /api/auth/sign-in/email HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + smuggled);
        const std::string replies = raw.readAll();
        const auto lines = statusLines(replies);
        // One reply only: a second status line would mean that the bytes after the head were read
        // as another request. The assertion also guards the lines[0] below.
        ASSERT_EQ(lines.size(), 1u) << c.what << ": " << replies;
        EXPECT_EQ(lines[0], "HTTP/1.1 400 Bad Request") << c.what << ": " << replies;
        EXPECT_EQ(replies.find(a.id), std::string::npos) << c.what << ": the smuggled request was answered";
    }
    // A chunked body is read as one, and the request after it is answered on the same connection.
    RawTls raw(server->server().port(), server->caFile());
    ASSERT_TRUE(raw.ok());
    const std::string body = Json{{"email", a.email}, {"password", "wrong password"}}.dump();
    char size[16];
    // The chunk size is written in hexadecimal without a prefix: an email of 19 characters makes a
    // body of 59 bytes, sent as "3b".
    std::snprintf(size, sizeof size, "%zx", body.size());
    // One chunk, the zero chunk that ends the body, and directly after it the next request. That
    // one asks for the connection to be closed, so the stream ends after its answer.
    raw.send(
        "POST /api/auth/sign-in/email HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n" +
        std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n" +
        "GET /api/auth/get-session HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
        a.token + "\r\n\r\n");
    const std::string replies = raw.readAll();
    const auto lines = statusLines(replies);
    ASSERT_EQ(lines.size(), 2u) << replies;
    // 401 rather than 400 shows that the chunked body was decoded and reached the sign-in, which
    // then turned down the password.
    EXPECT_EQ(lines[0], "HTTP/1.1 401 Unauthorized") << replies;
    EXPECT_EQ(lines[1], "HTTP/1.1 200 OK") << replies;
    // The counterpart of the check in the loop: a session that is answered does show the account's
    // id, so its absence there means something.
    EXPECT_NE(replies.find(a.id), std::string::npos) << replies;
}

TEST_P(FramingTest, HeadsWithFoldedLinesNoHostOrTwoAuthorizationsAreRefused) {
    auto a = createAccount(*server, *client, "heads@example.org");
    // Ends with its line break, so a case can put a field after it or, as the tab case does, a
    // continuation line that folds the Authorization field itself.
    const std::string bearer = "Authorization: Bearer " + a.token + "\r\n";
    struct Case {
        const char* what;
        std::string request;
        // The whole status line, version included: the HTTP/1.0 request is answered with an
        // HTTP/1.0 line.
        const char* status;
    } cases[] = {
        {"a folded field",
         "GET /api/auth/get-session HTTP/1.1\r\nHost: x\r\nX-Note: one\r\n two\r\n" + bearer + "\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"a field folded with a tab",
         "GET /api/auth/get-session HTTP/1.1\r\nHost: x\r\n" + bearer + "\tmore\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"HTTP/1.1 without Host", "GET /api/auth/get-session HTTP/1.1\r\n" + bearer + "\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"two Host fields", "GET /api/auth/get-session HTTP/1.1\r\nHost: x\r\nHost: y\r\n" + bearer + "\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"two Authorization fields",
         "GET /api/auth/get-session HTTP/1.1\r\nHost: x\r\n" + bearer + "Authorization: Bearer other\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        // HTTP/1.0 has no Host requirement.
        {"HTTP/1.0 without Host", "GET /api/auth/get-session HTTP/1.0\r\n" + bearer + "\r\n",
         "HTTP/1.0 200 OK"},
        {"HTTP/1.1 with one of each",
         "GET /api/auth/get-session HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + bearer + "\r\n",
         "HTTP/1.1 200 OK"},
    };
    for (const auto& c : cases) {
        RawTls raw(server->server().port(), server->caFile());
        ASSERT_TRUE(raw.ok()) << c.what;
        // A second request after it: a refused head closes the connection, so it gets no answer.
        raw.send(c.request + "GET /api/auth/get-session HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                 bearer + "\r\n");
        const std::string replies = raw.readAll();
        const auto lines = statusLines(replies);
        ASSERT_FALSE(lines.empty()) << c.what;
        EXPECT_EQ(lines[0], c.status) << c.what << ": " << replies;
        // Only refusals are held to a single reply. For the accepted heads the first status line
        // is all that is checked.
        if (std::string(c.status).find("400") != std::string::npos) {
            EXPECT_EQ(lines.size(), 1u) << c.what << ": " << replies;
        }
    }
}

TEST_P(FramingTest, TextValuesHoldingNulAreRefusedAndNothingIsStored) {
    auto a = createAccount(*server, *client, "nul@example.org");
    const std::string nul = "a\\u0000b";  // as JSON text: the escape of U+0000
    // Bodies are written as JSON text so that the escape reaches the server just as spelled here.
    // The update names a row r0 that this test never creates, so its refusal must come from the
    // value and not from a row that was found.
    const BodyCase cases[] = {
        {"an inserted value", "/api/v1/db/query",
         R"({"table":"focus_rules","action":"insert","values":{"id":"r1","user_id":")" + a.id +
             R"(","name":")" + nul + "\"}}",
         a.token},
        {"an upserted key", "/api/v1/db/query",
         R"({"table":"focus_rules","action":"upsert","values":{"id":")" + nul + R"(","user_id":")" + a.id +
             "\"}}",
         a.token},
        {"an updated value", "/api/v1/db/query",
         R"({"table":"focus_rules","action":"update","values":{"name":")" + nul +
             R"("},"filters":[{"column":"id","op":"eq","value":"r0"}]})",
         a.token},
        {"a filter value", "/api/v1/db/query",
         R"({"table":"focus_rules","action":"select","filters":[{"column":"id","op":"eq","value":")" + nul +
             "\"}]}",
         a.token},
        {"a sign-up name", "/api/auth/sign-up/email",
         R"({"email":"nul2@example.org","password":"correct horse 1","name":")" + nul + "\"}", ""},
        {"a procedure parameter", "/api/v1/db/rpc/join_pool_with_code", R"({"p_code":")" + nul + "\"}",
         a.token},
        {"only the escape", "/api/v1/db/query",
         R"({"table":"focus_rules","action":"insert","values":{"id":"r2","user_id":")" + a.id +
             R"(","name":"\u0000"}})",
         a.token},
    };
    for (const auto& c : cases) {
        auto r = client->raw("POST", c.path, c.body, c.token);
        EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
        // 22P05 is PostgreSQL's untranslatable_character; the same code is expected when the
        // storage is SQLite.
        EXPECT_EQ(r.json()["code"], "22P05") << c.what << ": " << r.body;
        EXPECT_NE(r.json()["message"].get<std::string>().find("U+0000"), std::string::npos) << c.what;
    }
    // Covers the inserts and the upsert, all of which name this account as the owner.
    EXPECT_EQ(rows(a, "focus_rules"), Json::array());
    // A refused sign-up leaves no token to query with, so the users table is read directly through
    // the server's own store.
    auto lease = server->server().context().store->acquire();
    EXPECT_EQ(lease->exec("SELECT COUNT(*) FROM users WHERE email = 'nul2@example.org'").rows[0][0].asInt(),
              0);
    // A backslash before "u0000" is only text, kept whole.
    auto ok = client->raw("POST", "/api/v1/db/query",
                          R"({"table":"focus_rules","action":"insert","values":{"id":"r3","user_id":")" +
                              a.id + R"(","name":"a\\u0000b"}})",
                          a.token);
    ASSERT_EQ(ok.status, 200) << ok.body;
    Json back = rows(a, "focus_rules");
    ASSERT_EQ(back.size(), 1u) << back.dump();
    EXPECT_EQ(back[0]["name"], "a\\u0000b");
}

// Tests written with TEST_P run only for the parameters their suite is instantiated with, so
// without this line none of the above would run.
TAVIX_ON_BOTH_STORAGES(FramingTest);

}  // namespace
}  // namespace tavix::testsupport
