// The enforcer on the real process table, with a short rebuild period for the tracked table.
#include <gtest/gtest.h>

#include "guard/process_enforcer.h"
#include "platform/fake/fake_hosts_file.h"
#include "platform/fake/fake_user_session.h"
#include "platform/tracked_process_table.h"
#include "tests/platform/guard_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tavix::guard {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(EnforcerOnTheSystem, AProgramRunningLongerThanTheRebuildPeriodIsStillEnded) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: kernel process events and another user";
    testing_util::TestUser user;
    ASSERT_TRUE(user.valid());
    testsupport::LogCapture quiet;
    testsupport::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    fs::copy_file(testing_util::SleepProgram(), dir / "longrunner");
    ::chmod((dir / "longrunner").c_str(), 0755);

    platform::FakeHostsFile hostsFile{"h\n"};
    platform::FakeDnsCache dns;
    HostsSection hosts{hostsFile, dns};
    PolicyStore store{hosts, dir / "state" / "policy.txt"};
    platform::TrackedProcessTable table(platform::systemProcessTable(), 150ms);
    platform::FakeUserSessionLauncher launcher;
    ProcessEnforcer enforcer{store, table, launcher, dir / "no-desktop-program"};

    const pid_t pid = testing_util::SpawnAs(user.uid(), user.gid(), (dir / "longrunner").string(), {"60"}, {});
    ASSERT_GT(pid, 0);
    // An active policy that spares the program: passes run, and the table is rebuilt again and again.
    ASSERT_TRUE(store.ApplyText("enabled=1\nblocked=unrelated.exe\n", user.uid()));
    enforcer.Start();
    ASSERT_TRUE(testing_util::WaitUntil([&] { return enforcer.PassCount() >= 2; }, 30s));
    if (table.Tracking()) {
        const int scansAtStart = table.FullScans();
        EXPECT_TRUE(testing_util::WaitUntil([&] { return table.FullScans() >= scansAtStart + 3; }, 30s))
            << "the table was not rebuilt";
    }
    ASSERT_FALSE(testing_util::TryReap(pid).has_value());

    ASSERT_TRUE(store.ApplyText("enabled=1\nblocked=longrunner.exe\n", user.uid()));
    std::optional<int> status;
    testing_util::WaitUntil(
        [&] {
            status = testing_util::TryReap(pid);
            return status.has_value();
        },
        15s);
    enforcer.Stop();
    if (!status) testing_util::KillAndReap(pid);
    ASSERT_TRUE(status.has_value()) << "a program older than the rebuild period was never ended";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

}  // namespace
}  // namespace tavix::guard
