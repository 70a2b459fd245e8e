// The threads of a lane: as many jobs run at once as it has threads, every job posted from any
// thread runs once, and join runs what was posted before the threads end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "server/http/lane_pool.h"

namespace tavix::server {
namespace {

TEST(LanePool, RunsAsManyJobsAtOnceAsItHasThreads) {
    constexpr int kThreads = 4;
    LanePool pool(kThreads);
    std::mutex m;
    std::condition_variable cv;
    int inside = 0, most = 0;
    bool release = false;
    for (int k = 0; k < kThreads + 2; ++k)
        pool.post([&] {
            std::unique_lock lock(m);
            most = std::max(most, ++inside);
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
            --inside;
        });
    {
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside == kThreads; })) << inside;
        // The two jobs over stay queued while every thread is busy.
        EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return inside > kThreads; }));
        release = true;
    }
    cv.notify_all();
    pool.join();
    EXPECT_EQ(most, kThreads);
    EXPECT_EQ(inside, 0);
}

TEST(LanePool, EveryJobPostedFromManyThreadsRunsOnceAndJoinRunsTheRest) {
    LanePool pool(3);
    constexpr int kPosters = 8, kEach = 5000;
    std::vector<std::atomic<int>> runs(kPosters * kEach);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&, p] {
            for (int k = 0; k < kEach; ++k) pool.post([&runs, n = p * kEach + k] { ++runs[n]; });
        });
    for (auto& t : posters) t.join();
    pool.join();  // before the threads end, what was posted runs
    int wrong = 0;
    for (auto& r : runs) wrong += r.load() != 1;
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace tavix::server
