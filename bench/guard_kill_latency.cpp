// bench-libs: tavix_platform
// How soon the real guard (console mode, temporary roots) ends a blocked program started at a random
// moment, 200 times in a row: idle; with every core kept busy (stress-ng --cpu with one worker per
// core, run by the same user, so that its processes are judged too); beside decoys: another
// account with a desktop session blocks 2,400 names and, just before each start, starts 120 of
// them at once (a fresh set each time, so that each brings its notices), which the guard ends and
// for which it asks for 120 notices in that account's session; and idle with the blocked program
// started through the dynamic loader ("ld-linux-x86-64.so.2 distractor ...", named from what its
// memory shows, which the account's own reader threads read). The guard runs in a mount namespace
// of its own where the service manager seems to run, so that it starts its notices through
// systemd-run as the service does; a stand-in of it takes 50 ms, about a bus call to the manager,
// and counts the notices. The policy is pushed by a spare user id, who also runs the blocked
// program: a copy of the guard probe that writes the monotonic time to a file from the start of
// its main, 10 times a millisecond. Run as root; the loaded run needs stress-ng. Figures: launches,
// misses (still running after 5 s), the time from the exec (taken by the child just before it) to
// the program's end as the launcher sees it, and how long the program's own code ran (its first
// line to its last; 0 when it wrote none): p50, p95, max; beside decoys also the decoys started,
// those still running 5 s later and the notices that reached the stand-in. The guard's pass alone
// comes every 700 ms.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "console_guard.h"
#include "platform/message_socket.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kUser = 60002;
constexpr uid_t kDecoyUser = 60003;  // the other account, with a desktop session
constexpr int kLaunches = 200;
constexpr auto kMissAfter = 5s;
constexpr int kDecoysAtOnce = 120;
constexpr int kDecoySets = 20;  // a name comes again after 20 starts, most often more than 10 s later

enum Load { kIdle = 0, kCpu = 1, kDecoys = 2, kThroughLoader = 3 };

constexpr const char* kDynamicLoader = "/lib64/ld-linux-x86-64.so.2";

long long MonotonicNanos() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Beside the benchmarks, or with the tests in a tree that builds both.
fs::path ProbeProgram() {
    const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
    return fs::exists(dir / "guard_probe") ? dir / "guard_probe"
                                           : dir.parent_path() / "tests" / "guard_probe";
}

// Starts the probe as the user (through the dynamic loader when asked), writing to log; the child
// writes its own time into the log just before the exec. The pid, or -1.
pid_t LaunchAsUser(const std::string& program, const std::string& log, bool throughLoader) {
    pid_t pid = ::fork();
    if (pid == 0) {
        benchguard::BecomeUser(kUser);
        const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) ::_exit(126);
        const std::string line = "exec " + std::to_string(MonotonicNanos()) + "\n";
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(126);
        char* argv[] = {const_cast<char*>(kDynamicLoader), const_cast<char*>(program.c_str()),
                        const_cast<char*>("write"),        const_cast<char*>(log.c_str()),
                        const_cast<char*>("100"),          nullptr};
        char* envp[] = {nullptr};
        char** args = throughLoader ? argv : argv + 1;
        ::execve(args[0], args, envp);
        ::_exit(127);
    }
    return pid;
}

struct Start {
    long long exec = -1;   // the child's time just before the exec
    long long first = -1;  // the program's first and last lines
    long long last = -1;
};

