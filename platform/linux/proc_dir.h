#pragma once
// Reading the per-process folders of /proc through a descriptor of /proc itself.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::platform {

// A /proc entry name that is a process id.
bool parseProcPid(const char* name, pid_t& pid);

// How a process's identity was found.
enum class NameSource {
    Link,    // its "exe" link
    Memory,  // what its memory shows: the program a dynamic loader runs, or a path too long for the link
    // The loader's own name (or, for a path too long for the link, its short name) is given for:
    Loading,     // a dynamic loader that has not mapped the program it runs yet (right after its exec)
    Reading,     // what its memory shows is being read; a later call for the process gives it
    Unanswered,  // its memory has not answered for kViewReadLimit, or its account's readers all wait
                 // on reads that do not answer; a later call asks again
    Unread,      // its memory is not read (readMemory false); the identity is empty for a long path
};

struct IdentityRequest {
    uid_t account = 0;  // whose readers read its memory (the account it belongs to)
    // An answer read before this is not taken (the process may have started another program since).
    std::chrono::steady_clock::time_point notBefore{};
    bool readMemory = true;
};

// The program identity of a process from its "exe" link (a program deleted since it started keeps
// its name). A program run by naming it to the dynamic loader ("ld-linux-x86-64.so.2 prog") is
// named by the program it loaded, one run from a memory file by that file's name. When the link
// cannot be read for its length (a folder path over 4 KiB), the first executable mapping names
// it, else its short name (comm). False when it has none (kernel threads, zombies) or nothing
// can be read (a path too long for the link, read without its memory, gives an empty identity).
// The memory of a process (its arguments, its mappings) is read by the account's own reader
// threads, never by the caller: its owner can make such a read wait for ever (a FUSE file mapped
// over it whose daemon never answers, its memory map's lock held). The caller waits for an answer
// only from its account's wait budget (kViewWaitBudget, refilled over each second; all accounts
// together have twice that), so an account whose reads do not answer costs a caller at most that
// much a second, and another account's reads never wait behind them. Each account has at most
// kViewReadersPerAccount readers; while they all wait on reads older than kViewReadLimit, its
// processes are not read at all. A read not answered in time is taken by a later call for the
// same process; no second read is made meanwhile.
bool readProcIdentity(int procFd, pid_t pid, const IdentityRequest& how, std::string& identity,
                      NameSource* source = nullptr);
inline constexpr std::chrono::milliseconds kViewReadLimit{1000};
inline constexpr std::chrono::milliseconds kViewWaitBudget{10};
inline constexpr int kViewReadersPerAccount = 2;

// What a process's memory shows of the program it runs: of its arguments argv[0] and the program
// named to a dynamic loader (past the loader's options), and the paths of its executable file
// mappings in address order (each path once, where it first appears).
struct ProgramView {
    std::vector<std::string> argv;
    std::vector<std::string> mappings;
};
// Where the views come from: reads the view of the thread folder dir of /proc (procFd), with its
// arguments when withArgs, at most mappingLimit mappings; false when nothing could be read. The
// system's source reads "cmdline" and "maps".
using ProgramViewSource = bool (*)(int procFd, const std::string& dir, bool withArgs,
                                   std::size_t mappingLimit, ProgramView& out);
// Puts a stand-in in place of the system's source (tests); null: the system's again.
void SetProgramViewSource(ProgramViewSource source);
bool ReadProgramView(int procFd, const std::string& dir, bool withArgs, std::size_t mappingLimit,
                     ProgramView& out);
// The account's readers that are reading now (tests: those a stand-in holds).
int BusyViewReaders(uid_t account);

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
