/*
 * Reads and writes the small app and schedule records kept in the user's profile, maps screen-time
 * answers to texts and numbers, and derives filtered app lists and level figures from the profile.
 * Both record types share one list reader and one list writer. Levels are not stored: title,
 * progress and remaining points are worked out from totalXP through AppConstants whenever they are
 * asked for.
 */
#include "app/models/user_model.h"

#include "app/models/focus_rule.h"
#include "app/utils/app_constants.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavix {

namespace {

// Accepts two forms with different failure rules. JSON text is forgiving and turns any read
// failure into an empty list, while an already decoded list lets ReadError reach the caller. Any
// other value, null included, gives an empty list.
template <class T>
std::vector<T> parseList(const json::Json& value) {
    std::vector<T> out;
    if (value.is_string()) {
        auto decoded = json::parse(value.get_ref<const std::string&>());
        if (!decoded || decoded->is_null()) return out;
        if (!decoded->is_array()) return out;
        try {
            for (const auto& e : *decoded) {
                // One bad element discards the whole list, including those already read: two good
                // records followed by a number give an empty result, not two records.
                if (!e.is_object()) return {};
                out.push_back(T::fromJson(e));
            }
        } catch (const json::ReadError&) {
            // A map that T::fromJson rejects is treated like a non-map element, so no partly read
            // list gets out.
            return {};
        }
        return out;
    }
    if (value.is_array()) {
        for (const auto& e : value) {
            // Here the error is raised instead of hidden, so a caller passing decoded data must be
            // ready for ReadError.
            if (!e.is_object()) throw json::ReadError("a list element is not a map");
            out.push_back(T::fromJson(e));
        }
        return out;
    }
    return out;
}

// Writes the text form that parseList reads back; an empty vector becomes an empty JSON array.
template <class T>
std::string listToText(const std::vector<T>& items) {
    json::Json list = json::Json::array();
    for (const auto& item : items) list.push_back(item.toJson());
    return json::dump(list);
}

// Keeps the order and the full record, delay included, and leaves the stored list untouched.
std::vector<DistractingApp> appsHere(const std::vector<DistractingApp>& apps) {
    std::vector<DistractingApp> out;
    for (const auto& a : apps) {
        if (RulePlatform::appBelongsHere(a.packageName)) out.push_back(a);
    }
    return out;
}

}  // namespace

DistractingApp DistractingApp::fromJson(const json::Json& map) {
    using namespace json;
    requireObject(map, "DistractingApp");
    DistractingApp a;
    a.name = textOr(field(map, "name"), "", "name");
    a.packageName = textOr(field(map, "packageName"), "", "packageName");
    // A missing delay reads as 10 seconds, the same as the struct's default.
    a.delaySeconds = intOr(field(map, "delaySeconds"), 10, "delaySeconds");
    return a;
}

json::Json DistractingApp::toJson() const {
    json::Json j = json::Json::object();
    j["name"] = name;
    j["packageName"] = packageName;
    j["delaySeconds"] = delaySeconds;
    return j;
}

AppLockSchedule AppLockSchedule::fromJson(const json::Json& map) {
    using namespace json;
    requireObject(map, "AppLockSchedule");
    AppLockSchedule s;
    s.scheduleName = textOr(field(map, "scheduleName"), "", "scheduleName");
    s.apps = textListOr(field(map, "apps"), "apps");
    s.startHour = intOr(field(map, "startHour"), 0, "startHour");
    // Missing hours read as 0 and 23. The values are not checked against the range of a day or
    // against each other.
    s.endHour = intOr(field(map, "endHour"), 23, "endHour");
    s.days = intListOr(field(map, "days"), "days");
    return s;
}

json::Json AppLockSchedule::toJson() const {
    json::Json j = json::Json::object();
    j["scheduleName"] = scheduleName;
    j["apps"] = json::textList(apps);
    j["startHour"] = startHour;
    j["endHour"] = endHour;
    j["days"] = json::intList(days);
    return j;
}

std::vector<DistractingApp> AppLockSchedule::parseDistractingApps(const json::Json& value) {
    return parseList<DistractingApp>(value);
}

std::vector<AppLockSchedule> AppLockSchedule::parseSchedules(const json::Json& value) {
    return parseList<AppLockSchedule>(value);
}

std::string distractingAppsToJsonText(const std::vector<DistractingApp>& apps) {
    return listToText(apps);
}

std::string appLockSchedulesToJsonText(const std::vector<AppLockSchedule>& schedules) {
    return listToText(schedules);
}

// The table is indexed by the enum value, so its entries must stay in the order of Value. The same
// holds for the tables in label() and hoursPerDay().
std::string_view ScreenTimeBand::key() const {
    static constexpr std::string_view kKeys[] = {"<1", "1-3", "3-4", "4-5", "5-7", "7+", "?"};
    return kKeys[index()];
}

std::string_view ScreenTimeBand::label() const {
    static constexpr std::string_view kLabels[] = {"Less than 1 hour", "1 \u2013 3 hours", "3 \u2013 4 hours",
                                                   "4 \u2013 5 hours", "5 \u2013 7 hours", "7+ hours",
                                                   "I don't know"};
    return kLabels[index()];
}

double ScreenTimeBand::hoursPerDay() const {
    static constexpr double kHours[] = {0.5, 2.0, 3.5, 4.5, 6.0, 8.0, 4.0};
    return kHours[index()];
}

