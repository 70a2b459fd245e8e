#include "guard/process_enforcer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <unordered_map>
#include <vector>

#include "common/app_identity.h"
#include "guard/session_names.h"
#include "platform/paths.h"

namespace tavix::guard {

ProcessEnforcer::ProcessEnforcer(PolicyStore& store, platform::ProcessTable& processes,
                                 platform::UserSessionLauncher& launcher,
                                 std::filesystem::path desktopProgram, const Clock* clock)
    : store_(store),
      processes_(processes),
      launcher_(launcher),
      desktopProgram_(desktopProgram.empty() ? paths::executableDir() / std::string(kDesktopBinaryName)
                                             : std::move(desktopProgram)),
      clock_(clock),
      ownPid_(::getpid()) {}

ProcessEnforcer::~ProcessEnforcer() {
    Stop();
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
    if (thread_.joinable()) thread_.join();
}

void ProcessEnforcer::Run() {
    while (running_.load()) {
        if (store_.IsActive()) EnforcePass();
        ++passes_;
        std::unique_lock<std::mutex> lock(waitMutex_);
        wake_.wait_for(lock, kPause, [this] { return !running_.load(); });
    }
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

    std::set<pid_t> shellPids;
    for (const auto& e : entries)
        if (IsShellLauncher(e.identity)) shellPids.insert(e.pid);

    struct Verdict {
        bool block;
        bool onlyAllowOnly;
    };
    // One question per account, name and pass.
    std::map<std::pair<uid_t, std::string>, Verdict> verdicts;
    std::unordered_map<pid_t, Details> seen;
    seen.reserve(details_.size());
    int killed = 0;
    for (auto& e : entries) {
        if (e.pid == ownPid_) continue;
        if (IsNeverEnforced(e.identity)) continue;
        auto key = std::make_pair(e.uid, e.identity);
        auto v = verdicts.find(key);
        if (v == verdicts.end()) {
            Verdict verdict{};
            verdict.block = store_.ShouldBlock(e.uid, e.identity, &verdict.onlyAllowOnly);
            v = verdicts.emplace(std::move(key), verdict).first;
        }
        if (!v->second.block) continue;
        auto d = details_.find(e.pid);
        if (d != details_.end() && e.instance != 0 && d->second.instance == e.instance) {
            e.ppid = d->second.ppid;
            e.startTime = d->second.startTime;
        } else if (!processes_.ReadDetails(e)) {
            continue;
        }
        seen[e.pid] = Details{e.instance, e.ppid, e.startTime};
        // Allow-only rules reach only programs the user started from the desktop shell; helpers
        // started by other programs are spared.
        if (v->second.onlyAllowOnly && !shellPids.count(e.ppid)) continue;
        // Kill pins the process and checks its start time, users and program again first.
        if (processes_.Kill(e) != platform::KillOutcome::Killed) continue;
        ++killed;
        NotifyBlocked(e.identity, e.uid);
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
    launcher_.Launch(request);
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
