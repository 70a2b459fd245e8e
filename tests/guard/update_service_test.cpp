// The updater in the guard's process: commands, the confirmation window, the journal's failures and
// the desktop program around an install.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>
#include <iostream>

#include "guard/updater/update_crypto.h"
#include "platform/user_accounts.h"

#include "guard/guard_warning.h"
#include "guard/updater/update_service.h"
#include "tests/guard/update_release.h"
#include "tests/guard/update_test_server.h"
#include "tests/platform/guard_test_util.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace tavix::guard::update {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::Snapshot;
using testsupport::TempDir;
using testsupport::Tree;
namespace fs = std::filesystem;

// The desktop program: started in the active session (account 1000) unless asked for an account.
class FakeDesktop final : public DesktopProgram {
  public:
    // The answer is a plain public flag, so a test decides what the updater finds by setting
    // running itself, and Start and Stop below change the same flag.
    bool IsRunning() override { return running; }
    void Stop() override {
        // A stop counts only when the program was running, so stops is the number of times a
        // running program was really closed, not the number of calls.
        if (running) ++stops;
        running = false;
    }
    std::optional<uid_t> Start(std::optional<uid_t> user) override {
        ++starts;
        running = true;
        // Without a requested account the fake picks 1000, standing for the active session. The
        // value returned is the account the updater later accepts a confirmation from, which is
        // why the tests confirm as Peer(1000) after a direct install and as Peer(1500) after that
        // account's command.
        startedFor = user.value_or(1000);
        return startedFor;
    }
    bool running = false;
    int starts = 0, stops = 0;
    uid_t startedFor = 0;
};

// A sender with uid 0, for commands that should not be refused because of who sends them.
const platform::PeerCredentials kRoot{1, 0, 0};
platform::PeerCredentials Peer(uid_t uid) {
    return platform::PeerCredentials{1, uid, uid};
}

// The build every test starts from. The guard's program has the same bytes in all three trees, so
// installing kV2 or kV3 does not replace the service's own program and does not end the process. A
// test that wants that case makes its own tree.
const Tree kV1 = {
    {"tavix", {testsupport::MakeProgram("1.0.5+54", "desktop 54"), 0755}},
    {"tavix_guard", {testsupport::MakeProgram("1.0.5+54", "guard 54"), 0755}},
    {"data/libapp.so", {"app 54", 0644}},
};
// Against kV1 this changes the desktop program and data/libapp.so and adds data/extra.txt, so one
// install covers a replaced, an added and an untouched file.
const Tree kV2 = {
    {"tavix", {testsupport::MakeProgram("1.0.6+60", "desktop 60"), 0755}},
    {"tavix_guard", {testsupport::MakeProgram("1.0.5+54", "guard 54"), 0755}},
    {"data/libapp.so", {"app 60", 0644}},
    {"data/extra.txt", {"extra", 0644}},
};
// Against kV2 this changes the desktop program and leaves out data/extra.txt, which makes the
// install from kV2 the case of a dropped file. data/libapp.so keeps kV2's content.
const Tree kV3 = {
    {"tavix", {testsupport::MakeProgram("1.0.7+70", "desktop 70"), 0755}},
    {"tavix_guard", {testsupport::MakeProgram("1.0.5+54", "guard 54"), 0755}},
    {"data/libapp.so", {"app 60", 0644}},
};

// Until an install is confirmed or rolled back, the files it replaced stay beside the new ones
// with the ending .tavix-old. This takes them out of a snapshot so it can be compared with a
// release tree. Where a test compares Snapshot directly, it also proves that no backup is left.
Tree WithoutBackups(Tree t) {
    std::erase_if(t, [](const auto& e) { return e.first.ends_with(".tavix-old"); });
    return t;
}

// Each test gets a local HTTPS server, an install folder holding kV1 and an empty state folder.
// Every service from Make works on the same folders, clock and desktop program, so a second Make
// stands for a restart of the guard: what it knows of earlier work has to come from disk.
class UpdaterInProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.Running());
        testsupport::WriteTree(install, kV1);
        fs::create_directories(state);
        Publish(kV2, "1.0.6+60");
        // The server is given the folder once. Later calls of the fixture's Publish swap the
        // contents under the same path, so a new release needs no further call to the server.
        server.Publish(publish);
    }
    void Publish(const Tree& tree, const std::string& version) {
        // The old release goes first. Contents are stored under their hash, so files of an earlier
        // tree would otherwise stay available next to the new list.
        fs::remove_all(publish);
        testsupport::PublishManifest(publish, tree, testsupport::ManifestFor(tree, version, "Notes"));
    }
    // An empty base means the test server. serviceMode false gives the updater as used from a
    // console, which does not end the process after replacing the guard's own program.
    std::unique_ptr<UpdateService> Make(bool serviceMode = true, std::string base = {},
                                        std::function<void(UpdaterHooks&)> adjust = {}) {
        UpdaterHooks hooks;
        hooks.desktop = &desktop;
        hooks.clock = &clock;
        hooks.caFile = server.CaFile().string();
        // onStep is looked up when a step happens, not when the service is made, so a test can set
        // it after Make, between the check and the install.
        hooks.afterSwapStep = [this](const std::string& step) {
            if (onStep) onStep(step);
        };
        // The exit is only recorded and the call returns, so the test goes on running after the
        // point where the real process would end.
        hooks.exitProcess = [this](int code) { exits.push_back(code); };
        // The adjustment runs last, so it can override any hook set above, such as the transfer
        // limit or whether updates are configured.
        if (adjust) adjust(hooks);
        return std::make_unique<UpdateService>(
            UpdateConfig{base.empty() ? server.BaseUrl() : base, install, state, serviceMode}, hooks);
    }
    // Port 1 on the loopback address, where no server is expected to listen, so the connection
    // fails at once and without leaving the machine.
    std::string Offline() { return "https://127.0.0.1:1/downloads/windows/"; }

    // This has to stay the first member: install, state, publish and the server's folder are all
    // initialised from it, and members are initialised in the order of their declaration.
    TempDir root{"tavix-updater"};
    fs::path install = root / "install";
    fs::path state = root / "state";
    fs::path publish = root / "publish";
    testsupport::TestHttpsServer server{root / "tls"};
    testsupport::ManualClock clock;
    FakeDesktop desktop;
    std::function<void(const std::string&)> onStep;
    std::vector<int> exits;
};

