#pragma once
// The texts shown when a blocked app is asked for: the fixed shield lines sent to the native side,
// a personal line built from the onboarding answers, and the intro line of the block challenge.
#include <QCoro/QCoroTask>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/user_model.h"

namespace tavix {

struct BlockMessage {
    std::string text;
    bool personalised = false;  // every builder here leaves it false
    bool operator==(const BlockMessage&) const = default;
};

class BlockMessageService {
  public:
    // The 15 shield lines, in order.
    static const std::vector<std::string>& shieldLines();
    // The lines of the second, third, several and repeated unlock requests of a day.
    static const std::vector<std::string>& repeatLines();
    // The four challenge invitations.
    static const std::vector<std::string>& invitations();

    // Sends the shield lines and the personal line through syncBlockMessages; the answer is
    // ignored (the desktop program does not implement it).
    static QCoro::Task<> publishToNative(OnboardingProfile profile);
    // The personal line for the answers, or none.
    static std::optional<std::string> personalisedIntro(std::string_view disciplineMode,
                                                        const std::vector<std::string>& targets,
                                                        const std::optional<std::string>& q1Answer,
                                                        const std::optional<std::string>& q2Answer,
                                                        const std::optional<std::string>& screenTimeBand,
                                                        const std::optional<std::string>& occupation);
    static std::optional<std::string> personalisedIntro(const OnboardingProfile& profile);
    // The intro for the attempt-th unlock request of the day (1 for the first).
    static BlockMessage forAttempt(int attempt);
    // A challenge invitation chosen at random.
    static BlockMessage forTone();

    // Replaces the random generator (tests only).
    static void seedForTests(std::uint32_t seed);
};

}  // namespace tavix
