// bench-libs: app_ui
// CPU of the app over 60 s of a running focus session with the live view shown (offscreen, real
// clock and 1 s tick, real stores in a temporary data folder): process CPU time over wall time, the
// dial's repaints and the whole window's paint events, after a 5 s warm-up.
#include <qcoro/qcorotask.h>
#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "app/providers/focus_provider.h"
#include "app/providers/focus_rules_provider.h"
#include "app/providers/user_provider.h"
#include "app/screens/focus/focus_screen.h"
#include "app/screens/focus/live_view.h"
#include "app/services/database/database_service.h"
#include "app/services/database/hive_storage.h"
#include "app/services/storage/storage_service.h"
#include "app/theme/app_theme.h"
#include "engine/ui/overlay_host.h"

namespace {

using namespace tavix;

// Counts user and kernel time of every thread in the process, so work done off the GUI thread is
// in the figure too.
double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
// The monotonic clock does not jump when the system time is set, so differences stay true
// durations.
double wallSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// An event filter that tallies paint events in total and by the receiver's class name.
struct PaintCounter : QObject {
    int paints = 0;
    std::map<std::string, int> byClass;
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint) {
            ++paints;
            ++byClass[o->metaObject()->className()];
        }
        // False lets the event go on to its widget; true would swallow the paint being measured.
        return false;
    }
};

// Runs the event loop until the task ends, then returns its result. The lambda takes parameters,
// not captures: its closure is gone after this statement, while the coroutine frame keeps its
// parameters across suspensions. The references stay valid because the loop holds this stack frame
// until done is set.
template <typename T>
T wait(QCoro::Task<T> task) {
    bool done = false;
    std::optional<T> value;
    [](QCoro::Task<T> t, bool& d, std::optional<T>& v) -> QCoro::Task<> {
        v = co_await t;
        d = true;
    }(std::move(task), done, value);
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return *value;
}
void waitVoid(QCoro::Task<> task) {
    bool done = false;
    [](QCoro::Task<> t, bool& d) -> QCoro::Task<> {
        co_await t;
        d = true;
    }(std::move(task), done);
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

}  // namespace

int main(int argc, char** argv) {
    // Must be set before QApplication picks its platform; the 0 keeps a value already in the
    // environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // A writable array, because mkdtemp fills in the X's in place; dir then points into it until
    // the removal at the end.
    char tmpl[] = "/tmp/tavix-focus-bench-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir) return 1;
    setenv("APPDATA", dir, 1);
    // At least 5 seconds: "20" gives 20, while "2" or a word gives 5.
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
    QApplication app(argc, argv);

    waitVoid(initializeHiveStorage());
    waitVoid(openHiveBoxes());
    StorageService* storage = wait(StorageService::getInstance());
    DatabaseService* db = wait(DatabaseService::getInstance());
    UserProvider users;
    FocusRulesProvider rules;
    FocusProvider focus;
    waitVoid(users.loadUser(*storage));
    focus.setFocusDuration(100);
    waitVoid(focus.startSession({"steam.exe", "discord.exe", "zoom.exe"}, {"news.com"}, 5, *db, "balanced"));

    QWidget window;
    Theme::apply(&window, AppTheme::darkTheme());
    window.resize(1280, 720);
    auto* l = new QVBoxLayout(&window);
    l->setContentsMargins(0, 0, 0, 0);
    auto* screen = new FocusScreen(focus, users, rules);
    l->addWidget(screen);
    ui::OverlayHost::install(&window);
    window.show();

    PaintCounter counter;
    const double warm = wallSeconds() + 5;
    while (wallSeconds() < warm) QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    if (screen->view() != FocusScreen::View::live || !screen->liveView()) {
        std::fprintf(stderr, "live view not shown\n");
        return 1;
    }
    // Installed after the warm-up, so earlier paints are not counted, nor those of widgets created
    // later. findChildren leaves out the window itself, hence the separate call below.
    for (QWidget* w : window.findChildren<QWidget*>()) w->installEventFilter(&counter);
    window.installEventFilter(&counter);
    // The dial's count runs from its creation, so the window's share is a difference.
    const int dialBefore = screen->liveView()->dial()->paints();

    const double cpu0 = cpuSeconds(), wall0 = wallSeconds();
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    app.exec();
    const double cpu = cpuSeconds() - cpu0, wall = wallSeconds() - wall0;
    const int dialPaints = screen->liveView()->dial()->paints() - dialBefore;
    // The share uses measured wall time, not the requested seconds: 0.3 s CPU over 60 s prints
    // 0.500 %.
    std::printf("focus live view: %.1f s wall, %.3f s CPU = %.3f %% of one core; dial repaints %d (%.2f/s), "
                "widget paint events %d (%.2f/s); remaining %s\n",
                wall, cpu, 100.0 * cpu / wall, dialPaints, dialPaints / wall, counter.paints, counter.paints / wall,
                focus.timeDisplay().c_str());
    for (const auto& [name, n] : counter.byClass) std::printf("  %-36s %d\n", name.c_str(), n);
    window.close();
    // Deleting the screen also takes it out of the window's children, so the window will not
    // delete it again, and it is gone before the provider it uses is disposed.
    delete screen;
    focus.dispose();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
