// Every program the guard ends is one violation of the running desktop program, and one window: the
// real guard (console, on temporary roots) ends a throw-away user's blocked program and starts the
// real desktop program's blocked notice in that user's session; the notice tells the running copy
// (this test's plugin and instance socket, or the enforcement side on a real X display), which
// records the violation by what blocks the program, shows the notice in its own shield and answers
// with the name the user knows it by; the notice start then leaves without a window.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"
#include "platform/message_socket.h"
#include "plugin_options.h"
#include "runner/blocked_notice.h"
#include "runner/device_control_plugin.h"
#include "runner/guard_policy.h"
#include "runner/single_instance.h"
#include "tests/platform/guard_test_util.h"
#include "tests/support/scoped_env.h"
#include "tests/support/task_wait.h"
#include "tests/support/temp_dir.h"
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

// A throw-away user with a desktop session on a private X display, and the real guard in console
// mode on temporary roots with the real desktop program beside it.
struct GuardSession {
    XSession x;
    TestUser user;
    testsupport::TempDir root{"tavix-guardkill"};
    fs::path bin = root / "bin", apps = root / "apps", runtime = root / "runtime";
    pid_t session = -1;
    std::unique_ptr<ChildProcess> guard;
    std::vector<pid_t> started;

    // False (with a failure) when something is missing.
    bool Prepare() {
        EXPECT_TRUE(fs::exists(BinDir() / "tavix")) << "TAVIX_BIN_DIR has no tavix";
        EXPECT_TRUE(x.Ok());
        EXPECT_TRUE(user.valid());
        if (!fs::exists(BinDir() / "tavix") || !x.Ok() || !user.valid()) return false;
        for (const fs::path& d : {bin, apps, runtime, root / "pd", root / "run", root / "appdata"})
            fs::create_directories(d);
        // The guard starts the desktop program that lies beside it.
        for (const char* program : {"tavix_guard", "tavix"}) {
            fs::copy_file(BinDir() / program, bin / program);
            ::chmod((bin / program).c_str(), 0755);
        }
        fs::copy_file(testing_util::SleepProgram(), apps / "session");
        ::chmod((apps / "session").c_str(), 0755);
        ::chown(runtime.c_str(), user.uid(), user.gid());
        ::chmod(runtime.c_str(), 0700);
        testsupport::WriteFile(root / "hosts", "127.0.0.1\tlocalhost\n", 0644);
        return true;
    }
    // A program of the user's under the file name `name`: a copy of `from`.
    fs::path AddProgram(const std::string& name, const fs::path& from) {
        fs::copy_file(from, apps / name);
        ::chmod((apps / name).c_str(), 0755);
        return apps / name;
    }
    // The user's desktop session, and the guard.
    bool StartSessionAndGuard() {
        const std::vector<std::string> sessionEnv = {"DISPLAY=" + x.Display(),
                                                     "XDG_RUNTIME_DIR=" + runtime.string(),
                                                     "HOME=" + (root / "appdata").string()};
        session =
            testing_util::SpawnAs(user.uid(), user.gid(), (apps / "session").string(), {"300"}, sessionEnv);
        EXPECT_GT(session, 0);
        const auto guardEnv = testing_util::EnvironmentWith({{"ProgramData", (root / "pd").string()},
                                                             {"TAVIX_RUN_DIR", (root / "run").string()},
                                                             {"TAVIX_HOSTS_FILE", (root / "hosts").string()},
                                                             {"INVOCATION_ID", ""},
                                                             {"NOTIFY_SOCKET", ""}});
        guard = std::make_unique<ChildProcess>((bin / "tavix_guard").string(),
                                               std::vector<std::string>{"console"}, guardEnv);
        const bool ready = testing_util::WaitUntil(
            [&] { return guard->Output().find("Press Enter") != std::string::npos; }, 60s);
        EXPECT_TRUE(ready) << guard->Output();
        return session > 0 && ready;
    }
    // The user's own push of a policy text.
    void Push(const std::string& policy) {
        EXPECT_EQ(testing_util::RunAs(
                      user.uid(), user.gid(),
                      [&] { return platform::SendSocketMessage(root / "run" / "TavixGuard.sock", policy); }),
                  0);
    }
    // The user starts a program, with DISPLAY set.
    pid_t Run(const fs::path& program, const std::vector<std::string>& args) {
        pid_t pid =
            testing_util::SpawnAs(user.uid(), user.gid(), program.string(), args, {"DISPLAY=" + x.Display()});
        started.push_back(pid);
        return pid;
    }
    // The user's processes running the desktop program (the notices the guard started).
    std::vector<pid_t> NoticeProcesses() const {
        std::vector<pid_t> out;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            struct stat st {};
            std::error_code ec;
            if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != user.uid()) continue;
            if (fs::read_symlink(entry.path() / "exe", ec) == bin / "tavix") out.push_back(std::stoi(name));
        }
        return out;
    }
    ~GuardSession() {
        if (guard) {
            guard->WriteStdin("\n");
            EXPECT_TRUE(guard->WaitExit(30s));
            guard.reset();
        }
        for (pid_t pid : started) testing_util::KillAndReap(pid);
        testing_util::KillAndReap(session);
        if (user.valid()) EndProcessesOf(user.uid());
    }
};

