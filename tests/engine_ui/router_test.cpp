/*
 * Exercises a routing table end to end on a real shown window: matching, shell pages, pushed pages
 * with results, back handling and animated transitions. The fixture registers the routes and
 * records the location of each page it builds, so a test can tell a kept page from a rebuilt one.
 * Going to a location replaces what is shown, while pushing stacks a page whose future completes
 * when that page leaves. Most checks follow directly after a call with no event loop in between,
 * so they also pin down that the effect is immediate.
 */
#include "engine/ui/router.h"

#include <gtest/gtest.h>

#include <QCoroTask>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include "engine/ui/back.h"
#include "engine/ui/overlay_host.h"
#include "test_util.h"

namespace tavix::ui {
namespace {

using testing::FastMotion;
using testing::namedPage;

// Gives both focus-pools routes a real duration for the transition test to observe; elsewhere the
// fixture has animations turned off.
TransitionSpec slide() {
    TransitionSpec t;
    t.forwardMs = 300;
    t.reverseMs = 250;
    t.offset = QPointF(1, 0);
    return t;
}

// A router with the shape of the app's table: a shell with tabs and pages outside it.
struct RouterFixture : ::testing::Test {
    // Declared first, so animations are off before the router is constructed and come back on only
    // after the router and window are destroyed.
    FastMotion motion;
    QWidget window;
    Router router;
    QStringList built;

    void SetUp() override {
        window.resize(800, 600);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto page = [this](const RouteState& st) {
            // Records the full location, query included, once per build; a page that is shown
            // again without being built adds nothing.
            built << st.location;
            QWidget* w = namedPage(st.path);
            // Exposes the matched parameter on the widget, so a test can check which pool a page
            // was built for.
            w->setProperty("id", st.param(QStringLiteral("id")));
            return w;
        };
        // The last field says whether the route lives inside the shell: false here, true for the
        // three tabs below.
        router.addRoute({QStringLiteral("/"), page, {}, false});
        for (const char* p : {"/dashboard", "/rules", "/focus"})
            router.addRoute({QString::fromLatin1(p), page, {}, true});
        router.addRoute(
            {QStringLiteral("/focus-pools"), page, [](const RouteState&) { return slide(); }, false});
        router.addRoute(
            {QStringLiteral("/focus-pools/:id"), page, [](const RouteState&) { return slide(); }, false});
        // Makes a fresh frame on each call and puts the shell's own navigator in it, so shell
        // pages change inside the frame while the frame stays.
        router.setShell({[](Router&, Navigator* inner, const RouteState&) {
            auto* frame = new QWidget();
            frame->setObjectName(QStringLiteral("shell"));
            auto* l = new QVBoxLayout(frame);
            l->addWidget(inner);
            return frame;
        }});
        layout->addWidget(router.view());
        // Routes Escape, Alt+Left and the mouse back button on this window into back handling,
        // which the overlay test relies on; other tests call handleBack directly.
        router.installBackHandling(&window);
        window.show();
    }
};

TEST_F(RouterFixture, MatchesWholePathsWithParametersAndQuery) {
    const RouteDef* def = nullptr;
    auto st = router.match(QStringLiteral("/focus-pools/ab%20c?tab=2&x=1&tab=3"), &def);
    ASSERT_TRUE(st.has_value());
    // def starts null and is filled in by a successful match, hence the ASSERT before it is read.
    EXPECT_EQ(def->pattern, QStringLiteral("/focus-pools/:id"));
    EXPECT_EQ(st->param(QStringLiteral("id")), QStringLiteral("ab c"));
    EXPECT_EQ(st->query(QStringLiteral("tab")), QStringLiteral("2"));  // the first value
    // The path keeps its percent-encoding and drops the query; only the parameter is decoded, so
    // %20 became a space in id above.
    EXPECT_EQ(st->path, QStringLiteral("/focus-pools/ab%20c"));
    // A trailing slash may match nothing or another route, but must not match :id with an empty
    // id. The && keeps the second match from being dereferenced when there is none.
    EXPECT_FALSE(router.match(QStringLiteral("/focus-pools/")).has_value() &&
                 router.match(QStringLiteral("/focus-pools/"))->pattern ==
                     QStringLiteral("/focus-pools/:id"));
    EXPECT_FALSE(router.match(QStringLiteral("/settings/vacation-pass")).has_value());
    EXPECT_FALSE(router.match(QStringLiteral("/rules/extra")).has_value());
    EXPECT_EQ(router.match(QStringLiteral("/focus?launch=1"))->query(QStringLiteral("launch")),
              QStringLiteral("1"));
}

TEST_F(RouterFixture, ShellTabsKeepTheirStateWhileHidden) {
    QSignalSpy shellLoc(&router, &Router::shellLocationChanged);
    router.go(QStringLiteral("/dashboard"));
    QWidget* dashboard = router.topPage();
    ASSERT_TRUE(dashboard);
    dashboard->findChild<QLineEdit*>(QStringLiteral("field"))->setText(QStringLiteral("typed"));
    QWidget* shell = router.shellWidget();

    router.go(QStringLiteral("/rules"));
    EXPECT_EQ(router.shellWidget(), shell) << "moving between shell routes keeps the shell";
    EXPECT_EQ(router.topPage()->objectName(), QStringLiteral("/rules"));
    EXPECT_FALSE(dashboard->isVisible());

    router.go(QStringLiteral("/dashboard?from=rules"));
    // The query differs from the first visit, yet the same widget returns: a kept page is found by
    // its path, not its full location.
    EXPECT_EQ(router.topPage(), dashboard) << "the kept page comes back, not a new one";
    EXPECT_EQ(dashboard->findChild<QLineEdit*>(QStringLiteral("field"))->text(), QStringLiteral("typed"));
    EXPECT_EQ(router.shellLocation(), QStringLiteral("/dashboard?from=rules"));
    EXPECT_EQ(built.count(QStringLiteral("/dashboard")), 1);
    EXPECT_GE(shellLoc.count(), 3);

    // Leaving the shell replaces it; coming back builds a new one.
    router.go(QStringLiteral("/"));
    EXPECT_FALSE(router.shellActive());
    router.go(QStringLiteral("/rules"));
    EXPECT_NE(router.topPage(), nullptr);
    // One build for the first visit and one after leaving the shell, because the pages kept in the
    // old shell went with it.
    EXPECT_EQ(built.count(QStringLiteral("/rules")), 2);
}

// Runs up to the co_await before returning, so the page is already pushed when the caller goes on.
// The location is taken by value because the coroutine outlives the call; out and done must stay
// alive until the page is gone.
QCoro::Task<> pushAndWait(Router& router, QString location, std::optional<QVariant>* out, bool* done) {
    *out = co_await router.push(location);
    *done = true;
}

TEST_F(RouterFixture, APushedPageReturnsWhatItIsPoppedWith) {
    router.go(QStringLiteral("/dashboard"));
    std::optional<QVariant> result;
    bool done = false;
    auto task = pushAndWait(router, QStringLiteral("/focus-pools/p1"), &result, &done);
    QWidget* pool = router.topPage();
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->property("id").toString(), QStringLiteral("p1"));
    EXPECT_EQ(router.location(), QStringLiteral("/focus-pools/p1"));
    EXPECT_FALSE(done);
    // Popping starts from a field inside the page, so the navigator is found from any descendant.
    // The waiter resumes within this call, as done is checked right after it.
    EXPECT_TRUE(Navigator::popPage(pool->findChild<QLineEdit*>(), QVariant(QStringLiteral("joined"))));
    EXPECT_TRUE(done);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->toString(), QStringLiteral("joined"));
    EXPECT_EQ(router.location(), QStringLiteral("/dashboard"));

