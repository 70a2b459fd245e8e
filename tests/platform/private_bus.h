#pragma once
// A private system bus (a dbus-daemon of its own on which anyone may own and call anything) and a
// stand-in logind on it (tests/logind_standin), for tests of the desktop session lookup. Point
// DBUS_SYSTEM_BUS_ADDRESS at Address() to have the lookup ask it.
#include <fstream>
#include <memory>

#include "tests/platform/guard_test_util.h"

namespace tavix::testing_util {

class PrivateSystemBus {
  public:
    explicit PrivateSystemBus(const fs::path& dir) : socket_(dir / "system_bus_socket") {
        const fs::path config = dir / "system-bus.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <listen>unix:path="
            << socket_.string()
            << "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
               "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
               "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n"
               "  </policy>\n</busconfig>\n";
        if (::access(kDaemon, X_OK) != 0) return;
        // The socket file is there from its bind, before the daemon takes connections; the address
        // it prints says it does.
        daemon_ = std::make_unique<ChildProcess>(
            kDaemon,
            std::vector<std::string>{"--nofork", "--print-address", "--config-file=" + config.string()},
            EnvironmentWith({}));
        running_ = daemon_->started() &&
                   WaitUntil([&] { return daemon_->Output().find('\n') != std::string::npos; },
                             std::chrono::seconds(20)) &&
                   !daemon_->WaitExit(std::chrono::milliseconds(0));
    }
    bool Running() const { return running_; }
    std::string Address() const { return "unix:path=" + socket_.string(); }

    static constexpr const char* kDaemon = "/usr/bin/dbus-daemon";

  private:
    fs::path socket_;
    std::unique_ptr<ChildProcess> daemon_;
    bool running_ = false;
};

struct LogindUser {
    uid_t uid = 0;
    std::string runtime;         // its runtime folder
    std::string displaySession;  // the id of the session logind names its display session, or ""
};

struct LogindSession {
    std::string id;
    uid_t uid = 0;
    std::string type = "x11";
    std::string klass = "user";
    std::string state = "active";
    bool active = true;
    bool remote = false;
    std::string display;  // the X display, or ""
};

// logind on the bus at address, knowing these users and sessions; Ready() once it owns its name.
class LogindStandIn {
  public:
    LogindStandIn(const std::string& address, const std::vector<LogindUser>& users,
                  const std::vector<LogindSession>& sessions) {
        std::vector<std::string> args = {address};
        auto dash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
        for (const LogindUser& u : users)
            args.insert(args.end(), {"--user", std::to_string(u.uid), u.runtime, dash(u.displaySession)});
        for (const LogindSession& s : sessions)
            args.insert(args.end(), {"--session", s.id, std::to_string(s.uid), s.type, s.klass, s.state,
                                     s.active ? "1" : "0", s.remote ? "1" : "0", dash(s.display)});
        process_ = std::make_unique<ChildProcess>(Program().string(), args, EnvironmentWith({}));
        ready_ = process_->started() &&
                 WaitUntil([&] { return process_->Output().find("ready\n") != std::string::npos; },
                           std::chrono::seconds(20));
    }
    bool Ready() const { return ready_; }

    // Built beside the test programs.
    static fs::path Program() { return fs::read_symlink("/proc/self/exe").parent_path() / "logind_standin"; }

  private:
    std::unique_ptr<ChildProcess> process_;
    bool ready_ = false;
};

}  // namespace tavix::testing_util
