#pragma once
// The installed-app list shared between the channel handler (UI thread) and a detached refresh
// thread. Answers never wait for a scan once a list exists; a list older than 120 s is answered
// as it is while one background scan replaces it. The owner calls Stop before it goes, so no
// refresh outlives it (a refresh renders icons through Qt, which must not run past the app).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/clock.h"
#include "runner/installed_apps.h"

namespace tavix::runner {

inline constexpr std::int64_t kAppsStaleNanos = 120'000'000'000;

class AppsCache {
  public:
    using Scan = std::function<std::vector<InstalledApp>()>;
    // Fills icons until done or until stop reads true.
    using FillIcons = std::function<void(std::vector<InstalledApp>&, const std::atomic<bool>& stop)>;
    // Runs the body on a new detached thread; false when no thread could be started.
    using ThreadStarter = std::function<bool(std::function<void()>)>;

    // clock: null uses Clock::instance() at each reading (so tests may install a fake clock).
    explicit AppsCache(Scan scan, FillIcons fillIcons = {}, const Clock* clock = nullptr);

    // Guarded by mutex.
    std::mutex mutex;
    std::vector<InstalledApp> list;
    bool ready = false;
    bool hasIcons = false;
    std::int64_t timeNanos = 0;  // monotonic time of the last stored scan

    // 1 while a background refresh runs.
    std::atomic<int> refreshing{0};
    // Set by Stop: no refresh starts any more and a running one ends without storing.
    std::atomic<bool> stopping{false};
    // Set when the programs may have changed (a folder of desktop entries did): a running refresh
    // scans once more before it ends.
    std::atomic<bool> changed{false};

    const Scan scan;
    const FillIcons fillIcons;
    ThreadStarter startThread;  // std::thread, detached, unless replaced

    std::int64_t NowNanos() const;
    // Stores a scan result and wakes WaitIdle callers.
    void Store(std::vector<InstalledApp> apps, bool withIcons);
    // Waits until no background refresh runs; false on timeout.
    bool WaitIdle(std::chrono::milliseconds timeout);
    void NotifyIdle();
    // Ends background refreshes for good and waits for a running one; false on timeout.
    bool Stop(std::chrono::milliseconds timeout);
    // Counts stored scans (read under mutex).
    std::uint64_t Generation() const;

  private:
    const Clock* clock_;
    std::uint64_t generation_ = 0;
    std::mutex idleMutex_;
    std::condition_variable idle_;
};

// Starts one detached refresh unless one runs or the cache is stopped. Returns true when it started one.
bool StartAppsRefresh(const std::shared_ptr<AppsCache>& cache);
// The installed programs changed: the list is scanned again now (or once more after the running scan).
void AppsChanged(const std::shared_ptr<AppsCache>& cache);
// The body of the refresh thread.
void AppsRefreshThread(std::shared_ptr<AppsCache> cache);

// What getInstalledApps answers. Before any list exists the scan runs on the calling thread.
// includeIcons fills icons of a list that has none yet (on the calling thread) and keeps them;
// without it the entries carry an empty iconBase64.
std::vector<InstalledApp> AnswerInstalledApps(const std::shared_ptr<AppsCache>& cache, bool includeIcons);

}  // namespace tavix::runner