TEST_F(UpdaterInProcess, AnInstallCommandWhoseCheckFailsStillInstallsTheVerifiedStagedUpdate) {
    // This service only stages kV2. The one made below has an unreachable server and must find the
    // staged files through the state folder.
    auto staging = Make();
    std::string error;
    ASSERT_TRUE(staging->Check(error)) << error;
    ASSERT_EQ(staging->Status().state, "ready");
    // The desktop program closed itself for the install; then the network went away.
    auto u = Make(true, Offline());
    // The arguments are check, install and confirm, in the order of the fields that TakeRequests
    // returns. Three times false is an ordinary pass with no command waiting.
    u->RunPass(false, true, false);
    EXPECT_EQ(u->Status().state, "installed");
    EXPECT_EQ(WithoutBackups(Snapshot(install)), kV2);
    // The program was not running, yet an install command starts it afterwards, because it may
    // have closed itself for the install. Having started it, the updater waits for its
    // confirmation, so the deadline is not 0.
    EXPECT_EQ(desktop.starts, 1);
    EXPECT_NE(u->ConfirmDeadline(), 0u);
}

// The desktop program closes itself only once the install begins ("installing"): an install
// command that installs nothing (no server, nothing newer) starts nothing, whether the program runs
// or not.
TEST_F(UpdaterInProcess, AnInstallCommandThatInstallsNothingStartsNothing) {
    // Nothing has been staged here, so the failed check leaves nothing to fall back on and the
    // pass ends as failed.
    auto offline = Make(true, Offline());
    offline->RunPass(false, true, false);
    EXPECT_EQ(offline->Status().state, "failed");
    EXPECT_EQ(offline->Status().error, "Could not reach the update server.");
    EXPECT_EQ(desktop.starts, 0);

    // The published version now equals the installed one. The check itself succeeds, and the state
    // becomes current instead of failed.
    Publish(kV1, "1.0.5+54");
    auto u = Make();
    for (bool running : {false, true}) {
        desktop.running = running;
        u->RunPass(false, true, false);
        EXPECT_EQ(u->Status().state, "current");
    }
    EXPECT_EQ(desktop.starts, 0);
    // The second round of the loop had the program running, so this shows that a command with
    // nothing to install does not close it either.
    EXPECT_EQ(desktop.stops, 0);
    EXPECT_EQ(Snapshot(install), kV1);
}

TEST_F(UpdaterInProcess, AFailedInstallCommandStartsTheDesktopProgramThatClosedItselfForIt) {
    // The desktop program sends "install" and closes itself once the status reads "installing".
    class ClosesWhenInstalling final : public DesktopProgram {
      public:
        explicit ClosesWhenInstalling(fs::path status) : status_(std::move(status)) {}
        bool IsRunning() override {
            // The question itself changes the state: the program counts as closed from the first
            // time it is asked about after the status file begins with state=installing. rfind
            // with position 0 compares only the start of the text. The updater therefore has to
            // write that status before it asks.
            if (ReadFile(status_).rfind("state=installing\n", 0) == 0) running = false;
            return running;
        }
        void Stop() override { running = false; }
        std::optional<uid_t> Start(std::optional<uid_t>) override {
            ++starts;
            running = true;
            return 1000;
        }
        bool running = true;
        int starts = 0;

      private:
        fs::path status_;
    } app(state / "status.txt");
    UpdaterHooks hooks;
    hooks.desktop = &app;
    hooks.clock = &clock;
    hooks.caFile = server.CaFile().string();
    UpdateService u(UpdateConfig{server.BaseUrl(), install, state, true}, hooks);
    // A folder under the journal's temporary name cannot be opened as a file for writing, not even
    // by root, whom file permissions would not stop. The check still works, so the failure comes
    // only once the install has begun.
    fs::create_directory(state / "pending.txt.tmp");  // the install will fail
    u.RunPass(false, true, false);
    EXPECT_EQ(u.Status().error, "The update files could not be prepared. Nothing was changed.");
    EXPECT_EQ(Snapshot(install), kV1);
    // The updater did not close the program, the program did so itself on seeing the status. It
    // must still be started again, or a failed install would leave the user without it.
    EXPECT_EQ(app.starts, 1);
    EXPECT_TRUE(app.running);
}

TEST_F(UpdaterInProcess, AFailedSwappingJournalWriteMovesNoFile) {
    auto u = Make(false);
    std::string error;
    ASSERT_TRUE(u->Check(error)) << error;
    fs::create_directory(state / "pending.txt.tmp");  // the journal cannot be written
    // The first argument asks for the desktop program to be started after the install even if it
    // was closed before. With false it is started again only if it was running.
    EXPECT_FALSE(u->Install(false, error));
    EXPECT_EQ(error, "The update files could not be prepared. Nothing was changed.");
    EXPECT_EQ(Snapshot(install), kV1);
    // No half-made journal may remain, since the next start would take it for an install to be
    // recovered.
    EXPECT_FALSE(fs::exists(state / "pending.txt"));
    EXPECT_TRUE(fs::exists(state / "staged.txt"));  // kept for the next try
    // With the obstacle gone the same service installs from the staged files, without a second
    // check.
    fs::remove(state / "pending.txt.tmp");
    error.clear();
    EXPECT_TRUE(u->Install(false, error)) << error;
    EXPECT_EQ(WithoutBackups(Snapshot(install)), kV2);
}

