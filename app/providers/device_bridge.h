#pragma once
// What the state objects need of the device-control client, the enforcement coordinator and the
// readiness check, in the shapes they use. One place maps them onto those services, so the state
// objects stay free of channel types. None of these throws: failures become neutral results.
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/providers/rule_logic.h"
#include "app/services/device_control/tavix_device_control_service.h"
#include "app/utils/json_read.h"

namespace tavix::bridge {

QCoro::Task<> syncFocusSessionState(FocusSessionReport report);
QCoro::Task<> setLauncherEnabled(bool enabled, bool openHome);
// Whether this PC can enforce blocking (device protection running).
QCoro::Task<bool> canEnforce();
// The violations queued by the desktop program since the last call, as maps.
QCoro::Task<std::vector<json::Json>> consumePendingFocusViolations();
// Today's per-app counters; empty on any failure.
QCoro::Task<rules::UsageMap> getUsageToday();
// The schedule rules for the guard policy, with the end of a running suspension (0 = none).
QCoro::Task<> syncRules(std::vector<rules::NativeRule> rules, std::int64_t suspendedUntilEpochMs);
// The rules' slot of the merged enforcement request.
QCoro::Task<> updateRules(bool active, std::vector<std::string> blockedApps = {},
                          std::vector<std::string> blockedSites = {},
                          std::optional<std::string> disciplineMode = std::nullopt,
                          std::optional<std::string> reason = std::nullopt);

}  // namespace tavix::bridge
