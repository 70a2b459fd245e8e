#pragma once
// Reading the per-process folders of /proc through a descriptor of /proc itself.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::platform {

// A /proc entry name that is a process id.
bool parseProcPid(const char* name, pid_t& pid);

// The program identity of a process from its "exe" link (a program deleted since it started keeps
// its name). A program run by naming it to the dynamic loader ("ld-linux-x86-64.so.2 prog") is
// named by the program it loaded, one run from a memory file by that file's name. When the link
// cannot be read for its length (a folder path over 4 KiB), the first executable mapping names
// it, else its short name (comm). False when it has none (kernel threads, zombies) or nothing
// can be read. settled (when given) is false while the process is a dynamic loader that has not
// mapped the program it runs yet (right after its exec): the loader's own name is given then.
bool readProcIdentity(int procFd, pid_t pid, std::string& identity, bool* settled = nullptr);

// Whether a file name is that of a dynamic loader ("ld-linux-x86-64.so.2", "ld-2.36.so", "ld.so").
bool isDynamicLoaderName(std::string_view baseName);

// The program a dynamic loader runs, from its arguments (argv[0] is the loader, then the loader's
// own options, then the program) checked against the files it maps (mappings: the paths of its
// executable file mappings in address order, the loader's included). Empty when none fits.
std::string loadedProgram(const std::vector<std::string>& argv, const std::vector<std::string>& mappings,
                          const std::string& loaderPath);

enum class AccountRead {
    Read,
    Gone,        // the process is ending
    Unreadable,  // we may not look at its namespace (and will not be let in during its life)
};

// The account a process belongs to, for its policy: the owner of its outermost user namespace
// below ours (subordinate uids of an account are that account's), or owner, its user here, when it
// runs in our own namespace.
AccountRead readProcAccount(int procFd, pid_t pid, uid_t owner, uid_t& account);

// Called with the pid of every user-namespace link looked at (tests count them); null: none.
void setNamespaceLookupObserver(void (*observer)(pid_t pid));

// ppid (field 4) and start time (field 22, clock ticks after boot) from /proc/<pid>/stat.
bool readProcStat(int procFd, pid_t pid, pid_t& ppid, std::uint64_t& startTime);

// The processes whose user namespace we may not read, each by its pid and start time, so that
// such a process is asked once in its life and not at every snapshot.
class UnreadableNamespaces {
  public:
    // Whether the process that has this pid is one found unreadable (its start time is read when
    // the pid is known; startTime, when given, is used instead).
    bool Known(int procFd, pid_t pid, std::uint64_t startTime = 0);
    // Remembers the process (its start time is read when not given); false when it has ended.
    bool Remember(int procFd, pid_t pid, std::uint64_t startTime = 0);
    void Forget(pid_t pid) { starts_.erase(pid); }
    // Forgets every process but those listed (sorted).
    void KeepOnly(const std::vector<pid_t>& sortedLive);
    bool Empty() const { return starts_.empty(); }

  private:
    std::map<pid_t, std::uint64_t> starts_;
};

// The account whose subordinate uid range (lines "name-or-uid:first:count" of /etc/subuid) holds
// uid, for kernels that cannot tell a namespace's owner; uid itself when none does. lookup turns a
// login name into its uid (false when there is no such account).
uid_t subordinateOwner(std::string_view subuidText, uid_t uid,
                       bool (*lookup)(std::string_view name, uid_t& uid));

// Reads a small /proc file relative to the /proc folder descriptor (at most cap bytes).
bool readProcFile(int procFd, const char* rel, char* buf, std::size_t cap, std::size_t& len);

// Real and effective user from the "Uid:" line of /proc/<pid>/status.
bool readProcUsers(int procFd, pid_t pid, uid_t& uid, uid_t& euid);

// The user a process runs as, from the stat of its /proc folder. The folder of a process that made
// itself non-dumpable belongs to root, so for a root-owned folder the status file decides: a
// process whose real and effective users are the same non-root user is that user's. mixedUsers
// (when given) tells that the status file showed two users (a set-user-ID program that has not
// given up either): the process is root's here, but a later exec can make it its real user's again.
uid_t procOwner(int procFd, pid_t pid, const struct stat& st, bool* mixedUsers = nullptr);

}  // namespace tavix::platform
