#include "guard/session_names.h"

#include <cstddef>

namespace tavix::guard {

namespace {
template <std::size_t N>
bool contains(const std::string_view (&names)[N], std::string_view identity) {
    for (std::string_view n : names)
        if (n == identity) return true;
    return false;
}
}  // namespace

bool IsSessionProcess(std::string_view identity) {
    static constexpr std::string_view kNames[] = {
        "systemd.exe",
        "dbus-daemon.exe",
        "dbus-broker.exe",
        "dbus-broker-launch.exe",
        "xorg.exe",
        "xwayland.exe",
        "xvfb.exe",
        "gnome-shell.exe",
        "gnome-session-binary.exe",
        "gnome-session-ctl.exe",
        "mutter.exe",
        "gdm-x-session.exe",
        "gdm-wayland-session.exe",
        "kwin_x11.exe",
        "kwin_wayland.exe",
        "plasmashell.exe",
        "ksmserver.exe",
        "kded5.exe",
        "kded6.exe",
        "startplasma-x11.exe",
        "startplasma-wayland.exe",
        "xfce4-session.exe",
        "xfwm4.exe",
        "xfce4-panel.exe",
        "xfdesktop.exe",
        "xfsettingsd.exe",
        "openbox.exe",
        "lxsession.exe",
        "cinnamon.exe",
        "cinnamon-session.exe",
        "mate-session.exe",
        "marco.exe",
        "budgie-wm.exe",
        "pipewire.exe",
        "pipewire-pulse.exe",
        "wireplumber.exe",
        "pulseaudio.exe",
        "ibus-daemon.exe",
        "fcitx5.exe",
        "at-spi-bus-launcher.exe",
        "at-spi2-registryd.exe",
        "xdg-desktop-portal.exe",
        "xdg-desktop-portal-gtk.exe",
        "xdg-desktop-portal-gnome.exe",
        "xdg-desktop-portal-kde.exe",
        "xdg-document-portal.exe",
        "xdg-permission-store.exe",
        "gnome-keyring-daemon.exe",
        "polkit-gnome-authentication-agent-1.exe",
        "sshd.exe",
        "login.exe",
        "lightdm.exe",
    };
    return contains(kNames, identity);
}

bool IsShellLauncher(std::string_view identity) {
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
