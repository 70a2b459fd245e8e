// bench-libs: app_ui Qt6::Widgets
// The rules tab with 200 rules and 500 installed programs, in a 1280 x 720 window (desktop columns)
// and a 390 x 844 one (phone rails):
//  - Refresh: the 10 s tick, every card's status read again and updated in place;
//  - Rebuild: the body built anew with its layout (what every change cost before cards were updated
//    in place; the baseline);
//  - Toggle: input to frame: a rule switched off or on through the rule state, the screen told, and
//    the events run until the changed widgets are laid out and painted; ToggleRebuild is the same
//    with the body built anew (the baseline). The store write that follows is not timed.
// Also the status labels of the 200 cards alone. The stores live in a temporary folder.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QVBoxLayout>
#include <QEventLoop>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/providers/focus_rules_provider.h"
#include "app/screens/rules/rule_flow.h"
#include "app/screens/rules/rules_screen.h"
#include "app/screens/rules/rules_screen_logic.h"
#include "app/services/database/hive_storage.h"
#include "app/services/storage/storage_service.h"
#include "app/theme/app_theme.h"
#include "engine/ui/media.h"
#include "page_bench.h"

namespace {

using namespace tavix;

using benchpage::wait;

struct World {
    std::filesystem::path dir;
    std::unique_ptr<FocusRulesProvider> rules;
    std::vector<std::map<std::string, std::string>> installed;

    World() {
        char tmpl[] = "/tmp/tavix-rules-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("APPDATA", dir.c_str(), 1);
        setenv("TZ", "Europe/Berlin", 1);
        wait(initializeHiveStorage());
        wait(openHiveBoxes());
        wait(StorageService::getInstance());
        rules = std::make_unique<FocusRulesProvider>();
        wait(rules->init());
        for (int i = 0; i < 500; ++i)
            installed.push_back({{"packageName", "app" + std::to_string(i) + ".exe"},
                                 {"name", "Program " + std::to_string(i)},
                                 {"iconBase64", ""}});
        for (int i = 0; i < 200; ++i) {
            FocusRule r;
            r.id = "r";  // appended: GCC 12 reports a false -Wrestrict on "r" + std::to_string(i)
            r.id += std::to_string(i);
            r.name = "Rule " + std::to_string(i);
            r.startMinutes = (i * 37) % 1440;
            r.endMinutes = (r.startMinutes + 60 + (i * 53) % 600) % 1440;
            if (i % 3 == 0) r.days = {1, 2, 3, 4, 5};
            if (i % 10 == 0) r.type = FocusRuleType::timeLimit;
            if (i % 11 == 0) r.enabled = false;
            for (int a = 0; a < 5; ++a) r.apps.push_back("app" + std::to_string((i * 7 + a) % 500) + ".exe");
            wait(rules->addRule(r));
        }
        RuleFlow::setEnvironmentForTests(rules.get(), [] { return std::string("strict"); });
    }
    ~World() {
        RuleFlow::setEnvironmentForTests(nullptr, nullptr);
        rules->dispose();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

World& world() {
    static World w;
    return w;
}

void refresh(benchmark::State& state, QSize size, bool full) {
    World& w = world();
    QWidget window;
    auto* screen = new FocusRulesScreen(w.rules.get());
    screen->applyMeta(w.installed);
    benchpage::showPage(window, size, screen);
    QCoreApplication::processEvents();
    for (auto _ : state) {
        if (full)
            screen->rebuildBody();
        else
            screen->refresh();
        QCoreApplication::sendPostedEvents();  // layout of the new body
        benchmark::DoNotOptimize(screen->blockedNow().apps.size());
    }
    state.counters["blocked_now"] = static_cast<double>(screen->blockedNow().apps.size());
}

// The 10 s tick: statuses read again and updated in place.
void BM_RefreshDesktop(benchmark::State& state) { refresh(state, QSize(1280, 720), false); }
void BM_RefreshPhone(benchmark::State& state) { refresh(state, QSize(390, 844), false); }
// A change of the rules or of the blocked-now set: the body built anew.
void BM_RebuildDesktop(benchmark::State& state) { refresh(state, QSize(1280, 720), true); }
void BM_RebuildPhone(benchmark::State& state) { refresh(state, QSize(390, 844), true); }

// Runs queued events (layout, then painting of the changed parts) until none are left.
void flushFrame() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void toggle(benchmark::State& state, QSize size, bool rebuildBody) {
    World& w = world();
    QWidget window;
    auto* screen = new FocusRulesScreen(w.rules.get());
    screen->applyMeta(w.installed);
    benchpage::showPage(window, size, screen);
    screen->rebuild();
    flushFrame();
    const std::string id = "r1";
    for (auto _ : state) {
        HorizontalRuleCard* card = screen->cardFor(id);
        const bool on = !(card && card->rule().enabled);
        bool done = false;
        auto run = [&]() -> QCoro::Task<> {
            co_await w.rules->toggleRule(id, on);
            done = true;
        };
        auto task = run();
        while (!((card = screen->cardFor(id)) && card->rule().enabled == on))
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (rebuildBody) screen->rebuildBody();
        flushFrame();
        state.PauseTiming();
        while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        state.ResumeTiming();
    }
    state.counters["body_builds"] = static_cast<double>(screen->bodyBuilds());
}

void BM_ToggleDesktop(benchmark::State& state) { toggle(state, QSize(1280, 720), false); }
void BM_TogglePhone(benchmark::State& state) { toggle(state, QSize(390, 844), false); }
void BM_ToggleRebuildDesktop(benchmark::State& state) { toggle(state, QSize(1280, 720), true); }
void BM_ToggleRebuildPhone(benchmark::State& state) { toggle(state, QSize(390, 844), true); }

void BM_CardLabels(benchmark::State& state) {
    World& w = world();
    const auto& list = w.rules->rules();
    for (auto _ : state) {
        const DateTime now = DateTime::now();
        std::size_t n = rulescreen::blockedNow(list, now, false, true).apps.size();
        for (const FocusRule& r : list) n += rulescreen::ruleCardStatus(r, now, false, true).label.size();
        benchmark::DoNotOptimize(n);
    }
}

BENCHMARK(BM_RefreshDesktop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshPhone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildDesktop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildPhone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToggleDesktop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TogglePhone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToggleRebuildDesktop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToggleRebuildPhone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CardLabels)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return benchpage::runOffscreen(argc, argv);
}
