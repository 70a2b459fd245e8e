#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/log.h"

#include "platform/hosts_file.h"
#include "platform/paths.h"
#include "platform/secure_file.h"

namespace tavix::platform {

namespace {

// Hosts files with large block lists exist; anything beyond this is not a hosts file we touch.
constexpr std::size_t kHostsCap = 64u << 20;

class LinuxHostsFile final : public HostsFile {
  public:
    explicit LinuxHostsFile(RenameStep rename = {}) : rename_(std::move(rename)) {}

    int Read(std::string& out) override { return ReadFileNoFollow(paths::hostsFile(), out, kHostsCap); }

    int Replace(std::string_view content) override {
        const auto path = paths::hostsFile();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return errno;
        if (S_ISLNK(st.st_mode)) return ELOOP;
        if (!S_ISREG(st.st_mode)) return EINVAL;
        std::optional<FileOwner> owner;
        if (::geteuid() == 0) owner = FileOwner{st.st_uid, st.st_gid};
        int e = AtomicReplaceFile(path, content, st.st_mode & 07777, owner, rename_);
        // A mount point (containers bind-mount /etc/hosts) cannot be renamed over, and beside it a
        // folder that refuses a new file (a read-only root, a user namespace's unmapped /etc) leaves
        // the file itself to be written over. The file is unchanged on every refusal.
        if (e != EBUSY && e != EXDEV && e != EROFS && e != EACCES && e != EPERM) return e;
        const auto state = paths::guardStateDir();
        if (int d = EnsureOwnedDirectory(state, 0755); d != 0) return d;
        return RewriteInPlace(path, content, state / kBackupName, kHostsCap);
    }

    void RecoverAtStart() override {
        const auto path = paths::hostsFile();
        const auto backup = paths::guardStateDir() / kBackupName;
        struct stat st {};
        if (::lstat(backup.c_str(), &st) == 0) {
            if (int e = RestoreInPlaceBackup(path, backup, kHostsCap); e != 0)
                log::debug("[Guard] hosts backup not restored: " + std::string(std::strerror(e)));
        }
        RemoveStaleTempFiles(path);
        RemoveStaleTempFiles(backup);
    }

  private:
    static constexpr const char* kBackupName = "hosts.backup";
    const RenameStep rename_;
};

bool isExecutable(const char* path) {
    return ::access(path, X_OK) == 0;
}

}  // namespace

HostsFile& systemHostsFile() {
    static LinuxHostsFile file;
    return file;
}

void SystemDnsCache::Flush() {
    constexpr auto kWait = std::chrono::milliseconds(4000);
    if (isExecutable("/usr/bin/resolvectl") && ::access("/run/systemd/resolve", F_OK) == 0) {
        ProcessRequest req{"/usr/bin/resolvectl", {"flush-caches"}};
        req.timeout = kWait;
        runner_.run(req);
    }
    for (const char* nscd : {"/usr/sbin/nscd", "/sbin/nscd"}) {
        if (!isExecutable(nscd)) continue;
        ProcessRequest req{nscd, {"--invalidate=hosts"}};
        req.timeout = kWait;
        runner_.run(req);
        break;
    }
}

std::unique_ptr<HostsFile> MakeHostsFile(RenameStep rename) {
    return std::make_unique<LinuxHostsFile>(std::move(rename));
}

DnsCache& systemDnsCache() {
    static SystemDnsCache cache;
    return cache;
}

}  // namespace tavix::platform
