/*
 * Keeps the process-wide backend state (the installed backend, the reachable-again handler and the
 * count of sync errors) and supplies the answers given when no real backend is at work. Callers go
 * through instance(), which picks the installed backend or a built-in offline one on each call, so
 * installing a backend redirects later calls. List uploads in the base class fall back to awaiting
 * the single-record virtual calls in turn, so a backend that overrides just those gets working
 * list uploads too. The pool leaderboard merge and the date text are pure functions that touch
 * none of this state.
 */
#include "app/services/backend/backend_service.h"

#include <cstdio>
#include <map>
#include <type_traits>

namespace tavix {

// Atomic, so counting, reading and resetting need no lock. It belongs to the process and not to a
// backend object, so it keeps its value when another backend is installed.
std::atomic<int> BackendService::s_syncErrors{0};

namespace {
// Not owned: nothing here deletes it, and null means the offline backend answers.
BackendService* g_installed = nullptr;
// The handler lives in a function-local static, so it is constructed on first use and is ready
// even if another static initializer sets it.
std::function<void()>& reachableAgainHandler() {
    static std::function<void()> handler;
    return handler;
}
}  // namespace

// Replaces the previous handler; an empty function clears it.
void BackendService::setReachableAgainHandler(std::function<void()> handler) {
    reachableAgainHandler() = std::move(handler);
}

void BackendService::reachableAgain() {
    // An empty std::function throws when called, hence the test; with no handler set the event is
    // dropped and not remembered for a later one.
    if (const auto& handler = reachableAgainHandler()) handler();
}

// The returned views point at string literals, so they stay valid for the whole run.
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
    // Reached just for a value outside the enumerators, which is then named like a failure worth
    // retrying.
    return "retryableFailure";
}

