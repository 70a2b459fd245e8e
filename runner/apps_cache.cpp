/*
 * Holds the last scanned app list and answers requests from it, renewing it on a detached thread
 * when it is stale or a change is told. The atomic refreshing admits one background refresh at a
 * time, and changed makes it run again for news that came during a scan. The list and its flags
 * are guarded by mutex, while scans and icon filling run outside it so that readers are not held
 * up. Threads share ownership of the cache, so it outlives a refresh still running.
 */
#include "runner/apps_cache.h"

#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "common/log.h"

namespace tavix::runner {

namespace {

bool startDetached(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

AppsCache::AppsCache(Scan scanFn, FillIcons fill, const Clock* clock)
    : scan(std::move(scanFn)), fillIcons(std::move(fill)), startThread(startDetached), clock_(clock) {}

std::int64_t AppsCache::NowNanos() const {
    return (clock_ ? *clock_ : Clock::instance()).monotonicNanos();
}

// Raising the generation lets a reader that copied the list earlier see that its copy was
// replaced.
void AppsCache::Store(std::vector<InstalledApp> apps, bool withIcons) {
    std::lock_guard lock(mutex);
    list = std::move(apps);
    ready = true;
    hasIcons = withIcons;
    timeNanos = NowNanos();
    ++generation_;
}

std::uint64_t AppsCache::Generation() const {
    return generation_;
}

bool AppsCache::WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(idleMutex_);
    return idle_.wait_for(lock, timeout, [this] { return refreshing.load() == 0; });
}

// refreshing changes without idleMutex_ held. Passing through the mutex first means a waiter has
// either seen the new value or is already asleep; otherwise the wake-up could fall between its
// check and its sleep.
void AppsCache::NotifyIdle() {
    { std::lock_guard lock(idleMutex_); }
    idle_.notify_all();
}

// A running scan is not interrupted, but its result is dropped; false means it was still going at
// the timeout.
bool AppsCache::Stop(std::chrono::milliseconds timeout) {
    stopping.store(true);
    return WaitIdle(timeout);
}

void AppsRefreshThread(std::shared_ptr<AppsCache> cache) {
    try {
        do {
            // Cleared before the scan, so a change told during it sets the flag again and causes
            // another round.
            cache->changed.store(false);
            std::vector<InstalledApp> apps = cache->scan ? cache->scan() : std::vector<InstalledApp>{};
            bool withIcons = false;
            if (cache->fillIcons && !cache->stopping.load()) {
                cache->fillIcons(apps, cache->stopping);
                withIcons = true;
            }
            if (!cache->stopping.load()) cache->Store(std::move(apps), withIcons);
        } while (cache->changed.load() && !cache->stopping.load());
    } catch (const std::exception& e) {
        // The old list stays; the next stale request tries again.
        tavix::log::debug(std::string("[Apps] refresh error: ") + e.what());
    }
    cache->refreshing.exchange(0);
    // A change told after the last look at the flag, while this refresh still counted as running.
    if (cache->changed.load() && !cache->stopping.load()) StartAppsRefresh(cache);
    // If a follow-up refresh just started, refreshing is 1 again and waiters go back to sleep.
    cache->NotifyIdle();
}

bool StartAppsRefresh(const std::shared_ptr<AppsCache>& cache) {
    if (!cache || cache->stopping.load()) return false;
    int expected = 0;
    // The swap from 0 to 1 lets one caller win. Losing is harmless for AppsChanged, whose flag the
    // running refresh picks up.
    if (!cache->refreshing.compare_exchange_strong(expected, 1)) return false;
    bool started = false;
    try {
        started = cache->startThread && cache->startThread([cache] { AppsRefreshThread(cache); });
    } catch (const std::exception&) {
        started = false;
    }
    if (!started) {
        // No thread runs, so nothing would ever clear the flag: clear it so a later request can try again.
        cache->refreshing.store(0);
        cache->NotifyIdle();
    }
    return started;
}

void AppsChanged(const std::shared_ptr<AppsCache>& cache) {
    if (!cache) return;
    cache->changed.store(true);
    StartAppsRefresh(cache);
}

// The cache must not be null. A stale list is still answered at once; only the very first answer
// has to wait for a scan on the caller's own thread.
std::vector<InstalledApp> AnswerInstalledApps(const std::shared_ptr<AppsCache>& cache, bool includeIcons) {
    std::shared_ptr<AppsCache> hold = cache;  // the cache stays alive for the whole call
    std::vector<InstalledApp> out;
    bool ready = false, stale = false, icons = false;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(hold->mutex);
        ready = hold->ready;
        if (ready) {
            out = hold->list;
            icons = hold->hasIcons;
            generation = hold->Generation();
            stale = hold->NowNanos() - hold->timeNanos > kAppsStaleNanos;
        }
    }
    if (ready) {
        if (stale) StartAppsRefresh(hold);
        if (includeIcons && !icons && hold->fillIcons) {
            hold->fillIcons(out, hold->stopping);
            std::lock_guard lock(hold->mutex);
            // If the copy was of generation 4 and a refresh has stored 5 meanwhile, the filled
            // copy goes to this caller only and the newer list stays.
            if (hold->Generation() == generation) {
                hold->list = out;
                hold->hasIcons = true;
            }
        }
    } else {
        out = hold->scan ? hold->scan() : std::vector<InstalledApp>{};
        bool withIcons = false;
        if (includeIcons && hold->fillIcons) {
            hold->fillIcons(out, hold->stopping);
            withIcons = true;
        }
        hold->Store(out, withIcons);
    }
    // Strips the answer's own copy; the cached list keeps its icons.
    if (!includeIcons)
        for (auto& a : out) a.iconBase64.clear();
    return out;
}

}  // namespace tavix::runner
