/*
 * Runs whole focus sessions through FocusProvider on manual time, with recorded sounds and a fake
 * channel to the desktop program. A test starts a session or plants a snapshot, moves time, and
 * then compares the provider's state with what was left behind: the session record, the activity
 * entries and the snapshot text. Time moves in two ways: advancing the timers lets ticks run,
 * while setting the clock alone is time that passes unseen. A restart is played by destroying the
 * provider and restoring a new one from the same stores.
 */
#include "app/providers/focus_provider.h"

#include <gtest/gtest.h>

#include "app/providers/behavior_ui_provider.h"
#include "app/providers/focus_logic.h"
#include "app/providers/pool_notices.h"
#include "provider_env.h"

namespace tavix {
namespace {

using namespace providertest;
using namespace std::chrono_literals;

// Holds one environment and one provider per test. Work the provider starts in the background has
// to settle before results are read or objects destroyed, so the helpers below wait for it.
class FocusProviderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The environment comes first because it installs the clock, stores and channel the
        // provider works with.
        env_ = std::make_unique<ProviderEnv>();
        focus_ = std::make_unique<FocusProvider>();
    }
    // Takes things down in reverse: first let the provider's background work finish, then destroy
    // the provider, then the environment it still uses.
    void TearDown() override {
        settle(idle());
        focus_.reset();
        env_.reset();
    }

    // Looks at focus_ anew on every call, so the same condition keeps working while a test has
    // dropped the provider or put a new one in its place. With no provider there is nothing to
    // wait for.
    std::function<bool()> idle() {
        return [this] { return !focus_ || focus_->backgroundWork() == 0; };
    }
    // Moves time through the timers, so ticks fire on the way. Tests that want time to pass
    // without ticks set env_->clock directly instead.
    void advance(std::chrono::microseconds d) { env_->timers.advance(d, idle()); }
    void start(std::int64_t duration, std::int64_t block, std::string mode = "balanced",
               std::vector<std::string> apps = {"game.exe"}) {
        // Length and block are provider settings, not arguments of startSession, so they must be
        // in place before the start.
        focus_->setFocusDuration(duration);
        focus_->setFocusBlockMinutes(block);
        runSync(focus_->startSession(std::move(apps), {"news.com"}, 5, db(), std::move(mode)));
        settle(idle());
    }
    DatabaseService& db() { return *env_->database; }
    std::string snapshot() const { return env_->storage->activeFocusSessionJson(); }
    // Looks among today's sessions only, which is where a session started on the test's clock day
    // is found. Returns nullopt if there is no record, so callers assert before they read.
    std::optional<FocusSessionModel> stored(const std::string& id) {
        for (const auto& s : db().getTodayFocusSessions()) {
            if (s.id == id) return s;
        }
        return std::nullopt;
    }
    std::vector<ActivityLogModel> activity(ActivityType type) {
        std::vector<ActivityLogModel> out;
        for (const auto& a : db().getActivityLogs()) {
            if (a.type == type) out.push_back(a);
        }
        return out;
    }

    // Declared before the provider, so that it is also destroyed after it.
    std::unique_ptr<ProviderEnv> env_;
    std::unique_ptr<FocusProvider> focus_;
};

// The session runs the length the user set: whole blocks, then one shorter last block with the
// remainder. Every second of a focus phase is counted on the manual clock.
TEST_F(FocusProviderTest, ASessionRunsTheLengthSetWithAShorterLastBlock) {
    const struct {
        std::int64_t length, block, rounds, lastBlock;
    } cases[] = {{45, 25, 2, 20}, {50, 25, 2, 25}, {175, 60, 3, 55}, {180, 25, 8, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + "/" + std::to_string(c.block));
        std::vector<std::int64_t> blocks;  // the length of every focus phase as it began
        std::optional<DateTime> focusSince;
        std::int64_t focusSeconds = 0;
        // Runs on every change, ticks included. The first change in a focus phase notes the time
        // and the phase's length; the first one outside it adds the seconds that went by. Between
        // the two it does nothing, so a phase is counted once.
        auto follow = [&] {
            const bool inFocus = focus_->state() == FocusState::running && focus_->phase() == FocusPhase::focus;
            if (inFocus && !focusSince) {
                focusSince = DateTime::now();
                blocks.push_back(focus_->totalSeconds());
            } else if (!inFocus && focusSince) {
                focusSeconds += focus::wholeSecondsUntil(DateTime::now(), *focusSince);
                focusSince.reset();
            }
        };
        // Connected before the start, otherwise the beginning of the first block would be missed.
        auto conn = QObject::connect(focus_.get(), &FocusProvider::changed, follow);
        start(c.length, c.block);
        ASSERT_EQ(focus_->state(), FocusState::running);
        EXPECT_EQ(focus_->totalRoundsPlanned(), c.rounds);
        const std::string id = focus_->session()->id;
        // The limit of 100 steps makes a session that fails to end a failed test instead of an
        // endless loop.
        for (int i = 0; i < 100 && focus_->state() == FocusState::running; ++i) advance(10min);
        // follow refers to variables of this round of the loop, while the provider lives on into
        // the next one.
        QObject::disconnect(conn);
        ASSERT_EQ(focus_->state(), FocusState::completed);
        // Breaks are not part of the length: 45 minutes in blocks of 25 give 25 + 20 minutes, or
        // 2700 seconds, of focus.
        EXPECT_EQ(focusSeconds, c.length * 60);
        EXPECT_EQ(focus_->completedRounds(), c.rounds);
        ASSERT_EQ(static_cast<std::int64_t>(blocks.size()), c.rounds);
        EXPECT_EQ(blocks.back(), c.lastBlock * 60);
        const auto record = stored(id);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->durationMinutes, c.length);
        EXPECT_EQ(record->creditedFocusMinutes(), c.length);
        // Back to idle, because a new session can't be started over the completed one of this
        // case.
        runSync(focus_->finishCompletedSession());
        settle(idle());
    }
}

