#include <dirent.h>
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/linux/proc_dir.h"
#include "platform/tracked_process_table.h"

namespace tavix::platform {

TrackedProcessTable::TrackedProcessTable(ProcessTable& base, std::chrono::milliseconds fullScanEvery,
                                         int eventBufferBytes)
    : base_(base),
      fullScanEvery_(fullScanEvery),
      eventBufferBytes_(eventBufferBytes),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TrackedProcessTable::~TrackedProcessTable() {
    if (socket_ >= 0) ::close(socket_);
    if (procFd_ >= 0) ::close(procFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool TrackedProcessTable::Tracking() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tracking_;
}

int TrackedProcessTable::FullScans() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fullScans_;
}

int TrackedProcessTable::EventLosses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return eventLosses_;
}

bool TrackedProcessTable::Subscribe() {
    triedSubscribe_ = true;
    int s = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
    if (s < 0) return false;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = CN_IDX_PROC;
    addr.nl_pid = 0;  // the kernel picks a port
    int size = eventBufferBytes_;
    if (::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(s);
        return false;
    }
    alignas(nlmsghdr) char buf[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
    auto* nh = reinterpret_cast<nlmsghdr*>(buf);
    nh->nlmsg_len = sizeof buf;
    nh->nlmsg_type = NLMSG_DONE;
    auto* cn = reinterpret_cast<cn_msg*>(NLMSG_DATA(nh));
    cn->id.idx = CN_IDX_PROC;
    cn->id.val = CN_VAL_PROC;
    cn->len = sizeof(proc_cn_mcast_op);
    proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
    std::memcpy(cn->data, &op, sizeof op);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        ::close(s);
        return false;
    }
    // Events name processes by their pid in the first pid namespace. Only when a child of ours is
    // reported under the pid we know it by are the events usable here.
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    if (child < 0) {
        ::close(s);
        return false;
    }
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    alignas(nlmsghdr) char rb[16384];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_nl from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = ::recvfrom(s, rb, sizeof rb, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n <= 0 || from.nl_pid != 0) continue;
        for (auto* nh = reinterpret_cast<nlmsghdr*>(rb); NLMSG_OK(nh, static_cast<unsigned>(n));
             nh = NLMSG_NEXT(nh, n)) {
            if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) continue;
            auto* cn = reinterpret_cast<cn_msg*>(NLMSG_DATA(nh));
            if (cn->id.idx != CN_IDX_PROC || cn->id.val != CN_VAL_PROC) continue;
            proc_event ev;
            std::memcpy(&ev, cn->data, sizeof ev);
            if (ev.what == proc_event::PROC_EVENT_FORK && ev.event_data.fork.child_tgid == child) {
                socket_ = s;
                return true;
            }
        }
    }
    ::close(s);
    return false;
}

// Marks every process that something happened to; false when events were lost or the socket
// failed (the caller then scans whole).
bool TrackedProcessTable::Drain() {
    bool complete = true;
    // Many events per call: a storm of short programs is thousands of events a second.
    constexpr unsigned kBatch = 64;
    constexpr std::size_t kSlot = 1024;  // an event's message is about a hundred bytes
    alignas(nlmsghdr) static thread_local char buf[kBatch][kSlot];
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_nl from[kBatch];
    while (true) {
        for (unsigned i = 0; i < kBatch; ++i) {
            iov[i] = {buf[i], kSlot};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        }
        const int got = ::recvmmsg(socket_, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (errno == ENOBUFS) {  // the kernel dropped events: go on reading, then scan whole
                complete = false;
                lostSinceWait_ = true;
                ++eventLosses_;
                continue;
            }
            ::close(socket_);
            socket_ = -1;
            tracking_ = false;
            return false;
        }
        for (int m = 0; m < got; ++m) {
            if (from[m].nl_pid != 0) continue;  // only the kernel reports events
            auto len = static_cast<int>(std::min<std::size_t>(msgs[m].msg_len, kSlot));
            for (auto* nh = reinterpret_cast<nlmsghdr*>(buf[m]); NLMSG_OK(nh, static_cast<unsigned>(len));
                 nh = NLMSG_NEXT(nh, len)) {
                if (nh->nlmsg_type == NLMSG_ERROR || nh->nlmsg_type == NLMSG_NOOP) continue;
                if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) continue;
                auto* cn = reinterpret_cast<cn_msg*>(NLMSG_DATA(nh));
                if (cn->id.idx != CN_IDX_PROC || cn->id.val != CN_VAL_PROC) continue;
                proc_event ev;
                std::memcpy(&ev, cn->data, sizeof ev);
                Note(ev);
            }
        }
        if (static_cast<unsigned>(got) < kBatch) break;
    }
    return complete;
}

