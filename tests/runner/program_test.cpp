// The real program under a private X display: hand-over to the running copy, the blocked notice
// beside it, the main window and its screenshot, a clean exit when the window is closed.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpSocket>
#include <QThread>

#include <filesystem>
#include <memory>

#include "tests/support/temp_dir.h"
#include "x_session.h"

namespace tavix::runner {
namespace {

using testing::XSession;
using testsupport::TempDir;

constexpr int kDeadline = 90000;  // generous: sanitizer builds start slowly

QString BinDir() {
    return QString::fromLocal8Bit(qgetenv("TAVIX_BIN_DIR"));
}

// The environment of a program whose data, runtime and desktop folders all lie under `root`.
QProcessEnvironment PrivateEnvironment(const std::filesystem::path& root) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    auto path = [&root](const char* rel) { return QString::fromStdString((root / rel).string()); };
    env.insert("XDG_RUNTIME_DIR", path("runtime"));
    env.insert("APPDATA", path("appdata"));
    env.insert("ProgramData", path("programdata"));
    env.insert("TAVIX_RUN_DIR", path("run"));
    env.insert("HOME", path("home"));
    env.insert("XDG_DATA_HOME", path("home/.local/share"));
    env.insert("XDG_DATA_DIRS", path("share"));
    return env;
}

struct ProgramFixture : ::testing::Test {
    TempDir dir;
    std::unique_ptr<XSession> x;
    std::vector<std::unique_ptr<QProcess>> started;
    QString busAddress;  // the session bus of the programs started next; none when empty

    void SetUp() override {
        if (!XSession::Available()) GTEST_SKIP() << "Xvfb, openbox, xdotool or xprop missing";
        ASSERT_TRUE(QFile::exists(BinDir() + "/tavix")) << "TAVIX_BIN_DIR has no tavix";
        x = std::make_unique<XSession>();
        ASSERT_TRUE(x->Ok());
        std::filesystem::create_directories(dir / "runtime");
        std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
    }
    void TearDown() override {
        for (auto& p : started) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(kDeadline);
            }
        }
        started.clear();
        x.reset();
    }

    QProcess* Start(const QStringList& args) {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = PrivateEnvironment(dir.path());
        env.insert("DISPLAY", QString::fromStdString(x->Display()));
        env.insert("QT_QPA_PLATFORM", "xcb");
        if (busAddress.isEmpty())
            env.remove("DBUS_SESSION_BUS_ADDRESS");
        else
            env.insert("DBUS_SESSION_BUS_ADDRESS", busAddress);
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(BinDir() + "/tavix", args);
        EXPECT_TRUE(p->waitForStarted(kDeadline));
        started.push_back(std::move(p));
        return started.back().get();
    }

    QString WaitForWindow(const QString& pattern) {
        QString id;
        XSession::WaitFor([&] { return !(id = x->FindWindow(pattern)).isEmpty(); }, kDeadline);
        return id;
    }

    // Root-window screenshot through a helper run of this test program on the X display.
    QImage Screenshot(const QString& name) { return x->Screenshot(name, kDeadline); }
};

TEST(Program, WithoutItsAppModuleItExitsWithOne) {
    // A copy of the program in a folder without "data": the app cannot start.
    TempDir dir;
    ASSERT_TRUE(QFile::exists(BinDir() + "/tavix")) << "TAVIX_BIN_DIR has no tavix";
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "runtime");
    std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
    std::filesystem::copy_file((BinDir() + "/tavix").toStdString(), dir / "bin" / "tavix");
    QProcess p;
    QProcessEnvironment env = PrivateEnvironment(dir.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
    p.start(QString::fromStdString((dir / "bin/tavix").string()), {});
    ASSERT_TRUE(p.waitForFinished(kDeadline));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_TRUE(p.readAllStandardError().startsWith("tavix: "));
}