Start ReadLog(const fs::path& log) {
    Start s;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("exec ", 0) == 0) {
            s.exec = std::stoll(line.substr(5));
        } else if (!line.empty()) {
            const long long t = std::stoll(line);
            if (s.first < 0) s.first = t;
            s.last = t;
        }
    }
    return s;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void Report(benchmark::State& state, const std::string& prefix, const std::vector<double>& v) {
    state.counters[prefix + "_p50_ms"] = Percentile(v, 0.50);
    state.counters[prefix + "_p95_ms"] = Percentile(v, 0.95);
    state.counters[prefix + "_max_ms"] = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// Runs a program by its path with these arguments and waits for it; true when it exited with 0.
bool RunProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    char* envp[] = {nullptr};
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An account for the uid while the benchmark runs (the guard starts nothing for a uid without
// one), made unless the uid has one already, and removed after.
class BenchAccount {
  public:
    explicit BenchAccount(uid_t uid) {
        if (::getpwuid(uid)) {
            ready_ = true;
            return;
        }
        name_ = "tvxbench" + std::to_string(::getpid());
        made_ = RunProgram(
            {"/usr/sbin/useradd", "-M", "-N", "-u", std::to_string(uid), "-s", "/usr/sbin/nologin", name_});
        ready_ = made_;
    }
    ~BenchAccount() {
        if (made_) RunProgram({"/usr/sbin/userdel", name_});
    }
    bool ready() const { return ready_; }

  private:
    std::string name_;
    bool made_ = false, ready_ = false;
};

// Waits up to within for our child to end, reaping it; false when it still runs.
bool EndsWithin(pid_t pid, std::chrono::milliseconds within) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd p{pidfd, POLLIN, 0};
    const bool ended = pidfd >= 0 && ::poll(&p, 1, static_cast<int>(within.count())) == 1;
    if (pidfd >= 0) ::close(pidfd);
    if (ended) ::waitpid(pid, nullptr, 0);
    return ended;
}

// The other account starts these programs together, with its session's display; the child that
// starts them returns once all have been started and waits for their ends.
pid_t StartDecoys(const std::vector<std::string>& programs) {
    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) return -1;
    const pid_t pid = benchguard::ForkChild([&] {
        benchguard::BecomeUser(kDecoyUser);
        char display[] = "DISPLAY=:99";
        char* envp[] = {display, nullptr};
        for (const std::string& program : programs) {
            if (::fork() != 0) continue;
            char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
            ::execve(argv[0], argv, envp);
            ::_exit(127);
        }
        ssize_t ignored = ::write(started[1], "x", 1);
        (void)ignored;
        ::close(started[1]);
        while (::wait(nullptr) > 0 || errno == EINTR) {
        }
    });
    ::close(started[1]);
    char c;
    ssize_t ignored = ::read(started[0], &c, 1);
    (void)ignored;
    ::close(started[0]);
    return pid;
}

