#pragma once
// The system hosts file and the resolver caches in front of it.
#include <memory>
#include <string>
#include <string_view>

#include "platform/process_runner.h"
#include "platform/secure_file.h"

namespace tavix::platform {

class HostsFile {
  public:
    virtual ~HostsFile() = default;
    // Reads the file whole; 0 or an errno value (ENOENT when it does not exist).
    virtual int Read(std::string& out) = 0;
    // Replaces the content atomically, keeping the file's mode and owner. The file must exist
    // (ENOENT otherwise, nothing is created). A file that cannot be replaced by a rename (a bind
    // mount: EBUSY, EXDEV; a folder that refuses a new file: EROFS, EACCES, EPERM) is rewritten in
    // place, with a backup of its old content beside the guard's state until the write is complete.
    // 0 or an errno value; on failure the file is unchanged.
    virtual int Replace(std::string_view content) = 0;
    // At the guard's start: puts back the content an interrupted in-place write left in its backup,
    // and removes temporary files that interrupted replacements left beside the file.
    virtual void RecoverAtStart() {}
};

class DnsCache {
  public:
    virtual ~DnsCache() = default;
    // Drops cached host lookups so a hosts change takes effect at once. Best effort.
    virtual void Flush() = 0;
};

// The file at paths::hostsFile() ($TAVIX_HOSTS_FILE, else /etc/hosts), looked up at every call.
HostsFile& systemHostsFile();
// The same file with the rename step of its atomic replacement given (tests make it refuse).
std::unique_ptr<HostsFile> MakeHostsFile(RenameStep rename);

// systemd-resolved ("resolvectl flush-caches") and nscd ("nscd --invalidate=hosts") when present,
// by absolute path, each waited for at most 4 s.
class SystemDnsCache final : public DnsCache {
  public:
    explicit SystemDnsCache(ProcessRunner& runner = systemProcessRunner()) : runner_(runner) {}
    void Flush() override;

  private:
    ProcessRunner& runner_;
};

DnsCache& systemDnsCache();

}  // namespace tavix::platform