TEST_F(ProgramFixture, SecondStartRaisesTheRunningCopyAndExits) {
    testsupport::WriteFile(dir / "appdata/com.example/tavix/preferences.json", "{}");
    QProcess* first = Start({});
    QString window = WaitForWindow("^Tavix$");
    ASSERT_FALSE(window.isEmpty());
    // The older data folder moved on this (first) start.
    EXPECT_TRUE(std::filesystem::exists(dir / "appdata/Tavix/Tavix/preferences.json"));

    x->Run("xdotool", {"windowminimize", "--sync", window});
    ASSERT_TRUE(XSession::WaitFor([&] { return x->IsMinimised(window); }, kDeadline));

    QProcess* second = Start({"--some-app-argument"});
    ASSERT_TRUE(second->waitForFinished(kDeadline));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);

    EXPECT_TRUE(
        XSession::WaitFor([&] { return !x->IsMinimised(window) && x->ActiveWindow() == window; }, kDeadline));
    EXPECT_EQ(first->state(), QProcess::Running);
    EXPECT_EQ(x->Run("xdotool", {"search", "--onlyvisible", "--name", "^Tavix$"}).split('\n').size(), 1);

    // Closing the window (the window manager's Alt+F4) ends the program normally.
    x->Run("xdotool", {"windowactivate", "--sync", window});
    x->Run("xdotool", {"key", "--clearmodifiers", "alt+F4"});
    ASSERT_TRUE(first->waitForFinished(kDeadline));
    EXPECT_EQ(first->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first->exitCode(), 0);
}

// A desktop notification service on a private session bus: records what it is asked.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
  public:
    struct Note {
        QString app, icon, summary, body;
        uint replaces = 0;
    };
    std::vector<Note> notes;
    std::vector<uint> closed;

  public slots:
    // A notification that replaces another keeps its id, as a desktop notification server answers.
    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
                const QString& body, const QStringList&, const QVariantMap&, int) {
        notes.push_back({app, icon, summary, body, replaces});
        return replaces ? replaces : static_cast<uint>(notes.size()) + 40;
    }
    void CloseNotification(uint id) { closed.push_back(id); }
};

// Waits while answering this process's own events (the bus service above lives on them).
bool WaitPumping(const std::function<bool()>& condition, int deadlineMillis = kDeadline) {
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > deadlineMillis) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return true;
}

// A private session bus with a notification service that records what it is asked.
struct NotificationBus {
    QProcess bus;
    QString address;
    FakeNotifications service;

    bool Start(const std::filesystem::path& dir) {
        const QString busPath = QString::fromStdString((dir / "bus").string());
        bus.start("dbus-daemon",
                  {"--session", "--nofork", "--print-address=1", "--address=unix:path=" + busPath});
        if (!bus.waitForStarted(kDeadline)) return false;
        if (!WaitPumping(
                [&] { return bus.canReadLine() || (bus.waitForReadyRead(100) && bus.canReadLine()); }))
            return false;
        address = QString::fromUtf8(bus.readLine()).trimmed();
        QDBusConnection connection = QDBusConnection::connectToBus(address, "tavix-test-notifications");
        return connection.isConnected() &&
               connection.registerObject("/org/freedesktop/Notifications", &service,
                                         QDBusConnection::ExportAllSlots) &&
               connection.registerService("org.freedesktop.Notifications");
    }
    ~NotificationBus() {
        QDBusConnection::disconnectFromBus("tavix-test-notifications");
        bus.kill();
        bus.waitForFinished(kDeadline);
    }
    const FakeNotifications::Note* Find(const QString& summary) const {
        for (const auto& n : service.notes)
            if (n.summary == summary) return &n;
        return nullptr;
    }
};

