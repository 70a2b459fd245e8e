#pragma once
// The app's only way to the backend: uploads of records, fetches of the account's rows and the
// profile. Every call first checks that a backend exists and a user is signed in, and none of them
// throws to its caller: failures become the call's neutral result (an empty list, none, false, or
// a CloudSyncResult), are counted in syncErrorCount where said, and are logged as
// "[Backend] <operation> error: <detail>".
//
// The process-wide backend is reached through BackendService::instance(). Until one is installed
// (the HTTPS client when the backend address is configured, a scripted fake in tests) the offline
// backend answers: nobody is signed in and every call gives its neutral result.
#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/activity_log.h"
#include "app/models/daily_stats.h"
#include "app/models/focus_session.h"
#include "app/models/scheduled_session.h"
#include "app/models/streak_event.h"
#include "app/models/user_model.h"
#include "app/models/weekly_insight.h"
#include "app/utils/date_time.h"

namespace tavix {

class BackendClient;

// Outcome of one record upload.
enum class CloudSyncResult {
    success,
    unauthenticated,    // nobody signed in, or the backend answered 401
    ownershipConflict,  // the backend refused the row (database code "42501")
    retryableFailure,   // every other error
};

std::string_view cloudSyncResultName(CloudSyncResult result);

// One table row as column name -> value.
using CloudRow = nlohmann::ordered_json;

// The pool just created.
struct FocusPoolResult {
    std::string id{};
    bool operator==(const FocusPoolResult&) const = default;
};

// The pool joined by invite code; title is "" when the backend gave none.
struct JoinPoolResult {
    std::string poolId{};
    std::string title{};
    bool operator==(const JoinPoolResult&) const = default;
};

// The leaderboard of a pool as shown: one entry per member row, in the members' order, with
// pool_id, user_id, display_name (the member's, else the statistics row's, else null),
// total_focus_minutes, sessions_completed and active_days (0 when missing or null). Statistics of
// users who are not members are dropped; a later statistics row of a user replaces an earlier one.
std::vector<CloudRow> mergePoolLeaderboard(const std::string& poolId, const std::vector<CloudRow>& leaderboardRows,
                                           const std::vector<CloudRow>& memberRows);

class BackendService {
  public:
    virtual ~BackendService() = default;

    // Runs once per process: when the backend address is configured, creates the backend client,
    // installs the client's backend and account service and restores the saved sign-in; otherwise
    // creates nothing and the offline services keep answering.
    static QCoro::Task<> initialize();
    // The backend client, or null when none was created.
    static BackendClient* client();

    // The installed backend, or the offline one.
    static BackendService& instance();
    // Installs a backend (not owned; it must outlive its use). Null restores the offline backend.
    static void setInstance(BackendService* backend);

    // Told, on the event loop, when the installed backend answers again after it could not be
    // reached (the local store then sends what waits in its upload queues). One handler.
    static void setReachableAgainHandler(std::function<void()> handler);
    // Called by the backend when that happens.
    static void reachableAgain();

    // Process-wide count of failed backend reads and writes.
    static int syncErrorCount();
    static void resetSyncErrorCount();
    static void countSyncError();

    // The signed-in user's id; none when no backend is configured or nobody is signed in.
    virtual std::optional<std::string> userId() const = 0;
    bool hasUser() const { return userId().has_value(); }

    // Records. Without a signed-in user the result-giving uploads give unauthenticated at once and
    // the others do nothing.
    virtual QCoro::Task<CloudSyncResult> upsertFocusSession(FocusSessionModel session) = 0;
    virtual QCoro::Task<> upsertDailyStats(DailyStatsModel stats) = 0;
    virtual QCoro::Task<CloudSyncResult> insertActivityLog(ActivityLogModel entry) = 0;
    virtual QCoro::Task<> insertStreakEvent(StreakEventModel event) = 0;
    virtual QCoro::Task<CloudSyncResult> upsertScheduledSession(ScheduledSessionModel session) = 0;

