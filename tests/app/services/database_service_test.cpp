/*
 * Exercises DatabaseService against box files: focus sessions, activity logs, day statistics,
 * sessions made from rule windows, pool credits and period summaries. Tests write through the
 * service or straight into a box, waiting for each write with runSync, then compare what the
 * queries return. Where persistence matters, reopen comes between write and read, so the answer
 * must come from the stored data. The fixture's clock decides what "today" and the recent periods
 * mean, and its backend supplies pool rows and records the credits sent. Several tests sit on
 * midnights, clock changes and ties, where an off-by-one would show.
 */
#include "app/services/database/box_records.h"
#include "tests/app/services/store_test_env.h"

namespace tavix::storetest {
namespace {

using DS = DatabaseService;

class DatabaseTest : public StoreTest {
  protected:
    // Seeds raw values in one transaction (fast), as another run would have left them.
    template <class T>
    void seed(const char* box, const std::vector<T>& records) {
        // The values go to the box directly and in encoded form, so none of the service's insert
        // logic runs. The keys must therefore equal those the service would use, which is what
        // keyOf supplies.
        std::vector<std::pair<std::string, std::string>> values;
        for (const T& r : records) values.emplace_back(keyOf(r), boxrec::encode(r));
        runSync(BoxStore::instance().box(box).putAll(std::move(values)));
    }
    static std::string keyOf(const FocusSessionModel& r) { return r.id; }
    static std::string keyOf(const ActivityLogModel& r) { return r.id; }
    // Day records are keyed by their calendar date, such as "2025-03-12", so a day has one record
    // and a second write replaces the first.
    static std::string keyOf(const DailyStatsModel& r) { return DS::dateKey(r.date); }

    std::vector<std::string> ids(const std::vector<FocusSessionModel>& sessions) {
        std::vector<std::string> out;
        for (const auto& s : sessions) out.push_back(s.id);
        return out;
    }

