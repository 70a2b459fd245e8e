// The rules screen's labels, blocked-now set and unblock decisions at fixed instants in a zone with
// daylight-saving changes (Europe/Berlin: clocks go forward on 29 March 2026 and back on 25 October).
#include <gtest/gtest.h>

#include "app/screens/rules/rules_screen_logic.h"
#include "app/services/device_control/tavix_device_control_service.h"
#include "tests/support/scoped_env.h"

namespace tavix::rulescreen {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

using testsupport::ScopedTimeZone;

// GoogleTest builds a new fixture for each test, so the zone is in place before the body makes its
// first local time. The hour counts on the days the clocks change hold only in this zone.
class RulesScreenLogic : public ::testing::Test {
  protected:
    ScopedTimeZone tz{"Europe/Berlin"};
};

// Start and end are minutes since midnight. The days stay empty, which means every day; an end
// below the start runs past midnight, and equal values cover the whole day.
FocusRule schedule(std::int64_t start, std::int64_t end, std::vector<std::string> apps = {"game.exe"}) {
    FocusRule r;
    r.id = "r";
    r.name = "Evening";
    r.type = FocusRuleType::schedule;
    r.startMinutes = start;
    r.endMinutes = end;
    r.apps = std::move(apps);
    return r;
}

TEST_F(RulesScreenLogic, StartsLabelsAroundTheHourAndDay) {
    const DateTime base = DateTime::local(2026, 3, 11, 10, 0);  // a Wednesday
    // Below an hour the wait is rounded up to minutes, so 59m 30s reads 60m. From 60 minutes on it
    // is cut down to whole hours, and from 24 hours to whole days.
    struct Case {
        Micros untilStart;
        const char* label;
    } cases[] = {
        {seconds(30), "Starts in 1m"},
        {minutes(59) + seconds(30), "Starts in 60m"},
        {minutes(60), "Starts in 1h"},
        {minutes(23 * 60 + 59), "Starts in 23h"},
    };
    for (const Case& c : cases) {
        // The rule starts at 12:00, so taking the wait off noon puts the current time exactly that
        // far before the start; for 23h 59m that is 12:01 the day before.
        const DateTime now = DateTime::local(2026, 3, 11, 12, 0) - c.untilStart;
        EXPECT_EQ(startsLabel(schedule(12 * 60, 13 * 60), now), c.label) << c.label;
    }
    // Starting right now counts as started: the next start is tomorrow.
    EXPECT_EQ(startsLabel(schedule(10 * 60, 11 * 60), base), "Starts in 1d");
    // Midnight: a window that starts at 00:00 read at 00:00 starts the next day.
    EXPECT_EQ(startsLabel(schedule(0, 60), DateTime::local(2026, 3, 11, 0, 0)), "Starts in 1d");
    EXPECT_EQ(startsLabel(schedule(0, 60), DateTime::local(2026, 3, 10, 23, 59, 30)), "Starts in 1m");
    // No valid weekday, and the limit kinds, have no window.
    FocusRule noDays = schedule(600, 700);
    // Weekdays run from 0 to 6, so 9 matches no day. The search must give up with "No window"
    // rather than treat the list as empty, which would mean every day.
    noDays.days = {9};
    EXPECT_EQ(startsLabel(noDays, base), "No window");
    FocusRule limit = schedule(600, 700);
    // The start and end are still set on this rule; its type alone makes them count for nothing.
    limit.type = FocusRuleType::timeLimit;
    EXPECT_EQ(startsLabel(limit, base), "No window");
}

TEST_F(RulesScreenLogic, NextStartKeepsItsClockTimeOnDaylightSavingDays) {
    // Forward: 23:00 to 09:00 the next morning is 9 hours of real time.
    const DateTime spring = DateTime::local(2026, 3, 28, 23, 0);
    // Clocks jump from 02:00 to 03:00 in this night. Adding the 10 hours read off the clock would
    // land on 10:00, so the start has to be built from the calendar day and the wall time.
    const auto next = nextRuleStart(schedule(9 * 60, 17 * 60), spring);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->microsecondsSinceEpoch(), DateTime::local(2026, 3, 29, 9, 0).microsecondsSinceEpoch());
    EXPECT_EQ(next->toLocal().hour(), 9);
    EXPECT_EQ(startsLabel(schedule(9 * 60, 17 * 60), spring), "Starts in 9h");
    // Back: 23:00 to 09:00 is 11 hours.
    const DateTime autumn = DateTime::local(2026, 10, 24, 23, 0);
    // In autumn an hour is repeated, and adding 10 fixed hours would give 08:00 instead.
    EXPECT_EQ(nextRuleStart(schedule(9 * 60, 17 * 60), autumn)->toLocal().hour(), 9);
    EXPECT_EQ(startsLabel(schedule(9 * 60, 17 * 60), autumn), "Starts in 11h");
    // A week ahead still lands on the wall time (a Sunday-only rule read on the Saturday before).
    FocusRule sunday = schedule(9 * 60, 10 * 60);
    sunday.days = {0};
    // 29 March is itself a Sunday, and at 10:00 its 09:00 start has passed. The search must
    // therefore reach a full seven days ahead, to 5 April.
    EXPECT_EQ(nextRuleStart(sunday, DateTime::local(2026, 3, 29, 10, 0))->microsecondsSinceEpoch(),
              DateTime::local(2026, 4, 5, 9, 0).microsecondsSinceEpoch());
}

