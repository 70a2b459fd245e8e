// The focus wrap through the app's router on real stores: the slide texts, the story's swipes and
// progress, the period chips, the cloud merge that changes the figures in place, the wide layout's
// chapters, sharing the card as a 3x PNG with the exact clipboard text, and screenshots of every
// slide at a phone and a desktop size in both themes.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QImage>
#include <QTest>

#include <sys/stat.h>

#include "app/screens/wrap/focus_wrap_screen.h"
#include "app/screens/wrap/intro_slide.h"
#include "app/screens/wrap/summary_slide.h"
#include "app/screens/wrap/wrap_figures.h"
#include "app/screens/wrap/wrap_share_card.h"
#include "app/theme/app_theme.h"
#include "platform/paths.h"
#include "tests/app/ui/shell_world.h"
#include "tests/support/screenshot_dir.h"
#include "tests/support/fake_backend.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tavix::shelltest {
namespace {

// Builds a local focus session whose end is the start plus the given minutes. The end time is
// filled in even when completed is false, so an interrupted session differs from a finished one
// only in its two flags, which are kept opposite to each other.
FocusSessionModel session(std::string id, DateTime start, std::int64_t minutes, bool completed = true,
                          SessionMode mode = SessionMode::blocking) {
    FocusSessionModel s;
    s.id = std::move(id);
    s.durationMinutes = minutes;
    s.startedAt = start;
    s.completedAt = start.plusMinutes(minutes);
    s.wasCompleted = completed;
    s.wasInterrupted = !completed;
    s.sessionMode = mode;
    return s;
}

// Builds a finished 50-minute row in the cloud's column layout. The end time is fixed at 06:50, so
// the start has to be at 06:00 on its day for the times to agree with duration_minutes.
CloudRow cloudSession(const std::string& id, const std::string& start) {
    return {{"id", id},
            {"task_id", nullptr},
            {"category", "Work"},
            {"reflection", ""},
            {"duration_minutes", 50},
            {"session_mode", "both"},
            {"phase", "focus"},
            {"started_at", start},
            {"ended_at", start.substr(0, 11) + "06:50:00.000Z"},
            {"was_completed", true},
            {"was_interrupted", false},
            {"xp_earned", 40}};
}

QString outDir() {
    return testsupport::screenshotDir(QStringLiteral("wrap"));
}

// Starts from the empty year and sets only the two counts, so a text that changes between two such
// models can only depend on completed or started sessions.
FocusWrapModel model(std::int64_t completed, std::int64_t started) {
    FocusWrapModel m = FocusWrapModel::empty("2026");
    m.completedSessions = completed;
    m.totalSessions = started;
    return m;
}

// The figure and its label switch together. With nothing completed but 3 started, the slide falls
// back to the 3 started ones; as soon as something is completed, the started count no longer
// matters, so 5 of 7 shows 5. With neither, it stays on the completed wording with 0.
TEST(FocusWrapTexts, SessionsSlideByCompletedAndStarted) {
    struct Case {
        std::int64_t completed, started, figure;
        const char* label;
        const char* line;
    } cases[] = {
        {0, 0, 0, "SESSIONS COMPLETED", "times you chose to show up."},
        {0, 3, 3, "SESSIONS STARTED", "focus blocks captured."},
        {5, 7, 5, "SESSIONS COMPLETED", "times you chose to show up."},
    };
    for (const Case& c : cases) {
        const FocusWrapModel m = model(c.completed, c.started);
        EXPECT_EQ(wrapSessionsFigure(m), c.figure);
        EXPECT_EQ(wrapSessionsLabel(m), QString::fromUtf8(c.label));
        EXPECT_EQ(wrapSessionsLine(m), QString::fromUtf8(c.line));
    }
    EXPECT_EQ(wrapFocusLine(model(0, 0)), QStringLiteral("No sessions logged yet."));
    // One started session is enough to leave the "no sessions" line, even though it was not
    // completed and the model has no focus minutes.
    EXPECT_EQ(wrapFocusLine(model(0, 1)), QStringLiteral("of deep, uninterrupted focus."));
}

// The count and the line follow different rules: an allow-only rule counts as an enabled rule but
// adds none of its apps, a disabled rule adds nothing at all, and an app named by several rules is
// counted once.
TEST(FocusWrapTexts, RulesSlideCountsEnabledRulesAndTheirApps) {
    const FocusRule twoApps{.id = "a", .enabled = true, .apps = {"code.exe", "slack.exe"}};
    const FocusRule allowOnly{.id = "b", .enabled = true, .apps = {"mail.exe"}, .isAllowOnly = true};
    const FocusRule off{.id = "c", .enabled = false, .apps = {"game.exe"}};
    const FocusRule overlap{.id = "d", .enabled = true, .apps = {"slack.exe"}};
    // Worked through: twoApps and overlap give code.exe and slack.exe, so 2 apps and not 3;
    // allowOnly alone gives 1 rule covering 0 apps; overlap with off gives the singular "1 app". A
    // list with only disabled rules reads the same as an empty one.
    struct Case {
        std::vector<FocusRule> rules;
        int count;
        QString line;
    } cases[] = {
        {{twoApps, allowOnly}, 2, QStringLiteral("covering 2 apps, on schedule, without you lifting a finger.")},
        {{allowOnly}, 1, QStringLiteral("covering 0 apps, on schedule, without you lifting a finger.")},
        {{overlap, off}, 1, QStringLiteral("covering 1 app, on schedule, without you lifting a finger.")},
        {{twoApps, overlap}, 2, QStringLiteral("covering 2 apps, on schedule, without you lifting a finger.")},
        {{off}, 0, QStringLiteral("No rules yet — blocking still needs you to start it.")},
        {{}, 0, QStringLiteral("No rules yet — blocking still needs you to start it.")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wrapEnabledRules(c.rules), c.count);
        EXPECT_EQ(wrapRulesLine(c.rules), c.line);
    }
}

TEST(FocusWrapTexts, ShareTextModeNamesAndChapters) {
    FocusWrapModel m = FocusWrapModel::empty("2026");
    // 750 minutes are 12 × 60 + 30, hence "12h 30m" in the text. The 40 started sessions must not
    // appear, since 31 were completed.
    m.focusMinutes = 750;
    m.completedSessions = 31;
    m.totalSessions = 40;
    m.longestStreakDays = 6;
    EXPECT_EQ(wrapShareText(m),
              QStringLiteral("My 2026 Focus Wrap: 12h 30m focused, 31 sessions, 6-day streak. #Tavix #FocusWin"));
    // With none completed, the share text falls back to the 3 started sessions as the slide does,
    // and zero minutes read "0m" without an hours part.
    m = model(0, 3);
    m.periodLabel = "Last 7 days";
    EXPECT_EQ(wrapShareText(m),
              QStringLiteral("My Last 7 days Focus Wrap: 0m focused, 3 sessions, 0-day streak. #Tavix #FocusWin"));
    EXPECT_EQ(wrapModeName(SessionMode::none), QStringLiteral("NONE"));
    EXPECT_EQ(wrapModeColor(SessionMode::none), QColor::fromRgba(0xFF8A8A8A));
    EXPECT_EQ(wrapModeName(SessionMode::both), QStringLiteral("BOTH"));
    // The chapter names run parallel to the slides: the tests below expect nine slides too and
    // reach the summary at index 8.
    EXPECT_EQ(wrapChapters().size(), 9);
    EXPECT_EQ(wrapChapters().last(), QStringLiteral("Summary"));
}

class FocusWrapTest : public ::testing::Test {
  protected:
    // The clipboard belongs to the application and outlives a single test, so text copied by an
    // earlier test would break the check that nothing was copied.
    void SetUp() override {
        QApplication::clipboard()->clear();
    }

