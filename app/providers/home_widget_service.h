#pragma once
// The feed of the phone edition's home-screen tile. On the desktop there is no tile: publishing
// does nothing, the app is never launched from a tile and pinning answers unsupportedPlatform. The
// snapshot is still computed where it is asked for.
#include <qcoro/qcorotask.h>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>

namespace tavix {

class FocusProvider;
class FocusRulesProvider;

struct TavixWidgetSnapshot {
    std::string statusLabel, modeLabel, clockLabel, sectionLabel, headline, todayLabel, todayLabelAlt;
    bool running = false;
    std::int64_t elapsedSeconds = 0;
    std::int64_t remainingSeconds = 0;
    std::string completedToday, streakDays, modeSuffix;
    std::int64_t progressPercent = 0;
    std::string actionLabel, actionUri, panelTitle, detailLine, stateLine, pendingValue, pendingLabel,
        doneValue, doneLabel, executionValue, executionLabel, hint, hintAction, hintUri, signature;
};

enum class TavixWidgetPinResult { pinRequested, addManually, unsupportedPlatform };

class TavixHomeWidgetService {
  public:
    static TavixWidgetSnapshot createSnapshot(const FocusProvider& focus, const FocusRulesProvider* rules,
                                              std::int64_t currentStreak);
    // Builds the snapshot and drops it (no tile on this system).
    static QCoro::Task<> syncFromProviders(const FocusProvider& focus, std::int64_t currentStreak,
                                           const FocusRulesProvider* rules = nullptr);
    static std::optional<QString> routeForUri(const std::optional<QString>& uri);
    static bool shouldOpenFocus(const std::optional<QString>& uri);
    static QCoro::Task<> applyWidgetAction(std::optional<QString> uri, FocusProvider& focus);
    static QCoro::Task<std::optional<QString>> initiallyLaunchedFromHomeWidget();
    static QCoro::Task<TavixWidgetPinResult> requestFocusWidgetPin();
    // "HH:MM" of the planned minutes.
    static std::string idleClockLabel(std::int64_t minutes);
};

}  // namespace tavix
