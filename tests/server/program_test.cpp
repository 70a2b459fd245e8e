// The tavix_server program: options, a graceful stop, and no acknowledged write lost to SIGKILL.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "server/auth/crypto.h"
#include "tests/server/raw_tls.h"
#include "tests/server/server_fixture.h"
#include "tests/support/idle_flood.h"
#include "tests/support/loopback_http.h"
#include "tests/support/pg_cluster.h"

namespace tavix::testsupport {
namespace {

std::string binary() {
    const char* dir = std::getenv("TAVIX_BIN_DIR");
    return std::string(dir ? dir : "bin") + "/tavix_server";
}

// A flood and its server take about 1.1 GB with the sanitizers and keep a processor busy: at most
// kAtOnce floods of this account run at once on the machine, whatever else runs beside them (other
// test runs too); the others wait here for a turn. The turns are locks on files in a folder of the
// account's own, so another account can neither take them nor keep a test waiting; when that folder
// cannot be had, the flood runs without waiting.
class FloodTurn {
  public:
    static constexpr int kAtOnce = 3;
    FloodTurn() {
        const std::filesystem::path dir =
            std::filesystem::temp_directory_path() / ("tavix-test-floods-" + std::to_string(::getuid()));
        ::mkdir(dir.c_str(), 0700);
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
            (st.st_mode & 077) != 0)
            return;
        for (int k = 0; fd_ < 0; k = (k + 1) % kAtOnce) {
            const auto file = dir / ("turn-" + std::to_string(k));
            const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) return;
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
                fd_ = fd;
            else
                ::close(fd);
            if (fd_ < 0 && k == kAtOnce - 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~FloodTurn() {
        if (fd_ >= 0) ::close(fd_);  // its lock with it
    }
    FloodTurn(const FloodTurn&) = delete;
    FloodTurn& operator=(const FloodTurn&) = delete;

  private:
    int fd_ = -1;
};

// This process's limit of open files raised to its hard limit while it lives, for a flood's
// connections, once the flood's turn has come (see FloodTurn); enough() says whether that gives the
// 4,096 a flood of 1,200 needs beside a server.
class FloodDescriptors {
  public:
    FloodDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &own_);
        rlimit raised{own_.rlim_max, own_.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &raised);
    }
    ~FloodDescriptors() { ::setrlimit(RLIMIT_NOFILE, &own_); }
    bool enough() const { return own_.rlim_max == RLIM_INFINITY || own_.rlim_max >= 4096; }

