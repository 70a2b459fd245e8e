#pragma once
// Where the app's preferences live and how their keys are spelled in the file, shared by the app's
// preferences store (the writer) and the desktop program's blocked-notice mode (a reader that must
// work without Qt and without loading the app).
//
// The file is one JSON object whose member names are kPreferenceKeyPrefix + the preference key.
#include <filesystem>
#include <string>
#include <string_view>

namespace tavix::prefs {

inline constexpr std::string_view kPreferencesFileName = "preferences.json";
inline constexpr std::string_view kPreferenceKeyPrefix = "tavix.";

// The file inside the app's data folder.
inline std::filesystem::path preferencesFile(const std::filesystem::path& appDataDir) {
    return appDataDir / std::string(kPreferencesFileName);
}

// The member name under which a preference key is stored.
inline std::string storedKeyName(std::string_view key) {
    return std::string(kPreferenceKeyPrefix).append(key);
}

// The user's discipline mode as the blocked notice needs it: "gentle", "strict", "beast" or
// "balanced" ("lenient" and "restrictive" are read as "gentle" and "strict"); an empty text when
// the file cannot be opened or holds no discipline mode; "balanced" when no data folder is known
// (an empty path). Reads at most the first 1 MiB (plus one 4 KiB piece) and parses only the one
// value, so a damaged or huge file cannot hurt.
std::string ReadDisciplineModePreference(const std::filesystem::path& preferencesFilePath);

}  // namespace tavix::prefs
