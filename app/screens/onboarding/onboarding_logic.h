#pragma once
// The values the onboarding conversation derives from the answers: the recommended mode, the
// hours lost per week, the progress of the flow, the age of an age chip and the focus goal.
#include <QString>

#include <optional>
#include <string>
#include <vector>

#include "app/models/user_model.h"

namespace tavix::onboarding {

inline constexpr int kPageCount = 13;

std::string recommendedMode(const std::optional<std::string>& q1, const std::optional<std::string>& q2);
int lostHours(const std::optional<std::string>& q1, const std::optional<std::string>& q2,
              std::optional<ScreenTimeBand> band);
int daysOnPhoneThisYear(std::optional<ScreenTimeBand> band);
// What that many hours a year are in full-time work weeks of 40 hours, true for every figure:
// "More than 3 full-time work weeks.", "78 full-time work weeks.".
QString workWeeksLine(int hoursPerYear);
double progress(int page);
QString progressLabel(int page);
std::optional<int> ageFromBand(const QString& chip);
// The first chip text whose age equals the stored age.
std::optional<QString> ageBandLabel(std::optional<int> age);
const std::vector<QString>& ageChips();
std::string derivedGoal(const std::vector<std::string>& targets);
// Pages with the bottom bar's SKIP.
bool canSkipFrom(int page);

}  // namespace tavix::onboarding
