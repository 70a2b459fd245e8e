#pragma once
// A private desktop for the AT-SPI tests, started before the QApplication: Xvfb, a session D-Bus of its own
// and the accessibility bus on it (at-spi-bus-launcher, which starts the registry), so that this test program
// is a real AT-SPI application on a bus nobody else uses. Every process it starts is in one process group,
// ended with the session.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace tavix::atspitest {

class AtspiSession {
  public:
    // Starts it; on failure reason() says why.
    AtspiSession() { reason_ = start(); }
    ~AtspiSession() {
        if (group_ > 0) {
            ::kill(-group_, SIGTERM);
            for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
        }
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    AtspiSession(const AtspiSession&) = delete;
    AtspiSession& operator=(const AtspiSession&) = delete;

    // Empty when the session runs; else why the tests cannot read the bus.
    const std::string& reason() const { return reason_; }
    // Whether a program the session needs is not installed (the setup's packages provide them all),
    // rather than the bus failing to start.
    bool missingProgram() const { return missing_; }

  private:
    std::string start() {
        const std::pair<const char*, const char*> tools[] = {
            {"/usr/bin/Xvfb", "xvfb"},
            {"/usr/bin/dbus-daemon", "dbus-daemon"},
            {"/usr/bin/dbus-send", "dbus-bin"},
            {"/usr/libexec/at-spi-bus-launcher", "at-spi2-core"},
            {"/usr/bin/python3", "python3"}};
        for (const auto& [tool, package] : tools)
            if (!std::filesystem::exists(tool)) {
                missing_ = true;
                return std::string(tool) + " is missing (package " + package + ")";
            }
        if (run({"/usr/bin/python3", "-c", "import pyatspi"}) != 0) {
            missing_ = true;
            return "python3 cannot import pyatspi (packages python3-pyatspi, gir1.2-atspi-2.0, python3-gi)";
        }
        char dir[] = "/tmp/tavix-atspi-XXXXXX";
        if (!::mkdtemp(dir)) return "no temporary folder";
        dir_ = dir;
        ::chmod(dir, 0700);

        // The display: Xvfb tells its number on a pipe.
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
        std::string number = readLineFrom(fds, {"/usr/bin/Xvfb", "-displayfd", "9", "-screen", "0",
                                                "1600x900x24", "-nolisten", "tcp", "-noreset"});
        if (number.empty()) return "Xvfb did not start";
        // No window manager: the program gives its window the input focus itself.
        ::setenv("DISPLAY", (":" + number).c_str(), 1);

        // The session bus.
        const std::string conf = dir_ + "/session.conf";
        std::ofstream(conf)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir="
            << dir_
            << "</listen><auth>EXTERNAL</auth><standard_session_servicedirs/>"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
        const std::string address = readLineFrom(
            fds, {"/usr/bin/dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=9"});
        if (address.empty()) return "the session D-Bus did not start";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        ::unsetenv("AT_SPI_BUS_ADDRESS");
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);

        // The accessibility bus, answered on the session bus once it runs.
        spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, nullptr);
        bool up = false;
        for (int k = 0; k < 300 && !up; ++k) {
            up = run({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                      "/org/a11y/bus", "org.a11y.Bus.GetAddress"}) == 0;
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!up) return "the accessibility bus did not start";
        // Qt's bridge is on whatever the desktop says.
        ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        return {};
    }

    // Starts the program with descriptor 9 as the pipe's write end; its first line.
    std::string readLineFrom(int fds[2], const std::vector<std::string>& args) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 9);
        spawn(args, &actions);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string line;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(fds[0]);
        return line;
    }

    pid_t spawn(const std::vector<std::string>& args, posix_spawn_file_actions_t* given) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t own;
        posix_spawn_file_actions_t* actions = given;
        if (!actions) {
            posix_spawn_file_actions_init(&own);
            actions = &own;
        }
        posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, group_ > 0 ? group_ : 0);
        pid_t pid = -1;
        if (::posix_spawn(&pid, argv[0], actions, &attr, argv.data(), environ) != 0) pid = -1;
        posix_spawnattr_destroy(&attr);
        if (actions == &own) posix_spawn_file_actions_destroy(&own);
        if (pid > 0) {
            if (group_ <= 0) group_ = pid;
            pids_.push_back(pid);
        }
        return pid;
    }

    // Runs a program to its end, quietly; its exit status (-1 when it did not run).
    static int run(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return -1;
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string reason_;
    bool missing_ = false;
    std::string dir_;
    pid_t group_ = -1;
    std::vector<pid_t> pids_;
};

// The session of this test program (made in main); null in a listing of the tests.
inline AtspiSession*& session() {
    static AtspiSession* s = nullptr;
    return s;
}

}  // namespace tavix::atspitest