// The session's time runs on the monotonic clock: the wall clock moved forward 3 hours or back 1 hour
// during a block neither ends the block at once nor freezes its countdown; the block ends on time,
// the record holds the length that ran, the day counts it once, and the snapshot and the desktop
// program get the phase end in the new wall time. A 45-minute session runs 25 + 5 + 20.
TEST(FocusClockChanges, TheBlockEndsOnTimeAndRecordsWhatRan) {
    const struct {
        const char* name;
        std::chrono::minutes shift;
    } cases[] = {{"forward 3 h", 3h}, {"back 1 h", -1h}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With a monotonic time of its own, setting this clock shifts only the wall time. That is
        // how a user's change of the clock differs from time that really passed.
        ProviderEnv env(DateTime::local(2026, 3, 11, 10, 0), ManualClock::Monotonic::Own);
        auto focus = std::make_unique<FocusProvider>();
        auto idle = [&] { return focus->backgroundWork() == 0; };
        focus->setFocusDuration(45);
        focus->setFocusBlockMinutes(25);
        runSync(focus->startSession({"game.exe"}, {}, 5, *env.database, "balanced"));
        settle(idle);
        const DateTime started = focus->session()->startedAt;
        // 10 of the 25 minutes have run, which leaves 15.
        env.timers.advance(10min, idle);
        ASSERT_EQ(focus->remainingSeconds(), 15 * 60);

        env.clock.set(DateTime::now() + c.shift);
        // One tick after the jump is enough for the provider to move the phase end. The countdown
        // goes from 900 to 899 seconds, whichever way the clock was moved.
        env.timers.advance(1s, idle);
        EXPECT_EQ(focus->state(), FocusState::running);
        EXPECT_EQ(focus->phase(), FocusPhase::focus);
        EXPECT_EQ(focus->remainingSeconds(), 15 * 60 - 1) << "the countdown follows the time that ran";
        ASSERT_TRUE(focus->phaseEnd());
        EXPECT_EQ(focus->phaseEnd()->toIso8601String(),
                  DateTime::now().plusSeconds(15 * 60 - 1).toIso8601String());
        const json::Json snap = json::Json::parse(env.storage->activeFocusSessionJson());
        // The snapshot was rewritten as well. With the old phase end in it, a restart would end
        // the block hours early or an hour late.
        EXPECT_EQ(DateTime::tryParse(snap["phaseEndsAt"].get<std::string>())->millisecondsSinceEpoch(),
                  focus->phaseEnd()->millisecondsSinceEpoch());
        const auto reports = env.channel.callsOf("syncFocusSessionState");
        ASSERT_FALSE(reports.empty());
        // The latest report to the desktop program has to carry the same moment, in epoch
        // milliseconds.
        EXPECT_EQ(intArg(reports.back().arguments, "phaseEndsAtEpochMs"),
                  std::optional<std::int64_t>(focus->phaseEnd()->millisecondsSinceEpoch()));

        // One second before the block's end it still runs; at its end the break begins.
        env.timers.advance(15min - 2s, idle);
        EXPECT_EQ(focus->phase(), FocusPhase::focus);
        EXPECT_EQ(focus->remainingSeconds(), 1);
        env.timers.advance(1s, idle);
        EXPECT_EQ(focus->phase(), FocusPhase::shortBreak);
        env.timers.advance(5min, idle);
        EXPECT_EQ(focus->phase(), FocusPhase::focus);
        // The last block holds the rest of the 45 minutes: 45 - 25 = 20.
        EXPECT_EQ(focus->totalSeconds(), 20 * 60);
        env.timers.advance(20min, idle);
        ASSERT_EQ(focus->state(), FocusState::completed);

        // The record: 50 minutes ran (25 + 5 + 20), 45 credited, on the day it started.
        std::optional<FocusSessionModel> record;
        for (const auto& s : env.database->getFocusSessions(10))
            if (s.id == focus->session()->id) record = s;
        ASSERT_TRUE(record);
        ASSERT_TRUE(record->completedAt);
        EXPECT_EQ(record->startedAt.toIso8601String(), started.toIso8601String());
        // The end is the start plus the time that ran, counted here in microseconds. With the
        // clock moved forward 3 hours, a session from 10:00 is recorded as ending at 10:50,
        // although the wall shows 13:50.
        EXPECT_EQ((*record->completedAt - record->startedAt).count(), 50LL * 60 * 1'000'000);
        EXPECT_EQ(record->actualDurationMinutes(), 50);
        // The 5 minutes of break belong to the 50 that ran but earn no credit.
        EXPECT_EQ(record->creditedFocusMinutes(), 45);
        const DailyStatsModel day = env.database->buildCombinedDailyStats(started);
        EXPECT_EQ(day.focusMinutes, 45);
        EXPECT_EQ(day.focusSessions, 1);
        // The provider must be idle and gone before this round's environment is destroyed.
        settle(idle);
        focus.reset();
    }
}

// On the days the clocks change, a 45-minute session over the change runs 25 + 5 + 20 minutes, is
// stored as it ran (read back after a restart of the stores) and counts once on its day.
TEST(FocusClockChanges, OverTheChangeOfTheClocksASessionRunsItsBlocksAndCountsOnce) {
    // Both sessions last 50 real minutes across the change. Forward: 01:50 plus 10 minutes reaches
    // 02:00, which is 03:00 in summer time, and 40 more give 03:40. Back: 02:30 plus 30 minutes
    // reaches 03:00, which is 02:00 in winter time, and 20 more give 02:20. The second start is
    // made from UTC because 02:30 occurs twice on that day.
    const struct {
        const char* day;
        DateTime start;
        const char* startText;
        const char* endText;
    } cases[] = {
        {"clocks forward", DateTime::local(2026, 3, 29, 1, 50), "2026-03-29T01:50:00.000+01:00",
         "2026-03-29T03:40:00.000+02:00"},
        {"clocks back", DateTime::utc(2026, 10, 25, 0, 30).toLocal(), "2026-10-25T02:30:00.000+02:00",
         "2026-10-25T02:20:00.000+01:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.day);
        ProviderEnv env(c.start);
        auto focus = std::make_unique<FocusProvider>();
        // Used before and after the provider is dropped, hence the null check. It also waits for
        // pending cloud work of the database, which does not depend on the provider.
        auto idle = [&] {
            return (!focus || focus->backgroundWork() == 0) && !DatabaseService::cloudWorkPending();
        };
        focus->setFocusDuration(45);
        focus->setFocusBlockMinutes(25);
        runSync(focus->startSession({}, {}, 5, *env.database, "balanced"));
        settle(idle);
        const std::string id = focus->session()->id;
        std::vector<std::int64_t> focusBlocks;
        // A focus phase whose countdown is still full has just begun. The connection is made after
        // the start, so the first block is not in the list.
        auto conn = QObject::connect(focus.get(), &FocusProvider::changed, [&] {
            if (focus->phase() == FocusPhase::focus && focus->state() == FocusState::running &&
                focus->remainingSeconds() == focus->totalSeconds())
                focusBlocks.push_back(focus->totalSeconds() / 60);
        });
        // 60 steps of a minute are enough for the 50 minutes of the session.
        for (int i = 0; i < 60 && focus->state() == FocusState::running; ++i) env.timers.advance(1min, idle);
        QObject::disconnect(conn);
        ASSERT_EQ(focus->state(), FocusState::completed);
        EXPECT_EQ(focusBlocks, std::vector<std::int64_t>{20});  // the second block, as it began
        focus.reset();
        settle(idle);

        // The stores as the next run opens them.
        BoxStore::instance().closeAllForTests();
        // The boxes were closed just above, so the sessions read below come from what was written
        // and not from objects kept in memory.
        runSync(initializeHiveStorage());
        runSync(openHiveBoxes());
        const auto sessions = env.database->getFocusSessions(10);
        ASSERT_EQ(sessions.size(), 1u);
        const FocusSessionModel& s = sessions[0];
        EXPECT_EQ(s.id, id);
        const json::Json stored = s.toJson();
        EXPECT_EQ(stored["startedAt"], c.startText);
        EXPECT_EQ(stored["completedAt"], c.endText);
        // The times of day alone would give 110 minutes, or minus 10 when the clocks go back. Only
        // with the two different offsets do they come to 50.
        EXPECT_EQ(s.actualDurationMinutes(), 50);
        EXPECT_EQ(s.creditedFocusMinutes(), 45);
        const DailyStatsModel day = env.database->buildCombinedDailyStats(s.startedAt);
        EXPECT_EQ(day.focusMinutes, 45);
        EXPECT_EQ(day.focusSessions, 1);
        // Nothing spills over to the following day, so the session is counted once.
        EXPECT_EQ(env.database->buildCombinedDailyStats(addCalendarDays(s.startedAt, 1)).focusSessions, 0);
    }
}

TEST_F(FocusProviderTest, HundredMinutesInBlocksOf25RunFourRoundsAndThreeShortBreaks) {
    runSync(focus_->loadTodaySessions(db()));
    std::vector<FocusPhase> phases;
    // Ticks signal a change as well, so a phase is noted only when it differs from the last one
    // noted.
    QObject::connect(focus_.get(), &FocusProvider::changed, [&] {
        if (focus_->state() == FocusState::running && (phases.empty() || phases.back() != focus_->phase()))
            phases.push_back(focus_->phase());
    });
    const DateTime started = DateTime::now();
    start(100, 25);
    ASSERT_EQ(focus_->state(), FocusState::running);
    EXPECT_EQ(focus_->totalRoundsPlanned(), 4);
    EXPECT_EQ(focus_->remainingSeconds(), 1500);
    EXPECT_EQ(focus_->timeDisplay(), "25:00");
    EXPECT_TRUE(focus_->isTicking());
    EXPECT_FALSE(snapshot().empty());
    const std::string id = focus_->session()->id;

    advance(10min);
    EXPECT_EQ(focus_->remainingSeconds(), 900);
    EXPECT_EQ(focus_->liveFocusMinutes(), 10);

    // The whole run is 100 minutes of focus and 15 of breaks; 10 of these 115 have already passed.
    advance(105min);  // 4 x 25 focus + 3 x 5 breaks
    ASSERT_EQ(focus_->state(), FocusState::completed);
    // No break follows the fourth block: the session ends with its last focus phase.
    EXPECT_EQ(phases, (std::vector<FocusPhase>{FocusPhase::focus, FocusPhase::shortBreak, FocusPhase::focus,
                                               FocusPhase::shortBreak, FocusPhase::focus,
                                               FocusPhase::shortBreak, FocusPhase::focus}));
    EXPECT_EQ(focus_->completedRounds(), 4);
    EXPECT_FALSE(focus_->isTicking());
    // A completed session leaves no snapshot, so a restart has nothing to take up again.
    EXPECT_TRUE(snapshot().empty());
    EXPECT_EQ(focus_->completedToday(), 1);

    const auto record = stored(id);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->wasCompleted);
    EXPECT_FALSE(record->wasInterrupted);
    EXPECT_EQ(record->xpEarned, 30);
    EXPECT_EQ(record->pomodoroRoundIndex, 4);
    EXPECT_EQ(record->completedAt, started.plusMinutes(115));
    EXPECT_EQ(record->category, std::optional<std::string>("Work"));
    const auto done = activity(ActivityType::focusCompleted);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].xpEarned, 30);
    EXPECT_EQ(done[0].details, std::optional<std::string>("Completed focus session"));
    EXPECT_EQ(activity(ActivityType::focusStarted).size(), 1u);
    // Counts sessions, not rounds: four rounds in one session are one period.
    EXPECT_EQ(focus_->todayCompletedFocusPeriods(), 1);
    EXPECT_EQ(focus_->todayFocusMinutes(), 100);

    // Three breaks began with the session chime and ended with the break chime; the end chimed once more.
    EXPECT_EQ(env_->chimes("sounds/session_end.wav"), 4);
    EXPECT_EQ(env_->chimes("sounds/break_end.wav"), 3);
    ASSERT_FALSE(env_->audio.plays.empty());
    // The first sound of the run is the alert played at the start, an ordinary sound and not a
    // chime.
    EXPECT_FALSE(env_->audio.plays.front().chime);
    EXPECT_EQ(env_->audio.plays.front().asset, "sounds/alert.mp3");
    EXPECT_DOUBLE_EQ(env_->audio.plays.front().volume, 0.25);

    // The desktop program heard the last report as inactive.
    const auto reports = env_->channel.callsOf("syncFocusSessionState");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(boolArg(reports.back().arguments, "active"), false);

    // The completed state stays, with its session, until it is dismissed here; only then is the
    // provider idle again.
    runSync(focus_->finishCompletedSession());
    EXPECT_EQ(focus_->state(), FocusState::idle);
    EXPECT_FALSE(focus_->session());
}

