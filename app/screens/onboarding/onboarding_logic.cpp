/*
 * Stateless functions turn the onboarding answers into a mode, hours, ages and texts. Answers
 * arrive as the exact tile texts, and an unanswered question as an empty optional. A text that
 * matches no case falls through to a default, so wording changed on the page must change here too.
 */
#include "app/screens/onboarding/onboarding_logic.h"

#include <algorithm>
#include <cmath>

namespace tavix::onboarding {

std::string recommendedMode(const std::optional<std::string>& q1, const std::optional<std::string>& q2) {
    if (q2 == "Almost done" || q2 == "About halfway") return "strict";
    if (q1 == "< 5 min") return "strict";
    if (q1 == "I stay focused") return "gentle";
    return "balanced";
}

int lostHours(const std::optional<std::string>& q1, const std::optional<std::string>& q2,
              std::optional<ScreenTimeBand> band) {
    double b = 14;
    if (q1 == "< 5 min")
        b = 22;
    else if (q1 == "5-15 min")
        b = 14;
    else if (q1 == "15-30 min")
        b = 8;
    else if (q1 == "I stay focused")
        b = 4;
    if (q2 == "Just starting")
        b += 4;
    else if (q2 == "Made some progress")
        b += 2;
    // A known band is averaged with the estimate: 26 from the answers and 4 hours a day (12.6,
    // rounded to 13) make 19.5, rounded to 20.
    if (band && *band != ScreenTimeBand::unknown)
        b = std::round((b + std::round(band->hoursPerDay() * 7 * 0.45)) / 2);
    return std::clamp(static_cast<int>(b), 3, 60);
}

int daysOnPhoneThisYear(std::optional<ScreenTimeBand> band) {
    return band ? band->daysPerYear() : ScreenTimeBand(ScreenTimeBand::unknown).daysPerYear();
}

QString workWeeksLine(int hoursPerYear) {
    constexpr int kWeekHours = 40;
    const int weeks = std::max(0, hoursPerYear) / kWeekHours;
    if (weeks == 0) return QStringLiteral("Less than one full-time work week.");
    const QString noun =
        weeks == 1 ? QStringLiteral("full-time work week") : QStringLiteral("full-time work weeks");
    // 80 hours read "2 full-time work weeks.", while 130 leave 10 over and read "More than 3".
    if (hoursPerYear % kWeekHours == 0) return QStringLiteral("%1 %2.").arg(weeks).arg(noun);
    return QStringLiteral("More than %1 %2.").arg(weeks).arg(noun);
}

double progress(int page) {
    // Page 0 starts at 0.12, page 6 gives 0.56 and page 12 reaches 1.
    return std::clamp(0.12 + 0.88 * page / 12.0, 0.12, 1.0);
}

QString progressLabel(int page) {
    const char* phase = page <= 2   ? "Profile"
                        : page <= 6 ? "Focus pattern"
                        : page <= 8 ? "Execution system"
                                    : "Plan";
    return QStringLiteral("%1 %2% built")
        .arg(QLatin1String(phase))
        .arg(static_cast<int>(std::round(progress(page) * 100)));
}

const std::vector<QString>& ageChips() {
    static const std::vector<QString> chips = {"Under 18", "18-24", "25-34", "35-44", "45+"};
    return chips;
}

std::optional<int> ageFromBand(const QString& chip) {
    // Matched to ageChips() by position, so both lists must keep the same length and order.
    static const int ages[] = {16, 21, 29, 39, 50};
    for (std::size_t i = 0; i < ageChips().size(); ++i)
        if (ageChips()[i] == chip) return ages[i];
    return std::nullopt;
}

std::optional<QString> ageBandLabel(std::optional<int> age) {
    if (!age) return std::nullopt;
    // The match is exact: 21 finds "18-24", 22 finds nothing.
    for (const QString& chip : ageChips())
        if (ageFromBand(chip) == age) return chip;
    return std::nullopt;
}

std::string derivedGoal(const std::vector<std::string>& targets) {
    if (targets.empty()) return "Build disciplined execution across my priorities.";
    // This prefix is 17 characters long, and the pages cut it off by that count.
    std::string out = "Primary targets: ";
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (i) out += ", ";
        out += targets[i];
    }
    return out;
}

bool canSkipFrom(int page) {
    switch (page) {
        case 1:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 9:
        case 10:
        case 11:
            return true;
        default:
            return false;
    }
}

}  // namespace tavix::onboarding
