// bench-libs: guard_core tavix_platform_fake
// One enforcer pass over about 1,000 processes of the policy's user: over /proc read whole at
// every pass and over the tracked table the guard uses (run as root: the processes are started as a
// spare user id), back to back and paced 700 ms apart as in the guard (50 passes, 35 s: past the
// tracked table's full rescan every 30 s, whose pass shows as the slowest); and the policy logic
// alone over a fake table. Nothing matches the policy, so every process is read and judged and none
// is ended.
#include <benchmark/benchmark.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "console_guard.h"
#include "guard/policy_store.h"
#include "guard/process_enforcer.h"
#include "platform/fake/fake_hosts_file.h"
#include "platform/fake/fake_process_table.h"
#include "platform/fake/fake_user_session.h"
#include "platform/process_table.h"
#include "platform/tracked_process_table.h"

namespace {

namespace fs = std::filesystem;
using namespace tavix;

constexpr uid_t kUser = 60001;
constexpr int kProcesses = 1000;

// A blocked list and a rule; and the costliest kind, an allow-only rule that marks every process
// (each then needs its parent read), none of which was started from a desktop shell.
const char* kPolicies[] = {
    "enabled=1\nblocked=game.exe|chat.exe|video.exe\n"
    "rule=days:;start:0;end:0;allowOnly:0;apps:browser.exe,mail.exe\n"
    "rules_suspended_until=0\nsites=example.com\nblock_adult=1\n",
    "enabled=1\nblocked=game.exe\nrule=days:;start:0;end:0;allowOnly:1;apps:code.exe\n"
    "rules_suspended_until=0\nsites=example.com\nblock_adult=1\n",
};

struct Rig {
    fs::path dir = fs::temp_directory_path() / ("tavix-bench-" + std::to_string(::getpid()));
    platform::FakeHostsFile hostsFile{"127.0.0.1 localhost\n"};
    platform::FakeDnsCache dns;
    guard::HostsSection hosts{hostsFile, dns};
    guard::PolicyStore store{hosts, dir / "policy.txt"};
    platform::FakeUserSessionLauncher launcher;

    explicit Rig(int policy) {
        fs::create_directories(dir);
        store.ApplyText(kPolicies[policy], kUser);
    }
    ~Rig() { fs::remove_all(dir); }
};

std::vector<pid_t> StartSleepers(int n) {
    std::vector<pid_t> pids;
    const char* sleep = benchguard::SleepProgram();
    for (int i = 0; i < n; ++i) {
        pid_t pid = benchguard::ForkChild([&] {
            benchguard::BecomeUser(kUser);
            char* argv[] = {const_cast<char*>(sleep), const_cast<char*>("600"), nullptr};
            char* envp[] = {nullptr};
            ::execve(sleep, argv, envp);
            ::_exit(127);
        });
        if (pid > 0) pids.push_back(pid);
    }
    return pids;
}

void StopSleepers(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
}

void BM_EnforcePassProc(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root to start processes as another user");
        return;
    }
    Rig rig(static_cast<int>(state.range(0)));
    std::vector<pid_t> pids = StartSleepers(kProcesses);
    ::usleep(500000);  // let them exec
    // As the guard runs it: the tracked table (process events where the kernel gives them to us).
    platform::TrackedProcessTable tracked;
    platform::ProcessTable& table =
        state.range(2) != 0 ? static_cast<platform::ProcessTable&>(tracked) : platform::systemProcessTable();
    guard::ProcessEnforcer enforcer(rig.store, table, rig.launcher, rig.dir / "tavix");
    std::vector<platform::ProcessEntry> seen;
    platform::systemProcessTable().Snapshot(seen, platform::SnapshotFilter{kUser});
    int killed = 0;
    double slowest = 0;
    const bool paced = state.range(1) != 0;
    for (auto _ : state) {
        if (paced) {
            // As in the guard: 700 ms between passes, so caches have gone cold.
            state.PauseTiming();
            ::usleep(700000);
            state.ResumeTiming();
        }
        const auto start = std::chrono::steady_clock::now();
        killed += enforcer.EnforcePass();
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        slowest = std::max(slowest, us);
    }
    state.counters["slowest_pass_us"] = slowest;
    state.counters["user_processes"] = static_cast<double>(seen.size());
    state.counters["killed"] = killed;
    state.counters["events"] = tracked.Tracking() ? 1 : 0;
    StopSleepers(pids);
}
BENCHMARK(BM_EnforcePassProc)
    ->ArgNames({"allow_only", "paced", "tracked"})
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->Args({0, 0, 1})
    ->Args({1, 0, 1})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnforcePassProc)
    ->ArgNames({"allow_only", "paced", "tracked"})
    ->Args({0, 1, 0})
    ->Args({1, 1, 0})
    ->Args({0, 1, 1})
    ->Args({1, 1, 1})
    ->Iterations(50)
    ->Unit(benchmark::kMicrosecond);

void BM_EnforcePassPolicyOnly(benchmark::State& state) {
    Rig rig(static_cast<int>(state.range(0)));
    platform::FakeProcessTable table;
    std::vector<platform::ProcessEntry> entries;
    for (int i = 0; i < kProcesses; ++i) {
        platform::ProcessEntry e;
        e.pid = 1000 + i;
        e.ppid = 1000 + i / 10;
        e.uid = e.euid = kUser;
        e.startTime = static_cast<std::uint64_t>(i);
        e.identity = "program" + std::to_string(i % 150) + ".exe";
        entries.push_back(e);
    }
    table.SetProcesses(entries);
    guard::ProcessEnforcer enforcer(rig.store, table, rig.launcher, rig.dir / "tavix");
    for (auto _ : state) benchmark::DoNotOptimize(enforcer.EnforcePass());
}
BENCHMARK(BM_EnforcePassPolicyOnly)->ArgName("allow_only")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
