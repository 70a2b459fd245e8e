#include "tests/support/fake_backend.h"

namespace tavix::test {

void FakeBackend::holdNextUploads(int n) {
    if (!m_hold.ownsLock()) m_hold = m_gate.tryLock();
    m_toHold = n;
}

void FakeBackend::releaseUploads() {
    m_toHold = 0;
    m_hold.unlock();
}

int FakeBackend::callCount(const std::string& prefix) const {
    int n = 0;
    for (const std::string& c : calls)
        if (c.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
}

void FakeBackend::noteUnreachable() const {
    if (countErrors && user && !online) BackendService::countSyncError();
}

std::vector<CloudRow> FakeBackend::rowsIfReachable(const std::vector<CloudRow>& rows, const char* call) {
    calls.push_back(call);
    noteUnreachable();
    if (!user || !online) return {};
    return rows;
}

QCoro::Task<CloudSyncResult> FakeBackend::upsertFocusSession(FocusSessionModel session) {
    calls.push_back("upsertFocusSession:" + session.id);
    if (!user) co_return CloudSyncResult::unauthenticated;
    if (m_toHold > 0) {
        --m_toHold;
        auto pass = co_await m_gate.lock();
    }
    CloudSyncResult result = online ? CloudSyncResult::success : CloudSyncResult::retryableFailure;
    if (!sessionResults.empty()) {
        result = sessionResults.front();
        sessionResults.pop_front();
    }
    if (result == CloudSyncResult::success) uploadedSessions.push_back(std::move(session));
    else if (countErrors) BackendService::countSyncError();
    co_return result;
}

QCoro::Task<> FakeBackend::upsertDailyStats(DailyStatsModel stats) {
    calls.push_back("upsertDailyStats:" + stats.id);
    noteUnreachable();
    if (user && online) uploadedStats.push_back(std::move(stats));
    co_return;
}

QCoro::Task<CloudSyncResult> FakeBackend::insertActivityLog(ActivityLogModel entry) {
    calls.push_back("insertActivityLog:" + entry.id);
    noteUnreachable();
    if (!user) co_return CloudSyncResult::unauthenticated;
    if (!online) co_return CloudSyncResult::retryableFailure;
    uploadedActivity.push_back(std::move(entry));
    co_return CloudSyncResult::success;
}

QCoro::Task<> FakeBackend::insertStreakEvent(StreakEventModel event) {
    calls.push_back("insertStreakEvent:" + event.id);
    noteUnreachable();
    if (user && online) uploadedStreaks.push_back(std::move(event));
    co_return;
}

QCoro::Task<CloudSyncResult> FakeBackend::upsertScheduledSession(ScheduledSessionModel session) {
    calls.push_back("upsertScheduledSession:" + session.id);
    noteUnreachable();
    if (!user) co_return CloudSyncResult::unauthenticated;
    if (!online) co_return CloudSyncResult::retryableFailure;
    uploadedScheduled.push_back(std::move(session));
    co_return CloudSyncResult::success;
}

QCoro::Task<std::vector<CloudRow>> FakeBackend::fetchFocusSessions() {
    co_return rowsIfReachable(focusSessionRows, "fetchFocusSessions");
}
QCoro::Task<std::vector<CloudRow>> FakeBackend::fetchRecentStats() {
    co_return rowsIfReachable(statsRows, "fetchRecentStats");
}
QCoro::Task<std::vector<CloudRow>> FakeBackend::fetchActivityLogs() {
    co_return rowsIfReachable(activityRows, "fetchActivityLogs");
}
QCoro::Task<std::vector<CloudRow>> FakeBackend::fetchStreakEvents() {
    co_return rowsIfReachable(streakRows, "fetchStreakEvents");
}
QCoro::Task<std::vector<CloudRow>> FakeBackend::fetchScheduledSessions() {
    co_return rowsIfReachable(scheduledRows, "fetchScheduledSessions");
}
QCoro::Task<std::vector<CloudRow>> FakeBackend::fetchMyPools() {
    co_return rowsIfReachable(poolRows, "fetchMyPools");
}

QCoro::Task<std::optional<CloudRow>> FakeBackend::fetchProfile() {
    calls.push_back("fetchProfile");
    noteUnreachable();
    if (!user || !online) co_return std::nullopt;
    std::optional<CloudRow> row = profileRow;
    co_return row;
}

QCoro::Task<bool> FakeBackend::upsertProfile(UserModel profile) {
    calls.push_back("upsertProfile");
    noteUnreachable();
    if (!user || !online) co_return false;
    uploadedProfiles.push_back(std::move(profile));
    co_return true;
}

QCoro::Task<> FakeBackend::upsertWeeklyInsight(WeeklyInsightRecord record) {
    calls.push_back("upsertWeeklyInsight:" + record.id);
    co_return;
}

QCoro::Task<> FakeBackend::insertBehaviorSignal(CloudRow, std::string signalType, double) {
    calls.push_back("insertBehaviorSignal:" + signalType);
    co_return;
}

QCoro::Task<> FakeBackend::addSessionToPool(std::int64_t creditedMinutes, std::string poolId,
                                            DateTime sessionStart, std::string sessionId) {
    calls.push_back("addSessionToPool:" + poolId + "/" + sessionId);
    if (user && online)
        poolCredits.push_back({creditedMinutes, std::move(poolId), sessionStart, std::move(sessionId)});
    co_return;
}

}  // namespace tavix::test
