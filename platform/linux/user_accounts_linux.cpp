/*
 * Tells the uids of people from those of system accounts by the UID_MIN setting in
 * /etc/login.defs. The file is read and parsed on first use and the result kept for the life of
 * the process, so later edits go unseen until a restart. An unreadable file or unusable value
 * gives kDefaultHumanUidMin.
 */
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/user_accounts.h"

namespace tavix::platform {

uid_t ParseHumanUidMin(std::string_view text) {
    uid_t result = kDefaultHumanUidMin;
    while (!text.empty()) {
        std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // On the last line eol is npos, and npos + 1 wraps to 0: the same text would be parsed
        // forever without this case.
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        if (std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        std::size_t at = line.find_first_not_of(" \t");
        if (at == std::string_view::npos) continue;
        line.remove_prefix(at);
        constexpr std::string_view kKey = "UID_MIN";
        // The blank after the key keeps out longer names that merely begin with UID_MIN.
        if (line.substr(0, kKey.size()) != kKey || line.size() == kKey.size() ||
            (line[kKey.size()] != ' ' && line[kKey.size()] != '\t'))
            continue;
        std::string value(line.substr(kKey.size()));
        const char* begin = value.c_str();
        while (*begin == ' ' || *begin == '\t') ++begin;
        char* end = nullptr;
        errno = 0;
        unsigned long n = std::strtoul(begin, &end, 0);  // login settings allow 0x.. and 0.. forms
        while (end && (*end == ' ' || *end == '\t' || *end == '\r')) ++end;
        // The last UID_MIN line decides, even when it is invalid: "0x3E8" parses as 1000, while
        // "1000x" puts the default back.
        if (errno == 0 && end != begin && end && *end == '\0' && n >= 1 && n < kNobodyUid)
            result = static_cast<uid_t>(n);
        else
            result = kDefaultHumanUidMin;
    }
    return result;
}

uid_t ReadHumanUidMin(const std::filesystem::path& loginDefs) {
    std::ifstream in(loginDefs, std::ios::binary);
    if (!in) return kDefaultHumanUidMin;
    std::string text(1u << 20, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return ParseHumanUidMin(text);
}

uid_t SystemHumanUidMin() {
    static const uid_t value = ReadHumanUidMin("/etc/login.defs");
    return value;
}

bool IsHumanAccount(uid_t uid) {
    return uid >= SystemHumanUidMin() && uid != kNobodyUid && uid != static_cast<uid_t>(-1);
}

}  // namespace tavix::platform
