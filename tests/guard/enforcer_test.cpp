/*
 * Drives the enforcer's passes against a fake process table, a fake launcher and a clock moved by
 * hand. A typical test pushes a policy text into the store, sets the table's processes, calls
 * EnforcePass on its own thread and compares the returned count with the pids the table saw
 * killed. Notices are launched apart from the pass, so the launcher's requests are read only after
 * WaitForNotices. Killed pids and requests add up over a test's passes, so later expectations
 * include earlier results. One test runs the enforcer's own thread through Start and Stop instead.
 */
#include "guard/process_enforcer.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/fake/fake_hosts_file.h"
#include "platform/fake/fake_process_table.h"
#include "platform/fake/fake_user_session.h"
#include "tests/guard/gated_launcher.h"
#include "tests/platform/guard_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace tavix::guard {
namespace {

using namespace std::chrono_literals;
using platform::ProcessEntry;
namespace fs = std::filesystem;

constexpr uid_t kUser = 1500;
constexpr uid_t kOther = 1600;

// The start time follows from the pid (pid 30 gets 1030), so two calls with one pid describe the
// same process; a test that wants a recycled pid has to change startTime itself. With the default
// parent 1 the process does not count as started from the desktop shell.
ProcessEntry Proc(pid_t pid, const char* identity, uid_t uid = kUser, pid_t ppid = 1) {
    ProcessEntry e;
    e.pid = pid;
    e.ppid = ppid;
    e.uid = uid;
    e.euid = uid;
    e.account = uid;
    e.startTime = 1000 + static_cast<std::uint64_t>(pid);
    e.identity = identity;
    return e;
}

class EnforcerTest : public ::testing::Test {
  protected:
    // Notices need this file to exist. The enforcer member is built before this body runs, so the
    // file is looked for later than at construction.
    EnforcerTest() { testsupport::WriteFile(desktop, "#!/bin/sh\n", 0755); }

    void Push(const std::string& text, uid_t user = kUser) { store.ApplyText(text, user); }
    // Fits only tests in which kUser alone gets notices, as a request for another user fails the
    // check. The arguments come in launch order, from the start of the test.
    std::vector<std::string> NoticeArgs() {
        EXPECT_TRUE(enforcer.WaitForNotices(10s));
        std::vector<std::string> out;
        for (const auto& r : launcher.Requests()) {
            EXPECT_EQ(r.program, desktop.string());
            EXPECT_EQ(r.user, std::optional<uid_t>(kUser));
            out.push_back(r.args.at(0));
        }
        return out;
    }

