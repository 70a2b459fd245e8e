// bench-libs: runner_core app_providers Qt6::Widgets PkgConfig::XBENCH
// The screens visited in turn, as a user goes round them, on a private X display (Xvfb with
// openbox, the xcb platform): a child process of this program hosts the real app module in the
// main window the way the desktop program does (1280 x 720, desktop rail), for an account that is
// signed in and past the onboarding, with no history and with 200,000 focus sessions, 201 rules
// and 500 installed programs (desktop entries with icons). Each click is a press and release
// through the X server (XTest) on a rail destination or a dashboard link, timed to the first frame
// after it that reached the X server (Damage; bench/x_frames.h); first visits apart from later ones.
// One cycle: Rules, Focus timer, Profile, Managed, Shield, Overview, Stats (insights), Overview,
// Focus Pools and back. Memory: resident memory (with its anonymous part and the heap in use) 3 s
// after the dashboard's first paint and 3 s after the last of N cycles (20), and after each cycle;
// at both points also by kind of mapping (main heap, other anonymous, shared, font files, files)
// and what the system swapped out (under memory pressure resident memory drops without any
// memory given back).
// Beside them in the same run: a Qt hello-world's memory, and the Qt click->repaint program and the
// Xlib reactor timed the same way.
// With --per-screen, what each screen keeps after it is left: for each screen a fresh start of the
// app whose cycles visit only that screen (and the overview again), its resident memory and heap in
// use beside a start whose cycles visit nothing.
//
//   bench_app_routes [--sizes 0,200000] [--cycles N] [--rules N] [--programs N]
//                    [--per-screen [--only SCREEN]]
#include <QAbstractButton>
#include <QKeyEvent>
#include <QWindow>

#include <malloc.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

#include "bench/app_child.h"
#include "bench/x_frames.h"
#include "tests/runner/x_session.h"

namespace {

using namespace benchapp;

void pump(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Counts the paints (to run the events until a pass paints nothing more) and notes when the page
// of a class, or the transition layer of a page navigator, is first painted after arm().
class Painted : public QObject {
  public:
    long paints = 0;
    long long pagePaintedAt = 0;
    void arm(const char* page) {
        page_ = page;
        pagePaintedAt = 0;
    }
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() != QEvent::Paint) return false;
        ++paints;
        if (!pagePaintedAt && page_ && o->isWidgetType()) {
            auto* w = static_cast<QWidget*>(o);
            const bool layer = w->parentWidget() &&
                               std::strcmp(w->parentWidget()->metaObject()->className(), "tavix::ui::Navigator") == 0 &&
                               std::strcmp(w->metaObject()->className(), "QWidget") == 0;
            if (layer || within(o, page_)) pagePaintedAt = monoNanos();
        }
        return false;
    }
    void settle() {
        for (int pass = 0; pass < 50; ++pass) {
            const long before = paints;
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            if (paints == before) return;
        }
    }

  private:
    const char* page_ = nullptr;
};

bool shownPage(const char* className) {
    for (QWidget* w : QApplication::allWidgets())
        if (w->isVisible() && std::strcmp(w->metaObject()->className(), className) == 0) return true;
    return false;
}

void printMemory(const char* when) {
    const struct mallinfo2 m = mallinfo2();
    std::printf("MEMORY %s|%.1f|%.1f|%.1f|%.1f\n", when, rssKiB() / 1024.0, statusKiB("RssAnon") / 1024.0,
                statusKiB("RssShmem") / 1024.0, static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0));
    std::fflush(stdout);
}

// Resident memory by kind of mapping (MiB): the malloc heap of the main arena, other anonymous
// mappings (the other threads' arenas, large allocations, stacks), shared memory, font files and
// the other files (the libraries' pages).
void printMaps(const char* when) {
    std::ifstream in("/proc/self/smaps");
    std::string line, kind = "anon";
    double heap = 0, anon = 0, shmem = 0, fonts = 0, files = 0;
    while (std::getline(in, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
            std::istringstream f(line);
            std::string range, perms, offset, dev, inode, path;
            f >> range >> perms >> offset >> dev >> inode;
            std::getline(f >> std::ws, path);
            if (path == "[heap]") kind = "heap";
            else if (path.empty() || path[0] == '[') kind = "anon";
            else if (path.find("/dev/shm") == 0 || path.find("SYSV") != std::string::npos ||
                     path.find("(deleted)") != std::string::npos || path.find("memfd:") == 0) kind = "shmem";
            else if (path.find(".ttf") != std::string::npos || path.find(".otf") != std::string::npos ||
                     path.find("/fonts/") != std::string::npos) kind = "fonts";
            else kind = "files";
            continue;
        }
        if (line.rfind("Rss:", 0) != 0) continue;
        const double mib = std::atof(line.c_str() + 4) / 1024.0;
        if (kind == "heap") heap += mib;
        else if (kind == "anon") anon += mib;
        else if (kind == "shmem") shmem += mib;
        else if (kind == "fonts") fonts += mib;
        else files += mib;
    }
    // Pages the system swapped out are not resident, yet not given back either.
    std::printf("MAPS %s|%.1f|%.1f|%.1f|%.1f|%.1f|%.1f\n", when, heap, anon, shmem, fonts, files,
                statusKiB("VmSwap") / 1024.0);
    std::fflush(stdout);
}

