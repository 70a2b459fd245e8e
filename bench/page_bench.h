#pragma once
// Shared by the benchmarks of one page of the app: waiting for a task on the event loop, the page
// shown in a dark window of a given size, a click timed to its frame, and the program's main. The
// pages run on a private X display (Xvfb with openbox, the xcb platform) when the X tools are
// there: a click is a real press through the X server and its time runs to the frame that reached
// the server (bench/x_frames.h). Without them they run offscreen, timed to the painted frame.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QMouseEvent>
#include <QSize>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "app/theme/app_theme.h"
#include "bench/x_frames.h"
#include "engine/ui/media.h"
#include "tests/runner/x_session.h"

namespace benchpage {

// Runs the event loop until the task has ended.
template <typename T>
void wait(QCoro::Task<T> task) {
    bool done = false;
    auto run = [&]() -> QCoro::Task<> {
        co_await std::move(task);
        done = true;
    };
    auto t = run();
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Runs the event loop for ms milliseconds.
inline void pump(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Lays the page edge to edge into the window, in the dark theme at that size, and shows it (on X,
// until the window is on the screen).
inline void showPage(QWidget& window, QSize size, QWidget* page) {
    window.resize(size);
    tavix::Theme::apply(&window, tavix::AppTheme::darkTheme());
    tavix::ui::MediaInfo::instance().watchWindow(&window);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    if (page) layout->addWidget(page);
    window.show();
    tavix::ui::MediaInfo::broadcast(&window);
    for (int i = 0; i < 500 && !(window.windowHandle() && window.windowHandle()->isExposed()); ++i) pump(10);
    pump(200);  // the window manager's placement and the first frames
}

// The watching connection of this process (on X only).
inline std::unique_ptr<benchx::FrameWatch>& frameSlot() {
    static std::unique_ptr<benchx::FrameWatch> watch;
    return watch;
}
inline benchx::FrameWatch* frames() {
    auto& watch = frameSlot();
    if (!watch && benchx::onX()) watch = std::make_unique<benchx::FrameWatch>();
    return watch && watch->ok() ? watch.get() : nullptr;
}

// A left click as the window system delivers it: press and release at the widget's centre.
inline void sendClick(QWidget* w) {
    const QPointF local = QRectF(w->rect()).center();
    const QPointF global = w->mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(w, &release);
}

// Watches the window's frames (once per window).
inline benchx::FrameWatch* watching(QWidget* window) {
    benchx::FrameWatch* watch = frames();
    if (!watch) return nullptr;
    static std::set<uint32_t> watched;
    const auto id = static_cast<uint32_t>(window->winId());
    if (watched.insert(id).second) watch->watch(id);
    return watch;
}

// An update that `action` starts in the program (not through the mouse), timed the same way.
inline benchx::ClickTimes timeAction(QWidget* window, const std::function<void()>& action,
                                     const std::function<void()>& settle, const std::function<bool()>& arrived) {
    if (benchx::FrameWatch* watch = watching(window))
        return benchx::timeUpdate(
            *watch,
            [&] {
                const long long t = benchx::nowNanos();
                action();
                return t;
            },
            settle, arrived);
    settle();
    const long long t0 = benchx::nowNanos();
    action();
    while (arrived && !arrived()) QCoreApplication::processEvents(QEventLoop::AllEvents);
    settle();
    benchx::ClickTimes out;
    out.firstMs = out.lastMs = static_cast<double>(benchx::nowNanos() - t0) / 1e6;
    return out;
}

// One click on `target`, timed: on X from the press through the server to the first and to the
// last frame of the update at the server; offscreen from the press to the end of `settle`. The
// events run until `arrived` holds, then `settle` completes the update.
inline benchx::ClickTimes timeClick(QWidget* target, const std::function<void()>& settle,
                                    const std::function<bool()>& arrived) {
    if (benchx::FrameWatch* watch = watching(target->window()))
        return benchx::clickAndTime(*watch, target, settle, arrived);
    return timeAction(
        target->window(), [target] { sendClick(target); }, settle, arrived);
}

// Medians and 95th percentiles of the clicks of a benchmark, as its counters.
struct ClickStats {
    std::vector<double> first, last;
    void add(const benchx::ClickTimes& t) {
        if (t.firstMs >= 0) first.push_back(t.firstMs);
        if (t.lastMs >= 0) last.push_back(t.lastMs);
    }
    void report(benchmark::State& state) const {
        state.counters["first_p50_ms"] = benchx::percentile(first, 0.5);
        state.counters["frame_p50_ms"] = benchx::percentile(last, 0.5);
        state.counters["frame_p95_ms"] = benchx::percentile(last, 0.95);
        state.counters["on_x"] = frames() ? 1 : 0;
    }
};

// The baseline: the Qt click->repaint program in this process, timed the same way.
inline void clickRepaintBaseline(benchmark::State& state) {
    benchx::ClickRepaint window;
    tavix::Theme::apply(&window, tavix::AppTheme::darkTheme());
    window.show();
    for (int i = 0; i < 500 && !(window.windowHandle() && window.windowHandle()->isExposed()); ++i) pump(10);
    pump(200);
    ClickStats stats;
    auto settle = [] {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    };
    for (auto _ : state) {
        const int before = window.clicks();
        const benchx::ClickTimes t = timeClick(&window, settle, [&] { return window.clicks() != before; });
        stats.add(t);
        state.SetIterationTime(t.lastMs / 1e3);
    }
    stats.report(state);
}

// The baseline below the toolkit: the Xlib reactor in a child process (on X only).
inline void xlibReactorBaseline(benchmark::State& state) {
    benchx::FrameWatch* watch = frames();
    if (!watch) {
        state.SkipWithError("no X display");
        return;
    }
    std::vector<double> all;
    for (auto _ : state) {
        const std::vector<double> times =
            benchx::timeXlibReactor(*watch, QCoreApplication::applicationFilePath(), 50);
        all.insert(all.end(), times.begin(), times.end());
        state.SetIterationTime(benchx::percentile(times, 0.5) / 1e3);
    }
    state.counters["frame_p50_ms"] = benchx::percentile(all, 0.5);
    state.counters["frame_p95_ms"] = benchx::percentile(all, 0.95);
}

// The main of a page benchmark: the Xlib reactor when asked for; else a private X display when the
// X tools are there (offscreen otherwise, or the platform the environment names), one
// QApplication, then the benchmarks.
inline int runPages(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--xlib-reactor") return benchx::runXlibReactor();
    std::unique_ptr<tavix::runner::testing::XSession> x;
    if (!std::getenv("QT_QPA_PLATFORM") && tavix::runner::testing::XSession::Available()) {
        x = std::make_unique<tavix::runner::testing::XSession>();
        if (x->Ok()) setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    int rc = 0;
    {
        QApplication app(argc, argv);
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        frameSlot().reset();
    }
    return rc;
}

}  // namespace benchpage
