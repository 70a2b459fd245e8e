#pragma once
// A process table that keeps its last snapshot and, where the kernel reports process events to us
// (the netlink process connector; root only), re-reads only the processes that forked, exec'd,
// changed user or ended since. Elsewhere, and whenever events were lost, it reads /proc whole.
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "platform/process_table.h"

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
        std::string identity;
        bool identityRead = false;
    };
    bool Subscribe();
    bool Drain();
    bool FullScan();
    void Refresh(pid_t pid);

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
};

}  // namespace tavix::platform
