/*
 * Produces short texts and classifications about focus sessions, on the device or through the
 * backend's "ai" function. A backend method builds a JSON body, callEdge sends it under a time
 * cap, parseEdgeMap turns the reply into an object and a small reader picks the wanted member. A
 * failure at one of these steps travels on as none and ends in the local answer or, for the roast,
 * in none. Both services share the static rules for modes and categories, so the target mode is
 * decided here and the server supplies just the wording.
 */
#include "app/services/ai/ai_service.h"

#include <algorithm>
#include <cmath>
#include <regex>

#include "app/services/backend/backend_client.h"
#include "app/services/backend/backend_service.h"
#include "common/text.h"
#include "engine/async.h"

namespace tavix {

namespace {
// Returns the pointer by reference, so instance() reads and setInstance() writes the same one, and
// it is ready even when first used during static initialisation.
AiService*& installed() {
    static AiService* service = nullptr;
    return service;
}

// Turns a mode into its place in the strictness order, so that modes can be compared and stepped
// as numbers. The fallback 1 is the place of "balanced".
std::size_t modeIndex(std::string_view mode) {
    const auto& modes = AiService::disciplineModes();
    auto it = std::find(modes.begin(), modes.end(), mode);
    return it == modes.end() ? 1 : static_cast<std::size_t>(it - modes.begin());
}

// The classification made without the model: the category by the task's and answer's words, the
// answer itself as the summary, a low confidence.
FocusReviewClassification localClassification(const std::string& answer,
                                              const std::optional<std::string>& taskTitle) {
    FocusReviewClassification out;
    out.category = AiService::inferCategoryLocally(taskTitle, answer);
    out.summary = text::trimBlanks(answer);
    // Half of the 0.7 assumed for a server classification that comes without a confidence.
    out.confidence = 0.35;
    out.generatedByAi = false;
    return out;
}
}  // namespace

AiService& AiService::instance() {
    // Looked up on each call, so a newly installed service takes effect at once, but a reference
    // fetched earlier still points to the previous one.
    if (AiService* s = installed()) return *s;
    static BackendAiService* backend = new BackendAiService();  // its late replies may outlive main
    return *backend;
}

// After nullptr, the next instance() call falls through to the backend service, which is created
// once and kept.
void AiService::setInstance(AiService* service) {
    installed() = service;
}

// The order is part of the logic: adaptiveTargetMode moves one place up or down in this list, and
// its bounds assume four entries.
const std::vector<std::string>& AiService::disciplineModes() {
    static const std::vector<std::string> modes{"gentle", "balanced", "strict", "beast"};
    return modes;
}

// These spellings are sent to the server as the allowed categories and are what
// normalizeFocusCategory returns. The names in inferCategoryLocally have to match them.
const std::vector<std::string>& AiService::categories() {
    static const std::vector<std::string> list{"Work",     "Learning", "Health",
                                               "Creative", "Personal", "Finance"};
    return list;
}

// Weighs the week into two scores and moves one step at most. With execution 0.9, a streak of 7
// and no interruptions, stricter is 0.45 + 0.2 + 0.15 + 0.15 = 0.95, so "balanced" becomes
// "strict" if the burnout risk is below 0.6. With execution 0.2, risk 0.9 and 6 interruptions,
// gentler is 0.32 + 0.18 + 0.12 = 0.62, so "balanced" becomes "gentle".
std::optional<std::string> AiService::adaptiveTargetMode(std::string_view currentMode,
                                                         std::int64_t interruptedSessions,
                                                         std::int64_t streakDays, double burnoutRisk,
                                                         double weeklyExecutionScore) {
    const std::int64_t i = std::clamp<std::int64_t>(interruptedSessions, 0, 6);
    // Grows evenly to 0.12 at six interruptions; three give 0.06. It lowers the stricter score and
    // raises the gentler one by the same amount.
    const double penalty = static_cast<double>(i) / 6.0 * 0.12;
    const std::size_t m = modeIndex(currentMode);
    const double t = streakDays < 7 ? static_cast<double>(streakDays) / 7.0 : 1.0;
    const double stricter = 0.5 * weeklyExecutionScore + 0.2 + 0.15 + 0.15 * t - penalty;
    const double gentler = 0.4 * (1.0 - weeklyExecutionScore) + 0.2 * burnoutRisk + penalty;
    const auto& modes = disciplineModes();
    // The limit on m keeps m + 1 inside the list, so "beast" has no stricter step and goes on to
    // the gentler test.
    if (stricter > 0.8 && burnoutRisk < 0.6 && m <= 2) return modes[m + 1];
    // m is unsigned, so without this lower limit m - 1 would wrap around for "gentle".
    if (gentler > 0.55 && m >= 1) return modes[m - 1];
    return std::nullopt;
}

std::string AiService::localAdaptiveSentence(std::string_view currentMode, std::string_view target,
                                             double weeklyExecutionScore) {
    // Places in the mode list are compared, not names. A target equal to the current mode takes
    // the second sentence, which leaves out the percentage.
    if (modeIndex(target) > modeIndex(currentMode)) {
        const long percent = std::lround(weeklyExecutionScore * 100.0);
        return "You're crushing it at " + std::to_string(percent) + "% \u2014 time to level up to " +
               text::toUpperAscii(target) + " mode!";
    }
    return "Let's recalibrate \u2014 switching to " + text::toUpperAscii(target) +
           " mode to rebuild momentum sustainably.";
}

std::string AiService::inferCategoryLocally(const std::optional<std::string>& taskTitle,
                                            std::string_view answer) {
    // Compiled once, on the first call, since building a regex is costly. The order decides ties:
    // "write the tax report" matches both Finance and Creative and becomes Finance, which stands
    // earlier.
    static const std::vector<std::pair<std::regex, std::string>> patterns = [] {
        std::vector<std::pair<std::regex, std::string>> p;
        const auto add = [&](const char* re, const char* category) {
            p.emplace_back(std::regex(re, std::regex::ECMAScript), category);
        };
        add("\\b(study|learn|read|course|lesson|exam|research)\\b", "Learning");
        add("\\b(gym|run|workout|health|exercise|meditat|sleep)\\b", "Health");
        add("\\b(budget|money|invoice|invest|finance|bank|tax)\\b", "Finance");
        add("\\b(draw|write|design|music|paint|create|video)\\b", "Creative");
        add("\\b(family|home|personal|friend|relationship|errand)\\b", "Personal");
        return p;
    }();
    // The patterns are lower case, so the text has to be too. The space keeps the title's last
    // word and the answer's first from merging into one, which would hide both from the word
    // boundaries.
    const std::string text = text::toLowerAscii(taskTitle.value_or("") + " " + std::string(answer));
    for (const auto& [re, category] : patterns)
        if (std::regex_search(text, re)) return category;
    return "Work";
}

QCoro::Task<std::string> LocalAiService::getLifePatternInsight(std::string,
                                                               std::map<std::string, std::int64_t>,
                                                               std::vector<std::int64_t>, std::int64_t,
                                                               std::string, double, std::int64_t,
                                                               std::int64_t) {
    co_return kLocalLifePatternInsight;
}

QCoro::Task<std::optional<std::string>> LocalAiService::getAdaptiveModeRecommendation(
    std::string currentMode, std::int64_t interruptedSessions, std::int64_t streakDays, std::string,
    double burnoutRisk, double weeklyExecutionScore) {
    // The same rule as in the backend service, so both suggest a change in the same cases and
    // differ only in the sentence.
    const auto target =
        adaptiveTargetMode(currentMode, interruptedSessions, streakDays, burnoutRisk, weeklyExecutionScore);
    if (!target) co_return std::nullopt;
    co_return localAdaptiveSentence(currentMode, *target, weeklyExecutionScore);
}

QCoro::Task<std::optional<std::string>> LocalAiService::generateFocusRoast(std::string, std::string,
                                                                           std::optional<std::string>) {
    co_return std::nullopt;
}

QCoro::Task<std::string> LocalAiService::generateFocusReviewQuestion(std::int64_t, std::vector<std::string>,
                                                                     std::optional<std::string>) {
    co_return kLocalReviewQuestion;
}

QCoro::Task<FocusReviewClassification> LocalAiService::classifyFocusReviewAnswer(
    std::string answer, std::int64_t, std::string, std::optional<std::string> taskTitle) {
    co_return localClassification(answer, taskTitle);
}

// ---------------------------------------------------------------------------------------------
// BackendAiService

namespace {

// The member as text, or none when absent or of another kind.
std::optional<std::string> textMember(const std::optional<Json>& reply, const char* key) {
    // No reply, no such member and a member of another kind all become none, so callers have a
    // single case to handle.
    if (!reply) return std::nullopt;
    auto it = reply->find(key);
    if (it == reply->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Treats an empty string as no answer, so the caller falls back to its local text instead of
// showing nothing.
std::optional<std::string> nonEmptyText(const std::optional<Json>& reply, const char* key) {
    auto t = textMember(reply, key);
    if (!t || t->empty()) return std::nullopt;
    return t;
}

// A missing title is sent as JSON null, so the key is present in the request either way.
Json titleOrNull(const std::optional<std::string>& title) {
    return title ? Json(*title) : Json();
}

// The first n characters (code points) of UTF-8 text.
std::string firstCharacters(const std::string& s, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        // Takes one leading byte, then the continuation bytes (binary 10xxxxxx) that belong to it,
        // so the cut never splits a character. For "é!" and n = 1 this stops at 2 bytes, the whole
        // "é".
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        ++count;
    }
    return s.substr(0, i);
}

// Counts the bytes that start a character: "é!" has three bytes but counts as 2.
std::size_t characterCount(const std::string& s) {
    std::size_t count = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

}  // namespace

// Passes functions rather than values, so the client and the user are read anew for each request
// and a later sign-in or sign-out is noticed.
BackendAiService::BackendAiService()
    : BackendAiService([] { return BackendService::client(); },
                       [] { return BackendService::instance().userId(); }) {}

BackendAiService::BackendAiService(ClientSource client, UserSource user, std::chrono::milliseconds cap)
    : m_client(std::move(client)), m_user(std::move(user)), m_cap(cap) {}

// Lets the two review methods skip building a body that could not be sent. The other methods rely
// on the same check inside callEdge.
bool BackendAiService::canAsk() const {
    return m_client() != nullptr && m_user().has_value();
}

// Exceptions from the request end here as none, which is why the methods built on it need no error
// handling of their own.
QCoro::Task<std::optional<std::string>> BackendAiService::callEdge(Json body) {
    BackendClient* client = m_client();
    if (!client || !m_user()) co_return std::nullopt;
    // The lambda captures nothing and takes all it needs as parameters, because a coroutine copies
    // its parameters into its own frame. The request can outlive callEdge once the cap has passed,
    // and captures would then be gone.
    auto request = [](BackendClient* c, Json b,
                      std::shared_ptr<int> pending) -> QCoro::Task<std::optional<Json>> {
        ++*pending;
        // The destructor lowers the count on a reply and on an exception alike. The shared pointer
        // keeps the counter alive for a request that outlasts the service.
        struct Done {
            std::shared_ptr<int> pending;
            ~Done() { --*pending; }
        } done{pending};
        FunctionResponse r = co_await c->functions().invoke("ai", std::move(b));
        co_return r.data;
    };
    // Two layers of none: the outer one for a wait that gave no result, the inner one for a
    // response without data. The check after the wait also treats JSON null as no reply.
    std::optional<std::optional<Json>> outcome;
    try {
        outcome = co_await withTimeout(request(client, std::move(body), m_pending), m_cap);
    } catch (...) {
        co_return std::nullopt;  // an error status or a network failure
    }
    if (!outcome || !*outcome || (*outcome)->is_null()) co_return std::nullopt;
    const Json& data = **outcome;
    // Text is passed on raw, since dump() would add quotes and escapes. A server that sends its
    // object as a string would then yield a JSON string in parseEdgeMap and be rejected.
    if (data.is_string()) co_return data.get<std::string>();
    co_return data.dump();
}

std::optional<Json> BackendAiService::parseEdgeMap(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // The false turns exceptions off: malformed text gives a discarded value, tested next along
    // with valid JSON that is not an object, such as an array.
    Json j = Json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

std::optional<std::string> BackendAiService::normalizeFocusCategory(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // Both sides are lower-cased for the comparison, but the list's own spelling is returned: "
    // health " gives "Health".
    const std::string wanted = text::toLowerAscii(text::trimBlanks(*text));
    for (const auto& c : categories())
        if (text::toLowerAscii(c) == wanted) return c;
    return std::nullopt;
}

QCoro::Task<std::string> BackendAiService::getLifePatternInsight(
    std::string userName, std::map<std::string, std::int64_t> categoryBreakdown,
    std::vector<std::int64_t> weeklyFocusMinutes, std::int64_t avgTasksPerDay,
    std::string topProductiveTimeOfDay, double burnoutRisk, std::int64_t interruptedSessions,
    std::int64_t streakDays) {
    // Starts as an object so that an empty breakdown is sent as {} and not as null.
    Json breakdown = Json::object();
    for (const auto& [k, v] : categoryBreakdown) breakdown[k] = v;
    Json body = Json::object();
    body["action"] = "life_patterns";
    body["user_name"] = userName;
    body["category_breakdown"] = breakdown;
    body["weekly_focus_minutes"] = weeklyFocusMinutes;
    body["avg_tasks_per_day"] = avgTasksPerDay;
    body["top_productive_time_of_day"] = topProductiveTimeOfDay;
    body["burnout_risk_score"] = burnoutRisk;
    body["interrupted_sessions"] = interruptedSessions;
    body["streak_days"] = streakDays;
    const auto reply = parseEdgeMap(co_await callEdge(std::move(body)));
    if (auto insight = nonEmptyText(reply, "insight")) co_return *insight;
    co_return kLocalLifePatternInsight;
}

QCoro::Task<std::optional<std::string>> BackendAiService::getAdaptiveModeRecommendation(
    std::string currentMode, std::int64_t interruptedSessions, std::int64_t streakDays, std::string userName,
    double burnoutRisk, double weeklyExecutionScore) {
    // Decided before anything is sent: when no change fits, the server is not asked at all.
    const auto target =
        adaptiveTargetMode(currentMode, interruptedSessions, streakDays, burnoutRisk, weeklyExecutionScore);
    if (!target) co_return std::nullopt;
    Json body = Json::object();
    body["action"] = "adaptive_mode";
    body["current_mode"] = currentMode;
    body["weekly_execution_score"] = weeklyExecutionScore;
    body["streak_days"] = streakDays;
    body["user_name"] = userName;
    // This and the next figure are constants, not taken from the arguments.
    body["avg_procrastination_risk"] = 0.0;
    body["avg_verification_score"] = 1.0;
    body["burnout_risk"] = burnoutRisk;
    body["interrupted_sessions"] = interruptedSessions;
    const auto reply = parseEdgeMap(co_await callEdge(std::move(body)));
    if (auto sentence = nonEmptyText(reply, "recommendation")) co_return sentence;
    // The target is already known here, so a missing reply costs only the server's wording, not
    // the suggestion.
    co_return localAdaptiveSentence(currentMode, *target, weeklyExecutionScore);
}

QCoro::Task<std::optional<std::string>> BackendAiService::generateFocusRoast(
    std::string disciplineMode, std::string remainingTime, std::optional<std::string> taskTitle) {
    Json body = Json::object();
    body["action"] = "focus_roast";
    body["discipline_mode"] = disciplineMode;
    body["intent"] = "end_session";
    body["remaining_time"] = remainingTime;
    body["task_title"] = titleOrNull(taskTitle);
    body["style"] =
        "short, direct, professional and respectful; mode-aware firmness; no sarcasm, insults, jokes or "
        "profanity; one or two sentences";
    const auto reply = parseEdgeMap(co_await callEdge(std::move(body)));
    auto text = textMember(reply, "roast");
    // "message" is read only when "roast" is absent or not text; an empty "roast" does not lead
    // here and ends as none below.
    if (!text) text = textMember(reply, "message");
    if (!text) co_return std::nullopt;
    std::string roast = text::trimBlanks(*text);
    if (roast.empty()) co_return std::nullopt;
    // Counted in characters, not bytes, so accented text is not cut early. 220 characters and
    // three dots give the limit of 223, or fewer when the cut leaves blanks at the end to trim.
    if (characterCount(roast) > 220) roast = text::trimBlanks(firstCharacters(roast, 220)) + "...";
    co_return roast;
}

QCoro::Task<std::string> BackendAiService::generateFocusReviewQuestion(std::int64_t durationMinutes,
                                                                       std::vector<std::string> recentAnswers,
                                                                       std::optional<std::string> taskTitle) {
    // Without a client or a user the question comes straight from the local constant below, as it
    // does after an unusable reply.
    if (canAsk()) {
        Json body = Json::object();
        body["action"] = "focus_review_question";
        body["duration_minutes"] = durationMinutes;
        body["task_title"] = titleOrNull(taskTitle);
        body["recent_answers"] = recentAnswers;
        const auto reply = parseEdgeMap(co_await callEdge(std::move(body)));
        if (auto question = nonEmptyText(reply, "question")) co_return *question;
    }
    co_return kLocalReviewQuestion;
}

QCoro::Task<FocusReviewClassification> BackendAiService::classifyFocusReviewAnswer(
    std::string answer, std::int64_t durationMinutes, std::string question,
    std::optional<std::string> taskTitle) {
    if (canAsk()) {
        Json body = Json::object();
        body["action"] = "focus_review_classify";
        body["question"] = question;
        body["answer"] = answer;
        body["duration_minutes"] = durationMinutes;
        body["task_title"] = titleOrNull(taskTitle);
        body["allowed_categories"] = categories();
        const auto reply = parseEdgeMap(co_await callEdge(std::move(body)));
        // The category decides whether the reply counts: if it is missing or not one of the six,
        // the summary and confidence are dropped with it. Inside this branch reply is known to
        // hold an object, since the category was read from it.
        if (auto category = normalizeFocusCategory(textMember(reply, "category"))) {
            FocusReviewClassification out;
            out.category = *category;
            const auto learned = textMember(reply, "learned_summary");
            // The user's own answer stands in only when the member is absent or not text.
            out.summary = text::trimBlanks(learned ? *learned : answer);
            auto confidence = reply->find("confidence");
            // A number from the server is taken as it is; 0.7 covers a missing value or one of
            // another kind.
            out.confidence =
                confidence != reply->end() && confidence->is_number() ? confidence->get<double>() : 0.7;
            // Absent: the server's classification stands; a value of another kind is not taken as one.
            auto byAi = reply->find("generated_by_ai");
            out.generatedByAi = byAi == reply->end() || (byAi->is_boolean() && byAi->get<bool>());
            co_return out;
        }
    }
    // Reached both when nothing could be asked and when the reply named no known category.
    co_return localClassification(answer, taskTitle);
}

}  // namespace tavix
