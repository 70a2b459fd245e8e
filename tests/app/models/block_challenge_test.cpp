/*
 * Checks how unlock challenges are generated, answered and tied to modes. The generator takes its
 * randomness from a function that is given a bound n and returns a draw, so the tests feed it
 * fixed draws and can predict the exact prompt and answer. The first draw picks the kind of
 * challenge and the later ones its content; the recorded bounds therefore reveal both the order of
 * the draws and the size of each range. The remaining tests cover out-of-range sources, the
 * forgiving comparison of answers, and the mapping from mode to difficulty and from difficulty to
 * break length.
 */
#include "app/models/block_challenge.h"

#include <gtest/gtest.h>

#include <deque>

namespace tavix {
namespace {

// Gives the queued draws in order (0 once they run out) and records each bound asked for.
struct ScriptedDraws {
    // Values are handed out without a check against the bound, so a script has to keep each one
    // between 0 and n - 1 itself.
    std::deque<int> draws;
    std::vector<int> bounds;
    // The returned function points back to this object, so the object must outlive the generator
    // and stay where it is.
    RandomSource source() {
        return [this](int n) {
            bounds.push_back(n);
            if (draws.empty()) return 0;
            int d = draws.front();
            draws.pop_front();
            return d;
        };
    }
};

// A first draw of 0 selects math, and zeros after it select the smallest operands, so these
// prompts show the lower end of each range. Brutal uses its first operand twice: 21 × 13 + 3 × 21
// = 273 + 63 = 336.
TEST(ChallengeGenerator, MathWithDrawsOfZero) {
    struct Case {
        ChallengeDifficulty difficulty;
        const char* prompt;
        const char* answer;
    };
    for (const auto& c : std::vector<Case>{
             {ChallengeDifficulty::easy, "What is 2 + 2?", "4"},
             {ChallengeDifficulty::medium, "What is 3 \u00d7 3?", "9"},
             {ChallengeDifficulty::hard, "What is (11 \u00d7 11) \u2212 2?", "119"},
             {ChallengeDifficulty::brutal, "What is (21 \u00d7 13) + (3 \u00d7 21)?", "336"},
         }) {
        ChallengeGenerator gen([](int) { return 0; });
        const BlockChallenge ch = gen.generate(c.difficulty);
        SCOPED_TRACE(c.prompt);
        EXPECT_EQ(ch.kind, ChallengeKind::math);
        EXPECT_EQ(ch.prompt, c.prompt);
        EXPECT_EQ(ch.answer, c.answer);
        EXPECT_FALSE(ch.display.has_value());
        EXPECT_FALSE(ch.textInput);
    }
}

TEST(ChallengeGenerator, DrawOrderAndUpperRanges) {
    ScriptedDraws s;
    // The largest draws give the upper ends: 24 + 11 = 35 for both factors and 8 + 2 = 10 to
    // subtract, so 1225 - 10 = 1215. The first bound, 4, is the number of kinds to choose from.
    s.draws = {0, 24, 24, 8};
    const BlockChallenge hard = ChallengeGenerator(s.source()).generate(ChallengeDifficulty::hard);
    EXPECT_EQ(s.bounds, (std::vector<int>{4, 25, 25, 9}));
    EXPECT_EQ(hard.prompt, "What is (35 \u00d7 35) \u2212 10?");
    EXPECT_EQ(hard.answer, "1215");

    ScriptedDraws b;
    b.draws = {0, 59, 29, 11};
    const BlockChallenge brutal = ChallengeGenerator(b.source()).generate(ChallengeDifficulty::brutal);
    EXPECT_EQ(b.bounds, (std::vector<int>{4, 60, 30, 12}));
    // 59 + 21 = 80, 29 + 13 = 42 and 11 + 3 = 14; the shared factor 80 is taken out of the sum.
    EXPECT_EQ(brutal.answer, std::to_string(80 * (42 + 14)));

    ScriptedDraws e;
    e.draws = {0, 17, 17};
    EXPECT_EQ(ChallengeGenerator(e.source()).generate(ChallengeDifficulty::easy).answer, "38");
    // Easy chooses between two kinds only, and each operand reaches 17 + 2 = 19.
    EXPECT_EQ(e.bounds, (std::vector<int>{2, 18, 18}));
}

TEST(ChallengeGenerator, Sequences) {
    ScriptedDraws m;
    // Kind 1 is a sequence here; the two zeros give the smallest start, 2, and the smallest step,
    // 3.
    m.draws = {1, 0, 0};
    const BlockChallenge plain = ChallengeGenerator(m.source()).generate(ChallengeDifficulty::medium);
    EXPECT_EQ(m.bounds, (std::vector<int>{3, 9, 9}));
    EXPECT_EQ(plain.kind, ChallengeKind::sequence);
    EXPECT_EQ(plain.prompt, "What comes next?");
    EXPECT_EQ(plain.display, "2, 5, 8, 11, ?");
    EXPECT_EQ(plain.answer, "14");
    EXPECT_FALSE(plain.textInput);

    ScriptedDraws b;
    b.draws = {1, 0, 0};
    const BlockChallenge brutal = ChallengeGenerator(b.source()).generate(ChallengeDifficulty::brutal);
    // In brutal the step grows by one each time: 3, 4, 5, then 6, which leads from 14 to 20.
    EXPECT_EQ(brutal.display, "2, 5, 9, 14, ?");
    EXPECT_EQ(brutal.answer, "20");

    ScriptedDraws top;
    top.draws = {1, 8, 8};
    // The largest draws give start 8 + 2 = 10 and step 8 + 3 = 11.
    EXPECT_EQ(ChallengeGenerator(top.source()).generate(ChallengeDifficulty::hard).display,
              "10, 21, 32, 43, ?");
}

TEST(ChallengeGenerator, TypingCandidates) {
    ScriptedDraws s;
    s.draws = {1, 0};  // easy: typing, then the first candidate
    const BlockChallenge own =
        ChallengeGenerator(s.source()).generate(ChallengeDifficulty::easy, {"  ab ", "  Deep WORK  "});
    // Six candidates are five built-in phrases plus one of the caller's. "ab" is too short once
    // trimmed and drops out, and draw 0 shows that the caller's phrases come first.
    EXPECT_EQ(s.bounds, (std::vector<int>{2, 6}));
    EXPECT_EQ(own.kind, ChallengeKind::typing);
    EXPECT_EQ(own.prompt, "Type this exactly:");
    EXPECT_EQ(own.answer, "deep work");
    EXPECT_EQ(own.display, "deep work");
    EXPECT_TRUE(own.textInput);

    ScriptedDraws f;
    f.draws = {1, 4};
    const BlockChallenge fixed = ChallengeGenerator(f.source()).generate(ChallengeDifficulty::easy);
    // Without phrases from the caller only the five built-in ones remain, and draw 4 takes the
    // last.
    EXPECT_EQ(f.bounds, (std::vector<int>{2, 5}));
    EXPECT_EQ(fixed.answer, "five minutes now costs an hour later");

    // Non-ASCII phrases are lower-cased too; length counts characters, not bytes.
    ScriptedDraws u;
    u.draws = {1, 0};
    const BlockChallenge unicode =
        ChallengeGenerator(u.source()).generate(ChallengeDifficulty::easy, {"ÉÉÉ", "ÜBUNG MACHT"});
    // "ÉÉÉ" has three characters in six bytes and is dropped; had it been kept, the bound would be
    // 7.
    EXPECT_EQ(u.bounds.back(), 6);
    EXPECT_EQ(unicode.answer, "übung macht");
}

TEST(ChallengeGenerator, RecallCodes) {
    int counter = 0;
    // The bound 4 belongs to the choice of kind, where 3 means recall. Other draws count upwards,
    // and the counter runs on between calls: the first code takes A to E, the second continues at
    // F and skips the absent I.
    ChallengeGenerator cycling([&counter](int n) { return n == 4 ? 3 : counter++ % n; });
    const BlockChallenge hard = cycling.generate(ChallengeDifficulty::hard);
    EXPECT_EQ(hard.kind, ChallengeKind::recall);
    EXPECT_EQ(hard.prompt, "Memorise this code, then type it back:");
    EXPECT_EQ(hard.answer, "ABCDE");
    EXPECT_EQ(hard.display, "ABCDE");
    EXPECT_TRUE(hard.textInput);
    const BlockChallenge brutal = cycling.generate(ChallengeDifficulty::brutal);
    EXPECT_EQ(brutal.answer.size(), 6u);
    EXPECT_EQ(brutal.answer, "FGHJKL");

    ChallengeGenerator random;
    for (int i = 0; i < 200; ++i) {
        const BlockChallenge ch = random.generate(ChallengeDifficulty::brutal);
        // The kind is random here, so rounds that gave another kind are passed over.
        if (ch.kind != ChallengeKind::recall) continue;
        EXPECT_EQ(ch.answer.size(), 6u);
        EXPECT_EQ(ch.answer.find_first_of("IO01"), std::string::npos) << ch.answer;
    }
    EXPECT_EQ(std::string(ChallengeGenerator::kRecallAlphabet).find_first_of("IO01"), std::string::npos);
    // 26 letters and 10 digits without I, O, 0 and 1 make 32.
    EXPECT_EQ(ChallengeGenerator::kRecallAlphabet.size(), 32u);
}

TEST(ChallengeGenerator, FaultySourcesAreWrappedIntoRange) {
    // These values lie outside the requested range on both sides; the generator must fold them
    // back before using them, or they would pick kinds and phrases that do not exist.
    for (int bad : {-1, 1000, -1000000, 2147483647}) {
        ChallengeGenerator gen([bad](int) { return bad; });
        for (auto d : {ChallengeDifficulty::easy, ChallengeDifficulty::medium, ChallengeDifficulty::hard,
                       ChallengeDifficulty::brutal}) {
            const BlockChallenge ch = gen.generate(d, {"deep work"});
            EXPECT_FALSE(ch.answer.empty());
            EXPECT_TRUE(ch.accepts(ch.answer));
        }
    }
    // An empty source behaves like one that returns 0, hence 2 + 2.
    ChallengeGenerator empty{RandomSource{}};
    EXPECT_EQ(empty.generate(ChallengeDifficulty::easy).answer, "4");
}

TEST(BlockChallengeAnswers, NormalisedComparison) {
    BlockChallenge typing{.kind = ChallengeKind::typing, .answer = "deep work", .textInput = true};
    EXPECT_TRUE(typing.accepts("  Deep   WORK "));
    EXPECT_TRUE(typing.accepts("deep\twork\n"));
    // Runs of whitespace shrink to one space but do not vanish, so the gap between words still
    // counts.
    EXPECT_FALSE(typing.accepts("deepwork"));
    EXPECT_FALSE(typing.accepts(""));
    BlockChallenge number{.answer = "42"};
    EXPECT_TRUE(number.accepts(" 42 "));
    // Numbers are compared as text, so a leading zero makes the answer wrong.
    EXPECT_FALSE(number.accepts("042"));
    BlockChallenge code{.kind = ChallengeKind::recall, .answer = "ABC23"};
    EXPECT_TRUE(code.accepts("abc23"));
    BlockChallenge unicode{.answer = "übung macht"};
    EXPECT_TRUE(unicode.accepts("ÜBUNG  MACHT"));
}

TEST(ChallengeModes, DifficultyRequirementAndReward) {
    EXPECT_EQ(difficultyForMode("BEAST"), ChallengeDifficulty::brutal);
    EXPECT_EQ(difficultyForMode("Strict"), ChallengeDifficulty::hard);
    EXPECT_EQ(difficultyForMode("gentle"), ChallengeDifficulty::easy);
    EXPECT_EQ(difficultyForMode("balanced"), ChallengeDifficulty::medium);
    // A mode name that is not recognised, the empty one included, gets medium, the same as
    // balanced.
    EXPECT_EQ(difficultyForMode("lenient"), ChallengeDifficulty::medium);
    EXPECT_EQ(difficultyForMode(""), ChallengeDifficulty::medium);
    EXPECT_TRUE(challengeRequiredForMode("Strict"));
    EXPECT_TRUE(challengeRequiredForMode("beast"));
    EXPECT_FALSE(challengeRequiredForMode("balanced"));
    // "restrictive" contains "strict", so this guards against matching on part of the name.
    EXPECT_FALSE(challengeRequiredForMode("restrictive"));
    // The harder the challenge, the shorter the break it earns.
    EXPECT_EQ(breakRewardFor(ChallengeDifficulty::easy), std::chrono::minutes(15));
    EXPECT_EQ(breakRewardFor(ChallengeDifficulty::medium), std::chrono::minutes(10));
    EXPECT_EQ(breakRewardFor(ChallengeDifficulty::hard), std::chrono::minutes(5));
    EXPECT_EQ(breakRewardFor(ChallengeDifficulty::brutal), std::chrono::minutes(2));
    EXPECT_EQ(enumText(ChallengeKind::recall), "ChallengeKind.recall");
}

}  // namespace
}  // namespace tavix
