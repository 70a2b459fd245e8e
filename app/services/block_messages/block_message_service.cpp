/*
 * Holds fixed message lists and chooses from them by attempt number or at random, and builds one
 * personal line from onboarding answers. publishToNative packs the shield lines as JSON and hands
 * them over with that personal line. forAttempt passes first requests to forTone and walks through
 * the repeat lines after that. The lists are built on first use and then stay unchanged; the
 * random generator is the shared state that changes.
 */
#include "app/services/block_messages/block_message_service.h"

#include <QString>

#include <algorithm>

#include "app/services/device_control/tavix_device_control_service.h"
#include "app/utils/json_read.h"

namespace tavix {

namespace {

// One generator for the whole process, seeded from the system on first use. forTone draws from it
// and seedForTests reseeds the same object.
std::mt19937& generator() {
    static std::mt19937 rng{std::random_device{}()};
    return rng;
}

bool nonEmpty(const std::optional<std::string>& s) {
    return s && !s->empty();
}

}  // namespace

// The list lives until the program ends, so callers may keep the reference.
const std::vector<std::string>& BlockMessageService::shieldLines() {
    static const std::vector<std::string> lines = {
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
    };
    return lines;
}

// The order carries meaning: forAttempt uses attempt minus 2 as the index, so moving or inserting
// a line changes which request shows it.
const std::vector<std::string>& BlockMessageService::repeatLines() {
    static const std::vector<std::string> lines = {
        "This is your second request today. The rule is still active.",
        "This is your third request today. Consider returning to your task.",
        "You have asked several times today. The block remains in place.",
        "Repeated requests today. TAVIX will keep this app blocked as you set it.",
    };
    return lines;
}

const std::vector<std::string>& BlockMessageService::invitations() {
    static const std::vector<std::string> lines = {
        "If you need this app now, complete the challenge to unlock it briefly.",
        "Beat this and you get a few minutes. Deliberately, not automatically.",
        "One challenge. Get it right and the door opens briefly.",
        "Complete the challenge to get a short, deliberate break.",
    };
    return lines;
}

// Takes the profile by value because a coroutine may outlive its caller's argument; the copy lives
// in the coroutine's frame.
QCoro::Task<> BlockMessageService::publishToNative(OnboardingProfile profile) {
    json::Json lines = json::Json::array();
    for (const auto& line : shieldLines()) lines.push_back(line);
    std::string messagesJson = json::dump(lines);
    std::optional<std::string> personal = personalisedIntro(profile);
    try {
        // Both the call and the wait sit inside the try, so a failure in either is swallowed and
        // the caller simply continues.
        auto pending =
            TavixDeviceControlService::syncBlockMessages(std::move(messagesJson), std::move(personal));
        co_await pending;
    } catch (...) {
        // Ignored: the desktop program does not take these texts.
    }
}

// The first usable answer wins, in the order target, q2, q1, screen time, occupation, mode. With
// no targets, q2 empty and q1 set to "10 minutes", the line reads "You said you last about 10
// minutes before reaching for something. Here it is."
std::optional<std::string> BlockMessageService::personalisedIntro(
    std::string_view disciplineMode, const std::vector<std::string>& targets,
    const std::optional<std::string>& q1Answer, const std::optional<std::string>& q2Answer,
    const std::optional<std::string>& screenTimeBand, const std::optional<std::string>& occupation) {
    if (!targets.empty())
        return "You said " + targets.front() +
               " mattered. This is one of the moments that decides whether that was true.";
    if (nonEmpty(q2Answer))
        return "You told us progress felt like \"" + *q2Answer + "\". This is where that gets decided.";
    if (nonEmpty(q1Answer))
        return "You said you last about " + *q1Answer + " before reaching for something. Here it is.";
    if (nonEmpty(screenTimeBand))
        return "You put yourself at around " + *screenTimeBand +
               " a day. This is one of the minutes that adds up to it.";
    // "Rather not say" counts as no answer and lets the mode decide. The comparison is exact, so
    // it must match the stored wording.
    if (nonEmpty(occupation) && *occupation != "Rather not say")
        return "Most " + *occupation + " days are lost here, a few minutes at a time.";
    QString mode = QString::fromUtf8(disciplineMode.data(), static_cast<qsizetype>(disciplineMode.size()));
    // Compared in lower case, so "Beast" and "beast" both match; other modes give no line.
    if (mode.toLower() == "beast")
        return "You chose Beast. You did not choose it for moments like this to be easy.";
    return std::nullopt;
}

std::optional<std::string> BlockMessageService::personalisedIntro(const OnboardingProfile& profile) {
    return personalisedIntro(profile.disciplineMode, profile.targets, profile.q1Answer, profile.q2Answer,
                             profile.screenTimeBand, profile.occupation);
}

BlockMessage BlockMessageService::forAttempt(int attempt) {
    // Zero and negative numbers are treated like a first request.
    if (attempt <= 1) return forTone();
    const auto& lines = repeatLines();
    // Attempt 2 gives index 0 and attempt 4 gives 2. Attempt 9 would give 7 and is held at 3, so
    // the last line repeats from the fifth request on.
    long index = std::clamp<long>(static_cast<long>(attempt) - 2, 0, static_cast<long>(lines.size()) - 1);
    return BlockMessage{lines[static_cast<std::size_t>(index)], false};
}

BlockMessage BlockMessageService::forTone() {
    const auto& lines = invitations();
    // Both bounds are inclusive, hence size minus 1; the list must not be empty or the subtraction
    // would wrap.
    std::uniform_int_distribution<std::size_t> pick(0, lines.size() - 1);
    return BlockMessage{lines[pick(generator())], false};
}

void BlockMessageService::seedForTests(std::uint32_t seed) {
    generator().seed(seed);
}

}  // namespace tavix
