/*
 * Plays a process table from a list held in memory. Tests fill the list and choose failures; the
 * code under test takes snapshots and kills entries, and a successful kill removes the entry, so
 * the next snapshot no longer shows it. One mutex guards the list, the settings and the records.
 */
#include "platform/fake/fake_process_table.h"

#include <algorithm>

namespace tavix::platform {

void FakeProcessTable::SetProcesses(std::vector<ProcessEntry> entries) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_ = std::move(entries);
}

void FakeProcessTable::Add(ProcessEntry entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
}

void FakeProcessTable::SetSnapshotFails(bool fails) {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshotFails_ = fails;
}

void FakeProcessTable::SetKillOutcome(KillOutcome outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    outcome_ = outcome;
}

bool FakeProcessTable::Snapshot(std::vector<ProcessEntry>& out, const SnapshotFilter& filter) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++snapshots_;
    out.clear();
    // Checked after the count and the clearing, so a failed snapshot is still counted and leaves
    // out empty.
    if (snapshotFails_) return false;
    for (const auto& e : entries_) {
        // Only a filter that names users drops entries: those whose real and effective user
        // differ, and those whose account it does not admit.
        if (filter.FiltersUsers() && (e.uid != e.euid || !filter.Admits(e.account))) continue;
        out.push_back(e);
        // An entry without an instance gets one from its start time, in the copy only: 41 gives
        // 42, and 0 gives 1, so it does not stay 0.
        if (out.back().instance == 0) out.back().instance = e.startTime + 1;
    }
    return true;
}

// Refreshes just the parent and the start time; false when the pid is no longer listed.
bool FakeProcessTable::ReadDetails(ProcessEntry& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : entries_) {
        if (e.pid != entry.pid) continue;
        entry.ppid = e.ppid;
        entry.startTime = e.startTime;
        return true;
    }
    return false;
}

KillOutcome FakeProcessTable::Kill(const ProcessEntry& expected) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it =
        std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.pid == expected.pid; });
    if (it == entries_.end()) return KillOutcome::Gone;
    // A pid can be reused, so the entry must still match what the caller saw. If the start time,
    // identity, user or account differs, nothing is killed.
    if (it->startTime != expected.startTime || it->identity != expected.identity || it->uid != expected.uid ||
        it->account != expected.account)
        return KillOutcome::Changed;
    // Reached only for a matching entry, so Gone and Changed above win over a set outcome. The
    // entry stays and no kill is recorded.
    if (outcome_ != KillOutcome::Killed) return outcome_;
    killed_.push_back(expected.pid);
    entries_.erase(it);
    return KillOutcome::Killed;
}

std::vector<ProcessEntry> FakeProcessTable::Processes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

std::vector<pid_t> FakeProcessTable::Killed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return killed_;
}

int FakeProcessTable::SnapshotCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshots_;
}

}  // namespace tavix::platform