    testsupport::LogCapture quiet;
    testsupport::TempDir dir;
    fs::path desktop = dir / "tavix";
    platform::FakeHostsFile hostsFile{"h\n"};
    platform::FakeDnsCache dns;
    HostsSection hosts{hostsFile, dns};
    testsupport::ManualClock clock;
    PolicyStore store{hosts, dir / "state" / "policy.txt", &clock, std::set<std::string>{}};
    platform::FakeProcessTable table;
    platform::FakeUserSessionLauncher launcher;
    // Declared last so that it is destroyed first, while the store, table, launcher and clock it
    // was given still exist; one test ends with its thread running.
    ProcessEnforcer enforcer{store, table, launcher, desktop, &clock};
};

TEST_F(EnforcerTest, EndsOnlyThePolicyUsersBlockedProgramsAndNeverProtectedOnes) {
    // Only pid 10 has a blocked name, the policy's user and no protection: 11 and 17 belong to
    // other uids, 12 is not listed, getpid() is the enforcer's own process, and the rest bear
    // protected names.
    table.SetProcesses({
        Proc(10, "game.exe"),
        Proc(11, "game.exe", kOther),
        Proc(12, "editor.exe"),
        Proc(13, "tavix.exe"),
        Proc(14, "explorer.exe"),
        Proc(15, "xorg.exe"),
        Proc(16, "gnome-shell.exe"),
        Proc(17, "game.exe", 0),
        Proc(::getpid(), "game.exe"),
        Proc(18, "sshd.exe"),
    });
    // A push naming a protected program is refused whole; one that reached the guard otherwise (an
    // old policy file) still ends none of them.
    std::string reason;
    EXPECT_FALSE(store.ApplyText("enabled=1\nblocked=game.exe|xorg.exe\n", kUser, &reason));
    EXPECT_EQ(reason, "xorg.exe is never blocked");
    store.SetBlocked(
        true, {"game.exe", "tavix.exe", "explorer.exe", "xorg.exe", "gnome-shell.exe", "sshd.exe"}, kUser);
    EXPECT_EQ(enforcer.EnforcePass(), 1);
    EXPECT_EQ(table.Killed(), (std::vector<pid_t>{10}));
    EXPECT_EQ(NoticeArgs(), (std::vector<std::string>{"--blocked=\"game.exe\""}));
}

TEST_F(EnforcerTest, EachAccountsProgramsFollowItsOwnPolicyAndItsNoticeGoesToItsSession) {
    // The lists are crossed: game.exe is blocked for kUser alone and chat.exe for kOther alone, so
    // 11 and 12 must survive although the other account's policy names them.
    table.SetProcesses({
        Proc(10, "game.exe", kUser), Proc(11, "game.exe", kOther), Proc(12, "chat.exe", kUser),
        Proc(13, "chat.exe", kOther), Proc(14, "chat.exe", 1700),  // an account with no policy
    });
    Push("enabled=1\nblocked=game.exe\n", kUser);
    Push("enabled=1\nblocked=chat.exe\n", kOther);
    EXPECT_EQ(enforcer.EnforcePass(), 2);
    EXPECT_EQ(table.Killed(), (std::vector<pid_t>{10, 13}));
    ASSERT_TRUE(enforcer.WaitForNotices(10s));
    // Each account's notices have a worker of their own: they come in either order.
    std::map<uid_t, std::vector<std::string>> noticed;
    // A request without a user would land under uid 0 and fail the comparison.
    for (const auto& r : launcher.Requests()) noticed[r.user.value_or(0)].push_back(r.args.at(0));
    EXPECT_EQ(noticed, (std::map<uid_t, std::vector<std::string>>{{kUser, {"--blocked=\"game.exe\""}},
                                                                  {kOther, {"--blocked=\"chat.exe\""}}}));
}

TEST_F(EnforcerTest, APolicyFromASystemAccountEndsNothing) {
    table.SetProcesses({Proc(10, "game.exe", 0), Proc(11, "game.exe", kUser)});
    Push("enabled=1\nblocked=game.exe\n", 0);
    EXPECT_EQ(enforcer.EnforcePass(), 0);
    // With no policy that could end anything, the pass does not even read the table.
    EXPECT_EQ(table.SnapshotCount(), 0);
    EXPECT_TRUE(enforcer.WaitForNotices(10s));
    EXPECT_TRUE(launcher.Requests().empty());
}

TEST_F(EnforcerTest, AllowOnlyRulesReachOnlyProgramsStartedFromTheDesktopShell) {
    // The shell (20) started 21 and 23; code.exe (23) started 22 and 24. The allow-only rule ends
    // 21 but not 22, whose parent is not the shell. 24 falls to the second rule, which blocks by
    // name whatever the parent. 22 stands before its parent in the list, so finding a parent must
    // not depend on order.
    table.SetProcesses({
        Proc(20, "gnome-shell.exe"),
        Proc(21, "notes.exe", kUser, 20),
        Proc(22, "helper.exe", kUser, 23),
        Proc(23, "code.exe", kUser, 20),
        Proc(24, "game.exe", kUser, 23),
    });
    Push(
        "rule=days:;start:0;end:0;allowOnly:1;apps:code.exe\nrule=days:;start:0;end:0;allowOnly:0;apps:game."
        "exe\n");
    EXPECT_EQ(enforcer.EnforcePass(), 2);
    EXPECT_EQ(table.Killed(), (std::vector<pid_t>{21, 24}));
}

TEST_F(EnforcerTest, ARecycledPidIsJudgedByItsNewParent) {
    Push("rule=days:;start:0;end:0;allowOnly:1;apps:code.exe\n");
    // Parent 23 is not in the table, so notes.exe does not count as started from the shell and is
    // spared.
    table.SetProcesses({Proc(20, "gnome-shell.exe"), Proc(30, "notes.exe", kUser, 23)});
    EXPECT_EQ(enforcer.EnforcePass(), 0);
    // Meets the same pid and start time again, so a verdict remembered from the first pass would
    // be in use here.
    EXPECT_EQ(enforcer.EnforcePass(), 0);
    // The same pid, now a new process started from the shell.
    ProcessEntry reborn = Proc(30, "notes.exe", kUser, 20);
    // 1030 becomes 1530; the start time is what tells the new process from the old one with this
    // pid.
    reborn.startTime += 500;
    table.SetProcesses({Proc(20, "gnome-shell.exe"), reborn});
    EXPECT_EQ(enforcer.EnforcePass(), 1);
    EXPECT_EQ(table.Killed(), (std::vector<pid_t>{30}));
}

TEST_F(EnforcerTest, TheNoticeComesAtMostOncePerTenSecondsPerName) {
    Push("enabled=1\nblocked=game.exe|chat.exe\n");
    table.SetProcesses({Proc(30, "game.exe")});
    EXPECT_EQ(enforcer.EnforcePass(), 1);
    // Ten seconds pass on the test's clock alone: the notice asked for is started meanwhile (one
    // that still waited would take the next one of the same name with it).
    ASSERT_TRUE(enforcer.WaitForNotices(10s));
    // At 9999 ms game.exe is still within its interval, so 31 is ended without a notice, while
    // chat.exe has an interval of its own and gets one. One more millisecond makes it 10000, and
    // 33 brings a notice again.
    clock.advanceMillis(9999);
    table.SetProcesses({Proc(31, "game.exe"), Proc(32, "chat.exe")});
    EXPECT_EQ(enforcer.EnforcePass(), 2);
    ASSERT_TRUE(enforcer.WaitForNotices(10s));
    clock.advanceMillis(1);
    table.SetProcesses({Proc(33, "game.exe")});
    EXPECT_EQ(enforcer.EnforcePass(), 1);
    EXPECT_EQ(NoticeArgs(), (std::vector<std::string>{"--blocked=\"game.exe\"", "--blocked=\"chat.exe\"",
                                                      "--blocked=\"game.exe\""}));

    // A failed launch is not retried within the interval either.
    launcher.SetResult(false);
    // Pid 34 asks for the fourth notice, which fails; 35 comes at the same clock time and adds
    // none, so the total stays 4.
    clock.advanceMillis(10000);
    table.SetProcesses({Proc(34, "game.exe")});
    enforcer.EnforcePass();
    table.SetProcesses({Proc(35, "game.exe")});
    enforcer.EnforcePass();
    EXPECT_TRUE(enforcer.WaitForNotices(10s));
    EXPECT_EQ(launcher.Requests().size(), 4u);
}

// A session that never answers its notice holds back no end: neither the next of its own account's
// programs nor another account's, whose notice still comes.
TEST_F(EnforcerTest, ANoticeThatNeverReturnsHoldsBackNoEnd) {
    testing_util::GatedLauncher gated;
    gated.Hold(kUser);
    ProcessEnforcer held{store, table, gated, desktop, &clock};
    std::future<int> first, second;
    // Declared after the futures so that it goes first: a future from std::async waits in its
    // destructor, and an early return would hang if the pass were still stuck behind the held
    // launcher.
    testing_util::ReleaseAtEnd release{gated};
    // A thread of its own turns a pass that blocks into a timeout. Without launch::async the call
    // might be deferred, and wait_for would never report ready.
    auto pass = [&] { return std::async(std::launch::async, [&] { return held.EnforcePass(); }); };
    Push("enabled=1\nblocked=game.exe\n", kUser);
    Push("enabled=1\nblocked=chat.exe\n", kOther);

    table.SetProcesses({Proc(10, "game.exe", kUser)});
    first = pass();
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready) << "the pass waited for the notice";
    EXPECT_EQ(first.get(), 1);
    // Makes sure kUser's launch is really stuck before the second pass begins.
    ASSERT_TRUE(gated.WaitBegun(kUser, 1, 10s));