struct Step {
    const char* name;
    const char* className;  // the button's class
    const char* page;       // the page class shown after it
    bool back = false;      // Esc after it
};

const char* kRail = "tavix::DesktopRailItem";
const char* kTop = "tavix::TopIconButton";
const std::vector<Step>& fullCycle() {
    static const std::vector<Step> cycle = {
        {"Rules", kRail, "tavix::FocusRulesScreen"},
        {"Focus timer", kRail, "tavix::FocusScreen"},
        {"Profile", kRail, "tavix::ProfileScreen"},
        {"Managed", kRail, "tavix::ManagedModeScreen"},
        {"Shield", kRail, "tavix::SettingsScreen"},
        {"Overview", kRail, "tavix::DashboardScreen"},
        {"Stats", kTop, "tavix::InsightsScreen"},
        {"Overview", kRail, "tavix::DashboardScreen"},
        {"Pools", kTop, "tavix::FocusPoolScreen", true},
    };
    return cycle;
}

// One screen's visit and the way back to the overview ("none": no visit at all).
std::vector<Step> screenCycle(const std::string& only) {
    std::vector<Step> steps;
    if (only == "none") return steps;
    for (const Step& s : fullCycle()) {
        if (only != s.name) continue;
        steps.push_back(s);
        if (!s.back && std::strcmp(s.page, "tavix::DashboardScreen") != 0)
            steps.push_back({"Overview", kRail, "tavix::DashboardScreen"});
        break;
    }
    return steps;
}

