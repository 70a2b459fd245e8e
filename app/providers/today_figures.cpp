/*
 * Combines the focus log with the rules' protected time into the day's totals, without counting
 * the overlap twice.
 */
#include "app/providers/today_figures.h"

#include <algorithm>

#include "app/providers/focus_provider.h"
#include "app/providers/focus_rules_provider.h"

namespace tavix {

// With 50 logged, 10 live, 30 protected and 20 rule-focus minutes the sum is 50 + 10 + 10 = 70.
// The floor at 0 keeps a larger rule-focus figure from reducing the logged time.
std::int64_t combinedFocusMinutes(std::int64_t loggedMinutes, std::int64_t liveMinutes,
                                  std::int64_t protectedMinutes, std::int64_t ruleFocusMinutes) {
    return loggedMinutes + liveMinutes + std::max<std::int64_t>(0, protectedMinutes - ruleFocusMinutes);
}

TodayFigures todayFigures(const FocusProvider& focus, const FocusRulesProvider& rules) {
    TodayFigures f;
    f.focusMinutes = combinedFocusMinutes(focus.todayFocusMinutes(), focus.liveFocusMinutes(),
                                          rules.todayProtectedMinutes(), focus.todayRuleFocusMinutes());
    f.sessions = static_cast<std::int64_t>(focus.todaySessions().size()) +
                 std::max<std::int64_t>(0, rules.todayProtectedPeriods() - focus.todayRuleFocusPeriods());
    return f;
}

}  // namespace tavix
