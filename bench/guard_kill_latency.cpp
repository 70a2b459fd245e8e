// bench-libs: tavix_platform
// How soon the real guard (console mode, temporary roots) ends a blocked program started at a random
// moment, 200 times in a row, while the machine is kept busy: busy loops on a few cores and a process
// that forks short-lived children without pause (a stream of kernel process events). The policy is
// pushed by a spare user id, who also runs the blocked program. Run as root. Figures: launches, misses
// (still running after 5 s), and the kill latency from the program's exec to its end (p50, p95, max),
// against the guard's 700 ms pass.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "console_guard.h"
#include "platform/message_socket.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uid_t kUser = 60002;
constexpr int kLaunches = 200;
constexpr auto kMissAfter = 5s;

void BecomeUser() {
    benchguard::BecomeUser(kUser);
}
using benchguard::ForkChild;

// Starts the program as the user; returns its pid once the exec has happened (-1 on failure).
pid_t LaunchAsUser(const std::string& program, Clock::time_point& execed) {
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(gate[0]);
        BecomeUser();
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("60"), nullptr};
        char* envp[] = {nullptr};
        ::execve(program.c_str(), argv, envp);
        ::_exit(127);
    }
    ::close(gate[1]);
    char c;
    while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
    }
    execed = Clock::now();  // the write end closed at the exec
    ::close(gate[0]);
    return pid;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void BM_GuardKillLatencyUnderLoad(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root");
        return;
    }
    benchguard::ConsoleGuard guard("tavix-kill-bench");
    const fs::path& root = guard.root();
    fs::create_directories(root / "apps");
    const char* sleep = benchguard::SleepProgram();
    const std::string distractor = (root / "apps" / "distractor").string();
    fs::copy_file(sleep, distractor);
    fs::permissions(distractor, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                    fs::perms::group_read | fs::perms::others_read);

    // The load: busy loops and a fork storm, all as the user (their processes are judged too).
    std::vector<pid_t> load;
    for (int i = 0; i < 3; ++i)
        load.push_back(ForkChild([] {
            BecomeUser();
            volatile unsigned long x = 0;
            while (true) x = x + 1;
        }));
    load.push_back(ForkChild([] {
        BecomeUser();
        while (true) {
            pid_t p = ::fork();
            if (p == 0) ::_exit(0);
            if (p > 0) ::waitpid(p, nullptr, 0);
        }
    }));

    if (!guard.start(true)) {
        state.SkipWithError("cannot start the guard");
        return;
    }
    pid_t pusher = ForkChild([&] {
        BecomeUser();
        ::_exit(tavix::platform::SendSocketMessage(guard.socket(), "enabled=1\nblocked=distractor.exe\n"));
    });
    ::waitpid(pusher, nullptr, 0);
    std::this_thread::sleep_for(2s);  // the policy is applied and the first passes are done

    std::mt19937 rng(static_cast<unsigned>(::getpid()));
    std::vector<double> latencies;
    int misses = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < kLaunches; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1400));  // any moment of a pass
            Clock::time_point execed;
            pid_t pid = LaunchAsUser(distractor, execed);
            if (pid <= 0) continue;
            int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            pollfd p{pidfd, POLLIN, 0};
            const bool ended = pidfd >= 0 && ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kMissAfter).count())) == 1;
            const auto end = Clock::now();
            if (pidfd >= 0) ::close(pidfd);
            if (!ended) {
                ++misses;
                ::kill(pid, SIGKILL);
            } else {
                latencies.push_back(std::chrono::duration<double, std::milli>(end - execed).count());
            }
            ::waitpid(pid, nullptr, 0);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["launches"] = kLaunches;
    state.counters["misses"] = misses;
    state.counters["p50_ms"] = Percentile(latencies, 0.50);
    state.counters["p95_ms"] = Percentile(latencies, 0.95);
    state.counters["max_ms"] = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());

    guard.stop();
    for (pid_t pid : load) ::kill(pid, SIGKILL);
    for (pid_t pid : load) ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_GuardKillLatencyUnderLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
