#pragma once
// Helpers for tests of the guard and its platform pieces: throw-away user accounts, and child
// processes started as another user or with pipes.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_runner.h"

extern char** environ;

namespace tavix::testing_util {

namespace fs = std::filesystem;

// A stream connected to the Unix socket at path; -1 when it could not connect.
inline int ConnectToSocket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Polls until pred is true or the timeout passes; returns the last answer. (A deadline, not a
// measurement: callers never assert on how long it took.)
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(step);
    }
}

// A regular account made for one test (useradd, no home, no group of its own) and removed after.
// Needs root; valid() is false when the account could not be made.
class TestUser {
  public:
    TestUser() {
        if (::geteuid() != 0) return;
        static std::atomic<int> counter{0};
        std::mt19937 rng(static_cast<unsigned>(::getpid()) * 7919u + static_cast<unsigned>(counter.load()) +
                         static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
        for (int attempt = 0; attempt < 40 && uid_ == 0; ++attempt) {
            uid_t uid = 30000 + rng() % 29000;
            if (::getpwuid(uid)) continue;
            std::string name = "tvx" + std::to_string(::getpid()) + "u" + std::to_string(counter++);
            platform::ProcessRequest req{
                "/usr/sbin/useradd",
                {"-M", "-N", "-u", std::to_string(uid), "-s", "/usr/sbin/nologin", name}};
            auto r = platform::systemProcessRunner().run(req);
            if (r.succeeded()) {
                uid_ = uid;
                name_ = name;
                if (const passwd* pw = ::getpwuid(uid)) gid_ = pw->pw_gid;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 200));
            }
        }
    }
    ~TestUser() {
        if (uid_ == 0) return;
        for (int attempt = 0; attempt < 20; ++attempt) {
            auto r = platform::systemProcessRunner().run({"/usr/sbin/userdel", {name_}});
            if (r.succeeded() || r.exitCode == 6) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;
    bool valid() const { return uid_ != 0; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    const std::string& name() const { return name_; }

  private:
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::string name_;
};

// Drops this (forked) process to the user for good.
inline bool DropTo(uid_t uid, gid_t gid) {
    if (::geteuid() != 0) return ::getuid() == uid && ::getgid() == gid;  // already that user
    return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// Runs fn in a forked child as the user; its return value becomes the exit code, which is returned
// (-1 when the child did not exit normally).
inline int RunAs(uid_t uid, gid_t gid, const std::function<int()>& fn) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!DropTo(uid, gid)) ::_exit(120);
        ::_exit(fn());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The strings as exec takes them: pointers ending in null (valid while the strings are).
inline std::vector<char*> NullTerminated(std::vector<std::string>& items) {
    std::vector<char*> out;
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Starts a program as the user with exactly this environment; the pid (our child) or -1.
inline pid_t SpawnAs(uid_t uid, gid_t gid, const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> envCopy = env;
    std::vector<char*> argv = NullTerminated(all), envp = NullTerminated(envCopy);
    pid_t pid = ::fork();
    if (pid == 0) {
        int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        if (!DropTo(uid, gid)) ::_exit(120);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// Exit status of our child when it has ended (reaping it), none while it runs.
inline std::optional<int> TryReap(pid_t pid) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    return std::nullopt;
}

// The exit status of our child once it has ended (reaping it), waited for up to `within`; none
// when it still runs.
inline std::optional<int> ReapWithin(pid_t pid, std::chrono::milliseconds within,
                                     std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    std::optional<int> status;
    WaitUntil(
        [&] {
            status = TryReap(pid);
            return status.has_value();
        },
        within, step);
    return status;
}

inline void KillAndReap(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// A program started with pipes on its standard streams and an explicit environment.
class ChildProcess {
  public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<std::string> envCopy = env;
        std::vector<char*> argv = NullTerminated(all), envp = NullTerminated(envCopy);
        if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        ::fcntl(stdout_, F_SETFL, O_NONBLOCK);
    }
    ~ChildProcess() {
        if (pid_ > 0 && !status_) KillAndReap(pid_);
        if (stdin_ >= 0) ::close(stdin_);
        if (stdout_ >= 0) ::close(stdout_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    void WriteStdin(const std::string& s) {
        ssize_t ignored = ::write(stdin_, s.data(), s.size());
        (void)ignored;
    }
    // Output so far.
    const std::string& Output() {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(stdout_, buf, sizeof buf)) > 0) output_.append(buf, static_cast<std::size_t>(n));
        return output_;
    }
    // The wait status once the program ended within the timeout.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
        if (status_) return status_;
        WaitUntil(
            [&] {
                Output();
                status_ = TryReap(pid_);
                return status_.has_value();
            },
            timeout, std::chrono::milliseconds(5));
        Output();
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string output_;
    std::optional<int> status_;
};

// The current environment with these variables set (or, with an empty value, removed).
inline std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string key = entry.substr(0, entry.find('='));
        if (!changes.count(key)) env.push_back(entry);
    }
    for (const auto& [k, v] : changes)
        if (!v.empty()) env.push_back(k + "=" + v);
    return env;
}

inline fs::path SleepProgram() {
    for (const char* p : {"/usr/bin/sleep", "/bin/sleep"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// A copy of sleep named name in dir, which is opened to every user so that another account may run
// it; its path.
inline fs::path SleepCopyFor(const fs::path& dir, const std::string& name) {
    ::chmod(dir.c_str(), 0755);
    fs::copy_file(SleepProgram(), dir / name, fs::copy_options::overwrite_existing);
    ::chmod((dir / name).c_str(), 0755);
    return dir / name;
}

// In a forked child running as root: gives up the ptrace right, so that other users' namespaces and
// programs are closed to it; false when it could not.
inline bool GiveUpPtraceRight() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    if (::syscall(SYS_capget, &header, caps) != 0) return false;
    caps[0].effective &= ~(1u << CAP_SYS_PTRACE);
    caps[0].permitted &= ~(1u << CAP_SYS_PTRACE);
    return ::syscall(SYS_capset, &header, caps) == 0;
}

// The ways a program can be started that the guard must see through.
enum class LaunchKind {
    Normal,            // its own path
    ViaLoader,         // named to the dynamic loader: "ld-linux-x86-64.so.2 /path/name 60"
    LongPath,          // from a folder whose path is longer than 4,096 bytes
    MemoryFile,        // from a memory file of that name (memfd_create + fexecve)
    FirstThreadEnded,  // a copy of the guard probe whose first thread ends while another runs on
};

inline const char* LaunchKindName(LaunchKind k) {
    switch (k) {
        case LaunchKind::Normal:
            return "normal";
        case LaunchKind::ViaLoader:
            return "via the loader";
        case LaunchKind::LongPath:
            return "path over 4 KiB";
        case LaunchKind::MemoryFile:
            return "memory file";
        case LaunchKind::FirstThreadEnded:
            return "first thread ended";
    }
    return "?";
}

inline fs::path DynamicLoader() {
    for (const char* p : {"/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-x86-64.so.2"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// Copies a file by descriptors (the target folder's path may be too long for a path).
inline bool CopyInto(const fs::path& from, int dirFd, const char* name) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::openat(dirFd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    bool ok = in >= 0 && out >= 0;
    char buf[65536];
    for (ssize_t n; ok && (n = ::read(in, buf, sizeof buf)) > 0;)
        ok = ::write(out, buf, static_cast<size_t>(n)) == n;
    if (out >= 0) {
        ::fchmod(out, 0755);
        ::close(out);
    }
    if (in >= 0) ::close(in);
    return ok;
}

// Removes a folder tree through descriptors, however long its paths are.
inline void RemoveTreeAt(int parentFd, const char* name) {
    int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        if (DIR* d = ::fdopendir(::dup(fd))) {
            std::vector<std::string> names;
            while (dirent* e = ::readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    names.push_back(e->d_name);
            ::closedir(d);
            for (const auto& n : names)
                if (::unlinkat(fd, n.c_str(), 0) != 0) RemoveTreeAt(fd, n.c_str());
        }
        ::close(fd);
    }
    ::unlinkat(parentFd, name, AT_REMOVEDIR);
}

// The tests' guard probe (tests/guard_probe), built beside the test programs.
inline fs::path GuardProbe() {
    return fs::read_symlink("/proc/self/exe").parent_path() / "guard_probe";
}

// Starts a copy of sleep called name (for 60 s) in the given way as the user, in a child; its pid
// or -1. dir must be open to the user; the copies go below it.
inline pid_t StartSleepAs(LaunchKind kind, const fs::path& dir, const std::string& name, uid_t uid,
                          gid_t gid) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    const fs::path sleep = SleepProgram();
    if (kind == LaunchKind::FirstThreadEnded) {
        const fs::path copy = dir / name;
        std::error_code ec;
        fs::copy_file(GuardProbe(), copy, fs::copy_options::overwrite_existing, ec);
        ::chmod(copy.c_str(), 0755);
        return SpawnAs(uid, gid, copy.string(), {"lead-exits"}, env);
    }
    if (kind == LaunchKind::Normal || kind == LaunchKind::ViaLoader) {
        const fs::path copy = dir / name;
        std::error_code ec;
        fs::copy_file(sleep, copy, fs::copy_options::overwrite_existing, ec);
        ::chmod(copy.c_str(), 0755);
        if (kind == LaunchKind::Normal) return SpawnAs(uid, gid, copy.string(), {"60"}, env);
        return SpawnAs(uid, gid, DynamicLoader().string(), {copy.string(), "60"}, env);
    }
    int deep = -1;
    if (kind == LaunchKind::LongPath) {
        // 22 folders of 200 characters below dir: well over 4,096 bytes.
        deep = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const std::string part(200, 'd');
        for (int i = 0; i < 22 && deep >= 0; ++i) {
            ::mkdirat(deep, part.c_str(), 0755);
            int next = ::openat(deep, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(deep);
            deep = next;
        }
        if (deep < 0 || !CopyInto(sleep, deep, name.c_str())) {
            if (deep >= 0) ::close(deep);
            return -1;
        }
    }
    std::vector<std::string> args = {name, "60"};
    std::vector<char*> argv = NullTerminated(args), envp = NullTerminated(env);
    const std::string prog = "./" + name;
    pid_t pid = ::fork();
    if (pid == 0) {
        int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        if (!DropTo(uid, gid)) ::_exit(120);
        if (kind == LaunchKind::LongPath) {
            if (::fchdir(deep) != 0) ::_exit(121);
            ::execve(prog.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        int mem = ::memfd_create(name.c_str(), MFD_CLOEXEC);
        int in = ::open(sleep.c_str(), O_RDONLY | O_CLOEXEC);
        char buf[65536];
        for (ssize_t n; mem >= 0 && in >= 0 && (n = ::read(in, buf, sizeof buf)) > 0;)
            if (::write(mem, buf, static_cast<size_t>(n)) != n) ::_exit(122);
        ::fexecve(mem, argv.data(), envp.data());
        ::_exit(127);
    }
    if (deep >= 0) ::close(deep);
    return pid;
}

}  // namespace tavix::testing_util
