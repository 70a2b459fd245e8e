// The route table, the main shell (layout by width, the push to enforcement) and the back trail,
// driven through the app's router in an offscreen window.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QVariantAnimation>

#include "app/screens/focus/focus_screen.h"
#include "app/screens/shell/placeholder_page.h"
#include "app/screens/pools/pool_detail_screen.h"
#include "app/screens/splash/splash_screen.h"
#include "app/screens/common/desktop_update_panel.h"
#include "app/widgets/dialogs.h"
#include "engine/ui/navigator.h"
#include "engine/ui/notice_host.h"
#include "shell_world.h"

namespace tavix {
namespace {

using namespace shelltest;
using namespace std::chrono_literals;

// Pins the app's navigation and its enforcement pushes to exact values: the route table and
// transition specs by direct calls, the rest through a ShellWorld. There a test navigates, edits
// the user or advances the manual clock and timers, lets the queued work settle, and then reads
// the router, the shell, the back trail or the calls recorded by the fake device channel. The
// router, the trail, the last tab index and the media settings are shared by the process, so a
// test starts by building a world or setting the value it depends on. Reading before the settle
// would see the state before the change.
const char* name(PageTransition t) {
    switch (t) {
        case PageTransition::slideUp:
            return "slide-up";
        case PageTransition::slide:
            return "slide";
        case PageTransition::fade:
            return "fade";
        case PageTransition::tab:
            return "tab";
        case PageTransition::focusLaunch:
            return "focus launch";
    }
    // Reached only by a value outside the cases above. The comparison in the table test then fails
    // on "?", and without a default label the compiler can warn about a new enumerator.
    return "?";
}

TEST(RouteTable, EveryPathWithItsScreenShellFlagAndTransition) {
    struct Row {
        const char* path;
        const char* screen;
        const char* transition;
        bool shell;
    };
    // Rows are compared by position, so the order counts as well as the content: a new route goes
    // in at the same place here as in the table.
    const std::vector<Row> expected = {
        {"/", "SplashScreen", "fade", false},
        {"/auth", "AuthScreen", "slide-up", false},
        {"/onboarding", "OnboardingScreen", "fade", false},
        {"/complete-profile", "CompleteProfileScreen", "fade", false},
        {"/first_task", "FocusScreen", "fade", false},
        {"/dashboard", "DashboardScreen", "tab", true},
        {"/rules", "FocusRulesScreen", "tab", true},
        {"/apps/distracting", "AppCategoryScreen", "slide", true},
        {"/apps/friction", "AppCategoryScreen", "slide", true},
        {"/apps/always-allowed", "AppCategoryScreen", "slide", true},
        {"/apps/never-allowed", "AppCategoryScreen", "slide", true},
        {"/focus", "FocusScreen", "tab", true},
        {"/analytics", "AnalyticsScreen", "tab", true},
        {"/insights", "InsightsScreen", "tab", true},
        {"/streak-history", "StreakHistoryScreen", "slide", true},
        {"/settings", "SettingsScreen", "tab", true},
        {"/profile", "ProfileScreen", "tab", true},
        {"/managed-mode", "ManagedModeScreen", "tab", true},
        {"/terms", "LegalScreen", "slide", false},
        {"/privacy", "LegalScreen", "slide", false},
        {"/shield/mode", "ShieldModePage", "slide", false},
        {"/shield/blocked-apps", "ShieldBlockedAppsPage", "slide", false},
        {"/shield/focus-goal", "ShieldFocusGoalPage", "slide", false},
        {"/shield/appearance", "ShieldAppearancePage", "slide", false},
        {"/shield/widget", "ShieldWidgetPage", "slide", false},
        {"/shield/permissions", "ShieldPermissionsPage", "slide", false},
        {"/shield/launcher", "ShieldLauncherPage", "slide", false},
        {"/app-picker", "AppPickerScreen", "slide-up", false},
        {"/settings/emergency-pass", "EmergencyPassScreen", "slide", false},
        {"/settings/vacation-pass", "VacationPassScreen", "slide", false},
        {"/scheduled-sessions", "FocusRulesScreen", "slide", false},
        {"/focus-pools", "FocusPoolScreen", "slide", false},
        {"/focus-pools/:id", "PoolDetailScreen", "slide", false},
        {"/focus-wrap", "FocusWrapScreen", "slide-up", false},
    };
    const auto& table = routeTable();
    // Stops the test on a size mismatch, since the loop indexes expected with the table's
    // positions and would run past its end.
    ASSERT_EQ(table.size(), expected.size());
    int shellRoutes = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(table[i].path, QString::fromLatin1(expected[i].path));
        EXPECT_EQ(table[i].screen, QString::fromLatin1(expected[i].screen));
        EXPECT_STREQ(name(table[i].transition), expected[i].transition);
        EXPECT_EQ(table[i].shell, expected[i].shell);
        shellRoutes += table[i].shell ? 1 : 0;
    }
    // Also guards the list above: changing a shell flag in both places still fails until this
    // count is changed on purpose.
    EXPECT_EQ(shellRoutes, 13);
}

TEST(RouteTable, TransitionTimings) {
    struct Row {
        ui::TransitionSpec spec;
        int forward, reverse;
        QPointF offset;
        double scale;
        bool fade;
    };
    ui::RouteState plain = ui::RouteState::fromLocation("/insights");
    // The tab page's offset depends on this shared index, so an earlier test's tab must not leak
    // in. /insights has no tab index and drifts by 0.05 from the right.
    lastTabIndex() = -1;
    // The columns are forward and reverse milliseconds, offset, scale and fade. The slides only
    // move and the fade page only fades, while a tab page does both over a small offset and the
    // focus launch also scales from 0.97.
    const std::vector<Row> rows = {
        {slideUpPage(), 320, 260, {0, 1}, 1.0, false},
        {slidePage(), 300, 250, {1, 0}, 1.0, false},
        {fadePage(), 220, 180, {0, 0}, 1.0, true},
        {tabPage(plain), 280, 220, {0.05, 0}, 1.0, true},
        {focusLaunchPage(), 560, 240, {0.08, 0}, 0.97, true},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.spec.forwardMs, r.forward);
        EXPECT_EQ(r.spec.reverseMs, r.reverse);
        EXPECT_EQ(r.spec.offset, r.offset);
        EXPECT_DOUBLE_EQ(r.spec.scale, r.scale);
        EXPECT_EQ(r.spec.fade, r.fade);
    }
    // Taken by position, so the assertion on the path catches a shifted table before the
    // transitions are judged. Only launch=1 selects the launch transition; launch=true stays an
    // ordinary tab change.
    const RouteEntry& focus = routeTable()[11];
    ASSERT_EQ(focus.path, "/focus");
    EXPECT_EQ(transitionOf(focus, ui::RouteState::fromLocation("/focus?launch=1")),
              PageTransition::focusLaunch);
    EXPECT_EQ(transitionOf(focus, ui::RouteState::fromLocation("/focus?launch=true")), PageTransition::tab);
    EXPECT_EQ(transitionOf(focus, ui::RouteState::fromLocation("/focus")), PageTransition::tab);
}

