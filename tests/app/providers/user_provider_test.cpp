/*
 * Checks how a user's streak, points, mode recommendation, settings, onboarding and account sync
 * behave, driving a real UserProvider over a test environment with its own clock, timers, storage
 * and database. A typical test writes the earlier state to storage, calls load() so the provider
 * reads it, acts, waits until background work has settled, and then compares the provider's user
 * with what storage and the database hold. Sync tests also install fake backend and sign-in
 * services, which record calls and can be made to fail. Streak tests feed tables of dated steps
 * through one runner, with dates chosen around the clock changes of 2026. The last group calls the
 * static merge and row-reading functions directly and needs no environment.
 */
#include "app/providers/user_provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/providers/focus_provider.h"
#include "app/providers/focus_rules_provider.h"
#include "app/services/ai/ai_service.h"
#include "provider_env.h"
#include "tests/support/fake_ai.h"
#include "tests/support/fake_auth.h"
#include "tests/support/fake_backend.h"

namespace tavix {
namespace {

using namespace providertest;
using namespace std::chrono_literals;

// The provider reads its starting values in load(), so a test must write preferences before that
// call. A value written to storage afterwards stays unknown to user_ until a later load or an
// operation that reads storage itself.
class UserProviderTest : public ::testing::Test {
  protected:
    // The start is two days before the spring clock change, and many expected event ids, such as
    // gained_2026-03-27, come from this date. Moving it changes them.
    void SetUp() override { makeEnv(DateTime::local(2026, 3, 27, 10, 0)); }
    void TearDown() override {
        // Background work is allowed to finish while everything it may use is still alive. The
        // providers then go first and the environment last.
        settle(idle());
        focus_.reset();
        rules_.reset();
        user_.reset();
        env_.reset();
    }

    // Replaces the environment in the middle of a test, giving loops a fresh one for each case.
    // Both resets come first because a plain assignment would build the new environment while the
    // old one was still alive. rules_ and focus_ are not rebuilt here.
    void makeEnv(const DateTime& start) {
        user_.reset();
        env_.reset();
        env_ = std::make_unique<ProviderEnv>(start);
        user_ = std::make_unique<UserProvider>();
    }
    // Builds the condition that settle() waits for. It reads the pointers at each call, not when
    // it is made, so it stays right after makeEnv() has swapped the provider, and an object that
    // does not exist counts as idle. Work queued for the cloud by the database is counted too.
    std::function<bool()> idle() {
        return [this] {
            return (!user_ || user_->backgroundWork() == 0) && (!rules_ || rules_->backgroundWork() == 0) &&
                   (!focus_ || focus_->backgroundWork() == 0) && !DatabaseService::cloudWorkPending();
        };
    }
    void at(const DateTime& t) { env_->clock.set(t); }
    // Loading does more than read: it also checks the streak and raises the points from the
    // history, so events may already exist when this returns.
    void load() {
        runSync(user_->loadUser(*env_->storage));
        settle(idle());
    }
    void activity(std::set<DateTime> ruleDays = {}) {
        runSync(user_->recordActivity(*env_->storage, std::move(ruleDays)));
        settle(idle());
    }
    // Ids are made of the kind and the day, as in broken_2026-03-29, so a set of them tells what
    // happened and when without depending on the database's order.
    std::set<std::string> eventIds() const {
        std::set<std::string> out;
        for (const StreakEventModel& e : env_->database->getStreakEvents()) out.insert(e.id);
        return out;
    }
    // Looked up at each call and not kept, because one test resets StorageService halfway and a
    // kept reference would then belong to the old store.
    PreferencesStore& prefs() const { return *StorageService::preferences(); }
    std::optional<std::int64_t> prefInt(const char* key) const { return prefs().getInt(key); }

    // The backend and the sign-in service each have their own idea of who is signed in, and both
    // are set here so that they agree. The provider is told nothing; a test calls onSignedIn() or
    // retryPendingSync() itself.
    void signInAs(const std::string& id, bool verified = true) {
        backend_.user = id;
        auth_.user =
            BackendUser{.id = id, .email = id + "@example.com", .name = "", .emailVerified = verified};
    }

    // Declared before the providers so that it is destroyed after them even without TearDown, as
    // members are destroyed in reverse order.
    std::unique_ptr<ProviderEnv> env_;
    std::unique_ptr<UserProvider> user_;
    std::unique_ptr<FocusRulesProvider> rules_;
    std::unique_ptr<FocusProvider> focus_;
    test::FakeBackend backend_;
    test::FakeAuthService auth_;
};

// ---- Streaks ----

struct StreakStep {
    DateTime at;
    // Local midnights of the days on which rule sessions ran, handed to recordActivity() to fill a
    // gap.
    std::set<DateTime> ruleDays;
    // The streak and, below it, the freezes as they must be after the step.
    std::int64_t streak;
    std::int64_t freezes;
    // Just the ids this step adds, not everything stored so far.
    std::set<std::string> newEvents;
    std::optional<std::int64_t> celebration;  // "pending_streak_celebration" written by this step
    // The value is the number of freezes left, not the number spent: three freezes with two missed
    // days give 1 here.
    std::optional<std::int64_t> freezeUsed;   // "pending_streak_freeze_used" written by this step
};

class StreakTest : public UserProviderTest {
  public:
    // Plays the steps in order on one provider, so each step starts from the state the one before
    // it left. Inserting or removing a row therefore changes what the rows below it must expect.
    void run(const std::vector<StreakStep>& steps) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const StreakStep& s = steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1) + " at " + s.at.toIso8601String());
            // Both notices stay in the preferences until something removes them. Without this, a
            // celebration from an earlier step would be taken for one written by this step.
            runSync(prefs().remove("pending_streak_celebration"));
            runSync(prefs().remove("pending_streak_freeze_used"));
            // Taken before the activity so that the difference afterwards shows this step's events
            // alone.
            const std::set<std::string> before = eventIds();
            // The clock moves first, because recordActivity() gets no date here and works with the
            // current time.
            at(s.at);
            activity(s.ruleDays);
            EXPECT_EQ(user_->user().currentStreak, s.streak);
            EXPECT_EQ(user_->user().streakFreezesRemaining, s.freezes);
            // The provider's copy and the stored values are compared separately; if only one were
            // updated, the streak would change at the next start.
            EXPECT_EQ(env_->storage->currentStreak(), s.streak);
            EXPECT_EQ(env_->storage->streakFreezesRemaining(), s.freezes);
            // The last active date moves to this moment in each step, also when a freeze was
            // spent. That is why the day after a freeze counts as the next day.
            EXPECT_EQ(env_->storage->lastActiveDate(), s.at);
            std::set<std::string> added;
            for (const std::string& id : eventIds())
                if (!before.count(id)) added.insert(id);
            EXPECT_EQ(added, s.newEvents);
            EXPECT_EQ(prefInt("pending_streak_celebration"), s.celebration);
            EXPECT_EQ(prefInt("pending_streak_freeze_used"), s.freezeUsed);
        }
    }
};

// One continuous history that starts from a new user's two freezes and passes through each way a
// gap can end: no gap, a freeze, rule days, a break, and rule days that fall short.
TEST_F(StreakTest, SpringClockChangeFreezesRuleDaysAndABreak) {
    load();
    const auto d = [](int m, int day, int h = 10, int min = 0) {
        return DateTime::local(2026, m, day, h, min);
    };
    // On 5 April the streak goes from 5 to 8: two rule days plus the day itself. It jumps over 7,
    // so no celebration is due, since 8 is not a celebrated length. On 1 April the freeze holds
    // the streak at 4 without adding a day. The break on 9 April sets the streak to 1 and the
    // freezes back to 2.
    run({
        {d(3, 27), {}, 1, 2, {"gained_2026-03-27"}, std::nullopt, std::nullopt},
        {d(3, 28), {}, 2, 2, {"gained_2026-03-28"}, std::nullopt, std::nullopt},
        {d(3, 29), {}, 3, 2, {"gained_2026-03-29"}, 3, std::nullopt},
        // 29 March has 23 hours; the next morning is still the next day.
        {d(3, 30, 9, 30), {}, 4, 2, {"gained_2026-03-30"}, std::nullopt, std::nullopt},
        // 31 March missed: one freeze covers it.
        {d(4, 1), {}, 4, 1, {"freezeUsed_2026-04-01"}, std::nullopt, 1},
        {d(4, 2), {}, 5, 1, {"gained_2026-04-02"}, std::nullopt, std::nullopt},
        // 3 and 4 April ran rule sessions: the gap is bridged and counted.
        {d(4, 5),
         {localMidnight(2026, 4, 3), localMidnight(2026, 4, 4)},
         8,
         1,
         {"gained_2026-04-05"},
         std::nullopt,
         std::nullopt},
        // Three days missed with one freeze: broken, then a new first day.
        {d(4, 9), {}, 1, 2, {"broken_2026-04-09", "gained_2026-04-09"}, std::nullopt, std::nullopt},
        {d(4, 10), {}, 2, 2, {"gained_2026-04-10"}, std::nullopt, std::nullopt},
        // A rule day that does not cover every missed day bridges nothing: two missed, two freezes.
        {d(4, 13), {localMidnight(2026, 4, 11)}, 2, 0, {"freezeUsed_2026-04-13"}, std::nullopt, 0},
    });
    // The last step ends with a streak of 2, so this shows that the break did not lower the
    // record.
    EXPECT_EQ(user_->user().longestStreak, 8);
    const auto badges = user_->user().earnedBadges;
    // The badge is earned although the streak went from 5 straight to 8 and never stood at 7, so
    // badges go by reaching a length, not by hitting it exactly.
    EXPECT_NE(std::find(badges.begin(), badges.end(), "streak_7"), badges.end());
    // The streak was at 3 or more in several steps, and the badge must still be in the list once.
    EXPECT_EQ(std::count(badges.begin(), badges.end(), "streak_3"), 1);
}

