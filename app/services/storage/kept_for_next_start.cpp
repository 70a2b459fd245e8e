/*
 * Keeps named texts in a private folder, reads them back and removes them. The folder is worked
 * out on each call from the runtime folder and a digest of the data folder's path, so a text is
 * found again only while both stay the same.
 */
#include "app/services/storage/kept_for_next_start.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "common/log.h"
#include "platform/paths.h"
#include "platform/secure_file.h"

namespace tavix::nextstart {

namespace fs = std::filesystem;

namespace {
// 64 MiB, or 67,108,864 bytes: the limit given to the read in kept().
constexpr std::size_t kMaxKept = 64u << 20;
}  // namespace

std::string digest(std::string_view text) {
    // FNV-1a, 64 bits.
    std::uint64_t h = 14695981039346656037ull;
    // Unsigned, so that bytes from 0x80 up are not sign-extended into the hash.
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    // Sixteen hex digits, padded with zeros, and the closing null.
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
}

fs::path folder() {
    return paths::userRuntimeDir() / "tavix-unsaved" / digest(paths::appDataDir().string());
}

bool keep(const std::string& name, std::string_view text) {
    const fs::path dir = folder();
    // The parent comes first, as the second folder lies in it.
    if (!paths::ensurePrivateDir(dir.parent_path()) || !paths::ensurePrivateDir(dir)) {
        log::debug("[Storage] no folder to keep " + name + " in for the next start");
        return false;
    }
    if (const int err = platform::AtomicReplaceFile(dir / name, text, 0600); err != 0) {
        log::debug("[Storage] " + name + " could not be kept for the next start: " +
                   std::error_code(err, std::generic_category()).message());
        return false;
    }
    return true;
}

std::optional<std::string> kept(const std::string& name) {
    std::string text;
    const int err = platform::ReadFileNoFollow(folder() / name, text, kMaxKept);
    if (err != 0) {
        // A missing file is the normal case of nothing kept, so it is not logged.
        if (err != ENOENT) log::debug("[Storage] kept " + name + " unreadable; ignored");
        return std::nullopt;
    }
    return text;
}

void forget(const std::string& name) {
    std::error_code ec;
    // The error code form does not throw, and a file already gone is no error.
    fs::remove(folder() / name, ec);
}

}  // namespace tavix::nextstart
