#include "guard/service_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "platform/secure_file.h"

namespace tavix::guard {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnit = "TavixGuard.service";

void print(std::FILE* out, const char* fmt, unsigned long code = 0) {
    std::fprintf(out, fmt, code);
    std::fflush(out);
}

// A quoted word of a unit file, with the characters systemd treats specially escaped: backslashes,
// quotes and specifiers, and in a command line "$" too (systemd expands variables there).
std::string unitQuote(const std::string& s, bool commandLine = true) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '%') out += '%';
        if (c == '$' && commandLine) out += '$';
        out += c;
    }
    return out + "\"";
}

int errnoOf(const platform::ProcessResult& r) {
    if (!r.started) return ENOENT;
    if (r.timedOut) return ETIMEDOUT;
    return r.succeeded() ? 0 : EIO;
}

// The service runs as root: its program and every folder above it must be writable by root alone.
int checkTrusted(const fs::path& exe) {
    fs::path p = exe;
    while (true) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return errno;
        if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) return EPERM;
        if (!p.has_parent_path() || p.parent_path() == p) return 0;
        p = p.parent_path();
    }
}

struct Tools {
    explicit Tools(const ServiceSetup& s)
        : runner(s.runner ? *s.runner : platform::systemProcessRunner()),
          ownControl(s.control ? nullptr : std::make_unique<platform::SystemdServiceControl>(runner)),
          control(s.control ? *s.control : *ownControl),
          systemctl(s.systemctl.string()) {}

    int Run(std::initializer_list<std::string> args,
            std::chrono::seconds timeout = std::chrono::seconds(30)) {
        platform::ProcessRequest req{systemctl, args};
        req.timeout = timeout;
        return errnoOf(runner.run(req));
    }

    platform::ProcessRunner& runner;
    std::unique_ptr<platform::SystemdServiceControl> ownControl;
    platform::ServiceControl& control;
    std::string systemctl;
};