// tabDriftDx both returns the drift and remembers the tab it was asked about, so the order of
// these calls is part of the test. A higher index than the last comes from the right with 0.05, a
// lower one from the left with -0.05.
TEST(RouteTable, TabDriftFollowsTheLastTab) {
    lastTabIndex() = -1;
    EXPECT_DOUBLE_EQ(tabDriftDx("/dashboard"), 0.05);  // the first tab page of the run
    EXPECT_DOUBLE_EQ(tabDriftDx("/focus"), 0.05);      // 2 after 0: from the right
    EXPECT_DOUBLE_EQ(tabDriftDx("/rules"), -0.05);     // 1 after 2: from the left
    EXPECT_DOUBLE_EQ(tabDriftDx("/insights"), 0.05);   // no tab index
    // The /insights call has left the index of /rules in place, which is why /profile is compared
    // with 1 next.
    EXPECT_EQ(lastTabIndex(), 1);
    EXPECT_DOUBLE_EQ(tabDriftDx("/profile"), 0.05);  // 4 after 1
    // A page below a tab counts as that tab and the query is ignored, so this gives the index of
    // /settings.
    EXPECT_EQ(tabIndexOf("/settings/vacation-pass?x=1"), 3);
    EXPECT_EQ(tabIndexOf("/analytics"), -1);
}

