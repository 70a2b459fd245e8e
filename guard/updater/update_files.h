#pragma once
// File primitives of the updater. Every update file is written whole through a ".tmp" file and
// replaced in one move; nothing here follows a link at the final name.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavix::guard::update {

namespace fs = std::filesystem;

// Writes bytes to path + ".tmp" and moves that over path (mode 0644). False on any failure; path
// is then left as it was.
bool AtomicWriteFile(const fs::path& path, std::string_view bytes);

// The whole file; false when it cannot be read, is a link or is larger than cap.
bool ReadFileCapped(const fs::path& path, std::string& out, std::size_t cap);

// lstat of the path: whether something (also a dangling link) is there, and whether it is a link.
bool Exists(const fs::path& path);
bool IsLink(const fs::path& path);
bool IsRegularFile(const fs::path& path);  // a regular file, not a link to one

// Deletes a file or link (never a folder's contents); true when it is gone afterwards.
bool DeleteFile(const fs::path& path);
// Deletes a folder with everything in it, never following links; true when gone afterwards.
bool DeleteTree(const fs::path& path);
// rename(2), replacing the target; false with errno kept on failure.
bool MoveReplace(const fs::path& from, const fs::path& to);
// fsync of the folder that holds path, so that renames and links in it are on disk.
void SyncFolderOf(const fs::path& path);
// Copies a regular file (not a link) to a new file to (whatever was there is removed first) with the
// given mode; the copy is synced.
bool CopyFileTo(const fs::path& from, const fs::path& to, std::optional<mode_t> mode = std::nullopt);

// Whether every existing component of rel below root is a real folder (the last one a regular file
// or absent), so that a write to root/rel cannot be led elsewhere by a link.
bool PathStaysInside(const fs::path& root, const fs::path& rel);

}  // namespace tavix::guard::update
