/*
 * Reads the discipline mode out of a preferences file by text search, without parsing the whole
 * file, and maps the stored word to one of four modes. An empty path or an unknown word gives
 * "balanced", while a file that cannot be opened or has no such entry gives an empty string, so
 * callers can tell the cases apart.
 */
#include "common/preferences_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tavix::prefs {

namespace {

constexpr std::size_t kPieceBytes = 4096;
constexpr std::size_t kMaxBytes = 1024 * 1024;

std::string readCapped(int fd) {
    std::string text;
    char piece[kPieceBytes];
    while (text.size() < kMaxBytes) {
        ssize_t n = ::read(fd, piece, sizeof piece);
        // A read interrupted by a signal is tried again; any other error ends the text at what was
        // read so far.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(piece, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace

std::string ReadDisciplineModePreference(const std::filesystem::path& preferencesFilePath) {
    if (preferencesFilePath.empty()) return "balanced";
    // O_NONBLOCK keeps the open from waiting if the path names a FIFO without a writer.
    int fd = ::open(preferencesFilePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return {};
    const std::string text = readCapped(fd);
    ::close(fd);

    std::string needle = "\"";
    needle += storedKeyName("discipline_mode");
    needle += "\":";
    const std::size_t at = text.find(needle);
    if (at == std::string::npos) return {};
    const std::size_t open = text.find('"', at + needle.size());
    if (open == std::string::npos) return {};
    const std::size_t close = text.find('"', open + 1);
    if (close == std::string::npos) return {};
    const std::string_view value(text.data() + open + 1, close - open - 1);

    if (value == "gentle" || value == "lenient") return "gentle";
    if (value == "strict" || value == "restrictive") return "strict";
    if (value == "beast") return "beast";
    return "balanced";
}

}  // namespace tavix::prefs
