#pragma once
// The sandbox of the guard's systemd unit, read from the unit text the installer writes, and a way
// to run a program in it without systemd: the capability bounding set (nothing inherited, nothing
// ambient), no new privileges, the system-call filter (its groups expanded by systemd-analyze, as
// systemd does, with @default added to an allow list) with its error number and the address
// families, and a mount namespace of its own: the system read-only but for the writable paths,
// /dev, /proc and /sys, the homes hidden, /proc with the process folders only, the unit's state and
// run folders and a hosts file of the test's own put in place by bind mounts.
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process_runner.h"

namespace tavix::testing_util {

namespace unit_fs = std::filesystem;

struct UnitSandbox {
    std::set<int> capabilities;  // CapabilityBoundingSet
    bool noNewPrivileges = false;
    bool allowList = false;
    std::set<std::string> calls;  // the calls the filter lets through (allowList) or stops
    int errorNumber = EPERM;
    std::vector<int> families;  // RestrictAddressFamilies; empty: any
    std::vector<std::string> writablePaths;
    bool protectSystemStrict = false, protectHome = false, procSubsetPid = false;
    long long watchdogUsec = 0;  // WatchdogSec, as systemd hands it to the service (WATCHDOG_USEC)
    std::string error;           // why the sandbox could not be read; empty when it was
};

inline std::optional<int> CapabilityNumber(const std::string& name) {
    static const std::map<std::string, int> kCaps = {
        {"CAP_CHOWN", CAP_CHOWN},
        {"CAP_DAC_OVERRIDE", CAP_DAC_OVERRIDE},
        {"CAP_DAC_READ_SEARCH", CAP_DAC_READ_SEARCH},
        {"CAP_FOWNER", CAP_FOWNER},
        {"CAP_FSETID", CAP_FSETID},
        {"CAP_KILL", CAP_KILL},
        {"CAP_SETGID", CAP_SETGID},
        {"CAP_SETUID", CAP_SETUID},
        {"CAP_SETPCAP", CAP_SETPCAP},
        {"CAP_LINUX_IMMUTABLE", CAP_LINUX_IMMUTABLE},
        {"CAP_NET_BIND_SERVICE", CAP_NET_BIND_SERVICE},
        {"CAP_NET_BROADCAST", CAP_NET_BROADCAST},
        {"CAP_NET_ADMIN", CAP_NET_ADMIN},
        {"CAP_NET_RAW", CAP_NET_RAW},
        {"CAP_IPC_LOCK", CAP_IPC_LOCK},
        {"CAP_IPC_OWNER", CAP_IPC_OWNER},
        {"CAP_SYS_MODULE", CAP_SYS_MODULE},
        {"CAP_SYS_RAWIO", CAP_SYS_RAWIO},
        {"CAP_SYS_CHROOT", CAP_SYS_CHROOT},
        {"CAP_SYS_PTRACE", CAP_SYS_PTRACE},
        {"CAP_SYS_PACCT", CAP_SYS_PACCT},
        {"CAP_SYS_ADMIN", CAP_SYS_ADMIN},
        {"CAP_SYS_BOOT", CAP_SYS_BOOT},
        {"CAP_SYS_NICE", CAP_SYS_NICE},
        {"CAP_SYS_RESOURCE", CAP_SYS_RESOURCE},
        {"CAP_SYS_TIME", CAP_SYS_TIME},
        {"CAP_SYS_TTY_CONFIG", CAP_SYS_TTY_CONFIG},
        {"CAP_MKNOD", CAP_MKNOD},
        {"CAP_LEASE", CAP_LEASE},
        {"CAP_AUDIT_WRITE", CAP_AUDIT_WRITE},
        {"CAP_AUDIT_CONTROL", CAP_AUDIT_CONTROL},
        {"CAP_SETFCAP", CAP_SETFCAP},
        {"CAP_MAC_OVERRIDE", CAP_MAC_OVERRIDE},
        {"CAP_MAC_ADMIN", CAP_MAC_ADMIN},
        {"CAP_SYSLOG", CAP_SYSLOG},
        {"CAP_WAKE_ALARM", CAP_WAKE_ALARM},
        {"CAP_BLOCK_SUSPEND", CAP_BLOCK_SUSPEND},
        {"CAP_AUDIT_READ", CAP_AUDIT_READ},
        {"CAP_PERFMON", CAP_PERFMON},
        {"CAP_BPF", CAP_BPF},
        {"CAP_CHECKPOINT_RESTORE", CAP_CHECKPOINT_RESTORE},
    };
    auto it = kCaps.find(name);
    if (it == kCaps.end()) return std::nullopt;
    return it->second;
}

inline std::optional<int> AddressFamily(const std::string& name) {
    static const std::map<std::string, int> kFamilies = {
        {"AF_UNIX", AF_UNIX},           {"AF_INET", AF_INET},     {"AF_INET6", AF_INET6},
        {"AF_NETLINK", AF_NETLINK},     {"AF_PACKET", AF_PACKET}, {"AF_ALG", AF_ALG},
        {"AF_BLUETOOTH", AF_BLUETOOTH},
    };
    auto it = kFamilies.find(name);
    if (it == kFamilies.end()) return std::nullopt;
    return it->second;
}

// The words of a unit setting; quoted words lose their quotes, escapes and doubled "%".
inline std::vector<std::string> UnitWords(const std::string& value) {
    std::vector<std::string> out;
    std::string word;
    bool quoted = false, any = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted && c == '\\' && i + 1 < value.size()) {
            word += value[++i];
        } else if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == '%' && i + 1 < value.size() && value[i + 1] == '%') {
            word += '%';
            ++i;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (any || !word.empty()) out.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
        }
    }
    if (any || !word.empty()) out.push_back(word);
    return out;
}

