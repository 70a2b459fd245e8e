// The block challenge's rules on a manual clock with the real preferences store: one outcome per
// opening, the deadline checked on submit, attempts per calendar day and the cooldown.
#include <gtest/gtest.h>

#include "app/screens/common/challenge_session.h"
#include "app/services/storage/storage_service.h"
#include "tests/app/providers/provider_env.h"

namespace tavix {
namespace {

using providertest::ProviderEnv;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

class ChallengeSessionTest : public ::testing::Test {
  protected:
    ProviderEnv env{DateTime::local(2026, 3, 28, 23, 0)};
    PreferencesStore* prefs() { return StorageService::preferences(); }
    // The first draw always picks the arithmetic challenge with fixed operands.
    static RandomSource zeros() {
        return [](int) { return 0; };
    }
};

TEST_F(ChallengeSessionTest, RightAnswerWinsOnceWithTheReward) {
    ChallengeSession s("game.exe", ChallengeDifficulty::hard, {}, zeros());
    EXPECT_EQ(s.timeLimit(), seconds(45));
    const std::string answer = s.challenge().answer;
    EXPECT_TRUE(s.submit(answer));
    EXPECT_EQ(s.outcome(), ChallengeSession::Outcome::won);
    EXPECT_EQ(s.reward(), minutes(5));
    // Later answers and the clock change nothing.
    EXPECT_FALSE(s.submit("nonsense"));
    EXPECT_FALSE(s.expire());
    EXPECT_EQ(s.outcome(), ChallengeSession::Outcome::won);
}

TEST_F(ChallengeSessionTest, WrongAnswersByDifficulty) {
    ChallengeSession hard("game.exe", ChallengeDifficulty::hard);
    const int before = hard.generation();
    EXPECT_FALSE(hard.submit("not it"));
    EXPECT_FALSE(hard.finished());
    EXPECT_GT(hard.generation(), before);
    EXPECT_EQ(hard.errorText(), "Wrong. New challenge loaded. Quit if this app is not necessary.");

    ChallengeSession medium("game.exe", ChallengeDifficulty::medium);
    EXPECT_TRUE(medium.submit("not it"));
    EXPECT_EQ(medium.outcome(), ChallengeSession::Outcome::refused);
    EXPECT_EQ(medium.refusalText(), "Not this time. The block stays, and the next attempt unlocks in 30 minutes.");
}

TEST_F(ChallengeSessionTest, SubmitAfterTheDeadlineTimesOut) {
    ChallengeSession s("game.exe", ChallengeDifficulty::brutal, {}, zeros());
    env.clock.advance(seconds(20));
    EXPECT_EQ(s.remaining(), seconds(10));
    env.clock.advance(seconds(11));
    // The right answer, but too late: no break.
    EXPECT_TRUE(s.submit(s.challenge().answer));
    EXPECT_EQ(s.outcome(), ChallengeSession::Outcome::timedOut);
    EXPECT_EQ(s.refusalText(),
              "Time ran out. The break is denied, the block stays, and the next attempt unlocks in 1 hour.");
}

TEST_F(ChallengeSessionTest, AttemptsCountPerCalendarDay) {
    EXPECT_EQ(testsupport::runSync(ChallengeSession::bumpAttempts(prefs(), "game.exe")), 1);
    EXPECT_EQ(testsupport::runSync(ChallengeSession::bumpAttempts(prefs(), "game.exe")), 2);
    EXPECT_EQ(testsupport::runSync(ChallengeSession::bumpAttempts(prefs(), "other.exe")), 1);
    // 23:00 on the 28th plus 1h30 is the 29th (the night the clocks go forward): a new day.
    env.clock.advance(minutes(90));
    EXPECT_EQ(testsupport::runSync(ChallengeSession::bumpAttempts(prefs(), "game.exe")), 1);
    EXPECT_EQ(prefs()->getString("challenge_attempts_game.exe_day"), "2026-3-29");
}

TEST_F(ChallengeSessionTest, CooldownIsWrittenAndRunsOut) {
    EXPECT_EQ(ChallengeSession::cooldownLeft(prefs(), "game.exe", DateTime::now()), std::nullopt);
    testsupport::runSync(ChallengeSession::startCooldown(prefs(), "game.exe", ChallengeDifficulty::hard));
    EXPECT_EQ(ChallengeSession::cooldownLeft(prefs(), "game.exe", DateTime::now()), minutes(45));
    env.clock.advance(minutes(44));
    EXPECT_EQ(ChallengeSession::cooldownLeft(prefs(), "game.exe", DateTime::now()), minutes(1));
    env.clock.advance(minutes(1));
    EXPECT_EQ(ChallengeSession::cooldownLeft(prefs(), "game.exe", DateTime::now()), std::nullopt);
    EXPECT_EQ(ChallengeSession::cooldownLeft(nullptr, "game.exe", DateTime::now()), std::nullopt);
}

}  // namespace
}  // namespace tavix
