#pragma once
// A launcher whose launches for the accounts it holds do not return until they are let go (a
// session that never answers); the others return at once. It records every launch as it begins.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "platform/user_session.h"

namespace tavix::testing_util {

class GatedLauncher final : public platform::UserSessionLauncher {
  public:
    ~GatedLauncher() override { ReleaseAll(); }

    bool Launch(const platform::UserLaunchRequest& request) override {
        std::unique_lock<std::mutex> lock(mutex_);
        begun_.push_back(request);
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_ || !held_.count(request.user.value_or(0)); });
        return true;
    }

    void Hold(uid_t user) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.insert(user);
    }
    void ReleaseAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::vector<platform::UserLaunchRequest> Begun() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return begun_;
    }
    std::size_t BegunFor(uid_t user) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return CountFor(user);
    }
    // Waits up to within until at least n launches have begun for the user.
    bool WaitBegun(uid_t user, std::size_t n, std::chrono::milliseconds within) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, within, [&] { return CountFor(user) >= n; });
    }

  private:
    std::size_t CountFor(uid_t user) const {
        std::size_t n = 0;
        for (const auto& r : begun_) n += r.user == user;
        return n;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::set<uid_t> held_;
    bool released_ = false;
    std::vector<platform::UserLaunchRequest> begun_;
};

// Lets every launch of the launcher go when it goes out of scope (before what waits for them).
struct ReleaseAtEnd {
    GatedLauncher& launcher;
    ~ReleaseAtEnd() { launcher.ReleaseAll(); }
};

}  // namespace tavix::testing_util