int ScreenTimeBand::daysPerYear() const {
    // Yearly hours divided by 24 give whole days: 2.0 * 365 / 24 is about 30.4 and gives 30, while
    // 0.5 gives about 7.6 and so 8.
    return static_cast<int>(std::round(hoursPerDay() * 365.0 / 24.0));
}

// The match is exact, with no trimming. The key "?" finds the unknown band, whereas a key outside
// the table gives none, so callers can tell the two apart.
std::optional<ScreenTimeBand> ScreenTimeBand::fromKey(std::string_view key) {
    for (Value v : values) {
        if (ScreenTimeBand(v).key() == key) return ScreenTimeBand(v);
    }
    return std::nullopt;
}

// Works on a copy, so this object stays unchanged. A new field needs an entry in Changes and a
// line here, or changes to it are silently dropped.
UserModel UserModel::copyWith(const Changes& c) const {
    UserModel u = *this;
    // An empty optional means "keep the current value". To empty a list, pass an optional that
    // holds an empty vector.
    auto set = [](auto& target, const auto& given) {
        if (given) target = *given;
    };
    set(u.id, c.id);
    set(u.name, c.name);
    set(u.goal, c.goal);
    set(u.disciplineMode, c.disciplineMode);
    set(u.motivationType, c.motivationType);
    set(u.totalXP, c.totalXP);
    set(u.currentStreak, c.currentStreak);
    set(u.streakFreezesRemaining, c.streakFreezesRemaining);
    set(u.longestStreak, c.longestStreak);
    // The target is itself optional, so none in the change cannot be told apart from "not given"
    // and leaves the old date in place. avatarUrl below works the same way.
    if (c.lastActiveDate) u.lastActiveDate = c.lastActiveDate;
    set(u.onboardingComplete, c.onboardingComplete);
    if (c.avatarUrl) u.avatarUrl = c.avatarUrl;
    set(u.nudgesEnabled, c.nudgesEnabled);
    set(u.voiceEnabled, c.voiceEnabled);
    set(u.earnedBadges, c.earnedBadges);
    set(u.fontScale, c.fontScale);
    set(u.highContrast, c.highContrast);
    set(u.minimalistMode, c.minimalistMode);
    set(u.themeMode, c.themeMode);
    set(u.rewardVolatility, c.rewardVolatility);
    set(u.enforcementEnabled, c.enforcementEnabled);
    set(u.externalAppLockEnabled, c.externalAppLockEnabled);
    set(u.emergencyBypassMinutes, c.emergencyBypassMinutes);
    set(u.dailyFocusGoalMinutes, c.dailyFocusGoalMinutes);
    set(u.blockedApps, c.blockedApps);
    set(u.blockedSites, c.blockedSites);
    set(u.launcherModeEnabled, c.launcherModeEnabled);
    set(u.distractingApps, c.distractingApps);
    set(u.frictionApps, c.frictionApps);
    set(u.alwaysAllowedApps, c.alwaysAllowedApps);
    set(u.neverAllowedApps, c.neverAllowedApps);
    set(u.distractingSites, c.distractingSites);
    set(u.frictionSites, c.frictionSites);
    set(u.alwaysAllowedSites, c.alwaysAllowedSites);
    set(u.neverAllowedSites, c.neverAllowedSites);
    set(u.blockAdultSites, c.blockAdultSites);
    set(u.appLockSchedules, c.appLockSchedules);
    return u;
}

std::vector<std::string> UserModel::blockedAppsHere() const {
    return RulePlatform::appsForHere(blockedApps);
}

std::vector<DistractingApp> UserModel::distractingAppsHere() const {
    return appsHere(distractingApps);
}

std::vector<DistractingApp> UserModel::frictionAppsHere() const {
    return appsHere(frictionApps);
}

std::int64_t UserModel::level() const {
    return AppConstants::levelForXp(totalXP);
}

std::string UserModel::levelTitle() const {
    static constexpr std::string_view kTitles[] = {"Initiate", "Explorer", "Achiever", "Warrior", "Champion",
                                                   "Elite",    "Master",   "Legend",   "Apex",    "Tavix"};
    // Levels start at 1 and the table at 0. Level 1 picks index 0, level 12 is held at 9, and a
    // level below 1 would pick the first title.
    const std::int64_t i = std::clamp<std::int64_t>(level() - 1, 0, 9);
    return std::string(kTitles[i]);
}

double UserModel::xpProgress() const {
    const std::int64_t l = level();
    const double t0 = static_cast<double>(AppConstants::xpForLevel(l));
    const double t1 = static_cast<double>(AppConstants::xpForLevel(l + 1));
    // Guards the division when the next threshold is not at least one point higher, and reports
    // such a level as complete.
    if (t1 - t0 < 1.0) return 1.0;
    // If the thresholds were 100 and 300, a total of 150 would give 50 / 200 = 0.25. The clamp
    // keeps totals outside the level's range within 0 to 1.
    return std::clamp((static_cast<double>(totalXP) - t0) / (t1 - t0), 0.0, 1.0);
}

std::int64_t UserModel::xpToNextLevel() const {
    // The subtraction is done in 128 bits because a large threshold minus a negative total can
    // exceed the 64-bit range. The result is then held between 0 and the 64-bit maximum.
    const __int128 rest =
        static_cast<__int128>(AppConstants::xpForLevel(level() + 1)) - static_cast<__int128>(totalXP);
    if (rest < 0) return 0;
    constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(rest > kMax ? kMax : rest);
}

}  // namespace tavix