// Keywords that match nothing end at /dashboard, so a push with unknown content still opens a
// page.
TEST(RouteTable, PushPayloadsBecomeRoutes) {
    EXPECT_EQ(routeForPushKeyword("weekly"), "/insights");
    EXPECT_EQ(routeForPushKeyword("blocked_apps"), "/shield/blocked-apps");
    EXPECT_EQ(routeForPushKeyword("community"), "/focus-pools");
    EXPECT_EQ(routeForPushKeyword("Rules"), "/dashboard");  // compared exactly
    EXPECT_EQ(routeForPushKeyword("anything"), "/dashboard");
}

TEST(AppShell, PlaceholdersNameTheirRouteAndPoolPayloadsStackOnTheList) {
    ShellWorld world;
    world.go("/no-such-page");
    auto* page = qobject_cast<PlaceholderPage*>(appRouter().topPage());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->route(), "/no-such-page");
    EXPECT_EQ(page->header()->titleText()->text(), "Page not found");

    // A payload that is already a path opens as it stands, with the pool list placed beneath it.
    // That is why the back press below reaches /focus-pools although the test never went there.
    handlePushPayload("/focus-pools/p-42");
    settle();
    EXPECT_EQ(appRouter().location(), "/focus-pools/p-42");
    EXPECT_TRUE(qobject_cast<PoolDetailScreen*>(appRouter().topPage()));
    ASSERT_TRUE(appRouter().handleBack());  // back returns to the pool list
    settle();
    EXPECT_EQ(appRouter().location(), "/focus-pools");

    // The same entry point also takes a keyword and maps it as in the test above. The pool pages
    // have no shell, so this also checks that one is there again.
    handlePushPayload("weekly");
    settle();
    EXPECT_EQ(appRouter().location(), "/insights");
    ASSERT_TRUE(world.shell());
    EXPECT_EQ(world.shell()->selectedIndex(), 0);  // insights marks Overview
}

TEST(AppShell, RailAndBottomBarByWidth) {
    ShellWorld world({1280, 720});
    world.go("/settings");
    MainShell* shell = world.shell();
    ASSERT_TRUE(shell);
    // This index counts the rail's items and is not the tab index of tabIndexOf, where /settings
    // is 3.
    EXPECT_EQ(shell->selectedIndex(), 5);  // "Shield"

    // 819 and 820 are the two sides of the switch from bottom bar to rail. The rail is 84 wide
    // with collapsed items at 820 and 248 with labels at 1100. ShellWorld turns animations off, so
    // the widths are final once resize has settled.
    world.resize(819, 720);
    EXPECT_FALSE(shell->usesRail());
    EXPECT_FALSE(shell->rail()->isVisible());
    EXPECT_TRUE(shell->bottomBar()->isVisible());

    world.resize(820, 720);
    EXPECT_TRUE(shell->rail()->isVisible());
    EXPECT_FALSE(shell->bottomBar()->isVisible());
    EXPECT_EQ(shell->rail()->width(), 84);
    EXPECT_FALSE(shell->workspaceLabel()->isVisible());
    EXPECT_FALSE(shell->railItems()[5]->expanded());
    EXPECT_TRUE(shell->railItems()[5]->selected());
    EXPECT_EQ(shell->railItems()[5]->toolTip(), "Shield");  // collapsed items carry their label as a tip

    world.resize(1100, 720);
    EXPECT_EQ(shell->rail()->width(), 248);
    EXPECT_TRUE(shell->workspaceLabel()->isVisible());
    EXPECT_TRUE(shell->railItems()[0]->expanded());
    EXPECT_TRUE(shell->railItems()[0]->toolTip().isEmpty());
    EXPECT_TRUE(shell->railCard()->showsFallback());  // no update waits: "Protection ready"

    // A rail tap goes to its route; the inner page changes, the shell stays.
    QTest::mouseClick(shell->railItems()[1], Qt::LeftButton);
    settle();
    EXPECT_EQ(appRouter().location(), "/rules");
    EXPECT_EQ(world.shell(), shell);
    EXPECT_TRUE(shell->railItems()[1]->selected());
}

