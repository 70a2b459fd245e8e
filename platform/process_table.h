#pragma once
// Snapshots of the running processes and terminating one of them safely.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tavix::platform {

struct ProcessEntry {
    pid_t pid = 0;
    pid_t ppid = 0;
    uid_t uid = 0;   // real user
    uid_t euid = 0;  // effective user
    // The account whose policy applies: the owner of the outermost user namespace the process runs
    // in below ours (so an account's subordinate uids are its own), else its user.
    uid_t account = 0;
    std::uint64_t startTime = 0;  // clock ticks after boot; tells a reused pid apart
    std::string identity;         // ExeIdentityFromPath of the executable ("sleep.exe")
    // Named from what its memory shows (the program a dynamic loader runs, or a path too long for
    // its exe link): Kill does not read that memory again, which its owner can make wait.
    bool namedFromMemory = false;
    // Tells one life of a pid from the next without reading more (the inode of its /proc folder);
    // 0 when unknown. A changed value means ppid and start time must be read again.
    std::uint64_t instance = 0;
};

struct SnapshotFilter {
    SnapshotFilter(std::optional<uid_t> onlyUser = std::nullopt, bool withDetails = true,
                   std::set<uid_t> onlyUsers = {})
        : user(onlyUser), details(withDetails), users(std::move(onlyUsers)) {}

    // Only processes of this account (others are not even named). With details, processes whose
    // real and effective users differ are left out too.
    std::optional<uid_t> user;
    // False: only pid, identity, account and the user (uid = euid = the owner of the process's
    // /proc folder) are read, which is several times cheaper; ReadDetails fills in ppid and start
    // time for the entries that need them.
    bool details = true;
    // When not empty: only processes of these accounts.
    std::set<uid_t> users;

    // Whether a process of this account passes the user parts of the filter.
    bool Admits(uid_t account) const {
        return (!user || *user == account) && (users.empty() || users.count(account));
    }
    bool FiltersUsers() const { return user.has_value() || !users.empty(); }
};

enum class KillOutcome {
    Killed,   // SIGKILL delivered
    Gone,     // the process had already ended
    Changed,  // the pid now names another process, or its user or program changed
    Failed,   // not permitted or another error
};

class ProcessTable {
  public:
    virtual ~ProcessTable() = default;
    // Processes with a readable executable (kernel threads and zombies have none; a process whose
    // first thread has ended is named from another of its threads), in pid order. A process whose
    // account cannot be read (it is ending) is left out, and so is one whose memory is being read
    // for its name (a later snapshot names it); one whose memory does not answer is named by the
    // dynamic loader it runs. False when no snapshot could be taken.
    virtual bool Snapshot(std::vector<ProcessEntry>& out, const SnapshotFilter& filter = {}) = 0;
    // Reads ppid and start time of an entry taken without details (its users are checked again
    // by Kill); false when the process is gone.
    virtual bool ReadDetails(ProcessEntry& entry) = 0;
    // Terminates the process when it is still the one described: it is pinned first (pidfd), then
    // its start time, users, account and identity are read again and compared, and only then is it
    // killed. One named from its memory must still run a dynamic loader (or a path too long for its
    // link); its memory is not read again.
    virtual KillOutcome Kill(const ProcessEntry& expected) = 0;

    // Waits up to `wait` for processes to start a new program or change user and gives those the
    // filter admits, named as a snapshot without details names them (a program the dynamic loader
    // has not loaded yet, or whose memory is being read for its name, is given once it is named, or
    // by a later snapshot when that takes more than a moment). lost tells that reports were lost
    // since the last call or snapshot (a whole snapshot should follow). False when this table gets
    // no such reports (then nothing was waited for).
    virtual bool WaitForExecs(std::chrono::milliseconds wait, const SnapshotFilter& filter,
                              std::vector<ProcessEntry>& out, bool& lost) {
        return false;
    }
    // Ends a WaitForExecs in progress, or the next one, at once. Any thread.
    virtual void InterruptWait() {}
};

// /proc and pidfd_open/pidfd_send_signal.
ProcessTable& systemProcessTable();

}  // namespace tavix::platform
