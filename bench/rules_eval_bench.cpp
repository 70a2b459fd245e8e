// bench-libs: app_providers
// One rule evaluation over 200 rules (the work of every 30 s tick and of every edit): 150 schedule
// rules on assorted weekly windows (some overnight, some allow-only, some with sites) and 50 daily
// usage limits whose apps all have counters, a third of them tripped. Also the rule lines sent to
// the desktop program, and the window alerts of the next 4 days, over the same list.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/models/focus_rule.h"
#include "app/providers/rule_logic.h"
#include "common/clock.h"
#include "tests/support/manual_clock.h"

namespace {

using namespace tavix;

// Builds one fixed set of rules and usage counters at a fixed moment, then times three
// computations over it. The benchmarks reach the set through world(), which constructs it on the
// first call, ahead of any timed loop, and they pass its time explicitly. The constructor also
// changes process-wide state, the time zone and the clock instance, and the destructor takes the
// clock back out.
struct World {
    testsupport::ManualClock clock;
    std::vector<FocusRule> rules;
    rules::UsageMap usage;
    DateTime now;

    World() {
        // The zone has to be set and reloaded before the first DateTime::local, which turns local
        // fields into a moment.
        setenv("TZ", "Europe/Berlin", 1);
        reloadTimeZone();
        now = DateTime::local(2026, 3, 11, 10, 17);
        clock.set(now);
        Clock::setInstance(&clock);
        const DateTime created = DateTime::local(2026, 1, 1);
        for (int i = 0; i < 150; ++i) {
            FocusRule r{
                .id = "s" + std::to_string(i), .name = "Schedule " + std::to_string(i), .createdAt = created};
            r.startMinutes = (i * 37) % 1440;
            // A window lasts 60 to 659 minutes and wraps at midnight. Rule 30 starts at 1110
            // (18:30), lasts 450 minutes and ends at 1560 % 1440 = 120, or 02:00.
            r.endMinutes = (r.startMinutes + 60 + (i * 53) % 600) % 1440;
            if (i % 3 == 0) r.days = {1, 2, 3, 4, 5};
            // Comes second on purpose of order: rule 21 matches both conditions and ends up with
            // {0, 6}.
            if (i % 7 == 0) r.days = {0, 6};
            // The app numbers repeat every 24 rules, as 24 * 5 = 120, so rules 0 and 24 name the
            // same four apps.
            for (int a = 0; a < 4; ++a) r.apps.push_back("app" + std::to_string((i * 5 + a) % 120) + ".exe");
            if (i % 4 == 0)
                r.sites = {"site" + std::to_string(i) + ".com", "news" + std::to_string(i % 9) + ".com"};
            r.isAllowOnly = i % 25 == 0;
            r.platform = "windows";
            rules.push_back(std::move(r));
        }
        for (int i = 0; i < 50; ++i) {
            FocusRule r{.id = "l" + std::to_string(i),
                        .name = "Limit " + std::to_string(i),
                        .type = i % 2 ? FocusRuleType::timeLimit : FocusRuleType::openLimit,
                        .limitMinutes = 30,
                        .openLimit = 10,
                        .createdAt = created};
            r.apps = {"game" + std::to_string(i) + ".exe", "video" + std::to_string(i) + ".exe"};
            // The higher pair goes to 17 of the 50 limits, 9 of type openLimit and 8 of type
            // timeLimit. App names carry the index, so no two limits share a counter.
            for (const auto& app : r.apps) usage[app] = {i % 3 == 0 ? 12 : 2, i % 3 == 0 ? 2400 : 300};
            rules.push_back(std::move(r));
        }
    }
    // Runs before the members are destroyed, so the global pointer never outlives the clock it
    // points to.
    ~World() { Clock::setInstance(nullptr); }
};

World& world() {
    static World w;
    return w;
}

void BM_Evaluate200Rules(benchmark::State& state) {
    World& w = world();
    // Declared outside the loop, so whatever the tracker keeps carries over from one pass to the
    // next.
    rules::UsageLimitTracker limits;
    std::size_t blocked = 0;
    for (auto _ : state) {
        const rules::RuleEvaluation ev =
            rules::evaluateRules(w.rules, w.usage, limits, w.now, true, "balanced");
        blocked = ev.blockedApps.size();
        benchmark::DoNotOptimize(ev.signature.data());
    }
    state.counters["blocked_apps"] = static_cast<double>(blocked);
}
BENCHMARK(BM_Evaluate200Rules)->Unit(benchmark::kMicrosecond);

void BM_RuleLines200Rules(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        auto lines = rules::nativeRulePayload(w.rules, w.now);
        benchmark::DoNotOptimize(lines.data());
    }
}
BENCHMARK(BM_RuleLines200Rules)->Unit(benchmark::kMicrosecond);

void BM_WindowAlerts200Rules(benchmark::State& state) {
    World& w = world();
    std::size_t count = 0;
    for (auto _ : state) {
        auto alerts = rules::upcomingWindowAlerts(w.rules, w.now);
        // Every pass gets the same rules and time; the counter reports the number from the last
        // one.
        count = alerts.size();
        benchmark::DoNotOptimize(alerts.data());
    }
    state.counters["alerts"] = static_cast<double>(count);
}
BENCHMARK(BM_WindowAlerts200Rules)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