    // Many records of one table: sent in batches, in the order given (at most a few hundred rows or
    // 512 KB per request), each batch written whole or not at all; gives each record's result.
    // Without a signed-in user every result is unauthenticated. A batch whose rows the backend
    // refuses (another account's row, a value it does not take) is halved and sent again, so that
    // only the refused records fail; after a batch that fails otherwise (no connection, a server
    // error, the session gone) the rest is not sent and gives that result. Every failed request is
    // counted and logged. The base class sends the records one at a time through the calls above.
    virtual QCoro::Task<std::vector<CloudSyncResult>> upsertFocusSessions(
        std::vector<FocusSessionModel> sessions);
    virtual QCoro::Task<std::vector<CloudSyncResult>> upsertDailyStatsMany(
        std::vector<DailyStatsModel> stats);
    virtual QCoro::Task<std::vector<CloudSyncResult>> insertActivityLogs(
        std::vector<ActivityLogModel> entries);
    virtual QCoro::Task<std::vector<CloudSyncResult>> insertStreakEvents(
        std::vector<StreakEventModel> events);
    virtual QCoro::Task<std::vector<CloudSyncResult>> upsertScheduledSessions(
        std::vector<ScheduledSessionModel> sessions);

    // The row an upload of the record would write for the signed-in user, as a text that is equal
    // for equal rows (a column the backend gets as the moment of sending is left out); none without a
    // signed-in user, or when the backend does not say.
    virtual std::optional<std::string> cloudRowText(const FocusSessionModel& session) const;
    virtual std::optional<std::string> cloudRowText(const DailyStatsModel& stats) const;
    virtual std::optional<std::string> cloudRowText(const ActivityLogModel& entry) const;
    virtual std::optional<std::string> cloudRowText(const StreakEventModel& event) const;
    virtual std::optional<std::string> cloudRowText(const ScheduledSessionModel& session) const;

    // The account's rows (empty without a user or on error):
    // "focus_sessions", newest "started_at" first, at most 100;
    virtual QCoro::Task<std::vector<CloudRow>> fetchFocusSessions() = 0;
    // "daily_stats" of the last 3,650 days, by "date" ascending;
    virtual QCoro::Task<std::vector<CloudRow>> fetchRecentStats() = 0;
    // "activity_logs", newest "timestamp" first, at most 1,000;
    virtual QCoro::Task<std::vector<CloudRow>> fetchActivityLogs() = 0;
    // "streak_events", newest "occurred_at" first, at most 2,000;
    virtual QCoro::Task<std::vector<CloudRow>> fetchStreakEvents() = 0;
    // "scheduled_sessions" by "scheduled_at" ascending, at most 500.
    virtual QCoro::Task<std::vector<CloudRow>> fetchScheduledSessions() = 0;

    // Profile: the user's "profiles" row, or none (no row, nobody signed in, or an error).
    virtual QCoro::Task<std::optional<CloudRow>> fetchProfile() = 0;
    // Upserts the profile row; stores "profile_sync_pending" (false on success, true on failure).
    // False at once when nobody is signed in.
    virtual QCoro::Task<bool> upsertProfile(UserModel user) = 0;

    virtual QCoro::Task<> upsertWeeklyInsight(WeeklyInsightRecord record) = 0;
    virtual QCoro::Task<> insertBehaviorSignal(CloudRow context, std::string signalType, double value) = 0;

    // The "focus_pools" rows of the pools the user belongs to, newest first (callers read "id",
    // "start_date" and "end_date").
    virtual QCoro::Task<std::vector<CloudRow>> fetchMyPools() = 0;
    virtual QCoro::Task<> addSessionToPool(std::int64_t creditedMinutes, std::string poolId,
                                           DateTime sessionStart, std::string sessionId) = 0;

