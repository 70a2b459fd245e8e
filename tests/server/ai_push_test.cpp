// The server functions "ai" and "send-push-notification": with no outside service configured, with a
// fake language model and a fake push provider on loopback, and with those failing.
#include <mutex>
#include <regex>

#include "tests/server/server_fixture.h"
#include "tests/support/loopback_http.h"

namespace tavix::testsupport {
namespace {

// A server whose language model and push provider are small loopback servers scripted by the test.
class OutsideServicesTest : public ServerTest {
  protected:
    using Reply = LoopbackHttp::Reply;

    // Replaces the answer for the requests that follow. The handler in `fake` copies `script_`
    // under the same mutex, so a swap can't tear a function in use; a request already being
    // answered finishes with its old copy. Lambdas passed here often capture test locals by
    // reference, so those must outlive the requests they answer.
    void script(std::function<Reply(const Json& request)> fn) {
        std::lock_guard lock(mutex_);
        script_ = std::move(fn);
    }
    // Writes only the settings whose flag is on; with a flag off the setting stays as the fixture
    // gave it, which is how the tests get a server without that service. The flags are read when
    // this runs, so later changes to them have no effect.
    void adjust(server::ServerConfig& c) override {
        if (withModel)
            c.settings.ai = server::AiSettings{fake.url("/v1/chat/completions"), "test-model-key",
                                               "tiny-model", modelTimeoutMs};
        if (withProvider) c.settings.push = server::PushSettings{fake.url("/push"), "test-push-key", 5000};
    }
    HttpReply ai(const Account& a, const Json& body) {
        return client->post("/api/v1/functions/ai", body, a.token);
    }
    HttpReply push(const Account& a, const Json& body) {
        return client->post("/api/v1/functions/send-push-notification", body, a.token);
    }
    // A chat completion whose message is the text.
    static Reply completion(const std::string& content) {
        // The content goes in as a string, so JSON passed here is encoded twice: once as the text,
        // once more by dump(). The server has to parse the outer body and then the text inside it.
        Json r{{"id", "c1"},
               {"object", "chat.completion"},
               {"choices", Json::array({Json{{"index", 0},
                                             {"message", Json{{"role", "assistant"}, {"content", content}}},
                                             {"finish_reason", "stop"}}})}};
        return Reply{200, r.dump()};
    }

