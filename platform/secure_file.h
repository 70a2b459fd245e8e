#pragma once
// File primitives for root-owned state: reads and atomic replacements that never follow a link.
// Every function returns 0 or an errno value.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavix::platform {

struct FileOwner {
    uid_t uid = 0;
    gid_t gid = 0;
};

struct FileInfo {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;  // permission bits
};

// Reads a regular file whole. A final symlink is refused (ELOOP), something that is not a regular
// file gives EINVAL, a missing file ENOENT, a file larger than cap EFBIG (and nothing is returned).
// info, when given, receives the owner and mode of the file that was read.
int ReadFileNoFollow(const std::filesystem::path& path, std::string& out, std::size_t cap,
                     FileInfo* info = nullptr);

// The step that moves the finished temporary file over the target: 0 or an errno value. Empty means
// rename(2); tests put a refusal in its place.
using RenameStep = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Replaces path with bytes: a new file beside it (created exclusively), every byte written, fsync,
// rename over path, fsync of the folder. The new file gets mode and, when given, owner. A link at
// path is replaced, never followed. On any failure path is left as it was and the temporary file
// is removed. A short write is a failure (ENOSPC when the system gave no reason).
int AtomicReplaceFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                      std::optional<FileOwner> owner = std::nullopt, const RenameStep& rename = {});

// Removes the temporary files AtomicReplaceFile left beside path when it was cut short (regular
// files of ours named after path; nothing else is touched). The number removed.
int RemoveStaleTempFiles(const std::filesystem::path& path);

// Writes bytes over the existing regular file at path in place (for a file that cannot be replaced
// by a rename, such as a bind mount): first a copy of its old content goes to backup (atomically),
// then the new bytes are written from the start, the file is cut to their length and synced, and
// the backup is removed. On a failure the old content is written back; the backup stays whenever
// the file may not hold one whole version, for RestoreInPlaceBackup. Never follows a link at path.
int RewriteInPlace(const std::filesystem::path& path, std::string_view bytes,
                   const std::filesystem::path& backup, std::size_t cap);

// After an interrupted RewriteInPlace: writes the backup back over path in place and removes it.
// 0 when there was no backup.
int RestoreInPlaceBackup(const std::filesystem::path& path, const std::filesystem::path& backup,
                         std::size_t cap);

// Makes sure dir is a real folder (not a link) owned by the effective user and not writable by
// group or others, creating it (and missing parents, with mode 0755) with mode. An existing folder
// of ours with other permission bits is set to mode; one owned by someone else gives EPERM.
int EnsureOwnedDirectory(const std::filesystem::path& dir, mode_t mode);

}  // namespace tavix::platform