    // Focus pools. The bodies here are the offline answers (empty, none, false; nothing sent).
    // "Sent all the same" operations do not test for a user; the others answer neutrally without
    // one. None counts a sync error.
    //
    // "discover_pools" rows (may carry "member_count" and "is_member"); on any failure the result
    // of fetchPublicPools.
    virtual QCoro::Task<std::vector<CloudRow>> fetchDiscoverablePools();
    // Public "focus_pools" rows, newest first, at most 40.
    virtual QCoro::Task<std::vector<CloudRow>> fetchPublicPools();
    // The pool's "focus_pools" row, or none.
    virtual QCoro::Task<std::optional<CloudRow>> fetchPool(std::string poolId);
    // Whether the signed-in user has a member row in the pool.
    virtual QCoro::Task<bool> isPoolMember(std::string poolId);
    // The user ids of the pool's members (for push notices to the others).
    virtual QCoro::Task<std::vector<std::string>> fetchPoolMemberIds(std::string poolId);
    // Leaderboard entries in the members' join order (see mergePoolLeaderboard); ranking is the
    // screen's.
    virtual QCoro::Task<std::vector<CloudRow>> fetchPoolLeaderboard(std::string poolId);
    // Creates a pool and makes the user its first member. None when refused by the public-surface
    // safety check, when the end day is before the start day (equal days allowed), or on failure.
    virtual QCoro::Task<std::optional<FocusPoolResult>> createPool(std::optional<std::string> displayName,
                                                                   DateTime endDate, std::string goal,
                                                                   bool isPublic, DateTime startDate,
                                                                   std::string poolName);
    // Joins by invite code (blanks around it are dropped); none when no pool has the code.
    virtual QCoro::Task<std::optional<JoinPoolResult>> joinPool(std::string inviteCode,
                                                                std::optional<std::string> displayName);
    // Joins (or re-joins with a new display name) a pool by id.
    virtual QCoro::Task<bool> joinPoolById(std::string poolId, std::optional<std::string> displayName);
    // Removes the user's member row; true when the request succeeded (also when there was none).
    virtual QCoro::Task<bool> leavePool(std::string poolId);
    // Owner actions; false at once for the user's own id. The backend checks ownership.
    virtual QCoro::Task<bool> removePoolMember(std::string memberUserId, std::string poolId);
    virtual QCoro::Task<bool> blockPoolMember(std::string memberUserId, std::string poolId);

    // A date-time's own calendar fields as "YYYY-MM-DD".
    static std::string dateOnly(const DateTime& value);
    // The id of a session's cloud row: its local id when that is a UUID, else the version-5 UUID
    // (URL namespace) of "tavix://focus-session/<user>/<local id>/<start in UTC>".
    static std::string focusSessionCloudId(const FocusSessionModel& session, const std::string& userId);
    // The text, trimmed, is a UUID in 8-4-4-4-12 hexadecimal form.
    static bool isUuid(const std::optional<std::string>& text);
    // An upload's error as its result: database code "42501" ownershipConflict, "401" in the
    // details unauthenticated, anything else retryableFailure.
    static CloudSyncResult syncResultFor(std::exception_ptr error);

    // The signed-in account's e-mail address; none when unknown or nobody is signed in.
    virtual std::optional<std::string> userEmail() const { return std::nullopt; }
    // Deletes the signed-in account and its cloud data: none when the server confirmed it, else
    // the text for the user. Without a signed-in account: "No signed-in account was found.".
    virtual QCoro::Task<std::optional<std::string>> deleteCurrentAccount(std::string email);
    // Ends the session on the server and here; errors are the caller's to ignore.
    virtual QCoro::Task<> signOut();

  private:
    static std::atomic<int> s_syncErrors;
};

// The backend of a build without a backend address: nobody is ever signed in.
class OfflineBackendService : public BackendService {
  public:
    std::optional<std::string> userId() const override { return std::nullopt; }
    QCoro::Task<CloudSyncResult> upsertFocusSession(FocusSessionModel) override;
    QCoro::Task<> upsertDailyStats(DailyStatsModel) override;
    QCoro::Task<CloudSyncResult> insertActivityLog(ActivityLogModel) override;
    QCoro::Task<> insertStreakEvent(StreakEventModel) override;
    QCoro::Task<CloudSyncResult> upsertScheduledSession(ScheduledSessionModel) override;
    QCoro::Task<std::vector<CloudRow>> fetchFocusSessions() override;
    QCoro::Task<std::vector<CloudRow>> fetchRecentStats() override;
    QCoro::Task<std::vector<CloudRow>> fetchActivityLogs() override;
    QCoro::Task<std::vector<CloudRow>> fetchStreakEvents() override;
    QCoro::Task<std::vector<CloudRow>> fetchScheduledSessions() override;
    QCoro::Task<std::optional<CloudRow>> fetchProfile() override;
    QCoro::Task<bool> upsertProfile(UserModel) override;
    QCoro::Task<> upsertWeeklyInsight(WeeklyInsightRecord) override;
    QCoro::Task<> insertBehaviorSignal(CloudRow, std::string, double) override;
    QCoro::Task<std::vector<CloudRow>> fetchMyPools() override;
    QCoro::Task<> addSessionToPool(std::int64_t, std::string, DateTime, std::string) override;
};

}  // namespace tavix
