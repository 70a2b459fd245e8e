// Foreground enforcement on a real X display (Xvfb + openbox): the enforcement side runs as
// "runner_tests --x11-host" (x11_host.cpp), blocked programs are copies of a plain X11 program, and
// xdotool brings them to the front as a user would.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>

#include "runner/single_instance.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "x_session.h"

namespace tavix::runner {
namespace {

using testing::XSession;
using testsupport::ReadFile;
using testsupport::TempDir;

constexpr int kDeadline = 60000;  // generous: sanitizer builds on a loaded machine

QString TestsDir() {
    return QCoreApplication::applicationDirPath();
}

struct X11EnforcerFixture : ::testing::Test {
    TempDir dir;
    std::unique_ptr<XSession> x;
    std::unique_ptr<QProcess> host;
    std::vector<std::unique_ptr<QProcess>> programs;
    QString mainWindow;

    void SetUp() override {
        if (!XSession::Available()) GTEST_SKIP() << "Xvfb, openbox, xdotool or xprop missing";
        ASSERT_TRUE(QFile::exists(TestsDir() + "/x_window_helper"));
        x = std::make_unique<XSession>();
        ASSERT_TRUE(x->Ok());
        host = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(x->Display()));
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("ProgramData", QString::fromStdString((dir / "programdata").string()));
        env.insert("TAVIX_RUN_DIR", QString::fromStdString((dir / "run").string()));
        std::filesystem::create_directories(dir / "runtime");
        std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString((dir / "runtime").string()));
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        host->setProcessEnvironment(env);
        host->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        host->start(QCoreApplication::applicationFilePath(), {"--x11-host"});
        ASSERT_TRUE(host->waitForStarted(kDeadline));
        QString ready = ReadLine();
        ASSERT_TRUE(ready.startsWith("ready ")) << ready.toStdString();
        mainWindow = ready.section(' ', 1);
        ASSERT_TRUE(XSession::WaitFor([&] { return x->ActiveWindow() == mainWindow; }, kDeadline));
    }
    void TearDown() override {
        for (auto& p : programs) {
            p->kill();
            p->waitForFinished(kDeadline);
        }
        if (host) {
            host->closeWriteChannel();
            if (!host->waitForFinished(kDeadline)) host->kill();
            host->waitForFinished(kDeadline);
        }
        x.reset();
    }

    QString ReadLine() {
        while (!host->canReadLine())
            if (!host->waitForReadyRead(kDeadline)) return "<no answer>";
        return QString::fromUtf8(host->readLine()).trimmed();
    }
    QString Command(const QString& line) {
        host->write((line + "\n").toUtf8());
        host->waitForBytesWritten(kDeadline);
        return ReadLine();
    }

