#pragma once
// Switches for tests of the clients of this server: delays before the reply's head and body, a forced
// status or body, an HTML 502, a dropped connection, a 429, and a log of the requests received. Only
// reachable through Server::test(); the server program has no option for any of them.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavix::server {

struct RecordedRequest {
    std::string method;
    std::string target;                          // path and query string as sent
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

class TestControl {
  public:
    struct Switches {
        // Requests whose path starts with this text (empty: every request).
        std::string pathPrefix;
        // How many matching requests the switches apply to; -1 until cleared.
        int times = -1;
        int delayBeforeHeadMs = 0;
        int delayBeforeBodyMs = 0;
        std::optional<int> status{};        // replaces the reply's status (the request is still handled)
        std::optional<std::string> body{};  // replaces the reply's body
        std::string contentType = "application/json";
        bool html502 = false;          // answers 502 with an HTML page, without handling the request
        bool tooManyRequests = false;  // answers 429, without handling the request
        bool dropConnection = false;   // closes the connection without a reply
    };

    void set(Switches s) {
        std::lock_guard lock(mutex_);
        rules_.push_back(std::move(s));
        noteActive();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        rules_.clear();
        noteActive();
    }
    void recordRequests(bool on) {
        std::lock_guard lock(mutex_);
        recording_ = on;
        noteActive();
    }
    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    void clearRequests() {
        std::lock_guard lock(mutex_);
        log_.clear();
    }

    // Used by the server for each request.
    std::optional<Switches> take(const std::string& path) {
        std::lock_guard lock(mutex_);
        for (auto it = rules_.begin(); it != rules_.end(); ++it) {
            if (path.rfind(it->pathPrefix, 0) != 0) continue;
            Switches s = *it;
            if (it->times > 0 && --it->times == 0) {
                rules_.erase(it);
                noteActive();
            }
            return s;
        }
        return std::nullopt;
    }
    void record(RecordedRequest r) {
        std::lock_guard lock(mutex_);
        if (recording_) log_.push_back(std::move(r));
    }
    // Without a lock: asked for every request.
    bool active() const { return active_.load(); }

  private:
    void noteActive() { active_ = recording_ || !rules_.empty(); }
    std::atomic<bool> active_{false};
    mutable std::mutex mutex_;
    std::vector<Switches> rules_;
    bool recording_ = false;
    std::vector<RecordedRequest> log_;
};

}  // namespace tavix::server
