#pragma once
// The real tavix_server for tests: started in this process on 127.0.0.1 (a free port, a certificate
// made at test time) on SQLite or on a fresh PostgreSQL database, with a small HTTPS client that
// trusts its CA. Tests of the server program itself start the binary as a child process instead.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/http/server.h"
#include "tests/support/temp_dir.h"

namespace tavix::testsupport {

using Json = nlohmann::ordered_json;

enum class Storage { Sqlite, Postgres };

class TestServer {
  public:
    // Adjust the configuration before the start (time-outs, limits).
    explicit TestServer(Storage storage, const std::function<void(server::ServerConfig&)>& adjust = {});
    ~TestServer();

    server::Server& server() { return *server_; }
    server::TestControl& test() { return server_->test(); }
    std::string url() const { return url_; }
    std::string caFile() const { return caFile_; }
    const std::filesystem::path& dataDir() const { return dir_.path(); }
    const std::string& database() const { return database_; }
    Storage storage() const { return storage_; }
    // Stops the server as its process would stop (connections closed, nothing answers on its port),
    // and starts it again on the same port and data.
    void stop();
    void start();
    bool running() const { return server_ != nullptr; }

    // Moves the server's clock forward (token and code expiry).
    void advanceClock(std::int64_t seconds) { server_->context().clockOffset += seconds; }

    // The newest message in the outbox addressed to the e-mail, or "".
    std::string lastMail(const std::string& email) const;
    // The 8-digit code of that message, or "".
    std::string lastCode(const std::string& email) const;

  private:
    Storage storage_;
    TempDir dir_{"tavix-server"};
    server::ServerConfig config_;
    std::string url_, caFile_;
    std::string database_;
    std::unique_ptr<server::Server> server_;
};

struct HttpReply {
    long status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    Json json() const { return Json::parse(body, nullptr, false); }
};

// A blocking HTTPS client (libcurl) that verifies the server against its CA and keeps its connection.
class HttpsClient {
  public:
    // sourceAddress: the loopback address the client connects from (e.g. "127.0.0.2"), so that a test
    // can be several client addresses; empty: the system's choice.
    HttpsClient(std::string baseUrl, std::string caFile, std::string sourceAddress = "");
    ~HttpsClient();
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    // An empty token sends no Authorization header. A body that is a string is sent as it is.
    HttpReply request(const std::string& method, const std::string& path,
                      const std::optional<Json>& body = std::nullopt, const std::string& token = "");
    // headers: further "Name: value" lines.
    HttpReply raw(const std::string& method, const std::string& path, const std::string& body,
                  const std::string& token = "", const std::vector<std::string>& headers = {});
    HttpReply post(const std::string& path, const Json& body, const std::string& token = "",
                   const std::vector<std::string>& headers = {}) {
        return raw("POST", path, body.dump(), token, headers);
    }
    // POST /api/v1/db/query with the document.
    HttpReply query(const Json& document, const std::string& token) {
        return post("/api/v1/db/query", document, token);
    }

  private:
    std::string base_, ca_, source_;
    void* curl_;
};

// An account made through the real endpoints: sign-up, the code from the outbox, verification (with
// the sign-up's handle), and the device proof the verification gave.
struct Account {
    std::string email, password, token, id, deviceProof;
};
Account createAccount(TestServer& server, HttpsClient& client, const std::string& email,
                      const std::string& password = "correct horse 1");

}  // namespace tavix::testsupport
