// bench-libs: app_services
// The local stores with 20,000 stored sessions: opening the five boxes, and the queries the
// dashboard, the focus screen and the wrap run against them. The benchmark runs on its own fixed
// clock (a weekday at 14:00 local time), so "today" holds the same sessions whenever it is run.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "common/clock.h"

#include "app/services/database/box_records.h"
#include "app/services/database/box_store.h"
#include "app/services/database/database_service.h"
#include "app/services/database/hive_storage.h"
#include "app/services/storage/storage_service.h"
#include "bench_process.h"

using namespace tavix;
namespace fs = std::filesystem;

namespace {

constexpr int kSessions = 20000;
constexpr int kActivity = 5000;



void openStores() {
    QCoro::waitFor(initializeHiveStorage());
    QCoro::waitFor(openHiveBoxes());
}

DatabaseService* setUp() {
    static DatabaseService* db = [] {
        benchprocess::startProcess("store_bench", "tavix-store-bench");
        QCoro::waitFor(StorageService::getInstance());
        openStores();

        // About three years of history ending now: several sessions a day, a few rule windows,
        // some interrupted, activity entries tied to some of them.
        std::mt19937 rng(7);
        const DateTime now = DateTime::now();
        std::vector<std::pair<std::string, std::string>> sessions, activity;
        for (int i = 0; i < kSessions; ++i) {
            FocusSessionModel s;
            s.id = "session-" + std::to_string(1000000 + i);
            // The first dozen fall on the clock's day, the rest anywhere in the three years.
            s.startedAt = i < 12 ? now - std::chrono::minutes(30 + 60 * i)
                                 : now - std::chrono::minutes(rng() % (3 * 365 * 24 * 60));
            s.durationMinutes = 15 + rng() % 60;
            s.sessionMode = static_cast<SessionMode>(rng() % 4);
            s.wasCompleted = rng() % 5 != 0;
            if (s.wasCompleted) s.completedAt = s.startedAt.plusMinutes(s.durationMinutes);
            if (i % 10 == 0) s.taskId = "rule:" + std::to_string(s.startedAt.millisecondsSinceEpoch());
            s.pomodoroRoundIndex = rng() % 4;
            s.xpEarned = s.wasCompleted ? 30 : 0;
            s.category = "Work";
            s.taskTitle = "Write the quarterly report";
            sessions.emplace_back(s.id, boxrec::encode(s));
        }
        for (int i = 0; i < kActivity; ++i) {
            ActivityLogModel e{.id = "activity-" + std::to_string(i),
                               .timestamp = now - std::chrono::minutes(rng() % (3 * 365 * 24 * 60)),
                               .type = ActivityType::focusCompleted,
                               .xpEarned = 10};
            if (i % 2 == 0) e.relatedEntityId = "session-" + std::to_string(1000000 + rng() % kSessions);
            activity.emplace_back(e.id, boxrec::encode(e));
        }
        QCoro::waitFor(BoxStore::instance().box("focus_sessions").putAll(std::move(sessions)));
        QCoro::waitFor(BoxStore::instance().box("activity_logs").putAll(std::move(activity)));
        return QCoro::waitFor(DatabaseService::getInstance());
    }();
    return db;
}

void BM_OpenBoxes(benchmark::State& state) {
    setUp();
    for (auto _ : state) {
        state.PauseTiming();
        BoxStore::instance().closeAllForTests();
        state.ResumeTiming();
        openStores();
    }
    state.counters["sessions"] = static_cast<double>(
        QCoro::waitFor(DatabaseService::getInstance())->getFocusSessions(kSessions).size());
}
BENCHMARK(BM_OpenBoxes)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_TodayFocusSessions(benchmark::State& state) {
    DatabaseService* db = setUp();
    std::size_t found = 0;
    for (auto _ : state) {
        auto today = db->getTodayFocusSessions();
        found = today.size();
        benchmark::DoNotOptimize(today);
    }
    state.counters["sessions_today"] = static_cast<double>(found);
    if (found == 0) state.SkipWithError("no session today: the fixture does not cover the clock's day");
}
BENCHMARK(BM_TodayFocusSessions)->Unit(benchmark::kMillisecond);

void BM_RecentStats30(benchmark::State& state) {
    DatabaseService* db = setUp();
    for (auto _ : state) benchmark::DoNotOptimize(db->getRecentStats(30));
}
BENCHMARK(BM_RecentStats30)->Unit(benchmark::kMillisecond);

void BM_FocusWrapAllTime(benchmark::State& state) {
    DatabaseService* db = setUp();
    for (auto _ : state) benchmark::DoNotOptimize(QCoro::waitFor(db->computeFocusWrap(WrapPeriod::allTime)));
}
BENCHMARK(BM_FocusWrapAllTime)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
