/*
 * Builds break challenges and checks what the user answers. The mode text is turned into a
 * difficulty, the difficulty limits which kinds may be drawn, and the builder of the drawn kind
 * returns a question complete with its expected answer. Every random choice goes through next(),
 * so a given source of draws fully determines the challenge. Checking needs only the challenge
 * itself, not the generator that made it.
 */
#include "app/models/block_challenge.h"

#include "common/text.h"

#include <QString>

#include <memory>
#include <random>
#include <type_traits>

namespace tavix {

namespace {

// The length is passed on because a string_view need not end in a zero byte.
QString normalised(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toLower().simplified();
}

}  // namespace

bool BlockChallenge::accepts(std::string_view input) const {
    // Both sides get the same treatment, so a code shown as "AB2CD" is also accepted as " ab2cd ".
    // "AB 2CD" is refused, since a blank inside the text is shortened but not removed.
    return normalised(input) == normalised(answer);
}

ChallengeDifficulty difficultyForMode(std::string_view mode) {
    const std::string m = text::toLowerAscii(mode);
    if (m == "gentle") return ChallengeDifficulty::easy;
    if (m == "balanced") return ChallengeDifficulty::medium;
    if (m == "strict") return ChallengeDifficulty::hard;
    if (m == "beast") return ChallengeDifficulty::brutal;
    return ChallengeDifficulty::medium;
}

bool challengeRequiredForMode(std::string_view mode) {
    const std::string m = text::toLowerAscii(mode);
    // An unrecognised mode needs no challenge here, although difficultyForMode gives it medium.
    return m == "strict" || m == "beast";
}

std::chrono::minutes breakRewardFor(ChallengeDifficulty difficulty) {
    switch (difficulty) {
        case ChallengeDifficulty::easy:
            return std::chrono::minutes(15);
        case ChallengeDifficulty::medium:
            return std::chrono::minutes(10);
        case ChallengeDifficulty::hard:
            return std::chrono::minutes(5);
        case ChallengeDifficulty::brutal:
            return std::chrono::minutes(2);
    }
    // Reached only by a value outside the four members; the switch has no default, so compilers
    // can warn when a new member is left out.
    return std::chrono::minutes(15);
}

const std::vector<std::string>& ChallengeGenerator::fixedPhrases() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<std::string> kPhrases = {
        "i chose this block for a reason", "the scroll can wait until later",
        "this is the moment i said mattered", "i am not here by accident",
        "five minutes now costs an hour later"};
    return kPhrases;
}

ChallengeGenerator::ChallengeGenerator() {
    // The engine is shared because a std::function must be copyable: copies of a generator
    // continue one stream of draws instead of each repeating the same numbers.
    auto engine = std::make_shared<std::mt19937>(std::random_device{}());
    source_ = [engine](int n) { return std::uniform_int_distribution<int>(0, n - 1)(*engine); };
}

ChallengeGenerator::ChallengeGenerator(RandomSource source) : source_(std::move(source)) {}

int ChallengeGenerator::next(int n) {
    // With one choice or none, and with an empty source, the result is 0 and nothing is drawn.
    // This also keeps the modulo below from dividing by zero.
    if (n <= 1 || !source_) return 0;
    const int r = source_(n) % n;
    // The remainder keeps the sign of the draw, so negative ones are shifted up: a draw of -1 with
    // n = 3 leaves -1 and returns 2.
    return r < 0 ? r + n : r;
}

BlockChallenge ChallengeGenerator::generate(ChallengeDifficulty d, const std::vector<std::string>& phrases) {
    // Recall is offered from hard upwards and sequence from medium; hard and brutal share the same
    // kinds and differ in the numbers and lengths the builders choose.
    std::vector<ChallengeKind> kinds;
    switch (d) {
        case ChallengeDifficulty::easy:
            kinds = {ChallengeKind::math, ChallengeKind::typing};
            break;
        case ChallengeDifficulty::medium:
            kinds = {ChallengeKind::math, ChallengeKind::sequence, ChallengeKind::typing};
            break;
        case ChallengeDifficulty::hard:
        case ChallengeDifficulty::brutal:
            kinds = {ChallengeKind::math, ChallengeKind::sequence, ChallengeKind::typing,
                     ChallengeKind::recall};
            break;
    }
    switch (kinds[static_cast<size_t>(next(static_cast<int>(kinds.size())))]) {
        case ChallengeKind::math:
            return math(d);
        case ChallengeKind::sequence:
            return sequence(d);
        case ChallengeKind::typing:
            return typing(phrases);
        case ChallengeKind::recall:
            return recall(d);
    }
    // Each kind returns above; this gives the function a result on every path.
    return math(d);
}