TEST_F(RulesScreenLogic, MinutesUntilTheWindowEnds) {
    const FocusRule night = schedule(22 * 60, 6 * 60);
    EXPECT_EQ(minutesUntilRuleEnds(night, DateTime::local(2026, 3, 11, 23, 0)), 420);
    // At 01:00 the running window is the one that began the evening before, so the end is today's
    // 06:00, 5 hours away, and not tomorrow's.
    EXPECT_EQ(minutesUntilRuleEnds(night, DateTime::local(2026, 3, 12, 1, 0)), 300);
    // Across the spring change the night is an hour shorter, across the autumn one an hour longer.
    EXPECT_EQ(minutesUntilRuleEnds(night, DateTime::local(2026, 3, 28, 23, 0)), 360);
    // From 23:00 to 06:00 is 7 hours on the clock, plus the repeated one: 480 minutes.
    EXPECT_EQ(minutesUntilRuleEnds(night, DateTime::local(2026, 10, 24, 23, 0)), 480);
    // Less than a minute left reads one minute; the card says so.
    const FocusRule day = schedule(9 * 60, 17 * 60);
    // 30 seconds before the end. Rounding down would show 0 minutes for a rule that still blocks.
    const DateTime late = DateTime::local(2026, 3, 11, 16, 59, 30);
    EXPECT_EQ(minutesUntilRuleEnds(day, late), 1);
    // The third argument says that blocking is suspended, the fourth that app blocking is on.
    EXPECT_EQ(ruleCardStatus(day, late, false, true).label, "1m left");
    // A whole-day window ends at the next midnight.
    EXPECT_EQ(minutesUntilRuleEnds(schedule(0, 0), DateTime::local(2026, 3, 11, 0, 0)), 1440);
}

TEST_F(RulesScreenLogic, PausedLabels) {
    const DateTime now = DateTime::local(2026, 3, 11, 10, 0);
    FocusRule r = schedule(9 * 60, 17 * 60);
    // Under a minute the label is "Resuming" with no number. Longer pauses are cut down to the
    // largest whole unit: 23h 59m reads 23h and 25 hours reads 1d.
    struct Case {
        Micros left;
        const char* label;
    } cases[] = {{seconds(30), "Resuming"},
                 {minutes(59), "Paused 59m"},
                 {minutes(23 * 60 + 59), "Paused 23h"},
                 {minutes(25 * 60), "Paused 1d"}};
    for (const Case& c : cases) {
        r.pausedUntil = now + c.left;
        const RuleCardStatus s = ruleCardStatus(r, now, false, true);
        EXPECT_EQ(s.state, CardState::paused);
        EXPECT_EQ(s.label, c.label);
    }
    // The rule still carries the 25 hour pause from the last case. Being switched off wins over
    // it, so the label shows no time.
    r.enabled = false;
    EXPECT_EQ(ruleCardStatus(r, now, false, true).label, "Paused");
}

TEST_F(RulesScreenLogic, CardStatesInOrder) {
    const DateTime now = DateTime::local(2026, 3, 11, 10, 0);
    const FocusRule r = schedule(9 * 60, 17 * 60);
    EXPECT_EQ(ruleCardStatus(r, now, false, true).label, "7h left");
    EXPECT_EQ(ruleCardStatus(r, now, false, true).appsLine, "1 app blocked");
    EXPECT_EQ(ruleCardStatus(schedule(9 * 60, 17 * 60, {"a.exe", "b.exe"}), now, false, true).appsLine,
              "2 apps blocked");
    // The window is open but app blocking is off, so neither the time left nor the app count may
    // suggest that the app is blocked.
    const RuleCardStatus off = ruleCardStatus(r, now, false, false);
    EXPECT_EQ(off.label, "NOT BLOCKING");
    EXPECT_EQ(off.appsLine, "App blocking is off");
    // Suspended: the next window instead of the time left.
    EXPECT_EQ(ruleCardStatus(r, now, true, true).label, "Starts in 23h");
    EXPECT_EQ(ruleCardStatus(schedule(9 * 60, 17 * 60, {}), now, false, true).appsLine, "No apps selected");
}

