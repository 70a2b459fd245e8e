#pragma once
// The backend over the HTTPS client: one request per record, rows built column by column in the
// order the backend's tables list them, reads filtered on the signed-in user. Failures never reach
// the caller: they are logged as "[Backend] <operation> error: <error>", counted where the
// interface says so, and become the operation's neutral or failure result.
//
// Uploads of the same record (same table and key) are sent one after another in the order of the
// calls, so a slower older upload can never land after a newer one and leave the older state in the
// cloud; uploads of different records still overlap.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/backend/backend_client.h"
#include "app/services/backend/backend_service.h"
#include "engine/async_lock.h"

namespace tavix {

class BackendClient;
class StorageService;

class CloudBackendService : public BackendService {
  public:
    // The client is not owned and must outlive the service.
    explicit CloudBackendService(BackendClient* client);
    ~CloudBackendService() override;

    std::optional<std::string> userId() const override;
    std::optional<std::string> userEmail() const override;

    QCoro::Task<CloudSyncResult> upsertFocusSession(FocusSessionModel session) override;
    QCoro::Task<> upsertDailyStats(DailyStatsModel stats) override;
    QCoro::Task<CloudSyncResult> insertActivityLog(ActivityLogModel entry) override;
    QCoro::Task<> insertStreakEvent(StreakEventModel event) override;
    QCoro::Task<CloudSyncResult> upsertScheduledSession(ScheduledSessionModel session) override;
    QCoro::Task<std::vector<CloudSyncResult>> upsertFocusSessions(
        std::vector<FocusSessionModel> sessions) override;
    QCoro::Task<std::vector<CloudSyncResult>> upsertDailyStatsMany(
        std::vector<DailyStatsModel> stats) override;
    QCoro::Task<std::vector<CloudSyncResult>> insertActivityLogs(
        std::vector<ActivityLogModel> entries) override;
    QCoro::Task<std::vector<CloudSyncResult>> insertStreakEvents(
        std::vector<StreakEventModel> events) override;
    QCoro::Task<std::vector<CloudSyncResult>> upsertScheduledSessions(
        std::vector<ScheduledSessionModel> sessions) override;
    std::optional<std::string> cloudRowText(const FocusSessionModel& session) const override;
    std::optional<std::string> cloudRowText(const DailyStatsModel& stats) const override;
    std::optional<std::string> cloudRowText(const ActivityLogModel& entry) const override;
    std::optional<std::string> cloudRowText(const StreakEventModel& event) const override;
    std::optional<std::string> cloudRowText(const ScheduledSessionModel& session) const override;

    // Limits of one batch request.
    static constexpr std::size_t kBatchRows = 250;
    static constexpr std::size_t kBatchBytes = 512 * 1024;

    QCoro::Task<std::vector<CloudRow>> fetchFocusSessions() override;
    QCoro::Task<std::vector<CloudRow>> fetchRecentStats() override;
    QCoro::Task<std::vector<CloudRow>> fetchActivityLogs() override;
    QCoro::Task<std::vector<CloudRow>> fetchStreakEvents() override;
    QCoro::Task<std::vector<CloudRow>> fetchScheduledSessions() override;
    QCoro::Task<std::optional<CloudRow>> fetchProfile() override;
    QCoro::Task<bool> upsertProfile(UserModel user) override;
    QCoro::Task<> upsertWeeklyInsight(WeeklyInsightRecord record) override;
    QCoro::Task<> insertBehaviorSignal(CloudRow context, std::string signalType, double value) override;
    QCoro::Task<std::optional<std::string>> deleteCurrentAccount(std::string email) override;
    QCoro::Task<> signOut() override;

