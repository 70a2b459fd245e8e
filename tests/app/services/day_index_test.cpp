// The day queries read an index that follows every write to the boxes. After any mix of new
// sessions, new versions that move a session to another day or change its completion, removals,
// activity entries, stored day records and bulk writes, the answers must equal those of a run that
// opens the same boxes from disk.
#include <random>

#include "app/services/database/box_records.h"
#include "tests/app/services/store_test_env.h"

namespace tavix::storetest {
namespace {

using DS = DatabaseService;

struct Answers {
    std::vector<DailyStatsModel> recent7, recent30, recent400;
    std::vector<FocusSessionModel> today, newest5, newest1000;
    int interrupted = 0;
    std::set<DateTime> ruleDays;
    DailyStatsModel combinedYesterday;
    bool operator==(const Answers&) const = default;
};

class DayIndexTest : public StoreTest {
  protected:
    Answers answers() {
        Answers a;
        a.recent7 = db->getRecentStats(7);
        a.recent30 = db->getRecentStats(30);
        a.recent400 = db->getRecentStats(400);
        a.today = db->getTodayFocusSessions();
        a.newest5 = db->getFocusSessions(5);
        a.newest1000 = db->getFocusSessions(1000);
        a.interrupted = db->getInterruptedSessionsLast7Days();
        a.ruleDays = runSync(db->ruleActiveDays());
        a.combinedYesterday = db->buildCombinedDailyStats(DateTime::local(2025, 3, 11, 9));
        return a;
    }

    FocusSessionModel randomSession(std::mt19937& rng, int id) {
        // Within 40 days before the clock's day and on it; whole minutes so that ties happen.
        const DateTime start =
            DateTime::local(2025, 3, 12, 15) - std::chrono::minutes(rng() % (40 * 24 * 60) / 30 * 30);
        FocusSessionModel s = completedSession("s" + std::to_string(id), start, 10 + rng() % 50);
        s.wasCompleted = rng() % 4 != 0;
        if (!s.wasCompleted) s.completedAt.reset();
        if (rng() % 5 == 0) s.phase = FocusPhase::shortBreak;
        if (rng() % 4 == 0) s.taskId = "rule:" + std::to_string(s.startedAt.millisecondsSinceEpoch());
        s.xpEarned = rng() % 3 * 15;
        return s;
    }
};

TEST_F(DayIndexTest, FollowsEveryKindOfWriteLikeAFreshRead) {
    std::mt19937 rng(11);
    // History present before the first query (built from the boxes once).
    for (int i = 0; i < 30; ++i) runSync(db->insertFocusSession(randomSession(rng, i)));
    const Answers first = answers();
    EXPECT_FALSE(first.recent30.empty());

    // Writes after the index exists: new sessions, new versions of old ones (moved, completed,
    // interrupted), activity entries tied to sessions, stored day records, removals.
    for (int step = 0; step < 120; ++step) {
        const int id = static_cast<int>(rng() % 60);
        switch (rng() % 6) {
            case 0:
            case 1:
                runSync(db->insertFocusSession(randomSession(rng, id)));
                break;
            case 2: {
                ActivityLogModel e{
                    .id = "a" + std::to_string(rng() % 40),
                    .timestamp = DateTime::local(2025, 3, 12, 14) - std::chrono::hours(rng() % 900),
                    .type = ActivityType::focusCompleted,
                    .xpEarned = 5};
                if (rng() % 2) e.relatedEntityId = "s" + std::to_string(rng() % 60);
                runSync(db->insertActivityLog(e));
                break;
            }
            case 3: {
                DailyStatsModel d;
                d.date = DateTime::local(2025, 3, 12) - std::chrono::hours(24 * (rng() % 35));
                d.id = DS::dateKey(d.date);
                d.focusMinutes = rng() % 200;
                d.tasksCompleted = rng() % 4;
                runSync(db->upsertDailyStats(d));
                break;
            }
            case 4:
                runSync(BoxStore::instance().box("focus_sessions").remove("s" + std::to_string(id)));
                break;
            case 5:
                runSync(BoxStore::instance().box("activity_logs").remove("a" + std::to_string(rng() % 40)));
                break;
        }
        if (step % 20 == 19) {
            const Answers followed = answers();
            reopen();
            EXPECT_TRUE(followed == answers()) << "after step " << step;
        }
    }

    // A bulk write (a cloud merge) of many values at once.
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 100; i < 180; ++i) {
        FocusSessionModel s = randomSession(rng, i);
        many.emplace_back(s.id, boxrec::encode(s));
    }
    runSync(BoxStore::instance().box("focus_sessions").putAll(std::move(many)));
    const Answers afterBulk = answers();
    reopen();
    EXPECT_TRUE(afterBulk == answers());

    // Emptied boxes answer empty.
    runSync(db->clearAll());
    EXPECT_TRUE(db->getRecentStats(400).empty());
    EXPECT_TRUE(db->getTodayFocusSessions().empty());
}

TEST_F(DayIndexTest, EqualStartTimesKeepKeyOrderAfterEachWrite) {
    const DateTime noon = DateTime::local(2025, 3, 12, 12);
    for (const char* id : {"c", "a", "b"}) runSync(db->insertFocusSession(completedSession(id, noon, 20)));
    auto order = [&] {
        std::vector<std::string> out;
        for (const auto& s : db->getTodayFocusSessions()) out.push_back(s.id);
        return out;
    };
    EXPECT_EQ(order(), (std::vector<std::string>{"a", "b", "c"}));
    // A new version of "a" moved earlier, then back: the order follows the start, then the key.
    FocusSessionModel a = completedSession("a", noon - std::chrono::hours(1), 20);
    runSync(db->insertFocusSession(a));
    EXPECT_EQ(order(), (std::vector<std::string>{"b", "c", "a"}));
    runSync(db->insertFocusSession(completedSession("a", noon, 20)));
    EXPECT_EQ(order(), (std::vector<std::string>{"a", "b", "c"}));
    // The newest two cut through the equal starts: the first two by key.
    std::vector<std::string> newest;
    for (const auto& s : db->getFocusSessions(2)) newest.push_back(s.id);
    EXPECT_EQ(newest, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tavix::storetest
