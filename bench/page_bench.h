#pragma once
// Shared by the benchmarks of one page of the app offscreen: waiting for a task on the event loop,
// the page shown in a dark window of a given size, and the program's main.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QSize>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdlib>

#include "app/theme/app_theme.h"
#include "engine/ui/media.h"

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

// Lays the page edge to edge into the window, in the dark theme at that size, and shows it.
inline void showPage(QWidget& window, QSize size, QWidget* page) {
    window.resize(size);
    tavix::Theme::apply(&window, tavix::AppTheme::darkTheme());
    tavix::ui::MediaInfo::instance().watchWindow(&window);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
    window.show();
    tavix::ui::MediaInfo::broadcast(&window);
}

// The main of a page benchmark: one QApplication on the offscreen platform unless the environment
// names another, then the benchmarks.
inline int runOffscreen(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace benchpage