// Every focus request the coordinator sent over the channel.
std::vector<FakeDeviceChannel::Call> focusRequests(const ShellWorld& world) {
    return world.env.channel.callsOf("syncEnforcement");
}

TEST(AppShell, OneFocusRequestPerRealChangeAcrossTicksAndABreak) {
    ShellWorld world;
    world.user.edit([](UserModel& u) {
        u.disciplineMode = "strict";
        u.blockedSites = {"news.com"};
    });
    world.go("/focus");
    ASSERT_TRUE(world.shell());
    runSync(world.focus->loadTodaySessions(*world.env.database));
    settle();
    // Opening the shell has already sent at least one request, so the later counts are taken
    // relative to this one.
    const std::size_t atRest = focusRequests(world).size();
    ASSERT_GE(atRest, 1u);
    EXPECT_EQ(boolArg(focusRequests(world).back().arguments, "enabled"), false);

    // Two minutes of focus in blocks of one minute, so a short break falls after the first 60
    // seconds.
    world.focus->setFocusDuration(2);
    world.focus->setFocusBlockMinutes(1);
    runSync(world.focus->startSession({"a.exe", "b.exe"}, {"news.com"}, 7, *world.env.database, "strict"));
    settle([&] { return world.focus->backgroundWork() == 0; });
    auto requests = focusRequests(world);
    ASSERT_EQ(requests.size(), atRest + 1);
    // Refers into requests, which is assigned again for the break, so start must not be read after
    // that point.
    const auto& start = requests.back().arguments;
    EXPECT_EQ(boolArg(start, "enabled"), true);
    EXPECT_EQ(boolArg(start, "focusSessionActive"), true);
    EXPECT_EQ(textListArg(start, "blockedApps"), (std::vector<std::string>{"a.exe", "b.exe"}));
    ASSERT_TRUE(arg(start, "reason"));
    EXPECT_EQ(arg(start, "reason")->asString(),
              std::optional<std::string>(
                  "Strict mode is active. This app is restricted until the focus period ends."));
    EXPECT_EQ(arg(start, "activeTaskTitle")->asString(), std::optional<std::string>("Focus session"));
    // The 7 is the bypass value passed to startSession above.
    EXPECT_EQ(intArg(start, "bypassMinutes"), 7);

    // Ten seconds of ticks rebuild the shell each second and send nothing.
    for (int i = 0; i < 10; ++i) {
        // The predicate lets the work started by each tick finish before the next second, so a
        // request sent by a tick would be counted.
        world.env.timers.advance(1s, [&] { return world.focus->backgroundWork() == 0; });
        settle();
    }
    EXPECT_EQ(focusRequests(world).size(), atRest + 1);

    // The break: the session is still on, nothing is blocked.
    world.env.timers.advance(50s, [&] { return world.focus->backgroundWork() == 0; });
    settle([&] { return world.focus->backgroundWork() == 0; });
    ASSERT_EQ(world.focus->phase(), FocusPhase::shortBreak);
    requests = focusRequests(world);
    ASSERT_EQ(requests.size(), atRest + 2);
    EXPECT_EQ(boolArg(requests.back().arguments, "enabled"), false);
    EXPECT_EQ(boolArg(requests.back().arguments, "focusSessionActive"), true);
    for (int i = 0; i < 10; ++i)
        world.env.timers.advance(1s, [&] { return world.focus->backgroundWork() == 0; });
    settle();
    EXPECT_EQ(focusRequests(world).size(), atRest + 2);

    // Shield figures: sent when they change, not on every rebuild.
    const auto metrics = world.env.channel.callsOf("syncShieldMetrics");
    ASSERT_FALSE(metrics.empty());
    // One call per rebuild would give at least ten from the first ten ticks alone, so this bound
    // catches a lost comparison without fixing the exact number.
    EXPECT_LE(metrics.size(), 3u);
}