    table.SetProcesses({Proc(11, "game.exe", kUser), Proc(12, "chat.exe", kOther)});
    second = pass();
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready) << "the pass waited for the notice";
    EXPECT_EQ(second.get(), 2);
    EXPECT_EQ(table.Killed(), (std::vector<pid_t>{10, 11, 12}));
    EXPECT_TRUE(gated.WaitBegun(kOther, 1, 10s)) << "the other account's notice waited for the first's";
}

TEST_F(EnforcerTest, WithoutTheDesktopProgramBesideTheGuardKillsGoOnWithoutNotices) {
    fs::remove(desktop);
    Push("enabled=1\nblocked=game.exe\n");
    table.SetProcesses({Proc(40, "game.exe")});
    EXPECT_EQ(enforcer.EnforcePass(), 1);
    EXPECT_TRUE(enforcer.WaitForNotices(10s));
    EXPECT_TRUE(launcher.Requests().empty());
}

TEST_F(EnforcerTest, AProcessThatCouldNotBeEndedCountsForNothing) {
    Push("enabled=1\nblocked=game.exe\n");
    table.SetProcesses({Proc(50, "game.exe")});
    // The same pid is tried under both outcomes; neither may add to the count or ask for a notice,
    // which the empty request list at the end checks for all three passes.
    table.SetKillOutcome(platform::KillOutcome::Changed);
    EXPECT_EQ(enforcer.EnforcePass(), 0);
    table.SetKillOutcome(platform::KillOutcome::Failed);
    EXPECT_EQ(enforcer.EnforcePass(), 0);
    table.SetSnapshotFails(true);
    EXPECT_EQ(enforcer.EnforcePass(), 0);
    EXPECT_TRUE(enforcer.WaitForNotices(10s));
    EXPECT_TRUE(launcher.Requests().empty());
}