    // Starts a plain X11 program under the file name `name` (its exe identity is name + ".exe");
    // returns its window.
    // A never-enforced name (tracked false) is never counted: its change to the front is awaited on
    // the display.
    QString StartProgram(const std::string& name, const QString& title, std::filesystem::path* path = nullptr,
                         bool tracked = true) {
        std::filesystem::create_directories(dir / "bin");
        std::filesystem::path exe = dir / "bin" / name;
        std::filesystem::copy_file((TestsDir() + "/x_window_helper").toStdString(), exe,
                                   std::filesystem::copy_options::overwrite_existing);
        if (path) *path = exe;
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(x->Display()));
        p->setProcessEnvironment(env);
        p->start(QString::fromStdString(exe.string()), {title});
        EXPECT_TRUE(p->waitForStarted(kDeadline));
        while (!p->canReadLine())
            if (!p->waitForReadyRead(kDeadline)) break;
        QString window = QString::fromUtf8(p->readLine()).trimmed();
        programs.push_back(std::move(p));
        // Mapped and managed by the window manager, then in front until the host has seen it there:
        // the host handles the changes of the front window in order, so no change from this start
        // is still on its way when the test goes on. Then the main window is in front again.
        EXPECT_TRUE(
            XSession::WaitFor([&] { return !x->FindWindow("^" + title + "$").isEmpty(); }, kDeadline));
        std::string identity = QString::fromStdString(name).toLower().toStdString() + ".exe";
        Activate(window);
        if (tracked)
            EXPECT_TRUE(XSession::WaitFor([&] { return Opens(identity) > 0; }, kDeadline)) << identity;
        else
            EXPECT_TRUE(XSession::WaitFor([&] { return x->ActiveWindow() == window; }, kDeadline));
        Activate(mainWindow);
        EXPECT_TRUE(XSession::WaitFor([&] { return x->ActiveWindow() == mainWindow; }, kDeadline));
        return window;
    }

    // Starts a program whose window never takes the input focus (like xclock); returns its window.
    QString StartNoFocusProgram(const std::string& name, const QString& title) {
        std::filesystem::create_directories(dir / "bin");
        std::filesystem::path exe = dir / "bin" / name;
        std::filesystem::copy_file((TestsDir() + "/x_window_helper").toStdString(), exe,
                                   std::filesystem::copy_options::overwrite_existing);
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(x->Display()));
        p->setProcessEnvironment(env);
        p->start(QString::fromStdString(exe.string()), {"--no-focus", title});
        EXPECT_TRUE(p->waitForStarted(kDeadline));
        while (!p->canReadLine())
            if (!p->waitForReadyRead(kDeadline)) break;
        QString window = QString::fromUtf8(p->readLine()).trimmed();
        programs.push_back(std::move(p));
        return window;
    }

    void Activate(const QString& window) { x->Run("xdotool", {"windowactivate", window}); }
    // Names the window (0: none) active on the root window past the window manager.
    void NameActive(const QString& window) {
        x->Run(TestsDir() + "/x_window_helper", {"--name-active", window});
    }

    // How often the host has counted the program as opened today.
    int Opens(const std::string& identity) {
        auto usage = nlohmann::json::parse(Command("usage").toStdString(), nullptr, false);
        return usage.is_object() && usage.contains(identity) ? usage[identity]["opens"].get<int>() : 0;
    }

    std::string PolicyFile() { return ReadFile(dir / "programdata" / "Tavix" / "policy.txt"); }

    QImage Screenshot(const QString& name) { return x->Screenshot(name, kDeadline); }
};

TEST_F(X11EnforcerFixture, BlockedWindowIsIconifiedShieldedAndRecordedOnce) {
    std::filesystem::path exe;
    QString game = StartProgram("Game", "Game Window", &exe);
    ASSERT_FALSE(game.isEmpty());
    ASSERT_EQ(Command("enforce 1 0 game.exe"), "ok");
    ASSERT_EQ(Command("shield"), "hidden");  // enforcement began with the main window in front

    Activate(game);
    ASSERT_TRUE(XSession::WaitFor([&] { return x->IsMinimised(game); }, kDeadline));
    ASSERT_TRUE(XSession::WaitFor([&] { return Command("shield") == "shown game"; }, kDeadline));

    // The shield covers the whole screen in the strict accent.
    QImage shot;
    ASSERT_TRUE(XSession::WaitFor(
        [&] {
            shot = Screenshot("x11_shield_strict.png");
            return !shot.isNull() && QColor(shot.pixel(800 - 95, 450 + 130)) == QColor(0x3A, 0x7B, 0xFF);
        },
        kDeadline));
    EXPECT_EQ(shot.size(), QSize(1600, 900));

    auto violations = nlohmann::json::parse(Command("violations").toStdString());
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_EQ(violations[0]["appName"], "game");  // the program's name, not its window's title
    EXPECT_EQ(violations[0]["packageName"], exe.string());
    EXPECT_EQ(violations[0]["disciplineMode"], "strict");
    EXPECT_EQ(Command("violations"), "[]");

    // Esc closes the shield; the program stays iconified.
    x->Run("xdotool", {"key", "Escape"});
    ASSERT_TRUE(XSession::WaitFor([&] { return Command("shield") == "hidden"; }, kDeadline));
    EXPECT_TRUE(x->IsMinimised(game));
}

