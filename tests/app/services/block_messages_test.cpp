/*
 * Pins the wording shown on a blocked app and the rules that pick it, along with the reasons for
 * refusing a mode switch. Fixed lists are compared word for word first. The intro line is then
 * checked against the attempt count and the personal line against the user's answers. The last
 * test drives the same texts through the platform channel, reading back the arguments sent, so a
 * change to the shield list or the wording for targets shows up there too.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/services/block_messages/block_message_service.h"
#include "app/services/block_messages/mode_switch_guard.h"
#include "tests/app/services/device_control_test_env.h"

namespace tavix::devicetest {
namespace {

using Opt = std::optional<std::string>;

TEST(BlockMessages, FixedTextsAreTheProductsOwn) {
    // Vector equality covers count and order as well as wording. The order matters beyond this
    // test: the publish test below expects the first and fifteenth of these lines at indexes 0 and
    // 14.
    EXPECT_EQ(BlockMessageService::shieldLines(),
              (std::vector<std::string>{
                  "You set this block yourself. It is active now.",
                  "This app is blocked during your scheduled focus time.",
                  "Your rule is doing what you asked it to do.",
                  "This app will be available again when the rule ends.",
                  "Stay with your current task. This app can wait.",
                  "Blocked by your TAVIX rule.",
                  "What were you about to do before you reached for this?",
                  "Will this matter to you in an hour?",
                  "Is this the version of today you wanted?",
                  "What do you need this app for right now?",
                  "If you had to say it out loud, what is the reason?",
                  "Your streak is still intact. This is how it stays that way.",
                  "You blocked this to protect something. It is still worth protecting.",
                  "Closing this app is the whole win. That is all this takes.",
                  "Close this app and return to what you were working on.",
              }));
    // The position carries meaning here: index 0 speaks of the second request and index 1 of the
    // third, so reordering the list would give users the wrong count.
    EXPECT_EQ(BlockMessageService::repeatLines(),
              (std::vector<std::string>{
                  "This is your second request today. The rule is still active.",
                  "This is your third request today. Consider returning to your task.",
                  "You have asked several times today. The block remains in place.",
                  "Repeated requests today. TAVIX will keep this app blocked as you set it.",
              }));
    EXPECT_EQ(BlockMessageService::invitations(),
              (std::vector<std::string>{
                  "If you need this app now, complete the challenge to unlock it briefly.",
                  "Beat this and you get a few minutes. Deliberately, not automatically.",
                  "One challenge. Get it right and the door opens briefly.",
                  "Complete the challenge to get a short, deliberate break.",
              }));
}

// From the second attempt on, the line follows the count: attempt 2 gives index 0, 3 gives index 1
// and 5 gives index 3. Later attempts stay on that last line. Attempts of 1 or below draw from the
// invitations instead.
TEST(BlockMessages, IntroLineByAttempt) {
    const auto& repeats = BlockMessageService::repeatLines();
    EXPECT_EQ(BlockMessageService::forAttempt(2).text,
              "This is your second request today. The rule is still active.");
    EXPECT_EQ(BlockMessageService::forAttempt(3).text, repeats[1]);
    EXPECT_EQ(BlockMessageService::forAttempt(5).text, repeats[3]);
    EXPECT_EQ(BlockMessageService::forAttempt(9).text,
              "Repeated requests today. TAVIX will keep this app blocked as you set it.");
    // The largest 32-bit int must still land on index 3, so the count has to be capped before it
    // is used as an index.
    EXPECT_EQ(BlockMessageService::forAttempt(2147483647).text, repeats[3]);
    const auto& invitations = BlockMessageService::invitations();
    std::set<std::string> seen;
    // Seeding before the loop makes the draws repeatable; otherwise the check for more than one
    // distinct line could, rarely, fail by chance.
    BlockMessageService::seedForTests(7);
    // Zero and a negative count are treated like a first attempt, not as an index below the start
    // of the repeat list.
    for (int attempt : {-3, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}) {
        BlockMessage m = BlockMessageService::forAttempt(attempt);
        EXPECT_NE(std::find(invitations.begin(), invitations.end(), m.text), invitations.end()) << m.text;
        EXPECT_FALSE(m.personalised);
        seen.insert(m.text);
    }
    EXPECT_GT(seen.size(), 1u);  // chosen at random, not always the same
}

// The cases run from highest to lowest priority, each taking away the answer that won before. With
// no targets, q1 or q2, for example, the band "3-4" wins although an occupation is also given.
// "Rather not say" does not count as an occupation, so that row falls through to the mode, where
// Beast has a line and strict has none.
TEST(BlockMessages, PersonalLineTakesTheFirstAnswerThatApplies) {
    struct Case {
        const char* name;
        std::string mode;
        std::vector<std::string> targets;
        Opt q1, q2, band, occupation;
        Opt expected;
    } cases[] = {
        {"target first",
         "balanced",
         {"my thesis", "fitness"},
         "10 minutes",
         "shipping",
         "3-4",
         "Student",
         "You said my thesis mattered. This is one of the moments that decides whether that was true."},
        {"question 2",
         "balanced",
         {},
         "10 minutes",
         "steady progress",
         "3-4",
         "Student",
         "You told us progress felt like \"steady progress\". This is where that gets decided."},
        {"question 1",
         "balanced",
         {},
         "10 minutes",
         "",
         "3-4",
         "Student",
         "You said you last about 10 minutes before reaching for something. Here it is."},
        {"screen time",
         "balanced",
         {},
         std::nullopt,
         std::nullopt,
         "3-4",
         "Student",
         "You put yourself at around 3-4 a day. This is one of the minutes that adds up to it."},
        {"occupation",
         "balanced",
         {},
         "",
         std::nullopt,
         "",
         "Student",
         "Most Student days are lost here, a few minutes at a time."},
        {"beast by mode",
         "Beast",
         {},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "Rather not say",
         "You chose Beast. You did not choose it for moments like this to be easy."},
        {"nothing", "strict", {}, std::nullopt, std::nullopt, std::nullopt, "Rather not say", std::nullopt},
    };
    for (const auto& c : cases) {
        // The optionals are compared whole, so "no line applies" must come back as nullopt and not
        // as an empty text.
        EXPECT_EQ(BlockMessageService::personalisedIntro(c.mode, c.targets, c.q1, c.q2, c.band, c.occupation),
                  c.expected)
            << c.name;
    }
}

// A session blocks the switch only when the first flag is set and the state is running or paused.
// The rule flag is looked at after that.
TEST(ModeSwitchGuard, SessionFirstThenRules) {
    using I = ModeSwitchGuard::Inputs;
    const Opt session =
        "Mode switching is locked while a timer session is running. Finish or end the session first.";
    const Opt rule =
        "Mode switching is locked while a rule is enforcing. Wait for the rule window to end first.";
    // Both reasons hold here, and the session message wins.
    EXPECT_EQ(ModeSwitchGuard::blockedReason(I{true, FocusState::paused, true}), session);
    EXPECT_EQ(ModeSwitchGuard::blockedReason(I{true, FocusState::running, false}), session);
    // A completed session no longer blocks, so the rule's message comes through.
    EXPECT_EQ(ModeSwitchGuard::blockedReason(I{true, FocusState::completed, true}), rule);
    // With the first flag off, even a running state is not taken as a session.
    EXPECT_EQ(ModeSwitchGuard::blockedReason(I{false, FocusState::running, true}), rule);
    EXPECT_EQ(ModeSwitchGuard::blockedReason(I{true, FocusState::idle, false}), std::nullopt);
    EXPECT_EQ(ModeSwitchGuard::blockedReason(I{}), std::nullopt);
}

// An empty subclass gives these tests a suite name of their own while keeping the ChannelTest
// fixture.
class PublishTest : public ChannelTest {};

TEST_F(PublishTest, ShieldLinesAndPersonalLineGoToTheChannelAndFailuresAreIgnored) {
    OnboardingProfile profile;
    profile.targets = {"reading"};
    runSync(BlockMessageService::publishToNative(profile));  // not implemented on the desktop: ignored
    EncodableMap sent = lastArgs("syncBlockMessages");
    // The lines travel as one string of JSON, so they are parsed before they can be counted.
    auto lines = json::parse(sent.find("messagesJson")->get<std::string>());
    ASSERT_TRUE(lines && lines->is_array());
    // A fatal check, because reading index 14 below needs all fifteen entries.
    ASSERT_EQ(lines->size(), 15u);
    EXPECT_EQ((*lines)[0], "You set this block yourself. It is active now.");
    EXPECT_EQ((*lines)[14], "Close this app and return to what you were working on.");
    EXPECT_EQ(
        *sent.find("personalLine"),
        EncodableValue(
            "You said reading mattered. This is one of the moments that decides whether that was true."));

    // Without answers the personalLine key is still sent, rather than left out.
    runSync(BlockMessageService::publishToNative(OnboardingProfile{}));
    EXPECT_EQ(*lastArgs("syncBlockMessages").find("personalLine"), EncodableValue(""));
}

}  // namespace
}  // namespace tavix::devicetest
