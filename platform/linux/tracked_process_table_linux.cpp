#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/linux/proc_dir.h"
#include "platform/tracked_process_table.h"

namespace tavix::platform {

namespace {

// Offset of a field of the event in a message of the process connector, as the socket filter sees
// the message (from its netlink header).
constexpr std::uint32_t EventAt(std::size_t offsetInEvent) {
    return static_cast<std::uint32_t>(NLMSG_LENGTH(0) + offsetof(cn_msg, data) + offsetInEvent);
}

// A socket filter run by the kernel before it queues an event for us: only forks (of processes
// and threads), execs, changes of user and the ends of processes (not of their other threads)
// pass. Every other event of every process on the machine never reaches the socket. Its loads
// read in network byte order, so the constants are compared in that order too.
sock_filter kEventCode[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, EventAt(offsetof(proc_event, what))),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_FORK), 8, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXEC), 7, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_UID), 6, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXIT), 1, 0),
    BPF_STMT(BPF_RET | BPF_K, 0),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, EventAt(offsetof(proc_event, event_data.exit.process_pid))),
    BPF_STMT(BPF_MISC | BPF_TAX, 0),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, EventAt(offsetof(proc_event, event_data.exit.process_tgid))),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
    BPF_STMT(BPF_RET | BPF_K, 0),
};
const sock_fprog kEventFilter{static_cast<unsigned short>(sizeof kEventCode / sizeof kEventCode[0]),
                              kEventCode};

// Whether a reported program is judged now: not while its loader has not loaded it, nor while its
// memory is being read for its name (it is looked at again). One whose memory does not answer is
// judged by its loader's name now, and asked again by the next snapshot.
bool settled(NameSource source) {
    return source != NameSource::Loading && source != NameSource::Reading;
}

}  // namespace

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
    // Without the filter every event comes, and those not needed are passed over here.
    ::setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &kEventFilter, sizeof kEventFilter);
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

// Takes in the events that came; false when events were lost or the socket failed (the caller
// then scans whole).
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
        case proc_event::PROC_EVENT_FORK: {
            const pid_t child = ev.event_data.fork.child_tgid;
            if (ev.event_data.fork.child_pid != child) {  // a new thread
                if (auto it = entries_.find(child); it != entries_.end()) it->second.oneThread = false;
                break;
            }
            // A fork keeps the parent's users, namespaces and program: the child starts as what is
            // known of its parent, to be read when it matters.
            Entry e;
            if (auto parent = entries_.find(ev.event_data.fork.parent_tgid); parent != entries_.end()) {
                const Entry& p = parent->second;
                e.owner = p.owner;
                e.account = p.account;
                e.accountRead = p.accountRead;
                e.mixedUsers = p.mixedUsers;
                e.identity = p.identity;
                e.identityRead = p.identityRead;
                e.namedFromMemory = p.namedFromMemory;
                e.execSeen = p.execSeen;
            }
            e.oneThread = true;
            entries_.insert_or_assign(child, std::move(e));
            break;
        }
        case proc_event::PROC_EVENT_EXEC: {
            Entry& e = entries_[ev.event_data.exec.process_tgid];
            e.stale = true;
            e.identityRead = false;
            e.execSeen = std::chrono::steady_clock::now();
            e.accountUnreadable = false;  // a new program may be open to us where the last was not
            // An exec keeps the real user and the namespaces, so the account stays, except for a
            // process that runs with two users: a set-user-ID program can give it its real one.
            if (e.mixedUsers) e.accountRead = false;
            changed_.push_back(ev.event_data.exec.process_tgid);
            break;
        }
        case proc_event::PROC_EVENT_UID: {
            Entry& e = entries_[ev.event_data.id.process_tgid];
            e.stale = true;
            e.accountRead = false;
            e.accountUnreadable = false;
            changed_.push_back(ev.event_data.id.process_tgid);
            break;
        }
        case proc_event::PROC_EVENT_EXIT: {
            if (ev.event_data.exit.process_pid != ev.event_data.exit.process_tgid) break;
            auto it = entries_.find(ev.event_data.exit.process_tgid);
            if (it == entries_.end()) break;
            // A first thread can end while others run on (its folder stays): only a process known
            // to have had one thread is gone for certain.
            if (it->second.oneThread)
                entries_.erase(it);
            else
                it->second.stale = true;
            break;
        }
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
    // Events may have been lost: what a process's memory showed before is not taken.
    const auto scanned = std::chrono::steady_clock::now();
    while (dirent* d = ::readdir(dir)) {
        pid_t pid = 0;
        if (!parseProcPid(d->d_name, pid)) continue;
        struct stat st {};
        if (::fstatat(procFd_, d->d_name, &st, 0) != 0) continue;
        Entry e;
        e.owner = procOwner(procFd_, pid, st, &e.mixedUsers);
        e.instance = st.st_ino;
        e.stale = false;
        e.execSeen = scanned;
        // A process whose namespace was found closed to us stays so for its life: same folder,
        // or the same start time.
        if (auto old = entries_.find(pid); old != entries_.end() && old->second.accountUnreadable) {
            pid_t ppid = 0;
            std::uint64_t start = 0;
            if (old->second.instance == e.instance ||
                (readProcStat(procFd_, pid, ppid, start) && start == old->second.unreadableSince)) {
                e.accountUnreadable = true;
                e.unreadableSince = old->second.unreadableSince;
            }
        }
        fresh.emplace(pid, std::move(e));
    }
    ::closedir(dir);
    entries_ = std::move(fresh);
    lastFullScan_ = std::chrono::steady_clock::now();
    scanned_ = true;
    ++fullScans_;
    return true;
}

