/*
 * Checks the user model: its app and schedule lists, its level figures, its filtered and copied
 * forms, and the screen time bands offered for it. The lists arrive either as JSON text or as an
 * already decoded array, and the parse functions treat faults differently: bad text yields an
 * empty list, while a bad decoded array raises ReadError. The level tests go from total points to
 * level, title, progress and remaining points, including both ends of the integer range.
 */
#include "app/models/user_model.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavix {
namespace {

using json::Json;
using json::ReadError;

// A Json string here holds a whole JSON document as text. If it cannot be parsed, is not an array
// or contains one bad record, the result is an empty list rather than an exception.
TEST(UserListsJson, StoredTextsDropWholeListsOnAnyFault) {
    EXPECT_TRUE(AppLockSchedule::parseDistractingApps(Json("[]")).empty());
    EXPECT_TRUE(AppLockSchedule::parseDistractingApps(Json("not json")).empty());
    EXPECT_TRUE(AppLockSchedule::parseDistractingApps(Json("null")).empty());
    EXPECT_TRUE(AppLockSchedule::parseDistractingApps(Json("{\"name\":\"x\"}")).empty());
    // One bad element drops the good one too.
    EXPECT_TRUE(AppLockSchedule::parseDistractingApps(Json("[{\"packageName\":\"a.exe\"}, 5]")).empty());
    // The delay must be a number; the text "10" is a fault in the record and so empties the list.
    EXPECT_TRUE(AppLockSchedule::parseDistractingApps(Json("[{\"delaySeconds\":\"10\"}]")).empty());
    // A value that is neither text nor an array is treated as having no entries.
    EXPECT_TRUE(AppLockSchedule::parseDistractingApps(Json(nullptr)).empty());
    EXPECT_TRUE(AppLockSchedule::parseDistractingApps(Json(5)).empty());

    const auto apps = AppLockSchedule::parseDistractingApps(
        Json("[{\"name\":\"Steam\",\"packageName\":\"steam.exe\",\"delaySeconds\":30}]"));
    // The assertion ends the test on a wrong size, which keeps the access to the first element
    // valid.
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0], (DistractingApp{"Steam", "steam.exe", 30}));

    // A decoded list (cloud row) lets a fault through to the caller.
    EXPECT_THROW(AppLockSchedule::parseDistractingApps(Json::array({Json::object({{"name", "a"}}), 5})),
                 ReadError);
    EXPECT_THROW(AppLockSchedule::parseSchedules(Json::array({Json::object({{"days", "mon"}})})), ReadError);
    // An empty object is a valid schedule because each of its fields has a default, so the list
    // has one entry and is not dropped.
    EXPECT_EQ(AppLockSchedule::parseSchedules(Json::array({Json::object()})).size(), 1u);
    // The same kind of fault that throws in a decoded array is absorbed here because the list came
    // as text.
    EXPECT_TRUE(AppLockSchedule::parseSchedules(Json("[{\"apps\":[1]}]")).empty());
}

