// Text a user must read is never cut: on the screens of a new user's road, at 1280x720 and 640x844
// in both themes, no visible text is elided, broken inside a word, cut off at its bottom, or wider
// than its one line; the renderings are written to $TAVIX_TEST_OUT/text_fit/ for a person to look at.
#include <gtest/gtest.h>

#include <QPointer>
#include <QTest>

#include "app/screens/common/friction_countdown_page.h"
#include "app/screens/onboarding/onboarding_screen.h"
#include "app/screens/settings/pass_pages.h"
#include "app/screens/settings/settings_screens.h"
#include "app/theme/app_theme.h"
#include "app/widgets/obsidian.h"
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
    void SetUp() override { ui::FontSet::ensureLoaded(); }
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

// The settings pages behind the Shield page, the passes and the break countdown, in the same sizes.
TEST_P(TextFit, TheSettingsPagesAndTheCountdownCutNoText) {
    ShellWorld world(GetParam().size, true);
    Theme::setAppTheme(theme());
    Theme::apply(world.window.get(), theme());
    ui::MediaInfo::instance().watchWindow(world.window.get());
    world.user.edit([](UserModel& u) {
        u.name = "Ana";
        u.onboardingComplete = true;
        u.disciplineMode = "balanced";
    });
    for (const char* route : {"/shield/mode", "/shield/blocked-apps", "/shield/focus-goal",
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
                if (card->isVisible()) EXPECT_LT(card->height(), world.window->height() / 3) << route;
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