TEST_F(UpdaterInProcess, AFailedAwaitingJournalWriteDoesNotUndoTheGoodInstall) {
    auto u = Make(false);
    std::string error;
    ASSERT_TRUE(u->Check(error)) << error;
    onStep = [&](const std::string& step) {
        // At this step the first journal, with phase swapping, has already been written. The
        // folder therefore blocks only the next write, the one that moves the journal on to phase
        // awaiting.
        if (step == "recorded") fs::create_directory(state / "pending.txt.tmp");
    };
    ASSERT_TRUE(u->Install(false, error)) << error;
    EXPECT_EQ(WithoutBackups(Snapshot(install)), kV2);
    // Start-up recovery undoes an install whose journal still says swapping. With all files
    // already in place, the updater must remove that journal if it cannot move it on, or the next
    // start would undo a good install.
    EXPECT_FALSE(fs::exists(state / "pending.txt"));  // never left "swapping"

    // A restart finds no journal to roll back.
    auto restarted = Make(false);
    restarted->RecoverAtStartup();
    EXPECT_EQ(WithoutBackups(Snapshot(install)), kV2);

    // This run can still roll it back.
    EXPECT_TRUE(u->Rollback(error));
    // The comparison is made without removing backups: the old files have been moved back to their
    // names, and data/extra.txt, which kV1 lacks, is gone.
    EXPECT_EQ(Snapshot(install), kV1);
}

TEST_F(UpdaterInProcess, WithoutAConfirmationTheOldBuildComesBack) {
    desktop.running = true;
    auto u = Make();
    std::string error;
    ASSERT_TRUE(u->Check(error)) << error;
    ASSERT_TRUE(u->Install(false, error)) << error;  // the program was running: the window is armed
    // The running program is closed once for the swap and started once after it, and that start
    // arms the confirmation window.
    EXPECT_EQ(desktop.stops, 1);
    EXPECT_EQ(desktop.starts, 1);
    EXPECT_TRUE(exits.empty());  // the guard's own program did not change
    // The journal holds the deadline as a point on the clock, not as a length of time. The manual
    // clock has not moved since the install, so the expected value is now plus 120000 ms.
    EXPECT_NE(
        ReadFile(state / "pending.txt").find("deadline " + std::to_string(clock.nowMillis() + 120000) + "\n"),
        std::string::npos);

    // 119000 ms is still inside the 120000 ms window, so the pass leaves the install alone. The
    // 2000 ms added below make 121000, and the next pass rolls back.
    clock.advanceMillis(119000);
    u->RunPass(false, false, false);
    EXPECT_EQ(u->Status().state, "installed");
    clock.advanceMillis(2000);
    u->RunPass(false, false, false);
    const UpdateStatus s = u->Status();
    EXPECT_EQ(s.state, "failed");
    EXPECT_EQ(s.current, "1.0.5+54");
    EXPECT_EQ(s.error, "TAVIX 1.0.6+60 did not start correctly, so TAVIX went back to 1.0.5+54.");
    EXPECT_EQ(Snapshot(install), kV1);
    // One start followed the install and one followed the rollback, so the user ends up with the
    // old build running.
    EXPECT_EQ(desktop.starts, 2);
    EXPECT_EQ(u->ConfirmDeadline(), 0u);
}

TEST_F(UpdaterInProcess, AConfirmationWithinTheWindowMakesTheInstallFinal) {
    auto u = Make();
    std::string error;
    ASSERT_TRUE(u->Check(error)) << error;
    // The program is closed here, so true is needed to have it started and the confirmation window
    // opened.
    ASSERT_TRUE(u->Install(true, error)) << error;
    clock.advanceMillis(60000);
    // The blanks and the line end around the word are ignored. Account 1000 may confirm because
    // the fake returned it when the install started the program without naming an account.
    EXPECT_EQ(u->HandleCommand(" confirm\r\n", Peer(1000)), "ok");  // the active session's account
    // HandleCommand only notes a request. TakeRequests hands over what was noted, and RunPass does
    // the work.
    const auto taken = u->TakeRequests();
    EXPECT_TRUE(taken.confirm);
    u->RunPass(taken.check, taken.install, taken.confirm);
    EXPECT_EQ(u->Status().state, "current");
    // Compared with the backups included: a confirmation deletes the .tavix-old files, after which
    // this install can no longer be rolled back from them.
    EXPECT_EQ(Snapshot(install), kV2);
    EXPECT_EQ(u->ConfirmDeadline(), 0u);
    // Ten minutes is far beyond the two-minute window, so a deadline still armed would show here
    // as a rollback.
    clock.advanceMillis(600000);
    u->RunPass(false, false, false);
    EXPECT_EQ(Snapshot(install), kV2);
}

