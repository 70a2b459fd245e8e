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

// The name shown for an app that has no name of its own yet: the cached name, else a readable name
// made from the identifier; for a program ("steam.exe") from its base name, not from its extension.
std::string fallbackAppLabel(std::string_view appId);

// What is left of an unblock grant, in whole minutes rounded up: "12m break left", "1h break left",
// "1h 5m break left".
std::string breakLeftLabel(std::int64_t seconds);

struct InstalledAppsToday {
    std::vector<InstalledApp> apps;
    std::map<std::string, AppUsage> usage;
};
// The installed programs and today's use of each; both empty when either cannot be read.
QCoro::Task<InstalledAppsToday> installedAppsToday();

}  // namespace tavix
