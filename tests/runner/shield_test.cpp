// The shield overlay (drawn into images, driven by keys and clicks) and the enforcer's desktop on
// the fake window system, through the real device-control channel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"
#include "guard_listener.h"
#include "platform/fake/fake_process_runner.h"
#include "platform/fake/fake_window_system.h"
#include "platform/paths.h"
#include "runner/blocked_notice.h"
#include "runner/device_control_plugin.h"
#include "runner/guard_policy.h"
#include "runner/host_window.h"
#include "runner/shield_overlay.h"
#include "runner/single_instance.h"
#include "runner/window_system_desktop.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scoped_env.h"
#include "tests/support/task_wait.h"
#include "tests/support/temp_dir.h"

namespace tavix::runner {
namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using testsupport::ManualClock;
using testsupport::ReadFile;

QImage Draw(ShieldOverlay& shield, QSize size) {
    QImage image(size, QImage::Format_ARGB32);
    QPainter p(&image);
    shield.Paint(p, size);
    return image;
}

QString OutDir() {
    QString out = QString::fromLocal8Bit(qgetenv("TAVIX_TEST_OUT"));
    if (out.isEmpty()) out = QDir::tempPath();
    QDir().mkpath(out);
    return out;
}

TEST(ShieldOverlay, CloseButtonGeometryAndAccentByMode) {
    ShieldOverlay shield;
    EXPECT_EQ(shield.CloseRect(), ShieldCloseRect{});  // nothing hits before the first paint
    QImage image = Draw(shield, QSize(1920, 1080));
    EXPECT_EQ(shield.CloseRect(), (ShieldCloseRect{850, 660, 1070, 716}));

    struct Case {
        const char* mode;
        QRgb accent;
    };
    const Case cases[] = {{"gentle", 0xFF2ECC71},   {"strict", 0xFF3A7BFF}, {"beast", 0xFFE74C3C},
                          {"balanced", 0xFFFF6A3D}, {"Strict", 0xFFFF6A3D}, {"whatever", 0xFFFF6A3D}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ShieldOverlay s;
        s.SetMode(c.mode, "rule");
        QImage img = Draw(s, QSize(1920, 1080));
        // Inside the button, away from its label and corners: the accent.
        EXPECT_EQ(img.pixel(865, 672), c.accent);
        EXPECT_EQ(ShieldColorsFor(c.mode).accent.rgba(), c.accent);
    }
    // The beast mode writes its Close label in white, the others in the dark ink.
    EXPECT_EQ(ShieldColorsFor("beast").closeLabel, QColor(Qt::white));
    EXPECT_EQ(ShieldColorsFor("gentle").closeLabel, QColor(0x0B, 0x0F, 0x14));
}

TEST(ShieldOverlay, TextsByKindAndLabel) {
    struct Case {
        const char* kind;
        bool closed;  // the guard has ended the program: the shield is its notice
        const char* label;
        const char* title;
        const char* body;
        const char* hint;
    };
    const Case cases[] = {
        // Over a program that is still open.
        {"focus", false, "Game", "Focus session in progress",
         "Game is blocked during your focus session. It will be available again when the session ends.",
         "Close this app and return when the session is done."},
        {"rule", false, "Game", "This app is blocked",
         "Game is blocked by an active TAVIX rule. It will be available again when the rule ends.",
         "This window ends on its own. Manage rules in TAVIX."},
        {"managed", false, "Calculator", "Managed session in progress",
         "Calculator is blocked by your organization's managed session. It will be available again when the "
         "managed session ends.",
         "Your organization set this block. This window ends on its own."},
        // The program is gone: what closed it and why, never "Close this app".
        {"focus", true, "Game", "Focus session in progress",
         "TAVIX closed Game: it is blocked during your focus session. It will be available again when the "
         "session ends.",
         "You can go back to your session. This window ends on its own."},
        {"rule", true, "Game", "This app is blocked",
         "TAVIX closed Game: an active TAVIX rule blocks it. It will be available again when the rule ends.",
         "This window ends on its own. Manage rules in TAVIX."},
        {"managed", true, "Calculator", "Managed session in progress",
         "TAVIX closed Calculator: your organization's managed session blocks it. It will be available again "
         "when the managed session ends.",
         "Your organization set this block. This window ends on its own."},
        // The guard ended the program and nothing tells what blocked it.
        {"guard", false, "", "This app is blocked",
         "TAVIX closed this app: it is blocked right now. It will be available again when its block ends.",
         "This window ends on its own."},
        {"guard", true, "Game", "This app is blocked",
         "TAVIX closed Game: it is blocked right now. It will be available again when its block ends.",
         "This window ends on its own."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + (c.closed ? " closed" : " open"));
        ShieldOverlay s;
        s.SetMode("", c.kind);
        s.SetProgramClosed(c.closed);
        s.Show(c.label);
        EXPECT_EQ(s.Mode(), "balanced");  // an empty mode keeps the current one
        EXPECT_EQ(s.TitleText(), c.title);
        EXPECT_EQ(s.BodyText(), c.body);
        EXPECT_EQ(s.HintText(), c.hint);
        EXPECT_FALSE(s.HintText().contains("Close this app") && s.ProgramClosed());
        s.Hide();
    }
}

TEST(ShieldOverlay, EscAndCloseHideItOtherInputDoesNot) {
    ShieldOverlay s;
    s.SetMode("strict", "focus");
    s.Show("Game");
    ASSERT_TRUE(s.Shown());
    int hidden = 0;
    QObject::connect(&s, &ShieldOverlay::hidden, [&] { ++hidden; });
    s.resize(1920, 1080);
    s.grab();  // paints, which places the Close button
    ASSERT_EQ(s.CloseRect(), (ShieldCloseRect{850, 660, 1070, 716}));

    QTest::keyClick(&s, Qt::Key_Return);
    QTest::keyClick(&s, Qt::Key_A);
    QTest::mouseClick(&s, Qt::LeftButton, {}, QPoint(849, 700));   // just left of the button
    QTest::mouseClick(&s, Qt::LeftButton, {}, QPoint(1070, 700));  // its right edge is outside
    QTest::mouseClick(&s, Qt::RightButton, {}, QPoint(900, 700));
    EXPECT_TRUE(s.Shown());
    QTest::mouseClick(&s, Qt::LeftButton, {}, QPoint(850, 660));
    EXPECT_FALSE(s.Shown());
    EXPECT_EQ(hidden, 1);

    // A second block while shown updates it; Esc hides.
    s.Show("Chat");
    s.SetMode("beast", "rule");
    s.Show("Mail");
    EXPECT_EQ(s.Label(), "Mail");
    EXPECT_EQ(s.Mode(), "beast");
    QTest::keyClick(&s, Qt::Key_Escape);
    EXPECT_FALSE(s.Shown());
    EXPECT_FALSE(s.isVisible());
}

TEST(ShieldOverlay, ScreenshotsOfWideAndNarrowMonitors) {
    // Screenshots for a person to look at: a wide and a narrow monitor, each mode's look.
    ShieldOverlay s;
    s.SetMode("balanced", "focus");
    s.Show("Extraordinarily Long Program Name Deluxe Edition");
    QImage wide = Draw(s, QSize(1280, 720));
    ASSERT_TRUE(wide.save(OutDir() + "/shield_1280x720.png"));
    s.SetMode("gentle", "rule");
    QImage narrow = Draw(s, QSize(390, 844));
    ASSERT_TRUE(narrow.save(OutDir() + "/shield_390x844.png"));
    s.SetMode("beast", "guard");
    ASSERT_TRUE(Draw(s, QSize(1024, 768)).save(OutDir() + "/shield_1024x768_beast.png"));
    // Each source's wording, the longest one (managed) on the narrowest window too.
    s.Show("Calculator");
    for (bool closed : {false, true}) {
        s.SetProgramClosed(closed);
        for (const char* kind : {"focus", "rule", "managed", "guard"}) {
            s.SetMode("strict", kind);
            for (QSize size : {QSize(1280, 720), QSize(640, 844)})
                ASSERT_TRUE(Draw(s, size).save(OutDir() + QStringLiteral("/shield_%1%2_%3x%4.png")
                                                              .arg(kind)
                                                              .arg(closed ? "_closed" : "")
                                                              .arg(size.width())
                                                              .arg(size.height())));
        }
    }
    s.Hide();
}

// A runtime folder and app data of the test's own, and a session bus where nobody answers.
struct PrivateSession {
    testsupport::TempDir dir;
    testsupport::ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().string()};
    testsupport::ScopedEnv appData{"APPDATA", dir.path().string()};
    testsupport::ScopedEnv noBus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()};
};