// Without a session a changed list of blocked apps leaves the number of requests as it was, while
// a changed list of sites adds exactly one.
TEST(AppShell, WithoutASessionBlockedSitesPushButBlockedAppsAloneDoNot) {
    ShellWorld world;
    world.go("/dashboard");
    const std::size_t before = focusRequests(world).size();
    world.user.edit([](UserModel& u) { u.blockedApps = {"x.exe"}; });
    settle();
    EXPECT_EQ(focusRequests(world).size(), before);
    world.user.edit([](UserModel& u) { u.blockedSites = {"video.com"}; });
    settle();
    ASSERT_EQ(focusRequests(world).size(), before + 1);
    // An inactive focus source adds nothing to the merged request; its slot holds the sites.
    EXPECT_EQ(EnforcementCoordinator::instance().focusSource().blockedSites,
              (std::vector<std::string>{"video.com"}));
    EXPECT_FALSE(EnforcementCoordinator::instance().focusSource().active);
}

// A change and its undoing between two frames: the push of the change still waits for its frame
// when the shell rebuilds for the undoing, and the enforcement ends at the state of the moment.
TEST(AppShell, AChangeUndoneBeforeItsFrameLeavesTheEnforcementAsTheStateIs) {
    ShellWorld world;
    world.go("/dashboard");
    ASSERT_TRUE(world.shell());
    settle();
    const std::size_t before = focusRequests(world).size();
    // Only the queued rebuilds run, not the frame that carries the pushes.
    world.user.edit([](UserModel& u) { u.blockedSites = {"video.com"}; });
    // Delivers only queued calls, so the shell rebuilds for the edit while its push still waits. A
    // plain settle here would send the push and the two edits would no longer meet in one frame.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    world.user.edit([](UserModel& u) { u.blockedSites = {}; });
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    settle([] { return AppStateScope::pendingWork() == 0; });
    const auto& sites = EnforcementCoordinator::instance().focusSource().blockedSites;
    EXPECT_TRUE(sites.empty()) << "still enforcing " << (sites.empty() ? "" : sites.front()) << " after "
                               << focusRequests(world).size() - before << " requests";
    // Computed afresh from the current state. The key the shell remembers has to match it, not the
    // key of the undone change, or the next comparison would start from the wrong state.
    const ShellKeys now = ShellKeys::compute(world.user.user(), *world.focus);
    EXPECT_EQ(world.shell()->lastEnforcementKey(), std::optional<std::string>(now.enforcementKey));
}

TEST(AppShell, ScoreAndMinutesOfTheMetricsKey) {
    ShellWorld world;
    UserModel user;
    user.currentStreak = 4;
    FocusProvider& focus = *world.focus;
    // compute takes its values from its two arguments, so a local user is enough and the world's
    // own user stays untouched. The 4 that opens the metrics key is the streak set above, and a
    // user without a chosen mode shows as balanced.
    ShellKeys keys = ShellKeys::compute(user, focus);
    EXPECT_EQ(keys.metricsKey, "4_0-0");
    EXPECT_EQ(keys.enforcementKey, "false_balanced_____10_0");
    EXPECT_EQ(focusRestrictionReason("beast"),
              "Time is money and you have neither. Return to the focus session.");
    // An unknown mode gets the general sentence, so a restriction is never left without a reason.
    EXPECT_EQ(focusRestrictionReason("nonsense"), "This app is restricted until your focus period ends.");
}

TEST(BackTrail, RecordsAndWalksWithAnExitWindowOfTwoSeconds) {
    ShellWorld world;
    // Created after the world, because the world's constructor resets the app router and the spy
    // must watch the one in use.
    QSignalSpy closes(&appRouter(), &ui::Router::appCloseRequested);
    world.go("/rules");
    AppBackTrail& trail = AppBackTrail::instance();
    // /dashboard stands first although only /rules was visited: the trail has it as its root.
    EXPECT_EQ(trail.entries(), (QStringList{"/dashboard", "/rules"}));
    world.go("/focus?launch=1");
    // Entries are stored without their query, so launch=1 is gone and walking back to /focus would
    // not repeat the launch.
    EXPECT_EQ(trail.entries(), (QStringList{"/dashboard", "/rules", "/focus"}));
    world.go("/rules");
    // Going to a page already on the trail cuts the trail back to it instead of adding it twice,
    // so /focus drops off.
    EXPECT_EQ(trail.entries(), (QStringList{"/dashboard", "/rules"}));

    ASSERT_TRUE(appRouter().handleBack());
    settle();
    EXPECT_EQ(appRouter().location(), "/dashboard");
    EXPECT_EQ(trail.entries(), (QStringList{"/dashboard"}));

    // Last entry: the prompt, and the app stays open.
    ASSERT_TRUE(appRouter().handleBack());
    settle();
    EXPECT_EQ(closes.count(), 0);
    auto* snack = qobject_cast<TavixSnackBar*>(ui::NoticeHost::of(appRouter().topPage())->current());
    ASSERT_TRUE(snack);
    EXPECT_EQ(snack->message(), "Press back again to exit TAVIX");

    // After the window: the prompt again. Within it: the app closes.
    world.env.clock.advanceMillis(2500);
    appRouter().handleBack();
    settle();
    EXPECT_EQ(closes.count(), 0);
    world.env.clock.advanceMillis(1000);
    appRouter().handleBack();
    settle();
    EXPECT_EQ(closes.count(), 1);
}

