#pragma once
// A process table that keeps its last snapshot and, where the kernel reports process events to us
// (the netlink process connector; root only), follows forks, execs, changes of user and ends from
// the events: a process of an account the snapshot leaves out is not read at all, the others only
// when something happened to them. Execs and changes of user are reported as they come. Elsewhere,
// and whenever events were lost, it reads /proc whole.
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "platform/process_table.h"

struct proc_event;  // <linux/cn_proc.h>

namespace tavix::platform {

enum class NameSource;  // platform/linux/proc_dir.h

class TrackedProcessTable final : public ProcessTable {
  public:
    // base serves detailed snapshots, details and kills; fullScanEvery bounds how long a
    // snapshot may rest on events alone. eventBufferBytes sizes the kernel's queue of events for us
    // (tests make it small so that events are lost).
    explicit TrackedProcessTable(ProcessTable& base = systemProcessTable(),
                                 std::chrono::milliseconds fullScanEvery = std::chrono::seconds(30),
                                 int eventBufferBytes = 4 << 20);
    ~TrackedProcessTable() override;
    TrackedProcessTable(const TrackedProcessTable&) = delete;
    TrackedProcessTable& operator=(const TrackedProcessTable&) = delete;

    // Snapshots without details come from the tracked table; with details, from base.
    bool Snapshot(std::vector<ProcessEntry>& out, const SnapshotFilter& filter = {}) override;
    bool ReadDetails(ProcessEntry& entry) override { return base_.ReadDetails(entry); }
    KillOutcome Kill(const ProcessEntry& expected) override { return base_.Kill(expected); }
    // Reports execs and changes of user from the kernel's events, read as they come (only once
    // events are received).
    bool WaitForExecs(std::chrono::milliseconds wait, const SnapshotFilter& filter,
                      std::vector<ProcessEntry>& out, bool& lost) override;
    void InterruptWait() override;

    // True once events are being received (after the first snapshot).
    bool Tracking() const;
    // Whole reads of /proc so far.
    int FullScans() const;
    // Times the kernel dropped events (each makes the next snapshot a whole read).
    int EventLosses() const;

  private:
    struct Entry {
        uid_t owner = 0;
        std::uint64_t instance = 0;  // 0 until the process's folder is read
        uid_t account = 0;
        bool accountRead = false;  // read once per process life, or known from its parent
        // Its namespace may not be read: asked once per life (until it execs or changes user),
        // not at every snapshot. unreadableSince is its start time then.
        bool accountUnreadable = false;
        std::uint64_t unreadableSince = 0;
        bool identityRead = false;
        bool namedFromMemory = false;
        // When its last exec was reported (or its folder read whole): what its memory showed
        // before is not taken.
        std::chrono::steady_clock::time_point execSeen{};
        // Something happened to it (a fork, an exec, an exit that may have ended it) since its
        // folder was read: read it again before it is described.
        bool stale = true;
        // A single thread since the kernel reported its fork: its first thread's end is its end.
        bool oneThread = false;
        // Its real and effective users differed when it was read: an exec can change its account.
        bool mixedUsers = false;
        std::string identity;
    };
    // A process that exec'd the dynamic loader, looked at again until the loader has mapped its
    // program (or the time is up and the next snapshot names it).
    struct Recheck {
        pid_t pid;
        std::uint64_t instance;
        std::chrono::steady_clock::time_point until;
    };
    bool Subscribe();
    bool Drain();
    void Note(const ::proc_event& ev);
    bool FullScan();
    // Reads the process's folder again; false when it has ended.
    bool Refresh(pid_t pid, Entry& e);
    // Whether the entry belongs to an account the filter leaves out, as far as is known without
    // reading anything.
    static bool KnownOutside(const Entry& e, const SnapshotFilter& filter);
    // Fills p from the entry when the filter admits it and its program has a name; source tells
    // how it was found (a name other than Link or Memory is read again next time).
    bool Describe(pid_t pid, Entry& e, const SnapshotFilter& filter, ProcessEntry& p, NameSource& source);

    ProcessTable& base_;
    const std::chrono::milliseconds fullScanEvery_;
    const int eventBufferBytes_;
    mutable std::mutex mutex_;
    int socket_ = -1;
    bool triedSubscribe_ = false;
    bool tracking_ = false;
    bool scanned_ = false;
    int fullScans_ = 0;
    int eventLosses_ = 0;
    int procFd_ = -1;
    std::chrono::steady_clock::time_point lastFullScan_{};
    std::map<pid_t, Entry> entries_;
    // Exec'd or changed user since the last WaitForExecs or snapshot, in event order.
    std::vector<pid_t> changed_;
    std::vector<Recheck> rechecks_;
    bool lostSinceWait_ = false;
    int wakeFd_ = -1;  // an eventfd that ends a wait
};

}  // namespace tavix::platform
