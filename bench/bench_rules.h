#pragma once
// Shared by the benchmarks with many rules: rule number i of a set, each a window of one to eleven
// hours somewhere in the day (a third of them on weekdays only) over five of 500 programs; every
// tenth is a time limit and every eleventh is switched off.
#include <string>

#include "app/models/focus_rule.h"

namespace benchrules {

inline std::string appName(int n) { return "app" + std::to_string(n) + ".exe"; }

inline tavix::FocusRule rule(int i) {
    tavix::FocusRule r;
    r.id = "r";  // appended: GCC 12 reports a false -Wrestrict on "r" + std::to_string(i)
    r.id += std::to_string(i);
    r.name = "Rule " + std::to_string(i);
    r.startMinutes = (i * 37) % 1440;
    r.endMinutes = (r.startMinutes + 60 + (i * 53) % 600) % 1440;
    if (i % 3 == 0) r.days = {1, 2, 3, 4, 5};
    if (i % 10 == 0) r.type = tavix::FocusRuleType::timeLimit;
    if (i % 11 == 0) r.enabled = false;
    for (int a = 0; a < 5; ++a) r.apps.push_back(appName((i * 7 + a) % 500));
    return r;
}

}  // namespace benchrules
