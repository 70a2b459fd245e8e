#include "app/services/enforcement/device_protection.h"

#include <unistd.h>

#include <QString>

#include <chrono>
#include <system_error>

#include "app/services/device_control/tavix_device_control_service.h"
#include "app/services/enforcement/elevation_target.h"
#include "app/services/notifications/notification_service.h"
#include "common/app_identity.h"
#include "common/log.h"
#include "common/text.h"
#include "engine/async.h"
#include "platform/guard_ping.h"
#include "platform/paths.h"
#include "platform/user_accounts.h"

namespace tavix {

namespace fs = std::filesystem;

namespace {

platform::ServiceControl* g_serviceControlOverride = nullptr;

platform::ServiceControl& serviceControl() {
    if (g_serviceControlOverride) return *g_serviceControlOverride;
    static platform::SystemdServiceControl systemd;
    return systemd;
}

EnterpriseEnforcementService::Environment& environment() {
    static EnterpriseEnforcementService::Environment env;
    return env;
}

platform::ProcessRunner& runner() {
    auto* r = environment().runner;
    return r ? *r : platform::systemProcessRunner();
}

fs::path installDir() {
    const auto& dir = environment().installDir;
    return dir ? *dir : paths::executableDir();
}

// The problem that forbids elevating the program (empty when none) and the path to run.
std::string checkTarget(const fs::path& program, fs::path* resolved) {
    if (environment().checkTarget) return environment().checkTarget(program, resolved);
    ElevationTarget target = checkElevationTarget(program);
    *resolved = target.path;
    return target.problem;
}

bool isRegularFile(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// A program folder inside a CMake build tree (build/<kind>/bin): a source checkout, not a package.
bool isBuildTree(const fs::path& binDir) {
    return isRegularFile(binDir.parent_path() / "CMakeCache.txt");
}

// The guard counts as ready when it answers on its socket (a console guard from a checkout
// too); systemd's state is a hint: a unit it runs counts, one it reports stopped needs the answer.
// Only when neither systemd nor the guard can tell does the desktop program's answer decide.
QCoro::Task<bool> guardReady() {
    // Named awaitables: GCC 12 mishandles non-trivial temporaries inside co_await expressions.
    auto query = runInBackground([] { return serviceControl().query(platform::kGuardServiceUnit); });
    const platform::ServiceState state = co_await query;
    if (state == platform::ServiceState::Running) co_return true;
    auto ping = runInBackground([] { return platform::GuardAnswers(paths::guardSocketPath()); });
    const bool answers = co_await ping;
    if (answers) co_return true;
    if (state == platform::ServiceState::Stopped) co_return false;
    auto pending = TavixDeviceControlService::isDesktopProtectionEnabled();
    co_return co_await pending;
}

// The whole-machine set-up script through pkexec, waited for: with no argument it installs and
// starts the guard service for every user, with "-Clear" it stops and removes it and restores the
// hosts file. None when it did that, else the text for the screen.
QCoro::Task<std::optional<std::string>> runEnterpriseScript(bool clear) {
    const std::string name = EnterpriseEnforcementService::kEnterpriseScriptName;
    fs::path script = installDir() / "enterprise" / name;
    if (!isRegularFile(script)) {
        log::debug("[Enterprise] missing enterprise/" + name);
        co_return std::string("Some TAVIX files are missing. Reinstall TAVIX, then try again.");
    }
    fs::path resolved;
    if (std::string problem = checkTarget(script, &resolved); !problem.empty()) {
        log::debug("[Enterprise] " + name + " refused: " + problem);
        co_return std::string("Some TAVIX files are not installed safely. Reinstall TAVIX, then try again.");
    }
    platform::ProcessRequest request;
    request.program = EnterpriseEnforcementService::kPkexecPath;
    request.args = {resolved.string()};
    if (clear) request.args.push_back("-Clear");
    request.timeout = std::chrono::minutes(10);  // the person at the keyboard answers the prompt
    auto run = runInBackground([request] { return runner().run(request); });
    platform::ProcessResult result = co_await run;
    if (!result.started) {
        log::debug("[Enterprise] " + name + " launch failed: " + result.failure);
        if (result.failure.find("No such file") != std::string::npos)
            co_return std::string(
                "This needs pkexec, which is not installed. Install the pkexec package, then try "
                "again.");
        co_return std::string("The administrator prompt didn't start. Try again.");
    }
    if (result.succeeded()) co_return std::nullopt;
    // pkexec exits with 126 when the prompt was dismissed: a cancel, whatever it printed.
    std::string error = text::trimBlanks(result.error);
    if (error.empty()) error = text::trimBlanks(result.output);
    if (result.timedOut || result.signal != 0 || result.exitCode == 126)
        co_return std::string("Cancelled at the administrator prompt. Nothing changed.");
    const std::string what =
        clear ? "The guard service could not be removed" : "The guard service could not be set up";
    if (error.empty()) co_return what + ".";
    co_return what + ": " + error;
}

}  // namespace

QCoro::Task<bool> EnforcementReadiness::canEnforce() {
    auto pending = isGranted(EnforcementPermission::desktopProtection);
    co_return co_await pending;
}

QCoro::Task<bool> EnforcementReadiness::isGranted(EnforcementPermission permission) {
    if (permission != EnforcementPermission::desktopProtection) co_return true;
    auto pending = guardReady();
    co_return co_await pending;
}

QCoro::Task<std::vector<EnforcementPermission>> EnforcementReadiness::missingForRules() {
    std::vector<EnforcementPermission> missing;
    auto pending = isGranted(EnforcementPermission::desktopProtection);
    const bool granted = co_await pending;
    if (!granted) missing.push_back(EnforcementPermission::desktopProtection);
    co_return missing;
}

QCoro::Task<std::vector<PermissionStatus>> EnforcementReadiness::statuses() {
    auto pending = isGranted(EnforcementPermission::desktopProtection);
    bool granted = co_await pending;
    std::vector<PermissionStatus> out;
    out.push_back(PermissionStatus{EnforcementPermission::desktopProtection, granted});
    co_return out;
}

QCoro::Task<std::optional<std::string>> EnforcementReadiness::request(EnforcementPermission permission) {
    switch (permission) {
        case EnforcementPermission::accessibility: {
            auto pending = TavixDeviceControlService::openAccessibilitySettings();
            co_await pending;
            co_return std::nullopt;
        }
        case EnforcementPermission::desktopProtection: {
            auto pending = EnterpriseEnforcementService::enableDeviceProtection();
            co_return co_await pending;
        }
        case EnforcementPermission::usageAccess: {
            auto pending = TavixDeviceControlService::openUsageAccessSettings();
            co_await pending;
            co_return std::nullopt;
        }
        case EnforcementPermission::overlay: {
            auto pending = TavixDeviceControlService::openOverlaySettings();
            co_await pending;
            co_return std::nullopt;
        }
        case EnforcementPermission::notifications: {
            // Granted once the session's notification server answers; without one the service
            // stays off and the settings call follows.
            auto asked = NotificationService::requestPermission();
            bool granted = co_await asked;
            if (!granted) {
                auto pending = TavixDeviceControlService::openNotificationSettings();
                co_await pending;
            }
            co_return std::nullopt;
        }
    }
    co_return std::nullopt;
}

void EnforcementReadiness::setServiceControlForTests(platform::ServiceControl* control) {
    g_serviceControlOverride = control;
}

namespace {
std::optional<uid_t>& accountOverride() {
    static std::optional<uid_t> uid;
    return uid;
}
}  // namespace

std::optional<std::string> EnforcementReadiness::shieldOnlyNote() {
    const uid_t uid = accountOverride().value_or(::geteuid());
    if (platform::IsHumanAccount(uid)) return std::nullopt;
    return std::string(uid == 0 ? "TAVIX runs as root here" : "TAVIX runs under a system account here") +
           ": the guard never ends this account's programs, so blocked apps are only covered by the shield.";
}

void EnforcementReadiness::setAccountForTests(std::optional<uid_t> uid) {
    accountOverride() = uid;
}

QCoro::Task<std::optional<std::string>> EnterpriseEnforcementService::enableDeviceProtection() {
    const fs::path dir = installDir();
    const bool checkout = isBuildTree(dir);
    fs::path guard = dir / std::string(kGuardBinaryName);
    if (!isRegularFile(guard)) {
        co_return std::string(checkout
                                  ? "The guard program tavix_guard is missing from this build. Build it with "
                                    "./tavix.sh build, then try again."
                                  : "The guard program tavix_guard is missing next to the app. Reinstall "
                                    "the tavix package, then try again.");
    }
    fs::path resolved;
    if (std::string problem = checkTarget(guard, &resolved); !problem.empty()) {
        log::debug("[Enterprise] device protection refused: " + problem);
        // Root runs the guard only from files nobody else can change; say which one is not.
        std::string text = "Blocking can't be set up from here: " + problem +
                           ", and root only runs a guard that nobody else can change. ";
        text += checkout ? "From a source checkout, start Tavix with ./tavix.sh run: it runs the guard while "
                           "Tavix runs."
                         : "Reinstall the tavix package, then try again.";
        co_return text;
    }
    platform::ProcessRequest request;
    request.program = kPkexecPath;
    request.args = {resolved.string(), "install"};
    request.timeout = std::chrono::minutes(10);  // the person at the keyboard answers the prompt
    auto run = runInBackground([request] { return runner().run(request); });
    platform::ProcessResult result = co_await run;
    if (!result.started) {
        log::debug("[Enterprise] device protection launch failed: " + result.failure);
        if (result.failure.find("No such file") != std::string::npos)
            co_return std::string(
                "Blocking setup needs pkexec, which is not installed. Install the pkexec "
                "package, then try again.");
        co_return std::string(
            "Blocking setup didn't start. Approve the administrator prompt when it appears, then try again.");
    }
    if (result.succeeded()) co_return std::nullopt;
    // pkexec exits with 126 when the prompt was dismissed: a cancel, whatever it printed.
    std::string error = text::trimBlanks(result.error);
    if (result.timedOut || result.signal != 0 || result.exitCode == 126 || error.empty())
        co_return std::string("Blocking setup was cancelled or failed.");
    co_return "Blocking setup failed: " + error;
}

QCoro::Task<std::optional<std::string>> EnterpriseEnforcementService::applyAppLocker() {
    auto pending = runEnterpriseScript(false);
    co_return co_await pending;
}

QCoro::Task<std::optional<std::string>> EnterpriseEnforcementService::clearAppLocker() {
    auto pending = runEnterpriseScript(true);
    co_return co_await pending;
}

void EnterpriseEnforcementService::setEnvironmentForTests(Environment env) {
    environment() = std::move(env);
}

void EnterpriseEnforcementService::resetEnvironmentForTests() {
    environment() = Environment();
}

}  // namespace tavix
