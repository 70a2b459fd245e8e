// The updater in the guard's process: commands, the confirmation window, the journal's failures and
// the desktop program around an install.
#include <sys/stat.h>

#include <gtest/gtest.h>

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

class FakeDesktop final : public DesktopProgram {
  public:
    bool IsRunning() override { return running; }
    void Stop() override {
        if (running) ++stops;
        running = false;
    }
    void Start() override {
        ++starts;
        running = true;
    }
    bool running = false;
    int starts = 0, stops = 0;
};

const Tree kV1 = {
    {"tavix", {testsupport::MakeProgram("1.0.5+54", "desktop 54"), 0755}},
    {"tavix_guard", {testsupport::MakeProgram("1.0.5+54", "guard 54"), 0755}},
    {"data/libapp.so", {"app 54", 0644}},
};
const Tree kV2 = {
    {"tavix", {testsupport::MakeProgram("1.0.6+60", "desktop 60"), 0755}},
    {"tavix_guard", {testsupport::MakeProgram("1.0.5+54", "guard 54"), 0755}},
    {"data/libapp.so", {"app 60", 0644}},
    {"data/extra.txt", {"extra", 0644}},
};
const Tree kV3 = {
    {"tavix", {testsupport::MakeProgram("1.0.7+70", "desktop 70"), 0755}},
    {"tavix_guard", {testsupport::MakeProgram("1.0.5+54", "guard 54"), 0755}},
    {"data/libapp.so", {"app 60", 0644}},
};

Tree WithoutBackups(Tree t) {
    std::erase_if(t, [](const auto& e) { return e.first.ends_with(".tavix-old"); });
    return t;
}

class UpdaterInProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.Running());
        testsupport::WriteTree(install, kV1);
        fs::create_directories(state);
        Publish(kV2, "1.0.6+60");
        server.Publish(publish);
    }
    void Publish(const Tree& tree, const std::string& version) {
        fs::remove_all(publish);
        testsupport::PublishManifest(publish, tree, testsupport::ManifestFor(tree, version, "Notes"));
    }
    std::unique_ptr<UpdateService> Make(bool serviceMode = true, std::string base = {}) {
        UpdaterHooks hooks;
        hooks.desktop = &desktop;
        hooks.clock = &clock;
        hooks.caFile = server.CaFile().string();
        hooks.afterSwapStep = [this](const std::string& step) {
            if (onStep) onStep(step);
        };
        hooks.exitProcess = [this](int code) { exits.push_back(code); };
        return std::make_unique<UpdateService>(
            UpdateConfig{base.empty() ? server.BaseUrl() : base, install, state, serviceMode}, hooks);
    }
    std::string Offline() { return "https://127.0.0.1:1/downloads/windows/"; }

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
    auto staging = Make();
    std::string error;
    ASSERT_TRUE(staging->Check(error)) << error;
    ASSERT_EQ(staging->Status().state, "ready");
    // The desktop program closed itself for the install; then the network went away.
    auto u = Make(true, Offline());
    u->RunPass(false, true, false);
    EXPECT_EQ(u->Status().state, "installed");
    EXPECT_EQ(WithoutBackups(Snapshot(install)), kV2);
    EXPECT_EQ(desktop.starts, 1);
    EXPECT_NE(u->ConfirmDeadline(), 0u);
}

TEST_F(UpdaterInProcess, AnInstallCommandWithNothingToInstallDoesNotLeaveTheDesktopProgramClosed) {
    auto offline = Make(true, Offline());
    offline->RunPass(false, true, false);
    EXPECT_EQ(offline->Status().state, "failed");
    EXPECT_EQ(offline->Status().error, "Could not reach the update server.");
    EXPECT_EQ(desktop.starts, 1);

    // Nothing newer published.
    Publish(kV1, "1.0.5+54");
    desktop.running = false;
    auto u = Make();
    u->RunPass(false, true, false);
    EXPECT_EQ(u->Status().state, "current");
    EXPECT_EQ(desktop.starts, 2);

    // Still running: not started a second time.
    u->RunPass(false, true, false);
    EXPECT_EQ(desktop.starts, 2);
    EXPECT_EQ(Snapshot(install), kV1);
}

