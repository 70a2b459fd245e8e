// Where the keyboard focus lands after each transition, driven by keys alone on the real screens:
// a route or view change puts it on the new page's first control, an overlay or a pushed page that
// closes gives it back to the control that opened it (or to its successor when that one is gone),
// and whatever holds it is shown on screen, inside the page the user is on.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include "app/screens/auth/auth_otp_screen.h"
#include "app/screens/auth/auth_screen.h"
#include "app/screens/focus/focus_screen.h"
#include "app/screens/focus/live_view.h"
#include "app/screens/onboarding/onboarding_screen.h"
#include "app/screens/profile/profile_screen.h"
#include "app/screens/shell/main_shell.h"
#include "app/screens/wrap/focus_wrap_screen.h"
#include "app/theme/app_theme.h"
#include "app/widgets/kit_base.h"
#include "engine/ui/overlay_host.h"
#include "engine/ui/router.h"
#include "tests/app/ui/a11y_support.h"
#include "tests/app/ui/reader_world.h"
#include "tests/app/ui/rule_flow_support.h"
#include "tests/support/screen_window.h"
#include "tests/support/task_wait.h"

namespace tavix::shelltest {
namespace {

using a11ytest::readerName;

// A reader calls a row by its texts, its name first; a field is found by its object name too.
bool calledBy(QWidget* w, const QString& name) {
    const QString n = readerName(w);
    if (n == name || n.startsWith(name + QStringLiteral(", "))) return true;
    for (QWidget* p = w; p; p = p->parentWidget())
        if (p->objectName() == name) return true;
    return false;
}

// Shown on screen: visible, of some size, not cut away by a scrolled or hidden ancestor.
bool showing(QWidget* w) {
    if (!w || !w->isVisible() || w->width() <= 0 || w->height() <= 0) return false;
    QRect r = w->rect();
    for (QWidget* p = w; p->parentWidget() && !p->isWindow(); p = p->parentWidget()) {
        r = r.translated(p->pos()) & p->parentWidget()->rect();
        if (r.isEmpty()) return false;
    }
    return true;
}

QString focusSeen() {
    QWidget* f = QApplication::focusWidget();
    if (!f) return QStringLiteral("nothing");
    return QStringLiteral("%1 \"%2\"%3")
        .arg(QLatin1String(f->metaObject()->className()), readerName(f),
             showing(f) ? QString() : QStringLiteral(" (not showing)"));
}

// An account with an address that a sign-out really signs out.
class KeyAccount final : public OfflineBackendService {
  public:
    std::optional<std::string> userId() const override {
        return signedIn ? std::optional<std::string>("user-7") : std::nullopt;
    }
    std::optional<std::string> userEmail() const override {
        return signedIn ? std::optional<std::string>("ana@example.com") : std::nullopt;
    }
    QCoro::Task<> signOut() override {
        signedIn = false;
        co_return;
    }
    bool signedIn = true;
};

// The keyboard world: the reader world with the program's inventory and an account.
struct KeyWorld {
    explicit KeyWorld(QSize size = {1280, 720}) : reader(size) {
        apps.usageJson = R"({"code.exe":{"opens":2,"seconds":1800}})";
        apps.installed = {{{"packageName", "code.exe"}, {"name", "Visual Studio Code"}},
                          {{"packageName", "firefox.exe"}, {"name", "Firefox"}}};
        reader.world.env.channel.installedApps = engine::EncodableValue(engine::EncodableList{
            engine::EncodableMap{{"name", "Visual Studio Code"}, {"packageName", "code.exe"}},
            engine::EncodableMap{{"name", "Firefox"}, {"packageName", "firefox.exe"}}});
        BackendService::setInstance(&account);
        window()->activateWindow();
        QApplication::setActiveWindow(window());
    }
    QWidget* window() const { return reader.world.window.get(); }
    void go(const QString& location) {
        reader.world.go(location);
        settle();
    }
    // A key on whatever has the focus (the window when nothing has).
    void press(Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) {
        QWidget* f = QApplication::focusWidget();
        QTest::keyClick(f ? f : window(), k, m);
        settle();
    }
    // Tab until the focus is on the control called `name`.
    bool tabTo(const QString& name, int presses = 90) {
        for (int k = 0; k < presses; ++k) {
            if (calledBy(QApplication::focusWidget(), name)) return true;
            press(Qt::Key_Tab);
        }
        return calledBy(QApplication::focusWidget(), name);
    }
    // Tab to it and press Return.
    void activate(const QString& name) {
        ASSERT_TRUE(tabTo(name)) << "Tab never reached \"" << name.toStdString() << "\"; focus on "
                                 << focusSeen().toStdString();
        press(Qt::Key_Return);
    }
    // Holds the key on whatever has the focus for as long as a hold takes, then lets it go.
    void hold(Qt::Key k) {
        QWidget* f = QApplication::focusWidget();
        QTest::keyPress(f ? f : window(), k);
        tickers.advance(1200, 10);
        settle();
        f = QApplication::focusWidget();
        QTest::keyRelease(f ? f : window(), k);
        settle();
    }
    void pass(std::chrono::milliseconds d) { reader.world.env.timers.advance(d); }
    KeyAccount account;  // outlives the world, which takes it out again
    // Time passes in small steps until done (bounded by real time too, for a loaded machine).
    template <typename F>
    void passUntil(F done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            pass(std::chrono::milliseconds(50));
            settle();
        }
    }
    // Waits (the save runs on) until no sheet is open, or until the control of that name shows.
    void untilNoSheetOr(const char* name) {
        settle([this, name] {
            if (!ui::OverlayHost::modalLayer(window())) return true;
            if (!name) return false;
            for (QWidget* c : window()->findChildren<QWidget*>())
                if (c->isVisible() && readerName(c) == QLatin1String(name)) return true;
            return false;
        });
    }
    // START SESSION by keys, and its get-ready count run out (at a hundredth of its time).
    void startSession() {
        reader.world.focus->setSessionMode(SessionMode::none);
        ui::MediaInfo::instance().setTimeScale(0.01);
        activate(QStringLiteral("START SESSION"));
        settle([this] {
            auto* screen = reader.world.shown<FocusScreen>();
            return screen && screen->liveView() && screen->liveView()->isVisible();
        });
        ui::MediaInfo::instance().setTimeScale(1.0);
        settle();
    }
    // A rule blocking one program from 9:00 to 17:00.
    void addRule(const char* name) {
        FocusRule r;
        r.id = name;
        r.name = name;
        r.startMinutes = 13 * 60;  // not running at the world's 10:00
        r.endMinutes = 17 * 60;
        r.apps = {"code.exe"};
        testsupport::runSync(reader.world.rules->addRule(r));
        settle();
    }
    // A new rule's editor of that type, opened by keys from the Rules header (a rule is there).
    void openNewRule(const char* type) {
        guardRuns();
        addRule("Deep work");
        go(QStringLiteral("/rules"));
        activate(QStringLiteral("Add rule"));
        activate(QLatin1String(type));
    }
    // The guard runs: rules need no permission first.
    void guardRuns() {
        reader.world.env.service.setState(platform::ServiceState::Running);
        testsupport::runSync(reader.world.rules->refreshEnforcementReadiness());
    }
    ruletest::ManualTickers tickers;  // outlives the hold buttons
    ReaderWorld reader;
    ruletest::AppsChannel apps;  // answers in place of the world's recorded channel
};

// One transition: where it starts, the keys that make it, the control the focus lands on.
struct Transition {
    const char* name;
    const char* route;
    std::function<void(KeyWorld&)> keys;
    const char* focused;  // the reader's name of the control (a row: its first text)
};

void expectFocusOn(const char* expected) {
    QWidget* f = QApplication::focusWidget();
    ASSERT_NE(f, nullptr) << "nothing has the focus";
    EXPECT_TRUE(calledBy(f, QLatin1String(expected)))
        << "focus on " << focusSeen().toStdString() << ", expected \"" << expected << "\"";
    EXPECT_TRUE(showing(f)) << "the focused " << focusSeen().toStdString() << " is not on screen";
    QWidget* modal = ui::OverlayHost::modalLayer(f->window());
    EXPECT_TRUE(!modal || modal->isAncestorOf(f))
        << "focus behind the open dialog: " << focusSeen().toStdString();
}

// A page's own controls hold the focus, not the navigation beside it.
void expectInPage() {
    QWidget* f = QApplication::focusWidget();
    MainShell* shell = qobject_cast<MainShell*>(appRouter().shellWidget());
    if (!f || !shell) return;
    EXPECT_FALSE(shell->rail()->isAncestorOf(f) || shell->bottomBar()->isAncestorOf(f))
        << "focus on the navigation: " << focusSeen().toStdString();
}

void runTable(const std::vector<Transition>& rows) {
    for (const Transition& row : rows) {
        SCOPED_TRACE(row.name);
        KeyWorld w;
        w.go(QLatin1String(row.route));
        row.keys(w);
        settle();
        expectFocusOn(row.focused);
    }
}

// The rail: a destination chosen by keys puts the focus on the page it shows.
TEST(KeyboardFocus, ARailDestinationFocusesItsPage) {
    const struct {
        const char* destination;
        const char* focused;
    } rows[] = {{"Rules", "Back"},   {"Focus timer", "Back"}, {"Profile", "Edit profile"},
                {"Managed", "Back"}, {"Shield", "Back"},      {"Overview", "Stats"}};
    KeyWorld w;
    w.go(QStringLiteral("/dashboard"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.destination);
        w.activate(QLatin1String(row.destination));
        expectFocusOn(row.focused);
        expectInPage();
        // What a reader may say of the page around the focus: never a class name.
        for (QWidget* p = QApplication::focusWidget(); p; p = p->parentWidget()) {
            const QString cls =
                QString::fromLatin1(p->metaObject()->className()).section(QStringLiteral("::"), -1);
            EXPECT_NE(readerName(p), cls) << "a page part is named by its class";
        }
    }
}

// Pages and views opened from a page: the focus goes to the new page's first control, and Esc
// (or the page's way back) returns it to the control that opened it.
TEST(KeyboardFocus, APageOpenedByKeysTakesTheFocusAndGivesItBack) {
    const struct {
        const char* name;
        const char* route;
        const char* opener;
        const char* focused;
        const char* back;  // the focus after Esc (or the page's Back); null: not checked
        bool byBackButton = false;
    } rows[] = {
        {"Emergency pass", "/settings", "Emergency pass", "Back", "Emergency pass"},
        {"Vacation", "/settings", "Vacation", "Back", "Vacation"},
        {"Manage apps", "/settings", "Manage apps", "Back", "Manage apps"},
        {"Focus Pools", "/dashboard", "Pools", "Back", "Pools"},
        // A page of the shell left for another: the way back finds the control it was left from.
        {"Streak history", "/dashboard", "Streak history", "Back", "Streak history"},
        {"Streak history, by its Back", "/dashboard", "Streak history", "Back", "Streak history", true},
        {"Focus Wrap", "/dashboard", "Recap", "Share wrap", "Recap"},
        {"Terms of Service", "/profile", "Terms of Service", "Back", "Terms of Service"},
        {"Change password", "/profile", "Change password", "Current password", "Change password"},
        {"Delete account", "/profile", "DELETE ACCOUNT", "Type your email to delete", "DELETE ACCOUNT"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        KeyWorld w;
        w.go(QLatin1String(row.route));
        w.activate(QLatin1String(row.opener));
        settle();
        expectFocusOn(row.focused);
        expectInPage();
        if (!row.back) continue;
        if (row.byBackButton)
            w.press(Qt::Key_Return);  // on the page's Back, its first control
        else
            w.press(Qt::Key_Escape);
        settle();
        expectFocusOn(row.back);
    }
}

// Esc in a view shown inside a page (an edit form, a step of a choice) closes that view and no
// more: the page stays, and the focus goes back to the control that opened the view.
TEST(KeyboardFocus, EscClosesTheViewItIsInAndNothingMore) {
    const struct {
        const char* name;
        const char* route;
        const char* opener;
        const char* inside;  // where the view puts the focus
    } rows[] = {
        {"Edit profile", "/profile", "Edit profile", "NameEdit"},
        {"Join a managed session", "/managed-mode", "Join a managed session", "Session code"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        KeyWorld w;
        // A page seen before it: what a step back would leave for.
        w.go(QStringLiteral("/focus"));
        w.go(QLatin1String(row.route));
        w.activate(QLatin1String(row.opener));
        settle();
        expectFocusOn(row.inside);
        w.press(Qt::Key_Escape);
        settle();
        EXPECT_EQ(appRouter().location().toStdString(), row.route);
        expectFocusOn(row.opener);
        expectInPage();
    }
    // The form is gone: the profile shows again as it was, not in its edit mode.
    KeyWorld w;
    w.go(QStringLiteral("/profile"));
    w.activate(QStringLiteral("Edit profile"));
    w.press(Qt::Key_Escape);
    auto* profile = w.window()->findChild<ProfileScreen*>();
    ASSERT_NE(profile, nullptr);
    EXPECT_FALSE(profile->editing());
}

// Views swapped inside a page, and the pages the sign-in and the start of a session lead to.
TEST(KeyboardFocus, AViewShownInAPageFocusesItsField) {
    runTable({
        {"Edit profile", "/profile", [](KeyWorld& w) { w.activate(QStringLiteral("Edit profile")); },
         "NameEdit"},
        {"Join a managed session", "/managed-mode",
         [](KeyWorld& w) { w.activate(QStringLiteral("Join a managed session")); }, "Session code"},
        {"Complete your profile", "/complete-profile", [](KeyWorld&) {}, "Your name"},
        {"The code page after sign-up", "/auth",
         [](KeyWorld& w) {
             ASSERT_TRUE(w.tabTo(QStringLiteral("AuthEmail")));
             QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("ana@example.com"));
             ASSERT_TRUE(w.tabTo(QStringLiteral("AuthPassword")));
             QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("longenough"));
             w.press(Qt::Key_Return);
             w.passUntil([&w] { return w.reader.world.shown<AuthOtpScreen>() != nullptr; });
             ASSERT_NE(w.reader.world.shown<AuthOtpScreen>(), nullptr);
         },
         "OtpCode"},
    });
}

// Tab to a control out of view: the page scrolls to show it, whatever holds the focus before.
TEST(KeyboardFocus, TabScrollsTheControlItReachesIntoView) {
    runTable({
        {"Terms, Tab down the page", "/profile",
         [](KeyWorld& w) {
             w.activate(QStringLiteral("Terms of Service"));
             w.press(Qt::Key_Tab);
         },
         "OPEN TAVIX WEBSITE"},
    });
}

// A page built again under the keyboard keeps the focus where it was: the story of another period.
TEST(KeyboardFocus, ARebuiltPageKeepsTheFocusInPlace) {
    runTable({
        {"Focus Wrap, another period chosen", "/dashboard",
         [](KeyWorld& w) {
             w.activate(QStringLiteral("Recap"));
             // The periods are one stop, the chosen one first; an arrow moves, Return chooses.
             ASSERT_TRUE(w.tabTo(QStringLiteral("YEAR"))) << focusSeen().toStdString();
             w.press(Qt::Key_Left);
             w.press(Qt::Key_Return);
             settle([&w] {
                 auto* s = w.window()->findChild<FocusWrapScreen*>();
                 return s && !s->loading();
             });
         },
         "MONTH"},
    });
}

// Overlays closed by their own action; the sign-out, whose row the signed-out page replaces.
TEST(KeyboardFocus, AnOverlayClosedByItsActionGivesTheFocusBack) {
    runTable({
        {"Add 1 app", "/app-picker",
         [](KeyWorld& w) {
             w.activate(QStringLiteral("Add blocked apps"));
             ASSERT_TRUE(w.tabTo(QStringLiteral("Firefox")));
             w.press(Qt::Key_Space);
             w.activate(QStringLiteral("Add 1 app"));
             settle([&w] { return !ui::OverlayHost::modalLayer(w.window()); });
         },
         "Add blocked apps"},
        {"Sign out", "/profile",
         [](KeyWorld& w) {
             w.activate(QStringLiteral("Sign out"));
             w.activate(QStringLiteral("SIGN OUT"));
             settle([] { return AppStateScope::pendingWork() == 0; });
             ASSERT_FALSE(w.account.signedIn);
         },
         "Sign in or create account"},
    });
}

// The rule editor's program list: a program added through its picker gives the focus back to its
// "Add app" (the list was built again under the picker), not to the tab before the list.
TEST(KeyboardFocus, TheRuleEditorsPickerGivesTheFocusBackToAddApp) {
    runTable({
        {"Add 1 app, in the rule editor", "/dashboard",
         [](KeyWorld& w) {
             w.openNewRule("Schedule");
             w.activate(QStringLiteral("Selected Apps"));
             w.activate(QStringLiteral("Add app"));
             ASSERT_TRUE(w.tabTo(QStringLiteral("Firefox"))) << focusSeen().toStdString();
             w.press(Qt::Key_Space);
             const int open = ui::OverlayHost::of(appRouter().view())->count();
             w.activate(QStringLiteral("Add 1 app"));
             settle([open] { return ui::OverlayHost::of(appRouter().view())->count() < open; });
             ASSERT_EQ(ui::OverlayHost::of(appRouter().view())->count(), open - 1);
         },
         "Add app"},
    });
}

// The program picker's add button, at its foot, comes after the rows it counts.
TEST(KeyboardFocus, ThePickersAddButtonFollowsTheRowsItCounts) {
    KeyWorld w;
    w.go(QStringLiteral("/app-picker"));
    w.activate(QStringLiteral("Add blocked apps"));
    settle([&w] { return ui::OverlayHost::modalLayer(w.window()) != nullptr; });
    ASSERT_TRUE(w.tabTo(QStringLiteral("Firefox")));
    w.press(Qt::Key_Space);
    QStringList round;
    for (int k = 0; k < 12; ++k) {
        const QString name = readerName(QApplication::focusWidget());
        if (round.contains(name)) break;
        round << name;
        w.press(Qt::Key_Tab);
    }
    // Read from the sheet's first stop, its Close.
    const qsizetype close = round.indexOf(QStringLiteral("Close"));
    ASSERT_GE(close, 0) << round.join(QStringLiteral(" | ")).toStdString();
    round = round.mid(close) + round.mid(0, close);
    const auto at = [&round](const char* name) { return round.indexOf(QLatin1String(name)); };
    const std::string seen = round.join(QStringLiteral(" | ")).toStdString();
    ASSERT_GE(at("Add 1 app"), 0) << seen;
    EXPECT_GT(at("Add 1 app"), at("Firefox")) << seen;
    EXPECT_GT(at("Add 1 app"), at("Visual Studio Code")) << seen;
}

// Onboarding: each page it moves to takes the focus at its first control, forward and back.
TEST(KeyboardFocus, EachOnboardingPageTakesTheFocus) {
    KeyWorld w;
    w.go(QStringLiteral("/onboarding"));
    auto* s = w.window()->findChild<OnboardingScreen*>();
    ASSERT_NE(s, nullptr);
    QWidget* f = QApplication::focusWidget();
    ASSERT_TRUE(f && s->isAncestorOf(f)) << focusSeen().toStdString();
    // Return on the first page's button, then on the second's.
    w.press(Qt::Key_Return);
    ASSERT_EQ(s->pageIndex(), 1);
    f = QApplication::focusWidget();
    ASSERT_TRUE(f && s->isAncestorOf(f) && showing(f)) << focusSeen().toStdString();
    const QString second = readerName(f);
    w.press(Qt::Key_Return);
    ASSERT_EQ(s->pageIndex(), 2) << "Return on \"" << second.toStdString() << "\" did not go on";
    expectFocusOn("Enter your name");
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Ana"));
    // Back by Esc: the page before takes the focus again.
    w.press(Qt::Key_Escape);
    ASSERT_EQ(s->pageIndex(), 1);
    f = QApplication::focusWidget();
    EXPECT_TRUE(f && s->isAncestorOf(f) && showing(f)) << focusSeen().toStdString();
}

// Where the focus lands, pictured in both themes at three sizes ($TAVIX_TEST_OUT/keyboard_focus/).
class KeyboardFocusShots : public testsupport::ShotTest {
  protected:
    void TearDown() override { ui::MediaInfo::instance().setTextScale(1.0); }
    void themed(KeyWorld& w) const {
        Theme::setAppTheme(theme());
        Theme::apply(w.window(), theme());
        ui::MediaInfo::instance().setTextScale(appTextScale(1.0, GetParam().size.width()));
        ui::MediaInfo::instance().watchWindow(w.window());
        settle();
    }
};

TEST_P(KeyboardFocusShots, TheFocusedControlIsShownWithItsRing) {
    const struct {
        const char* what;
        const char* route;
        const char* opener;
        const char* focused;
        std::function<void(KeyWorld&)> before = {};
    } rows[] = {
        {"wrap_opened", "/dashboard", "Recap", nullptr},
        {"terms_opened", "/profile", "Terms of Service", "Back"},
        // The break delay holds the keyboard itself: its ring goes round the whole page.
        {"break_delay", "/focus", "REQUEST BREAK", "Break delay",
         [](KeyWorld& w) {
             testsupport::runSync(
                 w.reader.world.focus->startSession({}, {}, 5, *w.reader.world.env.database, "strict"));
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        KeyWorld w(GetParam().size);
        themed(w);
        if (row.before) row.before(w);
        w.go(QLatin1String(row.route));
        w.activate(QLatin1String(row.opener));
        settle();
        QWidget* f = QApplication::focusWidget();
        ASSERT_NE(f, nullptr);
        if (row.focused) expectFocusOn(row.focused);
        EXPECT_TRUE(showing(f)) << focusSeen().toStdString();
        EXPECT_TRUE(saveSettled(QStringLiteral("keyboard_focus"), w.window(), row.what));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, KeyboardFocusShots, testsupport::bothThemesAtThreeSizes(),
                         testsupport::shotCaseName);
// A hold by keys that commits closes the editor: the focus goes back to the control that opened it
// (the rule's card, or "Add rule" for a new rule), also when the permission gate came between.
TEST(KeyboardFocus, AHeldCommitGivesTheFocusBackToWhatOpenedTheEditor) {
    const auto editDeepWork = [](KeyWorld& w, bool guard) {
        if (guard) w.guardRuns();
        w.addRule("Deep work");
        w.go(QStringLiteral("/rules"));
        w.activate(QStringLiteral("Deep work"));
        w.activate(QStringLiteral("Edit rule"));
        ASSERT_TRUE(w.tabTo(QStringLiteral("Hold to Update"))) << focusSeen().toStdString();
        w.hold(Qt::Key_Space);
        w.untilNoSheetOr("Continue without blocking");
    };
    runTable({
        {"An edited rule", "/dashboard", [&](KeyWorld& w) { editDeepWork(w, true); }, "Deep work"},
        {"An edited rule saved past the permission gate", "/dashboard",
         [&](KeyWorld& w) {
             editDeepWork(w, false);
             w.activate(QStringLiteral("Continue without blocking"));
             w.untilNoSheetOr(nullptr);
         },
         "Deep work"},
        {"A new rule", "/dashboard",
         [](KeyWorld& w) {
             w.openNewRule("Schedule");
             ASSERT_TRUE(w.tabTo(QStringLiteral("Hold to Commit"))) << focusSeen().toStdString();
             w.hold(Qt::Key_Return);
             w.untilNoSheetOr(nullptr);
             ASSERT_EQ(w.reader.world.rules->rules().size(), 2u);
         },
         "Add rule"},
    });
}

// The timer's views: once the get-ready count is over the running session's own control has the
// focus, and it keeps it as the break begins.
TEST(KeyboardFocus, ASessionThatStartsOrBreaksFocusesItsOwnControl) {
    runTable({
        {"A session starts", "/focus", [](KeyWorld& w) { w.startSession(); }, "REQUEST BREAK"},
        {"A break starts", "/focus",
         [](KeyWorld& w) {
             w.reader.world.focus->setFocusDuration(10);
             w.reader.world.focus->setFocusBlockMinutes(5);
             w.startSession();
             for (int k = 0; k < 6 * 60 && w.reader.world.focus->phase() == FocusPhase::focus; ++k)
                 w.pass(std::chrono::seconds(1));
             ASSERT_EQ(w.reader.world.focus->phase(), FocusPhase::shortBreak);
         },
         "PAUSE BREAK"},
    });
}

}  // namespace
}  // namespace tavix::shelltest
