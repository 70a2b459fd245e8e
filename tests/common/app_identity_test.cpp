/*
 * Pins down how a program's path becomes the name it is known by, which names are exempt from
 * enforcement, and which program and host names are accepted. A path is cut to its lower-case base
 * name and given an ".exe" ending, and that identity is what the exemption check and the display
 * name work from. The exemption check compares exactly, so a name has to be brought into this form
 * first. The validity checks are separate yes-or-no rules, tested right at their limits.
 */
#include "common/app_identity.h"

#include <gtest/gtest.h>

namespace tavix {
namespace {

// Both kinds of slash separate, and the ending is added only where it is missing: "My.Tool"
// becomes "my.tool.exe", with its own dot kept. A path that ends in a slash has no base name, and
// its identity stays empty instead of becoming ".exe".
TEST(ExeNames, BaseNameIsLowerCasedAfterLastSlash) {
    struct Case { const char* in; const char* base; const char* identity; };
    const Case cases[] = {
        {"C:\\Program Files\\Chrome\\Chrome.EXE", "chrome.exe", "chrome.exe"},
        {"/usr/lib/firefox/firefox", "firefox", "firefox.exe"},
        {"/opt/x/My.Tool", "my.tool", "my.tool.exe"},
        {"steam.exe", "steam.exe", "steam.exe"},
        {"dir/", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExeBaseNameLower(c.in), c.base) << c.in;
        EXPECT_EQ(ExeIdentityFromPath(c.in), c.identity) << c.in;
    }
}

// One program, one name: the desktop entry's name, else the identity without ".exe" as it is spelt.
TEST(ExeNames, DisplayNameIsTheEntryNameElseTheExeStem) {
    struct Case {
        const char* identity;
        const char* entry;
        const char* shown;
    };
    // The entry's name is trimmed first, and one made of spaces counts as none. The ".exe" ending
    // is found in any case, but the rest keeps its spelling, so "Discord.EXE" gives "Discord". A
    // bare ".exe" is left whole, because cutting it would leave nothing to show.
    const Case cases[] = {
        {"xcalc.exe", "", "xcalc"},
        {"xcalc.exe", "Calculator", "Calculator"},
        {"xcalc.exe", "  Calculator ", "Calculator"},
        {"xcalc.exe", "   ", "xcalc"},
        {"Discord.EXE", "", "Discord"},
        {"steam", "", "steam"},
        {".exe", "", ".exe"},
        {"a.exe", "", "a"},
        {"my.tool.exe", "", "my.tool"},
        {"", "", ""},
        {"éclair.exe", "", "éclair"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProgramDisplayName(c.identity, c.entry), c.shown) << c.identity << " / " << c.entry;
}

TEST(ExeNames, NeverEnforcedIsExactLowerCaseMatch) {
    EXPECT_TRUE(IsNeverEnforced("explorer.exe"));
    EXPECT_TRUE(IsNeverEnforced("tavix_guard.exe"));
    EXPECT_TRUE(IsNeverEnforced("memory compression"));
    EXPECT_FALSE(IsNeverEnforced("Explorer.exe"));
    EXPECT_FALSE(IsNeverEnforced("chrome.exe"));
    // This platform's session, remote access, elevation and package tools, and the product itself.
    for (const char* name : {"xorg.exe", "xwayland.exe", "gnome-shell.exe", "plasmashell.exe", "kwin_x11.exe",
                             "kwin_wayland.exe", "mutter.exe", "xfwm4.exe", "xfce4-session.exe", "openbox.exe",
                             "marco.exe", "muffin.exe", "cinnamon.exe", "systemd.exe", "dbus-daemon.exe",
                             "dbus-broker.exe", "pipewire.exe", "wireplumber.exe", "pulseaudio.exe",
                             "polkitd.exe", "login.exe", "gdm.exe", "sddm.exe", "lightdm.exe", "sshd.exe",
                             "sudo.exe", "pkexec.exe", "su.exe", "apt.exe", "apt-get.exe", "dpkg.exe",
                             "unattended-upgrade.exe", "tavix.exe", "tavix_guard.exe", "tavix_server.exe"}) {
        EXPECT_TRUE(IsNeverEnforced(name)) << name;
    }
    // "xorg" fails for want of its ending and "Xorg.exe" for its capital, though "xorg.exe" is
    // exempt: the check does not tidy up its input.
    for (const char* name : {"firefox.exe", "xorg", "ssh.exe", "steam.exe", "Xorg.exe"}) EXPECT_FALSE(IsNeverEnforced(name)) << name;
    // Identities made from a path end in ".exe", so a listed name without that ending could never
    // match one.
    for (std::string_view name : LinuxNeverEnforcedNames()) {
        EXPECT_TRUE(IsValidExeIdentity(name)) << name;
        EXPECT_TRUE(name.ends_with(".exe")) << name;
    }
}

TEST(ExeNames, ValidIdentityRejectsSeparatorsAndControls) {
    EXPECT_TRUE(IsValidExeIdentity("chrome.exe"));
    EXPECT_TRUE(IsValidExeIdentity("my tool.exe"));
    for (const char* bad : {"", "a|b.exe", "a,b", "a;b", "a:b", "a=b", "a/b", "a\\b", "a\nb", "a\x7f",
                            "a\tb.exe", "a\rb.exe", "\x01.exe", "a\x1f"})
        EXPECT_FALSE(IsValidExeIdentity(bad)) << bad;
    // The limit is 255: that length passes and one more fails.
    EXPECT_FALSE(IsValidExeIdentity(std::string(256, 'a')));
    EXPECT_TRUE(IsValidExeIdentity(std::string(255, 'a')));
    EXPECT_FALSE(IsValidExeIdentity("\xff\xfe.exe"));
    // C1 controls (U+0085 next line, U+009F) are control characters too; other two-byte letters are fine.
    EXPECT_FALSE(IsValidExeIdentity("a\xc2\x85" "b.exe"));
    // C2 9F is U+009F, the last of the C1 controls. The no-break space U+00A0 comes right after it
    // and is accepted below.
    EXPECT_FALSE(IsValidExeIdentity("\xc2\x9f.exe"));
    EXPECT_TRUE(IsValidExeIdentity("caf\xc3\xa9.exe"));
    EXPECT_TRUE(IsValidExeIdentity("\xc2\xa0x.exe"));
    // Invisible format characters would make a notice name one program and show another.
    for (const char* bad : {"game\xe2\x80\xae" "exe.txt",  // U+202E right-to-left override
                            "\xe2\x80\x8bgame.exe",      // U+200B zero width space
                            "ga\xc2\xadme.exe",           // U+00AD soft hyphen
                            "game\xef\xbb\xbf.exe",      // U+FEFF
                            "game\xe2\x80\xa8.exe",      // U+2028 line separator
                            "game\xe2\x81\xa6.exe",      // U+2066 isolate
                            "game\xf3\xa0\x80\x81.exe"})  // U+E0001 language tag
        EXPECT_FALSE(IsValidExeIdentity(bad)) << bad;
    // The dash in the last name is E2 80 93, which shares its first two bytes with the refused
    // U+202E (E2 80 AE). The rule therefore has to look at whole characters, not at leading bytes.
    for (const char* ok : {"\xe6\xb8\xb8\xe6\x88\x8f.exe", "\xf0\x9f\x8e\xae.exe", "jeu\xe2\x80\x93x.exe"})
        EXPECT_TRUE(IsValidExeIdentity(ok)) << ok;
}

TEST(HostNames, StrictRule) {
    for (const char* ok : {"example.com", "a.b.c", "xn--bcher-kva.example", "1.2.3.example", "365.dk", "my-site.co.uk"})
        EXPECT_TRUE(IsValidHostName(ok)) << ok;
    for (const char* bad : {"", "localhost", "-a.com", "a-.com", "a..com", ".a.com", "a.com.", "A.com",
                            "a_b.com", "a b.com", "ex\xc3\xa4mple.com",
                            // addresses are not names
                            "1.2.3.4", "0.0.0.0", "127.0.0.1", "example.123"})
        EXPECT_FALSE(IsValidHostName(bad)) << bad;
    // A single label may have 63 characters, and 64 is one too many.
    EXPECT_FALSE(IsValidHostName(std::string(64, 'a') + ".com"));
    EXPECT_TRUE(IsValidHostName(std::string(63, 'a') + ".com"));
    std::string longHost;
    while (longHost.size() < 250) longHost += "abcdefghi.";
    // The loop adds ten characters at a time and stops at exactly 250, so "com" brings the name to
    // 253. With the "x" below the last label is still well formed, which leaves the length of 254
    // as the only reason to refuse it.
    longHost += "com";
    EXPECT_TRUE(IsValidHostName(longHost));  // 253 characters
    EXPECT_FALSE(IsValidHostName(longHost + "x"));
}

}  // namespace
}  // namespace tavix
