/*
 * Drives the installer, the uninstaller and the hosts restore against fakes, and checks their exit
 * code, their console text, the unit file and the systemctl calls. A rig holds a temporary folder
 * with the unit and run folders and a systemctl file, plus a runner that records requests and a
 * control whose service state a test sets by hand. A test arranges that state, calls one verb with
 * the rig's setup, then reads the captured output and the joined commands. Recorded commands and
 * output add up over the life of a rig, so the table tests build a new one for each case. One test
 * differs: it runs the unit's pre-start command for real.
 */
#include "guard/service_install.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_hosts_file.h"
#include "platform/fake/fake_process_runner.h"
#include "platform/process_runner.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tavix::guard {
namespace {

namespace fs = std::filesystem;
using platform::FakeProcessRunner;
using platform::FakeServiceControl;
using platform::ServiceState;

// Console output of a verb.
class Output {
  public:
    Output() : file_(::open_memstream(&buf_, &size_)) {}
    ~Output() {
        // Closing comes first: it flushes the stream and may still update the buffer pointer. The
        // buffer belongs to the caller, so it is freed by hand afterwards.
        std::fclose(file_);
        std::free(buf_);
    }
    std::FILE* file() { return file_; }
    // The stream brings the pointer and size up to date only on a flush or close, so the flush
    // must come before they are read. The text is everything written so far, so two verbs in one
    // test give both messages.
    std::string text() {
        std::fflush(file_);
        return std::string(buf_, size_);
    }

  private:
    // The pointer and size must stay declared before the stream: members are initialised in this
    // order, and their initialisers would otherwise overwrite what opening the stream had stored.
    char* buf_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};

// A service manager in a temporary folder: a systemctl stand-in answered by a fake runner.
struct Rig {
    Rig() {
        fs::create_directories(unitDir);
        fs::create_directories(runDir);
        // Only the file's presence matters here, since the fake runner answers in its place.
        // Removing it, or the run folder, is how a case simulates a computer without systemd.
        testsupport::WriteFile(systemctl, "#!/bin/sh\n", 0755);
        // The setup points at members of this same rig, so the rig must outlive each verb called
        // with it.
        setup.runner = &runner;
        setup.control = &control;
        setup.unitDir = unitDir;
        setup.systemctl = systemctl;
        setup.systemdRunDir = runDir;
        // Both checks are off so that an ordinary user can run the tests from a temporary folder.
        // The tests about root rights and replaceable programs turn one back on.
        setup.requireRoot = false;
        setup.requireTrustedExecutable = false;
    }
    // Gives one line per recorded request, the arguments joined by single spaces, for example
    // "enable -- TavixGuard.service". It also checks that each request names the rig's systemctl.
    // The list starts at the rig's creation, not at the last call.
    std::vector<std::string> Commands() {
        std::vector<std::string> out;
        for (const auto& r : runner.requests()) {
            EXPECT_EQ(r.program, systemctl.string());
            std::string line;
            for (const auto& a : r.args) line += (line.empty() ? "" : " ") + a;
            out.push_back(line);
        }
        return out;
    }

