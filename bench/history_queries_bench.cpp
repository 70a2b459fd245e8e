// bench-libs: app_services app_ui
// What the dashboard refresh and the insights page ask of the local store, with five years of
// history (about 9,000 sessions) and with 200,000 sessions. Each case runs on a fixed clock (a
// weekday at 14:00 local time) with one schedule rule (09:00 to 10:00 every day) whose windows of
// the last 60 days are already stored, as they are after the first visit of the dashboard.
//
// Dashboard refresh: log the rule windows of the last 60 days (all unchanged), the rule-active
// days, today's sessions, the last 7 days of statistics (the streak step and the adaptive
// suggestion) and the interrupted count. Insights refresh: log today's rule windows, then the
// newest 1,000 sessions. Insights day change: the day's sessions of the loaded 1,000 and the day's
// rebuilt statistics. Recent stats: getRecentStats(30) and (90), as the analytics page asks.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "app/screens/insights/insights_figures.h"
#include "app/services/database/box_records.h"
#include "app/services/database/box_store.h"
#include "app/services/database/database_service.h"
#include "app/services/database/hive_storage.h"
#include "app/services/storage/storage_service.h"
#include "bench_process.h"
#include "history_records.h"
#include "common/clock.h"

using namespace tavix;
namespace fs = std::filesystem;

namespace {

std::int64_t g_loaded = -1;


std::vector<FocusRule> rules() {
    FocusRule r{.id = "r1", .name = "Mornings", .startMinutes = 540, .endMinutes = 600, .apps = {"game.exe"}};
    r.createdAt = DateTime::local(2020, 1, 1);
    r.updatedAt = r.createdAt;
    return {r};
}

DatabaseService* setUp(std::int64_t sessions) {
    static DatabaseService* db = [] {
        benchprocess::startProcess("history_queries_bench", "tavix-history-bench");
        QCoro::waitFor(StorageService::getInstance());
        QCoro::waitFor(initializeHiveStorage());
        QCoro::waitFor(openHiveBoxes());
        return QCoro::waitFor(DatabaseService::getInstance());
    }();
    if (g_loaded == sessions) return db;
    QCoro::waitFor(db->clearAll());
    // Five years ending now; the first dozen fall on the clock's day. Activity entries number a
    // quarter of the sessions, half of them tied to one.
    std::mt19937 rng(7);
    const DateTime now = DateTime::now();
    const int span = 5 * 365 * 24 * 60;
    std::vector<std::pair<std::string, std::string>> values, activity;
    for (std::int64_t i = 0; i < sessions; ++i) {
        const DateTime start =
            i < 12 ? now - std::chrono::minutes(30 + 60 * i) : now - std::chrono::minutes(rng() % span);
        const FocusSessionModel s = benchhistory::session(i, start, rng);
        values.emplace_back(s.id, boxrec::encode(s));
    }
    for (std::int64_t i = 0; i < sessions / 4; ++i) {
        ActivityLogModel e{.id = "activity-" + std::to_string(i),
                           .timestamp = now - std::chrono::minutes(rng() % span),
                           .type = ActivityType::focusCompleted,
                           .xpEarned = 10};
        if (i % 2 == 0) e.relatedEntityId = "session-" + std::to_string(1000000 + rng() % sessions);
        activity.emplace_back(e.id, boxrec::encode(e));
    }
    QCoro::waitFor(BoxStore::instance().box("focus_sessions").putAll(std::move(values)));
    QCoro::waitFor(BoxStore::instance().box("activity_logs").putAll(std::move(activity)));
    QCoro::waitFor(db->materializeRuleFocusWindows(now - std::chrono::hours(24 * 60), rules(), now));
    g_loaded = sessions;
    return db;
}

void BM_DashboardRefresh(benchmark::State& state) {
    DatabaseService* db = setUp(state.range(0));
    const std::vector<FocusRule> rs = rules();
    for (auto _ : state) {
        const DateTime now = DateTime::now();
        benchmark::DoNotOptimize(
            QCoro::waitFor(db->materializeRuleFocusWindows(now - std::chrono::hours(24 * 60), rs, now)));
        benchmark::DoNotOptimize(QCoro::waitFor(db->ruleActiveDays()));
        benchmark::DoNotOptimize(db->getTodayFocusSessions());
        benchmark::DoNotOptimize(db->getRecentStats(7));
        benchmark::DoNotOptimize(db->getInterruptedSessionsLast7Days());
    }
}
BENCHMARK(BM_DashboardRefresh)->Arg(9000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_InsightsRefresh(benchmark::State& state) {
    DatabaseService* db = setUp(state.range(0));
    const std::vector<FocusRule> rs = rules();
    for (auto _ : state) {
        const DateTime now = DateTime::now();
        benchmark::DoNotOptimize(
            QCoro::waitFor(db->materializeRuleFocusWindows(startOfLocalDay(now), rs, now)));
        benchmark::DoNotOptimize(db->getFocusSessions(1000));
    }
}
BENCHMARK(BM_InsightsRefresh)->Arg(9000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_InsightsDayChange(benchmark::State& state) {
    DatabaseService* db = setUp(state.range(0));
    const std::vector<FocusSessionModel> loaded = db->getFocusSessions(1000);
    const std::vector<FocusViolationModel> violations;
    DateTime day = startOfLocalDay(DateTime::now());
    std::int64_t found = 0;
    // What the page computes when the day changes: the day's figures, its 24 hours, its categories
    // and the rules panel, from the sessions already loaded.
    for (auto _ : state) {
        day = stepSelectedDay(day, -1);
        if (day < startOfLocalDay(DateTime::now()) - std::chrono::hours(24 * 20))
            day = startOfLocalDay(DateTime::now());
        const DayFigures f = dayFigures(loaded, violations, day, false, 0, 0);
        found += f.focusPeriods;
        benchmark::DoNotOptimize(dayHours(day, f.creditedPeriods, f.dayViolations));
        benchmark::DoNotOptimize(categoryBreakdown(f.creditedPeriods));
        benchmark::DoNotOptimize(rulesPanelFigures(rules(), 0, false, violations, day, false));
        benchmark::DoNotOptimize(nextMoveText(f));
    }
    benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_InsightsDayChange)->Arg(9000)->Arg(200000)->Unit(benchmark::kMicrosecond);

void BM_RecentStats(benchmark::State& state) {
    DatabaseService* db = setUp(state.range(1));
    for (auto _ : state) benchmark::DoNotOptimize(db->getRecentStats(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_RecentStats)
    ->Args({30, 9000})
    ->Args({90, 9000})
    ->Args({30, 200000})
    ->Args({90, 200000})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
