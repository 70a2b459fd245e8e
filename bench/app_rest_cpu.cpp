// bench-libs: runner_core app_providers Qt6::Widgets
// CPU of the program left alone on each screen, on a private X display (Xvfb with openbox, the xcb
// platform): a child process of this program hosts the real app module in the main window the
// way the desktop program does (1280 x 720, desktop rail), for an account that is signed in and
// past the onboarding, with 20,000 focus sessions, one rule enforcing all day and 200 rules more,
// and 500 installed programs (desktop entries with icons, the programs the rules name). For each
// screen the child goes there through its link, waits, then reports its process CPU time and its
// main thread's over a window of wall time (60 s; percent of one core) and the frames its windows
// painted per second. The screens: the dashboard on arrival (the badge's turn and the dot's pulses)
// and at rest, insights, rules, focus timer, profile, shield, Focus Pools, the dashboard again after
// all of them, and minimised. Then the same account during a running focus session (dashboard and
// focus timer), and an empty account (no history, no rules, no programs) on the dashboard. Beside
// them in the same run, a Qt hello-world (one window, one label) left alone the same way.
//
//   bench_app_rest_cpu [--sessions N] [--rules N] [--programs N] [--seconds S]
#include <QAbstractButton>
#include <QKeyEvent>
#include <QMouseEvent>

#include <QPaintEvent>
#include <QPointer>
#include <QRegion>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "bench/app_child.h"
#include "tests/runner/x_session.h"

namespace {

using namespace benchapp;

// Counts the frames painted: one per update request a top-level window handles; and, to see what
// causes them, the paint events by widget class, the share of the window each frame repaints, and
// the timer events by the class of the timer's owner.
class FrameCount : public QObject {
  public:
    int frames = 0;
    bool dashboardPainted = false;
    std::map<QString, int> paints, timers;
    double paintedShare = 0;  // summed over the frames
    void reset() {
        frames = 0;
        paints.clear();
        timers.clear();
        paintedShare = 0;
        region_ = QRegion();
    }
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::UpdateRequest && o->isWidgetType() && static_cast<QWidget*>(o)->isWindow()) {
            ++frames;
            closeFrame();
            window_ = static_cast<QWidget*>(o);
        }
        if (e->type() == QEvent::Paint && o->isWidgetType()) {
            auto* w = static_cast<QWidget*>(o);
            ++paints[className(o)];
            if (w->window() == window_ || !window_) {
                window_ = w->window();
                const QRegion r = static_cast<QPaintEvent*>(e)->region();
                region_ += r.translated(w->mapTo(w->window(), QPoint(0, 0)));
            }
        }
        if (e->type() == QEvent::Timer) {
            QString key = className(o);
            if (o->parent()) key += QLatin1String(" of ") + className(o->parent());
            ++timers[key];
        }
        if (e->type() == QEvent::Paint && !dashboardPainted && within(o, "tavix::DashboardScreen"))
            dashboardPainted = true;
        return false;
    }
    // The most frequent few of a count, per second of wall time.
    static QString top(const std::map<QString, int>& counts, double wall) {
        std::vector<std::pair<int, QString>> v;
        for (const auto& [k, n] : counts) v.push_back({n, k});
        std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        QStringList out;
        for (std::size_t i = 0; i < v.size() && i < 4; ++i)
            out << QStringLiteral("%1 %2/s").arg(v[i].second).arg(v[i].first / wall, 0, 'f', 1);
        return out.join(QLatin1String(", "));
    }
    double meanShare() {
        closeFrame();
        return frames > 0 ? 100.0 * paintedShare / frames : 0;
    }

  private:
    static QString className(const QObject* o) {
        return QString::fromLatin1(o->metaObject()->className()).section(QLatin1String("::"), -1);
    }
    void closeFrame() {
        if (window_ && !region_.isEmpty()) {
            const QRegion within = region_ & window_->rect();
            double area = 0;
            for (const QRect& r : within) area += double(r.width()) * r.height();
            paintedShare += area / std::max(1.0, double(window_->width()) * window_->height());
        }
        region_ = QRegion();
    }
    QPointer<QWidget> window_;
    QRegion region_;
};