    QCoro::Task<std::vector<CloudRow>> fetchMyPools() override;
    QCoro::Task<> addSessionToPool(std::int64_t creditedMinutes, std::string poolId, DateTime sessionStart,
                                   std::string sessionId) override;
    QCoro::Task<std::vector<CloudRow>> fetchDiscoverablePools() override;
    QCoro::Task<std::vector<CloudRow>> fetchPublicPools() override;
    QCoro::Task<std::optional<CloudRow>> fetchPool(std::string poolId) override;
    QCoro::Task<bool> isPoolMember(std::string poolId) override;
    QCoro::Task<std::vector<std::string>> fetchPoolMemberIds(std::string poolId) override;
    QCoro::Task<std::vector<CloudRow>> fetchPoolLeaderboard(std::string poolId) override;
    QCoro::Task<std::optional<FocusPoolResult>> createPool(std::optional<std::string> displayName, DateTime endDate,
                                                           std::string goal, bool isPublic, DateTime startDate,
                                                           std::string poolName) override;
    QCoro::Task<std::optional<JoinPoolResult>> joinPool(std::string inviteCode,
                                                        std::optional<std::string> displayName) override;
    QCoro::Task<bool> joinPoolById(std::string poolId, std::optional<std::string> displayName) override;
    QCoro::Task<bool> leavePool(std::string poolId) override;
    QCoro::Task<bool> removePoolMember(std::string memberUserId, std::string poolId) override;
    QCoro::Task<bool> blockPoolMember(std::string memberUserId, std::string poolId) override;

    // The rows as sent, in column order.
    static CloudRow focusSessionRow(const FocusSessionModel& session, const std::string& userId);
    static CloudRow dailyStatsRow(const DailyStatsModel& stats, const std::string& userId);
    static CloudRow activityLogRow(const ActivityLogModel& entry, const std::string& userId);
    static CloudRow streakEventRow(const StreakEventModel& event, const std::string& userId);
    // updatedAt is the moment of sending.
    static CloudRow scheduledSessionRow(const ScheduledSessionModel& session, const std::string& userId,
                                        const DateTime& updatedAt);
    static CloudRow weeklyInsightRow(const WeeklyInsightRecord& record, const std::string& userId);
    static CloudRow behaviorSignalRow(const std::string& userId, const std::string& signalType, double value,
                                      const CloudRow& context);
    // The onboarding columns come from the preferences (null when the store is not open).
    static CloudRow profileRow(const UserModel& user, const std::string& userId, const StorageService* storage);

  private:
    // Holds the upload slot of one record until the guard goes.
    struct SlotGuard {
        CloudBackendService* owner = nullptr;
        std::string key;
        AsyncLock::Guard guard;
        SlotGuard() = default;
        SlotGuard(SlotGuard&& other) noexcept
            : owner(other.owner), key(std::move(other.key)), guard(std::move(other.guard)) {
            other.owner = nullptr;
        }
        SlotGuard& operator=(SlotGuard&&) = delete;
        ~SlotGuard();
    };
    QCoro::Task<SlotGuard> recordSlot(std::string key);

    // Rows of one table (each with the key of its upload slot), sent in batches; a result per row.
    struct BatchRow {
        CloudRow row;
        std::string slot;
        std::size_t bytes = 0;
    };
    QCoro::Task<std::vector<CloudSyncResult>> upsertBatches(const char* operation, std::string table,
                                                            std::vector<BatchRow> rows,
                                                            std::optional<std::string> onConflict);
    // Sends rows [first, last) as one request; one whose rows are refused is halved until the
    // refused rows are alone. Any other failure sets `stopped`, and nothing more is sent.
    QCoro::Task<> sendBatch(const char* operation, const std::string& table, std::vector<BatchRow>& rows,
                            std::size_t first, std::size_t last, const std::optional<std::string>& onConflict,
                            std::vector<CloudSyncResult>& results, std::optional<CloudSyncResult>& stopped);

    QCoro::Task<std::vector<CloudRow>> readRows(const char* operation, BackendQuery query, bool counts);
    QCoro::Task<std::vector<CloudRow>> readOwnRows(const char* operation, std::string table, std::string orderColumn,
                                                   bool ascending, int limit);

    struct Slot {
        AsyncLock lock;
        int users = 0;
    };
    BackendClient* m_client;
    std::map<std::string, std::unique_ptr<Slot>> m_slots;
};

}  // namespace tavix