    // Opens the wrap on top of the dashboard, which gives the close button a page to return to.
    // The result is null if the wrap never became the top page, so callers check it before use.
    FocusWrapScreen* open(ShellWorld& world) {
        world.go(QStringLiteral("/dashboard"));
        appRouter().push(QStringLiteral("/focus-wrap"));
        FocusWrapScreen* screen = nullptr;
        // EXPECT is used because gtest's ASSERT macros only work in functions returning void. The
        // top page is read again on each poll, since the screen may not be there at first.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                screen = qobject_cast<FocusWrapScreen*>(appRouter().topPage());
                return screen && !screen->loading();
            },
            10000));
        settle();
        return screen;
    }

    // Three completed sessions on consecutive days, 2 to 4 March, give 50 + 25 + 25 = 100 minutes
    // and a 3-day streak. The interrupted one on 10 March raises only the started count, to 4.
    // Blocking is the most frequent mode, with "both" used once. The expected figures below all
    // rest on these numbers, so a change here has to be carried through to them.
    void seed(ShellWorld& world) {
        DatabaseService& db = *world.env.database;
        runSync(db.insertFocusSession(session("a", DateTime::local(2026, 3, 2, 9), 50)));
        runSync(db.insertFocusSession(session("b", DateTime::local(2026, 3, 3, 9, 30), 25)));
        runSync(db.insertFocusSession(session("c", DateTime::local(2026, 3, 4, 20), 25, true, SessionMode::both)));
        runSync(db.insertFocusSession(session("d", DateTime::local(2026, 3, 10, 10), 25, false)));
    }

    // A drag across the story from one x to another at mid height.
    static void swipe(QWidget* pager, int fromX, int toX) {
        const int y = pager->height() / 2;
        QTest::mousePress(pager, Qt::LeftButton, {}, QPoint(fromX, y));
        for (int step = 1; step <= 4; ++step)
            QTest::mouseMove(pager, QPoint(fromX + (toX - fromX) * step / 4, y));
        QTest::mouseRelease(pager, Qt::LeftButton, {}, QPoint(toX, y));
        settle();
    }

    // The shared picture lands under this directory. Each test gets a new fixture and so a new
    // directory, which lets a test claim that no picture exists yet. It must stay declared before
    // runtimeEnv, whose initialiser reads its path.
    testsupport::TempDir runtime{"wrap-runtime"};
    testsupport::ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR", runtime.path().string()};
};