TEST(UserListsJson, RecordReadersAndRoundTrips) {
    const DistractingApp game = DistractingApp::fromJson({{"packageName", "game.exe"}});
    EXPECT_EQ(game.name, "");
    EXPECT_EQ(game.delaySeconds, 10);
    EXPECT_THROW(DistractingApp::fromJson({{"delaySeconds", "10"}}), ReadError);
    EXPECT_THROW(DistractingApp::fromJson({{"name", 3}}), ReadError);

    // The defaults span the hours 0 to 23 and name no days or apps.
    const AppLockSchedule empty = AppLockSchedule::fromJson(Json::object());
    EXPECT_EQ(empty.scheduleName, "");
    EXPECT_TRUE(empty.apps.empty());
    EXPECT_EQ(empty.startHour, 0);
    EXPECT_EQ(empty.endHour, 23);
    EXPECT_TRUE(empty.days.empty());
    EXPECT_THROW(AppLockSchedule::fromJson({{"startHour", 1.5}}), ReadError);

    // The second app has a delay of 0, which must survive the round trip and not turn into the
    // default of 10.
    const std::vector<DistractingApp> apps = {{"Steam", "steam.exe", 30}, {"Ünïcode", "x.exe", 0}};
    const std::string text = distractingAppsToJsonText(apps);
    // The escapes belong to the C++ literal, so the expected text contains the letters themselves:
    // the writer does not escape non-ASCII characters. Key order matters too, since the whole text
    // is compared.
    EXPECT_EQ(text,
              "[{\"name\":\"Steam\",\"packageName\":\"steam.exe\",\"delaySeconds\":30},"
              "{\"name\":\"\u00dcn\u00efcode\",\"packageName\":\"x.exe\",\"delaySeconds\":0}]");
    EXPECT_EQ(AppLockSchedule::parseDistractingApps(Json(text)), apps);

    const std::vector<AppLockSchedule> schedules = {{"School", {"a.exe", "b.exe"}, 8, 15, {1, 2, 3}}};
    const std::string scheduleText = appLockSchedulesToJsonText(schedules);
    EXPECT_EQ(scheduleText,
              "[{\"scheduleName\":\"School\",\"apps\":[\"a.exe\",\"b.exe\"],\"startHour\":8,\"endHour\":15,"
              "\"days\":[1,2,3]}]");
    // The written text must read back equally through both input forms, as text and as a decoded
    // array.
    EXPECT_EQ(AppLockSchedule::parseSchedules(Json(scheduleText)), schedules);
    EXPECT_EQ(AppLockSchedule::parseSchedules(*json::parse(scheduleText)), schedules);
}

TEST(UserModelLevels, LevelTitleProgressAndRemainingPoints) {
    struct Case {
        std::int64_t xp;
        std::int64_t level;
        const char* title;
        double progress;
        std::int64_t toNext;
    };
    // Level 2 runs from 200 to 500 points, so 350 is halfway with 150 to go. Level 10 starts at
    // 10000 and level 11 at 13000, where the title stays the same. With -50 points the level and
    // progress stop at their minimum, but the debt counts: 200 + 50 = 250 remain.
    for (const auto& c : std::vector<Case>{{0, 1, "Initiate", 0.0, 200},
                                           {199, 1, "Initiate", 0.995, 1},
                                           {350, 2, "Explorer", 0.5, 150},
                                           {10000, 10, "Tavix", 0.0, 3000},
                                           {13000, 11, "Tavix", 0.0, 3500},
                                           {-50, 1, "Initiate", 0.0, 250}}) {
        UserModel u;
        u.totalXP = c.xp;
        SCOPED_TRACE(c.xp);
        EXPECT_EQ(u.level(), c.level);
        EXPECT_EQ(u.levelTitle(), c.title);
        EXPECT_DOUBLE_EQ(u.xpProgress(), c.progress);
        EXPECT_EQ(u.xpToNextLevel(), c.toNext);
    }
    // At the largest total the exact level is left open; the progress must stay within 0 and 1 and
    // the remainder must not wrap below zero.
    UserModel extreme;
    extreme.totalXP = std::numeric_limits<std::int64_t>::max();
    EXPECT_GT(extreme.level(), 11);
    EXPECT_EQ(extreme.levelTitle(), "Tavix");
    EXPECT_GE(extreme.xpProgress(), 0.0);
    EXPECT_LE(extreme.xpProgress(), 1.0);
    EXPECT_GE(extreme.xpToNextLevel(), 0);
    // The distance from the smallest value to the next level does not fit in 64 bits, so it
    // saturates at the maximum.
    extreme.totalXP = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(extreme.level(), 1);
    EXPECT_EQ(extreme.xpToNextLevel(), std::numeric_limits<std::int64_t>::max());
}

