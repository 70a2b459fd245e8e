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

#include "platform/linux/proc_dir.h"
#include "platform/process_table.h"

namespace tavix::platform {

namespace {

// ppid (field 4) and start time (field 22) from /proc/<pid>/stat. The name in parentheses may hold
// blanks and parentheses, so fields are counted from the last ')'.
bool readStat(int procFd, pid_t pid, pid_t& ppid, std::uint64_t& start) {
    char rel[32];
    std::snprintf(rel, sizeof rel, "%d/stat", pid);
    char buf[1024];
    std::size_t len = 0;
    if (!readProcFile(procFd, rel, buf, sizeof buf, len) || len == 0) return false;
    std::string_view s(buf, len);
    std::size_t close = s.rfind(')');
    if (close == std::string_view::npos) return false;
    s.remove_prefix(close + 1);
    // Fields after the name: 3 state, 4 ppid, ..., 22 starttime.
    int field = 2;
    std::size_t i = 0;
    bool gotPpid = false;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\n') ++j;
        if (j == i) break;
        ++field;
        std::string_view tok = s.substr(i, j - i);
        if (field == 4) {
            if (std::from_chars(tok.data(), tok.data() + tok.size(), ppid).ec != std::errc()) return false;
            gotPpid = true;
        } else if (field == 22) {
            return gotPpid && std::from_chars(tok.data(), tok.data() + tok.size(), start).ec == std::errc();
        }
        i = j;
    }
    return false;
}

bool readDetails(int procFd, ProcessEntry& e) {
    return readStat(procFd, e.pid, e.ppid, e.startTime) && readProcUsers(procFd, e.pid, e.uid, e.euid) &&
           readProcAccount(procFd, e.pid, e.euid, e.account);
}

bool readEntry(int procFd, pid_t pid, ProcessEntry& e) {
    e.pid = pid;
    return readDetails(procFd, e) && readProcIdentity(procFd, pid, e.identity);
}

class LinuxProcessTable final : public ProcessTable {
  public:
    bool Snapshot(std::vector<ProcessEntry>& out, const SnapshotFilter& filter) override {
        out.clear();
        int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (procFd < 0) return false;
        int dirFd = ::dup(procFd);
        DIR* dir = dirFd >= 0 ? ::fdopendir(dirFd) : nullptr;
        if (!dir) {
            if (dirFd >= 0) ::close(dirFd);
            ::close(procFd);
            return false;
        }
        while (dirent* d = ::readdir(dir)) {
            pid_t pid = 0;
            const char* name = d->d_name;
            if (!parseProcPid(name, pid)) continue;
            ProcessEntry e;
            if (filter.FiltersUsers() || !filter.details) {
                // The folder's owner is a cheap first cut before anything is opened.
                struct stat st {};
                if (::fstatat(procFd, name, &st, 0) != 0) continue;
                const uid_t owner = procOwner(procFd, pid, st);
                if (!readProcAccount(procFd, pid, owner, e.account) || !filter.Admits(e.account)) continue;
                e.uid = e.euid = owner;
                e.instance = st.st_ino;
            }
            if (filter.details) {
                if (!readEntry(procFd, pid, e)) continue;
                if (filter.FiltersUsers() && (e.uid != e.euid || !filter.Admits(e.account))) continue;
            } else {
                e.pid = pid;
                if (!readProcIdentity(procFd, pid, e.identity)) continue;
            }
            out.push_back(std::move(e));
        }
        ::closedir(dir);
        ::close(procFd);
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
        return true;
    }

    bool ReadDetails(ProcessEntry& entry) override {
        int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (procFd < 0) return false;
        bool ok = readStat(procFd, entry.pid, entry.ppid, entry.startTime);
        ::close(procFd);
        return ok;
    }

    KillOutcome Kill(const ProcessEntry& expected) override {
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, expected.pid, 0));
        if (pidfd < 0) return errno == ESRCH ? KillOutcome::Gone : KillOutcome::Failed;
        // The pidfd now pins whatever process holds the pid; make sure it is the one we judged.
        KillOutcome outcome = KillOutcome::Failed;
        int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ProcessEntry now;
        if (procFd < 0) {
            outcome = KillOutcome::Failed;
        } else if (!readEntry(procFd, expected.pid, now)) {
            outcome = KillOutcome::Gone;
        } else if (now.startTime != expected.startTime || now.uid != expected.uid ||
                   now.euid != expected.euid || now.account != expected.account ||
                   now.identity != expected.identity) {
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
};

}  // namespace

ProcessTable& systemProcessTable() {
    static LinuxProcessTable table;
    return table;
}

}  // namespace tavix::platform
