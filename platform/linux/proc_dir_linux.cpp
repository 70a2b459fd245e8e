#include "platform/linux/proc_dir.h"

#include <fcntl.h>
#include <unistd.h>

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

}  // namespace tavix::platform
