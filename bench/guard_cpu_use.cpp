// bench-libs: tavix_platform
// CPU use of the real guard (console mode, temporary roots) over 60 s with an active policy pushed
// by a spare user id, with that user running 0 or 1,000 processes, and with or without an exec
// storm: another spare user starting 1,000 short programs a second (/bin/true, from four
// starters). Run as root. The figure is the
// guard's time on a CPU over the window, as a share of one core, from the scheduler's nanosecond
// accounting: the process CPU clock (every thread, also those that ended) and, beside it, the sum of
// /proc/<pid>/task/*/schedstat (threads alive at both ends). The 10 ms ticks of /proc/<pid>/stat
// cannot show an idle guard. With TAVIX_BASELINE_BIN_DIR set, the tavix_guard in that folder (an
// older build) runs beside it with the same policy and is measured over the same window, so that
// both see the same load of a shared machine; the load average is given beside the figures.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console_guard.h"
#include "platform/message_socket.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kUser = 60001;
constexpr uid_t kStormUser = 60004;
constexpr int kStormStarters = 4;
constexpr int kStormPerSecond = 1000;

// Nanoseconds the process has run on a CPU, all its threads together (the scheduler's
// sum_exec_runtime), or -1.
long long CpuClockNanos(pid_t pid) {
    clockid_t id;
    if (::clock_getcpuclockid(pid, &id) != 0) return -1;
    timespec ts{};
    if (::clock_gettime(id, &ts) != 0) return -1;
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The same from schedstat: the first field of each thread's /proc/<pid>/task/<tid>/schedstat.
long long SchedstatNanos(pid_t pid) {
    long long sum = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        long long onCpu = 0;
        if (in >> onCpu) sum += onCpu;
    }
    return ec ? -1 : sum;
}

void BM_GuardCpuOver60s(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root");
        return;
    }
    benchguard::ConsoleGuard guard("tavix-cpu-bench");
    const char* baselineDir = std::getenv("TAVIX_BASELINE_BIN_DIR");
    std::unique_ptr<benchguard::ConsoleGuard> baseline;
    if (baselineDir && *baselineDir)
        baseline = std::make_unique<benchguard::ConsoleGuard>("tavix-cpu-bench-baseline",
                                                              fs::path(baselineDir) / "tavix_guard");
    auto forkAsUser = [](const std::function<void()>& body) {
        return benchguard::ForkChild([&] {
            benchguard::BecomeUser(kUser);
            body();
        });
    };
    std::vector<pid_t> sleepers;
    const char* sleep = benchguard::SleepProgram();
    for (int i = 0; i < state.range(0); ++i)
        sleepers.push_back(forkAsUser([&] {
            char* argv[] = {const_cast<char*>(sleep), const_cast<char*>("600"), nullptr};
            char* envp[] = {nullptr};
            ::execve(sleep, argv, envp);
        }));

    std::vector<pid_t> storm;
    for (int i = 0; state.range(1) != 0 && i < kStormStarters; ++i)
        storm.push_back(benchguard::ForkChild([] {
            benchguard::BecomeUser(kStormUser);
            const char* program = ::access("/usr/bin/true", X_OK) == 0 ? "/usr/bin/true" : "/bin/true";
            char* argv[] = {const_cast<char*>(program), nullptr};
            char* envp[] = {nullptr};
            const auto step = std::chrono::microseconds(1000000 * kStormStarters / kStormPerSecond);
            auto next = std::chrono::steady_clock::now();
            while (true) {
                pid_t child = -1;
                if (posix_spawn(&child, program, nullptr, nullptr, argv, envp) == 0)
                    ::waitpid(child, nullptr, 0);
                next += step;
                std::this_thread::sleep_until(next);
            }
        }));

    if (!guard.start(false) || (baseline && !baseline->start(false))) {
        state.SkipWithError("cannot start the guard");
        return;
    }
    const std::string policy =
        "enabled=1\nblocked=distractor.exe|game.exe\n"
        "rule=days:;start:0;end:0;allowOnly:0;apps:browser.exe\nrules_suspended_until=0\nsites=example.com\n"
        "block_adult=1\n";
    for (const benchguard::ConsoleGuard* g : {&guard, baseline.get()}) {
        if (!g) continue;
        pid_t pusher = forkAsUser([&] { tavix::platform::SendSocketMessage(g->socket(), policy); });
        ::waitpid(pusher, nullptr, 0);
    }
    std::this_thread::sleep_for(2s);  // settle: policy applied, first passes done

    double percent = 0, schedstatPercent = 0, cpuMs = 0, baselinePercent = 0, loadBefore = 0, loadAfter = 0;
    for (auto _ : state) {
        loadBefore = benchguard::LoadAverage();
        const pid_t baselinePid = baseline ? baseline->pid() : -1;
        const long long before = CpuClockNanos(guard.pid());
        const long long baselineBefore = baseline ? CpuClockNanos(baselinePid) : 0;
        const long long schedBefore = SchedstatNanos(guard.pid());
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(60s);
        const long long after = CpuClockNanos(guard.pid());
        const long long baselineAfter = baseline ? CpuClockNanos(baselinePid) : 0;
        const long long schedAfter = SchedstatNanos(guard.pid());
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        loadAfter = benchguard::LoadAverage();
        if (before < 0 || after < 0 || baselineBefore < 0 || baselineAfter < 0) {
            state.SkipWithError("cannot read the guard's CPU clock");
            break;
        }
        cpuMs = static_cast<double>(after - before) / 1e6;
        percent = 100.0 * static_cast<double>(after - before) / 1e9 / seconds;
        baselinePercent = 100.0 * static_cast<double>(baselineAfter - baselineBefore) / 1e9 / seconds;
        schedstatPercent = 100.0 * static_cast<double>(schedAfter - schedBefore) / 1e9 / seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["cpu_percent_of_one_core"] = percent;
    if (baseline) state.counters["baseline_cpu_percent"] = baselinePercent;
    state.counters["schedstat_percent"] = schedstatPercent;
    state.counters["cpu_ms_in_window"] = cpuMs;
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = loadAfter;
    state.counters["user_processes"] = static_cast<double>(state.range(0));
    state.counters["storm_execs_per_s"] = state.range(1) != 0 ? kStormPerSecond : 0;

    guard.stop();
    if (baseline) baseline->stop();
    for (pid_t pid : storm) ::kill(pid, SIGKILL);
    for (pid_t pid : storm) ::waitpid(pid, nullptr, 0);
    for (pid_t pid : sleepers) ::kill(pid, SIGKILL);
    for (pid_t pid : sleepers) ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_GuardCpuOver60s)
    ->ArgNames({"user_processes", "exec_storm"})
    ->Args({0, 0})
    ->Args({1000, 0})
    ->Args({0, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
