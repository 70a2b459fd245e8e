#include "app/screens/common/installed_apps.h"

#include <algorithm>
#include <cctype>


namespace tavix {

namespace {

bool endsWithExe(std::string_view s) {
    if (s.size() <= 4) return false;
    std::string ext(s.substr(s.size() - 4));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".exe";
}

}  // namespace

std::string fallbackAppLabel(std::string_view appId) {
    const std::string name = TavixDeviceControlService::displayName(appId);
    if (name != TavixDeviceControlService::prettifyPackage(appId)) return name;  // a cached name
    std::string_view id = appId;
    while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.remove_suffix(1);
    if (!endsWithExe(id)) return name;
    return TavixDeviceControlService::prettifyPackage(id.substr(0, id.size() - 4));
}

QCoro::Task<InstalledAppsToday> installedAppsToday() {
    InstalledAppsToday out;
    try {
        out.apps = co_await TavixDeviceControlService::getInstalledApps(true);
        out.usage = co_await TavixDeviceControlService::getUsageToday();
    } catch (...) {
        out = {};
    }
    co_return out;
}

std::string breakLeftLabel(std::int64_t seconds) {
    const std::int64_t m = (std::max<std::int64_t>(0, seconds) + 59) / 60;
    std::string time;
    if (m < 60)
        time = std::to_string(m) + "m";
    else if (m % 60 == 0)
        time = std::to_string(m / 60) + "h";
    else
        time = std::to_string(m / 60) + "h " + std::to_string(m % 60) + "m";
    return time + " break left";
}

}  // namespace tavix
