#pragma once
// The user's profile and settings (UserModel) with the two small records kept inside it as JSON
// text (DistractingApp, AppLockSchedule), the onboarding answers (OnboardingProfile) and the
// screen-time answer of onboarding (ScreenTimeBand). UserModel has no JSON form of its own: the
// user state stores it field by field in the preferences.
#include "app/utils/date_time.h"
#include "app/utils/json_read.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavix {

// An app marked as distracting, or a friction app that opens only after a delay.
struct DistractingApp {
    std::string name{};
    std::string packageName{};  // the exe identity on this desktop
    std::int64_t delaySeconds = 10;

    // "name"/"packageName": text or null (empty); "delaySeconds": integer or null (10); any other
    // type throws json::ReadError.
    static DistractingApp fromJson(const json::Json& map);
    json::Json toJson() const;  // {"name", "packageName", "delaySeconds"}

    bool operator==(const DistractingApp&) const = default;
};

// A schedule of the external app lock.
struct AppLockSchedule {
    std::string scheduleName{};
    std::vector<std::string> apps{};
    std::int64_t startHour = 0;
    std::int64_t endHour = 23;
    std::vector<std::int64_t> days{};

    // "scheduleName": text or null; "apps": list of texts or null; "startHour" (0) and "endHour" (23):
    // integer or null; "days": list of integers or null. Any other type throws json::ReadError.
    static AppLockSchedule fromJson(const json::Json& map);
    json::Json toJson() const;  // {"scheduleName", "apps", "startHour", "endHour", "days"}

    // From the stored JSON text (a JSON string value) or an already decoded list (a cloud row).
    // Text: any failure (not JSON, not a list, a bad element) gives an empty list. Decoded list: an
    // element that is not a map or not readable throws json::ReadError. Anything else: empty.
    static std::vector<DistractingApp> parseDistractingApps(const json::Json& value);
    static std::vector<AppLockSchedule> parseSchedules(const json::Json& value);

    bool operator==(const AppLockSchedule&) const = default;
};

// JSON text of the lists as the preferences keep them.
std::string distractingAppsToJsonText(const std::vector<DistractingApp>& apps);
std::string appLockSchedulesToJsonText(const std::vector<AppLockSchedule>& schedules);

// Average daily screen time as answered in onboarding.
class ScreenTimeBand {
  public:
    enum Value { under1, oneToThree, threeToFour, fourToFive, fiveToSeven, sevenPlus, unknown };

    constexpr ScreenTimeBand(Value v = unknown) : value_(v) {}
    constexpr operator Value() const { return value_; }
    constexpr int index() const { return static_cast<int>(value_); }

    std::string_view key() const;    // stored: "<1", "1-3", "3-4", "4-5", "5-7", "7+", "?"
    std::string_view label() const;  // shown: "Less than 1 hour", "1 – 3 hours", ..., "I don't know"
    double hoursPerDay() const;
    // hoursPerDay x 365 / 24 rounded half away from zero.
    int daysPerYear() const;

    static constexpr std::array<Value, 7> values = {under1,      oneToThree, threeToFour, fourToFive,
                                                    fiveToSeven, sevenPlus,  unknown};
    static std::optional<ScreenTimeBand> fromKey(std::string_view key);

  private:
    Value value_;
};

// The onboarding answers handed to the block challenge and the block messages.
struct OnboardingProfile {
    std::optional<std::string> occupation{};
    std::vector<std::string> targets{};
    std::optional<std::string> screenTimeBand{};  // a ScreenTimeBand key
    std::optional<std::string> q1Answer{};
    std::optional<std::string> q2Answer{};
    std::string disciplineMode = "balanced";
    std::optional<std::int64_t> age{};

    bool operator==(const OnboardingProfile&) const = default;
};

