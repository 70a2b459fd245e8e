// The cloud backend service against a scripted HTTP server: the failure mapping, the counted sync
// errors, the serialised uploads of one record, account deletion replies, and the pool replies the
// real server cannot be made to give (a missing procedure, odd reply shapes, a failed membership).
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "app/services/backend/backend_auth.h"
#include "app/services/backend/cloud_backend_service.h"
#include "app/services/storage/preferences_store.h"
#include "common/clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scripted_http.h"
#include "tests/support/task_wait.h"
#include "tests/support/temp_dir.h"

namespace tavix {
namespace {

using testsupport::HttpAnswer;
using testsupport::HttpRequestSeen;
using testsupport::runSync;
using testsupport::runUntil;
using testsupport::ScriptedHttpServer;

// Counts the captured log lines that hold the given text, where logs.contains() tells presence
// alone. An expected count of 1 also catches a message logged twice, and 0 proves it absent.
int countLines(const testsupport::LogCapture& logs, std::string_view part) {
    return static_cast<int>(std::count_if(logs.lines.begin(), logs.lines.end(),
                                          [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// The body is taken as raw text and never parsed here, so a case can pass HTML or a JSON shape the
// client must refuse. Callers change the returned answer afterwards to add a delay or replace its
// headers.
HttpAnswer json(int status, std::string body) {
    HttpAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

// A signed-in client on a scripted server whose answers the test queues (default: {"data": []}).
struct Scripted {
    // Signs in without any traffic: a ready-made reply is handed to accept(), so seen is still
    // empty when the constructor ends and index 0 is the first request of the test itself.
    explicit Scripted(BackendClientOptions options = {})
        : server([this](const HttpRequestSeen& r) {
              // Recorded before an answer is picked, so a request that nobody scripted still shows
              // up in seen and in its size.
              seen.push_back(r);
              // An exhausted queue answers with success. A test that queues too few failures would
              // therefore see a good result, not an error.
              if (answers.empty()) return json(200, R"({"data":[]})");
              HttpAnswer a = answers.front();
              answers.pop_front();
              return a;
          }) {
        testsupport::ensureCoreApp();
        prefs = runSync(PreferencesStore::open(dir / "prefs.json"));
        // The base address is passed with a slash at its end; the targets compared in the tests
        // still begin with a single one.
        client = std::make_unique<BackendClient>(server.url() + "/", options);
        // The client gets a raw pointer to the store, so prefs has to outlive it. The order of the
        // fields below sees to that.
        client->auth().setStore([p = prefs.get()] { return p; });
        client->auth().setKeyFile(dir / "key");
        service = std::make_unique<CloudBackendService>(client.get());
        BackendReply r;
        r.status = 200;
        r.headers["set-auth-token"] = "tok-1";
        r.body = Json::parse(R"({"user":{"id":"u1","email":"ann@example.com","name":"Ann","emailVerified":true}})");
        EXPECT_TRUE(runSync(client->auth().accept(r)));
        // The count is static and shared by the whole process. Without the reset, failures of an
        // earlier test or loop pass would be added to this one's.
        BackendService::resetSyncErrorCount();
    }
    // at() throws when fewer requests arrived than the test expects, which fails the test instead
    // of reading past the end.
    Json body(std::size_t i) const { return Json::parse(seen.at(i).body); }

    // Fields are destroyed in reverse order: service before the client it points to, client before
    // prefs, and the directory last, after everything that was given a path in it.
    testsupport::TempDir dir{"tavix-cloud"};
    std::vector<HttpRequestSeen> seen;
    std::deque<HttpAnswer> answers;
    // Declared after seen and answers because its handler uses both through this: they exist
    // before the first request can arrive and are destroyed after the server.
    ScriptedHttpServer server;
    std::shared_ptr<PreferencesStore> prefs;
    std::unique_ptr<BackendClient> client;
    std::unique_ptr<CloudBackendService> service;
};

// A finished session of 25 minutes, 09:00 to 09:25 local time. Two calls with the same id also
// share the start time, so they stand for the same cloud record.
FocusSessionModel session(std::string id) {
    FocusSessionModel s;
    s.id = std::move(id);
    s.startedAt = DateTime::local(2025, 3, 12, 9);
    s.completedAt = DateTime::local(2025, 3, 12, 9, 25);
    s.wasCompleted = true;
    return s;
}

TEST(CloudIds, SessionCloudIdIsTheLocalUuidOrAVersion5Uuid) {
    FocusSessionModel s;
    // Not a UUID, so the cloud id has to be derived; the start time set next takes part in it.
    s.id = "42";
    s.startedAt = DateTime::utc(2025, 3, 12, 8);
    // Reference values of the name-based UUID (SHA-1, URL namespace).
    EXPECT_EQ(BackendService::focusSessionCloudId(s, "u1"), "9b82e4e7-22ba-50c3-97b5-db666341b0d3");
    // The same second plus 123 ms and 456 µs gives another id, so the fraction of the start time
    // counts too.
    s.startedAt = DateTime::utc(2025, 3, 12, 8, 0, 0, 123, 456);
    EXPECT_EQ(BackendService::focusSessionCloudId(s, "u1"), "d94ea97f-88fd-5813-b387-2ea34bbb6dac");
    // The same instant held in local time names the same row.
    {
        testsupport::ScopedTimeZone tz{"Europe/Berlin"};
        // Berlin is one hour ahead of UTC on this date, so 09:00 local is the 08:00 UTC used first
        // and the first id must come back.
        s.startedAt = DateTime::local(2025, 3, 12, 9);
        EXPECT_EQ(BackendService::focusSessionCloudId(s, "u1"), "9b82e4e7-22ba-50c3-97b5-db666341b0d3");
    }
    // An id that already is a UUID comes back exactly as held: the expected value is s.id itself,
    // with its blanks and capitals.
    s.id = " 0F8FAD5B-D9CB-469F-A165-70867728950E ";
    EXPECT_EQ(BackendService::focusSessionCloudId(s, "u1"), s.id);

    struct Case {
        std::optional<std::string> text;
        bool uuid;
    };
    // Blanks around the text and upper case are accepted. Braces, missing hyphens and a last group
    // one digit short (11 instead of 12) are not.
    for (const Case& c : std::vector<Case>{{std::nullopt, false},
                                           {"", false},
                                           {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
                                           {"\t0F8FAD5B-D9CB-469F-A165-70867728950E\n", true},
                                           {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
                                           {"0f8fad5b-d9cb-469f-a165-70867728950", false},
                                           {"0f8fad5bd9cb469fa16570867728950e", false},
                                           {"rule:12", false}}) {
        EXPECT_EQ(BackendService::isUuid(c.text), c.uuid) << c.text.value_or("<none>");
    }
}

TEST(CloudReads, DocumentsFilterOnTheUserWithTheirOrderAndLimit) {
    testsupport::ScopedTimeZone tz{"Europe/Berlin"};
    testsupport::ManualClock clock{testsupport::ManualClock::Monotonic::FollowsWall};
    // The date filter is computed from today, so the clock is fixed. 3650 days before 2025-06-10
    // is 2015-06-13: ten calendar years, less the three leap days of 2016, 2020 and 2024.
    clock.set(DateTime::local(2025, 6, 10, 12));
    Clock::setInstance(&clock);
    Scripted s;
    runSync(s.service->fetchRecentStats());
    runSync(s.service->fetchFocusSessions());
    StreakEventModel e;
    e.id = "gained_2025-06-10";
    runSync(s.service->insertStreakEvent(e));
    // The global clock pointer is cleared before the first ASSERT, which may return early and
    // would otherwise leave it pointing at the destroyed local clock.
    Clock::setInstance(nullptr);
    ASSERT_EQ(s.seen.size(), 3u);
    EXPECT_EQ(s.body(0), Json::parse(R"({"table":"daily_stats","action":"select","columns":"*",
        "filters":[{"column":"user_id","op":"eq","value":"u1"},{"column":"date","op":"gte","value":"2015-06-13"}],
        "order":[{"column":"date","ascending":true,"nullsFirst":false}]})"));
    EXPECT_EQ(s.body(1)["limit"], 100);
    EXPECT_EQ(s.body(1)["order"][0]["column"], "started_at");
    // The event id is a word and a date, which two users can share. Pairing it with the user keeps
    // one user's upsert off the other's row.
    EXPECT_EQ(s.body(2)["onConflict"], "user_id,id");
    EXPECT_EQ(s.body(2)["action"], "upsert");
}

TEST(CloudFailureMapping, EachErrorGivesItsResultAndCountsOnce) {
    struct Case {
        const char* name;
        HttpAnswer answer;
        CloudSyncResult expected;
        int times = 1;  // the network layer sends a request again once when a kept connection drops
    };
    HttpAnswer dropped;
    dropped.drop = true;
    HttpAnswer slow = json(200, R"({"data":[]})");
    // Six times the 500 ms time-out set in the loop, so the client gives up well before the reply
    // head is sent.
    slow.delayBeforeHeadMs = 3000;
    // The status alone does not decide the result: a 400 whose details mention 401 still counts as
    // unauthenticated, and a body that is not JSON is a retryable failure like a plain 500.
    const std::vector<Case> cases{
        {"ownership", json(403, R"({"message":"not yours","code":"42501","details":null})"),
         CloudSyncResult::ownershipConflict},
        {"401 in details", json(400, R"({"message":"m","code":"X","details":"upstream said 401"})"),
         CloudSyncResult::unauthenticated},
        {"server error", json(500, R"({"message":"boom","code":"XX000","details":null})"),
         CloudSyncResult::retryableFailure},
        {"html 502", [] {
             HttpAnswer a = json(502, "<html>bad gateway</html>");
             a.headers = {{"Content-Type", "text/html"}};
             return a;
         }(),
         CloudSyncResult::retryableFailure},
        {"dropped connection", dropped, CloudSyncResult::retryableFailure, 2},
        {"time-out", slow, CloudSyncResult::retryableFailure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BackendClientOptions options;
        options.timeout = std::chrono::milliseconds(500);
        Scripted s(options);
        // Queues exactly what one upload uses up, and is called again before each upload. For the
        // dropped connection that is two answers; with one, the repeated request would get the
        // default success and the failure would vanish.
        const auto script = [&] {
            for (int i = 0; i < c.times; ++i) s.answers.push_back(c.answer);
        };
        script();
        testsupport::LogCapture logs;
        EXPECT_EQ(runSync(s.service->upsertFocusSession(session("s1"))), c.expected);
        // One per failed operation, not per request: the dropped connection used two requests and
        // still counts once.
        EXPECT_EQ(BackendService::syncErrorCount(), 1);
        EXPECT_TRUE(logs.contains("[Backend] upsertFocusSession error: "));
        // The same mapping for the other uploads that give a result.
        script();
        ActivityLogModel entry;
        entry.id = "a1";
        EXPECT_EQ(runSync(s.service->insertActivityLog(entry)), c.expected);
        script();
        ScheduledSessionModel planned;
        planned.id = "p1";
        EXPECT_EQ(runSync(s.service->upsertScheduledSession(planned)), c.expected);
        EXPECT_EQ(BackendService::syncErrorCount(), 3);
    }
}

TEST(CloudFailureMapping, A401EndsTheSessionAndLaterCallsSendNothing) {
    Scripted s;
    s.answers.push_back(json(401, R"({"message":"Unauthorized"})"));
    EXPECT_EQ(runSync(s.service->upsertFocusSession(session("s1"))), CloudSyncResult::unauthenticated);
    EXPECT_FALSE(s.service->userId());
    // Taken after the 401 has cleared the user. The calls below must return their signed-out
    // results (unauthenticated, an empty list, false) and leave this number unchanged.
    const std::size_t sent = s.seen.size();
    EXPECT_EQ(runSync(s.service->upsertFocusSession(session("s2"))), CloudSyncResult::unauthenticated);
    EXPECT_TRUE(runSync(s.service->fetchFocusSessions()).empty());
    EXPECT_FALSE(runSync(s.service->upsertProfile(UserModel{})));
    EXPECT_EQ(s.seen.size(), sent);
}

TEST(CloudFailureMapping, UncountedOperationsLeaveTheCountAlone) {
    Scripted s;
    // One failure for each of the three calls below. They are logged or give an empty list, but
    // the count stays 0.
    for (int i = 0; i < 3; ++i) s.answers.push_back(json(500, R"({"message":"boom","code":"XX000"})"));
    testsupport::LogCapture logs;
    WeeklyInsightRecord week;
    week.id = "w1";
    runSync(s.service->upsertWeeklyInsight(week));
    runSync(s.service->insertBehaviorSignal(CloudRow::object(), "focus_completed", 25));
    EXPECT_TRUE(runSync(s.service->fetchPublicPools()).empty());
    EXPECT_EQ(BackendService::syncErrorCount(), 0);
    EXPECT_TRUE(logs.contains("[Backend] upsertWeeklyInsight error: PostgrestException(message: boom"));
    EXPECT_TRUE(logs.contains("[Backend] insertBehaviorSignal error: "));
    // A read whose reply is not a list of rows fails and is counted.
    s.answers.push_back(json(200, R"({"data":{"not":"rows"}})"));
    EXPECT_TRUE(runSync(s.service->fetchActivityLogs()).empty());
    // This time data is a list, but its elements are numbers instead of row objects. It fails like
    // the object above, which brings the count to 2.
    s.answers.push_back(json(200, R"({"data":[1,2]})"));
    EXPECT_TRUE(runSync(s.service->fetchStreakEvents()).empty());
    EXPECT_EQ(BackendService::syncErrorCount(), 2);
}

TEST(CloudUploads, TwoUploadsOfOneRecordLeaveTheNewerState) {
    Scripted s;
    // The first upload's reply is slow; the second must not be sent before it ends.
    HttpAnswer slow = json(200, R"({"data":null})");
    // Holds the first upload open for 400 ms, long enough for the other two to be started while it
    // is still waiting.
    slow.delayBeforeHeadMs = 400;
    s.answers.push_back(slow);
    FocusSessionModel older = session("s1");
    // The two states differ in was_completed, which later tells their requests apart. The id and
    // start time are equal, so both map to the same cloud id.
    older.wasCompleted = false;
    older.completedAt.reset();
    FocusSessionModel newer = session("s1");
    std::optional<CloudSyncResult> first, second, other;
    // Awaits an upload and stores its result. The task is a parameter, so it lives in the
    // coroutine's own frame; out is a reference, so the optionals are declared before the
    // coroutines start.
    auto run = [](QCoro::Task<CloudSyncResult> task, std::optional<CloudSyncResult>& out) -> QCoro::Task<> {
        out = co_await task;
    };
    // A QCoro task starts running when it is called, so all three uploads are under way before
    // runUntil turns the event loop. runSync would finish each one before the next began and show
    // no overlap.
    auto a = run(s.service->upsertFocusSession(older), first);
    auto b = run(s.service->upsertFocusSession(newer), second);
    auto c = run(s.service->upsertFocusSession(session("s2")), other);  // another record overlaps
    ASSERT_TRUE(runUntil([&] { return first && second && other; }, std::chrono::seconds(20)));
    ASSERT_EQ(s.seen.size(), 3u);
    // Arrival order at the server: the other record passed the slow one; s1 arrived old then new.
    std::vector<bool> completedInArrivalOrder;
    for (const auto& r : s.seen) {
        const Json doc = Json::parse(r.body);
        if (doc["values"]["id"] == BackendService::focusSessionCloudId(newer, "u1"))
            completedInArrivalOrder.push_back(doc["values"]["was_completed"].get<bool>());
    }
    EXPECT_EQ(completedInArrivalOrder, (std::vector<bool>{false, true}));
    // Index 0 is the slow s1 and index 2 the newer s1, so s2 in between shows that the waiting is
    // per record and does not hold up the whole service.
    EXPECT_EQ(Json::parse(s.seen[1].body)["values"]["id"], BackendService::focusSessionCloudId(session("s2"), "u1"));
}

TEST(CloudAccount, DeletionRepliesAndEmail) {
    struct Case {
        HttpAnswer answer;
        std::optional<std::string> expected;
    };
    // No value means the account was deleted; any text is the message to show. The server's own
    // error is passed on, a refusal without one gets a fixed text, and a failed request or a reply
    // that is not an object gets the text that suggests trying again.
    const std::vector<Case> cases{
        {json(200, R"({"success":true})"), std::nullopt},
        {json(200, R"({"success":false,"error":"The e-mail address does not match this account."})"),
         "The e-mail address does not match this account."},
        {json(200, R"({"success":false})"), "Could not delete account."},
        {json(403, R"({"message":"no"})"), "Could not delete account. Please try again."},
        {json(200, R"([1])"), "Could not delete account. Please try again."},
    };
    for (const Case& c : cases) {
        Scripted s;
        EXPECT_EQ(s.service->userEmail(), "ann@example.com");
        s.answers.push_back(c.answer);
        // The address is sent without its surrounding blanks, as the body check below shows.
        EXPECT_EQ(runSync(s.service->deleteCurrentAccount("  ann@example.com ")), c.expected);
        ASSERT_EQ(s.seen.size(), 1u);
        EXPECT_EQ(s.seen[0].target, "/api/v1/functions/delete-account");
        EXPECT_EQ(s.body(0), Json::parse(R"({"confirm_email":"ann@example.com"})"));
        EXPECT_EQ(BackendService::syncErrorCount(), 0);
    }
    Scripted s;
    runSync(s.service->signOut());
    EXPECT_FALSE(s.service->userId());
    EXPECT_FALSE(s.service->userEmail());
    // With no user the call returns its message before sending anything, so the sign-out stays the
    // single recorded request.
    EXPECT_EQ(runSync(s.service->deleteCurrentAccount("ann@example.com")), "No signed-in account was found.");
    ASSERT_EQ(s.seen.size(), 1u);  // the sign-out only
    EXPECT_EQ(s.seen[0].target, "/api/auth/sign-out");
}

TEST(CloudPools, DiscoveryFallsBackToThePublicPools) {
    Scripted s;
    testsupport::LogCapture logs;
    // Answers are used in order: this one goes to the discovery procedure, the next to the plain
    // table query that replaces it. Both requests carry the limit of 40, and the first error is
    // logged even though the caller gets a list.
    s.answers.push_back(json(404, R"({"message":"no such function","code":"PGRST202","details":null})"));
    s.answers.push_back(json(200, R"({"data":[{"id":"p1","title":"Open"}]})"));
    const auto pools = runSync(s.service->fetchDiscoverablePools());
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(pools[0]["id"], "p1");
    EXPECT_EQ(s.seen[0].target, "/api/v1/db/rpc/discover_pools");
    EXPECT_EQ(s.body(0), Json::parse(R"({"p_limit":40})"));
    EXPECT_EQ(s.body(1), Json::parse(R"({"table":"focus_pools","action":"select","columns":"*",
        "filters":[{"column":"is_public","op":"eq","value":true}],
        "order":[{"column":"created_at","ascending":false,"nullsFirst":false}],"limit":40})"));
    EXPECT_TRUE(logs.contains("[Backend] fetchDiscoverablePools error: PostgrestException(message: no such function"));
}

TEST(CloudPools, JoinReplyShapes) {
    struct Case {
        const char* reply;
        std::optional<JoinPoolResult> expected;
    };
    // A missing title becomes an empty string, but pool_id must be a string: without it, with a
    // number, or with an object in place of the list, there is no result.
    const std::vector<Case> cases{
        {R"({"data":[]})", std::nullopt},
        {R"({"data":[{"pool_id":"p1"}]})", JoinPoolResult{"p1", ""}},
        {R"({"data":[{"pool_id":"p1","title":"June"}]})", JoinPoolResult{"p1", "June"}},
        {R"({"data":[{"title":"June"}]})", std::nullopt},
        {R"({"data":[{"pool_id":7}]})", std::nullopt},
        {R"({"data":{"pool_id":"p1"}})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        Scripted s;
        s.answers.push_back(json(200, c.reply));
        // The code is trimmed but keeps its lower case, so matching it regardless of case is left
        // to the server. A missing name is sent as an explicit null.
        EXPECT_EQ(runSync(s.service->joinPool("  abcd1234\t", std::nullopt)), c.expected);
        EXPECT_EQ(s.body(0), Json::parse(R"({"p_code":"abcd1234","p_display_name":null})"));
    }
}

TEST(CloudPools, ChecksBeforeAnyRequest) {
    Scripted s;
    testsupport::LogCapture logs;
    // The end falls on the calendar day before the start, so the first call is refused for its
    // dates. The second call uses start for both ends, leaving the display name as the reason for
    // its refusal.
    const DateTime start = DateTime::local(2025, 6, 10, 18), end = DateTime::local(2025, 6, 9, 23);
    EXPECT_EQ(runSync(s.service->createPool("Ann", end, "Read", true, start, "June")), std::nullopt);
    EXPECT_EQ(runSync(s.service->createPool("mail me at ann@example.com", start, "Read", true, start, "June")),
              std::nullopt);
    EXPECT_EQ(runSync(s.service->joinPool("ABCD1234", "see https://example.com")), std::nullopt);
    // u1 is the signed-in user, so these two calls aim at the caller's own membership and are
    // refused without a request.
    EXPECT_FALSE(runSync(s.service->removePoolMember("u1", "p1")));
    EXPECT_FALSE(runSync(s.service->blockPoolMember("u1", "p1")));
    EXPECT_TRUE(s.seen.empty());
    // Exactly one line although createPool was refused twice: the reversed dates do not log this
    // message, and the last check shows they log no error either.
    EXPECT_EQ(countLines(logs, "[Backend] createPool blocked by safety guard: Display name"), 1);
    EXPECT_EQ(countLines(logs, "[Backend] joinPool blocked by safety guard: Display name"), 1);
    EXPECT_EQ(countLines(logs, "[Backend] createPool error"), 0);
}

TEST(CloudPools, APoolWhoseCreatorCouldNotJoinIsRemovedAgain) {
    Scripted s;
    testsupport::LogCapture logs;
    // The three answers follow the steps of createPool: the pool is inserted, the creator's
    // membership fails, and the pool is deleted.
    s.answers.push_back(json(201, R"({"data":[{"id":"p9","created_by":"u1","title":"June","invite_code":"ABCD2345"}]})"));
    s.answers.push_back(json(500, R"({"message":"members down","code":"XX000"})"));
    s.answers.push_back(json(200, R"({"data":null})"));
    const DateTime day = DateTime::local(2025, 6, 10, 18);
    // The same day at both ends is a valid range. The blanks around the name are gone in the
    // membership request.
    EXPECT_EQ(runSync(s.service->createPool("  Ann  ", day, "Read", false, day, "June")), std::nullopt);
    ASSERT_EQ(s.seen.size(), 3u);
    EXPECT_EQ(s.body(0), Json::parse(R"({"table":"focus_pools","action":"insert","columns":"*",
        "values":{"created_by":"u1","title":"June","goal":"Read","start_date":"2025-06-10","end_date":"2025-06-10",
        "is_public":false},"returning":true})"));
    EXPECT_EQ(s.body(1)["values"], Json::parse(R"({"pool_id":"p9","user_id":"u1","display_name":"Ann"})"));
    // The delete names the id from the insert's reply, p9. Without this step a pool would remain
    // that its creator never joined.
    EXPECT_EQ(s.body(2), Json::parse(R"({"table":"focus_pools","action":"delete","columns":"*",
        "filters":[{"column":"id","op":"eq","value":"p9"}]})"));
    EXPECT_TRUE(logs.contains("[Backend] createPool error: PostgrestException(message: members down"));
    // A failed creation is logged and returned as no value, but is not added to the sync errors.
    EXPECT_EQ(BackendService::syncErrorCount(), 0);
}

}  // namespace
}  // namespace tavix
