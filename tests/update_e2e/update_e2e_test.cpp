// A whole update as the user sees it: the app's update panel and client, the desktop program's
// device-control plugin, the real guard service (built with the tests' update key) running from the
// install folder, and a signed release on a loopback HTTPS server.
#include <signal.h>

#include <gtest/gtest.h>

#include <QTest>

#include "app/screens/common/desktop_update_panel.h"
#include "app/services/update/desktop_update_service.h"
#include "app/widgets/buttons.h"
#include "engine/binary_messenger.h"
#include "engine/plugin_registrar.h"
#include "guard/updater/program_version.h"
#include "platform/fake/fake_process_runner.h"
#include "platform/paths.h"
#include "runner/device_control_plugin.h"
#include "tests/runner/plugin_options.h"
#include "tests/guard/update_release.h"
#include "tests/guard/update_test_server.h"
#include "tests/platform/guard_test_util.h"
#include "tests/support/scoped_env.h"
#include "tests/support/task_wait.h"
#include "tests/support/temp_dir.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::runSync;
using testsupport::runUntil;
using testsupport::Snapshot;
using testsupport::Tree;
namespace fs = std::filesystem;

// The installed build: its desktop program is a real program that runs until it is told to end (a
// copy of the test guard in its console mode, on folders of its own), carrying the build's version.
Tree OldTree() {
    return {
        {"tavix", {ReadFile(testsupport::TestKeyGuard()), 0755}},
        {"tavix_guard", {testsupport::MakeProgram("1.0.5+54", "guard 54"), 0755}},
        {"data/libapp.so", {"app 54", 0644}},
    };
}
std::string OldVersion() {
    std::string v;
    guard::update::ReadFileVersion(testsupport::TestKeyGuard(), &v);
    return v;
}
const Tree kNew = {
    {"tavix", {testsupport::MakeProgram("1.0.6+60", "desktop 60"), 0755}},
    {"tavix_guard", {testsupport::MakeProgram("1.0.6+60", "guard 60"), 0755}},
    {"data/libapp.so", {"app 60", 0644}},
};

Tree WithoutBackups(Tree t) {
    std::erase_if(t, [](const auto& e) { return e.first.ends_with(".tavix-old"); });
    return t;
}

QString Title(const DesktopUpdatePanel& p) {
    return p.titleText()->text();
}

struct UpdateWorld {
    testsupport::TempDir root{"tavix-update-e2e"};
    testsupport::ScopedEnv programData{"ProgramData", (root / "pd").string()};
    testsupport::ScopedEnv runDir{"TAVIX_RUN_DIR", (root / "run").string()};
    fs::path install = root / "install";
    fs::path state = root / "pd" / "Tavix" / "update";
    testsupport::TestHttpsServer server{root / "tls"};
    std::unique_ptr<testing_util::ChildProcess> guard;
    std::unique_ptr<testing_util::ChildProcess> desktop;  // the running desktop program of the install

    std::shared_ptr<platform::FakeServiceControl> service = std::make_shared<platform::FakeServiceControl>();
    std::unique_ptr<runner::testing::PluginOnDefaultMessenger> plugin;
    std::vector<int> exits;

    UpdateWorld() {
        testsupport::ensureCoreApp();
        fs::create_directories(root / "run");
        testsupport::WriteTree(install, OldTree());
        testsupport::PublishManifest(root / "publish", kNew,
                                     testsupport::ManifestFor(kNew, "1.0.6+60", "Faster start."));
        server.Publish(root / "publish");
        testsupport::WriteFile(root / "hosts", "127.0.0.1 localhost\n");
        // The guard service runs from the install folder under a name the release does not list.
        fs::copy_file(testsupport::TestKeyGuard(), install / "guard-service");
        fs::create_directories(root / "desktop-run");
        desktop = std::make_unique<testing_util::ChildProcess>(
            (install / "tavix").string(), std::vector<std::string>{"console"},
            testing_util::EnvironmentWith({{"ProgramData", (root / "desktop-pd").string()},
                                           {"TAVIX_RUN_DIR", (root / "desktop-run").string()},
                                           {"TAVIX_HOSTS_FILE", (root / "desktop-hosts").string()}}));
        StartGuard();

        auto o = runner::testing::QuietPluginOptions("pc");
        o.serviceControl = service;
        plugin = std::make_unique<runner::testing::PluginOnDefaultMessenger>(std::move(o));
    }
    ~UpdateWorld() {
        plugin.reset();
        EndDesktop();
        if (guard && guard->started()) {
            ::kill(guard->pid(), SIGTERM);
            guard->WaitExit(30s);
        }
    }
    bool GuardReady() {
        return runUntil(
            [&] {
                return fs::exists(paths::guardSocketPath()) &&
                       ReadFile(state / "status.txt")
                               .rfind("state=idle\ncurrent=" + OldVersion() + "\n", 0) == 0;
            },
            60s);
    }
    // The guard service as systemd runs it (and runs it again after it replaced itself).
    void StartGuard() {
        guard = std::make_unique<testing_util::ChildProcess>(
            (install / "guard-service").string(), std::vector<std::string>{},
            testing_util::EnvironmentWith({{"ProgramData", (root / "pd").string()},
                                           {"TAVIX_RUN_DIR", (root / "run").string()},
                                           {"TAVIX_HOSTS_FILE", (root / "hosts").string()},
                                           {"NOTIFY_SOCKET", (root / "no-notify").string()},
                                           {"TAVIX_TEST_UPDATE_CA_FILE", server.CaFile().string()},
                                           {"TAVIX_TEST_UPDATE_BASE_URL", server.BaseUrl()}}));
    }
    // The guard replaced its own program and ended itself with 3; systemd starts it again.
    void RestartGuardLikeSystemd() {
        auto status = guard->WaitExit(30s);
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 3);
        StartGuard();
    }
    void EndDesktop() {
        if (desktop && desktop->started() && !desktop->WaitExit(0ms)) {
            ::kill(desktop->pid(), SIGTERM);
            desktop->WaitExit(30s);
        }
    }
    // A run of the app's update client; its exit ends the desktop program.
    std::unique_ptr<DesktopUpdateService> MakeClient() {
        auto s = std::make_unique<DesktopUpdateService>();
        s->setIntervals(50, 500, 150);
        s->setExitHandler([this](int code) {
            exits.push_back(code);
            EndDesktop();
        });
        return s;
    }
    std::string GuardState() { return DesktopUpdateStatus::parse(ReadFile(state / "status.txt")).state; }
};

