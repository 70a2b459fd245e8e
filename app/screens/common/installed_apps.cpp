/*
 * Reads the installed programs and today's use through the device control service, turning a
 * failed read into an empty result, and words the labels shown with them.
 */
#include "app/screens/common/installed_apps.h"

#include <algorithm>

#include "app/widgets/mode_accent.h"

namespace tavix {

std::string fallbackAppLabel(std::string_view appId) {
    return TavixDeviceControlService::displayName(appId);
}

QCoro::Task<InstalledAppsToday> installedAppsToday() {
    InstalledAppsToday out;
    try {
        out.apps = co_await TavixDeviceControlService::getInstalledApps(true);
        out.usage = co_await TavixDeviceControlService::getUsageToday();
    } catch (...) {
        // Drops the apps already fetched when the usage read is the one that throws.
        out = {};
    }
    co_return out;
}

std::string unblockLeftLabel(std::int64_t seconds) {
    return "Open \u00b7 " + timerBreakDuration(seconds).toStdString();
}

}  // namespace tavix
