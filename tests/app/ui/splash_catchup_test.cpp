// The splash's route decision on a manual clock, and the root view's catch-up with a pending
// friction challenge when the app comes back to the foreground.
#include <gtest/gtest.h>

#include <QCoro/QCoroTimer>
#include <QTest>

#include "app/screens/common/challenge_sheet.h"
#include "app/screens/shell/home_widget.h"
#include "app/screens/shell/tavix_app.h"
#include "app/screens/splash/splash_screen.h"
#include "engine/binary_messenger.h"
#include "engine/ui/lifecycle.h"
#include "app/widgets/text_field.h"
#include "engine/ui/navigator.h"
#include "engine/ui/overlay_host.h"
#include "shell_world.h"
#include "tests/support/scripted_channel_plugin.h"

namespace tavix {
namespace {

using namespace shelltest;
using namespace std::chrono_literals;
using testsupport::ScriptedChannelPlugin;

// The checks run in a fixed order: sign-in, onboarding, a completed session, the link, then the
// dashboard. Each row pins one step of it. For example, a signed-in, onboarded user with a
// completed session and a link to "/rules" still lands on "/focus", because the completed session
// is looked at before the link.
TEST(Splash, DecisionTable) {
    struct Row {
        bool signedIn, onboarded, completed;
        std::optional<QString> link;
        const char* route;
    };
    const std::vector<Row> rows = {
        {false, true, true, std::nullopt, "/auth"},  // nobody signed in wins over a completed session
        {false, false, false, std::nullopt, "/auth"},
        {true, false, true, std::nullopt, "/complete-profile"},
        {true, true, true, QStringLiteral("/rules"), "/focus"},
        {true, true, false, QStringLiteral("/rules"), "/rules"},
        {true, true, false, std::nullopt, "/dashboard"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(SplashScreen::chooseRoute(r.signedIn, r.onboarded, r.completed, r.link), r.route);
}

TEST(HomeTile, LinksRoutesAndTheIdleClock) {
    EXPECT_EQ(TavixHomeWidgetService::routeForUri(QStringLiteral("tavix://focus?action=resume")), "/focus");
    EXPECT_EQ(TavixHomeWidgetService::routeForUri(QStringLiteral("tavix://rules?action=open")), "/rules");
    // The path after the host counts as well: "focus/rules" leads to the rules page, not to the
    // focus page its host alone would give.
    EXPECT_EQ(TavixHomeWidgetService::routeForUri(QStringLiteral("tavix://focus/rules")), "/rules");
    EXPECT_EQ(TavixHomeWidgetService::routeForUri(std::nullopt), std::nullopt);
    // The label takes whole minutes and prints hours and minutes, both padded to two digits: 90 is
    // 1 h 30 min, so "01:30".
    EXPECT_EQ(TavixHomeWidgetService::idleClockLabel(25), "00:25");
    EXPECT_EQ(TavixHomeWidgetService::idleClockLabel(90), "01:30");
    EXPECT_EQ(runSync(TavixHomeWidgetService::requestFocusWidgetPin()),
              TavixWidgetPinResult::unsupportedPlatform);
    EXPECT_EQ(runSync(TavixHomeWidgetService::initiallyLaunchedFromHomeWidget()), std::nullopt);
}

// The splash's wait, moved by the manual clock: it ends once the clock has passed its length.
struct ClockDelay {
    ManualClock* clock;
    std::vector<std::int64_t> requested;
    // The returned function holds this object's address and reads it again after every suspension,
    // so both this object and that function have to outlive a running wait. A request for 1700 ms
    // becomes a deadline 1,700,000 µs after the manual clock's present reading.
    SplashScreen::Delay delay() {
        return [this](std::chrono::milliseconds ms) -> QCoro::Task<> {
            const std::int64_t until = clock->micros() + ms.count() * 1000;
            requested.push_back(ms.count());
            // The real 1 ms timer only hands control back to the event loop. The manual clock
            // alone ends the wait, so a test that does not advance it keeps the splash waiting.
            while (clock->micros() < until) {
                QTimer t;
                t.setSingleShot(true);
                t.start(1);
                co_await t;
            }
        };
    }
};

struct SplashRun {
    // Member order matters: the world is built first because the delay takes the address of its
    // clock, and the start time is read from that same clock.
    ShellWorld world;
    ClockDelay delay{&world.env.clock, {}};
    std::int64_t start = world.env.clock.micros();

    // The delay is a setting shared by all splash screens. The destructor puts the default back
    // before the members go, so a later splash cannot call into a destroyed ClockDelay.
    SplashRun() { SplashScreen::setDelay(delay.delay()); }
    ~SplashRun() { SplashScreen::setDelay({}); }
    // Null when the top page is something other than a splash, which is why callers assert on it.
    SplashScreen* splash() { return qobject_cast<SplashScreen*>(appRouter().topPage()); }
    // Shows the splash; its loading runs on.
    void show() {
        appRouter().go("/");
        pump();
    }
    // Lets queued work and short timers run (the splash's wait polls the clock every millisecond).
    static void pump() {
        // About 20 ms of real time pass here and none on the manual clock, so the durations the
        // tests compare are not affected by pumping.
        for (int i = 0; i < 5; ++i) QTest::qWait(4);
    }
    // Moves the clock in 100 ms steps until the location leaves "/"; the ms it took.
    std::int64_t runToRoute() {
        // Pumping before each advance lets the splash react to the present time first, and the
        // second check stops the clock from moving once more after the route changed. A 1700 ms
        // wait therefore takes 17 advances and gives exactly 1700. If the splash stays put, the
        // loop gives up after 100 steps and the result is 10000.
        for (int i = 0; i < 100 && appRouter().location() == "/"; ++i) {
            pump();
            if (appRouter().location() != "/") break;
            world.env.clock.advanceMillis(100);
        }
        pump();
        // Counted from the construction of the run, not from show(), so any time a test adds in
        // between is included.
        return (world.env.clock.micros() - start) / 1000;
    }
};

TEST(Splash, NobodySignedInGoesToSignInAfterTheMinimumWait) {
    SplashRun run;
    // Onboarding is set as done so that the missing sign-in is the only thing left that can lead
    // to "/auth".
    run.world.user.edit([](UserModel& u) { u.onboardingComplete = true; });
    run.show();
    ASSERT_TRUE(run.splash());
    // One entry means the splash asked for its minimum wait once.
    EXPECT_EQ(run.delay.requested, std::vector<std::int64_t>{1700});
    EXPECT_EQ(run.runToRoute(), 1700);
    EXPECT_EQ(appRouter().location(), "/auth");
    // The profile is loaded once even though nobody is signed in.
    EXPECT_EQ(run.world.user.loads, 1);
}

TEST(Splash, SignedInRoutesByProfileAndWaitsForSlowLoading) {
    {
        SplashRun run;
        SignedInBackend backend;
        BackendService::setInstance(&backend);
        run.show();
        EXPECT_EQ(run.runToRoute(), 1700);
        EXPECT_EQ(appRouter().location(), "/complete-profile");
        // The backend is local to this block and was handed over by address, so the service has to
        // let go of it before the block ends.
        BackendService::setInstance(nullptr);
    }
    {
        SplashRun run;
        SignedInBackend backend;
        BackendService::setInstance(&backend);
        run.world.user.edit([](UserModel& u) { u.onboardingComplete = true; });
        // Copies of an AsyncResult share one state: the user's load waits on the copy, and setting
        // the value here later releases it.
        AsyncResult<void> gate;
        run.world.user.loadGate = gate;
        run.show();
        // The profile takes 3 s: the route waits for it.
        for (int i = 0; i < 30; ++i) {
            // Thirty steps of 100 ms make 3000 ms. The minimum wait is over after 1700 of them, so
            // from then on only the gate holds the splash back.
            run.pump();
            run.world.env.clock.advanceMillis(100);
        }
        run.pump();
        EXPECT_EQ(appRouter().location(), "/");
        gate.setValue();
        run.pump();
        EXPECT_EQ(appRouter().location(), "/dashboard");
        // Opening the gate moves no clock. The total staying at 3000 shows that the minimum wait
        // runs alongside the loading and is not added after it.
        EXPECT_EQ((run.world.env.clock.micros() - run.start) / 1000, 3000);
        BackendService::setInstance(nullptr);
    }
}

TEST(Splash, ALoadErrorIsLoggedAndTheSplashRoutesOnWhatItHas) {
    SplashRun run;
    SignedInBackend backend;
    BackendService::setInstance(&backend);
    // The capture has to exist before the splash is shown, since the load error is logged while
    // the splash runs.
    LogCapture log;
    run.world.user.failLoad = true;
    run.show();
    run.runToRoute();
    EXPECT_EQ(appRouter().location(), "/complete-profile");
    EXPECT_TRUE(log.contains("[Splash] load error: profile store unreadable"));
    BackendService::setInstance(nullptr);
}

// The desktop program's side for the catch-up: a queued challenge, taken by the first call.
struct CatchUp {
    ShellWorld world{{1280, 720}, true};
    engine::InProcessMessenger messenger;
    ScriptedChannelPlugin plugin{&messenger, "tavix/device_control"};
    std::unique_ptr<TavixApp> app;
    CatchUp() {
        engine::setDefaultBinaryMessenger(&messenger);
        // These are the standing answers: null means nothing is pending. A test queues a single
        // answer over them, and once that is taken the null answer applies again, so one queued
        // challenge cannot start two countdowns.
        plugin.on("consumePendingChallenge", ScriptedChannelPlugin::value(engine::EncodableValue()));
        plugin.on("consumePendingBreakRequest", ScriptedChannelPlugin::value(engine::EncodableValue()));
        plugin.on("grantChallengeBreak", ScriptedChannelPlugin::value(true));
        plugin.on("syncBlockMessages", ScriptedChannelPlugin::notImplemented());
        ui::MediaInfo::instance().setTimeScale(0.01);  // the countdown's 1 s steps take 10 ms
    }
    ~CatchUp() {
        // Calls in flight finish while the channel is still there.
        testsupport::runUntil([] { return AppStateScope::pendingWork() == 0; }, 20s);
        ui::MediaInfo::instance().setTimeScale(1.0);
        // The app goes while the messenger is still the default one. Only then is the default
        // cleared, before the messenger itself is destroyed as a member.
        app.reset();
        engine::setDefaultBinaryMessenger(nullptr);
    }
    // Kept apart from the constructor so that a test can set the discipline mode and the route
    // first and the app's first build already sees them.
    void start() {
        app = std::make_unique<TavixApp>(appRouter());
        app->resize(1280, 720);
        settle();
    }
};

TEST(CatchUp, APendingChallengeOnReturnInBalancedModeGrantsFifteenMinutesAfterTheCountdown) {
    CatchUp c;
    c.world.user.edit([](UserModel& u) { u.disciplineMode = "balanced"; });
    c.world.go("/dashboard");
    c.start();
    EXPECT_EQ(UnblockSteps::frictionSeconds("balanced"), 10);
    EXPECT_EQ(UnblockSteps::frictionSeconds("beast"), 20);

    // Queued only after the start, so it is the return to the foreground that picks it up and not
    // the app's first look.
    c.plugin.queue("consumePendingChallenge",
                   ScriptedChannelPlugin::value(engine::EncodableValue("game.exe")));
    c.world.env.leaveAndReturn();
    // The countdown counts on the monotonic clock: nothing is granted before it ran out.
    ASSERT_TRUE(testsupport::runUntil(
        [&] { return appRouter().topPage() && appRouter().topPage()->objectName() == "BreakFrictionDelayPage"; },
        10s));
    // Nine of the ten seconds of balanced mode: one second is still left, so settling must not
    // produce a grant. The next advance completes the ten.
    c.world.env.clock.advance(9s);
    settle();
    EXPECT_EQ(c.plugin.callCount("grantChallengeBreak"), 0);
    c.world.env.clock.advance(1s);
    ASSERT_TRUE(testsupport::runUntil([&] { return c.plugin.callCount("grantChallengeBreak") == 1; }, 20s));
    const engine::MethodCall* grant = c.plugin.lastCall("grantChallengeBreak");
    EXPECT_EQ(intArg(grant->arguments, "minutes"), 15);
    EXPECT_EQ(arg(grant->arguments, "packageName")->asString(), std::optional<std::string>("game.exe"));
    settle();
    EXPECT_EQ(appRouter().location(), "/dashboard");  // the countdown page is gone
}

TEST(CatchUp, LeavingTheCountdownGrantsNothingAndAnEmptyNameIsNone) {
    CatchUp c;
    c.world.go("/dashboard");
    c.start();
    // An empty name is handled like the null answer: no countdown opens. The second half then
    // queues a real name on the same app, which shows that the empty one did not block later
    // challenges.
    c.plugin.queue("consumePendingChallenge", ScriptedChannelPlugin::value(engine::EncodableValue("")));
    c.world.env.leaveAndReturn();
    settle();
    EXPECT_FALSE(appRouter().topPage()->objectName() == "BreakFrictionDelayPage");

    c.plugin.queue("consumePendingChallenge",
                   ScriptedChannelPlugin::value(engine::EncodableValue("game.exe")));
    c.world.env.leaveAndReturn();
    ASSERT_TRUE(testsupport::runUntil(
        [&] {
            return appRouter().topPage() && appRouter().topPage()->objectName() == "BreakFrictionDelayPage";
        },
        10s));
    ASSERT_TRUE(appRouter().handleBack());  // back cancels
    settle();
    EXPECT_EQ(c.plugin.callCount("grantChallengeBreak"), 0);
}

TEST(CatchUp, StrictModeGrantsOnlyWhatTheChallengeAwards) {
    CatchUp c;
    c.world.user.edit([](UserModel& u) { u.disciplineMode = "beast"; });
    c.world.go("/dashboard");
    c.start();
    // The steps are one shared object, so the whole set is copied here and assigned back once both
    // rounds are over. The replacements below refer to locals of this test and must not stay
    // installed after it.
    UnblockSteps saved = UnblockSteps::instance();
    std::vector<ChallengeDifficulty> asked;
    // Answering true stands for a countdown that was waited out, so neither the page nor the clock
    // plays a part in this test.
    UnblockSteps::instance().frictionDelay = [](QWidget*, QString, QString) -> QCoro::Task<bool> {
        co_return true;
    };
    UnblockSteps::instance().blockChallenge =
        [&](QWidget*, std::string key, ChallengeDifficulty d,
            OnboardingProfile p) -> QCoro::Task<std::optional<std::chrono::minutes>> {
        asked.push_back(d);
        EXPECT_EQ(key, "game.exe");
        EXPECT_EQ(p.disciplineMode, "beast");
        // The difficulty was stored just above, so the size is 1 in the first round, which answers
        // with no reward, and 2 in the second, which awards two minutes.
        co_return asked.size() == 1 ? std::nullopt : std::optional<std::chrono::minutes>(2min);
    };
    for (int round = 0; round < 2; ++round) {
        c.plugin.queue("consumePendingChallenge",
                       ScriptedChannelPlugin::value(engine::EncodableValue("game.exe")));
        c.world.env.leaveAndReturn();
        settle();
        // A round has to finish completely before the next challenge is queued. Otherwise the
        // rounds could overlap, and the count that tells them apart would be wrong.
        ASSERT_TRUE(testsupport::runUntil([] { return AppStateScope::pendingWork() == 0; }, 20s));
    }
    UnblockSteps::instance() = saved;
    ASSERT_EQ(asked,
              (std::vector<ChallengeDifficulty>{ChallengeDifficulty::brutal, ChallengeDifficulty::brutal}));
    ASSERT_EQ(c.plugin.callCount("grantChallengeBreak"), 1);  // the failed challenge granted nothing
    // The two minutes come from the challenge's answer, unlike balanced mode, which grants fifteen
    // without a challenge.
    EXPECT_EQ(intArg(c.plugin.lastCall("grantChallengeBreak")->arguments, "minutes"), 2);
}

TEST(CatchUp, StrictModeRunsTheChallengeSheetAndGrantsItsReward) {
    CatchUp c;
    // With a random source that gives 0 each time, the sheet makes the same choices on every run.
    // The hook is shared, so it is cleared at the end.
    BlockChallengeSheet::setRandomForTests([](int) { return 0; });
    c.world.user.edit([](UserModel& u) { u.disciplineMode = "strict"; });
    c.world.go("/dashboard");
    c.start();
    ui::OverlayHost::install(c.app.get());  // the main window's overlays
    c.plugin.queue("consumePendingChallenge",
                   ScriptedChannelPlugin::value(engine::EncodableValue("game.exe")));
    c.world.env.leaveAndReturn();
    ASSERT_TRUE(testsupport::runUntil(
        [&] { return appRouter().topPage() && appRouter().topPage()->objectName() == "BreakFrictionDelayPage"; },
        10s));
    // Strict mode's countdown has run out after these 15 s. The challenge sheet comes only after
    // it.
    c.world.env.clock.advance(15s);
    BlockChallengeSheet* sheet = nullptr;
    ASSERT_TRUE(testsupport::runUntil(
        [&] {
            // A sheet can be found before it has a session, and the lines below read the session,
            // so only a sheet that has one ends the wait.
            for (auto* s : c.app->findChildren<BlockChallengeSheet*>())
                if (s->session()) sheet = s;
            return sheet != nullptr;
        },
        10s));
    EXPECT_EQ(sheet->session()->difficulty(), ChallengeDifficulty::hard);
    // The answer is read from the running session, so the test does not depend on which challenge
    // was drawn.
    sheet->answerField()->setText(QString::fromStdString(sheet->session()->challenge().answer));
    sheet->submit();
    ASSERT_TRUE(testsupport::runUntil([&] { return c.plugin.callCount("grantChallengeBreak") == 1; }, 20s));
    const engine::MethodCall* grant = c.plugin.lastCall("grantChallengeBreak");
    EXPECT_EQ(arg(grant->arguments, "packageName")->asString(), std::optional<std::string>("game.exe"));
    EXPECT_EQ(intArg(grant->arguments, "minutes"),
              breakRewardFor(ChallengeDifficulty::hard).count());
    settle();
    BlockChallengeSheet::setRandomForTests(nullptr);
}

TEST(RootView, TextScaleAndThemeFollowTheUser) {
    // The scale moves in steps by width, and a step begins at its own edge: 339 still gives 0.92
    // while 340 gives 0.97.
    EXPECT_DOUBLE_EQ(TavixApp::textScaleFor(1.0, 339, 1.0), 0.92);
    EXPECT_DOUBLE_EQ(TavixApp::textScaleFor(1.0, 340, 1.0), 0.97);
    EXPECT_DOUBLE_EQ(TavixApp::textScaleFor(1.0, 390, 1.0), 1.0);
    EXPECT_DOUBLE_EQ(TavixApp::textScaleFor(1.0, 600, 1.0), 1.08);
    EXPECT_DOUBLE_EQ(TavixApp::textScaleFor(1.0, 1280, 1.0), 1.14);
    // A third argument of 1.5 comes out as 1.5 and is not multiplied by the width's step, which
    // would give 1.14 × 1.5 = 1.71.
    EXPECT_DOUBLE_EQ(TavixApp::textScaleFor(1.0, 1280, 1.5), 1.5);
    // A first argument of 1.3 is held down to 1.18, even on a wide window.
    EXPECT_DOUBLE_EQ(TavixApp::textScaleFor(1.3, 1000, 1.0), 1.18);
    EXPECT_EQ(rootDarkTheme(false).scaffoldBackground, QColor::fromRgba(0xFF0B0F14));
    EXPECT_EQ(rootDarkTheme(true).scaffoldBackground, QColor::fromRgba(0xFF05070A));
    EXPECT_EQ(rootDarkTheme(true).colorScheme.primary, QColor::fromRgba(0xFFFF6A3D));
}

TEST(RootView, StateObjectsAreMadeOnFirstReadInOrder) {
    AppStateScope& scope = AppStateScope::instance();
    scope.resetForTests();
    ui::FrameScheduler::instance().reset();
    ProviderEnv env;
    FocusProvider focus;
    TestUser user;
    FocusRulesProvider rules;
    // User, focus and rules are supplied by the test. The last argument is null, so the scope
    // makes the behaviour state itself, and the test deletes it at the end.
    scope.install(&user, &focus, &rules, nullptr);
    EXPECT_TRUE(scope.creationOrder().empty());
    resetAppRouterForTests();
    {
        // Constructing the app is enough to trigger the first build, so the order is checked
        // before any event loop turn.
        TavixApp app(appRouter());
        // The first build reads the behaviour state (made over the focus state), then the user state.
        EXPECT_EQ(scope.creationOrder(), (std::vector<std::string>{"focus", "behavior", "user"}));
        EXPECT_FALSE(scope.hasRules());
        settle();
        // After the first frame the rule state is made to follow the user's discipline mode.
        EXPECT_TRUE(scope.hasRules());
        user.edit([](UserModel& u) { u.disciplineMode = "beast"; });
        settle();
        EXPECT_EQ(rules.disciplineMode(), "beast");
    }
    resetAppRouterForTests();
    // The app is already gone here. The behaviour state is deleted while the focus state it was
    // made over still exists, and it is fetched before the reset makes the scope forget it.
    delete &scope.behavior();
    scope.resetForTests();
}

}  // namespace
}  // namespace tavix
