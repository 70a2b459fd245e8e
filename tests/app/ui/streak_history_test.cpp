// Streak history on real store files and a fixed clock: month stepping, the month's events newest
// first with their texts and counts, the two empty states, and screenshots in both themes.
#include <QTest>

#include "app/providers/user_provider.h"
#include "app/screens/insights/streak_history_screen.h"
#include "app/theme/app_theme.h"
#include "app/widgets/obsidian.h"
#include "engine/ui/media.h"
#include "tests/app/services/store_test_env.h"
#include "tests/support/screen_window.h"

namespace tavix::storetest {
namespace {

// Builds one history row without touching the store. The id is computed from the type and the
// date, so a case that changes either by hand must compute it again. Freezes default to 0, and in
// this document only the freezeUsed event passes another number.
StreakEventModel event(StreakEventType type, DateTime date, std::int64_t before, std::int64_t after,
                       std::int64_t freezes = 0) {
    StreakEventModel e;
    e.type = type;
    e.date = date;
    e.id = StreakEventModel::dayId(type, date);
    e.streakBefore = before;
    e.streakAfter = after;
    e.freezesRemaining = freezes;
    return e;
}

class StreakHistoryTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        // The clock stands in mid January, after every seeded event, so January is the current
        // month and December is one step back.
        clock.set(DateTime::local(2026, 1, 14, 10));
        ui::MediaInfo::instance().setAnimationsEnabled(false);
    }

    // Hands back two things: the window, which callers keep in a local for as long as they use the
    // screen, and the screen itself through the reference argument. It waits until loading() is
    // false, so rows and counts can be read at once.
    std::unique_ptr<QWidget> show(QSize size, const ThemeData& theme, StreakHistoryScreen*& screen) {
        screen = new StreakHistoryScreen();
        return testsupport::showPage(size, theme, screen, [screen] { return !screen->loading(); });
    }

    void seed() {
        // January goes in oldest first, so rows shown in insertion order would fail the
        // newest-first check. The December event lies two hours before the month's end in local
        // time and must not slip into January.
        for (const auto& e : {event(StreakEventType::gained, DateTime::local(2026, 1, 3, 20), 0, 1),
                              event(StreakEventType::gained, DateTime::local(2026, 1, 7, 20), 4, 5),
                              event(StreakEventType::freezeUsed, DateTime::local(2026, 1, 9, 0, 5), 5, 5, 1),
                              event(StreakEventType::broken, DateTime::local(2026, 1, 12, 0, 1), 6, 0),
                              event(StreakEventType::gained, DateTime::local(2025, 12, 31, 22), 2, 3)})
            runSync(db->insertStreakEvent(e));
    }
};

TEST(StreakHistoryTexts, DatesTextsAndMonthSteps) {
    // Set before any local date is built, because the cases below depend on Berlin's clock
    // changes.
    testsupport::ScopedTimeZone tz{"Europe/Berlin"};
    EXPECT_EQ(streakEventDate(DateTime::local(2026, 3, 3, 23, 30)), QStringLiteral("Tue, Mar 3"));
    // 02:30 does not exist on this night, as the clocks jump from 02:00 to 03:00. The date must
    // still be March 30.
    EXPECT_EQ(streakEventDate(DateTime::local(2025, 3, 30, 2, 30)), QStringLiteral("Sun, Mar 30"));
    StreakEventModel e = event(StreakEventType::gained, DateTime::local(2026, 1, 1), 0, 1);
    EXPECT_EQ(streakEventText(e), QStringLiteral("Streak started"));
    // streakBefore stays 0, so the new text comes from streakAfter alone: 1 reads as a start, 5 as
    // an extension.
    e.streakAfter = 5;
    EXPECT_EQ(streakEventText(e), QStringLiteral("Streak extended to 5 days"));
    // A broken streak has 0 after it, so the text must take its number from streakBefore.
    EXPECT_EQ(streakEventText(event(StreakEventType::broken, DateTime::local(2026, 1, 1), 6, 0)),
              QStringLiteral("Streak broken at 6 days"));
    EXPECT_EQ(shiftedMonth(DateTime::local(2026, 1, 1), -1), DateTime::local(2025, 12, 1));
    EXPECT_EQ(shiftedMonth(DateTime::local(2025, 12, 1), 1), DateTime::local(2026, 1, 1));
    EXPECT_EQ(shiftedMonth(DateTime::local(2025, 11, 1), -11), DateTime::local(2024, 12, 1));
    // Going back 31 times 24 hours from midnight on April 1 would land on February 28 at 23:00, so
    // the step has to be made on the calendar.
    EXPECT_EQ(shiftedMonth(DateTime::local(2025, 4, 1), -1),
              DateTime::local(2025, 3, 1));  // across the change
}

