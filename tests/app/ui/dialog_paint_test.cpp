// Every kind of dialog, sheet and full-window page, and the dialogs users met blank or cut, opened
// after a route change with the motion on, as a user sees them: the window painted on screen (not
// through grab()), after a resize to its own size, holds in the overlay's rectangle its own
// background and its title, centred on the window, with no painter clash logged on the way.
// Pictures go to $TAVIX_TEST_OUT/dialogs/.
#include <gtest/gtest.h>

#include <QScreen>
#include <QTest>
#include <QTimer>

#include <functional>
#include <vector>

#include "app/providers/user_provider.h"
#include "app/screens/focus/focus_screen.h"
#include "app/screens/focus/live_view.h"
#include "app/screens/focus/setup_flow_pages.h"
#include "app/screens/focus/setup_view.h"
#include "app/screens/profile/profile_screen.h"
#include "app/theme/app_theme.h"
#include "app/widgets/buttons.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/kit_base.h"
#include "app/widgets/obsidian.h"
#include "engine/ui/navigator.h"
#include "engine/ui/plain_text.h"
#include "shell_world.h"
#include "tests/support/screen_window.h"

namespace tavix {
namespace {

using namespace shelltest;

QStringList& painterWarnings() {
    static QStringList list;
    return list;
}

void keepPainterWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg && message.contains(QLatin1String("aint")))
        painterWarnings() << message;
}

enum class Placement { centred, bottom, window };

// What a user must see of one overlay.
struct Expected {
    QString title;
    QColor background;
    Placement placement = Placement::centred;
};

struct DialogWorld {
    DialogWorld(QSize size, const ThemeData& theme) : world(size, true) {
        Theme::setAppTheme(theme);
        Theme::apply(world.window.get(), theme);
        // The text scale the app sets for the window's width.
        ui::MediaInfo::instance().setTextScale(appTextScale(1.0, size.width()));
        ui::MediaInfo::instance().watchWindow(world.window.get());
        ui::MediaInfo::instance().setAnimationsEnabled(true);
        BackendService::setInstance(&backend);
        painterWarnings().clear();
        previous = qInstallMessageHandler(keepPainterWarnings);
    }
    ~DialogWorld() {
        if (ui::OverlayHost* h = host()) h->dismissAll();
        atRest();
        qInstallMessageHandler(previous);
        BackendService::setInstance(nullptr);
        ui::MediaInfo::instance().setTextScale(1.0);
    }
    ui::OverlayHost* host() const { return ui::OverlayHost::of(appRouter().view()); }
    QWidget* window() const { return world.window.get(); }

    // No overlay and no page is moving.
    void atRest() const {
        settle([this] {
            if (host() && host()->animating()) return false;
            for (auto* n : window()->findChildren<ui::Navigator*>())
                if (n->inTransition()) return false;
            return true;
        });
    }
    // Goes to the location and back to another one: the overlay opens right after a route change.
    void routeChangeTo(const QString& location) {
        world.go(QStringLiteral("/dashboard"));
        atRest();
        appRouter().go(location);
        settle([] { return AppStateScope::pendingWork() == 0; });
    }
    // Waits until the top overlay has this title, at rest.
    QWidget* waitForOverlay(const QString& title) const {
        auto shows = [&] {
            QWidget* top = host() ? host()->topContent() : nullptr;
            if (!top) return false;
            for (auto* t : top->findChildren<ui::PlainText*>())
                if (t->text() == title && t->isVisible()) return true;
            return false;
        };
        settle(shows);
        atRest();
        return shows() ? host()->topContent() : nullptr;
    }