TEST_F(ProgramFixture, BlockedNoticeWithoutARunningCopyShowsTheNotificationAndTheShield) {
    NotificationBus notifications;
    if (!notifications.Start(dir.path())) GTEST_SKIP() << "no dbus-daemon";
    const FakeNotifications& service = notifications.service;
    // The user's discipline mode as the app stored it: "restrictive" reads as strict (blue).
    testsupport::WriteFile(dir / "appdata/Tavix/Tavix/preferences.json",
                           R"({"tavix.theme":"dark","tavix.discipline_mode":"restrictive"})");

    busAddress = notifications.address;
    QProcess* notice = Start({"--blocked=\"Game.EXE\""});
    ASSERT_TRUE(WaitPumping([&] { return !service.notes.empty(); }));
    EXPECT_EQ(service.notes[0].summary, "Game is blocked");  // its exe name without ".exe"
    // Nothing tells what blocks it without the running copy: the neutral wording.
    EXPECT_EQ(service.notes[0].body,
              "TAVIX blocks this app right now. It will be available again when its block ends.");
    EXPECT_EQ(service.notes[0].app, "TAVIX");
    // The product's icon from the assets beside the program (a file that is there).
    EXPECT_TRUE(
        service.notes[0].icon.endsWith(QStringLiteral("/data/assets/icons/hicolor/128x128/apps/tavix.png")))
        << service.notes[0].icon.toStdString();
    EXPECT_TRUE(QFile::exists(service.notes[0].icon)) << service.notes[0].icon.toStdString();

    // The shield covers the screen in the strict accent and names the program.
    QString shield;
    ASSERT_TRUE(WaitPumping([&] {
        shield = x->Run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(notice->processId())})
                     .section('\n', 0, 0);
        return !shield.isEmpty();
    }));
    EXPECT_TRUE(x->Run("xdotool", {"getwindowgeometry", shield}).contains("Geometry: 1600x900"));
    QImage shot;
    ASSERT_TRUE(WaitPumping([&] {
        shot = Screenshot("tavix_blocked_notice_shield.png");
        return !shot.isNull() && QColor(shot.pixel(800 - 95, 450 + 130)) == QColor(0x3A, 0x7B, 0xFF);
    }));

    // A second program ended 1.5 s later: its start leaves at once without a window of its own, and
    // the one notice names it now, its notification replacing the first.
    QThread::msleep(1500);
    QProcess* again = Start({"--blocked=steam"});
    bool secondWindow = false;
    ASSERT_TRUE(WaitPumping([&] {
        secondWindow = secondWindow || !x->Run("xdotool", {"search", "--onlyvisible", "--pid",
                                                           QString::number(again->processId())})
                                            .isEmpty();
        return again->state() == QProcess::NotRunning;
    }));
    EXPECT_EQ(again->exitCode(), 0);
    EXPECT_FALSE(secondWindow);
    ASSERT_TRUE(WaitPumping([&] { return service.notes.size() == 2u; }));
    EXPECT_EQ(service.notes[1].summary, "steam is blocked");
    EXPECT_EQ(service.notes[1].replaces, 41u);
    EXPECT_EQ(x->Run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(notice->processId())})
                  .split('\n', Qt::SkipEmptyParts)
                  .size(),
              1);
    EXPECT_FALSE(Screenshot("tavix_blocked_notice_two_programs.png").isNull());

    // Esc ends the shield; the notification is withdrawn a little later and the program ends with 0.
    x->Run("xdotool", {"windowactivate", "--sync", shield});
    x->Run("xdotool", {"key", "Escape"});
    ASSERT_TRUE(WaitPumping([&] {
        return x->Run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(notice->processId())})
            .isEmpty();
    }));
    ASSERT_TRUE(WaitPumping([&] { return notice->state() == QProcess::NotRunning; }));
    EXPECT_EQ(notice->exitCode(), 0);
    EXPECT_EQ(service.closed, std::vector<uint>{41});
}