// The enforcer on the fake window system, with the real plugin behind the real channel.
struct FakeDesktopFixture : ::testing::Test {
    testing::GuardRoots roots;
    ManualClock clock{1'767'250'800'000'000};
    platform::FakeWindowSystem* windows = nullptr;
    std::unique_ptr<WindowSystemDesktop> desktop;
    engine::InProcessMessenger messenger;
    engine::PluginRegistry registry{&messenger};
    std::unique_ptr<DeviceControlPlugin> plugin;
    engine::MethodChannel app{&messenger, "tavix/device_control"};
    HostWindow mainWindow;

    void SetUp() override {
        auto fake = std::make_unique<platform::FakeWindowSystem>();
        windows = fake.get();
        desktop = std::make_unique<WindowSystemDesktop>(std::move(fake));
        DeviceControlPlugin::Options o;
        o.scan = [] { return std::vector<InstalledApp>{}; };
        o.fillIcons = [](std::vector<InstalledApp>&, const std::atomic<bool>&) {};
        o.serviceControl = std::make_shared<platform::FakeServiceControl>();
        o.deviceName = [] { return std::optional<std::string>(); };
        o.desktop = desktop.get();
        o.clock = &clock;
        o.ownExeName = "tavix.exe";
        plugin = std::make_unique<DeviceControlPlugin>(registry, std::move(o));
        ASSERT_TRUE(desktop->Start());
        windows->AddWindow(1, {::getpid(), "/opt/tavix/tavix", "Tavix", {0, 0, 1280, 720}});
        windows->AddWindow(7, {4242, "/opt/games/Game.exe", "Game Window", {100, 100, 800, 600}});
        windows->AddWindow(8, {4243, "/usr/bin/video", "", {0, 0, 640, 480}});
        windows->AddWindow(9, {4244, "/usr/bin/editor", "notes.txt", {0, 0, 640, 480}});
        mainWindow.show();
    }
    void TearDown() override {
        // The inventory refresh the plugin started reads this fixture's clock: it ends first.
        if (plugin) {
            EXPECT_TRUE(plugin->Cache()->WaitIdle(std::chrono::seconds(30)));
        }
        plugin.reset();
        desktop.reset();
        EXPECT_TRUE(WaitForGuardPolicyPushes(std::chrono::seconds(30)));
    }

    EncodableValue Value(const std::string& method, EncodableValue args = EncodableValue()) {
        auto r = testsupport::runSync(app.call(method, std::move(args)));
        EXPECT_TRUE(r.isSuccess()) << method;
        return r.value();
    }
    std::string Text(const std::string& method) {
        EncodableValue v = Value(method);
        const std::string* s = v.getIf<std::string>();
        return s ? *s : "<null>";
    }
    // The window manager makes the window active; the change reaches the enforcer on this thread.
    void Activate(platform::WindowHandle w) {
        windows->SetActive(w);
        QCoreApplication::processEvents();
    }
    void Enforce(bool managed, EncodableList apps) {
        Value("syncEnforcement", EncodableMap{{"enabled", true},
                                              {"focusSessionActive", true},
                                              {"managedActive", managed},
                                              {"disciplineMode", "gentle"},
                                              {"activeTaskTitle", "Essay"},
                                              {"blockedApps", std::move(apps)}});
    }
    std::string Policy() {
        EXPECT_TRUE(WaitForGuardPolicyPushes(std::chrono::seconds(30)));
        return ReadFile(paths::policyFile());
    }
};

TEST_F(FakeDesktopFixture, BlockedWindowIsIconifiedAndShieldedOnItsMonitor) {
    Enforce(false, {"game.exe"});
    Activate(1);  // our own window: never reported
    Activate(9);
    EXPECT_TRUE(windows->Calls().empty());
    Activate(7);
    EXPECT_EQ(windows->Calls(), std::vector<std::string>{"iconify 7"});
    EXPECT_TRUE(windows->Iconic(7));
    ShieldOverlay& shield = desktop->Shield();
    EXPECT_TRUE(shield.Shown());
    EXPECT_EQ(shield.Label(), "game");  // the program's name, not its window's title
    EXPECT_EQ(shield.Mode(), "gentle");
    EXPECT_EQ(shield.Kind(), "focus");

    auto v = nlohmann::json::parse(Text("consumePendingFocusViolations"));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]["packageName"], "/opt/games/Game.exe");
    EXPECT_EQ(v[0]["taskTitle"], "Essay");
    EXPECT_EQ(Text("consumePendingFocusViolations"), "[]");
    auto usage = nlohmann::json::parse(Text("getUsageToday"));
    EXPECT_EQ(usage["game.exe"]["opens"], 1);
    EXPECT_EQ(usage["editor.exe"]["opens"], 1);
    EXPECT_FALSE(usage.contains("tavix.exe"));

    // Enforcement off hides the shield.
    Value("syncEnforcement", EncodableMap{{"enabled", false}, {"blockedApps", EncodableList{"game.exe"}}});
    EXPECT_FALSE(shield.Shown());
}

