/*
 * Tells, by exact comparison with a fixed table, whether a program identity is one of the known
 * desktop shells, panels, launchers or file managers.
 */
#include "guard/session_names.h"

#include <cstddef>

namespace tavix::guard {

namespace {
// N is deduced from the table, so a new entry needs no count.
template <std::size_t N>
bool contains(const std::string_view (&names)[N], std::string_view identity) {
    for (std::string_view n : names)
        if (n == identity) return true;
    return false;
}
}  // namespace

bool IsShellLauncher(std::string_view identity) {
    // Entries are lower case and end in ".exe": "nemo.exe" matches, "nemo" or "Nemo.exe" does not.
    static constexpr std::string_view kNames[] = {
        "gnome-shell.exe",  "plasmashell.exe", "krunner.exe",
        "xfce4-panel.exe",  "xfdesktop.exe",   "xfce4-appfinder.exe",
        "lxpanel.exe",      "lxqt-panel.exe",  "lxqt-runner.exe",
        "pcmanfm.exe",      "pcmanfm-qt.exe",  "nautilus.exe",
        "nemo.exe",         "caja.exe",        "thunar.exe",
        "dolphin.exe",      "cinnamon.exe",    "mate-panel.exe",
        "budgie-panel.exe", "openbox.exe",     "i3.exe",
        "sway.exe",         "rofi.exe",        "wofi.exe",
    };
    return contains(kNames, identity);
}

}  // namespace tavix::guard