    // Equal start and end minutes make the rule cover the whole day, so the range passed by a test
    // alone sets the length of the window. The creation time has to lie before that range, as the
    // callers here arrange.
    static FocusRule wholeDayRule(DateTime createdAt) {
        FocusRule r{.id = "r1", .name = "Guard", .startMinutes = 0, .endMinutes = 0, .apps = {"game.exe"}};
        r.createdAt = createdAt;
        r.updatedAt = createdAt;
        return r;
    }
};

TEST_F(DatabaseTest, SessionQueries) {
    const DateTime midnight = DateTime::local(2025, 3, 12);
    // The times straddle the edges of 12 March, the clock's day. Its own midnight belongs to it,
    // while the minute before and the next midnight do not.
    std::vector<FocusSessionModel> sessions{
        completedSession("at-midnight", midnight, 25),
        completedSession("next-midnight", midnight + std::chrono::hours(24), 25),
        completedSession("yesterday", midnight - std::chrono::minutes(1), 25),
        completedSession("noon", DateTime::local(2025, 3, 12, 12), 25),
        completedSession("six-days", DateTime::local(2025, 3, 6, 16), 25),
    };
    // Only unfinished sessions count as interrupted. The one from 6 March is within the seven days
    // and the one from 4 March is not, so the count is 1; "six-days" is equally recent but
    // completed.
    FocusSessionModel open6 = completedSession("open-6-days", DateTime::local(2025, 3, 6, 16), 25);
    open6.wasCompleted = false;
    FocusSessionModel open8 = completedSession("open-8-days", DateTime::local(2025, 3, 4, 14), 25);
    open8.wasCompleted = false;
    sessions.push_back(open6);
    sessions.push_back(open8);
    for (const auto& s : sessions) runSync(db->insertFocusSession(s));

    EXPECT_EQ(ids(db->getTodayFocusSessions()), (std::vector<std::string>{"noon", "at-midnight"}));
    // This query has no day limit: it takes the newest starts, so the session at the next midnight
    // comes ahead of noon.
    EXPECT_EQ(ids(db->getFocusSessions(2)), (std::vector<std::string>{"next-midnight", "noon"}));
    EXPECT_EQ(db->getFocusSessions(100).size(), 7u);
    EXPECT_EQ(db->getInterruptedSessionsLast7Days(), 1);

    // A new version under the same id replaces the old one.
    FocusSessionModel renamed = sessions[3];
    renamed.reflection = "good";
    runSync(db->insertFocusSession(renamed));
    reopen();
    EXPECT_EQ(db->getTodayFocusSessions().front().reflection, "good");
}

// Only the newest sessions stay decoded in memory; the older ones a query returns are read from
// the box file, the same records in the same order.
TEST_F(DatabaseTest, OlderSessionsComeFromTheFileAsTheyWereStored) {
    std::vector<FocusSessionModel> sessions;
    const DateTime base = DateTime::local(2024, 1, 1, 8);
    for (int i = 0; i < 3000; ++i) {
        // Adding 100000 keeps the ids equally long, so their text order matches the order of
        // creation. The tie handling below relies on that.
        FocusSessionModel s =
            completedSession("s" + std::to_string(100000 + i), base.plusMinutes(i * 90), 25);
        s.taskTitle = "Task " + std::to_string(i);
        s.reflection = i % 3 ? std::optional<std::string>("Note " + std::to_string(i)) : std::nullopt;
        s.xpEarned = i % 7;
        sessions.push_back(s);
    }
    // Two pairs of equal starts across the line between decoded and read.
    sessions[951].startedAt = sessions[950].startedAt;
    // Records 953 to 2999 are 2,047 newer sessions, so the tied 950, 951 and 952 take places 2,048
    // to 2,050. The query for 2,049 then ends inside the tie, after 951, where a wrong tie order
    // would show.
    sessions[952].startedAt = sessions[950].startedAt;
    seed<FocusSessionModel>("focus_sessions", sessions);
    reopen();
    std::vector<FocusSessionModel> expected = sessions;
    // The sort must be stable: sessions with equal starts keep their vector order, which is also
    // their key order, and that is the order the service has to return.
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.startedAt > b.startedAt; });
    EXPECT_EQ(db->getFocusSessions(3000), expected);
    expected.resize(2049);
    EXPECT_EQ(db->getFocusSessions(2049), expected);
    // The total has to include the sessions that are no longer decoded. The values run 0 to 6 and
    // repeat: 428 full rounds of 21 plus 0, 1, 2 and 3 give 8,994.
    EXPECT_EQ(runSync(db->computeEarnedXpFromHistory()), [&] {
        std::int64_t xp = 0;
        for (const auto& s : sessions) xp += s.xpEarned;
        return xp;
    }());
}

TEST_F(DatabaseTest, ActivityLogsKeepTheNewestTenThousand) {
    std::vector<ActivityLogModel> entries;
    const DateTime base = DateTime::local(2024, 1, 1);
    // One entry more than the limit, a minute apart. The oldest, a100000, drops out, and the rest
    // come back newest first, from a110000 down to a100001.
    for (int i = 0; i < 10001; ++i)
        entries.push_back({.id = "a" + std::to_string(100000 + i), .timestamp = base.plusMinutes(i)});
    seed("activity_logs", entries);
    auto logs = db->getActivityLogs();
    ASSERT_EQ(logs.size(), 10000u);
    EXPECT_EQ(logs.front().id, "a110000");
    EXPECT_EQ(logs.back().id, "a100001");
}

TEST_F(DatabaseTest, ScheduledSessionsFailOnAnUnreadableValue) {
    ScheduledSessionModel later{.id = "b", .scheduledAt = DateTime::local(2025, 3, 14, 9)};
    ScheduledSessionModel sooner{.id = "a", .scheduledAt = DateTime::local(2025, 3, 13, 9)};
    Box& box = BoxStore::instance().box("scheduled_sessions");
    // The later session is written first, yet the query must list the sooner one first.
    runSync(box.put("b", boxrec::encode(later)));
    runSync(box.put("a", boxrec::encode(sooner)));
    auto all = db->getScheduledSessions();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, "a");
    // One value that cannot be decoded makes the whole query throw. It neither skips the record
    // nor returns the two readable ones.
    runSync(box.put("c", R"({"id":"c","scheduledAt":"2025-03-15T09:00:00.000","sessionMode":9})"));
    EXPECT_THROW(db->getScheduledSessions(), json::ReadError);
}

