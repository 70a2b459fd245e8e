/*
 * Turns a focus wrap and its rules into the counts, texts and colours shown in the story and on
 * the share card. wrapShowsStarted chooses between started and completed sessions, and the
 * sessions figure, label and line all ask it, so number and words agree. The functions keep no
 * state between calls.
 */
#include "app/screens/wrap/wrap_figures.h"

#include <set>

#include "app/screens/wrap/wrap_style.h"
#include "app/utils/env_config.h"

namespace tavix {

using namespace wrap;

// With 0 of 4 sessions completed the wrap shows 4 started; with 1 of 4 it shows 1 completed. With
// no sessions at all it stays with the completed wording and shows 0.
bool wrapShowsStarted(const FocusWrapModel& m) {
    return m.completedSessions == 0 && m.totalSessions > 0;
}

std::int64_t wrapSessionsFigure(const FocusWrapModel& m) {
    return wrapShowsStarted(m) ? m.totalSessions : m.completedSessions;
}

QString wrapSessionsLabel(const FocusWrapModel& m) {
    return wrapShowsStarted(m) ? QStringLiteral("SESSIONS STARTED") : QStringLiteral("SESSIONS COMPLETED");
}

QString wrapSessionsLine(const FocusWrapModel& m) {
    return wrapShowsStarted(m) ? QStringLiteral("focus blocks captured.")
                               : QStringLiteral("times you chose to show up.");
}

QString wrapFocusLine(const FocusWrapModel& m) {
    // Tests all sessions, not the completed ones, so a single started session is enough for the
    // focus wording.
    return m.totalSessions > 0 ? QStringLiteral("of deep, uninterrupted focus.")
                               : QStringLiteral("No sessions logged yet.");
}

int wrapEnabledRules(const std::vector<FocusRule>& rules) {
    return int(std::count_if(rules.begin(), rules.end(), [](const FocusRule& r) { return r.enabled; }));
}

QString wrapRulesLine(const std::vector<FocusRule>& rules) {
    if (wrapEnabledRules(rules) == 0)
        return QStringLiteral("No rules yet — blocking still needs you to start it.");
    // A set counts an app once however many rules name it: rules for a, b and for b, c cover 3
    // apps. Disabled and allow-only rules add no names.
    std::set<std::string> apps;
    for (const FocusRule& r : rules)
        if (r.enabled && !r.isAllowOnly) apps.insert(r.apps.begin(), r.apps.end());
    const auto n = apps.size();
    return QStringLiteral("covering %1 %2, on schedule, without you lifting a finger.")
        .arg(n)
        .arg(n == 1 ? QStringLiteral("app") : QStringLiteral("apps"));
}

QString wrapPeriodChipLabel(WrapPeriod p) {
    switch (p) {
        case WrapPeriod::week:
            return QStringLiteral("WEEK");
        case WrapPeriod::month:
            return QStringLiteral("MONTH");
        case WrapPeriod::year:
            return QStringLiteral("YEAR");
        case WrapPeriod::allTime:
            return QStringLiteral("ALL TIME");
    }
    // Reached only by a value outside the named periods. The switch has no default, so compilers
    // can warn when a new period lacks its case.
    return {};
}

QString wrapModeName(SessionMode mode) {
    switch (mode) {
        case SessionMode::none:
            return QStringLiteral("NONE");
        case SessionMode::minimalist:
            return QStringLiteral("MINIMALIST");
        case SessionMode::blocking:
            return QStringLiteral("BLOCKING");
        case SessionMode::both:
            return QStringLiteral("BOTH");
    }
    return QStringLiteral("NONE");
}

QColor wrapModeColor(SessionMode mode) {
    switch (mode) {
        case SessionMode::none:
            return argb(0xFF8A8A8A);
        case SessionMode::minimalist:
            return argb(0xFF4D88FF);
        case SessionMode::blocking:
            return argb(0xFFFF6A3D);
        case SessionMode::both:
            return argb(0xFF00C8BC);
    }
    // An unknown mode gets the grey of none, matching the NONE that wrapModeName falls back to.
    return argb(0xFF8A8A8A);
}

QString wrapShareText(const FocusWrapModel& m) {
    // The first arg call fills %1 and %2 together; each later call fills the lowest marker left,
    // so the order of the calls matters.
    return QStringLiteral("My %1 Focus Wrap: %2 focused, %3 sessions, %4-day streak. #Tavix #FocusWin")
        .arg(q(m.periodLabel), q(m.focusTimeLabel()))
        .arg(wrapSessionsFigure(m))
        .arg(m.longestStreakDays);
}

// A name's position here is the index of its page in the story, so an entry cannot be added or
// moved without the same change to the slides.
QStringList wrapChapters() {
    return {QStringLiteral("Overview"),    QStringLiteral("Focus time"), QStringLiteral("Rules"),
            QStringLiteral("Sessions"),    QStringLiteral("Pomodoros"),  QStringLiteral("Streak"),
            QStringLiteral("Peak window"), QStringLiteral("Discipline"), QStringLiteral("Summary")};
}

QString wrapWebAddress() {
    const std::string v = EnvConfig::value("WEB_ADDRESS");
    return v.empty() ? QStringLiteral("tavix.app") : q(v);
}

}  // namespace tavix
