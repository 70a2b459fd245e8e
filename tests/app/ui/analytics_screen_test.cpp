// Behaviour analytics on real store files and a fixed clock: the seven-day series and its figures,
// the two charts, the BACKEND and ANALYSE actions driven by clicks, a failed load, the layout at
// 899 and 900 pixels and screenshots in both themes.
#include <QSignalSpy>
#include <QTest>

#include "app/screens/insights/analytics_screen.h"
#include "app/screens/insights/insights_figures.h"
#include "app/theme/app_theme.h"
#include "app/widgets/buttons.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/obsidian_scaffold.h"
#include "engine/ui/media.h"
#include "tests/app/services/store_test_env.h"
#include "tests/support/screen_window.h"

namespace tavix::storetest {
namespace {

// Runs the analytics screen against seeded store records with the clock held at noon on Monday 31
// March 2025, so the expected figures can be written as plain numbers. Most tests seed the week
// first and then call show(), which builds the screen in a window and waits for its load to end.
// From there they read the screen's series and charts, or click its buttons and wait for the
// record or reflection that follows. The clock, the database and the recorded backend calls come
// from the StoreTest base.
class AnalyticsTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        // The Monday after the spring change: the week runs Tuesday 25 March .. Monday 31 March.
        clock.set(DateTime::local(2025, 3, 31, 12, 0));
        // MediaInfo is a shared instance, so this covers each window a test opens afterwards, not
        // one widget.
        ui::MediaInfo::instance().setAnimationsEnabled(false);
    }

    // Call this before show(), so that the records are in the store when the screen loads. It
    // writes seven daily records counting back from Monday, plus one session that was not
    // completed.
    void seedBusyWeek() {
        for (int back = 0; back < 7; ++back) {
            DailyStatsModel d;
            // Steps by calendar day, not by 24 hours. Where the clocks go forward on Sunday 30
            // March that day has 23 hours, so Monday 00:00 minus 24 hours is Saturday 23:00 and
            // Sunday would get no record.
            d.date = addCalendarDays(DateTime::local(2025, 3, 31), -back);
            d.id = DatabaseService::dateKey(d.date);
            d.focusMinutes = 40 + 35 * back;
            d.focusSessions = 1 + back % 4;
            // Gives 0, 1, 2, 0, 1, 2, 0 from Monday backwards. Out of two tasks that is 0, 50 or
            // 100 percent, and read oldest first it becomes the 0, 100, 50, 0, 100, 50, 0 of the
            // completion chart.
            d.tasksCompleted = back % 3;
            d.tasksTotal = 2;
            d.xpEarned = 30 * (back + 1);
            runSync(db->upsertDailyStats(d));
        }
        FocusSessionModel broken = completedSession("broken", DateTime::local(2025, 3, 30, 9), 25);
        broken.wasCompleted = false;
        runSync(db->insertFocusSession(broken));
    }

    // Hands the window back to the caller, who must hold it while using the screen. The screen
    // pointer is an out parameter; the wait copies its value, so it keeps watching this screen.
    std::unique_ptr<QWidget> show(QSize size, const ThemeData& theme, AnalyticsScreen*& screen) {
        screen = new AnalyticsScreen();
        return testsupport::showPage(size, theme, screen, [screen] { return !screen->loading(); });
    }
};

TEST_F(AnalyticsTest, WeekFiguresChartsAndLettersFollowTheRealDays) {
    seedBusyWeek();
    AnalyticsScreen* screen = nullptr;
    auto window = show({900, 800}, AppTheme::darkTheme(), screen);
    ASSERT_FALSE(screen->loading());
    const auto week = screen->series();
    ASSERT_EQ(week.size(), 7u);
    EXPECT_EQ(dateKey(week.front().date), "2025-03-25");
    EXPECT_EQ(dateKey(week.back().date), "2025-03-31");
    EXPECT_EQ(screen->interruptedSessions(), 1);
    EXPECT_EQ(screen->focusChart()->letters(), (std::vector<std::string>{"T", "W", "T", "F", "S", "S", "M"}));
    // Bars: the focus minutes oldest first, on an axis above the highest.
    EXPECT_EQ(screen->focusChart()->values(), (std::vector<double>{250, 215, 180, 145, 110, 75, 40}));
    EXPECT_GE(screen->focusChart()->axisMax(), 250);
    // Line: completed / total in percent on the fixed 0..100 axis.
    EXPECT_EQ(screen->completionChart()->values(), (std::vector<double>{0, 100, 50, 0, 100, 50, 0}));
    EXPECT_EQ(screen->completionChart()->axisMax(), 100);
    // The score label is found by its object name. Its expected text is computed from the same
    // series and rounded to the nearest whole number, halves upward: a score of 0.625 would read
    // 63/100.
    auto* figure = screen->findChild<KitText*>(QStringLiteral("scoreFigure"));
    ASSERT_TRUE(figure);
    EXPECT_EQ(figure->text(),
              QString::number(std::llround(weekExecutionScore(week) * 100)) + QStringLiteral("/100"));
}

