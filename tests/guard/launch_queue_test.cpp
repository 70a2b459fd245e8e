// The queue of launches in users' sessions: one worker per account, bounded per account, duplicates
// dropped, and a launch that does not return left to finish on its own.
#include "guard/launch_queue.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tests/guard/gated_launcher.h"

namespace tavix::guard {
namespace {

using namespace std::chrono_literals;
using testing_util::GatedLauncher;

constexpr uid_t kSlow = 1500;   // an account whose session never answers
constexpr uid_t kOther = 1600;  // an account whose session answers

platform::UserLaunchRequest Notice(uid_t user, const std::string& name) {
    return platform::UserLaunchRequest{"/opt/tavix/bin/tavix", {"--blocked=\"" + name + "\""}, user};
}

// An account that starts many notices at once, each of a name of its own, fills only its own queue:
// its surplus and its repeats are dropped, and another account's notice is started at once.
TEST(LaunchQueue, AnAccountFillsOnlyItsOwnQueue) {
    GatedLauncher launcher;
    launcher.Hold(kSlow);
    LaunchQueue queue(launcher);
    testing_util::ReleaseAtEnd release{launcher};

    ASSERT_TRUE(queue.Post(Notice(kSlow, "game0.exe")));
    ASSERT_TRUE(launcher.WaitBegun(kSlow, 1, 10s));
    EXPECT_TRUE(queue.Post(Notice(kSlow, "game1.exe")));
    EXPECT_FALSE(queue.Post(Notice(kSlow, "game1.exe"))) << "a repeat of a waiting launch";
    std::size_t taken = 1;
    for (int i = 2; i < 120; ++i) taken += queue.Post(Notice(kSlow, "game" + std::to_string(i) + ".exe"));
    // The one under way waits no more; behind it the queue holds a bounded number (one more when a
    // second began after the worker's wait for the first ran out).
    EXPECT_GE(taken, LaunchQueue::kWaitingPerAccount);
    EXPECT_LE(taken, LaunchQueue::kWaitingPerAccount + LaunchQueue::kRunningPerAccount - 1);

    EXPECT_TRUE(queue.Post(Notice(kOther, "chat.exe")));
    EXPECT_TRUE(launcher.WaitBegun(kOther, 1, 10s)) << "another account's launch waited for the slow one";

    launcher.ReleaseAll();
    ASSERT_TRUE(queue.WaitIdle(30s));
    std::set<std::string> names;
    for (const auto& r : launcher.Begun()) {
        if (r.user == kSlow) {
            EXPECT_TRUE(names.insert(r.args.at(0)).second) << r.args.at(0) << " twice";
        }
    }
    EXPECT_EQ(names.size(), taken + 1);
    // Repeats are dropped only while they wait: once started, the same launch may come again.
    EXPECT_TRUE(queue.Post(Notice(kSlow, "game0.exe")));
    EXPECT_TRUE(launcher.WaitBegun(kSlow, taken + 2, 10s));
}

// A launch that does not return is left to finish on its own: the account's next one begins after
// the worker's wait, and at most kRunningPerAccount run at once.
TEST(LaunchQueue, ALaunchThatDoesNotReturnIsLeftToFinishOnItsOwn) {
    GatedLauncher launcher;
    launcher.Hold(kSlow);
    LaunchQueue queue(launcher);
    testing_util::ReleaseAtEnd release{launcher};
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue.Post(Notice(kSlow, "game" + std::to_string(i) + ".exe")));
    EXPECT_TRUE(launcher.WaitBegun(kSlow, LaunchQueue::kRunningPerAccount, 30s));
    EXPECT_FALSE(
        launcher.WaitBegun(kSlow, LaunchQueue::kRunningPerAccount + 1, 2 * LaunchQueue::kLaunchWait + 1s))
        << "more than " << LaunchQueue::kRunningPerAccount << " launches of one account ran at once";
    launcher.ReleaseAll();
    EXPECT_TRUE(launcher.WaitBegun(kSlow, 4, 10s));
    EXPECT_TRUE(queue.WaitIdle(10s));
}

// A stop drops what waits, waits for what runs, and takes nothing after it.
TEST(LaunchQueue, AStopDropsWhatWaitsAndTakesNothingMore) {
    GatedLauncher launcher;
    launcher.Hold(kSlow);
    LaunchQueue queue(launcher);
    ASSERT_TRUE(queue.Post(Notice(kSlow, "game0.exe")));
    ASSERT_TRUE(launcher.WaitBegun(kSlow, 1, 10s));
    ASSERT_TRUE(queue.Post(Notice(kSlow, "game1.exe")));
    std::thread releaser([&] {
        std::this_thread::sleep_for(200ms);
        launcher.ReleaseAll();
    });
    queue.Stop();
    releaser.join();
    EXPECT_FALSE(queue.Post(Notice(kOther, "chat.exe")));
    EXPECT_TRUE(queue.WaitIdle(1s));
    EXPECT_EQ(launcher.BegunFor(kOther), 0u);
    // game1 was either dropped or began after game0's wait ran out.
    EXPECT_LE(launcher.BegunFor(kSlow), 2u);
}

}  // namespace
}  // namespace tavix::guard
