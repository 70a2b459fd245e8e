#pragma once
// A process table that keeps its last snapshot and, where the kernel reports process events to us
// (the netlink process connector; root only), re-reads only the processes that forked, exec'd,
// changed user or ended since, and reports execs as they come. Elsewhere, and whenever events were
// lost, it reads /proc whole.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/process_table.h"

struct proc_event;  // <linux/cn_proc.h>

namespace tavix::platform {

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
    // Reports execs from the kernel's events, read as they come (only once events are received).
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
        std::uint64_t instance = 0;
        uid_t account = 0;
        bool accountRead = false;  // read once per process life; an unreadable one is tried again
        std::string identity;
        bool identityRead = false;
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
    void Refresh(pid_t pid);
    // The account of a process known without reading /proc (from its entry or its parent's).
    std::optional<uid_t> KnownAccount(pid_t pid) const;
    // Fills p from the entry when the filter admits it and its program is named for good.
    bool Describe(pid_t pid, Entry& e, const SnapshotFilter& filter, ProcessEntry& p, bool& settled);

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
    std::set<pid_t> dirty_;
    std::map<pid_t, pid_t> parentOf_;  // forked since the last refresh of the child: its parent
    std::set<pid_t> uidChanged_;       // changed user since their last refresh
    std::vector<pid_t> execs_;  // exec'd since the last WaitForExecs or snapshot, in event order
    std::vector<Recheck> rechecks_;
    bool lostSinceWait_ = false;
    int wakeFd_ = -1;  // an eventfd that ends a wait
};

}  // namespace tavix::platform