void TrackedProcessTable::Note(const ::proc_event& ev) {
    switch (ev.what) {
        case proc_event::PROC_EVENT_FORK:
            if (ev.event_data.fork.child_pid == ev.event_data.fork.child_tgid) {
                dirty_.insert(ev.event_data.fork.child_tgid);
                parentOf_[ev.event_data.fork.child_tgid] = ev.event_data.fork.parent_tgid;
            }
            break;
        case proc_event::PROC_EVENT_EXEC:
            dirty_.insert(ev.event_data.exec.process_tgid);
            execs_.push_back(ev.event_data.exec.process_tgid);
            break;
        case proc_event::PROC_EVENT_UID:
            uidChanged_.insert(ev.event_data.id.process_tgid);
            dirty_.insert(ev.event_data.id.process_tgid);
            break;
        case proc_event::PROC_EVENT_GID:
            dirty_.insert(ev.event_data.id.process_tgid);
            break;
        case proc_event::PROC_EVENT_EXIT:
            if (ev.event_data.exit.process_pid == ev.event_data.exit.process_tgid)
                dirty_.insert(ev.event_data.exit.process_tgid);
            break;
        default:
            break;
    }
}

bool TrackedProcessTable::FullScan() {
    // A descriptor of its own: a dup would share the read position, and every scan after the first
    // would start at the end of /proc.
    int dirFd = ::openat(procFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = dirFd >= 0 ? ::fdopendir(dirFd) : nullptr;
    if (!dir) {
        if (dirFd >= 0) ::close(dirFd);
        return false;
    }
    std::map<pid_t, Entry> fresh;
    while (dirent* d = ::readdir(dir)) {
        pid_t pid = 0;
        if (!parseProcPid(d->d_name, pid)) continue;
        struct stat st {};
        if (::fstatat(procFd_, d->d_name, &st, 0) != 0) continue;
        Entry e;
        e.owner = procOwner(procFd_, pid, st);
        e.instance = st.st_ino;
        fresh.emplace(pid, std::move(e));
    }
    ::closedir(dir);
    entries_ = std::move(fresh);
    dirty_.clear();
    parentOf_.clear();
    uidChanged_.clear();
    lastFullScan_ = std::chrono::steady_clock::now();
    scanned_ = true;
    ++fullScans_;
    return true;
}

std::optional<uid_t> TrackedProcessTable::KnownAccount(pid_t pid) const {
    if (uidChanged_.count(pid)) return std::nullopt;
    if (auto parent = parentOf_.find(pid); parent != parentOf_.end()) {
        auto it = entries_.find(parent->second);
        if (it == entries_.end() || !it->second.accountRead) return std::nullopt;
        return it->second.account;
    }
    auto it = entries_.find(pid);
    if (it == entries_.end() || !it->second.accountRead) return std::nullopt;
    return it->second.account;
}

void TrackedProcessTable::Refresh(pid_t pid) {
    char rel[16];
    std::snprintf(rel, sizeof rel, "%d", pid);
    struct stat st {};
    const bool alive = ::fstatat(procFd_, rel, &st, 0) == 0;
    if (!alive) {
        entries_.erase(pid);
    } else {
        Entry e;
        e.owner = procOwner(procFd_, pid, st);
        e.instance = st.st_ino;
        // The account stays what it was, or what the parent's is, while the user does: a fork and an
        // exec keep the user namespaces, and a change of user is an event of its own.
        const auto parent = parentOf_.find(pid);
        const auto before = parent != parentOf_.end() ? entries_.find(parent->second) : entries_.find(pid);
        const bool sameLife =
            parent != parentOf_.end() || (before != entries_.end() && before->second.instance == e.instance);
        if (!uidChanged_.count(pid) && sameLife && before != entries_.end() && before->second.accountRead &&
            before->second.owner == e.owner) {
            e.account = before->second.account;
            e.accountRead = true;
        }
        entries_[pid] = std::move(e);
    }
    parentOf_.erase(pid);
    uidChanged_.erase(pid);
}

bool TrackedProcessTable::Snapshot(std::vector<ProcessEntry>& out, const SnapshotFilter& filter) {
    if (filter.details) return base_.Snapshot(out, filter);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!triedSubscribe_) tracking_ = Subscribe();
    if (!tracking_) return base_.Snapshot(out, filter);
    out.clear();
    if (procFd_ < 0) procFd_ = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd_ < 0) return false;

    const bool complete = Drain();
    // The caller judges every process now, those that just exec'd too.
    execs_.clear();
    rechecks_.clear();
    lostSinceWait_ = false;
    if (!tracking_) return base_.Snapshot(out, filter);
    if (!complete || !scanned_ || std::chrono::steady_clock::now() - lastFullScan_ >= fullScanEvery_) {
        if (!FullScan()) return false;
    } else {
        for (pid_t pid : dirty_) Refresh(pid);
        dirty_.clear();
    }
    for (auto& [pid, e] : entries_) {
        ProcessEntry p;
        bool settled = true;
        if (Describe(pid, e, filter, p, settled)) out.push_back(std::move(p));
    }
    return true;
}

