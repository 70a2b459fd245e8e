#include "app/screens/dashboard/dashboard_figures.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

namespace tavix {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string lowerNoSpaces(const std::string& s) {
    std::string out = lower(s);
    out.erase(std::remove(out.begin(), out.end(), ' '), out.end());
    return out;
}

}  // namespace

std::int64_t applyDistractionPenalty(std::int64_t base, std::int64_t distractingMinutes) {
    if (distractingMinutes <= 30) return base;
    const std::int64_t penalty = 10 * ((distractingMinutes - 30) / 15 + 1);
    return std::clamp<std::int64_t>(base - penalty, 0, 100);
}

std::int64_t dashboardDayScore(const DayScoreInputs& in) {
    const std::int64_t unlogged =
        in.loggedRulePeriods < in.protectedPeriods ? in.protectedPeriods - in.loggedRulePeriods : 0;
    const std::int64_t completed = std::count_if(in.todaySessions.begin(), in.todaySessions.end(),
                                                 [](const FocusSessionModel& s) { return s.wasCompleted; });
    const std::int64_t n = unlogged + completed;
    const std::int64_t base = n < 4 ? 25 * n : 100;
    return applyDistractionPenalty(base, in.distractingMinutes);
}

std::int64_t dashboardFocusToday(std::int64_t todayFocusMinutes, std::int64_t liveFocusMinutes,
                                 std::int64_t todayProtectedMinutes, std::int64_t todayRuleFocusMinutes) {
    const std::int64_t unlogged =
        todayRuleFocusMinutes < todayProtectedMinutes ? todayProtectedMinutes - todayRuleFocusMinutes : 0;
    return todayFocusMinutes + liveFocusMinutes + unlogged;
}

std::set<std::string> distractingKeys(const std::vector<NamedApp>& distractingApps,
                                      const std::vector<std::string>& blockedExecutables) {
    std::set<std::string> keys;
    for (const NamedApp& app : distractingApps) {
        if (!app.packageName.empty()) keys.insert(lower(app.packageName));
        if (!app.name.empty()) keys.insert(lowerNoSpaces(app.name));
    }
    for (const std::string& exe : blockedExecutables)
        if (!exe.empty()) keys.insert(lowerNoSpaces(exe));
    keys.erase(std::string());
    return keys;
}

std::int64_t distractingMinutesFrom(const std::set<std::string>& keys,
                                    const std::map<std::string, std::int64_t>& usageSeconds,
                                    const std::vector<std::map<std::string, std::string>>& installedApps) {
    std::unordered_map<std::string, std::string> nameByPackage;
    for (const auto& entry : installedApps) {
        auto pkg = entry.find("packageName");
        auto name = entry.find("name");
        nameByPackage[pkg == entry.end() ? std::string() : pkg->second] =
            name == entry.end() ? std::string() : name->second;
    }
    std::int64_t seconds = 0;
    for (const auto& [exe, secs] : usageSeconds) {
        bool match = keys.count(lower(exe)) != 0;
        if (!match) {
            auto it = nameByPackage.find(exe);
            if (it != nameByPackage.end()) {
                const std::string name = lowerNoSpaces(it->second);
                match = !name.empty() && keys.count(name) != 0;
            }
        }
        if (match && secs > 0) seconds += secs;
    }
    return seconds / 60;
}

}  // namespace tavix
