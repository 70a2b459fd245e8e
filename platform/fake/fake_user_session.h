/*
 * Stores each launch request in order and answers with a preset result, true unless a test changes
 * it, so tests can check what would have been started.
 */
#pragma once
// Records launches instead of starting programs.
#include <mutex>
#include <vector>

#include "platform/user_session.h"

namespace tavix::platform {

class FakeUserSessionLauncher final : public UserSessionLauncher {
  public:
    bool Launch(const UserLaunchRequest& request) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded whatever the result, so a launch that reports failure is listed in Requests()
        // too.
        requests_.push_back(request);
        return result_;
    }
    void SetResult(bool result) {
        std::lock_guard<std::mutex> lock(mutex_);
        result_ = result;
    }
    std::vector<UserLaunchRequest> Requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<UserLaunchRequest> requests_;
    bool result_ = true;
};

}  // namespace tavix::platform
