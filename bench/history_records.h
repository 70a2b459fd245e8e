#pragma once
// Shared by the benchmarks that fill a store with years of history: one recorded focus session.
#include <random>
#include <string>

#include "app/models/focus_session.h"

namespace benchhistory {

// Session number `index` started at `startedAt`: 15 to 74 minutes, four in five completed (with
// their 30 XP), all of them "Work" on the same task.
inline tavix::FocusSessionModel session(long index, const tavix::DateTime& startedAt, std::mt19937& rng) {
    tavix::FocusSessionModel s;
    s.id = "session-" + std::to_string(1000000 + index);
    s.startedAt = startedAt;
    s.durationMinutes = 15 + rng() % 60;
    s.wasCompleted = rng() % 5 != 0;
    if (s.wasCompleted) s.completedAt = s.startedAt.plusMinutes(s.durationMinutes);
    s.xpEarned = s.wasCompleted ? 30 : 0;
    s.category = "Work";
    s.taskTitle = "Write the quarterly report";
    return s;
}

}  // namespace benchhistory
