#pragma once
// A scripted stand-in for the backend: who is signed in, whether it is reachable, what each upload
// answers, which rows each fetch gives, and a log of every call. Install it with
// FakeBackend::Installed for the length of a test.
#include <deque>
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

  private:
    std::vector<CloudRow> rowsIfReachable(const std::vector<CloudRow>& rows, const char* call);
    void noteUnreachable() const;
    AsyncLock m_gate;
    AsyncLock::Guard m_hold;
    int m_toHold = 0;
};

}  // namespace tavix::test
