// The tavix_server program: options, a graceful stop, and no acknowledged write lost to SIGKILL.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "tests/server/server_fixture.h"
#include "tests/support/loopback_http.h"
#include "tests/support/pg_cluster.h"

namespace tavix::testsupport {
namespace {

std::string binary() {
    const char* dir = std::getenv("TAVIX_BIN_DIR");
    return std::string(dir ? dir : "bin") + "/tavix_server";
}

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
                            "429",
                            "Retry-After"})
        EXPECT_NE(help.find(opt), std::string::npos) << opt;
    // Every budget with its default.
    for (const char* budget : {"sign-in-account     5/900", "sign-in-address     20/900", "mail-account        5/3600",
                               "mail-address        20/3600", "code-guesses        10/3600", "ai                  60/3600",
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
    Account a{email, "long enough 1", "", ""};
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

TAVIX_ON_BOTH_STORAGES(ServerProgramTest);

// A TCP connection from the loopback address source to the port that sends nothing; -1 when the
// connection fails.
int idleConnection(const char* source, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// More idle connections than the descriptors allow, from 12 addresses each under its own cap, and
// opened again as soon as the server closes them: the oldest idle ones are shed for new ones, so a
// signed-in user is still answered, every time, on connections of its own; the server never runs out
// of descriptors, logs the shedding once, not per connection, and closes connections that send
// nothing once the handshake time-out ends.
TEST_P(ServerProgramTest, IdleConnectionsAreShedForSignedInUsers) {
    // The flood's connections are this process's descriptors too.
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 4096) GTEST_SKIP() << "needs 4096 descriptors";
    rlimit raised{own.rlim_max, own.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &raised);
    const auto log = dir.path() / "stderr.log";
    ServerProcess p(dir.path(), database, {"--handshake-timeout", "10"}, {}, log, 1100);
    ASSERT_FALSE(p.url().empty());
    const int port = std::stoi(p.url().substr(p.url().rfind(':') + 1));
    const Account a = accountOn(p.url(), dir.path(), "idle@example.org");

    constexpr int kAddresses = 12, kPerAddress = 100;
    std::vector<std::string> sources;
    for (int k = 0; k < kAddresses; ++k) sources.push_back("127.0.1." + std::to_string(k + 1));
    std::vector<int> held(kAddresses * kPerAddress, -1);
    for (std::size_t k = 0; k < held.size(); ++k)
        held[k] = idleConnection(sources[k % kAddresses].c_str(), port);
    ASSERT_EQ(std::count(held.begin(), held.end(), -1), 0);
    // The flood opens again what the server closed.
    std::atomic<bool> flooding{true};
    std::atomic<int> reopened{0};
    std::thread flood([&] {
        while (flooding) {
            for (std::size_t k = 0; k < held.size() && flooding; ++k) {
                pollfd pfd{held[k], POLLIN, 0};
                if (held[k] >= 0 && ::poll(&pfd, 1, 0) == 0) continue;
                if (held[k] >= 0) ::close(held[k]);
                held[k] = idleConnection(sources[k % kAddresses].c_str(), port);
                ++reopened;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<long> statuses;
    for (int k = 0; k < 10; ++k) {
        HttpsClient c(p.url(), (dir.path() / "tls" / "ca.pem").string());
        statuses.push_back(c.request("GET", "/api/auth/get-session", std::nullopt, a.token).status);
    }
    const int reopenedMeanwhile = reopened;
    flooding = false;
    flood.join();
    EXPECT_EQ(statuses, std::vector<long>(10, 200)) << "reopened meanwhile: " << reopenedMeanwhile;
    EXPECT_GT(reopenedMeanwhile, 0) << "the server closed none of the idle connections";
    auto lines = [&](const std::string& event) {
        std::size_t n = 0;
        std::string text = ReadFile(log);
        for (auto pos = text.find(event); pos != std::string::npos; pos = text.find(event, pos + 1)) ++n;
        return n;
    };
    EXPECT_GE(lines("\"connection_shed\""), 1u) << ReadFile(log);
    EXPECT_LE(lines("\"connection_shed\""), 2u) << ReadFile(log);
    EXPECT_EQ(lines("\"accept_error\""), 0u) << ReadFile(log);
    // Connections that send nothing end with the handshake time-out, shed or not.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::size_t open = held.size();
    while (open > 0 && std::chrono::steady_clock::now() < until) {
        open = 0;
        for (int fd : held) {
            pollfd pfd{fd, POLLIN, 0};
            if (fd >= 0 && ::poll(&pfd, 1, 0) == 0) ++open;
        }
        if (open > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(open, 0u) << "idle connections the server kept";
    for (int fd : held)
        if (fd >= 0) ::close(fd);
    EXPECT_EQ(::kill(p.pid(), 0), 0);
    ::setrlimit(RLIMIT_NOFILE, &own);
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

TEST(ServerProgramPostgres, TwoInstancesShareOneDatabase) {
    std::string database = PgCluster::instance().createDatabase();
    {
        TempDir one{"tavix-server-a"}, two{"tavix-server-b"};
        ServerProcess a(one.path(), database);
        ServerProcess b(two.path(), database);
        ASSERT_FALSE(a.url().empty());
        ASSERT_FALSE(b.url().empty());
        Account acc = accountOn(a.url(), one.path(), "two@example.org");
        HttpsClient cb(b.url(), (two.path() / "tls" / "ca.pem").string());
        // A session made on one instance is good on the other, and so are the rows.
        ASSERT_EQ(cb.query(Json{{"table", "focus_rules"},
                                {"action", "upsert"},
                                {"values", Json{{"id", "r"}, {"user_id", acc.id}}}},
                           acc.token)
                      .status,
                  200);
        HttpsClient ca(a.url(), (one.path() / "tls" / "ca.pem").string());
        auto r = ca.query(Json{{"table", "focus_rules"}, {"action", "select"}, {"columns", "id"}}, acc.token);
        EXPECT_EQ(r.json()["data"].dump(), R"([{"id":"r"}])");
    }
    PgCluster::instance().dropDatabase(database);
}

}  // namespace
}  // namespace tavix::testsupport
