#pragma once
// The signed update list ("manifest.txt") and the install journal ("pending.txt").
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::guard::update {

inline constexpr std::string_view kManifestHeader = "tavix-windows-update 1";
inline constexpr std::string_view kManifestProduct = "tavix-windows";
inline constexpr std::string_view kManifestChannel = "stable";
inline constexpr std::uint64_t kMaxFileSize = 536870912;  // 512 MiB

struct ManifestFile {
    std::string sha256;  // 64 lower-case hex digits
    std::uint64_t size = 0;
    std::string path;  // relative to the install folder, "/" between components
};

struct UpdateManifest {
    std::string version;  // e.g. 1.4.0+27
    std::int32_t build = 0;
    std::string notes;
    std::vector<ManifestFile> files;
};

// Reads a manifest; false with the user-facing reason in error.
bool ParseManifest(std::string_view text, UpdateManifest& out, std::string& error);

// A relative path that stays inside the install folder: 1 to 240 bytes, components separated by
// "/", none empty, "." or "..", none ending in "." or a blank, no control characters and none of
// " * : < > ? | \, no uninstaller name at the top, none of the updater's working suffixes.
bool IsSafeRelativePath(std::string_view path);

// The build number after the first "+" of a version text; 0 when none.
std::int32_t BuildOfVersion(std::string_view version);

struct UpdateJournal {
    std::string phase;  // "swapping" or "awaiting"
    std::string before;
    std::string after;
    std::int64_t deadline = 0;  // Unix milliseconds; 0 = none
    // The account whose desktop program was started for the install (it alone may confirm); -1 = none.
    std::int64_t account = -1;
    std::vector<std::string> swapped, added, removed;
};

std::string FormatJournal(const UpdateJournal& journal);
// False when the text has no phase.
bool ParseJournal(std::string_view text, UpdateJournal& out);

}  // namespace tavix::guard::update
