#pragma once
// A private PostgreSQL 15 cluster on a Unix socket for tests. A ctest run starts one for all tests
// (the server_pg fixture writes its folder to <test output>/pg-cluster.path); a test program run on
// its own starts one for itself and stops it at exit. Each test gets a fresh database.
#include <string>

namespace tavix::testsupport {

class PgCluster {
  public:
    // The cluster for this process (shared or private), started on first use. Throws when PostgreSQL
    // cannot be started.
    static PgCluster& instance();

    // Creates an empty database and returns its connection URL ("postgresql:///name?host=...").
    std::string createDatabase();
    void dropDatabase(const std::string& url);
    const std::string& socketDir() const { return dir_; }

    // Shell helpers used by the fixture script as well: start a cluster in dir / stop it.
    static void start(const std::string& dir);
    static void stop(const std::string& dir);
    // For a cluster of a test's own (never the shared one): a fast restart, which ends every
    // connection, a fast stop, and a start again after the stop.
    static void restart(const std::string& dir);
    static void stopFast(const std::string& dir);
    static void startAgain(const std::string& dir);

    ~PgCluster();

  private:
    PgCluster() = default;
    std::string dir_;
    bool owned_ = false;
};

}  // namespace tavix::testsupport
