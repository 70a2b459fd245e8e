/*
 * Decides by identifier whether an app must stay out of blocking rules. The identifier is trimmed
 * and lower-cased once, then compared with whole names, the shared IsNeverEnforced check, prefixes
 * and fragments, and the first match decides. The header's range filter joins packageNameOf to
 * this decision.
 */
#include "app/utils/never_blockable.h"

#include "common/app_identity.h"
#include "common/text.h"

#include <array>

namespace tavix {

namespace {

constexpr std::array<std::string_view, 3> kOwnApps = {"com.tavixfocus.app", "tavix.exe", "tavix_guard.exe"};

constexpr std::array<std::string_view, 12> kWindowsProcesses = {
    "explorer.exe", "taskmgr.exe", "winlogon.exe", "csrss.exe",  "services.exe", "lsass.exe",
    "svchost.exe",  "dwm.exe",     "sihost.exe",   "ctfmon.exe", "tavix.exe",    "tavix_guard.exe"};

// Entries must be lower case, as they are compared with a lower-cased identifier. Keep the array
// size equal to the number of entries: a spare slot would be an empty prefix, which every
// identifier starts with.
constexpr std::array<std::string_view, 16> kPhoneSystemPrefixes = {
    "com.android.settings",
    "com.android.systemui",
    "com.android.phone",
    "com.android.server.telecom",
    "com.android.emergency",
    "com.android.incallui",
    "com.android.dialer",
    "com.android.providers",
    "com.google.android.dialer",
    "com.google.android.apps.wellbeing",
    "com.google.android.packageinstaller",
    "com.google.android.gms",
    "com.google.android.gsf",
    "com.android.keychain",
    "com.samsung.android.dialer",
    "com.samsung.android.incallui",
};

// Matched anywhere in the identifier, so "com.example.launcher3" is caught whoever made it; a
// short or common fragment here would take in unrelated apps.
constexpr std::array<std::string_view, 7> kFragments = {
    "systemui", "inputmethod", "packageinstaller", "permissioncontroller",
    "launcher", "emergency",   "biometric"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view id) {
    for (auto item : list) {
        if (item == id) return true;
    }
    return false;
}

}  // namespace

bool isNeverBlockable(std::string_view appId) {
    const std::string id = text::toLowerAscii(text::trimBlanks(appId));
    if (id.empty() || id == "android") return true;
    if (contains(kOwnApps, id) || contains(kWindowsProcesses, id) || IsNeverEnforced(id)) return true;
    for (auto prefix : kPhoneSystemPrefixes) {
        if (text::startsWith(id, prefix)) return true;
    }
    for (auto fragment : kFragments) {
        if (id.find(fragment) != std::string::npos) return true;
    }
    return false;
}

// Trims but keeps the caller's capitals, since the name is shown to the user.
std::string neverBlockableMessage(std::string_view appId) {
    const std::string id = text::trimBlanks(appId);
    return (id.empty() ? std::string("This program") : id) +
           " can't be blocked: your computer or TAVIX needs it to keep running.";
}

std::string packageNameOf(const nlohmann::ordered_json& app) {
    // The empty result counts as never blockable, so withoutNeverBlockable drops entries that have
    // no usable package name.
    if (!app.is_object()) return {};
    auto it = app.find("packageName");
    if (it == app.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace tavix
