#pragma once
// The figures and texts of the wrap's slides and card.
#include <QColor>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

#include "app/models/focus_rule.h"
#include "app/models/focus_wrap.h"

namespace tavix {

// Completed sessions, or the started ones when none was completed.
std::int64_t wrapSessionsFigure(const FocusWrapModel& m);
bool wrapShowsStarted(const FocusWrapModel& m);
QString wrapSessionsLabel(const FocusWrapModel& m);
QString wrapSessionsLine(const FocusWrapModel& m);
QString wrapFocusLine(const FocusWrapModel& m);
// The enabled rules' count and the rules slide's line.
int wrapEnabledRules(const std::vector<FocusRule>& rules);
QString wrapRulesLine(const std::vector<FocusRule>& rules);
// "WEEK", "MONTH", "YEAR", "ALL TIME".
QString wrapPeriodChipLabel(WrapPeriod p);
// "NONE", "MINIMALIST", "BLOCKING", "BOTH".
QString wrapModeName(SessionMode mode);
QColor wrapModeColor(SessionMode mode);
// The text handed over with the card.
QString wrapShareText(const FocusWrapModel& m);
QStringList wrapChapters();
// The product's web address on the card: WEB_ADDRESS of the app's configuration, else "tavix.app".
QString wrapWebAddress();

}  // namespace tavix
