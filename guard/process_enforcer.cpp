#include "guard/process_enforcer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <unordered_map>
#include <vector>

#include "common/app_identity.h"
#include "guard/session_names.h"
#include "platform/paths.h"
#include "platform/service_notify.h"

namespace tavix::guard {

ProcessEnforcer::ProcessEnforcer(PolicyStore& store, platform::ProcessTable& processes,
                                 platform::UserSessionLauncher& launcher,
                                 std::filesystem::path desktopProgram, const Clock* clock)
    : store_(store),
      processes_(processes),
      desktopProgram_(desktopProgram.empty() ? paths::executableDir() / std::string(kDesktopBinaryName)
                                             : std::move(desktopProgram)),
      clock_(clock),
      ownPid_(::getpid()),
      notices_(launcher) {}

ProcessEnforcer::~ProcessEnforcer() {
    Stop();
    notices_.Stop();
}

void ProcessEnforcer::Start() {
    std::lock_guard<std::mutex> lock(controlMutex_);
    if (running_.exchange(true)) return;
    thread_ = std::thread([this] { Run(); });
}

void ProcessEnforcer::Stop() {
    std::lock_guard<std::mutex> lock(controlMutex_);
    {
        std::lock_guard<std::mutex> waitLock(waitMutex_);
        if (!running_.exchange(false)) return;
    }
    wake_.notify_all();
    processes_.InterruptWait();
    if (thread_.joinable()) thread_.join();
}

void ProcessEnforcer::Run() {
    auto lastAlive = std::chrono::steady_clock::time_point{};
    while (running_.load()) {
        if (store_.IsActive()) EnforcePass();
        ++passes_;
        // The watchdog hears from the thread that ends programs: a guard whose thread hangs is
        // restarted by the service manager.
        if (const auto now = std::chrono::steady_clock::now(); now - lastAlive >= kAliveEvery) {
            platform::NotifyServiceAlive();
            lastAlive = now;
        }
        Pause();
    }
}

void ProcessEnforcer::Pause() {
    using namespace std::chrono;
    const auto end = steady_clock::now() + kPause;
    auto sleepUntil = [this](steady_clock::time_point until) {
        std::unique_lock<std::mutex> lock(waitMutex_);
        wake_.wait_until(lock, until, [this] { return !running_.load(); });
    };
    // A policy that arrives during the pause is the next pass's.
    const platform::SnapshotFilter filter(std::nullopt, false, store_.EnforcedUsers());
    if (filter.users.empty()) return sleepUntil(end);
    std::vector<platform::ProcessEntry> execs;
    auto lastRound = steady_clock::time_point{};
    auto gap = kExecRoundGap;
    while (running_.load()) {
        // Reports that come thick and fast are taken together: a round at most every few
        // milliseconds, and, while rounds bring only other accounts' programs, less often, so
        // that a storm of unrelated programs costs few wake-ups.
        if (steady_clock::now() - lastRound < gap) sleepUntil(std::min(end, lastRound + gap));
        const auto now = steady_clock::now();
        if (now >= end || !running_.load()) return;
        bool lost = false;
        if (!processes_.WaitForExecs(ceil<milliseconds>(end - now), filter, execs, lost))
            return sleepUntil(end);
        lastRound = steady_clock::now();
        if (!running_.load()) return;
        gap = execs.empty() ? std::min(gap * 2, kIdleExecRoundGap) : kExecRoundGap;
        Verdicts verdicts;
        for (auto& e : execs) {
            if (IsShellLauncher(e.identity)) shellPids_.insert(e.pid);
            if (Judge(e, verdicts, false)) ++execKills_;
        }
        // Reports were lost: a pass now looks at every process.
        if (lost) return;
    }
}

bool ProcessEnforcer::Judge(platform::ProcessEntry& e, Verdicts& verdicts, bool detailsKnown) {
    if (e.pid == ownPid_) return false;
    if (IsNeverEnforced(e.identity)) return false;
    auto key = std::make_pair(e.account, e.identity);
    auto v = verdicts.find(key);
    if (v == verdicts.end()) {
        Verdict verdict{};
        verdict.block = store_.ShouldBlock(e.account, e.identity, &verdict.onlyAllowOnly);
        v = verdicts.emplace(std::move(key), verdict).first;
    }
    if (!v->second.block) return false;
    if (!detailsKnown && !processes_.ReadDetails(e)) return false;
    // Allow-only rules reach only programs the user started from the desktop shell; helpers
    // started by other programs are spared.
    if (v->second.onlyAllowOnly && !shellPids_.count(e.ppid)) return false;
    // Kill pins the process and checks its start time, users, account and program again first.
    if (processes_.Kill(e) != platform::KillOutcome::Killed) return false;
    NotifyBlocked(e.identity, e.account);
    return true;
}

int ProcessEnforcer::EnforcePass() {
    const std::set<uid_t> users = store_.EnforcedUsers();
    if (users.empty()) {
        details_.clear();
        return 0;
    }
    // Names first; the costlier details are read only for the processes that may be ended.
    std::vector<platform::ProcessEntry> entries;
    if (!processes_.Snapshot(entries, platform::SnapshotFilter(std::nullopt, false, users))) return 0;

    shellPids_.clear();
    for (const auto& e : entries)
        if (IsShellLauncher(e.identity)) shellPids_.insert(e.pid);

    // One question per account, name and pass.
    Verdicts verdicts;
    std::unordered_map<pid_t, Details> seen;
    seen.reserve(details_.size());
    int killed = 0;
    for (auto& e : entries) {
        // The parent and start time are read once per process life, and only for a process that
        // may be ended.
        bool known = false;
        if (auto d = details_.find(e.pid);
            d != details_.end() && e.instance != 0 && d->second.instance == e.instance) {
            e.ppid = d->second.ppid;
            e.startTime = d->second.startTime;
            known = true;
        }
        if (Judge(e, verdicts, known)) ++killed;
        if (e.startTime != 0) seen[e.pid] = Details{e.instance, e.ppid, e.startTime};
    }
    details_ = std::move(seen);
    return killed;
}

void ProcessEnforcer::NotifyBlocked(const std::string& name, uid_t user) {
    const std::int64_t now = TheClock().monotonicNanos() / 1000000;
    auto key = std::make_pair(user, name);
    auto it = notifyTimes_.find(key);
    if (it != notifyTimes_.end() && now - it->second < kNoticeIntervalMs) return;
    notifyTimes_[key] = now;  // set first: a failed launch is not retried for 10 s either

    struct stat st {};
    if (::stat(desktopProgram_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    platform::UserLaunchRequest request;
    request.program = desktopProgram_.string();
    request.args = {"--blocked=\"" + name + "\""};
    request.user = user;
    notices_.Post(std::move(request));
}

int CountProcessesNamed(platform::ProcessTable& processes, std::string_view identity, uid_t user) {
    std::vector<platform::ProcessEntry> entries;
    if (!processes.Snapshot(entries, platform::SnapshotFilter{user, false})) return 0;
    int count = 0;
    for (const auto& e : entries)
        if (e.identity == identity) ++count;
    return count;
}

}  // namespace tavix::guard