// The calls of a systemd group ("@name", members and nested groups) or the call itself.
inline bool ExpandCallGroup(const std::string& name, std::set<std::string>& out, std::string& error,
                            int depth = 0) {
    if (name.empty() || name[0] != '@') {
        out.insert(name);
        return true;
    }
    if (depth > 8) {
        error = "groups nest too deep at " + name;
        return false;
    }
    platform::ProcessRequest req{"/usr/bin/systemd-analyze", {"syscall-filter", "--no-pager", name}};
    const platform::ProcessResult r = platform::systemProcessRunner().run(req);
    if (!r.succeeded()) {
        error = "systemd-analyze syscall-filter " + name + " failed: " + r.failure + r.error;
        return false;
    }
    std::istringstream in(r.output);
    std::size_t members = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("    ", 0) != 0) continue;  // the group's own heading
        const std::string item = line.substr(line.find_first_not_of(' '));
        if (item.empty() || item[0] == '#') continue;
        if (!ExpandCallGroup(item, out, error, depth + 1)) return false;
        ++members;
    }
    if (members == 0) error = "systemd-analyze knows no group " + name;
    return members > 0;
}

// The sandbox of the unit text's [Service] section.
inline UnitSandbox ReadUnitSandbox(const std::string& unitText) {
    UnitSandbox s;
    std::istringstream in(unitText);
    bool service = false, filterSeen = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '[') service = line == "[Service]";
        const std::size_t eq = line.find('=');
        if (!service || line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "CapabilityBoundingSet") {
            for (const std::string& w : UnitWords(value)) {
                const std::optional<int> cap = CapabilityNumber(w);
                if (!cap) s.error = "unknown capability " + w;
                if (cap) s.capabilities.insert(*cap);
            }
        } else if (key == "NoNewPrivileges") {
            s.noNewPrivileges = value == "yes" || value == "true";
        } else if (key == "SystemCallFilter") {
            // The first setting chooses an allow or a deny list; a later one of the same kind adds
            // to it, one of the other kind takes its calls out.
            const bool deny = !value.empty() && value[0] == '~';
            std::set<std::string> calls;
            for (const std::string& w : UnitWords(deny ? value.substr(1) : value))
                if (!ExpandCallGroup(w, calls, s.error)) return s;
            if (!filterSeen) {
                filterSeen = true;
                s.allowList = !deny;
                // An allow list always lets systemd's own basic set through.
                if (s.allowList && !ExpandCallGroup("@default", calls, s.error)) return s;
            }
            if (deny != s.allowList)
                s.calls.insert(calls.begin(), calls.end());
            else
                for (const std::string& c : calls) s.calls.erase(c);
        } else if (key == "SystemCallErrorNumber") {
            if (value != "EPERM") s.error = "unexpected SystemCallErrorNumber " + value;
            s.errorNumber = EPERM;
        } else if (key == "RestrictAddressFamilies") {
            for (const std::string& w : UnitWords(value)) {
                const std::optional<int> family = AddressFamily(w);
                if (!family) s.error = "unknown address family " + w;
                if (family) s.families.push_back(*family);
            }
        } else if (key == "ReadWritePaths") {
            for (std::string w : UnitWords(value)) {
                if (!w.empty() && w[0] == '-') w.erase(0, 1);
                s.writablePaths.push_back(w);
            }
        } else if (key == "ProtectSystem") {
            s.protectSystemStrict = value == "strict";
        } else if (key == "ProtectHome") {
            s.protectHome = value == "yes" || value == "true";
        } else if (key == "ProcSubset") {
            s.procSubsetPid = value == "pid";
        } else if (key == "WatchdogSec") {
            char* end = nullptr;
            const long long seconds = std::strtoll(value.c_str(), &end, 10);
            if (end == value.c_str() || (*end != '\0' && std::string(end) != "s"))
                s.error = "unexpected WatchdogSec " + value;
            s.watchdogUsec = seconds * 1000000;
        }
    }
    if (s.calls.empty() && s.error.empty()) s.error = "the unit has no system-call filter";
    return s;
}

