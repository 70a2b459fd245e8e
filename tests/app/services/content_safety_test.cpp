/*
 * Checks how user text is cleaned and refused before it is stored or shown to others. One test
 * covers clean, which normalises and shortens text. The others cover validate, which judges a
 * single text under a label, and validateMany, which runs the same judgement over several labelled
 * texts and reports one reason. Refusals are compared as whole messages, so a change of wording in
 * the service breaks these tests too.
 */
#include "app/services/content_safety/content_safety_service.h"

#include <gtest/gtest.h>

namespace tavix {
namespace {

// Both endings start with a space because the service puts the label in front: "Goal" gives "Goal
// cannot include graphic violence...".
const std::string kViolence = " cannot include graphic violence, threats, or instructions to harm people.";
const std::string kContact =
    " is shared with others. Do not include phone numbers, emails, links, or social handles here.";

TEST(ContentSafety, Clean) {
    EXPECT_EQ(ContentSafetyService::clean("  Deep\t\twork \n session  ", 40), "Deep work session");
    EXPECT_EQ(ContentSafetyService::clean("Alexandria Catherine Montgomery Fitzgerald-Smythe!", 40),
              "Alexandria Catherine Montgomery Fitzgera");
    // The cut at 10 units leaves "abcdefghi " with a trailing space, so trimming has to happen
    // after the cut as well.
    EXPECT_EQ(ContentSafetyService::clean("abcdefghi jklmn", 10), "abcdefghi");
    // The literal is split because a hex escape takes in every hex digit that follows: "\x01b"
    // would be one character, not a control character and a "b".
    EXPECT_EQ(ContentSafetyService::clean("a\x01"
                                          "b\x7f"
                                          "c",
                                          10),
              "abc");
    EXPECT_EQ(ContentSafetyService::clean("x\u00a0\u2003y\u3000", 10), "x y");
    // Lengths count UTF-16 units: an emoji counts two.
    EXPECT_EQ(ContentSafetyService::clean("ab\U0001F600cd", 4), "ab\U0001F600");
}

struct Case {
    const char* text;
    const char* label;
    bool publicSurface;
    std::optional<std::string> reason;
};

TEST(ContentSafety, Validate) {
    // The pair of "@abcde" rows differs only in publicSurface: contact details are refused just
    // where others can read the text. "bombastic" passes beside the refused "make a bomb", and
    // four digits in "since 2024" do not make a phone number.
    const std::vector<Case> cases{
        {" \t\x01 ", "Name", false, std::nullopt},
        {"MASSACRE club", "Pool name", true, "Pool name" + kViolence},
        {"make a bomb", "Goal", false, "Goal" + kViolence},
        {"bombastic nudes", "Goal", false, std::nullopt},
        {"kill    yourself", "Goal", false, "Goal" + kViolence},
        {"@abcde", "Display name", false, std::nullopt},
        {"@abcde", "Display name", true, "Display name" + kContact},
        {"call 555 123 4567", "Shared goal", true, "Shared goal" + kContact},
        {"see www.example", "Shared goal", true, "Shared goal" + kContact},
        {"since 2024", "Shared goal", true, std::nullopt},
        {"end my life", "Session reflection", false,
         "Session reflection cannot include self-harm instructions or encouragement."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ContentSafetyResult r = ContentSafetyService::validate(c.text, c.label, c.publicSurface);
        EXPECT_EQ(r.ok, !c.reason.has_value());
        EXPECT_EQ(r.reason, c.reason);
    }
    // Only the first 500 characters are checked.
    EXPECT_TRUE(ContentSafetyService::validate(std::string(500, 'a') + " murder", "Goal").ok);
}

TEST(ContentSafety, ValidateManyGivesTheFirstRefusal) {
    // The absent third text is skipped, and the reason carries the label of the text that failed,
    // not that of the first entry.
    EXPECT_EQ(ContentSafetyService::validateMany({{"Pool name", std::string("Readers")},
                                                  {"Shared goal", std::string("stab")},
                                                  {"Display name", std::nullopt}},
                                                 true),
              "Shared goal" + kViolence);
    EXPECT_EQ(
        ContentSafetyService::validateMany({{"Name", std::nullopt}, {"Focus goal", std::string("ship")}}),
        std::nullopt);
}

}  // namespace
}  // namespace tavix
