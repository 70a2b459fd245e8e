// bench-libs: app_ui Qt6::Widgets PkgConfig::XBENCH
// The insights page as a user meets it, with 20,000 and 200,000 focus sessions in the store (five
// years) and 200 rules, in a 1280 x 720 window (desktop columns), on a private X display (Xvfb with
// openbox; offscreen without the X tools):
//  - DayChange: input to frame: a press and release of the mouse through the X server on the
//    previous-day or next-day button, then the events run until a pass of the event loop paints
//    nothing more, so the changed panels are laid out and painted (the page's figures for the new
//    day included); the time runs to the last frame of the change that reached the X server
//    (first_p50_ms: to its first frame). It counts the widgets painted per change;
//  - QtClickRepaint and XlibReactor: the baselines, timed the same way;
//  - Figures: what the page computes for a day from the loaded sessions alone (the data part of a
//    day change; the baseline the page's own work is set beside).
// The stores live in a temporary folder.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QMouseEvent>
#include <QVBoxLayout>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "app/providers/focus_provider.h"
#include "app/providers/focus_rules_provider.h"
#include "app/providers/user_provider.h"
#include "app/screens/insights/insights_figures.h"
#include "app/screens/insights/insights_panels.h"
#include "app/screens/insights/insights_screen.h"
#include "app/services/database/box_records.h"
#include "app/services/database/box_store.h"
#include "app/services/database/database_service.h"
#include "app/services/database/hive_storage.h"
#include "app/services/storage/storage_service.h"
#include "app/theme/app_theme.h"
#include "app/widgets/obsidian.h"
#include "engine/ui/media.h"
#include "bench/bench_rules.h"
#include "page_bench.h"

namespace {

using namespace tavix;
namespace fs = std::filesystem;

using benchpage::wait;

struct World {
    fs::path dir;
    DatabaseService* db = nullptr;
    std::unique_ptr<FocusProvider> focus;
    std::unique_ptr<UserProvider> users;
    std::unique_ptr<FocusRulesProvider> rules;
    long loaded = -1;

    World() {
        char tmpl[] = "/tmp/tavix-insights-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("APPDATA", dir.c_str(), 1);
        setenv("XDG_DOCUMENTS_DIR", (dir / "documents").c_str(), 1);
        setenv("TZ", "Europe/Berlin", 1);
        wait(initializeHiveStorage());
        wait(openHiveBoxes());
        StorageService* storage = nullptr;
        auto getStorage = [&]() -> QCoro::Task<> { storage = co_await StorageService::getInstance(); };
        wait(getStorage());
        auto getDb = [&]() -> QCoro::Task<> { db = co_await DatabaseService::getInstance(); };
        wait(getDb());
        users = std::make_unique<UserProvider>();
        wait(users->loadUser(*storage));
        rules = std::make_unique<FocusRulesProvider>();
        wait(rules->init());
        for (int i = 0; i < 200; ++i) wait(rules->addRule(benchrules::rule(i)));
        focus = std::make_unique<FocusProvider>();
    }
    ~World() {
        focus->dispose();
        rules->dispose();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // The history: `n` sessions over five years, the newest few in the last days.
    void load(long n) {
        if (loaded == n) return;
        wait(db->clearAll());
        std::mt19937 rng(7);
        const DateTime now = DateTime::now();
        const int span = 5 * 365 * 24 * 60;
        std::vector<std::pair<std::string, std::string>> values;
        for (long i = 0; i < n; ++i) {
            FocusSessionModel s;
            s.id = "session-" + std::to_string(1000000 + i);
            s.startedAt =
                i < 40 ? now - std::chrono::minutes(30 + 170 * i) : now - std::chrono::minutes(rng() % span);
            s.durationMinutes = 15 + rng() % 60;
            s.wasCompleted = rng() % 5 != 0;
            if (s.wasCompleted) s.completedAt = s.startedAt.plusMinutes(s.durationMinutes);
            s.xpEarned = s.wasCompleted ? 30 : 0;
            s.category = i % 3 == 0 ? "Work" : (i % 3 == 1 ? "Study" : "Writing");
            s.taskTitle = "Write the quarterly report";
            values.emplace_back(s.id, boxrec::encode(s));
        }
        wait(BoxStore::instance().box("focus_sessions").putAll(std::move(values)));
        loaded = n;
    }
};

World& world() {
    static World w;
    return w;
}

void flushFrame() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Counts the paint events of every widget.
class PaintCounter : public QObject {
  public:
    long paints = 0;

  protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// Runs the events until a pass paints nothing more: the updated frame is complete.
void runToFrame(const PaintCounter& counter) {
    for (int pass = 0; pass < 50; ++pass) {
        const long before = counter.paints;
        flushFrame();
        if (counter.paints == before) return;
    }
}

void BM_DayChange(benchmark::State& state) {
    World& w = world();
    w.load(state.range(0));
    QWidget window;
    auto* screen = new InsightsScreen(*w.focus, *w.users, *w.rules);
    benchpage::showPage(window, QSize(1280, 720), screen);
    wait(screen->refresh());
    PaintCounter counter;
    QCoreApplication::instance()->installEventFilter(&counter);
    runToFrame(counter);
    int step = 0;
    const int builds = screen->buildCount();
    const long paints = counter.paints;
    benchpage::ClickStats stats;
    for (auto _ : state) {
        // Back two days, then forward two, and again.
        const bool back = (step++ % 4) < 2;
        DateSelector* selector = screen->dateSelector();
        QAbstractButton* button =
            back ? static_cast<QAbstractButton*>(selector->previousButton()) : selector->nextButton();
        const QString shown = selector->dateText();
        const benchx::ClickTimes t = benchpage::timeClick(
            button, [&] { runToFrame(counter); },
            [&] { return screen->dateSelector()->dateText() != shown; });
        if (screen->dateSelector()->dateText() == shown) {
            state.SkipWithError("the click did not change the day");
            break;
        }
        stats.add(t);
        state.SetIterationTime(t.lastMs / 1e3);
    }
    QCoreApplication::instance()->removeEventFilter(&counter);
    stats.report(state);
    state.counters["sessions_loaded"] = static_cast<double>(screen->sessions().size());
    state.counters["page_builds"] = static_cast<double>(screen->buildCount() - builds);
    state.counters["paints_per_change"] =
        benchmark::Counter(static_cast<double>(counter.paints - paints), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DayChange)->Arg(20000)->Arg(200000)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);

// The baselines of the same run: the Qt click->repaint program and the Xlib reactor.
void BM_QtClickRepaint(benchmark::State& state) { benchpage::clickRepaintBaseline(state); }
BENCHMARK(BM_QtClickRepaint)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);
void BM_XlibReactor(benchmark::State& state) { benchpage::xlibReactorBaseline(state); }
BENCHMARK(BM_XlibReactor)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Figures(benchmark::State& state) {
    World& w = world();
    w.load(state.range(0));
    const std::vector<FocusSessionModel> loaded = w.db->getFocusSessions(1000);
    const std::vector<FocusViolationModel> violations;
    const std::vector<FocusRule> rules = w.rules->rules();
    DateTime day = startOfLocalDay(DateTime::now());
    int step = 0;
    for (auto _ : state) {
        day = stepSelectedDay(day, (step++ % 4) < 2 ? -1 : 1);
        const DayFigures f = dayFigures(loaded, violations, day, false, 0, 0);
        benchmark::DoNotOptimize(dayHours(day, f.creditedPeriods, f.dayViolations));
        benchmark::DoNotOptimize(categoryBreakdown(f.creditedPeriods));
        benchmark::DoNotOptimize(rulesPanelFigures(rules, 0, false, violations, day, false));
        benchmark::DoNotOptimize(nextMoveText(f));
    }
}
BENCHMARK(BM_Figures)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return benchpage::runPages(argc, argv);
}

#include "bench/xlib_reactor.h"
