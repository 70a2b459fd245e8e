#pragma once
// Short texts from the backend's AI function: the weekly life-pattern insight, the sentence that
// suggests another discipline mode, the firm line shown when a focus session is ended early, the
// reflection question after a session and the classification of its answer. Every operation has a
// local answer for when the backend is not configured, nobody is signed in or the server gives no
// usable reply; none of them throws.
//
// The process-wide service is reached through instance(): unless another is installed, the
// backend's service, which asks the server's "ai" function when the backend is configured and a
// user is signed in, and otherwise gives the local answers.
#include <qcoro/qcorotask.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavix {

class BackendClient;

// The result of classifying a reflection answer.
struct FocusReviewClassification {
    std::string category{};  // "Work", "Learning", "Health", "Creative", "Personal" or "Finance"
    std::string summary{};
    double confidence = 0.0;
    bool generatedByAi = false;

    bool operator==(const FocusReviewClassification&) const = default;
};

class AiService {
  public:
    virtual ~AiService() = default;

    static AiService& instance();
    // Installs a service (not owned; it must outlive its use); nullptr restores the local one.
    static void setInstance(AiService* service);

    // Never none.
    virtual QCoro::Task<std::string> getLifePatternInsight(
        std::string userName, std::map<std::string, std::int64_t> categoryBreakdown,
        std::vector<std::int64_t> weeklyFocusMinutes, std::int64_t avgTasksPerDay,
        std::string topProductiveTimeOfDay, double burnoutRisk, std::int64_t interruptedSessions,
        std::int64_t streakDays) = 0;
    // A sentence for the suggested change of mode, or none when no change fits.
    virtual QCoro::Task<std::optional<std::string>> getAdaptiveModeRecommendation(
        std::string currentMode, std::int64_t interruptedSessions, std::int64_t streakDays,
        std::string userName, double burnoutRisk, double weeklyExecutionScore) = 0;
    // At most 223 characters, or none (the screen then shows its own lines).
    virtual QCoro::Task<std::optional<std::string>> generateFocusRoast(
        std::string disciplineMode, std::string remainingTime, std::optional<std::string> taskTitle) = 0;
    // Never none.
    virtual QCoro::Task<std::string> generateFocusReviewQuestion(std::int64_t durationMinutes,
                                                                 std::vector<std::string> recentAnswers,
                                                                 std::optional<std::string> taskTitle) = 0;
    virtual QCoro::Task<FocusReviewClassification> classifyFocusReviewAnswer(
        std::string answer, std::int64_t durationMinutes, std::string question,
        std::optional<std::string> taskTitle) = 0;

    // The discipline modes in ascending strictness.
    static const std::vector<std::string>& disciplineModes();
    // The six categories, in order.
    static const std::vector<std::string>& categories();

    // The mode one step stricter or gentler than the current one that the week's figures call
    // for, or none. A mode outside the list counts as "balanced"; interruptions are clamped to 0..6
    // and the streak counts up to 7 days.
    static std::optional<std::string> adaptiveTargetMode(std::string_view currentMode,
                                                         std::int64_t interruptedSessions,
                                                         std::int64_t streakDays, double burnoutRisk,
                                                         double weeklyExecutionScore);
    // The sentence used when the server has none for a target.
    static std::string localAdaptiveSentence(std::string_view currentMode, std::string_view target,
                                             double weeklyExecutionScore);
    // The category of the first whole-word pattern that matches the lower-cased title and answer;
    // "Work" when none does.
    static std::string inferCategoryLocally(const std::optional<std::string>& taskTitle,
                                            std::string_view answer = "");

    static constexpr const char* kLocalLifePatternInsight =
        "Your focus patterns show consistent effort \u2014 keep diversifying across categories for a "
        "balanced "
        "life execution. Schedule deep work during your peak hours to maximise output.";
    static constexpr const char* kLocalReviewQuestion =
        "What did you spend this session doing, and what changed by the end?";
};

