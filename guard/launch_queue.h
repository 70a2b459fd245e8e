#pragma once
// Programs started in users' sessions (the blocked notice) away from the thread that asks for them:
// one queue and one worker per account, so that no account's session, slow or never answering,
// holds back the thread that ends programs, nor another account's launches.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>

#include "platform/user_session.h"

namespace tavix::guard {

class LaunchQueue {
  public:
    // Launches one account may have waiting; more are dropped.
    static constexpr std::size_t kWaitingPerAccount = 8;
    // How long a worker waits for a launch before it goes on to the account's next one; the launch
    // is left to finish on its own.
    static constexpr std::chrono::milliseconds kLaunchWait{2000};
    // Launches of one account under way at once at most (the one waited for and those left to
    // finish); with that many, the next waits for one of them to end.
    static constexpr std::size_t kRunningPerAccount = 2;

    explicit LaunchQueue(platform::UserSessionLauncher& launcher);
    ~LaunchQueue();
    LaunchQueue(const LaunchQueue&) = delete;
    LaunchQueue& operator=(const LaunchQueue&) = delete;

    // Queues the launch for request.user, which must be set. Never waits for a launch: false when
    // it was dropped (the same launch waits already, the account has kWaitingPerAccount waiting, no
    // worker could be started, or the queue is stopped).
    bool Post(platform::UserLaunchRequest request);
    // Drops what waits, then waits for the launches under way (each ends in bounded time). Posts
    // after it are dropped.
    void Stop();
    // Waits up to within until nothing waits or runs; true when so.
    bool WaitIdle(std::chrono::milliseconds within);

  private:
    struct Account {
        std::deque<platform::UserLaunchRequest> waiting;
        bool worker = false;      // its worker runs
        std::size_t running = 0;  // its launches under way
    };
    void Work(uid_t user);
    // Forgets an account that has nothing waiting or running (under mutex_).
    void ForgetIfIdle(uid_t user);

    platform::UserSessionLauncher& launcher_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uid_t, Account> accounts_;  // under mutex_
    std::size_t threads_ = 0;            // workers and launches running (under mutex_)
    bool stopped_ = false;               // under mutex_
};

}  // namespace tavix::guard
