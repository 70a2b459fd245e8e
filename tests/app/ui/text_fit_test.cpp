// Text a user must read is never cut: on the screens of a new user's road, at 1280x720 and 640x844
// in both themes and at the text scale the app gives these sizes, no visible text or button label is
// elided, broken inside a word, cut off at its bottom, wider than its one line, or hidden under a
// column's pinned header; the renderings are written to $TAVIX_TEST_OUT/text_fit/ for a person to
// look at.
#include <gtest/gtest.h>

#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "app/screens/common/friction_countdown_page.h"
#include "app/screens/onboarding/onboarding_screen.h"
#include "app/screens/settings/pass_pages.h"
#include "app/screens/settings/settings_screens.h"
#include "app/screens/shell/tavix_app.h"
#include "app/theme/app_theme.h"
#include "app/widgets/buttons.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/responsive_columns.h"
#include "engine/ui/fonts.h"
#include "engine/ui/plain_text.h"
#include "shell_world.h"
#include "tests/support/manual_clock.h"
#include "tests/support/screenshot_dir.h"
#include "tests/support/task_wait.h"

namespace tavix {
namespace {

using namespace shelltest;

struct FitCase {
    const char* theme;
    QSize size;
};

// What is wrong with the visible texts under root, one line each.
QStringList textFitProblems(QWidget* root) {
    QStringList out;
    for (ui::PlainText* t : root->findChildren<ui::PlainText*>()) {
        if (!t->isVisible() || t->text().trimmed().isEmpty() || t->width() <= 0) continue;
        const QString what = QStringLiteral("\"%1\" (%2 wide)").arg(t->text().left(60)).arg(t->width());
        if (t->elidedAtWidth(t->width())) out << QStringLiteral("elided: ") + what;
        if (t->breaksInsideWordAtWidth(t->width())) out << QStringLiteral("word broken: ") + what;
        if (t->wordWrap() && t->height() < t->heightForWidth(t->width()))
            out << QStringLiteral("cut at the bottom: ") + what;
        if (!t->wordWrap() && t->maxLines() <= 1 && t->fontForWidth(t->width()) == t->textFont() &&
            QFontMetrics(t->textFont()).horizontalAdvance(t->text()) > t->width() + 1)
            out << QStringLiteral("wider than its line: ") + what;
    }
    for (TavixButton* b : root->findChildren<TavixButton*>())
        if (b->isVisible() && b->labelElided())
            out << QStringLiteral("elided button: \"%1\" (%2 wide)").arg(b->label()).arg(b->width());
    // A column's list scrolls under its pinned header: a text there shows only its lower part.
    for (IndependentColumn* column : root->findChildren<IndependentColumn*>()) {
        if (!column->isVisible() || !column->pinnedHeader()) continue;
        QWidget* list = column->list()->viewport();
        auto* heading = column->pinnedHeader()->findChild<ui::PlainText*>();
        const QString pinned = heading ? heading->text() : QString();
        for (QWidget* w : column->list()->widget()->findChildren<QWidget*>()) {
            if (!w->isVisible()) continue;
            QString text;  // a label's text, or the name of a button that paints its own
            if (const auto* t = qobject_cast<ui::PlainText*>(w))
                text = t->text();
            else if (qobject_cast<QAbstractButton*>(w) && !w->findChild<ui::PlainText*>())
                text = qobject_cast<TavixButton*>(w) ? static_cast<TavixButton*>(w)->label() : w->accessibleName();
            const int top = w->mapTo(list, QPoint()).y();
            if (!text.trimmed().isEmpty() && top < 0 && top + w->height() > 0)
                out << QStringLiteral("under the pinned \"%1\": \"%2\"").arg(pinned, text.left(60));
        }
    }
    return out;
}

// The dark columns of the ticket's barcode (the rows just under its tear line), as [first, last].
std::pair<int, int> barcodeColumns(PassTicket* ticket) {
    const QImage image = ticket->grab().toImage();
    const int top = int(ticket->height() * 0.77) + 16;
    int first = image.width(), last = -1;
    for (int y = top; y < std::min(top + 14, image.height()); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qGray(image.pixel(x, y)) < 70) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
    return {first, last};
}

class TextFit : public ::testing::TestWithParam<FitCase> {
  protected:
    void SetUp() override {
        ui::FontSet::ensureLoaded();
        // The texts are as large as the app makes them at this window width.
        ui::MediaInfo::instance().setTextScale(TavixApp::textScaleFor(1.0, GetParam().size.width(), 1.0));
    }
    void TearDown() override { ui::MediaInfo::instance().setTextScale(1.0); }
    ThemeData theme() const {
        return QByteArray(GetParam().theme) == "light" ? AppTheme::lightTheme() : AppTheme::darkTheme();
    }
    // Lets layouts settle (a text cut for good stays so), saves the rendering, lists the problems.
    QStringList check(ShellWorld& world, const QString& name) {
        QWidget* window = world.window.get();
        (void)QTest::qWaitFor(
            [&] {
                QCoreApplication::sendPostedEvents();
                ui::MediaInfo::broadcast(window);
                return textFitProblems(window).isEmpty();
            },
            1500);
        for (int i = 0; i < 4; ++i) {  // the rendering a person looks at is the settled one
            QTest::qWait(25);
            QCoreApplication::sendPostedEvents();
            ui::MediaInfo::broadcast(window);
        }
        const QString file = QStringLiteral("%1/%2_%3_%4x%5.png")
                                 .arg(testsupport::screenshotDir(QStringLiteral("text_fit")), name,
                                      QLatin1String(GetParam().theme))
                                 .arg(GetParam().size.width())
                                 .arg(GetParam().size.height());
        window->grab().save(file);
        return textFitProblems(window);
    }
};

TEST_P(TextFit, TheNewUsersScreensCutNoText) {
    ShellWorld world(GetParam().size, true);
    Theme::setAppTheme(theme());
    Theme::apply(world.window.get(), theme());
    ui::MediaInfo::instance().watchWindow(world.window.get());
    world.env.channel.installedApps = engine::EncodableValue(engine::EncodableList{
        engine::EncodableMap{{"name", "Calculator"}, {"packageName", "calc.exe"}},
        engine::EncodableMap{{"name", "Video player"}, {"packageName", "videoplayer.exe"}}});
    for (const char* route : {"/auth", "/complete-profile", "/privacy"}) {
        world.go(QString::fromLatin1(route));
        const QStringList problems = check(world, QString::fromLatin1(route + 1).replace('/', '_'));
        EXPECT_TRUE(problems.isEmpty()) << route << ":\n" << problems.join('\n').toStdString();
    }
    world.go("/onboarding");
    auto* onboarding = world.window->findChild<OnboardingScreen*>();
    ASSERT_NE(onboarding, nullptr);
    for (int page = 0; page < 13; ++page) {
        onboarding->goTo(page);
        world.env.timers.advance(std::chrono::milliseconds(1500));
        settle();
        if (onboarding->pageIndex() != page) {
            onboarding->goTo(page);
            world.env.timers.advance(std::chrono::milliseconds(1500));
        }
        const QStringList problems =
            check(world, QStringLiteral("onboarding_%1").arg(page, 2, 10, QLatin1Char('0')));
        EXPECT_TRUE(problems.isEmpty()) << "onboarding page " << page << ":\n"
                                        << problems.join('\n').toStdString();
    }
    world.user.edit([](UserModel& u) {
        u.name = "Ana";
        u.onboardingComplete = true;
        u.disciplineMode = "balanced";
    });
    for (const char* route : {"/dashboard", "/rules", "/insights", "/settings", "/profile", "/app-picker"}) {
        world.go(QString::fromLatin1(route));
        const QStringList problems = check(world, QString::fromLatin1(route + 1).replace('/', '_'));
        EXPECT_TRUE(problems.isEmpty()) << route << ":\n" << problems.join('\n').toStdString();
    }
}

// In this case's theme, somebody past onboarding with a program blocked by default and by a rule,
// and one by default only.
void signedInWithBlockedApps(ShellWorld& world) {
    const ThemeData theme =
        QByteArray(TextFit::GetParam().theme) == "light" ? AppTheme::lightTheme() : AppTheme::darkTheme();
    Theme::setAppTheme(theme);
    Theme::apply(world.window.get(), theme);
    ui::MediaInfo::instance().watchWindow(world.window.get());
    world.user.edit([](UserModel& u) {
        u.name = "Ana";
        u.onboardingComplete = true;
        u.disciplineMode = "balanced";
        u.blockedApps = {"videoplayer.exe", "calc.exe"};
    });
    testsupport::runSync(world.rules->init());
    FocusRule rule;
    rule.id = "evenings";
    rule.name = "Evenings";
    rule.startMinutes = 18 * 60;
    rule.endMinutes = 22 * 60;
    rule.apps = {"videoplayer.exe"};
    testsupport::runSync(world.rules->addRule(rule));
}

// The Shield page and the pages behind it, the passes and the break countdown, in the same sizes.
TEST_P(TextFit, TheSettingsPagesAndTheCountdownCutNoText) {
    ShellWorld world(GetParam().size, true);
    signedInWithBlockedApps(world);
    for (const char* route : {"/settings", "/shield/mode", "/shield/blocked-apps", "/shield/focus-goal",
                              "/shield/appearance", "/shield/widget", "/shield/permissions",
                              "/shield/launcher", "/settings/emergency-pass", "/settings/vacation-pass"}) {
        world.go(QString::fromLatin1(route));
        const QStringList problems = check(world, QString::fromLatin1(route + 1).replace('/', '_'));
        EXPECT_TRUE(problems.isEmpty()) << route << ":\n" << problems.join('\n').toStdString();
        const QString where = QString::fromLatin1(route);
        if (where == "/shield/appearance") {  // the theme card is as tall as its chips, not the page
            auto* page = world.window->findChild<ShieldPage*>();
            ASSERT_NE(page, nullptr);
            for (auto* card : page->findChildren<ObsidianSurface*>())
                if (card->isVisible()) {
                    EXPECT_LT(card->height(), world.window->height() / 3) << route;
                }
        }
        if (where.endsWith("-pass")) {  // the barcode is centred like the code under it
            auto* ticket = world.window->findChild<PassTicket*>();
            ASSERT_NE(ticket, nullptr) << route;
            const auto [first, last] = barcodeColumns(ticket);
            ASSERT_LT(first, last) << route;
            EXPECT_NEAR((first + last) / 2.0, ticket->width() / 2.0, 4.0) << route;
        }
    }
    world.go("/dashboard");
    settle();
    // The clock stands still, so each countdown is still running when its rendering is taken.
    const testsupport::ScopedClock still(SystemClock().nowMicros());
    QPointer<BreakFrictionDelayPage> before;
    for (const char* mode : {"gentle", "balanced", "strict", "beast"}) {
        auto shown = BreakFrictionDelayPage::show(appRouter().view(), QStringLiteral("Video player"),
                                                  QString::fromLatin1(mode));
        // The page of this mode: the one before may still be on its way out.
        BreakFrictionDelayPage* page = nullptr;
        (void)testsupport::runUntil(
            [&] {
                for (auto* p : world.window->findChildren<BreakFrictionDelayPage*>())
                    if (p != before.data() && p->remaining() == BreakFrictionDelayPage::delaySecondsForMode(
                                                                    QString::fromLatin1(mode)))
                        page = p;
                return page != nullptr;
            },
            std::chrono::seconds(3));
        ASSERT_NE(page, nullptr) << mode;
        const QPointer<BreakFrictionDelayPage> alive(page);
        const QStringList problems = check(world, QStringLiteral("countdown_%1").arg(QLatin1String(mode)));
        EXPECT_FALSE(alive.isNull()) << mode;  // the rendering is of the running countdown
        EXPECT_TRUE(problems.isEmpty()) << "countdown in " << mode << " mode:\n"
                                        << problems.join('\n').toStdString();
        if (alive) alive->cancel();
        before = alive;
        (void)shown;
    }
}

// Scrolled to the middle of a card's text, a settings column comes to rest with no text of that
// card half hidden under the section's pinned header.
TEST_P(TextFit, AScrolledSettingsListHidesNoTextUnderItsPinnedHeader) {
    ShellWorld world(GetParam().size, true);
    signedInWithBlockedApps(world);
    world.go("/settings");
    (void)check(world, QStringLiteral("settings"));
    auto* column = world.window->findChild<IndependentColumn*>();
    if (GetParam().size.width() < 900) {  // one column scrolling with the page: nothing is pinned
        EXPECT_EQ(column, nullptr);
        return;
    }
    ASSERT_NE(column, nullptr);
    QScrollBar* bar = column->list()->verticalScrollBar();
    // Down into the last mode's card and up into the second's, then to the list's end.
    for (const char* name : {"BEAST", "BALANCED", ""}) {
        int to = bar->maximum();
        if (*name) {
            QAbstractButton* label = nullptr;  // the mode's card, which paints its name at its top
            for (auto* b : column->list()->widget()->findChildren<QAbstractButton*>())
                if (b->isVisible() && b->accessibleName() == QLatin1String(name)) label = b;
            ASSERT_NE(label, nullptr) << name;
            to = label->mapTo(column->list()->widget(), QPoint()).y() + label->height() / 4;
        }
        bar->setValue(to);
        const QStringList problems =
            check(world, QStringLiteral("settings_scrolled_%1").arg(*name ? QLatin1String(name) : QLatin1String("end")));
        EXPECT_TRUE(problems.isEmpty()) << "scrolled to " << name << ":\n" << problems.join('\n').toStdString();
        EXPECT_NE(column->pinnedHeader(), nullptr);
    }
}

// Settings comes back in the layout it had after the window was narrowed and widened again.
TEST(SettingsLayout, ComesBackAfterANarrowWindow) {
    ui::FontSet::ensureLoaded();
    ShellWorld world(QSize(1280, 720), true);
    ui::MediaInfo::instance().watchWindow(world.window.get());
    world.user.edit([](UserModel& u) {
        u.name = "Ana";
        u.onboardingComplete = true;
        u.disciplineMode = "balanced";
    });
    world.go("/settings");
    auto layoutOf = [&] {
        for (int i = 0; i < 6; ++i) {
            QTest::qWait(25);
            QCoreApplication::sendPostedEvents();
            ui::MediaInfo::broadcast(world.window.get());
        }
        QStringList out;
        for (ui::PlainText* t : world.window->findChildren<ui::PlainText*>())
            if (t->isVisible() && !t->text().trimmed().isEmpty())
                out << QStringLiteral("%1 @%2,%3 %4w")
                           .arg(t->text().left(30))
                           .arg(t->mapTo(world.window.get(), QPoint()).x())
                           .arg(t->mapTo(world.window.get(), QPoint()).y())
                           .arg(t->width());
        out.sort();
        return out;
    };
    const QStringList before = layoutOf();
    ASSERT_FALSE(before.isEmpty());
    world.window->resize(640, 844);
    const QStringList narrow = layoutOf();
    EXPECT_NE(narrow, before);
    world.window->resize(1280, 720);
    const QStringList after = layoutOf();
    EXPECT_EQ(after.join('\n').toStdString(), before.join('\n').toStdString());
}

INSTANTIATE_TEST_SUITE_P(LightAndDark, TextFit,
                         ::testing::Values(FitCase{"light", {1280, 720}}, FitCase{"dark", {1280, 720}},
                                           FitCase{"light", {640, 844}}, FitCase{"dark", {640, 844}}),
                         [](const auto& info) {
                             return std::string(info.param.theme) + "_" +
                                    std::to_string(info.param.size.width());
                         });

}  // namespace
}  // namespace tavix