    // Popped by back (or replaced by go), a page gives no result.
    done = false;
    // result still holds "joined" from the first push, so finding it empty below proves that it
    // was overwritten with none.
    auto task2 = pushAndWait(router, QStringLiteral("/focus-pools"), &result, &done);
    EXPECT_TRUE(router.handleBack());
    EXPECT_TRUE(done);
    EXPECT_FALSE(result.has_value());
    done = false;
    auto task3 = pushAndWait(router, QStringLiteral("/focus-pools"), &result, &done);
    router.go(QStringLiteral("/rules"));
    EXPECT_TRUE(done);
    EXPECT_FALSE(result.has_value());
}

// A page still pushed when its window goes gives none, once the navigator's pages are gone (its
// waiter goes on with the screens of that window, which must not be half destroyed by then).
TEST(Navigator, APagePushedWhenTheWindowGoesGivesNoneAfterTheTeardown) {
    FastMotion motion;
    auto* w = new QWidget();
    auto* nav = new Navigator(w);
    // Guarded pointers turn null when their widgets are destroyed, which lets the callback below
    // see whether either page still exists.
    QPointer<QWidget> base = namedPage(QStringLiteral("base"));
    nav->setBase(
        QStringLiteral("/"), RouteState::fromLocation(QStringLiteral("/")), [&] { return base.data(); },
        TransitionSpec::none(), false);
    w->show();
    QPointer<QWidget> top = namedPage(QStringLiteral("top"));
    Future<QVariant> f =
        nav->push(top, TransitionSpec::none(), RouteState::fromLocation(QStringLiteral("/top")));
    bool ranAmidTeardown = false;
    f.then([&](const std::optional<QVariant>&) { ranAmidTeardown = base || top; });
    delete w;
    // Runs the event loop, since the completion may arrive after the delete has returned.
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.isDone(); }, 2000));
    EXPECT_FALSE(f.result().has_value());
    EXPECT_FALSE(ranAmidTeardown) << "the waiter ran while the window was being destroyed";
}

