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
    PolicyStore store{hosts, dir / "state" / "policy.txt", nullptr, std::set<std::string>{}};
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
    const std::optional<int> status = testing_util::ReapWithin(pid, 15s);
    enforcer.Stop();
    if (!status) testing_util::KillAndReap(pid);
    ASSERT_TRUE(status.has_value()) << "a program older than the rebuild period was never ended";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

// A blocked program is ended however it was started: by its path, through the dynamic loader,
// from a folder whose path is too long for the exe link, or from a memory file.
TEST(EnforcerOnTheSystem, ABlockedProgramIsEndedHoweverItWasStarted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the guard ends another user's processes";
    using testing_util::LaunchKind;
    testing_util::TestUser user;
    ASSERT_TRUE(user.valid());
    testsupport::LogCapture quiet;
    testsupport::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    platform::FakeHostsFile hostsFile{"h\n"};
    platform::FakeDnsCache dns;
    HostsSection hosts{hostsFile, dns};
    PolicyStore store{hosts, dir / "state" / "policy.txt", nullptr, std::set<std::string>{}};
    platform::TrackedProcessTable table(platform::systemProcessTable());
    platform::FakeUserSessionLauncher launcher;
    ProcessEnforcer enforcer{store, table, launcher, dir / "no-desktop-program"};
    ASSERT_TRUE(store.ApplyText("enabled=1\nblocked=game.exe\n", user.uid()));
    enforcer.Start();
    for (LaunchKind kind : {LaunchKind::Normal, LaunchKind::ViaLoader, LaunchKind::LongPath, LaunchKind::MemoryFile}) {
        SCOPED_TRACE(testing_util::LaunchKindName(kind));
        const pid_t pid = testing_util::StartSleepAs(kind, dir.path(), "Game", user.uid(), user.gid());
        ASSERT_GT(pid, 0);
        const std::optional<int> status = testing_util::ReapWithin(pid, 15s);
        if (!status) testing_util::KillAndReap(pid);
        ASSERT_TRUE(status.has_value()) << "the program was never ended";
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
    }
    enforcer.Stop();
    int dirFd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    testing_util::RemoveTreeAt(dirFd, std::string(200, 'd').c_str());
    ::close(dirFd);
}

}  // namespace
}  // namespace tavix::guard