// Starts in the middle of a streak to get near the cap quickly: six days and four freezes, last
// active on the starting day itself, so the load finds no gap.
TEST_F(StreakTest, AutumnClockChangeAndTheFreezeCapOfFive) {
    makeEnv(DateTime::local(2026, 10, 23, 12, 0));
    runSync(env_->storage->setCurrentStreak(6));
    runSync(env_->storage->setLongestStreak(6));
    runSync(env_->storage->setStreakFreezesRemaining(4));
    runSync(env_->storage->setLastActiveDate(DateTime::local(2026, 10, 23, 12, 0)));
    load();
    const auto d = [](int day, int h = 12) { return DateTime::local(2026, 10, day, h, 0); };
    // From the 24th to the 27th the streak goes from 7 to 10, counting the two rule days and the
    // 27th. The last step is at midnight exactly, which already belongs to the 31st although only
    // twelve hours have passed since the step before.
    run({
        // Seventh day with 4 freezes banked: one more, the fifth.
        {d(24), {}, 7, 5, {"gained_2026-10-24"}, 7, std::nullopt},
        // 25 October has 25 hours; the rule days 25 and 26 bridge the gap to the 27th.
        {d(27),
         {localMidnight(2026, 10, 25), localMidnight(2026, 10, 26)},
         10,
         5,
         {"gained_2026-10-27"},
         std::nullopt,
         std::nullopt},
        {d(28), {}, 11, 5, {"gained_2026-10-28"}, std::nullopt, std::nullopt},
        {d(29), {}, 12, 5, {"gained_2026-10-29"}, std::nullopt, std::nullopt},
        {d(30), {}, 13, 5, {"gained_2026-10-30"}, std::nullopt, std::nullopt},
        // Day 14 would bank another freeze; five is the most.
        {d(31, 0), {}, 14, 5, {"gained_2026-10-31"}, 14, std::nullopt},
    });
    // The newest event comes first, so front() is the one from the last step, 13 to 14.
    const auto events = env_->database->getStreakEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().streakBefore, 13);
    EXPECT_EQ(events.front().streakAfter, 14);
    EXPECT_EQ(events.front().freezesRemaining, 5);
}

