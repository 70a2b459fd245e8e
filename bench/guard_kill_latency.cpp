// bench-libs: tavix_platform
// How soon the real guard (console mode, temporary roots) ends a blocked program started at a random
// moment, 200 times in a row, idle and with every core kept busy (stress-ng --cpu with one worker
// per core, run by the same user, so that its processes are judged too). The policy is pushed by a
// spare user id, who also runs the blocked program: a copy of the guard probe that writes the
// monotonic time to a file from the start of its main, 10 times a millisecond. Run as root; the
// loaded run needs stress-ng. Figures: launches, misses (still running after 5 s), the time from
// the exec (taken by the child just before it) to the program's end as the launcher sees it, and
// how long the program's own code ran (its first line to its last; 0 when it wrote none): p50,
// p95, max. The guard's pass alone comes every 700 ms.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
constexpr int kLaunches = 200;
constexpr auto kMissAfter = 5s;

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

// Starts the probe as the user, writing to log; the child writes its own time into the log just
// before the exec. The pid, or -1.
pid_t LaunchAsUser(const std::string& program, const std::string& log) {
    pid_t pid = ::fork();
    if (pid == 0) {
        benchguard::BecomeUser(kUser);
        const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) ::_exit(126);
        const std::string line = "exec " + std::to_string(MonotonicNanos()) + "\n";
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(126);
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("write"),
                        const_cast<char*>(log.c_str()), const_cast<char*>("100"), nullptr};
        char* envp[] = {nullptr};
        ::execve(program.c_str(), argv, envp);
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

void BM_GuardKillLatency(benchmark::State& state) {
    const bool loaded = state.range(0) != 0;
    if (::geteuid() != 0) {
        state.SkipWithError("needs root");
        return;
    }
    if (loaded && ::access("/usr/bin/stress-ng", X_OK) != 0) {
        state.SkipWithError("the loaded run needs stress-ng (apt-get install stress-ng)");
        return;
    }
    benchguard::ConsoleGuard guard("tavix-kill-bench");
    const fs::path& root = guard.root();
    fs::create_directories(root / "apps");
    fs::create_directories(root / "logs");
    fs::permissions(root / "logs", fs::perms::all);
    const std::string distractor = (root / "apps" / "distractor").string();
    fs::copy_file(ProbeProgram(), distractor);
    fs::permissions(distractor, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                    fs::perms::group_read | fs::perms::others_read);

    std::vector<pid_t> load;
    if (loaded) {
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
    pid_t pusher = benchguard::ForkChild([&] {
        benchguard::BecomeUser(kUser);
        ::_exit(tavix::platform::SendSocketMessage(guard.socket(), "enabled=1\nblocked=distractor.exe\n"));
    });
    ::waitpid(pusher, nullptr, 0);
    std::this_thread::sleep_for(2s);  // the policy is applied and the first passes are done

    std::mt19937 rng(static_cast<unsigned>(::getpid()));
    std::vector<double> toDeath, ownCode;
    int misses = 0, silent = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kLaunches; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1400));  // any moment of a pass
            const fs::path log = root / "logs" / ("start" + std::to_string(i));
            pid_t pid = LaunchAsUser(distractor, log.string());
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

    guard.stop();
    for (pid_t pid : load) ::kill(pid, SIGTERM);
    for (pid_t pid : load) ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_GuardKillLatency)
    ->ArgName("cpu_load")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
