// bench-libs: app_ui Qt6::Widgets PkgConfig::XBENCH
// The rules tab with 200 rules and 500 installed programs, in a 1280 x 720 window (desktop columns)
// and a 390 x 844 one (phone rails), on a private X display (Xvfb with openbox; offscreen without
// the X tools), each time running to the frame that reached the X server (bench/x_frames.h):
//  - Open: a click on the rail's "Rules" (a press and release through the X server) puts the tab
//    into the page navigator with the tab transition, as the main shell does: first the page made
//    (OpenFirst), then the page kept from before (OpenAgain); time to the first frame after the
//    click (frame_p50_ms: to the last frame of the events it caused);
//  - Refresh: the 10 s tick, every card's status read again and updated in place (CPU of the call);
//  - Rebuild: the body built anew with its layout (what every change cost before cards were updated
//    in place; the baseline);
//  - Toggle: input to frame: a rule switched off or on through the rule state, the screen told, and
//    the events run until the changed widgets are laid out and painted; ToggleRebuild is the same
//    with the body built anew (the baseline). The store write that follows is not timed;
//  - QtClickRepaint and XlibReactor: the baselines, timed the same way.
// Also the status labels of the 200 cards alone. The stores live in a temporary folder.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/providers/focus_rules_provider.h"
#include "app/screens/rules/rule_flow.h"
#include "app/screens/rules/rules_screen.h"
#include "app/screens/rules/rules_screen_logic.h"
#include "app/screens/shell/app_routes.h"
#include "app/screens/shell/main_shell.h"
#include "app/services/database/hive_storage.h"
#include "app/services/storage/storage_service.h"
#include "app/theme/app_theme.h"
#include "app/theme/colors.h"
#include "engine/ui/media.h"
#include "engine/ui/navigator.h"
#include "bench/bench_rules.h"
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
        for (int i = 0; i < 200; ++i) wait(rules->addRule(benchrules::rule(i)));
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