// The filter as a seccomp program for the native architecture; empty with error set on failure.
inline std::vector<sock_filter> SeccompProgram(const UnitSandbox& s, std::string& error) {
    scmp_filter_ctx ctx = seccomp_init(s.allowList ? SCMP_ACT_ERRNO(s.errorNumber) : SCMP_ACT_ALLOW);
    if (!ctx) {
        error = "seccomp_init failed";
        return {};
    }
    seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 0);
    if (!s.allowList && !s.families.empty()) error = "address families beside a deny list are not emulated";
    for (const std::string& name : s.calls) {
        const int nr = seccomp_syscall_resolve_name(name.c_str());
        if (nr == __NR_SCMP_ERROR || nr < 0) continue;  // not a call of this architecture
        if (!s.allowList) {
            seccomp_rule_add(ctx, SCMP_ACT_ERRNO(s.errorNumber), nr, 0);
        } else if (name == "socket" && !s.families.empty()) {
            for (int family : s.families)
                seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 1,
                                 SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family)));
        } else {
            seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0);
        }
    }
    std::vector<sock_filter> program;
    const int fd = ::memfd_create("unit-filter", MFD_CLOEXEC);
    if (fd >= 0 && seccomp_export_bpf(ctx, fd) == 0) {
        const off_t size = ::lseek(fd, 0, SEEK_END);
        program.resize(static_cast<std::size_t>(size) / sizeof(sock_filter));
        if (::pread(fd, program.data(), program.size() * sizeof(sock_filter), 0) !=
            static_cast<ssize_t>(program.size() * sizeof(sock_filter)))
            program.clear();
    }
    if (fd >= 0) ::close(fd);
    seccomp_release(ctx);
    if (program.empty() && error.empty()) error = "the filter could not be built";
    return program;
}

// What a sandboxed start prepares before it forks: after the fork the child makes system calls only.
struct SandboxPlan {
    UnitSandbox unit;
    std::vector<sock_filter> filter;
    std::string program;
    std::vector<std::string> args, env;
    std::vector<std::string> writable;                       // bound onto themselves, left writable
    std::vector<std::pair<std::string, std::string>> binds;  // source, target (files or folders)
    std::vector<std::string> hidden;                         // empty, read-only and closed to all
    std::string emptied;                                     // a folder given an empty tmpfs ("" none)
    std::vector<std::string> madeInEmptied;                  // folders made in it
    std::string logFile;                                     // standard output and error
    int lastCapability = CAP_LAST_CAP;
};

// The step a sandboxed start failed at, for the parent to report (the first is a machine that
// cannot make a mount namespace).
enum class SandboxStep : int { Namespace = 1, Mounts, Capabilities, Filter, Exec };

inline const char* SandboxStepName(int step) {
    switch (static_cast<SandboxStep>(step)) {
        case SandboxStep::Namespace:
            return "mount namespace";
        case SandboxStep::Mounts:
            return "mounts";
        case SandboxStep::Capabilities:
            return "capabilities";
        case SandboxStep::Filter:
            return "no new privileges and the system-call filter";
        case SandboxStep::Exec:
            return "exec";
    }
    return "?";
}