void BM_GuardKillLatency(benchmark::State& state) {
    const Load kind = static_cast<Load>(state.range(0));
    if (::geteuid() != 0) {
        state.SkipWithError("needs root");
        return;
    }
    if (kind == kCpu && ::access("/usr/bin/stress-ng", X_OK) != 0) {
        state.SkipWithError("the loaded run needs stress-ng (apt-get install stress-ng)");
        return;
    }
    if (::access("/usr/bin/unshare", X_OK) != 0) {
        state.SkipWithError("needs unshare (util-linux)");
        return;
    }
    if (kind == kThroughLoader && ::access(kDynamicLoader, X_OK) != 0) {
        state.SkipWithError("no dynamic loader at /lib64/ld-linux-x86-64.so.2");
        return;
    }
    const auto runnable = fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                          fs::perms::group_read | fs::perms::others_read;
    // The guard beside a stand-in desktop program, as installed.
    const fs::path scratch =
        fs::temp_directory_path() / ("tavix-kill-bench-bin-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    fs::permissions(scratch, runnable);
    fs::copy_file(benchguard::GuardProgram(), scratch / "tavix_guard", fs::copy_options::overwrite_existing);
    fs::copy_file(::access("/usr/bin/true", X_OK) == 0 ? "/usr/bin/true" : "/bin/true", scratch / "tavix",
                  fs::copy_options::overwrite_existing);
    fs::permissions(scratch / "tavix_guard", runnable);
    fs::permissions(scratch / "tavix", runnable);
    struct RemoveScratch {
        fs::path dir;
        ~RemoveScratch() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } removeScratch{scratch};
    benchguard::ConsoleGuard guard("tavix-kill-bench", scratch / "tavix_guard");
    const fs::path& root = guard.root();
    fs::create_directories(root / "apps");
    fs::create_directories(root / "logs");
    fs::permissions(root / "logs", fs::perms::all);
    const std::string distractor = (root / "apps" / "distractor").string();
    fs::copy_file(ProbeProgram(), distractor);
    fs::permissions(distractor, runnable);
    // The service manager, as the guard sees it: its run folder, and a systemd-run that takes as
    // long as a bus call and counts the calls.
    const fs::path notices = root / "notices.log";
    const fs::path standIn = root / "systemd-run";
    std::ofstream(standIn) << "#!/bin/sh\nsleep 0.05\necho \"$*\" >> " << notices.string() << "\n";
    fs::permissions(standIn, runnable);
    guard.setWrapper({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                      "mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system && "
                      "mount --bind \"$0\" /usr/bin/systemd-run && exec \"$@\"",
                      standIn.string()},
                     {"NOTIFY_SOCKET=" + (root / "no-manager.sock").string()});

    std::vector<pid_t> load;
    std::vector<std::vector<std::string>> decoySets;
    std::string decoyPolicy = "enabled=1\nblocked=";
    std::unique_ptr<BenchAccount> decoyAccount;
    if (kind == kDecoys) {
        decoyAccount = std::make_unique<BenchAccount>(kDecoyUser);
        if (!decoyAccount->ready()) {
            state.SkipWithError("no account could be made for the decoys' uid (useradd)");
            return;
        }
        // The other account's desktop session, and the names its policy blocks.
        load.push_back(benchguard::ForkChild([&] {
            benchguard::BecomeUser(kDecoyUser);
            char display[] = "DISPLAY=:99";
            char runtime[] = "XDG_RUNTIME_DIR=/run/user/60003";
            char* argv[] = {const_cast<char*>(benchguard::SleepProgram()), const_cast<char*>("100000"),
                            nullptr};
            char* envp[] = {display, runtime, nullptr};
            ::execve(argv[0], argv, envp);
        }));
        const fs::path base = root / "apps" / "decoy";
        fs::copy_file(benchguard::SleepProgram(), base);
        fs::permissions(base, runnable);
        decoySets.resize(kDecoySets);
        for (int i = 0; i < kDecoySets * kDecoysAtOnce; ++i) {
            const std::string name = "decoy" + std::to_string(i);
            fs::create_hard_link(base, root / "apps" / name);
            decoySets[i / kDecoysAtOnce].push_back((root / "apps" / name).string());
            decoyPolicy += (i ? "|" : "") + name + ".exe";
        }
        decoyPolicy += "\n";
    }
    if (kind == kCpu) {
        const std::string workers = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
        load.push_back(benchguard::ForkChild([&] {
            benchguard::BecomeUser(kUser);
            int devNull = ::open("/dev/null", O_RDWR);
            ::dup2(devNull, 1);
            ::dup2(devNull, 2);
            char* argv[] = {const_cast<char*>("/usr/bin/stress-ng"), const_cast<char*>("--cpu"),
                            const_cast<char*>(workers.c_str()), const_cast<char*>("--quiet"), nullptr};
            char* envp[] = {nullptr};
            ::execve(argv[0], argv, envp);
        }));
    }

    if (!guard.start(true)) {
        state.SkipWithError("cannot start the guard");
        return;
    }
    auto push = [&](uid_t user, const std::string& policy) {
        pid_t pusher = benchguard::ForkChild([&] {
            benchguard::BecomeUser(user);
            ::_exit(tavix::platform::SendSocketMessage(guard.socket(), policy));
        });
        ::waitpid(pusher, nullptr, 0);
    };
    push(kUser, "enabled=1\nblocked=distractor.exe\n");
    if (kind == kDecoys) push(kDecoyUser, decoyPolicy);
    std::this_thread::sleep_for(2s);  // the policy is applied and the first passes are done

    std::mt19937 rng(static_cast<unsigned>(::getpid()));
    std::vector<double> toDeath, ownCode;
    int misses = 0, silent = 0, decoys = 0, decoysMissed = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kLaunches; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1400));  // any moment of a pass
            pid_t burst = -1;
            if (kind == kDecoys) {
                burst = StartDecoys(decoySets[static_cast<std::size_t>(i % kDecoySets)]);
                decoys += kDecoysAtOnce;
            }
            const fs::path log = root / "logs" / ("start" + std::to_string(i));
            pid_t pid = LaunchAsUser(distractor, log.string(), kind == kThroughLoader);
            if (pid <= 0) continue;
            int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            pollfd p{pidfd, POLLIN, 0};
            const bool ended =
                pidfd >= 0 &&
                ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kMissAfter).count())) == 1;
            const long long dead = MonotonicNanos();
            if (pidfd >= 0) ::close(pidfd);
            if (!ended) {
                ++misses;
                ::kill(pid, SIGKILL);
            }
            ::waitpid(pid, nullptr, 0);
            const Start s = ReadLog(log);
            std::error_code ec;
            fs::remove(log, ec);
            if (burst > 0 && !EndsWithin(burst, kMissAfter)) {
                ++decoysMissed;
                ::kill(burst, SIGKILL);
                ::waitpid(burst, nullptr, 0);
            }
            if (!ended || s.exec < 0) continue;
            toDeath.push_back(static_cast<double>(dead - s.exec) / 1e6);
            if (s.first < 0) ++silent;
            ownCode.push_back(s.first < 0 ? 0.0 : static_cast<double>(s.last - s.first) / 1e6);
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["launches"] = kLaunches;
    state.counters["misses"] = misses;
    state.counters["ended_before_a_line"] = silent;
    Report(state, "exec_to_death", toDeath);
    Report(state, "own_code", ownCode);
    if (kind == kDecoys) {
        state.counters["decoys"] = decoys;
        state.counters["decoy_bursts_not_ended_in_5s"] = decoysMissed;
        std::ifstream in(notices);
        int lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        state.counters["notices_started"] = lines;
    }

    guard.stop();
    for (pid_t pid : load) ::kill(pid, SIGTERM);
    for (pid_t pid : load) ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_GuardKillLatency)
    ->ArgName("load")  // 0 idle, 1 every core busy, 2 beside decoys, 3 idle through the loader
    ->Arg(kIdle)
    ->Arg(kCpu)
    ->Arg(kDecoys)
    ->Arg(kThroughLoader)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