// A window that never takes the focus (input hint false, no WM_TAKE_FOCUS) never becomes active;
// it is shielded when it is mapped, and when it is raised above the others.
TEST_F(X11EnforcerFixture, AWindowThatNeverTakesTheFocusIsShieldedWhenMappedAndWhenRaised) {
    ASSERT_EQ(Command("enforce 1 0 clock.exe"), "ok");
    QString clock = StartNoFocusProgram("Clock", "Clock Face");
    ASSERT_FALSE(clock.isEmpty());
    ASSERT_TRUE(XSession::WaitFor([&] { return Command("shield") == "shown clock"; }, kDeadline));
    ASSERT_TRUE(XSession::WaitFor([&] { return x->IsMinimised(clock); }, kDeadline));
    EXPECT_NE(x->ActiveWindow(), clock);
    auto violations = nlohmann::json::parse(Command("violations").toStdString());
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_EQ(violations[0]["appName"], "clock");
    x->Run("xdotool", {"key", "Escape"});
    ASSERT_TRUE(XSession::WaitFor([&] { return Command("shield") == "hidden"; }, kDeadline));

    // Shown again while enforcement is off, then below the main window: nothing happens until it
    // is raised above the others.
    ASSERT_EQ(Command("enforce 0 0 -"), "ok");
    x->Run("xdotool", {"windowmap", "--sync", clock});
    ASSERT_TRUE(XSession::WaitFor([&] { return !x->IsMinimised(clock); }, kDeadline));
    Activate(mainWindow);
    ASSERT_TRUE(XSession::WaitFor([&] { return x->ActiveWindow() == mainWindow; }, kDeadline));
    ASSERT_EQ(Command("enforce 1 0 clock.exe"), "ok");
    EXPECT_EQ(Command("shield"), "hidden");
    x->Run("xdotool", {"windowraise", clock});
    ASSERT_TRUE(XSession::WaitFor([&] { return Command("shield") == "shown clock"; }, kDeadline));
    EXPECT_TRUE(XSession::WaitFor([&] { return x->IsMinimised(clock); }, kDeadline));
}

// On a real display: the program in front stops being credited when Tavix's own window comes to the
// front, when a never-enforced program does, when the window manager names no active window, when
// the program's window goes with its process, and when the guard reports that it ended it.
TEST_F(X11EnforcerFixture, TimeInFrontEndsWithEveryChangeOfTheActiveWindow) {
    const QString desktop = StartProgram("xfdesktop", "Desktop Window", nullptr, false);
    auto seconds = [&](const std::string& identity) {
        auto usage = nlohmann::json::parse(Command("usage").toStdString(), nullptr, false);
        return usage.is_object() && usage.contains(identity) ? usage[identity]["seconds"].get<int>() : 0;
    };
    const struct {
        const char* name;
        std::function<void(const std::string& identity, QProcess& program)> leave;
        // Named active by another client than the window manager (which still focuses the main
        // window), so that nothing rewrites the name when the window goes.
        bool namedByOthers = false;
    } rows[] = {
        {"to Tavix's own window", [&](const std::string&, QProcess&) { Activate(mainWindow); }},
        {"to a never-enforced program", [&](const std::string&, QProcess&) { Activate(desktop); }},
        {"no active window", [&](const std::string&, QProcess&) { NameActive("0"); }},
        {"its program ended",
         [&](const std::string&, QProcess& program) {
             program.kill();
             program.waitForFinished(kDeadline);
         }},
        {"its window destroyed, its name left as the active one",
         [&](const std::string&, QProcess& program) {
             program.kill();
             program.waitForFinished(kDeadline);
         },
         true},
        {"ended by the guard",
         [&](const std::string& identity, QProcess&) {
             // What the guard's notice start tells the running copy.
             testsupport::ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "runtime").string());
             EXPECT_TRUE(TellRunningCopyBlocked(InstanceSocketPath(kInstanceName), identity,
                                                std::chrono::milliseconds(kDeadline)));
         }},
    };
    int row = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string name = "Editor" + std::to_string(++row),
                          identity = "editor" + std::to_string(row) + ".exe";
        const QString editor = StartProgram(name, QString::fromStdString(name + " Window"));
        QProcess& program = *programs.back();
        if (r.namedByOthers)
            NameActive(editor);
        else
            Activate(editor);
        ASSERT_TRUE(
            XSession::WaitFor([&] { return Command("current").toStdString() == identity; }, kDeadline));
        ASSERT_EQ(Command("advance 10000"), "ok");
        r.leave(identity, program);
        ASSERT_TRUE(XSession::WaitFor([&] { return Command("current") == "<none>"; }, kDeadline))
            << Command("current").toStdString();
        ASSERT_EQ(Command("advance 600000"), "ok");
        EXPECT_EQ(seconds(identity), 10);
        // Nothing of this row is left for the next: the guard's notice, the program's window.
        if (Command("shield") != "hidden") {
            x->Run("xdotool", {"key", "Escape"});
            EXPECT_TRUE(XSession::WaitFor([&] { return Command("shield") == "hidden"; }, kDeadline));
        }
        program.kill();
        program.waitForFinished(kDeadline);
        // Through another window: the window manager names the main window again even when it
        // kept its focus all along.
        Activate(desktop);
        ASSERT_TRUE(XSession::WaitFor([&] { return x->ActiveWindow() == desktop; }, kDeadline));
        Activate(mainWindow);
        ASSERT_TRUE(XSession::WaitFor([&] { return x->ActiveWindow() == mainWindow; }, kDeadline));
    }
}