TEST_F(RulesScreenLogic, BlockedNowAndTitle) {
    const DateTime now = DateTime::local(2026, 3, 11, 10, 0);
    // The rules cover one reason each to be in or out of the set. Two open windows share game.exe;
    // the others are allow-only, not yet open, switched off, or a limit instead of a schedule.
    FocusRule a = schedule(9 * 60, 17 * 60, {"game.exe", "chat.exe"});
    FocusRule b = schedule(8 * 60, 12 * 60, {"game.exe"});
    FocusRule allow = schedule(0, 0, {"code.exe"});
    allow.isAllowOnly = true;
    FocusRule later = schedule(18 * 60, 20 * 60, {"later.exe"});
    FocusRule paused = schedule(0, 0, {"tv.exe"});
    paused.enabled = false;
    FocusRule limit = schedule(0, 0, {"limit.exe"});
    limit.type = FocusRuleType::timeLimit;
    const std::vector<FocusRule> rules{a, b, allow, later, paused, limit};

    const BlockedNow set = blockedNow(rules, now, false, true);
    // game.exe comes from two rules but is listed once, and the apps keep the order in which the
    // rules name them.
    EXPECT_EQ(set.apps, (std::vector<std::string>{"game.exe", "chat.exe"}));
    EXPECT_FALSE(set.blockingOff);
    EXPECT_TRUE(blockedNow(rules, now, true, true).apps.empty());
    EXPECT_TRUE(blockedNow(rules, now, false, false).blockingOff);
    // Blocking is off here too, but no window is open, so there is nothing to warn about and the
    // flag stays false.
    EXPECT_FALSE(blockedNow({later}, now, false, false).blockingOff);

    // Apps on a break take the trailing text over from the active count. The seconds are rounded
    // up to minutes, so 61 reads 2m, while 5400 gives 1h 30m. With blocking off both texts change.
    struct Case {
        std::size_t count, onBreak;
        std::int64_t breakSeconds;
        bool off;
        const char* title;
        const char* trailing;
    } cases[] = {
        {0, 0, 0, false, "Blocked apps", ""},
        {1, 0, 0, false, "Blocked apps", "1 active"},
        {2, 1, 61, false, "Blocked apps", "1 open - 2m left"},
        {2, 2, 3600, false, "Blocked apps", "2 open - 1h left"},
        {2, 2, 5400, false, "Blocked apps", "2 open - 1h 30m left"},
        {2, 0, 0, true, "Apps ready to block", "BLOCKING OFF"},
    };
    for (const Case& c : cases) {
        const BlockedTitle t = blockedTitle(c.count, c.onBreak, c.breakSeconds, c.off);
        EXPECT_EQ(t.title, c.title);
        EXPECT_EQ(t.trailing, c.trailing);
    }
    // Blocking off is checked first, so the break that is also running does not show.
    EXPECT_EQ(bubbleStatus(true, true, 60), "Blocking off");
    EXPECT_EQ(bubbleStatus(false, true, 3660), "Open \u00b7 1h 1m");
    EXPECT_EQ(bubbleStatus(false, false, 0), "Unblock");
}