// A guard kill reported by a blocked-notice start: the running copy shows the notice in its one
// shield window (the shield over that program turns into it) and answers that it did.
TEST_F(FakeDesktopFixture, AGuardKillTurnsTheShieldIntoTheNoticeAndNoSecondOneAppears) {
    PrivateSession session;
    Value("syncEnforcement", EncodableMap{{"enabled", true},
                                          {"focusSessionActive", true},
                                          {"disciplineMode", "strict"},
                                          {"activeTaskTitle", "Essay"},
                                          {"blockedApps", EncodableList{"game.exe", "chat.exe"}},
                                          {"blockSources", EncodableMap{{"chat.exe", "rule"}}},
                                          {"appNames", EncodableMap{{"chat.exe", "Team Chat"}}}});
    ShieldOverlay& shield = desktop->Shield();
    Activate(7);
    ASSERT_TRUE(shield.Shown());
    EXPECT_FALSE(shield.ProgramClosed());
    EXPECT_EQ(shield.HintText(), "Close this app and return when the session is done.");
    int shown = 0;
    QObject::connect(desktop.get(), &WindowSystemDesktop::shieldShown, [&] { ++shown; });

    // The guard ends the program the shield covers: the same window now tells it was closed.
    EXPECT_EQ(AnswerGuardKill(plugin->Enforcer(), "game.exe"), "focus\tgame\tshown");
    EXPECT_TRUE(shield.Shown());
    EXPECT_TRUE(shield.ProgramClosed());
    EXPECT_EQ(shield.Kind(), "focus");
    EXPECT_EQ(shield.Mode(), "strict");
    EXPECT_EQ(shield.BodyText(),
              "TAVIX closed game: it is blocked during your focus session. It will be "
              "available again when the session ends.");
    int overlays = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        overlays += w->objectName() == "TavixShieldOverlay" && w->isVisible();
    EXPECT_EQ(overlays, 1);

    // Another kill while the notice shows: recorded, answered as shown, the one notice names it.
    EXPECT_EQ(AnswerGuardKill(plugin->Enforcer(), "chat.exe"), "rule\tTeam Chat\tshown");
    EXPECT_EQ(shield.Label(), "Team Chat");
    EXPECT_EQ(shield.Kind(), "rule");
    // The kill of the program just shielded is the same violation.
    EXPECT_EQ(nlohmann::json::parse(Text("consumePendingFocusViolations")).size(), 2u);

    // Closed by the user; the next kill shows its own notice in the same window.
    QTest::keyClick(&shield, Qt::Key_Escape);
    ASSERT_FALSE(shield.Shown());
    clock.advanceMillis(6000);
    EXPECT_EQ(AnswerGuardKill(plugin->Enforcer(), "chat.exe"), "rule\tTeam Chat\tshown");
    EXPECT_EQ(shield.Label(), "Team Chat");
    EXPECT_EQ(shield.HintText(), "This window ends on its own. Manage rules in TAVIX.");

    // The program is opened again before the guard ends it: the shield's own wording is back.
    Activate(9);
    Activate(7);
    EXPECT_FALSE(shield.ProgramClosed());
    EXPECT_EQ(shield.Label(), "game");
    EXPECT_EQ(shown, 1);

    // A notice that a blocked-notice start of its own shows (it could not reach this copy): this copy
    // shows none and says so, so that the start hands the program to that notice.
    QTest::keyClick(&shield, Qt::Key_Escape);
    InstanceLock other(InstanceLockPath(kBlockedNoticeName));
    ASSERT_EQ(other.Acquire(), InstanceLock::State::Acquired);
    clock.advanceMillis(6000);
    EXPECT_EQ(AnswerGuardKill(plugin->Enforcer(), "game.exe"), "focus\tgame");
    EXPECT_FALSE(shield.Shown());
}

