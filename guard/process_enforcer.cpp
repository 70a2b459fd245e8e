#include "guard/process_enforcer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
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
    const std::optional<uid_t> user = store_.EnforcedUser();
    if (!user) return 0;
    std::vector<platform::ProcessEntry> entries;
    if (!processes_.Snapshot(entries, platform::SnapshotFilter{user})) return 0;

    std::set<pid_t> shellPids;
    for (const auto& e : entries)
        if (IsShellLauncher(e.identity)) shellPids.insert(e.pid);

    int killed = 0;
    for (const auto& e : entries) {
        if (e.pid == ownPid_ || e.uid != *user || e.euid != *user) continue;
        if (IsNeverEnforced(e.identity) || IsSessionProcess(e.identity)) continue;
        bool onlyAllowOnly = false;
        if (!store_.ShouldBlock(e.identity, &onlyAllowOnly)) continue;
        // Allow-only rules reach only programs the user started from the desktop shell; helpers
        // started by other programs are spared.
        if (onlyAllowOnly && !shellPids.count(e.ppid)) continue;
        if (processes_.Kill(e) != platform::KillOutcome::Killed) continue;
        ++killed;
        NotifyBlocked(e.identity, *user);
    }
    return killed;
}

void ProcessEnforcer::NotifyBlocked(const std::string& name, uid_t user) {
    const Clock& clock = clock_ ? *clock_ : Clock::instance();
    const std::int64_t now = clock.monotonicNanos() / 1000000;
    auto it = notifyTimes_.find(name);
    if (it != notifyTimes_.end() && now - it->second < kNoticeIntervalMs) return;
    notifyTimes_[name] = now;  // set first: a failed launch is not retried for 10 s either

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
    if (!processes.Snapshot(entries, platform::SnapshotFilter{user})) return 0;
    int count = 0;
    for (const auto& e : entries)
        if (e.identity == identity) ++count;
    return count;
}

}  // namespace tavix::guard