// With the desktop program running in the session, the notice is its own: one window, the
// running copy's shield, and the start leaves without any window of its own.
TEST_F(ProgramFixture, TheRunningCopyShowsTheBlockedNoticeAndTheStartLeavesWithoutAWindow) {
    NotificationBus notifications;
    if (!notifications.Start(dir.path())) GTEST_SKIP() << "no dbus-daemon";
    busAddress = notifications.address;
    QProcess* normal = Start({});
    QString window = WaitForWindow("^Tavix$");
    ASSERT_FALSE(window.isEmpty());
    x->Run("xdotool", {"windowminimize", "--sync", window});
    ASSERT_TRUE(XSession::WaitFor([&] { return x->IsMinimised(window); }, kDeadline));

    QProcess* notice = Start({"--blocked=\"Game.EXE\""});
    bool noticeWindow = false;
    ASSERT_TRUE(WaitPumping([&] {
        noticeWindow = noticeWindow || !x->Run("xdotool", {"search", "--onlyvisible", "--pid",
                                                           QString::number(notice->processId())})
                                            .isEmpty();
        return notice->state() == QProcess::NotRunning;
    }));
    EXPECT_EQ(notice->exitCode(), 0);
    EXPECT_FALSE(noticeWindow);

    // The running copy's shield covers the screen, and its notification tells what blocks it.
    ASSERT_TRUE(WaitPumping([&] { return notifications.Find("game is blocked") != nullptr; }));
    EXPECT_EQ(notifications.Find("game is blocked")->body,
              "An active TAVIX rule blocks this app. It will be available again when the rule ends.");
    QString shield;
    ASSERT_TRUE(WaitPumping([&] {
        for (const QString& w :
             x->Run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(normal->processId())})
                 .split('\n', Qt::SkipEmptyParts))
            if (w != window && x->Run("xdotool", {"getwindowgeometry", w}).contains("Geometry: 1600x900"))
                shield = w;
        return !shield.isEmpty();
    }));
    EXPECT_FALSE(Screenshot("tavix_blocked_notice_running_copy.png").isNull());
    // The main window was not asked to come forward.
    EXPECT_TRUE(x->IsMinimised(window));

    // Esc ends the notice; its notification goes a little later.
    x->Run("xdotool", {"windowactivate", "--sync", shield});
    x->Run("xdotool", {"key", "Escape"});
    ASSERT_TRUE(WaitPumping([&] { return !notifications.service.closed.empty(); }));
    EXPECT_EQ(normal->state(), QProcess::Running);
    EXPECT_TRUE(x->IsMinimised(window));
}

