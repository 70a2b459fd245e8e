#pragma once
// Shared by the benchmarks that run the desktop program's app module in a child process on a
// private X display (Xvfb with openbox, the xcb platform): private data folders, an account that is
// signed in and past the onboarding with a history of N focus sessions (a quarter as many activity
// entries, five years long) and one rule enforcing all day with a year of its windows logged, the
// child that hosts the app module the way the desktop program does, and a Qt hello-world beside it.
// An account may have many rules (bench/bench_rules.h), a running focus session, and installed
// programs: desktop entries with their icons for the programs the rules name.
//
// The saved sign-in names a backend on a closed loopback port, so nothing is sent: the account
// stays signed in (a failed session check keeps it) and every sync attempt fails at once.
#include <QApplication>
#include <QCoro/QCoroTask>
#include <QColor>
#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/providers/focus_provider.h"
#include "app/providers/focus_rules_provider.h"
#include "app/services/backend/backend_auth.h"
#include "app/services/database/box_records.h"
#include "app/services/database/box_store.h"
#include "app/services/database/database_service.h"
#include "app/services/database/hive_storage.h"
#include "app/services/storage/storage_service.h"
#include "bench/bench_rules.h"
#include "bench/history_records.h"
#include "engine/async.h"
#include "runner/desktop_host.h"
#include "runner/host_window.h"

namespace benchapp {

namespace fs = std::filesystem;

inline long long monoNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

inline double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A field of /proc/self/status in KiB ("VmRSS", "RssAnon", "RssFile"...).
inline long statusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string k = std::string(key) + ':';
    while (std::getline(in, line))
        if (line.rfind(k, 0) == 0) return std::strtol(line.c_str() + k.size(), nullptr, 10);
    return -1;
}
inline long rssKiB() { return statusKiB("VmRSS"); }

// The machine's load average over 1, 5 and 15 minutes, as /proc/loadavg gives it.
inline QString loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return QString::fromStdString(a + " " + b + " " + c);
}

inline double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs the event loop until the task is done.
template <typename T>
void runTask(QCoro::Task<T> task) {
    bool done = false;
    tavix::fireAndForget(
        [](QCoro::Task<T> t, bool* finished) -> QCoro::Task<> {
            co_await std::move(t);
            *finished = true;
        }(std::move(task), &done),
        "[Bench] seed");
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}

// One account's folders: the environment of its children and a private copy of the program's data
// folder (links to the release build's app module and assets, and its own environment file).
struct Account {
    fs::path root;
    fs::path dataDir;
    QProcessEnvironment env;

