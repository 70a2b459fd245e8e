// bench-libs: app_services tavix_server_core
// One year of history and tavix_server on loopback (SQLite, HTTPS): 365 days of statistics, 1,500
// focus sessions (one in ten from a rule window) and 1,500 activity entries.
//  - PushAllOneYear: the local store's push-all through the app's cloud service (multi-row upserts
//    per kind of record);
//  - SecondDeviceSignIn: a second device (a process of this program with its own empty local
//    store) signs in to the same account with its password, pulls (sessions, statistics, scheduled
//    sessions, activity, streak events) and then pushes what is left to push, which is nothing
//    that was just pulled: the whole process, its requests, and the time of its pull and push;
//  - OneRequest: one signed-in read of the account's own rows, the floor of a request here.
// Each reports its time and the number of requests the server received.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QProcess>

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
#include "bench_process.h"
#include "common/clock.h"
#include "server/core/log.h"
#include "server/http/server.h"

using namespace tavix;
namespace fs = std::filesystem;

namespace {

constexpr int kDays = 365;
constexpr int kSessions = 1500;
constexpr int kActivity = 1500;

using benchprocess::FixedClock;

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
        w->root = benchprocess::startProcess("cloud_push_bench", "tavix-cloud-bench", "appdata");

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
            ActivityLogModel e{
                .id = "activity-" + std::to_string(i),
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
// One push: a second push in the same run sends nothing (every row is known to be in the cloud).
BENCHMARK(BM_PushAllOneYear)->Unit(benchmark::kMillisecond)->Iterations(1);

// The second device: a process of its own (its own local store and memory of what the cloud
// holds) that signs in to the account with its password, pulls and then pushes, and prints the
// time of the pull and push and the number of sessions it holds.
int secondDevice(int argc, char** argv, const std::string& url, const std::string& ca, const fs::path& dir) {
    QCoreApplication app(argc, argv);
    static FixedClock clock;
    Clock::setInstance(&clock);
    setenv("APPDATA", (dir / "appdata").c_str(), 1);
    setenv("XDG_DOCUMENTS_DIR", (dir / "documents").c_str(), 1);
    BackendClientOptions options;
    options.caFile = ca;
    BackendClient client(url, options);
    client.auth().setKeyFile(dir / "session.key");
    QCoro::waitFor(StorageService::getInstance());
    QCoro::waitFor(client.auth().signInWithPassword("bench@example.com", "correct horse 1"));
    CloudBackendService cloud(&client);
    BackendService::setInstance(&cloud);
    QCoro::waitFor(initializeHiveStorage());
    QCoro::waitFor(openHiveBoxes());
    StorageService* storage = QCoro::waitFor(StorageService::getInstance());
    if (!cloud.userId()) return 1;
    QCoro::waitFor(storage->setLocalDataOwnerId(*cloud.userId()));
    DatabaseService* db = QCoro::waitFor(DatabaseService::getInstance());
    const auto t0 = std::chrono::steady_clock::now();
    QCoro::waitFor(db->mergeFocusSessionsFromCloud());
    QCoro::waitFor(db->mergeDailyStatsFromCloud());
    QCoro::waitFor(db->mergeScheduledSessionsFromCloud());
    QCoro::waitFor(db->mergeActivityLogsFromCloud());
    QCoro::waitFor(db->mergeStreakEventsFromCloud());
    QCoro::waitFor(db->syncLocalToSupabase());
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("SYNC %.3f %zu %zu %d\n", ms, db->getFocusSessions(100000).size(),
                db->getRecentStats(3650).size(), BackendService::syncErrorCount());
    std::fflush(stdout);
    BoxStore::instance().closeAllForTests();
    return 0;
}

void BM_SecondDeviceSignIn(benchmark::State& state) {
    World& w = world();
    QCoro::waitFor(w.db->syncLocalToSupabase());  // the first device's year is on the server
    const QString self = QString::fromStdString(fs::canonical("/proc/self/exe").string());
    std::size_t requests = 0;
    double syncMs = 0;
    QList<QByteArray> fields;
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path dir = w.root / ("device-" + std::to_string(++run));
        fs::create_directories(dir / "appdata");
        w.server->test().clearRequests();
        w.server->test().recordRequests(true);
        state.ResumeTiming();
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(self,
                {"--second-device", QString::fromStdString(w.server->url() + "/"),
                 QString::fromStdString(w.server->caFile().string()), QString::fromStdString(dir.string())});
        p.waitForFinished(120000);
        state.PauseTiming();
        w.server->test().recordRequests(false);
        requests = w.server->test().requests().size();
        const QByteArray out = p.readAllStandardOutput();
        fields.clear();
        for (const QByteArray& line : out.split('\n'))
            if (line.startsWith("SYNC ")) fields = line.mid(5).split(' ');
        if (fields.size() != 4 || fields[3].toInt() != 0)
            state.SkipWithError("the second device's sync failed");
        if (fields.size() == 4) syncMs += fields[0].toDouble();
        state.ResumeTiming();
    }
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["pull_push_ms"] = run ? syncMs / run : 0;
    if (fields.size() == 4) {
        state.counters["sessions_pulled"] = fields[1].toDouble();
        state.counters["stats_days_pulled"] = fields[2].toDouble();
    }
}
BENCHMARK(BM_SecondDeviceSignIn)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OneRequest(benchmark::State& state) {
    (void)world();
    for (auto _ : state) benchmark::DoNotOptimize(QCoro::waitFor(BackendService::instance().fetchProfile()));
}
BENCHMARK(BM_OneRequest)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--second-device")
        return secondDevice(argc, argv, argv[2], argv[3], argv[4]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
