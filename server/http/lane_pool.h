#pragma once
// The threads of a lane (reads, writes, outside calls), where work that may wait runs. Each idle
// thread sleeps on a wake-up of its own, and a post wakes one of them directly: a post never waits
// for other sleepers to be scheduled, as it can with one condition variable for all (the I/O threads
// post here, and must not stall).
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavix::server {

class LanePool {
  public:
    explicit LanePool(int threads);
    ~LanePool();
    LanePool(const LanePool&) = delete;
    LanePool& operator=(const LanePool&) = delete;

    // Runs job on one of the threads, in the order posted.
    void post(std::function<void()> job);
    // Runs what was posted, then ends the threads; no post may come after it.
    void join();

  private:
    struct Sleeper {
        std::condition_variable wake;
        bool woken = false;
    };
    void run(Sleeper& self);

    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    std::vector<Sleeper*> idle_;
    std::vector<std::unique_ptr<Sleeper>> sleepers_;
    std::vector<std::thread> threads_;
    bool ending_ = false;
};

}  // namespace tavix::server