int runCycles(int argc, char** argv, const fs::path& dataDir, int cycles, const std::string& only) {
    QApplication app(argc, argv);
    Painted painted;
    app.installEventFilter(&painted);
    Hosted hosted;
    if (!hosted.start(dataDir)) return 1;
    hosted.window.resize(1280, 720);
    for (int i = 0; i < 600 && !shownPage("tavix::DashboardScreen"); ++i) pump(100);
    benchx::FrameWatch watch;
    if (!watch.ok()) {
        std::fprintf(stderr, "app_routes: no XTest or Damage on the display\n");
        return 1;
    }
    pump(3000);
    printMemory("after start");
    printMaps("after start");
    watch.watch(static_cast<uint32_t>(hosted.window.winId()));
    const std::vector<Step> cycle = only.empty() ? fullCycle() : screenCycle(only);
    if (!only.empty() && only != "none" && cycle.empty()) {
        std::fprintf(stderr, "app_routes: no screen \"%s\" in the cycle\n", only.c_str());
        return 1;
    }
    std::map<std::string, std::vector<double>> first, later;
    for (int c = 0; c < cycles; ++c) {
        for (const Step& s : cycle) {
            QWidget* target = findVisible(s.className, QString::fromLatin1(s.name));
            if (!target) {
                std::fprintf(stderr, "app_routes: no %s \"%s\" shown\n", s.className, s.name);
                return 1;
            }
            if (std::getenv("BENCH_TRACE_FRAMES")) std::fprintf(stderr, "step %s\n", s.name);
            // The frame that counts is the first one after the program painted the new page or
            // the transition that brings it in (the button's own feedback does not count).
            painted.arm(s.page);
            const benchx::ClickTimes t = benchx::clickAndTime(
                watch, target, [&] { painted.settle(); }, [&] { return shownPage(s.page); },
                [&] { return painted.pagePaintedAt; });
            if (!shownPage(s.page)) {
                std::fprintf(stderr, "app_routes: \"%s\" did not show %s\n", s.name, s.page);
                return 1;
            }
            (c == 0 ? first : later)[s.name].push_back(t.firstMs);
            pump(700);  // the page's transition and its first work
            if (s.back) {
                QWidget* to = QApplication::focusWidget() ? QApplication::focusWidget() : &hosted.window;
                QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QKeyEvent release(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
                QCoreApplication::sendEvent(to, &press);
                QCoreApplication::sendEvent(to, &release);
                pump(700);
            }
        }
        if (cycle.empty()) pump(1400);
        std::printf("CYCLE %d|%.1f\n", c + 1, rssKiB() / 1024.0);
        std::fflush(stdout);
    }
    pump(3000);
    printMemory("after cycles");
    printMaps("after cycles");
    // Under a heap profiler: what is still allocated now is what the profile reports as not freed.
    if (std::getenv("BENCH_EXIT_AFTER_CYCLES")) std::_Exit(0);
    for (const auto& [name, times] : first) {
        std::printf("FRAME %s|%.1f|%.1f|%.1f\n", name.c_str(), benchx::percentile(times, 0.5),
                    benchx::percentile(later[name], 0.5), benchx::percentile(later[name], 0.95));
    }
    std::fflush(stdout);
    app.removeEventFilter(&painted);
    return 0;
}

// The baselines: the Qt click->repaint program and the Xlib reactor, timed as the app's clicks.
int runBaselines(int argc, char** argv) {
    QApplication app(argc, argv);
    benchx::FrameWatch watch;
    if (!watch.ok()) return 1;
    benchx::ClickRepaint window;
    window.show();
    for (int i = 0; i < 500 && !(window.windowHandle() && window.windowHandle()->isExposed()); ++i) pump(10);
    pump(300);
    watch.watch(static_cast<uint32_t>(window.winId()));
    std::vector<double> qt;
    auto settle = [] {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    };
    for (int i = 0; i < 40; ++i) {
        const int before = window.clicks();
        qt.push_back(benchx::clickAndTime(watch, &window, settle, [&] { return window.clicks() != before; })
                         .firstMs);
    }
    const std::vector<double> xlib = benchx::timeXlibReactor(watch, QCoreApplication::applicationFilePath(), 50);
    std::printf("BASE Qt click->repaint|%.2f|%.2f\nBASE Xlib reactor|%.2f|%.2f\n", benchx::percentile(qt, 0.5),
                benchx::percentile(qt, 0.95), benchx::percentile(xlib, 0.5), benchx::percentile(xlib, 0.95));
    std::fflush(stdout);
    return 0;
}

int runHello(int argc, char** argv) {
    QApplication app(argc, argv);
    HelloWorld hello;
    QTimer::singleShot(3000, &app, [] {
        std::printf("MEMORY hello|%.1f|%.1f|%.1f|0\n", rssKiB() / 1024.0, statusKiB("RssAnon") / 1024.0,
                    statusKiB("RssShmem") / 1024.0);
        std::fflush(stdout);
        QCoreApplication::exit(0);
    });
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--xlib-reactor") return benchx::runXlibReactor();
    const fs::path self = fs::canonical("/proc/self/exe");
    const fs::path buildData = self.parent_path().parent_path() / "bin" / "data";
    std::vector<long> sizes = {0, 200000};
    int cycles = 20, rules = 200, programs = 500;
    long sessions = 0;
    std::string mode, only;
    bool perScreen = false;
    fs::path dataDir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--run" && i + 1 < argc) {
            mode = a;
            dataDir = argv[++i];
        }
        if (a == "--hello" || a == "--seed" || a == "--baselines") mode = a;
        if (a == "--sessions" && i + 1 < argc) sessions = std::atol(argv[++i]);
        if (a == "--cycles" && i + 1 < argc) cycles = std::max(1, std::atoi(argv[++i]));
        if (a == "--rules" && i + 1 < argc) rules = std::atoi(argv[++i]);
        if (a == "--programs" && i + 1 < argc) programs = std::atoi(argv[++i]);
        if (a == "--only" && i + 1 < argc) only = argv[++i];
        if (a == "--per-screen") perScreen = true;
        if (a == "--sizes" && i + 1 < argc) {
            sizes.clear();
            for (const QString& n : QString::fromLocal8Bit(argv[++i]).split(',')) sizes.push_back(n.toLong());
        }
    }
    if (mode == "--run") return runCycles(argc, argv, dataDir, cycles, only);
    if (mode == "--hello") return runHello(argc, argv);
    if (mode == "--baselines") return runBaselines(argc, argv);
    if (mode == "--seed") {
        seedAccount(argc, argv, sessions, rules);
        return 0;
    }
    if (!fs::exists(buildData / "libapp.so")) {
        std::fprintf(stderr, "no app module at %s\n", buildData.c_str());
        return 1;
    }
    if (!tavix::runner::testing::XSession::Available()) {
        std::puts("app_routes: skipped (Xvfb, openbox, xdotool or xprop missing)");
        return 0;
    }
    tavix::runner::testing::XSession x;
    if (!x.Ok()) {
        std::fprintf(stderr, "app_routes: no X display\n");
        return 1;
    }
    const QString exe = QString::fromStdString(self.string());
    auto lines = [](const QByteArray& out, const char* key) {
        std::vector<QList<QByteArray>> rows;
        const QByteArray k = QByteArray(key) + ' ';
        for (const QByteArray& line : out.split('\n'))
            if (line.startsWith(k)) rows.push_back(line.mid(k.size()).split('|'));
        return rows;
    };
    {
        Account account(buildData, x.Display());
        const QByteArray base = runChild(exe, {"--baselines"}, account.env, 120000);
        const QByteArray hello = runChild(exe, {"--hello"}, account.env, 60000);
        for (const auto& f : lines(base, "BASE"))
            if (f.size() == 3)
                std::printf("app_routes: %-30s click to first frame p50 %6.2f ms  p95 %6.2f ms\n", f[0].constData(),
                            f[1].toDouble(), f[2].toDouble());
        for (const auto& f : lines(hello, "MEMORY"))
            if (f.size() == 5)
                std::printf("app_routes: %-30s resident %6.1f MiB (anonymous %.1f, shared %.1f)\n",
                            "Qt hello-world", f[1].toDouble(), f[2].toDouble(), f[3].toDouble());
    }
    if (perScreen) {
        std::vector<std::string> screens = {"none",    "Rules",  "Focus timer", "Profile",
                                            "Managed", "Shield", "Stats",       "Pools"};
        if (!only.empty()) screens = {"none", only};
        for (long n : sizes) {
            Account account(buildData, x.Display(), programs);
            runChild(exe, {"--seed", "--sessions", QString::number(n), "--rules", QString::number(rules)},
                     account.env, 600000);
            std::printf(
                "app_routes: per screen, %ld sessions, %d rules, %d programs, %d cycles of one screen\n", n,
                rules + 1, programs, cycles);
            std::printf("app_routes:   %-12s %8s %8s %8s %8s %8s %8s  load\n", "screen", "RSS st", "RSS end",
                        "heap st", "heap end", "+RSS", "+heap");
            for (const std::string& screen : screens) {
                const QByteArray out =
                    runChild(exe,
                             {"--run", QString::fromStdString(account.dataDir.string()), "--cycles",
                              QString::number(cycles), "--only", QString::fromStdString(screen)},
                             account.env, 1800000);
                std::map<std::string, QList<QByteArray>> m;
                for (const auto& f : lines(out, "MEMORY"))
                    if (f.size() == 5) m[f[0].toStdString()] = f;
                if (!m.count("after start") || !m.count("after cycles")) {
                    std::printf("app_routes:   %-12s failed\n", screen.c_str());
                    continue;
                }
                const auto& a = m["after start"];
                const auto& b = m["after cycles"];
                std::printf("app_routes:   %-12s %8.1f %8.1f %8.1f %8.1f %+8.1f %+8.1f  %s\n", screen.c_str(),
                            a[1].toDouble(), b[1].toDouble(), a[4].toDouble(), b[4].toDouble(),
                            b[1].toDouble() - a[1].toDouble(), b[4].toDouble() - a[4].toDouble(),
                            qPrintable(loadAverage()));
                std::fflush(stdout);
            }
        }
        return 0;
    }
    for (long n : sizes) {
        Account account(buildData, x.Display(), programs);
        runChild(exe, {"--seed", "--sessions", QString::number(n), "--rules", QString::number(rules)}, account.env,
                 600000);
        const QByteArray out =
            runChild(exe, {"--run", QString::fromStdString(account.dataDir.string()), "--cycles", QString::number(cycles)},
                     account.env, 1800000);
        std::printf("app_routes: %ld sessions, %d rules, %d programs, %d cycles; load %s\n", n, rules + 1, programs,
                    cycles, qPrintable(loadAverage()));
        for (const auto& f : lines(out, "MEMORY"))
            if (f.size() == 5)
                std::printf("app_routes:   %-14s resident %6.1f MiB (anonymous %.1f, shared %.1f; heap in use %.1f)\n",
                            f[0].constData(), f[1].toDouble(), f[2].toDouble(), f[3].toDouble(), f[4].toDouble());
        for (const auto& f : lines(out, "MAPS"))
            if (f.size() == 7)
                std::printf("app_routes:   %-14s by mapping: main heap %.1f, other anonymous %.1f, shared %.1f, "
                            "font files %.1f, other files %.1f MiB; swapped out %.1f MiB\n",
                            f[0].constData(), f[1].toDouble(), f[2].toDouble(), f[3].toDouble(), f[4].toDouble(),
                            f[5].toDouble(), f[6].toDouble());
        QStringList perCycle;
        for (const auto& f : lines(out, "CYCLE"))
            if (f.size() == 2) perCycle << QString::number(f[1].toDouble(), 'f', 0);
        std::printf("app_routes:   resident after each cycle (MiB): %s\n", qPrintable(perCycle.join(' ')));
        for (const auto& f : lines(out, "FRAME"))
            if (f.size() == 4)
                std::printf("app_routes:   %-12s click to first frame: first visit %6.1f ms, later p50 %6.1f ms, p95 %6.1f ms\n",
                            f[0].constData(), f[1].toDouble(), f[2].toDouble(), f[3].toDouble());
        std::fflush(stdout);
    }
    return 0;
}

#include "bench/xlib_reactor.h"