TEST_F(DatabaseTest, ExperiencePointsOfCreditedMinutes) {
    // Every started block of 25 minutes earns 30 points, so 26 minutes count as two blocks and
    // give 60. Zero and negative minutes earn nothing. The points stop at 2,880, which is 96
    // blocks: 2,376 minutes are 95 full blocks and one minute, so they just reach it, and longer
    // times add nothing.
    for (auto [minutes, xp] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0},
                                                                                 {-5, 0},
                                                                                 {1, 30},
                                                                                 {25, 30},
                                                                                 {26, 60},
                                                                                 {100, 120},
                                                                                 {2000, 2400},
                                                                                 {2376, 2880},
                                                                                 {99999, 2880}})
        EXPECT_EQ(DS::xpForCreditedFocusMinutes(minutes), xp) << minutes;
}

TEST_F(DatabaseTest, DayFiguresCombineSessionsAndActivity) {
    const DateTime day = DateTime::local(2025, 3, 12);
    // The "rule:" prefix of the task id is what puts a session into the rule figures. It also
    // stays in the general ones, so this session counts in both.
    FocusSessionModel rule = completedSession("rule-session", day.plusMinutes(9 * 60), 25);
    rule.taskId = "rule:1";
    FocusSessionModel manual = completedSession("manual", day.plusMinutes(11 * 60), 25);
    manual.xpEarned = 50;
    FocusSessionModel onBreak = completedSession("break", day.plusMinutes(13 * 60), 5);
    onBreak.phase = FocusPhase::shortBreak;
    onBreak.xpEarned = 7;
    for (const auto& s : {rule, manual, onBreak}) runSync(db->insertFocusSession(s));
    // This entry names the session "manual", whose 50 points are already counted, so its own 10
    // must not be added again. The next two entries name no session and count by themselves.
    runSync(db->insertActivityLog({.id = "e1",
                                   .timestamp = day.plusMinutes(11 * 60 + 30),
                                   .type = ActivityType::focusCompleted,
                                   .relatedEntityId = "manual",
                                   .xpEarned = 10}));
    runSync(db->insertActivityLog({.id = "e2", .timestamp = day.plusMinutes(20 * 60), .xpEarned = 5}));
    // 24 hours after midnight is the first moment of 13 March, so these 1,000 points must stay out
    // of the figures for the 12th. They do appear in the history total.
    runSync(db->insertActivityLog({.id = "e3", .timestamp = day.plusMinutes(24 * 60), .xpEarned = 1000}));

    // Any moment of the day may be passed; the record comes back dated at midnight. Its minutes
    // are 25 + 25 without the break, and its points are 30 for the rule session, 50 for "manual"
    // and 5 for the untied entry, 85 in all.
    DailyStatsModel stats = db->buildCombinedDailyStats(day.plusMinutes(15 * 60));
    EXPECT_EQ(stats.id, "2025-03-12");
    EXPECT_EQ(stats.date, day);
    EXPECT_EQ(stats.focusMinutes, 50);
    EXPECT_EQ(stats.focusSessions, 2);
    EXPECT_EQ(stats.ruleFocusMinutes, 25);
    EXPECT_EQ(stats.ruleFocusSessions, 1);
    EXPECT_EQ(stats.xpEarned, 85);
    // The break session counts only in the history total: 30 + 50 + 7, plus the untied entries.
    EXPECT_EQ(runSync(db->computeEarnedXpFromHistory()), 30 + 50 + 7 + 5 + 1000);

    // A stored record keeps its tasks and insight while its minutes are rebuilt.
    runSync(db->upsertDailyStats(
        {.id = "2025-03-12", .date = day, .tasksCompleted = 3, .tasksTotal = 4, .aiInsight = "steady"}));
    runSync(db->recomputeDailyFocusStats(day.plusMinutes(60)));
    reopen();
    auto recent = db->getRecentStats(7);
    auto it = std::find_if(recent.begin(), recent.end(), [](auto& d) { return d.id == "2025-03-12"; });
    ASSERT_NE(it, recent.end());
    EXPECT_EQ(it->tasksCompleted, 3);
    EXPECT_EQ(it->aiInsight, "steady");
    EXPECT_EQ(it->focusMinutes, 50);
    // The day of the entry at next midnight is listed too, in date order.
    EXPECT_EQ(recent.back().id, "2025-03-13");
}