    // `programs` installed programs: app0 .. app<n-1>, each an executable with a desktop entry
    // ("Program <i>") and a 128 x 128 icon of its own colour.
    Account(const fs::path& buildData, const std::string& display, int programs = 0) {
        char templ[] = "/tmp/tavix-bench-XXXXXX";
        root = mkdtemp(templ);
        env = QProcessEnvironment::systemEnvironment();
        auto dir = [&](const char* name) {
            fs::create_directories(root / name);
            fs::permissions(root / name, fs::perms::owner_all);
            return QString::fromStdString((root / name).string());
        };
        env.insert("QT_QPA_PLATFORM", display.empty() ? "offscreen" : "xcb");
        if (!display.empty()) env.insert("DISPLAY", QString::fromStdString(display));
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        env.insert("APPDATA", dir("appdata"));
        env.insert("ProgramData", dir("programdata"));
        env.insert("TAVIX_RUN_DIR", dir("run"));
        env.insert("XDG_RUNTIME_DIR", dir("runtime"));
        env.insert("HOME", dir("home"));
        env.insert("XDG_DATA_HOME", dir("home/.local/share"));
        env.insert("XDG_DATA_DIRS", dir("share"));
        env.insert("TZ", "Europe/Berlin");
        dataDir = root / "data";
        fs::create_directories(dataDir);
        for (const auto& e : fs::directory_iterator(buildData))
            if (e.path().filename() != ".env")
                fs::create_directory_symlink(e.path(), dataDir / e.path().filename());
        std::ofstream(dataDir / ".env") << "BACKEND_URL=https://127.0.0.1:9\n";
        if (programs > 0) install(programs);
    }
    void install(int programs) {
        const fs::path bin = root / "programs", icons = root / "icons", entries = root / "share" / "applications";
        fs::create_directories(bin);
        fs::create_directories(icons);
        fs::create_directories(entries);
        for (int i = 0; i < programs; ++i) {
            const std::string name = "app" + std::to_string(i);
            const fs::path exe = bin / name;
            std::ofstream(exe) << "#!/bin/sh\nexit 0\n";
            fs::permissions(exe, fs::perms::owner_all);
            QImage icon(128, 128, QImage::Format_ARGB32);
            icon.fill(QColor::fromHsv((i * 37) % 360, 160 + i % 80, 200));
            const fs::path png = icons / (name + ".png");
            icon.save(QString::fromStdString(png.string()), "PNG");
            std::ofstream(entries / (name + ".desktop"))
                << "[Desktop Entry]\nType=Application\nName=Program " << i << "\nExec=" << exe.string()
                << "\nIcon=" << png.string() << "\n";
        }
    }
    ~Account() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// In a child of the benchmark (an account's environment): the signed-in, onboarded account with
// `sessions` focus sessions, the all-day rule and `extraRules` rules more.
inline void seedAccount(int argc, char** argv, long sessions, int extraRules = 0) {
    QCoreApplication app(argc, argv);
    runTask([](long n, int extra) -> QCoro::Task<> {
        co_await tavix::initializeHiveStorage();
        co_await tavix::openHiveBoxes();
        tavix::StorageService* storage = co_await tavix::StorageService::getInstance();
        tavix::DatabaseService* db = co_await tavix::DatabaseService::getInstance();
        co_await storage->setUserName("Bench");
        co_await storage->setOnboardingComplete(true);
        co_await storage->setNudgesEnabled(false);
        co_await storage->setLocalDataOwnerId("bench-user");
        co_await storage->setAccountIsolationVersion();
        const auto now = std::chrono::system_clock::now();
        const long long expires =
            std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 30 * 86400;
        nlohmann::ordered_json entry = {{"token", "bench-token"},
                                        {"user",
                                         {{"id", "bench-user"},
                                          {"email", "bench@example.com"},
                                          {"name", "Bench"},
                                          {"emailVerified", true}}},
                                        {"expiresAt", expires}};
        co_await tavix::StorageService::preferences()->setString(tavix::BackendAuth::kSessionKey,
                                                                 entry.dump());

        std::mt19937 rng(7);
        const tavix::DateTime t = tavix::DateTime::now();
        const int span = 5 * 365 * 24 * 60;
        std::vector<std::pair<std::string, std::string>> values, activity;
        for (long i = 0; i < n; ++i) {
            const tavix::DateTime start = i < 3 ? t - std::chrono::minutes(90 + 60 * i)
                                                : t - std::chrono::minutes(60 * 24 + rng() % span);
            const tavix::FocusSessionModel s = benchhistory::session(i, start, rng);
            values.emplace_back(s.id, tavix::boxrec::encode(s));
        }
        for (long i = 0; i < n / 4; ++i) {
            tavix::ActivityLogModel e{.id = "activity-" + std::to_string(i),
                                      .timestamp = t - std::chrono::minutes(rng() % span),
                                      .type = tavix::ActivityType::focusCompleted,
                                      .xpEarned = 10};
            if (i % 2 == 0) e.relatedEntityId = "session-" + std::to_string(1000000 + rng() % n);
            activity.emplace_back(e.id, tavix::boxrec::encode(e));
        }
        if (!values.empty())
            co_await tavix::BoxStore::instance().box("focus_sessions").putAll(std::move(values));
        if (!activity.empty())
            co_await tavix::BoxStore::instance().box("activity_logs").putAll(std::move(activity));

        tavix::FocusRulesProvider rules;
        co_await rules.init();
        tavix::FocusRule r;
        r.id = "bench-rule";
        r.name = "All day";
        r.startMinutes = 0;
        r.endMinutes = 1439;
        r.apps = {"game.exe"};
        r.createdAt = tavix::addCalendarDays(t, -400);
        r.updatedAt = r.createdAt;
        co_await rules.addRule(r);
        for (int i = 0; i < extra; ++i) co_await rules.addRule(benchrules::rule(i));
        co_await db->materializeRuleFocusWindows(tavix::addCalendarDays(t, -365), rules.rules(), t);
        rules.dispose();
        co_await tavix::StorageService::preferences()->flush();
    }(sessions, extraRules));
    tavix::BoxStore::instance().closeAllForTests();
}

// In a child of the benchmark: a running focus session of the account (two hours, strict), as if
// the app had been closed during it.
inline void seedRunningSession(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    runTask([]() -> QCoro::Task<> {
        co_await tavix::initializeHiveStorage();
        co_await tavix::openHiveBoxes();
        (void)co_await tavix::StorageService::getInstance();
        tavix::DatabaseService* database = co_await tavix::DatabaseService::getInstance();
        tavix::FocusProvider focus;
        focus.setFocusDuration(120);
        focus.setFocusBlockMinutes(60);
        std::vector<std::string> apps = {"game.exe", "chat.exe"};
        std::vector<std::string> sites = {"news.example.com"};
        co_await focus.startSession(apps, sites, 5, *database, "strict");
        if (tavix::PreferencesStore* prefs = tavix::StorageService::preferences()) co_await prefs->flush();
        focus.dispose();
    }());
    tavix::BoxStore::instance().closeAllForTests();
}

// The program's main window hosting the app module, as the desktop program runs it.
struct Hosted {
    tavix::runner::HostWindow window;
    std::unique_ptr<tavix::runner::DesktopHost> host;

