#pragma once
// The block challenge's rules without its view: the time limit on the monotonic clock, the outcome
// reached exactly once (the finished flag is set before anything is awaited), the attempts counted
// per calendar day and the cooldown written and honoured, all under one key per app.
#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/block_challenge.h"
#include "app/utils/date_time.h"

namespace tavix {

class PreferencesStore;

namespace challenge {
// A cooldown in whole minutes m (rounded up, at least 1): "<m> minutes" below an hour, else the
// whole hours followed by " hour" or " hours".
std::string cooldownLabel(std::chrono::milliseconds left);
// The cooldown a finished challenge writes: 30 minutes for easy and medium, 45 for hard, 90 for brutal.
std::chrono::minutes cooldownFor(ChallengeDifficulty difficulty);
// The attempts key's day: local year, month and day without leading zeros ("2026-3-7").
std::string attemptDay(const DateTime& now);
// The refusal shown while a cooldown runs.
std::string cooldownRefusal(std::chrono::milliseconds left);
}  // namespace challenge

class ChallengeSession {
  public:
    enum class Outcome { answering, won, refused, timedOut };

    ChallengeSession(std::string key, ChallengeDifficulty difficulty, std::vector<std::string> phrases = {},
                     RandomSource random = {});

    static std::string attemptKey(const std::string& key) { return "challenge_attempts_" + key; }
    static std::string cooldownKey(const std::string& key) { return "challenge_cooldown_" + key; }
    static std::chrono::milliseconds timeLimitFor(ChallengeDifficulty difficulty);
    // The time left of the key's cooldown at now; none when none runs (or no store).
    static std::optional<std::chrono::milliseconds> cooldownLeft(const PreferencesStore* prefs, const std::string& key,
                                                                 const DateTime& now);
    // Counts one more opening today (from 1 on the first opening of each local day).
    static QCoro::Task<int> bumpAttempts(PreferencesStore* prefs, std::string key);
    // Writes now plus the difficulty's cooldown under the key.
    static QCoro::Task<> startCooldown(PreferencesStore* prefs, std::string key, ChallengeDifficulty difficulty);

    const BlockChallenge& challenge() const { return challenge_; }
    ChallengeDifficulty difficulty() const { return difficulty_; }
    const std::string& key() const { return key_; }
    std::chrono::milliseconds timeLimit() const { return limit_; }
    // Time left on the monotonic clock, at least zero.
    std::chrono::milliseconds remaining() const;
    Outcome outcome() const { return outcome_; }
    bool finished() const { return outcome_ != Outcome::answering; }
    const std::optional<std::string>& errorText() const { return error_; }
    // Bumped whenever a new challenge replaces the shown one.
    int generation() const { return generation_; }

    // An answer: past the deadline the sheet times out instead; right, or wrong at easy or medium,
    // finishes it; wrong at hard or brutal loads a new challenge. True when this call finished it.
    bool submit(const std::string& answer);
    // The clock ran out: finishes it (timed out) unless it already finished. True when this call did.
    bool expire();

    // The break a correct answer earns.
    std::chrono::minutes reward() const { return breakRewardFor(difficulty_); }
    // The refusal of a finished, lost sheet.
    std::string refusalText() const;

  private:
    void next();

    std::string key_;
    ChallengeDifficulty difficulty_;
    std::vector<std::string> phrases_;
    ChallengeGenerator generator_;
    BlockChallenge challenge_;
    std::chrono::milliseconds limit_;
    std::int64_t deadlineNanos_;
    Outcome outcome_ = Outcome::answering;
    std::optional<std::string> error_;
    int generation_ = 0;
};

}  // namespace tavix