TEST_F(RulesScreenLogic, UnblockDecisions) {
    const DateTime now = DateTime::local(2026, 3, 11, 10, 0);
    // The capital G differs from the other rules on purpose: ids are compared without regard to
    // letter case.
    FocusRule easy = schedule(9 * 60, 17 * 60, {"Game.exe"});
    FocusRule hard = schedule(9 * 60, 11 * 60, {"game.exe"});
    hard.difficulty = RuleDifficulty::hardcore;
    FocusRule hardLater = hard;
    hardLater.startMinutes = 12 * 60;
    hardLater.endMinutes = 13 * 60;

    // One open hard rule is enough to hold the app, even though an easier rule covers it as well.
    EXPECT_EQ(hardModeHold({easy, hard}, "game.exe", "Game", now),
              "Game is held by a hard-mode rule: no unblocks until it ends.");
    // The hard rule's window is 12:00 to 13:00, so at 10:00 it holds nothing yet.
    EXPECT_EQ(hardModeHold({easy, hardLater}, "game.exe", "Game", now), std::nullopt);
    EXPECT_EQ(hardModeHold({hard}, "other.exe", "Other", now), std::nullopt);
    // The first two windows are open at 10:00 and the third is not, which gives 2.
    EXPECT_EQ(activeRulesFor({easy, hard, hardLater}, "GAME.EXE", now).size(), 2u);
    // The set the screen reads once per update holds the same apps as hardModeHold, whatever the
    // case, and none of a switched-off or allow-only rule.
    FocusRule hardOff = hard;
    hardOff.enabled = false;
    hardOff.apps = {"off.exe"};
    FocusRule hardAllow = hard;
    hardAllow.isAllowOnly = true;
    hardAllow.apps = {"allow.exe"};
    const std::vector<FocusRule> all{easy, hard, hardLater, hardOff, hardAllow};
    const std::set<std::string> held = hardModeHeldApps(all, now);
    // This loop only shows that the two ways agree, which would also be true if both always said
    // no; the two checks after it pin down one held and one free case.
    for (const char* app : {"game.exe", "GAME.EXE", "other.exe", "off.exe", "allow.exe"})
        EXPECT_EQ(isHardModeHeld(held, app), hardModeHold(all, app, "", now).has_value()) << app;
    EXPECT_TRUE(isHardModeHeld(held, "Game.Exe"));
    EXPECT_FALSE(isHardModeHeld(hardModeHeldApps({easy, hardLater}, now), "game.exe"));

    // A level after the colon decides, and must match exactly. Without one, or with an unknown one
    // such as "Hard" or "extreme", the mode given as second argument decides: beast gives brutal,
    // gentle gives easy.
    EXPECT_EQ(challengeDifficultyFromRoute("challenge:hard", "gentle"), ChallengeDifficulty::hard);
    EXPECT_EQ(challengeDifficultyFromRoute("challenge", "beast"), ChallengeDifficulty::brutal);
    EXPECT_EQ(challengeDifficultyFromRoute("challenge:Hard", "gentle"), ChallengeDifficulty::easy);
    EXPECT_EQ(challengeDifficultyFromRoute("challenge:extreme", "gentle"), ChallengeDifficulty::easy);

    EXPECT_EQ(cooldownRefusal(minutes(30)), "The block stays, and the next attempt unlocks in 30 minutes.");
    // The time is first rounded up to minutes: 1 ms becomes 1, and 59m 1s becomes 60. From 60 on
    // it is shown in whole hours, cut down, so 90 minutes reads 1 hour and 150 reads 2.
    EXPECT_EQ(cooldownLabel(milliseconds(1)), "1 minutes");
    EXPECT_EQ(cooldownLabel(minutes(58) + seconds(1)), "59 minutes");
    EXPECT_EQ(cooldownLabel(minutes(59) + seconds(1)), "1 hour");
    EXPECT_EQ(cooldownLabel(minutes(90)), "1 hour");
    EXPECT_EQ(cooldownLabel(minutes(150)), "2 hours");
    EXPECT_EQ(cooldownFor(ChallengeDifficulty::medium), minutes(30));
    EXPECT_EQ(cooldownFor(ChallengeDifficulty::brutal), minutes(90));

    // Attempts are counted per calendar day, also on the day the clocks change.
    EXPECT_EQ(attemptDay(DateTime::local(2026, 3, 7, 23, 59)), "2026-3-7");
    // 29 March has only 23 hours, so 00:30 plus 23 hours is 00:30 on the 30th. Counting in days of
    // 24 hours would still give the 29th.
    EXPECT_EQ(attemptDay(DateTime::local(2026, 3, 29, 0, 30) + std::chrono::hours(23)), "2026-3-30");
}

}  // namespace
}  // namespace tavix::rulescreen

namespace tavix::rulescreen {
namespace {

// Before the program names load, a program is named by its executable without ".exe", never "Exe".
TEST(RulesScreenLabels, AppsWithoutANameYetAreNamedAfterTheirBaseName) {
    // The service is shared by the whole process. Resetting it first makes sure no program name
    // left by another test replaces the fallback, and the reset at the end does the same for later
    // tests.
    TavixDeviceControlService::resetForTests();
    // The ending is dropped in either letter case and after trimming blanks; the rest of an
    // executable's name stays as it is. A dotted id uses its last part, split at the capitals, and
    // an empty id still gets a label.
    struct Case {
        const char* id;
        const char* label;
    } cases[] = {
        {"game.exe", "game"},
        {"Steam.EXE", "Steam"},
        {"obs64.exe ", "obs64"},
        {"my_tool-x.exe", "my_tool-x"},
        {"com.example.myCoolApp", "My Cool App"},
        {"", "App"},
    };
    for (const auto& c : cases) EXPECT_EQ(fallbackAppLabel(c.id), c.label) << c.id;
    TavixDeviceControlService::resetForTests();
}

}  // namespace
}  // namespace tavix::rulescreen