TEST_F(StreakHistoryTest, MonthEventsNewestFirstWithCountsAndSteps) {
    // The events must be stored before the screen is created, since show() returns once its
    // loading is over.
    seed();
    StreakHistoryScreen* screen = nullptr;
    auto window = show({900, 800}, AppTheme::darkTheme(), screen);
    EXPECT_EQ(screen->monthTitle(), QStringLiteral("January 2026"));
    EXPECT_EQ(screen->rowTexts(), (QStringList{"Streak broken at 6 days", "Freeze used — chain saved",
                                               "Streak extended to 5 days", "Streak started"}));
    // The first count is the gained events, January 3 and 7. The one freeze and the one break fill
    // the other two.
    EXPECT_EQ(screen->counts(), (std::array<std::int64_t, 3>{2, 1, 1}));
    // One word, one meaning: the freezes left and the month's freezes used are told apart.
    QStringList labels;
    for (auto* tile : screen->findChildren<ObsidianMetricTile*>())
        if (tile->isVisible()) labels << tile->labelText()->text();
    EXPECT_TRUE(labels.contains(QStringLiteral("Freezes used"))) << labels.join("|").toStdString();
    // The list is searched for whole labels, so "Freezes used" does not count as "Freezes".
    EXPECT_FALSE(labels.contains(QStringLiteral("Freezes"))) << labels.join("|").toStdString();
    // Forward from the current month does nothing.
    QTest::mouseClick(screen->nextButton(), Qt::LeftButton);
    EXPECT_EQ(screen->monthTitle(), QStringLiteral("January 2026"));
    QTest::mouseClick(screen->previousButton(), Qt::LeftButton);
    EXPECT_EQ(screen->monthTitle(), QStringLiteral("December 2025"));
    EXPECT_EQ(screen->rowTexts(), (QStringList{"Streak extended to 3 days"}));
    EXPECT_EQ(screen->counts(), (std::array<std::int64_t, 3>{1, 0, 0}));
    QTest::mouseClick(screen->previousButton(), Qt::LeftButton);
    // November is empty although the store holds events.
    EXPECT_EQ(screen->emptyTitle(), QStringLiteral("No streak activity this month"));
    QTest::mouseClick(screen->nextButton(), Qt::LeftButton);
    QTest::mouseClick(screen->nextButton(), Qt::LeftButton);
    EXPECT_EQ(screen->monthTitle(), QStringLiteral("January 2026"));
}

TEST_F(StreakHistoryTest, NoEventsShowsTheStartStateForThisMonth) {
    StreakHistoryScreen* screen = nullptr;
    auto window = show({390, 844}, AppTheme::lightTheme(), screen);
    EXPECT_EQ(screen->emptyTitle(), QStringLiteral("Your streak starts with one session"));
    EXPECT_EQ(screen->counts(), (std::array<std::int64_t, 3>{0, 0, 0}));
    // The store is just as empty here, but an earlier month gets the plain text instead of the
    // invitation to start.
    screen->shiftMonth(-1);
    EXPECT_EQ(screen->emptyTitle(), QStringLiteral("No streak activity this month"));
}

TEST_F(StreakHistoryTest, Screenshots) {
    seed();
    for (const char* themeName : {"light", "dark"}) {
        for (QSize size : {QSize(1280, 720), QSize(390, 844)}) {
            // Each theme and size gets a fresh screen and window, so no state carries over between
            // shots.
            StreakHistoryScreen* screen = nullptr;
            auto window = show(size, testsupport::themeNamed(themeName), screen);
            QTest::qWait(50);
            EXPECT_TRUE(testsupport::saveShot(window.get(), QStringLiteral("insights"),
                                              testsupport::shotName("streak_history", themeName, size)));
        }
    }
}

}  // namespace
}  // namespace tavix::storetest
