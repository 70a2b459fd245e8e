#pragma once
// Sessions signed out while the store could not record it (a full disk, a lost database): their
// tokens are refused from memory until the deletion is stored, which the server retries by itself.
// Kept by this instance only: another instance on the same database refuses the token once the
// deletion is stored.
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tavix::server {

class Revocations {
  public:
    void add(const std::string& tokenHash) {
        std::lock_guard lock(mutex_);
        hashes_.insert(tokenHash);
        count_ = hashes_.size();
    }
    void stored(const std::string& tokenHash) {
        std::lock_guard lock(mutex_);
        hashes_.erase(tokenHash);
        count_ = hashes_.size();
    }
    // Without a lock: asked for every request.
    bool any() const { return count_.load(std::memory_order_relaxed) > 0; }
    bool contains(const std::string& tokenHash) const {
        std::lock_guard lock(mutex_);
        return hashes_.count(tokenHash) > 0;
    }
    std::vector<std::string> pending() const {
        std::lock_guard lock(mutex_);
        return {hashes_.begin(), hashes_.end()};
    }

  private:
    mutable std::mutex mutex_;
    std::set<std::string> hashes_;  // SHA-256 of the tokens, as the sessions table keeps them
    std::atomic<std::size_t> count_{0};
};

}  // namespace tavix::server