    // Subclasses change these switches in their constructors, which GoogleTest runs before
    // SetUp().
    bool withModel = true;
    bool withProvider = true;
    int modelTimeoutMs = 8000;
    std::mutex mutex_;
    // Until a test scripts an answer the fake fails with 500, so a forgotten script() can't pass
    // for a working service.
    std::function<Reply(const Json&)> script_ = [](const Json&) { return Reply{500, "{}"}; };
    // Declared last on purpose: members are built in order and destroyed in reverse, so the mutex
    // and the script exist before the fake can call this handler and until it is gone.
    LoopbackHttp fake{[this](const LoopbackHttp::Request& r) {
        std::function<Reply(const Json&)> fn;
        {
            // Held only for the copy. The script then runs unlocked, so a slow one doesn't block
            // script() or another request.
            std::lock_guard lock(mutex_);
            fn = script_;
        }
        // With exceptions off, a body that is not JSON becomes a discarded value instead of
        // throwing inside the fake's handler.
        Json body = Json::parse(r.body, nullptr, false);
        return fn(body);
    }};
};

// One request per action, as the app sends them.
struct ActionCase {
    const char* action;
    Json body;
    // Checks look up the reply's text under this name, since it differs from action to action.
    const char* member;  // the member that carries the text
};
// The order matters: tests pick cases by index (0 life_patterns, 1 adaptive_mode, 2 focus_roast, 3
// focus_review_question, 4 focus_review_classify). Add new actions at the end, or those indexes
// point at the wrong request.
std::vector<ActionCase> actionCases() {
    return {
        {"life_patterns",
         Json{{"action", "life_patterns"},
              {"user_name", "Ada"},
              {"category_breakdown", Json{{"Work", 3}, {"Learning", 5}}},
              {"weekly_focus_minutes", Json::array({30, 0, 45, 60, 0, 25, 0})},
              {"avg_tasks_per_day", 3},
              {"top_productive_time_of_day", "Morning"},
              {"burnout_risk_score", 0.2},
              {"interrupted_sessions", 1},
              {"streak_days", 4}},
         "insight"},
        {"adaptive_mode",
         Json{{"action", "adaptive_mode"},
              {"current_mode", "balanced"},
              {"weekly_execution_score", 1.0},
              {"streak_days", 7},
              {"user_name", "Ada"},
              {"avg_procrastination_risk", 0.0},
              {"avg_verification_score", 1.0},
              {"burnout_risk", 0.2},
              {"interrupted_sessions", 0}},
         "recommendation"},
        {"focus_roast",
         Json{{"action", "focus_roast"},
              {"discipline_mode", "strict"},
              {"intent", "end_session"},
              {"remaining_time", "12:30"},
              {"task_title", "Quarterly report"},
              {"style", "short"}},
         "roast"},
        {"focus_review_question",
         Json{{"action", "focus_review_question"},
              {"duration_minutes", 25},
              {"task_title", nullptr},
              {"recent_answers", Json::array({"Wrote the intro"})}},
         "question"},
        {"focus_review_classify",
         Json{{"action", "focus_review_classify"},
              {"question", "What did you do?"},
              {"answer", "  Prepared my tax return  "},
              {"duration_minutes", 40},
              {"task_title", nullptr},
              {"allowed_categories",
               Json::array({"Work", "Learning", "Health", "Creative", "Personal", "Finance"})}},
         "category"},
    };
}

class AiWithoutModelTest : public OutsideServicesTest {
  protected:
    // The base sets withModel to true, so the constructor body turns it off afterwards; adjust()
    // then leaves the AI settings alone.
    AiWithoutModelTest() { withModel = false; }
};

TEST_P(AiWithoutModelTest, EachActionIsAnsweredFromRulesAndSaysSo) {
    auto a = createAccount(*server, *client, "rules@example.org");
    for (const auto& c : actionCases()) {
        auto r = ai(a, c.body);
        ASSERT_EQ(r.status, 200) << c.action << ": " << r.body;
        Json j = r.json();
        // Fatal, because get<std::string>() on the next line throws for anything that is not a
        // string.
        ASSERT_TRUE(j[c.member].is_string()) << c.action << ": " << r.body;
        EXPECT_FALSE(j[c.member].get<std::string>().empty()) << c.action;
        EXPECT_EQ(j["generated_by_ai"], false) << c.action;
    }
    // The push provider is still configured on the same fake, so an empty list shows that neither
    // service was contacted.
    EXPECT_TRUE(fake.requests().empty());

    // The figures shape the rule answers.
    auto cases = actionCases();
    // A weekly score of 1.0 is shown as 100%, and with a 7-day streak and low risk the advice
    // moves one step up from balanced.
    EXPECT_EQ(ai(a, cases[1].body).json()["recommendation"],
              "You're crushing it at 100% \u2014 time to level up to STRICT mode!");
    // The opposite case, made from the same request: strict mode with a score of 0.2, a burnout
    // risk of 0.6 and 10 interruptions brings the advice down to balanced.
    Json gentler = cases[1].body;
    gentler["current_mode"] = "strict";
    gentler["weekly_execution_score"] = 0.2;
    gentler["burnout_risk"] = 0.6;
    gentler["interrupted_sessions"] = 10;
    EXPECT_EQ(ai(a, gentler).json()["recommendation"],
              "Let's recalibrate \u2014 switching to BALANCED mode to rebuild momentum sustainably.");
    Json insight = ai(a, cases[0].body).json();
    // The weekly minutes are 30, 0, 45, 60, 0, 25, 0: they add up to 160, which is 2h 40m, and
    // four of the days are not zero.
    EXPECT_NE(insight["insight"].get<std::string>().find("2h 40m on 4 days"), std::string::npos) << insight;
    // Learning has 5 in the breakdown against 3 for Work, so it is the category to be named.
    EXPECT_NE(insight["insight"].get<std::string>().find("Learning"), std::string::npos) << insight;
    Json roast = ai(a, cases[2].body).json();
    EXPECT_NE(roast["roast"].get<std::string>().find("12:30"), std::string::npos);
    // size() counts bytes, not characters, so a dash or an emoji uses up more than one of the 220.
    EXPECT_LE(roast["roast"].get<std::string>().size(), 220u);
    Json classified = ai(a, cases[4].body).json();
    // Comparing the dumped text covers the whole object, so an extra member fails as well. The
    // answer was sent with two spaces on each side and comes back trimmed as the summary.
    EXPECT_EQ(classified.dump(), Json({{"category", "Finance"},
                                       {"learned_summary", "Prepared my tax return"},
                                       {"confidence", 0.35},
                                       {"generated_by_ai", false}})
                                     .dump());

    // No action, an unknown one and one of the wrong type: each is refused with 400 rather than
    // given a rule answer.
    for (const Json& bad : {Json::object(), Json{{"action", "write_my_essay"}}, Json{{"action", 7}}}) {
        auto r = ai(a, bad);
        EXPECT_EQ(r.status, 400) << bad.dump();
    }
    // The body is a valid one, so only the empty token can cause the 401.
    EXPECT_EQ(client->post("/api/v1/functions/ai", cases[0].body, "").status, 401);
}

TEST_P(OutsideServicesTest, AFakeModelAnswersEachActionAndIsAskedWithTheKeyAndTheFigures) {
    auto a = createAccount(*server, *client, "model@example.org");
    // Some answers are untidy on purpose: prose before the JSON, a Markdown code fence around it,
    // and a category in lower case with spaces. The server must find the object and normalise the
    // value.
    const std::map<std::string, std::string> answers{
        {"life_patterns", R"({"insight": "You read most on Thursdays."})"},
        {"adaptive_mode", "Sure! {\"recommendation\": \"Ready for STRICT mode.\"}"},
        {"focus_roast", "```json\n{\"roast\": \"Twelve minutes. Finish it.\"}\n```"},
        {"focus_review_question", R"({"question": "What did the intro need?"})"},
        {"focus_review_classify",
         R"({"category": " finance ", "learned_summary": "Filed taxes", "confidence": 0.9})"},
    };
    std::string current;
    // Captures by reference, so setting `current` before a request selects its answer. Both locals
    // stay alive because ai() returns only once the server has replied.
    script([&](const Json&) { return completion(answers.at(current)); });
    size_t asked = 0;
    for (const auto& c : actionCases()) {
        current = c.action;
        auto r = ai(a, c.body);
        ASSERT_EQ(r.status, 200) << c.action << ": " << r.body;
        Json j = r.json();
        EXPECT_EQ(j["generated_by_ai"], true) << c.action << ": " << r.body;
        // The fake keeps all its requests, so the expected count grows by one per action and
        // back() is the one just made.
        ASSERT_TRUE(fake.waitForRequests(++asked));
        auto req = fake.requests().back();
        EXPECT_EQ(req.target, "/v1/chat/completions");
        EXPECT_EQ(req.headers["authorization"], "Bearer test-model-key");
        Json sent = Json::parse(req.body);
        EXPECT_EQ(sent["model"], "tiny-model");
        ASSERT_EQ(sent["messages"].size(), 2u);
        EXPECT_EQ(sent["messages"][0]["role"], "system");
        // The second message carries the figures as JSON text within a JSON string, hence the
        // second parse.
        Json data = Json::parse(sent["messages"][1]["content"].get<std::string>());
        EXPECT_TRUE(data.is_object()) << c.action;
        // The std::string matters: comparing two `const char*` would compare addresses, not
        // letters.
        if (c.action == std::string("focus_roast")) {
            EXPECT_EQ(data["task_title"], "Quarterly report");
            EXPECT_EQ(j["roast"], "Twelve minutes. Finish it.");
        }
        if (c.action == std::string("life_patterns")) {
            EXPECT_EQ(j["insight"], "You read most on Thursdays.");
        }
        if (c.action == std::string("adaptive_mode")) {
            EXPECT_EQ(j["recommendation"], "Ready for STRICT mode.");
            // The request has no such member: the server works out the mode itself (balanced with
            // a score of 1.0 gives strict) and hands it to the model.
            EXPECT_EQ(data["suggested_mode"], "strict");
        }
        if (c.action == std::string("focus_review_question")) {
            EXPECT_EQ(j["question"], "What did the intro need?");
        }
        if (c.action == std::string("focus_review_classify")) {
            // " finance " becomes "Finance", the spelling in allowed_categories, while the summary
            // and the confidence of 0.9 are the model's own, unlike the 0.35 of the rules.
            EXPECT_EQ(j.dump(), Json({{"category", "Finance"},
                                      {"learned_summary", "Filed taxes"},
                                      {"confidence", 0.9},
                                      {"generated_by_ai", true}})
                                    .dump());
            // The spaces around the answer are removed before the model sees it.
            EXPECT_EQ(data["answer"], "Prepared my tax return");
        }
    }
}

TEST_P(OutsideServicesTest, AFailingOrOddModelGivesTheRuleAnswerNeverOneMarkedAsAi) {
    auto a = createAccount(*server, *client, "odd@example.org");
    const auto cases = actionCases();
    struct Case {
        const char* what;
        Reply reply;
        // Must match the reply: a completion with a bad "roast", for instance, tests that check
        // only when the focus_roast request is sent.
        int action;  // index into actionCases()
    } failures[] = {
        {"an error status", Reply{500, R"({"error": "overloaded"})"}, 0},
        {"a refused key", Reply{401, R"({"error": "bad key"})"}, 1},
        {"a body that is not JSON", Reply{200, "<html>busy</html>", "text/html"}, 2},
        {"no choices", Reply{200, R"({"choices": []})"}, 3},
        {"a message without JSON", completion("I think you did great!"), 3},
        {"the member missing", completion(R"({"text": "hello"})"), 0},
        {"an empty text", completion(R"({"roast": "   "})"), 2},
        {"a category outside the list", completion(R"({"category": "Gardening", "confidence": 1})"), 4},
        {"a number for a text", completion(R"({"question": 42})"), 3},
    };
    for (const auto& f : failures) {
        // The reference is to an element of `failures`, which lives to the end of the test, so the
        // last script remains usable after the loop.
        script([&](const Json&) { return f.reply; });
        auto r = ai(a, cases[f.action].body);
        // A failing model is not an error for the caller: the status stays 200 and only
        // generated_by_ai tells the difference.
        ASSERT_EQ(r.status, 200) << f.what << ": " << r.body;
        Json j = r.json();
        EXPECT_EQ(j["generated_by_ai"], false) << f.what << ": " << r.body;
        EXPECT_TRUE(j[cases[f.action].member].is_string()) << f.what << ": " << r.body;
    }
    // The last script still answers here, with {"question": 42}. That has no category, so the
    // rules classify the text, with the same result as when no model is configured.
    Json classified = ai(a, cases[4].body).json();
    EXPECT_EQ(classified["category"], "Finance");
    EXPECT_EQ(classified["confidence"], 0.35);
}

class SlowModelTest : public OutsideServicesTest {
  protected:
    SlowModelTest() { modelTimeoutMs = 300; }
};

TEST_P(SlowModelTest, AModelSlowerThanTheLimitIsNotWaitedForAndItsLateAnswerIsNotUsed) {
    auto a = createAccount(*server, *client, "slow@example.org");
    script([](const Json&) {
        // A well-formed answer to the right action, so that only its lateness can keep it from
        // being used.
        Reply r = completion(R"({"question": "Too late?"})");
        // Ten times the 300 ms limit, so a busy machine doesn't blur the result.
        r.delay = std::chrono::seconds(3);
        return r;
    });
    auto r = ai(a, actionCases()[3].body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["generated_by_ai"], false);
    EXPECT_NE(r.json()["question"], "Too late?");
}

// ---------------------------------------------------------------------------------------------
// Push

// Three accounts: a and b share a pool; c shares none with them.
class PushTest : public OutsideServicesTest {
  protected:
    void SetUp() override {
        // Must come first: the accounts below need the server and the client.
        OutsideServicesTest::SetUp();
        a = createAccount(*server, *client, "push-a@example.org");
        b = createAccount(*server, *client, "push-b@example.org");
        c = createAccount(*server, *client, "push-c@example.org");
        auto pool = client->query(
            Json{{"table", "focus_pools"},
                 {"action", "insert"},
                 {"values", Json{{"created_by", a.id}, {"title", "Pool"}, {"is_public", false}}},
                 {"returning", true}},
            a.token);
        // Fatal, since the next lines read the id and the invite code from this reply. A fatal
        // failure in SetUp() also keeps the test body from running.
        ASSERT_EQ(pool.status, 200) << pool.body;
        poolId = pool.json()["data"][0]["id"];
        // The pool is private, so b gets in with the invite code from the inserted row. c never
        // joins and stays the outsider.
        auto joined = client->post(
            "/api/v1/db/rpc/join_pool_with_code",
            Json{{"p_code", pool.json()["data"][0]["invite_code"]}, {"p_display_name", "B"}}, b.token);
        ASSERT_EQ(joined.status, 200) << joined.body;
    }
    // Builds a valid notice that tests then spoil in one place. It uses poolId, so it is only
    // meaningful after SetUp(). Each value in "data" is text, which the server requires.
    Json notice(const std::vector<std::string>& ids) {
        return Json{{"target_user_ids", ids},
                    {"exclude_user_ids", Json::array()},
                    {"title", "Focus session started"},
                    {"body", "A pool member started a focus session."},
                    {"data", Json{{"type", "pool_activity"},
                                  {"pool_id", poolId},
                                  {"payload", "/focus-pools/" + poolId},
                                  {"event", "focus_started"}}}};
    }
    Account a, b, c;
    std::string poolId;
};

TEST_P(PushTest, ANoticeToAPoolMemberIsHandedToTheProviderWithTheirActiveDevices) {
    std::vector<Json> bodies;
    script([](const Json&) { return Reply{200, R"({"id": "n1"})"}; });
    // b registers both devices under its own token; only dev-1 is active, so only its token may
    // reach the provider.
    for (const auto& [device, active] : {std::pair{"dev-1", true}, std::pair{"dev-2", false}})
        ASSERT_EQ(client
                      ->query(Json{{"table", "user_push_tokens"},
                                   {"action", "upsert"},
                                   {"values", Json{{"user_id", b.id},
                                                   {"device_id", device},
                                                   {"token", std::string("tok-") + device},
                                                   {"platform", "android"},
                                                   {"active", active}}}},
                              b.token)
                      .status,
                  200);
    // The member who joined notifies the owner the same way.
    auto r = push(a, notice({b.id, b.id}));
    ASSERT_EQ(r.status, 200) << r.body;
    // b is listed twice in the request but counts as one recipient.
    EXPECT_EQ(r.body, R"({"sent":true,"recipients":1})");
    ASSERT_TRUE(fake.waitForRequests(1));
    auto req = fake.requests()[0];
    EXPECT_EQ(req.target, "/push");
    EXPECT_EQ(req.headers["authorization"], "Bearer test-push-key");
    // The whole body is compared, which also shows what is left out: dev-2, the repeated id and
    // the exclude_user_ids member.
    EXPECT_EQ(req.body, Json({{"target_user_ids", Json::array({b.id})},
                              {"title", "Focus session started"},
                              {"body", "A pool member started a focus session."},
                              {"data", notice({}).at("data")},
                              {"tokens", Json::array({Json{{"user_id", b.id},
                                                           {"device_id", "dev-1"},
                                                           {"token", "tok-dev-1"},
                                                           {"platform", "android"}}})}})
                            .dump());
    // The other direction works too, and the provider is asked although this test registers no
    // device for a.
    EXPECT_EQ(push(b, notice({a.id})).status, 200);
    EXPECT_TRUE(fake.waitForRequests(2));
}

TEST_P(PushTest, NobodyOutsideTheCallersPoolsIsNotifiedAndBadNoticesAreRefused) {
    script([](const Json&) { return Reply{200, "{}"}; });
    // One outsider refuses the whole notice: b, who shares the pool, is not notified either. The
    // provider would have answered 200, so the 403 is the server's own.
    auto outsider = push(a, notice({b.id, c.id}));
    EXPECT_EQ(outsider.status, 403) << outsider.body;
    // PostgreSQL's code for insufficient privilege, expected on both storages.
    EXPECT_EQ(outsider.json()["code"], "42501");
    EXPECT_EQ(push(c, notice({a.id})).status, 403);
    // An excluded outsider is not a recipient.
    Json n = notice({b.id, c.id});
    // Exclusions are taken out before the pool check, so c no longer matters and b alone remains.
    n["exclude_user_ids"] = Json::array({c.id});
    EXPECT_EQ(push(a, n).status, 200);

    struct Case {
        const char* what;
        Json body;
    } bad[] = {
        {"no recipients", notice({})},
        {"ids that are not text", Json{{"target_user_ids", Json::array({1})}, {"title", "t"}, {"body", "b"}}},
        {"no title", Json{{"target_user_ids", Json::array({b.id})}, {"body", "b"}}},
        {"data that is not text",
         [&] {
             // Starts from a valid notice and adds one number, so nothing else can explain the
             // refusal.
             Json j = notice({b.id});
             j["data"]["count"] = 3;
             return j;
         }()},
        {"everyone excluded",
         [&] {
             Json j = notice({b.id});
             // Once b is taken out nobody is left, and that is refused like an empty list rather
             // than answered with zero recipients.
             j["exclude_user_ids"] = Json::array({b.id});
             return j;
         }()},
    };
    for (const auto& x : bad) EXPECT_EQ(push(a, x.body).status, 400) << x.what;
    // The one request is the notice with the excluded outsider; the two 403s and the five 400s
    // above were decided before the provider was called.
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_P(PushTest, AProviderThatFailsIsReportedAsNotSent) {
    for (const Reply& failing : {Reply{500, R"({"error": "down"})"}, Reply{401, "{}"}}) {
        script([&](const Json&) { return failing; });
        auto r = push(a, notice({b.id}));
        // Both failures become 502. The provider's 401 must not reach the caller as such, where it
        // would look like a bad session.
        EXPECT_EQ(r.status, 502) << r.body;
        EXPECT_EQ(r.json()["sent"], false);
        EXPECT_EQ(r.json()["code"], "PUSH_FAILED");
    }
}

class PushWithoutProviderTest : public PushTest {
  protected:
    // adjust() then leaves the push settings alone, while PushTest::SetUp() still makes the
    // accounts and the pool.
    PushWithoutProviderTest() { withProvider = false; }
};

TEST_P(PushWithoutProviderTest, NothingIsSentAndTheReplySaysSo) {
    auto r = push(a, notice({b.id}));
    // A missing provider is a normal 200 with sent false, unlike a failing one, which gives 502.
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["sent"], false);
    EXPECT_EQ(r.json()["recipients"], 0);
    EXPECT_TRUE(r.json()["reason"].is_string());
    // The pool check doesn't depend on a provider: an outsider is refused even where nothing could
    // be sent.
    EXPECT_EQ(push(a, notice({c.id})).status, 403);
    EXPECT_TRUE(fake.requests().empty());
}

// The AI function does not touch the storage; push reads pool membership and devices on both.
INSTANTIATE_TEST_SUITE_P(Storage, AiWithoutModelTest, ::testing::Values(Storage::Sqlite), storageName);
// GoogleTest ties TEST_P tests to the fixture they name, so this runs only the tests written for
// OutsideServicesTest; each derived fixture needs its own line.
INSTANTIATE_TEST_SUITE_P(Storage, OutsideServicesTest, ::testing::Values(Storage::Sqlite), storageName);
INSTANTIATE_TEST_SUITE_P(Storage, SlowModelTest, ::testing::Values(Storage::Sqlite), storageName);
TAVIX_ON_BOTH_STORAGES(PushTest);
// Runs only its own test; the PushTest cases, which expect a provider, are not repeated without
// one.
TAVIX_ON_BOTH_STORAGES(PushWithoutProviderTest);

}  // namespace
}  // namespace tavix::testsupport