TEST_F(UpdaterInProcess, AFailedInstallCommandStartsTheDesktopProgramThatClosedItselfForIt) {
    // The desktop program sends "install" and closes itself once the status reads "installing".
    class ClosesWhenInstalling final : public DesktopProgram {
      public:
        explicit ClosesWhenInstalling(fs::path status) : status_(std::move(status)) {}
        bool IsRunning() override {
            if (ReadFile(status_).rfind("state=installing\n", 0) == 0) running = false;
            return running;
        }
        void Stop() override { running = false; }
        void Start() override {
            ++starts;
            running = true;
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
    fs::create_directory(state / "pending.txt.tmp");  // the install will fail
    u.RunPass(false, true, false);
    EXPECT_EQ(u.Status().error, "The update files could not be prepared. Nothing was changed.");
    EXPECT_EQ(Snapshot(install), kV1);
    EXPECT_EQ(app.starts, 1);
    EXPECT_TRUE(app.running);
}

TEST_F(UpdaterInProcess, AFailedSwappingJournalWriteMovesNoFile) {
    auto u = Make(false);
    std::string error;
    ASSERT_TRUE(u->Check(error)) << error;
    fs::create_directory(state / "pending.txt.tmp");  // the journal cannot be written
    EXPECT_FALSE(u->Install(false, error));
    EXPECT_EQ(error, "The update files could not be prepared. Nothing was changed.");
    EXPECT_EQ(Snapshot(install), kV1);
    EXPECT_FALSE(fs::exists(state / "pending.txt"));
    EXPECT_TRUE(fs::exists(state / "staged.txt"));  // kept for the next try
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
        if (step == "recorded") fs::create_directory(state / "pending.txt.tmp");
    };
    ASSERT_TRUE(u->Install(false, error)) << error;
    EXPECT_EQ(WithoutBackups(Snapshot(install)), kV2);
    EXPECT_FALSE(fs::exists(state / "pending.txt"));  // never left "swapping"

    // A restart finds no journal to roll back.
    auto restarted = Make(false);
    restarted->RecoverAtStartup();
    EXPECT_EQ(WithoutBackups(Snapshot(install)), kV2);

    // This run can still roll it back.
    EXPECT_TRUE(u->Rollback(error));
    EXPECT_EQ(Snapshot(install), kV1);
}

TEST_F(UpdaterInProcess, WithoutAConfirmationTheOldBuildComesBack) {
    desktop.running = true;
    auto u = Make();
    std::string error;
    ASSERT_TRUE(u->Check(error)) << error;
    ASSERT_TRUE(u->Install(false, error)) << error;  // the program was running: the window is armed
    EXPECT_EQ(desktop.stops, 1);
    EXPECT_EQ(desktop.starts, 1);
    EXPECT_TRUE(exits.empty());  // the guard's own program did not change
    EXPECT_NE(
        ReadFile(state / "pending.txt").find("deadline " + std::to_string(clock.nowMillis() + 120000) + "\n"),
        std::string::npos);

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
    EXPECT_EQ(desktop.starts, 2);
    EXPECT_EQ(u->ConfirmDeadline(), 0u);
}

TEST_F(UpdaterInProcess, AConfirmationWithinTheWindowMakesTheInstallFinal) {
    auto u = Make();
    std::string error;
    ASSERT_TRUE(u->Check(error)) << error;
    ASSERT_TRUE(u->Install(true, error)) << error;
    clock.advanceMillis(60000);
    u->HandleCommand(" confirm\r\n", {});
    u->RunPass(false, false, true);
    EXPECT_EQ(u->Status().state, "current");
    EXPECT_EQ(Snapshot(install), kV2);
    EXPECT_EQ(u->ConfirmDeadline(), 0u);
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
    const std::string status = ReadFile(state / "status.txt");
    const auto requests = server.Requests().size();
    u->RunPass(true, false, false);
    u->RunPass(false, true, false);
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
    u->Confirm();
    Publish(kV3, "1.0.7+70");
    ASSERT_TRUE(u->Check(error)) << error;
    ASSERT_TRUE(u->Install(false, error)) << error;
    EXPECT_NE(ReadFile(state / "pending.txt").find("removed data/extra.txt\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(install / "data/extra.txt"));
    EXPECT_TRUE(fs::exists(install / "data/extra.txt.tavix-old"));
    EXPECT_TRUE(u->Rollback(error));
    EXPECT_EQ(Snapshot(install), kV2);
    EXPECT_EQ(ReadFile(state / "installed.txt"), testsupport::ManifestFor(kV2, "1.0.6+60", "Notes"));
}

TEST_F(UpdaterInProcess, ReplacingItsOwnProgramEndsTheServiceForARestart) {
    Tree v2 = kV2;
    v2["tavix_guard"] = {testsupport::MakeProgram("1.0.6+60", "guard 60"), 0755};
    Publish(v2, "1.0.6+60");
    auto console = Make(false);
    std::string error;
    ASSERT_TRUE(console->Check(error)) << error;
    ASSERT_TRUE(console->Install(false, error)) << error;
    EXPECT_TRUE(exits.empty());  // only the service ends itself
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
    testsupport::WriteFile(install / "data/stuck.so.tavix-bad", "x");
    clock.advanceMillis(3600000);  // the guard was stopped for an hour

    auto restarted = Make();
    restarted->RecoverAtStartup();
    EXPECT_FALSE(fs::exists(install / "data/stuck.so.tavix-bad"));
    EXPECT_NE(restarted->ConfirmDeadline(), 0u);
    std::string ignored;
    EXPECT_FALSE(restarted->Check(ignored));  // nothing runs while a confirmation is pending
    clock.advanceMillis(1000);
    restarted->RunPass(false, false, false);
    EXPECT_EQ(Snapshot(install), kV1);
    EXPECT_EQ(restarted->ConfirmDeadline(), 0u);
    EXPECT_EQ(desktop.starts, 2);  // started after the install, and again after the rollback
}

TEST_F(UpdaterInProcess, TheServiceKeepsTheInstallInfoVersionInStep) {
    if (::geteuid() != 0) GTEST_SKIP() << "the install-info file is root's";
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
    ASSERT_TRUE(u->Check(error)) << error;
    ASSERT_TRUE(u->Install(false, error)) << error;
    EXPECT_FALSE(fs::exists(install / "install-info"));
}

TEST_F(UpdaterInProcess, AJournalThatPointsOutsideTheInstallIsNotFollowed) {
    testsupport::WriteFile(root / "outside.tavix-old", "old outside");
    testsupport::WriteFile(root / "outside", "outside");
    testsupport::WriteFile(state / "pending.txt",
                           "phase swapping\nbefore 1\nafter 2\nswapped ../outside\nadded ../outside\n");
    auto u = Make(false);
    u->RecoverAtStartup();
    EXPECT_EQ(ReadFile(root / "outside"), "outside");
    EXPECT_EQ(ReadFile(root / "outside.tavix-old"), "old outside");
    EXPECT_FALSE(fs::exists(state / "pending.txt"));
    EXPECT_EQ(Snapshot(install), kV1);
}

TEST_F(UpdaterInProcess, TheThreadChecksOnCommandAndInstallsWhileTheDesktopProgramIsClosed) {
    auto u = Make(false);
    u->Start();
    EXPECT_TRUE(testing_util::WaitUntil([&] { return fs::exists(state / "status.txt"); }, 30s));
    EXPECT_EQ(ReadFile(state / "status.txt").rfind("state=idle\ncurrent=1.0.5+54\n", 0), 0u);
    u->HandleCommand("Check", {});
    u->HandleCommand("check now", {});
    u->HandleCommand(" check\r\n", {});
    EXPECT_TRUE(testing_util::WaitUntil([&] { return u->Status().state == "installed"; }, 60s))
        << ReadFile(state / "status.txt");
    u->Stop();
    // An automatic install with the program closed starts nothing and arms no deadline.
    EXPECT_EQ(desktop.starts, 0);
    EXPECT_EQ(u->ConfirmDeadline(), 0u);
    EXPECT_NE(ReadFile(state / "pending.txt").find("phase awaiting\n"), std::string::npos);
    EXPECT_NE(ReadFile(state / "pending.txt").find("deadline 0\n"), std::string::npos);
    int manifests = 0;
    for (const auto& q : server.Requests()) manifests += q.find("manifest.txt?t=") != std::string::npos;
    EXPECT_EQ(manifests, 1);
}

}  // namespace
}  // namespace tavix::guard::update