// The answers of a build without a backend: computed on the device, nothing is sent.
class LocalAiService : public AiService {
  public:
    QCoro::Task<std::string> getLifePatternInsight(std::string, std::map<std::string, std::int64_t>,
                                                   std::vector<std::int64_t>, std::int64_t, std::string,
                                                   double, std::int64_t, std::int64_t) override;
    QCoro::Task<std::optional<std::string>> getAdaptiveModeRecommendation(
        std::string currentMode, std::int64_t interruptedSessions, std::int64_t streakDays, std::string,
        double burnoutRisk, double weeklyExecutionScore) override;
    QCoro::Task<std::optional<std::string>> generateFocusRoast(std::string, std::string,
                                                               std::optional<std::string>) override;
    QCoro::Task<std::string> generateFocusReviewQuestion(std::int64_t, std::vector<std::string>,
                                                         std::optional<std::string>) override;
    QCoro::Task<FocusReviewClassification> classifyFocusReviewAnswer(
        std::string answer, std::int64_t, std::string, std::optional<std::string> taskTitle) override;
};

// The service over the backend's "ai" function. Each request waits at most the cap (8 s); a reply
// that comes later is ignored. No backend client, nobody signed in, a failure, the cap or a reply
// that is not a JSON object with the member asked for give the local answers.
class BackendAiService : public AiService {
  public:
    using Json = nlohmann::ordered_json;
    using ClientSource = std::function<BackendClient*()>;
    using UserSource = std::function<std::optional<std::string>()>;

    static constexpr std::chrono::milliseconds kRequestCap{8000};

    // The process's backend client and signed-in user (BackendService).
    BackendAiService();
    BackendAiService(ClientSource client, UserSource user, std::chrono::milliseconds cap = kRequestCap);

    QCoro::Task<std::string> getLifePatternInsight(std::string userName,
                                                   std::map<std::string, std::int64_t> categoryBreakdown,
                                                   std::vector<std::int64_t> weeklyFocusMinutes,
                                                   std::int64_t avgTasksPerDay,
                                                   std::string topProductiveTimeOfDay, double burnoutRisk,
                                                   std::int64_t interruptedSessions,
                                                   std::int64_t streakDays) override;
    QCoro::Task<std::optional<std::string>> getAdaptiveModeRecommendation(
        std::string currentMode, std::int64_t interruptedSessions, std::int64_t streakDays,
        std::string userName, double burnoutRisk, double weeklyExecutionScore) override;
    QCoro::Task<std::optional<std::string>> generateFocusRoast(std::string disciplineMode,
                                                               std::string remainingTime,
                                                               std::optional<std::string> taskTitle) override;
    QCoro::Task<std::string> generateFocusReviewQuestion(std::int64_t durationMinutes,
                                                         std::vector<std::string> recentAnswers,
                                                         std::optional<std::string> taskTitle) override;
    QCoro::Task<FocusReviewClassification> classifyFocusReviewAnswer(
        std::string answer, std::int64_t durationMinutes, std::string question,
        std::optional<std::string> taskTitle) override;

    // One request to "ai": the reply as text (a JSON value other than text as its JSON text), or none.
    QCoro::Task<std::optional<std::string>> callEdge(Json body);
    // The reply text as a JSON object, or none.
    static std::optional<Json> parseEdgeMap(const std::optional<std::string>& text);
    // The category in its own spelling when the text names one of the six (blanks and case aside).
    static std::optional<std::string> normalizeFocusCategory(const std::optional<std::string>& text);

    // Requests still running, those whose wait ended at the cap among them.
    int pendingRequests() const { return *m_pending; }

  private:
    bool canAsk() const;

    ClientSource m_client;
    UserSource m_user;
    std::chrono::milliseconds m_cap;
    std::shared_ptr<int> m_pending = std::make_shared<int>(0);
};

}  // namespace tavix
