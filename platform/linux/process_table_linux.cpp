/*
 * Lists processes from /proc and kills one only after confirming it is still the process the
 * caller saw. Snapshot and Kill share the same per-process readers, so the values Kill compares
 * are gathered the same way, except that Kill does not read process memory for a name. Processes
 * whose account proved unreadable are remembered across calls under a mutex, and Snapshot prunes
 * that memory to the pids it has just listed.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/linux/proc_dir.h"
#include "platform/process_table.h"

namespace tavix::platform {

namespace {

class LinuxProcessTable final : public ProcessTable {
  public:
    // Returns false only when /proc cannot be opened, leaving out empty. A process that vanishes
    // or cannot be read midway is skipped, and the call still succeeds.
    bool Snapshot(std::vector<ProcessEntry>& out, const SnapshotFilter& filter) override {
        out.clear();
        int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (procFd < 0) return false;
        // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate
        // and procFd stays usable for the lookups.
        int dirFd = ::dup(procFd);
        DIR* dir = dirFd >= 0 ? ::fdopendir(dirFd) : nullptr;
        if (!dir) {
            if (dirFd >= 0) ::close(dirFd);
            ::close(procFd);
            return false;
        }
        std::vector<pid_t> live;
        while (dirent* d = ::readdir(dir)) {
            pid_t pid = 0;
            const char* name = d->d_name;
            if (!parseProcPid(name, pid)) continue;
            // Recorded before any filtering, so that KeepOnly also sees the processes skipped
            // below.
            live.push_back(pid);
            ProcessEntry e;
            // Skipped only when details are wanted for all users. Without details this is the sole
            // source of the uid, account and instance.
            if (filter.FiltersUsers() || !filter.details) {
                // The folder's owner is a cheap first cut before anything is opened.
                struct stat st {};
                if (::fstatat(procFd, name, &st, 0) != 0) continue;
                const uid_t owner = procOwner(procFd, pid, st);
                if (!readAccount(procFd, pid, owner, 0, e.account) || !filter.Admits(e.account)) continue;
                e.uid = e.euid = owner;
                e.instance = st.st_ino;
            }
            if (filter.details) {
                if (!readEntry(procFd, pid, e, true)) continue;
                // readEntry has replaced the owner-based values with fresh ones, so the filter is
                // applied again. Under a user filter, a process with uid 1000 and euid 0 is
                // dropped because the two differ.
                if (filter.FiltersUsers() && (e.uid != e.euid || !filter.Admits(e.account))) continue;
            } else {
                e.pid = pid;
                if (!readIdentity(procFd, e, true)) continue;
            }
            out.push_back(std::move(e));
        }
        ::closedir(dir);
        ::close(procFd);
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
        std::sort(live.begin(), live.end());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            unreadable_.KeepOnly(live);
        }
        return true;
    }

    // Fills only ppid and startTime for the pid already in entry; users, account and identity stay
    // as they were.
    bool ReadDetails(ProcessEntry& entry) override {
        int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (procFd < 0) return false;
        bool ok = readProcStat(procFd, entry.pid, entry.ppid, entry.startTime);
        ::close(procFd);
        return ok;
    }

    // Needs an entry with startTime set. Snapshot without details does not set it, so such an
    // entry must go through ReadDetails first.
    KillOutcome Kill(const ProcessEntry& expected) override {
        // Opened before the checks, because a pid reused after them would make a plain kill hit
        // the newcomer. A signal sent through the pidfd fails with ESRCH instead.
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, expected.pid, 0));
        if (pidfd < 0) return errno == ESRCH ? KillOutcome::Gone : KillOutcome::Failed;
        // The pidfd now pins whatever process holds the pid; make sure it is the one we judged.
        KillOutcome outcome = KillOutcome::Failed;
        int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ProcessEntry now;
        if (procFd < 0) {
            outcome = KillOutcome::Failed;
        } else if (!readEntry(procFd, expected.pid, now, false)) {
            outcome = KillOutcome::Gone;
        } else if (now.startTime != expected.startTime || now.uid != expected.uid ||
                   now.euid != expected.euid || now.account != expected.account ||
                   (now.identity != expected.identity &&
                    !(expected.namedFromMemory && now.namedFromMemory))) {
            // Differing identities are tolerated only when both sides are flagged namedFromMemory:
            // the snapshot may hold the name found in memory, while this read, made without
            // memory, yields the loader's or nothing. Start time, users and account must match
            // even then.
            outcome = KillOutcome::Changed;
        } else if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) {
            outcome = KillOutcome::Killed;
        } else {
            outcome = errno == ESRCH ? KillOutcome::Gone : KillOutcome::Failed;
        }
        if (procFd >= 0) ::close(procFd);
        ::close(pidfd);
        return outcome;
    }

  private:
    // The account of a process; false when it is ending or its namespace may not be read (such a
    // process is asked once in its life). startTime: its start time when read already, else 0.
    bool readAccount(int procFd, pid_t pid, uid_t owner, std::uint64_t startTime, uid_t& account) {
        {
            // The lock is released before the account is read, so slow /proc access does not hold
            // up other threads. Two threads may therefore read the same process and both remember
            // it.
            std::lock_guard<std::mutex> lock(mutex_);
            if (!unreadable_.Empty() && unreadable_.Known(procFd, pid, startTime)) return false;
        }
        const AccountRead read = readProcAccount(procFd, pid, owner, account);
        if (read == AccountRead::Unreadable) {
            std::lock_guard<std::mutex> lock(mutex_);
            unreadable_.Remember(procFd, pid, startTime);
        }
        return read == AccountRead::Read;
    }

    // The order matters: readAccount uses the start time and euid filled in by the two calls
    // before it. On failure e may be partly filled.
    bool readDetails(int procFd, ProcessEntry& e) {
        return readProcStat(procFd, e.pid, e.ppid, e.startTime) &&
               readProcUsers(procFd, e.pid, e.uid, e.euid) &&
               readAccount(procFd, e.pid, e.euid, e.startTime, e.account);
    }

    // The entry's identity (its account known); false when it has none, or while its memory is
    // being read. Without readMemory, namedFromMemory tells a process whose memory would have
    // named it (its identity is then its loader's, or empty).
    static bool readIdentity(int procFd, ProcessEntry& e, bool readMemory) {
        IdentityRequest how;
        how.account = e.account;
        how.readMemory = readMemory;
        NameSource source = NameSource::Link;
        if (!readProcIdentity(procFd, e.pid, how, e.identity, &source) || source == NameSource::Reading)
            return false;
        // True both when memory supplied the name and when it was left unread, which lets Kill
        // match its own read against a snapshot entry.
        e.namedFromMemory = source == NameSource::Memory || source == NameSource::Unread;
        return true;
    }

    bool readEntry(int procFd, pid_t pid, ProcessEntry& e, bool readMemory) {
        // Set first because both helpers find the process through e.pid; details come next because
        // readIdentity needs the account.
        e.pid = pid;
        return readDetails(procFd, e) && readIdentity(procFd, e, readMemory);
    }

    std::mutex mutex_;
    UnreadableNamespaces unreadable_;  // under mutex_
};

}  // namespace

ProcessTable& systemProcessTable() {
    // One table serves all callers, so what it remembers about unreadable processes lasts from one
    // call to the next.
    static LinuxProcessTable table;
    return table;
}

}  // namespace tavix::platform
