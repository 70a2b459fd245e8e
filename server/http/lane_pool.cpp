/*
 * Runs posted jobs on a fixed set of threads. Queue, idle list and flags are guarded by one mutex,
 * which is released while a job runs, so a job may itself post.
 */
#include "server/http/lane_pool.h"

namespace tavix::server {

LanePool::LanePool(int threads) {
    for (int k = 0; k < std::max(threads, 1); ++k) sleepers_.push_back(std::make_unique<Sleeper>());
    for (auto& s : sleepers_) threads_.emplace_back([this, self = s.get()] { run(*self); });
}

LanePool::~LanePool() {
    join();
}

void LanePool::post(std::function<void()> job) {
    Sleeper* wake = nullptr;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        if (!idle_.empty()) {
            wake = idle_.back();
            idle_.pop_back();
            // Set under the mutex, so the wake-up is not lost if the thread has yet to wait, and a
            // spurious one does not end its sleep.
            wake->woken = true;
        }
    }
    if (wake) wake->wake.notify_one();
}

void LanePool::run(Sleeper& self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;  // what the job holds goes before the next one runs
            lock.lock();
            continue;
        }
        // Checked only once the queue is empty, which is how join gets the remaining jobs run.
        if (ending_) return;
        self.woken = false;
        idle_.push_back(&self);
        self.wake.wait(lock, [&] { return self.woken; });
    }
}

void LanePool::join() {
    {
        std::lock_guard lock(mutex_);
        if (ending_ && threads_.empty()) return;
        ending_ = true;
        for (Sleeper* s : idle_) s->woken = true;
        idle_.clear();
    }
    for (auto& s : sleepers_) s->wake.notify_one();
    for (auto& t : threads_)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    threads_.clear();
}

}  // namespace tavix::server
