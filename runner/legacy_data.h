#pragma once
#include <filesystem>

namespace tavix::runner {

// Moves the data folder of older builds to the app's data folder once: only when the old folder
// exists and the new one does not. A move across file systems copies, then removes the old folder.
// Every failure is ignored (a failed copy removes its partial result, so the old data stays whole).
void MigrateLegacyDataFolder();
void MigrateLegacyDataFolder(const std::filesystem::path& oldDir, const std::filesystem::path& newDir);

}  // namespace tavix::runner
