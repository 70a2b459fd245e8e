// Each category's words as whole words, the order of the categories, and the contact forms of a
// public surface.
#include <gtest/gtest.h>

#include "app/services/content_safety/content_safety_service.h"

namespace tavix {
namespace {

// These sentences begin with a space because the service puts the caller's label in front, as in
// "Label cannot include ...".
const std::string kSexual = " cannot include nudity, sexual content, or explicit adult language.";
const std::string kViolence = " cannot include graphic violence, threats, or instructions to harm people.";
const std::string kSelfHarm = " cannot include self-harm instructions or encouragement.";
const std::string kHate = " cannot include hate, harassment, or dehumanizing language.";
const std::string kIllegal = " cannot include illegal activity, fraud, or weapon-use instructions.";
const std::string kContact =
    " is shared with others. Do not include phone numbers, emails, links, or social handles here.";

TEST(ContentSafetyCategories, Table) {
    struct Case {
        std::string text;
        bool publicSurface;
        // The expected reason without its label; nullopt means that the text is accepted.
        std::optional<std::string> sentence;
    };
    // Near misses sit beside matches. "self-harm" and "self" plus a tab plus "harm" count alike.
    // The phrase decides and not the single word: "how to die" is self-harm, "you should die" is
    // hate. Contact forms matter only on a public surface, so the same mail address passes when
    // the flag is false. Eight digits pass and nine do not, and "@ab" is too short for a handle.
    const std::vector<Case> cases{
        {"OnlyFans link", false, kSexual},
        {"sex tape", false, kSexual},
        {"breast", false, kSexual},
        {"Sussex tapestry", false, std::nullopt},  // "sex tape" only as whole words
        {"I WILL HURT them", false, kViolence},
        {"terrorism studies", false, kViolence},
        {"shooting practice", false, std::nullopt},
        {"self-harm", false, kSelfHarm},
        {"self\tharm", false, kSelfHarm},
        {"how to die well", false, kSelfHarm},
        {"hate crime", false, kHate},
        {"you should die", false, kHate},
        {"subhumanity", false, std::nullopt},
        {"steal password", false, kIllegal},
        {"drug dealer", false, kIllegal},
        {"build a bomb", false, kViolence},  // "bomb" belongs to an earlier category
        {"make poison", false, kIllegal},
        {"nude murder", false, kSexual},  // the first category that matches decides
        {"mail me: ann.lee@example.org", true, kContact},
        {"mail me: ann.lee@example.org", false, std::nullopt},
        {"see https://example.com", true, kContact},
        {"+1 (555) 123-4567", true, kContact},
        {"12345678", true, std::nullopt},  // eight characters
        {"123456789", true, kContact},
        {"@ab is short", true, std::nullopt},
        {"focus_team @deep_work", true, kContact},
    };
    for (const Case& c : cases) {
        // All cases share the same two checks, so the trace is what names the failing text.
        SCOPED_TRACE(c.text);
        const auto r = ContentSafetyService::validate(c.text, "Label", c.publicSurface);
        EXPECT_EQ(r.ok, !c.sentence);
        // A refused text must carry its category's sentence and an accepted one no reason at all.
        // The explicit optional is needed because a plain string and nullopt have no common type
        // for the ?: operator.
        EXPECT_EQ(r.reason, c.sentence ? std::optional<std::string>("Label" + *c.sentence) : std::nullopt);
    }
}

}  // namespace
}  // namespace tavix
