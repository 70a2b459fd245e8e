// bench-libs: runner_core app_providers Qt6::Widgets
// The desktop program's start as a user meets it: the time from starting the process to the first
// frame of its main window (the window shown once the app module drew its root view), and the
// resident memory after 60 s of a running focus session. Each start is a fresh process of this
// program in "child" mode, which hosts the real app module (data/libapp.so of the release build)
// the way the desktop program does, on the offscreen platform, with private data folders.
//
//   bench_app_start [--runs N] [--session-seconds S]
#include <QApplication>
#include <QEvent>
#include <QProcess>
#include <QTimer>
#include <QWidget>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/providers/focus_provider.h"
#include "app/services/database/box_store.h"
#include "app/services/database/database_service.h"
#include "app/services/database/hive_storage.h"
#include "app/services/storage/storage_service.h"
#include "engine/async.h"
#include "platform/paths.h"
#include "runner/desktop_host.h"
#include "runner/host_window.h"

namespace {

long long monoNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

long rssKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Prints the time of the window's first paint, then (with a session length) the resident memory
// after that many seconds.
class FirstPaint : public QObject {
  public:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (!seen_ && e->type() == QEvent::Paint) {
            seen_ = true;
            std::printf("FRAME %lld\n", monoNanos());
            std::fflush(stdout);
        }
        return QObject::eventFilter(o, e);
    }

  private:
    bool seen_ = false;
};

int runChild(int argc, char** argv, const std::filesystem::path& dataDir, int sessionSeconds) {
    QApplication app(argc, argv);
    tavix::runner::HostWindow window;
    FirstPaint paint;
    window.installEventFilter(&paint);
    tavix::runner::DesktopHost host(window, dataDir, {});
    if (!host.Start()) {
        std::fprintf(stderr, "child: %s\n", host.errorString().toLocal8Bit().constData());
        return 1;
    }
    QTimer::singleShot(sessionSeconds > 0 ? sessionSeconds * 1000 : 1500, &app, [sessionSeconds] {
        if (sessionSeconds > 0) std::printf("RSS %ld\n", rssKiB());
        std::fflush(stdout);
        QCoreApplication::exit(0);
    });
    const int rc = QApplication::exec();
    std::shared_ptr<tavix::runner::AppsCache> cache = host.Plugin() ? host.Plugin()->Cache() : nullptr;
    host.Stop();
    if (cache) cache->WaitIdle(std::chrono::seconds(2));
    return rc;
}

// Leaves a running two-hour focus session in the data folder, as if the app had been closed
// during it; the app under test restores it at start and runs it.
void seedRunningSession(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    bool done = false;
    tavix::fireAndForget(
        [](bool* finished) -> QCoro::Task<> {
            co_await tavix::initializeHiveStorage();
            co_await tavix::openHiveBoxes();
            tavix::StorageService* storage = co_await tavix::StorageService::getInstance();
            tavix::DatabaseService* database = co_await tavix::DatabaseService::getInstance();
            (void)storage;
            tavix::FocusProvider focus;
            focus.setFocusDuration(120);
            focus.setFocusBlockMinutes(60);
            std::vector<std::string> apps = {"game.exe", "chat.exe"};
            std::vector<std::string> sites = {"news.example.com"};
            auto started = focus.startSession(apps, sites, 5, *database, "strict");
            co_await started;
            if (tavix::PreferencesStore* prefs = tavix::StorageService::preferences())
                co_await prefs->flush();
            focus.dispose();
            *finished = true;
        }(&done),
        "[Bench] seed");
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    tavix::BoxStore::instance().closeAllForTests();
}

struct ChildResult {
    double firstFrameMs = -1;
    long rssKiB = -1;
};

ChildResult spawn(const QString& self, const QStringList& args, const QProcessEnvironment& env, int waitMs) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const long long t0 = monoNanos();
    p.start(self, args);
    ChildResult r;
    if (!p.waitForFinished(waitMs)) {
        p.kill();
        p.waitForFinished();
    }
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
        if (line.startsWith("FRAME ")) r.firstFrameMs = (line.mid(6).toLongLong() - t0) / 1e6;
        if (line.startsWith("RSS ")) r.rssKiB = line.mid(4).toLong();
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
    const std::filesystem::path dataDir = self.parent_path().parent_path() / "bin" / "data";
    int runs = 7;
    int sessionSeconds = 60;
    std::string mode;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--child" || a == "--seed") mode = a;
        if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
        if (a == "--session-seconds" && i + 1 < argc) sessionSeconds = std::atoi(argv[++i]);
    }
    if (mode == "--child") return runChild(argc, argv, dataDir, sessionSeconds);
    if (mode == "--seed") {
        seedRunningSession(argc, argv);
        return 0;
    }
    if (!std::filesystem::exists(dataDir / "libapp.so")) {
        std::fprintf(stderr, "no app module at %s\n", dataDir.c_str());
        return 1;
    }

    char templ[] = "/tmp/tavix-bench-XXXXXX";
    const std::filesystem::path root = mkdtemp(templ);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    auto dir = [&](const char* name) {
        std::filesystem::create_directories(root / name);
        std::filesystem::permissions(root / name, std::filesystem::perms::owner_all);
        return QString::fromStdString((root / name).string());
    };
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("APPDATA", dir("appdata"));
    env.insert("ProgramData", dir("programdata"));
    env.insert("TAVIX_RUN_DIR", dir("run"));
    env.insert("XDG_RUNTIME_DIR", dir("runtime"));
    env.insert("HOME", dir("home"));
    env.insert("XDG_DATA_HOME", dir("home/.local/share"));
    env.insert("XDG_DATA_DIRS", dir("share"));

    const QString exe = QString::fromStdString(self.string());
    std::vector<double> frames;
    for (int i = 0; i < runs; ++i) {
        ChildResult r = spawn(exe, {"--child", "--session-seconds", "0"}, env, 30000);
        if (r.firstFrameMs >= 0) frames.push_back(r.firstFrameMs);
    }
    if (frames.empty()) {
        std::fprintf(stderr, "no child reported a frame\n");
        return 1;
    }
    std::sort(frames.begin(), frames.end());
    std::printf("process start to first frame: median %.0f ms, min %.0f ms, max %.0f ms (%zu runs)\n",
                frames[frames.size() / 2], frames.front(), frames.back(), frames.size());

    QProcess seed;
    seed.setProcessEnvironment(env);
    seed.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    seed.start(exe, {"--seed"});
    seed.waitForFinished(60000);
    ChildResult s = spawn(exe, {"--child", "--session-seconds", QString::number(sessionSeconds)}, env,
                          (sessionSeconds + 60) * 1000);
    std::printf("resident memory after %d s of a running focus session: %.1f MiB\n", sessionSeconds,
                s.rssKiB / 1024.0);
    std::filesystem::remove_all(root);
    return 0;
}