TEST_F(FocusWrapTest, StorySwipesLightSegmentsAndReplaysTheRise) {
    ShellWorld world({390, 844}, true);
    seed(world);
    FocusWrapScreen* screen = open(world);
    ASSERT_TRUE(screen);
    ASSERT_FALSE(screen->wide());
    EXPECT_EQ(screen->period(), WrapPeriod::year);
    ASSERT_EQ(screen->slides().size(), 9);
    // The segment of the current slide counts as lit, so the first is on before any swipe.
    EXPECT_EQ(screen->litSegments(), (QList<bool>{true, false, false, false, false, false, false, false, false}));
    // Figures of the seeded year: 100 minutes over three completed sessions.
    auto* focusSlide = qobject_cast<StatSlide*>(screen->slides()[1]);
    ASSERT_TRUE(focusSlide);
    EXPECT_EQ(focusSlide->spec().value, QStringLiteral("1h 40m"));
    auto* rulesSlide = qobject_cast<StatSlide*>(screen->slides()[2]);
    // The seed adds sessions but no rules, so this slide shows its empty wording while the others
    // have figures.
    EXPECT_EQ(rulesSlide->spec().value, QStringLiteral("0"));
    EXPECT_EQ(rulesSlide->spec().line, QStringLiteral("No rules yet — blocking still needs you to start it."));
    auto* sessions = qobject_cast<StatSlide*>(screen->slides()[3]);
    EXPECT_EQ(sessions->spec().value, QStringLiteral("3"));
    EXPECT_EQ(sessions->spec().label, QStringLiteral("SESSIONS COMPLETED"));

    QWidget* pager = screen->pager();
    const int w = pager->width();
    // Less than half way springs back.
    swipe(pager, w * 3 / 4, w * 2 / 4);
    EXPECT_EQ(screen->currentIndex(), 0);
    // Each drag covers three quarters of the width, so each one turns exactly one page: 0 to 1, 2
    // and then 3.
    for (int i = 0; i < 3; ++i) swipe(pager, w * 7 / 8, w / 8);
    EXPECT_EQ(screen->currentIndex(), 3);
    EXPECT_EQ(screen->litSegments(), (QList<bool>{true, true, true, true, false, false, false, false, false}));
    // The variable names count from one: third is the slide at index 2, and the fourth is the
    // sessions slide at index 3. The play counts are taken before swiping back, so the checks
    // below compare against them and don't depend on how often a slide played on the way.
    auto* third = qobject_cast<StatSlide*>(screen->slides()[2]);
    const int thirdPlays = third->plays();
    const int fourthPlays = sessions->plays();
    EXPECT_GE(fourthPlays, 1);
    EXPECT_DOUBLE_EQ(sessions->progress(), 1.0);
    // Dragging to the right goes back one slide, from 3 to 2.
    swipe(pager, w / 8, w * 7 / 8);
    EXPECT_EQ(screen->currentIndex(), 2);
    EXPECT_DOUBLE_EQ(sessions->progress(), 0.0);  // reset when it stopped being current
    // Coming back to a slide plays its rise once more, while the slide just left is reset without
    // being played.
    EXPECT_EQ(third->plays(), thirdPlays + 1);
    EXPECT_EQ(sessions->plays(), fourthPlays);

    // The mode slide names the most frequent mode.
    auto* mode = qobject_cast<ModeSlide*>(screen->slides()[7]);
    ASSERT_TRUE(mode);
    // Sessions a and b are blocking and only c uses both.
    EXPECT_EQ(mode->spec().value, QStringLiteral("BLOCKING"));

    // Close goes back to where the wrap was opened from.
    QTest::mouseClick(screen->closeButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(appRouter().location(), QStringLiteral("/dashboard"));
}

TEST_F(FocusWrapTest, PeriodChipsReloadAndTheCloudMergeChangesFiguresInPlace) {
    ShellWorld world({390, 844}, true);
    seed(world);
    test::FakeBackend backend;
    backend.user = "user-7";
    backend.focusSessionRows = {cloudSession("cloud-1", "2026-03-11T06:00:00.000Z")};
    // Installed before the screen opens, so that opening already finds this backend. The backend
    // is declared first and therefore outlives its installation.
    test::FakeBackend::Installed installed(backend);
    FocusWrapScreen* screen = open(world);
    ASSERT_TRUE(screen);
    // The merge brought one more completed session: shown without a second loading view.
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen->model() && screen->model()->completedSessions == 4; }, 10000));
    EXPECT_EQ(screen->loadingViews(), 1);
    EXPECT_GE(backend.callCount("fetchFocusSessions"), 1);
    EXPECT_EQ(qobject_cast<StatSlide*>(screen->slides()[3])->spec().value, QStringLiteral("4"));

    auto* intro = qobject_cast<IntroSlide*>(screen->slides()[0]);
    ASSERT_TRUE(intro);
    QTest::mouseClick(intro->chip(WrapPeriod::week), Qt::LeftButton);
    // This wait would also pass at once if the click had started nothing; the loadingViews check
    // below is what proves that a reload took place.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->loading(); }, 10000));
    settle();
    EXPECT_EQ(screen->period(), WrapPeriod::week);
    EXPECT_EQ(screen->loadingViews(), 2);
    EXPECT_EQ(screen->model()->periodLabel, "Last 7 days");
    EXPECT_EQ(screen->model()->completedSessions, 2);  // the 4th and the cloud one; the 10th's was not completed
    // The interrupted session of the 10th still counts as started, next to the 4th and the cloud
    // one on the 11th.
    EXPECT_EQ(screen->model()->totalSessions, 3);
    // The chip already shown reloads too.
    intro = qobject_cast<IntroSlide*>(screen->slides()[0]);
    QTest::mouseClick(intro->chip(WrapPeriod::week), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->loading(); }, 10000));
    EXPECT_EQ(screen->loadingViews(), 3);
    EXPECT_EQ(screen->model()->completedSessions, 2);
}

