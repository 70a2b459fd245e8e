/*
 * Constructing the fixture writes launcher files, stub programs and icons below a temporary root,
 * then fills a search description with the paths of that tree. A test hands the search to the code
 * that lists programs and compares the outcome with the table at the end. Most launchers probe one
 * parsing or filtering rule, so a change to one of them may need a matching change in that table.
 */
#pragma once
// A small XDG tree for the inventory: a user folder, a system folder and a Flatpak export, with the
// programs in bin/ and a few icons.
#include <QImage>
#include <QString>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop_entries.h"
#include "tests/support/temp_dir.h"

namespace tavix::runner::testing {

// The body must bring its own trailing newlines. Launchers that need another type or no group
// header are written without this helper.
inline std::string Entry(const std::string& body) {
    return "[Desktop Entry]\nType=Application\n" + body;
}

struct XdgFixture {
    testsupport::TempDir root;
    platform::DesktopEntrySearch search;

    XdgFixture() {
        using testsupport::WriteFile;
        const auto& r = root.path();
        for (const char* exe : {"notes-app", "game", "chat-client", "setup-tool", "real-editor", "photolab",
                                "tool-x", "tavix", "webview-host"})
            WriteFile(r / "bin" / exe, "#!/bin/true\n", 0755);
        // The link needs bin/ to exist, so it comes after the programs. The Text Editor launcher
        // names the link, yet the expected package is real-editor.exe, the link's target.
        std::filesystem::create_symlink(r / "bin" / "real-editor", r / "bin" / "editor");

        auto home = r / "home" / "applications";
        WriteFile(home / "notes.desktop", Entry("Name=Notes\nExec=notes-app %U\nIcon=notes\n"));
        // Shares its file name with a system launcher. The user folder comes first in the search,
        // so this hidden entry masks that one too, and neither name is in the expected list.
        WriteFile(home / "override.desktop", Entry("Name=Overridden\nHidden=true\nExec=game\n"));
        // Lies in a subfolder, and its command hides behind env, an option with its own argument
        // (-u DISPLAY) and two assignments.
        WriteFile(home / "kde" / "editor.desktop",
                  Entry("Name=Text Editor\nExec=env -u DISPLAY LANG=C EDITOR_MODE=1 " +
                        (r / "bin" / "editor").string() + " --new-window %F\n"));

        auto sys = r / "sys" / "applications";
        WriteFile(sys / "override.desktop", Entry("Name=Should Not Show\nExec=tool-x\n"));
        WriteFile(sys / "game.desktop",
                  Entry("Name=Space Game\nExec=\"" + (r / "bin" / "game").string() +
                        "\" --fullscreen\nIcon=" + (r / "art" / "game.svg").string() + "\n"));
        // Three launchers start chat-client, but the expected list holds one row for it, named
        // Chat Client.
        WriteFile(sys / "a-chat.desktop",
                  Entry("Name=Chat.Client\nExec=GDK_BACKEND=x11 chat-client --minimized\n"));
        WriteFile(sys / "b-chat.desktop", Entry("Name=Chat Client\nExec=chat-client\n"));
        WriteFile(sys / "c-chat.desktop", Entry("Name=Chatter\nExec=chat-client %u\n"));
        WriteFile(sys / "quiet.desktop", Entry("Name=Quiet\nNoDisplay=true\nExec=notes-app\n"));
        WriteFile(sys / "setup.desktop", Entry("Name=Set Up\nExec=setup-tool\n"));
        WriteFile(sys / "webview.desktop", Entry("Name=Web View\nExec=webview-host\n"));
        WriteFile(sys / "missing.desktop", Entry("Name=Missing\nExec=not-installed\n"));
        // The program in Exec exists; only the one in TryExec is absent from bin/.
        WriteFile(sys / "tryexec.desktop", Entry("Name=Try\nTryExec=nothing-here\nExec=game\n"));
        WriteFile(sys / "script.desktop", Entry("Name=Script\nExec=sh -c \"game --x\"\n"));
        WriteFile(sys / "link.desktop", "[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.com\n");
        // Backslashes are halved three times: eight here are four in the file, two after the
        // desktop entry's string escapes and one after the Exec quoting. The expected package is
        // paint.exe, from the Windows path and in lower case.
        WriteFile(sys / "wine.desktop", Entry("Name=Paint Shop\nExec=env WINEPREFIX=\"/home/u/.wine\" wine "
                                              "\"C:\\\\\\\\Program Files\\\\\\\\Paint\\\\\\\\Paint.EXE\"\n"));
        WriteFile(sys / "photo.desktop",
                  Entry("Name=Photo Lab\nName[de]=Fotolabor\nName[fr]=Labo\nExec=photolab\n"));
        // Without a name, the expected list shows the program's own, tool-x.
        WriteFile(sys / "noname.desktop", Entry("Exec=tool-x\n"));
        WriteFile(sys / "tavix.desktop", Entry("Name=Tavix\nExec=" + (r / "bin" / "tavix").string() + "\n"));
        WriteFile(sys / "broken.desktop", "no group here\nName=Broken\n");

        auto flat = r / "flatpak" / "exports" / "share";
        WriteFile(
            flat / "applications" / "org.example.Music.desktop",
            Entry(
                "Name=Music\nExec=/usr/bin/flatpak run --branch=stable --arch=x86_64 --command=music-player "
                "--file-forwarding org.example.Music @@u %U @@\nIcon=org.example.Music\n"));
        // No --command here, so the expected draw.exe has to come from the command in the metadata
        // file below.
        WriteFile(flat / "applications" / "org.example.Draw.desktop",
                  Entry("Name=Draw\nExec=flatpak run org.example.Draw\n"));
        WriteFile(r / "flatpak" / "app" / "org.example.Draw" / "current" / "active" / "metadata",
                  "[Application]\nname=org.example.Draw\ncommand=draw\n");

        // Icons: a PNG in the user's hicolor theme, an SVG in the Flatpak export, an SVG by path.
        QImage png(128, 128, QImage::Format_ARGB32);
        // A new QImage holds uninitialised pixels until it is filled.
        png.fill(Qt::red);
        // QImage::save does not create missing folders.
        std::filesystem::create_directories(r / "home" / "icons" / "hicolor" / "128x128" / "apps");
        png.save(QString::fromStdString(
            (r / "home" / "icons" / "hicolor" / "128x128" / "apps" / "notes.png").string()));
        const std::string svg =
            "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'><rect width='16' height='16' "
            "fill='blue'/></svg>";
        WriteFile(flat / "icons" / "hicolor" / "scalable" / "apps" / "org.example.Music.svg", svg);
        WriteFile(r / "art" / "game.svg", svg);

        // Order matters: the user folder precedes the system one, which lets override.desktop mask
        // its namesake.
        search.dataDirs = {r / "home", r / "sys", flat};
        search.pathDirs = {r / "bin"};
        search.iconBaseDirs = {r / "home" / "icons", r / "sys" / "icons", flat / "icons"};
        // German picks Name[de], so Photo Lab is expected as Fotolabor.
        search.locale = "de_DE.UTF-8";
    }
};

// The list the tree gives: {name, packageName}, sorted by name ignoring case.
inline const std::vector<std::pair<std::string, std::string>> kGoldenApps = {
    {"Chat Client", "chat-client.exe"}, {"Draw", "draw.exe"},
    {"Fotolabor", "photolab.exe"},      {"Music", "music-player.exe"},
    {"Notes", "notes-app.exe"},         {"Paint Shop", "paint.exe"},
    {"Space Game", "game.exe"},         {"Text Editor", "real-editor.exe"},
    {"tool-x", "tool-x.exe"},
};

}  // namespace tavix::runner::testing