TEST_F(FocusProviderTest, StartingAgainWhileRunningChangesNothing) {
    start(50, 25);
    const std::string id = focus_->session()->id;
    // Compared at the end, to show that the refused start did not even send a report to the
    // desktop program.
    const auto calls = env_->channel.calls.size();
    // Differs from the running session in programs, bypass and mode, so anything taken over from
    // it would show.
    runSync(focus_->startSession({"other.exe"}, {}, 9, db(), "beast"));
    EXPECT_EQ(focus_->session()->id, id);
    EXPECT_EQ(focus_->disciplineMode(), "balanced");
    EXPECT_EQ(env_->channel.calls.size(), calls);
}

TEST_F(FocusProviderTest, ARequestedBreakKeepsTheFocusTimeLeft) {
    start(25, 25);
    // The extra 400 ms put the request between two ticks. 899.6 seconds are left, and the block
    // resumes below with 900: the part of a second is rounded up.
    advance(10min + 400ms);
    runSync(focus_->startRequestedBreak(db(), 0));  // 0 minutes: the short break length
    EXPECT_EQ(focus_->phase(), FocusPhase::shortBreak);
    EXPECT_EQ(focus_->totalSeconds(), 300);
    // Breaking off a block does not complete its round.
    EXPECT_EQ(focus_->completedRounds(), 0);
    EXPECT_FALSE(focus_->canRequestBreak());
    advance(5min);
    EXPECT_EQ(focus_->phase(), FocusPhase::focus);
    EXPECT_EQ(focus_->state(), FocusState::running);
    // After the break the block runs on with the time it had left, and this becomes the phase's
    // new total. A fresh block would show 1500 here.
    EXPECT_EQ(focus_->totalSeconds(), 900);
    EXPECT_EQ(focus_->remainingSeconds(), 900);
    EXPECT_EQ(env_->chimes("sounds/break_end.wav"), 1);
    advance(15min);
    // Those 15 minutes finish the only round, so the requested break has made the session longer
    // without costing focus time.
    EXPECT_EQ(focus_->state(), FocusState::completed);
}

TEST_F(FocusProviderTest, PauseWorksOnlyInBreaksAndResumeOnlyWhenPaused) {
    start(50, 25);
    const auto end = focus_->phaseEnd();
    focus_->pauseSession();  // a focus phase: nothing at all
    EXPECT_EQ(focus_->state(), FocusState::running);
    EXPECT_EQ(focus_->phaseEnd(), end);
    EXPECT_TRUE(focus_->isTicking());

    advance(25min);
    ASSERT_EQ(focus_->phase(), FocusPhase::shortBreak);
    advance(2min);
    focus_->pauseSession();
    EXPECT_EQ(focus_->state(), FocusState::paused);
    // A paused session has no end in time. What is left is held as a plain count: 5 minutes of
    // break minus 2 gone are 180 seconds.
    EXPECT_FALSE(focus_->phaseEnd());
    EXPECT_FALSE(focus_->isTicking());
    EXPECT_EQ(focus_->remainingSeconds(), 180);
    // The pause is in the snapshot too, so a restart finds the session paused and not running.
    const auto paused = focus::decodeSnapshot(snapshot(), {}, DateTime::now());
    ASSERT_EQ(paused.status, focus::DecodedSnapshot::Status::ok);
    EXPECT_EQ(paused.snapshot.state, FocusState::paused);

    advance(30min);  // nothing moves while paused
    EXPECT_EQ(focus_->state(), FocusState::paused);
    EXPECT_EQ(focus_->remainingSeconds(), 180);

    focus_->resumeSession();
    EXPECT_EQ(focus_->state(), FocusState::running);
    // Resuming sets a new end from the moment of the call, so the 30 minutes of pause are not
    // taken from the break.
    EXPECT_EQ(focus_->phaseEnd(), DateTime::now().plusSeconds(180));
    const auto resumedEnd = focus_->phaseEnd();
    focus_->resumeSession();  // not paused: nothing
    EXPECT_EQ(focus_->phaseEnd(), resumedEnd);
    advance(3min);
    EXPECT_EQ(focus_->phase(), FocusPhase::focus);
}