bool TrackedProcessTable::Describe(pid_t pid, Entry& e, const SnapshotFilter& filter, ProcessEntry& p,
                                   bool& settled) {
    settled = true;
    // The account is read once per process life: a user's changes, its execs and forks are
    // events; a namespace it enters later lies below the one it ran in, so its account stays.
    if (!e.accountRead) e.accountRead = readProcAccount(procFd_, pid, e.owner, e.account);
    if (!e.accountRead || !filter.Admits(e.account)) return false;
    if (!e.identityRead) {
        // A process without a readable program (a kernel thread, a zombie) stays without one
        // until an event or the next whole scan says otherwise; a loader that has not loaded
        // its program yet is named by the loader this time and read again next time.
        if (!readProcIdentity(procFd_, pid, e.identity, &settled)) e.identity.clear();
        e.identityRead = settled;
    } else {
        settled = true;
    }
    if (e.identity.empty()) return false;
    p.pid = pid;
    p.uid = p.euid = e.owner;
    p.account = e.account;
    p.identity = e.identity;
    p.instance = e.instance;
    return true;
}

bool TrackedProcessTable::WaitForExecs(std::chrono::milliseconds wait, const SnapshotFilter& filter,
                                       std::vector<ProcessEntry>& out, bool& lost) {
    using namespace std::chrono;
    out.clear();
    lost = false;
    int sock = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!tracking_ || procFd_ < 0 || wakeFd_ < 0) return false;
        sock = socket_;
        // While a loader is being watched, look again every few milliseconds.
        if (!rechecks_.empty()) wait = std::min(wait, milliseconds(5));
    }
    pollfd fds[2] = {{sock, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::max(wait, milliseconds(0)).count()));
    if (ready > 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t count = 0;
        ssize_t ignored = ::read(wakeFd_, &count, sizeof count);
        (void)ignored;
    }

    std::lock_guard<std::mutex> lock(mutex_);
    if (!Drain()) lost = true;
    if (!tracking_) return false;
    lost = lost || lostSinceWait_;
    lostSinceWait_ = false;
    const auto now = steady_clock::now();
    std::set<pid_t> done;
    for (pid_t pid : execs_) {
        if (!done.insert(pid).second) continue;
        // Another account's program, as far as is known without reading anything: the pass looks
        // at it as it always did.
        if (const std::optional<uid_t> account = KnownAccount(pid); account && !filter.Admits(*account))
            continue;
        Refresh(pid);
        dirty_.erase(pid);
        auto it = entries_.find(pid);
        if (it == entries_.end()) continue;
        ProcessEntry p;
        bool settled = true;
        const bool named = Describe(pid, it->second, filter, p, settled);
        if (named && settled)
            out.push_back(std::move(p));
        else if (named)
            rechecks_.push_back(Recheck{pid, it->second.instance, now + milliseconds(250)});
    }
    execs_.clear();
    std::vector<Recheck> still;
    for (const Recheck& r : rechecks_) {
        if (done.count(r.pid)) continue;
        auto it = entries_.find(r.pid);
        if (it == entries_.end() || it->second.instance != r.instance || it->second.identityRead) continue;
        ProcessEntry p;
        bool settled = true;
        const bool named = Describe(r.pid, it->second, filter, p, settled);
        if (named && settled)
            out.push_back(std::move(p));
        else if (named && now < r.until)
            still.push_back(r);
    }
    rechecks_ = std::move(still);
    return true;
}

void TrackedProcessTable::InterruptWait() {
    if (wakeFd_ < 0) return;
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    (void)ignored;
}

}  // namespace tavix::platform
