/*
 * Turns executable paths into lower-case identities, derives the name shown to a user, and decides
 * which identities and host names are acceptable. ExeIdentityFromPath builds on ExeBaseNameLower,
 * and its result has the form the name lists below are written in, so IsNeverEnforced can compare
 * plain text without folding case itself. The two validity checks stand apart from the lists: they
 * judge only the form of a text, and a protected name can pass them.
 */
#include "common/app_identity.h"

#include <array>

#include "common/text.h"

namespace tavix {

std::string ExeBaseNameLower(std::string_view path) {
    // Either separator ends the folder part, whichever comes last, so "C:\Apps/Foo.EXE" gives
    // "foo.exe". A path ending in a separator gives an empty name.
    size_t cut = path.find_last_of("\\/");
    std::string_view base = cut == std::string_view::npos ? path : path.substr(cut + 1);
    return text::toLowerAscii(base);
}

std::string ExeIdentityFromPath(std::string_view path) {
    std::string name = ExeBaseNameLower(path);
    // An empty name is returned as it is, so a path without a file name never becomes the identity
    // ".exe". "/usr/bin/XCalc" becomes "xcalc.exe".
    if (name.empty() || text::endsWith(name, ".exe")) return name;
    return name + ".exe";
}

std::string ProgramDisplayName(std::string_view identity, std::string_view entryName) {
    std::string entry = text::trimBlanks(entryName);
    // An entry name of blanks only is empty after trimming and falls through to the identity.
    if (!entry.empty()) return entry;
    std::string name = text::trimBlanks(identity);
    // Only a copy of the last four characters is lower-cased for the test, so "XCalc.EXE" reads
    // "XCalc" with its own case kept.
    if (name.size() > 4 && text::toLowerAscii(std::string_view(name).substr(name.size() - 4)) == ".exe")
        name.resize(name.size() - 4);
    return name;
}

const std::vector<std::string_view>& LinuxNeverEnforcedNames() {
    // Built once, at the first call, and kept until the program ends, so callers may hold the
    // reference. Entries must be lower-case and end in ".exe" to match what ExeIdentityFromPath
    // makes of a native program's path.
    static const std::vector<std::string_view> kNames = {
        // Display servers.
        "xorg.exe", "xwayland.exe", "xvfb.exe",
        // Desktop shells, window managers and their session parts.
        "gnome-shell.exe", "gnome-session-binary.exe", "gnome-session-ctl.exe", "mutter.exe",
        "plasmashell.exe", "kwin_x11.exe", "kwin_wayland.exe", "ksmserver.exe", "kded5.exe", "kded6.exe",
        "startplasma-x11.exe", "startplasma-wayland.exe", "xfwm4.exe", "xfce4-session.exe",
        "xfce4-panel.exe", "xfdesktop.exe", "xfsettingsd.exe", "openbox.exe", "lxsession.exe",
        "marco.exe", "mate-session.exe", "muffin.exe", "cinnamon.exe", "cinnamon-session.exe",
        "budgie-wm.exe",
        // Session and system services.
        "systemd.exe", "dbus-daemon.exe", "dbus-broker.exe", "dbus-broker-launch.exe", "pipewire.exe",
        "pipewire-pulse.exe", "wireplumber.exe", "pulseaudio.exe", "polkitd.exe",
        "polkit-gnome-authentication-agent-1.exe", "gnome-keyring-daemon.exe", "ibus-daemon.exe",
        "fcitx5.exe", "at-spi-bus-launcher.exe", "at-spi2-registryd.exe", "xdg-desktop-portal.exe",
        "xdg-desktop-portal-gtk.exe", "xdg-desktop-portal-gnome.exe", "xdg-desktop-portal-kde.exe",
        "xdg-document-portal.exe", "xdg-permission-store.exe",
        // Login, remote access and elevation.
        "login.exe", "gdm.exe", "gdm3.exe", "gdm-x-session.exe", "gdm-wayland-session.exe", "sddm.exe",
        "lightdm.exe", "sshd.exe", "sudo.exe", "pkexec.exe", "su.exe",
        // Package tools.
        "apt.exe", "apt-get.exe", "dpkg.exe", "unattended-upgrade.exe",
        // The product's own programs.
        "tavix.exe", "tavix_guard.exe", "tavix_server.exe",
    };
    return kNames;
}

bool IsNeverEnforced(std::string_view exeName) {
    // The size must equal the number of names. A larger one would leave empty views at the end,
    // and an empty exeName would then match them.
    static constexpr std::array<std::string_view, 34> kWindowsNames = {
        "system",          "registry",          "memory compression",       "smss.exe",
        "csrss.exe",       "wininit.exe",       "winlogon.exe",             "services.exe",
        "lsass.exe",       "svchost.exe",       "fontdrvhost.exe",          "dwm.exe",
        "sihost.exe",      "ctfmon.exe",        "taskhostw.exe",            "runtimebroker.exe",
        "dllhost.exe",     "conhost.exe",       "audiodg.exe",              "spoolsv.exe",
        "explorer.exe",    "shellexperiencehost.exe", "startmenuexperiencehost.exe", "searchhost.exe",
        "searchapp.exe",   "textinputhost.exe", "applicationframehost.exe", "lockapp.exe",
        "systemsettings.exe", "useroobebroker.exe", "widgets.exe",          "taskmgr.exe",
        "tavix.exe",       "tavix_guard.exe",
    };
    for (std::string_view n : kWindowsNames)
        if (n == exeName) return true;
    for (std::string_view n : LinuxNeverEnforcedNames())
        if (n == exeName) return true;
    return false;
}

namespace {

// Characters that change how text around them is shown without being seen themselves (Unicode's
// format characters, such as the right-to-left override U+202E) and the line and paragraph
// separators.
bool isInvisibleControl(char32_t c) {
    struct Range {
        char32_t from, to;
    };
    // Both ends of a range belong to it; a single character has the same value twice.
    static constexpr Range kRanges[] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
        {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
        {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
        {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
        {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F},
    };
    for (const Range& r : kRanges)
        if (c >= r.from && c <= r.to) return true;
    return false;
}

// The code points of well-formed UTF-8.
template <typename Fn>
void forEachCodePoint(std::string_view s, Fn&& fn) {
    // Needs well-formed input, because the length of each sequence comes from its lead byte alone
    // and continuation bytes are not checked.
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        // Keeps the payload bits of the lead byte; each following byte adds six more. E2 80 AE has
        // length 3 and starts as 2, then becomes 0x80 and finally 0x202E.
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        // The second bound keeps the read inside the view if a sequence were cut short.
        for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        fn(c);
        i += len;
    }
}

}  // namespace

bool IsValidExeIdentity(std::string_view exeName) {
    // The UTF-8 check has to come before the walk over code points below, which relies on it.
    if (exeName.empty() || exeName.size() > 255 || !text::isValidUtf8(exeName)) return false;
    for (char ch : exeName) {
        // The separators of the policy text and of paths; one of them inside a name would split it
        // when read back. Testing single bytes is enough, since every byte of a multi-byte UTF-8
        // character is 0x80 or above.
        switch (ch) {
            case '|': case ',': case ';': case ':': case '=': case '/': case '\\':
                return false;
            default:
                break;
        }
    }
    // The callback cannot stop the walk, so a bad character is remembered here and the rest is
    // still visited.
    bool ok = true;
    forEachCodePoint(exeName, [&](char32_t c) {
        // C0, DEL and C1 controls, and the invisible ones.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || isInvisibleControl(c)) ok = false;
    });
    return ok;
}

bool IsValidHostName(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    // State of the label being read; it starts afresh after each dot, so after the loop it
    // describes the last label.
    size_t dots = 0, labelLen = 0;
    bool labelNumeric = true;
    char prev = '.';
    for (char c : host) {
        if (c == '.') {
            // A length of zero at a dot means a leading dot or two in a row, as in "a..b"; a
            // hyphen just before the dot would end its label.
            if (labelLen == 0 || prev == '-') return false;
            ++dots;
            labelLen = 0;
            labelNumeric = true;
        } else {
            if (c < '0' || c > '9') labelNumeric = false;
            // Upper-case letters are refused, not folded, so callers must lower-case the name
            // first.
            bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok) return false;
            if (labelLen == 0 && c == '-') return false;
            // Counts before comparing: the 63rd character of a label passes and the 64th fails.
            if (++labelLen > 63) return false;
        }
        prev = c;
    }
    // A numeric last label makes an address ("127.0.0.1"), never a name.
    return dots >= 1 && labelLen > 0 && prev != '-' && !labelNumeric;
}

}  // namespace tavix
