#include "platform/linux/proc_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/app_identity.h"
#include "common/text.h"

namespace tavix::platform {

bool parseProcPid(const char* name, pid_t& pid) {
    auto [p, ec] = std::from_chars(name, name + std::strlen(name), pid);
    return ec == std::errc() && *p == '\0' && pid > 0;
}

bool readProcIdentity(int procFd, pid_t pid, std::string& identity) {
    char rel[32];
    std::snprintf(rel, sizeof rel, "%d/exe", pid);
    char buf[4096];
    ssize_t n = ::readlinkat(procFd, rel, buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return false;
    std::string_view target(buf, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (text::endsWith(target, kDeleted)) target.remove_suffix(kDeleted.size());
    identity = ExeIdentityFromPath(target);
    return !identity.empty();
}

bool readProcFile(int procFd, const char* rel, char* buf, std::size_t cap, std::size_t& len) {
    int fd = ::openat(procFd, rel, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    len = 0;
    while (len < cap) {
        ssize_t n = ::read(fd, buf + len, cap - len);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        len += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return true;
}

bool readProcUsers(int procFd, pid_t pid, uid_t& uid, uid_t& euid) {
    char rel[32];
    std::snprintf(rel, sizeof rel, "%d/status", pid);
    char buf[4096];
    std::size_t len = 0;
    if (!readProcFile(procFd, rel, buf, sizeof buf, len)) return false;
    std::string_view s(buf, len);
    std::size_t at = s.find("\nUid:");
    if (at == std::string_view::npos) return false;
    s.remove_prefix(at + 5);
    auto next = [&](uid_t& out) {
        std::size_t i = 0;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), out);
        if (ec != std::errc()) return false;
        s.remove_prefix(static_cast<std::size_t>(p - s.data()));
        return true;
    };
    return next(uid) && next(euid);
}

uid_t procOwner(int procFd, pid_t pid, const struct stat& st) {
    if (st.st_uid != 0) return st.st_uid;
    uid_t uid = 0, euid = 0;
    if (readProcUsers(procFd, pid, uid, euid) && uid == euid) return euid;
    return 0;
}

}  // namespace tavix::platform
