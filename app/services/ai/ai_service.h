#pragma once
// Short texts from the backend's AI function: the weekly life-pattern insight, the sentence that
// suggests another discipline mode, the firm line shown when a focus session is ended early, the
// reflection question after a session and the classification of its answer. Every operation has a
// local answer for when the backend is not configured, nobody is signed in or the server gives no
// usable reply; none of them throws.
//
// The process-wide service is reached through instance(); until the backend installs its own, the
// local one answers (it never asks the server).
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavix {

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

}  // namespace tavix