    bool start(const fs::path& dataDir) {
        host = std::make_unique<tavix::runner::DesktopHost>(window, dataDir, std::vector<std::string>{});
        if (!host->Start()) {
            std::fprintf(stderr, "child: %s\n", host->errorString().toLocal8Bit().constData());
            return false;
        }
        return true;
    }
    ~Hosted() {
        if (!host) return;
        std::shared_ptr<tavix::runner::AppsCache> cache = host->Plugin() ? host->Plugin()->Cache() : nullptr;
        host->Stop();
        if (cache) cache->WaitIdle(std::chrono::seconds(2));
    }
};

// True when the widget or one of its parents is of the named class (e.g. "tavix::DashboardScreen").
inline bool within(const QObject* o, const char* className) {
    for (; o; o = o->parent())
        if (std::strcmp(o->metaObject()->className(), className) == 0) return true;
    return false;
}

// The first visible widget of the class whose accessible name is `name`.
inline QWidget* findVisible(const char* className, const QString& name) {
    for (QWidget* w : QApplication::allWidgets())
        if (w->isVisible() && std::strcmp(w->metaObject()->className(), className) == 0 &&
            (name.isEmpty() || w->accessibleName() == name))
            return w;
    return nullptr;
}

// The Qt hello-world: one window with one label.
struct HelloWorld {
    QWidget window;
    HelloWorld() {
        auto* l = new QVBoxLayout(&window);
        l->addWidget(new QLabel(QStringLiteral("Hello, world")));
        window.resize(1280, 720);
        window.show();
    }
};

// Starts the benchmark itself with the arguments in the account's environment and gives its
// standard output. To profile one kind of child, BENCH_WRAP_MODE names its first argument (e.g.
// "--run") and BENCH_WRAP the command it runs under (e.g. "heaptrack -o /tmp/trace").
inline QByteArray runChild(const QString& self, const QStringList& args, const QProcessEnvironment& env,
                           int waitMs, long long* startNanos = nullptr) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (startNanos) *startNanos = monoNanos();
    const QString wrapMode = qEnvironmentVariable("BENCH_WRAP_MODE");
    const QStringList wrap = qEnvironmentVariable("BENCH_WRAP").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (!wrap.isEmpty() && !args.isEmpty() && args.front() == wrapMode) {
        p.start(wrap.front(), wrap.mid(1) + QStringList{self} + args);
        if (!p.waitForFinished(waitMs * 20)) {
            p.kill();
            p.waitForFinished();
        }
        return p.readAllStandardOutput();
    }
    p.start(self, args);
    if (!p.waitForFinished(waitMs)) {
        p.kill();
        p.waitForFinished();
    }
    return p.readAllStandardOutput();
}

// The value after "KEY " on the first line that starts with it; -1 when none does.
inline double field(const QByteArray& out, const char* key) {
    const QByteArray k = QByteArray(key) + ' ';
    for (const QByteArray& line : out.split('\n'))
        if (line.startsWith(k)) return line.mid(k.size()).toDouble();
    return -1;
}

}  // namespace benchapp
