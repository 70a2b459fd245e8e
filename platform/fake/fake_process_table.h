#pragma once
// A scripted process table for tests: a list of entries, kills recorded and applied.
#include <mutex>
#include <vector>

#include "platform/process_table.h"

namespace tavix::platform {

class FakeProcessTable final : public ProcessTable {
  public:
    void SetProcesses(std::vector<ProcessEntry> entries);
    void Add(ProcessEntry entry);
    void SetSnapshotFails(bool fails);
    // The next kills answer this instead of killing (Killed removes the entry).
    void SetKillOutcome(KillOutcome outcome);

    bool Snapshot(std::vector<ProcessEntry>& out, const SnapshotFilter& filter = {}) override;
    bool ReadDetails(ProcessEntry& entry) override;
    KillOutcome Kill(const ProcessEntry& expected) override;

    std::vector<ProcessEntry> Processes() const;
    std::vector<pid_t> Killed() const;
    int SnapshotCount() const;

  private:
    mutable std::mutex mutex_;
    std::vector<ProcessEntry> entries_;
    std::vector<pid_t> killed_;
    bool snapshotFails_ = false;
    KillOutcome outcome_ = KillOutcome::Killed;
    int snapshots_ = 0;
};

}  // namespace tavix::platform
