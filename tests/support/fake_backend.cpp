/*
 * Answers backend calls from rows and flags that a test sets, and keeps what was uploaded for the
 * test to look at. Simple uploads and fetches log the call, then let user and online decide the
 * outcome. Pool operations work on shared lists of pools, members and blocked ids, so a join or a
 * block shows in later calls. Focus-session uploads can also be parked at a gate, which has to be
 * closed before they start. The state has no mutex, so calls must not run on several threads at
 * once.
 */
#include "tests/support/fake_backend.h"

#include <algorithm>
#include <cctype>

#include "app/services/content_safety/content_safety_service.h"

namespace tavix::test {

void FakeBackend::holdNextUploads(int n) {
    // The fake itself takes the gate, which is what makes uploads wait. If it already holds it, a
    // repeated call only sets a new count.
    if (!m_hold.ownsLock()) m_hold = m_gate.tryLock();
    m_toHold = n;
}

void FakeBackend::releaseUploads() {
    // Drops what is left of the count, so uploads that start after the release do not stop at the
    // gate.
    m_toHold = 0;
    m_hold.unlock();
}

// Matches by prefix, so the separator matters: "joinPool" also counts "joinPoolById:pool-1", while
// "joinPool:" counts only joinPool calls.
int FakeBackend::callCount(const std::string& prefix) const {
    int n = 0;
    for (const std::string& c : calls)
        if (c.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
}

void FakeBackend::noteUnreachable() const {
    // Being signed out is not counted as a sync error; only a signed-in user without a connection
    // is.
    if (countErrors && user && !online) BackendService::countSyncError();
}

// Being signed out is checked before being offline, so a call with both gives unauthenticated. The
// record is kept only on success.
template <typename Record>
CloudSyncResult FakeBackend::acceptUpload(std::string call, Record record, std::vector<Record>& uploaded) {
    calls.push_back(std::move(call));
    noteUnreachable();
    if (!user) return CloudSyncResult::unauthenticated;
    if (!online) return CloudSyncResult::retryableFailure;
    uploaded.push_back(std::move(record));
    return CloudSyncResult::success;
}

// Returns a copy, so the scripted rows can be served again. An empty result does not tell an
// unreachable backend from one without rows.
std::vector<CloudRow> FakeBackend::rowsIfReachable(const std::vector<CloudRow>& rows, const char* call) {
    calls.push_back(call);
    noteUnreachable();
    if (!user || !online) return {};
    return rows;
}

QCoro::Task<CloudSyncResult> FakeBackend::upsertFocusSession(FocusSessionModel session) {
    calls.push_back("upsertFocusSession:" + session.id);
    if (!user) co_return CloudSyncResult::unauthenticated;
    // After holdNextUploads(2), the first two uploads each use up one count and wait here, while a
    // third goes straight on.
    if (m_toHold > 0) {
        --m_toHold;
        // The guard lives only in this block, so the gate is given up at its end and the next
        // waiting upload can follow.
        auto pass = co_await m_gate.lock();
    }
    // Decided after the wait, so a test can change online or sessionResults while the upload is
    // held. The user was checked before it.
    CloudSyncResult result = online ? CloudSyncResult::success : CloudSyncResult::retryableFailure;
    // A scripted answer overrides online: a scripted success stores the session even when offline.
    if (!sessionResults.empty()) {
        result = sessionResults.front();
        sessionResults.pop_front();
    }
    // Any answer other than success counts as an error here, including scripted ones given while
    // online.
    if (result == CloudSyncResult::success) uploadedSessions.push_back(std::move(session));
    else if (countErrors) BackendService::countSyncError();
    co_return result;
}

QCoro::Task<> FakeBackend::upsertDailyStats(DailyStatsModel stats) {
    // Built in its own statement because the order in which arguments are evaluated is not fixed:
    // the move could empty stats.id before it is read. The other uploads with an id do the same.
    const std::string call = "upsertDailyStats:" + stats.id;
    acceptUpload(call, std::move(stats), uploadedStats);
    co_return;
}

QCoro::Task<CloudSyncResult> FakeBackend::insertActivityLog(ActivityLogModel entry) {
    const std::string call = "insertActivityLog:" + entry.id;
    co_return acceptUpload(call, std::move(entry), uploadedActivity);
}

QCoro::Task<> FakeBackend::insertStreakEvent(StreakEventModel event) {
    const std::string call = "insertStreakEvent:" + event.id;
    acceptUpload(call, std::move(event), uploadedStreaks);
    co_return;
}

QCoro::Task<CloudSyncResult> FakeBackend::upsertScheduledSession(ScheduledSessionModel session) {
    const std::string call = "upsertScheduledSession:" + session.id;
    co_return acceptUpload(call, std::move(session), uploadedScheduled);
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
    // A copy, so that returning it leaves profileRow in place for the next fetch.
    std::optional<CloudRow> row = profileRow;
    co_return row;
}

QCoro::Task<bool> FakeBackend::upsertProfile(UserModel profile) {
    co_return acceptUpload("upsertProfile", std::move(profile), uploadedProfiles) == CloudSyncResult::success;
}

QCoro::Task<> FakeBackend::upsertWeeklyInsight(WeeklyInsightRecord record) {
    // Only logged, whatever user and online say; the record itself is not kept.
    calls.push_back("upsertWeeklyInsight:" + record.id);
    co_return;
}

QCoro::Task<> FakeBackend::insertBehaviorSignal(CloudRow, std::string signalType, double) {
    // The context and the value are dropped; only the signal type can be checked afterwards.
    calls.push_back("insertBehaviorSignal:" + signalType);
    co_return;
}

QCoro::Task<> FakeBackend::addSessionToPool(std::int64_t creditedMinutes, std::string poolId,
                                            DateTime sessionStart, std::string sessionId) {
    // Logged even when signed out or offline, while the credit below is kept only when the backend
    // is reachable. The text is built before the ids are moved away.
    calls.push_back("addSessionToPool:" + poolId + "/" + sessionId);
    if (user && online)
        poolCredits.push_back({creditedMinutes, std::move(poolId), sessionStart, std::move(sessionId)});
    co_return;
}

namespace {

// A missing key or a value that is not a string is no match, rather than an exception.
bool sameText(const CloudRow& row, const char* key, const std::string& value) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() && it->get<std::string>() == value;
}

std::optional<std::string> cleanName(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    return ContentSafetyService::clean(*name, 40);
}

// Without a name the result is a null value, so display_name is still present in the member row.
CloudRow nameValue(const std::optional<std::string>& name) {
    const std::optional<std::string> cleaned = cleanName(name);
    return cleaned ? CloudRow(*cleaned) : CloudRow(nullptr);
}

}  // namespace

// Searches the user's own pools first, so their row wins if an id is in both lists. The pointer
// holds only until one of the lists changes.
const CloudRow* FakeBackend::findPool(const std::string& poolId) const {
    for (const auto* rows : {&poolRows, &publicPoolRows})
        for (const CloudRow& row : *rows)
            if (sameText(row, "id", poolId)) return &row;
    return nullptr;
}

// Needs a signed-in user, because it dereferences user without a check; the callers test that
// first. An unknown pool gives false and changes nothing.
bool FakeBackend::addMember(const std::string& poolId, const std::optional<std::string>& displayName) {
    const CloudRow* pool = findPool(poolId);
    if (!pool) return false;
    auto& members = poolMemberRows[poolId];
    auto mine = std::find_if(members.begin(), members.end(),
                             [&](const CloudRow& m) { return sameText(m, "user_id", *user); });
    // Joining again updates the name, even to null, and keeps joined_at and the place in the list.
    if (mine != members.end()) {
        (*mine)["display_name"] = nameValue(displayName);
    } else {
        CloudRow member = CloudRow::object();
        member["pool_id"] = poolId;
        member["user_id"] = *user;
        member["display_name"] = nameValue(displayName);
        // The seconds come from the number of members already there: with 3 members the new one
        // gets "2025-01-01T00:00:03.000Z".
        member["joined_at"] = "2025-01-01T00:00:" + std::string(members.size() < 10 ? "0" : "") +
                              std::to_string(members.size() % 60) + ".000Z";
        members.push_back(std::move(member));
    }
    const bool listed = std::any_of(poolRows.begin(), poolRows.end(),
                                    [&](const CloudRow& row) { return sameText(row, "id", poolId); });
    // A pool not listed here was found in publicPoolRows, so the inserted row is not an element of
    // the vector that is changing. It is copied, not taken out of the other list.
    if (!listed) poolRows.insert(poolRows.begin(), *pool);
    return true;
}

// Works without a signed-in user; only online matters.
QCoro::Task<std::vector<CloudRow>> FakeBackend::fetchPublicPools() {
    calls.push_back("fetchPublicPools");
    if (!online) co_return {};
    std::vector<CloudRow> rows;
    for (const auto* list : {&poolRows, &publicPoolRows})
        for (const CloudRow& row : *list) {
            auto pub = row.find("is_public");
            // A row without is_public, or with a value that is not a boolean, counts as public;
            // only an explicit false hides it.
            const bool isPublic = pub == row.end() || !pub->is_boolean() || pub->get<bool>();
            // A joined pool can be in both lists. The row from poolRows comes first and is the one
            // served, and the result stops growing at 40 rows.
            const bool seen = std::any_of(rows.begin(), rows.end(), [&](const CloudRow& r) {
                return r.value("id", std::string()) == row.value("id", std::string());
            });
            if (isPublic && !seen && rows.size() < 40) rows.push_back(row);
        }
    co_return rows;
}

QCoro::Task<std::vector<CloudRow>> FakeBackend::fetchDiscoverablePools() {
    calls.push_back("fetchDiscoverablePools");
    // The fallback logs a second call, "fetchPublicPools". When offline it gives an empty list,
    // and discoverFails takes precedence over discoverRows.
    if (!online || discoverFails) co_return co_await fetchPublicPools();
    if (discoverRows) co_return *discoverRows;
    co_return co_await fetchPublicPools();
}

QCoro::Task<std::optional<CloudRow>> FakeBackend::fetchPool(std::string poolId) {
    calls.push_back("fetchPool:" + poolId);
    if (!online) co_return std::nullopt;
    const CloudRow* pool = findPool(poolId);
    if (!pool) co_return std::nullopt;
    co_return *pool;
}

QCoro::Task<bool> FakeBackend::isPoolMember(std::string poolId) {
    calls.push_back("isPoolMember:" + poolId);
    if (!user || !online) co_return false;
    // Indexing the map creates an empty member list for an unknown pool id, so the answer is
    // false.
    const auto& members = poolMemberRows[poolId];
    co_return std::any_of(members.begin(), members.end(),
                          [&](const CloudRow& m) { return sameText(m, "user_id", *user); });
}

QCoro::Task<std::vector<std::string>> FakeBackend::fetchPoolMemberIds(std::string poolId) {
    calls.push_back("fetchPoolMemberIds:" + poolId);
    if (!online) co_return {};
    std::vector<std::string> ids;
    // A member row without user_id gives an empty string, so the result has as many entries as
    // there are rows.
    for (const CloudRow& m : poolMemberRows[poolId]) ids.push_back(m.value("user_id", std::string()));
    co_return ids;
}

QCoro::Task<std::vector<CloudRow>> FakeBackend::fetchPoolLeaderboard(std::string poolId) {
    calls.push_back("fetchPoolLeaderboard:" + poolId);
    if (!online) co_return {};
    co_return mergePoolLeaderboard(poolId, poolLeaderboardRows[poolId], poolMemberRows[poolId]);
}

QCoro::Task<std::optional<FocusPoolResult>> FakeBackend::createPool(std::optional<std::string> displayName,
                                                                    DateTime endDate, std::string goal, bool isPublic,
                                                                    DateTime startDate, std::string poolName) {
    calls.push_back("createPool:" + poolName);
    if (!user) co_return std::nullopt;
    // The text and date checks come before the online check, and a refused call leaves
    // createdPools and the serial number unchanged.
    if (ContentSafetyService::validateMany(
            {{"Pool name", poolName}, {"Shared goal", goal}, {"Display name", displayName}}, true))
        co_return std::nullopt;
    // Compares calendar dates only, so a pool that starts and ends on the same day is accepted.
    if (BackendService::dateOnly(endDate) < BackendService::dateOnly(startDate)) co_return std::nullopt;
    if (!online) co_return std::nullopt;
    createdPools.push_back({displayName, endDate, goal, isPublic, startDate, poolName});
    ++m_poolSerial;
    const std::string id = "pool-" + std::to_string(m_poolSerial);
    // The number stays between 1000 and 9999: the first pool gets "FAKE1001" and the 9000th
    // "FAKE1000".
    std::string code = "FAKE" + std::to_string(1000 + m_poolSerial % 9000);
    CloudRow row = CloudRow::object();
    row["id"] = id;
    row["created_by"] = *user;
    row["title"] = ContentSafetyService::clean(poolName, 80);
    row["goal"] = ContentSafetyService::clean(goal, 180);
    row["start_date"] = BackendService::dateOnly(startDate);
    row["end_date"] = BackendService::dateOnly(endDate);
    row["is_public"] = isPublic;
    row["invite_code"] = code;
    row["created_at"] = "2025-01-01T00:00:00.000Z";
    // addMember finds a pool only in the two lists, so the row is put at the front for that call.
    // addMember copies it into poolRows, and the temporary entry is removed again.
    publicPoolRows.insert(publicPoolRows.begin(), row);
    addMember(id, displayName);
    publicPoolRows.erase(publicPoolRows.begin());
    co_return FocusPoolResult{id};
}

QCoro::Task<std::optional<JoinPoolResult>> FakeBackend::joinPool(std::string inviteCode,
                                                                 std::optional<std::string> displayName) {
    calls.push_back("joinPool:" + inviteCode);
    if (!user) co_return std::nullopt;
    if (ContentSafetyService::validateMany({{"Display name", displayName.value_or("")}}, true)) co_return std::nullopt;
    if (!online) co_return std::nullopt;
    std::string code = inviteCode;
    // Takes unsigned char because std::isspace is undefined for negative char values.
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!code.empty() && blank(code.back())) code.pop_back();
    code.erase(code.begin(), std::find_if_not(code.begin(), code.end(), blank));
    // The typed code is trimmed and upper-cased, so " fake1001 " finds "FAKE1001". Scripted invite
    // codes have to be in upper case to match; the log keeps the text as typed.
    for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto* rows : {&poolRows, &publicPoolRows})
        for (const CloudRow& row : *rows)
            if (sameText(row, "invite_code", code)) {
                // Copied before addMember, which may insert into poolRows and leave row dangling.
                // Returning straight afterwards also ends the loop over that vector.
                const std::string id = row.value("id", std::string());
                const std::string title = row.value("title", std::string());
                auto& blocked = blockedPoolMembers[id];
                if (std::find(blocked.begin(), blocked.end(), *user) != blocked.end()) co_return std::nullopt;
                addMember(id, displayName);
                co_return JoinPoolResult{id, title};
            }
    co_return std::nullopt;
}