TEST_F(DatabaseTest, RebuiltDayNeverDropsBelowStoredFigures) {
    // Figures pulled from the cloud cover sessions of another device.
    const DateTime day = DateTime::local(2025, 3, 10);
    runSync(db->upsertDailyStats({.id = "2025-03-10",
                                  .date = day,
                                  .focusMinutes = 90,
                                  .focusSessions = 3,
                                  .ruleFocusMinutes = 20,
                                  .ruleFocusSessions = 1,
                                  .xpEarned = 150}));
    // Local sessions give just 25 minutes and one session, less than the stored 90 and 3. The
    // rebuild keeps the larger value of each figure, so nothing pulled from elsewhere is lost.
    runSync(db->insertFocusSession(completedSession("local", day.plusMinutes(600), 25)));
    runSync(db->recomputeDailyFocusStats(day));
    DailyStatsModel stored = db->getRecentStats(30).front();
    EXPECT_EQ(stored.focusMinutes, 90);
    EXPECT_EQ(stored.focusSessions, 3);
    EXPECT_EQ(stored.ruleFocusMinutes, 20);
    EXPECT_EQ(stored.ruleFocusSessions, 1);
    EXPECT_EQ(stored.xpEarned, 150);
    // Local work beyond the stored figures raises them.
    runSync(db->insertFocusSession(completedSession("more", day.plusMinutes(700), 90)));
    runSync(db->recomputeDailyFocusStats(day));
    EXPECT_EQ(db->getRecentStats(30).front().focusMinutes, 115);
}