TEST_F(AnalyticsTest, TwoBackendPressesSendTwoRecordsAndShowTheCloudCard) {
    seedBusyWeek();
    AnalyticsScreen* screen = nullptr;
    auto window = show({390, 844}, AppTheme::lightTheme(), screen);
    EXPECT_FALSE(screen->cloudCard()->isVisible());
    // The second press follows with no wait between, so it also covers a press made while the
    // first may still be under way.
    QTest::mouseClick(screen->backendButton(), Qt::LeftButton);
    QTest::mouseClick(screen->backendButton(), Qt::LeftButton);
    // Filters the recorded calls afresh on each poll, because they arrive while the test waits. A
    // match at position 0 means the call starts with that prefix.
    auto weekly = [&] {
        std::vector<std::string> out;
        for (const auto& c : backend.calls)
            if (c.rfind("upsertWeeklyInsight:", 0) == 0) out.push_back(c);
        return out;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return weekly().size() == 2; }, 5000));
    EXPECT_NE(weekly()[0], weekly()[1]);  // a new id per press
    ASSERT_TRUE(screen->analyticsMap());
    // The seven days add up to 1015 minutes.
    EXPECT_EQ((*screen->analyticsMap())["focusMinutes"], 40 + 75 + 110 + 145 + 180 + 215 + 250);
    EXPECT_EQ((*screen->analyticsMap())["interruptedSessions"], 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return screen->cloudCard()->isVisible(); }, 2000));
}

TEST_F(AnalyticsTest, ReflectionBarsShowTheValuesTheRecordHolds) {
    seedBusyWeek();
    AnalyticsScreen* screen = nullptr;
    auto window = show({900, 800}, AppTheme::darkTheme(), screen);
    QTest::mouseClick(screen->analyseButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen->reflection().has_value(); }, 5000));
    // The wait above returns as soon as the reflection has a value. Events still queued at that
    // point are delivered here, before the bars are looked up.
    QCoreApplication::sendPostedEvents();
    // A reference into the stored reflection, good only while the screen keeps that same value.
    const json::Json& r = *screen->reflection();
    // Each label doubles as the object name of the box that holds its bar, so a changed caption
    // breaks the lookup below.
    for (const auto& [label, key] :
         std::vector<std::pair<QString, const char*>>{{"Confidence", "confidence"},
                                                      {"Happiness", "happiness"},
                                                      {"Stress management", "stress_reduction"}}) {
        ASSERT_TRUE(r.contains(key)) << key;
        auto* box = screen->findChild<QWidget*>(label);
        ASSERT_TRUE(box) << label.toStdString();
        auto* bar = box->findChild<ObsidianProgressBar*>();
        ASSERT_TRUE(bar);
        // The record holds percentages and the bar a fraction: 72 becomes 0.72, and anything above
        // 100 stops at 1.
        EXPECT_DOUBLE_EQ(bar->value(), std::clamp(r[key].get<double>() / 100.0, 0.0, 1.0)) << key;
    }
    EXPECT_TRUE(r["stress_reduction"].get<double>() > 0);  // one interrupted session of seven
}

TEST_F(AnalyticsTest, AFailedLoadShowsThePageWithNoRecords) {
    BoxStore::instance().closeAllForTests();  // every store read now fails
    AnalyticsScreen* screen = nullptr;
    auto window = show({900, 800}, AppTheme::darkTheme(), screen);
    EXPECT_FALSE(screen->loading());
    EXPECT_TRUE(screen->stats().empty());
    EXPECT_TRUE(screen->page()->isVisible());
    for (const auto& d : screen->series()) EXPECT_EQ(d.id.rfind("empty_", 0), 0u);
    // The stores were closed on a shared instance, so they are set up and opened again before the
    // test ends.
    runSync(initializeHiveStorage());
    runSync(openHiveBoxes());
}

TEST_F(AnalyticsTest, ChartCardsStackBelowTabletWidthAndSitSideBySideFrom600) {
    seedBusyWeek();
    // Both sides of 600, where the layout changes, and both sides of 900, where the cards must
    // stay side by side.
    for (int width : {599, 600, 899, 900}) {
        AnalyticsScreen* screen = nullptr;
        auto window = show({width, 800}, AppTheme::darkTheme(), screen);
        QTest::qWait(20);
        // Both chart origins are turned into window coordinates. Their own positions are relative
        // to their parents and could not be compared.
        const QPoint a = screen->focusChart()->mapTo(window.get(), QPoint());
        const QPoint b = screen->completionChart()->mapTo(window.get(), QPoint());
        if (width >= 600) {
            EXPECT_EQ(a.y(), b.y()) << width;
            EXPECT_LT(a.x(), b.x()) << width;
        } else {
            EXPECT_LT(a.y(), b.y()) << width;
        }
    }
}

TEST_F(AnalyticsTest, Screenshots) {
    seedBusyWeek();
    for (const char* themeName : {"light", "dark"}) {
        for (QSize size : {QSize(1280, 720), QSize(390, 844)}) {
            AnalyticsScreen* screen = nullptr;
            auto window = show(size, testsupport::themeNamed(themeName), screen);
            // The reflection is run first so that the picture includes it. A reflection that never
            // comes fails the test but the shot is still saved.
            QTest::mouseClick(screen->analyseButton(), Qt::LeftButton);
            EXPECT_TRUE(QTest::qWaitFor([&] { return screen->reflection().has_value(); }, 5000));
            QTest::qWait(50);
            EXPECT_TRUE(testsupport::saveShot(window.get(), QStringLiteral("insights"),
                                              testsupport::shotName("analytics", themeName, size)));
        }
    }
}

}  // namespace
}  // namespace tavix::storetest
