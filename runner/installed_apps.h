#pragma once
// The installed-app list that getInstalledApps answers: every program a desktop entry starts,
// named by its exe identity, without installers, updaters, helpers and system tools, sorted by
// display name ignoring case.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_entries.h"

namespace tavix::runner {

struct InstalledApp {
    std::string name;         // display name
    std::string packageName;  // exe identity, unique within a list
    std::string icon;         // the entry's Icon value (theme name or absolute path)
    std::string iconBase64;   // PNG, base64; empty until icons are filled in
};

struct AppCandidate {
    std::string display;
    std::string icon;
};
// exe identity -> candidate, local to one scan.
using AppCandidates = std::map<std::string, AppCandidate>;

// True for installers, updaters, helpers, services, system tools and ourselves. exeName is the
// lower-case identity, lowerPath the lower-cased path of the executable (may be empty).
bool IsExcludedApp(std::string_view exeName, std::string_view lowerPath);

// Adds one program found at path. The first display name stays, except that a name with a dot (a
// file name) gives way to a later one without. An empty display name becomes the file stem.
void AddAppCandidate(AppCandidates& candidates, std::string_view display, std::string_view path,
                     std::string_view icon = {});

// Sort order: lower-cased display names by byte, then the exe identity.
bool CompareAppNames(const InstalledApp& a, const InstalledApp& b);

// Scans the desktop entries. Never fails; the list may be empty. Icons are not rendered here.
std::vector<InstalledApp> ScanInstalledApps(const platform::DesktopEntrySearch& search);

}  // namespace tavix::runner
