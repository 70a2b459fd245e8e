/*
 * Turns the static route table into one router for the process and handles the events that move it
 * from outside: sign-in and tapped notifications. Each table row becomes a route with two lambdas;
 * one builds the page through buildScreen, which asks the registered builders first and the
 * built-in chain after, the other picks the motion through transitionOf and specFor. The builder
 * map, the router slot and the last tab index are shared, changeable state, each reached through a
 * function that returns a reference. The sign-in callbacks do nothing while the slot is empty,
 * whereas handlePushPayload makes the router through appRouter.
 */
#include "app/screens/shell/app_routes.h"

#include <QHash>
#include <QPointer>
#include <chrono>
#include <memory>

#include "app/providers/app_state.h"
#include "app/providers/focus_provider.h"
#include "app/providers/focus_rules_provider.h"
#include "app/providers/managed_mode_provider.h"
#include "app/providers/user_provider.h"
#include "app/screens/auth/auth_screen.h"
#include "app/screens/auth/complete_profile_screen.h"
#include "app/screens/dashboard/dashboard_screen.h"
#include "app/screens/focus/focus_screen.h"
#include "app/screens/insights/analytics_screen.h"
#include "app/screens/insights/insights_screen.h"
#include "app/screens/insights/streak_history_screen.h"
#include "app/screens/legal/legal_screen.h"
#include "app/screens/managed/managed_mode_screen.h"
#include "app/screens/onboarding/onboarding_screen.h"
#include "app/screens/pools/focus_pool_screen.h"
#include "app/screens/pools/pool_detail_screen.h"
#include "app/screens/profile/profile_screen.h"
#include "app/screens/rules/app_category_screen.h"
#include "app/screens/rules/rules_screen.h"
#include "app/screens/settings/app_picker_screen.h"
#include "app/screens/settings/pass_pages.h"
#include "app/screens/settings/settings_screens.h"
#include "app/screens/shell/back_trail.h"
#include "app/screens/shell/main_shell.h"
#include "app/screens/shell/placeholder_page.h"
#include "app/screens/splash/splash_screen.h"
#include "app/screens/wrap/focus_wrap_screen.h"
#include "app/services/backend/backend_service.h"
#include "app/services/database/database_service.h"
#include "app/services/managed/managed_mode_service.h"
#include "app/services/notifications/freedesktop_notifications.h"
#include "app/services/notifications/notification_service.h"
#include "engine/async.h"
#include "engine/ui/accessibility.h"
#include "engine/ui/curves.h"
#include "engine/ui/router.h"

