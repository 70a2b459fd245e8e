#pragma once
// The app's caller of the device-control channel "tavix/device_control" (every method but
// guardUpdate). Each operation builds the argument map, awaits the desktop program's answer and
// turns it into what its callers want. Channel failures end in the operation's neutral result
// under one of two policies:
//   C: an error answer, a not-implemented answer or no handler at all gives the neutral result;
//      any other failure (an answer of the wrong type: DeviceControlTypeError, an unreadable
//      reply: engine::CodecError) reaches the caller.
//   A: every failure gives the neutral result.
// Besides the calls it keeps the installed-app list (reused for 10 minutes, concurrent requests
// join one fetch) and the app-name cache persisted under "app_names_v1".
//
// All operations run on the app's UI event loop; the channel uses engine::defaultBinaryMessenger().
#include <QCoro/QCoroTask>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/user_model.h"
#include "app/utils/json_read.h"
#include "engine/encodable_value.h"

namespace tavix {

// The desktop program answered with a value of another kind than the method gives.
class DeviceControlTypeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One installed program: "name", "packageName" and "iconBase64" (texts).
using InstalledApp = std::map<std::string, std::string>;

struct AppUsage {
    std::int64_t opens = 0;
    std::int64_t seconds = 0;
    bool operator==(const AppUsage&) const = default;
};

// What syncEnforcement asks for. disciplineMode none is sent as "balanced".
struct EnforcementRequest {
    bool enabled = false;
    std::vector<std::string> blockedApps{};
    std::vector<std::string> blockedSites{};
    std::int64_t bypassMinutes = 0;
    std::optional<std::string> activeTaskTitle{};
    std::optional<std::string> reason{};
    std::optional<std::string> disciplineMode{};
    bool focusSessionActive = false;
    bool managedActive = false;
    // What blocks each blocked app ("managed", "focus" or "rule"), and the names the user knows
    // them by; sent as the maps "blockSources" and "appNames" when not empty, so the desktop
    // program words its shield and blocked notice by the source and records it with a violation.
    std::vector<std::pair<std::string, std::string>> blockSources{};
    std::vector<std::pair<std::string, std::string>> appNames{};

    // The call's argument map, as sent on the channel.
    engine::EncodableMap arguments() const;
};

// One schedule rule as the desktop program's guard policy takes it.
struct NativeScheduleRule {
    std::vector<std::int64_t> days{};
    std::int64_t start = 0;  // minutes since local midnight
    std::int64_t end = 0;
    std::vector<std::string> apps{};
    bool allowOnly = false;
};

// The focus session as reported to the native side (phone features; the desktop ignores it).
struct FocusSessionReport {
    bool active = false;
    std::optional<std::string> taskTitle{};
    std::string disciplineMode = "balanced";
    std::string phase = "focus";
    std::int64_t remainingSeconds = 0;
    std::int64_t totalSeconds = 0;
    std::optional<std::int64_t> phaseEndsAtEpochMs{};
    std::optional<std::int64_t> sessionEndsAtEpochMs{};
    bool paused = false;
    std::vector<std::string> blockedApps{};
};

// What the guard did not keep of the policies the desktop program pushed to it.
struct GuardPolicyStatus {
    bool applied = false;       // false: the guard took nothing of the newest push
    std::string message;        // one line for the user
    bool mayKeepLater = false;  // a later push may be kept whole (a file could not be written)
    bool operator==(const GuardPolicyStatus&) const = default;
};

class TavixDeviceControlService {
  public:
    static constexpr std::string_view kChannelName = "tavix/device_control";
    static constexpr std::string_view kAppNamesKey = "app_names_v1";
    // How long a fetched installed-app list is reused.
    static constexpr std::int64_t kInstalledAppsMaxAgeMicros = 600'000'000;

