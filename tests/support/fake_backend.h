#pragma once
// A scripted stand-in for the backend: who is signed in, whether it is reachable, what each upload
// answers, which rows each fetch gives, and a log of every call. Install it with
// FakeBackend::Installed for the length of a test.
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/services/backend/backend_service.h"
#include "engine/async_lock.h"

namespace tavix::test {

class FakeBackend : public BackendService {
  public:
    // Installs the fake as the process-wide backend while it lives.
    class Installed {
      public:
        explicit Installed(FakeBackend& fake) { BackendService::setInstance(&fake); }
        ~Installed() { BackendService::setInstance(nullptr); }
        Installed(const Installed&) = delete;
        Installed& operator=(const Installed&) = delete;
    };

    // Signed-in user (none: signed out).
    std::optional<std::string> user;
    // Unreachable: uploads give retryableFailure and fetches give nothing.
    bool online = true;
    // Answers of the next focus-session uploads, used up in order; afterwards online decides.
    std::deque<CloudSyncResult> sessionResults;

    // Unreachable calls count as failed sync operations (BackendService::syncErrorCount), as the
    // real client counts them.
    bool countErrors = false;
    // The "profiles" row served to the signed-in user, and the profiles uploaded.
    std::optional<CloudRow> profileRow;
    std::vector<UserModel> uploadedProfiles;

    // Rows served by the fetches.
    std::vector<CloudRow> focusSessionRows, statsRows, activityRows, streakRows, scheduledRows, poolRows;

    // What was called, in order: "<operation>:<id or key>".
    std::vector<std::string> calls;
    std::vector<FocusSessionModel> uploadedSessions;  // successful session uploads
    std::vector<DailyStatsModel> uploadedStats;
    std::vector<ActivityLogModel> uploadedActivity;
    std::vector<ScheduledSessionModel> uploadedScheduled;
    std::vector<StreakEventModel> uploadedStreaks;
    struct PoolCredit {
        std::int64_t minutes;
        std::string poolId;
        DateTime sessionStart;
        std::string sessionId;
    };
    std::vector<PoolCredit> poolCredits;

    // Pools. poolRows (above) are the "focus_pools" rows of the user's own pools, served by
    // fetchMyPools; publicPoolRows are the other rows the backend knows (fetchPublicPools serves the
    // public ones of both, newest first as given; fetchDiscoverablePools gives discoverRows when set,
    // else the public ones, and falls back to fetchPublicPools when discoverFails). Members and
    // statistics per pool id feed isPoolMember, fetchPoolMemberIds and fetchPoolLeaderboard (merged
    // as the real backend merges them). createPool, joinPool and joinPoolById add the user as a
    // member and move the pool into poolRows; leavePool takes it out again. Offline or signed out,
    // every pool call gives its neutral result.
    std::vector<CloudRow> publicPoolRows;
    std::optional<std::vector<CloudRow>> discoverRows;
    bool discoverFails = false;
    std::map<std::string, std::vector<CloudRow>> poolMemberRows;       // pool id -> pool_members rows
    std::map<std::string, std::vector<CloudRow>> poolLeaderboardRows;  // pool id -> pool_leaderboard rows
    // Owner actions answer this (the real backend checks ownership); blocked ids per pool.
    bool ownerActionsAccepted = true;
    std::map<std::string, std::vector<std::string>> blockedPoolMembers;
    // Arguments of the createPool calls that reached the backend (passed the checks).
    struct CreatedPool {
        std::optional<std::string> displayName;
        DateTime endDate;
        std::string goal;
        bool isPublic;
        DateTime startDate;
        std::string poolName;
    };
    std::vector<CreatedPool> createdPools;

    // The next n focus-session uploads wait (in arrival order) until released; later ones pass.
    void holdNextUploads(int n = 1);
    void releaseUploads();
    // Number of session uploads waiting at the gate.
    std::size_t waitingUploads() const { return m_gate.waiterCount(); }

    int callCount(const std::string& prefix) const;

    std::optional<std::string> userId() const override { return user; }
    QCoro::Task<CloudSyncResult> upsertFocusSession(FocusSessionModel session) override;
    QCoro::Task<> upsertDailyStats(DailyStatsModel stats) override;
    QCoro::Task<CloudSyncResult> insertActivityLog(ActivityLogModel entry) override;
    QCoro::Task<> insertStreakEvent(StreakEventModel event) override;
    QCoro::Task<CloudSyncResult> upsertScheduledSession(ScheduledSessionModel session) override;
    QCoro::Task<std::vector<CloudRow>> fetchFocusSessions() override;
    QCoro::Task<std::vector<CloudRow>> fetchRecentStats() override;
    QCoro::Task<std::vector<CloudRow>> fetchActivityLogs() override;
    QCoro::Task<std::vector<CloudRow>> fetchStreakEvents() override;
    QCoro::Task<std::vector<CloudRow>> fetchScheduledSessions() override;
    QCoro::Task<std::optional<CloudRow>> fetchProfile() override;
    QCoro::Task<bool> upsertProfile(UserModel user) override;
    QCoro::Task<> upsertWeeklyInsight(WeeklyInsightRecord record) override;
    QCoro::Task<> insertBehaviorSignal(CloudRow context, std::string signalType, double value) override;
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

  private:
    std::vector<CloudRow> rowsIfReachable(const std::vector<CloudRow>& rows, const char* call);
    void noteUnreachable() const;
    // Notes the call; signed in and online, keeps the record among the uploaded ones.
    template <typename Record>
    CloudSyncResult acceptUpload(std::string call, Record record, std::vector<Record>& uploaded);
    const CloudRow* findPool(const std::string& poolId) const;
    bool addMember(const std::string& poolId, const std::optional<std::string>& displayName);
    int m_poolSerial = 0;
    AsyncLock m_gate;
    AsyncLock::Guard m_hold;
    int m_toHold = 0;
};

}  // namespace tavix::test