TEST(UserModelFilters, AppsOfThisDesktopAndCopies) {
    UserModel u;
    // The mixed list shows the filter: names ending in .exe stay, in upper case too and in their
    // original order and spelling, while the com.example names are left out.
    u.blockedApps = {"chrome.exe", "com.example.app", "Steam.EXE"};
    u.distractingApps = {{"Chrome", "chrome.exe", 10}, {"Game", "com.example.game", 10}};
    u.frictionApps = {{"Phone", "com.example.phone", 5}};
    EXPECT_EQ(u.blockedAppsHere(), (std::vector<std::string>{"chrome.exe", "Steam.EXE"}));
    EXPECT_EQ(u.distractingAppsHere(), (std::vector<DistractingApp>{{"Chrome", "chrome.exe", 10}}));
    EXPECT_TRUE(u.frictionAppsHere().empty());

    u.lastActiveDate = DateTime::local(2026, 1, 1);
    u.avatarUrl = "https://example.com/a.png";
    const UserModel copy = u.copyWith({.totalXP = 500});
    EXPECT_EQ(copy.totalXP, 500);
    // Comparing with a complete model changed by hand shows that the copy keeps the remaining
    // fields, including the optional date and picture set above.
    UserModel expected = u;
    expected.totalXP = 500;
    EXPECT_EQ(copy, expected);
    EXPECT_EQ(u.copyWith({}), u);
    EXPECT_EQ(u.copyWith({.name = "Ada", .blockAdultSites = false}).name, "Ada");

    // A new model's defaults are fixed here because they are the settings a user has before
    // changing anything.
    const UserModel fresh;
    EXPECT_EQ(fresh.id, "user_1");
    EXPECT_EQ(fresh.disciplineMode, "balanced");
    EXPECT_EQ(fresh.streakFreezesRemaining, 2);
    EXPECT_EQ(fresh.themeMode, "device");
    EXPECT_DOUBLE_EQ(fresh.rewardVolatility, 0.65);
    EXPECT_EQ(fresh.emergencyBypassMinutes, 10);
    EXPECT_EQ(fresh.dailyFocusGoalMinutes, 90);
    EXPECT_TRUE(fresh.nudgesEnabled);
    EXPECT_TRUE(fresh.blockAdultSites);
    EXPECT_FALSE(fresh.enforcementEnabled);
}

TEST(ScreenTimeBands, KeysLabelsAndDaysPerYear) {
    struct Case {
        ScreenTimeBand band;
        const char* key;
        const char* label;
        int days;
    };
    // The day counts match a typical number of hours a day times 365 / 24, rounded: 2 hours for
    // the second band give 30.4, so 30, and 6 hours for "5-7" give 91.25, so 91. The open band
    // matches 8 hours and the unknown one 4.
    for (const auto& c : std::vector<Case>{{ScreenTimeBand::under1, "<1", "Less than 1 hour", 8},
                                           {ScreenTimeBand::oneToThree, "1-3", "1 \u2013 3 hours", 30},
                                           {ScreenTimeBand::threeToFour, "3-4", "3 \u2013 4 hours", 53},
                                           {ScreenTimeBand::fourToFive, "4-5", "4 \u2013 5 hours", 68},
                                           {ScreenTimeBand::fiveToSeven, "5-7", "5 \u2013 7 hours", 91},
                                           {ScreenTimeBand::sevenPlus, "7+", "7+ hours", 122},
                                           {ScreenTimeBand::unknown, "?", "I don't know", 61}}) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(c.band.key(), c.key);
        EXPECT_EQ(c.band.label(), c.label);
        EXPECT_EQ(c.band.daysPerYear(), c.days);
        // The key must lead back to the same band, so keys have to stay unique.
        EXPECT_EQ(ScreenTimeBand::fromKey(c.key), c.band);
    }
    // An unknown key gives no value; it is not mapped to the unknown band, whose own key is "?".
    EXPECT_EQ(ScreenTimeBand::fromKey("8+"), std::nullopt);
    EXPECT_EQ(ScreenTimeBand(ScreenTimeBand::fourToFive).index(), 3);
}

}  // namespace
}  // namespace tavix