  private:
    FloodTurn turn_;
    rlimit own_{};
};

// The server program as a child process.
class ServerProcess {
  public:
    // Extra options and environment entries go to the program; its standard error goes to
    // stderrFile when one is given; fileLimit, when given, is its limit of open files (soft and hard).
    ServerProcess(const std::filesystem::path& data, const std::string& database,
                  const std::vector<std::string>& extraArgs = {},
                  const std::vector<std::pair<std::string, std::string>>& env = {},
                  const std::filesystem::path& stderrFile = {}, rlim_t fileLimit = 0) {
        ready_ = data / "ready";
        std::filesystem::remove(ready_);
        std::vector<std::string> args{binary(),    "--data", data.string(),  "--port",       "0",
                                      "--threads", "4",      "--ready-file", ready_.string()};
        if (!database.empty()) {
            args.push_back("--database");
            args.push_back(database);
        }
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            if (fileLimit > 0) {
                rlimit files{fileLimit, fileLimit};
                ::setrlimit(RLIMIT_NOFILE, &files);
            }
            std::freopen(stderrFile.empty() ? "/dev/null" : stderrFile.c_str(), "w", stderr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        for (int k = 0; k < 600 && !std::filesystem::exists(ready_); ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string text = ReadFile(ready_);
        url_ = text.substr(0, text.find('\n'));
    }
    ~ServerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& url() const { return url_; }
    pid_t pid() const { return pid_; }
    void kill(int sig) { ::kill(pid_, sig); }
    // The exit status, waiting up to a minute; -1 when it did not end.
    int waitExit() {
        for (int k = 0; k < 1200; ++k) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
    std::filesystem::path ready_;
    std::string url_;
};

std::string run(const std::string& cmd, int* code) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = ::pclose(p);
    *code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

TEST(ServerProgram, HelpListsEveryOptionAndUnknownOptionsAreRefused) {
    int code = 0;
    std::string help = run(binary() + " --help", &code);
    EXPECT_EQ(code, 0);
    for (const char* opt : {"--data",
                            "--host",
                            "--port",
                            "--database",
                            "--cert",
                            "--key",
                            "--cert-name",
                            "--threads",
                            "--db-connections",
                            "--body-limit",
                            "--request-timeout",
                            "--handshake-timeout",
                            "max_connections",
                            "--session-days",
                            "--smtp-url",
                            "--smtp-from",
                            "--ready-file",
                            "TAVIX_SMTP_PASSWORD",
                            "outbox",
                            "--ai-url",
                            "--ai-model",
                            "TAVIX_AI_API_KEY",
                            "--push-url",
                            "TAVIX_PUSH_API_KEY",
                            "--limit",
                            "--trusted-proxy",
                            "--forwarded-header",
                            "X-Forwarded-For",
                            "429",
                            "Retry-After"})
        EXPECT_NE(help.find(opt), std::string::npos) << opt;
    // Every budget with its default.
    for (const char* budget :
         {"sign-in-account     5/900", "sign-in-account-address 10/900", "sign-in-address     20/900",
          "sign-in-proof       10/900", "mail-account        5/3600", "mail-address        20/3600",
          "code-guesses        5/3600", "code-address        60/3600", "ai                  60/3600",
          "push                120/3600"})
        EXPECT_NE(help.find(budget), std::string::npos) << budget;
    run(binary() + " --limit ai=10 2>/dev/null", &code);
    EXPECT_EQ(code, 2);
    run(binary() + " --limit nothing=1/60 2>/dev/null", &code);
    EXPECT_EQ(code, 2);
    run(binary() + " --delay-head 5 2>/dev/null", &code);
    EXPECT_EQ(code, 2);
    run(binary() + " --port nope 2>/dev/null", &code);
    EXPECT_EQ(code, 2);
    for (const char* bad :
         {"--trusted-proxy 10.0.0.0/33", "--trusted-proxy proxy.example.org", "--forwarded-header via"}) {
        run(binary() + " " + bad + " 2>/dev/null", &code);
        EXPECT_EQ(code, 2) << bad;
    }
    // Outside services: the model needs its name, and only verified or loopback addresses are taken.
    for (const char* bad :
         {" --ai-url https://llm.example/v1/chat/completions", " --ai-model tiny",
          " --ai-url http://llm.example/v1 --ai-model tiny", " --push-url http://push.example/send"}) {
        run(binary() + bad + " 2>/dev/null", &code);
        EXPECT_EQ(code, 2) << bad;
    }
}

class ServerProgramTest : public ::testing::TestWithParam<Storage> {
  protected:
    void SetUp() override {
        if (GetParam() == Storage::Postgres) database = PgCluster::instance().createDatabase();
    }
    void TearDown() override {
        if (!database.empty()) PgCluster::instance().dropDatabase(database);
    }
    TempDir dir{"tavix-server-program"};
    std::string database;
};

// Sign-up and verification against a server that is not in this process.
Account accountOn(const std::string& url, const std::filesystem::path& data, const std::string& email) {
    HttpsClient c(url, (data / "tls" / "ca.pem").string());
    Account a{email, "long enough 1", "", "", ""};
    EXPECT_EQ(c.post("/api/auth/sign-up/email", Json{{"email", email}, {"password", a.password}}).status,
              200);
    std::string code;
    for (const auto& e : std::filesystem::directory_iterator(data / "outbox")) {
        std::string text = ReadFile(e.path());
        if (text.find(email) != std::string::npos) code = text.substr(text.find("code is ") + 8, 8);
    }
    auto v = c.post("/api/auth/email-otp/verify-email", Json{{"email", email}, {"otp", code}});
    EXPECT_EQ(v.status, 200) << v.body;
    a.token = v.headers["set-auth-token"];
    a.id = v.json()["user"]["id"].get<std::string>();
    return a;
}

TEST_P(ServerProgramTest, SigtermStopsGracefully) {
    ServerProcess p(dir.path(), database);
    ASSERT_FALSE(p.url().empty());
    HttpsClient c(p.url(), (dir.path() / "tls" / "ca.pem").string());
    EXPECT_EQ(c.request("GET", "/api/auth/get-session").status, 401);
    p.kill(SIGTERM);
    EXPECT_EQ(p.waitExit(), 0);
}

TEST_P(ServerProgramTest, NoAcknowledgedWriteIsLostWhenTheServerIsKilled) {
    Account a;
    std::vector<std::vector<std::string>> acked(4);
    {
        ServerProcess p(dir.path(), database);
        ASSERT_FALSE(p.url().empty());
        a = accountOn(p.url(), dir.path(), "burst@example.org");
        std::atomic<int> total{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([&, t] {
                HttpsClient c(p.url(), (dir.path() / "tls" / "ca.pem").string());
                for (int n = 0; !stop; ++n) {
                    std::string id = "w" + std::to_string(t) + "-" + std::to_string(n);
                    auto r = c.query(
                        Json{{"table", "focus_sessions"},
                             {"action", "upsert"},
                             {"values", Json{{"id", id}, {"user_id", a.id}, {"duration_minutes", n}}}},
                        a.token);
                    if (r.status == 200) {
                        acked[t].push_back(id);
                        ++total;
                    } else if (r.status == 0) {
                        break;  // the server is gone
                    }
                }
            });
        }
        for (int k = 0; k < 1200 && total < 120; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        p.kill(SIGKILL);
        EXPECT_EQ(p.waitExit(), 128 + SIGKILL);
        stop = true;
        for (auto& w : writers) w.join();
        ASSERT_GE(total.load(), 120);
    }
    ServerProcess again(dir.path(), database);
    ASSERT_FALSE(again.url().empty());
    HttpsClient c(again.url(), (dir.path() / "tls" / "ca.pem").string());
    auto r = c.query(Json{{"table", "focus_sessions"}, {"action", "select"}, {"columns", "id"}}, a.token);
    ASSERT_EQ(r.status, 200);
    std::set<std::string> stored;
    Json data = r.json()["data"];
    for (const auto& row : data) stored.insert(row["id"].get<std::string>());
    for (const auto& list : acked)
        for (const auto& id : list) EXPECT_TRUE(stored.count(id)) << id << " was acknowledged but is gone";
}

// A file system of a given size of its own (tmpfs, mounted as root), for a test that fills it.
class SmallFilesystem {
  public:
    explicit SmallFilesystem(std::size_t bytes) {
        if (::geteuid() != 0) return;
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~SmallFilesystem() {
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return dir_.path(); }
    // Takes all the room left with a file of its own.
    void fill() {
        const int fd = ::open((path() / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const std::string chunk(4096, 'x');
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        ::close(fd);
    }
    void free() { std::filesystem::remove(path() / "filler"); }

  private:
    TempDir dir_{"tavix-small-fs"};
    bool mounted_ = false;
};

// An SQL statement on a database of the test cluster (as its superuser); the error text or "".
std::string pgExec(const std::string& dbname, const std::string& sql) {
    const std::string conninfo = "host=" + PgCluster::instance().socketDir() + " user=tavix dbname=" + dbname;
    PGconn* c = PQconnectdb(conninfo.c_str());
    std::string err;
    if (PQstatus(c) != CONNECTION_OK) {
        err = PQerrorMessage(c);
    } else {
        PGresult* r = PQexec(c, sql.c_str());
        if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK)
            err = PQresultErrorMessage(r);
        PQclear(r);
    }
    PQfinish(c);
    return err;
}
std::string databaseName(const std::string& url) {
    const auto slash = url.find(":///");
    return url.substr(slash + 4, url.find('?') - slash - 4);
}

// The sessions left of a token in the database at url.
std::int64_t sessionsOf(const std::string& url, const std::string& token) {
    auto store = server::openStore(url, 1);
    return store->acquire()
        ->exec("SELECT COUNT(*) FROM sessions WHERE token_hash = ?",
               {server::Cell::of(server::crypto::sha256Hex(token))})
        .rows[0][0]
        .asInt();
}

// A full disk: every write answers 503 with Retry-After and says that the server cannot store data
// now, logged once for many; a sign-out still ends its session at once (held in memory until it can
// be stored); reads go on; once there is room again, writes work without a restart, the held
// sign-out is stored, and no acknowledged row is lost. SQLite's file and PostgreSQL's tablespace are
// on a small file system of their own that the test fills.
TEST_P(ServerProgramTest, AFullDiskRefusesWritesWith503AndLosesNothing) {
    SmallFilesystem fs(24 << 20);
    if (!fs.mounted()) GTEST_SKIP() << "a small file system of the test's own needs root (mount)";
    std::string db = "sqlite:" + (fs.path() / "tavix.db").string();
    std::string tablespace;
    if (!database.empty()) {
        // The test database moves to a tablespace on the small file system.
        const passwd* pg = ::getpwnam("postgres");
        ASSERT_NE(pg, nullptr);
        ASSERT_EQ(::chown(fs.path().c_str(), pg->pw_uid, pg->pw_gid), 0);
        tablespace = databaseName(database) + "_space";
        ASSERT_EQ(
            pgExec("postgres", "CREATE TABLESPACE " + tablespace + " LOCATION '" + fs.path().string() + "'"),
            "");
        ASSERT_EQ(
            pgExec("postgres", "ALTER DATABASE " + databaseName(database) + " SET TABLESPACE " + tablespace),
            "");
        db = database;
    }
    const auto log = dir.path() / "stderr.log";
    std::set<std::string> acked;
    {
        ServerProcess p(dir.path(), db, {}, {}, log);
        ASSERT_FALSE(p.url().empty()) << ReadFile(log);
        const std::string ca = (dir.path() / "tls" / "ca.pem").string();
        const Account a = accountOn(p.url(), dir.path(), "full@example.org");
        HttpsClient c(p.url(), ca);
        // A second session of the account, to sign out while the disk is full.
        auto second = c.post("/api/auth/sign-in/email", Json{{"email", a.email}, {"password", a.password}});
        ASSERT_EQ(second.status, 200) << second.body;
        const std::string other = second.headers["set-auth-token"];
        auto insert = [&](const std::string& id) {
            return c.query(Json{{"table", "focus_sessions"},
                                {"action", "insert"},
                                {"values", Json{{"id", id},
                                                {"user_id", a.id},
                                                {"duration_minutes", 25},
                                                {"reflection", std::string(2000, 'n')}}}},
                           a.token);
        };
        for (int k = 0; k < 20; ++k) {
            ASSERT_EQ(insert("before-" + std::to_string(k)).status, 200);
            acked.insert("before-" + std::to_string(k));
        }
        fs.fill();
        // Room already taken (pages with space left, a write-ahead log kept at its size) lasts a while.
        HttpReply refused;
        for (int k = 0; k < 5000 && refused.status == 0; ++k) {
            const std::string id = "filling-" + std::to_string(k);
            auto r = insert(id);
            if (r.status == 200)
                acked.insert(id);
            else
                refused = r;
        }
        ASSERT_EQ(refused.status, 503) << refused.body;
        EXPECT_EQ(refused.json()["code"], "53100") << refused.body;
        EXPECT_NE(refused.body.find("cannot store data now"), std::string::npos) << refused.body;
        EXPECT_FALSE(refused.headers["retry-after"].empty());
        for (int k = 0; k < 20; ++k) {
            const std::string id = "refused-" + std::to_string(k);
            auto r = insert(id);
            EXPECT_EQ(r.status, 503) << r.body;
            if (r.status == 200) acked.insert(id);
        }
        // Signed out at once, whether or not the store could take it.
        EXPECT_EQ(c.post("/api/auth/sign-out", Json::object(), other).status, 200);
        EXPECT_EQ(c.request("GET", "/api/auth/get-session", std::nullopt, other).status, 401);
        EXPECT_EQ(
            c.query(Json{{"table", "focus_sessions"}, {"action", "select"}, {"columns", "id"}}, other).status,
            401);
        // Reads go on.
        EXPECT_EQ(c.request("GET", "/api/auth/get-session", std::nullopt, a.token).status, 200);
        auto lines = [&](const std::string& event) {
            std::size_t n = 0;
            std::string text = ReadFile(log);
            for (auto pos = text.find(event); pos != std::string::npos; pos = text.find(event, pos + 1)) ++n;
            return n;
        };
        EXPECT_GE(lines("\"storage_full\""), 1u) << ReadFile(log);
        EXPECT_LE(lines("\"storage_full\""), 3u) << "a line per refused write: " << ReadFile(log);
        // Room again: writes work without a restart, and the held sign-out is stored.
        fs.free();
        auto again = insert("after");
        EXPECT_EQ(again.status, 200) << again.body;
        if (again.status == 200) acked.insert("after");
        std::int64_t left = 1;
        for (int k = 0; k < 300 && left > 0; ++k) {
            left = sessionsOf(db, other);
            if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(left, 0) << "the sign-out held in memory was not stored";
        EXPECT_EQ(c.request("GET", "/api/auth/get-session", std::nullopt, other).status, 401);
    }
    // Nothing acknowledged is lost, also across a restart.
    {
        ServerProcess p(dir.path(), db, {}, {}, log);
        ASSERT_FALSE(p.url().empty());
        HttpsClient c(p.url(), (dir.path() / "tls" / "ca.pem").string());
        auto a = c.post("/api/auth/sign-in/email",
                        Json{{"email", "full@example.org"}, {"password", "long enough 1"}});
        ASSERT_EQ(a.status, 200) << a.body;
        auto r = c.query(Json{{"table", "focus_sessions"}, {"action", "select"}, {"columns", "id"}},
                         a.headers["set-auth-token"]);
        ASSERT_EQ(r.status, 200);
        std::set<std::string> stored;
        const Json data = r.json()["data"];
        for (const auto& row : data) stored.insert(row["id"].get<std::string>());
        for (const auto& id : acked) EXPECT_TRUE(stored.count(id)) << id << " was acknowledged but is gone";
        EXPECT_EQ(stored.size(), acked.size());
    }
    if (!tablespace.empty()) {
        PgCluster::instance().dropDatabase(database);
        database.clear();
        EXPECT_EQ(pgExec("postgres", "DROP TABLESPACE " + tablespace), "");
    }
}

TAVIX_ON_BOTH_STORAGES(ServerProgramTest);

// More idle connections than the descriptors allow, from 12 addresses of 100 each, opened again as
// soon as the server closes them: plain TCP that sends nothing, and TLS whose handshake is done and
// that sends nothing. Idle ones are shed from the addresses holding the most, so a signed-in user's
// fresh connection (from an address holding only it) is never shed and each of its requests is
// answered; the server never runs out of descriptors, logs the shedding now and then, not per
// connection, and closes connections that send nothing once the handshake time-out ends.
TEST_P(ServerProgramTest, IdleConnectionsAreShedForSignedInUsers) {
    FloodDescriptors descriptors;
    if (!descriptors.enough()) GTEST_SKIP() << "needs 4096 descriptors";
    struct Case {
        const char* what;
        bool tls;
    } cases[] = {{"idle TCP", false}, {"TLS, handshake done", true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto data = dir.path() / std::to_string(++n);
        const auto log = data / "stderr.log";
        std::filesystem::create_directories(data);
        ServerProcess p(data, database, {"--handshake-timeout", "20"}, {}, log, 1100);
        ASSERT_FALSE(p.url().empty());
        const int port = std::stoi(p.url().substr(p.url().rfind(':') + 1));
        const Account a = accountOn(p.url(), data, "idle" + std::to_string(n) + "@example.org");
        const auto started = std::chrono::steady_clock::now();
        IdleFlood flood({port, 1200, 12, c.tls ? IdleFlood::Mode::Tls : IdleFlood::Mode::Tcp});
        // The flood holds what the server lets it before the signed-in user comes.
        for (int k = 0; k < 600 && flood.reopened() == 0; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A user slow to begin its handshake (a slow network) while the flood's connections are shed
        // and opened again around it, until the server has taken its connection from the listen queue
        // (the ~400 the server has no room for come first): it is shed only when fresh connections go
        // first, whoever holds them.
        const long before = flood.reopened();
        RawTls slow(port, (data / "tls" / "ca.pem").string(), nullptr, [&] {
            for (int k = 0; k < 300 && flood.reopened() < before + 600; ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        });
        slow.send("GET /api/auth/get-session HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                  a.token + "\r\nConnection: close\r\n\r\n");
        const std::string answer = slow.readAll();
        std::vector<long> statuses{answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stol(answer.substr(9, 3)) : 0};
        for (int k = 0; k < 10; ++k) {
            HttpsClient user(p.url(), (data / "tls" / "ca.pem").string());
            statuses.push_back(user.request("GET", "/api/auth/get-session", std::nullopt, a.token).status);
        }
        const long reopened = flood.reopened();
        flood.stopReopening();
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
                .count();
        EXPECT_EQ(statuses, std::vector<long>(11, 200)) << "reopened meanwhile: " << reopened;
        EXPECT_GT(reopened, 0) << "the server closed none of the idle connections";
        auto lines = [&](const std::string& event) {
            std::size_t count = 0;
            std::string text = ReadFile(log);
            for (auto pos = text.find(event); pos != std::string::npos; pos = text.find(event, pos + 1))
                ++count;
            return count;
        };
        // A line at most every 10 s, whatever the number of connections shed meanwhile.
        EXPECT_GE(lines("\"connection_shed\""), 1u) << ReadFile(log);
        EXPECT_LE(lines("\"connection_shed\""), static_cast<std::size_t>(seconds / 10 + 2)) << ReadFile(log);
        EXPECT_EQ(lines("\"accept_error\""), 0u) << ReadFile(log);
        // Connections that send nothing end with the handshake time-out, shed or not.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (flood.open() != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(flood.open(), 0) << "idle connections the server kept";
        EXPECT_EQ(::kill(p.pid(), 0), 0);
    }
}

// A server program short of descriptors: 1,100 of them and 16 I/O threads leave it room for 796
// connections. No connection ends by a time-out during a test (300 s for the handshake and the first
// request, 120 s between requests), so what is answered was answered because a slot was freed for it.
std::unique_ptr<ServerProcess> shortOfDescriptors(const std::filesystem::path& data,
                                                  const std::string& database,
                                                  std::vector<std::string> args = {}) {
    std::filesystem::create_directories(data);
    for (const char* a : {"--threads", "16", "--handshake-timeout", "300", "--request-timeout", "120"})
        args.emplace_back(a);
    return std::make_unique<ServerProcess>(
        data, database, args, std::vector<std::pair<std::string, std::string>>{}, data / "stderr.log", 1100);
}

// A flood of idle connections: how many, from how many loopback addresses, what they send, and
// whether each address is in a /24 of its own (else all are in 127.0.1.0/24).
struct FloodRow {
    const char* what;
    int connections, addresses;
    IdleFlood::Mode mode;
    bool ownNetworks;
    std::vector<std::string> serverArgs;
};

std::string getSession(const std::string& token, bool keepAlive) {
    return "GET /api/auth/get-session HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
           (keepAlive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
}

// Waits until the flood has opened `more` connections again since it had opened `from`, for 25 s at
// most.
void waitForShedding(const IdleFlood& flood, long from, long more) {
    for (int k = 0; k < 500 && flood.reopened() < from + more; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// A user beside a flood (see userBesideFlood): one connection kept alive between two requests, one
// slow to begin its handshake, or 16 connections in use, each sending its next request as soon as
// its reply came; from a network sorting before the flood's or after them.
struct FloodUser {
    enum Kind { KeptAlive, SlowHandshake, Busy } kind;
    const char* address;
    const char* what;
};
const FloodUser kFloodUsers[] = {
    {FloodUser::KeptAlive, "127.0.0.2", "kept alive between two requests, its network before the flood's"},
    {FloodUser::KeptAlive, "127.200.0.1", "kept alive between two requests, its network after the flood's"},
    {FloodUser::SlowHandshake, "127.0.0.2", "slow to begin its handshake, its network before the flood's"},
    {FloodUser::SlowHandshake, "127.200.0.1", "slow to begin its handshake, its network after the flood's"},
    {FloodUser::Busy, "127.0.0.2", "16 connections in use, its network before the flood's"},
    {FloodUser::Busy, "127.200.0.1", "16 connections in use, its network after the flood's"},
};

// Whether the flood has lost more than `from` connections (see IdleFlood::lost), waiting up to 10 s
// for its thread, which drives a thousand handshakes, to notice.
bool losesConnections(const IdleFlood& flood, long from) {
    for (int k = 0; k < 200 && flood.lost() <= from; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return flood.lost() > from;
}

// Short of descriptors, each new connection takes the place of the oldest idle one (that sent no
// request yet, or kept alive and waiting for over a second) of the address holding the most, in the
// network (/24) holding the most; connections kept alive that are in use are shed only when no
// connection is idle. Whatever the flood, while new clients keep coming (one connection each from
// 40 networks, each closed after 50 ms and opened again) no connection of a user is shed, not one
// kept alive between two requests, nor one slow to begin its handshake, nor one of 16 in use,
// whether the user's network sorts before the flood's or after them: the flood loses connections
// to each newcomer, twice as many newcomers as the flood's connections (or 25 s).
void userBesideFlood(const std::filesystem::path& data, const std::string& database, const FloodRow& row) {
    FloodDescriptors descriptors;
    if (!descriptors.enough()) GTEST_SKIP() << "needs 4096 descriptors";
    auto p = shortOfDescriptors(data, database, row.serverArgs);
    ASSERT_FALSE(p->url().empty());
    const std::string ca = (data / "tls" / "ca.pem").string();
    const int port = std::stoi(p->url().substr(p->url().rfind(':') + 1));
    const Account a = accountOn(p->url(), data, "user@example.org");
    IdleFlood flood({port, row.connections, row.addresses, row.mode, row.ownNetworks});
    waitForShedding(flood, 0, 1);
    ASSERT_GT(flood.reopened(), 0) << "the server is not short of descriptors";
    IdleFlood newcomers({port, 40, 40, IdleFlood::Mode::Tcp, true, 150, 50});
    const long shedding = 2L * row.connections;
    for (const auto& user : kFloodUsers) {
        SCOPED_TRACE(user.what);
        const long from = newcomers.reopened(), lost = flood.lost();
        std::vector<long> statuses;
        if (user.kind == FloodUser::KeptAlive) {
            RawTls u(port, ca, user.address);
            u.send(getSession(a.token, true));
            statuses.push_back(RawTls::status(u.readReply()));
            waitForShedding(newcomers, newcomers.reopened(), shedding);
            u.send(getSession(a.token, false));
            statuses.push_back(RawTls::status(u.readAll()));
        } else if (user.kind == FloodUser::SlowHandshake) {
            RawTls u(port, ca, user.address, [&] { waitForShedding(newcomers, from, shedding); });
            u.send(getSession(a.token, false));
            statuses.push_back(RawTls::status(u.readAll()));
        } else {
            // Each sends its first request as soon as it is open, as a client does.
            std::vector<std::unique_ptr<RawTls>> conns;
            for (int k = 0; k < 16; ++k) {
                conns.push_back(std::make_unique<RawTls>(port, ca, user.address));
                conns.back()->send(getSession(a.token, true));
                statuses.push_back(RawTls::status(conns.back()->readReply()));
            }
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(25);
            while (newcomers.reopened() < from + shedding && std::chrono::steady_clock::now() < until &&
                   (statuses.empty() || statuses.back() == 200)) {
                for (auto& c : conns) c->send(getSession(a.token, true));
                for (auto& c : conns) statuses.push_back(RawTls::status(c->readReply()));
            }
        }
        EXPECT_EQ(statuses, std::vector<long>(statuses.size(), 200)) << "a connection of the user was shed";
        EXPECT_TRUE(losesConnections(flood, lost)) << "the flood lost no connection";
    }
}

// One address may hold that many only when its limit is lifted (or it is a trusted proxy).
TEST_P(ServerProgramTest, ShortOfDescriptorsNoUserLosesAConnectionToOneAddressOf1000IdleTcp) {
    userBesideFlood(dir.path(), database,
                    {"1 address x 1,000 idle TCP",
                     1000,
                     1,
                     IdleFlood::Mode::Tcp,
                     false,
                     {"--max-connections-per-address", "0"}});
}
TEST_P(ServerProgramTest, ShortOfDescriptorsNoUserLosesAConnectionTo150NetworksOf6Handshaken) {
    userBesideFlood(dir.path(), database,
                    {"150 networks x 6 TLS, handshake done", 900, 150, IdleFlood::Mode::Tls, true, {}});
}
TEST_P(ServerProgramTest, ShortOfDescriptorsNoUserLosesAConnectionTo100NetworksOf8HalfHandshakes) {
    userBesideFlood(dir.path(), database,
                    {"100 networks x 8 half handshakes", 800, 100, IdleFlood::Mode::HalfTls, true, {}});
}
TEST_P(ServerProgramTest, ShortOfDescriptorsNoUserLosesAConnectionTo100NetworksOf8KeptAlive) {
    userBesideFlood(
        dir.path(), database,
        {"100 networks x 8 TLS kept alive after one request", 800, 100, IdleFlood::Mode::KeptTls, true, {}});
}

// Short of descriptors under a flood that opens again each connection the server closes (100
// networks x 8 half handshakes, 100 networks x 8 idle TCP, 12 addresses x 100 TLS connections whose
// handshake is done): every fresh signed-in request is answered, from networks sorting before and
// after the flood's, though no flood connection times out meanwhile.
TEST_P(ServerProgramTest, ShortOfDescriptorsEveryFreshSignedInRequestIsAnswered) {
    FloodDescriptors descriptors;
    if (!descriptors.enough()) GTEST_SKIP() << "needs 4096 descriptors";
    const FloodRow floods[] = {
        {"100 networks x 8 half handshakes", 800, 100, IdleFlood::Mode::HalfTls, true, {}},
        {"100 networks x 8 idle TCP", 800, 100, IdleFlood::Mode::Tcp, true, {}},
        {"12 addresses x 100 TLS, handshake done", 1200, 12, IdleFlood::Mode::Tls, false, {}},
    };
    int n = 0;
    for (const auto& row : floods) {
        SCOPED_TRACE(row.what);
        const auto data = dir.path() / std::to_string(++n);
        auto p = shortOfDescriptors(data, database, row.serverArgs);
        ASSERT_FALSE(p->url().empty());
        const std::string ca = (data / "tls" / "ca.pem").string();
        const int port = std::stoi(p->url().substr(p->url().rfind(':') + 1));
        const Account a = accountOn(p->url(), data, "fresh" + std::to_string(n) + "@example.org");
        IdleFlood flood({port, row.connections, row.addresses, row.mode, row.ownNetworks});
        // The flood holds what the server lets it before the user comes, for over a second (see
        // IdleFlood::lost).
        waitForShedding(flood, 0, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        std::vector<long> statuses;
        for (int k = 0; k < 20; ++k) {
            HttpsClient user(p->url(), ca, k % 2 ? "127.200.0.1" : "127.0.0.2");
            statuses.push_back(user.request("GET", "/api/auth/get-session", std::nullopt, a.token).status);
            if (statuses.back() != 200) break;  // each would wait for the client's own time-out
        }
        EXPECT_EQ(statuses, std::vector<long>(20, 200));
        EXPECT_TRUE(losesConnections(flood, 0)) << "the server shed none of the idle connections";
    }
}

// The language model's key comes from the environment, reaches the model as a bearer token and
// never reaches the log, also when the model fails.
TEST(ServerProgramAi, TheModelsKeyIsSentButNeverLogged) {
    TempDir dir{"tavix-server-ai"};
    const std::string key = "sk-test-4f9c1e77d2a8";
    std::atomic<int> status{200};
    LoopbackHttp model([&](const LoopbackHttp::Request&) {
        Json reply{
            {"choices", Json::array({Json{{"message", Json{{"content", R"({"question": "Done?"})"}}}}})}};
        return LoopbackHttp::Reply{status.load(), reply.dump()};
    });
    const auto log = dir.path() / "server.log";
    {
        ServerProcess p(dir.path(), "", {"--ai-url", model.url("/v1/chat/completions"), "--ai-model", "tiny"},
                        {{"TAVIX_AI_API_KEY", key}}, log);
        ASSERT_FALSE(p.url().empty());
        Account a = accountOn(p.url(), dir.path(), "key@example.org");
        HttpsClient c(p.url(), (dir.path() / "tls" / "ca.pem").string());
        const Json ask{{"action", "focus_review_question"}, {"duration_minutes", 25}};
        auto r = c.post("/api/v1/functions/ai", ask, a.token);
        EXPECT_EQ(r.json()["generated_by_ai"], true) << r.body;
        ASSERT_TRUE(model.waitForRequests(1));
        EXPECT_EQ(model.requests()[0].headers["authorization"], "Bearer " + key);
        status = 401;
        r = c.post("/api/v1/functions/ai", ask, a.token);
        EXPECT_EQ(r.json()["generated_by_ai"], false) << r.body;
        p.kill(SIGTERM);
        EXPECT_EQ(p.waitExit(), 0);
    }
    const std::string text = ReadFile(log);
    EXPECT_NE(text.find("ai_fallback"), std::string::npos) << text;
    EXPECT_EQ(text.find(key), std::string::npos);
}

// Two server programs on one fresh PostgreSQL database, a client of each, and an account made on a.
struct TwoInstances {
    explicit TwoInstances(const std::string& email) : acc(accountOn(a.url(), one.path(), email)) {}
    ~TwoInstances() { PgCluster::instance().dropDatabase(database); }
    std::string database = PgCluster::instance().createDatabase();
    TempDir one{"tavix-server-a"}, two{"tavix-server-b"};
    ServerProcess a{one.path(), database};
    ServerProcess b{two.path(), database};
    Account acc;
    HttpsClient ca{a.url(), (one.path() / "tls" / "ca.pem").string()};
    HttpsClient cb{b.url(), (two.path() / "tls" / "ca.pem").string()};
};

TEST(ServerProgramPostgres, TwoInstancesShareOneDatabase) {
    TwoInstances both("two@example.org");
    // A session made on one instance is good on the other, and so are the rows.
    ASSERT_EQ(both.cb
                  .query(Json{{"table", "focus_rules"},
                              {"action", "upsert"},
                              {"values", Json{{"id", "r"}, {"user_id", both.acc.id}}}},
                         both.acc.token)
                  .status,
              200);
    auto r = both.ca.query(Json{{"table", "focus_rules"}, {"action", "select"}, {"columns", "id"}},
                           both.acc.token);
    EXPECT_EQ(r.json()["data"].dump(), R"([{"id":"r"}])");
}

// A sign-out that the database refuses to store (here a trigger answers as a full disk does) ends the
// session at once on the instance that took it; once the database takes writes again, that instance
// stores it by itself, and the other instance on the same database refuses the token too.
TEST(ServerProgramPostgres, ASignOutTheDatabaseRefusesIsHeldAndThenStoredForEveryInstance) {
    TwoInstances both("held@example.org");
    const std::string& token = both.acc.token;
    ASSERT_EQ(both.cb.request("GET", "/api/auth/get-session", std::nullopt, token).status, 200);
    ASSERT_EQ(
        pgExec(databaseName(both.database),
               "CREATE FUNCTION refuse_write() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
               "EXCEPTION 'could not extend file: No space left on device' USING ERRCODE = '53100'; END $$;"
               "CREATE TRIGGER refuse_delete BEFORE DELETE ON sessions FOR EACH ROW EXECUTE FUNCTION "
               "refuse_write()"),
        "");
    EXPECT_EQ(both.ca.post("/api/auth/sign-out", Json::object(), token).status, 200);
    EXPECT_EQ(both.ca.request("GET", "/api/auth/get-session", std::nullopt, token).status, 401);
    EXPECT_EQ(
        both.ca.query(Json{{"table", "focus_rules"}, {"action", "select"}, {"columns", "id"}}, token).status,
        401);
    EXPECT_EQ(sessionsOf(both.database, token), 1);
    ASSERT_EQ(pgExec(databaseName(both.database), "DROP TRIGGER refuse_delete ON sessions"), "");
    long onB = 200;
    for (int k = 0; k < 300 && onB != 401; ++k) {
        onB = both.cb.request("GET", "/api/auth/get-session", std::nullopt, token).status;
        if (onB != 401) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(onB, 401) << "the other instance still takes the signed-out token";
    EXPECT_EQ(sessionsOf(both.database, token), 0);
    EXPECT_EQ(both.ca.request("GET", "/api/auth/get-session", std::nullopt, token).status, 401);
}

}  // namespace
}  // namespace tavix::testsupport
