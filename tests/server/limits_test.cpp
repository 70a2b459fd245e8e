// The budgets of an exposed server: each answers 429 with Retry-After once spent, counts atomically,
// and its counters expire. Clients connect from several loopback addresses to be several machines.
#include <future>
#include <thread>

#include "tests/server/server_fixture.h"
#include "tests/support/loopback_http.h"

namespace tavix::testsupport {
namespace {

class LimitsTest : public ServerTest {
  protected:
    void adjust(server::ServerConfig& c) override {
        c.settings.budgets.signInAddress = {8, 900};
        c.settings.budgets.mailAccount = {3, 3600};
        c.settings.budgets.mailAddress = {6, 3600};
        c.settings.budgets.codeGuesses = {7, 3600};
        c.settings.budgets.codeAddress = {1000, 3600};
        c.settings.budgets.ai = {3, 3600};
        c.settings.budgets.push = {2, 3600};
    }
    HttpsClient from(const std::string& address) { return HttpsClient(server->url(), server->caFile(), address); }
    static void expect429(const HttpReply& r, const std::string& what) {
        EXPECT_EQ(r.status, 429) << what << ": " << r.body;
        EXPECT_EQ(r.json()["code"], "TOO_MANY_REQUESTS") << what;
        const std::string wait = r.headers.count("retry-after") ? r.headers.at("retry-after") : "";
        EXPECT_FALSE(wait.empty()) << what;
        EXPECT_GT(std::atoll(wait.c_str()), 0) << what;
    }
    std::int64_t count(const std::string& sql) {
        auto lease = server->server().context().store->acquire();
        return lease->exec(sql).rows[0][0].asInt();
    }
    static Json signIn(const std::string& email, const std::string& password) {
        return Json{{"email", email}, {"password", password}};
    }
};

// Parallel wrong sign-ins check the password exactly as often as the account's budget allows; the
// stranger's lock holds even with the right password, while the owner's own address and a reset lift it.
TEST_P(LimitsTest, FailedSignInsPerAccountAreCountedAtomicallyAndTheOwnerIsNotLockedOut) {
    server->server().context().settings.budgets.signInAddress = {1000, 900};
    auto owner = createAccount(*server, *client, "owner@example.org");  // from 127.0.0.1
    constexpr int kParallel = 16;
    std::vector<std::future<HttpReply>> tries;
    for (int k = 0; k < kParallel; ++k)
        tries.push_back(std::async(std::launch::async, [&] {
            return from("127.0.0.2").post("/api/auth/sign-in/email", signIn(owner.email, "wrong password"));
        }));
    int checked = 0, refused = 0;
    for (auto& t : tries) {
        auto r = t.get();
        if (r.status == 401) ++checked;
        if (r.status == 429) {
            ++refused;
            expect429(r, "parallel");
        }
    }
    EXPECT_EQ(checked, 5);
    EXPECT_EQ(refused, kParallel - 5);

    auto stranger = from("127.0.0.2");
    expect429(stranger.post("/api/auth/sign-in/email", signIn(owner.email, owner.password)), "stranger, right password");
    // The owner signs in from where it signed in before, which lifts the lock.
    auto own = client->post("/api/auth/sign-in/email", signIn(owner.email, owner.password));
    EXPECT_EQ(own.status, 200) << own.body;
    EXPECT_EQ(stranger.post("/api/auth/sign-in/email", signIn(owner.email, "wrong again")).status, 401);

    // Locked again by the stranger; a reset from a third machine lifts it.
    for (int k = 0; k < 5; ++k) stranger.post("/api/auth/sign-in/email", signIn(owner.email, "wrong password"));
    auto third = from("127.0.0.3");
    expect429(third.post("/api/auth/sign-in/email", signIn(owner.email, owner.password)), "third machine while locked");
    ASSERT_EQ(third.post("/api/auth/email-otp/request-password-reset", Json{{"email", owner.email}}).status, 200);
    ASSERT_EQ(third
                  .post("/api/auth/email-otp/reset-password",
                        Json{{"email", owner.email}, {"otp", server->lastCode(owner.email)}, {"password", "a new password"}})
                  .status,
              200);
    EXPECT_EQ(third.post("/api/auth/sign-in/email", signIn(owner.email, "a new password")).status, 200);
}

// One client trying random addresses, in parallel, has its failures counted atomically; once its
// budget is spent it is paced (see the stranger tests), never locked, and another machine is served.
TEST_P(LimitsTest, FailedSignInsPerClientAddressAreCountedAtomically) {
    constexpr int kParallel = 16;
    std::vector<std::future<HttpReply>> tries;
    for (int k = 0; k < kParallel; ++k)
        tries.push_back(std::async(std::launch::async, [&, k] {
            return from("127.0.0.4")
                .post("/api/auth/sign-in/email",
                      signIn("parallel" + std::to_string(k) + "@example.org", "whatever 12"));
        }));
    int checked = 0, refused = 0;
    for (auto& t : tries) {
        auto r = t.get();
        checked += r.status == 401;
        if (r.status == 429) {
            ++refused;
            expect429(r, "parallel");
        }
    }
    EXPECT_EQ(checked + refused, kParallel);
    EXPECT_GT(checked, 8);
    // Every failure that reached a password check was counted, none twice.
    EXPECT_EQ(count("SELECT uses FROM rate_limits WHERE bucket = 'sign-in:address:127.0.0.4'"), checked);
    EXPECT_EQ(count("SELECT uses FROM rate_limits WHERE bucket = 'sign-in:network:127.0.0.0/24'"), checked);
    // Paced, not locked: a wrong password is still checked, a right one gets in.
    auto a = createAccount(*server, *client, "paced@example.org");
    auto flood = from("127.0.0.4");
    EXPECT_EQ(flood.post("/api/auth/sign-in/email", signIn("random@example.org", "whatever 12")).status, 401);
    EXPECT_EQ(flood.post("/api/auth/sign-in/email", signIn(a.email, a.password)).status, 200);
    EXPECT_EQ(from("127.0.0.5").post("/api/auth/sign-in/email", signIn("random0@example.org", "whatever 12")).status, 401);
}

TEST_P(LimitsTest, CodeMailsPerAddressAndPerClientAreLimited) {
    auto a = createAccount(*server, *client, "mails@example.org");
    auto c = from("127.0.0.6");
    // Per e-mail address: three new handles (a mail each), then 429 whoever asks, also from where the
    // owner signed in; no fourth mail is written.
    for (int k = 0; k < 2; ++k)  // the sign-up already sent one
        EXPECT_EQ(c.post("/api/auth/email-otp/request-password-reset", Json{{"email", a.email}}).status, 200);
    const std::string third = server->lastMail(a.email);
    expect429(c.post("/api/auth/email-otp/request-password-reset", Json{{"email", a.email}}), "fourth mail");
    expect429(from("127.0.0.7").post("/api/auth/email-otp/send-verification-otp",
                                     Json{{"email", a.email}, {"type", "forget-password"}}),
              "fourth mail from another machine");
    expect429(client->post("/api/auth/email-otp/request-password-reset", Json{{"email", a.email}}),
              "fourth mail from the owner's address");
    EXPECT_EQ(server->lastMail(a.email), third);
    // With the device proof its verification gave, the owner asks from a budget of the proof's own.
    EXPECT_EQ(client
                  ->post("/api/auth/email-otp/request-password-reset",
                         Json{{"email", a.email}, {"deviceProof", a.deviceProof}})
                  .status,
              200);
    EXPECT_NE(server->lastMail(a.email), third);
    // Per client address: six mails (two above), then 429 for any address, known or not.
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(c.post("/api/auth/sign-up/email", Json{{"email", "new" + std::to_string(k) + "@example.org"},
                                                         {"password", "long enough 1"}})
                      .status,
                  200);
    expect429(c.post("/api/auth/sign-up/email", Json{{"email", "new9@example.org"}, {"password", "long enough 1"}}),
              "client over its mail budget");
    EXPECT_EQ(server->lastMail("new9@example.org"), "");
}

// A stranger's code checks count per e-mail address across codes: a fresh code gives it no fresh
// guesses, and once they are spent not even the right code gets past; the owner's checks through the
// handle its request was answered with spend that handle's misses only.
TEST_P(LimitsTest, StrangersCodeChecksArePerAddressAcrossCodes) {
    server->server().context().settings.budgets.mailAccount = {100, 3600};
    auto a = createAccount(*server, *client, "guess@example.org");
    auto stranger = from("127.0.0.2");
    auto reset = [&](HttpsClient& c, const std::string& otp, const std::string& handle = "") {
        Json body{{"email", a.email}, {"otp", otp}, {"password", "a new password"}};
        if (!handle.empty()) body["resetHandle"] = handle;
        return c.post("/api/auth/email-otp/reset-password", body);
    };
    auto ask = [&] {
        auto r = client->post("/api/auth/email-otp/request-password-reset", Json{{"email", a.email}});
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json()["resetHandle"].get<std::string>();
    };
    int checks = 0;
    while (checks < 7) {
        const std::string handle = ask();
        const std::string code = server->lastCode(a.email);
        const std::string wrong = code == "00000000" ? "11111111" : "00000000";
        for (int k = 0; k < 3 && checks < 7; ++k, ++checks) EXPECT_EQ(reset(stranger, wrong).status, 400);
        // The owner's own wrong guess spends its handle's misses, not the stranger's budget.
        EXPECT_EQ(reset(*client, wrong, handle).status, 400);
        // Each round's code expires before the next, so that every check of the stranger compares one.
        server->advanceClock(11 * 60);
    }
    const std::string handle = ask();
    expect429(reset(stranger, server->lastCode(a.email)), "the right code past the budget");
    expect429(from("127.0.0.3")
                  .post("/api/auth/email-otp/verify-email", Json{{"email", a.email}, {"otp", "12345678"}}),
              "another stranger, another route");
    expect429(reset(*client, server->lastCode(a.email)), "the owner without its handle");
    EXPECT_EQ(reset(*client, server->lastCode(a.email), handle).status, 200);
}

// One client trying codes for ever new e-mail addresses is held by its client address's budget,
// on both routes that check codes; another machine still checks its own.
TEST_P(LimitsTest, CodeChecksPerClientAddressAreLimited) {
    server->server().context().settings.budgets.codeAddress = {4, 3600};
    auto guesser = from("127.0.0.4");
    int n = 0;
    auto verify = [&] { return Json{{"email", "v" + std::to_string(++n) + "@example.org"}, {"otp", "12345678"}}; };
    auto reset = [&] {
        return Json{{"email", "v" + std::to_string(++n) + "@example.org"}, {"otp", "12345678"}, {"password", "a new password"}};
    };
    for (int k = 0; k < 2; ++k) EXPECT_EQ(guesser.post("/api/auth/email-otp/verify-email", verify()).status, 400);
    for (int k = 0; k < 2; ++k) EXPECT_EQ(guesser.post("/api/auth/email-otp/reset-password", reset()).status, 400);
    expect429(guesser.post("/api/auth/email-otp/verify-email", verify()), "verify past the budget");
    expect429(guesser.post("/api/auth/email-otp/reset-password", reset()), "reset past the budget");
    // Refused before the store: the refusals add no counters.
    const std::int64_t buckets = count("SELECT COUNT(*) FROM rate_limits");
    expect429(guesser.post("/api/auth/email-otp/verify-email", verify()), "verify again");
    EXPECT_EQ(count("SELECT COUNT(*) FROM rate_limits"), buckets);
    EXPECT_EQ(from("127.0.0.5").post("/api/auth/email-otp/verify-email", verify()).status, 400);
}

TEST_P(LimitsTest, AiAndPushCallsPerAccountAreLimited) {
    auto a = createAccount(*server, *client, "calls@example.org");
    auto b = createAccount(*server, *client, "peer@example.org");
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(client->post("/api/v1/functions/ai", Json{{"action", "focus_review_question"}}, a.token).status, 200);
    expect429(client->post("/api/v1/functions/ai", Json{{"action", "focus_review_question"}}, a.token), "fourth ai call");
    EXPECT_EQ(client->post("/api/v1/functions/ai", Json{{"action", "focus_review_question"}}, b.token).status, 200);
    Json notice{{"target_user_ids", {a.id}}, {"title", "Hi"}, {"body", "Focus!"}};
    for (int k = 0; k < 2; ++k)
        EXPECT_EQ(client->post("/api/v1/functions/send-push-notification", notice, a.token).status, 200);
    expect429(client->post("/api/v1/functions/send-push-notification", notice, a.token), "third push");
    // The windows end.
    server->advanceClock(3601);
    EXPECT_EQ(client->post("/api/v1/functions/ai", Json{{"action", "focus_review_question"}}, a.token).status, 200);
}

// The counters of failed sign-ins are deleted once their window has passed.
TEST_P(LimitsTest, CountersExpire) {
    auto c = from("127.0.0.8");
    for (int k = 0; k < 6; ++k)
        c.post("/api/auth/sign-in/email", signIn("gone" + std::to_string(k) + "@example.org", "whatever 12"));
    EXPECT_GE(count("SELECT COUNT(*) FROM rate_limits"), 7);
    server->server().runHousekeeping();
    EXPECT_GE(count("SELECT COUNT(*) FROM rate_limits"), 7);
    server->advanceClock(3601);
    server->server().runHousekeeping();
    EXPECT_EQ(count("SELECT COUNT(*) FROM rate_limits"), 0);
}

TAVIX_ON_BOTH_STORAGES(LimitsTest);

}  // namespace
}  // namespace tavix::testsupport