BackendService& BackendService::instance() {
    // Built on the first call and kept until the process ends, so a reference to it stays good
    // after a real backend is installed. A reference obtained earlier does not follow a later
    // setInstance; call instance() again to see the change.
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

// Gives unauthenticated and not success, so a caller can tell that the record was not uploaded.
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
// False tells the caller that the profile was not stored remotely; nothing is written locally
// either.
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

namespace {

// One upload after the other; the calls without a result count as a success.
template <class Record, class Upload>
QCoro::Task<std::vector<CloudSyncResult>> oneByOne(std::vector<Record> records, Upload upload) {
    // Results line up with the records by position: result i belongs to record i, and no records
    // give an empty list.
    std::vector<CloudSyncResult> results;
    results.reserve(records.size());
    for (Record& record : records) {
        // The upload's result type is read inside decltype, which evaluates nothing, so no record
        // is sent or moved from here. The branch must be chosen at compile time because a Task<>
        // yields no value that push_back could take.
        if constexpr (std::is_void_v<typename decltype(upload(std::move(record)))::value_type>) {
            co_await upload(std::move(record));
            results.push_back(CloudSyncResult::success);
        } else {
            // A failed result is stored and the loop goes on, so one refused record does not hold
            // back the later ones. An exception, however, would leave the loop and lose the
            // results gathered so far.
            results.push_back(co_await upload(std::move(record)));
        }
    }
    co_return results;
}

}  // namespace

// Not a coroutine itself: it hands back the task of oneByOne, whose frame holds the records and
// the lambda. The lambda keeps this, so the backend must outlive the task. The call inside is
// virtual and reaches the derived class's upload.
QCoro::Task<std::vector<CloudSyncResult>> BackendService::upsertFocusSessions(
    std::vector<FocusSessionModel> sessions) {
    return oneByOne(std::move(sessions),
                    [this](FocusSessionModel s) { return upsertFocusSession(std::move(s)); });
}
QCoro::Task<std::vector<CloudSyncResult>> BackendService::upsertDailyStatsMany(
    std::vector<DailyStatsModel> stats) {
    return oneByOne(std::move(stats), [this](DailyStatsModel d) { return upsertDailyStats(std::move(d)); });
}
QCoro::Task<std::vector<CloudSyncResult>> BackendService::insertActivityLogs(
    std::vector<ActivityLogModel> entries) {
    return oneByOne(std::move(entries),
                    [this](ActivityLogModel e) { return insertActivityLog(std::move(e)); });
}
QCoro::Task<std::vector<CloudSyncResult>> BackendService::insertStreakEvents(
    std::vector<StreakEventModel> events) {
    return oneByOne(std::move(events),
                    [this](StreakEventModel e) { return insertStreakEvent(std::move(e)); });
}
QCoro::Task<std::vector<CloudSyncResult>> BackendService::upsertScheduledSessions(
    std::vector<ScheduledSessionModel> sessions) {
    return oneByOne(std::move(sessions),
                    [this](ScheduledSessionModel s) { return upsertScheduledSession(std::move(s)); });
}

// None means that no row text is available, which differs from an empty text; two such answers say
// nothing about whether the rows are equal.
std::optional<std::string> BackendService::cloudRowText(const FocusSessionModel&) const {
    return std::nullopt;
}
std::optional<std::string> BackendService::cloudRowText(const DailyStatsModel&) const {
    return std::nullopt;
}
std::optional<std::string> BackendService::cloudRowText(const ActivityLogModel&) const {
    return std::nullopt;
}
std::optional<std::string> BackendService::cloudRowText(const StreakEventModel&) const {
    return std::nullopt;
}
std::optional<std::string> BackendService::cloudRowText(const ScheduledSessionModel&) const {
    return std::nullopt;
}

QCoro::Task<std::vector<CloudRow>> BackendService::fetchDiscoverablePools() {
    co_return {};
}
QCoro::Task<std::vector<CloudRow>> BackendService::fetchPublicPools() {
    co_return {};
}
QCoro::Task<std::optional<CloudRow>> BackendService::fetchPool(std::string) {
    co_return std::nullopt;
}
QCoro::Task<bool> BackendService::isPoolMember(std::string) {
    co_return false;
}
QCoro::Task<std::vector<std::string>> BackendService::fetchPoolMemberIds(std::string) {
    co_return {};
}
QCoro::Task<std::vector<CloudRow>> BackendService::fetchPoolLeaderboard(std::string) {
    co_return {};
}
// The first date is the end day and the second the start day; both have the same type, so the
// compiler does not notice a swap.
QCoro::Task<std::optional<FocusPoolResult>> BackendService::createPool(std::optional<std::string>, DateTime,
                                                                       std::string, bool, DateTime, std::string) {
    co_return std::nullopt;
}
QCoro::Task<std::optional<JoinPoolResult>> BackendService::joinPool(std::string, std::optional<std::string>) {
    co_return std::nullopt;
}
QCoro::Task<bool> BackendService::joinPoolById(std::string, std::optional<std::string>) {
    co_return false;
}
QCoro::Task<bool> BackendService::leavePool(std::string) {
    co_return false;
}
// The member's id comes before the pool's id, here and in blockPoolMember; both are strings, so a
// swap compiles.
QCoro::Task<bool> BackendService::removePoolMember(std::string, std::string) {
    co_return false;
}
QCoro::Task<bool> BackendService::blockPoolMember(std::string, std::string) {
    co_return false;
}

std::string BackendService::dateOnly(const DateTime& value) {
    const DateTime::Fields f = value.fields();
    char text[32];
    // Zero padding gives fixed-width parts, so for four-digit years the texts sort in date order:
    // year 2024, month 3, day 5 gives "2024-03-05". The fields are used as they are, with no time
    // zone conversion here.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", f.year, f.month, f.day);
    return text;
}

std::vector<CloudRow> mergePoolLeaderboard(const std::string& poolId, const std::vector<CloudRow>& leaderboardRows,
                                           const std::vector<CloudRow>& memberRows) {
    // Points into leaderboardRows instead of copying the rows; this holds because that list is not
    // changed during the call.
    std::map<std::string, const CloudRow*> statsByUser;
    for (const CloudRow& row : leaderboardRows) {
        if (!row.is_object()) continue;
        auto user = row.find("user_id");
        // Reading a non-string id as a string would throw, so such a row is skipped and the rest
        // still count.
        if (user == row.end() || !user->is_string()) continue;
        // Assignment, unlike insert, lets a later row win: rows for A with 30 and then 45 minutes
        // leave 45.
        statsByUser[user->get<std::string>()] = &row;
    }
    // Passes a present value on unchanged, without checking that it is a number; just a missing
    // row, a missing key or null becomes 0.
    auto numberOr0 = [](const CloudRow* row, const char* key) -> CloudRow {
        if (!row) return 0;
        auto it = row->find(key);
        if (it == row->end() || it->is_null()) return 0;
        return *it;
    };
    std::vector<CloudRow> entries;
    // Members drive the result: with members A and B and statistics for A and C, the entries are A
    // with its figures and B with zeros, while C is left out. A member listed twice gives two
    // entries.
    for (const CloudRow& member : memberRows) {
        if (!member.is_object()) continue;
        auto user = member.find("user_id");
        if (user == member.end() || !user->is_string()) continue;
        const std::string userId = user->get<std::string>();
        auto found = statsByUser.find(userId);
        const CloudRow* stats = found == statsByUser.end() ? nullptr : found->second;
        CloudRow name = nullptr;
        // An empty text counts as a name and is kept; a missing or null name falls through to the
        // statistics row.
        if (auto it = member.find("display_name"); it != member.end() && !it->is_null()) name = *it;
        else if (stats) {
            if (auto s = stats->find("display_name"); s != stats->end()) name = *s;
        }
        CloudRow entry = CloudRow::object();
        // The row type keeps insertion order, so the order of these assignments is the key order
        // of the entry.
        entry["pool_id"] = poolId;
        entry["user_id"] = userId;
        entry["display_name"] = name;
        entry["total_focus_minutes"] = numberOr0(stats, "total_focus_minutes");
        entry["sessions_completed"] = numberOr0(stats, "sessions_completed");
        entry["active_days"] = numberOr0(stats, "active_days");
        entries.push_back(std::move(entry));
    }
    return entries;
}

QCoro::Task<std::optional<std::string>> BackendService::deleteCurrentAccount(std::string) {
    // A text means the deletion did not happen; returning none would tell the caller that the
    // account is gone.
    co_return std::string("No signed-in account was found.");
}

QCoro::Task<> BackendService::signOut() {
    co_return;
}

}  // namespace tavix
