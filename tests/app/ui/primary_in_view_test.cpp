// The primary action of every screen a newcomer meets, at 1280x720, 1366x768 and 640x844: every
// onboarding page, both sign-in tabs, the focus set-up and live views and the Shield page. The
// action lies wholly in the visible part of the window with nothing over it, stays in place when
// an answer is picked, and the Shield page keeps its scroll position while a session runs.
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <vector>

#include "app/screens/auth/auth_screen.h"
#include "app/screens/focus/focus_screen.h"
#include "app/screens/focus/setup_view.h"
#include "app/screens/onboarding/onboarding_screen.h"
#include "app/screens/settings/settings_screens.h"
#include "app/widgets/buttons.h"
#include "app/widgets/kit_base.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/text_field.h"
#include "app/widgets/tile_list.h"
#include "primary_in_view.h"
#include "shell_world.h"
#include "tests/support/screen_window.h"

namespace tavix {
namespace {

using namespace shelltest;
using namespace std::chrono_literals;

std::string sizeName(QSize s) {
    return std::to_string(s.width()) + "x" + std::to_string(s.height());
}

QAbstractButton* shownButton(QWidget* root, const QString& name) {
    for (auto* b : root->findChildren<QAbstractButton*>(name))
        if (b->isVisible()) return b;
    return nullptr;
}

TavixButton* labelled(QWidget* root, const QString& label) {
    for (auto* b : root->findChildren<TavixButton*>())
        if (b->isVisible() && b->label() == label) return b;
    return nullptr;
}

// Lets the pages lay themselves out in the window.
void layOut(QWidget* window) {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        ui::MediaInfo::broadcast(window);
        settle();
    }
}

// Each case in its theme, with a picture of every screen checked in $TAVIX_TEST_OUT/newcomer/.
class PrimaryInView : public testsupport::ShotTest {
  protected:
    QSize size() const { return GetParam().size; }
    // The theme, and the text scale the app sets for the window's width (1.14 on desktop widths).
    void themed(ShellWorld& world) const {
        Theme::setAppTheme(theme());
        Theme::apply(world.window.get(), theme());
        ui::MediaInfo::instance().setTextScale(appTextScale(1.0, size().width()));
        ui::MediaInfo::instance().watchWindow(world.window.get());
    }
    void TearDown() override { ui::MediaInfo::instance().setTextScale(1.0); }
    void shot(ShellWorld& world, const QString& what) const {
        testsupport::settleForShot(world.window.get());
        testsupport::saveShot(world.window.get(), QStringLiteral("newcomer"),
                              tag(what.toLatin1().constData()));
    }
};

TEST_P(PrimaryInView, EveryOnboardingPage) {
    ShellWorld world(size(), true);
    themed(world);
    OnboardingScreen::setAnalyticsSink([](const std::string&, const nlohmann::ordered_json&) {});
    engine::EncodableList installed;
    for (const char* name : {"Calculator", "Chat", "Discord", "Firefox", "Steam", "Video player"})
        installed.push_back(
            engine::EncodableMap{{"name", name}, {"packageName", std::string(name) + ".exe"}});
    world.env.channel.installedApps = engine::EncodableValue(installed);
    world.go("/onboarding");
    auto* s = world.window->findChild<OnboardingScreen*>();
    ASSERT_NE(s, nullptr);
    auto click = [&](const QString& name) {
        QAbstractButton* b = shownButton(world.window.get(), name);
        ASSERT_NE(b, nullptr) << name.toStdString();
        QTest::mouseClick(b, Qt::LeftButton);
        settle();
    };
    for (int page = 0; page < 13; ++page) {
        SCOPED_TRACE("page " + std::to_string(page));
        s->goTo(page);
        world.env.timers.advance(1500ms);  // the page's own runs and reveals end
        if (s->pageIndex() != page) s->goTo(page);
        world.env.timers.advance(1500ms);
        layOut(world.window.get());
        std::vector<QWidget*> primary;
        const QString next = QStringLiteral("OnboardingNext_%1").arg(page);
        switch (page) {
            case 6:  // the band chips move on by themselves
            case 8:  // the intensity cards do
                for (auto* c : world.window->findChildren<QAbstractButton*>())
                    if (c->isVisible() && (c->objectName().startsWith(QLatin1String("Choice_")) ||
                                           c->objectName().startsWith(QLatin1String("OnboardingMode_"))))
                        primary.push_back(c);
                ASSERT_FALSE(primary.empty());
                break;
            case 12:
                settle([&] { return shownButton(world.window.get(), QStringLiteral("OnboardingSeeRule")); });
                primary.push_back(shownButton(world.window.get(), QStringLiteral("OnboardingSeeRule")));
                break;
            default:
                primary.push_back(shownButton(world.window.get(), next));
                break;
        }
        shot(world, QStringLiteral("onboarding_%1").arg(page, 2, 10, QLatin1Char('0')));
        for (QWidget* b : primary)
            EXPECT_TRUE(inView(b)) << (b ? b->objectName().toStdString() : next.toStdString()) << " at "
                                   << sizeName(size());
        // A pick on the page leaves its button where it is.
        const std::vector<const char*> picks =
            page == 3   ? std::vector<const char*>{"Choice_25-34", "Choice_Student"}
            : page == 4 ? std::vector<const char*>{"Choice_5-15 min", "Choice_Just starting"}
            : page == 5 ? std::vector<const char*>{"Choice_Work", "Choice_Health"}
                        : std::vector<const char*>{};
        for (const char* pick : picks) {
            QWidget* b = shownButton(world.window.get(), next);
            ASSERT_NE(b, nullptr);
            const QPoint before = b->mapTo(world.window.get(), QPoint(0, 0));
            click(QLatin1String(pick));
            layOut(world.window.get());
            EXPECT_EQ(b->mapTo(world.window.get(), QPoint(0, 0)), before) << "after " << pick;
            EXPECT_TRUE(inView(b)) << "after " << pick;
        }
    }
    OnboardingScreen::setAnalyticsSink({});
}

TEST_P(PrimaryInView, BothSignInTabs) {
    ShellWorld world(size());
    themed(world);
    world.go("/auth");
    auto* auth = world.window->findChild<AuthScreen*>();
    ASSERT_NE(auth, nullptr);
    layOut(world.window.get());
    shot(world, QStringLiteral("auth_sign_up"));
    EXPECT_TRUE(inView(shownButton(auth, QStringLiteral("AuthPrimary")))) << "sign up";
    QTest::mouseClick(shownButton(auth, QStringLiteral("AuthSignInTab")), Qt::LeftButton);
    layOut(world.window.get());
    ASSERT_FALSE(auth->isSignUp());
    shot(world, QStringLiteral("auth_sign_in"));
    EXPECT_TRUE(inView(shownButton(auth, QStringLiteral("AuthPrimary")))) << "sign in";
    // With a message over the form too.
    QTest::mouseClick(shownButton(auth, QStringLiteral("AuthPrimary")), Qt::LeftButton);
    settle([&] { return auth->localError().has_value(); });
    ASSERT_TRUE(auth->localError().has_value());
    layOut(world.window.get());
    shot(world, QStringLiteral("auth_sign_in_error"));
    EXPECT_TRUE(inView(shownButton(auth, QStringLiteral("AuthPrimary")))) << "sign in with an error shown";
}

TEST_P(PrimaryInView, FocusSetUpAndLiveViews) {
    ShellWorld world(size(), true);
    themed(world);
    world.go("/focus");
    auto* focus = qobject_cast<FocusScreen*>(appRouter().topPage());
    ASSERT_NE(focus, nullptr);
    layOut(world.window.get());
    shot(world, QStringLiteral("focus_setup"));
    EXPECT_TRUE(inView(focus->setupView()->startButton())) << "START SESSION";
    runSync(world.focus->startSession({"steam.exe"}, {}, 5, *world.env.database, "balanced"));
    settle([&] { return focus->view() == FocusScreen::View::live; });
    ASSERT_EQ(focus->view(), FocusScreen::View::live);
    layOut(world.window.get());
    shot(world, QStringLiteral("focus_live"));
    for (const char* label : {"REQUEST BREAK", "END SESSION"})
        EXPECT_TRUE(inView(labelled(focus, QLatin1String(label)))) << label;
}

// The Shield page, scrolled to its passes, stays there while a session ticks.
TEST_P(PrimaryInView, TheShieldPageKeepsItsPlaceWhileASessionRuns) {
    ShellWorld world(size(), true);
    themed(world);
    world.go("/settings");
    auto* page = qobject_cast<SettingsScreen*>(appRouter().topPage());
    ASSERT_NE(page, nullptr);
    layOut(world.window.get());
    auto tile = [&](const QString& title) -> ShieldTile* {
        for (auto* t : page->findChildren<ShieldTile*>())
            if (t->isVisible() && t->spec().title == title) return t;
        return nullptr;
    };
    auto bars = [&] {
        std::vector<QScrollBar*> out{page->scrollArea()->verticalScrollBar()};
        for (auto* a : page->body()->findChildren<QAbstractScrollArea*>())
            out.push_back(a->verticalScrollBar());
        return out;
    };
    auto positions = [&] {
        std::vector<int> out;
        for (QScrollBar* b : bars()) out.push_back(b->value());
        return out;
    };
    // Scrolled to it, until the page is at rest there (a column pins the header of the section
    // that reaches its top, which moves the list a little).
    auto bringIntoView = [&](QWidget* w) {
        for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
            if (auto* area = qobject_cast<QScrollArea*>(p)) area->ensureWidgetVisible(w, 0, 24);
        // A column comes to rest where no line of text is cut, shortly after it was scrolled.
        settle([&] {
            for (auto* t : page->body()->findChildren<QTimer*>())
                if (t->isSingleShot() && t->isActive()) return false;
            return true;
        });
        layOut(world.window.get());
    };
    runSync(world.focus->startSession({"steam.exe"}, {}, 5, *world.env.database, "balanced"));
    layOut(world.window.get());
    ShieldTile* pass = tile(QStringLiteral("Emergency pass"));
    ASSERT_NE(pass, nullptr);
    bringIntoView(pass);
    shot(world, QStringLiteral("shield_passes"));
    EXPECT_TRUE(inView(pass)) << "the emergency pass";
    const std::vector<int> scrolled = positions();
    QPointer<QWidget> body = page->body();
    for (int i = 0; i < 5; ++i) {
        world.env.timers.advance(1s);
        layOut(world.window.get());
    }
    EXPECT_EQ(page->body(), body.data()) << "the page was built again by the session's ticks";
    EXPECT_EQ(positions(), scrolled) << "scroll bar maxima: " << [&] {
        std::string m;
        for (QScrollBar* b : bars()) m += std::to_string(b->maximum()) + " ";
        return m;
    }();
    EXPECT_TRUE(inView(tile(QStringLiteral("Emergency pass")))) << "after 5 s of the session";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PrimaryInView,
    ::testing::Values(testsupport::ShotCase{"dark", {1280, 720}}, testsupport::ShotCase{"light", {1280, 720}},
                      testsupport::ShotCase{"dark", {1366, 768}}, testsupport::ShotCase{"light", {1366, 768}},
                      testsupport::ShotCase{"dark", {640, 844}}, testsupport::ShotCase{"light", {640, 844}}),
    [](const ::testing::TestParamInfo<testsupport::ShotCase>& info) {
        return std::string(info.param.theme) + "_" + sizeName(info.param.size);
    });

}  // namespace
}  // namespace tavix
