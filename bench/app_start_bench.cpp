// bench-libs: runner_core app_providers Qt6::Widgets
// The desktop program's start as a user meets it, on a private X display (Xvfb with openbox): each
// start is a fresh process of this program in "child" mode, which hosts the real app module
// (data/libapp.so of the release build) in the main window the way the desktop program does, for
// an account that is signed in and past the onboarding, with no history, 20,000 and 200,000 focus
// sessions (and a year of rule windows). Per history size, the median over the runs of:
//   first frame   process start to the main window's first paint (the splash);
//   dashboard     process start to the dashboard's first paint;
//   memory        resident memory 3 s after the dashboard's first paint.
// Beside them, in the same run, a Qt hello-world started the same way (one window, one label), and
// the resident memory after a while of a running focus session.
//
//   bench_app_start [--runs N] [--sizes 0,20000,200000] [--session-seconds S]
#include <QCoreApplication>

#include "bench/app_child.h"
#include "tests/runner/x_session.h"

namespace {

using namespace benchapp;

// Prints FRAME at the window's first paint and DASHBOARD at the dashboard's, then RSS 3 s later.
class Marks : public QObject {
  public:
    explicit Marks(QWidget* window) : window_(window) {}
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() != QEvent::Paint || !o->isWidgetType()) return false;
        auto* w = static_cast<QWidget*>(o);
        if (!frame_ && w->window() == window_) {
            frame_ = true;
            std::printf("FRAME %lld\n", monoNanos());
            std::fflush(stdout);
        }
        if (!dashboard_ && within(o, "tavix::DashboardScreen")) {
            dashboard_ = true;
            std::printf("DASHBOARD %lld\n", monoNanos());
            std::fflush(stdout);
            QTimer::singleShot(3000, qApp, [] {
                std::printf("RSS %ld\n", rssKiB());
                std::fflush(stdout);
                QCoreApplication::exit(0);
            });
        }
        return false;
    }

  private:
    QWidget* window_;
    bool frame_ = false;
    bool dashboard_ = false;
};

int runStart(int argc, char** argv, const fs::path& dataDir) {
    QApplication app(argc, argv);
    Hosted hosted;
    Marks marks(&hosted.window);
    app.installEventFilter(&marks);
    if (!hosted.start(dataDir)) return 1;
    QTimer::singleShot(60000, &app, [] { QCoreApplication::exit(1); });
    const int rc = QApplication::exec();
    app.removeEventFilter(&marks);
    return rc;
}

int runHello(int argc, char** argv) {
    QApplication app(argc, argv);
    HelloWorld hello;
    Marks marks(&hello.window);
    app.installEventFilter(&marks);
    QTimer::singleShot(1000, &app, [] {
        std::printf("RSS %ld\n", rssKiB());
        std::fflush(stdout);
        QCoreApplication::exit(0);
    });
    return QApplication::exec();
}

// The resident memory after `seconds` of a running focus session.
int runSession(int argc, char** argv, const fs::path& dataDir, int seconds) {
    QApplication app(argc, argv);
    Hosted hosted;
    if (!hosted.start(dataDir)) return 1;
    QTimer::singleShot(seconds * 1000, &app, [] {
        std::printf("RSS %ld\n", rssKiB());
        std::fflush(stdout);
        QCoreApplication::exit(0);
    });
    return QApplication::exec();
}

struct Start {
    std::vector<double> frame, dashboard, rss;
};

Start starts(const QString& exe, const QStringList& args, const QProcessEnvironment& env, int runs) {
    Start s;
    for (int i = 0; i < runs; ++i) {
        long long t0 = 0;
        const QByteArray out = runChild(exe, args, env, 90000, &t0);
        const double frame = field(out, "FRAME"), dash = field(out, "DASHBOARD"), rss = field(out, "RSS");
        if (frame > 0) s.frame.push_back((frame - t0) / 1e6);
        if (dash > 0) s.dashboard.push_back((dash - t0) / 1e6);
        if (rss > 0) s.rss.push_back(rss / 1024.0);
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path self = fs::canonical("/proc/self/exe");
    const fs::path buildData = self.parent_path().parent_path() / "bin" / "data";
    int runs = 5;
    int sessionSeconds = 60;
    std::vector<long> sizes = {0, 20000, 200000};
    std::string mode;
    long seedSize = 0;
    fs::path dataDir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--start" || a == "--session" || a == "--hello" || a == "--seed" || a == "--seed-session"))
            mode = a;
        if (a == "--seed" && i + 1 < argc) seedSize = std::atol(argv[++i]);
        if ((a == "--start" || a == "--session") && i + 1 < argc) dataDir = argv[++i];
        if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        if (a == "--session-seconds" && i + 1 < argc) sessionSeconds = std::atoi(argv[++i]);
        if (a == "--sizes" && i + 1 < argc) {
            sizes.clear();
            for (const QString& n : QString::fromLocal8Bit(argv[++i]).split(',')) sizes.push_back(n.toLong());
        }
    }
    if (mode == "--start") return runStart(argc, argv, dataDir);
    if (mode == "--session") return runSession(argc, argv, dataDir, sessionSeconds);
    if (mode == "--hello") return runHello(argc, argv);
    if (mode == "--seed") {
        seedAccount(argc, argv, seedSize);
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
        std::puts("app_start: skipped (Xvfb, openbox, xdotool or xprop missing)");
        return 0;
    }
    tavix::runner::testing::XSession x;
    if (!x.Ok()) {
        std::fprintf(stderr, "app_start: no X display\n");
        return 1;
    }
    const QString exe = QString::fromStdString(self.string());

    Account helloAccount(buildData, x.Display());
    const Start hello = starts(exe, {"--hello"}, helloAccount.env, runs);
    std::printf(
        "app_start: %-26s first frame %6.0f ms                           memory %6.1f MiB (%zu runs)\n",
        "Qt hello-world", median(hello.frame), median(hello.rss), hello.frame.size());
    double emptyDashboard = -1;
    for (long n : sizes) {
        Account account(buildData, x.Display());
        const qint64 seedStart = monoNanos();
        runChild(exe, {"--seed", QString::number(n)}, account.env, 600000);
        const double seedSeconds = (monoNanos() - seedStart) / 1e9;
        const QString data = QString::fromStdString(account.dataDir.string());
        const Start s = starts(exe, {"--start", data}, account.env, runs);
        const double dash = median(s.dashboard);
        if (n == 0) emptyDashboard = dash;
        char label[64];
        std::snprintf(label, sizeof label, "%ld sessions", n);
        std::printf(
            "app_start: %-26s first frame %6.0f ms  dashboard %6.0f ms (%+5.0f ms)  memory %6.1f MiB "
            "(%zu runs; seeded in %.0f s)\n",
            label, median(s.frame), dash, emptyDashboard >= 0 ? dash - emptyDashboard : 0.0, median(s.rss),
            s.frame.size(), seedSeconds);
        std::fflush(stdout);
    }
    if (sessionSeconds > 0) {
        Account account(buildData, x.Display());
        runChild(exe, {"--seed", "0"}, account.env, 60000);
        runChild(exe, {"--seed-session"}, account.env, 60000);
        const QByteArray out = runChild(exe,
                                        {"--session", QString::fromStdString(account.dataDir.string()),
                                         "--session-seconds", QString::number(sessionSeconds)},
                                        account.env, (sessionSeconds + 60) * 1000);
        std::printf("app_start: resident memory after %d s of a running focus session: %.1f MiB\n",
                    sessionSeconds, field(out, "RSS") / 1024.0);
    }
    return 0;
}
