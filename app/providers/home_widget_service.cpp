#include "app/providers/home_widget_service.h"

#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <cmath>
#include <set>

#include "app/providers/focus_provider.h"
#include "app/providers/focus_rules_provider.h"

namespace tavix {

namespace {
// Pads a single digit with a zero: 7 gives "07", while 123 keeps its three digits.
std::string two(std::int64_t v) {
    std::string s = v < 10 ? "0" : "";
    s += std::to_string(v);
    return s;
}
}  // namespace

// Hours are not wrapped at a day: 25 gives "00:25", 90 gives "01:30" and 1500 gives "25:00".
std::string TavixHomeWidgetService::idleClockLabel(std::int64_t m) {
    return two(m / 60) + ":" + two(m % 60);
}

// A null `rules` counts as no rule enforcing. A rule takes over the texts only while the focus
// state is idle, so a running, paused or just completed session keeps its own labels even when a
// rule is blocking apps.
TavixWidgetSnapshot TavixHomeWidgetService::createSnapshot(const FocusProvider& focus,
                                                           const FocusRulesProvider* rules,
                                                           std::int64_t currentStreak) {
    const FocusState st = focus.state();
    const bool live = focus.session() && (st == FocusState::running || st == FocusState::paused);
    const bool enforcing = rules && rules->isEnforcing();
    const bool ruleShown = enforcing && !live && st == FocusState::idle;
    std::int64_t ruleApps = 0;
    if (enforcing) {
        // The set counts an app once however many rules name it: {a, b} and {b, c} give 3.
        // Allow-only rules add nothing to the count.
        std::set<std::string> names;
        for (const FocusRule& r : rules->activeRules())
            if (!r.isAllowOnly) names.insert(r.apps.begin(), r.apps.end());
        ruleApps = static_cast<std::int64_t>(names.size());
    }
    const std::optional<std::string>& task = focus.activeTaskTitle();
    const std::string ruleLine =
        ruleApps == 1 ? "1 app blocked by a rule" : std::to_string(ruleApps) + " apps blocked by rules";
    const std::int64_t total = focus.totalSeconds();
    const std::int64_t remaining = focus.remainingSeconds();

    TavixWidgetSnapshot s;
    auto byState = [&](const char* idle, const char* running, const char* paused, const char* completed) {
        switch (st) {
            case FocusState::idle:
                return std::string(idle);
            case FocusState::running:
                return std::string(running);
            case FocusState::paused:
                return std::string(paused);
            case FocusState::completed:
                return std::string(completed);
        }
        // Reached only for a value outside the four enumerators, which then reads as idle.
        return std::string(idle);
    };
    s.statusLabel = ruleShown
                        ? "RULE ENFORCING"
                        : byState("READY TO FOCUS", "LIVE FOCUS CLOCK", "FOCUS PAUSED", "SESSION COMPLETE");
    s.modeLabel = ruleShown ? "Blocking" : byState("Stand by", "Focus mode", "Paused", "Awaiting next move");
    if (st == FocusState::running || st == FocusState::paused)
        s.clockLabel = focus.timeDisplay();
    else if (st == FocusState::completed)
        s.clockLabel = "00:00";
    else
        s.clockLabel = idleClockLabel(focus.focusDurationMinutes());
    s.sectionLabel = ruleShown ? "ACTIVE RULE" : live ? "LIVE SESSION" : "QUEUE STATUS";
    // The first match wins: rule, task title, no live session, focus round, break. Completed
    // rounds start at 0, so with 1 of 4 done the text is "Focus block 2 of 4".
    if (ruleShown)
        s.headline = ruleLine;
    else if (task)
        s.headline = *task;
    else if (!live)
        s.headline = "No active focus session";
    else if (focus.phase() == FocusPhase::focus)
        s.headline = "Focus block " + std::to_string(focus.completedRounds() + 1) + " of " +
                     std::to_string(focus.totalRoundsPlanned());
    else
        s.headline = "Recovery break";
    s.todayLabel = std::to_string(focus.todayDisplayedFocusMinutes()) + "m";
    s.todayLabelAlt = s.todayLabel;
    s.running = st == FocusState::running;
    // With a total of 1500 and 600 remaining this is 900. The inner max keeps the upper bound from
    // falling below 0, because std::clamp needs its low bound not above its high one.
    s.elapsedSeconds = st == FocusState::idle
                           ? 0
                           : std::clamp<std::int64_t>(total - remaining, 0, std::max<std::int64_t>(total, 0));
    s.remainingSeconds = live ? remaining : 0;
    std::int64_t completed = 0;
    for (const auto& x : focus.todaySessions())
        if (x.wasCompleted) ++completed;
    s.completedToday = std::to_string(completed);
    s.streakDays = std::to_string(currentStreak);
    s.modeSuffix = " mode";
    // A zero total is caught here because the formula below divides by it. With 600 of 1500
    // seconds remaining, 1 - 0.4 gives 60; a remaining time above the total is held at 0.
    if (st == FocusState::idle || total == 0)
        s.progressPercent = 0;
    else
        s.progressPercent = std::llround(
            100.0 * std::clamp(1.0 - static_cast<double>(remaining) / static_cast<double>(total), 0.0, 1.0));
    s.actionLabel = ruleShown ? "OPEN RULES" : byState("OPEN FOCUS", "OPEN SESSION", "RESUME", "OPEN FOCUS");
    // Only a paused session gets action=resume, the one action applyWidgetAction acts on.
    s.actionUri = ruleShown                  ? "tavix://rules?action=open"
                  : st == FocusState::paused ? "tavix://focus?action=resume"
                                             : "tavix://focus?action=open";
    s.panelTitle = "COMMAND CENTER";
    s.detailLine = ruleShown ? ruleLine : task.value_or("No active focus session");
    s.stateLine = ruleShown ? "Rule enforcing now" : task ? "Focus in progress" : "Ready to start";
    s.pendingValue = "0";
    s.pendingLabel = "Pending";
    s.doneValue = "0";
    s.doneLabel = "Done today";
    s.executionValue = "0%";
    s.executionLabel = "Execution";
    s.hint =
        ruleShown ? "A rule is blocking apps. Click to manage." : "Click to open Focus and start a session.";
    s.hintAction = ruleShown ? "OPEN RULES" : "OPEN FOCUS";
    s.hintUri = ruleShown ? "tavix://rules?action=open" : "tavix://focus?action=open";
    // One string to compare two snapshots by. The second counts are not in it, but the clock label
    // is, so a change in the displayed time changes the signature.
    s.signature = s.statusLabel + "|" + s.modeLabel + "|" + s.clockLabel + "|" + s.headline + "|" +
                  std::to_string(focus.todayFocusMinutes()) + "|" + std::to_string(currentStreak) + "|" +
                  std::to_string(s.progressPercent) + "|" + s.actionLabel + "|" + std::to_string(ruleApps);
    return s;
}

QCoro::Task<> TavixHomeWidgetService::syncFromProviders(const FocusProvider& focus,
                                                        std::int64_t currentStreak,
                                                        const FocusRulesProvider* rules) {
    (void)createSnapshot(focus, rules, currentStreak);  // no tile to publish to
    // The co_return makes this body a coroutine, which the Task return type needs.
    co_return;
}

std::optional<QString> TavixHomeWidgetService::routeForUri(const std::optional<QString>& uri) {
    if (!uri) return std::nullopt;
    const QUrl url(*uri);
    const QString host = url.host();
    const QString path = url.path();
    auto has = [&](const char* word) {
        return host == QLatin1String(word) || path.contains(QLatin1String(word));
    };
    if (has("rules")) return QStringLiteral("/rules");
    if (has("focus")) return QStringLiteral("/focus");
    if (has("dashboard")) return QStringLiteral("/dashboard");
    return std::nullopt;
}

bool TavixHomeWidgetService::shouldOpenFocus(const std::optional<QString>& uri) {
    // An empty optional never equals a string, so a missing or unknown URI gives false.
    return routeForUri(uri) == QStringLiteral("/focus");
}

QCoro::Task<> TavixHomeWidgetService::applyWidgetAction(std::optional<QString> uri, FocusProvider& focus) {
    if (!shouldOpenFocus(uri)) co_return;
    // Dereferencing is allowed here because shouldOpenFocus is false for a missing URI.
    QString action = QUrlQuery(QUrl(*uri)).queryItemValue(QStringLiteral("action"));
    if (action.isEmpty()) action = QStringLiteral("open");
    // The state is checked again because the link may be older than the session's current state:
    // "resume" on a session that is no longer paused does nothing. "open" changes nothing here
    // either.
    if (action == QLatin1String("resume") && focus.state() == FocusState::paused) focus.resumeSession();
}

QCoro::Task<std::optional<QString>> TavixHomeWidgetService::initiallyLaunchedFromHomeWidget() {
    co_return std::nullopt;
}

QCoro::Task<TavixWidgetPinResult> TavixHomeWidgetService::requestFocusWidgetPin() {
    co_return TavixWidgetPinResult::unsupportedPlatform;
}

}  // namespace tavix