BlockChallenge ChallengeGenerator::math(ChallengeDifficulty d) {
    // Texts are built by appending pieces in order.
    std::string prompt = "What is ";
    long long answer = 0;
    // Appends its arguments from left to right. The choice is made at compile time because
    // std::to_string would not compile for the text pieces.
    const auto put = [&prompt](auto... pieces) {
        ((prompt +=
          [](const auto& p) {
              if constexpr (std::is_integral_v<std::decay_t<decltype(p)>>) {
                  return std::to_string(p);
              } else {
                  return std::string(p);
              }
          }(pieces)),
         ...);
    };
    switch (d) {
        case ChallengeDifficulty::easy: {
            // Both numbers lie in 2..19. They are drawn in the order written, a before b, so a
            // scripted source gives a predictable question.
            const long long a = next(18) + 2, b = next(18) + 2;
            put(a, " + ", b);
            answer = a + b;
            break;
        }
        case ChallengeDifficulty::medium: {
            const long long a = next(12) + 3, b = next(12) + 3;
            put(a, " \u00d7 ", b);
            answer = a * b;
            break;
        }
        case ChallengeDifficulty::hard: {
            // The factors lie in 11..35 and c in 2..10, so the smallest answer is 11 × 11 − 10 =
            // 111 and a negative one cannot occur.
            const long long a = next(25) + 11, b = next(25) + 11, c = next(9) + 2;
            put("(", a, " \u00d7 ", b, ") \u2212 ", c);
            answer = a * b - c;
            break;
        }
        case ChallengeDifficulty::brutal: {
            const long long a = next(60) + 21, b = next(30) + 13, c = next(12) + 3;
            put("(", a, " \u00d7 ", b, ") + (", c, " \u00d7 ", a, ")");
            // Equal to the printed sum because a stands in both products: with a = 21, b = 13 and
            // c = 3, 273 + 63 = 336 = 21 × 16.
            answer = a * (b + c);
            break;
        }
    }
    prompt += '?';
    return BlockChallenge{.kind = ChallengeKind::math,
                          .prompt = std::move(prompt),
                          .answer = std::to_string(answer),
                          .display = std::nullopt,
                          .textInput = false};
}

BlockChallenge ChallengeGenerator::sequence(ChallengeDifficulty d) {
    const long long start = next(9) + 2;
    const long long step = next(9) + 3;
    long long terms[5];
    terms[0] = start;
    for (int k = 0; k < 4; ++k) {
        // Brutal widens the gap by one each time. From start 2 and step 3 it gives 2, 5, 9, 14,
        // 20, where the other levels give 2, 5, 8, 11, 14.
        terms[k + 1] = terms[k] + step + (d == ChallengeDifficulty::brutal ? k : 0);
    }
    std::string display;
    // Only the first four terms are shown; the fifth is the answer.
    for (int k = 0; k < 4; ++k) {
        display += std::to_string(terms[k]);
        display += ", ";
    }
    display += "?";
    return BlockChallenge{.kind = ChallengeKind::sequence,
                          .prompt = "What comes next?",
                          .answer = std::to_string(terms[4]),
                          .display = display,
                          .textInput = false};
}

BlockChallenge ChallengeGenerator::typing(const std::vector<std::string>& phrases) {
    std::vector<std::string> candidates;
    for (const auto& p : phrases) {
        // The length is taken after trimming and must be at least four UTF-16 units: " gym " is
        // dropped, "read" stays.
        if (QString::fromUtf8(p.data(), static_cast<qsizetype>(p.size())).trimmed().size() > 3)
            candidates.push_back(p);
    }
    // The fixed phrases are added even when the user has some, so the list is never empty and the
    // index below is valid. Two user phrases make seven candidates.
    for (const auto& p : fixedPhrases()) candidates.push_back(p);
    const std::string& chosen = candidates[static_cast<size_t>(next(static_cast<int>(candidates.size())))];
    // The phrase is shown in the lower-cased form that is stored as the answer. Blanks inside it
    // are kept here and evened out by accepts.
    const std::string phrase = QString::fromUtf8(chosen.data(), static_cast<qsizetype>(chosen.size()))
                                   .trimmed()
                                   .toLower()
                                   .toStdString();
    return BlockChallenge{.kind = ChallengeKind::typing,
                          .prompt = "Type this exactly:",
                          .answer = phrase,
                          .display = phrase,
                          .textInput = true};
}

BlockChallenge ChallengeGenerator::recall(ChallengeDifficulty d) {
    const int length = d == ChallengeDifficulty::brutal ? 6 : 5;
    std::string code;
    for (int i = 0; i < length; ++i) {
        // The alphabet leaves out I, O, 0 and 1, which are easily mistaken for one another.
        // Characters are drawn independently, so one may repeat.
        code += kRecallAlphabet[static_cast<size_t>(next(static_cast<int>(kRecallAlphabet.size())))];
    }
    return BlockChallenge{.kind = ChallengeKind::recall,
                          .prompt = "Memorise this code, then type it back:",
                          .answer = code,
                          .display = code,
                          .textInput = true};
}

}  // namespace tavix
