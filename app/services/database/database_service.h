#pragma once
// The single owner of the five boxes: stores the history records, answers the queries of the state
// objects and screens, computes daily statistics, rule-window sessions and the focus wrap, and
// moves records between the boxes and the backend (pull merges, full push, and the per-user queue
// of focus-session uploads waiting for a retry).
//
// Queries read what is kept in memory: the small boxes' records, and for the sessions and the
// activity log compact rows by time (history_tables.h), the newest sessions decoded beside them;
// the records a query returns beyond those are read from the box file. Values that cannot be
// decoded are skipped by every reader except getScheduledSessions. Writes complete once they are
// on disk; the matching cloud upload is then started without waiting. A record write the disk
// refuses completes too: it is kept and lands when the disk allows (kept_writes.h), its upload and
// its day's statistics following then. Everything runs on the UI thread's event loop. getInstance
// waits for the stores the app's start opens in the background.
#include <qcoro/qcorotask.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/models/activity_log.h"
#include "app/models/daily_stats.h"
#include "app/models/focus_rule.h"
#include "app/models/focus_session.h"
#include "app/models/focus_wrap.h"
#include "app/models/scheduled_session.h"
#include "app/models/streak_event.h"
#include "app/services/backend/backend_service.h"
#include "app/utils/date_time.h"

namespace tavix {

// A refused operation (the full push of another account's data).
class StateError : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

class DatabaseService {
  public:
    static constexpr std::string_view kPendingUploadsKeyPrefix = "pending_focus_uploads_v2_";
    static constexpr std::string_view kLegacyPendingUploadsKey = "pending_focus_uploads_v1";
    static constexpr const char* kForeignOwnerMessage =
        "Refusing to sync local data owned by a different account.";

    // The single instance, once the stores that startHiveStorage opens are open. Otherwise the
    // boxes must already be open (openHiveBoxes).
    static QCoro::Task<DatabaseService*> getInstance();

    // ---- Days ----
    // Year, "-", two-digit month, "-", two-digit day of the time's own calendar fields.
    static std::string dateKey(const DateTime& t);
    // Local midnight of the time's own year, month and day. A statistics day runs from it to the
    // next local midnight (23 or 25 hours on the days the clock changes).
    static DateTime dateOnlyValue(const DateTime& t);

    // ---- Records ----
    // Stores the session (a new one or a new version of one) and then starts its cloud push.
    QCoro::Task<> insertFocusSession(FocusSessionModel session);
    QCoro::Task<> insertActivityLog(ActivityLogModel entry);
    QCoro::Task<> insertStreakEvent(StreakEventModel event);

    // Sessions, newest start first, at most maxCount.
    std::vector<FocusSessionModel> getFocusSessions(std::size_t maxCount) const;
    // The stored session of that id; none when there is none or it cannot be read.
    std::optional<FocusSessionModel> getFocusSession(const std::string& id) const;
    // The entries about a record (relatedEntityId) made at or after `since`, oldest first.
    std::vector<ActivityLogModel> getActivityLogsAbout(const std::string& relatedId,
                                                       const DateTime& since) const;
    // Sessions that started today (local midnight inclusive, the next local midnight exclusive),
    // newest first.
    std::vector<FocusSessionModel> getTodayFocusSessions() const;
    // Sessions started in the last 7 days (604,800 s) that are not completed.
    int getInterruptedSessionsLast7Days() const;
    // Entries, newest first, at most 10,000.
    std::vector<ActivityLogModel> getActivityLogs() const;
    // Events, newest first, at most 2,000.
    std::vector<StreakEventModel> getStreakEvents() const;
    // Every scheduled session, earliest first. Throws the decoding error when any stored value
    // cannot be read.
    std::vector<ScheduledSessionModel> getScheduledSessions() const;
    // Empties the five boxes; gives the numbers of removed values in box order.
    QCoro::Task<std::array<int, 5>> clearAll();

