/*
 * Runs one challenge from its first question to a fixed outcome, and keeps the per-key attempt
 * count and cooldown in the preferences. The constructor sets a single deadline and loads the
 * first challenge; submit() and expire() then move the outcome away from answering, after which
 * neither changes it again. The static functions need no session, so a cooldown can be checked
 * before one is built. The deadline uses the monotonic clock, while cooldowns are stored as
 * wall-clock milliseconds.
 */
#include "app/screens/common/challenge_session.h"

#include <algorithm>

#include "app/services/storage/preferences_store.h"
#include "common/clock.h"

namespace tavix {

using std::chrono::milliseconds;

namespace challenge {

std::string cooldownLabel(std::chrono::milliseconds left) {
    // Adding 59,999 before the division rounds up: 60,001 ms gives 120,000 / 60,000 = 2. Zero or
    // less is raised to 1.
    const std::int64_t m = std::max<std::int64_t>(1, (left.count() + 59'999) / 60'000);
    if (m < 60) return std::to_string(m) + " minutes";
    // Minutes past the hour are dropped, so 90 reads "1 hour".
    const std::int64_t h = m / 60;
    return std::to_string(h) + (h == 1 ? " hour" : " hours");
}

std::string cooldownRefusal(std::chrono::milliseconds left) {
    return "The block stays, and the next attempt unlocks in " + cooldownLabel(left) + ".";
}

std::chrono::minutes cooldownFor(ChallengeDifficulty difficulty) {
    switch (difficulty) {
        case ChallengeDifficulty::hard:
            return std::chrono::minutes(45);
        case ChallengeDifficulty::brutal:
            return std::chrono::minutes(90);
        default:
            return std::chrono::minutes(30);
    }
}

std::string attemptDay(const DateTime& now) {
    const auto f = now.toLocal().fields();
    return std::to_string(f.year) + "-" + std::to_string(f.month) + "-" + std::to_string(f.day);
}

}  // namespace challenge

ChallengeSession::ChallengeSession(std::string key, ChallengeDifficulty difficulty, std::vector<std::string> phrases,
                                   RandomSource random)
    : key_(std::move(key)), difficulty_(difficulty), phrases_(std::move(phrases)),
      generator_(random ? ChallengeGenerator(std::move(random)) : ChallengeGenerator()),
      limit_(timeLimitFor(difficulty)) {
    // Set once: challenges loaded later by next() share this deadline, so a wrong answer buys no
    // extra time.
    deadlineNanos_ = Clock::instance().monotonicNanos() + std::chrono::nanoseconds(limit_).count();
    next();
}

milliseconds ChallengeSession::timeLimitFor(ChallengeDifficulty difficulty) {
    switch (difficulty) {
        case ChallengeDifficulty::easy:
            return std::chrono::seconds(90);
        case ChallengeDifficulty::medium:
            return std::chrono::seconds(60);
        case ChallengeDifficulty::hard:
            return std::chrono::seconds(45);
        case ChallengeDifficulty::brutal:
            return std::chrono::seconds(30);
    }
    return std::chrono::seconds(60);
}

std::optional<milliseconds> ChallengeSession::cooldownLeft(const PreferencesStore* prefs, const std::string& key,
                                                           const DateTime& now) {
    if (!prefs) return std::nullopt;
    const auto until = prefs->getInt(cooldownKey(key));
    if (!until) return std::nullopt;
    const std::int64_t left = *until - now.millisecondsSinceEpoch();
    // A cooldown that ends exactly now is already over.
    if (left <= 0) return std::nullopt;
    return milliseconds(left);
}

QCoro::Task<int> ChallengeSession::bumpAttempts(PreferencesStore* prefs, std::string key) {
    if (!prefs) co_return 1;
    const std::string today = challenge::attemptDay(DateTime::now());
    std::int64_t count = 0;
    // A count stored under another day is ignored, which leaves 0 here and makes this opening
    // number 1.
    if (prefs->getString(attemptKey(key) + "_day") == today) count = prefs->getInt(attemptKey(key)).value_or(0);
    co_await prefs->setString(attemptKey(key) + "_day", today);
    co_await prefs->setInt(attemptKey(key), count + 1);
    co_return static_cast<int>(count + 1);
}

QCoro::Task<> ChallengeSession::startCooldown(PreferencesStore* prefs, std::string key,
                                              ChallengeDifficulty difficulty) {
    if (!prefs) co_return;
    const std::int64_t until = DateTime::now().millisecondsSinceEpoch() +
                               std::chrono::duration_cast<milliseconds>(challenge::cooldownFor(difficulty)).count();
    co_await prefs->setInt(cooldownKey(key), until);
}

milliseconds ChallengeSession::remaining() const {
    const std::int64_t left = deadlineNanos_ - Clock::instance().monotonicNanos();
    // The cast cuts fractions: 999,999 ns left becomes 0 ms, which submit() already treats as too
    // late.
    return left <= 0 ? milliseconds(0) : std::chrono::duration_cast<milliseconds>(std::chrono::nanoseconds(left));
}

void ChallengeSession::next() {
    challenge_ = generator_.generate(difficulty_, phrases_);
    // The first challenge gets generation 1, and callers compare the number to notice a
    // replacement.
    ++generation_;
}

bool ChallengeSession::submit(const std::string& answer) {
    if (finished()) return false;
    // The deadline is checked before the answer, so a right answer that comes late still times
    // out.
    if (remaining() <= milliseconds(0)) return expire();
    const bool ok = challenge_.accepts(answer);
    if (ok || difficulty_ == ChallengeDifficulty::easy || difficulty_ == ChallengeDifficulty::medium) {
        outcome_ = ok ? Outcome::won : Outcome::refused;
        return true;
    }
    // The outcome stays answering here, so the caller gets false and sees the change through
    // generation().
    next();
    error_ = "Wrong. New challenge loaded. Quit if this app is not necessary.";
    return false;
}

bool ChallengeSession::expire() {
    if (finished()) return false;
    outcome_ = Outcome::timedOut;
    return true;
}

std::string ChallengeSession::refusalText() const {
    // This names the full cooldown for the difficulty, not the time left of a stored one.
    const std::string label = challenge::cooldownLabel(challenge::cooldownFor(difficulty_));
    if (outcome_ == Outcome::timedOut)
        return "Time ran out. The break is denied, the block stays, and the next attempt unlocks in " + label + ".";
    return "Not this time. The block stays, and the next attempt unlocks in " + label + ".";
}

}  // namespace tavix
