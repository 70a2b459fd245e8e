// bench-libs: app_services tavix_server_core
// Push-all of one year of history to tavix_server on loopback (SQLite, HTTPS): 365 days of
// statistics, 1,500 focus sessions (one in ten from a rule window) and 1,500 activity entries, sent
// by the local store's push-all through the app's cloud service, one request per record. Reports the
// time of one whole push and the number of requests the server received.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "app/services/backend/backend_auth.h"
#include "app/services/backend/backend_client.h"
#include "app/services/backend/cloud_backend_service.h"
#include "app/services/database/box_records.h"
#include "app/services/database/box_store.h"
#include "app/services/database/database_service.h"
#include "app/services/database/hive_storage.h"
#include "app/services/storage/storage_service.h"
#include "common/clock.h"
#include "server/core/log.h"
#include "server/http/server.h"

using namespace tavix;
namespace fs = std::filesystem;

namespace {

constexpr int kDays = 365;
constexpr int kSessions = 1500;
constexpr int kActivity = 1500;

class FixedClock final : public Clock {
  public:
    std::int64_t nowMicros() const override { return fromLocalTime(2025, 6, 18, 14, 0, 0) * 1000000; }
    std::int64_t monotonicNanos() const override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

struct World {
    fs::path root;
    std::unique_ptr<server::Server> server;
    std::unique_ptr<BackendClient> client;
    std::unique_ptr<CloudBackendService> cloud;
    DatabaseService* db = nullptr;
};

std::string lastCode(const fs::path& outbox) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(outbox)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::ifstream in(files.back());
    std::stringstream text;
    text << in.rdbuf();
    std::smatch m;
    const std::string mail = text.str();
    static const std::regex re(R"(code[^0-9]*([0-9]{8})\b)");
    return std::regex_search(mail, m, re) ? m[1].str() : "";
}

World& world() {
    static World* w = [] {
        auto* w = new World();
        static int argc = 1;
        static char name[] = "cloud_push_bench";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
        static FixedClock clock;
        Clock::setInstance(&clock);
        char tmpl[] = "/tmp/tavix-cloud-bench-XXXXXX";
        w->root = mkdtemp(tmpl);
        setenv("APPDATA", (w->root / "appdata").c_str(), 1);
        setenv("XDG_DOCUMENTS_DIR", (w->root / "documents").c_str(), 1);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(world().root, ec);
        });

        server::ServerConfig cfg;
        cfg.host = "127.0.0.1";
        cfg.port = 0;
        cfg.dataDir = w->root / "server";
        cfg.threads = 4;
        server::setServerLogQuiet(true);
        w->server = std::make_unique<server::Server>(cfg);
        w->server->start();

        BackendClientOptions options;
        options.caFile = w->server->caFile().string();
        w->client = std::make_unique<BackendClient>(w->server->url() + "/", options);
        w->client->auth().setKeyFile(w->root / "session.key");
        QCoro::waitFor(StorageService::getInstance());
        const std::string email = "bench@example.com", password = "correct horse 1";
        QCoro::waitFor(w->client->auth().signUp(email, "Bench", password));
        QCoro::waitFor(w->client->auth().verifyEmail(email, lastCode(cfg.dataDir / "outbox")));
        if (!w->client->auth().currentSession()) {
            QCoro::waitFor(w->client->auth().signInWithPassword(email, password));
        }
        w->cloud = std::make_unique<CloudBackendService>(w->client.get());
        BackendService::setInstance(w->cloud.get());

        QCoro::waitFor(initializeHiveStorage());
        QCoro::waitFor(openHiveBoxes());
        StorageService* storage = QCoro::waitFor(StorageService::getInstance());
        QCoro::waitFor(storage->setLocalDataOwnerId(*w->cloud->userId()));

        std::mt19937 rng(11);
        const DateTime today = DateTime::local(2025, 6, 18);
        std::vector<std::pair<std::string, std::string>> sessions, activity, stats;
        for (int i = 0; i < kSessions; ++i) {
            FocusSessionModel s;
            s.id = "session-" + std::to_string(100000 + i);
            s.startedAt = addCalendarDays(today, -(i % kDays)).plusMinutes(8 * 60 + (i / kDays) * 70);
            s.durationMinutes = 25 + rng() % 35;
            s.sessionMode = SessionMode::blocking;
            s.wasCompleted = rng() % 6 != 0;
            if (s.wasCompleted) s.completedAt = s.startedAt.plusMinutes(s.durationMinutes);
            if (i % 10 == 0) s.taskId = "rule:" + std::to_string(i);
            s.category = "Work";
            s.reflection = "Went well";
            s.xpEarned = s.wasCompleted ? 30 : 0;
            sessions.emplace_back(s.id, boxrec::encode(s));
        }
        for (int i = 0; i < kActivity; ++i) {
            ActivityLogModel e{.id = "activity-" + std::to_string(i),
                               .timestamp = addCalendarDays(today, -(i % kDays)).plusMinutes(9 * 60 + i % 300),
                               .type = ActivityType::focusCompleted,
                               .relatedEntityId = "session-" + std::to_string(100000 + i),
                               .details = "Completed a focus session",
                               .xpEarned = 30};
            activity.emplace_back(e.id, boxrec::encode(e));
        }
        for (int d = 0; d < kDays; ++d) {
            DailyStatsModel day;
            day.date = addCalendarDays(today, -d);
            day.id = DatabaseService::dateKey(day.date);
            day.focusMinutes = 60 + d % 90;
            day.focusSessions = 4;
            day.xpEarned = 120;
            stats.emplace_back(day.id, boxrec::encode(day));
        }
        QCoro::waitFor(BoxStore::instance().box("focus_sessions").putAll(std::move(sessions)));
        QCoro::waitFor(BoxStore::instance().box("activity_logs").putAll(std::move(activity)));
        QCoro::waitFor(BoxStore::instance().box("daily_stats").putAll(std::move(stats)));
        w->db = QCoro::waitFor(DatabaseService::getInstance());
        return w;
    }();
    return *w;
}

void BM_PushAllOneYear(benchmark::State& state) {
    World& w = world();
    std::size_t requests = 0;
    for (auto _ : state) {
        w.server->test().clearRequests();
        w.server->test().recordRequests(true);
        BackendService::resetSyncErrorCount();
        QCoro::waitFor(w.db->syncLocalToSupabase());
        state.PauseTiming();
        w.server->test().recordRequests(false);
        requests = w.server->test().requests().size();
        if (BackendService::syncErrorCount() != 0) state.SkipWithError("uploads failed");
        state.ResumeTiming();
    }
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["sessions"] = kSessions;
    state.counters["stats_days"] = static_cast<double>(w.db->getRecentStats(3650).size());
    state.counters["activity"] = kActivity;
}
BENCHMARK(BM_PushAllOneYear)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
