#include "common/app_identity.h"

#include <array>

#include "common/text.h"

namespace tavix {

std::string ExeBaseNameLower(std::string_view path) {
    size_t cut = path.find_last_of("\\/");
    std::string_view base = cut == std::string_view::npos ? path : path.substr(cut + 1);
    return text::toLowerAscii(base);
}

std::string ExeIdentityFromPath(std::string_view path) {
    std::string name = ExeBaseNameLower(path);
    if (name.empty() || text::endsWith(name, ".exe")) return name;
    return name + ".exe";
}

bool IsNeverEnforced(std::string_view exeName) {
    static constexpr std::array<std::string_view, 34> kNames = {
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
    for (std::string_view n : kNames)
        if (n == exeName) return true;
    return false;
}

bool IsValidExeIdentity(std::string_view exeName) {
    if (exeName.empty() || exeName.size() > 255 || !text::isValidUtf8(exeName)) return false;
    unsigned char prev = 0;
    for (char ch : exeName) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return false;
        // U+0080..U+009F (C1 controls, NEL among them) are C2 80..C2 9F in UTF-8.
        if (prev == 0xC2 && c <= 0x9F) return false;
        prev = c;
        switch (ch) {
            case '|': case ',': case ';': case ':': case '=': case '/': case '\\':
                return false;
            default:
                break;
        }
    }
    return true;
}

bool IsValidHostName(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    size_t dots = 0, labelLen = 0;
    bool labelNumeric = true;
    char prev = '.';
    for (char c : host) {
        if (c == '.') {
            if (labelLen == 0 || prev == '-') return false;
            ++dots;
            labelLen = 0;
            labelNumeric = true;
        } else {
            if (c < '0' || c > '9') labelNumeric = false;
            bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok) return false;
            if (labelLen == 0 && c == '-') return false;
            if (++labelLen > 63) return false;
        }
        prev = c;
    }
    // A numeric last label makes an address ("127.0.0.1"), never a name.
    return dots >= 1 && labelLen > 0 && prev != '-' && !labelNumeric;
}

}  // namespace tavix