// The profile and settings. Field defaults are those of the user before anything is loaded.
struct UserModel {
    std::string id = "user_1";
    std::string name{};
    std::string goal{};
    std::string disciplineMode = "balanced";
    std::string motivationType = "achievement";
    std::int64_t totalXP = 0;
    std::int64_t currentStreak = 0;
    std::int64_t streakFreezesRemaining = 2;
    std::int64_t longestStreak = 0;
    std::optional<DateTime> lastActiveDate{};
    bool onboardingComplete = false;
    std::optional<std::string> avatarUrl{};
    bool nudgesEnabled = true;
    bool voiceEnabled = false;
    std::vector<std::string> earnedBadges{};
    double fontScale = 1.0;
    bool highContrast = false;
    bool minimalistMode = false;
    std::string themeMode = "device";
    double rewardVolatility = 0.65;
    bool enforcementEnabled = false;
    bool externalAppLockEnabled = false;
    std::int64_t emergencyBypassMinutes = 10;
    std::int64_t dailyFocusGoalMinutes = 90;
    std::vector<std::string> blockedApps{};
    std::vector<std::string> blockedSites{};
    bool launcherModeEnabled = false;
    std::vector<DistractingApp> distractingApps{};
    std::vector<DistractingApp> frictionApps{};
    std::vector<std::string> alwaysAllowedApps{};
    std::vector<std::string> neverAllowedApps{};
    std::vector<std::string> distractingSites{};
    std::vector<std::string> frictionSites{};
    std::vector<std::string> alwaysAllowedSites{};
    std::vector<std::string> neverAllowedSites{};
    bool blockAdultSites = true;
    std::vector<AppLockSchedule> appLockSchedules{};

    // Each given value replaces its field; lastActiveDate and avatarUrl cannot be cleared this way.
    struct Changes {
        std::optional<std::string> id{};
        std::optional<std::string> name{};
        std::optional<std::string> goal{};
        std::optional<std::string> disciplineMode{};
        std::optional<std::string> motivationType{};
        std::optional<std::int64_t> totalXP{};
        std::optional<std::int64_t> currentStreak{};
        std::optional<std::int64_t> streakFreezesRemaining{};
        std::optional<std::int64_t> longestStreak{};
        std::optional<DateTime> lastActiveDate{};
        std::optional<bool> onboardingComplete{};
        std::optional<std::string> avatarUrl{};
        std::optional<bool> nudgesEnabled{};
        std::optional<bool> voiceEnabled{};
        std::optional<std::vector<std::string>> earnedBadges{};
        std::optional<double> fontScale{};
        std::optional<bool> highContrast{};
        std::optional<bool> minimalistMode{};
        std::optional<std::string> themeMode{};
        std::optional<double> rewardVolatility{};
        std::optional<bool> enforcementEnabled{};
        std::optional<bool> externalAppLockEnabled{};
        std::optional<std::int64_t> emergencyBypassMinutes{};
        std::optional<std::int64_t> dailyFocusGoalMinutes{};
        std::optional<std::vector<std::string>> blockedApps{};
        std::optional<std::vector<std::string>> blockedSites{};
        std::optional<bool> launcherModeEnabled{};
        std::optional<std::vector<DistractingApp>> distractingApps{};
        std::optional<std::vector<DistractingApp>> frictionApps{};
        std::optional<std::vector<std::string>> alwaysAllowedApps{};
        std::optional<std::vector<std::string>> neverAllowedApps{};
        std::optional<std::vector<std::string>> distractingSites{};
        std::optional<std::vector<std::string>> frictionSites{};
        std::optional<std::vector<std::string>> alwaysAllowedSites{};
        std::optional<std::vector<std::string>> neverAllowedSites{};
        std::optional<bool> blockAdultSites{};
        std::optional<std::vector<AppLockSchedule>> appLockSchedules{};
    };
    UserModel copyWith(const Changes& changes) const;

    // The lists filtered to this desktop's apps (exe identities), in order.
    std::vector<std::string> blockedAppsHere() const;
    std::vector<DistractingApp> distractingAppsHere() const;
    std::vector<DistractingApp> frictionAppsHere() const;

    std::int64_t level() const;          // AppConstants::levelForXp(totalXP)
    std::string levelTitle() const;      // "Initiate" .. "Tavix" (levels above 10 keep "Tavix")
    double xpProgress() const;           // 0.0..1.0 within the current level
    std::int64_t xpToNextLevel() const;  // never below 0

    bool operator==(const UserModel&) const = default;
};

}  // namespace tavix
