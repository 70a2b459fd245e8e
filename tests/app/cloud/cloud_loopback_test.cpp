// The cloud backend service against the real tavix_server on loopback, on SQLite and on PostgreSQL:
// every record kind written and its row compared with the golden rows, the local store's push-all
// and pulls merged back into an empty store, the failure mapping with the server's own refusals,
// the profile retry flag, account deletion, and focus pools between three accounts.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "app/services/backend/backend_auth.h"
#include "app/services/backend/cloud_backend_service.h"
#include "app/services/content_safety/content_safety_service.h"
#include "app/services/database/box_records.h"
#include "tests/app/cloud/cloud_world.h"
#include "tests/support/log_capture.h"

namespace tavix {
namespace {

using testsupport::runSync;
using testsupport::runUntil;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Rows in a fixed order (by id, or by date for daily statistics): the server's order is its own.
Json sortedRows(Json rows) {
    auto key = [](const Json& row) { return row.contains("id") ? row["id"].dump() : row.value("date", std::string()); };
    std::sort(rows.begin(), rows.end(), [&](const Json& a, const Json& b) { return key(a) < key(b); });
    return rows;
}

class CloudLoopback : public cloudtest::CloudWorld {};

FocusSessionModel numberedSession() {
    FocusSessionModel s;
    s.id = "42";
    s.taskId = "rule:7";
    s.taskTitle = "Not sent";
    s.category = "Deep work";
    s.reflection = "  " + std::string(300, 'a') + "\n\n  " + std::string(300, 'b');
    s.durationMinutes = 50;
    s.focusBlockMinutes = 50;
    s.shortBreakMinutes = 10;
    s.longBreakMinutes = 20;
    s.sessionMode = SessionMode::both;
    s.pomodoroRoundIndex = 2;
    s.phase = FocusPhase::focus;
    s.startedAt = DateTime::local(2025, 3, 12, 9, 0, 0, 0, 250);
    s.completedAt = DateTime::local(2025, 3, 12, 9, 41, 30);
    s.wasCompleted = true;
    s.xpEarned = 40;
    return s;
}

FocusSessionModel uuidSession() {
    FocusSessionModel s;
    s.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    s.taskId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    s.phase = FocusPhase::shortBreak;
    s.startedAt = DateTime::local(2025, 3, 11, 20, 15);
    s.wasInterrupted = true;
    return s;
}

TEST_P(CloudLoopback, EveryRecordKindIsWrittenAsTheGoldenRow) {
    CloudBackendService& cloud = *service;
    ASSERT_EQ(runSync(cloud.upsertFocusSession(numberedSession())), CloudSyncResult::success);
    ASSERT_EQ(runSync(cloud.upsertFocusSession(uuidSession())), CloudSyncResult::success);

    DailyStatsModel day;
    day.id = "2024-03-05";
    day.date = DateTime::local(2024, 3, 5);
    day.tasksCompleted = 3;
    day.tasksTotal = 4;
    day.focusMinutes = 95;
    day.focusSessions = 3;
    day.ruleFocusMinutes = 30;
    day.xpEarned = 120;
    day.avgExecutionConfidence = 0.75;
    day.aiInsight = "not sent";
    runSync(cloud.upsertDailyStats(day));

    ActivityLogModel entry;
    entry.id = "act-1";
    entry.timestamp = DateTime::local(2025, 3, 12, 9, 41, 30, 5);
    entry.type = ActivityType::focusCompleted;
    entry.relatedEntityId = "42";
    entry.xpEarned = 40;
    ASSERT_EQ(runSync(cloud.insertActivityLog(entry)), CloudSyncResult::success);

    StreakEventModel streak;
    streak.date = DateTime::local(2025, 3, 12);
    streak.type = StreakEventType::freezeUsed;
    streak.id = StreakEventModel::dayId(streak.type, streak.date);
    streak.streakBefore = 6;
    streak.streakAfter = 6;
    streak.freezesRemaining = 1;
    runSync(cloud.insertStreakEvent(streak));

    ScheduledSessionModel planned;
    planned.id = "plan-1";
    planned.scheduledAt = DateTime::local(2025, 3, 13, 7, 30);
    planned.sessionMode = SessionMode::none;
    planned.blockedApps = {"steam.exe", "discord.exe"};
    planned.taskId = "task-9";
    planned.taskTitle = "  Write   the report ";
    planned.wasLaunched = false;
    ASSERT_EQ(runSync(cloud.upsertScheduledSession(planned)), CloudSyncResult::success);

    UserModel user;
    user.name = "  Ann   Lee ";
    user.goal = "Ship it";
    user.disciplineMode = "strict";
    user.totalXP = 1200;
    user.currentStreak = 6;
    user.longestStreak = 9;
    user.lastActiveDate = DateTime::local(2025, 3, 12, 8);
    user.onboardingComplete = true;
    user.earnedBadges = {"first_focus", "streak_7"};
    user.blockedApps = {"steam.exe"};
    user.blockedSites = {"news.example.com"};
    user.distractingApps = {DistractingApp{"Steam", "steam.exe", 15}};
    user.appLockSchedules = {AppLockSchedule{"Evenings", {"steam.exe"}, 18, 22, {1, 2, 3}}};
    runSync(storage->setOnboardingTargets({"", "  ", " Work "}));
    runSync(storage->setOnboardingQ2(std::string("  more   focus ")));
    runSync(storage->setOnboardingAge(31));
    runSync(storage->setProfileSyncPending(true));
    ASSERT_TRUE(runSync(cloud.upsertProfile(user)));
    EXPECT_FALSE(storage->profileSyncPending());

    WeeklyInsightRecord week;
    week.id = "week-2025-03-10";
    week.weekStart = DateTime::local(2025, 3, 10);
    week.weekEnd = DateTime::local(2025, 3, 16, 23, 59, 59);
    week.executionScore = 0.5;
    week.focusMinutes = 300;
    week.tasksCompleted = 5;
    week.tasksTotal = 8;
    week.avgRisk = 0.25;
    week.insight = "Mornings work best.";
    week.behaviorSummary = "Steady";
    week.analytics = Json::parse(R"({"peakHour":9,"days":[1,2]})");
    week.createdAt = DateTime::local(2025, 3, 16, 20);
    runSync(cloud.upsertWeeklyInsight(week));
    runSync(cloud.insertBehaviorSignal(Json::parse(R"({"taskId":null,"phase":"focus"})"), "focus_completed", 25.5));
    EXPECT_EQ(BackendService::syncErrorCount(), 0);

    std::string golden = readFile(std::filesystem::path(std::getenv("TAVIX_SOURCE_DIR")) /
                                  "tests/app/cloud/golden/records.json");
    replaceAll(golden, "{{user}}", account.id);
    replaceAll(golden, "{{session_42}}", BackendService::focusSessionCloudId(numberedSession(), account.id));
    const Json expected = Json::parse(golden);
    for (const auto& [table, rows] : expected.items()) {
        SCOPED_TRACE(table);
        const std::string key = table == "profiles" ? "id" : "user_id";
        EXPECT_EQ(sortedRows(selectAll(table, key)), sortedRows(rows));
    }
}

TEST_P(CloudLoopback, PushAllAndPullsBringTheHistoryToAnEmptyDevice) {
    runSync(storage->setLocalDataOwnerId(account.id));
    FocusSessionModel first = numberedSession();
    first.taskId.reset();
    runSync(db->insertFocusSession(first));
    runSync(db->insertFocusSession(uuidSession()));
    ActivityLogModel entry;
    entry.id = "act-1";
    entry.timestamp = DateTime::local(2025, 3, 12, 9, 41);
    entry.type = ActivityType::focusCompleted;
    entry.details = "Deep work";
    entry.xpEarned = 40;
    runSync(db->insertActivityLog(entry));
    StreakEventModel streak;
    streak.date = DateTime::local(2025, 3, 12);
    streak.id = StreakEventModel::dayId(streak.type, streak.date);
    streak.streakAfter = 1;
    runSync(db->insertStreakEvent(streak));
    cloudtest::drainEvents();
    runSync(db->syncLocalToSupabase());
    cloudtest::drainEvents();
    EXPECT_EQ(BackendService::syncErrorCount(), 0);
    const auto sessionsHere = db->getFocusSessions(100);
    const auto statsHere = db->getRecentStats(30);
    const auto activityHere = db->getActivityLogs();
    const auto streaksHere = db->getStreakEvents();
    ASSERT_EQ(sessionsHere.size(), 2u);
    ASSERT_FALSE(statsHere.empty());

    // Pulled back on the same device, each row lands on its own record (also the one whose local id
    // is no UUID and went up under its derived cloud id).
    runSync(db->mergeFocusSessionsFromCloud());
    cloudtest::drainEvents();
    ASSERT_EQ(db->getFocusSessions(100).size(), 2u);
    EXPECT_EQ(db->getFocusSessions(100)[0].id, "42");

    // A second device: empty stores, the same account.
    emptyLocalStores();
    ASSERT_TRUE(db->getFocusSessions(100).empty());
    EXPECT_EQ(runSync(db->mergeFocusSessionsFromCloud()), 2);
    EXPECT_EQ(runSync(db->mergeDailyStatsFromCloud()), static_cast<int>(statsHere.size()));
    EXPECT_EQ(runSync(db->mergeActivityLogsFromCloud()), 1);
    EXPECT_EQ(runSync(db->mergeStreakEventsFromCloud()), 1);
    cloudtest::drainEvents();

    const auto pulled = db->getFocusSessions(100);
    ASSERT_EQ(pulled.size(), 2u);
    for (std::size_t i = 0; i < pulled.size(); ++i) {
        SCOPED_TRACE(i);
        FocusSessionModel expected = sessionsHere[i];
        expected.id = BackendService::focusSessionCloudId(sessionsHere[i], account.id);
        expected.reflection = sessionsHere[i].reflection
                                   ? std::optional<std::string>(ContentSafetyService::clean(*sessionsHere[i].reflection, 500))
                                   : std::nullopt;
        expected.taskTitle.reset();
        expected.aiReviewPrompt.reset();
        EXPECT_EQ(pulled[i], expected);
    }
    EXPECT_EQ(db->getActivityLogs(), activityHere);
    EXPECT_EQ(db->getStreakEvents(), streaksHere);
    const auto statsThere = db->getRecentStats(30);
    ASSERT_EQ(statsThere.size(), statsHere.size());
    for (std::size_t i = 0; i < statsHere.size(); ++i) {
        EXPECT_EQ(statsThere[i].id, statsHere[i].id);
        EXPECT_EQ(statsThere[i].focusMinutes, statsHere[i].focusMinutes);
        EXPECT_EQ(statsThere[i].focusSessions, statsHere[i].focusSessions);
        EXPECT_EQ(statsThere[i].xpEarned, statsHere[i].xpEarned);
    }
    // Pushing the same history again replaces the rows instead of adding to them.
    runSync(storage->setLocalDataOwnerId(account.id));
    runSync(db->syncLocalToSupabase());
    EXPECT_EQ(selectAll("focus_sessions", "user_id").size(), 2u);
    EXPECT_EQ(selectAll("activity_logs", "user_id").size(), 1u);
}

TEST_P(CloudLoopback, TheServersRefusalsMapToTheirResults) {
    // Another account's session id: the server refuses the row.
    auto other = signUpOther("other@example.com");
    FocusSessionModel shared = uuidSession();
    ASSERT_EQ(runSync(service->upsertFocusSession(shared)), CloudSyncResult::success);
    CloudBackendService theirs(other.client.get());
    BackendService::resetSyncErrorCount();
    EXPECT_EQ(runSync(theirs.upsertFocusSession(shared)), CloudSyncResult::ownershipConflict);
    EXPECT_EQ(BackendService::syncErrorCount(), 1);

    // A server error, a dropped connection.
    server->test().set({.pathPrefix = "/api/v1/db/query", .times = 1, .html502 = true});
    EXPECT_EQ(runSync(service->upsertFocusSession(numberedSession())), CloudSyncResult::retryableFailure);
    // (Every connection drops: the network layer sends a request again when a kept one drops.)
    server->test().set({.pathPrefix = "/api/v1/db/query", .times = -1, .dropConnection = true});
    EXPECT_EQ(runSync(service->upsertFocusSession(numberedSession())), CloudSyncResult::retryableFailure);
    server->test().clear();
    EXPECT_EQ(BackendService::syncErrorCount(), 3);

    // A failed profile upload leaves the retry flag set; the next success clears it.
    server->test().set({.pathPrefix = "/api/v1/db/query", .times = 1, .status = 500});
    EXPECT_FALSE(runSync(service->upsertProfile(UserModel{})));
    EXPECT_TRUE(storage->profileSyncPending());
    EXPECT_TRUE(runSync(service->upsertProfile(UserModel{})));
    EXPECT_FALSE(storage->profileSyncPending());

    // A server from before the blocked sites refuses the row by its unknown column: the upload fails
    // aloud (counted, logged, kept pending for the retry), never as a success.
    {
        testsupport::LogCapture logs;
        BackendService::resetSyncErrorCount();
        server->test().set({.pathPrefix = "/api/v1/db/query",
                            .times = 1,
                            .status = 400,
                            .body =
                                R"({"code":"42703","message":"column profiles.blocked_sites does not exist",)"
                                R"("details":null,"hint":null})"});
        UserModel withSites;
        withSites.blockedSites = {"news.example.com"};
        EXPECT_FALSE(runSync(service->upsertProfile(withSites)));
        EXPECT_TRUE(storage->profileSyncPending());
        EXPECT_EQ(BackendService::syncErrorCount(), 1);
        EXPECT_TRUE(logs.contains("[Backend] upsertProfile error")) << testing::PrintToString(logs.lines);
        EXPECT_TRUE(runSync(service->upsertProfile(withSites)));
        EXPECT_FALSE(storage->profileSyncPending());
    }

    // The session ended on the server: 401, signed out here, nothing more is sent.
    testsupport::HttpsClient raw(server->url(), server->caFile());
    raw.post("/api/auth/sign-out", Json::object(), client->auth().currentSession()->token);
    EXPECT_EQ(runSync(service->upsertFocusSession(numberedSession())), CloudSyncResult::unauthenticated);
    EXPECT_FALSE(service->userId());
    EXPECT_EQ(runSync(service->upsertFocusSession(numberedSession())), CloudSyncResult::unauthenticated);
}

// The rows of the history a query document holds when it writes one of the history tables.
std::map<std::string, std::size_t> historyRowsSent(const std::vector<server::RecordedRequest>& requests) {
    std::map<std::string, std::size_t> rows;
    for (const auto& r : requests) {
        const Json doc = Json::parse(r.body, nullptr, false);
        if (!doc.is_object() || doc.value("action", "") != "upsert") continue;
        const std::string table = doc.value("table", "");
        if (table == "profiles") continue;
        const Json& values = doc["values"];
        rows[table] += values.is_array() ? values.size() : 1;
    }
    return rows;
}

// Many rows of a kind go up in a few requests, and each request is written whole or not at all:
// with another account's session among its rows the batch is refused and writes nothing, which is
// counted and logged. The refused row is then set apart and the others land.
TEST_P(CloudLoopback, RowsGoUpInBatchesEachWrittenWholeOrNotAtAll) {
    std::vector<FocusSessionModel> many;
    for (int i = 0; i < 600; ++i) {
        FocusSessionModel s = numberedSession();
        s.id = "many-" + std::to_string(i);
        s.startedAt = DateTime::local(2025, 3, 1).plusMinutes(i * 30);
        s.completedAt = s.startedAt.plusMinutes(25);
        many.push_back(s);
    }
    server->test().recordRequests(true);
    const std::vector<CloudSyncResult> all = runSync(service->upsertFocusSessions(many));
    server->test().recordRequests(false);
    EXPECT_EQ(std::count(all.begin(), all.end(), CloudSyncResult::success), 600);
    EXPECT_EQ(server->test().requests().size(), 3u);
    EXPECT_EQ(selectAll("focus_sessions", "user_id").size(), 600u);

    auto other = signUpOther("other@example.com");
    CloudBackendService theirs(other.client.get());
    const FocusSessionModel taken = uuidSession();
    ASSERT_EQ(runSync(theirs.upsertFocusSession(taken)), CloudSyncResult::success);
    FocusSessionModel before = numberedSession(), after = numberedSession();
    before.id = "before";
    after.id = "after";
    const std::vector<FocusSessionModel> batch{before, taken, after};

    // Only the batch itself reaches the database; what would follow fails with a server error.
    BackendService::resetSyncErrorCount();
    server->test().set({.pathPrefix = "/api/v1/db/query", .times = 1});
    server->test().set({.pathPrefix = "/api/v1/db/query", .times = -1, .html502 = true});
    {
        testsupport::LogCapture logs;
        const std::vector<CloudSyncResult> refused = runSync(service->upsertFocusSessions(batch));
        server->test().clear();
        EXPECT_EQ(std::count(refused.begin(), refused.end(), CloudSyncResult::success), 0);
        EXPECT_TRUE(logs.contains("[Backend] upsertFocusSessions error: "));
        EXPECT_TRUE(logs.contains("row-level security"));
    }
    EXPECT_GE(BackendService::syncErrorCount(), 1);
    EXPECT_EQ(selectAll("focus_sessions", "user_id").size(), 600u);

    const std::vector<CloudSyncResult> sorted = runSync(service->upsertFocusSessions(batch));
    EXPECT_EQ(sorted,
              (std::vector<CloudSyncResult>{CloudSyncResult::success, CloudSyncResult::ownershipConflict,
                                            CloudSyncResult::success}));
    EXPECT_EQ(selectAll("focus_sessions", "user_id").size(), 602u);
}

// A second device that pulls the history sends none of it back up: the rows it has just pulled are
// in the cloud as they are. What it then records of its own goes up, and only that.
TEST_P(CloudLoopback, ASecondDeviceSendsBackNothingItJustPulled) {
    runSync(storage->setLocalDataOwnerId(account.id));
    runSync(db->insertFocusSession(numberedSession()));
    runSync(db->insertFocusSession(uuidSession()));
    FocusSessionModel rule = numberedSession();
    rule.id = "rule-window";
    rule.taskId = "rule:99";
    rule.startedAt = DateTime::local(2025, 3, 10, 9);
    rule.completedAt = DateTime::local(2025, 3, 10, 10);
    rule.durationMinutes = 60;
    runSync(db->insertFocusSession(rule));
    runSync(db->insertActivityLog({.id = "act-1",
                                   .timestamp = DateTime::local(2025, 3, 12, 9, 41),
                                   .type = ActivityType::focusCompleted,
                                   .xpEarned = 40}));
    StreakEventModel streak;
    streak.date = DateTime::local(2025, 3, 12);
    streak.id = StreakEventModel::dayId(streak.type, streak.date);
    streak.streakAfter = 1;
    runSync(db->insertStreakEvent(streak));
    runSync(db->recomputeDailyFocusStats(DateTime::local(2025, 3, 12)));
    cloudtest::drainEvents();
    runSync(db->syncLocalToSupabase());
    cloudtest::drainEvents();

    // The second device: empty stores, the same account; the pulls and the push-all of the sync.
    emptyLocalStores();
    runSync(storage->setLocalDataOwnerId(account.id));
    server->test().clearRequests();
    server->test().recordRequests(true);
    EXPECT_EQ(runSync(db->mergeFocusSessionsFromCloud()), 3);
    EXPECT_GT(runSync(db->mergeDailyStatsFromCloud()), 0);
    EXPECT_EQ(runSync(db->mergeActivityLogsFromCloud()), 1);
    EXPECT_EQ(runSync(db->mergeStreakEventsFromCloud()), 1);
    runSync(db->syncLocalToSupabase());
    cloudtest::drainEvents();
    EXPECT_EQ(historyRowsSent(server->test().requests()), (std::map<std::string, std::size_t>{}));
    EXPECT_EQ(BackendService::syncErrorCount(), 0);

    // A session of its own (stored as a pull would, without its own upload) and its new day go up.
    FocusSessionModel mine = numberedSession();
    mine.id = "mine";
    mine.startedAt = DateTime::local(2025, 3, 5, 8);
    mine.completedAt = DateTime::local(2025, 3, 5, 9);
    runSync(BoxStore::instance().box("focus_sessions").put(mine.id, boxrec::encode(mine)));
    server->test().clearRequests();
    runSync(db->syncLocalToSupabase());
    server->test().recordRequests(false);
    EXPECT_EQ(historyRowsSent(server->test().requests()),
              (std::map<std::string, std::size_t>{{"daily_stats", 1}, {"focus_sessions", 1}}));
}

// A day of use with the server stopped: every record kind made meanwhile (sessions, activity entries,
// streak events, daily figures) waits in its queue and reaches the server once when it answers
// again, whether the next request is a read or the next record's upload; nothing goes twice.
TEST_P(CloudLoopback, ADayOfflineReachesTheServerOnceWhenItAnswersAgain) {
    runSync(storage->setLocalDataOwnerId(account.id));
    int made = 0;
    // One "session" of the day: its start, its completion, a violation, the day's figures.
    const auto useOffline = [&](const DateTime& start) {
        ++made;
        FocusSessionModel s = storetest::completedSession("s" + std::to_string(made), start, 25);
        s.completedAt.reset();
        s.wasCompleted = false;
        runSync(db->insertFocusSession(s));
        const std::string n = std::to_string(made);
        runSync(db->insertActivityLog({.id = "start-" + n,
                                       .timestamp = start,
                                       .type = ActivityType::focusStarted,
                                       .relatedEntityId = s.id}));
        runSync(db->insertActivityLog({.id = "kill-" + n,
                                       .timestamp = start.plusMinutes(5),
                                       .type = ActivityType::focusViolation,
                                       .details = "Chat blocked"}));
        s.completedAt = start.plusMinutes(25);
        s.wasCompleted = true;
        s.xpEarned = 30;
        runSync(db->insertFocusSession(s));
        runSync(db->insertActivityLog({.id = "done-" + n,
                                       .timestamp = *s.completedAt,
                                       .type = ActivityType::focusCompleted,
                                       .relatedEntityId = s.id,
                                       .xpEarned = 30}));
        StreakEventModel streak;
        streak.date = start;
        streak.id = StreakEventModel::dayId(streak.type, streak.date);
        streak.streakBefore = made - 1;
        streak.streakAfter = made;
        runSync(db->insertStreakEvent(streak));
        runSync(db->recomputeDailyFocusStats(start));
        cloudtest::drainEvents();
    };
    const auto queued = [&] {
        std::size_t n = 0;
        for (const std::string& key : DatabaseService::pendingUploadQueueKeys())
            if (auto ids = StorageService::preferences()->getStringList(key)) n += ids->size();
        return n;
    };

    server->stop();
    useOffline(DateTime::local(2025, 3, 12, 9));
    useOffline(DateTime::local(2025, 3, 13, 9));
    // 2 sessions, 6 entries, 2 streak events and 2 days wait.
    EXPECT_EQ(queued(), 12u);
    EXPECT_GT(BackendService::syncErrorCount(), 0);

    // The server answers again; the first request that reaches it (a read) sends the queues.
    server->start();
    server->test().recordRequests(true);
    EXPECT_TRUE(runSync(service->fetchRecentStats()).size() <= 2u);
    ASSERT_TRUE(runUntil([&] { return queued() == 0 && !DatabaseService::cloudWorkPending(); },
                         std::chrono::seconds(60)))
        << queued() << " records still queued";
    cloudtest::drainEvents();
    EXPECT_EQ(historyRowsSent(server->test().requests()),
              (std::map<std::string, std::size_t>{
                  {"activity_logs", 6}, {"daily_stats", 2}, {"focus_sessions", 2}, {"streak_events", 2}}));
    const Json sessions = selectAll("focus_sessions", "user_id");
    ASSERT_EQ(sessions.size(), 2u);
    for (const auto& row : sessions) EXPECT_EQ(row["was_completed"], true) << row.dump();
    EXPECT_EQ(selectAll("activity_logs", "user_id").size(), 6u);
    EXPECT_EQ(selectAll("streak_events", "user_id").size(), 2u);
    const Json days = selectAll("daily_stats", "user_id");
    ASSERT_EQ(days.size(), 2u);
    for (const auto& row : days) EXPECT_EQ(row["focus_minutes"], 25) << row.dump();

    // A second outage: this time the next record's own upload, once the server is back, takes the
    // queues with it. A flush with nothing queued sends nothing.
    server->stop();
    useOffline(DateTime::local(2025, 3, 14, 9));
    EXPECT_EQ(queued(), 6u);
    server->start();
    server->test().recordRequests(true);
    runSync(db->insertActivityLog(
        {.id = "after", .timestamp = DateTime::local(2025, 3, 14, 12), .type = ActivityType::other}));
    ASSERT_TRUE(runUntil([&] { return queued() == 0 && !DatabaseService::cloudWorkPending(); },
                         std::chrono::seconds(60)));
    cloudtest::drainEvents();
    runSync(db->flushPendingUploads());
    EXPECT_EQ(historyRowsSent(server->test().requests()),
              (std::map<std::string, std::size_t>{
                  {"activity_logs", 4}, {"daily_stats", 1}, {"focus_sessions", 1}, {"streak_events", 1}}));
    EXPECT_EQ(selectAll("focus_sessions", "user_id").size(), 3u);
    EXPECT_EQ(selectAll("activity_logs", "user_id").size(), 10u);
    EXPECT_EQ(selectAll("streak_events", "user_id").size(), 3u);
    EXPECT_EQ(selectAll("daily_stats", "user_id").size(), 3u);
}

TEST_P(CloudLoopback, AccountDeletionAndSignOut) {
    // The device proof of the sign-in is kept until the account is deleted.
    const std::string proofKey = std::string(BackendAuth::kDeviceProofKey) + account.email;
    EXPECT_TRUE(prefsOf().containsKey(proofKey));
    EXPECT_EQ(service->userEmail(), account.email);
    EXPECT_EQ(runSync(service->deleteCurrentAccount("someone@example.com")),
              "The e-mail address does not match this account.");
    EXPECT_TRUE(prefsOf().containsKey(proofKey));
    ASSERT_EQ(runSync(service->upsertFocusSession(numberedSession())), CloudSyncResult::success);
    EXPECT_EQ(runSync(service->deleteCurrentAccount("  " + account.email + " ")), std::nullopt);
    EXPECT_FALSE(prefsOf().containsKey(proofKey));
    // The account is gone: its password no longer signs in.
    testsupport::HttpsClient raw(server->url(), server->caFile());
    const auto reply = raw.post("/api/auth/sign-in/email",
                                Json{{"email", account.email}, {"password", account.password}});
    EXPECT_GE(reply.status, 400);
    runSync(service->signOut());
    EXPECT_FALSE(service->userId());
    EXPECT_EQ(runSync(service->deleteCurrentAccount(account.email)), "No signed-in account was found.");
}

INSTANTIATE_TEST_SUITE_P(Storage, CloudLoopback,
                         ::testing::Values(testsupport::Storage::Sqlite, testsupport::Storage::Postgres),
                         [](const auto& info) {
                             return info.param == testsupport::Storage::Sqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
}  // namespace tavix
