#pragma once
// The small challenge the stricter discipline modes ask before a break from a blocked app: an
// arithmetic question, a number sequence, a phrase to type, or a code to memorise and type back.
#include "app/models/enum_names.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavix {

enum class ChallengeKind { math, sequence, typing, recall };
enum class ChallengeDifficulty { easy, medium, hard, brutal };

template <>
struct EnumInfo<ChallengeKind> {
    static constexpr std::string_view type = "ChallengeKind";
    static constexpr std::array<std::string_view, 4> names = {"math", "sequence", "typing", "recall"};
};
template <>
struct EnumInfo<ChallengeDifficulty> {
    static constexpr std::string_view type = "ChallengeDifficulty";
    static constexpr std::array<std::string_view, 4> names = {"easy", "medium", "hard", "brutal"};
};

struct BlockChallenge {
    ChallengeKind kind = ChallengeKind::math;
    std::string prompt{};
    std::string answer{};
    std::optional<std::string> display{};  // sequence, phrase or code; none for math
    bool textInput = false;                // typed text (typing, recall) rather than a number

    // Input and answer compared after trimming, lower-casing and collapsing white space runs to one
    // blank ("042" is not "42").
    bool accepts(std::string_view input) const;

    bool operator==(const BlockChallenge&) const = default;
};

// "gentle" easy, "balanced" medium, "strict" hard, "beast" brutal (any case); anything else medium.
ChallengeDifficulty difficultyForMode(std::string_view mode);
// True for "strict" and "beast" (any case).
bool challengeRequiredForMode(std::string_view mode);
// The break a solved challenge earns: 15, 10, 5 or 2 minutes.
std::chrono::minutes breakRewardFor(ChallengeDifficulty difficulty);

// The next draw: an integer uniformly in 0..n-1 (n >= 1). A draw outside that range is wrapped into it.
using RandomSource = std::function<int(int n)>;

class ChallengeGenerator {
  public:
    static constexpr std::string_view kRecallAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    static const std::vector<std::string>& fixedPhrases();

    // A general-purpose generator seeded from the system's entropy.
    ChallengeGenerator();
    explicit ChallengeGenerator(RandomSource source);

    // phrases: the user's own words for the typing challenge (onboarding targets, then the answers
    // to question 2 and 1, then the occupation, each only when not empty).
    BlockChallenge generate(ChallengeDifficulty difficulty, const std::vector<std::string>& phrases = {});

  private:
    int next(int n);
    BlockChallenge math(ChallengeDifficulty d);
    BlockChallenge sequence(ChallengeDifficulty d);
    BlockChallenge typing(const std::vector<std::string>& phrases);
    BlockChallenge recall(ChallengeDifficulty d);

    RandomSource source_;
};

}  // namespace tavix