// Nothing is seeded here, so each slide has to show its own empty form: zero with its unit for
// time and streak, words for the peak window and the mode, and the grey of the "none" mode as
// accent.
TEST_F(FocusWrapTest, EmptyPeriodShowsZeroFiguresAndNone) {
    ShellWorld world({390, 844}, true);
    FocusWrapScreen* screen = open(world);
    ASSERT_TRUE(screen);
    const auto slides = screen->slides();
    EXPECT_EQ(qobject_cast<StatSlide*>(slides[1])->spec().value, QStringLiteral("0m"));
    EXPECT_EQ(qobject_cast<StatSlide*>(slides[1])->spec().line, QStringLiteral("No sessions logged yet."));
    EXPECT_EQ(qobject_cast<StatSlide*>(slides[3])->spec().value, QStringLiteral("0"));
    EXPECT_EQ(qobject_cast<StatSlide*>(slides[5])->spec().value, QStringLiteral("0d"));
    // No session, no peak window.
    EXPECT_EQ(qobject_cast<StatSlide*>(slides[6])->spec().value, QStringLiteral("None yet"));
    EXPECT_EQ(qobject_cast<ModeSlide*>(slides[7])->spec().value, QStringLiteral("NONE"));
    EXPECT_EQ(qobject_cast<ModeSlide*>(slides[7])->spec().accent, QColor::fromRgba(0xFF8A8A8A));
}

