// Every program the guard ends is one violation of the running desktop program: the real guard
// (console, on temporary roots) ends a throw-away user's blocked program and starts the real
// desktop program's blocked notice in that user's session; the notice tells the running copy (here
// this test's plugin and instance socket), which records the violation by what blocks the program
// and answers with the name the user knows it by.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QImage>
#include <QProcess>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"
#include "platform/message_socket.h"
#include "runner/blocked_notice.h"
#include "runner/device_control_plugin.h"
#include "runner/guard_policy.h"
#include "runner/single_instance.h"
#include "tests/platform/guard_test_util.h"
#include "tests/support/scoped_env.h"
#include "tests/support/task_wait.h"
#include "tests/support/temp_dir.h"
#include "plugin_options.h"
#include "x_session.h"

namespace tavix::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using testing::XSession;
using testing_util::ChildProcess;
using testing_util::TestUser;

fs::path BinDir() {
    return fs::path(qgetenv("TAVIX_BIN_DIR").toStdString());
}

// Waits while this thread's events run (the instance socket is served on them).
bool WaitPumping(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The processes of one account (the notice the guard started for it), ended before the account goes.
void EndProcessesOf(uid_t uid) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) == 0 && st.st_uid == uid) ::kill(std::stoi(name), SIGKILL);
    }
}