TEST(GuardKill, TheRunningCopyRecordsOneViolationBySourceAndTheNoticeNamesTheProgram) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the guard ends another user's processes";
    if (!XSession::Available()) GTEST_SKIP() << "Xvfb, openbox, xdotool or xprop missing";
    GuardSession g;
    ASSERT_TRUE(g.Prepare());
    const TestUser& user = g.user;
    const fs::path root = g.root.path();
    const fs::path calc = g.AddProgram("calc", testing_util::SleepProgram());

    // This process plays the running desktop program of that user.
    testsupport::ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", g.runtime.string());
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
    instance.SetBlockedHandler(
        [&](const std::string& exe) { return AnswerGuardKill(plugin->Enforcer(), exe); });
    ASSERT_TRUE(instance.Listen());
    ::chown(InstanceSocketPath(kInstanceName).c_str(), user.uid(), user.gid());

    ASSERT_TRUE(g.StartSessionAndGuard());
    // The user's own push (the policy text this program composed).
    const std::string policy = ComposeGuardPolicyText(GuardPolicyState::instance());
    ASSERT_NE(policy.find("blocked=calc.exe\n"), std::string::npos) << policy;
    g.Push(policy);

    // The user starts the blocked program (again until the guard has the policy and ends it).
    pid_t last = -1;
    nlohmann::json violations = nlohmann::json::array();
    const bool recorded = WaitPumping(
        [&] {
            if (last < 0 || testing_util::TryReap(last)) last = g.Run(calc, {"60"});
            const EncodableValue queued = call("consumePendingFocusViolations");
            const std::string* text = queued.getIf<std::string>();
            for (auto& v : nlohmann::json::parse(text ? *text : "[]")) violations.push_back(v);
            return !violations.empty();
        },
        120s);
    EXPECT_TRUE(recorded) << g.guard->Output();
    if (recorded) {
        ASSERT_EQ(violations.size(), 1u) << violations.dump();
        EXPECT_EQ(violations[0]["packageName"], "calc.exe");
        EXPECT_EQ(violations[0]["appName"], "Calculator");
        EXPECT_EQ(violations[0]["source"], "focus");
        EXPECT_EQ(violations[0]["taskTitle"], "Essay");
        EXPECT_EQ(violations[0]["disciplineMode"], "strict");
        EXPECT_EQ(violations[0]["reason"], "Opened a blocked app during a focus session");
        // This running copy has no window system: the notice shows its own shield in the user's
        // session, for a person to look at.
        QString shield;
        WaitPumping([&] { return !(shield = g.x.FindWindow("^Tavix$")).isEmpty(); }, 60s);
        EXPECT_FALSE(shield.isEmpty());
    }

    plugin->Cache()->WaitIdle(std::chrono::seconds(30));
    plugin.reset();
    WaitForGuardPolicyPushes(30s);
    GuardPolicyState::instance().Reset();
}

