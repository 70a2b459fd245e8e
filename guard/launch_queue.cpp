/*
 * Runs launches on detached threads, with one worker per account taking requests in order. Post
 * starts a worker when the account has none, and the worker gives each launch its own thread. All
 * bookkeeping is under mutex_, and changed_ signals that a launch or worker ended or that the
 * queue stopped. Detached threads use this object, so Stop waits for threads_ to reach zero.
 */
#include "guard/launch_queue.h"

#include <memory>
#include <system_error>
#include <thread>
#include <utility>

namespace tavix::guard {

LaunchQueue::LaunchQueue(platform::UserSessionLauncher& launcher) : launcher_(launcher) {}

LaunchQueue::~LaunchQueue() {
    Stop();
}

bool LaunchQueue::Post(platform::UserLaunchRequest request) {
    if (!request.user) return false;
    const uid_t user = *request.user;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return false;
    // Only waiting requests count as duplicates; one already handed to a launch thread may be
    // queued again.
    if (auto it = accounts_.find(user); it != accounts_.end()) {
        for (const auto& w : it->second.waiting)
            if (w.program == request.program && w.args == request.args) return false;
        if (it->second.waiting.size() >= kWaitingPerAccount) return false;
    }
    Account& a = accounts_[user];
    a.waiting.push_back(std::move(request));
    // No signal is needed: the worker looks at waiting again before it ends, under the same mutex.
    if (a.worker) return true;
    try {
        std::thread([this, user] { Work(user); }).detach();
    } catch (const std::system_error&) {
        a.waiting.pop_back();
        ForgetIfIdle(user);
        return false;
    }
    // Set after the thread starts, yet in time: Work first needs mutex_, which is still held here.
    a.worker = true;
    ++threads_;
    return true;
}

void LaunchQueue::Work(uid_t user) {
    std::unique_lock<std::mutex> lock(mutex_);
    // References into a std::map stay valid while other accounts come and go.
    Account& a = accounts_.at(user);  // kept while its worker runs
    while (!stopped_ && !a.waiting.empty()) {
        if (a.running >= kRunningPerAccount) {
            changed_.wait(lock);
            continue;
        }
        platform::UserLaunchRequest request = std::move(a.waiting.front());
        a.waiting.pop_front();
        ++a.running;
        ++threads_;
        const auto ended = std::make_shared<bool>(false);  // under mutex_
        try {
            std::thread([this, user, ended, request = std::move(request)] {
                launcher_.Launch(request);
                std::lock_guard<std::mutex> done(mutex_);
                *ended = true;
                --accounts_.at(user).running;
                --threads_;
                ForgetIfIdle(user);
                // Notifying under mutex_ keeps Stop from returning, and the queue from being
                // destroyed, before this call is done.
                changed_.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            --a.running;
            --threads_;
            // The request has left the queue already, so a launch without a thread is dropped, not
            // retried.
            continue;
        }
        // A launch that takes longer is left to finish on its own.
        changed_.wait_for(lock, kLaunchWait, [&] { return *ended || stopped_; });
    }
    a.worker = false;
    --threads_;
    ForgetIfIdle(user);
    changed_.notify_all();
}

void LaunchQueue::ForgetIfIdle(uid_t user) {
    auto it = accounts_.find(user);
    if (it != accounts_.end() && !it->second.worker && it->second.running == 0 && it->second.waiting.empty())
        accounts_.erase(it);
}

void LaunchQueue::Stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopped_ = true;
    for (auto& [user, a] : accounts_) a.waiting.clear();
    changed_.notify_all();
    changed_.wait(lock, [&] { return threads_ == 0; });
}

bool LaunchQueue::WaitIdle(std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return threads_ == 0; });
}

}  // namespace tavix::guard