TEST(UpdateEndToEnd, ThePanelTakesARealUpdateFromReadyToConfirmed) {
    UpdateWorld world;
    ASSERT_TRUE(world.guard->started());
    ASSERT_TRUE(world.GuardReady()) << ReadFile(world.state / "status.txt");

    auto client = world.MakeClient();
    DesktopUpdatePanel panel(QColor::fromRgba(0xFFFF6A3D), client.get());
    panel.resize(600, 300);
    panel.show();
    runSync(client->start());
    EXPECT_EQ(Title(panel),
              QString::fromStdString("TAVIX " + DesktopUpdateStatus::shortVersion(OldVersion())));

    QTest::mouseClick(panel.checkButton(), Qt::LeftButton);
    ASSERT_TRUE(runUntil([&] { return client->status().state == "ready"; }, 60s)) << world.GuardState();
    EXPECT_EQ(Title(panel), "TAVIX 1.0.6 is ready");
    EXPECT_EQ(panel.notesText()->text(), "What’s new: Faster start.");
    EXPECT_EQ(Snapshot(world.install).size(), OldTree().size() + 1);  // nothing changed yet

    // Restart to update: the guard installs, the program ends once it reads "installing".
    QTest::mouseClick(panel.restartButton(), Qt::LeftButton);
    ASSERT_TRUE(runUntil([&] { return !world.exits.empty(); }, 60s)) << world.GuardState();
    EXPECT_EQ(world.exits, std::vector<int>{0});
    client.reset();
    ASSERT_TRUE(runUntil([&] { return world.GuardState() == "installed"; }, 60s)) << world.GuardState();
    Tree expected = kNew;
    expected["guard-service"] = Snapshot(world.install)["guard-service"];
    EXPECT_EQ(WithoutBackups(Snapshot(world.install)), expected);
    world.RestartGuardLikeSystemd();

    // The new build starts and confirms: the install becomes final.
    auto next = world.MakeClient();
    DesktopUpdatePanel after(QColor::fromRgba(0xFFFF6A3D), next.get());
    runSync(next->start());
    EXPECT_EQ(Title(after), "Updated to TAVIX 1.0.6");
    ASSERT_TRUE(runUntil([&] { return world.GuardState() == "current"; }, 60s)) << world.GuardState();
    EXPECT_FALSE(fs::exists(world.state / "pending.txt"));
    EXPECT_EQ(Snapshot(world.install), expected);
    ASSERT_TRUE(runUntil([&] { return next->status().state == "current"; }, 30s));
}

TEST(UpdateEndToEnd, WithoutAConfirmationTheOldBuildComesBack) {
    UpdateWorld world;
    ASSERT_TRUE(world.guard->started());
    ASSERT_TRUE(world.GuardReady());
    auto client = world.MakeClient();
    DesktopUpdatePanel panel(QColor::fromRgba(0xFFFF6A3D), client.get());
    runSync(client->start());
    QTest::mouseClick(panel.checkButton(), Qt::LeftButton);
    ASSERT_TRUE(runUntil([&] { return client->status().state == "ready"; }, 60s)) << world.GuardState();
    QTest::mouseClick(panel.restartButton(), Qt::LeftButton);
    ASSERT_TRUE(runUntil([&] { return !world.exits.empty(); }, 60s));
    client.reset();
    ASSERT_TRUE(runUntil([&] { return world.GuardState() == "installed"; }, 60s));
    world.RestartGuardLikeSystemd();

    // The new build never confirms: between 120 s and about 150 s later the old one is back.
    ASSERT_TRUE(runUntil([&] { return world.GuardState() == "failed"; }, 200s)) << world.GuardState();
    const auto status = DesktopUpdateStatus::parse(ReadFile(world.state / "status.txt"));
    EXPECT_EQ(status.current, OldVersion());
    EXPECT_EQ(status.error,
              "TAVIX 1.0.6+60 did not start correctly, so TAVIX went back to " + OldVersion() + ".");
    Tree expected = OldTree();
    expected["guard-service"] = Snapshot(world.install)["guard-service"];
    EXPECT_EQ(Snapshot(world.install), expected);
}

}  // namespace
}  // namespace tavix
