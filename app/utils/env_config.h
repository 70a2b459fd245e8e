#pragma once
// The app's build-time configuration from the environment file ".env" shipped beside the app
// module (key=value lines). Loaded once at start, before anything reads it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavix {

struct EnvLoadResult {
    bool ok = true;     // false only for a file that exists but cannot be read
    std::string error;  // why, when not ok
    // The numbers (from 1) of the lines that are no "KEY=value" setting; they were skipped.
    std::vector<int> badLines;
};

class EnvConfig {
  public:
    // Loads the file. A missing or empty file is fine and leaves every value absent; a file that
    // cannot be read (a folder, no permission, larger than 1 MiB) gives ok = false.
    // Lines: blank lines and "#" comments are skipped; "export " before a key is allowed; the value
    // is trimmed, matching quotes around it are removed, and an unquoted value ends before " #".
    static EnvLoadResult loadFile(const std::filesystem::path& file);
    // Loads values from text (as loadFile does with the file's content); gives the numbers of the
    // lines that are no setting.
    static std::vector<int> loadFromString(std::string_view text);
    // Back to "not loaded".
    static void reset();

    // The trimmed value of a key; empty when absent or when nothing was loaded.
    static std::string value(std::string_view key);

    // "BACKEND_URL" without trailing "/".
    static std::string backendUrl();
    // True only for an address with the scheme "https" and a host.
    static bool isBackendConfigured();

    // What the user is told of a file with lines that are no setting (`fileName` as the user knows
    // it, e.g. "data/.env"): which line, and whether the program runs without the cloud. Empty when
    // every line was read. Never quotes a line (it may hold a key).
    static std::string problemNotice(const EnvLoadResult& result, const std::string& fileName);
};

}  // namespace tavix