bool TrackedProcessTable::KnownOutside(const Entry& e, const SnapshotFilter& filter) {
    return e.accountRead && !filter.Admits(e.account);
}

bool TrackedProcessTable::Refresh(pid_t pid, Entry& e) {
    char rel[16];
    std::snprintf(rel, sizeof rel, "%d", pid);
    struct stat st {};
    if (::fstatat(procFd_, rel, &st, 0) != 0) return false;
    bool mixed = false;
    const uid_t owner = procOwner(procFd_, pid, st, &mixed);
    if (e.instance != 0 && e.instance != st.st_ino) {
        // Another life of the pid (its fork was not seen): nothing known of the old one holds.
        e.accountRead = e.identityRead = e.oneThread = e.accountUnreadable = false;
    } else if (owner != e.owner || mixed != e.mixedUsers) {
        // The account stays while the user does: a change of user is an event of its own, and a
        // set-user-ID program shows here.
        e.accountRead = e.accountUnreadable = false;
    }
    e.owner = owner;
    e.mixedUsers = mixed;
    e.instance = st.st_ino;
    e.stale = false;
    return true;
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
    changed_.clear();
    rechecks_.clear();
    lostSinceWait_ = false;
    if (!tracking_) return base_.Snapshot(out, filter);
    if (!complete || !scanned_ || std::chrono::steady_clock::now() - lastFullScan_ >= fullScanEvery_) {
        if (!FullScan()) return false;
    }
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry& e = it->second;
        // Another account's process is not read at all; its changes of user are events.
        if (KnownOutside(e, filter)) {
            ++it;
            continue;
        }
        if (e.stale && !Refresh(it->first, e)) {
            it = entries_.erase(it);
            continue;
        }
        ProcessEntry p;
        NameSource source = NameSource::Link;
        // One whose memory is being read for its name is named by a later snapshot.
        if (Describe(it->first, e, filter, p, source) && source != NameSource::Reading)
            out.push_back(std::move(p));
        ++it;
    }
    return true;
}

bool TrackedProcessTable::Describe(pid_t pid, Entry& e, const SnapshotFilter& filter, ProcessEntry& p,
                                   NameSource& source) {
    source = NameSource::Link;
    // The account is read once per process life: a user's changes and its execs are events, and
    // a fork keeps its parent's; a namespace it enters later lies below the one it ran in, so its
    // account stays.
    if (!e.accountRead && !e.accountUnreadable) {
        const AccountRead read = readProcAccount(procFd_, pid, e.owner, e.account);
        e.accountRead = read == AccountRead::Read;
        if (read == AccountRead::Unreadable) {
            pid_t ppid = 0;
            e.accountUnreadable = readProcStat(procFd_, pid, ppid, e.unreadableSince);
        }
    }
    if (!e.accountRead || !filter.Admits(e.account)) return false;
    if (!e.identityRead) {
        // A process without a readable program (a kernel thread, a zombie) stays without one
        // until an event or the next whole scan says otherwise; one named by its loader for now
        // (a loader that has not loaded its program yet, or whose memory has not answered) is
        // read again next time.
        IdentityRequest how;
        how.account = e.account;
        how.notBefore = e.execSeen;
        if (!readProcIdentity(procFd_, pid, how, e.identity, &source)) e.identity.clear();
        e.identityRead = source == NameSource::Link || source == NameSource::Memory;
        e.namedFromMemory = source == NameSource::Memory;
    } else {
        source = e.namedFromMemory ? NameSource::Memory : NameSource::Link;
    }
    if (e.identity.empty()) return false;
    p.pid = pid;
    p.uid = p.euid = e.owner;
    p.account = e.account;
    p.identity = e.identity;
    p.instance = e.instance;
    p.namedFromMemory = e.namedFromMemory;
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
    const std::size_t waiting = rechecks_.size();  // those after are this round's own
    // Each process once, in the order of the events (a desktop shell before the programs it starts).
    std::vector<pid_t> seen = changed_;
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    std::vector<bool> done(seen.size(), false);
    for (pid_t pid : changed_) {
        const auto at =
            static_cast<std::size_t>(std::lower_bound(seen.begin(), seen.end(), pid) - seen.begin());
        if (done[at]) continue;
        done[at] = true;
        auto it = entries_.find(pid);
        if (it == entries_.end()) continue;  // ended already
        Entry& e = it->second;
        // Another account's program, as far as is known without reading anything: nothing is read.
        if (KnownOutside(e, filter)) continue;
        if (e.stale && !Refresh(pid, e)) {
            entries_.erase(it);
            continue;
        }
        ProcessEntry p;
        NameSource source = NameSource::Link;
        const bool named = Describe(pid, e, filter, p, source);
        if (named && settled(source))
            out.push_back(std::move(p));
        else if (named)
            rechecks_.push_back(Recheck{pid, e.instance, now + milliseconds(250)});
    }
    std::vector<Recheck> still(rechecks_.begin() + static_cast<std::ptrdiff_t>(waiting), rechecks_.end());
    for (std::size_t i = 0; i < waiting; ++i) {
        const Recheck& r = rechecks_[i];
        // A process that exec'd again was looked at above.
        if (std::binary_search(seen.begin(), seen.end(), r.pid)) continue;
        auto it = entries_.find(r.pid);
        if (it == entries_.end() || it->second.instance != r.instance || it->second.identityRead) continue;
        ProcessEntry p;
        NameSource source = NameSource::Link;
        const bool named = Describe(r.pid, it->second, filter, p, source);
        if (named && settled(source))
            out.push_back(std::move(p));
        else if (named && now < r.until)
            still.push_back(r);
    }
    changed_.clear();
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