TEST_F(FocusWrapTest, SharingWritesATripleSizePngPrivatelyAndCopiesTheText) {
    ShellWorld world({390, 844}, true);
    seed(world);
    FocusWrapScreen* screen = open(world);
    ASSERT_TRUE(screen);
    // Jumps straight to the summary, the last of the nine slides, which holds the share button.
    screen->pager()->jumpTo(8);
    settle();
    auto* summary = qobject_cast<SummarySlide*>(screen->slides()[8]);
    ASSERT_TRUE(summary);
    QTest::mouseClick(summary->shareButton(), Qt::LeftButton);
    settle();
    const QString path = QString::fromStdString((paths::shareDir() / "tavix_focus_wrap.png").string());
    ASSERT_TRUE(QFile::exists(path));
    // Confirms that the share directory follows XDG_RUNTIME_DIR, so the test writes into its own
    // temporary directory.
    EXPECT_TRUE(path.startsWith(QString::fromStdString(runtime.path().string())));
    struct stat st {};
    ASSERT_EQ(::stat(paths::shareDir().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries and leaves the permissions; 0700
    // lets only the owner list or enter the directory.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the picture is the user's alone
    const QImage image(path);
    ASSERT_FALSE(image.isNull());
    // The picture is compared in pixels with the card's size on screen: a card of 300 by 400 would
    // have to give 900 by 1200.
    EXPECT_EQ(image.size(), summary->card()->size() * 3);
    EXPECT_EQ(QApplication::clipboard()->text(),
              QStringLiteral("My 2026 Focus Wrap: 1h 40m focused, 3 sessions, 3-day streak. #Tavix #FocusWin"));
    auto* snack = screen->noticeHost()->current();
    ASSERT_TRUE(snack);
    // The notice has to offer an action, so a button is searched for among all its descendants.
    EXPECT_TRUE(snack->findChild<QAbstractButton*>());
    image.save(outDir() + QStringLiteral("/wrap_share_card.png"));
}

TEST_F(FocusWrapTest, WideLayoutChaptersGlanceAndShareOnlyOnSummary) {
    ShellWorld world({1280, 720}, true);
    seed(world);
    FocusWrapScreen* screen = open(world);
    ASSERT_TRUE(screen);
    ASSERT_TRUE(screen->wide());
    // The glance column repeats the slides' figures in short form. "Morning" fits the completed
    // sessions started at 9:00 and 9:30 against a single one at 20:00.
    EXPECT_EQ(screen->glanceValues(), (QStringList{"1h 40m", "3", "3d", "Morning"}));
    ASSERT_EQ(screen->chapterRows().size(), 9);
    QTest::mouseClick(screen->chapterRows()[3], Qt::LeftButton);
    settle();
    EXPECT_EQ(screen->currentIndex(), 3);
    EXPECT_TRUE(screen->chapterRows()[3]->isChecked());
    EXPECT_FALSE(screen->chapterRows()[0]->isChecked());
    // Not on the summary: sharing does nothing.
    QTest::mouseClick(screen->headerShareButton(), Qt::LeftButton);
    settle();
    const QString path = QString::fromStdString((paths::shareDir() / "tavix_focus_wrap.png").string());
    // Both checks need a clean start: the fixture's new runtime directory and the clipboard
    // cleared in SetUp.
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(QApplication::clipboard()->text().isEmpty());
    QTest::mouseClick(screen->chapterRows()[8], Qt::LeftButton);
    settle();
    EXPECT_EQ(screen->currentIndex(), 8);
    // The same button now works, which shows that the current chapter decides and not the button's
    // position or the layout.
    QTest::mouseClick(screen->headerShareButton(), Qt::LeftButton);
    settle();
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_TRUE(QApplication::clipboard()->text().startsWith(QStringLiteral("My 2026 Focus Wrap: 1h 40m")));

    // Narrowing the window keeps the slide and switches to the story.
    world.resize(600, 844);
    settle();
    EXPECT_FALSE(screen->wide());
    EXPECT_EQ(screen->currentIndex(), 8);
    EXPECT_EQ(screen->litSegments().count(true), 9);
}

// Two themes, three sizes and nine slides give 54 pictures. Each combination gets its own world,
// so no slide position or theme carries over from the one before.
TEST_F(FocusWrapTest, Screenshots) {
    for (const char* themeName : {"light", "dark"}) {
        for (QSize size : {QSize(1280, 720), QSize(640, 844), QSize(390, 844)}) {
            ShellWorld world(size, true);
            Theme::apply(world.window.get(), QLatin1String(themeName) == QLatin1String("light")
                                                 ? AppTheme::lightTheme()
                                                 : AppTheme::darkTheme());
            seed(world);
            FocusWrapScreen* screen = open(world);
            ASSERT_TRUE(screen);
            ui::MediaInfo::broadcast(world.window.get());
            for (int i = 0; i < 9; ++i) {
                screen->pager()->jumpTo(i);
                settle();
                // Slides are numbered from one in the file names, as in
                // wrap_light_390x844_slide1.png for index 0. Theme and size are part of the name,
                // so no combination overwrites another.
                EXPECT_TRUE(world.window->grab().save(outDir() + QStringLiteral("/wrap_%1_%2x%3_slide%4.png")
                                                                     .arg(themeName)
                                                                     .arg(size.width())
                                                                     .arg(size.height())
                                                                     .arg(i + 1)));
            }
        }
    }
}

}  // namespace
}  // namespace tavix::shelltest