// Runs the events until the screen has made every card (a long list fills over a few frames).
void fill(FocusRulesScreen* screen) {
    while (screen->filling()) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void refresh(benchmark::State& state, QSize size, bool full) {
    World& w = world();
    QWidget window;
    auto* screen = new FocusRulesScreen(w.rules.get());
    screen->applyMeta(w.installed);
    benchpage::showPage(window, size, screen);
    QCoreApplication::processEvents();
    fill(screen);
    for (auto _ : state) {
        if (full) {
            screen->rebuildBody();
            fill(screen);
        } else {
            screen->refresh();
        }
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

// A rule that is not in its window now (a switch-off is never refused).
std::string quietRule(const FocusRulesProvider& rules) {
    const DateTime now = DateTime::now();
    for (const FocusRule& r : rules.rules())
        if (!r.isActiveNow(now)) return r.id;
    return rules.rules().front().id;
}

void toggle(benchmark::State& state, QSize size, bool rebuildBody) {
    World& w = world();
    QWidget window;
    auto* screen = new FocusRulesScreen(w.rules.get());
    screen->applyMeta(w.installed);
    benchpage::showPage(window, size, screen);
    screen->rebuild();
    flushFrame();
    fill(screen);
    const std::string id = quietRule(*w.rules);
    benchpage::ClickStats stats;
    for (auto _ : state) {
        HorizontalRuleCard* card = screen->cardFor(id);
        const bool on = !(card && card->rule().enabled);
        bool done = false;
        auto run = [&]() -> QCoro::Task<> {
            co_await w.rules->toggleRule(id, on);
            done = true;
        };
        std::optional<QCoro::Task<>> task;
        bool rebuilt = false;
        auto arrived = [&] { return (card = screen->cardFor(id)) && card->rule().enabled == on; };
        const benchx::ClickTimes t = benchpage::timeAction(
            &window, [&] { task.emplace(run()); },
            [&] {
                // The baseline: the body built anew once the change has come.
                if (rebuildBody && task && !rebuilt && arrived()) {
                    screen->rebuildBody();
                    fill(screen);
                    rebuilt = true;
                }
                flushFrame();
            },
            arrived);
        stats.add(t);
        state.SetIterationTime(t.firstMs / 1e3);
        while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        task.reset();
    }
    stats.report(state);
    state.counters["body_builds"] = static_cast<double>(screen->bodyBuilds());
}

void BM_ToggleDesktop(benchmark::State& state) { toggle(state, QSize(1280, 720), false); }
void BM_TogglePhone(benchmark::State& state) { toggle(state, QSize(390, 844), false); }
void BM_ToggleRebuildDesktop(benchmark::State& state) { toggle(state, QSize(1280, 720), true); }
void BM_ToggleRebuildPhone(benchmark::State& state) { toggle(state, QSize(390, 844), true); }

// The main shell in small: the rail's "Overview" and "Rules" beside a page navigator whose pages
// are kept while hidden; a tap goes to its page with the tab transition.
struct MiniShell {
    QWidget window;
    ui::Navigator* nav;
    DesktopRailItem* home;
    DesktopRailItem* rules;
    FocusRulesScreen* shown = nullptr;

    explicit MiniShell(QSize size) {
        auto* page = new QWidget();
        auto* row = new QHBoxLayout(page);
        row->setContentsMargins(0, 0, 0, 0);
        auto* rail = new QWidget();
        rail->setFixedWidth(248);
        auto* col = new QVBoxLayout(rail);
        home = new DesktopRailItem(0);
        rules = new DesktopRailItem(1);
        col->addWidget(home);
        col->addWidget(rules);
        col->addStretch(1);
        row->addWidget(rail);
        nav = new ui::Navigator();
        row->addWidget(nav, 1);
        QObject::connect(home, &DesktopRailItem::tapped, nav, [this] { go(QStringLiteral("/dashboard")); });
        QObject::connect(rules, &DesktopRailItem::tapped, nav, [this] { go(QStringLiteral("/rules")); });
        benchpage::showPage(window, size, page);
        go(QStringLiteral("/dashboard"));
        flushFrame();
    }
    void go(const QString& location) {
        const ui::RouteState state = ui::RouteState::fromLocation(location);
        const bool toRules = location == QLatin1String("/rules");
        home->setState(true, !toRules, colors::accent());
        rules->setState(true, toRules, colors::accent());
        nav->setBase(
            location, state,
            [this, toRules]() -> QWidget* {
                if (!toRules) return new QWidget();
                auto* screen = new FocusRulesScreen(world().rules.get());
                screen->applyMeta(world().installed);
                return screen;
            },
            tabPage(state), true);
        shown = toRules ? qobject_cast<FocusRulesScreen*>(nav->basePage()) : nullptr;
    }
};

// Runs the events until the transition in the navigator has ended (untimed steps).
void settleTransition(ui::Navigator* nav) {
    for (int i = 0; i < 400 && nav->inTransition(); ++i) benchpage::pump(5);
    flushFrame();
}

void open(benchmark::State& state, bool kept) {
    world();
    MiniShell shell(QSize(1280, 720));
    benchpage::ClickStats stats;
    int builds = 0;
    for (auto _ : state) {
        if (!kept) shell.nav->forget(QStringLiteral("/rules"));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const benchx::ClickTimes t = benchpage::timeClick(
            shell.rules, [] { flushFrame(); }, [&] { return shell.shown != nullptr; });
        stats.add(t);
        state.SetIterationTime(t.firstMs / 1e3);
        settleTransition(shell.nav);
        if (!shell.shown || !shell.shown->cardFor("r1")) {
            state.SkipWithError("the rules tab did not show its cards");
            break;
        }
        builds = shell.shown->bodyBuilds();
        shell.go(QStringLiteral("/dashboard"));
        settleTransition(shell.nav);
    }
    stats.report(state);
    state.counters["body_builds"] = builds;  // of the page shown last
}

void BM_OpenFirst(benchmark::State& state) { open(state, false); }
void BM_OpenAgain(benchmark::State& state) { open(state, true); }

// The baselines of the same run: the Qt click->repaint program and the Xlib reactor.
void BM_QtClickRepaint(benchmark::State& state) { benchpage::clickRepaintBaseline(state); }
void BM_XlibReactor(benchmark::State& state) { benchpage::xlibReactorBaseline(state); }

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
BENCHMARK(BM_ToggleDesktop)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TogglePhone)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToggleRebuildDesktop)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToggleRebuildPhone)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenFirst)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAgain)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QtClickRepaint)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XlibReactor)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CardLabels)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return benchpage::runPages(argc, argv);
}

#include "bench/xlib_reactor.h"
