#pragma once
// The installed programs as the screens list them: their names and today's use.
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/device_control/tavix_device_control_service.h"

namespace tavix {

// The name shown for an app: TavixDeviceControlService::displayName (the desktop entry's name, else
// the executable's name without ".exe").
std::string fallbackAppLabel(std::string_view appId);

// What is left of an unblock grant (the program is open, not on a session's break), in whole
// minutes rounded up: "Open · 12m", "Open · 1h", "Open · 1h 5m".
std::string unblockLeftLabel(std::int64_t seconds);

struct InstalledAppsToday {
    std::vector<InstalledApp> apps;
    std::map<std::string, AppUsage> usage;
};
// The installed programs and today's use of each; both empty when either cannot be read.
QCoro::Task<InstalledAppsToday> installedAppsToday();

}  // namespace tavix