TEST_F(FocusProviderTest, ResumingOutsideAPauseChangesNothing) {
    // With no session there is nothing to resume, and neither a ticker nor a phase end may appear.
    focus_->resumeSession();  // idle, no session
    settle(idle());
    EXPECT_EQ(focus_->state(), FocusState::idle);
    EXPECT_FALSE(focus_->phaseEnd());
    EXPECT_FALSE(focus_->isTicking());

    start(25, 25);
    const std::string id = focus_->session()->id;
    advance(25min);
    ASSERT_EQ(focus_->state(), FocusState::completed);
    focus_->resumeSession();  // a completed session does not run again
    settle(idle());
    EXPECT_EQ(focus_->state(), FocusState::completed);
    EXPECT_FALSE(focus_->isTicking());
    // Time for a wrongly restarted ticker to fire. It would complete the session a second time,
    // which the counts below would show.
    advance(2s);
    EXPECT_EQ(focus_->completedRounds(), 1);
    EXPECT_EQ(activity(ActivityType::focusCompleted).size(), 1u);
    EXPECT_TRUE(snapshot().empty());
    EXPECT_EQ(stored(id)->xpEarned, 30);
}

TEST_F(FocusProviderTest, AbandonFollowsTheDisciplineMode) {
    // Where the session stands when END SESSION is asked for.
    enum class At { focus, breakRunning, breakPaused, requestedBreak, requestedBreakPaused };
    struct Case {
        const char* mode;
        At at;
        bool allowed;
    };
    // Beast is never ended early, whatever the phase and whether paused; strict only outside focus.
    std::vector<Case> cases;
    // Four modes at five places make 20 cases. Gentle and balanced allow all five places, strict
    // the four breaks, and beast none.
    for (const char* mode : {"gentle", "balanced", "strict", "beast"}) {
        const bool beast = std::string(mode) == "beast";
        const bool strict = std::string(mode) == "strict";
        cases.push_back({mode, At::focus, !beast && !strict});
        for (At at : {At::breakRunning, At::breakPaused, At::requestedBreak, At::requestedBreakPaused})
            cases.push_back({mode, at, !beast});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " at " + std::to_string(static_cast<int>(c.at)));
        start(50, 25, c.mode);
        // 25 minutes end the first block, so the regular break is running.
        if (c.at == At::breakRunning || c.at == At::breakPaused) advance(25min);
        if (c.at == At::requestedBreak || c.at == At::requestedBreakPaused) {
            // A break asked for 3 minutes into the block, with 22 minutes of it still to come.
            advance(3min);
            runSync(focus_->startRequestedBreak(db(), 5));
            settle(idle());
        }
        if (c.at == At::breakPaused || c.at == At::requestedBreakPaused) {
            focus_->pauseSession();
            settle(idle());
            ASSERT_EQ(focus_->state(), FocusState::paused);
        }
        const bool inBreak = c.at != At::focus;
        // Makes sure the steps above really led to the phase the case is about, as the expected
        // answer depends on it.
        ASSERT_EQ(focus_->phase() != FocusPhase::focus, inBreak);
        EXPECT_EQ(focus_->canAbandonSession(), c.allowed);
        const std::string id = focus_->session()->id;
        // The mode passed here is "balanced" in every case, yet strict and beast sessions still
        // refuse: the mode the session was started with decides.
        runSync(focus_->abandonSession(db(), "balanced"));
        settle(idle());
        EXPECT_EQ(focus_->state() == FocusState::idle, c.allowed);
        if (c.allowed) {
            const auto record = stored(id);
            ASSERT_TRUE(record);
            EXPECT_FALSE(record->wasCompleted);
            EXPECT_TRUE(record->wasInterrupted);
            EXPECT_EQ(record->xpEarned, 0);
            EXPECT_TRUE(snapshot().empty());
        } else {
            EXPECT_NE(focus_->state(), FocusState::idle);
            EXPECT_FALSE(snapshot().empty());
            // There may be no record of the running session yet. If there is one, it must not be
            // marked as interrupted.
            EXPECT_FALSE(stored(id) && stored(id)->wasInterrupted);
            // Leave the session through the end of its time instead.
            focus_->resumeSession();
            // More than is left in any refused case. The longest is the requested break: 5 + 22 +
            // 5 + 25 = 57 minutes. The resume before it has an effect only on the paused cases.
            advance(80min);
            ASSERT_EQ(focus_->state(), FocusState::completed);
            runSync(focus_->finishCompletedSession());
        }
    }
    const auto abandoned = activity(ActivityType::focusAbandoned);
    // One entry for each allowed case, 14 in all; a refused attempt leaves no entry.
    ASSERT_EQ(abandoned.size(), static_cast<std::size_t>(std::count_if(
                                    cases.begin(), cases.end(), [](const Case& c) { return c.allowed; })));
    EXPECT_EQ(abandoned[0].details, std::optional<std::string>("Abandoned focus session"));
    EXPECT_EQ(abandoned[0].xpEarned, 0);
}

TEST_F(FocusProviderTest, ACompletedSessionIsNeverRewrittenAsAbandoned) {
    start(25, 25);
    const std::string id = focus_->session()->id;
    advance(25min);
    ASSERT_EQ(focus_->state(), FocusState::completed);
    // Leaving the completed view this way is allowed, so the protection has to lie in what
    // abandonSession writes, not in whether it may be called.
    ASSERT_TRUE(focus_->canAbandonSession());
    runSync(focus_->abandonSession(db(), "balanced"));
    EXPECT_EQ(focus_->state(), FocusState::idle);
    const auto record = stored(id);
    ASSERT_TRUE(record);
    // For a completed session, abandoning just closes it: the record keeps its completion and its
    // 30 points, and no abandon entry is logged.
    EXPECT_TRUE(record->wasCompleted);
    EXPECT_FALSE(record->wasInterrupted);
    EXPECT_EQ(record->xpEarned, 30);
    EXPECT_TRUE(activity(ActivityType::focusAbandoned).empty());
}

