/*
 * Passes calls from the state objects on to the device-control client, the readiness check and the
 * enforcement coordinator, and converts between their types and the rules types on the way. Each
 * coroutine awaits one service call in a try block; a std::exception becomes a debug log line and
 * the coroutine then ends normally, with false, an empty list or an empty map where a value is
 * due. No state is kept between calls, and nothing is retried.
 */
#include "app/providers/device_bridge.h"

#include <exception>
#include <string>

#include "app/services/enforcement/device_protection.h"
#include "app/services/enforcement/enforcement_coordinator.h"
#include "common/log.h"

namespace tavix::bridge {

namespace {

// Neutral results already cover channel failures; a wrong answer from the desktop program is
// logged here and read as the neutral result too, so no state machine stops half-way.
void logFailure(const char* operation, const std::exception& e) {
    log::debug(std::string("[DeviceControl] ") + operation + " error: " + e.what());
}

}  // namespace

QCoro::Task<> syncFocusSessionState(FocusSessionReport report) {
    try {
        co_await TavixDeviceControlService::syncFocusSessionState(std::move(report));
    } catch (const std::exception& e) {
        logFailure("syncFocusSessionState", e);
    }
}

QCoro::Task<> setLauncherEnabled(bool enabled, bool openHome) {
    try {
        co_await TavixDeviceControlService::setLauncherEnabled(enabled, openHome);
    } catch (const std::exception& e) {
        logFailure("setLauncherEnabled", e);
    }
}

QCoro::Task<bool> canEnforce() {
    try {
        co_return co_await EnforcementReadiness::canEnforce();
    } catch (const std::exception& e) {
        logFailure("canEnforce", e);
    }
    // Reached only after the catch, since the try returns on success; when the check fails, the PC
    // counts as unable to enforce.
    co_return false;
}

QCoro::Task<std::vector<json::Json>> consumePendingFocusViolations() {
    try {
        co_return co_await TavixDeviceControlService::consumePendingFocusViolations();
    } catch (const std::exception& e) {
        logFailure("consumePendingFocusViolations", e);
    }
    co_return std::vector<json::Json>{};
}

QCoro::Task<rules::UsageMap> getUsageToday() {
    rules::UsageMap out;
    try {
        for (const auto& [app, usage] : co_await TavixDeviceControlService::getUsageToday())
            out[app] = rules::UsageCounts{usage.opens, usage.seconds};
    } catch (const std::exception& e) {
        logFailure("getUsageToday", e);
        // The exception may come after some entries were copied. Clearing drops that part, so
        // callers see the whole day or nothing.
        out.clear();
    }
    co_return out;
}

// The list is taken by value so that the coroutine frame owns it, whatever the caller does with
// its own copy during the await.
QCoro::Task<> syncRules(std::vector<rules::NativeRule> rules, std::int64_t suspendedUntilEpochMs) {
    std::vector<NativeScheduleRule> lines;
    lines.reserve(rules.size());
    // Days and apps are moved out of each rule, so rules holds spent entries after the loop and
    // must not be read again.
    for (auto& r : rules)
        lines.push_back(NativeScheduleRule{.days = std::move(r.days),
                                           .start = r.start,
                                           .end = r.end,
                                           .apps = std::move(r.apps),
                                           .allowOnly = r.allowOnly});
    try {
        co_await TavixDeviceControlService::syncRules(std::move(lines), suspendedUntilEpochMs);
    } catch (const std::exception& e) {
        logFailure("syncRules", e);
    }
}

QCoro::Task<> updateRules(bool active, std::vector<std::string> blockedApps,
                          std::vector<std::string> blockedSites, std::optional<std::string> disciplineMode,
                          std::optional<std::string> reason) {
    try {
        co_await EnforcementCoordinator::instance().updateRules(active, std::move(blockedApps),
                                                                std::move(blockedSites),
                                                                std::move(disciplineMode), std::move(reason));
    } catch (const std::exception& e) {
        logFailure("syncEnforcement", e);
    }
}

}  // namespace tavix::bridge
