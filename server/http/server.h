#pragma once
// tavix_server as a library: HTTPS on a pool of threads, the storage, the modules. The program's
// main() and the tests both start it through this class.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/auth/mail.h"
#include "server/core/client_address.h"
#include "server/core/context.h"
#include "server/http/test_control.h"

namespace tavix::server {

struct ServerConfig {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8443;  // 0: any free port (see Server::port)
    std::filesystem::path dataDir;
    std::string database;  // empty: SQLite in <data>/tavix.db; else "postgresql://..." or "sqlite:<file>"
    std::string certFile, keyFile;       // empty: a local CA and certificate made in <data>/tls/
    std::vector<std::string> certNames;  // extra host names for the local certificate
    int threads = 0;                     // I/O threads; 0: one per processor, at least 4
    int dbConnections = 0;  // per set (reads, writes), each with a lane thread; 0: defaultDbConnections.
                            // Reads have one more per I/O thread, for its point reads.
    int outboundThreads = 64;            // the lane of calls to outside services (mail, "ai", push, sign-in provider)
    int laneQueueLimit = 1024;           // requests waiting for a lane's thread before it answers 503
    std::size_t bodyLimit = 1024 * 1024;
    int requestTimeoutSeconds = 30;  // the whole request, head and body, must arrive within this
    // The TLS handshake must end within this from the accept, and then the first request's head
    // within this again; a connection that sends nothing is closed after it.
    int handshakeTimeoutSeconds = 10;
    int idleTimeoutSeconds = 75;     // a kept-alive connection with no request is closed after this
    int maxConnectionsPerAddress = 512;  // open connections of one client address; 0: no limit
    // Proxies whose forwarding header names the client (see clientAddress); none by default.
    ProxySettings proxies;
    std::optional<SmtpSettings> smtp;
    Settings settings;
    bool logRequests = false;  // one log line per request (method, path, status, time); else only failures
};

class Server {
  public:
    explicit Server(ServerConfig config);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the store, runs the migrations and starts listening; throws on failure.
    void start();
    // Stops accepting, lets requests in progress finish, closes idle connections.
    void stop();
    // Blocks until the server has stopped.
    void wait();

    std::uint16_t port() const;
    std::string url() const;  // https://<host>:<port>
    // The CA that signed the local certificate (empty when a certificate was given).
    std::filesystem::path caFile() const;
    Context& context();
    TestControl& test();
    // Deletes what has expired now (the server also does it every minute).
    void runHousekeeping();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The database connections per set when none are given: on PostgreSQL twice the processors, from 8
// to 32; on SQLite, which writes one at a time, as many as threads.
int defaultDbConnections(const std::string& database, int threads);

// The local CA and a certificate for localhost, 127.0.0.1, ::1 and the given names, made once in
// the folder (ca.pem, server.pem, server.key; keys 0600). Returns {certificate, key, ca}.
struct LocalCertificates {
    std::filesystem::path cert, key, ca;
};
LocalCertificates ensureLocalCertificates(const std::filesystem::path& folder,
                                          const std::vector<std::string>& names);

}  // namespace tavix::server