TEST_F(X11EnforcerFixture, FrictionProgramStepsBackAndTheMainWindowComesForward) {
    QString video = StartProgram("Video", "Video Player");
    ASSERT_EQ(Command("friction video.exe"), "ok");
    Activate(video);
    ASSERT_TRUE(XSession::WaitFor([&] { return x->IsMinimised(video); }, kDeadline));
    EXPECT_TRUE(XSession::WaitFor([&] { return x->ActiveWindow() == mainWindow; }, kDeadline));
    EXPECT_EQ(Command("challenge"), "video.exe");
    EXPECT_EQ(Command("challenge"), "<none>");
    EXPECT_EQ(Command("shield"), "hidden");
}

TEST_F(X11EnforcerFixture, GrantedProgramStaysInFrontUntilItsGrantEnds) {
    QString game = StartProgram("Game", "Game Window");
    ASSERT_EQ(Command("enforce 1 0 game.exe,chat.exe"), "ok");
    ASSERT_EQ(Command("flush"), "ok");
    EXPECT_NE(PolicyFile().find("\nblocked=game.exe|chat.exe\n"), std::string::npos) << PolicyFile();

    ASSERT_EQ(Command("grant game.exe 1"), "ok");
    ASSERT_EQ(Command("flush"), "ok");
    EXPECT_NE(PolicyFile().find("\nblocked=chat.exe\n"), std::string::npos) << PolicyFile();

    // The program was counted once when it started: count from here.
    const int before = Opens("game.exe");
    Activate(game);
    // The change has been handled once the program is counted as opened again.
    ASSERT_TRUE(XSession::WaitFor([&] { return Opens("game.exe") == before + 1; }, kDeadline));
    EXPECT_EQ(x->ActiveWindow(), game);
    EXPECT_FALSE(x->IsMinimised(game));
    EXPECT_EQ(Command("shield"), "hidden");

    // The grant ends: the program in front is blocked at once and the full policy goes out again.
    ASSERT_EQ(Command("advance 60000"), "ok");
    ASSERT_TRUE(XSession::WaitFor([&] { return x->IsMinimised(game); }, kDeadline));
    EXPECT_EQ(Command("shield"), "shown game");
    ASSERT_EQ(Command("flush"), "ok");
    EXPECT_NE(PolicyFile().find("\nblocked=game.exe|chat.exe\n"), std::string::npos) << PolicyFile();
}

}  // namespace
}  // namespace tavix::runner