    // ---- Daily statistics and rule windows ----
    static std::int64_t xpForCreditedFocusMinutes(std::int64_t minutes);
    static std::int64_t effectiveSessionXp(const FocusSessionModel& session);
    // The day's record rebuilt from the stored sessions and activity entries (not stored). Counts
    // never go below those of the existing record (the one given, else the stored one): the store
    // may hold figures pulled from the cloud for sessions that are not on this device.
    DailyStatsModel buildCombinedDailyStats(
        const DateTime& dayTime, const std::optional<DailyStatsModel>& existing = std::nullopt) const;
    QCoro::Task<> recomputeDailyFocusStats(DateTime dayTime);
    // Stores the record under its date key, then starts its cloud upload.
    QCoro::Task<> upsertDailyStats(DailyStatsModel stats);
    // Rebuilt records of the days of the last n days that have stored statistics, sessions or
    // activity, by date ascending.
    std::vector<DailyStatsModel> getRecentStats(int days) const;
    QCoro::Task<std::int64_t> computeEarnedXpFromHistory() const;
    // Stores the rule windows between the instants as completed rule sessions (unchanged ones are
    // skipped), credits them to the user's pools and rebuilds the touched days. Gives the number
    // of sessions written.
    QCoro::Task<int> materializeRuleFocusWindows(DateTime from, std::vector<FocusRule> rules, DateTime to);
    QCoro::Task<> syncRuleSessionToPools(FocusSessionModel session);
    // Local midnights of the last 60 days on which a completed rule session started.
    QCoro::Task<std::set<DateTime>> ruleActiveDays() const;

    // ---- Pending uploads ----
    // Every record kind the app makes (sessions, activity entries, streak events, daily figures) is
    // uploaded after its local store; one whose upload fails in a way worth retrying waits, by its
    // key, in a per-user queue of its kind until a flush sends it. A successful upload of any record
    // flushes every queue, as does the backend answering again after it could not be reached.
    //
    // "pending_focus_uploads_v2_<user id>", or none with nobody signed in.
    static std::optional<std::string> pendingFocusUploadsKey();
    // The signed-in user's queue, in queued order.
    std::vector<std::string> pendingFocusUploads() const;
    QCoro::Task<> pushFocusSessionToCloud(FocusSessionModel session);
    // The same for the other kinds (started by their stores).
    QCoro::Task<> pushActivityLogToCloud(ActivityLogModel entry);
    QCoro::Task<> pushStreakEventToCloud(StreakEventModel event);
    QCoro::Task<> pushDailyStatsToCloud(DailyStatsModel stats);
    QCoro::Task<> flushPendingFocusUploads(std::optional<std::string> exceptId = std::nullopt);
    // Every queue of the signed-in user, sessions first.
    QCoro::Task<> flushPendingUploads();
    // The signed-in user's queue keys of every kind (none with nobody signed in).
    static std::vector<std::string> pendingUploadQueueKeys();
    QCoro::Task<> clearPendingFocusUpload(std::string id);
    // Removes every queue of every kind and user, and the older key.
    QCoro::Task<> clearAllPendingFocusUploads();
    // True while a push, a flush or a queue change is still running (tests wait for it; a clean
    // shutdown may too).
    static bool cloudWorkPending();

    // ---- Cloud ----
    // Uploads all local history of the signed-in user, each kind in batches of many rows, leaving
    // out the records whose rows were pulled or sent during this run as they are now; throws
    // StateError (kForeignOwnerMessage) when the local data is not recorded as that user's.
    QCoro::Task<> syncLocalToSupabase();
    QCoro::Task<int> mergeFocusSessionsFromCloud();
    QCoro::Task<int> mergeDailyStatsFromCloud();
    QCoro::Task<int> mergeActivityLogsFromCloud();
    QCoro::Task<int> mergeScheduledSessionsFromCloud();
    QCoro::Task<int> mergeStreakEventsFromCloud();

    static std::optional<FocusSessionModel> focusSessionFromSupabase(const CloudRow& row);
    static std::optional<DailyStatsModel> dailyStatsFromSupabase(const CloudRow& row);
    static std::optional<ActivityLogModel> activityLogFromSupabase(const CloudRow& row);
    static std::optional<ScheduledSessionModel> scheduledSessionFromSupabase(const CloudRow& row);
    static std::optional<StreakEventModel> streakEventFromSupabase(const CloudRow& row);

    // ---- Focus wrap ----
    QCoro::Task<FocusWrapModel> computeFocusWrap(WrapPeriod period) const;
    // The longest run of consecutive calendar days among the dates.
    static int computeLongestStreak(std::vector<DateTime> dates);

  private:
    DatabaseService() = default;
    std::function<void()> rebuildDayWhenLanded(const DateTime& at);
};

}  // namespace tavix
