// The AI client: the local answers and rules, and the client against the real tavix_server on
// loopback, with a fake language model behind the server, without one, with replies out of shape and
// with a reply slower than the cap.
#include <gtest/gtest.h>

#include "app/services/ai/ai_service.h"
#include "app/services/backend/backend_auth.h"
#include "app/services/backend/backend_client.h"
#include "app/services/backend/client_auth_service.h"
#include "app/services/storage/preferences_store.h"
#include "tests/support/loopback_http.h"
#include "tests/support/signed_in_client.h"
#include "tests/support/task_wait.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace tavix {
namespace {

using testsupport::runSync;
using testsupport::runUntil;
using Json = nlohmann::ordered_json;

// The table pins the rule from both sides. With burnout at 0.2, balanced rises at u = 0.85 and
// stays at u = 0.73, so the limit lies between the two. A streak of 30 does not keep strict from
// going down, and beast and gentle sit at the ends, with no further step.
TEST(AiLocal, AdaptiveTargetsFollowTheWeeksFigures) {
    struct Case {
        const char* mode;
        // The rows build on each other: interruptions stop counting at 6 and take 0.12 from u, and
        // a score of 0.7 instead of 1.0 takes 0.15. Together that is 1 - 0.12 - 0.15 = 0.73, the
        // last row.
        std::int64_t interrupted, streak;
        double burnout, score;
        std::optional<std::string> target;
    } cases[] = {
        {"balanced", 0, 7, 0.2, 1.0, "strict"},
        {"strict", 6, 0, 0.6, 0.2, "balanced"},
        {"strict", 6, 30, 0.6, 0.2, "balanced"},
        {"balanced", 0, 7, 0.6, 1.0, std::nullopt},  // burnout 0.6 never goes up
        {"beast", 0, 7, 0.0, 1.0, std::nullopt},
        {"gentle", 6, 0, 1.0, 0.0, std::nullopt},
        {"whatever", 0, 7, 0.2, 1.0, "strict"},       // an unknown mode counts as balanced
        {"balanced", 10, 7, 0.2, 1.0, "strict"},      // 10 interruptions count as 6: u = 0.88
        {"balanced", 0, 7, 0.2, 0.7, "strict"},       // u = 0.85
        {"balanced", 10, 7, 0.2, 0.7, std::nullopt},  // u = 0.73
    };
    for (const auto& c : cases)
        EXPECT_EQ(AiService::adaptiveTargetMode(c.mode, c.interrupted, c.streak, c.burnout, c.score),
                  c.target)
            << c.mode << " " << c.interrupted << " " << c.burnout << " " << c.score;
    // The score is a fraction and appears as a whole percentage, 1.0 as 100%. The sentence for a
    // step down carries no figure.
    EXPECT_EQ(AiService::localAdaptiveSentence("balanced", "strict", 1.0),
              "You're crushing it at 100% \u2014 time to level up to STRICT mode!");
    EXPECT_EQ(AiService::localAdaptiveSentence("strict", "balanced", 0.2),
              "Let's recalibrate \u2014 switching to BALANCED mode to rebuild momentum sustainably.");
}

// "Reading" does not count as the word "read", so "Reading notes" ends in the default, Work, just
// as "meditation" does. Without a first text the second one is searched; with both, the order of
// the patterns decides, not the order of the texts.
TEST(AiLocal, TheCategoryGuessMatchesWholeWords) {
    EXPECT_EQ(AiService::inferCategoryLocally("Tax return"), "Finance");
    EXPECT_EQ(AiService::inferCategoryLocally("Reading notes"), "Work");
    EXPECT_EQ(AiService::inferCategoryLocally(std::nullopt, "went for a run"), "Health");
    EXPECT_EQ(AiService::inferCategoryLocally("meditation"), "Work");
    EXPECT_EQ(AiService::inferCategoryLocally("Study", "tax"), "Learning");  // the first pattern wins
}

// A server on loopback, a signed-in client and the AI service over it. The server asks the fake
// model when `withModel` is set.
struct World {
    // The comma expression makes sure the Qt core application exists before the server is built.
    // The two lambdas given to ai look at client only when called, so it does not matter that
    // client is still null at this point.
    explicit World(bool withModel, std::chrono::milliseconds cap = BackendAiService::kRequestCap)
        : server((testsupport::ensureCoreApp(), testsupport::Storage::Sqlite),
                 [&](server::ServerConfig& c) {
                     // The callback reads model.url(), so model has to be declared above server:
                     // members are built in the order of their declaration, not in the order of
                     // this list.
                     if (withModel)
                         c.settings.ai = server::AiSettings{model.url("/v1/chat/completions"), "key", "tiny"};
                 }),
          ai([this] { return client.get(); },
             [this]() -> std::optional<std::string> {
                 // Evaluated for each question about the user, so a sign-out during a test is seen
                 // at once: currentSession() is then empty and so is the id.
                 if (!client) return std::nullopt;
                 const auto& s = client->auth().currentSession();
                 return s ? std::optional<std::string>(s->user.id) : std::nullopt;
             },
             cap) {
        // Each step needs the one before: the client keeps its session in prefs, auth works on the
        // client, and the account must exist before the sign-in. Recording is switched on last, so
        // that the setup traffic stays out of the recorded requests.
        prefs = runSync(PreferencesStore::open(dir.path() / "prefs.json"));
        client = testsupport::loopbackClient(server, prefs.get(), dir.path() / "key");
        auth = std::make_unique<ClientAuthService>(client.get());
        testsupport::HttpsClient raw(server.url(), server.caFile());
        auto account = testsupport::createAccount(server, raw, "ai@example.com");
        EXPECT_EQ(runSync(auth->signIn("ai@example.com", account.password)), std::nullopt);
        server.test().recordRequests(true);
    }
    // This body runs while all members still exist. They then go in reverse order, ai first, then
    // auth, which holds a bare pointer to client, then client, and the server and the model after
    // it.
    ~World() {
        // Requests past the cap are still running; they end before the client goes.
        runUntil([&] { return ai.pendingRequests() == 0; });
    }
    std::size_t aiRequests() {
        std::size_t n = 0;
        // The comparison is a bool and adds 1 for each exact match of the target, so sign-in and
        // other traffic is not counted.
        for (const auto& r : server.test().requests()) n += r.target == "/api/v1/functions/ai";
        return n;
    }
    // The server answers the next request to "ai" with this body.
    void forceReply(const std::string& body, int status = 200) {
        server::TestControl::Switches s;
        s.pathPrefix = "/api/v1/functions/ai";
        // Good for one request only. A test that makes two calls has to force the reply twice, or
        // the second call gets the server's own answer.
        s.times = 1;
        s.status = status;
        s.body = body;
        server.test().set(s);
    }