TEST(BackTrail, BackOnTheFocusScreenWaitsForTheSessionToEnd) {
    ShellWorld world;
    world.go("/rules");
    world.go("/focus");
    // Duration and block are both one minute, so the session ends after its only block, with no
    // break between.
    world.focus->setFocusDuration(1);
    world.focus->setFocusBlockMinutes(1);
    runSync(world.focus->startSession({"a.exe"}, {}, 5, *world.env.database, "balanced"));
    settle([&] { return world.focus->backgroundWork() == 0; });
    appRouter().handleBack();
    settle();
    EXPECT_EQ(appRouter().location(), "/focus");
    // The refused back press leaves the trail whole as well: /dashboard, /rules and /focus.
    EXPECT_EQ(AppBackTrail::instance().entries().size(), 3);

    // One second more than the session's length, so its last tick has surely fired and the state
    // is completed.
    world.env.timers.advance(61s, [&] { return world.focus->backgroundWork() == 0; });
    settle([&] { return world.focus->backgroundWork() == 0; });
    ASSERT_EQ(world.focus->state(), FocusState::completed);
    appRouter().handleBack();
    settle();
    EXPECT_EQ(appRouter().location(), "/rules");
    // The focus screen's completion awards end before the world goes.
    settle([] { return FocusScreen::outstandingWork() == 0; });
}

}  // namespace
}  // namespace tavix

namespace tavix {
namespace {

// Catches the rail between its two widths, which the tests above cannot see because ShellWorld
// switches animations off. They are switched on only after the first layout, so the rail starts
// from a settled 248.
TEST(AppShellMotion, TheRailNarrowsOverItsAnimation) {
    shelltest::ShellWorld world({1280, 720});
    world.go("/rules");
    MainShell* shell = world.shell();
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->rail()->width(), 248);
    ui::MediaInfo::instance().setAnimationsEnabled(true);
    // 280 ms become 56 s: whatever the machine's load, the rail is seen on its way.
    ui::MediaInfo::instance().setTimeScale(200);
    // Resizes the window directly, since world.resize would settle before the test could look at
    // the motion.
    world.window->resize(900, 720);
    QVariantAnimation* motion = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Looks only at direct children of the shell, so an animation inside a rail item or a
            // page is not taken for the rail's. The result may be null until the resize has been
            // handled.
            motion = shell->findChild<QVariantAnimation*>(QString(), Qt::FindDirectChildrenOnly);
            return motion && motion->state() == QAbstractAnimation::Running && shell->rail()->width() < 248;
        },
        30000))
        << "the rail did not start narrowing after the resize; it is " << shell->rail()->width() << " px";
    // The wait above gives up after 30 s, short of the 56 s the motion takes, so the rail cannot
    // have arrived by itself.
    EXPECT_GT(shell->rail()->width(), 84)
        << "at " << motion->currentTime() << " of " << motion->duration() << " ms";
    // The animation's end: the rail has its narrow width.
    motion->setCurrentTime(motion->duration());
    EXPECT_TRUE(QTest::qWaitFor([&] { return shell->rail()->width() == 84; }, 30000))
        << "the rail stays at " << shell->rail()->width() << " px";
    // The world's destructor restores the animation switch but not the time scale, so a scale left
    // at 200 would slow later tests in this process.
    ui::MediaInfo::instance().setTimeScale(1);
    ui::MediaInfo::instance().setAnimationsEnabled(false);
}

}  // namespace
}  // namespace tavix