// The freezes that a gap of d days needs: d - 1 of them (one per missed day) keep the streak and
// are used up; one fewer breaks it. The program ran through the gap (no check at load in between).
TEST_F(StreakTest, FreezesCoverAGapOnlyWhenThereIsOnePerMissedDay) {
    struct Case {
        // Calendar days between the last activity and the next one; a gap of 2 means one day was
        // missed.
        int gap;
        std::int64_t freezes;
        // The streak after the activity. A kept streak stays at 5 because a freeze holds it
        // without adding a day; a broken one restarts at 1 with two freezes.
        std::int64_t streak, freezesLeft;
        std::set<std::string> events;
        std::optional<std::int64_t> freezeUsed;
    };
    // For both gaps the rows go from one freeze too few, through exactly enough, to one to spare.
    // With a gap of 3 and three freezes, two are spent and one is left.
    const std::vector<Case> cases{
        {2, 0, 1, 2, {"broken_2026-03-29", "gained_2026-03-29"}, std::nullopt},
        {2, 1, 5, 0, {"freezeUsed_2026-03-29"}, 0},
        {2, 2, 5, 1, {"freezeUsed_2026-03-29"}, 1},
        {3, 1, 1, 2, {"broken_2026-03-30", "gained_2026-03-30"}, std::nullopt},
        {3, 2, 5, 0, {"freezeUsed_2026-03-30"}, 0},
        {3, 3, 5, 1, {"freezeUsed_2026-03-30"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("gap of " + std::to_string(c.gap) + " days, " + std::to_string(c.freezes) + " freezes");
        // The evening before and the morning after are chosen on purpose: from 18:00 on the 27th
        // to 9:00 on the 29th is less than 48 hours, yet it is a gap of two calendar days.
        // Counting whole 24-hour spans would give 1.
        const DateTime last = DateTime::local(2026, 3, 27, 18, 0);
        makeEnv(last);
        runSync(env_->storage->setCurrentStreak(5));
        runSync(env_->storage->setLongestStreak(5));
        runSync(env_->storage->setStreakFreezesRemaining(c.freezes));
        runSync(env_->storage->setLastActiveDate(last));
        // Loaded while the clock still shows the last active day, so the check at load sees no gap
        // and leaves the decision to the activity.
        load();
        // A single step with the day computed from the gap: 27 + 3 gives 30 March. The celebration
        // stays empty because neither 5 nor 1 is a celebrated length.
        run({{DateTime::local(2026, 3, 27 + c.gap, 9, 0),
              {},
              c.streak,
              c.freezesLeft,
              c.events,
              std::nullopt,
              c.freezeUsed}});
        EXPECT_EQ(user_->user().longestStreak, 5);
    }
}

// A second activity on the same calendar day, even one minute before midnight, adds neither a day
// nor an event.
TEST_F(UserProviderTest, FirstActivityAndTheSameDayAgain) {
    load();
    activity();
    EXPECT_EQ(user_->user().currentStreak, 1);
    EXPECT_EQ(eventIds(), std::set<std::string>{"gained_2026-03-27"});
    at(DateTime::local(2026, 3, 27, 23, 59));
    activity();
    EXPECT_EQ(user_->user().currentStreak, 1);
    EXPECT_EQ(eventIds().size(), 1u);
}

// The stored date is three days ahead of the clock, as after the clock was set back. The streak of
// 9 is ended and a new one begun on the same day, with the four freezes replaced by the starting
// two.
TEST_F(UserProviderTest, ALastActiveDateInTheFutureStartsOver) {
    runSync(env_->storage->setCurrentStreak(9));
    runSync(env_->storage->setStreakFreezesRemaining(4));
    runSync(env_->storage->setLastActiveDate(DateTime::local(2026, 3, 30, 10, 0)));
    load();
    activity();
    EXPECT_EQ(user_->user().currentStreak, 1);
    EXPECT_EQ(user_->user().streakFreezesRemaining, 2);
    EXPECT_EQ(eventIds(), (std::set<std::string>{"broken_2026-03-27", "gained_2026-03-27"}));
}

// The state before the load and what must be there after it. The freezes are set but not compared
// afterwards; their effect shows in the streak and the events.
struct LoadCase {
    const char* name;
    DateTime lastActive;
    DateTime now;
    std::int64_t streak, freezes, longest;
    std::int64_t wantStreak, wantLongest;
    std::set<std::string> wantEvents;
};

// The check at load judges a gap without recording an activity. A break therefore leaves a streak
// of 0 and just a "broken" event, where an activity would go on to start a new first day.
TEST_F(UserProviderTest, StreakCheckAtLoad) {
    // With one missed day a freeze keeps the streak, and no freezeUsed event is written at this
    // point. The check at load is stricter than an activity: a gap of three days ends the streak
    // here even with three freezes. The last row has 90 minutes across midnight, which is one
    // calendar day and breaks nothing.
    const std::vector<LoadCase> cases{
        {"two days, no freeze",
         DateTime::local(2026, 3, 25, 9, 0),
         DateTime::local(2026, 3, 27, 9, 0),
         5,
         0,
         5,
         0,
         5,
         {"broken_2026-03-27"}},
        {"two days, one freeze",
         DateTime::local(2026, 3, 25, 9, 0),
         DateTime::local(2026, 3, 27, 9, 0),
         5,
         1,
         5,
         5,
         5,
         {}},
        {"same day, no streak",
         DateTime::local(2026, 3, 27, 8, 0),
         DateTime::local(2026, 3, 27, 9, 0),
         0,
         2,
         12,
         1,
         12,
         {"gained_2026-03-27"}},
        {"three days",
         DateTime::local(2026, 3, 24, 9, 0),
         DateTime::local(2026, 3, 27, 9, 0),
         4,
         3,
         4,
         0,
         4,
         {"broken_2026-03-27"}},
        // 47 hours across the spring change are two calendar days: 29 March was missed.
        {"across the clock change",
         DateTime::local(2026, 3, 28, 22, 0),
         DateTime::local(2026, 3, 30, 1, 0),
         5,
         0,
         5,
         0,
         5,
         {"broken_2026-03-30"}},
        {"yesterday",
         DateTime::local(2026, 3, 26, 23, 0),
         DateTime::local(2026, 3, 27, 0, 30),
         5,
         0,
         5,
         5,
         5,
         {}},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock is already at the case's "now" when the provider loads, unlike in the gap test
        // above, where it moves after the load.
        makeEnv(c.now);
        runSync(env_->storage->setCurrentStreak(c.streak));
        runSync(env_->storage->setStreakFreezesRemaining(c.freezes));
        runSync(env_->storage->setLongestStreak(c.longest));
        runSync(env_->storage->setLastActiveDate(c.lastActive));
        load();
        EXPECT_EQ(user_->user().currentStreak, c.wantStreak);
        EXPECT_EQ(env_->storage->currentStreak(), c.wantStreak);
        EXPECT_EQ(user_->user().longestStreak, c.wantLongest);
        EXPECT_EQ(eventIds(), c.wantEvents);
        // The check never moves the last active date.
        EXPECT_EQ(env_->storage->lastActiveDate(), c.lastActive);
    }
}

// The text goes directly into the preferences, since the typed setter takes a DateTime and could
// not produce it. Neither the load nor the activity treats the unreadable date as a first day or
// as a break.
TEST_F(UserProviderTest, AnUnreadableLastActiveDateChangesNothing) {
    runSync(env_->storage->setCurrentStreak(4));
    runSync(prefs().setString("last_active_date", "not a date"));
    load();
    activity();
    EXPECT_EQ(user_->user().currentStreak, 4);
    EXPECT_TRUE(eventIds().empty());
}

TEST_F(UserProviderTest, CelebratedLengths) {
    // The two lists mark the edges of the rule: 21 is celebrated but 28 is not, so weeks stop
    // counting, while 390, which is 13 times 30, still is.
    for (std::int64_t n : {3, 7, 14, 21, 30, 60, 90, 120, 180, 365, 390})
        EXPECT_TRUE(UserProvider::isCelebratedStreak(n)) << n;
    for (std::int64_t n : {1, 2, 4, 15, 28, 45, 100, 364})
        EXPECT_FALSE(UserProvider::isCelebratedStreak(n)) << n;
}

// ---- Points ----

TEST_F(UserProviderTest, PointsAndTheirBadges) {
    load();
    // Zero and negative amounts are ignored, so this call can never take points away.
    runSync(user_->addXP(0, *env_->storage));
    runSync(user_->addXP(-5, *env_->storage));
    EXPECT_EQ(user_->user().totalXP, 0);
    // 450 stays below the badge at 500; the next 60 make 510 and cross it, and the 10 after that
    // must not add the badge again.
    runSync(user_->addXP(450, *env_->storage));
    EXPECT_TRUE(user_->user().earnedBadges.empty());
    runSync(user_->addXP(60, *env_->storage));
    runSync(user_->addXP(10, *env_->storage));
    settle(idle());
    EXPECT_EQ(user_->user().totalXP, 520);
    EXPECT_EQ(env_->storage->totalXP(), 520);
    EXPECT_EQ(user_->user().earnedBadges, std::vector<std::string>{"xp_500"});
    EXPECT_EQ(env_->storage->earnedBadges(), std::vector<std::string>{"xp_500"});
    // False means the badge was already held and nothing was added.
    EXPECT_FALSE(runSync(user_->awardBadge("xp_500", *env_->storage)));
}

// The total and the history are compared and the higher one wins: 100 stored against 700 logged
// gives 700, while 5000 stored stays 5000. A badge whose threshold is passed this way is awarded
// as well.
TEST_F(UserProviderTest, ReconciliationRaisesPointsButNeverLowersThem) {
    ActivityLogModel entry{.id = "a1", .timestamp = DateTime::local(2026, 3, 26, 9, 0), .xpEarned = 700};
    runSync(env_->database->insertActivityLog(entry));
    runSync(env_->storage->setTotalXP(100));
    load();  // the load reconciles
    EXPECT_EQ(user_->user().totalXP, 700);
    EXPECT_EQ(env_->storage->totalXP(), 700);
    EXPECT_EQ(user_->user().earnedBadges, std::vector<std::string>{"xp_500"});

    // Written to storage behind the provider's back, so the load that follows is what brings it
    // into user_.
    runSync(env_->storage->setTotalXP(5000));
    load();
    runSync(user_->reconcileEarnedProgress(*env_->database, *env_->storage));
    EXPECT_EQ(user_->user().totalXP, 5000);
    EXPECT_EQ(env_->storage->totalXP(), 5000);
}

// A completed session is paid once (its points and the day's streak step), whichever save the run
// stopped after: every state the preferences file passes through during the payment is the state a
// crash could leave, and a new run on it ends with the session paid exactly once.
TEST_F(UserProviderTest, ACompletedSessionIsPaidOnceWhereverARunStops) {
    // The session is already in the database as completed when payment starts, which is the state
    // after a focus run has ended and been saved.
    FocusSessionModel session;
    session.id = "session-1";
    session.startedAt = DateTime::local(2026, 3, 27, 9, 0);
    session.completedAt = session.startedAt.plusMinutes(25);
    session.wasCompleted = true;
    session.xpEarned = 30;
    runSync(env_->database->insertFocusSession(session));
    // Points from elsewhere (another device), so the history alone cannot make up a lost payment.
    runSync(env_->storage->setTotalXP(480));
    load();
    // Makes sure the file on disk holds the loaded state before it is read as the first snapshot.
    runSync(prefs().flush());
    // Kept as a copy because the store it comes from is thrown away and reopened in the loop
    // below.
    const std::filesystem::path file = prefs().file();
    const auto readFile = [&file] {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    // Guards the list in case saves are reported from a thread other than the test's.
    std::mutex mutex;
    // The first entry is the file before any payment, which stands for a run that stopped before
    // its first save.
    std::vector<std::string> states{readFile()};
    // Collects the whole text of the preferences file at each save. The hook refers to local
    // variables of this test, so it has to be removed before they go out of scope.
    PreferencesStore::setSavedHookForTests([&](const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        states.push_back(text);
    });
    EXPECT_TRUE(runSync(user_->awardCompletedSession(session.id, 30, *env_->storage)));
    settle(idle());
    // The last save has to reach the hook before it is removed, or the final state would be
    // missing. Removing it also keeps the replays below from adding to the list while the loop
    // walks through it.
    runSync(prefs().flush());
    PreferencesStore::setSavedHookForTests({});
    // 480 from elsewhere plus the 30 of this session.
    EXPECT_EQ(user_->user().totalXP, 510);
    EXPECT_EQ(user_->user().currentStreak, 1);
    // Paying the same session again is refused and leaves the total alone.
    EXPECT_FALSE(runSync(user_->awardCompletedSession(session.id, 30, *env_->storage)));
    EXPECT_EQ(env_->storage->totalXP(), 510);
    // The starting state and at least one save; with fewer, the loop would not test any state from
    // within the payment.
    ASSERT_GE(states.size(), 2u);

    // Puts each recorded state back in turn and starts anew on it. State 0 has nothing paid and
    // the last has everything paid, and both must end at 510. Only the preferences are turned
    // back; the database keeps the session.
    for (std::size_t i = 0; i < states.size(); ++i) {
        SCOPED_TRACE("a run that stopped after save " + std::to_string(i));
        // The provider and the open store go before the file is replaced, so that neither keeps or
        // writes back values from the previous round.
        user_.reset();
        StorageService::resetForTests();
        {
            // The inner block closes the stream, so the text is fully on disk before the store is
            // opened again.
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << states[i];
        }
        // The environment must point to the newly opened store, because load() and the checks go
        // through env_->storage.
        env_->storage = runSync(StorageService::getInstance());
        user_ = std::make_unique<UserProvider>();
        load();
        // The result is not checked, since whether this call still has something to pay depends on
        // where the recorded run stopped.
        runSync(user_->awardCompletedSession(session.id, 30, *env_->storage));
        settle(idle());
        EXPECT_EQ(user_->user().totalXP, 510);
        EXPECT_EQ(env_->storage->totalXP(), 510);
        // This key is what marks the session as paid, so each state has to end with it set.
        EXPECT_EQ(prefs().getBool(UserProvider::sessionRewardKey(session.id)), true);
        // No save may still be under way when the next round overwrites the file.
        runSync(prefs().flush());
    }
}

// The history may raise the points (at a start, a dashboard refresh or a sync) between a session's
// completion and its payment: the session is then in the total once, not twice.
TEST_F(UserProviderTest, AReconciliationBeforeThePaymentCountsTheSessionOnce) {
    struct Case {
        // Points in the total that the history in the database does not account for. They decide
        // whether reconciliation has anything to raise.
        std::int64_t fromElsewhere;
        bool reconcileFirst;
        std::int64_t total;
    };
    // From 0, reconciling first lifts the total to the history's 30, and the payment must then add
    // nothing. From 480, the history's 30 is lower and changes nothing, so the payment has to add
    // its 30 to reach 510. The order must not matter in either case.
    for (const Case& c :
         {Case{0, true, 30}, Case{0, false, 30}, Case{480, true, 510}, Case{480, false, 510}}) {
        SCOPED_TRACE(std::to_string(c.fromElsewhere) +
                     (c.reconcileFirst ? " reconciled first" : " paid first"));
        makeEnv(DateTime::local(2026, 3, 27, 10, 0));
        runSync(env_->storage->setTotalXP(c.fromElsewhere));
        load();
        FocusSessionModel session;
        session.id = "done";
        session.startedAt = DateTime::local(2026, 3, 27, 9, 30);
        session.completedAt = session.startedAt.plusMinutes(25);
        session.wasCompleted = true;
        session.xpEarned = 30;
        runSync(env_->database->insertFocusSession(session));
        if (c.reconcileFirst) runSync(user_->reconcileEarnedProgress(*env_->database, *env_->storage));
        // Still true when the points were already counted by the reconciliation: the result says
        // that the session was paid now, not that the total grew.
        EXPECT_TRUE(runSync(user_->awardCompletedSession(session.id, 30, *env_->storage, session.startedAt)));
        runSync(user_->reconcileEarnedProgress(*env_->database, *env_->storage));
        settle(idle());
        EXPECT_EQ(user_->user().totalXP, c.total);
        EXPECT_EQ(env_->storage->totalXP(), c.total);
        // A restart reconciles again and changes nothing.
        load();
        EXPECT_EQ(user_->user().totalXP, c.total);
        // The key ends in the session's id, "done", and may not be left behind once the payment is
        // complete.
        EXPECT_FALSE(prefs().containsKey("completed_focus_counted_done"));
    }
}

// A session that starts before midnight and ends after it is paid on the day it started: the day
// its statistics count it on and the streak's last active day are one day. (Paid as a day after the
// last active one, the day in between would count as missed: a freeze used, the streak held.)
TEST_F(UserProviderTest, ASessionAcrossMidnightCountsForTheStreakOnItsStartDay) {
    // Active on Thursday 26 March with a streak of 3; Friday's session runs 23:50 to 00:15.
    runSync(env_->storage->setCurrentStreak(3));
    // Equal to the current streak, so a fourth day also sets a new record.
    runSync(env_->storage->setLongestStreak(3));
    runSync(env_->storage->setLastActiveDate(DateTime::local(2026, 3, 26, 18, 0)));
    at(DateTime::local(2026, 3, 27, 23, 50));
    load();
    FocusSessionModel session;
    session.id = "late";
    // Reads the test clock, which at() has just set to 23:50.
    session.startedAt = DateTime::now();
    session.durationMinutes = 25;
    session.completedAt = session.startedAt.plusMinutes(25);
    session.wasCompleted = true;
    session.xpEarned = 30;
    // The payment happens at 00:15 on the 28th, so the current time alone would give the wrong
    // day.
    at(*session.completedAt);
    runSync(env_->database->insertFocusSession(session));
    runSync(env_->database->recomputeDailyFocusStats(session.startedAt));
    // The start time is passed as the day to count. From the 26th to the 27th is one step, so the
    // streak goes from 3 to 4 and both freezes remain.
    EXPECT_TRUE(runSync(user_->awardCompletedSession(session.id, 30, *env_->storage, session.startedAt)));
    settle(idle());
    EXPECT_EQ(user_->user().currentStreak, 4);
    EXPECT_EQ(user_->user().streakFreezesRemaining, 2);
    // Reads the stored text itself and turns it into local time before taking the day, because the
    // day key depends on the time zone.
    const auto last = DateTime::tryParse(*prefs().getString("last_active_date"));
    ASSERT_TRUE(last);
    EXPECT_EQ(DatabaseService::dateKey(last->toLocal()), "2026-03-27");
    EXPECT_EQ(eventIds(), (std::set<std::string>{"gained_2026-03-27"}));
    // The session must be counted on the 27th and not on the 28th, the same day the streak was
    // given.
    EXPECT_EQ(env_->database->buildCombinedDailyStats(DateTime::local(2026, 3, 27)).focusSessions, 1);
    EXPECT_EQ(env_->database->buildCombinedDailyStats(DateTime::local(2026, 3, 28)).focusSessions, 0);
    EXPECT_EQ(prefInt("pending_streak_freeze_used"), std::nullopt);

    // The next day's own activity steps on from there; a payment for a day already passed changes
    // nothing.
    activity();
    // The clock still shows 00:15 on the 28th, so this activity is the day after the session's
    // day.
    EXPECT_EQ(user_->user().currentStreak, 5);
    // An explicit day before the last active one, as from a payment that arrives late. It must not
    // be read as a gap or move the date back.
    runSync(user_->recordActivity(*env_->storage, {}, DateTime::local(2026, 3, 27, 9, 0)));
    settle(idle());
    EXPECT_EQ(user_->user().currentStreak, 5);
    EXPECT_EQ(DatabaseService::dateKey(DateTime::tryParse(*prefs().getString("last_active_date"))->toLocal()),
              "2026-03-28");
}

// ---- Recommendation ----

struct ModeCase {
    const char* mode;
    // Both are fractions from 0 to 1.
    double score, risk;
    std::int64_t streak, interruptions;
    // Empty means that the mode should stay as it is.
    std::optional<std::string> target;
};

// Modes run gentle, balanced, strict, beast, and a recommendation moves one step at a time and
// never past either end.
TEST(AdaptiveMode, TargetFormula) {
    // The sums in the notes fit these weights: stricter is half the score, plus 0.35 without
    // interruptions, plus 0.15 for a streak of seven days, with 3 days giving 3/7 of that. Gentler
    // is 0.4 times the missing score, 0.2 times the risk, and 0.02 for each interruption up to
    // six. A sum of 0.75 is too little for stricter and 0.864 is enough; a risk of 0.6 stops a
    // step up that 0.5 allows.
    const std::vector<ModeCase> cases{
        {"gentle", 0.95, 0.5, 7, 0, "balanced"},  // stricter = 0.475 + 0.35 + 0.15
        {"gentle", 0.95, 0.6, 7, 0, std::nullopt},
        {"beast", 0.1, 0.5, 0, 0, std::nullopt},   // gentler = 0.36 + 0.1
        {"beast", 0.1, 0.5, 0, 6, "strict"},       // gentler = 0.58
        {"beast", 1.0, 0.0, 7, 0, std::nullopt},   // never stricter than beast
        {"gentle", 0.0, 1.0, 0, 6, std::nullopt},  // never gentler than gentle
        {"balanced", 1.0, 0.2, 7, 0, "strict"},
        {"strict", 0.2, 0.6, 30, 6, "balanced"},   // gentler = 0.32 + 0.12 + 0.12
        {"strict", 0.2, 0.6, 30, 10, "balanced"},  // ten interruptions count as six
        {"chaos", 1.0, 0.0, 7, 0, "strict"},       // an unknown mode counts as balanced
        {"chaos", 0.0, 1.0, 0, 6, "gentle"},
        {"balanced", 0.0, 0.0, 7, 0, std::nullopt},  // no history: stricter 0.5, gentler 0.4
        {"balanced", 0.0, 0.0, 0, 0, std::nullopt},
        {"balanced", 0.9, 0.59, 3, 0, "strict"},     // 0.45 + 0.35 + 0.064
        {"balanced", 0.5, 0.0, 7, 0, std::nullopt},  // stricter 0.75, gentler 0.2
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " score " + std::to_string(c.score) + " risk " +
                     std::to_string(c.risk));
        // The function takes its numbers in a different order from the table: interruptions and
        // streak first, then risk and score. Swapping two of the same type would still compile.
        EXPECT_EQ(AiService::adaptiveTargetMode(c.mode, c.interruptions, c.streak, c.risk, c.score),
                  c.target);
    }
    // The wording follows the direction of the change: a stricter target quotes the score as a
    // percentage, a gentler one does not mention it.
    EXPECT_EQ(AiService::localAdaptiveSentence("balanced", "strict", 1.0),
              "You're crushing it at 100% \u2014 time to level up to STRICT mode!");
    EXPECT_EQ(AiService::localAdaptiveSentence("strict", "balanced", 0.2),
              "Let's recalibrate \u2014 switching to BALANCED mode to rebuild momentum sustainably.");
}

TEST_F(UserProviderTest, RecommendationFromTheWeekAndApplyingIt) {
    // Five days: two fully executed (score 1.0), three half (0.5): average 0.7, risk 0.4.
    for (int i = 1; i <= 5; ++i) {
        // i from 1 to 5 gives 22 to 26 March, the days right before the test's today.
        const DateTime day = localMidnight(2026, 3, 21 + i);
        DailyStatsModel s{.id = dateKey(day), .date = day, .focusMinutes = 60, .focusSessions = 4};
        // The first two days have their one task done and score 1.0; the other three have focus
        // but no tasks and score 0.5. That gives (2 × 1.0 + 3 × 0.5) / 5 = 0.7.
        if (i <= 2) s = s.copyWith({.tasksCompleted = 1, .tasksTotal = 1});
        runSync(env_->database->upsertDailyStats(s));
    }
    runSync(env_->storage->setDisciplineMode("gentle"));
    runSync(env_->storage->setCurrentStreak(7));
    // Active earlier today, so the check at load leaves the streak of 7 alone.
    runSync(env_->storage->setLastActiveDate(DateTime::local(2026, 3, 27, 8, 0)));
    load();
    test::FakeAiService ai;
    ai.sentence = "Step it up.";
    runSync(user_->refreshAdaptiveDisciplineRecommendation(ai, *env_->database));
    // The service is asked once, with the figures worked out from the stored week.
    ASSERT_EQ(ai.asks.size(), 1u);
    EXPECT_EQ(ai.asks[0].mode, "gentle");
    // No name was stored in this test, so this is the one used in its place.
    EXPECT_EQ(ai.asks[0].name, "Operator");
    EXPECT_EQ(ai.asks[0].streak, 7);
    EXPECT_EQ(ai.asks[0].interruptions, 0);
    EXPECT_NEAR(ai.asks[0].score, 0.7, 1e-9);
    EXPECT_NEAR(ai.asks[0].risk, 0.4, 1e-9);
    EXPECT_EQ(user_->recommendedMode(), "balanced");
    EXPECT_EQ(user_->adaptiveRecommendation(), "Step it up.");
    EXPECT_FALSE(user_->adaptiveLoading());

    // Applying changes the mode in the user and in storage and clears both the mode and the
    // sentence, so the same recommendation cannot be applied twice.
    runSync(user_->applyAdaptiveRecommendation(*env_->storage));
    EXPECT_EQ(user_->user().disciplineMode, "balanced");
    EXPECT_EQ(env_->storage->disciplineMode(), "balanced");
    EXPECT_FALSE(user_->recommendedMode());
    EXPECT_FALSE(user_->adaptiveRecommendation());

    // Balanced with the same week: 0.35 + 0.35 + 0.15 calls for strict; without a server sentence the
    // local one is used.
    ai.sentence.reset();
    runSync(user_->refreshAdaptiveDisciplineRecommendation(ai, *env_->database));
    // The service was asked this time too; the local sentence comes in when it returns none.
    EXPECT_EQ(ai.asks.size(), 2u);
    EXPECT_EQ(user_->recommendedMode(), "strict");
    EXPECT_EQ(user_->adaptiveRecommendation(),
              "You're crushing it at 70% \u2014 time to level up to STRICT mode!");

    // The mode moves to strict, and the same week then calls for beast, the last step there is.
    runSync(user_->applyAdaptiveRecommendation(*env_->storage));
    runSync(user_->refreshAdaptiveDisciplineRecommendation(ai, *env_->database));
    EXPECT_EQ(user_->recommendedMode(), "beast");

    // Beast with the same week: no change fits, nothing is asked.
    runSync(user_->applyAdaptiveRecommendation(*env_->storage));
    EXPECT_EQ(env_->storage->disciplineMode(), "beast");
    runSync(user_->refreshAdaptiveDisciplineRecommendation(ai, *env_->database));
    // Still three: the target is worked out first, and without one there is no request.
    EXPECT_EQ(ai.asks.size(), 3u);
    EXPECT_FALSE(user_->recommendedMode());
    EXPECT_FALSE(user_->adaptiveRecommendation());
}

// ---- Settings, onboarding and categories ----

TEST_F(UserProviderTest, SettingsAreCleanedCheckedAndStored) {
    load();
    const std::string fifty = "Alexandria Catherine Montgomery Fitzgerald-Smythe!";  // 50 characters
    ASSERT_EQ(fifty.size(), 50u);
    // The name is cut to its first 40 characters, so 50 become 40 and the rest is dropped without
    // an error.
    runSync(user_->updateSettings(*env_->storage,
                                  {.name = fifty, .blockedSites = std::vector<std::string>{"x.com"}}));
    EXPECT_EQ(env_->storage->userName(), "Alexandria Catherine Montgomery Fitzgera");
    EXPECT_EQ(user_->user().name, "Alexandria Catherine Montgomery Fitzgera");

    // Fields that are not given keep their values: the name is checked below and the blocked site
    // after the reload at the end.
    runSync(user_->updateSettings(*env_->storage, {.themeMode = std::string("dark")}));
    EXPECT_EQ(user_->user().themeMode, "dark");
    EXPECT_EQ(user_->user().name, "Alexandria Catherine Montgomery Fitzgera");

    // The goal is refused, and the name given with it must not be stored either, so the whole
    // update is checked before any of it is written.
    EXPECT_THROW(runSync(user_->updateSettings(
                     *env_->storage, {.name = std::string("Bob"), .goal = std::string("stop the massacre")})),
                 FormatError);
    EXPECT_EQ(env_->storage->userName(), "Alexandria Catherine Montgomery Fitzgera");
    try {
        runSync(user_->updateSettings(*env_->storage, {.goal = std::string("nudity")}));
    } catch (const FormatError& e) {
        EXPECT_STREQ(e.what(),
                     "Focus goal cannot include nudity, sexual content, or explicit adult language.");
    }

    // A second provider on the same storage stands for a restart and shows that the values were
    // stored, not just held in memory.
    UserProvider again;
    runSync(again.loadUser(*env_->storage));
    // idle() watches user_ alone, so a provider made inside a test needs its own condition.
    settle([&] { return again.backgroundWork() == 0; });
    EXPECT_EQ(again.user().blockedSites, std::vector<std::string>{"x.com"});
    EXPECT_EQ(again.user().themeMode, "dark");
}

// A finished onboarding is no day of focus: a new account has no streak (and no "gained" event)
// until a day counts; a streak that is there stays.
TEST_F(UserProviderTest, OnboardingStartsNoStreak) {
    load();
    OnboardingAnswers answers{
        .targets = std::vector<std::string>{"social"}, .age = 31, .nudgesEnabled = false};
    // The goal comes back as "Ship it": spaces at the ends are removed and runs of spaces inside
    // become one.
    runSync(user_->updateOnboarding("strict", "  Ship   it ", "Ada", *env_->storage, answers));
    settle(idle());
    EXPECT_EQ(user_->user().currentStreak, 0);
    EXPECT_EQ(user_->user().longestStreak, 0);
    EXPECT_EQ(user_->user().goal, "Ship it");
    EXPECT_TRUE(user_->user().onboardingComplete);
    EXPECT_FALSE(user_->user().nudgesEnabled);
    EXPECT_FALSE(env_->storage->nudgesEnabled());  // the answer holds after a restart too
    EXPECT_EQ(env_->storage->onboardingAge(), 31);
    EXPECT_TRUE(eventIds().empty());
    // Nor after a restart on the same day.
    {
        // Loading normally begins a streak when there is none and the last active day is today.
        // This shows that finishing onboarding does not leave such a date behind.
        UserProvider again;
        runSync(again.loadUser(*env_->storage));
        settle([&] { return again.backgroundWork() == 0; });
        EXPECT_EQ(again.user().currentStreak, 0);
        EXPECT_TRUE(eventIds().empty());
    }

    // Set in storage alone, without a load, so the 4 that appears in the user below was read by
    // updateOnboarding() itself. It raises the longest streak to 4 as well.
    runSync(env_->storage->setCurrentStreak(4));
    runSync(user_->updateOnboarding("strict", "Ship it", "Ada", *env_->storage));
    settle(idle());
    EXPECT_EQ(user_->user().currentStreak, 4);
    EXPECT_EQ(user_->user().longestStreak, 4);
    EXPECT_TRUE(eventIds().empty());
}

// The desktop program is sent just the entries that can run on it, and just when a setting it
// enforces changes.
TEST_F(UserProviderTest, CategoryPushKeepsThisDesktopsApps) {
    load();
    // Forgets the calls made during the load, so the counts below start at zero.
    env_->channel.clear();
    runSync(user_->updateFrictionApps(
        {{"Game", "game.EXE", 10}, {"Phone", "com.phone.app", 5}, {"Ed", "ed.exe", 3}}, *env_->storage));
    settle(idle());
    auto pushes = env_->channel.callsOf("syncAppCategories");
    ASSERT_EQ(pushes.size(), 1u);
    const auto* friction = arg(pushes[0].arguments, "frictionApps");
    ASSERT_TRUE(friction && friction->isList());
    // The two .exe entries remain, with the ending matched in any case, and the phone's package
    // name is left out.
    EXPECT_EQ(friction->get<engine::EncodableList>().size(), 2u);

    runSync(user_->updateFrictionSites({"a.com"}, *env_->storage));
    settle(idle());
    EXPECT_EQ(env_->channel.count("syncAppCategories"), 1u);  // no push for friction sites

    runSync(user_->updateBlockAdultSites(true, *env_->storage));
    settle(idle());
    EXPECT_TRUE(user_->adultSitesBlockedHere());
    // Fetched again because the list is a copy and does not grow with later calls.
    pushes = env_->channel.callsOf("syncAppCategories");
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(boolArg(pushes[1].arguments, "blockAdultSites"), true);
}

// ---- Account sync status ----

TEST_F(UserProviderTest, SyncedThenIdleAfterFourSeconds) {
    // The fakes are in place for as long as these objects live, so they are gone again before the
    // fixture takes itself down.
    test::FakeBackend::Installed installed(backend_);
    test::FakeAuthService::Installed auth(auth_);
    signInAs("user-a");
    // The recorded owner must match the signed-in account, or the retry refuses to upload.
    runSync(env_->storage->setLocalDataOwnerId("user-a"));
    load();
    runSync(user_->retryPendingSync(*env_->database));
    settle(idle());
    EXPECT_EQ(user_->accountSyncStatus(), AccountSyncStatus::synced);
    EXPECT_EQ(user_->accountSyncMessage(), "Account synced just now.");
    EXPECT_FALSE(user_->pendingAccountSync());
    // Exact equality works because the test clock stands still unless a test moves it.
    EXPECT_EQ(env_->storage->lastAccountSyncAt(), DateTime::now());
    // 3.9 seconds is just short of the limit, and the 100 ms that follow complete the four
    // seconds.
    env_->timers.advance(3900ms, idle());
    EXPECT_EQ(user_->accountSyncStatus(), AccountSyncStatus::synced);
    env_->timers.advance(100ms, idle());
    EXPECT_EQ(user_->accountSyncStatus(), AccountSyncStatus::idle);
    EXPECT_FALSE(user_->accountSyncMessage());

    // A failure set meanwhile is not reset by the timer.
    runSync(user_->retryPendingSync(*env_->database));
    // The sync just before this succeeded and started another four-second reset. The failure from
    // here on must outlast it.
    backend_.online = false;
    backend_.countErrors = true;
    // Its quiet tries again come a few seconds apart.
    bool signedIn = false;
    // Wraps the sign-in so that the test can see when it ends. The lambda captures nothing and
    // takes parameters instead: it is a temporary that is gone before the coroutine finishes, and
    // captures would go with it, while parameters live in the coroutine itself.
    auto signingIn = [](QCoro::Task<> sync, bool& done) -> QCoro::Task<> {
        co_await sync;
        done = true;
    }(user_->onSignedIn(*env_->database), signedIn);
    // The sign-in waits on timers between its tries, so waiting for it without advancing them
    // would never end. The loop gives it at most 600 × 100 ms, a minute of test time, and lets due
    // work run after each step.
    for (int i = 0; i < 600 && !signedIn; ++i) {
        env_->timers.advance(100ms);
        settle();
    }
    runSync(std::move(signingIn));
    settle(idle());
    EXPECT_EQ(user_->accountSyncStatus(), AccountSyncStatus::needsAttention);
    // Well past four seconds, so a reset that did not look at the current status would show here.
    env_->timers.advance(10s, idle());
    EXPECT_EQ(user_->accountSyncStatus(), AccountSyncStatus::needsAttention);
    EXPECT_EQ(user_->accountSyncMessage(),
              "Signed in. Some data will retry syncing when connection returns.");
    EXPECT_TRUE(env_->storage->pendingAccountSync());

    // The next start shows the pending sync.
    UserProvider again;
    runSync(again.loadUser(*env_->storage));
    settle([&] { return again.backgroundWork() == 0; });
    EXPECT_EQ(again.accountSyncStatus(), AccountSyncStatus::needsAttention);
    EXPECT_EQ(again.accountSyncMessage(), "Sync needs connection. Your data on this computer is safe.");
}

// With nobody signed in there is nothing to retry: the flag is cleared and the backend is not
// called at all.
TEST_F(UserProviderTest, RetryWhileSignedOutClearsThePendingFlag) {
    test::FakeBackend::Installed installed(backend_);
    runSync(env_->storage->setPendingAccountSync(true));
    load();
    EXPECT_EQ(user_->accountSyncStatus(), AccountSyncStatus::needsAttention);
    runSync(user_->retryPendingSync(*env_->database));
    EXPECT_EQ(user_->accountSyncStatus(), AccountSyncStatus::idle);
    EXPECT_FALSE(env_->storage->pendingAccountSync());
    EXPECT_TRUE(backend_.calls.empty());
}

// Records that fail one by one are counted, and a retry still ends as synced, with another
// message. The same settings make a sign-in end in needsAttention, as the test of the four seconds
// shows.
TEST_F(UserProviderTest, RetryWithFailedRecordsStillEndsSynced) {
    test::FakeBackend::Installed installed(backend_);
    signInAs("user-a");
    runSync(env_->storage->setLocalDataOwnerId("user-a"));
    backend_.countErrors = true;
    backend_.online = false;
    load();
    runSync(user_->retryPendingSync(*env_->database));
    EXPECT_EQ(user_->accountSyncStatus(), AccountSyncStatus::synced);
    EXPECT_EQ(user_->accountSyncMessage(), "Account synced. A few records will finish syncing later.");
}

TEST_F(UserProviderTest, LastSyncLabel) {
    test::FakeBackend::Installed installed(backend_);
    signInAs("user-a");
    runSync(env_->storage->setLocalDataOwnerId("user-a"));
    // Before the first sync there is no time to measure from, so the label names none.
    EXPECT_EQ(user_->lastAccountSyncLabel(), "Account synced.");
    runSync(user_->retryPendingSync(*env_->database));
    ASSERT_TRUE(user_->lastAccountSyncAt());
    // Units are rounded down: 59 seconds is still "just now", 90 minutes is 1h and 25 hours is 1d.
    // The pairs sit next to the points where the unit changes.
    const std::vector<std::pair<std::chrono::seconds, std::string>> cases{
        {59s, "Account synced just now."},        {60s, "Account synced 1m ago."},
        {59min, "Account synced 59m ago."},       {90min, "Account synced 1h ago."},
        {23h + 59min, "Account synced 23h ago."}, {25h, "Account synced 1d ago."},
        {72h, "Account synced 3d ago."},
    };
    // Copied once so that each case counts from the same moment while the clock moves on.
    const DateTime synced = *user_->lastAccountSyncAt();
    for (const auto& [since, label] : cases) {
        at(synced + since);
        EXPECT_EQ(user_->lastAccountSyncLabel(), label);
    }
}

// ---- Sign-in and local-data isolation ----

FocusSessionModel sessionOf(const std::string& id, const DateTime& start) {
    // A completed session of 25 minutes whose end agrees with its duration. xpEarned keeps its
    // default, so tests that need points set them in storage.
    FocusSessionModel s;
    s.id = id;
    s.startedAt = start;
    s.completedAt = start + std::chrono::minutes(25);
    s.wasCompleted = true;
    s.durationMinutes = 25;
    s.taskTitle = "Write the report";
    return s;
}

// The signed-in account is the one the local data is recorded for, so nothing is wiped or adopted.
TEST_F(UserProviderTest, SignInAsTheRecordedOwnerKeepsEverything) {
    test::FakeBackend::Installed installed(backend_);
    test::FakeAuthService::Installed auth(auth_);
    runSync(env_->storage->setLocalDataOwnerId("user-a"));
    runSync(env_->storage->setAccountIsolationVersion());
    runSync(env_->storage->setUserName("Alice"));
    runSync(env_->database->insertFocusSession(sessionOf("s1", DateTime::local(2026, 3, 26, 9, 0))));
    load();
    // Signed in after the load, so the load runs signed out and onSignedIn() alone starts the
    // sync.
    signInAs("user-a");
    runSync(user_->onSignedIn(*env_->database));
    settle(idle());
    EXPECT_EQ(user_->accountSyncStatus(), AccountSyncStatus::synced);
    EXPECT_EQ(user_->accountSyncMessage(), "All set. Your data on this computer is synced.");
    EXPECT_EQ(env_->database->getFocusSessions(10).size(), 1u);
    EXPECT_EQ(user_->user().name, "Alice");
    EXPECT_EQ(user_->user().id, "user-a");
    // The day-one streak ran (no streak, no last active date).
    EXPECT_EQ(user_->user().currentStreak, 1);
}

// No owner is recorded here, which is what makes the sign-in take over the local data and not wipe
// it.
TEST_F(UserProviderTest, FirstSignInAdoptsTheLocalData) {
    test::FakeBackend::Installed installed(backend_);
    test::FakeAuthService::Installed auth(auth_);
    runSync(env_->storage->setUserName("Alice"));
    runSync(env_->storage->setOnboardingComplete(true));
    runSync(env_->storage->setTotalXP(1200));
    runSync(env_->database->insertFocusSession(sessionOf("s1", DateTime::local(2026, 3, 26, 9, 0))));
    load();
    signInAs("user-a");
    // The cloud differs in each field that matters: another name, fewer points, and badges as
    // comma text with a blank item, which must be dropped.
    backend_.profileRow = CloudRow{{"id", "user-a"},
                                   {"name", "Cloud Alice"},
                                   {"total_xp", 300},
                                   {"earned_badges", "xp_500, ,focus_1"},
                                   {"onboarding_complete", true}};
    runSync(user_->onSignedIn(*env_->database));
    settle(idle());
    EXPECT_EQ(user_->accountSyncMessage(), "All set. Your progress is now saved to your account.");
    EXPECT_EQ(env_->storage->localDataOwnerId(), "user-a");
    EXPECT_EQ(env_->storage->accountIsolationVersion(), 2);
    // Local onboarding was done: the local profile is the base; points never go down.
    EXPECT_EQ(user_->user().name, "Alice");
    // The higher of 1200 here and 300 in the cloud.
    EXPECT_EQ(user_->user().totalXP, 1200);
    EXPECT_EQ(env_->storage->totalXP(), 1200);
    EXPECT_EQ(user_->user().earnedBadges, (std::vector<std::string>{"xp_500", "focus_1"}));
    ASSERT_EQ(backend_.uploadedSessions.size(), 1u);
    EXPECT_EQ(backend_.uploadedSessions[0].id, "s1");
    // The last upload must carry the merged profile, or the account would keep its 300 points.
    ASSERT_FALSE(backend_.uploadedProfiles.empty());
    EXPECT_EQ(backend_.uploadedProfiles.back().totalXP, 1200);
}

// Fills each place that can hold the first account's data, signs in as the second, and then looks
// for leftovers in the same places: storage, database, the live rule and focus objects, the
// desktop program, and what was sent to the cloud.
TEST_F(UserProviderTest, SignInAsAnotherAccountWipesBeforeAnythingIsSynced) {
    test::FakeBackend::Installed installed(backend_);
    test::FakeAuthService::Installed auth(auth_);
    // The first account's data: preferences, a stored rule and a running pass, a session, a queued
    // upload, and the state objects holding them.
    runSync(env_->storage->setLocalDataOwnerId("user-a"));
    runSync(env_->storage->setAccountIsolationVersion());
    runSync(env_->storage->setUserName("Alice"));
    runSync(env_->storage->setNeverAllowedSites({"alice-only.example"}));
    runSync(env_->storage->setTotalXP(900));
    // The rule covers the whole day, minute 0 to 1439, so the time of the test cannot be the
    // reason it is inactive later.
    FocusRule rule{.id = "rule-a",
                   .name = "Alice's mornings",
                   .startMinutes = 0,
                   .endMinutes = 1439,
                   .apps = {"alice.exe"},
                   .createdAt = DateTime::local(2026, 3, 1, 8, 0),
                   .platform = std::string("windows"),
                   .updatedAt = DateTime::local(2026, 3, 1, 8, 0)};
    json::Json list = json::Json::array();
    list.push_back(rule.toJson());
    runSync(env_->storage->setFocusRulesJson(json::dump(list)));
    // A day ahead of the clock, so the pass is still running when the accounts change.
    runSync(env_->storage->setVacationUntil(DateTime::local(2026, 3, 28, 10, 0).millisecondsSinceEpoch()));
    // The key carries the account's id, so this queue belongs to user-a alone.
    runSync(prefs().setStringList("pending_focus_uploads_v2_user-a", {"s1"}));
    runSync(prefs().setString("tavix_backend_session_v1", "{\"token\":\"protected\"}"));
    runSync(env_->database->insertFocusSession(sessionOf("s1", DateTime::local(2026, 3, 26, 9, 0))));
    load();
    // Created after the stored rule and pass are written, because init() reads them from storage.
    rules_ = std::make_unique<FocusRulesProvider>();
    runSync(rules_->init());
    focus_ = std::make_unique<FocusProvider>();
    // Builds a batch as the desktop program hands it over: JSON text with a list of violations,
    // here a single one at the current time.
    const auto violationBatch = [](const char* app) {
        json::Json list = json::Json::array();
        list.push_back({{"timestamp", DateTime::now().millisecondsSinceEpoch()},
                        {"packageName", std::string("C:/x/") + app},
                        {"appName", app},
                        {"disciplineMode", "strict"}});
        return json::dump(list);
    };
    env_->channel.violationBatches.push_back(violationBatch("alice.exe"));
    runSync(focus_->refreshFocusViolations(*env_->database));
    // One more is still queued in the desktop program when the other account signs in.
    env_->channel.violationBatches.push_back(violationBatch("alice2.exe"));
    settle(idle());
    // These three must hold before the change of account. Were the lists empty already, the checks
    // for emptiness further down would prove nothing.
    ASSERT_EQ(focus_->focusViolations().size(), 1u);
    ASSERT_EQ(rules_->rules().size(), 1u);
    ASSERT_TRUE(rules_->isOnVacation());

    // Another account signs in.
    signInAs("user-b");
    env_->sync.signedIn = true;
    backend_.profileRow =
        CloudRow{{"id", "user-b"}, {"name", "Bob"}, {"total_xp", 40}, {"onboarding_complete", true}};
    // Clears what was recorded so far, so the checks below see calls made for the second account
    // alone.
    backend_.calls.clear();
    env_->channel.clear();
    // Signed in but not yet synced: the rules still held are the first account's and stay local.
    EXPECT_FALSE(runSync(rules_->syncWithCloud()));
    // Collects the status at each change signal, because the end state alone would not show that
    // syncing was announced first.
    std::vector<AccountSyncStatus> seen;
    QObject::connect(user_.get(), &UserProvider::changed,
                     [&] { seen.push_back(user_->accountSyncStatus()); });
    runSync(user_->onSignedIn(*env_->database));
    settle(idle());
    // Run again now that the data belongs to the second account; any rules still held from the
    // first would be sent here.
    runSync(rules_->syncWithCloud());
    settle(idle());

    EXPECT_EQ(user_->accountSyncStatus(), AccountSyncStatus::synced);
    EXPECT_EQ(seen.front(), AccountSyncStatus::syncing);
    EXPECT_EQ(user_->user().id, "user-b");
    EXPECT_EQ(user_->user().name, "Bob");
    // The second account's own 40. Keeping the higher value, as on a first sign-in, would have
    // carried over 900.
    EXPECT_EQ(user_->user().totalXP, 40);
    EXPECT_TRUE(user_->user().neverAllowedSites.empty());
    EXPECT_EQ(env_->storage->localDataOwnerId(), "user-b");
    EXPECT_EQ(env_->storage->accountIsolationVersion(), 2);
    // The new account's sign-in survives the wipe; the old queue does not.
    EXPECT_EQ(prefs().getString("tavix_backend_session_v1"), "{\"token\":\"protected\"}");
    EXPECT_FALSE(prefs().containsKey("pending_focus_uploads_v2_user-a"));
    EXPECT_TRUE(env_->database->getFocusSessions(10).empty());

    // Nothing of the first account reached the second account's rows.
    EXPECT_TRUE(backend_.uploadedSessions.empty());
    // Looks at each upload and not just the last, since an early one with the first account's
    // values would be hidden by a later correct one.
    for (const UserModel& p : backend_.uploadedProfiles) {
        EXPECT_EQ(p.name, "Bob");
        EXPECT_LT(p.totalXP, 900);
        EXPECT_TRUE(p.neverAllowedSites.empty());
    }
    // Rules can leave as whole lists or one at a time, so both records are searched.
    for (const auto& push : env_->sync.pushes)
        for (const FocusRule& r : push) EXPECT_NE(r.id, "rule-a");
    for (const FocusRule& r : env_->sync.upserts) EXPECT_NE(r.id, "rule-a");

    // The rule state holds nothing of it either: no rules, no pass, the desktop program told so.
    EXPECT_TRUE(rules_->rules().empty());
    EXPECT_FALSE(rules_->isOnVacation());
    // The first push after the sign-in is the one examined: it must already be empty and end the
    // pass, so the old rules are not enforced until some later push.
    const auto rulePushes = env_->channel.callsOf("syncRules");
    ASSERT_FALSE(rulePushes.empty());
    const auto* lines = arg(rulePushes.front().arguments, "rules");
    ASSERT_TRUE(lines && lines->isList());
    EXPECT_TRUE(lines->get<engine::EncodableList>().empty());
    EXPECT_EQ(intArg(rulePushes.front().arguments, "suspendedUntilEpochMs"), 0);
    EXPECT_FALSE(EnforcementCoordinator::instance().rulesSource().active);
    EXPECT_TRUE(focus_->focusViolations().empty());
    // Asks the desktop program again. The violation that was still queued at the sign-in must have
    // been thrown away, or it would turn up here under the second account.
    runSync(focus_->refreshFocusViolations(*env_->database));
    EXPECT_TRUE(focus_->focusViolations().empty());
    EXPECT_TRUE(env_->database->getActivityLogs().empty());
}

// Signs in as a different account on purpose: if the unverified address were accepted, the owner
// would change. Both ways into the sync are tried, and neither may reach the backend.
TEST_F(UserProviderTest, AnUnverifiedEmailNeverStartsTheSync) {
    test::FakeBackend::Installed installed(backend_);
    test::FakeAuthService::Installed auth(auth_);
    runSync(env_->storage->setLocalDataOwnerId("user-a"));
    load();
    signInAs("user-b", false);
    runSync(user_->onSignedIn(*env_->database));
    runSync(user_->retryPendingSync(*env_->database));
    settle(idle());
    EXPECT_EQ(user_->accountSyncStatus(), AccountSyncStatus::idle);
    EXPECT_TRUE(backend_.calls.empty());
    EXPECT_EQ(env_->storage->localDataOwnerId(), "user-a");
}

// No isolation version is stored while someone is signed in, which the load takes as the old
// scheme. It clears the sessions in the database, keeps the preferences such as the name, records
// the owner and fetches the account's history again.
TEST_F(UserProviderTest, AnOldIsolationSchemeIsRepairedAtLoad) {
    test::FakeBackend::Installed installed(backend_);
    runSync(env_->database->insertFocusSession(sessionOf("s1", DateTime::local(2026, 3, 26, 9, 0))));
    runSync(env_->storage->setUserName("Alice"));
    // Work started by the insert must finish while nobody is signed in, so it cannot mix with the
    // repair.
    settle(idle());
    signInAs("user-a");
    load();
    EXPECT_TRUE(env_->database->getFocusSessions(10).empty());
    EXPECT_EQ(env_->storage->userName(), "Alice");
    EXPECT_EQ(env_->storage->accountIsolationVersion(), 2);
    EXPECT_EQ(env_->storage->localDataOwnerId(), "user-a");
    // Exactly one fetch each, so the repair does not run twice in a load.
    EXPECT_EQ(backend_.callCount("fetchFocusSessions"), 1);
    EXPECT_EQ(backend_.callCount("fetchStreakEvents"), 1);
}

// ---- Profile row and merge ----

TEST(ProfileMerge, StreakStates) {
    const auto u = [](std::int64_t streak, std::int64_t freezes, std::optional<DateTime> at) {
        UserModel m;
        m.currentStreak = streak;
        m.streakFreezesRemaining = freezes;
        m.lastActiveDate = at;
        return m;
    };
    // These tests have no fixture to set a zone, and it must be in place before the first local
    // date is made. In this zone 29 March 2026 has 23 hours.
    ScopedTimeZone tz{"Europe/Berlin"};
    const DateTime d = DateTime::local(2026, 3, 30, 12, 0);
    const auto day = [&](int n) { return addCalendarDays(d, n); };
    struct Case {
        UserModel local, cloud;
        std::int64_t streak, freezes;
        std::optional<DateTime> date;
    };
    // On the same day or with no dates, the higher streak and the fewer freezes win. One day
    // apart, the older side's streak plus one competes with the newer side's: 3 and 3 give 4, but
    // 3 and 5 stay 5. Two days apart, the missed day costs a freeze: the lower count of 1 becomes
    // 0. With no freeze to spend, the newer side is taken as it is, with its 4 and 2.
    const std::vector<Case> cases{
        {u(5, 2, d), u(3, 1, day(-1)), 5, 1, d},
        {u(2, 1, day(-1)), u(4, 2, day(1)), 4, 0, day(1)},
        {u(2, 0, day(-1)), u(4, 2, day(1)), 4, 2, day(1)},
        {u(3, 2, std::nullopt), u(7, 1, std::nullopt), 7, 1, std::nullopt},
        {u(3, 2, std::nullopt), u(7, 1, day(-3)), 7, 1, day(-3)},
        {u(6, 2, d), u(4, 1, d + std::chrono::hours(2)), 6, 1, d + std::chrono::hours(2)},
        // 29 March (23 hours) to 30 March is one day.
        {u(3, 2, DateTime::local(2026, 3, 29, 1, 0)), u(3, 2, DateTime::local(2026, 3, 30, 0, 30)), 4, 2,
         DateTime::local(2026, 3, 30, 0, 30)},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto s = UserProvider::mergeStreakState(cases[i].local, cases[i].cloud);
        EXPECT_EQ(s.streak, cases[i].streak);
        EXPECT_EQ(s.freezes, cases[i].freezes);
        EXPECT_EQ(s.lastActive, cases[i].date);
    }
}

TEST(ProfileMerge, RowReading) {
    // A wrong type in a basic column, or a row that is no object, rejects the row as a whole, so a
    // damaged row cannot overwrite a profile with defaults.
    EXPECT_FALSE(UserProvider::userFromProfileRow(CloudRow{{"name", 5}}, "u"));
    EXPECT_FALSE(UserProvider::userFromProfileRow(CloudRow{{"total_xp", "many"}}, "u"));
    EXPECT_FALSE(UserProvider::userFromProfileRow(CloudRow::array(), "u"));
    // Unfit values that can be replaced do not reject the row. An unknown theme becomes "device",
    // 12.9 points become 12, the number 1 is not taken for true, and an unreadable date counts as
    // none.
    const auto user =
        UserProvider::userFromProfileRow(CloudRow{{"name", "Bo"},
                                                  {"discipline_mode", "restrictive"},
                                                  {"theme_mode", "sepia"},
                                                  {"total_xp", 12.9},
                                                  {"blocked_apps", CloudRow::array({" a.exe ", "", "b.exe"})},
                                                  {"onboarding_complete", 1},
                                                  {"last_active_date", "garbage"}},
                                         "u");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->id, "u");
    EXPECT_EQ(user->disciplineMode, "strict");
    EXPECT_EQ(user->themeMode, "device");
    EXPECT_EQ(user->totalXP, 12);
    EXPECT_EQ(user->blockedApps, (std::vector<std::string>{"a.exe", "b.exe"}));
    EXPECT_FALSE(user->onboardingComplete);
    EXPECT_FALSE(user->lastActiveDate);
    // Columns the row does not have get the defaults of a new user, here two freezes and nudges
    // on.
    EXPECT_EQ(user->streakFreezesRemaining, 2);
    EXPECT_TRUE(user->nudgesEnabled);
}

// The blocked sites of a profile row: a row from before the column (or null) gives none; each item is
// read as a host name, the ones that are no site dropped, repeats kept once.
TEST(ProfileMerge, BlockedSitesOfARow) {
    struct Case {
        const char* what;
        CloudRow row;
        std::vector<std::string> sites;
    };
    const std::vector<Case> cases{
        {"no column", CloudRow{{"name", "Bo"}}, {}},
        {"null", CloudRow{{"blocked_sites", nullptr}}, {}},
        {"empty", CloudRow{{"blocked_sites", CloudRow::array()}}, {}},
        {"host names",
         CloudRow{{"blocked_sites", CloudRow::array({"news.example.com", "video.example.org"})}},
         {"news.example.com", "video.example.org"}},
        {"typed forms and no sites",
         CloudRow{{"blocked_sites", CloudRow::array({" https://WWW.News.Example.com/today ", "localhost",
                                                     "a b.example", "news.example.com", "", 7})}},
         {"news.example.com"}},
        {"a comma text",
         CloudRow{{"blocked_sites", "news.example.com,,video.example.org"}},
         {"news.example.com", "video.example.org"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto user = UserProvider::userFromProfileRow(c.row, "u");
        // Bad items are dropped one at a time; they must not cost the user the whole row.
        ASSERT_TRUE(user);
        EXPECT_EQ(user->blockedSites, c.sites);
    }
}

// After a reset the local lists are empty and the cloud's come back; lists kept here win.
TEST(ProfileMerge, BlockedListsComeFromTheCloudOnlyWhenNoneAreKeptHere) {
    UserModel cloud;
    cloud.blockedApps = {"steam.exe"};
    cloud.blockedSites = {"news.example.com"};
    UserModel reset;
    // Whether onboarding was done here normally decides which profile is the base. The lists must
    // come back from the cloud either way.
    for (const bool onboardingDone : {false, true}) {
        SCOPED_TRACE(onboardingDone);
        const UserModel merged = UserProvider::mergeProfiles(reset, cloud, onboardingDone);
        EXPECT_EQ(merged.blockedApps, cloud.blockedApps);
        EXPECT_EQ(merged.blockedSites, cloud.blockedSites);
    }
    UserModel local;
    local.blockedSites = {"local.example.org"};
    // The local list replaces the cloud's and is not joined with it, so news.example.com does not
    // appear.
    EXPECT_EQ(UserProvider::mergeProfiles(local, cloud, true).blockedSites, local.blockedSites);
}

}  // namespace
}  // namespace tavix

namespace tavix {
namespace {

TEST_F(UserProviderTest, ARetryThatFailsNeedsAttention) {
    test::FakeBackend::Installed installed(backend_);
    signInAs("user-a");
    // Marks the data as already isolated. Without it the load would run the repair, which records
    // the signed-in account as owner, and the retry would no longer have a mismatch to refuse.
    runSync(env_->storage->setAccountIsolationVersion());
    runSync(env_->storage->setLocalDataOwnerId("user-x"));  // the full upload refuses another account's data
    load();
    runSync(user_->retryPendingSync(*env_->database));
    EXPECT_EQ(user_->accountSyncStatus(), AccountSyncStatus::needsAttention);
    EXPECT_EQ(user_->accountSyncMessage(), "Sync needs connection. Your data on this computer is safe.");
    // The flag stays set so that the next start shows the pending sync again.
    EXPECT_TRUE(env_->storage->pendingAccountSync());
    EXPECT_TRUE(backend_.uploadedSessions.empty());
}

}  // namespace
}  // namespace tavix