    testsupport::TempDir dir{"tavix-ai"};
    // The model answers by what its instructions ask for.
    testsupport::LoopbackHttp model{[](const testsupport::LoopbackHttp::Request& r) {
        // Parsing without exceptions gives a discarded value for a bad body. That is not an
        // object, so system stays empty and the reply is the classification at the end of the
        // chain.
        Json req = Json::parse(r.body, nullptr, false);
        const std::string system = req.is_object() ? req["messages"][0]["content"].get<std::string>() : "";
        std::string content;
        // The instructions name the JSON shape they want back, and its first key tells the actions
        // apart. Whatever names none of the four keys is taken for a classification.
        if (system.find("{\"insight\"") != std::string::npos)
            content = R"({"insight": "Thursdays are your strongest days."})";
        else if (system.find("{\"recommendation\"") != std::string::npos)
            content = R"({"recommendation": "Step up to STRICT mode this week."})";
        else if (system.find("{\"roast\"") != std::string::npos)
            content = R"({"roast": "Twelve minutes left. Finish the report."})";
        else if (system.find("{\"question\"") != std::string::npos)
            content = R"({"question": "Which part of the report is done?"})";
        else
            content =
                R"({"category": "Learning", "learned_summary": "Read two chapters", "confidence": 0.9})";
        // A chat completion carries its content as a string, so the JSON chosen above travels as
        // text inside JSON and the server has to parse it a second time.
        Json reply{
            {"choices", Json::array({Json{{"message", Json{{"role", "assistant"}, {"content", content}}}}})}};
        return testsupport::LoopbackHttp::Reply{200, reply.dump()};
    }};
    testsupport::TestServer server;
    std::shared_ptr<PreferencesStore> prefs;
    std::unique_ptr<BackendClient> client;
    std::unique_ptr<ClientAuthService> auth;
    BackendAiService ai;
};

// Learning leads with 5 against 3 for Work. The rule-based insight is expected to name it, so a
// change of these figures can break that test.
const std::map<std::string, std::int64_t> kBreakdown{{"Work", 3}, {"Learning", 5}};
const std::vector<std::int64_t> kWeek{30, 0, 45, 60, 0, 25, 0};

// The fake model's sentences differ from the local texts, so each match shows that the answer went
// the whole way through server and model. Five calls must give exactly five requests; a repeated
// or skipped one shows in the count.
TEST(AiLoopback, WithAFakeModelTheServerAnswersEachAction) {
    World w(true);
    EXPECT_EQ(runSync(w.ai.getLifePatternInsight("Ada", kBreakdown, kWeek, 3, "Morning", 0.2, 1, 4)),
              "Thursdays are your strongest days.");
    // These are the figures of the first row of the table above, for which the local rule finds
    // the target strict. Only with a target is the server asked at all.
    EXPECT_EQ(runSync(w.ai.getAdaptiveModeRecommendation("balanced", 0, 7, "Ada", 0.2, 1.0)),
              "Step up to STRICT mode this week.");
    EXPECT_EQ(runSync(w.ai.generateFocusRoast("strict", "12:00", std::string("Report"))),
              "Twelve minutes left. Finish the report.");
    EXPECT_EQ(runSync(w.ai.generateFocusReviewQuestion(25, {"Wrote the intro"}, std::nullopt)),
              "Which part of the report is done?");
    FocusReviewClassification c =
        runSync(w.ai.classifyFocusReviewAnswer("I read", 40, "What?", std::nullopt));
    // The summary comes from learned_summary. The final true is not part of the model's content;
    // it is set on the way back.
    EXPECT_EQ(c, (FocusReviewClassification{"Learning", "Read two chapters", 0.9, true}));
    EXPECT_EQ(w.aiRequests(), 5u);
    ASSERT_TRUE(w.model.waitForRequests(5));

    // No change of mode fits: no request.
    EXPECT_EQ(runSync(w.ai.getAdaptiveModeRecommendation("balanced", 0, 0, "Ada", 0.3, 0.5)), std::nullopt);
    EXPECT_EQ(w.aiRequests(), 5u);

    // The body on the wire, keys in order.
    Json sent;
    // Each match overwrites the last, so the latest request is left: the classification, because
    // the recommendation without a target sent nothing. The ordered Json type keeps the keys as
    // they came, and a missing task title goes out as null instead of being left out.
    for (const auto& r : w.server.test().requests())
        if (r.target == "/api/v1/functions/ai") sent = Json::parse(r.body);
    EXPECT_EQ(
        sent.dump(),
        R"({"action":"focus_review_classify","question":"What?","answer":"I read","duration_minutes":40,)"
        R"("task_title":null,"allowed_categories":["Work","Learning","Health","Creative","Personal","Finance"]})");
}

// The fake model runs here too, but its address never reaches the configuration, so its request
// list must stay empty. An insight that names Learning and is not the local constant can only come
// from the server's rules.
TEST(AiLoopback, WithoutAModelTheServersRulesAnswerAndSayItIsNoAi) {
    World w(false);
    const std::string insight =
        runSync(w.ai.getLifePatternInsight("Ada", kBreakdown, kWeek, 3, "Morning", 0.2, 1, 4));
    EXPECT_NE(insight.find("Learning"), std::string::npos) << insight;
    EXPECT_NE(insight, AiService::kLocalLifePatternInsight);
    FocusReviewClassification c =
        runSync(w.ai.classifyFocusReviewAnswer("  Prepared my tax return ", 40, "What?", std::nullopt));
    // "tax" leads to Finance, and the summary is the answer with its outer spaces removed.
    // Confidence 0.35 with the flag false marks an answer made by rules.
    EXPECT_EQ(c, (FocusReviewClassification{"Finance", "Prepared my tax return", 0.35, false}));
    EXPECT_TRUE(w.model.requests().empty());
}

TEST(AiLoopback, SignedOutOrWithoutABackendNothingIsAskedAndTheLocalAnswersStand) {
    World w(true);
    runSync(w.client->auth().signOut());
    w.server.test().clearRequests();
    // The reverse of being signed out: there is a user id but no client. Either one missing must
    // be enough to keep the service on its local answers.
    BackendAiService noClient([] { return nullptr; }, [] { return std::optional<std::string>("someone"); });
    for (BackendAiService* ai : {&w.ai, &noClient}) {
        EXPECT_EQ(runSync(ai->getLifePatternInsight("Ada", kBreakdown, kWeek, 3, "Morning", 0.2, 1, 4)),
                  AiService::kLocalLifePatternInsight);
        EXPECT_EQ(runSync(ai->getAdaptiveModeRecommendation("balanced", 0, 7, "Ada", 0.2, 1.0)),
                  "You're crushing it at 100% \u2014 time to level up to STRICT mode!");
        // A roast has no local substitute, so the caller gets nothing and must be ready for that.
        EXPECT_EQ(runSync(ai->generateFocusRoast("strict", "12:00", std::nullopt)), std::nullopt);
        EXPECT_EQ(runSync(ai->generateFocusReviewQuestion(25, {}, std::nullopt)),
                  AiService::kLocalReviewQuestion);
        EXPECT_EQ(runSync(ai->classifyFocusReviewAnswer(" went for a run ", 30, "Q", std::nullopt)),
                  (FocusReviewClassification{"Health", "went for a run", 0.35, false}));
    }
    EXPECT_EQ(w.aiRequests(), 0u);
}

// The cap of 300 ms is far below the delay of 2000 ms, so each call gives up long before its
// reply. The switch sets no number of times, as it has to slow down all three requests.
TEST(AiLoopback, AReplySlowerThanTheCapFallsBackLocallyAndIsIgnoredWhenItComes) {
    World w(true, std::chrono::milliseconds(300));
    server::TestControl::Switches slow;
    slow.pathPrefix = "/api/v1/functions/ai";
    slow.delayBeforeHeadMs = 2000;
    w.server.test().set(slow);
    EXPECT_EQ(runSync(w.ai.generateFocusReviewQuestion(25, {}, std::string("Report"))),
              AiService::kLocalReviewQuestion);
    EXPECT_EQ(runSync(w.ai.classifyFocusReviewAnswer("read a paper", 30, "Q", std::nullopt)),
              (FocusReviewClassification{"Learning", "read a paper", 0.35, false}));
    EXPECT_EQ(runSync(w.ai.generateFocusRoast("beast", "05:00", std::nullopt)), std::nullopt);
    // The late replies arrive and change nothing.
    EXPECT_TRUE(runUntil([&] { return w.ai.pendingRequests() == 0; }));
    // Giving up does not take a request back: all three reached the server and are counted, though
    // none of them supplied an answer.
    EXPECT_EQ(w.aiRequests(), 3u);
}

TEST(AiLoopback, RepliesOutOfShapeGiveTheLocalAnswers) {
    World w(false);
    const std::string longRoast(150, 'a');
    // 150 + 1 + 149 = 300 characters. Cut at 220, the text keeps the 150 a's, the space and 69
    // b's, and the dots bring it to 223.
    const std::string roast300 = longRoast + " " + std::string(149, 'b');

    w.forceReply(R"({"message": "   Stay with it.  "})");
    EXPECT_EQ(runSync(w.ai.generateFocusRoast("strict", "1:00", std::nullopt)), "Stay with it.");
    w.forceReply(Json{{"roast", roast300}}.dump());
    auto cut = runSync(w.ai.generateFocusRoast("strict", "1:00", std::nullopt));
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, roast300.substr(0, 220) + "...");
    w.forceReply(R"({"roast": "    "})");
    EXPECT_EQ(runSync(w.ai.generateFocusRoast("strict", "1:00", std::nullopt)), std::nullopt);