// A main window destroyed by another program (not closed through the window manager) ends the
// program, and ./tavix.sh run then stops its server and its guard and returns.
TEST_F(ProgramFixture, ADestroyedMainWindowEndsTheProgramAndTheRunScriptStopsItsServerAndGuard) {
    if (::geteuid() != 0) GTEST_SKIP() << "the run script starts the guard as root";
    const QString source = QString::fromLocal8Bit(qgetenv("TAVIX_SOURCE_DIR"));
    ASSERT_TRUE(QFile::exists(source + "/tavix.sh"));
    // The programs of this build in a folder of their own, so the script's .env for its server
    // goes there and not into the build tree.
    namespace fs = std::filesystem;
    const fs::path built = BinDir().toStdString();
    const fs::path bin = dir / "programs" / "bin";
    fs::create_directories(bin / "data");
    fs::copy_file(built / "tavix", bin / "tavix");
    fs::create_symlink(built / "tavix_guard", bin / "tavix_guard");
    fs::create_symlink(built / "tavix_server", bin / "tavix_server");
    for (const auto& entry : fs::directory_iterator(built / "data"))
        if (entry.path().filename() != ".env")
            fs::create_symlink(entry.path(), bin / "data" / entry.path().filename());
    testsupport::WriteFile(dir / "hosts", "127.0.0.1\tlocalhost\n", 0644);

    QProcess run;
    QProcessEnvironment env = PrivateEnvironment(dir.path());
    env.insert("DISPLAY", QString::fromStdString(x->Display()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    env.insert("TAVIX_RUN_PROGRAMS", QString::fromStdString(bin.string()));
    env.insert("TAVIX_SERVER_DATA", QString::fromStdString((dir / "server").string()));
    env.insert("TAVIX_HOSTS_FILE", QString::fromStdString((dir / "hosts").string()));
    run.setProcessEnvironment(env);
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start("/bin/bash", {source + "/tavix.sh", "run"});
    ASSERT_TRUE(run.waitForStarted(kDeadline));
    QString output;
    // Read as it comes: a full pipe would stop the script and the programs writing to it.
    auto read = [&] {
        run.waitForReadyRead(20);
        output += QString::fromLocal8Bit(run.readAll());
    };

    QString window;
    ASSERT_TRUE(XSession::WaitFor(
        [&] {
            read();
            return !(window = x->FindWindow("^Tavix$")).isEmpty() || run.state() == QProcess::NotRunning;
        },
        kDeadline));
    ASSERT_FALSE(window.isEmpty()) << output.toStdString();
    read();
    EXPECT_TRUE(output.contains("tavix.sh: local server at https://127.0.0.1:")) << output.toStdString();
    EXPECT_TRUE(output.contains("tavix.sh: the guard runs as root while Tavix runs (tavix_guard console"))
        << output.toStdString();
    // Run as root, the program's own programs are root's: the guard spares them, and the run says so.
    EXPECT_TRUE(
        output.contains("tavix.sh: Tavix runs as root: the guard never ends root's programs, so blocked "
                        "programs are only covered by the shield"))
        << output.toStdString();
    const fs::path socket = dir / "run" / "TavixGuard.sock";
    EXPECT_TRUE(fs::exists(socket));
    const QString url = QString::fromStdString(testsupport::ReadFile(dir / "server" / "ready.url")).trimmed();
    const int port = url.section(':', 2).toInt();
    ASSERT_GT(port, 0) << url.toStdString();

    // Destroyed from outside: the program ends, and the script with it.
    QProcess destroy;
    QProcessEnvironment xenv = QProcessEnvironment::systemEnvironment();
    xenv.insert("DISPLAY", QString::fromStdString(x->Display()));
    destroy.setProcessEnvironment(xenv);
    destroy.start(QCoreApplication::applicationDirPath() + "/x_window_helper", {"--destroy", window});
    ASSERT_TRUE(destroy.waitForFinished(kDeadline));
    EXPECT_EQ(destroy.exitCode(), 0);
    ASSERT_TRUE(XSession::WaitFor(
        [&] {
            read();
            return run.state() == QProcess::NotRunning;
        },
        kDeadline))
        << output.toStdString();
    read();
    EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("tavix: the main window was destroyed; ending")) << output.toStdString();
    EXPECT_TRUE(output.contains("tavix.sh: the guard stopped")) << output.toStdString();
    EXPECT_FALSE(fs::exists(socket));
    // Nobody listens on the server's port any more.
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    EXPECT_FALSE(probe.waitForConnected(5000));
}

TEST_F(ProgramFixture, MainWindowGeometryAndScreenshot) {
    Start({});
    QString window = WaitForWindow("^Tavix$");
    ASSERT_FALSE(window.isEmpty());
    QString geometry = x->Run("xdotool", {"getwindowgeometry", window});
    EXPECT_TRUE(geometry.contains("Geometry: 1280x720")) << geometry.toStdString();
    // The window manager keeps the smallest size the window asks for.
    QString hints = x->Run("xprop", {"-id", window, "WM_NORMAL_HINTS"});
    EXPECT_TRUE(hints.contains("program specified minimum size: 640 by 480")) << hints.toStdString();

    QImage shot = Screenshot("tavix_main_window.png");
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size(), QSize(1600, 900));
    // The app's first page, the splash, fills the window with the page background of the theme in
    // force (the system's brightness: light or dark).
    const QColor page(shot.pixel(60, 400));
    EXPECT_TRUE(page == QColor(0xFE, 0xFA, 0xF5) || page == QColor(0x0B, 0x0F, 0x14))
        << page.name().toStdString();
}

}  // namespace
}  // namespace tavix::runner

#include "program_test.moc"