TEST_F(DatabaseTest, RuleWindowsBecomeCompletedRuleSessions) {
    backend.user = "u1";
    const DateTime created = DateTime::local(2025, 1, 1);
    FocusRule morning{.id = "m",
                      .name = "Morning",
                      .startMinutes = 9 * 60,
                      .endMinutes = 10 * 60 + 40,
                      .apps = {"game.exe"}};
    morning.createdAt = morning.updatedAt = created;
    const DateTime from = DateTime::local(2025, 3, 11, 8);
    const DateTime to = DateTime::local(2025, 3, 11, 12);
    // The result is the number of sessions newly created. The range from 8:00 to 12:00 holds the
    // whole window from 9:00 to 10:40, so one session of 100 minutes arises, worth four blocks of
    // 25 or 120 points.
    EXPECT_EQ(runSync(db->materializeRuleFocusWindows(from, {morning}, to)), 1);
    auto sessions = db->getFocusSessions(10);
    ASSERT_EQ(sessions.size(), 1u);
    const FocusSessionModel& s = sessions[0];
    EXPECT_EQ(s.durationMinutes, 100);
    EXPECT_EQ(s.focusBlockMinutes, 100);
    EXPECT_EQ(s.xpEarned, 120);
    EXPECT_EQ(s.taskTitle, "Automatic rule protection");
    EXPECT_EQ(s.category, "Rules");
    EXPECT_TRUE(s.wasCompleted);
    EXPECT_EQ(s.sessionMode, SessionMode::blocking);
    // The same range again changes nothing.
    EXPECT_EQ(runSync(db->materializeRuleFocusWindows(from, {morning}, to)), 0);
    // The touched day was rebuilt with the rule figures.
    auto days = db->getRecentStats(30);
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0].ruleFocusMinutes, 100);
    EXPECT_EQ(days[0].xpEarned, 120);
    EXPECT_EQ(runSync(db->ruleActiveDays()), (std::set<DateTime>{DateTime::local(2025, 3, 11)}));

    // A whole-day rule over 2,000 minutes; and a window under one minute.
    const DateTime longFrom = DateTime::local(2025, 2, 1, 6);
    // The range runs past midnight, yet it becomes one session, not one for each day. Its duration
    // keeps all 2,000 minutes and earns 80 blocks of 30 points, while the block length stops at
    // 1,440, the minutes of a day.
    EXPECT_EQ(runSync(db->materializeRuleFocusWindows(longFrom, {wholeDayRule(created)},
                                                      longFrom.plusMinutes(2000))),
              1);
    const DateTime shortFrom = DateTime::local(2025, 2, 10, 6);
    // 59 seconds hold no full minute, so no session is created.
    EXPECT_EQ(runSync(db->materializeRuleFocusWindows(shortFrom, {wholeDayRule(created)},
                                                      shortFrom.plusSeconds(59))),
              0);
    auto all = db->getFocusSessions(10);
    auto longOne = std::find_if(all.begin(), all.end(), [](auto& x) { return x.durationMinutes == 2000; });
    ASSERT_NE(longOne, all.end());
    EXPECT_EQ(longOne->xpEarned, 2400);
    EXPECT_EQ(longOne->focusBlockMinutes, 1440);
}

TEST_F(DatabaseTest, RuleSessionIdComesFromTheWindowStart) {
    // The window is cut to the start of the range, and that moment names the session. The last
    // group of the id is its milliseconds in hexadecimal, 1,700,000,000,000 being 18bcfe56800,
    // padded to twelve digits. The task id holds the same number in decimal. Because the id
    // depends on the start, processing a window again meets the session that is already there.
    const DateTime start = DateTime::fromMillisecondsSinceEpoch(1'700'000'000'000);
    EXPECT_EQ(runSync(db->materializeRuleFocusWindows(start, {wholeDayRule(DateTime::local(2023, 1, 1))},
                                                      start.plusMinutes(30))),
              1);
    auto s = db->getFocusSessions(1).at(0);
    EXPECT_EQ(s.id, "00000000-0000-4000-8000-018bcfe56800");
    EXPECT_EQ(s.taskId, "rule:1700000000000");
}

TEST_F(DatabaseTest, RuleSessionsAreCreditedToPoolsUpToTheirEndDay) {
    backend.user = "u1";
    // Only the first pool has two usable dates. One without a start date, or with an end that is
    // not a date, must take no credit, even where its other date would fit.
    backend.poolRows = {
        {{"id", "pool-1"}, {"start_date", "2025-03-01"}, {"end_date", "2025-03-10"}},
        {{"id", "pool-2"}, {"start_date", nullptr}, {"end_date", "2025-03-10"}},
        {{"id", "pool-3"}, {"start_date", "2025-03-11"}, {"end_date", "soon"}},
    };
    const FocusRule rule = wholeDayRule(DateTime::local(2025, 1, 1));
    // The end day counts in full, so a session at 23:00 on 10 March is still credited to pool-1.
    // The one at 00:01 on the 11th comes too late, which leaves a single credit.
    const DateTime lateOnEndDay = DateTime::local(2025, 3, 10, 23);
    const DateTime dayAfter = DateTime::local(2025, 3, 11, 0, 1);
    runSync(db->materializeRuleFocusWindows(lateOnEndDay, {rule}, lateOnEndDay.plusMinutes(30)));
    runSync(db->materializeRuleFocusWindows(dayAfter, {rule}, dayAfter.plusMinutes(30)));
    ASSERT_EQ(backend.poolCredits.size(), 1u);
    EXPECT_EQ(backend.poolCredits[0].poolId, "pool-1");
    EXPECT_EQ(backend.poolCredits[0].minutes, 30);
    EXPECT_EQ(backend.poolCredits[0].sessionStart, lateOnEndDay);
}