// The desktop program's enforcement side on the X display ("runner_tests --x11-host") is the running
// copy: its shield covers the blocked program, the guard ends that program, and the notice start
// hands the notice to it. The same shield window turns into the notice; the start shows nothing.
// A program ended at its start, with no shield before, gets its notice in that window too.
TEST(GuardKill, ARunningDesktopProgramShowsTheOneNoticeInItsOwnShield) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the guard ends another user's processes";
    if (!XSession::Available()) GTEST_SKIP() << "Xvfb, openbox, xdotool or xprop missing";
    const fs::path helper =
        fs::path(QCoreApplication::applicationDirPath().toStdString()) / "x_window_helper";
    ASSERT_TRUE(fs::exists(helper));
    GuardSession g;
    ASSERT_TRUE(g.Prepare());
    // mail opens no window at all: nothing but the notice can tell it was closed.
    const fs::path game = g.AddProgram("game", helper), chat = g.AddProgram("chat", helper),
                   mail = g.AddProgram("mail", testing_util::SleepProgram());
    fs::create_directories(g.root / "hostrun");

    // The running copy, as root like this test; its own pushes go nowhere (the user pushes below).
    QProcess host;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(g.x.Display()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(g.runtime.string()));
    env.insert("APPDATA", QString::fromStdString((g.root / "appdata").string()));
    env.insert("ProgramData", QString::fromStdString((g.root / "hostpd").string()));
    env.insert("TAVIX_RUN_DIR", QString::fromStdString((g.root / "hostrun").string()));
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    host.setProcessEnvironment(env);
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    host.start(QCoreApplication::applicationFilePath(), {"--x11-host"});
    ASSERT_TRUE(host.waitForStarted(60000));
    auto readLine = [&] {
        while (!host.canReadLine())
            if (!host.waitForReadyRead(60000)) return QString("<no answer>");
        return QString::fromUtf8(host.readLine()).trimmed();
    };
    auto command = [&](const QString& line) {
        host.write((line + "\n").toUtf8());
        host.waitForBytesWritten(60000);
        return readLine();
    };
    const QString ready = readLine();
    ASSERT_TRUE(ready.startsWith("ready ")) << ready.toStdString();
    const QString hostPid = QString::number(host.processId());
    {
        testsupport::ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", g.runtime.string());
        ASSERT_EQ(::chown(InstanceSocketPath(kInstanceName).c_str(), g.user.uid(), g.user.gid()), 0);
    }
    ASSERT_EQ(command("enforce 1 0 game.exe,chat.exe,mail.exe focus"), "ok");
    ASSERT_TRUE(g.StartSessionAndGuard());

    // Visible windows on the display that are not the running copy's; and whether any notice start
    // ever had a window while this watched.
    bool noticeWindow = false;
    auto watchNotices = [&] {
        for (pid_t pid : g.NoticeProcesses())
            noticeWindow =
                noticeWindow ||
                !g.x.Run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)}).isEmpty();
    };
    auto othersTavixWindows = [&] {
        QStringList others;
        for (const QString& w : g.x.Run("xdotool", {"search", "--onlyvisible", "--name", "^Tavix$"})
                                    .split('\n', Qt::SkipEmptyParts))
            if (g.x.Run("xdotool", {"getwindowpid", w}) != hostPid) others << w;
        return others;
    };

    // The blocked program opens its window: the running copy's shield covers it, worded for a
    // program that is still open.
    g.Run(game, {"Game Window"});
    ASSERT_TRUE(XSession::WaitFor([&] { return command("shield") == "shown game"; }, 60000));
    EXPECT_TRUE(command("notice").startsWith("open|focus|")) << command("notice").toStdString();

    // The guard gets the policy and ends the program: the same shield now says it was closed.
    GuardPolicyState policy;
    policy.lastEnabled = true;
    policy.lastBlockedApps = {"game.exe", "chat.exe", "mail.exe"};
    g.Push(ComposeGuardPolicyText(policy));
    const QString closedGame =
        "closed|focus|TAVIX closed game: it is blocked during your focus session. It will be "
        "available again when the session ends.|You can go back to your session. This "
        "window ends on its own.";
    QString notice;
    EXPECT_TRUE(XSession::WaitFor(
        [&] {
            watchNotices();
            return (notice = command("notice")) == closedGame;
        },
        120000))
        << notice.toStdString() << "\n"
        << g.guard->Output();
    // The notice start leaves, and never showed a window of its own.
    EXPECT_TRUE(XSession::WaitFor(
        [&] {
            watchNotices();
            return g.NoticeProcesses().empty();
        },
        60000));
    EXPECT_FALSE(noticeWindow);
    EXPECT_TRUE(othersTavixWindows().isEmpty()) << othersTavixWindows().join(' ').toStdString();
    EXPECT_EQ(command("shield"), "shown game");
    EXPECT_FALSE(g.x.Screenshot("guard_kill_notice_in_running_copy.png", 60000).isNull());
    auto violations = nlohmann::json::parse(command("violations").toStdString());
    ASSERT_EQ(violations.size(), 1u) << violations.dump();
    EXPECT_EQ(violations[0]["source"], "focus");

    // Closed; a program the guard ends at its start gets its notice in that window as well.
    g.x.Run("xdotool", {"key", "Escape"});
    ASSERT_TRUE(XSession::WaitFor([&] { return command("shield") == "hidden"; }, 60000));
    g.Run(chat, {"Chat Window"});
    EXPECT_TRUE(XSession::WaitFor(
        [&] {
            watchNotices();
            return command("shield") == "shown chat";
        },
        120000))
        << g.guard->Output();
    EXPECT_TRUE(command("notice").startsWith("closed|focus|TAVIX closed chat:"))
        << command("notice").toStdString();

    // Another program ended 1.5 s later while that notice shows: the same window names it now.
    std::this_thread::sleep_for(1500ms);
    g.Run(mail, {"60"});
    EXPECT_TRUE(XSession::WaitFor(
        [&] {
            watchNotices();
            return command("notice").startsWith("closed|focus|TAVIX closed mail:");
        },
        120000))
        << command("notice").toStdString() << "\n"
        << g.guard->Output();
    EXPECT_EQ(command("shield"), "shown mail");
    EXPECT_TRUE(XSession::WaitFor(
        [&] {
            watchNotices();
            return g.NoticeProcesses().empty();
        },
        60000));
    EXPECT_FALSE(noticeWindow);
    EXPECT_TRUE(othersTavixWindows().isEmpty());

    host.closeWriteChannel();
    if (!host.waitForFinished(60000)) host.kill();
    host.waitForFinished(60000);
}

}  // namespace
}  // namespace tavix::runner