TEST_F(RouterFixture, BackGoesToTheTopOverlayFirstThenInterceptorsThenThePage) {
    router.go(QStringLiteral("/dashboard"));
    int intercepted = 0;
    // Counts each time it is asked and claims the back, so a later step can tell whether it was
    // reached.
    BackInterceptor::install(router.topPage(), [&] {
        ++intercepted;
        return true;
    });
    router.push(QStringLiteral("/focus-pools"));
    OverlayHost* overlays = OverlayHost::of(router.view());
    ASSERT_TRUE(overlays);
    auto* sheet = new QWidget();
    sheet->resize(300, 200);
    Future<QVariant> sheetResult = overlays->show(sheet, OverlayOptions::sheet());

    // 1: the overlay takes it and completes with none; the pushed page stays.
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_TRUE(sheetResult.isDone());
    EXPECT_FALSE(sheetResult.result().has_value());
    EXPECT_EQ(router.location(), QStringLiteral("/focus-pools"));
    EXPECT_EQ(intercepted, 0);

    // 2: the pushed page is popped (the interceptor's page is covered, so it is not asked).
    QTest::keyClick(&window, Qt::Key_Left, Qt::AltModifier);
    EXPECT_EQ(router.location(), QStringLiteral("/dashboard"));
    EXPECT_EQ(intercepted, 0);

    // 3: on the shell page the interceptor takes it (mouse back button).
    QTest::mouseClick(router.topPage(), Qt::BackButton);
    EXPECT_EQ(intercepted, 1);
    EXPECT_EQ(router.location(), QStringLiteral("/dashboard"));
}

TEST_F(RouterFixture, AnInterceptorMayRemoveInterceptorsWhileBackIsOffered) {
    router.go(QStringLiteral("/dashboard"));
    int olderAsked = 0;
    BackInterceptor* older = BackInterceptor::install(router.topPage(), [&] {
        ++olderAsked;
        return false;
    });
    // Captured by reference, so the callback sees the pointer assigned once install has returned.
    BackInterceptor* self = nullptr;
    // The newer one is asked first; it removes the older one and itself, then declines.
    self = BackInterceptor::install(router.topPage(), [&] {
        delete older;
        // Destroys the interceptor whose callback is running, so nothing captured may be touched
        // after this; only a constant is returned.
        delete self;
        return false;
    });
    // Both interceptors are gone or declined and nothing is pushed over the dashboard, so the back
    // is left untaken.
    EXPECT_FALSE(router.handleBack());
    EXPECT_EQ(olderAsked, 0);
    EXPECT_TRUE(BackInterceptor::all().empty());
}

TEST_F(RouterFixture, BackWithNothingToTakeItReportsSo) {
    router.go(QStringLiteral("/"));
    EXPECT_FALSE(router.handleBack());
}

TEST_F(RouterFixture, UnknownLocationsShowAPlainNotFoundPage) {
    router.go(QStringLiteral("/nowhere/<b>x</b>"));
    ASSERT_TRUE(router.topPage());
    EXPECT_EQ(router.location(), QStringLiteral("/nowhere/<b>x</b>"));
}

TEST_F(RouterFixture, TransitionsRunAndEndWithThePageInPlace) {
    // Overrides the fixture's setting for this test, at normal time scale: 300 ms in and 250 ms
    // out, well within the 5000 ms waits.
    FastMotion animated(true);
    router.go(QStringLiteral("/dashboard"));
    router.push(QStringLiteral("/focus-pools/a"));
    QWidget* top = router.topPage();
    ASSERT_TRUE(top);
    // Must be checked before the event loop runs, while the push transition cannot have finished.
    EXPECT_TRUE(router.view()->inTransition());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !router.view()->inTransition(); }, 5000));
    EXPECT_TRUE(top->isVisible());
    router.pop();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !router.view()->inTransition(); }, 5000));
    EXPECT_EQ(router.location(), QStringLiteral("/dashboard"));
    EXPECT_TRUE(router.topPage()->isVisible());
}

}  // namespace
}  // namespace tavix::ui
