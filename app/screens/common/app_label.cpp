/*
 * Picks the label for an app identifier: a display name that differs from the prettified
 * identifier is kept, and otherwise a trailing ".exe" is cut before prettifying.
 */
#include "app/screens/common/app_label.h"

#include <algorithm>
#include <cctype>

#include "app/services/device_control/tavix_device_control_service.h"

namespace tavix {

namespace {

bool endsWithExe(std::string_view s) {
    // A bare ".exe" does not count, so the caller's cut leaves at least one character.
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

}  // namespace tavix