QCoro::Task<bool> FakeBackend::joinPoolById(std::string poolId, std::optional<std::string> displayName) {
    calls.push_back("joinPoolById:" + poolId);
    if (!user) co_return false;
    if (ContentSafetyService::validateMany({{"Display name", displayName.value_or("")}}, true)) co_return false;
    if (!online) co_return false;
    // A blocked user is refused before addMember; an unknown pool id gets past this check and
    // fails there.
    auto& blocked = blockedPoolMembers[poolId];
    if (std::find(blocked.begin(), blocked.end(), *user) != blocked.end()) co_return false;
    co_return addMember(poolId, displayName);
}

QCoro::Task<bool> FakeBackend::leavePool(std::string poolId) {
    calls.push_back("leavePool:" + poolId);
    if (!user || !online) co_return false;
    auto& members = poolMemberRows[poolId];
    std::erase_if(members, [&](const CloudRow& m) { return sameText(m, "user_id", *user); });
    // The predicate also copies the row to publicPoolRows before it is erased, so the pool can
    // still be found and joined again. Leaving a pool the user is not in gives true as well.
    std::erase_if(poolRows, [&](const CloudRow& row) {
        if (!sameText(row, "id", poolId)) return false;
        publicPoolRows.push_back(row);
        return true;
    });
    co_return true;
}

