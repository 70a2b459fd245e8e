#pragma once
// Snapshots of the running processes and terminating one of them safely.
#include <sys/types.h>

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
    uid_t uid = 0;                // real user
    uid_t euid = 0;               // effective user
    std::uint64_t startTime = 0;  // clock ticks after boot; tells a reused pid apart
    std::string identity;         // ExeIdentityFromPath of the executable ("sleep.exe")
    // Tells one life of a pid from the next without reading more (the inode of its /proc folder);
    // 0 when unknown. A changed value means ppid and start time must be read again.
    std::uint64_t instance = 0;
};

struct SnapshotFilter {
    SnapshotFilter(std::optional<uid_t> onlyUser = std::nullopt, bool withDetails = true,
                   std::set<uid_t> onlyUsers = {})
        : user(onlyUser), details(withDetails), users(std::move(onlyUsers)) {}

    // Only processes that run as this user (others are not even read). With details the real and
    // effective user are both checked; without, the owner of the process's /proc folder is.
    std::optional<uid_t> user;
    // False: only pid, identity and the user (uid = euid = the folder's owner) are read, which is
    // several times cheaper; ReadDetails fills in the rest for the entries that need it.
    bool details = true;
    // When not empty: only processes of these users (read the same way as user).
    std::set<uid_t> users;

    // Whether a process of this user passes the user parts of the filter.
    bool Admits(uid_t uid) const { return (!user || *user == uid) && (users.empty() || users.count(uid)); }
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
    // Processes with a readable executable (kernel threads and zombies have none), in pid order.
    // False when no snapshot could be taken.
    virtual bool Snapshot(std::vector<ProcessEntry>& out, const SnapshotFilter& filter = {}) = 0;
    // Reads ppid and start time of an entry taken without details (its users are checked again
    // by Kill); false when the process is gone.
    virtual bool ReadDetails(ProcessEntry& entry) = 0;
    // Terminates the process when it is still the one described: it is pinned first (pidfd), then
    // its start time, users and identity are read again and compared, and only then is it killed.
    virtual KillOutcome Kill(const ProcessEntry& expected) = 0;
};

// /proc and pidfd_open/pidfd_send_signal.
ProcessTable& systemProcessTable();

}  // namespace tavix::platform
