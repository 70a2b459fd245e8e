// Requests that create rows, resent with the same Idempotency-Key (as a client resends after a lost
// connection), get the first answer and create nothing more.
#include "tests/server/server_fixture.h"

namespace tavix::testsupport {
namespace {

class IdempotencyTest : public ServerTest {
  protected:
    // Posts as the given account. An empty key means that no Idempotency-Key field is sent at all,
    // rather than one with an empty value.
    HttpReply call(const Account& a, const std::string& path, const Json& body, const std::string& key) {
        return client->post(path, body, a.token, key.empty() ? std::vector<std::string>{} : std::vector<std::string>{"Idempotency-Key: " + key});
    }
    // Counts the rows of all accounts straight from the store, so a duplicate shows even if no
    // reply mentions it. A table name cannot be bound as a parameter, so it is joined into the
    // SQL; the callers here pass literals.
    std::int64_t count(const std::string& table) {
        auto lease = server->server().context().store->acquire();
        return lease->exec("SELECT COUNT(*) FROM " + table).rows[0][0].asInt();
    }
};

TEST_P(IdempotencyTest, ARepeatWithTheSameKeyGetsTheFirstAnswerAndCreatesNothingMore) {
    auto admin = createAccount(*server, *client, "admin@example.org");
    auto member = createAccount(*server, *client, "member@example.org");
    // The organisation and the pool are made without a key. They supply the ids and codes that the
    // cases below need and leave no stored answers behind.
    Json org = client->post("/api/v1/db/rpc/create_organization", Json{{"p_name", "School"}}, admin.token).json()["data"][0];
    Json pool = client->query(Json{{"table", "focus_pools"},
                                   {"action", "insert"},
                                   {"values", Json{{"created_by", admin.id}, {"title", "Mornings"}}},
                                   {"returning", true}},
                              admin.token)
                    .json()["data"][0];

    struct Case {
        const char* what;
        const Account* who;
        std::string path;
        Json body;
        const char* table;
    };
    // The order matters: the enrolment has to come before the enforcement report, which needs the
    // device id from its answer.
    const std::vector<Case> cases = {
        {"organisation", &admin, "/api/v1/db/rpc/create_organization", Json{{"p_name", "Club"}}, "organizations"},
        {"session", &admin, "/api/v1/db/rpc/create_org_event", Json{{"p_org_id", org["id"]}, {"p_name", "Exams"}}, "org_events"},
        {"pool", &admin, "/api/v1/db/query",
         Json{{"table", "focus_pools"}, {"action", "insert"}, {"values", Json{{"created_by", admin.id}, {"title", "Evenings"}}},
              {"returning", true}},
         "focus_pools"},
        {"enrolment", &member, "/api/v1/db/rpc/enroll_device_for_session",
         Json{{"p_code", org["enroll_code"]}, {"p_device_name", "PC"}}, "org_devices"},
        {"pool membership", &member, "/api/v1/db/rpc/join_pool_with_code",
         Json{{"p_code", pool["invite_code"]}, {"p_display_name", "Mo"}}, "pool_members"},
        {"enforcement report", &member, "/api/v1/db/query",
         Json{{"table", "org_enforcement_events"},
              {"action", "insert"},
              {"values", Json{{"org_id", org["id"]}, {"device_id", "set below"}, {"event_type", "terminated"}}}},
         "org_enforcement_events"},
    };
    std::string deviceId;
    int n = 0;
    // A copy, because the report's body is completed here while the list stays const.
    for (auto c : cases) {
        if (std::string(c.table) == "org_enforcement_events") c.body["values"]["device_id"] = deviceId;
        // Keys run from action-1 to action-6. Each account makes several of these requests, so a
        // shared key would count as reuse with another request.
        const std::string key = "action-" + std::to_string(++n);
        const auto before = count(c.table);
        auto first = call(*c.who, c.path, c.body, key);
        ASSERT_EQ(first.status, 200) << c.what << ": " << first.body;
        EXPECT_EQ(count(c.table), before + 1) << c.what;
        if (std::string(c.table) == "org_devices") deviceId = first.json()["data"][0]["device_id"];
        // Two repeats, so that a replay is shown not to use up the stored answer. Comparing whole
        // bodies also catches a second run that answers 200 with a newly made id.
        for (int k = 0; k < 2; ++k) {
            auto again = call(*c.who, c.path, c.body, key);
            EXPECT_EQ(again.status, 200) << c.what;
            EXPECT_EQ(again.body, first.body) << c.what;
            EXPECT_EQ(again.headers["idempotent-replayed"], "true") << c.what;
        }
        EXPECT_EQ(count(c.table), before + 1) << c.what;
        // The same key with another request is refused, not answered with the first answer.
        Json other = c.body;
        // One added field is enough to make the body a different request under the same key.
        other["p_extra"] = 1;
        auto reused = call(*c.who, c.path, other, key);
        EXPECT_EQ(reused.status, 422) << c.what << ": " << reused.body;
        EXPECT_EQ(reused.json()["code"], "IDEMPOTENCY_KEY_REUSED") << c.what;
    }
    // Keys are per account, and without a key every request runs.
    const auto orgs = count("organizations");
    // The same key and body as the admin's first case, sent by the member, whose own keys were
    // action-4 to action-6. It has to run and add an organisation.
    EXPECT_EQ(call(member, "/api/v1/db/rpc/create_organization", Json{{"p_name", "Club"}}, "action-1").status, 200);
    EXPECT_EQ(count("organizations"), orgs + 1);
    call(admin, "/api/v1/db/rpc/create_organization", Json{{"p_name", "Again"}}, "");
    call(admin, "/api/v1/db/rpc/create_organization", Json{{"p_name", "Again"}}, "");
    // One from the member and two from the identical requests without a key: 1 + 2 = 3.
    EXPECT_EQ(count("organizations"), orgs + 3);
}

// A refusal is an answer too; keys are kept for a day.
TEST_P(IdempotencyTest, RefusalsAreKeptAndKeysExpire) {
    auto admin = createAccount(*server, *client, "admin@example.org");
    auto stranger = createAccount(*server, *client, "stranger@example.org");
    Json org = client->post("/api/v1/db/rpc/create_organization", Json{{"p_name", "School"}}, admin.token).json()["data"][0];
    const Json body{{"p_org_id", org["id"]}, {"p_name", "Mine"}};
    // The stranger does not belong to the admin's organisation, so the refusal depends on who asks
    // and not on a malformed body.
    auto first = call(stranger, "/api/v1/db/rpc/create_org_event", body, "k1");
    EXPECT_EQ(first.status, 403);
    auto again = call(stranger, "/api/v1/db/rpc/create_org_event", body, "k1");
    EXPECT_EQ(again.status, 403);
    EXPECT_EQ(again.body, first.body);
    // Both calls share one row, and the setup requests carried no key.
    EXPECT_EQ(count("idempotency_keys"), 1);
    // 86401 seconds, one past a day. The row goes when housekeeping runs, so the test calls it
    // directly after moving the clock.
    server->advanceClock(24 * 3600 + 1);
    server->server().runHousekeeping();
    EXPECT_EQ(count("idempotency_keys"), 0);
}

// A spent budget is no answer to keep: once its window ends, the same action with the same key runs.
TEST_P(IdempotencyTest, ASpentBudgetIsNotKeptForTheKey) {
    // One call per 3600 seconds, so the first request spends the whole budget and the second is
    // refused.
    server->server().context().settings.budgets.ai = {1, 3600};
    auto a = createAccount(*server, *client, "budget@example.org");
    const Json body{{"action", "focus_review_question"}};
    EXPECT_EQ(call(a, "/api/v1/functions/ai", body, "first").status, 200);
    auto spent = call(a, "/api/v1/functions/ai", body, "second");
    ASSERT_EQ(spent.status, 429) << spent.body;
    EXPECT_FALSE(spent.headers["retry-after"].empty());
    // The single row belongs to "first"; the 429 given to "second" left none.
    EXPECT_EQ(count("idempotency_keys"), 1);
    // Just past the budget's window but far short of the day for which keys are kept.
    server->advanceClock(3601);
    auto later = call(a, "/api/v1/functions/ai", body, "second");
    EXPECT_EQ(later.status, 200) << later.body;
    // The missing header shows that this answer came from a real run and not from a stored one.
    EXPECT_EQ(later.headers.count("idempotent-replayed"), 0u);
    // Now kept: a resend gets the answer given.
    auto resent = call(a, "/api/v1/functions/ai", body, "second");
    // The call before has already spent the new window's budget, so a 200 here means that a replay
    // is answered without being charged against it.
    EXPECT_EQ(resent.status, 200);
    EXPECT_EQ(resent.body, later.body);
    EXPECT_EQ(resent.headers["idempotent-replayed"], "true");
}

TAVIX_ON_BOTH_STORAGES(IdempotencyTest);

}  // namespace
}  // namespace tavix::testsupport
