#include "app/services/backend/backend_service.h"

namespace tavix {

std::atomic<int> BackendService::s_syncErrors{0};

namespace {
BackendService* g_installed = nullptr;
}  // namespace

std::string_view cloudSyncResultName(CloudSyncResult result) {
    switch (result) {
        case CloudSyncResult::success:
            return "success";
        case CloudSyncResult::unauthenticated:
            return "unauthenticated";
        case CloudSyncResult::ownershipConflict:
            return "ownershipConflict";
        case CloudSyncResult::retryableFailure:
            return "retryableFailure";
    }
    return "retryableFailure";
}

BackendService& BackendService::instance() {
    static OfflineBackendService offline;
    return g_installed ? *g_installed : offline;
}

void BackendService::setInstance(BackendService* backend) {
    g_installed = backend;
}

int BackendService::syncErrorCount() {
    return s_syncErrors.load();
}
void BackendService::resetSyncErrorCount() {
    s_syncErrors.store(0);
}
void BackendService::countSyncError() {
    s_syncErrors.fetch_add(1);
}

QCoro::Task<CloudSyncResult> OfflineBackendService::upsertFocusSession(FocusSessionModel) {
    co_return CloudSyncResult::unauthenticated;
}
QCoro::Task<> OfflineBackendService::upsertDailyStats(DailyStatsModel) {
    co_return;
}
QCoro::Task<CloudSyncResult> OfflineBackendService::insertActivityLog(ActivityLogModel) {
    co_return CloudSyncResult::unauthenticated;
}
QCoro::Task<> OfflineBackendService::insertStreakEvent(StreakEventModel) {
    co_return;
}
QCoro::Task<CloudSyncResult> OfflineBackendService::upsertScheduledSession(ScheduledSessionModel) {
    co_return CloudSyncResult::unauthenticated;
}
QCoro::Task<std::vector<CloudRow>> OfflineBackendService::fetchFocusSessions() {
    co_return {};
}
QCoro::Task<std::vector<CloudRow>> OfflineBackendService::fetchRecentStats() {
    co_return {};
}
QCoro::Task<std::vector<CloudRow>> OfflineBackendService::fetchActivityLogs() {
    co_return {};
}
QCoro::Task<std::vector<CloudRow>> OfflineBackendService::fetchStreakEvents() {
    co_return {};
}
QCoro::Task<std::vector<CloudRow>> OfflineBackendService::fetchScheduledSessions() {
    co_return {};
}
QCoro::Task<std::optional<CloudRow>> OfflineBackendService::fetchProfile() {
    co_return std::nullopt;
}
QCoro::Task<bool> OfflineBackendService::upsertProfile(UserModel) {
    co_return false;
}
QCoro::Task<> OfflineBackendService::upsertWeeklyInsight(WeeklyInsightRecord) {
    co_return;
}
QCoro::Task<> OfflineBackendService::insertBehaviorSignal(CloudRow, std::string, double) {
    co_return;
}
QCoro::Task<std::vector<CloudRow>> OfflineBackendService::fetchMyPools() {
    co_return {};
}
QCoro::Task<> OfflineBackendService::addSessionToPool(std::int64_t, std::string, DateTime, std::string) {
    co_return;
}

QCoro::Task<std::optional<std::string>> BackendService::deleteCurrentAccount(std::string) {
    co_return std::string("No signed-in account was found.");
}

QCoro::Task<> BackendService::signOut() {
    co_return;
}

}  // namespace tavix
