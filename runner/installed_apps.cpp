/*
 * Builds the app list by running desktop entries through a map keyed by exe identity.
 * ScanInstalledApps passes each entry to AddAppCandidate, which derives the identity, drops
 * unwanted programs and merges several entries for one program. The map is then flattened and
 * sorted, since its own order is by identity, not by display name.
 */
#include "runner/installed_apps.h"

#include <algorithm>

#include "common/app_identity.h"
#include "common/text.h"

namespace tavix::runner {

namespace {

std::string stemOf(std::string_view exeName) {
    return std::string(text::endsWith(exeName, ".exe") ? exeName.substr(0, exeName.size() - 4) : exeName);
}

}  // namespace

// The searches are case-sensitive and match anywhere in the string, so both arguments must already
// be lower-case. A fragment therefore covers a family of names: "update" excludes "updater.exe"
// and "myupdate.exe" alike.
bool IsExcludedApp(std::string_view name, std::string_view path) {
    static constexpr std::string_view kNameFragments[] = {
        "unins",       "setup",         "update",      "install",     "repair",       "crashpad",
        "crashreport", "crashhandler",  "crashhelper", "createdump",  "restartagent", "webview",
        "helper",      "elevat",        "daemon",      "_service",    "service.exe",  "broker",
        "appverif",    "vsdiagnostics", "dumpcap",     "regedit",     "mmc.exe",      "cmd.exe",
        "rundll32",    "wscript",       "cscript",     "msiexec",     "dxdiag",       "eventvwr",
        "perfmon",     "resmon",        "taskmgr",     "control.exe", "mstsc",        "odbcad32",
        "dfrgui",      "cleanmgr",      "charmap",     "osk.exe",     "magnify",      "narrator",
        "utilman",     "sethc",         "vs_",         "tabtip",
    };
    for (auto f : kNameFragments)
        if (name.find(f) != std::string_view::npos) return true;
    // System folders: those of programs run through a compatibility layer, and their native kin
    // (helper programs, administration tools).
    static constexpr std::string_view kPathFragments[] = {
        "\\windows\\system32\\",
        "\\windows\\syswow64\\",
        "\\windows\\winsxs\\",
        "\\windows kits\\",
        "\\microsoft sdks\\",
        "\\dotnet\\",
        "/usr/libexec/",
        "/usr/lib/systemd/",
        "/usr/sbin/",
        "/sbin/",
    };
    // The separators at both ends make a fragment match whole folder names, at any depth: "/sbin/"
    // also covers "/usr/local/sbin/". An empty path matches none.
    for (auto f : kPathFragments)
        if (path.find(f) != std::string_view::npos) return true;
    return name == "explorer.exe" || name == kDesktopExeName || name == kGuardExeName;
}

void AddAppCandidate(AppCandidates& candidates, std::string_view display, std::string_view path,
                     std::string_view icon) {
    std::string key = ExeIdentityFromPath(path);
    // ".exe" alone is four characters, so five is the shortest name with a stem, such as "a.exe".
    if (key.size() < 5 || !text::endsWith(key, ".exe")) return;
    if (!IsValidExeIdentity(key)) return;
    if (IsExcludedApp(key, text::toLowerAscii(path))) return;
    std::string shown = text::trimBlanks(display);
    if (shown.empty()) shown = stemOf(key);
    auto it = candidates.find(key);
    if (it != candidates.end()) {
        // "notes.exe" gives way to "Notes", but "Notes" is not replaced by "My Notes". The icon is
        // filled separately, so name and icon may come from different entries.
        if (it->second.display.find('.') != std::string::npos && shown.find('.') == std::string::npos)
            it->second.display = shown;
        if (it->second.icon.empty()) it->second.icon = std::string(icon);
        return;
    }
    candidates.emplace(std::move(key), AppCandidate{std::move(shown), std::string(icon)});
}

bool CompareAppNames(const InstalledApp& a, const InstalledApp& b) {
    // The identity breaks ties because std::sort does not keep equal elements in order.
    std::string la = text::toLowerAscii(a.name), lb = text::toLowerAscii(b.name);
    if (la != lb) return la < lb;
    return a.packageName < b.packageName;
}

std::vector<InstalledApp> ScanInstalledApps(const platform::DesktopEntrySearch& search) {
    AppCandidates candidates;
    for (const auto& app : platform::ListDesktopApps(search))
        AddAppCandidate(candidates, app.name, app.executable, app.icon);
    std::vector<InstalledApp> list;
    list.reserve(candidates.size());
    for (auto& [key, c] : candidates) list.push_back(InstalledApp{c.display, key, c.icon, {}});
    std::sort(list.begin(), list.end(), CompareAppNames);
    return list;
}

}  // namespace tavix::runner
