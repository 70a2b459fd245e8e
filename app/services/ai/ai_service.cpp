#include "app/services/ai/ai_service.h"

#include <algorithm>
#include <cmath>
#include <regex>

#include "common/text.h"

namespace tavix {

namespace {
AiService*& installed() {
    static AiService* service = nullptr;
    return service;
}

std::size_t modeIndex(std::string_view mode) {
    const auto& modes = AiService::disciplineModes();
    auto it = std::find(modes.begin(), modes.end(), mode);
    return it == modes.end() ? 1 : static_cast<std::size_t>(it - modes.begin());
}
}  // namespace

AiService& AiService::instance() {
    if (AiService* s = installed()) return *s;
    static LocalAiService local;
    return local;
}

void AiService::setInstance(AiService* service) {
    installed() = service;
}

const std::vector<std::string>& AiService::disciplineModes() {
    static const std::vector<std::string> modes{"gentle", "balanced", "strict", "beast"};
    return modes;
}

const std::vector<std::string>& AiService::categories() {
    static const std::vector<std::string> list{"Work",     "Learning", "Health",
                                               "Creative", "Personal", "Finance"};
    return list;
}

std::optional<std::string> AiService::adaptiveTargetMode(std::string_view currentMode,
                                                         std::int64_t interruptedSessions,
                                                         std::int64_t streakDays, double burnoutRisk,
                                                         double weeklyExecutionScore) {
    const std::int64_t i = std::clamp<std::int64_t>(interruptedSessions, 0, 6);
    const double penalty = static_cast<double>(i) / 6.0 * 0.12;
    const std::size_t m = modeIndex(currentMode);
    const double t = streakDays < 7 ? static_cast<double>(streakDays) / 7.0 : 1.0;
    const double stricter = 0.5 * weeklyExecutionScore + 0.2 + 0.15 + 0.15 * t - penalty;
    const double gentler = 0.4 * (1.0 - weeklyExecutionScore) + 0.2 * burnoutRisk + penalty;
    const auto& modes = disciplineModes();
    if (stricter > 0.8 && burnoutRisk < 0.6 && m <= 2) return modes[m + 1];
    if (gentler > 0.55 && m >= 1) return modes[m - 1];
    return std::nullopt;
}

std::string AiService::localAdaptiveSentence(std::string_view currentMode, std::string_view target,
                                             double weeklyExecutionScore) {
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
    FocusReviewClassification out;
    out.category = inferCategoryLocally(taskTitle, answer);
    out.summary = text::trimBlanks(answer);
    out.confidence = 0.35;
    out.generatedByAi = false;
    co_return out;
}

}  // namespace tavix
