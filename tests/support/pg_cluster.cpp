/*
 * Gives tests fresh databases on a PostgreSQL server that is reached through a Unix socket in its
 * own directory. The shared instance joins a running cluster named by a file in the test output
 * directory, or else starts one in a temporary directory and removes it at the end. Server
 * commands go through the shell, and SQL goes through a short-lived libpq connection. The
 * functions that take a directory work on that cluster alone, and start() must have prepared it
 * before the others can restart it.
 */
#include "tests/support/pg_cluster.h"

#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace tavix::testsupport {
namespace {

const char* kBin = "/usr/lib/postgresql/15/bin";

// initdb refuses root: as root the commands run as the postgres account.
int runAsOwner(const std::string& cmd) {
    // As root the command is wrapped in single quotes, so cmd must contain none; the server
    // options use double quotes for this reason.
    std::string full = ::geteuid() == 0 ? "runuser -u postgres -- sh -c '" + cmd + "'" : cmd;
    return std::system(full.c_str());
}

// A socket file can outlive a killed server, so pg_ctl has to confirm that one runs.
bool running(const std::string& dir) {
    return std::filesystem::exists(dir + "/.s.PGSQL.5432") &&
           runAsOwner(std::string(kBin) + "/pg_ctl -D " + dir + "/data status >/dev/null 2>&1") == 0;
}

// Throws when it cannot connect, but returns the message when the SQL fails; empty means success.
// Messages are copied before PQclear and PQfinish free them. It connects to the postgres database
// because a session cannot drop the database it is in.
std::string exec(const std::string& dir, const std::string& sql) {
    std::string conninfo = "host=" + dir + " user=tavix dbname=postgres";
    PGconn* c = PQconnectdb(conninfo.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
        std::string e = PQerrorMessage(c);
        PQfinish(c);
        throw std::runtime_error("PostgreSQL: " + e);
    }
    PGresult* r = PQexec(c, sql.c_str());
    std::string err = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK
                          ? ""
                          : std::string(PQresultErrorMessage(r));
    PQclear(r);
    PQfinish(c);
    return err;
}

}  // namespace

// As root the directory must belong to postgres before initdb creates data in it. With -w pg_ctl
// returns once the server is ready, and -k puts the socket where running() and exec() look for it.
void PgCluster::start(const std::string& dir) {
    ::chmod(dir.c_str(), 0755);
    if (::geteuid() == 0 && std::system(("chown postgres " + dir).c_str()) != 0)
        throw std::runtime_error("cannot hand " + dir + " to postgres");
    std::string cmd = std::string(kBin) + "/initdb -D " + dir +
                      "/data -A trust -U tavix -E UTF8 --no-sync >" + dir + "/initdb.log 2>&1 && " + kBin +
                      "/pg_ctl -D " + dir + "/data -l " + dir + "/server.log -w -o \"-k " + dir +
                      " -c listen_addresses= -c fsync=off -c max_connections=300\" start >/dev/null";
    if (runAsOwner(cmd) != 0) throw std::runtime_error("cannot start PostgreSQL in " + dir);
}

namespace {
// Must match the options in start(), or a restarted server would not be found at the same socket.
std::string serverOptions(const std::string& dir) {
    return "-o \"-k " + dir + " -c listen_addresses= -c fsync=off -c max_connections=300\"";
}
}  // namespace

// A fast shutdown rolls back open transactions and cuts the sessions, so clients must connect
// again; committed data stays.
void PgCluster::restart(const std::string& dir) {
    if (runAsOwner(std::string(kBin) + "/pg_ctl -D " + dir + "/data -l " + dir + "/server.log -m fast -w " +
                   serverOptions(dir) + " restart >/dev/null") != 0)
        throw std::runtime_error("cannot restart PostgreSQL in " + dir);
}

// The result is ignored, so stopping a cluster that is already down does not throw. The data stays
// for startAgain().
void PgCluster::stopFast(const std::string& dir) {
    runAsOwner(std::string(kBin) + "/pg_ctl -D " + dir + "/data -m fast -w stop >/dev/null 2>&1");
}

void PgCluster::startAgain(const std::string& dir) {
    if (runAsOwner(std::string(kBin) + "/pg_ctl -D " + dir + "/data -l " + dir + "/server.log -w " + serverOptions(dir) +
                   " start >/dev/null") != 0)
        throw std::runtime_error("cannot start PostgreSQL in " + dir);
}

// Immediate mode skips the shutdown checkpoint, which is fine before the data is deleted.
void PgCluster::stop(const std::string& dir) {
    runAsOwner(std::string(kBin) + "/pg_ctl -D " + dir + "/data -m immediate -w stop >/dev/null 2>&1");
}

// The lock holds other threads back until the server runs, since c exists before that.
PgCluster& PgCluster::instance() {
    static std::mutex m;
    static PgCluster* cluster = nullptr;
    std::lock_guard lock(m);
    if (cluster) return *cluster;
    static PgCluster c;
    if (const char* out = std::getenv("TAVIX_TEST_OUT")) {
        std::ifstream in(std::string(out) + "/pg-cluster.path");
        std::string dir;
        // A path whose server no longer runs is ignored, and a cluster of our own is started
        // below.
        if (std::getline(in, dir) && !dir.empty() && running(dir)) c.dir_ = dir;
    }
    if (c.dir_.empty()) {
        // mkdtemp replaces the X characters in place, so tmpl then holds the real path.
        std::string tmpl = (std::filesystem::temp_directory_path() / "tavix-pg-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        c.dir_ = tmpl;
        // Set before start(), so the directory is removed at exit even if starting fails.
        c.owned_ = true;
        start(c.dir_);
    }
    cluster = &c;
    return c;
}

// A joined cluster is left running, as other processes may use it. The error_code overload keeps a
// failed removal from throwing in a destructor.
PgCluster::~PgCluster() {
    if (!owned_) return;
    stop(dir_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string PgCluster::createDatabase() {
    static std::atomic<int> counter{0};
    // The process id keeps apart the test processes that share a cluster: process 4711 makes
    // t4711_0, then t4711_1.
    std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    std::string err = exec(dir_, "CREATE DATABASE " + name);
    if (!err.empty()) throw std::runtime_error("CREATE DATABASE: " + err);
    return "postgresql:///" + name + "?host=" + dir_ + "&user=tavix";
}

void PgCluster::dropDatabase(const std::string& url) {
    auto slash = url.find(":///");
    auto q = url.find('?');
    if (slash == std::string::npos || q == std::string::npos) return;
    std::string name = url.substr(slash + 4, q - slash - 4);
    // FORCE ends sessions still connected, which would otherwise make the drop fail.
    exec(dir_, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
}

}  // namespace tavix::testsupport