// A local day runs from its midnight to the next one, also on the 25-hour autumn day and the
// 23-hour spring day of Europe/Berlin (the fixture's zone): a session counts in exactly one day, in
// the day figures, in today's sessions, in the recent statistics and in a pool ending that day.
TEST_F(DatabaseTest, ClockChangeDaysCountEachSessionInExactlyOneDay) {
    backend.user = "u1";
    struct Case {
        const char* name;
        DateTime start;
        const char* dayKey;
    };
    // A day taken as 24 hours would fail both cases. On 26 October it would end at 23:00 and lose
    // the 23:30 session; from 30 March it would reach 01:00 on the 31st and count the 00:30
    // session on two days.
    const Case cases[] = {
        {"23:30 on the 25-hour day", DateTime::local(2025, 10, 26, 23, 30), "2025-10-26"},
        {"00:30 after the 23-hour day", DateTime::local(2025, 3, 31, 0, 30), "2025-03-31"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one store and one backend, so sessions and credits of the previous case
        // must go first.
        runSync(db->clearAll());
        backend.poolCredits.clear();
        runSync(db->insertFocusSession(completedSession("s", c.start, 25)));
        const DateTime day = startOfLocalDay(c.start);
        // The neighbours are found by calendar, since adding 24 hours would miss midnight around a
        // clock change.
        const DateTime days[] = {addCalendarDays(day, -1), day, addCalendarDays(day, 1)};

        std::vector<std::string> countedIn, todayIn;
        for (const DateTime& d : days) {
            const DailyStatsModel stats = db->buildCombinedDailyStats(d.plusMinutes(12 * 60));
            if (stats.focusSessions > 0) countedIn.push_back(stats.id);
            // Today's sessions depend on the clock, so it is moved through the three days. Twelve
            // hours after midnight is inside the day even when it has 23 or 25 hours. Afterwards
            // the clock stands on the day after the session, which keeps that session within the
            // recent statistics read next.
            clock.set(d.plusMinutes(12 * 60));
            if (!db->getTodayFocusSessions().empty()) todayIn.push_back(DS::dateKey(d));
        }
        EXPECT_EQ(countedIn, std::vector<std::string>{c.dayKey});
        EXPECT_EQ(todayIn, std::vector<std::string>{c.dayKey});

        std::vector<std::string> recentIn;
        for (const DailyStatsModel& stats : db->getRecentStats(30))
            if (stats.focusSessions > 0) recentIn.push_back(stats.id);
        EXPECT_EQ(recentIn, std::vector<std::string>{c.dayKey});

        // Pools ending the day before, on and after the session's day: the first takes no credit.
        backend.poolRows.clear();
        for (const DateTime& end : days)
            backend.poolRows.push_back({{"id", "ends-" + DS::dateKey(end)},
                                        {"start_date", "2025-01-01"},
                                        {"end_date", DS::dateKey(end)}});
        runSync(db->syncRuleSessionToPools(completedSession("s", c.start, 25)));
        std::vector<std::string> credited;
        for (const auto& credit : backend.poolCredits) credited.push_back(credit.poolId);
        EXPECT_EQ(credited, (std::vector<std::string>{"ends-" + std::string(c.dayKey),
                                                      "ends-" + DS::dateKey(days[2])}));
    }
}

TEST_F(DatabaseTest, LongestStreakCountsCalendarDays) {
    auto d = [](int month, int day) { return DateTime::local(2025, month, day); };
    EXPECT_EQ(DS::computeLongestStreak({}), 0);
    EXPECT_EQ(DS::computeLongestStreak({d(3, 1)}), 1);
    // The input is unsorted and holds 3 March twice. The runs are 1 to 3 March and 5 to 6 March,
    // so the longest is 3; the repeated day neither lengthens nor breaks it.
    EXPECT_EQ(DS::computeLongestStreak({d(3, 6), d(3, 1), d(3, 2), d(3, 3), d(3, 5), d(3, 3)}), 3);
    // 30 March 2025 has 23 hours in Berlin; 26 October has 25.
    EXPECT_EQ(DS::computeLongestStreak({d(3, 29), d(3, 30), d(3, 31), d(4, 1)}), 4);
    EXPECT_EQ(DS::computeLongestStreak({d(10, 25), d(10, 26), d(10, 27)}), 3);
}

TEST_F(DatabaseTest, WrapOfAnEmptyPeriod) {
    clock.set(DateTime::local(2025, 3, 20, 10));
    // The session of 27 February lies before both 1 March and the last seven days, so the month
    // and week summaries are empty. It does belong to the year and to all time, where only the
    // labels are checked.
    runSync(db->insertFocusSession(completedSession("old", DateTime::local(2025, 2, 27, 10), 25)));
    FocusWrapModel wrap = runSync(db->computeFocusWrap(WrapPeriod::month));
    EXPECT_EQ(wrap, FocusWrapModel::empty("Mar 2025"));
    EXPECT_EQ(runSync(db->computeFocusWrap(WrapPeriod::week)), FocusWrapModel::empty("Last 7 days"));
    EXPECT_EQ(runSync(db->computeFocusWrap(WrapPeriod::year)).periodLabel, "2025");
    EXPECT_EQ(runSync(db->computeFocusWrap(WrapPeriod::allTime)).periodLabel, "All time");
}

TEST_F(DatabaseTest, WrapWithoutCompletedSessions) {
    clock.set(DateTime::local(2025, 3, 20, 10));
    FocusSessionModel a = completedSession("a", DateTime::local(2025, 3, 1), 25);  // exactly at the cut-off
    a.wasCompleted = false;
    // An interrupted session counts the time up to its end, here 20 of the planned 25 minutes. The
    // other two have no end time and add no minutes, though they still count as sessions and
    // active days.
    a.completedAt = a.startedAt.plusMinutes(20);
    a.sessionMode = SessionMode::both;
    FocusSessionModel b = completedSession("b", DateTime::local(2025, 3, 2, 13), 25);
    b.sessionMode = SessionMode::minimalist;
    b.wasCompleted = false;
    b.completedAt.reset();
    FocusSessionModel c = completedSession("c", DateTime::local(2025, 3, 3, 14), 25);
    c.sessionMode = SessionMode::none;
    c.wasCompleted = false;
    c.completedAt.reset();
    for (const auto& s : {a, b, c}) runSync(db->insertFocusSession(s));
    FocusWrapModel wrap = runSync(db->computeFocusWrap(WrapPeriod::month));
    EXPECT_EQ(wrap.periodLabel, "Mar 2025");
    EXPECT_EQ(wrap.focusMinutes, 20);
    EXPECT_EQ(wrap.completedSessions, 0);
    EXPECT_EQ(wrap.pomodoroRounds, 0);
    EXPECT_EQ(wrap.totalSessions, 3);
    EXPECT_EQ(wrap.activeDays, 3);
    EXPECT_EQ(wrap.longestStreakDays, 3);
    EXPECT_EQ(wrap.topMode, SessionMode::both);  // all tie; "a" comes first
    // Two of the three sessions start in the afternoon, yet the label follows "a", the only one
    // that adds minutes. Counting starts for each part of the day would give another answer.
    EXPECT_EQ(wrap.peakTimeLabel, "Night");      // 00:00 of "a"
}

TEST_F(DatabaseTest, WrapTieBreaksFollowTheBoxOrder) {
    clock.set(DateTime::local(2025, 3, 20, 22));
    struct Case {
        std::vector<std::tuple<std::string, int, int, SessionMode>> sessions;  // id, hour, minute, mode
        SessionMode mode;
        std::string peak;
    };
    // The first two rows swap hours and modes between s1 and s2. The winner follows s1 both times,
    // so neither the earlier hour nor the mode itself settles a tie. The other rows pin the edges:
    // 20:59 is evening and 21:00 night, while 12:00 and 16:59 are both afternoon.
    const std::vector<Case> cases{
        {{{"s1", 11, 0, SessionMode::both}, {"s2", 17, 0, SessionMode::blocking}},
         SessionMode::both,
         "Morning"},
        {{{"s1", 17, 0, SessionMode::blocking}, {"s2", 11, 0, SessionMode::both}},
         SessionMode::blocking,
         "Evening"},
        {{{"s1", 4, 0, SessionMode::minimalist}, {"s2", 4, 30, SessionMode::minimalist}},
         SessionMode::minimalist,
         "Night"},
        {{{"s1", 20, 59, SessionMode::both}}, SessionMode::both, "Evening"},
        {{{"s1", 21, 0, SessionMode::both}}, SessionMode::both, "Night"},
        {{{"s1", 12, 0, SessionMode::both}, {"s2", 16, 59, SessionMode::both}},
         SessionMode::both,
         "Afternoon"},
    };
    for (const Case& c : cases) {
        runSync(db->clearAll());
        int day = 10;
        for (const auto& [id, hour, minute, mode] : c.sessions) {
            // Each session gets a day of its own, so the order of days agrees with the order of
            // ids.
            FocusSessionModel s = completedSession(id, DateTime::local(2025, 3, day++, hour, minute), 25);
            s.sessionMode = mode;
            // The round numbers of completed sessions are summed, so the expected total is twice
            // the number of sessions.
            s.pomodoroRoundIndex = 2;
            runSync(db->insertFocusSession(s));
        }
        FocusWrapModel wrap = runSync(db->computeFocusWrap(WrapPeriod::allTime));
        EXPECT_EQ(wrap.topMode, c.mode) << std::get<0>(c.sessions[0]);
        EXPECT_EQ(wrap.peakTimeLabel, c.peak) << std::get<1>(c.sessions[0]);
        EXPECT_EQ(wrap.completedSessions, static_cast<std::int64_t>(c.sessions.size()));
        EXPECT_EQ(wrap.pomodoroRounds, 2 * static_cast<std::int64_t>(c.sessions.size()));
        EXPECT_EQ(wrap.focusMinutes, 25 * static_cast<std::int64_t>(c.sessions.size()));
    }
}

// A period without a session has no peak window and no streak.
TEST_F(DatabaseTest, AWrapWithoutSessionsNamesNoPeakWindow) {
    clock.set(DateTime::local(2025, 3, 20, 12));
    FocusWrapModel wrap = runSync(db->computeFocusWrap(WrapPeriod::week));
    EXPECT_EQ(wrap.peakTimeLabel, "None yet");
    EXPECT_EQ(wrap.longestStreakDays, 0);
    EXPECT_EQ(wrap.focusMinutes, 0);
}

TEST_F(DatabaseTest, WrapTakesLocalHoursOfStartsStoredInUtc) {
    // The zone must change before the clock is set, because local times are worked out in the zone
    // in force.
    testsupport::ScopedTimeZone tokyo("Asia/Tokyo");
    clock.set(DateTime::local(2025, 3, 20, 12));
    // 23:30 UTC is 08:30 the next morning in Tokyo.
    runSync(db->insertFocusSession(completedSession("s", DateTime::utc(2025, 3, 18, 23, 30), 25)));
    FocusWrapModel wrap = runSync(db->computeFocusWrap(WrapPeriod::week));
    // The stored hour, 23, would read as night, and its UTC date is the 18th. The label and the
    // day must both come from the local start, which gives morning and the 19th.
    EXPECT_EQ(wrap.peakTimeLabel, "Morning");
    auto recent = db->getRecentStats(7);
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].id, "2025-03-19");
    EXPECT_EQ(recent[0].focusMinutes, 25);
}

}  // namespace
}  // namespace tavix::storetest
