// Work that waits (writes behind a lock, calls to a slow outside service) never holds up another
// user's reads: the reads are answered while the waiting requests are still inside the server.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "tests/server/server_fixture.h"
#include "tests/support/loopback_http.h"

namespace tavix::testsupport {
namespace {

// Holds the database's write lock (SQLite) or an exclusive lock on a table (PostgreSQL) until released.
class WriteBlocker {
  public:
    WriteBlocker(const TestServer& s, const std::string& table) {
        if (s.storage() == Storage::Sqlite) {
            const std::string file = s.database().substr(7);
            sqlite3_open(file.c_str(), &lite_);
            EXPECT_EQ(sqlite3_exec(lite_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        } else {
            pg_ = PQconnectdb(s.database().c_str());
            EXPECT_EQ(PQstatus(pg_), CONNECTION_OK);
            PQclear(PQexec(pg_, "BEGIN"));
            PGresult* r = PQexec(pg_, ("LOCK TABLE " + table + " IN EXCLUSIVE MODE").c_str());
            EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK);
            PQclear(r);
        }
    }
    void release() {
        if (lite_) {
            sqlite3_exec(lite_, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(lite_);
            lite_ = nullptr;
        }
        if (pg_) {
            PQclear(PQexec(pg_, "COMMIT"));
            PQfinish(pg_);
            pg_ = nullptr;
        }
    }
    ~WriteBlocker() { release(); }

  private:
    sqlite3* lite_ = nullptr;
    PGconn* pg_ = nullptr;
};

class LanesTest : public ServerTest {
  protected:
    void adjust(server::ServerConfig& c) override {
        // Fewer I/O threads than waiting requests, as a loaded server has.
        c.threads = 2;
        c.settings.budgets.codeAddress = {5, 3600};
        c.settings.budgets.signInAddress = {2, 900};
        c.settings.ai = server::AiSettings{model.url("/v1/chat/completions"), "key", "slow-model", 60000};
    }
    // A reader's select and session check, from a client of its own, answered while others wait.
    void expectReadsServed(const Account& reader, const std::atomic<int>& finishedOthers) {
        HttpsClient own(server->url(), server->caFile());
        auto rowsReply = own.query(Json{{"table", "focus_sessions"}, {"action", "select"}, {"columns", "id"}}, reader.token);
        EXPECT_EQ(rowsReply.status, 200) << rowsReply.body;
        EXPECT_EQ(rowsReply.json()["data"].size(), 1u);
        EXPECT_EQ(own.request("GET", "/api/auth/get-session", std::nullopt, reader.token).status, 200);
        // Nothing that waits was let go for the reads to pass.
        EXPECT_EQ(finishedOthers.load(), 0);
    }

    // Upserts of the writer's from clients of their own, each waiting inside the server (for the
    // blocker's lock) when this returns; finished counts those answered.
    static constexpr int kWriters = 8;
    std::vector<std::future<long>> writesThatWait(const Account& writer, std::atomic<int>& finished) {
        server->test().recordRequests(true);
        const std::size_t before = server->test().requests().size();
        std::vector<std::future<long>> writes;
        for (int k = 0; k < kWriters; ++k)
            writes.push_back(std::async(std::launch::async, [&, token = writer.token, k] {
                HttpsClient c(server->url(), server->caFile());
                auto r = c.query(Json{{"table", "focus_sessions"},
                                      {"action", "upsert"},
                                      {"values", Json{{"id", "w" + std::to_string(k)}, {"duration_minutes", k}}}},
                                 token);
                ++finished;
                return r.status;
            }));
        for (int spins = 0; server->test().requests().size() < before + kWriters && spins < 2000; ++spins)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(server->test().requests().size(), before + kWriters);
        return writes;
    }

    void releaseModel() {
        {
            std::lock_guard lock(mutex);
            modelReleased = true;
        }
        cv.notify_all();
    }
    void TearDown() override {
        releaseModel();
        ServerTest::TearDown();
    }

    std::mutex mutex;
    std::condition_variable cv;
    int modelCalls = 0;
    bool modelReleased = false;
    LoopbackHttp model{[this](const LoopbackHttp::Request&) {
        std::unique_lock lock(mutex);
        ++modelCalls;
        cv.notify_all();
        cv.wait(lock, [&] { return modelReleased; });
        Json answer{{"choices", Json::array({Json{{"message", Json{{"content", R"({"question":"What helped?"})"}}}}})}};
        return LoopbackHttp::Reply{200, answer.dump()};
    }};
};

TEST_P(LanesTest, ReadsAreServedWhileWritesWaitForTheDatabase) {
    auto reader = createAccount(*server, *client, "reader@example.org");
    auto writer = createAccount(*server, *client, "writer@example.org");
    ASSERT_EQ(client->query(Json{{"table", "focus_sessions"}, {"action", "insert"}, {"values", Json{{"id", "r1"}}}},
                            reader.token)
                  .status,
              200);
    std::atomic<int> finished{0};
    WriteBlocker blocker(*server, "focus_sessions");  // released before the writes are waited for
    // Every write has reached the server (and waits for the lock) before the reads go.
    auto writes = writesThatWait(writer, finished);
    expectReadsServed(reader, finished);
    blocker.release();
    for (auto& w : writes) EXPECT_EQ(w.get(), 200);
    EXPECT_EQ(rows(writer, "focus_sessions").size(), static_cast<std::size_t>(kWriters));
}

// A flood from a client address whose budgets are spent (sign-ins, code mails, code checks) is
// answered without the write lane: its refusals come while the writes before them still wait. The
// sign-ins of a spent address are paced, on the I/O threads: those past the pace are refused.
TEST_P(LanesTest, ASpentClientAddressIsRefusedWhileWritesWait) {
    auto writer = createAccount(*server, *client, "writer@example.org");
    HttpsClient flooder(server->url(), server->caFile(), "127.0.0.2");
    // A new e-mail address each time, as a flood tries them: only the client address's budgets go.
    int n = 0;
    auto someone = [&] { return "r" + std::to_string(++n) + "@example.org"; };
    auto spendAll = [&](const std::string& path, const std::function<Json()>& body) {
        for (int k = 0; k < 100; ++k)
            if (flooder.post(path, body()).status == 429) return true;
        return false;
    };
    auto wrongSignIn = [&] { return Json{{"email", someone()}, {"password", "not the password 1"}}; };
    for (int k = 0; k < 3; ++k) ASSERT_EQ(flooder.post("/api/auth/sign-in/email", wrongSignIn()).status, 401);
    ASSERT_TRUE(spendAll("/api/auth/email-otp/send-verification-otp", [&] { return Json{{"email", someone()}}; }));
    auto wrongCode = [&] { return Json{{"email", someone()}, {"otp", "12345678"}}; };
    ASSERT_TRUE(spendAll("/api/auth/email-otp/verify-email", wrongCode));
    std::atomic<int> finished{0};
    WriteBlocker blocker(*server, "focus_sessions");
    auto writes = writesThatWait(writer, finished);
    // Sign-ins enough to fill the pace; they wait their turn, then behind the writes.
    std::vector<std::future<long>> paced;
    for (int k = 0; k < 12; ++k)
        paced.push_back(std::async(std::launch::async, [&, body = wrongSignIn()] {
            return HttpsClient(server->url(), server->caFile(), "127.0.0.2")
                .post("/api/auth/sign-in/email", body)
                .status;
        }));
    {
        const std::size_t before = server->test().requests().size();
        for (int spins = 0; server->test().requests().size() < before + 12 && spins < 2000; ++spins)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(server->test().requests().size(), before + 12);
    }
    const std::vector<std::pair<std::string, Json>> refused{
        {"/api/auth/sign-in/email", wrongSignIn()},
        {"/api/auth/sign-up/email", Json{{"email", someone()}, {"password", "long enough 1"}}},
        {"/api/auth/email-otp/send-verification-otp", Json{{"email", someone()}}},
        {"/api/auth/email-otp/request-password-reset", Json{{"email", someone()}}},
        {"/api/auth/email-otp/verify-email", wrongCode()},
        {"/api/auth/email-otp/reset-password", Json{{"email", someone()}, {"otp", "12345678"}, {"password", "long enough 1"}}}};
    auto replies = std::async(std::launch::async, [&] {
        std::vector<HttpReply> out;
        for (const auto& [path, body] : refused) out.push_back(flooder.post(path, body));
        return out;
    });
    const bool answered = replies.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "a refusal waited behind the writes";
    EXPECT_EQ(finished.load(), 0);
    blocker.release();
    auto got = replies.get();
    for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].status, 429) << refused[k].first << ": " << got[k].body;
        EXPECT_TRUE(got[k].headers.count("retry-after")) << refused[k].first;
    }
    for (auto& w : writes) EXPECT_EQ(w.get(), 200);
    for (auto& p : paced) {
        const long status = p.get();
        EXPECT_TRUE(status == 401 || status == 429) << status;
    }
}

TEST_P(LanesTest, ReadsAreServedWhileAiCallsWaitForASlowModel) {
    auto reader = createAccount(*server, *client, "reader@example.org");
    auto asker = createAccount(*server, *client, "asker@example.org");
    ASSERT_EQ(client->query(Json{{"table", "focus_sessions"}, {"action", "insert"}, {"values", Json{{"id", "r1"}}}},
                            reader.token)
                  .status,
              200);
    constexpr int kCalls = 8;
    std::atomic<int> finished{0};
    // Whatever happens below, the model lets its callers go before they are waited for.
    struct Release {
        std::function<void()> release;
        ~Release() { release(); }
    };
    std::vector<std::future<HttpReply>> calls;
    Release release{[this] { releaseModel(); }};
    for (int k = 0; k < kCalls; ++k)
        calls.push_back(std::async(std::launch::async, [&] {
            HttpsClient c(server->url(), server->caFile());
            auto r = c.post("/api/v1/functions/ai", Json{{"action", "focus_review_question"}}, asker.token);
            ++finished;
            return r;
        }));
    {
        // Every call waits inside the model at once.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return modelCalls == kCalls; })) << modelCalls;
    }
    expectReadsServed(reader, finished);
    releaseModel();
    for (auto& c : calls) {
        auto r = c.get();
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json()["generated_by_ai"], true);
    }
}

TAVIX_ON_BOTH_STORAGES(LanesTest);

}  // namespace
}  // namespace tavix::testsupport