TEST_F(FocusProviderTest, AbandonLeavesARecordedCompletionAloneByEitherSign) {
    // Each sign alone keeps the completion: the completed state (a completed snapshot written
    // without its completion time), and the completion time (set while the session still runs,
    // as it is while the completion is being stored).
    struct Case {
        const char* name;
        FocusState state;
        bool completedAt;
    };
    const Case cases[] = {{"completed, no completion time", FocusState::completed, false},
                          {"running, completion time set", FocusState::running, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        focus::FocusSnapshot s;
        // A separate id per case, so the record found at the end can't be the one the previous
        // case left.
        s.session.id = std::string("kept-") + c.name;
        s.session.startedAt = DateTime::now().plusMinutes(-30);
        s.session.durationMinutes = 50;
        s.session.wasCompleted = true;
        s.session.xpEarned = 30;
        if (c.completedAt) s.session.completedAt = DateTime::now().plusMinutes(-1);
        s.state = c.state;
        s.phase = FocusPhase::focus;
        s.focusDurationMinutes = 50;
        s.totalSeconds = 1500;
        s.remainingSeconds = 600;
        // A running snapshot needs an end that is still ahead; without one, the restore would end
        // the phase itself before the abandon is tried.
        if (c.state == FocusState::running) s.phaseEndsAt = DateTime::now().plusMinutes(10);
        runSync(env_->storage->setActiveFocusSessionJson(focus::encodeSnapshot(s)));
        runSync(focus_->restoreActiveSession(*env_->storage, db()));
        settle(idle());
        // The restore has to leave the state as planted, or the case would no longer test the sign
        // it is named after.
        ASSERT_EQ(focus_->state(), c.state);
        ASSERT_TRUE(focus_->canAbandonSession());
        runSync(focus_->abandonSession(db(), "balanced"));
        settle(idle());
        EXPECT_EQ(focus_->state(), FocusState::idle);
        const auto record = stored(s.session.id);
        ASSERT_TRUE(record);
        EXPECT_TRUE(record->wasCompleted);
        EXPECT_FALSE(record->wasInterrupted);
        EXPECT_EQ(record->xpEarned, 30);
    }
    EXPECT_TRUE(activity(ActivityType::focusAbandoned).empty());
}

TEST_F(FocusProviderTest, ARestartRebuildsTheSessionFromItsSnapshot) {
    start(100, 25, "strict", {"game.exe", "chat.exe"});
    const std::string id = focus_->session()->id;
    // 40 minutes are one block, its break and 10 minutes of the second block.
    advance(25min + 5min + 10min);  // round 2, 10 minutes in
    ASSERT_EQ(focus_->phase(), FocusPhase::focus);
    ASSERT_EQ(focus_->completedRounds(), 1);
    focus_.reset();  // the app ends

    // The provider is gone, so no tick of its own sees these minutes. 10 + 2 of the 25 are then
    // over, which gives the 13 left below.
    advance(2min);  // two minutes pass before it starts again
    focus_ = std::make_unique<FocusProvider>();
    runSync(focus_->loadTodaySessions(db()));
    runSync(focus_->restoreActiveSession(*env_->storage, db()));
    settle(idle());
    EXPECT_EQ(focus_->state(), FocusState::running);
    EXPECT_EQ(focus_->session()->id, id);
    EXPECT_EQ(focus_->phase(), FocusPhase::focus);
    EXPECT_EQ(focus_->completedRounds(), 1);
    EXPECT_EQ(focus_->remainingSeconds(), 13 * 60);
    EXPECT_EQ(focus_->disciplineMode(), "strict");
    EXPECT_EQ(focus_->sessionBlockedApps(), (std::vector<std::string>{"game.exe", "chat.exe"}));
    // The restored list of programs is also the configured one, so both views agree after a
    // restart.
    EXPECT_EQ(focus_->configuredBlockedApps(), focus_->sessionBlockedApps());
    EXPECT_EQ(focus_->focusDurationMinutes(), 100);
    EXPECT_TRUE(focus_->isTicking());
    // The discipline mode came back with the session: in a strict focus phase a restart is no way
    // to end early.
    EXPECT_FALSE(focus_->canAbandonSession());

    // The rest of the second block, then the third and fourth, each after a short break: 73
    // minutes.
    advance(13min + 5min + 25min + 5min + 25min);
    EXPECT_EQ(focus_->state(), FocusState::completed);
    EXPECT_EQ(stored(id)->xpEarned, 30);
}

TEST_F(FocusProviderTest, RestoreCatchesUpAPhaseEndThatPassed) {
    struct Case {
        const char* name;
        std::int64_t duration;
        FocusPhase phase;
        std::int64_t rounds;
        std::int64_t startedMinutesAgo;
        std::int64_t phaseEndedMinutesAgo;
        FocusState expectedState;
        FocusPhase expectedPhase;
    };
    // Three outcomes for a phase that ended while the app was closed. After the last block the
    // session is complete. In a break, with the start so long ago that the whole session would be
    // over, it is completed too instead of starting the next block. With rounds and time left, the
    // next phase begins.
    const Case cases[] = {
        {"last block ended", 50, FocusPhase::focus, 1, 40, 5, FocusState::completed, FocusPhase::focus},
        {"session time over, in a break", 60, FocusPhase::shortBreak, 1, 180, 150, FocusState::completed,
         FocusPhase::focus},
        {"a block ended, rounds left", 100, FocusPhase::focus, 0, 30, 5, FocusState::running,
         FocusPhase::shortBreak},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        focus::FocusSnapshot s;
        s.session.id = std::string("restored-") + c.name;
        s.session.startedAt = DateTime::now().plusMinutes(-c.startedMinutesAgo);
        s.session.durationMinutes = c.duration;
        s.session.pomodoroRoundIndex = c.rounds;
        s.phase = c.phase;
        s.completedRounds = c.rounds;
        s.focusDurationMinutes = c.duration;
        s.phaseEndsAt = DateTime::now().plusMinutes(-c.phaseEndedMinutesAgo);
        s.totalSeconds = 1500;
        runSync(env_->storage->setActiveFocusSessionJson(focus::encodeSnapshot(s)));
        // Taken after the snapshot is planted, so that the comparison below covers the restore
        // alone.
        const auto chimesBefore = env_->audio.plays.size();

        runSync(focus_->restoreActiveSession(*env_->storage, db()));
        settle(idle());
        EXPECT_EQ(focus_->state(), c.expectedState);
        EXPECT_EQ(focus_->phase(), c.expectedPhase);
        if (c.expectedState == FocusState::completed) {
            const auto record = stored(s.session.id);
            ASSERT_TRUE(record);
            EXPECT_TRUE(record->wasCompleted);
            EXPECT_EQ(record->xpEarned, 30);
            // A session completed in this way counts its full number of rounds, even where the
            // snapshot still held fewer.
            EXPECT_EQ(focus_->completedRounds(), focus_->totalRoundsPlanned());
            EXPECT_EQ(env_->audio.plays.size(), chimesBefore);  // no sound for a session that ended unseen
            EXPECT_TRUE(snapshot().empty());
            runSync(focus_->finishCompletedSession());
        } else {
            // The block ended 5 minutes ago, but the break is not shortened by that: it gets its
            // full 300 seconds from the moment of the restore.
            EXPECT_EQ(focus_->remainingSeconds(), 300);  // the break starts now
            EXPECT_EQ(focus_->phaseEnd(), DateTime::now().plusMinutes(5));
            EXPECT_TRUE(focus_->isTicking());
        }
    }
}

TEST_F(FocusProviderTest, ARunningSnapshotWithoutAPhaseEndEndsThatPhaseOnRestore) {
    focus::FocusSnapshot s;
    s.session.id = "no-phase-end";
    s.session.startedAt = DateTime::now().plusMinutes(-10);
    s.session.durationMinutes = 100;
    s.focusDurationMinutes = 100;
    // Running, but phaseEndsAt is left out. The stored 900 seconds can't be trusted without an end
    // to measure them by, so the restore treats the phase as over and does not run them down.
    s.state = FocusState::running;
    s.phase = FocusPhase::focus;
    s.remainingSeconds = 900;
    s.totalSeconds = 1500;
    runSync(env_->storage->setActiveFocusSessionJson(focus::encodeSnapshot(s)));
    runSync(focus_->restoreActiveSession(*env_->storage, db()));
    settle(idle());
    EXPECT_EQ(focus_->state(), FocusState::running);
    EXPECT_EQ(focus_->phase(), FocusPhase::shortBreak);
    // The block counts as a completed round, and its break starts now at full length.
    EXPECT_EQ(focus_->completedRounds(), 1);
    EXPECT_EQ(focus_->remainingSeconds(), 300);
    EXPECT_EQ(focus_->phaseEnd(), DateTime::now().plusMinutes(5));
    EXPECT_TRUE(focus_->isTicking());
}

// Each snapshot holds a session whose time has passed, so the restore completes it and has to
// choose the category itself. Capitals do not matter ("RUN"), and a title with no known word gets
// "Work".
TEST_F(FocusProviderTest, AnEndedSessionWithoutCategoryGetsOneFromItsTaskTitle) {
    const struct {
        const char* title;
        const char* category;
    } cases[] = {{"Morning RUN", "Health"},
                 {"Read chapter 3", "Learning"},
                 {"Pay the invoice", "Finance"},
                 {"Meditation", "Work"},  // whole words only
                 {"Unread mail", "Work"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        focus::FocusSnapshot s;
        s.session.id = std::string("titled-") + c.title;
        s.session.startedAt = DateTime::now().plusMinutes(-30);
        s.phaseEndsAt = DateTime::now().plusMinutes(-5);
        s.activeTaskTitle = c.title;
        runSync(env_->storage->setActiveFocusSessionJson(focus::encodeSnapshot(s)));
        runSync(focus_->restoreActiveSession(*env_->storage, db()));
        settle(idle());
        ASSERT_EQ(focus_->state(), FocusState::completed);
        const auto record = stored(s.session.id);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->category, std::optional<std::string>(c.category));
        runSync(focus_->finishCompletedSession());
    }
}

TEST_F(FocusProviderTest, SnapshotsThatCannotBeReadLeaveTheStateIdle) {
    // A sound snapshot spoiled by one value read late: nothing read before it may be kept.
    auto spoiled = [](const char* key, json::Json value) {
        focus::FocusSnapshot s;
        s.session.id = "spoiled";
        s.session.startedAt = DateTime::now().plusMinutes(-5);
        s.phaseEndsAt = DateTime::now().plusMinutes(20);
        s.focusDurationMinutes = 90;
        s.focusBlockMinutes = 30;
        s.activeTaskTitle = "Report";
        json::Json j = *json::parse(focus::encodeSnapshot(s));
        j[key] = std::move(value);
        return json::dump(j);
    };
    const struct {
        std::string text;
        // Whether the text stays in storage. An object that can't be read as a snapshot is
        // removed; text that is no object at all is left as it is.
        bool kept;
    } cases[] = {{R"({"state":1,"session":{"id":1}})", false},
                 {R"({"state":9,"session":{"id":"x","startedAt":"2026-03-11T09:00:00.000"}})", false},
                 {spoiled("blockedSites", "news.com"), false},
                 {spoiled("sessionMode", 7), false},
                 {spoiled("disciplineMode", 3), false},
                 {R"(["not", "a", "map"])", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        runSync(env_->storage->setActiveFocusSessionJson(c.text));
        runSync(focus_->restoreActiveSession(*env_->storage, db()));
        settle(idle());
        EXPECT_EQ(focus_->state(), FocusState::idle);
        EXPECT_FALSE(focus_->session());
        EXPECT_FALSE(focus_->isTicking());
        EXPECT_FALSE(focus_->phaseEnd());
        EXPECT_FALSE(focus_->activeTaskTitle());
        // 25 and 25 are the provider's initial settings, not the 90 and 30 of the spoiled
        // snapshots.
        EXPECT_EQ(focus_->focusDurationMinutes(), 25);
        EXPECT_EQ(focus_->focusBlockMinutes(), 25);
        EXPECT_EQ(focus_->sessionMode(), SessionMode::blocking);
        EXPECT_EQ(snapshot().empty(), !c.kept);
    }
    // The refused sessions did not reach the database either.
    EXPECT_FALSE(stored("spoiled"));
}

TEST_F(FocusProviderTest, ARestoreThatFailsAfterReadingEndsIdleNotHalfRunning) {
    start(50, 25);
    ASSERT_FALSE(snapshot().empty());
    // Only the new provider should meet the closed boxes, so the old one goes first and its work
    // is allowed to settle.
    focus_.reset();
    // The boxes are gone, so storing the restored session fails half-way through the restore.
    settle();
    BoxStore::instance().closeAllForTests();
    focus_ = std::make_unique<FocusProvider>();
    // Set up before the restore, because the failure is reported in the log and not to the caller.
    LogCapture logs;
    runSync(focus_->restoreActiveSession(*env_->storage, db()));
    settle(idle());
    EXPECT_EQ(focus_->state(), FocusState::idle);
    EXPECT_FALSE(focus_->session());
    EXPECT_FALSE(focus_->isTicking());
    // The snapshot is removed as well, so the next start does not run into the same session again.
    EXPECT_TRUE(snapshot().empty());
    EXPECT_TRUE(logs.contains("[Focus] restore error: "));
}

TEST_F(FocusProviderTest, ACompletedSnapshotIsShownOnceAndDropped) {
    focus::FocusSnapshot s;
    s.session.id = "done";
    s.session.startedAt = DateTime::now().plusMinutes(-30);
    s.session.wasCompleted = true;
    s.state = FocusState::completed;
    runSync(env_->storage->setActiveFocusSessionJson(focus::encodeSnapshot(s)));
    runSync(focus_->restoreActiveSession(*env_->storage, db()));
    settle(idle());
    EXPECT_EQ(focus_->state(), FocusState::completed);
    EXPECT_FALSE(focus_->isTicking());
    // Dropped on the restore itself, without waiting for the user to close the view; a further
    // restart finds nothing to show.
    EXPECT_TRUE(snapshot().empty());
}

TEST_F(FocusProviderTest, APausedSnapshotComesBackPausedEvenDaysLater) {
    start(50, 25);
    // One minute into the break, which leaves 4 of its 5 minutes, the 240 seconds expected below.
    advance(26min);
    focus_->pauseSession();
    ASSERT_EQ(focus_->state(), FocusState::paused);
    focus_.reset();
    // Three days pass on the clock alone. A paused snapshot has no phase end that could have
    // passed, so there is nothing to catch up and the count is unchanged.
    env_->clock.set(DateTime::now().plusSeconds(3 * 86400));
    focus_ = std::make_unique<FocusProvider>();
    runSync(focus_->restoreActiveSession(*env_->storage, db()));
    settle(idle());
    EXPECT_EQ(focus_->state(), FocusState::paused);
    EXPECT_EQ(focus_->phase(), FocusPhase::shortBreak);
    EXPECT_EQ(focus_->remainingSeconds(), 240);
    EXPECT_FALSE(focus_->isTicking());
}

TEST_F(FocusProviderTest, ReturningAfterABreakEndedLongAgoRunsOnePhaseEnd) {
    start(50, 25);
    advance(25min);
    ASSERT_EQ(focus_->phase(), FocusPhase::shortBreak);
    // Away for two hours: the break ended long ago, but no tick ran meanwhile.
    env_->clock.set(DateTime::now().plusSeconds(2 * 3600));
    // Coming back to the app starts the catch-up, with no need for a tick.
    env_->leaveAndReturn();
    settle(idle());
    EXPECT_EQ(focus_->phase(), FocusPhase::focus);
    EXPECT_EQ(focus_->state(), FocusState::running);
    // The block starts at the moment of return with its full 25 minutes. Had it been counted from
    // the break's real end, the two hours would have used up the rest of the session.
    EXPECT_EQ(focus_->phaseEnd(), DateTime::now().plusMinutes(25));
    // One phase end gives one chime, however long ago it was due.
    EXPECT_EQ(env_->chimes("sounds/break_end.wav"), 1);
    // The tick that follows finds nothing left to catch up.
    advance(1s);
    EXPECT_EQ(focus_->phase(), FocusPhase::focus);
    EXPECT_EQ(focus_->remainingSeconds(), 25 * 60 - 1);
}

TEST_F(FocusProviderTest, ACatchUpRunsAtMostTwelvePhaseEnds) {
    // The one-minute blocks are far shorter than the hours that pass below, so each phase is over
    // as soon as the clock moves.
    start(500, 1);  // 99 one-minute rounds
    ASSERT_EQ(focus_->totalRoundsPlanned(), 99);
    // Away for an hour, and every report to the desktop program takes another hour: each phase
    // the catch-up starts has ended again by the time it is under way.
    env_->clock.set(DateTime::now().plusSeconds(3600));
    // Moves the clock from inside the report, while the catch-up is still at work. The hook is
    // removed after the return, or later reports would go on moving time.
    env_->channel.onCall = [this](const FakeDeviceChannel::Call& call) {
        if (call.method == "syncFocusSessionState") env_->clock.advance(std::chrono::hours(1));
    };
    env_->leaveAndReturn();
    settle(idle());
    env_->channel.onCall = {};
    // Six focus ends and six break ends, then the loop stops; the session runs on.
    EXPECT_EQ(focus_->state(), FocusState::running);
    EXPECT_EQ(focus_->completedRounds(), 6);
    EXPECT_EQ(focus_->phase(), FocusPhase::focus);
    EXPECT_TRUE(focus_->isTicking());
    // The limit stops the catch-up; it does not complete the session, so no completion is logged.
    EXPECT_TRUE(activity(ActivityType::focusCompleted).empty());
}

TEST_F(FocusProviderTest, ViolationsKeepTheNewest300WithOneActivityEntryEach) {
    std::vector<FocusViolationModel> storedList;
    // The stored entries are 60 to 369 minutes old, all older than the five that arrive below.
    for (int i = 0; i < 310; ++i) {
        FocusViolationModel v;
        v.id = "old-" + std::to_string(i);
        v.timestamp = DateTime::now().plusMinutes(-60 - i);
        v.appName = "Old";
        storedList.push_back(v);
    }
    runSync(env_->storage->setFocusViolationsJson(focus::encodeViolations(storedList)));
    // What the desktop program would hand over: entries without an id, the first of them also
    // without a program name.
    json::Json pending = json::Json::array();
    for (int i = 0; i < 5; ++i)
        pending.push_back({{"timestamp", DateTime::now().plusMinutes(-i).millisecondsSinceEpoch()},
                           {"packageName", "C:/x/chrome.exe"},
                           {"appName", i == 0 ? "" : "Chrome"},
                           {"disciplineMode", "strict"}});
    env_->channel.violationBatches.push_back(json::dump(pending));

    runSync(focus_->refreshFocusViolations(db()));
    const auto kept = focus_->focusViolations();
    ASSERT_EQ(kept.size(), 300u);
    // The incoming entries had no id, so the provider has to give them one.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(kept[i].id.empty());
    EXPECT_EQ(kept[5].id, "old-0");
    // Five new entries leave room for 295 old ones, old-0 to old-294.
    EXPECT_EQ(kept.back().id, "old-294");
    // The stored list and the one in memory must be the same after the merge.
    EXPECT_EQ(focus::decodeViolations(env_->storage->focusViolationsJson()), kept);
    const auto entries = activity(ActivityType::focusViolation);
    ASSERT_EQ(entries.size(), 5u);
    // A set, because four of the five texts are equal. The entry without a program name uses its
    // package path in the text.
    std::set<std::string> details;
    for (const auto& e : entries) details.insert(*e.details);
    EXPECT_EQ(details, (std::set<std::string>{"Chrome blocked during strict mode",
                                              "C:/x/chrome.exe blocked during strict mode"}));

    // Nothing new: the list in memory stays, nothing is written or logged again.
    runSync(focus_->refreshFocusViolations(db()));
    EXPECT_EQ(activity(ActivityType::focusViolation).size(), 5u);
}

TEST_F(FocusProviderTest, OverlappingDrainsKeepEveryViolation) {
    auto batch = [](const char* app, int minutesAgo) {
        json::Json list = json::Json::array();
        list.push_back({{"timestamp", DateTime::now().plusMinutes(-minutesAgo).millisecondsSinceEpoch()},
                        {"appName", app},
                        {"disciplineMode", "balanced"}});
        return json::dump(list);
    };
    // Each drain takes one batch from the channel, so the two calls below get one violation each.
    env_->channel.violationBatches = {batch("First", 2), batch("Second", 1)};
    // Tasks of this kind start when they are created, so both drains are under way before either
    // is waited for. If each read the stored list, merged and wrote it back unguarded, the later
    // write would lose the other's violation.
    auto a = focus_->refreshFocusViolations(db());
    auto b = focus_->refreshFocusViolations(db());
    runSync(std::move(a));
    runSync(std::move(b));
    const auto stored = focus::decodeViolations(env_->storage->focusViolationsJson());
    ASSERT_EQ(stored.size(), 2u);
    // Newest first, whichever drain finished last.
    EXPECT_EQ(stored[0].appName, "Second");
    EXPECT_EQ(stored[1].appName, "First");
    EXPECT_EQ(activity(ActivityType::focusViolation).size(), 2u);
}

TEST_F(FocusProviderTest, ViolationsOtherDevicesRecordedAreTakenOnceAndOwnOnesNeverTwice) {
    const DateTime at = DateTime::now().plusMinutes(-30);
    // This device's own violation, its entry logged before entry ids were made from violation ids.
    FocusViolationModel own{.id = "own-1", .timestamp = at, .appName = "Chrome", .disciplineMode = "strict"};
    runSync(env_->storage->setFocusViolationsJson(focus::encodeViolations({own})));
    // Has the time, program and mode of own-1 but an id that does not lead back to it. Taken for a
    // violation of another device, it would put own-1 in the list twice.
    runSync(db().insertActivityLog({.id = "legacy-entry",
                                    .timestamp = at,
                                    .type = ActivityType::focusViolation,
                                    .details = "Chrome blocked during strict mode"}));
    // Pulled from the cloud: one the other device logged, one this device logged under the made id.
    runSync(db().insertActivityLog({.id = "other-device-entry",
                                    .timestamp = at.plusMinutes(5),
                                    .type = ActivityType::focusViolation,
                                    .details = "game blocked during balanced mode"}));
    // The id is worked out from the violation's own id, which is what lets an entry that comes
    // back from the cloud be recognised.
    runSync(db().insertActivityLog({.id = FocusProvider::violationEntryId("own-1"),
                                    .timestamp = at,
                                    .type = ActivityType::focusViolation,
                                    .details = "Chrome blocked during strict mode"}));

    // The second load finds the foreign violation already in the list and must add nothing.
    for (int load = 0; load < 2; ++load) {
        SCOPED_TRACE("load " + std::to_string(load));
        runSync(focus_->loadTodaySessions(db()));
        settle(idle());
        const auto kept = focus_->focusViolations();
        // Three entries stand for two violations: both entries about Chrome belong to own-1. The
        // foreign one is 5 minutes newer and comes first, under its entry's id.
        ASSERT_EQ(kept.size(), 2u);
        EXPECT_EQ(kept[0].id, "other-device-entry");
        EXPECT_EQ(kept[0].appName, "game");
        EXPECT_EQ(kept[0].disciplineMode, "balanced");
        EXPECT_EQ(kept[1].id, "own-1");
        EXPECT_EQ(focus::decodeViolations(env_->storage->focusViolationsJson()), kept);
        // Taken in, not logged again.
        EXPECT_EQ(activity(ActivityType::focusViolation).size(), 3u);
    }
}

TEST(ViolationDetailsTest, TheEntryTextReadsBackAsNameAndMode) {
    struct Row {
        std::string details, name, mode;
    };
    // The name may itself contain " blocked during ", so the split is made at the last one: the
    // third row gives "a blocked during b" and "deep". Text without the full pattern becomes the
    // name as a whole, with an empty mode.
    const Row rows[] = {
        {"game blocked during balanced mode", "game", "balanced"},
        {"C:/x/chrome.exe blocked during strict mode", "C:/x/chrome.exe", "strict"},
        {"a blocked during b blocked during deep mode", "a blocked during b", "deep"},
        {"blocked during focus", "blocked during focus", ""},
        {"", "", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.details);
        EXPECT_EQ(focus::splitViolationDetails(r.details), std::make_pair(r.name, r.mode));
        // Rows without a mode did not come from the writer's pattern, so writing them again would
        // not give the same text.
        if (!r.mode.empty()) {
            EXPECT_EQ(focus::violationDetails(r.name, r.mode), r.details);
        }
    }
}

TEST_F(FocusProviderTest, BehaviourStateFollowsRunningOnly) {
    // A local object that refers to the fixture's provider, so it is gone before TearDown destroys
    // that provider.
    BehaviorUiProvider behaviour(*focus_);
    int changes = 0;
    QObject::connect(&behaviour, &BehaviorUiProvider::changed, [&] { ++changes; });
    EXPECT_EQ(behaviour.state(), BehavioralState::onTrack);
    start(50, 25);
    EXPECT_EQ(behaviour.state(), BehavioralState::focus);
    EXPECT_EQ(changes, 1);
    advance(10s);  // ticks notify the focus state, not the behaviour state
    EXPECT_EQ(changes, 1);
    // Together with the 10 seconds before, this is 10 seconds into the break, where pausing is
    // allowed. The running break itself changed nothing in this state.
    advance(25min);
    focus_->pauseSession();
    EXPECT_EQ(behaviour.state(), BehavioralState::onTrack);
    focus_->resumeSession();
    EXPECT_EQ(behaviour.state(), BehavioralState::focus);
    // The three changes are the start, the pause and the resume.
    EXPECT_EQ(changes, 3);
}

TEST_F(FocusProviderTest, BlockingThatCannotBeEnforcedIsReported) {
    // Switched off before the start, so the session begins without the means to block.
    env_->channel.protectionEnabled = false;
    start(50, 25);
    EXPECT_FALSE(focus_->canEnforce());
    EXPECT_TRUE(focus_->sessionBlockingUnavailable());
    advance(25min);  // in a break nothing is blocked, so nothing is unavailable
    EXPECT_FALSE(focus_->sessionBlockingUnavailable());
    // The change alone tells the provider nothing; it asks again when the app is returned to.
    env_->channel.protectionEnabled = true;
    env_->leaveAndReturn();
    settle(idle());
    EXPECT_TRUE(focus_->canEnforce());
}

// A signed-in backend with two pools (one row without an id).
class PoolBackend final : public OfflineBackendService {
  public:
    // A user id is what makes this backend count as signed in.
    std::optional<std::string> userId() const override { return std::string("user-1"); }
    QCoro::Task<std::vector<CloudRow>> fetchMyPools() override {
        // Counted so that the test can tell "no pools were fetched" from "the pools got no
        // notice".
        ++poolFetches;
        std::vector<CloudRow> rows;
        rows.push_back(CloudRow{{"id", "pool-a"}});
        // A pool without an id can't be addressed and has to be skipped, so two notices are
        // expected from three rows.
        rows.push_back(CloudRow{{"id", ""}});
        rows.push_back(CloudRow{{"id", "pool-b"}});
        co_return rows;
    }
    QCoro::Task<> insertBehaviorSignal(CloudRow context, std::string type, double value) override {
        // Keeps each signal in order of arrival, so a test can look at its type, context and value
        // afterwards.
        recorded.push_back({type, context, value});
        co_return;
    }
    struct Signal {
        std::string type;
        CloudRow context;
        double value;
    };
    std::vector<Signal> recorded;
    int poolFetches = 0;
};

TEST_F(FocusProviderTest, PoolNoticesAndBehaviourSignalsWhileSignedIn) {
    PoolBackend backend;
    BackendService::setInstance(&backend);
    struct Notice {
        std::string body, event, pool, title;
    };
    std::vector<Notice> notices;
    // Without a push sender there is nobody to notify, so no pools are fetched.
    runSync(PoolNotices::send("body", "event", "title"));
    EXPECT_EQ(backend.poolFetches, 0);
    // The sender writes into the local list of notices and stays installed globally until it is
    // replaced at the end of the test.
    PoolNotices::setSender([&](std::string body, std::map<std::string, std::string> data, std::string pool,
                               std::string title) -> QCoro::Task<bool> {
        notices.push_back({body, data["event"], pool, title});
        co_return true;
    });
    start(25, 25);
    // Notices go out in the background after the start, so the test waits for their number and not
    // just for startSession.
    settle([&] { return notices.size() >= 2; });
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].pool, "pool-a");
    EXPECT_EQ(notices[1].pool, "pool-b");
    EXPECT_EQ(notices[0].event, "focus_started");
    EXPECT_EQ(notices[0].title, "Focus session started");
    EXPECT_EQ(notices[0].body, "A pool member started a focus session.");

    advance(25min);
    ASSERT_EQ(focus_->state(), FocusState::completed);
    // Two more, one for each pool with an id, on top of the two from the start.
    settle([&] { return notices.size() >= 4; });
    EXPECT_EQ(notices.back().event, "focus_completed");
    ASSERT_EQ(backend.recorded.size(), 1u);
    EXPECT_EQ(backend.recorded[0].type, "focus_completed");
    // The value of the signal is the session's focus time in minutes.
    EXPECT_DOUBLE_EQ(backend.recorded[0].value, 25.0);
    EXPECT_EQ(backend.recorded[0].context["pomodoroRoundsCompleted"], 1);
    EXPECT_EQ(backend.recorded[0].context["phase"], "focus");

    // The completed session is still held by the provider, because it has not been dismissed yet.
    // Classifying it changes the stored record, here from the category it got at its end to
    // "Learning", and sends a second signal.
    runSync(focus_->classifyCompletedSession(db(), std::string("What did you learn?"), "Learning", true,
                                             std::string("Read a chapter"), 0.8, std::string("Went well")));
    ASSERT_EQ(backend.recorded.size(), 2u);
    EXPECT_EQ(backend.recorded[1].type, "focus_classified");
    EXPECT_EQ(backend.recorded[1].context["learnedSummary"], "Read a chapter");
    const auto record = stored(focus_->session()->id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->category, std::optional<std::string>("Learning"));
    EXPECT_EQ(record->reflection, std::optional<std::string>("Went well"));

    // Both globals refer to locals of this test, and TearDown, which still works with the
    // provider, runs after those are gone.
    PoolNotices::setSender({});
    BackendService::setInstance(nullptr);
}

}  // namespace
}  // namespace tavix