TEST(GuardKill, TheRunningCopyRecordsOneViolationBySourceAndTheNoticeNamesTheProgram) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the guard ends another user's processes";
    if (!XSession::Available()) GTEST_SKIP() << "Xvfb, openbox, xdotool or xprop missing";
    ASSERT_TRUE(fs::exists(BinDir() / "tavix")) << "TAVIX_BIN_DIR has no tavix";
    XSession x;
    ASSERT_TRUE(x.Ok());
    TestUser user;
    ASSERT_TRUE(user.valid());

    testsupport::TempDir root("tavix-guardkill");
    const fs::path bin = root / "bin", apps = root / "apps", runtime = root / "runtime";
    for (const fs::path& d : {bin, apps, runtime, root / "pd", root / "run", root / "appdata"})
        fs::create_directories(d);
    // The guard starts the desktop program that lies beside it.
    for (const char* program : {"tavix_guard", "tavix"}) {
        fs::copy_file(BinDir() / program, bin / program);
        ::chmod((bin / program).c_str(), 0755);
    }
    fs::copy_file(testing_util::SleepProgram(), apps / "calc");
    fs::copy_file(testing_util::SleepProgram(), apps / "session");
    ::chmod((apps / "calc").c_str(), 0755);
    ::chmod((apps / "session").c_str(), 0755);
    ::chown(runtime.c_str(), user.uid(), user.gid());
    ::chmod(runtime.c_str(), 0700);
    testsupport::WriteFile(root / "hosts", "127.0.0.1\tlocalhost\n", 0644);

    // This process plays the running desktop program of that user.
    testsupport::ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", runtime.string());
    testsupport::ScopedEnv appData("APPDATA", (root / "appdata").string());
    testsupport::ScopedEnv programData("ProgramData", (root / "pd").string());
    testsupport::ScopedEnv runDir("TAVIX_RUN_DIR", (root / "run").string());
    GuardPolicyState::instance().Reset();
    engine::InProcessMessenger messenger;
    engine::PluginRegistry registry(&messenger);
    auto plugin = std::make_unique<DeviceControlPlugin>(registry, testing::QuietPluginOptions());
    engine::MethodChannel app(&messenger, "tavix/device_control");
    auto call = [&](const std::string& method, EncodableValue args = EncodableValue()) {
        return testsupport::runSync(app.call(method, std::move(args))).value();
    };
    // A focus session blocks the program the user picked as "Calculator".
    call("syncEnforcement", EncodableMap{{"enabled", true},
                                         {"focusSessionActive", true},
                                         {"disciplineMode", "strict"},
                                         {"activeTaskTitle", "Essay"},
                                         {"blockedApps", EncodableList{"calc.exe"}},
                                         {"blockSources", EncodableMap{{"calc.exe", "focus"}}},
                                         {"appNames", EncodableMap{{"calc.exe", "Calculator"}}}});
    InstanceServer instance(InstanceSocketPath(kInstanceName));
    instance.SetBlockedHandler([&](const std::string& exe) { return AnswerGuardKill(plugin->Enforcer(), exe); });
    ASSERT_TRUE(instance.Listen());
    ::chown(InstanceSocketPath(kInstanceName).c_str(), user.uid(), user.gid());

    // The user's desktop session, and the guard.
    const std::vector<std::string> sessionEnv = {"DISPLAY=" + x.Display(), "XDG_RUNTIME_DIR=" + runtime.string(),
                                                 "HOME=" + (root / "appdata").string()};
    pid_t session = testing_util::SpawnAs(user.uid(), user.gid(), (apps / "session").string(), {"300"}, sessionEnv);
    ASSERT_GT(session, 0);
    const auto guardEnv = testing_util::EnvironmentWith({{"ProgramData", (root / "pd").string()},
                                                         {"TAVIX_RUN_DIR", (root / "run").string()},
                                                         {"TAVIX_HOSTS_FILE", (root / "hosts").string()},
                                                         {"INVOCATION_ID", ""},
                                                         {"NOTIFY_SOCKET", ""}});
    auto guard = std::make_unique<ChildProcess>((bin / "tavix_guard").string(), std::vector<std::string>{"console"},
                                                guardEnv);
    ASSERT_TRUE(testing_util::WaitUntil([&] { return guard->Output().find("Press Enter") != std::string::npos; },
                                        60s))
        << guard->Output();
    // The user's own push (the policy text this program composed).
    const std::string policy = ComposeGuardPolicyText(GuardPolicyState::instance());
    ASSERT_NE(policy.find("blocked=calc.exe\n"), std::string::npos) << policy;
    ASSERT_EQ(testing_util::RunAs(user.uid(), user.gid(),
                                  [&] { return platform::SendSocketMessage(root / "run" / "TavixGuard.sock", policy); }),
              0);

    // The user starts the blocked program (again until the guard has the policy and ends it).
    std::vector<pid_t> started;
    nlohmann::json violations = nlohmann::json::array();
    const bool recorded = WaitPumping(
        [&] {
            if (started.empty() || testing_util::TryReap(started.back()))
                started.push_back(
                    testing_util::SpawnAs(user.uid(), user.gid(), (apps / "calc").string(), {"60"}, {}));
            const EncodableValue queued = call("consumePendingFocusViolations");
            const std::string* text = queued.getIf<std::string>();
            for (auto& v : nlohmann::json::parse(text ? *text : "[]")) violations.push_back(v);
            return !violations.empty();
        },
        120s);
    EXPECT_TRUE(recorded) << guard->Output();
    if (recorded) {
        ASSERT_EQ(violations.size(), 1u) << violations.dump();
        EXPECT_EQ(violations[0]["packageName"], "calc.exe");
        EXPECT_EQ(violations[0]["appName"], "Calculator");
        EXPECT_EQ(violations[0]["source"], "focus");
        EXPECT_EQ(violations[0]["taskTitle"], "Essay");
        EXPECT_EQ(violations[0]["disciplineMode"], "strict");
        EXPECT_EQ(violations[0]["reason"], "Opened a blocked app during a focus session");
        // The notice's shield in the user's session, for a person to look at.
        QString shield;
        WaitPumping([&] { return !(shield = x.FindWindow("^Tavix$")).isEmpty(); }, 60s);
        EXPECT_FALSE(shield.isEmpty());
    }

    guard->WriteStdin("\n");
    EXPECT_TRUE(guard->WaitExit(30s));
    guard.reset();
    for (pid_t pid : started) testing_util::KillAndReap(pid);
    testing_util::KillAndReap(session);
    EndProcessesOf(user.uid());
    plugin->Cache()->WaitIdle(std::chrono::seconds(30));
    plugin.reset();
    WaitForGuardPolicyPushes(30s);
    GuardPolicyState::instance().Reset();
}

}  // namespace
}  // namespace tavix::runner