    // ---- Channel operations (policy in brackets) ----
    // [C] The installed programs without the never-blockable ones; empty on a channel failure.
    static QCoro::Task<std::vector<InstalledApp>> getInstalledApps(bool includeIcons = false);
    // [A] Executable name to opens and seconds of today.
    static QCoro::Task<std::map<std::string, AppUsage>> getUsageToday();
    // [C, and invalid JSON] The queued violations as JSON objects, in queue order.
    static QCoro::Task<std::vector<json::Json>> consumePendingFocusViolations();
    // [C] Whether the desktop program accepted the request.
    static QCoro::Task<bool> syncEnforcement(EnforcementRequest request);
    // [A]
    static QCoro::Task<bool> syncRules(std::vector<NativeScheduleRule> rules,
                                       std::int64_t suspendedUntilEpochMs = 0);
    // [C]
    static QCoro::Task<bool> syncAppCategories(std::vector<std::string> alwaysAllowedApps,
                                               std::vector<std::string> alwaysAllowedSites,
                                               bool blockAdultSites, std::vector<DistractingApp> frictionApps,
                                               std::vector<std::string> neverAllowedApps,
                                               std::vector<std::string> neverAllowedSites);
    // [C]
    static QCoro::Task<bool> isDesktopProtectionEnabled();
    // [A] Answered once the guard has answered the pushes made so far: none when it kept them
    // whole, or when nothing is known of it.
    static QCoro::Task<std::optional<GuardPolicyStatus>> guardPolicyStatus();
    // [A] The exe name of the pending friction challenge; none for null or the empty text.
    static QCoro::Task<std::optional<std::string>> consumePendingChallenge();
    // [A]
    static QCoro::Task<bool> grantChallengeBreak(std::int64_t minutes, std::string packageName);
    // [A] Trimmed; none when blank.
    static QCoro::Task<std::optional<std::string>> getDeviceName();
    // [C] As answered; none when blank.
    static QCoro::Task<std::optional<std::string>> getTimeZoneName();
    // [C]
    static QCoro::Task<bool> isDefaultLauncher();
    // [C] "persistentMode" is sent only when given.
    static QCoro::Task<bool> setLauncherEnabled(bool enabled, bool openHome = false,
                                                std::optional<bool> persistentMode = std::nullopt);
    // [C] Logs why it failed.
    static QCoro::Task<bool> openDefaultHomeSettings();
    // [C]
    static QCoro::Task<bool> openAccessibilitySettings();
    static QCoro::Task<bool> openUsageAccessSettings();
    // [A]
    static QCoro::Task<bool> openNotificationSettings();
    static QCoro::Task<bool> openOverlaySettings();
    // [C] Minutes of a requested break, or none.
    static QCoro::Task<std::optional<std::int64_t>> consumePendingBreakRequest();
    // [A]
    static QCoro::Task<std::optional<std::string>> activeBreakPackageName();
    static QCoro::Task<std::int64_t> activeBreakRemainingSeconds(
        std::optional<std::string> packageName = std::nullopt);
    // [C]
    static QCoro::Task<bool> syncFocusSessionState(FocusSessionReport report);
    static QCoro::Task<bool> syncShieldMetrics(std::int64_t executionScore, std::int64_t focusMinutesToday,
                                               std::int64_t streakDays);
    static QCoro::Task<bool> syncDistractingApps(std::vector<DistractingApp> distractingApps,
                                                 std::vector<AppLockSchedule> schedules);
    // [A] personalLine none is sent as "".
    static QCoro::Task<bool> syncBlockMessages(std::string messagesJson,
                                               std::optional<std::string> personalLine);

    // ---- App names ----
    // Once per process: loads "app_names_v1" into the name cache, then starts an installed-app
    // fetch without waiting for it.
    static QCoro::Task<> primeAppNameCache();
    static std::map<std::string, std::string> cachedAppNames();
    // The name a user reads: the cached (desktop entry) name when it is not blank (as stored), else
    // for a program of this desktop ("xcalc.exe") its executable's name without ".exe", else
    // prettifyPackage(appId).
    static std::string displayName(std::string_view appId);
    // A readable name from an identifier: "com.example.myCoolApp" gives "My Cool App".
    static std::string prettifyPackage(std::string_view appId);

    // Forgets the caches, the prime flag and the pending fetches (tests only).
    static void resetForTests();
};

}  // namespace tavix