// The service manager is there and may be changed by us; else the errno to report.
int managerAvailable(const ServiceSetup& s) {
    if (s.requireRoot && ::geteuid() != 0) return EACCES;
    if (::access(s.systemctl.c_str(), X_OK) != 0) return ENOENT;
    struct stat st {};
    if (::stat(s.systemdRunDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ENOTDIR;
    return 0;
}

// Says why the service manager cannot be used.
void printUnavailable(int e, const fs::path& exePath, std::FILE* out) {
    if (e == EACCES) {
        print(out, "TavixGuard: this needs root rights. Run it with sudo.\n");
    } else if (e == ENOENT || e == ENOTDIR) {
        std::fprintf(out,
                     "TavixGuard: systemd is not running on this computer, so the guard cannot run as a "
                     "service.\nRun it in a terminal instead: sudo %s console\n",
                     exePath.empty() ? "tavix_guard" : exePath.c_str());
        std::fflush(out);
    } else {
        print(out, "TavixGuard: systemd did not answer (error %lu).\n", static_cast<unsigned long>(e));
    }
}

// The unit's state, once the service manager is there and answers; else the errno value of why not.
std::optional<platform::ServiceState> unitState(const ServiceSetup& setup, Tools& tools, int& error) {
    error = managerAvailable(setup);
    if (error != 0) return std::nullopt;
    platform::ServiceState state = tools.control.query(kUnit);
    if (state == platform::ServiceState::QueryFailed) {
        error = ECONNREFUSED;
        return std::nullopt;
    }
    return state;
}

// An installed unit of this very program is brought up to date (a newer build may start it
// differently); a unit that runs another program is left alone.
void RefreshUnit(const ServiceSetup& setup, Tools& tools, const fs::path& exePath) {
    const fs::path unitFile = setup.unitDir / kUnit;
    std::string current;
    if (platform::ReadFileNoFollow(unitFile, current, 65536) != 0) return;
    const std::string wanted = ServiceUnitText(exePath);
    const std::string start = "\nExecStart=" + unitQuote(exePath.string()) + "\n";
    if (current == wanted || current.find(start) == std::string::npos) return;
    if (platform::AtomicReplaceFile(unitFile, wanted, 0644) == 0) tools.Run({"daemon-reload"});
}

}  // namespace

std::string ServiceUnitText(const fs::path& exePath) {
    std::string t;
    t += "[Unit]\n";
    t += "Description=Tavix Guard\n";
    t += "# Enforces Tavix focus/blocking policy so blocked apps cannot run during a session.\n";
    t += "After=local-fs.target\n";
    // The first start and three restarts after failures per day.
    t += "StartLimitIntervalSec=86400\n";
    t += "StartLimitBurst=4\n";
    t += "\n[Service]\n";
    t += "Type=notify\n";
    t += "NotifyAccess=main\n";
    // An update is never meant to leave the program missing; should it be gone all the same, the
    // copy the update kept of the old one is put back before the start.
    t += "ExecStartPre=-/bin/sh -c 'test -e \"$$1\" || ln -T -- \"$$1.tavix-old\" \"$$1\"' sh " +
         unitQuote(exePath.string()) + "\n";
    t += "ExecStart=" + unitQuote(exePath.string()) + "\n";
    t += "Restart=on-failure\n";
    t += "RestartSec=5\n";
    // The thread that ends programs says every few seconds that it is alive: one that hangs is
    // ended and started again.
    t += "WatchdogSec=30\n";
    // Programs the guard starts in users' sessions (the blocked notice, the desktop program after
    // an update) must outlive a restart of the guard.
    t += "KillMode=process\n";
    t += "RuntimeDirectory=tavix\n";
    t += "RuntimeDirectoryMode=0755\n";
    t += "StateDirectory=Tavix\n";
    t += "StateDirectoryMode=0755\n";
    // What the guard's work allows. It writes only the hosts file (in place: it is mounted on its
    // own), its state and run folders, and the install folder, which the updater replaces. It reads
    // every /proc/PID (CAP_SYS_PTRACE for other users' programs, threads and namespaces), ends
    // programs (CAP_KILL), follows the kernel's process events (a netlink socket, CAP_NET_ADMIN) and
    // reaches the update server. It finds a user's desktop session from logind, and where logind
    // knows none, or not all of it, from the environment of the user's programs: /proc/PID/environ
    // is readable by its owner alone, and the ptrace right does not pass that check
    // (CAP_DAC_READ_SEARCH). Programs it starts for a user are started by the service manager,
    // outside this sandbox. It changes no file's owner: the updater keeps the install folder's
    // files root's without chown.
    t += "ProtectSystem=strict\n";
    t += "ReadWritePaths=-/etc/hosts " + unitQuote(exePath.parent_path().string(), false) + "\n";
    t += "ProtectHome=yes\n";
    t += "PrivateTmp=yes\n";
    t += "PrivateDevices=yes\n";
    t += "PrivateMounts=yes\n";
    t += "ProtectKernelTunables=yes\n";
    t += "ProtectKernelModules=yes\n";
    t += "ProtectKernelLogs=yes\n";
    t += "ProtectControlGroups=yes\n";
    t += "ProtectClock=yes\n";
    t += "ProtectHostname=yes\n";
    t += "ProcSubset=pid\n";
    t += "RestrictAddressFamilies=AF_UNIX AF_NETLINK AF_INET AF_INET6\n";
    t += "RestrictNamespaces=yes\n";
    t += "RestrictRealtime=yes\n";
    t += "RestrictSUIDSGID=yes\n";
    t += "LockPersonality=yes\n";
    t += "MemoryDenyWriteExecute=yes\n";
    t += "NoNewPrivileges=yes\n";
    t += "KeyringMode=private\n";
    t += "DevicePolicy=closed\n";
    t += "SystemCallArchitectures=native\n";
    t += "SystemCallFilter=@system-service\n";
    t += "SystemCallFilter=~@privileged @resources\n";
    t += "SystemCallErrorNumber=EPERM\n";
    t += "CapabilityBoundingSet=CAP_KILL CAP_SYS_PTRACE CAP_NET_ADMIN CAP_DAC_READ_SEARCH\n";
    t += "\n[Install]\n";
    t += "WantedBy=multi-user.target\n";
    return t;
}

int InstallService(const ServiceSetup& setup, const fs::path& exePath, std::FILE* out) {
    Tools tools(setup);
    int unavailable = 0;
    const std::optional<platform::ServiceState> state = unitState(setup, tools, unavailable);
    if (!state) {
        printUnavailable(unavailable, exePath, out);
        return 1;
    }
    if (*state != platform::ServiceState::NotInstalled) {
        RefreshUnit(setup, tools, exePath);
        print(out, "TavixGuard is already installed.\n");
        return 0;
    }
    const std::string exe = exePath.string();
    if (exe.empty() || exe.front() != '/' || exe.find_first_of("\n\r") != std::string::npos) {
        print(out, "CreateService failed (%lu).\n", EINVAL);
        return 1;
    }
    if (setup.requireTrustedExecutable) {
        if (int e = checkTrusted(exePath); e != 0) {
            print(out, "CreateService failed (%lu).\n", static_cast<unsigned long>(e));
            return 1;
        }
    }
    const fs::path unitFile = setup.unitDir / kUnit;
    if (int e = platform::AtomicReplaceFile(unitFile, ServiceUnitText(exePath), 0644); e != 0) {
        print(out, "CreateService failed (%lu).\n", static_cast<unsigned long>(e));
        return 1;
    }
    int e = tools.Run({"daemon-reload"});
    if (e == 0) e = tools.Run({"enable", "--", kUnit});
    if (e != 0) {
        ::unlink(unitFile.c_str());
        tools.Run({"daemon-reload"});
        print(out, "CreateService failed (%lu).\n", static_cast<unsigned long>(e));
        return 1;
    }
    // Starting waits for the service to report itself ready; "already running" is no error.
    if (int se = tools.Run({"start", "--", kUnit}, std::chrono::seconds(60)); se != 0)
        print(out, "Service installed but StartService failed (%lu).\n", static_cast<unsigned long>(se));
    else
        print(out, "TavixGuard installed and started.\n");
    return 0;
}

int RestoreHostsCommand(HostsSection& hosts, std::FILE* out) {
    if (int e = hosts.Restore(); e != 0) {
        print(out, "Could not restore the hosts file (error %lu).\n", static_cast<unsigned long>(e));
        return 2;
    }
    if (hosts.HasSection()) {
        print(out, "The hosts file still contains an Tavix section.\n");
        return 2;
    }
    print(out, "Hosts file restored.\n");
    return 0;
}

int UninstallService(const ServiceSetup& setup, HostsSection& hosts, std::FILE* out) {
    Tools tools(setup);
    int unavailable = 0;
    const std::optional<platform::ServiceState> state = unitState(setup, tools, unavailable);
    if (!state && unavailable == ENOTDIR) {
        // Without systemd there is no service to remove; the hosts section still goes.
        print(out, "TavixGuard: systemd is not running on this computer; there is no service to remove.\n");
        return RestoreHostsCommand(hosts, out);
    }
    if (!state) {
        printUnavailable(unavailable, {}, out);
        return 1;
    }
    if (*state == platform::ServiceState::NotInstalled) {
        print(out, "TavixGuard is not installed.\n");
        return RestoreHostsCommand(hosts, out);
    }
    // Stopping waits for the service to end (systemd's own stop timeout applies); the result is
    // not checked, the removal goes ahead either way.
    tools.Run({"stop", "--", kUnit}, std::chrono::seconds(100));
    tools.Run({"disable", "--", kUnit});
    const fs::path unitFile = setup.unitDir / kUnit;
    int e = ::unlink(unitFile.c_str()) == 0 ? 0 : errno;
    tools.Run({"daemon-reload"});
    tools.Run({"reset-failed", "--", kUnit});
    if (e == 0)
        print(out, "TavixGuard removed.\n");
    else
        print(out, "DeleteService failed (%lu).\n", static_cast<unsigned long>(e));
    return RestoreHostsCommand(hosts, out);
}

}  // namespace tavix::guard