    // Only the category is given, with odd case and spaces. The rest is filled in: the trimmed
    // answer as summary, 0.7 as confidence and true for the flag. "notes" alone would give Work
    // locally, so Learning must come from the reply.
    w.forceReply(R"({"category": "  learning "})");
    EXPECT_EQ(runSync(w.ai.classifyFocusReviewAnswer(" notes ", 30, "Q", std::nullopt)),
              (FocusReviewClassification{"Learning", "notes", 0.7, true}));
    // A category outside the allowed six discards the whole reply. The confidence of 1 is not
    // taken over either; "tax" gives Finance at 0.35.
    w.forceReply(R"({"category": "Gardening", "confidence": 1})");
    EXPECT_EQ(runSync(w.ai.classifyFocusReviewAnswer("tax", 30, "Q", std::nullopt)),
              (FocusReviewClassification{"Finance", "tax", 0.35, false}));
    // A flag that is present but not a boolean counts as false, while a missing one counts as
    // true.
    w.forceReply(R"({"category": "Work", "generated_by_ai": "yes"})");
    EXPECT_FALSE(runSync(w.ai.classifyFocusReviewAnswer("x", 30, "Q", std::nullopt)).generatedByAi);

    struct Case {
        const char* what;
        std::string body;
        int status;
    } odd[] = {
        {"an error status", R"({"message": "boom", "code": "XX000"})", 500},
        {"not JSON", "<html>busy</html>", 200},
        {"a list", R"(["insight"])", 200},
        {"an empty insight", R"({"insight": ""})", 200},
        {"a number for the text", R"({"insight": 42, "question": 7})", 200},
    };
    // Each body is tried on two actions, so it is set twice. Numbers are not turned into text: 42
    // and 7 both lead to the local answer. The empty breakdown and week show that the call also
    // copes without data.
    for (const auto& c : odd) {
        w.forceReply(c.body, c.status);
        EXPECT_EQ(runSync(w.ai.getLifePatternInsight("A", {}, {}, 0, "", 0, 0, 0)),
                  AiService::kLocalLifePatternInsight)
            << c.what;
        w.forceReply(c.body, c.status);
        EXPECT_EQ(runSync(w.ai.generateFocusReviewQuestion(25, {}, std::nullopt)),
                  AiService::kLocalReviewQuestion)
            << c.what;
    }
}

}  // namespace
}  // namespace tavix