QCoro::Task<bool> FakeBackend::removePoolMember(std::string memberUserId, std::string poolId) {
    // Signed-out calls and attempts on oneself return before the log entry, so they do not show up
    // in calls.
    if (!user || memberUserId == *user) co_return false;
    calls.push_back("removePoolMember:" + poolId + "/" + memberUserId);
    if (!online || !ownerActionsAccepted) co_return false;
    // Removal alone does not keep the member out; they can join again. An id that is not a member
    // still gives true.
    std::erase_if(poolMemberRows[poolId], [&](const CloudRow& m) { return sameText(m, "user_id", memberUserId); });
    co_return true;
}

QCoro::Task<bool> FakeBackend::blockPoolMember(std::string memberUserId, std::string poolId) {
    if (!user || memberUserId == *user) co_return false;
    calls.push_back("blockPoolMember:" + poolId + "/" + memberUserId);
    if (!online || !ownerActionsAccepted) co_return false;
    std::erase_if(poolMemberRows[poolId], [&](const CloudRow& m) { return sameText(m, "user_id", memberUserId); });
    // This entry is what joinPool and joinPoolById look up to refuse a later join. The id need not
    // belong to a current member.
    blockedPoolMembers[poolId].push_back(memberUserId);
    co_return true;
}

}  // namespace tavix::test
