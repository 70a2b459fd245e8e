#pragma once
// The enforcer thread: ends each account's programs that its own policy blocks and asks for the
// blocked notice in that account's session. It only asks: the notices are started by the
// account's own worker (LaunchQueue), so that no session holds back an end.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/clock.h"
#include "guard/launch_queue.h"
#include "guard/policy_store.h"
#include "platform/process_table.h"
#include "platform/user_session.h"

namespace tavix::guard {

class ProcessEnforcer {
  public:
    static constexpr std::chrono::milliseconds kPause{700};
    static constexpr std::int64_t kNoticeIntervalMs = 10000;
    // The shortest time between two rounds of exec reports, and the longest it grows to while the
    // rounds bring nothing of the enforced accounts.
    static constexpr std::chrono::milliseconds kExecRoundGap{5};
    static constexpr std::chrono::milliseconds kIdleExecRoundGap{40};
    // How often the thread tells the service manager's watchdog that it is alive.
    static constexpr std::chrono::seconds kAliveEvery{5};

    // desktopProgram empty: the desktop program beside the guard's own executable.
    // clock null: Clock::instance() (its monotonic time throttles the notice).
    ProcessEnforcer(PolicyStore& store, platform::ProcessTable& processes,
                    platform::UserSessionLauncher& launcher, std::filesystem::path desktopProgram = {},
                    const Clock* clock = nullptr);
    ~ProcessEnforcer();
    ProcessEnforcer(const ProcessEnforcer&) = delete;
    ProcessEnforcer& operator=(const ProcessEnforcer&) = delete;

    // Starts the thread: a pass while the policy is active, then a 700 ms pause that a stop cuts
    // short. During the pause, programs that the kernel reports started are judged at once.
    void Start();
    // Stops and joins the thread. Must not be called from the enforcer thread.
    void Stop();
    // One pass; the number of processes ended.
    int EnforcePass();
    // Passes run by the thread so far.
    std::uint64_t PassCount() const { return passes_.load(); }
    // Processes ended by the thread at their exec, outside a pass, so far.
    std::uint64_t ExecKillCount() const { return execKills_.load(); }
    // Waits up to within until the notices asked for have been started (or given up); true when so.
    bool WaitForNotices(std::chrono::milliseconds within) { return notices_.WaitIdle(within); }

  private:
    struct Verdict {
        bool block;
        bool onlyAllowOnly;
    };
    using Verdicts = std::map<std::pair<uid_t, std::string>, Verdict>;

    void Run();
    // The pause after a pass: reported execs are judged as they come; false once stopped.
    void Pause();
    // Judges one process and ends it when its policy blocks it; true when it was ended.
    // detailsKnown: its parent and start time are already filled in.
    bool Judge(platform::ProcessEntry& e, Verdicts& verdicts, bool detailsKnown);
    void NotifyBlocked(const std::string& name, uid_t user);
    const Clock& TheClock() const { return clock_ ? *clock_ : Clock::instance(); }

    PolicyStore& store_;
    platform::ProcessTable& processes_;
    const std::filesystem::path desktopProgram_;
    const Clock* clock_;
    const pid_t ownPid_;
    std::map<std::pair<uid_t, std::string>, std::int64_t> notifyTimes_;  // enforcer thread only
    struct Details {
        std::uint64_t instance;
        pid_t ppid;
        std::uint64_t startTime;
    };
    // Parent and start time of the processes seen in the last pass, by pid (enforcer thread only):
    // read once per process life instead of at every pass.
    std::unordered_map<pid_t, Details> details_;
    // The desktop shells' processes of the last pass and those exec'd since (enforcer thread only).
    std::set<pid_t> shellPids_;

    std::mutex controlMutex_;
    std::mutex waitMutex_;
    std::condition_variable wake_;
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> passes_{0};
    std::atomic<std::uint64_t> execKills_{0};
    std::thread thread_;
    LaunchQueue notices_;  // last: stopped before anything it could use goes
};

// Processes with this identity owned by the given user in a fresh snapshot; 0 without a snapshot.
int CountProcessesNamed(platform::ProcessTable& processes, std::string_view identity, uid_t user);

}  // namespace tavix::guard