TEST_F(EnforcerTest, TheThreadTakesSnapshotsOnlyWhileThePolicyIsActive) {
    table.SetProcesses({Proc(60, "game.exe")});
    Push("enabled=0\nblocked=game.exe\n");
    enforcer.Start();
    // Passes are counted also while the policy is off, which shows that the thread was going round
    // without taking a snapshot.
    ASSERT_TRUE(testing_util::WaitUntil([&] { return enforcer.PassCount() >= 2; }, 10s));
    EXPECT_EQ(table.SnapshotCount(), 0);
    Push("enabled=1\nblocked=game.exe\n");
    EXPECT_TRUE(testing_util::WaitUntil([&] { return !table.Killed().empty(); }, 10s));
    enforcer.Stop();
    enforcer.Stop();  // a second stop is harmless
    // Read after Stop, so a pass still under way when Stop returned would show as a higher count.
    const auto passes = enforcer.PassCount();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(enforcer.PassCount(), passes);
    enforcer.Start();  // a start after a stop runs a new thread
    EXPECT_TRUE(testing_util::WaitUntil([&] { return enforcer.PassCount() > passes; }, 10s));
}

TEST_F(EnforcerTest, CountsProcessesOfOneNameAndUser) {
    table.SetProcesses({Proc(70, "notepad.exe"), Proc(71, "notepad.exe", kOther), Proc(72, "other.exe")});
    EXPECT_EQ(CountProcessesNamed(table, "notepad.exe", kUser), 1);
    table.SetSnapshotFails(true);
    // A failed snapshot gives 0, which a caller cannot tell from no such process.
    EXPECT_EQ(CountProcessesNamed(table, "notepad.exe", kUser), 0);
}

}  // namespace
}  // namespace tavix::guard
