#pragma once
// A private X display for tests of real windows: Xvfb on a free display number with openbox as
// the window manager, both ended with the object. Helpers run xdotool and xprop against it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QThread>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace tavix::runner::testing {

class XSession {
  public:
    static bool Available() {
        return std::filesystem::exists("/usr/bin/Xvfb") && std::filesystem::exists("/usr/bin/openbox") &&
               std::filesystem::exists("/usr/bin/xdotool") && std::filesystem::exists("/usr/bin/xprop");
    }

    XSession() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The write end must survive exec: dup it onto a fixed descriptor without O_CLOEXEC.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 9);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", "9",   "-screen", "0",
                                         "1600x900x24",   "-nolisten",  "tcp", "-noreset"};
        xvfb_ = spawn(args, &actions);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(fds[0]);
        if (number.empty()) return;
        display_ = ":" + number;
        ::setenv("DISPLAY", display_.c_str(), 1);  // for the spawns below
        openbox_ = spawn({"/usr/bin/openbox", "--sm-disable"}, nullptr, true);
        // The window manager is up once it owns the screen's selection; xprop shows its check window.
        WaitFor(
            [this] {
                return Run("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).contains("window id");
            },
            30000);
    }

    ~XSession() {
        for (pid_t pid : {openbox_, xvfb_}) {
            if (pid <= 0) continue;
            ::kill(pid, SIGTERM);
            int status;
            ::waitpid(pid, &status, 0);
        }
        ::unsetenv("DISPLAY");
    }

    bool Ok() const { return !display_.empty(); }
    const std::string& Display() const { return display_; }

    // A picture of the root window, saved as <$TAVIX_TEST_OUT or the temporary folder>/<name> by a
    // helper run of this test program on the display (waited for up to timeoutMs).
    QImage Screenshot(const QString& name, int timeoutMs) const {
        QString out = QString::fromLocal8Bit(qgetenv("TAVIX_TEST_OUT"));
        if (out.isEmpty()) out = QDir::tempPath();
        QDir().mkpath(out);
        QString file = out + "/" + name;
        QProcess grab;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(display_));
        env.insert("QT_QPA_PLATFORM", "xcb");
        grab.setProcessEnvironment(env);
        grab.start(QCoreApplication::applicationFilePath(), {"--grab-screen", file});
        grab.waitForFinished(timeoutMs);
        return QImage(file);
    }

    // Runs a tool against this display and gives its standard output, trimmed.
    QString Run(const QString& program, const QStringList& args) const {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(display_));
        p.setProcessEnvironment(env);
        p.start(program, args);
        p.waitForFinished(30000);
        return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
    }

    // The first visible window whose name matches the pattern; empty when none.
    QString FindWindow(const QString& namePattern) const {
        return Run("xdotool", {"search", "--onlyvisible", "--name", namePattern}).section('\n', 0, 0);
    }
    bool IsMinimised(const QString& window) const {
        return Run("xprop", {"-id", window, "_NET_WM_STATE"}).contains("_NET_WM_STATE_HIDDEN");
    }
    QString ActiveWindow() const {
        return QString::number(Run("xdotool", {"getactivewindow"}).toULongLong());
    }

    // Polls until the condition holds or the deadline passes (a timeout, not a speed check).
    static bool WaitFor(const std::function<bool()>& condition, int deadlineMillis) {
        QElapsedTimer t;
        t.start();
        while (!condition()) {
            if (t.elapsed() > deadlineMillis) return false;
            QThread::msleep(100);
        }
        return true;
    }

  private:
    static pid_t spawn(const std::vector<std::string>& args, posix_spawn_file_actions_t* actions,
                       bool quiet = false) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t own;
        if (!actions && quiet) {
            posix_spawn_file_actions_init(&own);
            posix_spawn_file_actions_addopen(&own, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&own, 2, "/dev/null", O_WRONLY, 0);
            actions = &own;
        }
        pid_t pid = -1;
        if (::posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) pid = -1;
        if (actions == &own) posix_spawn_file_actions_destroy(&own);
        return pid;
    }

    pid_t xvfb_ = -1;
    pid_t openbox_ = -1;
    std::string display_;
};

}  // namespace tavix::runner::testing