[[noreturn]] inline void SandboxFailed(int reportFd, SandboxStep step) {
    const int report[2] = {static_cast<int>(step), errno};
    ssize_t ignored = ::write(reportFd, report, sizeof report);
    (void)ignored;
    ::_exit(127);
}

// Runs in the forked child: system calls only. Reports a failed step and its errno on reportFd.
[[noreturn]] inline void EnterSandboxAndExec(const SandboxPlan& p, const std::vector<char*>& argv,
                                             const std::vector<char*>& envp, int reportFd, int logFd) {
    auto fail = [reportFd](SandboxStep step) { SandboxFailed(reportFd, step); };
    if (::unshare(CLONE_NEWNS) != 0) fail(SandboxStep::Namespace);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(SandboxStep::Namespace);
    for (const std::string& w : p.writable)
        if (::mount(w.c_str(), w.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) fail(SandboxStep::Mounts);
    for (const auto& [source, target] : p.binds)
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            fail(SandboxStep::Mounts);
    if (!p.emptied.empty()) {
        if (::mount("tmpfs", p.emptied.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            fail(SandboxStep::Mounts);
        for (const std::string& d : p.madeInEmptied)
            if (::mkdir(d.c_str(), 0755) != 0) fail(SandboxStep::Mounts);
    }
    for (const std::string& h : p.hidden)
        if (::mount("tmpfs", h.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=000") !=
            0)
            fail(SandboxStep::Mounts);
    if (p.unit.procSubsetPid &&
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "subset=pid") != 0)
        fail(SandboxStep::Mounts);
    if (p.unit.protectSystemStrict) {
        mount_attr ro{};
        ro.attr_set = MOUNT_ATTR_RDONLY;
        if (::syscall(SYS_mount_setattr, AT_FDCWD, "/", AT_RECURSIVE, &ro, sizeof ro) != 0)
            fail(SandboxStep::Mounts);
        mount_attr rw{};
        rw.attr_clr = MOUNT_ATTR_RDONLY;
        for (const char* api : {"/dev", "/proc", "/sys"})
            if (::syscall(SYS_mount_setattr, AT_FDCWD, api, AT_RECURSIVE, &rw, sizeof rw) != 0)
                fail(SandboxStep::Mounts);
        for (const std::string& w : p.writable)
            if (::syscall(SYS_mount_setattr, AT_FDCWD, w.c_str(), AT_RECURSIVE, &rw, sizeof rw) != 0)
                fail(SandboxStep::Mounts);
        for (const auto& [source, target] : p.binds)
            if (::syscall(SYS_mount_setattr, AT_FDCWD, target.c_str(), 0, &rw, sizeof rw) != 0)
                fail(SandboxStep::Mounts);
    }
    if (::chdir("/") != 0) fail(SandboxStep::Mounts);
    ::umask(022);
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(logFd, 1) < 0 || ::dup2(logFd, 2) < 0)
        fail(SandboxStep::Mounts);

    // The bounding set first (that takes CAP_SETPCAP), then nothing inherited or ambient, and
    // the permitted and effective sets of root's exec become the bounding set.
    __u64 keep = 0;
    for (int cap : p.unit.capabilities) keep |= 1ull << cap;
    for (int cap = 0; cap <= p.lastCapability; ++cap)
        if (!(keep & (1ull << cap)) && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
            fail(SandboxStep::Capabilities);
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) fail(SandboxStep::Capabilities);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    for (int i = 0; i < 2; ++i) {
        data[i].permitted = data[i].effective = static_cast<__u32>(keep >> (32 * i));
        data[i].inheritable = 0;
    }
    if (::syscall(SYS_capset, &header, data) != 0) fail(SandboxStep::Capabilities);

    if (p.unit.noNewPrivileges && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(SandboxStep::Filter);
    sock_fprog prog{static_cast<unsigned short>(p.filter.size()), const_cast<sock_filter*>(p.filter.data())};
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) fail(SandboxStep::Filter);
    ::execve(p.program.c_str(), argv.data(), envp.data());
    SandboxFailed(reportFd, SandboxStep::Exec);
}

}  // namespace tavix::testing_util