namespace tavix {

using ui::RouteState;
using ui::TransitionSpec;

// The path strings are also keys: the builder map, buildScreen and the navigation destinations are
// matched against them exactly, so a renamed path must change there too. For three screens the
// second column matters as well, since buildScreen picks FocusScreen, FocusRulesScreen and
// AppCategoryScreen by that name. The last column puts a page in the main shell and gives it the
// trail's back handling.
const std::vector<RouteEntry>& routeTable() {
    using T = PageTransition;
    static const std::vector<RouteEntry> table = {
        {"/", "SplashScreen", T::fade, false},
        {"/auth", "AuthScreen", T::slideUp, false},
        {"/onboarding", "OnboardingScreen", T::fade, false},
        {"/complete-profile", "CompleteProfileScreen", T::fade, false},
        {"/first_task", "FocusScreen", T::fade, false},
        {"/dashboard", "DashboardScreen", T::tab, true},
        {"/rules", "FocusRulesScreen", T::tab, true},
        {"/apps/distracting", "AppCategoryScreen", T::slide, true},
        {"/apps/friction", "AppCategoryScreen", T::slide, true},
        {"/apps/always-allowed", "AppCategoryScreen", T::slide, true},
        {"/apps/never-allowed", "AppCategoryScreen", T::slide, true},
        {"/focus", "FocusScreen", T::tab, true},
        {"/analytics", "AnalyticsScreen", T::tab, true},
        {"/insights", "InsightsScreen", T::tab, true},
        {"/streak-history", "StreakHistoryScreen", T::slide, true},
        {"/settings", "SettingsScreen", T::tab, true},
        {"/profile", "ProfileScreen", T::tab, true},
        {"/managed-mode", "ManagedModeScreen", T::tab, true},
        {"/terms", "LegalScreen", T::slide, false},
        {"/privacy", "LegalScreen", T::slide, false},
        {"/shield/mode", "ShieldModePage", T::slide, false},
        {"/shield/blocked-apps", "ShieldBlockedAppsPage", T::slide, false},
        {"/shield/focus-goal", "ShieldFocusGoalPage", T::slide, false},
        {"/shield/appearance", "ShieldAppearancePage", T::slide, false},
        {"/shield/widget", "ShieldWidgetPage", T::slide, false},
        {"/shield/permissions", "ShieldPermissionsPage", T::slide, false},
        {"/shield/launcher", "ShieldLauncherPage", T::slide, false},
        {"/app-picker", "AppPickerScreen", T::slideUp, false},
        {"/settings/emergency-pass", "EmergencyPassScreen", T::slide, false},
        {"/settings/vacation-pass", "VacationPassScreen", T::slide, false},
        {"/scheduled-sessions", "FocusRulesScreen", T::slide, false},
        {"/focus-pools", "FocusPoolScreen", T::slide, false},
        {"/focus-pools/:id", "PoolDetailScreen", T::slide, false},
        {"/focus-wrap", "FocusWrapScreen", T::slideUp, false},
    };
    return table;
}

// Slides in from offset (in page sizes), easing out both ways.
TransitionSpec slideIn(QPointF offset, int forwardMs, int reverseMs) {
    TransitionSpec t;
    t.forwardMs = forwardMs;
    t.reverseMs = reverseMs;
    t.curve = ui::curves::easeOutCubic();
    t.reverseCurve = ui::curves::easeOutCubic();
    t.offset = offset;
    return t;
}

// Starts one full page height below its place; closing is 60 ms quicker than opening.
TransitionSpec slideUpPage() {
    return slideIn(QPointF(0, 1), 320, 260);
}

// Starts one full page width to the right of its place.
TransitionSpec slidePage() {
    return slideIn(QPointF(1, 0), 300, 250);
}

// Sets neither offset nor curves, so these keep the defaults of TransitionSpec and the page only
// fades.
TransitionSpec fadePage() {
    TransitionSpec t;
    t.forwardMs = 220;
    t.reverseMs = 180;
    t.fade = true;
    return t;
}

// Not a pure function: tabDriftDx stores the tab as the last one. A second call for the same
// navigation would see equal indexes and return the rightward 0.05 even for a move to the left.
TransitionSpec tabPage(const RouteState& state) {
    TransitionSpec t;
    t.forwardMs = 280;
    t.reverseMs = 220;
    t.curve = ui::curves::easeOutCubic();
    t.reverseCurve = ui::curves::easeInCubic();
    t.fade = true;
    t.offset = QPointF(tabDriftDx(state.location), 0);
    return t;
}

// Slower and more marked than a tab change: the page fades in over 560 ms from 8% of its width to
// the side while growing from 97% of its size.
TransitionSpec focusLaunchPage() {
    TransitionSpec t;
    t.forwardMs = 560;
    t.reverseMs = 240;
    t.curve = ui::curves::easeOutQuart();
    t.reverseCurve = ui::curves::easeInCubic();
    t.fade = true;
    t.offset = QPointF(0.08, 0);
    t.scale = 0.97;
    return t;
}

// Tests the path and not the screen name, so "/first_task", which shows the same FocusScreen,
// keeps its fade even with "launch=1" in the query.
PageTransition transitionOf(const RouteEntry& entry, const RouteState& state) {
    if (entry.path == QLatin1String("/focus") && state.query(QStringLiteral("launch")) == QLatin1String("1"))
        return PageTransition::focusLaunch;
    return entry.transition;
}

// Holds -1 until a tab has been visited. The reference lets tabDriftDx write it and the test reset
// clear it.
int& lastTabIndex() {
    static int index = -1;
    return index;
}

// Matches by prefix after cutting the query, so "/settings/vacation-pass" counts as tab 3 and
// "/focus?launch=1" as tab 2. No prefix in the list begins another one, so their order does not
// affect the result. "/insights" and "/analytics" match none and give -1.
int tabIndexOf(const QString& location) {
    const int q = location.indexOf(QLatin1Char('?'));
    const QString path = q >= 0 ? location.left(q) : location;
    static const std::pair<const char*, int> prefixes[] = {{"/rules", 1},        {"/focus", 2},
                                                           {"/settings", 3},     {"/profile", 4},
                                                           {"/managed-mode", 5}, {"/dashboard", 0}};
    for (const auto& [prefix, index] : prefixes)
        if (path.startsWith(QLatin1String(prefix))) return index;
    return -1;
}

// A positive result starts the page to the right, a negative one to the left. From "/rules" (1) to
// "/profile" (4) it is 0.05; from there to "/dashboard" (0) it is -0.05. A first visit, the same
// tab again or a location without an index gives 0.05.
double tabDriftDx(const QString& location) {
    const int now = tabIndexOf(location);
    const int prev = lastTabIndex();
    // The previous index is read before this write, or each move would compare a tab with itself.
    // A location without an index leaves the memory alone, so the next tab is still compared with
    // the last real one.
    if (now != -1) lastTabIndex() = now;
    if (now == -1 || prev == -1 || now == prev) return 0.05;
    return now > prev ? 0.05 : -0.05;
}

namespace {

// Captures the arguments by value, so the builder can outlive the call that made it. Each run
// makes a new page without handing it a parent.
template <typename T, typename... A>
ScreenBuilder make(A... args) {
    return [=](const RouteState&) -> QWidget* { return new T(args...); };
}

// Filled on first use, so setScreenBuilder can be called early without depending on the order in
// which static objects are set up. Paths that are absent here are served by the chain in
// buildScreen.
QHash<QString, ScreenBuilder>& builders() {
    static QHash<QString, ScreenBuilder> map = {
        {"/settings", make<SettingsScreen>()},
        {"/profile", make<ProfileScreen>()},
        {"/shield/mode", make<ShieldPage>(ShieldPageKind::mode)},
        {"/shield/blocked-apps", make<ShieldPage>(ShieldPageKind::blockedApps)},
        {"/shield/focus-goal", make<ShieldPage>(ShieldPageKind::focusGoal)},
        {"/shield/appearance", make<ShieldPage>(ShieldPageKind::appearance)},
        {"/shield/widget", make<ShieldPage>(ShieldPageKind::widget)},
        {"/shield/permissions", make<ShieldPage>(ShieldPageKind::permissions)},
        {"/shield/launcher", make<ShieldPage>(ShieldPageKind::launcher)},
        {"/app-picker",
         [](const RouteState& s) -> QWidget* {
             // Only "for=focus" selects the session picker; a missing or different value opens the
             // picker for the settings.
             return new AppPickerScreen(s.query(QStringLiteral("for")) == QLatin1String("focus")
                                            ? AppPickerScreen::Purpose::focusSession
                                            : AppPickerScreen::Purpose::settings);
         }},
        {"/managed-mode",
         [](const RouteState&) -> QWidget* {
             // The scope is read when the page is built, not when the map is filled, so making the
             // map does not touch the app state.
             return new ManagedModeScreen(AppStateScope::instance().managed());
         }},
        {"/settings/emergency-pass", make<PassPage>(PassPage::Kind::emergency)},
        {"/settings/vacation-pass", make<PassPage>(PassPage::Kind::vacation)},
    };
    return map;
}

// The router lives to the end of the process and is never destroyed at exit (its pages belong to
// the window, which is gone by then); tests drop it themselves.
ui::Router*& routerSlot() {
    static ui::Router* router = nullptr;
    return router;
}

// Only the tab case passes the state on, so other transitions leave the last tab index unchanged.
TransitionSpec specFor(PageTransition t, const RouteState& state) {
    switch (t) {
        case PageTransition::slideUp:
            return slideUpPage();
        case PageTransition::slide:
            return slidePage();
        case PageTransition::fade:
            return fadePage();
        case PageTransition::tab:
            return tabPage(state);
        case PageTransition::focusLaunch:
            return focusLaunchPage();
    }
    // Reached only by a value outside the enum, since each named transition returns above.
    return TransitionSpec::none();
}

}  // namespace

// Replaces an existing builder for the path. The map is consulted at each build, so a change works
// even after the router was made, but pages already built stay as they are. An empty function
// sends the path back to the built-in chain.
void setScreenBuilder(const QString& path, ScreenBuilder builder) {
    builders().insert(path, std::move(builder));
}

// Each step below runs only while no page has been made, so a registered builder wins over the
// built-in screen, and one that returns null falls through to it. The result is never null,
// because a placeholder closes the chain.
QWidget* buildScreen(const RouteEntry& entry, const RouteState& state) {
    QWidget* page = nullptr;
    if (auto it = builders().constFind(entry.path); it != builders().constEnd() && *it) page = (*it)(state);
    if (!page && entry.path == QLatin1String("/")) page = new SplashScreen();
    if (!page && entry.path == QLatin1String("/dashboard"))
        page = new DashboardScreen(AppStateScope::instance().focus(), UserProvider::instance(),
                                   AppStateScope::instance().rules());
    if (!page && entry.path == QLatin1String("/insights"))
        page = new InsightsScreen(AppStateScope::instance().focus(), UserProvider::instance(),
                                  AppStateScope::instance().rules());
    if (!page && entry.path == QLatin1String("/analytics")) page = new AnalyticsScreen();
    if (!page && entry.path == QLatin1String("/streak-history")) page = new StreakHistoryScreen();
    // Chosen by screen name because two paths share it: "/focus" and "/first_task".
    if (!page && entry.screen == QLatin1String("FocusScreen"))
        page = new FocusScreen(AppStateScope::instance().focus(), UserProvider::instance(),
                               AppStateScope::instance().rules());
    // Serves both "/rules" inside the shell and "/scheduled-sessions" outside it.
    if (!page && entry.screen == QLatin1String("FocusRulesScreen")) page = new FocusRulesScreen();
    // The four "/apps/..." routes share this class and differ in the category derived from the
    // path. If no category is found, the page stays null and the placeholder takes over.
    if (!page && entry.screen == QLatin1String("AppCategoryScreen"))
        if (auto kind = appCategoryForRoute(entry.path)) page = new AppCategoryScreen(*kind);
    if (!page && entry.path == QLatin1String("/auth"))
        page = new AuthScreen([]() { return onAuthenticated(); });
    if (!page && entry.path == QLatin1String("/onboarding")) page = new OnboardingScreen();
    if (!page && entry.path == QLatin1String("/complete-profile")) page = new CompleteProfileScreen();
    if (!page && entry.path == QLatin1String("/terms")) page = new LegalScreen(LegalDocument::terms);
    if (!page && entry.path == QLatin1String("/privacy")) page = new LegalScreen(LegalDocument::privacy);
    if (!page && entry.path == QLatin1String("/focus-wrap"))
        page = new FocusWrapScreen(&AppStateScope::instance().rules());
    if (!page && entry.path == QLatin1String("/focus-pools")) page = new FocusPoolScreen();
    if (!page && entry.path == QLatin1String("/focus-pools/:id"))
        page = new PoolDetailScreen(state.param(QStringLiteral("id")).toStdString());
    if (!page) page = new PlaceholderPage(state.path, entry.screen, !entry.shell);
    // Applied after the page is chosen, so registered builders and placeholders in the shell get
    // the same back handling as the built-in screens.
    if (entry.shell) installShellBackInterceptor(page);
    // A destination of the navigation is a panel of its name, any other page a panel of its title:
    // a reader entering it says where it is.
    for (const NavDestination& d : navDestinations())
        if (d.route == entry.path && page->accessibleName().isEmpty())
            ui::setAccessibleGroup(page, d.railLabel);
    // Comes after the destination names so that a rail label takes precedence over the title. A
    // name the page set for itself is kept by both steps.
    if (page->accessibleName().isEmpty()) ui::setAccessibleGroupByTitle(page);
    return page;
}

// Later calls return the same router, so the reference stays valid until resetAppRouterForTests
// deletes it.
ui::Router& appRouter() {
    auto& slot = routerSlot();
    if (slot) return *slot;
    slot = new ui::Router();
    ui::Router& router = *slot;
    for (const RouteEntry& entry : routeTable()) {
        ui::RouteDef def;
        def.pattern = entry.path;
        def.inShell = entry.shell;
        // The lambda owns a copy of the row; the builder map is looked up only when it runs.
        def.build = [entry](const RouteState& state) { return buildScreen(entry, state); };
        def.transition = [entry](const RouteState& state) {
            return specFor(transitionOf(entry, state), state);
        };
        router.addRoute(std::move(def));
    }
    router.setNotFound([](const RouteState& state) {
        return new PlaceholderPage(state.path, QStringLiteral("Page not found"), true);
    });
    ui::ShellDef shell;
    shell.build = [](ui::Router& r, ui::Navigator* inner, const RouteState& state) -> QWidget* {
        return new MainShell(r, inner, state.location);
    };
    router.setShell(std::move(shell));
    return router;
}

// Clears the tab index along with the router, or the first tab page of the next test would drift
// according to the previous one. A reference from appRouter must not be used after this.
void resetAppRouterForTests() {
    delete routerSlot();
    routerSlot() = nullptr;
    lastTabIndex() = -1;
}

// Loads the signed-in user's state before leaving the sign-in screen. The order counts: the
// database is needed by the account sync and by the session load, and the target route is chosen
// last, from the user state as it stands by then.
QCoro::Task<> onAuthenticated() {
    auto& slot = routerSlot();
    if (!slot) co_return;
    // The waits below give other code a chance to delete the router; this pointer turns null then,
    // and the final check ends the task without navigating.
    QPointer<ui::Router> router(slot);
    AppStateScope& scope = AppStateScope::instance();
    ShellUserState& user = scope.user();
    FocusProvider& focus = scope.focus();
    FocusRulesProvider& rules = scope.rules();
    DatabaseService* database = co_await DatabaseService::getInstance();
    // The account sync may take long: after 8 s the sign-in goes on while it finishes.
    co_await withTimeout(user.onSignedIn(*database), std::chrono::seconds(8));
    // A device row left while nobody (or another account) was signed in goes now.
    AppStateScope::startWork(ManagedModeService::leavePendingDevices(), "[Managed] pending leaves");
    // Done before today's sessions are loaded, so the load starts with the merge state already
    // reset.
    focus.resetCloudSessionMerge();
    co_await focus.loadTodaySessions(*database);
    // Started but not awaited, so a slow rule sync does not hold back the move to the next page.
    AppStateScope::startWork(rules.syncWithCloud(), "[Rules] sync after sign-in");
    if (!router) co_return;
    router->go(user.user().onboardingComplete ? QStringLiteral("/dashboard")
                                              : QStringLiteral("/complete-profile"));
}

// Unlike onAuthenticated, it waits for no sync and goes by the user state already in memory. An
// unfinished user goes to "/onboarding" here, but to "/complete-profile" there.
void onContinue() {
    auto& slot = routerSlot();
    if (!slot) return;
    const bool done = AppStateScope::instance().user().user().onboardingComplete;
    slot->go(done ? QStringLiteral("/dashboard") : QStringLiteral("/onboarding"));
}

// The match is exact and case-sensitive; an empty or unknown keyword leads to the dashboard.
QString routeForPushKeyword(const QString& k) {
    static const QHash<QString, QString> map = {
        {"setup_blocking", "/shield/blocked-apps"},
        {"block_apps", "/shield/blocked-apps"},
        {"blocked_apps", "/shield/blocked-apps"},
        {"rules", "/rules"},
        {"create_rule", "/rules"},
        {"schedule", "/rules"},
        {"distractions", "/apps/distracting"},
        {"distracting_apps", "/apps/distracting"},
        {"focus", "/focus"},
        {"focus_reminder", "/focus"},
        {"session", "/focus"},
        {"start_focus", "/focus"},
        {"insights", "/insights"},
        {"weekly_insight", "/insights"},
        {"weekly", "/insights"},
        {"streak", "/streak-history"},
        {"streak_history", "/streak-history"},
        {"pools", "/focus-pools"},
        {"pool_activity", "/focus-pools"},
        {"community", "/focus-pools"},
        {"managed_mode", "/managed-mode"},
        {"managed", "/managed-mode"},
        {"shield", "/shield/mode"},
        {"blocking", "/shield/mode"},
        {"settings", "/settings"},
        {"profile", "/profile"},
    };
    return map.value(k, QStringLiteral("/dashboard"));
}

void handlePushPayload(const QString& payload) {
    ui::Router& router = appRouter();
    // The pool list is opened first and the pool pushed on top, so that back from
    // "/focus-pools/42" returns to the list. This test must come before the general slash test,
    // which would open the pool alone. "/focus-pools" without a final slash takes the general way.
    if (payload.startsWith(QLatin1String("/focus-pools/"))) {
        router.go(QStringLiteral("/focus-pools"));
        router.push(payload);
        return;
    }
    if (payload.startsWith(QLatin1Char('/'))) {
        router.go(payload);
        return;
    }
    router.go(routeForPushKeyword(payload));
}

// The route is opened even when the window is gone; only bringing it forward is skipped then.
FreedesktopNotifications& installDesktopNotifications(QPointer<QWidget> window, QDBusConnection bus) {
    FreedesktopNotifications& plugin = installFreedesktopNotifications(std::move(bus));
    NotificationService::setTapHandler([window](const std::string& payload) {
        handlePushPayload(QString::fromStdString(payload));
        if (!window) return;
        // Limited to a minimised or hidden window, because showNormal would also shrink a
        // maximised one that is already in view.
        if (window->isMinimized() || !window->isVisible()) window->showNormal();
        window->raise();
        window->activateWindow();
    });
    return plugin;
}

}  // namespace tavix
