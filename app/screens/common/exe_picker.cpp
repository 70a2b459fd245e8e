/*
 * Turns program identifiers and typed names into lower-case executable names, and runs the program
 * picker over such names for a block list. exeName() filters identifiers and typedExeName()
 * completes typed text; both answer with an empty string for a name they reject. show() opens the
 * picker sheet and gets its result back through a callback.
 */
#include "app/screens/common/exe_picker.h"

#include <algorithm>
#include <memory>

#include "app/screens/common/program_picker.h"
#include "common/app_identity.h"

namespace tavix {

namespace {

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}
std::string lowerStr(std::string s) {
    // tolower() is undefined for negative values other than EOF, so the bytes go in as unsigned
    // char.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}
bool endsWith(const std::string& s, const std::string& tail) {
    // The size test comes first because the subtraction would wrap for a string shorter than the
    // tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

const std::vector<InstalledApp>& BlockedExePicker::builtInChoices() {
    static const std::vector<InstalledApp> list = [] {
        const std::pair<const char*, const char*> table[] = {
            {"chrome.exe", "Google Chrome"}, {"msedge.exe", "Microsoft Edge"},
            {"firefox.exe", "Firefox"},      {"brave.exe", "Brave"},
            {"opera.exe", "Opera"},          {"discord.exe", "Discord"},
            {"slack.exe", "Slack"},          {"telegram.exe", "Telegram"},
            {"whatsapp.exe", "WhatsApp"},    {"steam.exe", "Steam"},
            {"epicgameslauncher.exe", "Epic Games"}, {"battle.net.exe", "Battle.net"},
            {"roblox.exe", "Roblox"},        {"spotify.exe", "Spotify"},
            {"vlc.exe", "VLC"},              {"netflix.exe", "Netflix"},
            {"obs64.exe", "OBS Studio"},     {"code.exe", "VS Code"},
        };
        std::vector<InstalledApp> out;
        for (const auto& [exe, name] : table) out.push_back({{"packageName", exe}, {"name", name}});
        return out;
    }();
    return list;
}

std::string BlockedExePicker::exeName(const std::optional<std::string>& value) {
    const std::string t = trim(value.value_or(std::string()));
    if (t.empty()) return {};
    const std::string name = lowerStr(trim(ExeBaseNameLower(t)));
    if (!endsWith(name, ".exe")) return {};
    // These match anywhere in the name, so "unins000.exe" and "mysetup.exe" are both rejected.
    for (const char* bad : {"unins", "uninstall", "setup.exe", "update.exe"})
        if (name.find(bad) != std::string::npos) return {};
    if (!IsValidExeIdentity(name)) return {};
    return name;
}

std::string BlockedExePicker::typedExeName(const QString& typed) {
    std::string name = lowerStr(trim(typed.trimmed().toStdString()));
    if (name.empty()) return {};
    name = trim(ExeBaseNameLower(name));
    if (name.empty()) return {};
    // Typed "game" becomes "game.exe", while a bare ".exe" is rejected below because nothing comes
    // before the ending. Unlike in exeName(), installer names are not filtered.
    if (!endsWith(name, ".exe")) name += ".exe";
    if (name == ".exe" || !IsValidExeIdentity(name)) return {};
    return name;
}

QCoro::Task<std::optional<std::vector<std::string>>> BlockedExePicker::show(QWidget* context,
                                                                             std::vector<std::string> chosen) {
    // The callback and this coroutine share the result. It stays without a value if the sheet
    // closes without calling onAdd, which differs from an empty list, where the user confirmed
    // with nothing picked.
    auto picked = std::make_shared<std::optional<std::vector<std::string>>>();
    ProgramPickerOptions o;
    o.title = QStringLiteral("Choose apps to block");
    o.accent = QColor::fromRgba(0xFFFF6A3D);
    o.preselected = std::move(chosen);
    o.wholeList = true;
    o.exeNames = true;
    o.onAdd = [picked](std::vector<InstalledApp> apps) -> QCoro::Task<> {
        std::vector<std::string> out;
        for (const auto& a : apps)
            if (auto it = a.find("packageName"); it != a.end()) out.push_back(it->second);
        *picked = std::move(out);
        co_return;
    };
    co_await ProgramPickerSheet::open(context, std::move(o));
    co_return *picked;
}

}  // namespace tavix
