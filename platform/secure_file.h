#pragma once
// File primitives for root-owned state: reads and atomic replacements that never follow a link.
// Every function returns 0 or an errno value.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavix::platform {

struct FileOwner {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Reads a regular file whole. A final symlink is refused (ELOOP), something that is not a regular
// file gives EINVAL, a missing file ENOENT, a file larger than cap EFBIG (and nothing is returned).
int ReadFileNoFollow(const std::filesystem::path& path, std::string& out, std::size_t cap);

// Replaces path with bytes: a new file beside it (created exclusively), every byte written, fsync,
// rename over path, fsync of the folder. The new file gets mode and, when given, owner. A link at
// path is replaced, never followed. On any failure path is left as it was and the temporary file
// is removed. A short write is a failure (ENOSPC when the system gave no reason).
int AtomicReplaceFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                      std::optional<FileOwner> owner = std::nullopt);

// Makes sure dir is a real folder (not a link) owned by the effective user and not writable by
// group or others, creating it (and missing parents, with mode 0755) with mode. An existing folder
// of ours with other permission bits is set to mode; one owned by someone else gives EPERM.
int EnsureOwnedDirectory(const std::filesystem::path& dir, mode_t mode);

}  // namespace tavix::platform
