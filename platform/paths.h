#pragma once
// Every path the programs use is computed here. Only APPDATA, ProgramData, TAVIX_RUN_DIR,
// TAVIX_HOSTS_FILE and the XDG variables move them.
#include <filesystem>
#include <initializer_list>
#include <string>

namespace tavix::paths {

namespace fs = std::filesystem;

fs::path homeDir();
// $APPDATA, else $XDG_DATA_HOME, else ~/.local/share.
fs::path appDataBase();
// The app's data folder: <appDataBase>/Tavix/Tavix.
fs::path appDataDir();
// The data folder of older builds: <appDataBase>/com.example/tavix.
fs::path legacyAppDataDir();
// $ProgramData, else /var/lib.
fs::path programDataBase();
// The guard's state folder: <programDataBase>/Tavix (policy.txt, update/).
fs::path guardStateDir();
fs::path policyFile();
fs::path updateDir();
fs::path updateStatusFile();
// Root-owned runtime folder of the guard: $TAVIX_RUN_DIR, else /run/tavix.
fs::path guardRunDir();
fs::path guardSocketPath();
// $TAVIX_HOSTS_FILE, else /etc/hosts.
fs::path hostsFile();
// Per-session runtime folder: $XDG_RUNTIME_DIR, else a per-user 0700 folder under the temp folder
// (under the user's cache folder when another user already holds that name there).
fs::path userRuntimeDir();
// $XDG_DOCUMENTS_DIR, else ~/Documents.
fs::path documentsDir();
// $XDG_DOWNLOAD_DIR, else ~/Downloads.
fs::path downloadsDir();
// A per-user 0700 folder for files made for sharing (never the shared temp folder itself).
fs::path shareDir();
// The folder that holds the running program.
fs::path executableDir();
// The product's icon for notices: the PNG among the assets beside the running program when it is
// there, else the icon theme's name "tavix" (the package installs it into the hicolor theme).
std::string noticeIcon();

// Creates the folder (and parents) with the given mode for the folders it creates; on an existing
// folder owned by us it sets the mode. Returns false when it cannot, and for a link or a folder
// owned by another user.
bool ensurePrivateDir(const fs::path& dir, fs::perms mode = fs::perms::owner_all);
// The folder's real path (every link on the way resolved), made when missing, owned by us and
// 0700; empty when it cannot be.
fs::path resolvePrivateDir(const fs::path& dir);

// The name tag for a damaged file kept aside: ".corrupt", else ".corrupt-2", ".corrupt-3" ... the
// first that no "<file><suffix><tag>" uses yet, for every suffix given ("" is the file itself).
std::string damagedCopyTag(const fs::path& file, std::initializer_list<const char*> suffixes = {""});

}  // namespace tavix::paths
