#pragma once
// Today's figures as every screen shows them, from one place: the logged focus, the running
// session's minutes, and the rule windows that protected time no logged session covers.
#include <cstdint>

namespace tavix {

class FocusProvider;
class FocusRulesProvider;

struct TodayFigures {
    std::int64_t focusMinutes = 0;
    std::int64_t sessions = 0;
};

// Logged and live minutes, plus the protected rule minutes beyond those a rule session logged.
std::int64_t combinedFocusMinutes(std::int64_t loggedMinutes, std::int64_t liveMinutes,
                                  std::int64_t protectedMinutes, std::int64_t ruleFocusMinutes);

TodayFigures todayFigures(const FocusProvider& focus, const FocusRulesProvider& rules);

}  // namespace tavix
