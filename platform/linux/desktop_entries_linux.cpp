/*
 * Finds the installed desktop applications, the program each one starts and the icons they name.
 * DesktopEntrySearchFromEnvironment gathers the folders, the search path and the locale.
 * ListDesktopApps walks the data folders in that order, parses entries with ParseDesktopEntry and
 * hands each Exec line to ResolveExecTarget, which peels off wrappers until a program is left, or
 * returns an empty string when none can be named. IconIndex scans the icon folders once in its
 * constructor, and Find then answers from what was indexed there.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>

#include "common/app_identity.h"
#include "common/text.h"
#include "platform/desktop_entries.h"
#include "platform/paths.h"

namespace tavix::platform {

namespace {

// 1 MiB. A larger entry file is skipped as a whole, not cut short.
constexpr std::uintmax_t kMaxEntryBytes = 1 << 20;

std::string envText(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Relative pieces are dropped, because their meaning would change with the current folder of the
// process.
std::vector<fs::path> splitPathList(std::string_view list) {
    std::vector<fs::path> out;
    for (const auto& piece : text::splitNonEmpty(list, ":"))
        if (!piece.empty() && piece.front() == '/') out.emplace_back(piece);
    return out;
}

// Duplicates are found by spelling alone; links are not resolved. "/usr/share/" keeps its slash
// when normalized, and parent_path then removes it, so it equals "/usr/share". The length test
// leaves the root "/" as it is.
void addUnique(std::vector<fs::path>& dirs, const fs::path& dir) {
    fs::path norm = dir.lexically_normal();
    if (!norm.empty() && norm.native().size() > 1 && norm.native().back() == '/') norm = norm.parent_path();
    if (std::find(dirs.begin(), dirs.end(), norm) == dirs.end()) dirs.push_back(norm);
}

// One pass from left to right, so an escaped backslash followed by n gives a backslash and the
// letter n, not a newline. Unknown escapes and a lone backslash at the end stay as they are, which
// leaves an escaped quote or dollar sign for SplitExecLine to handle.
std::string unescapeValue(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
            char n = v[i + 1];
            switch (n) {
                case 's':
                    out.push_back(' ');
                    ++i;
                    continue;
                case 'n':
                    out.push_back('\n');
                    ++i;
                    continue;
                case 't':
                    out.push_back('\t');
                    ++i;
                    continue;
                case 'r':
                    out.push_back('\r');
                    ++i;
                    continue;
                case '\\':
                    out.push_back('\\');
                    ++i;
                    continue;
                default:
                    break;
            }
        }
        out.push_back(v[i]);
    }
    return out;
}

// Locale keys to try, best first: lang_COUNTRY@MOD, lang_COUNTRY, lang@MOD, lang.
std::vector<std::string> localeKeys(std::string_view locale) {
    // The '@' part is cut first because it stands after the charset. "de_AT.UTF-8@euro" gives mod
    // "@euro" and loc "de_AT", so the keys are de_AT@euro, de_AT, de@euro, de. "C.UTF-8" shrinks
    // to "C" and gives no keys, which leaves the plain Name.
    std::string loc(locale);
    std::string mod;
    if (auto at = loc.find('@'); at != std::string::npos) {
        mod = loc.substr(at);
        loc.erase(at);
    }
    if (auto dot = loc.find('.'); dot != std::string::npos) loc.erase(dot);
    std::vector<std::string> keys;
    if (loc.empty() || loc == "C" || loc == "POSIX") return keys;
    std::string lang = loc.substr(0, loc.find('_'));
    bool hasCountry = loc.find('_') != std::string::npos;
    if (hasCountry && !mod.empty()) keys.push_back(loc + mod);
    if (hasCountry) keys.push_back(loc);
    if (!mod.empty()) keys.push_back(lang + mod);
    keys.push_back(lang);
    return keys;
}

// Folders carry the execute bit too, so the bit alone would not be enough.
bool isExecutableFile(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// A command as the search path finds it; absolute paths are checked as they are.
fs::path findProgram(std::string_view command, const DesktopEntrySearch& search) {
    if (command.empty()) return {};
    if (command.find('/') != std::string_view::npos) {
        // A relative path has no known starting folder here, so it counts as not found.
        if (command.front() != '/') return {};
        return isExecutableFile(fs::path(command)) ? fs::path(command) : fs::path();
    }
    for (const auto& dir : search.pathDirs) {
        fs::path candidate = dir / std::string(command);
        if (isExecutableFile(candidate)) return candidate;
    }
    return {};
}

// The part before '=' must be a plain variable name: "A=1" passes, while "=x", "1A=2" and
// "--opt=v" do not. This keeps options with values from being dropped as assignments.
bool isEnvAssignment(std::string_view t) {
    size_t eq = t.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    for (size_t i = 0; i < eq; ++i) {
        char c = t[i];
        bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

std::string baseName(std::string_view p) {
    size_t cut = p.find_last_of('/');
    return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

// name, or name followed by a version ("python3", "python3.11", "perl5.36").
bool matchesVersioned(std::string_view base, std::string_view name) {
    // "python3.11" leaves "3.11" and matches; "python-config" leaves "-config" and does not. The
    // bare name leaves nothing and matches.
    if (!text::startsWith(base, name)) return false;
    std::string_view rest = base.substr(name.size());
    for (char c : rest)
        if (!((c >= '0' && c <= '9') || c == '.')) return false;
    return true;
}

// Programs that start something else: the entry does not name the program the user sees.
bool isLauncherOrInterpreter(std::string_view base) {
    static constexpr std::string_view kExact[] = {
        "sh",         "bash",     "dash",      "zsh",        "ksh",         "mksh",
        "fish",       "csh",      "tcsh",      "node",       "nodejs",      "java",
        "mono",       "gjs",      "sudo",      "pkexec",     "gksu",        "gksudo",
        "kdesu",      "kdesudo",  "xdg-open",  "gio",        "exo-open",    "kioclient",
        "kioclient5", "kde-open", "kde-open5", "busybox",    "nohup",       "setsid",
        "nice",       "ionice",   "firejail",  "gtk-launch", "dbus-launch", "dbus-run-session",
    };
    for (auto n : kExact)
        if (base == n) return true;
    static constexpr std::string_view kVersioned[] = {"python", "perl",  "ruby", "lua",
                                                      "php",    "tclsh", "wish"};
    for (auto n : kVersioned)
        if (matchesVersioned(base, n)) return true;
    return false;
}

// These are kept apart from the launchers because the real program can be read from the arguments.
bool isWine(std::string_view base) {
    return base == "wine" || base == "wine64" || base == "wine-stable" || base == "wine64-stable" ||
           base == "wine-development" || base == "wine-staging";
}

// [Application] command= of a Flatpak app, found from the exported desktop file.
std::string flatpakMetadataCommand(const fs::path& desktopFile, std::string_view appId) {
    if (desktopFile.empty() || appId.empty()) return {};
    // <root>/exports/share/applications/<file>
    fs::path root = desktopFile.parent_path().parent_path().parent_path().parent_path();
    // The path is built from the text of desktopFile, so a link at the exported file is not
    // followed into another tree.
    fs::path meta = root / "app" / std::string(appId) / "current" / "active" / "metadata";
    std::ifstream in(meta, std::ios::binary);
    if (!in) return {};
    std::string line;
    bool inApp = false;
    size_t lines = 0;
    // Each group header switches inApp on or off, so a command= line in another group is ignored.
    // The count bounds the work: at most 9999 lines are looked at.
    while (std::getline(in, line) && ++lines < 10000) {
        std::string t = text::trimBlanks(line);
        if (!t.empty() && t.front() == '[') {
            inApp = t == "[Application]";
            continue;
        }
        if (inApp && text::startsWith(t, "command=")) return text::trimBlanks(t.substr(8));
    }
    return {};
}

std::optional<std::string> readCapped(const fs::path& p) {
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    if (ec || size > kMaxEntryBytes) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data(static_cast<size_t>(size), '\0');
    in.read(data.data(), static_cast<std::streamsize>(size));
    // The file may shrink between the size check and the read, so the buffer is cut to the bytes
    // that arrived. Growth in that time is ignored.
    data.resize(static_cast<size_t>(in.gcount()));
    return data;
}

// An entry without TryExec sets no condition and so passes.
bool tryExecPresent(std::string_view tryExec, const DesktopEntrySearch& search) {
    if (tryExec.empty()) return true;
    return !findProgram(tryExec, search).empty();
}

}  // namespace

// The order of dataDirs is a priority: ListDesktopApps keeps the first entry with a given id, so
// the user's folder has to come before the system ones. An empty variable counts as unset.
DesktopEntrySearch DesktopEntrySearchFromEnvironment() {
    DesktopEntrySearch s;
    fs::path home = paths::homeDir();
    std::string dataHome = envText("XDG_DATA_HOME");
    fs::path userData =
        (!dataHome.empty() && dataHome.front() == '/') ? fs::path(dataHome) : home / ".local" / "share";
    addUnique(s.dataDirs, userData);
    std::string dataDirs = envText("XDG_DATA_DIRS");
    auto systemDirs = splitPathList(dataDirs.empty() ? std::string("/usr/local/share:/usr/share") : dataDirs);
    for (const auto& d : systemDirs) addUnique(s.dataDirs, d);
    // These are added even when XDG_DATA_DIRS does not list them. If it does, addUnique leaves
    // them at their earlier place, so no folder is scanned twice.
    addUnique(s.dataDirs, userData / "flatpak" / "exports" / "share");
    addUnique(s.dataDirs, "/var/lib/flatpak/exports/share");
    addUnique(s.dataDirs, "/var/lib/snapd/desktop");

    s.pathDirs = splitPathList(envText("PATH"));
    // Also reached when PATH is set but holds no absolute folder.
    if (s.pathDirs.empty()) s.pathDirs = {"/usr/local/bin", "/usr/bin", "/bin"};

    addUnique(s.iconBaseDirs, home / ".icons");
    for (const auto& d : s.dataDirs) addUnique(s.iconBaseDirs, d / "icons");

    // Highest precedence first; the first variable that is not empty decides and the rest are not
    // looked at.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        std::string v = envText(var);
        if (!v.empty()) {
            s.locale = v;
            break;
        }
    }
    return s;
}

std::optional<DesktopEntry> ParseDesktopEntry(std::string_view data, std::string_view locale) {
    DesktopEntry e;
    bool found = false, inGroup = false;
    std::vector<std::string> wanted = localeKeys(locale);
    // Rank of the name kept so far, lower being better; size() + 1 means none yet. With the keys
    // de_AT and de, Name[de] sets it to 1, a later plain Name (rank 2) is ignored, and Name[de_AT]
    // still wins with 0.
    size_t bestName = wanted.size() + 1;  // index into wanted; wanted.size() = plain Name
    size_t pos = 0;
    while (pos <= data.size()) {
        size_t nl = data.find('\n', pos);
        std::string_view line =
            data.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // After the last line pos must go beyond size(); stopping at size() would pass the loop
        // test again and again with an empty line.
        pos = nl == std::string_view::npos ? data.size() + 1 : nl + 1;
        std::string t = text::trimBlanks(line);
        if (t.empty() || t.front() == '#') continue;
        if (t.front() == '[') {
            // Other groups, such as the desktop actions, have a Name and Exec of their own, which
            // must not overwrite those of the main group.
            inGroup = t == "[Desktop Entry]";
            found = found || inGroup;
            continue;
        }
        if (!inGroup) continue;
        // The first '=' splits, so "Exec=env A=1 prog" keeps the later one in its value.
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string key = text::trimBlanks(std::string_view(t).substr(0, eq));
        std::string value = unescapeValue(text::trimBlanks(std::string_view(t).substr(eq + 1)));
        if (key == "Type")
            e.type = value;
        else if (key == "Exec")
            e.exec = value;
        else if (key == "TryExec")
            e.tryExec = value;
        else if (key == "Icon")
            e.icon = value;
        else if (key == "NoDisplay")
            e.noDisplay = value == "true";
        else if (key == "Hidden")
            e.hidden = value == "true";
        else if (key == "Name") {
            if (bestName > wanted.size()) {
                e.name = value;
                bestName = wanted.size();
            }
        } else if (text::startsWith(key, "Name[") && text::endsWith(key, "]")) {
            // "Name[de]" has 8 characters: 5 are skipped and 8 - 6 = 2 are kept, giving "de".
            std::string loc = key.substr(5, key.size() - 6);
            for (size_t i = 0; i < wanted.size() && i < bestName; ++i) {
                if (wanted[i] == loc) {
                    e.name = value;
                    bestName = i;
                    break;
                }
            }
        }
    }
    // An entry is returned as soon as the group header was seen, even if keys are missing; the
    // caller has to check the fields it needs.
    if (!found) return std::nullopt;
    return e;
}

// Expects a value that ParseDesktopEntry has already unescaped, so backslashes pass through two
// layers. Words are split first and field codes removed afterwards, so a code inside quotes is
// removed as well. An unclosed quote gives nullopt, not a guess at the words.
std::optional<std::vector<std::string>> SplitExecLine(std::string_view exec) {
    std::vector<std::string> args;
    std::string cur;
    bool inQuote = false, hasToken = false;
    for (size_t i = 0; i < exec.size(); ++i) {
        char c = exec[i];
        if (inQuote) {
            if (c == '"') {
                inQuote = false;
            } else if (c == '\\' && i + 1 < exec.size() &&
                       (exec[i + 1] == '"' || exec[i + 1] == '`' || exec[i + 1] == '$' ||
                        exec[i + 1] == '\\')) {
                cur.push_back(exec[++i]);
            } else {
                cur.push_back(c);
            }
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (hasToken) args.push_back(std::move(cur));
            // A moved-from string has unspecified content, so it is cleared before the next word.
            cur.clear();
            hasToken = false;
        } else if (c == '"') {
            inQuote = true;
            // The quote alone starts a word, so an empty pair of quotes yields an empty argument.
            // That is why hasToken, and not cur.empty(), tells whether a word is open.
            hasToken = true;
        } else {
            cur.push_back(c);
            hasToken = true;
        }
    }
    if (inQuote) return std::nullopt;
    if (hasToken) args.push_back(std::move(cur));

    // Field codes: a lone code is dropped; inside an argument it is removed, "%%" gives "%".
    std::vector<std::string> out;
    for (auto& a : args) {
        static const std::string_view kCodes = "fFuUdDnNickvm";
        // "prog %U --url=%u 100%%" becomes "prog", "--url=" and "100%". A letter outside kCodes
        // keeps its percent sign.
        if (a.size() == 2 && a[0] == '%' && kCodes.find(a[1]) != std::string_view::npos) continue;
        std::string r;
        for (size_t i = 0; i < a.size(); ++i) {
            if (a[i] == '%' && i + 1 < a.size()) {
                if (a[i + 1] == '%') {
                    r.push_back('%');
                    ++i;
                    continue;
                }
                if (kCodes.find(a[i + 1]) != std::string_view::npos) {
                    ++i;
                    continue;
                }
            }
            r.push_back(a[i]);
        }
        out.push_back(std::move(r));
    }
    return out;
}

// The kind of result depends on the branch: a canonical path for an ordinary program, a path under
// /snap/bin, the .exe argument as written, or the command a Flatpak app names. An empty string
// means the target is unknown, and ListDesktopApps then leaves the entry out.
std::string ResolveExecTarget(std::string_view exec, const DesktopEntrySearch& search,
                              const fs::path& desktopFile) {
    auto split = SplitExecLine(exec);
    if (!split) return {};
    std::vector<std::string> t = std::move(*split);

    // Environment prefixes: "env [options] NAME=value ..." and bare NAME=value words.
    for (int guard = 0; guard < 64 && !t.empty(); ++guard) {
        // For "env A=1 B=2 prog" the first round removes "env" and both assignments, and the
        // second finds "prog" and stops. The round limit bounds the work on long chains of
        // prefixes.
        if (baseName(t.front()) == "env") {
            t.erase(t.begin());
            while (!t.empty()) {
                const std::string& a = t.front();
                if (a == "--") {
                    t.erase(t.begin());
                    break;
                }
                if (a == "-S" || a == "--split-string") {
                    // Copied before the erase, which would invalidate references into t. The words
                    // of the string go back to the front, so options and assignments inside it are
                    // peeled off by the same loop. The min covers a missing value.
                    std::string inner = t.size() > 1 ? t[1] : std::string();
                    t.erase(t.begin(), t.begin() + std::min<size_t>(2, t.size()));
                    auto parts = text::splitNonEmpty(inner, " \t");
                    t.insert(t.begin(), parts.begin(), parts.end());
                    continue;
                }
                if (a == "-u" || a == "--unset" || a == "-C" || a == "--chdir") {
                    // The value of these options is the next word. Removing the option alone would
                    // leave that value to be taken for the program.
                    t.erase(t.begin(), t.begin() + std::min<size_t>(2, t.size()));
                    continue;
                }
                if (!a.empty() && a.front() == '-') {
                    t.erase(t.begin());
                    continue;
                }
                if (isEnvAssignment(a)) {
                    t.erase(t.begin());
                    continue;
                }
                break;
            }
            continue;
        }
        if (isEnvAssignment(t.front())) {
            t.erase(t.begin());
            continue;
        }
        break;
    }
    if (t.empty()) return {};

    const std::string& prog = t.front();
    std::string base = baseName(prog);

    if (base == "flatpak") {
        auto run = std::find(t.begin(), t.end(), "run");
        if (run == t.end()) return {};
        std::string command, appId;
        for (auto it = run + 1; it != t.end(); ++it) {
            // The first word without a dash is the app id and ends the search, because whatever
            // follows it belongs to the app.
            if (text::startsWith(*it, "--command=")) {
                command = it->substr(10);
            } else if (*it == "--command" && it + 1 != t.end()) {
                command = *++it;
            } else if (!it->empty() && it->front() != '-') {
                appId = *it;
                break;
            }
        }
        // The command is a name inside the sandbox, so it is returned as it stands and not looked
        // up on the host's search path.
        if (command.empty()) command = flatpakMetadataCommand(desktopFile, appId);
        return command;
    }
    // Entries in this folder are links to the snap program itself. Following them, as
    // ResolveCommandTarget does, would give every snap the same target.
    if (text::startsWith(prog, "/snap/bin/")) return prog;
    if (base == "snap") {
        auto run = std::find(t.begin(), t.end(), "run");
        // Without a "run" word the loop starts at the end, so its body is not entered.
        for (auto it = run == t.end() ? run : run + 1; it != t.end(); ++it)
            if (!it->empty() && it->front() != '-') return "/snap/bin/" + *it;
        return {};
    }
    if (isWine(base)) {
        for (size_t i = 1; i < t.size(); ++i) {
            if (text::endsWith(text::toLowerAscii(t[i]), ".exe")) {
                if (ExeBaseNameLower(t[i]) == "start.exe") return {};  // opens a shortcut: target unknown
                return t[i];
            }
        }
        return {};
    }
    // Judged by the name as written, before links are followed. Returning the interpreter would
    // give unrelated scripts one shared program.
    if (isLauncherOrInterpreter(base)) return {};
    return ResolveCommandTarget(prog, search);
}

// Following links gives one path for a program reached under several names: "/usr/bin/x" linked to
// "/opt/x/x" yields the latter. A command that is not found, or a link that cannot be resolved,
// gives an empty string.
std::string ResolveCommandTarget(std::string_view command, const DesktopEntrySearch& search) {
    fs::path found = findProgram(command, search);
    if (found.empty()) return {};
    std::error_code ec;
    fs::path real = fs::canonical(found, ec);
    if (ec) return {};
    return real.string();
}

std::vector<DesktopApp> ListDesktopApps(const DesktopEntrySearch& search) {
    std::vector<DesktopApp> apps;
    std::set<std::string> seen;
    for (const auto& dataDir : search.dataDirs) {
        fs::path appsDir = dataDir / "applications";
        std::error_code ec;
        if (!fs::is_directory(appsDir, ec)) continue;
        std::vector<std::pair<std::string, fs::path>> files;
        fs::recursive_directory_iterator it(appsDir, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const fs::path& p = it->path();
            if (p.extension() != ".desktop") continue;
            std::error_code fec;
            if (!fs::is_regular_file(p, fec)) continue;
            // The id is the path below the applications folder with dashes for slashes:
            // "kde/foo.desktop" becomes "kde-foo.desktop". The same id in two data folders
            // therefore means the same application.
            std::string id = p.lexically_relative(appsDir).generic_string();
            std::replace(id.begin(), id.end(), '/', '-');
            files.emplace_back(std::move(id), p);
        }
        // Directory order is not fixed. Sorting makes the list repeatable, and also the winner
        // when "a/b.desktop" and "a-b.desktop" in one folder share an id.
        std::sort(files.begin(), files.end());
        for (auto& [id, file] : files) {
            // The id is recorded before the file is read, so an entry that is hidden or unreadable
            // in the user's folder still masks the system's one.
            if (!seen.insert(id).second) continue;  // hidden by an earlier folder
            auto data = readCapped(file);
            if (!data) continue;
            auto entry = ParseDesktopEntry(*data, search.locale);
            if (!entry || entry->type != "Application" || entry->hidden || entry->noDisplay) continue;
            if (!tryExecPresent(entry->tryExec, search)) continue;
            std::string exe = ResolveExecTarget(entry->exec, search, file);
            if (exe.empty()) continue;
            apps.push_back(DesktopApp{id, file, entry->name, std::move(exe), entry->icon});
        }
    }
    return apps;
}

// The position in order is the theme's priority, and "hicolor" goes last as the common fallback
// unless the caller placed it earlier. A theme found under several base folders keeps one
// position, so rank decides between their files.
IconIndex::IconIndex(const DesktopEntrySearch& search, std::vector<std::string> themes, int preferredSize)
    : preferredSize_(preferredSize) {
    std::vector<std::string> order;
    for (auto& th : themes)
        if (!th.empty() && th.find('/') == std::string::npos &&
            std::find(order.begin(), order.end(), th) == order.end())
            order.push_back(th);
    if (std::find(order.begin(), order.end(), "hicolor") == order.end()) order.push_back("hicolor");
    for (const auto& base : search.iconBaseDirs)
        for (size_t i = 0; i < order.size(); ++i) AddThemeDir(base / order[i], i);

    for (const auto& dataDir : search.dataDirs) {
        std::error_code ec;
        fs::directory_iterator it(dataDir / "pixmaps", fs::directory_options::skip_permission_denied, ec);
        std::vector<fs::path> found;
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            auto ext = it->path().extension();
            if (ext == ".png" || ext == ".svg" || ext == ".xpm") found.push_back(it->path());
        }
        // png and svg before xpm, then by name, so the pick does not depend on directory order.
        std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
            bool ax = a.extension() == ".xpm", bx = b.extension() == ".xpm";
            return ax != bx ? bx : a < b;
        });
        // The first file stored for a stem stays, so an earlier data folder wins over a later one.
        for (auto& p : found) pixmaps_.emplace(p.stem().string(), p);
    }
}

// Sizes come from folder names alone; the theme's own index is not read. For each icon name and
// theme, the file with the lowest rank is kept.
void IconIndex::AddThemeDir(const fs::path& dir, size_t themeOrder) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        auto ext = p.extension();
        if (ext != ".png" && ext != ".svg" && ext != ".xpm") continue;
        // Size from a folder named "48x48", "48x48@2" or "48"; "scalable" fits any size.
        int size = -1;
        bool scalable = false, apps = false;
        for (const auto& comp : p.lexically_relative(dir).parent_path()) {
            std::string c = comp.string();
            if (c == "scalable") scalable = true;
            if (c == "apps") apps = true;
            // "48x48@2" and "48" both give "48". With fewer than five digits atoi cannot overflow,
            // and if several folders on the path are numeric, the deepest one counts.
            std::string num = c.substr(0, c.find_first_of("x@"));
            if (!num.empty() && num.size() < 5 && std::all_of(num.begin(), num.end(), ::isdigit))
                size = std::atoi(num.c_str());
        }
        // With 48 preferred, an exact size ranks 0, scalable 1, 64 gives 26, 32 gives 1016 and an
        // unknown size 3000. Larger comes before smaller because shrinking loses less than
        // enlarging. Outside an "apps" folder 5 is added, so a scalable icon inside one (1) beats
        // an exact size elsewhere (5).
        int rank;
        if (scalable)
            rank = 1;
        else if (size == preferredSize_)
            rank = 0;
        else if (size > preferredSize_)
            rank = 10 + (size - preferredSize_);
        else if (size > 0)
            rank = 1000 + (preferredSize_ - size);
        else
            rank = 3000;
        if (!apps) rank += 5;
        if (ext == ".xpm") rank += 5000;
        auto& byTheme = themed_[p.stem().string()];
        // Equal ranks fall to the lower path, so the result does not depend on the order of the
        // walk.
        auto found = byTheme.find(themeOrder);
        if (found == byTheme.end() || rank < found->second.rank ||
            (rank == found->second.rank && p < found->second.path))
            byTheme[themeOrder] = Hit{p, rank};
    }
}

// An absolute path bypasses the index and only has to be a regular file. Plain names are tried in
// the themes first and then in pixmaps; a relative path gives an empty result.
fs::path IconIndex::Find(std::string_view icon) const {
    if (icon.empty()) return {};
    if (icon.front() == '/') {
        std::error_code ec;
        return fs::is_regular_file(fs::path(icon), ec) ? fs::path(icon) : fs::path();
    }
    if (icon.find('/') != std::string_view::npos) return {};
    std::string name(icon);
    // The index is keyed by file name without extension, so "foo.png" has to become "foo". Other
    // dots stay: "org.x.App" is looked up whole.
    for (std::string_view ext : {".png", ".svg", ".xpm"})
        if (text::endsWith(name, ext)) name.resize(name.size() - ext.size());
    if (auto it = themed_.find(name); it != themed_.end() && !it->second.empty())
        return it->second.begin()->second.path;
    if (auto it = pixmaps_.find(name); it != pixmaps_.end()) return it->second;
    return {};
}

}  // namespace tavix::platform
