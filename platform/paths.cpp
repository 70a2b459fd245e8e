/*
 * Turns environment variables and fixed fallbacks into the folders and files the programs use.
 * Nothing is cached: a call reads the environment again, so a changed variable moves later
 * results. The path functions build on one another, so moving a base folder moves what is derived
 * from it. Most only compute a path, but userRuntimeDir and shareDir may also create folders,
 * through ensurePrivateDir.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace tavix::paths {

namespace {
// A variable set to an empty string counts as unset, so callers need only test the result with
// empty() before falling back.
fs::path envPath(const char* name) {
    const char* v = std::getenv(name);
    if (v && *v) return fs::path(v);
    return {};
}
}  // namespace

fs::path homeDir() {
    if (auto h = envPath("HOME"); !h.empty()) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
    return fs::path("/");
}

fs::path appDataBase() {
    if (auto p = envPath("APPDATA"); !p.empty()) return p;
    if (auto p = envPath("XDG_DATA_HOME"); !p.empty()) return p;
    return homeDir() / ".local" / "share";
}

fs::path appDataDir() { return appDataBase() / "Tavix" / "Tavix"; }
fs::path legacyAppDataDir() { return appDataBase() / "com.example" / "tavix"; }

fs::path programDataBase() {
    if (auto p = envPath("ProgramData"); !p.empty()) return p;
    return fs::path("/var/lib");
}

fs::path guardStateDir() { return programDataBase() / "Tavix"; }
fs::path policyFile() { return guardStateDir() / "policy.txt"; }
fs::path updateDir() { return guardStateDir() / "update"; }
fs::path updateStatusFile() { return updateDir() / "status.txt"; }

fs::path guardRunDir() {
    if (auto p = envPath("TAVIX_RUN_DIR"); !p.empty()) return p;
    return fs::path("/run/tavix");
}
fs::path guardSocketPath() { return guardRunDir() / "TavixGuard.sock"; }

fs::path hostsFile() {
    if (auto p = envPath("TAVIX_HOSTS_FILE"); !p.empty()) return p;
    return fs::path("/etc/hosts");
}

fs::path userRuntimeDir() {
    if (auto p = envPath("XDG_RUNTIME_DIR"); !p.empty()) return p;
    const std::string name = "tavix-runtime-" + std::to_string(getuid());
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    // The name is predictable and the temp folder is shared, so the folder is used only once
    // ensurePrivateDir has confirmed that it is a real directory of ours.
    if (!ec && ensurePrivateDir(tmp / name)) return tmp / name;
    // Another user holds that name in the shared folder: use one under our own cache folder.
    fs::path cache = envPath("XDG_CACHE_HOME");
    if (cache.empty()) cache = homeDir() / ".cache";
    ensurePrivateDir(cache / name);
    return cache / name;
}

fs::path documentsDir() {
    if (auto p = envPath("XDG_DOCUMENTS_DIR"); !p.empty()) return p;
    return homeDir() / "Documents";
}

fs::path downloadsDir() {
    if (auto p = envPath("XDG_DOWNLOAD_DIR"); !p.empty()) return p;
    return homeDir() / "Downloads";
}

fs::path shareDir() {
    fs::path dir = userRuntimeDir() / "tavix-share";
    ensurePrivateDir(dir);
    return dir;
}

fs::path executableDir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path(ec);
    return exe.parent_path();
}

std::string noticeIcon() {
    std::error_code ec;
    const fs::path png =
        executableDir() / "data" / "assets" / "icons" / "hicolor" / "128x128" / "apps" / "tavix.png";
    return fs::is_regular_file(png, ec) ? png.string() : std::string("tavix");
}

bool ensurePrivateDir(const fs::path& dir, fs::perms mode) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        if (!dir.has_parent_path() || dir.parent_path() == dir) return false;
        if (!fs::exists(dir.parent_path(), ec)) fs::create_directories(dir.parent_path(), ec);
        // EEXIST is let through because another process may have made the folder since the check,
        // or a dangling link may hold the name; the lstat below decides which it is.
        if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
    }
    // lstat does not follow a link in the last component, so a link is refused even when it points
    // to a folder of ours.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Someone else's folder is not private to us, whatever its mode says.
    if (st.st_uid != geteuid()) return false;
    // The umask can strip bits from mkdir's mode, so new folders are compared too. The mask
    // includes the setuid, setgid and sticky bits: 02700 differs from 0700 and is reset.
    if ((st.st_mode & 07777) != static_cast<mode_t>(mode) &&
        ::chmod(dir.c_str(), static_cast<mode_t>(mode)) != 0)
        return false;
    return true;
}

fs::path resolvePrivateDir(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        fs::create_directories(dir, ec);
        if (ec) return {};
    }
    // Links are resolved first because ensurePrivateDir refuses a link; the owner and mode checks
    // then apply to the real folder.
    fs::path real = fs::canonical(dir, ec);
    if (ec || !ensurePrivateDir(real)) return {};
    return real;
}

std::string damagedCopyTag(const fs::path& file, std::initializer_list<const char*> suffixes) {
    for (int n = 1;; ++n) {
        std::string tag = n == 1 ? ".corrupt" : ".corrupt-" + std::to_string(n);
        bool taken = false;
        for (const char* suffix : suffixes) {
            std::error_code ec;
            const fs::path kept = file.string() + suffix + tag;
            // symlink_status sees the link itself, so a dangling link also counts as taken. One
            // taken name rules out the tag for all suffixes: with "" and "-wal", an existing
            // "a.db-wal.corrupt" gives ".corrupt-2" for both, which keeps the set under one tag.
            taken = taken || fs::symlink_status(kept, ec).type() != fs::file_type::not_found;
        }
        if (!taken) return tag;
    }
}

}  // namespace tavix::paths