TEST_F(UpdaterInProcess, NothingIsFetchedWhileAConfirmationIsPending) {
    auto u = Make();
    std::string error;
    ASSERT_TRUE(u->Check(error)) << error;
    ASSERT_TRUE(u->Install(true, error)) << error;
    Publish(kV3, "1.0.7+70");
    // The status text and the number of requests are kept from before the passes. Comparing both
    // afterwards shows that neither command reached the server or altered what the user is shown.
    const std::string status = ReadFile(state / "status.txt");
    const auto requests = server.Requests().size();
    u->RunPass(true, false, false);
    u->RunPass(false, true, false);
    // One minute of the two has passed, so this plain pass must neither roll back nor fetch.
    clock.advanceMillis(60000);
    u->RunPass(false, false, false);
    EXPECT_EQ(server.Requests().size(), requests);
    EXPECT_EQ(ReadFile(state / "status.txt"), status);
    EXPECT_EQ(WithoutBackups(Snapshot(install)), kV2);
    EXPECT_EQ(desktop.starts, 1);
    // The confirmation ends the wait; the next check finds the newer build.
    u->RunPass(true, false, true);
    EXPECT_EQ(u->Status().state, "ready");
    EXPECT_EQ(u->Status().available, "1.0.7+70");
}

TEST_F(UpdaterInProcess, AFileTheNewListDropsIsMovedAsideAndComesBackOnRollback) {
    auto u = Make(false);
    std::string error;
    ASSERT_TRUE(u->Check(error)) << error;
    ASSERT_TRUE(u->Install(false, error)) << error;
    // This makes kV2 final, so the rollback further down returns to kV2 and not to kV1.
    u->Confirm();
    Publish(kV3, "1.0.7+70");
    ASSERT_TRUE(u->Check(error)) << error;
    ASSERT_TRUE(u->Install(false, error)) << error;
    // The journal names the dropped file separately, so that a rollback knows to bring it back
    // although the new list does not mention it.
    EXPECT_NE(ReadFile(state / "pending.txt").find("removed data/extra.txt\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(install / "data/extra.txt"));
    EXPECT_TRUE(fs::exists(install / "data/extra.txt.tavix-old"));
    EXPECT_TRUE(u->Rollback(error));
    EXPECT_EQ(Snapshot(install), kV2);
    // The saved list of the installed release goes back together with the files. If it stayed at
    // kV3's, it would no longer describe what is in the folder.
    EXPECT_EQ(ReadFile(state / "installed.txt"), testsupport::ManifestFor(kV2, "1.0.6+60", "Notes"));
}

TEST_F(UpdaterInProcess, ReplacingItsOwnProgramEndsTheServiceForARestart) {
    Tree v2 = kV2;
    // Only here does the guard's own program differ from the installed one, which is what makes
    // the service end.
    v2["tavix_guard"] = {testsupport::MakeProgram("1.0.6+60", "guard 60"), 0755};
    Publish(v2, "1.0.6+60");
    auto console = Make(false);
    std::string error;
    ASSERT_TRUE(console->Check(error)) << error;
    ASSERT_TRUE(console->Install(false, error)) << error;
    EXPECT_TRUE(exits.empty());  // only the service ends itself
    // Back to kV1, so the service below performs the same replacement from the same start.
    ASSERT_TRUE(console->Rollback(error));

    auto service = Make(true);
    ASSERT_TRUE(service->Check(error)) << error;
    ASSERT_TRUE(service->Install(false, error)) << error;
    EXPECT_EQ(exits, std::vector<int>{3});
    EXPECT_EQ(ReadFile(state / "status.txt").rfind("state=installed\n", 0), 0u);
}

TEST_F(UpdaterInProcess, StartUpRecoveryReArmsAPassedDeadlineAndClearsParkedFiles) {
    auto u = Make();
    std::string error;
    ASSERT_TRUE(u->Check(error)) << error;
    ASSERT_TRUE(u->Install(true, error)) << error;
    // A parked file under the ending .tavix-bad, which the recovery at start-up has to delete.
    testsupport::WriteFile(install / "data/stuck.so.tavix-bad", "x");
    clock.advanceMillis(3600000);  // the guard was stopped for an hour

    auto restarted = Make();
    restarted->RecoverAtStartup();
    EXPECT_FALSE(fs::exists(install / "data/stuck.so.tavix-bad"));
    // The deadline passed long ago, at 120000 of the 3600000 ms. Recovery does not roll back on
    // the spot but sets a new deadline, which gives a program that is just starting a last chance
    // to confirm.
    EXPECT_NE(restarted->ConfirmDeadline(), 0u);
    std::string ignored;
    EXPECT_FALSE(restarted->Check(ignored));  // nothing runs while a confirmation is pending
    // One second is enough for the next pass to roll back, so the new deadline lies no more than
    // 1000 ms ahead and is not another full window.
    clock.advanceMillis(1000);
    restarted->RunPass(false, false, false);
    EXPECT_EQ(Snapshot(install), kV1);
    EXPECT_EQ(restarted->ConfirmDeadline(), 0u);
    EXPECT_EQ(desktop.starts, 2);  // started after the install, and again after the rollback
}

TEST_F(UpdaterInProcess, TheServiceKeepsTheInstallInfoVersionInStep) {
    if (::geteuid() != 0) GTEST_SKIP() << "the install-info file is root's";
    // This file is in no release tree, so the installs do not replace it as a whole. Only the two
    // lines with the version are rewritten, with 1.0.6 for 1.0.6+60, and the other lines must stay
    // as they are.
    testsupport::WriteFile(
        install / "install-info",
        "DisplayName=Tavix 1.0.5\nDisplayVersion=1.0.5\nPublisher=Tavix\nInstallLocation=/opt/tavix/bin\n");
    auto u = Make();
    std::string error;
    ASSERT_TRUE(u->Check(error)) << error;
    ASSERT_TRUE(u->Install(false, error)) << error;
    EXPECT_EQ(
        ReadFile(install / "install-info"),
        "DisplayName=Tavix 1.0.6\nDisplayVersion=1.0.6\nPublisher=Tavix\nInstallLocation=/opt/tavix/bin\n");
    ASSERT_TRUE(u->Rollback(error));
    EXPECT_EQ(
        ReadFile(install / "install-info"),
        "DisplayName=Tavix 1.0.5\nDisplayVersion=1.0.5\nPublisher=Tavix\nInstallLocation=/opt/tavix/bin\n");
    // Without the file nothing is created.
    fs::remove(install / "install-info");
    // The rollback is followed by a new check, which stages the same build again for an install
    // without the file.
    ASSERT_TRUE(u->Check(error)) << error;
    ASSERT_TRUE(u->Install(false, error)) << error;
    EXPECT_FALSE(fs::exists(install / "install-info"));
}

TEST_F(UpdaterInProcess, AJournalThatPointsOutsideTheInstallIsNotFollowed) {
    testsupport::WriteFile(root / "outside.tavix-old", "old outside");
    testsupport::WriteFile(root / "outside", "outside");
    // Seen from the install folder, ../outside is the file made above. Undoing the swapped line
    // would put the .tavix-old file in its place, and undoing the added line would delete it.
    // Either would show in the contents checked below.
    testsupport::WriteFile(state / "pending.txt",
                           "phase swapping\nbefore 1\nafter 2\nswapped ../outside\nadded ../outside\n");
    auto u = Make(false);
    u->RecoverAtStartup();
    EXPECT_EQ(ReadFile(root / "outside"), "outside");
    EXPECT_EQ(ReadFile(root / "outside.tavix-old"), "old outside");
    // The refused journal is dropped, so it is not read again at the next start.
    EXPECT_FALSE(fs::exists(state / "pending.txt"));
    EXPECT_EQ(Snapshot(install), kV1);
}

TEST_F(UpdaterInProcess, TheThreadChecksOnCommandAndInstallsWhileTheDesktopProgramIsClosed) {
    auto u = Make(false);
    u->Start();
    // The first status file comes from the updater's thread, so its appearance shows that the
    // thread is running.
    EXPECT_TRUE(testing_util::WaitUntil([&] { return fs::exists(state / "status.txt"); }, 30s));
    EXPECT_EQ(ReadFile(state / "status.txt").rfind("state=idle\ncurrent=1.0.5+54\n", 0), 0u);
    // A command has to match exactly in upper and lower case and as a whole. Only the blanks
    // around it are dropped, as the third command shows.
    EXPECT_EQ(u->HandleCommand("Check", kRoot), "refused: unknown command");
    EXPECT_EQ(u->HandleCommand("check now", kRoot), "refused: unknown command");
    EXPECT_EQ(u->HandleCommand(" check\r\n", kRoot), "ok");
    // Only a check was asked for. As the desktop program is closed, the thread goes on to install
    // what the check staged.
    EXPECT_TRUE(testing_util::WaitUntil([&] { return u->Status().state == "installed"; }, 60s))
        << ReadFile(state / "status.txt");
    // The thread has to end before the fake's counters are read, since they are plain fields
    // without a lock.
    u->Stop();
    // An automatic install with the program closed starts nothing and arms no deadline.
    EXPECT_EQ(desktop.starts, 0);
    EXPECT_EQ(u->ConfirmDeadline(), 0u);
    EXPECT_NE(ReadFile(state / "pending.txt").find("phase awaiting\n"), std::string::npos);
    EXPECT_NE(ReadFile(state / "pending.txt").find("deadline 0\n"), std::string::npos);
    int manifests = 0;
    // Each comparison counts as 0 or 1, so this adds up the requests for the update list.
    for (const auto& q : server.Requests()) manifests += q.find("manifest.txt?t=") != std::string::npos;
    EXPECT_EQ(manifests, 1);
}

// Who may give which command: check and install come from root and people; confirm only from the
// account the install restarted the desktop program for (or root).
TEST_F(UpdaterInProcess, CommandsAreTakenOnlyFromTheAccountsThatMayGiveThem) {
    struct Sender {
        const char* who;
        uid_t uid;
        bool mayCheckAndInstall;
        bool mayConfirm;
    };
    const Sender senders[] = {
        {"nobody", platform::kNobodyUid, false, false},
        {"a system account", 999, false, false},
        {"another person", 1600, true, false},
        {"the install's own account", 1500, true, true},
    };
    for (const Sender& sender : senders) {
        for (const char* command : {"confirm", "check", "install"}) {
            SCOPED_TRACE(std::string(sender.who) + " sends " + command);
            // Every pair of sender and command starts with an empty state folder, so no staged
            // update or pending journal of the previous pair can affect the answer.
            fs::remove_all(state);
            testsupport::WriteTree(install, kV1);
            fs::create_directories(state);
            desktop = FakeDesktop{};
            auto u = Make();
            // Person 1500 asked for the install: the desktop program was started for that account.
            ASSERT_EQ(u->HandleCommand("install", Peer(1500)), "ok");
            auto r = u->TakeRequests();
            u->RunPass(r.check, r.install, r.confirm);
            ASSERT_EQ(u->Status().state, "installed");
            ASSERT_EQ(desktop.startedFor, 1500u);
            ASSERT_EQ(u->ConfirmAccount(), std::optional<uid_t>(1500));

            // Without this step a permitted check would be refused for coming too soon, and the
            // test could not tell that from a refusal of the account. One minute also stays within
            // the two-minute confirmation window.
            clock.advanceMillis(kCheckSpacingMs);  // the install's own check is a minute old
            const bool allowed =
                std::string(command) == "confirm" ? sender.mayConfirm : sender.mayCheckAndInstall;
            const std::string answer = u->HandleCommand(command, Peer(sender.uid));
            EXPECT_EQ(answer == "ok", allowed) << answer;
            r = u->TakeRequests();
            EXPECT_EQ(r.check, allowed && std::string(command) == "check");
            EXPECT_EQ(r.install, allowed && std::string(command) == "install");
            EXPECT_EQ(r.confirm, allowed && std::string(command) == "confirm");
            if (std::string(command) == "confirm") {
                u->RunPass(r.check, r.install, r.confirm);
                // A refused confirmation leaves the install pending with its journal in place, so
                // it can still be rolled back when the window ends.
                EXPECT_EQ(u->Status().state, allowed ? "current" : "installed");
                EXPECT_EQ(fs::exists(state / "pending.txt"), !allowed);
            }
        }
    }
}

TEST_F(UpdaterInProcess, TheInstallingAccountStillConfirmsAfterTheGuardRestarted) {
    auto u = Make();
    ASSERT_EQ(u->HandleCommand("install", Peer(1500)), "ok");
    auto r = u->TakeRequests();
    u->RunPass(r.check, r.install, r.confirm);
    ASSERT_EQ(u->Status().state, "installed");
    // The account is written to the journal because the restarted service has no other way to know
    // whom the program was started for.
    EXPECT_NE(ReadFile(state / "pending.txt").find("account 1500\n"), std::string::npos);
    // The first service is gone before the second one opens the same state folder, as with a real
    // restart.
    u.reset();
    auto restarted = Make();
    restarted->RecoverAtStartup();
    EXPECT_EQ(restarted->HandleCommand("confirm", Peer(1600)),
              "refused: only the account TAVIX was restarted for may confirm the update");
    EXPECT_EQ(restarted->HandleCommand("confirm", Peer(1500)), "ok");
    r = restarted->TakeRequests();
    restarted->RunPass(r.check, r.install, r.confirm);
    EXPECT_EQ(restarted->Status().state, "current");
    EXPECT_EQ(Snapshot(install), kV2);
}

TEST_F(UpdaterInProcess, AtMostOneCheckAMinute) {
    auto u = Make();
    EXPECT_EQ(u->HandleCommand("check", Peer(1500)), "ok");
    // The second request joins the one already waiting: both senders get ok, and the pass below
    // fetches the list once.
    EXPECT_EQ(u->HandleCommand("check", Peer(1600)), "ok");  // one is waiting already
    auto r = u->TakeRequests();
    u->RunPass(r.check, r.install, r.confirm);
    const auto manifests = [&] {
        int n = 0;
        for (const auto& q : server.Requests()) n += q.find("manifest.txt?t=") != std::string::npos;
        return n;
    };
    EXPECT_EQ(manifests(), 1);
    // 59000 ms after the check is still too early. The 1000 ms added below make exactly 60000, and
    // that is already allowed.
    clock.advanceMillis(59000);
    EXPECT_EQ(u->HandleCommand("check", Peer(1500)), "refused: the last check was less than a minute ago");
    // A refused command must leave no request behind for the next pass.
    EXPECT_FALSE(u->TakeRequests().check);
    clock.advanceMillis(1000);
    EXPECT_EQ(u->HandleCommand("check", Peer(1500)), "ok");
    EXPECT_TRUE(u->TakeRequests().check);
}

// After an install command whose fresh check fails, the update staged earlier is installed only
// when the server could not be reached; an answer that no longer offers it drops it.
TEST_F(UpdaterInProcess, AStagedUpdateIsInstalledAfterAFailedCheckOnlyForANetworkFault) {
    struct Case {
        const char* what;
        // Runs after kV2 has been staged, so it spoils only the check that belongs to the install
        // command.
        std::function<void()> breakTheCheck;
        std::string base;
        bool installed;
        // Looked at only where nothing is installed. An answer without a valid signature proves
        // nothing about the staged update, so that stays for later. A missing list, or a signed
        // list naming another build, makes it out of date and removes it.
        bool stillStaged;
    };
    const Case cases[] = {
        {"the server is unreachable", [] {}, "https://127.0.0.1:1/downloads/windows/", true, false},
        {"the server fails for a while", [this] { server.Answer("manifest.txt", 500, "busy"); }, "", true,
         false},
        {"nothing is published any more", [this] { server.Answer("manifest.txt", 404, "gone"); }, "", false,
         false},
        {"the list names another build whose download is damaged",
         [this] {
             // The list and its signature are valid, but the desktop program's content is answered
             // with other bytes, which cannot match the hash in the list. The fault lies in the
             // download, yet the signed list already shows that kV2 is no longer on offer.
             Publish(kV3, "1.0.7+70");
             server.Answer("files/" + Sha256Hex(kV3.at("tavix").content), 200, "broken");
         },
         "", false, false},
        {"the answer is not a list signed by TAVIX", [this] { server.Answer("manifest.sig", 200, "00"); }, "",
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(state);
        fs::remove_all(install);
        fs::create_directories(state);
        testsupport::WriteTree(install, kV1);
        // Answers set by an earlier case would otherwise spoil the staging check of this one.
        server.ClearAnswers();
        Publish(kV2, "1.0.6+60");
        std::string error;
        // The service that stages is a temporary and is destroyed at the end of this statement, so
        // the next one has only the files in the state folder to go by.
        ASSERT_TRUE(Make()->Check(error)) << error;
        c.breakTheCheck();
        auto u = Make(true, c.base);
        u->RunPass(false, true, false);
        EXPECT_EQ(u->Status().state, c.installed ? "installed" : "failed");
        EXPECT_EQ(WithoutBackups(Snapshot(install)), c.installed ? kV2 : kV1);
        if (!c.installed) {
            EXPECT_EQ(fs::exists(state / "staged.txt"), c.stillStaged);
        }
    }
}

TEST_F(UpdaterInProcess, ABuildThatCannotVerifyUpdatesHasNoUpdater) {
    auto u = Make(true, {}, [](UpdaterHooks& h) { h.updatesConfigured = false; });
    // The thread is started all the same, because the status file is what tells the desktop
    // program why there are no updates.
    u->Start();
    ASSERT_TRUE(testing_util::WaitUntil([&] { return fs::exists(state / "status.txt"); }, 30s));
    const std::string status = ReadFile(state / "status.txt");
    EXPECT_EQ(status.rfind("state=unavailable\ncurrent=1.0.5+54\n", 0), 0u) << status;
    EXPECT_NE(status.find("\nerror=Updates are not set up for this build.\n"), std::string::npos) << status;
    EXPECT_EQ(u->HandleCommand("check", kRoot), "refused: updates are not set up for this build");
    EXPECT_EQ(u->HandleCommand("install", Peer(1500)), "refused: updates are not set up for this build");
    std::string error;
    EXPECT_FALSE(u->Check(error));
    EXPECT_EQ(error, "Updates are not set up for this build.");
    u->Stop();
    // The refusal comes before any network access, for the thread as well as for the direct check.
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(Snapshot(install), kV1);
}

// A server that sends a byte every half second: the transfer ends at its limit, and a stop ends a
// transfer at once instead of waiting for it.
TEST_F(UpdaterInProcess, ASlowServerIsCutOffAndAStopDoesNotWaitForATransfer) {
    // The content is the 6 bytes "app 60". At one byte every 500 ms it takes about 3 seconds, well
    // over the limit of 1000 ms set below, although data keeps arriving the whole time.
    server.Trickle("files/" + Sha256Hex(kV2.at("data/libapp.so").content), kV2.at("data/libapp.so").content,
                   500ms);
    auto slow = Make(true, {}, [](UpdaterHooks& h) { h.transferBaseMs = 1000; });
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(slow->Check(error));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(error, "The download was interrupted.");
    EXPECT_EQ(slow->Status().state, "failed");
    std::cout << "[ figures  ] a 6-byte download at 2 bytes/s with a 1 s limit failed after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

    // 200 bytes at 500 ms each would take about 100 seconds. A Stop that waited for the transfer
    // would therefore miss the 30 seconds allowed below.
    server.Trickle("manifest.txt", std::string(200, 'x'), 500ms);
    auto u = Make();
    u->Start();
    ASSERT_EQ(u->HandleCommand("check", kRoot), "ok");
    // Stop is called only after the server has seen the request. Called earlier, it might end the
    // thread before any transfer began and prove nothing.
    ASSERT_TRUE(testing_util::WaitUntil(
        [&] {
            for (const auto& q : server.Requests())
                if (q.find("manifest.txt") != std::string::npos) return true;
            return false;
        },
        30s));
    std::this_thread::sleep_for(300ms);  // well into the transfer
    // Stop runs on a thread of its own, so that this one can put a limit on the wait for it.
    auto stopped = std::async(std::launch::async, [&] {
        const auto at = std::chrono::steady_clock::now();
        u->Stop();
        return std::chrono::steady_clock::now() - at;
    });
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready) << "Stop waited for the transfer";
    std::cout << "[ figures  ] Stop() during a trickling transfer returned after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(stopped.get()).count() << " ms\n";
    // The cut transfer left no failure behind for the next start to show.
    EXPECT_NE(u->Status().state, "failed");
}

TEST_F(UpdaterInProcess, CopiesLeftByAnInstallCutShortBeforeItsJournalGoAtTheNextStart) {
    // There are new copies but no pending.txt, as after an install that ended before its first
    // journal write. The recovery has to find them by their ending, with no journal to name them.
    testsupport::WriteFile(install / "tavix.tavix-new", "half a program");
    testsupport::WriteFile(install / "data/libapp.so.tavix-new", "half a module");
    auto u = Make();
    u->RecoverAtStartup();
    EXPECT_EQ(Snapshot(install), kV1);
}

// A package may have put the staged build, or a newer one, in place since the update was staged:
// whichever way the install comes, only a staged build newer than the installed one is installed.
TEST_F(UpdaterInProcess, OnlyAStagedBuildNewerThanTheInstalledOneIsInstalled) {
    // The same version as kV2 with different bytes. If the staged build were installed over it,
    // the comparison of the trees would show it, which the version alone could not.
    const Tree samePackage = {
        {"tavix", {testsupport::MakeProgram("1.0.6+60", "desktop 60 of the package"), 0755}},
        {"tavix_guard", kV1.at("tavix_guard")},
        {"data/libapp.so", {"app 60 of the package", 0644}},
    };
    struct Build {
        const char* what;
        Tree installed;  // when the install comes
        bool installs;
    };
    const Build builds[] = {
        {"the staged build is older than the installed one", kV3, false},
        {"the staged build is the installed one", samePackage, false},
        {"the staged build is newer", kV1, true},
    };
    struct Way {
        const char* what;
        std::function<std::string(UpdateService& staged)> install;  // the status state after it
    };
    const Way ways[] = {
        {"the install command, its check failing",
         [&](UpdateService&) {
             // A new service with an unreachable server. That is the kind of failure after which a
             // staged update may be installed, so only the comparison of versions can hold it
             // back.
             auto u = Make(true, Offline());
             u->RunPass(false, true, false);
             return u->Status().state;
         }},
        {"by itself, once the desktop program is closed",
         [&](UpdateService& staged) {
             // With the program closed, a plain pass with no command installs what is waiting.
             desktop.running = false;
             staged.RunPass(false, false, false);
             return staged.Status().state;
         }},
        {"asked for directly, as the update-test verb does",
         [&](UpdateService& staged) {
             std::string error;
             // The result and the error are left aside, since the status is what all three ways
             // have in common.
             staged.Install(false, error);
             return staged.Status().state;
         }},
    };
    for (const Way& way : ways) {
        for (const Build& build : builds) {
            SCOPED_TRACE(std::string(way.what) + ", " + build.what);
            fs::remove_all(state);
            fs::remove_all(install);
            fs::create_directories(state);
            // Staging happens over kV1, where kV2 is newer. The build under test is put in place
            // only afterwards.
            testsupport::WriteTree(install, kV1);
            // Staged while the desktop program runs, so it waits.
            desktop.running = true;
            auto staged = Make();
            staged->RunPass(true, false, false);
            ASSERT_EQ(staged->Status().state, "ready");
            // The folder changes while the service that staged the update is still alive, so the
            // updater has to look at the installed version again at install time. One remembered
            // from the check would still be 1.0.5+54.
            fs::remove_all(install);
            testsupport::WriteTree(install, build.installed);
            const std::string after = way.install(*staged);
            EXPECT_EQ(after == "installed", build.installs) << after;
            EXPECT_EQ(WithoutBackups(Snapshot(install)), build.installs ? kV2 : build.installed);
        }
    }
}

// The warning sink below is a lambda without captures, so it reaches the test's list through this
// pointer.
std::vector<std::string>* gWarnings = nullptr;

// The install folder's files are root's, as are the files the service makes: a replaced file keeps
// its owner without chown (which the service may not call). A file of another owner is not
// replaced, nothing changes, and a warning names the file.
TEST_F(UpdaterInProcess, AFileOfAnotherOwnerIsNotReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file another owner";
    std::vector<std::string> warnings;
    gWarnings = &warnings;
    SetWarningSink([](std::string_view text, void*) { gWarnings->emplace_back(text); }, nullptr);
    // Declared after the list of warnings and so destroyed before it: the sink is removed while
    // the list still exists, also when an assertion ends the test early.
    struct Restore {
        ~Restore() { SetWarningSink(nullptr, nullptr); }
    } restore;
    const fs::path libapp = install / "data" / "libapp.so";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        bool installs;
    };
    const Case cases[] = {
        {"every file root's", [] {}, true},
        {"a copy of another owner left beside a file",
         [&] {
             // The leftover has the name the updater uses for its own new copy. Writing into it
             // would keep owner 4242, so it has to be replaced by a new file, which the check for
             // owner 0 below proves.
             testsupport::WriteFile(install / "data" / "libapp.so.tavix-new", "left over");
             ASSERT_EQ(::chown((install / "data" / "libapp.so.tavix-new").c_str(), 4242, 4242), 0);
         },
         true},
        {"a file of another account", [&] { ASSERT_EQ(::chown(libapp.c_str(), 4242, 4242), 0); }, false},
        {"a file of root's in another group", [&] { ASSERT_EQ(::chown(libapp.c_str(), 0, 4242), 0); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(state);
        fs::remove_all(install);
        fs::create_directories(state);
        testsupport::WriteTree(install, kV1);
        warnings.clear();
        c.arrange();
        struct stat before {};
        // Taken after the case has set the owner, so the comparison below shows that the refused
        // install did not change it.
        ASSERT_EQ(::lstat(libapp.c_str(), &before), 0);
        auto u = Make(false);
        std::string error;
        ASSERT_TRUE(u->Check(error)) << error;
        EXPECT_EQ(u->Install(false, error), c.installs) << error;
        if (c.installs) {
            EXPECT_EQ(WithoutBackups(Snapshot(install)), kV2);
            // These are the files kV2 replaces or adds. The guard's program is the same in both
            // builds and is left out.
            for (const char* rel : {"tavix", "data/libapp.so", "data/extra.txt"}) {
                struct stat st {};
                ASSERT_EQ(::lstat((install / rel).c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, 0u) << rel;
                EXPECT_EQ(st.st_gid, 0u) << rel;
            }
            EXPECT_TRUE(warnings.empty());
        } else {
            EXPECT_EQ(error, "The update files could not be prepared. Nothing was changed.");
            Tree left = Snapshot(install);
            EXPECT_EQ(left, kV1);
            struct stat after {};
            ASSERT_EQ(::lstat(libapp.c_str(), &after), 0);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_gid, before.st_gid);
            // Both refused cases have group 4242 and differ in the user: the warning reads
            // 4242:4242 for the first and 0:4242 for the second. The list must hold exactly this
            // one warning.
            EXPECT_EQ(warnings,
                      std::vector<std::string>{"the update was not installed: " + libapp.string() +
                                               " belongs to " + std::to_string(before.st_uid) +
                                               ":4242, and the updater replaces only files of its own "
                                               "account (0:0)"});
            // The contents stay staged for when the owner is put right.
            EXPECT_TRUE(fs::exists(state / "staged.txt"));
            // Once the owner is right again, the same service installs from the staged files
            // without another check.
            ASSERT_EQ(::chown(libapp.c_str(), 0, 0), 0);
            EXPECT_TRUE(u->Install(false, error)) << error;
            EXPECT_EQ(WithoutBackups(Snapshot(install)), kV2);
        }
    }
}

}  // namespace
}  // namespace tavix::guard::update