    // The order of these members matters: the three paths are built from the folder, and the hosts
    // section is built on the hosts file and DNS cache declared before it.
    testsupport::TempDir dir;
    fs::path unitDir = dir / "units";
    fs::path runDir = dir / "run-systemd";
    fs::path systemctl = dir / "systemctl";
    FakeProcessRunner runner;
    FakeServiceControl control;
    ServiceSetup setup;
    platform::FakeHostsFile hostsFile{"h\n"};
    platform::FakeDnsCache dns;
    HostsSection hosts{hostsFile, dns};
    Output out;
};

class ServiceInstallTest : public ::testing::Test, public Rig {
  protected:
    testsupport::LogCapture quiet;
};

TEST_F(ServiceInstallTest, InstallWritesEnablesAndStartsTheUnit) {
    // The space in the folder name makes the quoting in ExecStart and ReadWritePaths count.
    EXPECT_EQ(InstallService(setup, "/opt/Tavix Focus/tavix_guard", out.file()), 0);
    EXPECT_EQ(out.text(), "TavixGuard installed and started.\n");
    // The order is part of the check: systemd has to reload before it knows the new unit, and only
    // then can the unit be enabled and started.
    EXPECT_EQ(Commands(), (std::vector<std::string>{"daemon-reload", "enable -- TavixGuard.service",
                                                    "start -- TavixGuard.service"}));
    const std::string unit = testsupport::ReadFile(unitDir / "TavixGuard.service");
    // Each expected text ends with a newline, so "RestartSec=5" would not be satisfied by
    // "RestartSec=50".
    for (const char* line :
         {"Description=Tavix Guard\n", "Type=notify\n", "ExecStart=\"/opt/Tavix Focus/tavix_guard\"\n",
          "Restart=on-failure\n", "RestartSec=5\n", "StartLimitIntervalSec=86400\n", "StartLimitBurst=4\n",
          "WantedBy=multi-user.target\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    EXPECT_NE(unit.find("Enforces Tavix focus/blocking policy so blocked apps cannot run during a session."),
              std::string::npos);
    EXPECT_NE(ServiceUnitText("/a/100%\"x\\").find("ExecStart=\"/a/100%%\\\"x\\\\\"\n"), std::string::npos);
    // systemd would expand "$HOME" in the command line, not in a path list.
    EXPECT_NE(ServiceUnitText("/opt/$HOME/g").find("ExecStart=\"/opt/$$HOME/g\"\n"), std::string::npos);
    // The writable path is the program's folder, not the program itself: /opt/$HOME/g gives
    // /opt/$HOME, with a single dollar sign.
    EXPECT_NE(ServiceUnitText("/opt/$HOME/g").find("ReadWritePaths=-/etc/hosts \"/opt/$HOME\"\n"),
              std::string::npos);
    // The sandbox: the guard writes only the hosts file, its state and run folders and its install
    // folder, and keeps only the rights to read, end and follow every user's programs and to find
    // their desktop sessions.
    for (const char* line :
         {"ProtectSystem=strict\n", "ReadWritePaths=-/etc/hosts \"/opt/Tavix Focus\"\n",
          "StateDirectory=Tavix\n", "RuntimeDirectory=tavix\n", "ProtectHome=yes\n", "PrivateTmp=yes\n",
          "PrivateDevices=yes\n", "ProtectKernelTunables=yes\n", "ProtectKernelModules=yes\n",
          "ProtectControlGroups=yes\n", "RestrictAddressFamilies=AF_UNIX AF_NETLINK AF_INET AF_INET6\n",
          "RestrictNamespaces=yes\n", "LockPersonality=yes\n", "MemoryDenyWriteExecute=yes\n",
          "NoNewPrivileges=yes\n", "SystemCallArchitectures=native\n", "SystemCallFilter=@system-service\n",
          "CapabilityBoundingSet=CAP_KILL CAP_SYS_PTRACE CAP_NET_ADMIN CAP_DAC_READ_SEARCH\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
}

TEST_F(ServiceInstallTest, InstallOutcomes) {
    struct Case {
        const char* what;
        std::function<void(Rig&)> arrange;
        int code;
        std::string output;
    };
    const Case cases[] = {
        {"already installed: neither changed nor started",
         [](Rig& t) { t.control.setState(ServiceState::Stopped); }, 0, "TavixGuard is already installed.\n"},
        {"start fails: still installed",
         [](Rig& t) {
             // Queued answers are used in the order of the commands: reload and enable succeed,
             // start gets exit status 1. The verb still returns 0 because the unit is installed
             // and enabled.
             t.runner.push(FakeProcessRunner::exited(0));
             t.runner.push(FakeProcessRunner::exited(0));
             t.runner.push(FakeProcessRunner::exited(1));
         },
         0, "Service installed but StartService failed (5).\n"},
        {"enable fails: the unit is removed again",
         [](Rig& t) {
             // Here the second answer fails, which is the one for enable. The result is 1 and the
             // unit file must be gone again.
             t.runner.push(FakeProcessRunner::exited(0));
             t.runner.push(FakeProcessRunner::exited(1));
         },
         1, "CreateService failed (5).\n"},
        {"no systemd", [](Rig& t) { fs::remove(t.runDir); }, 1,
         "TavixGuard: systemd is not running on this computer, so the guard cannot run as a service.\n"
         "Run it in a terminal instead: sudo /opt/tavix/tavix_guard console\n"},
        {"no systemctl", [](Rig& t) { fs::remove(t.systemctl); }, 1,
         "TavixGuard: systemd is not running on this computer, so the guard cannot run as a service.\n"
         "Run it in a terminal instead: sudo /opt/tavix/tavix_guard console\n"},
        {"manager does not answer", [](Rig& t) { t.control.setState(ServiceState::QueryFailed); }, 1,
         "TavixGuard: systemd did not answer (error 111).\n"},
    };
    for (const Case& c : cases) {
        Rig t;
        c.arrange(t);
        EXPECT_EQ(InstallService(t.setup, "/opt/tavix/tavix_guard", t.out.file()), c.code) << c.what;
        EXPECT_EQ(t.out.text(), c.output) << c.what;
        // Only the message of the failed start contains "installed but", so only that case expects
        // a unit file. The "already installed" case fakes the state without writing a unit, so a
        // file found there would mean the installer had written one.
        const bool unitWanted = c.output.find("installed but") != std::string::npos;
        EXPECT_EQ(fs::exists(t.unitDir / "TavixGuard.service"), unitWanted) << c.what;
    }
}

TEST_F(ServiceInstallTest, ARootServiceNeverRunsAProgramOthersCanReplace) {
    setup.requireTrustedExecutable = true;
    testsupport::WriteFile(dir / "tavix_guard", "x", 0755);
    EXPECT_EQ(InstallService(setup, dir / "tavix_guard", out.file()), 1);  // /tmp is writable by all
    EXPECT_EQ(out.text(), "CreateService failed (1).\n");
    EXPECT_FALSE(fs::exists(unitDir / "TavixGuard.service"));
    // The refusal has to come before the first systemctl call, not only before the unit is
    // written.
    EXPECT_TRUE(runner.requests().empty());
}

TEST_F(ServiceInstallTest, InstallAndUninstallNeedRoot) {
    // For root the check would pass and both verbs would go ahead, so there is no refusal to test.
    if (::geteuid() == 0) GTEST_SKIP() << "checks the refusal of an unprivileged caller";
    setup.requireRoot = true;
    EXPECT_EQ(InstallService(setup, "/opt/tavix/tavix_guard", out.file()), 1);
    EXPECT_EQ(UninstallService(setup, hosts, out.file()), 1);
    // No hosts line appears, so a refused uninstall stops before it reports on the hosts file.
    EXPECT_EQ(out.text(),
              "TavixGuard: this needs root rights. Run it with sudo.\n"
              "TavixGuard: this needs root rights. Run it with sudo.\n");
}

TEST_F(ServiceInstallTest, UninstallStopsRemovesAndRestoresTheHostsFile) {
    // The control fakes only the state. Without a real file the deletion would fail, as in the
    // "unit elsewhere" case below.
    testsupport::WriteFile(unitDir / "TavixGuard.service", "unit");
    control.setState(ServiceState::Running);
    hosts.Write({"a.com"});
    EXPECT_EQ(UninstallService(setup, hosts, out.file()), 0);
    EXPECT_EQ(out.text(), "TavixGuard removed.\nHosts file restored.\n");
    EXPECT_FALSE(fs::exists(unitDir / "TavixGuard.service"));
    EXPECT_EQ(hostsFile.Content(), "h\n");
    // Stop and disable come before the reload, and clearing the failed state comes last.
    EXPECT_EQ(Commands(),
              (std::vector<std::string>{"stop -- TavixGuard.service", "disable -- TavixGuard.service",
                                        "daemon-reload", "reset-failed -- TavixGuard.service"}));
}

TEST_F(ServiceInstallTest, UninstallOutcomes) {
    struct Case {
        const char* what;
        ServiceState state;
        bool unitFile;
        int hostsWriteError;
        int code;
        std::string output;
    };
    // The code follows the hosts file once the manager has answered: 0 when it is restored, even
    // if deleting the unit failed, and 2 when it is not. A manager that does not answer gives 1,
    // with no hosts line.
    const Case cases[] = {
        {"not installed: hosts restored", ServiceState::NotInstalled, false, 0, 0,
         "TavixGuard is not installed.\nHosts file restored.\n"},
        {"not installed, hosts not restored", ServiceState::NotInstalled, false, EACCES, 2,
         "TavixGuard is not installed.\nCould not restore the hosts file (error 13).\n"},
        {"unit elsewhere: deletion fails, hosts decide", ServiceState::Stopped, false, 0, 0,
         "DeleteService failed (2).\nHosts file restored.\n"},
        {"no manager", ServiceState::QueryFailed, false, 0, 1, "TavixGuard: systemd did not answer (error 111).\n"},
    };
    for (const Case& c : cases) {
        Rig t;
        t.control.setState(c.state);
        if (c.unitFile) testsupport::WriteFile(t.unitDir / "TavixGuard.service", "unit");
        t.hosts.Write({"a.com"});
        // The error is set after the section is written. Set earlier, it would hit that write too
        // and leave no section to restore.
        t.hostsFile.SetWriteError(c.hostsWriteError);
        EXPECT_EQ(UninstallService(t.setup, t.hosts, t.out.file()), c.code) << c.what;
        EXPECT_EQ(t.out.text(), c.output) << c.what;
    }
}

TEST_F(ServiceInstallTest, UninstallWithoutSystemdStillRestoresTheHostsFile) {
    fs::remove(runDir);
    hosts.Write({"a.com"});
    // Unlike an install, which returns 1 without systemd, an uninstall succeeds here because the
    // hosts file could still be cleaned.
    EXPECT_EQ(UninstallService(setup, hosts, out.file()), 0);
    EXPECT_EQ(out.text(),
              "TavixGuard: systemd is not running on this computer; there is no service to remove.\n"
              "Hosts file restored.\n");
    EXPECT_EQ(hostsFile.Content(), "h\n");
    EXPECT_TRUE(runner.requests().empty());
}

TEST_F(ServiceInstallTest, InstallingAgainBringsTheUnitOfThisProgramUpToDateOnly) {
    const std::string old = "[Unit]\nDescription=Tavix Guard\n\n[Service]\nExecStart=\"/opt/tavix/tavix_guard\"\n";
    testsupport::WriteFile(unitDir / "TavixGuard.service", old);
    control.setState(ServiceState::Running);
    EXPECT_EQ(InstallService(setup, "/opt/tavix/tavix_guard", out.file()), 0);
    EXPECT_EQ(out.text(), "TavixGuard is already installed.\n");
    EXPECT_EQ(testsupport::ReadFile(unitDir / "TavixGuard.service"), ServiceUnitText("/opt/tavix/tavix_guard"));
    // A unit that starts the same program is rewritten and reloaded, but neither enabled nor
    // started again.
    EXPECT_EQ(Commands(), std::vector<std::string>{"daemon-reload"});
    // Another program's unit is left as it is.
    testsupport::WriteFile(unitDir / "TavixGuard.service", old);
    EXPECT_EQ(InstallService(setup, "/home/me/build/tavix_guard", out.file()), 0);
    EXPECT_EQ(testsupport::ReadFile(unitDir / "TavixGuard.service"), old);
    // The count includes the reload of the first install, so 1 means that the second install ran
    // nothing.
    EXPECT_EQ(Commands().size(), 1u);
}

// systemd's reading of a command line: words, quotes with backslash escapes, "$$" for "$".
std::vector<std::string> UnitCommandWords(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        std::string w;
        // A quote counts only at the start of a word, and a backslash escapes only inside double
        // quotes: "a\"b" gives a"b.
        if (line[i] == '\'' || line[i] == '"') {
            const char q = line[i++];
            while (i < line.size() && line[i] != q) {
                if (q == '"' && line[i] == '\\' && i + 1 < line.size()) ++i;
                w += line[i++];
            }
            ++i;
        } else {
            while (i < line.size() && line[i] != ' ') w += line[i++];
        }
        // The search goes on after the dollar sign that was kept, so each pair shrinks once:
        // "$$$$" becomes "$$", not "$".
        for (std::size_t d = w.find("$$"); d != std::string::npos; d = w.find("$$", d + 1)) w.erase(d, 1);
        words.push_back(w);
    }
    return words;
}

TEST_F(ServiceInstallTest, TheUnitPutsBackTheOldGuardProgramWhenAnUpdateLeftNone) {
    const fs::path exe = dir / "install" / "tavix_guard";
    fs::create_directories(exe.parent_path());
    const std::string unit = ServiceUnitText(exe);
    // The leading newline ties the key to the start of a line. The dash tells systemd to ignore a
    // failure of the command and is not part of it, so it is cut off with the key.
    const std::string key = "\nExecStartPre=-";
    const std::size_t at = unit.find(key);
    ASSERT_NE(at, std::string::npos) << unit;
    ASSERT_LT(at, unit.find("\nExecStart=")) << "the fallback runs before the program starts";
    // The search for the line's end starts one past the match, because the match itself begins
    // with a newline.
    const std::string line = unit.substr(at + key.size(), unit.find('\n', at + 1) - at - key.size());
    std::vector<std::string> words = UnitCommandWords(line);
    ASSERT_GE(words.size(), 2u);
    // The first word is the program and the rest are its arguments, run directly without a shell
    // in between, as systemd would.
    platform::ProcessRequest request{words.front(), {words.begin() + 1, words.end()}};
    auto runPre = [&] { return platform::systemProcessRunner().run(request); };

    testsupport::WriteFile(fs::path(exe.string() + ".tavix-old"), "old guard", 0755);
    runPre();  // the program is missing: the kept copy comes back under its name
    EXPECT_EQ(testsupport::ReadFile(exe), "old guard");
    testsupport::WriteFile(exe, "new guard", 0755);
    runPre();  // a program that is there stays as it is
    EXPECT_EQ(testsupport::ReadFile(exe), "new guard");
    fs::remove(exe);
    fs::remove(exe.string() + ".tavix-old");
    runPre();  // nothing to put back: nothing happens
    EXPECT_FALSE(fs::exists(exe));
}

TEST_F(ServiceInstallTest, RestoreHostsReportsASectionThatStays) {
    hosts.Write({"a.com"});
    hostsFile.SetWriteError(EROFS);
    EXPECT_EQ(RestoreHostsCommand(hosts, out.file()), 2);
    // The same section is tried again, so this also shows that a failed restore can be repeated
    // once the file is writable.
    hostsFile.SetWriteError(0);
    EXPECT_EQ(RestoreHostsCommand(hosts, out.file()), 0);
    EXPECT_EQ(out.text(), "Could not restore the hosts file (error 30).\nHosts file restored.\n");
}

}  // namespace
}  // namespace tavix::guard
