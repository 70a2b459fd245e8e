/*
 * Moves a folder by rename, or by copy and delete across file systems, where the source is deleted
 * only after a complete copy.
 */
#include "runner/legacy_data.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/paths.h"

namespace tavix::runner {

namespace fs = std::filesystem;

void MigrateLegacyDataFolder() {
    MigrateLegacyDataFolder(paths::legacyAppDataDir(), paths::appDataDir());
}

void MigrateLegacyDataFolder(const fs::path& oldDir, const fs::path& newDir) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(oldDir, ec))) return;
    // Links are not followed, so even a dangling one counts as existing; an unreadable status also
    // stops the move.
    if (fs::exists(fs::symlink_status(newDir, ec)) || (ec && ec != std::errc::no_such_file_or_directory))
        return;
    fs::create_directories(newDir.parent_path(), ec);
    if (::rename(oldDir.c_str(), newDir.c_str()) == 0) return;
    // EXDEV means two file systems; other errors end the attempt.
    if (errno != EXDEV) return;
    fs::copy(oldDir, newDir, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove_all(newDir, ignored);
        return;
    }
    fs::remove_all(oldDir, ec);
}

}  // namespace tavix::runner
