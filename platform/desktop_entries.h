#pragma once
// Installed programs from XDG desktop entries: applications/ under the XDG data folders, Flatpak and
// Snap exports. Each visible application entry is reduced to the real executable it starts.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::platform {

namespace fs = std::filesystem;

// Where to look. Data folders are in precedence order: an entry in an earlier folder hides an entry
// with the same desktop-file id in a later one.
struct DesktopEntrySearch {
    std::vector<fs::path> dataDirs;      // each may hold applications/, icons/ and pixmaps/
    std::vector<fs::path> pathDirs;      // $PATH, for commands given without a folder
    std::vector<fs::path> iconBaseDirs;  // ~/.icons, then <dataDir>/icons of each data folder
    std::string locale;                  // e.g. "de_DE" (from LC_ALL, LC_MESSAGES or LANG); may be empty
};

// $XDG_DATA_HOME, $XDG_DATA_DIRS (default /usr/local/share:/usr/share), the user's and the system's
// Flatpak exports and the Snap desktop folder; $PATH; the message locale.
DesktopEntrySearch DesktopEntrySearchFromEnvironment();

// The keys of a [Desktop Entry] group that the inventory reads; string values are unescaped.
struct DesktopEntry {
    std::string type;
    std::string name;  // the localised Name when one matches the locale, else Name
    std::string exec;
    std::string tryExec;
    std::string icon;
    bool noDisplay = false;
    bool hidden = false;
};

// Parses the text of a .desktop file; nullopt when it has no [Desktop Entry] group.
std::optional<DesktopEntry> ParseDesktopEntry(std::string_view text, std::string_view locale = {});

// Splits an Exec value into arguments with the desktop-entry quoting rules (double quotes; inside
// them a backslash escapes " ` $ and \). Field codes (%f, %U, ...) are removed, "%%" becomes "%".
// nullopt when a quote is not closed.
std::optional<std::vector<std::string>> SplitExecLine(std::string_view exec);

// The real executable an Exec line starts: environment prefixes ("env", NAME=value) and arguments
// are skipped, a command without a folder is looked up in the search path and links are resolved.
// Flatpak launches give the sandboxed command, Snap launches the /snap/bin name, Wine launches the
// Windows program. Empty when the program is not installed or is a shell or interpreter.
std::string ResolveExecTarget(std::string_view exec, const DesktopEntrySearch& search,
                              const fs::path& desktopFile = {});

// The real program a command typed by a user starts: an absolute path as it is, a name looked up in
// the search path ($PATH), links resolved (an interpreter's "python3" is often "python3.11").
// Empty when there is no such program.
std::string ResolveCommandTarget(std::string_view command, const DesktopEntrySearch& search);

// One visible application entry.
struct DesktopApp {
    std::string id;          // desktop-file id (path below applications/ with '/' as '-')
    fs::path file;           // the .desktop file
    std::string name;        // display name (may be empty)
    std::string executable;  // resolved real executable (path or, for sandboxed apps, command)
    std::string icon;        // the Icon value: a theme name or an absolute path; may be empty
};

// Every visible application (Type=Application, not NoDisplay, not Hidden, TryExec present, Exec
// resolvable), in precedence order of the data folders, then by id. Unreadable files are skipped.
std::vector<DesktopApp> ListDesktopApps(const DesktopEntrySearch& search);

// Icon files of the icon themes, indexed once so that many names can be looked up cheaply.
class IconIndex {
  public:
    // Themes are searched in the given order, then "hicolor", then the pixmaps folders.
    IconIndex(const DesktopEntrySearch& search, std::vector<std::string> themes, int preferredSize = 64);
    // An absolute path is taken as it is when the file exists. Empty when nothing is found.
    fs::path Find(std::string_view icon) const;

  private:
    struct Hit {
        fs::path path;
        int rank = 0;  // lower is better
    };
    void AddThemeDir(const fs::path& dir, size_t themeOrder);
    int preferredSize_;
    // name -> best file per theme order
    std::map<std::string, std::map<size_t, Hit>> themed_;
    std::map<std::string, fs::path> pixmaps_;
};

}  // namespace tavix::platform