    // The window as it is painted on screen, after a resize to its own size and the paints it asks
    // for: the overlay's rectangle holds its background and its title, centred on the window.
    void expectPainted(QWidget* content, const Expected& e, const QString& shotName) const {
        ASSERT_NE(content, nullptr) << "no overlay titled " << e.title.toStdString();
        window()->resize(window()->size());
        atRest();
        const QImage shot = window()->screen()->grabWindow(window()->winId()).toImage();
        ASSERT_FALSE(shot.isNull());
        shot.save(testsupport::screenshotDir(QStringLiteral("dialogs")) + QLatin1Char('/') + shotName +
                  QStringLiteral(".png"));
        const QRect r(content->mapTo(window(), QPoint(0, 0)), content->size());
        const QRect win = window()->rect();
        const std::string where = QStringLiteral("%1 at %2,%3 %4x%5 in %6x%7")
                                      .arg(e.title)
                                      .arg(r.x())
                                      .arg(r.y())
                                      .arg(r.width())
                                      .arg(r.height())
                                      .arg(win.width())
                                      .arg(win.height())
                                      .toStdString();
        EXPECT_EQ(host()->contentGeometry(content), r) << where;
        switch (e.placement) {
            case Placement::centred:
                EXPECT_LE(std::abs(r.center().x() - win.center().x()), 1) << where;
                EXPECT_LE(std::abs(r.center().y() - win.center().y()), 1) << where;
                EXPECT_GE(r.width(), std::min(win.width() - 80, 300)) << where;
                break;
            case Placement::bottom:
                EXPECT_LE(std::abs(r.center().x() - win.center().x()), 1) << where;
                // A sheet floats clear of the window's bottom edge, its corners and shadow seen whole.
                EXPECT_EQ(r.bottom(), win.bottom() - ui::OverlayOptions::sheet().insetV) << where;
                break;
            case Placement::window:
                EXPECT_EQ(r, win) << where;
                break;
        }
        EXPECT_TRUE(win.contains(r)) << where;
        // Its background: a line just inside its left edge, clear of its rounded corners (a page
        // over the whole window: its last rows, where its gradient has reached the background).
        auto near = [](QColor a, QColor b) {
            return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3 &&
                   std::abs(a.blue() - b.blue()) <= 3;
        };
        int off = 0, samples = 0;
        QColor firstOff;
        auto sample = [&](QPoint p) {
            ++samples;
            const QColor c = shot.pixelColor(p);
            if (!near(c, e.background)) {
                if (!off) firstOff = c;
                ++off;
            }
        };
        if (e.placement == Placement::window) {
            for (int x = r.left() + 24; x < r.right() - 24; x += 12) sample(QPoint(x, r.bottom() - 2));
        } else {
            for (int y = r.top() + 24; y < r.bottom() - 24; y += 6) sample(QPoint(r.left() + 5, y));
        }
        EXPECT_EQ(off, 0) << where << ": " << off << " of " << samples << " points are not its background "
                          << e.background.name().toStdString() << " (one is " << firstOff.name().toStdString()
                          << ")";
        // Its title: drawn ink in the title's own rectangle.
        ui::PlainText* title = nullptr;
        for (auto* t : content->findChildren<ui::PlainText*>())
            if (t->text() == e.title && t->isVisible()) title = t;
        ASSERT_NE(title, nullptr) << where;
        const QRect tr(title->mapTo(window(), QPoint(0, 0)), title->size());
        EXPECT_TRUE(r.contains(tr)) << where << ": the title lies outside the overlay";
        int ink = 0;
        for (int y = tr.top(); y <= tr.bottom(); ++y)
            for (int x = tr.left(); x <= tr.right(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                if (std::abs(c.lightness() - e.background.lightness()) > 80) ++ink;
            }
        EXPECT_GT(ink, 20) << where << ": the title is not painted";
        EXPECT_TRUE(painterWarnings().isEmpty()) << painterWarnings().join(QLatin1Char('\n')).toStdString();
    }

    // The get-ready page counts down on its own: held still while it is looked at.
    QTimer* holdCountdown() const {
        QWidget* page = nullptr;
        settle([&] {
            return (page = window()->findChild<QWidget*>(QStringLiteral("getReadyCountdown"))) != nullptr;
        });
        QTimer* tick = page ? page->findChild<QTimer*>() : nullptr;
        if (tick) tick->stop();
        return tick;
    }

    QColor surface() const { return TavixPalette::tavixSurface(appRouter().view()); }
    QColor page() const { return TavixPalette::tavixPageBackground(appRouter().view()); }

    ShellWorld world;
    SignedInBackend backend;
    QtMessageHandler previous = nullptr;
};

class DialogPaint : public testsupport::ShotTest {
  protected:
    QString name(const char* what) const { return tag(what); }
};

// The kit's four kinds, from the page a route change has just shown.
TEST_P(DialogPaint, EveryKindPaintsItsBackgroundAndTitleCentredOnTheWindow) {
    DialogWorld w(GetParam().size, theme());
    struct Kind {
        const char* name;
        std::function<void(QWidget* page)> open;
        std::function<Expected()> expected;
    };
    const std::vector<Kind> kinds = {
        {"dialog_body",
         [](QWidget* page) {
             showTavixDialog(page, [] {
                 return new DialogBody(
                     QStringLiteral("Sign out?"),
                     QStringLiteral("Your focus history, streaks, and settings stay on this device."),
                     QStringLiteral("SIGN OUT"));
             });
         },
         [&] {
             return Expected{QStringLiteral("Sign out?"), w.surface()};
         }},
        {"dialog_card",
         [](QWidget* page) {
             showTavixDialog(page, [] {
                 auto* box = new QWidget();
                 auto* col = new QVBoxLayout(box);
                 col->setContentsMargins(22, 20, 22, 16);
                 col->addWidget(new KitText(QStringLiteral("End this session?"), [](const QWidget* t) {
                     return Theme::of(t).textTheme.titleMedium.withColor(TavixPalette::tavixOnSurface(t));
                 }));
                 col->addWidget(new TavixButton(TavixButton::Kind::Filled, QStringLiteral("KEEP GOING")));
                 auto* card = new ObsidianSurface(box);
                 card->setPaddingPx(QMarginsF(0, 0, 0, 0));
                 return card;
             });
         },
         [&] {
             return Expected{QStringLiteral("End this session?"), w.surface()};
         }},
        {"confirm_sheet",
         [](QWidget* page) {
             auto* profile = qobject_cast<ProfileScreen*>(page);
             ASSERT_NE(profile, nullptr);
             AppStateScope::startWork(profile->changePassword(), "test");
         },
         [&] {
             return Expected{QStringLiteral("Change password"), w.page(), Placement::bottom};
         }},
        {"full_window_page",
         [&](QWidget* page) {
             FocusSetupFlow::showGetReadyCountdown(page, 25, QStringLiteral("BLOCKING"));
             w.holdCountdown();
         },
         [&] {
             return Expected{QStringLiteral("GET READY"), w.page(), Placement::window};
         }},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        w.routeChangeTo(QStringLiteral("/profile"));
        k.open(appRouter().topPage());
        const Expected e = k.expected();
        w.expectPainted(w.waitForOverlay(e.title), e, name(k.name));
        w.host()->dismissAll();
        w.atRest();
    }
}

// The dialogs of the road a user takes, from the screens that open them.
TEST_P(DialogPaint, TheAppsDialogsPaintAfterARouteChange) {
    DialogWorld w(GetParam().size, theme());
    // "Sign out?" on the profile page.
    w.routeChangeTo(QStringLiteral("/profile"));
    auto* profile = qobject_cast<ProfileScreen*>(appRouter().topPage());
    ASSERT_TRUE(profile);
    AppStateScope::startWork(profile->signOut(), "test");
    w.expectPainted(w.waitForOverlay(QStringLiteral("Sign out?")), {QStringLiteral("Sign out?"), w.surface()},
                    name("sign_out"));
    w.host()->dismissAll();
    w.atRest();

    // The pool join dialog.
    w.routeChangeTo(QStringLiteral("/focus-pools"));
    TavixButton* join = nullptr;
    settle([&] {
        for (auto* b : w.window()->findChildren<TavixButton*>())
            if (b->isVisible() && b->label().startsWith(QLatin1String("JOIN"))) join = b;
        return join != nullptr;
    });
    ASSERT_TRUE(join);
    QTest::mouseClick(join, Qt::LeftButton);
    w.expectPainted(w.waitForOverlay(QStringLiteral("Join a pool")),
                    {QStringLiteral("Join a pool"), w.surface()}, name("pool_join"));
    w.host()->dismissAll();
    w.atRest();

    // START with no apps chosen: the picker, then back on the focus page "Blocked apps ready", the
    // get-ready page, and from the live view "End this session?".
    runSync(w.world.env.storage->setDisciplineMode("gentle"));
    runSync(UserProvider::instance().loadUser(*w.world.env.storage));
    FocusScreenHooks::instance().permissionGate =
        [](QWidget*, std::vector<EnforcementPermission>) -> QCoro::Task<bool> { co_return true; };
    w.routeChangeTo(QStringLiteral("/focus"));
    auto* focus = qobject_cast<FocusScreen*>(appRouter().topPage());
    ASSERT_TRUE(focus);
    w.atRest();
    QTest::mouseClick(focus->setupView()->startButton(), Qt::LeftButton);
    settle([] { return appRouter().location().startsWith(QLatin1String("/app-picker")); });
    ASSERT_TRUE(appRouter().location().startsWith(QLatin1String("/app-picker")))
        << appRouter().location().toStdString();
    w.atRest();
    UserSettingsUpdate apps;
    apps.blockedApps = std::vector<std::string>{"steam.exe", "discord.exe"};
    runSync(UserProvider::instance().updateSettings(*w.world.env.storage, apps));
    appRouter().pop();
    QWidget* ready = w.waitForOverlay(QStringLiteral("Blocked apps ready"));
    w.expectPainted(ready, {QStringLiteral("Blocked apps ready"), w.surface()}, name("blocked_apps_ready"));
    ASSERT_TRUE(ready);
    for (auto* b : ready->findChildren<TavixButton*>())
        if (b->label() == QLatin1String("CONTINUE")) QTest::mouseClick(b, Qt::LeftButton);
    QTimer* countdown = w.holdCountdown();
    ASSERT_TRUE(countdown);
    w.expectPainted(w.waitForOverlay(QStringLiteral("GET READY")),
                    {QStringLiteral("GET READY"), w.page(), Placement::window}, name("get_ready"));
    countdown->start(1);
    settle([&] { return focus->view() == FocusScreen::View::live; });
    ASSERT_EQ(focus->view(), FocusScreen::View::live);
    w.atRest();
    TavixButton* end = nullptr;
    for (auto* b : focus->findChildren<TavixButton*>())
        if (b->isVisible() && b->label() == QLatin1String("END SESSION")) end = b;
    ASSERT_TRUE(end);
    QTest::mouseClick(end, Qt::LeftButton);
    w.expectPainted(w.waitForOverlay(QStringLiteral("End this session?")),
                    {QStringLiteral("End this session?"), w.surface()}, name("end_session"));
    w.host()->dismissAll();
    w.atRest();
    FocusScreenHooks::instance() = {};
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, DialogPaint,
    ::testing::Values(testsupport::ShotCase{"dark", {1280, 720}}, testsupport::ShotCase{"light", {1280, 720}},
                      testsupport::ShotCase{"dark", {1366, 768}}, testsupport::ShotCase{"light", {1366, 768}},
                      testsupport::ShotCase{"dark", {640, 844}}, testsupport::ShotCase{"light", {640, 844}}),
    [](const ::testing::TestParamInfo<testsupport::ShotCase>& info) {
        return std::string(info.param.theme) + "_" + std::to_string(info.param.size.width()) + "x" +
               std::to_string(info.param.size.height());
    });

}  // namespace
}  // namespace tavix