// The shield windows on screen.
std::vector<ShieldOverlay*> VisibleShields() {
    std::vector<ShieldOverlay*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* shield = qobject_cast<ShieldOverlay*>(w); shield && shield->isVisible())
            out.push_back(shield);
    return out;
}

// Two programs the guard ends 1.5 s apart, in either order, while the desktop program runs: one
// window, which says what it closed last, in the wording of what blocks that program.
TEST_F(FakeDesktopFixture, TwoKillsMakeOneNoticeThatNamesTheNewest) {
    PrivateSession session;
    Value("syncEnforcement", EncodableMap{{"enabled", true},
                                          {"focusSessionActive", true},
                                          {"disciplineMode", "strict"},
                                          {"activeTaskTitle", "Essay"},
                                          {"blockedApps", EncodableList{"xclock.exe", "xcalc.exe"}},
                                          {"blockSources", EncodableMap{{"xcalc.exe", "rule"}}},
                                          {"appNames", EncodableMap{{"xcalc.exe", "Calculator"}}}});
    const struct {
        const char* first;
        const char* second;
        const char* answer;
        const char* body;
    } orders[] = {
        {"xclock.exe", "xcalc.exe", "rule\tCalculator\tshown",
         "TAVIX closed Calculator: an active TAVIX rule blocks it. It will be available again when the rule "
         "ends."},
        {"xcalc.exe", "xclock.exe", "focus\txclock\tshown",
         "TAVIX closed xclock: it is blocked during your focus session. It will be available again when the "
         "session ends."},
    };
    ShieldOverlay& shield = desktop->Shield();
    for (const auto& order : orders) {
        SCOPED_TRACE(order.second);
        AnswerGuardKill(plugin->Enforcer(), order.first);
        ASSERT_TRUE(shield.Shown());
        clock.advanceMillis(1'500);
        EXPECT_EQ(AnswerGuardKill(plugin->Enforcer(), order.second), order.answer);
        EXPECT_EQ(VisibleShields(), std::vector<ShieldOverlay*>{&shield});
        EXPECT_TRUE(shield.ProgramClosed());
        EXPECT_EQ(shield.BodyText(), order.body);
        for (QSize size : {QSize(1280, 720), QSize(1366, 768), QSize(640, 844)})
            ASSERT_TRUE(Draw(shield, size)
                            .save(OutDir() + QStringLiteral("/notice_two_kills_%1_last_%2x%3.png")
                                                 .arg(QString::fromLatin1(order.second).section('.', 0, 0))
                                                 .arg(size.width())
                                                 .arg(size.height())));
        QTest::keyClick(&shield, Qt::Key_Escape);
        ASSERT_FALSE(shield.Shown());
        clock.advanceMillis(6'000);
    }
    EXPECT_EQ(nlohmann::json::parse(Text("consumePendingFocusViolations")).size(), 4u);
}

// Without a running copy, a start 1.5 s after another hands its program to the notice on screen
// and leaves without a window; in either order that one window names the newest program.
TEST(BlockedNotice, ASecondStartHandsItsProgramToTheNoticeOnScreen) {
    const struct {
        const char* first;
        const char* second;
        const char* body;
    } orders[] = {
        {"xclock.exe", "xcalc.exe",
         "TAVIX closed xcalc: it is blocked right now. It will be available again when its block ends."},
        {"xcalc.exe", "xclock.exe",
         "TAVIX closed xclock: it is blocked right now. It will be available again when its block ends."},
    };
    for (const auto& order : orders) {
        SCOPED_TRACE(order.second);
        PrivateSession session;
        // The second start runs beside this one's event loop, as another process would; it never
        // gets to show a window of its own (this notice holds the lock).
        std::thread second;
        std::atomic<bool> secondDone{false};
        int secondCode = -1;
        QObject context;  // nothing of this round runs after it
        QTimer::singleShot(1'500, &context, [&] {
            second = std::thread([&] {
                secondCode = RunBlockedNotice(order.second);
                secondDone = true;
            });
        });
        std::vector<ShieldOverlay*> shown;
        QString body;
        QTimer look;
        look.setInterval(20);
        QObject::connect(&look, &QTimer::timeout, &context, [&] {
            if (!secondDone) return;
            look.stop();
            shown = VisibleShields();
            if (shown.empty()) return;
            body = shown.front()->BodyText();
            QTest::keyClick(shown.front(), Qt::Key_Escape);
        });
        look.start();
        EXPECT_EQ(RunBlockedNotice(order.first, {std::chrono::seconds(60), std::chrono::milliseconds(10)}),
                  0);
        if (second.joinable()) second.join();
        EXPECT_EQ(secondCode, 0);
        EXPECT_EQ(shown.size(), 1u);
        EXPECT_EQ(body, order.body);
        EXPECT_TRUE(VisibleShields().empty());
    }
}

// Without a window system the running copy cannot show the notice: the blocked-notice start does.
TEST(BlockedNotice, ARunningCopyWithoutWindowsLeavesTheNoticeToTheStart) {
    ManualClock clock{1'767'250'800'000'000};
    ForegroundEnforcer enforcer(nullptr, &clock, "tavix.exe");
    enforcer.SetBlockedApps({"game.exe"});
    enforcer.SetEnabled(true);
    EXPECT_EQ(AnswerGuardKill(&enforcer, "game.exe"), "rule\tgame");
}

// Whatever comes to the front ends the time of the program that was there: a window of no tracked
// program credits nobody, and neither does a program that has ended. The program's time is counted
// again only once it is back in front, and coming back is no new opening.
TEST_F(FakeDesktopFixture, EveryChangeInFrontEndsTheRunningProgramsTime) {
    PrivateSession session;
    windows->AddWindow(10, {4245, "/usr/bin/xfdesktop", "Desktop", {0, 0, 1280, 720}});  // never enforced
    windows->AddWindow(11, {0, "", "", {0, 0, 640, 480}});  // its program is not known
    auto usage = [&](const char* app, const char* field) {
        auto u = nlohmann::json::parse(Text("getUsageToday"));
        return u.contains(app) ? u[app][field].get<std::int64_t>() : 0;
    };
    const struct {
        const char* name;
        std::function<void()> leave;
    } rows[] = {
        {"to Tavix's own window", [&] { Activate(1); }},
        {"to a never-enforced program (the desktop)", [&] { Activate(10); }},
        {"to a window whose program is not known", [&] { Activate(11); }},
        {"its window closed, nothing active",
         [&] {
             windows->CloseWindow(9);
             QCoreApplication::processEvents();
         }},
        // Told by the guard's notice before (or without) any change of the window in front.
        {"ended by the guard", [&] { AnswerGuardKill(plugin->Enforcer(), "editor.exe"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        windows->AddWindow(9, {4244, "/usr/bin/editor", "notes.txt", {0, 0, 640, 480}});
        Activate(1);
        Activate(9);
        const std::int64_t before = usage("editor.exe", "seconds");
        clock.advanceMillis(10'400);
        row.leave();
        EXPECT_EQ(usage("editor.exe", "seconds"), before + 10);
        // The user stays elsewhere (the app polls meanwhile): nothing more is credited.
        for (int minute = 0; minute < 20; ++minute) {
            clock.advanceMillis(60'000);
            EXPECT_EQ(usage("editor.exe", "seconds"), before + 10);
        }
        EXPECT_EQ(plugin->Enforcer()->CurrentApp(), "");
    }
    EXPECT_EQ(usage("editor.exe", "opens"), 1);

    // A program the guard ends at each start, shielded as it comes to the front: no time at all,
    // however long the user then spends in Tavix.
    Enforce(false, {"game.exe"});
    for (int start = 0; start < 7; ++start) {
        windows->AddWindow(7, {4300 + start, "/opt/games/Game.exe", "Game Window", {100, 100, 800, 600}});
        Activate(7);
        clock.advanceMillis(61);
        AnswerGuardKill(plugin->Enforcer(), "game.exe");
        windows->CloseWindow(7);
        Activate(1);
        clock.advanceMillis(6'000);
    }
    clock.advanceMillis(13 * 60'000);
    EXPECT_EQ(usage("game.exe", "seconds"), 0);
    EXPECT_EQ(usage("editor.exe", "seconds"), 50);
}

TEST_F(FakeDesktopFixture, FrictionSendsTheProgramBackAndRaisesTheMainWindow) {
    Value("syncAppCategories", EncodableMap{{"frictionApps", EncodableList{"video.exe"}}});
    mainWindow.showMinimized();
    Activate(8);
    EXPECT_EQ(windows->Calls().front(), "iconify 8");
    EXPECT_FALSE(mainWindow.isMinimized());
    EXPECT_EQ(Text("consumePendingChallenge"), "video.exe");
    EXPECT_EQ(Value("consumePendingChallenge"), EncodableValue());
    EXPECT_FALSE(desktop->Shield().Shown());
}

TEST_F(FakeDesktopFixture, GrantUnblocksOneProgramUntilItEndsThenThePolicyIsWhole) {
    Enforce(false, {"game.exe", "chat.exe"});
    Value("syncRules",
          EncodableMap{{"rules", EncodableList{EncodableMap{{"apps", EncodableList{"game.exe", "mail.exe"}}},
                                               EncodableMap{{"allowOnly", true},
                                                            {"apps", EncodableList{"code.exe"}}}}}});
    const std::string whole = Policy();
    EXPECT_NE(whole.find("\nblocked=game.exe|chat.exe\n"), std::string::npos) << whole;

    Value("grantChallengeBreak", EncodableMap{{"packageName", "C:\\Games\\Game.exe"}, {"minutes", 2}});
    const std::string during = Policy();
    EXPECT_NE(during.find("\nblocked=chat.exe\n"), std::string::npos) << during;
    EXPECT_NE(during.find("allowOnly:0;apps:mail.exe\n"), std::string::npos) << during;
    EXPECT_NE(during.find("allowOnly:1;apps:code.exe,game.exe\n"), std::string::npos) << during;

    Activate(7);
    EXPECT_TRUE(windows->Calls().empty());
    EXPECT_FALSE(desktop->Shield().Shown());

    // Early (a timer that fires before the end): nothing changes.
    clock.advanceMillis(2 * 60'000 - 1);
    plugin->CheckGrants();
    EXPECT_TRUE(windows->Calls().empty());
    clock.advanceMillis(1);
    plugin->CheckGrants();
    EXPECT_EQ(windows->Calls(), std::vector<std::string>{"iconify 7"});
    EXPECT_TRUE(desktop->Shield().Shown());
    EXPECT_EQ(Policy(), whole);
}

TEST_F(FakeDesktopFixture, NoGrantLiftsABlockDuringAManagedSession) {
    Enforce(true, {"game.exe"});
    Value("grantChallengeBreak", EncodableMap{{"packageName", "game.exe"}, {"minutes", 30}});
    EXPECT_NE(Policy().find("\nblocked=game.exe\n"), std::string::npos);
    Activate(7);
    EXPECT_EQ(windows->Calls(), std::vector<std::string>{"iconify 7"});
    // The managed session ends while the grant is still live: the program is let through again.
    Enforce(false, {"game.exe"});
    EXPECT_NE(Policy().find("\nblocked=\n"), std::string::npos);
}

TEST(GuardPolicyRules, UnblockedProgramsLeaveBlockRulesAndJoinAllowOnlyRules) {
    const std::string rules =
        "rule=days:1;start:0;end:60;allowOnly:0;apps:game.exe,mail.exe\n"
        "rule=days:;start:0;end:1440;allowOnly:0;apps:game.exe\n"
        "rule=days:2;start:5;end:6;allowOnly:1;apps:code.exe\n"
        "rule=days:3;start:5;end:6;allowOnly:1;apps:game.exe,code.exe\n";
    EXPECT_EQ(RulesTextWithout(rules, {}), rules);
    EXPECT_EQ(RulesTextWithout(rules, {"game.exe"}),
              "rule=days:1;start:0;end:60;allowOnly:0;apps:mail.exe\n"
              "rule=days:2;start:5;end:6;allowOnly:1;apps:code.exe,game.exe\n"
              "rule=days:3;start:5;end:6;allowOnly:1;apps:game.exe,code.exe\n");
    GuardPolicyState s;
    s.lastEnabled = true;
    s.lastBlockedApps = {"Game.EXE", "chat.exe"};
    s.unblockedApps = {"game.exe"};
    EXPECT_EQ(ComposeGuardPolicyText(s),
              "enabled=1\nblocked=chat.exe\nrules_suspended_until=0\nsites=\nblock_adult=0\n");
}

}  // namespace
}  // namespace tavix::runner

namespace tavix::runner {
namespace {

TEST(BlockedNotice, TextsAnswersAndRememberedNames) {
    EXPECT_EQ(BlockedNoticeText("rule"),
              "An active TAVIX rule blocks this app. It will be available again when the rule ends.");
    EXPECT_EQ(BlockedNoticeText("focus"),
              "Your focus session blocks this app. It will be available again when the session ends.");
    EXPECT_EQ(BlockedNoticeText("managed"),
              "Your organization's managed session blocks this app. It will be "
              "available again when the managed session ends.");
    EXPECT_EQ(BlockedNoticeText("guard"),
              "TAVIX blocks this app right now. It will be available again when its block ends.");

    EXPECT_EQ(FormatBlockedAnswer("focus", "My\tCalc\n"), "focus\tMy Calc ");
    EXPECT_EQ(FormatBlockedAnswer("rule", "My\tCalc", true), "rule\tMy Calc\tshown");
    struct Answer {
        const char* line;
        bool parsed;
        const char* source;
        const char* name;
        bool shown;
    };
    const Answer answers[] = {
        {"managed\tCalculator", true, "managed", "Calculator", false},
        {"focus\tTeam Chat\tshown", true, "focus", "Team Chat", true},
        {"rule\tGame\tother", true, "rule", "Game", false},
        {"rule\t\xff\xfe", true, "rule", "", false},  // not UTF-8: no name
        {"", false, "", "", false},
        {"\tname", false, "", "", false},
    };
    for (const Answer& a : answers) {
        SCOPED_TRACE(a.line);
        auto parsed = ParseBlockedAnswer(a.line);
        ASSERT_EQ(parsed.has_value(), a.parsed);
        if (!parsed) continue;
        EXPECT_EQ(parsed->source, a.source);
        EXPECT_EQ(parsed->name, a.name);
        EXPECT_EQ(parsed->shown, a.shown);
    }

    testsupport::TempDir dir;
    const auto file = dir / "preferences.json";
    testsupport::WriteFile(file,
                           R"({"tavix.discipline_mode":"strict",)"
                           R"("tavix.app_names_v1":"{\"xcalc.exe\":\"Calculator\",\"blank.exe\":\"  \"}"})");
    EXPECT_EQ(ReadRememberedAppName(file, "xcalc.exe"), "Calculator");
    EXPECT_EQ(ReadRememberedAppName(file, "blank.exe"), "");
    EXPECT_EQ(ReadRememberedAppName(file, "other.exe"), "");
    EXPECT_EQ(ReadRememberedAppName(dir / "missing.json", "xcalc.exe"), "");
    testsupport::WriteFile(file, "{not json");
    EXPECT_EQ(ReadRememberedAppName(file, "xcalc.exe"), "");

    // What the notice says, by what is known: the running copy's answer, the remembered name, and
    // last the exe name without ".exe".
    testsupport::WriteFile(file, R"({"tavix.app_names_v1":"{\"xcalc.exe\":\"Calculator\"}"})");
    struct Notice {
        const char* exe;
        std::optional<BlockedAnswer> answer;
        const char* name;
        const char* source;
    };
    const Notice notices[] = {
        {"game.exe", BlockedAnswer{"focus", "Game Deluxe"}, "Game Deluxe", "focus"},
        {"xcalc.exe", BlockedAnswer{"managed", ""}, "Calculator", "managed"},
        {"xcalc.exe", std::nullopt, "Calculator", "guard"},
        {"game.exe", std::nullopt, "game", "guard"},
        {"Game.EXE", BlockedAnswer{"whatever", ""}, "Game", "guard"},
    };
    for (const Notice& n : notices) {
        SCOPED_TRACE(n.exe);
        const BlockedNoticeContent c = ComposeBlockedNotice(n.exe, n.answer, file);
        EXPECT_EQ(c.name, n.name);
        EXPECT_EQ(c.source, n.source);
        EXPECT_EQ(c.title, QString::fromUtf8(n.name) + " is blocked");
        EXPECT_EQ(c.text, BlockedNoticeText(n.source));
    }
    // No running copy and no preferences file at all: the name without ".exe" all the same.
    EXPECT_EQ(ComposeBlockedNotice("game.exe", std::nullopt, dir / "missing.json").name,
              QStringLiteral("game"));
}

// A blocked-notice start tells the running copy, which records one violation and answers with the
// source and name the app gave; the notice of another program also reaches it while one shows.
TEST(BlockedNotice, TheRunningCopyRecordsTheGuardKillAndAnswers) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
    testsupport::ScopedEnv appData("APPDATA", dir.path().string());
    testsupport::WriteFile(dir / "Tavix" / "Tavix" / "preferences.json",
                           R"({"tavix.app_names_v1":"{\"chat.exe\":\"Team Chat\"}"})");
    ManualClock clock{1'767'250'800'000'000};
    ForegroundEnforcer enforcer(nullptr, &clock, "tavix.exe");
    enforcer.SetBlockedApps({"xcalc.exe"});
    enforcer.SetBlockDetails({{"xcalc.exe", {"focus", "Calculator"}}});
    enforcer.SetEnabled(true);
    InstanceServer server(InstanceSocketPath(kInstanceName));
    server.SetBlockedHandler([&](const std::string& exe) { return AnswerGuardKill(&enforcer, exe); });
    ASSERT_TRUE(server.Listen());

    auto ask = [](std::string exe) {
        std::optional<std::string> answer;
        std::atomic<bool> done{false};
        std::thread t([&] {
            answer = TellRunningCopyBlocked(InstanceSocketPath(kInstanceName), exe, std::chrono::seconds(30));
            done = true;
        });
        while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        t.join();
        return answer;
    };
    EXPECT_EQ(ask("xcalc.exe"), std::optional<std::string>("focus\tCalculator"));
    EXPECT_EQ(ask("xcalc.exe"), std::optional<std::string>("focus\tCalculator"));  // a repeat: not recorded
    EXPECT_EQ(ask("chat.exe"), std::optional<std::string>("rule\tTeam Chat"));     // named as remembered
    EXPECT_EQ(ask("bad|name"), std::optional<std::string>(""));
    auto v = nlohmann::json::parse(enforcer.ConsumeViolationsJson());
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0]["appName"], "Calculator");
    EXPECT_EQ(v[0]["source"], "focus");
    EXPECT_EQ(v[1]["appName"], "Team Chat");
    EXPECT_EQ(v[1]["source"], "rule");

    // No running copy: no answer, at once.
    testsupport::ScopedEnv elsewhere("XDG_RUNTIME_DIR", (dir / "none").string());
    EXPECT_EQ(
        TellRunningCopyBlocked(InstanceSocketPath(kInstanceName), "xcalc.exe", std::chrono::seconds(30)),
        std::nullopt);
}

TEST(BlockedNotice, EndsOnItsOwnAfterTheLimitAndOnlyOneRunsAtATime) {
    PrivateSession session;
    // No input at all: the shield goes once the limit has passed (the limit here is short).
    EXPECT_EQ(RunBlockedNotice("Game.EXE", {std::chrono::milliseconds(300), std::chrono::milliseconds(10)}),
              0);
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(w->objectName() == "TavixShieldOverlay" && w->isVisible());

    // While another notice holds the lock (one that never answers), a new one shows nothing.
    InstanceLock other(InstanceLockPath(kBlockedNoticeName));
    ASSERT_EQ(other.Acquire(), InstanceLock::State::Acquired);
    EXPECT_EQ(RunBlockedNotice("steam", {std::chrono::seconds(60), std::chrono::seconds(60)}), 0);
}

}  // namespace
}  // namespace tavix::runner
