/*
 * Checks how DatabaseService trades data with the cloud, using a fake backend whose online flag,
 * scripted results and held uploads decide the outcome. Storing a session starts an upload in the
 * background; a retryable failure puts the session's id into a per-user queue in the preferences,
 * and a flush tries the queued ids again. The full push sends local data up after an owner check,
 * and the merges bring cloud rows down without losing local work. Because uploads run on the event
 * loop, tests call drainEvents() before they look at the queue or the recorded uploads.
 */
#include "app/services/database/box_records.h"
#include "tests/app/services/store_test_env.h"

namespace tavix::storetest {
namespace {

using DS = DatabaseService;

class CloudSyncTest : public StoreTest {
  protected:
    // Signs in "u1" once the base set-up is done. Queue keys and the owner check depend on this
    // id, and tests of the signed-out case reset it.
    void SetUp() override {
        StoreTest::SetUp();
        backend.user = "u1";
    }
    std::vector<std::string> queue() { return db->pendingFocusUploads(); }
    // Reaches the preferences behind the queue, so a test can check the stored keys themselves and
    // not just what the database service reports.
    PreferencesStore& raw() { return *StorageService::preferences(); }
    FocusSessionModel session(std::string id, int hour = 9) {
        return completedSession(std::move(id), DateTime::local(2025, 3, 12, hour), 25);
    }
    // Counts attempts, not successes: an upload that fails while the backend is offline is
    // recorded as well.
    int uploadsOf(const std::string& id) { return backend.callCount("upsertFocusSession:" + id); }
};

TEST_F(CloudSyncTest, OfflineSessionsWaitInTheQueueUntilTheNextSuccessfulPush) {
    backend.online = false;
    runSync(db->insertFocusSession(session("s1", 8)));
    runSync(db->insertFocusSession(session("s2", 9)));
    drainEvents();
    EXPECT_EQ(queue(), (std::vector<std::string>{"s1", "s2"}));
    // Stored and failed again: still queued once.
    runSync(db->insertFocusSession(session("s1", 8)));
    drainEvents();
    EXPECT_EQ(queue(), (std::vector<std::string>{"s1", "s2"}));
    // The key ends in the user id, so the ids waiting for one account stay apart from those of
    // another.
    EXPECT_EQ(raw().getStringList("pending_focus_uploads_v2_u1"), (std::vector<std::string>{"s1", "s2"}));

    // The queue survives a restart.
    reopen();
    EXPECT_EQ(queue(), (std::vector<std::string>{"s1", "s2"}));

    // Back online: the next stored session succeeds and a flush drains the rest.
    backend.online = true;
    runSync(db->insertFocusSession(session("s3", 10)));
    drainEvents();
    EXPECT_TRUE(queue().empty());
    // A drained queue removes its key rather than storing an empty list.
    EXPECT_FALSE(raw().containsKey("pending_focus_uploads_v2_u1"));
    std::vector<std::string> uploaded;
    for (const auto& s : backend.uploadedSessions) uploaded.push_back(s.id);
    // "s3" comes first because its own success sets off the flush, which then takes "s1" and "s2"
    // in queue order.
    EXPECT_EQ(uploaded, (std::vector<std::string>{"s3", "s1", "s2"}));
}

TEST_F(CloudSyncTest, FlushKeepsOnlyRetryableFailures) {
    backend.online = false;
    for (const char* id : {"a", "b", "c", "gone"}) runSync(db->insertFocusSession(session(id)));
    drainEvents();
    ASSERT_EQ(queue().size(), 4u);
    // Two queued ids lose their session: "gone" is deleted from the box and "c" no longer decodes.
    // Neither can be uploaded again, so the flush has to drop both, or they would stay queued for
    // good.
    runSync(BoxStore::instance().box("focus_sessions").remove("gone"));
    runSync(BoxStore::instance().box("focus_sessions").put("c", "{broken"));
    backend.online = true;
    // Each upload uses up one scripted result, and once the list is empty uploads succeed. "a"
    // takes the failure and stays queued, while "b" goes through.
    backend.sessionResults = {CloudSyncResult::retryableFailure};  // "a" fails again
    runSync(db->flushPendingFocusUploads());
    EXPECT_EQ(queue(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(uploadsOf("gone"), 1);  // only the first, failed push
    EXPECT_EQ(uploadsOf("c"), 1);
    // Trying again cannot cure an ownership conflict, so the id leaves the queue although the
    // upload did not succeed.
    backend.sessionResults = {CloudSyncResult::ownershipConflict};
    runSync(db->flushPendingFocusUploads(std::nullopt));
    EXPECT_TRUE(queue().empty());
    // A flush with an id left out drops it without uploading it.
    backend.online = false;
    runSync(db->insertFocusSession(session("x")));
    drainEvents();
    backend.online = true;
    const int before = uploadsOf("x");
    runSync(db->flushPendingFocusUploads(std::string("x")));
    EXPECT_EQ(uploadsOf("x"), before);
    EXPECT_TRUE(queue().empty());
}

TEST_F(CloudSyncTest, NobodySignedInQueuesNothing) {
    backend.user.reset();
    runSync(db->insertFocusSession(session("s1")));
    drainEvents();
    // The key is built from the user id, so with nobody signed in there is no key to queue under.
    EXPECT_EQ(DS::pendingFocusUploadsKey(), std::nullopt);
    EXPECT_TRUE(queue().empty());
    // rfind() with position 0 tries only the start of the key, so a result of 0 means that the key
    // has this prefix.
    for (const std::string& key : raw().keys()) EXPECT_NE(key.rfind("pending_focus_uploads", 0), 0u) << key;
    runSync(db->flushPendingFocusUploads());
    // The one call is the insert's own attempt; the flush has no queue to work on and adds none.
    EXPECT_EQ(backend.callCount("upsertFocusSession"), 1);
}

TEST_F(CloudSyncTest, EntryQueuedDuringAFlushIsKept) {
    backend.online = false;
    runSync(db->insertFocusSession(session("old")));
    drainEvents();
    ASSERT_EQ(queue(), (std::vector<std::string>{"old"}));

    // The flush is held inside its upload while another session fails and is queued.
    backend.online = true;
    backend.holdNextUploads(1);
    auto flush = db->flushPendingFocusUploads();
    // Waits until the flush has read the queue and stands inside its upload. Without this the push
    // below could run first, and the two would not overlap.
    ASSERT_TRUE(runUntil([&] { return backend.waitingUploads() == 1; }));
    // Only one upload is held, so the push of "new" runs straight through, takes the first result
    // and fails, while "old" ends in success.
    backend.sessionResults = {CloudSyncResult::retryableFailure, CloudSyncResult::success};
    runSync(db->pushFocusSessionToCloud(session("new")));
    EXPECT_EQ(queue(), (std::vector<std::string>{"old", "new"}));
    backend.releaseUploads();
    runSync(std::move(flush));
    drainEvents();
    // The flush may take out only what it has dealt with. Writing back the list it read at the
    // start, less "old", would lose "new".
    EXPECT_EQ(queue(), (std::vector<std::string>{"new"}));
}

TEST_F(CloudSyncTest, IdQueuedAgainDuringAFlushStays) {
    backend.online = false;
    runSync(db->insertFocusSession(session("s")));
    drainEvents();
    backend.online = true;
    // The flush uploads "s"; meanwhile a newer version of "s" fails to upload.
    backend.holdNextUploads(1);
    auto flush = db->flushPendingFocusUploads();
    ASSERT_TRUE(runUntil([&] { return backend.waitingUploads() == 1; }));
    backend.sessionResults = {CloudSyncResult::retryableFailure, CloudSyncResult::success};
    // The same id with a start at 11 instead of 9. Its failed upload queues "s" again while the
    // flush still holds the earlier version.
    runSync(db->pushFocusSessionToCloud(session("s", 11)));
    backend.releaseUploads();
    runSync(std::move(flush));
    drainEvents();
    // The id alone does not tell the two versions apart. If the flush removed "s" after its own
    // success, no later flush would send the version that failed.
    EXPECT_EQ(queue(), (std::vector<std::string>{"s"}));
}

TEST_F(CloudSyncTest, ClearingAllQueuesDuringAFlushStaysCleared) {
    backend.online = false;
    runSync(db->insertFocusSession(session("s1")));
    runSync(db->insertFocusSession(session("s2")));
    drainEvents();
    // Adds the queue of another user and a queue key without any user id, so the clear has to
    // reach beyond the key of the signed-in user.
    runSync(raw().setStringList("pending_focus_uploads_v2_u2", {"t"}));
    runSync(raw().setStringList("pending_focus_uploads_v1", {"v"}));
    runSync(raw().setString("user_name", "Ann"));
    backend.online = true;
    // Both sessions are set to fail, so the flush ends with ids it would normally keep. The empty
    // queue afterwards shows that it does not write them back over the clear.
    backend.sessionResults = {CloudSyncResult::retryableFailure, CloudSyncResult::retryableFailure};
    backend.holdNextUploads(1);
    auto flush = db->flushPendingFocusUploads();
    ASSERT_TRUE(runUntil([&] { return backend.waitingUploads() == 1; }));
    runSync(db->clearAllPendingFocusUploads());
    backend.releaseUploads();
    runSync(std::move(flush));
    EXPECT_TRUE(queue().empty());
    // The unrelated preference is the only key left: the clear removes queue keys and spares the
    // rest.
    EXPECT_EQ(raw().keys(), (std::vector<std::string>{"user_name"}));
}

TEST_F(CloudSyncTest, FullPushRefusesAnotherAccountsData) {
    runSync(db->insertFocusSession(session("s1")));
    drainEvents();
    // Forgets the upload that the insert made, so an empty list below means the refused push never
    // reached the backend.
    backend.calls.clear();
    // A missing owner is refused just like the foreign owner "u2", because "u1" is signed in.
    for (std::optional<std::string> owner :
         {std::optional<std::string>(), std::optional<std::string>("u2")}) {
        runSync(storage->setLocalDataOwnerId(owner.value_or("")));
        try {
            runSync(db->syncLocalToSupabase());
            // Reached only if nothing was thrown. ADD_FAILURE() records the failure and lets the
            // loop go on to the next owner.
            ADD_FAILURE() << "push went ahead";
        } catch (const StateError& e) {
            EXPECT_STREQ(e.what(), "Refusing to sync local data owned by a different account.");
        }
        EXPECT_TRUE(backend.calls.empty());
    }
}

TEST_F(CloudSyncTest, FullPushUploadsEverythingWithoutLoweringCloudFigures) {
    // The owner has to match the signed-in user, or the push would be refused as in the test
    // above.
    runSync(storage->setLocalDataOwnerId("u1"));
    const DateTime day = DateTime::local(2025, 3, 10);
    // The store holds the cloud's figures for a day whose sessions live on another device.
    runSync(db->upsertDailyStats(
        {.id = "2025-03-10", .date = day, .focusMinutes = 120, .focusSessions = 4, .xpEarned = 200}));
    FocusSessionModel rule = completedSession("r", DateTime::local(2025, 3, 11, 9), 60);
    rule.taskId = "rule:1";
    runSync(db->insertFocusSession(rule));
    // 600 minutes after midnight is 10:00 on 2025-03-10. The local sessions of that day add up to
    // 25 minutes in one session, below the stored 120 and 4, and the push has to send the larger
    // figures.
    runSync(db->insertFocusSession(completedSession("m", day.plusMinutes(600), 25)));
    runSync(db->insertActivityLog({.id = "a1", .timestamp = day.plusMinutes(30), .xpEarned = 5}));
    runSync(db->insertStreakEvent({.id = "gained_2025-03-10", .date = day, .streakAfter = 1}));
    runSync(BoxStore::instance()
                .box("scheduled_sessions")
                .put("p", boxrec::encode(ScheduledSessionModel{.id = "p", .scheduledAt = day})));
    // The pool's dates cover both sessions, yet only "r" earns a credit, because its task id
    // starts with "rule:".
    backend.poolRows = {{{"id", "pool"}, {"start_date", "2025-03-01"}, {"end_date", "2025-03-31"}}};
    // Lets the uploads started by the inserts finish before the lists are emptied; a late one
    // would otherwise be counted as part of the full push.
    drainEvents();
    backend.uploadedStats.clear();
    backend.uploadedSessions.clear();
    backend.uploadedActivity.clear();
    backend.uploadedStreaks.clear();
    backend.poolCredits.clear();

    runSync(db->syncLocalToSupabase());
    EXPECT_EQ(backend.uploadedSessions.size(), 2u);
    ASSERT_EQ(backend.poolCredits.size(), 1u);
    EXPECT_EQ(backend.poolCredits[0].sessionId, "r");
    EXPECT_EQ(backend.poolCredits[0].minutes, 60);
    ASSERT_EQ(backend.uploadedStats.size(), 2u);
    EXPECT_EQ(backend.uploadedStats[0].id, "2025-03-10");
    EXPECT_EQ(backend.uploadedStats[0].focusMinutes, 120);
    EXPECT_EQ(backend.uploadedStats[0].focusSessions, 4);
    EXPECT_EQ(backend.uploadedStats[0].xpEarned, 200);
    // No stats were stored by hand for 2025-03-11, so this row rests on session "r" alone, and its
    // 60 minutes count as rule minutes.
    EXPECT_EQ(backend.uploadedStats[1].id, "2025-03-11");
    EXPECT_EQ(backend.uploadedStats[1].ruleFocusMinutes, 60);
    EXPECT_EQ(backend.uploadedActivity.size(), 1u);
    EXPECT_EQ(backend.uploadedScheduled.size(), 1u);
    EXPECT_EQ(backend.uploadedStreaks.size(), 1u);
    // The full push leaves the queue alone.
    EXPECT_TRUE(queue().empty());

    // An unreadable scheduled session ends the push there.
    runSync(BoxStore::instance().box("scheduled_sessions").put("q", "nope"));
    backend.uploadedStreaks.clear();
    // Scheduled sessions go up before streak events, so the error leaves the streak list empty. An
    // unreadable entry is an error here, whereas a flush just drops an unreadable focus session.
    EXPECT_THROW(runSync(db->syncLocalToSupabase()), json::ReadError);
    EXPECT_TRUE(backend.uploadedStreaks.empty());
}

// Builds a complete cloud row that tests then alter field by field. Its category "Work",
// reflection "fine" and 40 points differ from what the merge test sets locally, so a merged value
// shows which side it came from.
CloudRow sessionRow(const std::string& id) {
    return {{"id", id},
            {"task_id", nullptr},
            {"category", "Work"},
            {"reflection", "fine"},
            {"duration_minutes", 25},
            {"session_mode", "blocking"},
            {"phase", "focus"},
            {"started_at", "2025-03-12T08:00:00.000Z"},
            {"ended_at", "2025-03-12T08:25:00.000Z"},
            {"was_completed", true},
            {"was_interrupted", false},
            {"xp_earned", 40}};
}

TEST_F(CloudSyncTest, SessionMergeRules) {
    FocusSessionModel local = session("kept-fields");
    local.category = "Study";
    local.reflection = "mine";
    // The cloud row has no field for the task title or the review prompt, so the merge must carry
    // both over from the local session.
    local.taskTitle = "Essay";
    local.aiReviewPrompt = "How did it go?";
    local.xpEarned = 60;
    FocusSessionModel ruleLocal = session("rule", 14);
    ruleLocal.taskId = "rule:1741784400000";
    ruleLocal.xpEarned = 0;
    FocusSessionModel finished = session("finished", 16);
    for (const auto& s : {local, ruleLocal, finished}) runSync(db->insertFocusSession(s));
    // A local change that is still waiting to be uploaded.
    backend.online = false;
    FocusSessionModel waiting = session("waiting", 18);
    waiting.reflection = "local edit";
    runSync(db->insertFocusSession(waiting));
    drainEvents();
    backend.online = true;
    ASSERT_EQ(queue(), (std::vector<std::string>{"waiting"}));

    // A category made of blanks counts as missing, and so does a null reflection; the local
    // "Study" and "mine" stay.
    CloudRow blankCategory = sessionRow("kept-fields");
    blankCategory["category"] = "   ";
    blankCategory["reflection"] = nullptr;
    CloudRow ruleRow = sessionRow("rule");
    // Both sides hold 0 points, so the 90 expected below can come from neither; the merge works it
    // out again for a rule session of 60 minutes.
    ruleRow["xp_earned"] = 0;
    ruleRow["duration_minutes"] = 60;
    CloudRow unfinished = sessionRow("finished");
    // The local session is already completed, and a cloud row that says otherwise must not undo
    // that.
    unfinished["was_completed"] = false;
    CloudRow waitingRow = sessionRow("waiting");
    CloudRow noStart = sessionRow("no-start");
    noStart.erase("started_at");
    CloudRow fresh = sessionRow("fresh");
    backend.focusSessionRows = {blankCategory, ruleRow, unfinished, waitingRow, noStart, fresh};

    // Three of the six rows count: "kept-fields", "rule" and "fresh". "finished" would undo a
    // completed session, "waiting" is still in the upload queue, and "no-start" cannot be used
    // without its start time.
    EXPECT_EQ(runSync(db->mergeFocusSessionsFromCloud()), 3);
    std::map<std::string, FocusSessionModel> byId;
    for (auto& s : db->getFocusSessions(100)) byId[s.id] = s;
    EXPECT_EQ(byId["kept-fields"].category, "Study");
    EXPECT_EQ(byId["kept-fields"].reflection, "mine");
    // The 40 points in the row do not lower the local 60.
    EXPECT_EQ(byId["kept-fields"].xpEarned, 60);
    EXPECT_EQ(byId["kept-fields"].taskTitle, "Essay");
    EXPECT_EQ(byId["kept-fields"].aiReviewPrompt, "How did it go?");
    EXPECT_EQ(byId["kept-fields"].startedAt, DateTime::utc(2025, 3, 12, 8));
    // The rule session keeps its "rule:" task id, so it stays a rule session with its points.
    EXPECT_EQ(byId["rule"].taskId, "rule:1741784400000");
    EXPECT_EQ(byId["rule"].xpEarned, 90);
    EXPECT_TRUE(byId["finished"].wasCompleted);
    EXPECT_EQ(byId["waiting"].reflection, "local edit");
    // count() is used because operator[] would insert a default session under the missing id.
    EXPECT_EQ(byId.count("no-start"), 0u);
    EXPECT_EQ(byId["fresh"].xpEarned, 40);
    EXPECT_EQ(byId["fresh"].category, "Work");
    // Nothing was uploaded by the merge.
    EXPECT_EQ(uploadsOf("fresh"), 0);
}

TEST_F(CloudSyncTest, APullWhileTheSessionIsBeingUploadedKeepsTheLocalSession) {
    runSync(db->insertFocusSession(session("busy")));
    drainEvents();
    ASSERT_TRUE(queue().empty());
    // A local edit is on its way up (in flight, not queued) when the pull arrives.
    FocusSessionModel edited = session("busy");
    edited.reflection = "local edit";
    backend.holdNextUploads(1);
    runSync(db->insertFocusSession(edited));
    ASSERT_TRUE(runUntil([&] { return backend.waitingUploads() == 1; }));
    // The upload has not failed, so the queue does not list "busy" and cannot be what protects it.
    // The merge has to take uploads in flight into account as well.
    ASSERT_TRUE(queue().empty());
    CloudRow older = sessionRow("busy");
    older["reflection"] = "cloud copy";
    backend.focusSessionRows = {older};
    EXPECT_EQ(runSync(db->mergeFocusSessionsFromCloud()), 0);
    backend.releaseUploads();
    drainEvents();
    // Stays empty if the session is gone, so the comparison below fails in that case too.
    std::optional<std::string> reflection;
    for (auto& s : db->getFocusSessions(100))
        if (s.id == "busy") reflection = s.reflection;
    EXPECT_EQ(reflection, "local edit");
}

TEST_F(CloudSyncTest, DailyMergeKeepsTheLargerFiguresAndSendsThemBack) {
    const DateTime day = DateTime::local(2025, 3, 10);
    runSync(db->upsertDailyStats({.id = "2025-03-10",
                                  .date = day,
                                  .tasksCompleted = 1,
                                  .focusMinutes = 50,
                                  .ruleFocusMinutes = 20,
                                  .avgExecutionConfidence = 0.5}));
    drainEvents();
    backend.uploadedStats.clear();
    // Two rows are usable. The other three have a date that is no date, no date at all, and text
    // in place of a number; each is skipped without stopping the merge. Days are matched by date,
    // so neither the id 77 nor a missing id matters.
    backend.statsRows = {
        {{"id", 77},
         {"date", "2025-03-10"},
         {"focus_minutes", 30},
         {"tasks_completed", 4},
         {"xp_earned", 12.9},
         {"avg_execution_confidence", 0.25}},
        {{"date", "2025-03-09"}, {"focus_minutes", 15}},
        {{"date", "yesterday"}},
        {{"focus_minutes", 5}},
        {{"date", "2025-03-08"}, {"focus_minutes", "many"}},
    };
    EXPECT_EQ(runSync(db->mergeDailyStatsFromCloud()), 2);
    auto stats = db->getRecentStats(30);
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[0].id, "2025-03-09");
    EXPECT_EQ(stats[0].focusMinutes, 15);
    // Each figure is settled on its own: 50 local minutes beat 30, the cloud's 4 tasks beat 1, and
    // a confidence of 0.5 beats 0.25. The 12.9 points lose their fraction and become 12.
    EXPECT_EQ(stats[1].focusMinutes, 50);
    EXPECT_EQ(stats[1].ruleFocusMinutes, 20);
    EXPECT_EQ(stats[1].tasksCompleted, 4);
    EXPECT_EQ(stats[1].xpEarned, 12);
    EXPECT_DOUBLE_EQ(stats[1].avgExecutionConfidence, 0.5);
    // Both merged days go back up, in the order of the rows and not by date, so 2025-03-10 comes
    // first. Its row had no rule minutes, and this upload supplies the local 20.
    ASSERT_EQ(backend.uploadedStats.size(), 2u);
    EXPECT_EQ(backend.uploadedStats[0].focusMinutes, 50);
    EXPECT_EQ(backend.uploadedStats[0].ruleFocusMinutes, 20);
}

TEST_F(CloudSyncTest, ActivityStreakAndScheduledRows) {
    // "a3" has no timestamp and is dropped. The type "levelUp" of "a2" is read as other, and "a2"
    // is listed first below because the newest entry leads.
    backend.activityRows = {
        {{"id", "a1"}, {"timestamp", "2025-03-10T10:00:00Z"}, {"type", "focusCompleted"}, {"xp_earned", 10}},
        {{"id", "a2"}, {"timestamp", "2025-03-10T11:00:00Z"}, {"type", "levelUp"}, {"details", "x"}},
        {{"id", "a3"}, {"type", "other"}},
    };
    // The second row has no id and is dropped. In the first, the type field decides, although the
    // id begins with "gained", and 4.7 is cut to 4.
    backend.streakRows = {
        {{"id", "gained_2025-03-10"},
         {"occurred_at", "2025-03-10T10:00:00Z"},
         {"type", "broken"},
         {"streak_before", 4.7}},
        {{"occurred_at", "2025-03-11T10:00:00Z"}, {"type", "gained"}},
    };
    // "p4" has no time and is dropped. An unknown mode ("party") and a missing one both become
    // blocking, while "none" is kept as a real choice. The number 3 among the blocked apps turns
    // into the text "3".
    backend.scheduledRows = {
        {{"id", "p1"},
         {"scheduled_at", "2025-03-20T09:00:00Z"},
         {"session_mode", "none"},
         {"blocked_apps", {"a.exe", 3}}},
        {{"id", "p2"}, {"scheduled_at", "2025-03-21T09:00:00Z"}, {"session_mode", "party"}},
        {{"id", "p3"}, {"scheduled_at", "2025-03-22T09:00:00Z"}},
        {{"id", "p4"}},
    };
    EXPECT_EQ(runSync(db->mergeActivityLogsFromCloud()), 2);
    EXPECT_EQ(runSync(db->mergeStreakEventsFromCloud()), 1);
    EXPECT_EQ(runSync(db->mergeScheduledSessionsFromCloud()), 3);
    auto logs = db->getActivityLogs();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].type, ActivityType::other);
    EXPECT_EQ(logs[1].type, ActivityType::focusCompleted);
    EXPECT_EQ(db->getStreakEvents().at(0).streakBefore, 4);
    EXPECT_EQ(db->getStreakEvents().at(0).type, StreakEventType::broken);
    auto planned = db->getScheduledSessions();
    ASSERT_EQ(planned.size(), 3u);
    EXPECT_EQ(planned[0].sessionMode, SessionMode::none);
    EXPECT_EQ(planned[0].blockedApps, (std::vector<std::string>{"a.exe", "3"}));
    EXPECT_EQ(planned[1].sessionMode, SessionMode::blocking);
    EXPECT_EQ(planned[2].sessionMode, SessionMode::blocking);
    // Merges find nothing when nobody is signed in.
    backend.user.reset();
    // The backend still holds its activity rows, so the 0 comes from the missing user and not from
    // a lack of data.
    EXPECT_EQ(runSync(db->mergeActivityLogsFromCloud()), 0);
}

}  // namespace
}  // namespace tavix::storetest