void pump(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

int g_seconds = 60;

void measure(const char* screen, FrameCount& count, int settleMs) {
    pump(settleMs);
    count.reset();
    const double c0 = cpuSeconds(), m0 = threadCpuSeconds();
    const long long w0 = monoNanos();
    pump(g_seconds * 1000);
    const double wall = (monoNanos() - w0) / 1e9;
    // The pages shown, by class, to see that the link led where it should.
    QStringList shown;
    for (QWidget* w : QApplication::allWidgets()) {
        const QString name =
            QString::fromLatin1(w->metaObject()->className()).section(QLatin1String("::"), -1);
        if (w->isVisible() &&
            (name.endsWith(QLatin1String("Screen")) || name.endsWith(QLatin1String("Page"))) &&
            !shown.contains(name))
            shown << name;
    }
    const double cpu = 100.0 * (cpuSeconds() - c0) / wall, main = 100.0 * (threadCpuSeconds() - m0) / wall;
    const double share = count.meanShare();
    std::printf("SCREEN %s|%.3f|%.3f|%.1f|%s|%.1f|%s|%s\n", screen, cpu, main, count.frames / wall,
                qPrintable(shown.join(QLatin1Char(' '))), share,
                qPrintable(FrameCount::top(count.paints, wall)),
                qPrintable(FrameCount::top(count.timers, wall)));
    std::fflush(stdout);
}

// A tap on a rail destination (its release inside it) or a click on a button, by accessible name.
bool tap(const char* className, const QString& name) {
    QWidget* w = findVisible(className, name);
    if (!w) {
        std::fprintf(stderr, "app_rest_cpu: no %s \"%s\" shown\n", className, qPrintable(name));
        return false;
    }
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        b->click();
        return true;
    }
    const QPointF c = QRectF(w->rect()).center();
    QMouseEvent press(QEvent::MouseButtonPress, c, w->mapToGlobal(c), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, c, w->mapToGlobal(c), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(w, &press);
    QCoreApplication::sendEvent(w, &release);
    return true;
}

// The system back request (Esc) to the window.
void back(QWidget* window) {
    QWidget* to = QApplication::focusWidget() ? QApplication::focusWidget() : window;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(to, &press);
    QCoreApplication::sendEvent(to, &release);
}

// Starts the hosted app and waits for its dashboard.
bool arrive(Hosted& hosted, const fs::path& dataDir, FrameCount& count) {
    if (!hosted.start(dataDir)) return false;
    hosted.window.resize(1280, 720);
    for (int i = 0; i < 600 && !count.dashboardPainted; ++i) pump(100);
    if (!count.dashboardPainted) std::fprintf(stderr, "app_rest_cpu: the dashboard never showed\n");
    return count.dashboardPainted;
}

// Starts the hosted app on dataDir, waits for its dashboard, then runs the measurements of one mode.
int runHosted(int argc, char** argv, const fs::path& dataDir,
              const std::function<void(Hosted&, FrameCount&)>& measurements) {
    QApplication app(argc, argv);
    FrameCount count;
    app.installEventFilter(&count);
    Hosted hosted;
    if (!arrive(hosted, dataDir, count)) return 1;
    measurements(hosted, count);
    app.removeEventFilter(&count);
    return 0;
}

void measureRest(Hosted& hosted, FrameCount& count) {
    measure("dashboard on arrival", count, 0);
    measure("dashboard", count, 2000);
    const char* rail = "tavix::DesktopRailItem";
    if (tap("tavix::TopIconButton", QStringLiteral("Stats"))) measure("insights", count, 3000);
    if (tap(rail, QStringLiteral("Rules"))) measure("rules", count, 3000);
    if (tap(rail, QStringLiteral("Focus timer"))) measure("focus timer", count, 3000);
    if (tap(rail, QStringLiteral("Profile"))) measure("profile", count, 3000);
    if (tap(rail, QStringLiteral("Shield"))) measure("shield settings", count, 3000);
    if (tap(rail, QStringLiteral("Overview"))) {
        pump(1000);
        if (tap("tavix::TopIconButton", QStringLiteral("Pools"))) {
            measure("focus pools", count, 3000);
            back(&hosted.window);
        }
        measure("dashboard after all", count, 3000);
        hosted.window.showMinimized();
        measure("dashboard minimised", count, 500);
        hosted.window.showNormal();
    }
}

// During a running focus session: the dashboard, then the focus timer.
void measureSession(Hosted&, FrameCount& count) {
    measure("session: dashboard", count, 3000);
    if (tap("tavix::DesktopRailItem", QStringLiteral("Focus timer")))
        measure("session: focus timer", count, 3000);
}

// An account with nothing in it, on the dashboard.
void measureEmpty(Hosted&, FrameCount& count) {
    measure("empty account: dashboard", count, 12000);
}

int runHello(int argc, char** argv) {
    QApplication app(argc, argv);
    FrameCount count;
    app.installEventFilter(&count);
    HelloWorld hello;
    measure("Qt hello-world", count, 2000);
    app.removeEventFilter(&count);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path self = fs::canonical("/proc/self/exe");
    const fs::path buildData = self.parent_path().parent_path() / "bin" / "data";
    long sessions = 20000;
    int rules = 200, programs = 500;
    std::string mode;
    fs::path dataDir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--rest" || a == "--session" || a == "--empty") && i + 1 < argc) {
            mode = a;
            dataDir = argv[++i];
        }
        if (a == "--hello" || a == "--seed" || a == "--seed-session") mode = a;
        if (a == "--sessions" && i + 1 < argc) sessions = std::atol(argv[++i]);
        if (a == "--rules" && i + 1 < argc) rules = std::atoi(argv[++i]);
        if (a == "--programs" && i + 1 < argc) programs = std::atoi(argv[++i]);
        if (a == "--seconds" && i + 1 < argc) g_seconds = std::max(1, std::atoi(argv[++i]));
    }
    if (mode == "--rest") return runHosted(argc, argv, dataDir, measureRest);
    if (mode == "--session") return runHosted(argc, argv, dataDir, measureSession);
    if (mode == "--empty") return runHosted(argc, argv, dataDir, measureEmpty);
    if (mode == "--hello") return runHello(argc, argv);
    if (mode == "--seed") {
        seedAccount(argc, argv, sessions, rules);
        return 0;
    }
    if (mode == "--seed-session") {
        seedRunningSession(argc, argv);
        return 0;
    }
    if (!fs::exists(buildData / "libapp.so")) {
        std::fprintf(stderr, "no app module at %s\n", buildData.c_str());
        return 1;
    }
    if (!tavix::runner::testing::XSession::Available()) {
        std::puts("app_rest_cpu: skipped (Xvfb, openbox, xdotool or xprop missing)");
        return 0;
    }
    tavix::runner::testing::XSession x;
    if (!x.Ok()) {
        std::fprintf(stderr, "app_rest_cpu: no X display\n");
        return 1;
    }
    const QString exe = QString::fromStdString(self.string());
    const QString secs = QString::number(g_seconds);
    const int wait = (g_seconds + 30) * 20 * 1000;
    QByteArray out;
    {
        Account hello(buildData, x.Display());
        out += runChild(exe, {"--hello", "--seconds", secs}, hello.env, wait);
    }
    {
        Account account(buildData, x.Display(), programs);
        runChild(exe, {"--seed", "--sessions", QString::number(sessions), "--rules", QString::number(rules)},
                 account.env, 600000);
        const QString data = QString::fromStdString(account.dataDir.string());
        out += runChild(exe, {"--rest", data, "--seconds", secs}, account.env, wait);
        runChild(exe, {"--seed-session"}, account.env, 60000);
        out += runChild(exe, {"--session", data, "--seconds", secs}, account.env, wait);
    }
    {
        Account empty(buildData, x.Display());
        runChild(exe, {"--seed", "--sessions", "0", "--rules", "0"}, empty.env, 60000);
        out += runChild(exe, {"--empty", QString::fromStdString(empty.dataDir.string()), "--seconds", secs},
                        empty.env, wait);
    }
    std::printf("app_rest_cpu: %ld sessions, %d rules, %d installed programs, %d s windows; load %s\n",
                sessions, rules + 1, programs, g_seconds, qPrintable(loadAverage()));
    for (const QByteArray& line : out.split('\n')) {
        if (!line.startsWith("SCREEN ")) continue;
        const QList<QByteArray> f = line.mid(7).split('|');
        if (f.size() != 8) continue;
        std::printf(
            "app_rest_cpu: %-26s %7.3f %% of a core (main thread %7.3f %%)  %6.1f frames/s, %5.1f %% of the "
            "window each  (shown: %s)\n",
            f[0].constData(), f[1].toDouble(), f[2].toDouble(), f[3].toDouble(), f[5].toDouble(),
            f[4].constData());
        std::printf("app_rest_cpu: %-26s   paints: %s\n", "", f[6].constData());
        std::printf("app_rest_cpu: %-26s   timers: %s\n", "", f[7].constData());
    }
    return 0;
}
